// Loads the built modules into the hosted kernel stand-in and shows them at
// work: the int_pow suite's results, dummy devices discarding packets, a
// link made on request, and unloading.
//   modhost <module dir>
#include <cinttypes>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "kernel_runtime.h"
#include "module_loader.h"
#include "net_core.h"

using namespace modhost;

namespace {

// Passes the condition through, so a caller can both collect it in a total and branch on it.
bool check(bool ok, const char *what) {
    if (!ok) std::printf("FAILED: %s\n", what);
    return ok;
}

// The counters are fetched once, so the printed figures come from a single get_stats call.
void show_device(net_device *dev) {
    const u8 *a = dev->dev_addr;
    rtnl_link_stats64 s = net::get_stats(dev);
    std::printf("  %-8s addr %02x:%02x:%02x:%02x:%02x:%02x flags 0x%x mtu %u (bounds %u..%u) "
                "tx_packets %" PRIu64 " tx_bytes %" PRIu64 " rx_packets %" PRIu64 "\n",
                dev->name, a[0], a[1], a[2], a[3], a[4], a[5], dev->flags, dev->mtu, dev->min_mtu, dev->max_mtu,
                s.tx_packets, s.tx_bytes, s.rx_packets);
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: modhost <module dir>\n");
        return 2;
    }
    const std::string dir = argv[1];
    // Must come before the newlink call: it registers the callback that finds dummy.ko by alias in
    // this directory.
    set_module_dir(dir);
    // Collects the outcome of all checks. A failure is printed and the run goes on, except where a
    // later step would need the missing object.
    bool ok = true;

    std::printf("loading kunit (stand-in) and raisecheck.ko\n");
    // Without kunit, raisecheck's imports would not resolve and the load would fail with -2.
    ok &= check(load_kunit() == 0, "load kunit");
    load_result rc = load_module_file(dir + "/raisecheck.ko");
    if (!check(rc.error == 0, "load raisecheck")) {
        std::printf("  %s\n", rc.message.c_str());
        return 1;
    }
    // The suites already ran inside load_module_file; this only prints the report they left.
    std::fputs(rc.module->tap.c_str(), stdout);

    std::printf("\nrequesting a link of kind \"dummy\" with dummy.ko not loaded\n");
    ok &= check(net::newlink("dummy") == 0, "newlink dummy");
    // The pointer belongs to the loader and is valid until dummy is unloaded below.
    loaded_module *dummy = find_module("dummy");
    ok &= check(dummy != nullptr, "dummy loaded through its alias");
    if (!dummy) return 1;
    std::printf("  loaded %s through alias %s (%s)\n", dummy->name.c_str(), dummy->modinfo["alias"].c_str(),
                dummy->modinfo["description"].c_str());
    for (net_device *d : net::devices()) show_device(d);

    net_device *dev = net::find_device("dummy0");
    ok &= check(dev != nullptr, "dummy0 exists");
    if (!dev) return 1;
    constexpr int cpus = 4, per_cpu = 2500;
    std::printf("\ntransmitting %d packets of 1..1500 bytes from each of %d CPUs on %s\n", per_cpu, cpus, dev->name);
    uint64_t bytes_sent = 0;
    std::vector<uint64_t> sent(cpus, 0);
    std::vector<std::thread> threads;
    for (int c = 0; c < cpus; c++)
        threads.emplace_back([&, c] {
            // Each sender enters its own CPU number, 1 to 4, before it transmits.
            cpu_enter(c + 1);
            for (int i = 0; i < per_cpu; i++) {
                // Lengths cycle through 1 to 1500: i = 214 on c = 1 gives 1499, so 1500 bytes, and
                // on c = 2 gives 1500, which wraps to 1 byte.
                uint32_t len = 1 + uint32_t(i * 7 + c) % 1500;
                // Each thread writes only its own element, so no lock is needed; the sum is taken
                // after the joins.
                sent[size_t(c)] += len;
                net::transmit(dev, net::alloc_skb(len));
            }
        });
    // The totals and the device counters are final only once all senders have ended.
    for (auto &t : threads) t.join();
    for (uint64_t b : sent) bytes_sent += b;
    rtnl_link_stats64 s = net::get_stats(dev);
    net::counters_t n = net::counters();
    std::printf("  sent %d packets, %" PRIu64 " bytes; device counts tx_packets %" PRIu64 " tx_bytes %" PRIu64
                "; buffers consumed %" PRIu64 " of %" PRIu64 "\n",
                cpus * per_cpu, bytes_sent, s.tx_packets, s.tx_bytes, n.skbs_consumed, n.skbs_allocated);
    ok &= check(s.tx_packets == uint64_t(cpus * per_cpu) && s.tx_bytes == bytes_sent, "every packet and byte counted");
    ok &= check(n.skbs_consumed == n.skbs_allocated, "every buffer freed as consumed");

    std::printf("\nunloading dummy, raisecheck and kunit\n");
    // Raisecheck has to go before kunit, which cannot be unloaded while a listed module depends on
    // it.
    ok &= check(unload_module("dummy") == 0, "unload dummy");
    ok &= check(net::devices().empty() && !net::kind_registered("dummy"), "no dummy devices left");
    ok &= check(unload_module("raisecheck") == 0, "unload raisecheck");
    ok &= check(unload_kunit() == 0, "unload kunit");
    // Read last, so that the locking done while unloading counts too.
    ok &= check(net::counters().lock_violations == 0, "locking rules kept");
    std::printf("%s\n", ok ? "all done" : "FAILED");
    return ok ? 0 : 1;
}
