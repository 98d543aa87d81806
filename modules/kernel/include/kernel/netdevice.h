// The network core as the modules see it: devices, socket buffers, link
// kinds, ethtool and Ethernet helpers.
#pragma once
#include "kernel/types.h"

struct net_device;
struct sk_buff;
struct nlattr;
struct netlink_ext_ack;

// Counts the terminating null, so a device name has at most 15 characters. This value and the next
// size arrays inside net_device, so changing either moves the fields behind them and trips the
// assertions.
constexpr unsigned ifnamsiz = 16;
constexpr unsigned max_addr_len = 32;
#define ETH_ALEN 6

// Device flags (flags)
#define IFF_UP 0x1u
#define IFF_BROADCAST 0x2u
#define IFF_NOARP 0x80u
#define IFF_MULTICAST 0x1000u
// Private flags (priv_flags)
#define IFF_LIVE_ADDR_CHANGE 0x8000ull
#define IFF_NO_QUEUE 0x80000ull

// Feature bits (features, hw_features, hw_enc_features)
#define NETIF_F_SG_BIT 0
// These are bit numbers, not masks, and must go through NETIF_F_BIT before they are combined: bit
// 3 becomes 0x8.
#define NETIF_F_HW_CSUM_BIT 3
#define NETIF_F_HIGHDMA_BIT 5
#define NETIF_F_FRAGLIST_BIT 6
#define NETIF_F_TSO_BIT 16
#define NETIF_F_TSO_ECN_BIT 18
#define NETIF_F_TSO_MANGLEID_BIT 19
#define NETIF_F_TSO6_BIT 20
#define NETIF_F_GSO_GRE_BIT 22
#define NETIF_F_GSO_GRE_CSUM_BIT 23
#define NETIF_F_GSO_IPXIP4_BIT 24
#define NETIF_F_GSO_IPXIP6_BIT 25
#define NETIF_F_GSO_UDP_TUNNEL_BIT 26
#define NETIF_F_GSO_UDP_TUNNEL_CSUM_BIT 27
#define NETIF_F_GSO_SCTP_BIT 30
#define NETIF_F_GSO_UDP_L4_BIT 33
#define NETIF_F_GSO_FRAGLIST_BIT 34
// The 64-bit one is needed because some features lie above bit 31. Bit 33, for instance, gives
// 0x200000000, which a shift of a plain int could not produce.
#define NETIF_F_BIT(b) (1ull << (b))

#define NET_NAME_ENUM 1
// The NET_ADDR values go into addr_assign_type and the NETDEV_PCPU_STAT values into
// pcpu_stat_type, both single bytes in net_device.
#define NET_ADDR_PERM 0
#define NET_ADDR_RANDOM 1
#define NET_ADDR_SET 3
#define NETDEV_PCPU_STAT_NONE 0
#define NETDEV_PCPU_STAT_LSTATS 1
// Returned by ndo_start_xmit once the driver has taken charge of the buffer, which it then has to
// free or pass on itself.
#define NETDEV_TX_OK 0

// Per-CPU transmit counters of a device.
struct u64_stats_sync {};
struct pcpu_lstats {
    u64 packets;
    u64 bytes;
    // Empty, and with the attribute it adds no space. Without it the record would grow from 16 to
    // 24 bytes.
    [[no_unique_address]] u64_stats_sync syncp;
};
static_assert(sizeof(pcpu_lstats) == 16);

// Link statistics handed to ndo_get_stats64.
struct rtnl_link_stats64 {
    // Receive and transmit counters alternate, so tx_packets is at 8 and tx_bytes at 24. The 24
    // counters of 8 bytes make up the asserted 192.
    u64 rx_packets;
    u64 tx_packets;
    u64 rx_bytes;
    u64 tx_bytes;
    u64 rx_errors;
    u64 tx_errors;
    u64 rx_dropped;
    u64 tx_dropped;
    u64 multicast;
    u64 collisions;
    u64 rx_length_errors;
    u64 rx_over_errors;
    u64 rx_crc_errors;
    u64 rx_frame_errors;
    u64 rx_fifo_errors;
    u64 rx_missed_errors;
    u64 tx_aborted_errors;
    u64 tx_carrier_errors;
    u64 tx_fifo_errors;
    u64 tx_heartbeat_errors;
    u64 tx_window_errors;
    u64 rx_compressed;
    u64 tx_compressed;
    u64 rx_nohandler;
};
static_assert(sizeof(rtnl_link_stats64) == 192);
static_assert(__builtin_offsetof(rtnl_link_stats64, tx_packets) == 8);
static_assert(__builtin_offsetof(rtnl_link_stats64, tx_bytes) == 24);

