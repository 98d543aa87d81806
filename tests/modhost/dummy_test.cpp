// dummy loaded from its built file: devices, link kind, transmit, unload.
#include <functional>
#include <set>
#include <thread>

#include "test_support.h"

namespace modhost::test {
namespace {

// Feature bits that each device must have. They serve as mask and as expected value, so further
// bits do not fail the test.
constexpr u64 dummy_features = 0x64fdd0069ull;

class dummy : public loader_fixture {
protected:
    // The ASSERT only leaves this helper, not the test that calls it, so tests that go on to use a
    // device check the pointer themselves.
    void load(const std::string &args) {
        load_result r = load_module_file(ko_path("dummy"), args);
        ASSERT_EQ(r.error, 0) << r.message;
    }
    // Keeps the order of net::devices(), so comparisons with this list check the order of the
    // devices as well as their names.
    static std::vector<std::string> names() {
        std::vector<std::string> out;
        for (net_device *d : net::devices()) out.push_back(d->name);
        return out;
    }
};

// The state a device has right after creation with a random address. It does not fit a device
// created with a given address, whose addr_assign_type is NET_ADDR_SET.
void expect_dummy_settings(net_device *d) {
    SCOPED_TRACE(d->name);
    EXPECT_TRUE(d->flags & IFF_NOARP);
    EXPECT_FALSE(d->flags & IFF_MULTICAST);
    EXPECT_TRUE(d->flags & IFF_BROADCAST) << "Ethernet default kept";
    // Both bits of the mask must be set; a plain truth test would pass with one of them.
    EXPECT_EQ(d->priv_flags & 0x88000, 0x88000u);
    EXPECT_TRUE(d->lltx);
    EXPECT_TRUE(d->needs_free_netdev);
    EXPECT_EQ(d->features & dummy_features, dummy_features);
    // Tests for a subset: each active feature must also be in hw_features, which may hold more.
    // The next line does the same for hw_enc_features.
    EXPECT_EQ(d->hw_features & d->features, d->features);
    EXPECT_EQ(d->hw_enc_features & d->features, d->features);
    EXPECT_EQ(d->mtu, 1500u);
    // Zero in both limits means that the kernel applies no MTU range of its own, in place of the
    // Ethernet limits.
    EXPECT_EQ(d->min_mtu, 0u);
    EXPECT_EQ(d->max_mtu, 0u);
    EXPECT_EQ(d->type, 1) << "Ethernet";
    EXPECT_EQ(d->addr_assign_type, NET_ADDR_RANDOM);
    EXPECT_EQ(d->dev_addr[0] & 0x01, 0) << "unicast";
    EXPECT_EQ(d->dev_addr[0] & 0x02, 0x02) << "locally administered";
    EXPECT_EQ(d->pcpu_stat_type, NETDEV_PCPU_STAT_LSTATS);
    EXPECT_NE(d->lstats, nullptr);
    EXPECT_NE(d->qdisc_tx_busylock, nullptr);
    EXPECT_EQ(d->netdev_ops->ndo_set_mac_address, &eth_mac_addr);
    EXPECT_EQ(d->netdev_ops->ndo_validate_addr, &eth_validate_addr);
    EXPECT_EQ(d->ethtool_ops->get_ts_info, &ethtool_op_get_ts_info);
    EXPECT_EQ(d->netdev_ops->ndo_open, nullptr);
    EXPECT_EQ(d->netdev_ops->ndo_change_mtu, nullptr);
    // Runs the validator on the device's own random address, which must be neither a group address
    // nor all zero.
    EXPECT_EQ(d->netdev_ops->ndo_validate_addr(d), 0);
    EXPECT_TRUE(net::carrier_ok(d));
}

// A count of zero or below still loads the module and registers the link kind, but creates no
// device. An empty argument string leaves the default of one device.
TEST_F(dummy, load_creates_numdummies_devices_with_the_drivers_settings) {
    struct row {
        const char *args;
        std::vector<std::string> devices;
    };
    for (const row &r : {row{"numdummies=0", {}}, row{"numdummies=-2", {}}, row{"", {"dummy0"}},
                         row{"numdummies=3", {"dummy0", "dummy1", "dummy2"}}}) {
        SCOPED_TRACE(r.args);
        const uint64_t resched = resched_count();
        load(r.args);
        EXPECT_TRUE(net::kind_registered("dummy"));
        EXPECT_EQ(names(), r.devices);
        EXPECT_EQ(resched_count() - resched, r.devices.size()) << "one rescheduling point per device";
        std::set<std::vector<u8>> addresses;
        // Null until the first device has been seen; from then on each device is compared with the
        // one before it.
        lock_class_key *key = nullptr;
        for (net_device *d : net::devices()) {
            expect_dummy_settings(d);
            addresses.insert(std::vector<u8>(d->dev_addr, d->dev_addr + ETH_ALEN));
            if (key) {
                EXPECT_EQ(d->qdisc_tx_busylock, key) << "one key for every device";
            }
            key = d->qdisc_tx_busylock;
            ethtool_ts_info info;
            EXPECT_EQ(net::get_ts_info(d, info), 0);
            EXPECT_EQ(info.so_timestamping & SOF_TIMESTAMPING_TX_SOFTWARE, SOF_TIMESTAMPING_TX_SOFTWARE);
        }
        EXPECT_EQ(addresses.size(), r.devices.size()) << "random addresses differ";
        // Unloading in each row lets the next one load the module again and start its names at
        // dummy0.
        ASSERT_EQ(unload_module("dummy"), 0);
        EXPECT_TRUE(net::devices().empty());
    }
}

// The request finds no such kind, so the module is loaded first. That load creates dummy0 by
// default, and the requested link then gets the next name, dummy1. For a kind that no module
// provides, the result is -95 (EOPNOTSUPP).
TEST_F(dummy, a_link_requested_before_loading_loads_the_module_through_its_alias) {
    ASSERT_EQ(find_module("dummy"), nullptr);
    ASSERT_EQ(net::newlink("dummy"), 0);
    ASSERT_NE(find_module("dummy"), nullptr);
    EXPECT_EQ(names(), (std::vector<std::string>{"dummy0", "dummy1"})) << "numdummies 1, then the link";
    expect_dummy_settings(net::find_device("dummy1"));
    EXPECT_EQ(net::newlink("nosuchkind"), -95);
}

TEST_F(dummy, link_address_attribute_is_validated) {
    // No devices at load, so the device list holds only what the requests below create.
    load("numdummies=0");
    struct row {
        const char *what;
        std::vector<uint8_t> address;
        int result;
    };
    // A wrong length gives -22 (EINVAL). A right length with an unusable address gives -99
    // (EADDRNOTAVAIL): 0x01 in the first byte has the group bit set, and all zero is no address.
    // The locally administered bit does not matter, so 0x02 and 0x00 are both accepted.
    const std::vector<row> rows = {
        {"5-byte address", {0x02, 0x11, 0x22, 0x33, 0x44}, -22},
        {"7-byte address", {0x02, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66}, -22},
        {"group address", {0x01, 0x11, 0x22, 0x33, 0x44, 0x55}, -99},
        {"all-zero address", {0, 0, 0, 0, 0, 0}, -99},
        {"unicast address", {0x02, 0x11, 0x22, 0x33, 0x44, 0x55}, 0},
        {"universal unicast address", {0x00, 0x16, 0x3e, 0x01, 0x02, 0x03}, 0},
    };
    // Both the number of devices so far and the index of the next one: the first accepted row
    // looks at device 0 and leaves created at 1.
    size_t created = 0;
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(net::newlink("dummy", r.address), r.result);
        if (r.result != 0) {
            EXPECT_EQ(net::devices().size(), created) << "nothing created";
            continue;
        }
        net_device *d = net::devices().at(created++);
        EXPECT_EQ(std::vector<uint8_t>(d->dev_addr, d->dev_addr + ETH_ALEN), r.address);
        EXPECT_EQ(d->addr_assign_type, NET_ADDR_SET);
    }
    // Only the accepted devices may still be allocated, so a rejected request must have freed
    // whatever it allocated.
    EXPECT_EQ(net::counters().devices_allocated, net::counters().devices_freed + created);
}

TEST_F(dummy, transmit_from_several_cpus_counts_every_packet_and_byte_and_discards_it) {
    load("numdummies=1");
    net_device *d = net::find_device("dummy0");
    ASSERT_NE(d, nullptr);
    const uint64_t consumed_before = net::counters().skbs_consumed;

    sk_buff *one = net::alloc_skb(1500);
    EXPECT_EQ(net::transmit(d, one), NETDEV_TX_OK);
    rtnl_link_stats64 s = net::get_stats(d);
    EXPECT_EQ(s.tx_packets, 1u);
    EXPECT_EQ(s.tx_bytes, 1500u);

    constexpr int threads = 6, per_thread = 4000;
    std::vector<std::thread> pool;
    std::vector<uint64_t> bytes(threads, 0);
    for (int t = 0; t < threads; t++)
        pool.emplace_back([&, t] {
            // Each thread has a CPU of its own, so each per-CPU counter has one writer and can be
            // checked exactly below. Numbering from 1 leaves out CPU 0, the one a thread gets from
            // current_cpu when it has chosen none.
            cpu_enter(t + 1);
            for (int i = 0; i < per_thread; i++) {
                // Lengths run from 60 to 9059 and differ between threads, so bytes booked on the
                // wrong CPU would show. Thread 2 at i = 10 sends 60 + (130 + 202) = 392 bytes.
                uint32_t len = 60 + uint32_t(i * 13 + t * 101) % 9000;
                // Each thread writes only its own element, and the main thread reads them after
                // the join, so no lock is needed.
                bytes[size_t(t)] += len;
                ASSERT_EQ(net::transmit(d, net::alloc_skb(len)), NETDEV_TX_OK);
            }
        });
    for (auto &t : pool) t.join();

    // Starts with the single 1500-byte packet sent before the threads.
    uint64_t total_bytes = 1500;
    for (int t = 0; t < threads; t++) {
        auto *st = static_cast<pcpu_lstats *>(per_cpu_ptr(d->lstats, t + 1));
        EXPECT_EQ(st->packets, uint64_t(per_thread)) << "CPU " << t + 1;
        EXPECT_EQ(st->bytes, bytes[size_t(t)]) << "CPU " << t + 1;
        total_bytes += bytes[size_t(t)];
    }
    s = net::get_stats(d);
    // 6 threads with 4000 packets each and the first packet make 24001.
    EXPECT_EQ(s.tx_packets, uint64_t(threads * per_thread + 1));
    EXPECT_EQ(s.tx_bytes, total_bytes);
    EXPECT_EQ(s.rx_packets, 0u);
    EXPECT_EQ(s.rx_bytes, 0u);
    EXPECT_EQ(s.tx_dropped, 0u);
    EXPECT_EQ(net::counters().skbs_consumed - consumed_before, uint64_t(threads * per_thread + 1));
}

TEST_F(dummy, software_transmit_timestamp_is_reported_before_the_buffer_is_freed) {
    load("");
    net_device *d = net::find_device("dummy0");
    ASSERT_NE(d, nullptr);
    using ev = net::skb_event;
    struct row {
        const char *what;
        uint8_t tx_flags;
        std::vector<ev::kind_t> events;
    };
    // The clone hook runs for each buffer, while the software timestamp is reported only for
    // SKBTX_SW_TSTAMP or SKBTX_BPF. In each row the buffer is consumed last, because the timestamp
    // functions still need it.
    for (const row &r : {
             row{"no timestamp asked", 0, {ev::clone_timestamp, ev::consumed}},
             row{"software timestamp", SKBTX_SW_TSTAMP, {ev::clone_timestamp, ev::sw_timestamp, ev::consumed}},
             row{"timestamp for a program", SKBTX_BPF, {ev::clone_timestamp, ev::sw_timestamp, ev::consumed}},
             row{"hardware timestamp only", SKBTX_HW_TSTAMP, {ev::clone_timestamp, ev::consumed}},
         }) {
        SCOPED_TRACE(r.what);
        sk_buff *skb = net::alloc_skb(100, r.tx_flags);
        // The id must be taken now, since transmit consumes the buffer and skb must not be read
        // afterwards.
        uint64_t id = net::skb_id(skb);
        net::transmit(d, skb);
        std::vector<ev::kind_t> seen;
        for (const ev &e : net::events_of(id)) seen.push_back(e.kind);
        EXPECT_EQ(seen, r.events);
    }
}

TEST_F(dummy, a_failure_part_way_through_load_unwinds_what_was_created) {
    struct row {
        const char *what;
        std::function<void()> arm;
        int error;
    };
    // Positions count from 1 within a load that asks for three devices. A failure at the second
    // registration leaves one finished device to remove, one at the first leaves none, and one at
    // the third allocation leaves two. The module must pass the error on unchanged; -12 is ENOMEM.
    const std::vector<row> rows = {
        {"second registration fails", [] { net::fail_register_at(2, -28); }, -28},
        {"first registration fails", [] { net::fail_register_at(1, -17); }, -17},
        {"third allocation fails", [] { net::fail_alloc_netdev_at(3); }, -12},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        const net::counters_t before = net::counters();
        const uint64_t mapped = module_mapping_bytes();
        r.arm();
        load_result res = load_module_file(ko_path("dummy"), "numdummies=3");
        EXPECT_EQ(module_mapping_bytes(), mapped) << "the module's mapping is released";
        // Both failure points are cleared, whichever one the row armed, so that neither can hit
        // the next row or the final load.
        net::fail_register_at(0, 0);
        net::fail_alloc_netdev_at(0);
        EXPECT_EQ(res.error, r.error) << res.message;
        EXPECT_EQ(find_module("dummy"), nullptr);
        EXPECT_FALSE(net::kind_registered("dummy"));
        EXPECT_TRUE(net::devices().empty());
        const net::counters_t after = net::counters();
        EXPECT_EQ(after.devices_allocated - before.devices_allocated, after.devices_freed - before.devices_freed)
            << "every device freed";
        EXPECT_EQ(after.devices_registered - before.devices_registered,
                  after.devices_unregistered - before.devices_unregistered);
    }
    load("numdummies=2");  // the locks were released: a later load works
    EXPECT_EQ(names(), (std::vector<std::string>{"dummy0", "dummy1"}));
}

TEST_F(dummy, unload_removes_every_device_also_those_made_on_request) {
    load("numdummies=2");
    ASSERT_EQ(net::newlink("dummy"), 0);
    ASSERT_EQ(net::newlink("dummy", std::vector<uint8_t>{0x02, 1, 2, 3, 4, 5}, "extra"), 0);
    ASSERT_EQ(net::dellink("dummy1"), 0);
    ASSERT_EQ(net::newlink("dummy"), 0);
    // Loading makes dummy0 and dummy1, and the requests add dummy2 and extra. Deleting dummy1
    // frees its name, and the next request takes the lowest free number, so dummy1 comes back at
    // the end of the list.
    EXPECT_EQ(names(), (std::vector<std::string>{"dummy0", "dummy2", "extra", "dummy1"}));
    // Taken after dellink, so the dummy1 deleted above does not count towards the four devices
    // freed by the unload.
    const net::counters_t before = net::counters();
    ASSERT_EQ(unload_module("dummy"), 0);
    const net::counters_t after = net::counters();
    EXPECT_TRUE(net::devices().empty());
    EXPECT_FALSE(net::kind_registered("dummy"));
    EXPECT_EQ(after.devices_freed - before.devices_freed, 4u);
    EXPECT_EQ(after.devices_allocated, after.devices_freed);
}

TEST_F(dummy, carrier_and_address_changes_go_through_the_operations) {
    load("");
    net_device *d = net::find_device("dummy0");
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(net::change_carrier("dummy0", false), 0);
    EXPECT_FALSE(net::carrier_ok(d));
    EXPECT_EQ(net::change_carrier("dummy0", true), 0);
    EXPECT_TRUE(net::carrier_ok(d));
    d->flags |= IFF_UP;  // live address change is allowed
    // 0x0a has the group bit clear, so the address is accepted; the 0x01 of the group address
    // below has it set and gives -99.
    const uint8_t addr[ETH_ALEN] = {0x0a, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
    EXPECT_EQ(net::set_mac_address(d, addr), 0);
    EXPECT_EQ(std::vector<u8>(d->dev_addr, d->dev_addr + 6), std::vector<u8>(addr, addr + 6));
    const uint8_t group[ETH_ALEN] = {0x01, 0, 0x5e, 0, 0, 1};
    EXPECT_EQ(net::set_mac_address(d, group), -99);
}

}  // namespace
}  // namespace modhost::test
