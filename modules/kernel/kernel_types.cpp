// The kernel proper's types, compiled as kernel code with debug information:
// pahole makes the base type data (kernel.btf) from this object, and each
// module's ".BTF" holds only what it adds on top of it.
#include "kernel/kernel.h"
#include "kernel/module.h"
#include "kernel/netdevice.h"
#include "kernel/percpu.h"

struct kernel_types {
    list_head list;
    lock_class_key key;
    rw_semaphore rwsem;
    kernel_param_ops param_ops;
    kernel_param param;
    module mod;
    u64_stats_sync syncp;
    pcpu_lstats lstats;
    rtnl_link_stats64 stats;
    net_device_ops netdev_ops;
    ethtool_ts_info ts_info;
    ethtool_ops ethtool;
    rtnl_link_ops link_ops;
    net_device dev;
    sk_buff skb;
    skb_shared_info shinfo;
    skb_shared_hwtstamps hwtstamps;
    nlattr attr;
};

extern "C" kernel_types kernel_type_record;
kernel_types kernel_type_record;