// Device operations.
struct net_device_ops {
    // The order of the slots is part of the binary interface: with 8 bytes per pointer,
    // ndo_start_xmit is slot 4 at offset 32 and ndo_change_carrier slot 10 at offset 80. Inserting
    // an operation in the middle would shift all later ones.
    int (*ndo_init)(net_device *dev);
    void (*ndo_uninit)(net_device *dev);
    int (*ndo_open)(net_device *dev);
    int (*ndo_stop)(net_device *dev);
    int (*ndo_start_xmit)(sk_buff *skb, net_device *dev);
    void (*ndo_set_rx_mode)(net_device *dev);
    int (*ndo_set_mac_address)(net_device *dev, void *addr);
    int (*ndo_validate_addr)(net_device *dev);
    int (*ndo_change_mtu)(net_device *dev, int new_mtu);
    void (*ndo_get_stats64)(net_device *dev, rtnl_link_stats64 *stats);
    int (*ndo_change_carrier)(net_device *dev, bool new_carrier);
};
static_assert(sizeof(net_device_ops) == 88);
static_assert(__builtin_offsetof(net_device_ops, ndo_start_xmit) == 32);
static_assert(__builtin_offsetof(net_device_ops, ndo_get_stats64) == 72);
static_assert(__builtin_offsetof(net_device_ops, ndo_change_carrier) == 80);

// Time-stamping capabilities reported through ethtool.
struct ethtool_ts_info {
    u32 cmd;
    u32 so_timestamping;
    // Signed because ethtool uses -1 for a device without a PTP hardware clock.
    s32 phc_index;
    u32 tx_types;
    u32 tx_reserved[3];
    u32 rx_filters;
    u32 rx_reserved[3];
    u32 reserved;
};
static_assert(sizeof(ethtool_ts_info) == 48);
// Bits for so_timestamping, combined by OR: all three software bits together give 0x1a.
#define SOF_TIMESTAMPING_TX_SOFTWARE 0x2u
#define SOF_TIMESTAMPING_RX_SOFTWARE 0x8u
#define SOF_TIMESTAMPING_SOFTWARE 0x10u

// ethtool operations.
struct ethtool_ops {
    u32 cap_link_lanes_supported;
    u32 supported_coalesce_params;
    void (*get_drvinfo)(net_device *dev, void *info);
    u32 (*get_link)(net_device *dev);
    int (*get_ts_info)(net_device *dev, ethtool_ts_info *info);
};
static_assert(sizeof(ethtool_ops) == 32);
static_assert(__builtin_offsetof(ethtool_ops, get_ts_info) == 24);

// A link kind of rtnetlink; the core links it into its list of kinds.
struct rtnl_link_ops {
    // Registration links the record itself into a list, so it must be writable and stay in memory
    // until it has been unregistered.
    list_head list;
    const char *kind;
    kernel_size_t priv_size;
    net_device *(*alloc)(nlattr *tb[], const char *ifname, unsigned char name_assign_type, unsigned int num_tx_queues,
                         unsigned int num_rx_queues);
    void (*setup)(net_device *dev);
    // This flag, the reserved byte, peer_type and maxtype fill exactly 8 bytes, so policy follows
    // at offset 56 without padding.
    bool netns_refund;
    u8 reserved0;
    u16 peer_type;
    u32 maxtype;
    const void *policy;
    // Both arrays are indexed by attribute number, and an attribute that was not sent is a null
    // entry. A hardware address, for example, is looked up as tb[IFLA_ADDRESS] and must be tested
    // for null before use.
    int (*validate)(nlattr *tb[], nlattr *data[], netlink_ext_ack *extack);
    int (*newlink)(net_device *dev, nlattr *tb[], nlattr *data[], netlink_ext_ack *extack);
    void (*dellink)(net_device *dev, list_head *head);
    kernel_size_t (*get_size)(const net_device *dev);
};
static_assert(sizeof(rtnl_link_ops) == 96);
static_assert(__builtin_offsetof(rtnl_link_ops, kind) == 16);
static_assert(__builtin_offsetof(rtnl_link_ops, setup) == 40);
static_assert(__builtin_offsetof(rtnl_link_ops, validate) == 64);

