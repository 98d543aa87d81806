/*
 * Keeps a constant table of exported symbols and derives a version checksum for each from the text
 * of its declaration. checksum looks a name up through find and feeds the text to crc32; for the
 * entry without a text it first builds one from the real layout of the module record. Nothing is
 * cached or modified, so the calls can come in any order and repeat with the same result.
 */
#include "export_list.h"

#include <cstddef>
#include <cstdio>

#include "kernel/kunit.h"
#include "kernel/module.h"

namespace kexports {
namespace {

// The declaration strings are checksum input byte for byte: even an added space gives a different
// value. Literals split over several lines are joined without a break, so the splitting itself has
// no effect.
constexpr export_decl table[] = {
    {"pernet_ops_rwsem", "kernel", "extern struct rw_semaphore pernet_ops_rwsem"},
    {"down_write", "kernel", "void down_write(struct rw_semaphore *)"},
    {"up_write", "kernel", "void up_write(struct rw_semaphore *)"},
    {"rtnl_lock", "kernel", "void rtnl_lock(void)"},
    {"rtnl_unlock", "kernel", "void rtnl_unlock(void)"},
    {"__rtnl_link_register", "kernel", "int __rtnl_link_register(struct rtnl_link_ops *)"},
    {"__rtnl_link_unregister", "kernel", "void __rtnl_link_unregister(struct rtnl_link_ops *)"},
    {"rtnl_link_unregister", "kernel", "void rtnl_link_unregister(struct rtnl_link_ops *)"},
    {"__SCT__cond_resched", "kernel", "void __SCT__cond_resched(void)"},
    {"alloc_netdev_mqs", "kernel",
     "struct net_device *alloc_netdev_mqs(int, const char *, unsigned char, "
     "void (*)(struct net_device *), unsigned int, unsigned int)"},
    {"register_netdevice", "kernel", "int register_netdevice(struct net_device *)"},
    {"free_netdev", "kernel", "void free_netdev(struct net_device *)"},
    {"ether_setup", "kernel", "void ether_setup(struct net_device *)"},
    {"get_random_bytes", "kernel", "void get_random_bytes(void *, size_t)"},
    {"dev_addr_mod", "kernel", "void dev_addr_mod(struct net_device *, unsigned int, const void *, size_t)"},
    {"__stack_chk_fail", "kernel", "void __stack_chk_fail(void)"},
    {"param_ops_int", "kernel", "extern const struct kernel_param_ops param_ops_int"},
    {"ethtool_op_get_ts_info", "kernel", "int ethtool_op_get_ts_info(struct net_device *, struct ethtool_ts_info *)"},
    {"eth_mac_addr", "kernel", "int eth_mac_addr(struct net_device *, void *)"},
    {"eth_validate_addr", "kernel", "int eth_validate_addr(struct net_device *)"},
    {"__fentry__", "kernel", "void __fentry__(void)"},
    {"__x86_return_thunk", "kernel", "void __x86_return_thunk(void)"},
    {"netif_carrier_on", "kernel", "void netif_carrier_on(struct net_device *)"},
    {"netif_carrier_off", "kernel", "void netif_carrier_off(struct net_device *)"},
    {"dev_lstats_read", "kernel", "void dev_lstats_read(struct net_device *, u64 *, u64 *)"},
    {"this_cpu_off", "kernel", "extern unsigned long this_cpu_off"},
    {"skb_clone_tx_timestamp", "kernel", "void skb_clone_tx_timestamp(struct sk_buff *)"},
    {"skb_tstamp_tx", "kernel", "void skb_tstamp_tx(struct sk_buff *, struct skb_shared_hwtstamps *)"},
    {"consume_skb", "kernel", "void consume_skb(struct sk_buff *)"},
    {"sized_strscpy", "kernel", "ssize_t sized_strscpy(char *, const char *, size_t)"},
    {"int_pow", "kernel", "u64 int_pow(u64, unsigned int)"},
    {"kunit_binary_assert_format", "kunit",
     "void kunit_binary_assert_format(const struct kunit_assert *, const struct va_format *, "
     "struct string_stream *)"},
    {"__kunit_do_failed_assertion", "kunit",
     "void __kunit_do_failed_assertion(struct kunit *, const struct kunit_loc *, "
     "enum kunit_assert_type, const struct kunit_assert *, assert_format_t, const char *, ...)"},
    {"module_layout", "kernel", nullptr},  // declaration: module_layout_declaration()
};

}  // namespace

// The span refers to static storage and stays valid for the life of the program.
std::span<const export_decl> all() { return table; }

// Linear search on the full name; returns a pointer into the constant table, or null when the name
// is not listed.
const export_decl *find(std::string_view name) {
    for (const export_decl &e : table)
        if (name == e.name) return &e;
    return nullptr;
}

// With the layout asserted in module.h the text begins "struct
// module{size=256;name@24[56];kp@104;num_kp@100;init@112". Moving one of the listed fields or
// resizing the record therefore changes the checksum of module_layout, while swapping two unlisted
// fields of equal size does not.
std::string module_layout_declaration() {
    char text[256];
    std::snprintf(text, sizeof text,
                  "struct module{size=%zu;name@%zu[%u];kp@%zu;num_kp@%zu;init@%zu;"
                  "kunit_suites@%zu;exit@%zu}",
                  sizeof(module), offsetof(module, name), module_name_len, offsetof(module, kp),
                  offsetof(module, num_kp), offsetof(module, init), offsetof(module, kunit_suites),
                  offsetof(module, exit));
    return text;
}

// The common reflected CRC-32: it starts from all ones and inverts the result. The text
// "123456789" gives 0xcbf43926 and an empty text gives 0.
uint32_t crc32(std::string_view bytes) {
    uint32_t crc = 0xffffffffu;
    // Taking the bytes as unsigned matters: a negative char would sign-extend and disturb the
    // upper 24 bits in the XOR.
    for (unsigned char c : bytes) {
        crc ^= c;
        // The subtraction turns the low bit into a mask, all ones for 1 and zero for 0, so the
        // polynomial is applied without a branch.
        for (int k = 0; k < 8; k++) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// Leaves crc untouched when the name is unknown, so callers must test the result before using it.
bool checksum(std::string_view name, uint32_t &crc) {
    const export_decl *e = find(name);
    if (!e) return false;
    // A null declaration stands for module_layout, the one row without a text. Another row with
    // null would silently get the layout checksum too.
    crc = e->declaration ? crc32(e->declaration) : crc32(module_layout_declaration());
    return true;
}

}  // namespace kexports
