// dummy: network devices that count every packet handed to them and free it.
#include "kernel/kernel.h"
#include "kernel/module.h"
#include "kernel/netdevice.h"
#include "kernel/percpu.h"

// Objects carry asm labels so that their symbols keep their plain names.

extern "C" {
static int numdummies asm("numdummies") = 1;

// Lock class for the queue discipline's busylock, shared by the devices made here, so that lockdep
// can tell this lock from the same lock of a device stacked above or below.
static lock_class_key qdisc_tx_busylock_key asm("qdisc_tx_busylock_key");
}

#define DUMMY_FEATURES                                                                                                 \
    (NETIF_F_BIT(NETIF_F_SG_BIT) | NETIF_F_BIT(NETIF_F_HW_CSUM_BIT) | NETIF_F_BIT(NETIF_F_HIGHDMA_BIT) |               \
     NETIF_F_BIT(NETIF_F_FRAGLIST_BIT) | NETIF_F_BIT(NETIF_F_TSO_BIT) | NETIF_F_BIT(NETIF_F_TSO_ECN_BIT) |             \
     NETIF_F_BIT(NETIF_F_TSO_MANGLEID_BIT) | NETIF_F_BIT(NETIF_F_TSO6_BIT) | NETIF_F_BIT(NETIF_F_GSO_GRE_BIT) |        \
     NETIF_F_BIT(NETIF_F_GSO_GRE_CSUM_BIT) | NETIF_F_BIT(NETIF_F_GSO_IPXIP4_BIT) |                                     \
     NETIF_F_BIT(NETIF_F_GSO_IPXIP6_BIT) | NETIF_F_BIT(NETIF_F_GSO_UDP_TUNNEL_BIT) |                                   \
     NETIF_F_BIT(NETIF_F_GSO_UDP_TUNNEL_CSUM_BIT) | NETIF_F_BIT(NETIF_F_GSO_SCTP_BIT) |                                \
     NETIF_F_BIT(NETIF_F_GSO_UDP_L4_BIT) | NETIF_F_BIT(NETIF_F_GSO_FRAGLIST_BIT))
// Pins the mask at compile time: if a bit number moves or the list above changes, the build stops
// instead of the devices quietly offering other offloads.
static_assert(DUMMY_FEATURES == 0x64fdd0069ull);

