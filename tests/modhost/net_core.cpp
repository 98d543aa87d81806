/*
 * Keeps devices, link kinds and socket buffers in process memory, and offers them both to test
 * code in modhost::net and to hosted modules through extern "C" functions. A request such as
 * newlink takes rtnl, looks the kind up in link_kinds and goes through the same alloc_netdev_mqs,
 * register_netdevice and free_netdev that a module calls, so both sides share one device list.
 * Socket buffers stay outside rtnl: skb_mutex guards their ids and an event log that outlives
 * them. Calls made without their locks are counted and reported but still carried out.
 */
#include "net_core.h"

#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "kernel/kernel.h"
#include "kernel_runtime.h"

namespace modhost::net {
namespace {

constexpr u16 arphrd_ether = 1;
constexpr u8 reg_registered = 1;
// A device that was never registered has 0 here, from the zeroed allocation.
constexpr u8 reg_unregistered = 2;

// Core bookkeeping of a device, behind net_device::core.
struct device_core {
    std::mutex tx_lock;  // taken around transmit unless the device is lltx
    // free_netdev refuses a device while this is set; register_netdevice sets it and
    // unregister_device clears it.
    bool registered = false;
};

std::mutex rtnl_mutex;
// Atomic so that a thread not holding the lock can still ask who does. A default-constructed id
// matches no running thread, so it stands for "not held".
std::atomic<std::thread::id> rtnl_owner{};
std::atomic<std::thread::id> pernet_writer{};

// Circular list with this node as its head: it points at itself when empty, so insertion and
// removal need no special case.
list_head link_kinds = {&link_kinds, &link_kinds};
std::vector<net_device *> registered;  // rtnl held
int next_ifindex = 1;

std::mutex skb_mutex;
// Holds live buffers only. Ids are never reused although addresses are, so a new buffer at an old
// address is not confused with its predecessor in skb_log.
std::map<const sk_buff *, uint64_t> skb_ids;
std::vector<skb_event> skb_log;
uint64_t next_skb_id = 1;

std::atomic<uint64_t> n_alloc{0}, n_freed{0}, n_registered{0}, n_unregistered{0};
std::atomic<uint64_t> n_skb_alloc{0}, n_skb_consumed{0}, n_violations{0};
std::atomic<int> alloc_fail_countdown{0}, register_fail_countdown{0}, register_fail_error{0};

std::function<int(const std::string &)> module_request;

bool rtnl_held() { return rtnl_owner.load() == std::this_thread::get_id(); }
bool pernet_held() { return pernet_writer.load() == std::this_thread::get_id(); }

// Only counts and prints; the caller carries on. Tests see the breach as lock_violations in
// counters().
void require(bool held, const char *what) {
    if (!held) {
        n_violations++;
        std::fprintf(stderr, "modhost: %s called without the locks it requires\n", what);
    }
}

// Counts down once per call and returns true for the call that takes it from 1 to 0. Set to 3,
// successive calls see 3, 2 and 1, and the third fires; at 0 it stays disarmed. A failed exchange
// reloads n, so two threads cannot both fire on the same arming.
bool fire(std::atomic<int> &countdown) {
    int n = countdown.load();
    while (n > 0 && !countdown.compare_exchange_weak(n, n - 1)) {}
    return n == 1;
}

rtnl_link_ops *find_kind(const std::string &kind) {
    for (list_head *p = link_kinds.next; p != &link_kinds; p = p->next) {
        auto *ops = reinterpret_cast<rtnl_link_ops *>(p);  // list is the first member
        if (kind == ops->kind) return ops;
    }
    return nullptr;
}

// Needs rtnl held. The device leaves the list before its ndo_uninit runs, so lookups no longer
// find it. With needs_free_netdev set, dev is gone on return; otherwise it stays allocated and its
// owner must call free_netdev.
void unregister_device(net_device *dev) {
    for (auto it = registered.begin(); it != registered.end(); ++it)
        if (*it == dev) {
            registered.erase(it);
            break;
        }
    if (dev->netdev_ops && dev->netdev_ops->ndo_uninit) dev->netdev_ops->ndo_uninit(dev);
    // Must be cleared before free_netdev below, which would otherwise count a violation and keep
    // the device.
    static_cast<device_core *>(dev->core)->registered = false;
    dev->reg_state = reg_unregistered;
    n_unregistered++;
    if (dev->needs_free_netdev) free_netdev(dev);
}

// The kernel type is just opaque bytes to this code, so a pthread lock is placed inside it; the
// assertion keeps it from overrunning them.
pthread_rwlock_t *rwsem_lock(rw_semaphore *sem) {
    static_assert(sizeof(pthread_rwlock_t) <= sizeof(rw_semaphore));
    return reinterpret_cast<pthread_rwlock_t *>(sem->opaque);
}

// A static object, so the lock is set up during start-up, before tests load any module.
struct rwsem_init {
    rwsem_init() { pthread_rwlock_init(rwsem_lock(&pernet_ops_rwsem), nullptr); }
} pernet_init;

}  // namespace

// Returns a copy made under the lock; the pointers in it last only as long as their devices. This
// and the two lookups below lock rtnl_mutex directly, which is not recursive, so they must not be
// called with rtnl held.
std::vector<net_device *> devices() {
    std::lock_guard<std::mutex> g(rtnl_mutex);
    return registered;
}

net_device *find_device(const std::string &name) {
    std::lock_guard<std::mutex> g(rtnl_mutex);
    for (net_device *d : registered)
        if (name == d->name) return d;
    return nullptr;
}

bool kind_registered(const std::string &kind) {
    std::lock_guard<std::mutex> g(rtnl_mutex);
    return find_kind(kind) != nullptr;
}

void set_module_request(std::function<int(const std::string &)> request) { module_request = std::move(request); }

// Returns 0 or a negative errno. An unknown kind gets one module request and a second lookup, and
// that lookup alone decides: the request's own result is ignored.
int newlink(const std::string &kind, const std::optional<std::vector<uint8_t>> &address, const std::string &ifname) {
    current_cpu();
    std::vector<uint8_t> attr;
    nlattr *tb[IFLA_MAX + 1] = {};
    nlattr *data[IFLA_MAX + 1] = {};
    if (address) {
        // The buffer is padded to 4 bytes, but the header keeps the unpadded length: a 6-byte
        // address gives a length of 10 in a 12-byte buffer. attr must outlive tb, which points
        // into it.
        attr.resize((NLA_HDRLEN + address->size() + 3) & ~size_t(3));
        nlattr hdr = {static_cast<u16>(NLA_HDRLEN + address->size()), IFLA_ADDRESS};
        std::memcpy(attr.data(), &hdr, sizeof hdr);
        // An empty vector may have a null data pointer, which memcpy must not be given even for
        // zero bytes.
        if (!address->empty()) std::memcpy(attr.data() + NLA_HDRLEN, address->data(), address->size());
        tb[IFLA_ADDRESS] = reinterpret_cast<nlattr *>(attr.data());
    }
    if (ifname.size() >= ifnamsiz) return -EINVAL;

    rtnl_lock();
    rtnl_link_ops *ops = find_kind(kind);
    if (!ops && module_request) {
        rtnl_unlock();  // the module's init takes the lock itself
        module_request("rtnl-link-" + kind);
        rtnl_lock();
        ops = find_kind(kind);
    }
    // Declared ahead of the first goto because C++ forbids jumping past an initialization into its
    // scope.
    int err = 0;
    net_device *dev = nullptr;
    if (!ops) {
        err = -95;  // -EOPNOTSUPP
        goto out;
    }
    if (ops->validate) {
        err = ops->validate(tb, data, nullptr);
        if (err < 0) goto out;
    }
    // Without a name, the kind plus "%d" is used, and register_netdevice fills in the number. The
    // temporary string lives until the call ends, by which time the name has been copied.
    dev = alloc_netdev_mqs(int(ops->priv_size), ifname.empty() ? (kind + "%d").c_str() : ifname.c_str(), NET_NAME_ENUM,
                           ops->setup, 1, 1);
    if (!dev) {
        err = -ENOMEM;
        goto out;
    }
    dev->rtnl_link_ops = ops;
    if (address) {
        // Follows setup, which ran inside the allocation, so the requested address replaces one
        // chosen there.
        dev_addr_mod(dev, 0, address->data(), address->size());
        dev->addr_assign_type = NET_ADDR_SET;
    }
    err = register_netdevice(dev);
    if (err < 0) free_netdev(dev);
out:
    rtnl_unlock();
    return err;
}

int dellink(const std::string &name) {
    current_cpu();
    rtnl_lock();
    int err = -19;  // -ENODEV
    for (net_device *d : registered)
        if (name == d->name) {
            if (!d->rtnl_link_ops) {
                err = -95;
                break;
            }
            // Erases from the list being walked, so the loop has to stop right after it.
            unregister_device(d);
            err = 0;
            break;
        }
    rtnl_unlock();
    return err;
}

int change_carrier(const std::string &name, bool on) {
    current_cpu();
    rtnl_lock();
    int err = -19;
    for (net_device *d : registered)
        if (name == d->name) {
            err = d->netdev_ops->ndo_change_carrier ? d->netdev_ops->ndo_change_carrier(d, on) : -95;
            break;
        }
    rtnl_unlock();
    return err;
}

bool carrier_ok(const net_device *dev) {
    return !(__atomic_load_n(&dev->state, __ATOMIC_ACQUIRE) & (1ull << LINK_STATE_NOCARRIER_BIT));
}

rtnl_link_stats64 get_stats(net_device *dev) {
    current_cpu();
    rtnl_link_stats64 stats{};
    if (dev->netdev_ops && dev->netdev_ops->ndo_get_stats64) dev->netdev_ops->ndo_get_stats64(dev, &stats);
    return stats;
}

int get_ts_info(net_device *dev, ethtool_ts_info &info) {
    current_cpu();
    info = {};
    if (!dev->ethtool_ops || !dev->ethtool_ops->get_ts_info) return -95;
    return dev->ethtool_ops->get_ts_info(dev, &info);
}

// Builds a sockaddr-shaped argument: a 2-byte family, then the address at offset 2, where
// eth_mac_addr reads it. The address counts as user-set only if the driver accepts it.
int set_mac_address(net_device *dev, const uint8_t (&addr)[ETH_ALEN]) {
    current_cpu();
    struct {
        u16 family;
        char data[14];
    } sa = {arphrd_ether, {}};
    std::memcpy(sa.data, addr, ETH_ALEN);
    rtnl_lock();
    int err = dev->netdev_ops->ndo_set_mac_address ? dev->netdev_ops->ndo_set_mac_address(dev, &sa) : -95;
    if (err == 0) dev->addr_assign_type = NET_ADDR_SET;
    rtnl_unlock();
    return err;
}

sk_buff *alloc_skb(uint32_t len, uint8_t tx_flags) {
    // Rounds the data area up to 8 bytes so that the shared info behind it is aligned: len 13
    // gives end 16.
    uint32_t end = (len + 7) & ~7u;
    auto *head = static_cast<u8 *>(std::calloc(1, end + sizeof(skb_shared_info)));
    auto *skb = static_cast<sk_buff *>(std::calloc(1, sizeof(sk_buff)));
    if (!head || !skb) std::abort();
    skb->head = skb->data = head;
    skb->len = len;
    skb->tail = len;
    skb->end = end;
    skb_shinfo(skb)->tx_flags = tx_flags;
    {
        std::lock_guard<std::mutex> g(skb_mutex);
        skb_ids[skb] = next_skb_id++;
    }
    n_skb_alloc++;
    return skb;
}

// Gives 0 for a buffer that is not live, as ids start at 1. Fetch the id before transmit if the
// driver may consume the buffer.
uint64_t skb_id(const sk_buff *skb) {
    std::lock_guard<std::mutex> g(skb_mutex);
    auto it = skb_ids.find(skb);
    return it == skb_ids.end() ? 0 : it->second;
}

// Aborts on a buffer without an id, which is how a second consume or a timestamp after consumption
// shows up.
static void log_event(const sk_buff *skb, skb_event::kind_t kind, bool forget) {
    std::lock_guard<std::mutex> g(skb_mutex);
    auto it = skb_ids.find(skb);
    if (it == skb_ids.end()) {
        std::fprintf(stderr, "modhost: socket buffer %p is not live\n", static_cast<const void *>(skb));
        std::abort();
    }
    skb_log.push_back({it->second, kind});
    if (forget) skb_ids.erase(it);
}

int transmit(net_device *dev, sk_buff *skb) {
    current_cpu();
    skb->dev = dev;
    auto *core = static_cast<device_core *>(dev->core);
    // An lltx driver does its own locking, so concurrent transmits reach it unserialized; others
    // run one at a time per device.
    if (dev->lltx) return dev->netdev_ops->ndo_start_xmit(skb, dev);
    std::lock_guard<std::mutex> g(core->tx_lock);
    return dev->netdev_ops->ndo_start_xmit(skb, dev);
}

std::vector<skb_event> events_of(uint64_t id) {
    std::lock_guard<std::mutex> g(skb_mutex);
    std::vector<skb_event> out;
    for (const skb_event &e : skb_log)
        if (e.skb_id == id) out.push_back(e);
    return out;
}

counters_t counters() {
    // Filled by position, so the order must match counters_t. Each value is read separately, not
    // as one snapshot.
    return {n_alloc, n_freed, n_registered, n_unregistered, n_skb_alloc, n_skb_consumed, n_violations};
}

void fail_alloc_netdev_at(int n) { alloc_fail_countdown = n; }
void fail_register_at(int n, int error) {
    // Set before the countdown, so a registration that fires finds the new error.
    register_fail_error = error;
    register_fail_countdown = n;
}

}  // namespace modhost::net