// A network device. Fields after `lstats` belong to the core.
struct net_device {
    char name[ifnamsiz];
    u64 state;
    u32 flags;
    u32 mtu;
    u64 priv_flags;
    const net_device_ops *netdev_ops;
    // The struct keyword is required here and on the next field, because each member has the same
    // name as its type and hides it within the class.
    const struct ethtool_ops *ethtool_ops;
    const struct rtnl_link_ops *rtnl_link_ops;
    u64 features;
    u64 hw_features;
    u64 hw_enc_features;
    u32 min_mtu;
    u32 max_mtu;
    u16 type;
    u16 hard_header_len;
    u8 addr_len;
    u8 addr_assign_type;
    u8 pcpu_stat_type;
    bool lltx;
    bool needs_free_netdev;
    u8 reg_state;
    u8 name_assign_type;
    u8 reserved0;
    u32 tx_queue_len;
    s32 ifindex;
    u32 num_tx_queues;
    u32 num_rx_queues;
    // Fills the gap that alignment would leave anyway, so that dev_addr starts at 128.
    u32 reserved1;
    // Read-only through this pointer; changes to the address are meant to go through dev_addr_mod.
    const u8 *dev_addr;
    u8 broadcast[max_addr_len];
    u8 perm_addr[max_addr_len];
    pcpu_lstats *lstats;  // per-CPU pointer
    lock_class_key *qdisc_tx_busylock;
    void *core;
    u8 addr_storage[max_addr_len];
};
// A field that is added, removed or resized without adjusting the reserved space fails here at
// compile time, before modules and loader could disagree about the layout.
static_assert(sizeof(net_device) == 256);
static_assert(__builtin_offsetof(net_device, state) == 16);
static_assert(__builtin_offsetof(net_device, flags) == 24);
static_assert(__builtin_offsetof(net_device, priv_flags) == 32);
static_assert(__builtin_offsetof(net_device, netdev_ops) == 40);
static_assert(__builtin_offsetof(net_device, features) == 64);
static_assert(__builtin_offsetof(net_device, min_mtu) == 88);
static_assert(__builtin_offsetof(net_device, addr_assign_type) == 101);
static_assert(__builtin_offsetof(net_device, lltx) == 103);
static_assert(__builtin_offsetof(net_device, needs_free_netdev) == 104);
static_assert(__builtin_offsetof(net_device, dev_addr) == 128);
static_assert(__builtin_offsetof(net_device, lstats) == 200);
static_assert(__builtin_offsetof(net_device, qdisc_tx_busylock) == 208);

// Bit of `state`: the device has no carrier.
#define LINK_STATE_NOCARRIER_BIT 2

// A socket buffer. Its shared info lies at head + end.
struct sk_buff {
    sk_buff *next;
    sk_buff *prev;
    net_device *dev;
    void *sk;
    u32 len;
    // The part of len held outside the linear buffer, so len - data_len bytes can be read directly
    // at data.
    u32 data_len;
    u16 protocol;
    u16 reserved0;
    u32 tail;
    // An offset from head, not a pointer; skb_shinfo adds the two.
    u32 end;
    u32 reserved1;
    u8 *head;
    u8 *data;
    u64 tstamp;
};
static_assert(sizeof(sk_buff) == 80);
static_assert(__builtin_offsetof(sk_buff, len) == 32);
static_assert(__builtin_offsetof(sk_buff, end) == 48);
static_assert(__builtin_offsetof(sk_buff, head) == 56);

struct skb_shared_info {
    u8 flags;
    u8 meta_len;
    u8 nr_frags;
    u8 tx_flags;
    u16 gso_size;
    u16 gso_segs;
    u32 gso_type;
    u32 tskey;
    u64 hwtstamp;
    u64 reserved;
};
static_assert(sizeof(skb_shared_info) == 32);
static_assert(__builtin_offsetof(skb_shared_info, tx_flags) == 3);

// Bits of tx_flags that may be set together, so test them with a mask and not for equality.
#define SKBTX_HW_TSTAMP 0x01u
#define SKBTX_SW_TSTAMP 0x02u
#define SKBTX_BPF 0x80u