extern "C" {

static void set_multicast_list([[maybe_unused]] net_device *dev) {}

// Adds up the per-CPU counters that dummy_xmit keeps, over all CPUs.
static void dummy_get_stats64(net_device *dev, rtnl_link_stats64 *stats) {
    dev_lstats_read(dev, &stats->tx_packets, &stats->tx_bytes);
}

// Runs inside register_netdevice. The LSTATS type makes the core allocate dev->lstats after this
// returns, and dummy_xmit relies on that memory.
static int dummy_dev_init(net_device *dev) {
    dev->pcpu_stat_type = NETDEV_PCPU_STAT_LSTATS;
    dev->qdisc_tx_busylock = &qdisc_tx_busylock_key;
    return 0;
}

// Owns skb from here on and reports it as sent. The length and the timestamp must be taken before
// consume_skb, which may free the buffer.
static int dummy_xmit(sk_buff *skb, net_device *dev) {
    pcpu_lstats *stats = this_cpu_ptr(dev->lstats);
    stats->bytes += skb->len;
    stats->packets += 1;
    skb_tx_timestamp(skb);
    consume_skb(skb);
    return NETDEV_TX_OK;
}

static int dummy_change_carrier(net_device *dev, bool new_carrier) {
    if (new_carrier)
        netif_carrier_on(dev);
    else
        netif_carrier_off(dev);
    return 0;
}

static const net_device_ops dummy_netdev_ops asm("dummy_netdev_ops") = {
    .ndo_init = dummy_dev_init,
    .ndo_uninit = nullptr,
    .ndo_open = nullptr,
    .ndo_stop = nullptr,
    .ndo_start_xmit = dummy_xmit,
    .ndo_set_rx_mode = set_multicast_list,
    .ndo_set_mac_address = eth_mac_addr,
    .ndo_validate_addr = eth_validate_addr,
    .ndo_change_mtu = nullptr,
    .ndo_get_stats64 = dummy_get_stats64,
    .ndo_change_carrier = dummy_change_carrier,
};

static const ethtool_ops dummy_ethtool_ops asm("dummy_ethtool_ops") = {
    .cap_link_lanes_supported = 0,
    .supported_coalesce_params = 0,
    .get_drvinfo = nullptr,
    .get_link = nullptr,
    .get_ts_info = ethtool_op_get_ts_info,
};

static void dummy_setup(net_device *dev) {
    // Must come first: it fills in the Ethernet defaults, including IFF_MULTICAST and an MTU
    // limit, that the lines below override.
    ether_setup(dev);

    dev->netdev_ops = &dummy_netdev_ops;
    dev->needs_free_netdev = true;

    dev->flags |= IFF_NOARP;
    dev->flags &= ~IFF_MULTICAST;
    dev->priv_flags |= IFF_LIVE_ADDR_CHANGE | IFF_NO_QUEUE;
    // The core takes no transmit lock, so dummy_xmit can run on several CPUs at once; its per-CPU
    // counters allow for that.
    dev->lltx = true;
    dev->features |= DUMMY_FEATURES;
    // Copies the mask just set, so it has to follow the update of features.
    dev->hw_features |= dev->features;
    dev->hw_enc_features |= dev->features;

    dev->ethtool_ops = &dummy_ethtool_ops;

    u8 addr[ETH_ALEN];
    get_random_bytes(addr, ETH_ALEN);
    // For example, a random first byte of 0x35 becomes 0x34 here and 0x36 after the next line.
    addr[0] &= 0xfe;  // unicast
    addr[0] |= 0x02;  // locally administered
    dev_addr_mod(dev, 0, addr, ETH_ALEN);
    dev->addr_assign_type = NET_ADDR_RANDOM;

    dev->min_mtu = 0;
    // Zero means no upper limit to the core, not a limit of zero bytes.
    dev->max_mtu = 0;
}

static int dummy_validate(nlattr *tb[], [[maybe_unused]] nlattr *data[], [[maybe_unused]] netlink_ext_ack *extack) {
    if (tb[IFLA_ADDRESS]) {
        // nla_len counts the attribute header too, so a valid address gives 4 + 6 = 10. Checking
        // it first keeps the next line from reading past a short attribute. Without IFLA_ADDRESS,
        // the random address from dummy_setup stays.
        if (tb[IFLA_ADDRESS]->nla_len != NLA_HDRLEN + ETH_ALEN) return -EINVAL;
        if (!is_valid_ether_addr(static_cast<const u8 *>(nla_data(tb[IFLA_ADDRESS])))) return -EADDRNOTAVAIL;
    }
    return 0;
}

static rtnl_link_ops dummy_link_ops asm("dummy_link_ops") __read_mostly = {
    .list = {nullptr, nullptr},
    .kind = "dummy",
    .priv_size = 0,
    .alloc = nullptr,
    .setup = dummy_setup,
    .netns_refund = false,
    .reserved0 = 0,
    .peer_type = 0,
    .maxtype = 0,
    .policy = nullptr,
    .validate = dummy_validate,
    .newlink = nullptr,
    .dellink = nullptr,
    .get_size = nullptr,
};

static int __init dummy_init_module(void) {
    down_write(&pernet_ops_rwsem);
    rtnl_lock();
    int err = __rtnl_link_register(&dummy_link_ops);
    if (err < 0) goto out;

    // Stops at the first error. A count of zero or less creates no device and still loads the
    // module.
    for (int i = 0; i < numdummies && !err; i++) {
        net_device *dev = alloc_netdev_mqs(0, "dummy%d", NET_NAME_ENUM, dummy_setup, 1, 1);
        if (!dev) {
            err = -ENOMEM;
        } else {
            // Set before registration so that unregistering the link type also finds and removes
            // this device.
            dev->rtnl_link_ops = &dummy_link_ops;
            err = register_netdevice(dev);
            if (err < 0) free_netdev(dev);
        }
        cond_resched();
    }
    // Undoes a partial start: if the second of three devices fails, this removes the first one
    // along with the link type.
    if (err < 0) __rtnl_link_unregister(&dummy_link_ops);

out:
    rtnl_unlock();
    up_write(&pernet_ops_rwsem);
    return err;
}

// Takes the locks itself, unlike the underscored call in dummy_init_module, and deletes the
// remaining devices of this kind.
static void __exit dummy_cleanup_module(void) { rtnl_link_unregister(&dummy_link_ops); }

}  // extern "C"

module_init(dummy_init_module);
module_exit(dummy_cleanup_module);

MODULE_ALIAS("rtnl-link-dummy");
MODULE_DESCRIPTION("Dummy netdevice driver which discards all packets sent to it");
MODULE_LICENSE("GPL");
MODULE_PARM_DESC(numdummies, "Number of dummy pseudo devices");
// Permission 0 keeps the parameter out of sysfs, so it is set at load time.
module_param(numdummies, int, 0);
