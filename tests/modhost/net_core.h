// Stand-in network core: devices, link kinds, rtnetlink requests, carrier,
// statistics and socket buffers, as the kernel proper provides them.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "kernel/netdevice.h"

namespace modhost::net {

// Registered devices, in registration order.
std::vector<net_device *> devices();
net_device *find_device(const std::string &name);
bool kind_registered(const std::string &kind);

// rtnetlink requests. `address`, when given, becomes the IFLA_ADDRESS
// attribute with exactly those payload bytes. A kind that is not registered
// is asked for through the module-request hook under "rtnl-link-<kind>".
int newlink(const std::string &kind, const std::optional<std::vector<uint8_t>> &address = {},
            const std::string &ifname = {});
int dellink(const std::string &name);
int change_carrier(const std::string &name, bool on);
bool carrier_ok(const net_device *dev);
rtnl_link_stats64 get_stats(net_device *dev);
int get_ts_info(net_device *dev, ethtool_ts_info &info);
int set_mac_address(net_device *dev, const uint8_t (&addr)[ETH_ALEN]);
// Loads a module by alias; set by the module loader.
void set_module_request(std::function<int(const std::string &alias)> request);

// Socket buffers. Transmit runs the device's ndo_start_xmit on the calling
// thread's CPU; ids name the buffers in the event log.
struct skb_event {
    uint64_t skb_id;
    enum kind_t { clone_timestamp, sw_timestamp, consumed, freed_dropped } kind;
};
sk_buff *alloc_skb(uint32_t len, uint8_t tx_flags = 0);
uint64_t skb_id(const sk_buff *skb);
int transmit(net_device *dev, sk_buff *skb);
std::vector<skb_event> events_of(uint64_t skb_id);

struct counters_t {
    uint64_t devices_allocated, devices_freed, devices_registered, devices_unregistered;
    uint64_t skbs_allocated, skbs_consumed;
    uint64_t lock_violations;  // a call made without the locks it requires
};
counters_t counters();

// Fault injection: the n-th call from now (1 = the next) fails; 0 disarms.
void fail_alloc_netdev_at(int n);
void fail_register_at(int n, int error);

}  // namespace modhost::net