struct skb_shared_hwtstamps {
    u64 hwtstamp;
};

// With head at 0x1000 and end 0x6c0 the result is 0x16c0. Neither value is checked, so the buffer
// must already be set up. A const buffer still yields writable shared info, as only the pointer to
// the data is const.
static inline skb_shared_info *skb_shinfo(const sk_buff *skb) {
    return reinterpret_cast<skb_shared_info *>(skb->head + skb->end);
}

// A netlink attribute: length (header included) and type, then the payload.
struct nlattr {
    u16 nla_len;
    u16 nla_type;
};
static_assert(sizeof(nlattr) == 4);
// Equals the size of nlattr and is already a multiple of the 4-byte netlink alignment, so the
// payload follows directly.
#define NLA_HDRLEN 4
#define IFLA_ADDRESS 1
#define IFLA_IFNAME 3
// The highest attribute number, not a count: a table indexed by attribute needs IFLA_MAX + 1
// entries.
#define IFLA_MAX 64

// Does not look at nla_len, so the caller checks the length first: an Ethernet address needs a
// payload of 6 bytes, that is nla_len of at least 10. The const is cast away, yet callers should
// treat the payload as read-only.
static inline void *nla_data(const nlattr *nla) {
    return reinterpret_cast<u8 *>(const_cast<nlattr *>(nla)) + NLA_HDRLEN;
}

// The lowest bit of the first byte marks a group address: 01:00:5e:00:00:01 has it,
// 02:00:00:00:00:01 does not. The broadcast address ff:ff:ff:ff:ff:ff counts as multicast as well.
static inline bool is_multicast_ether_addr(const u8 *addr) { return (addr[0] & 0x01) != 0; }
// The OR is zero only if all six bytes are, so addr must point to at least six readable bytes.
static inline bool is_zero_ether_addr(const u8 *addr) {
    return (addr[0] | addr[1] | addr[2] | addr[3] | addr[4] | addr[5]) == 0;
}
// The broadcast address needs no test of its own, since the multicast test already rejects it.
static inline bool is_valid_ether_addr(const u8 *addr) {
    return !is_multicast_ether_addr(addr) && !is_zero_ether_addr(addr);
}

extern "C" {
void rtnl_lock(void);
void rtnl_unlock(void);
// In Linux the two functions with leading underscores expect the caller to hold the rtnl lock,
// whereas rtnl_link_unregister takes it itself and must not be called with it held.
int __rtnl_link_register(rtnl_link_ops *ops);
void __rtnl_link_unregister(rtnl_link_ops *ops);
void rtnl_link_unregister(rtnl_link_ops *ops);

// Runs setup on the new device before returning it, and returns null when the allocation fails. A
// device that was never registered is released with free_netdev.
net_device *alloc_netdev_mqs(int sizeof_priv, const char *name, unsigned char name_assign_type,
                             void (*setup)(net_device *), unsigned int txqs, unsigned int rxqs);
// Must be called with the rtnl lock held; returns 0 or a negative error code.
int register_netdevice(net_device *dev);
void free_netdev(net_device *dev);

void ether_setup(net_device *dev);
void dev_addr_mod(net_device *dev, unsigned int offset, const void *addr, kernel_size_t len);
int eth_mac_addr(net_device *dev, void *p);
int eth_validate_addr(net_device *dev);
int ethtool_op_get_ts_info(net_device *dev, ethtool_ts_info *info);

void netif_carrier_on(net_device *dev);
void netif_carrier_off(net_device *dev);
void dev_lstats_read(net_device *dev, u64 *packets, u64 *bytes);

void skb_clone_tx_timestamp(sk_buff *skb);
void skb_tstamp_tx(sk_buff *orig_skb, skb_shared_hwtstamps *hwtstamps);
void consume_skb(sk_buff *skb);
}

// Called by a driver while it still owns the buffer, since the flags are read from the shared info
// after the first call.
static inline void skb_tx_timestamp(sk_buff *skb) {
    skb_clone_tx_timestamp(skb);
    // The mask is 0x82: flags of 0x03 pass because of the software bit, while 0x01, hardware only,
    // does not. The null argument requests a software time stamp, as there is no hardware one to
    // hand over.
    if (skb_shinfo(skb)->tx_flags & (SKBTX_SW_TSTAMP | SKBTX_BPF)) skb_tstamp_tx(skb, nullptr);
}