// ---- Exports of the network core ---------------------------------------------

using namespace modhost::net;

extern "C" {

rw_semaphore pernet_ops_rwsem;

void down_write(rw_semaphore *sem) {
    pthread_rwlock_wrlock(rwsem_lock(sem));
    if (sem == &pernet_ops_rwsem) pernet_writer = std::this_thread::get_id();
}

void up_write(rw_semaphore *sem) {
    if (sem == &pernet_ops_rwsem) {
        require(pernet_held(), "up_write");
        pernet_writer = std::thread::id{};
    }
    pthread_rwlock_unlock(rwsem_lock(sem));
}

void rtnl_lock(void) {
    rtnl_mutex.lock();
    // The owner is written only while the mutex is held: here after locking, and in rtnl_unlock
    // before unlocking, since clearing it later could wipe the next holder's id.
    rtnl_owner = std::this_thread::get_id();
}

void rtnl_unlock(void) {
    require(rtnl_held(), "rtnl_unlock");
    rtnl_owner = std::thread::id{};
    rtnl_mutex.unlock();
}

int __rtnl_link_register(rtnl_link_ops *ops) {
    modhost::report_caller(__builtin_frame_address(0));
    require(rtnl_held() && pernet_held(), "__rtnl_link_register");
    // A missing kind name is refused with the same error as a duplicate, so find_kind can compare
    // names without a null check.
    if (!ops->kind || find_kind(ops->kind)) return -EEXIST;
    ops->list.next = &link_kinds;
    ops->list.prev = link_kinds.prev;
    link_kinds.prev->next = &ops->list;
    link_kinds.prev = &ops->list;
    return 0;
}

void __rtnl_link_unregister(rtnl_link_ops *ops) {
    require(rtnl_held() && pernet_held(), "__rtnl_link_unregister");
    // Collected first because unregister_device erases from registered, which would invalidate a
    // loop over it.
    std::vector<net_device *> of_kind;
    for (net_device *d : registered)
        if (d->rtnl_link_ops == ops) of_kind.push_back(d);
    for (net_device *d : of_kind) unregister_device(d);
    // A null link marks a kind that is not on the list, so unregistering twice leaves the list
    // intact.
    if (ops->list.next) {
        ops->list.prev->next = ops->list.next;
        ops->list.next->prev = ops->list.prev;
        ops->list.next = ops->list.prev = nullptr;
    }
}

void rtnl_link_unregister(rtnl_link_ops *ops) {
    // The order is pernet first, then rtnl, released in reverse; taking them the other way round
    // elsewhere could deadlock.
    down_write(&pernet_ops_rwsem);
    rtnl_lock();
    __rtnl_link_unregister(ops);
    rtnl_unlock();
    up_write(&pernet_ops_rwsem);
}

net_device *alloc_netdev_mqs(int sizeof_priv, const char *name, unsigned char name_assign_type,
                             void (*setup)(net_device *), unsigned int txqs, unsigned int rxqs) {
    if (fire(alloc_fail_countdown)) return nullptr;
    // The name must fit with its terminator, or the strcpy below would overrun dev->name.
    if (sizeof_priv < 0 || txqs < 1 || rxqs < 1 || strnlen(name, ifnamsiz) >= ifnamsiz) return nullptr;
    // Device and private area share one zeroed block, so a single free releases both.
    auto *dev = static_cast<net_device *>(std::calloc(1, sizeof(net_device) + size_t(sizeof_priv)));
    if (!dev) return nullptr;
    std::strcpy(dev->name, name);
    dev->core = new device_core;
    dev->dev_addr = dev->addr_storage;
    dev->name_assign_type = name_assign_type;
    dev->num_tx_queues = txqs;
    dev->num_rx_queues = rxqs;
    n_alloc++;
    // Runs last, so setup sees a usable dev_addr and can override the defaults above.
    setup(dev);
    return dev;
}

int register_netdevice(net_device *dev) {
    require(rtnl_held(), "register_netdevice");
    if (fire(register_fail_countdown)) return register_fail_error;
    if (std::strchr(dev->name, '%')) {
        char pattern[ifnamsiz];
        std::memcpy(pattern, dev->name, ifnamsiz);
        const char *pct = std::strchr(pattern, '%');
        if (pct[1] != 'd' || std::strchr(pct + 1, '%')) return -EINVAL;
        bool found = false;
        // Takes the lowest free number: with dummy0 and dummy2 registered, "dummy%d" becomes
        // dummy1. The name is settled before ndo_init, so the driver sees the final one.
        for (int n = 0; n < 100000 && !found; n++) {
            char candidate[64];
            std::snprintf(candidate, sizeof candidate, "%.*s%d%s", int(pct - pattern), pattern, n, pct + 2);
            if (std::strlen(candidate) >= ifnamsiz) return -ENFILE;
            found = true;
            for (net_device *d : registered)
                if (std::strcmp(d->name, candidate) == 0) found = false;
            if (found) std::strcpy(dev->name, candidate);
        }
        if (!found) return -ENFILE;
    } else {
        for (net_device *d : registered)
            if (std::strcmp(d->name, dev->name) == 0) return -EEXIST;
    }
    if (dev->netdev_ops && dev->netdev_ops->ndo_init) {
        int err = dev->netdev_ops->ndo_init(dev);
        if (err) return err;
    }
    if (dev->pcpu_stat_type == NETDEV_PCPU_STAT_LSTATS) {
        dev->lstats = static_cast<pcpu_lstats *>(modhost::alloc_percpu(sizeof(pcpu_lstats), 8));
        if (!dev->lstats) {
            // ndo_init has already succeeded, so its work is undone before failing.
            if (dev->netdev_ops->ndo_uninit) dev->netdev_ops->ndo_uninit(dev);
            return -ENOMEM;
        }
    }
    dev->ifindex = next_ifindex++;
    dev->reg_state = reg_registered;
    static_cast<device_core *>(dev->core)->registered = true;
    registered.push_back(dev);
    n_registered++;
    return 0;
}

void free_netdev(net_device *dev) {
    if (!dev) return;
    auto *core = static_cast<device_core *>(dev->core);
    // The device list still points at a registered device, so it is left allocated and the call
    // counted as a violation.
    if (core->registered) {
        n_violations++;
        std::fprintf(stderr, "modhost: free_netdev of registered device %s\n", dev->name);
        return;
    }
    modhost::free_percpu(dev->lstats);
    delete core;
    std::free(dev);
    n_freed++;
}

// Assigns flags outright, so a setup callback must make its own flag changes after calling this.
void ether_setup(net_device *dev) {
    dev->type = arphrd_ether;
    dev->hard_header_len = 14;
    dev->mtu = 1500;
    dev->min_mtu = 68;
    dev->max_mtu = 1500;
    dev->addr_len = ETH_ALEN;
    dev->tx_queue_len = 1000;
    dev->flags = IFF_BROADCAST | IFF_MULTICAST;
    std::memset(dev->broadcast, 0xff, ETH_ALEN);
}

void dev_addr_mod(net_device *dev, unsigned int offset, const void *addr, kernel_size_t len) {
    // Testing offset first keeps the subtraction from wrapping below zero.
    if (offset > max_addr_len || len > max_addr_len - offset) {
        std::fprintf(stderr, "modhost: dev_addr_mod out of bounds on %s\n", dev->name);
        std::abort();
    }
    std::memcpy(dev->addr_storage + offset, addr, len);
}

int eth_mac_addr(net_device *dev, void *p) {
    const u8 *addr = static_cast<const u8 *>(p) + 2;                                     // sockaddr: family, then data
    if (!(dev->priv_flags & IFF_LIVE_ADDR_CHANGE) && (dev->flags & IFF_UP)) return -16;  // -EBUSY
    if (!is_valid_ether_addr(addr)) return -EADDRNOTAVAIL;
    dev_addr_mod(dev, 0, addr, ETH_ALEN);
    return 0;
}

int eth_validate_addr(net_device *dev) { return is_valid_ether_addr(dev->dev_addr) ? 0 : -EADDRNOTAVAIL; }

int ethtool_op_get_ts_info(net_device *, ethtool_ts_info *info) {
    info->so_timestamping = SOF_TIMESTAMPING_TX_SOFTWARE | SOF_TIMESTAMPING_RX_SOFTWARE | SOF_TIMESTAMPING_SOFTWARE;
    info->phc_index = -1;
    return 0;
}

void netif_carrier_on(net_device *dev) {
    // Atomic because other state bits share the word. The bit means "no carrier", so a zeroed
    // device starts with carrier on.
    __atomic_and_fetch(&dev->state, ~(1ull << LINK_STATE_NOCARRIER_BIT), __ATOMIC_RELEASE);
}

void netif_carrier_off(net_device *dev) {
    __atomic_or_fetch(&dev->state, 1ull << LINK_STATE_NOCARRIER_BIT, __ATOMIC_RELEASE);
}

void dev_lstats_read(net_device *dev, u64 *packets, u64 *bytes) {
    u64 p = 0, b = 0;
    // Sums every CPU's slot without stopping writers, so packets and bytes may come from slightly
    // different moments.
    for (int cpu = 0; cpu < modhost::max_cpus; cpu++) {
        auto *s = static_cast<pcpu_lstats *>(modhost::per_cpu_ptr(dev->lstats, cpu));
        p += __atomic_load_n(&s->packets, __ATOMIC_RELAXED);
        b += __atomic_load_n(&s->bytes, __ATOMIC_RELAXED);
    }
    *packets = p;
    *bytes = b;
}

void skb_clone_tx_timestamp(sk_buff *skb) { log_event(skb, skb_event::clone_timestamp, false); }

void skb_tstamp_tx(sk_buff *skb, skb_shared_hwtstamps *hwtstamps) {
    // Only a null hwtstamps, meaning a software timestamp, is logged.
    if (!hwtstamps) log_event(skb, skb_event::sw_timestamp, false);
}

void consume_skb(sk_buff *skb) {
    modhost::report_caller(__builtin_frame_address(0));
    if (!skb) return;
    // The id is dropped before the memory is freed; otherwise alloc_skb on another thread could
    // get the same address and lose its new id here.
    log_event(skb, skb_event::consumed, true);
    n_skb_consumed++;
    std::free(skb->head);
    std::free(skb);
}
}
