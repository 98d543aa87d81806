// Grace database operations over the librados C API.
//
// Every change but the creation is one optimistic cycle: read the data and
// the member map together with the object version, decide, write under an
// assertion of that version, start over on -ERANGE, and notify the object's
// watchers after a successful write.
#include "grace.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

namespace {

// Reply of the last notify sent by this file; shared by every call.
char *notify_reply;
size_t notify_reply_len;

constexpr uint64_t notify_timeout_ms = 3000;

struct grace_epochs {
    uint64_t cur;
    uint64_t rec;
};

uint64_t load_le64(const char *p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(p[i]);
    return v;
}

void store_le64(char *p, uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<char>(v >> (8 * i));
}

grace_epochs decode_epochs(const char *data) { return {load_le64(data), load_le64(data + 8)}; }

void encode_epochs(char *data, grace_epochs e) {
    store_le64(data, e.cur);
    store_le64(data + 8, e.rec);
}

// librados hands back an empty value as a null pointer with length 0: such
// a member has no flags.
unsigned char member_flags(const char *val, size_t len) {
    return (val != nullptr && len > 0) ? static_cast<unsigned char>(val[0]) : 0;
}

void notify_watchers(rados_ioctx_t io, const char *oid) {
    // Cleared first so that a notify that stores no reply cannot lead to the
    // previous (already freed) reply being freed again.
    notify_reply = nullptr;
    notify_reply_len = 0;
    (void)rados_notify2(io, oid, "", 0, notify_timeout_ms, &notify_reply, &notify_reply_len);
    if (notify_reply != nullptr) {
        rados_buffer_free(notify_reply);
        notify_reply = nullptr;
    }
}

// One read of the object: optionally its data, always its member listing.
struct grace_read {
    rados_read_op_t op = nullptr;
    rados_omap_iter_t listing = nullptr;
    // One byte more than the record, so that a longer object is detected.
    char data[grace_data_size + 1] = {};
    size_t data_len = 0;
    unsigned char more = 0;
    uint64_t version = 0;
    grace_epochs epochs = {};

    grace_read() = default;
    grace_read(const grace_read &) = delete;
    grace_read &operator=(const grace_read &) = delete;
    ~grace_read() { finish(); }

    // Runs the read. 0: the listing is ready to walk; otherwise the result to
    // return, with everything released.
    [[nodiscard]] int run(rados_ioctx_t io, const char *oid, bool with_data) {
        more = 0;
        data_len = 0;
        op = rados_create_read_op();
        if (op == nullptr) return -ENOMEM;
        if (with_data) rados_read_op_read(op, 0, sizeof data, data, &data_len, nullptr);
        rados_read_op_omap_get_vals2(op, "", "", grace_max_members, &listing, &more, nullptr);
        int r = rados_read_op_operate(op, io, oid, 0);
        if (r < 0) {
            finish();
            return r;
        }
        if (more != 0 || (with_data && data_len != grace_data_size)) {
            finish();
            return -ENOTRECOVERABLE;
        }
        version = rados_get_last_version(io);
        if (with_data) epochs = decode_epochs(data);
        return 0;
    }

    // Next member; false at the end of the listing.
    bool next(const char **key, unsigned char *flags) {
        char *k = nullptr;
        char *val = nullptr;
        size_t len = 0;
        if (listing == nullptr || rados_omap_get_next(listing, &k, &val, &len) < 0 || k == nullptr) return false;
        *key = k;
        *flags = member_flags(val, len);
        return true;
    }

    void finish() {
        if (listing != nullptr) rados_omap_get_end(listing);
        listing = nullptr;
        if (op != nullptr) rados_release_read_op(op);
        op = nullptr;
    }
};

// Index of the first request id equal to key, or -1.
int find_id(const char *key, int n, const char *const *ids) {
    for (int i = 0; i < n; ++i)
        if (strcmp(key, ids[i]) == 0) return i;
    return -1;
}

// Per-request working arrays, zero-filled, freed on every exit. The request
// is kept as its distinct ids in the caller's order: an id given twice is
// one member.
struct request_arrays {
    const char **ids = nullptr;
    int count = 0;
    unsigned char *flags = nullptr;
    const char **vals = nullptr;
    size_t *lens = nullptr;
    bool *found = nullptr;
    // Lifting: the keys to change and, in lift mode, their new flags.
    const char **change_keys = nullptr;
    unsigned char *change_flags = nullptr;
    const char **change_vals = nullptr;
    size_t *change_lens = nullptr;

    request_arrays() = default;
    request_arrays(const request_arrays &) = delete;
    request_arrays &operator=(const request_arrays &) = delete;
    ~request_arrays() {
        free(ids);
        free(flags);
        free(vals);
        free(lens);
        free(found);
        free(change_keys);
        free(change_flags);
        free(change_vals);
        free(change_lens);
    }

    // calloc(0, ...) may give a null pointer; ask for at least one element.
    template <typename T>
    static bool alloc(T **p, size_t n) {
        *p = static_cast<T *>(calloc(n > 0 ? n : 1, sizeof(T)));
        return *p != nullptr;
    }

    // 0; -ENOMEM (also for a negative count); -EINVAL for an empty id, which
    // no listing can show.
    [[nodiscard]] int allocate(int n, const char *const *nodeids, bool with_change_list) {
        if (n < 0) return -ENOMEM;
        size_t size = static_cast<size_t>(n);
        if (!alloc(&ids, size) || !alloc(&flags, size) || !alloc(&vals, size) || !alloc(&lens, size) ||
            !alloc(&found, size))
            return -ENOMEM;
        if (with_change_list && (!alloc(&change_keys, size) || !alloc(&change_flags, size) ||
                                 !alloc(&change_vals, size) || !alloc(&change_lens, size)))
            return -ENOMEM;
        for (int i = 0; i < n; ++i) {
            if (nodeids[i][0] == '\0') return -EINVAL;
            if (find_id(nodeids[i], count, ids) < 0) ids[count++] = nodeids[i];
        }
        for (size_t i = 0; i < size; ++i) {
            vals[i] = reinterpret_cast<const char *>(&flags[i]);
            lens[i] = 1;
            if (with_change_list) {
                change_vals[i] = reinterpret_cast<const char *>(&change_flags[i]);
                change_lens[i] = 1;
            }
        }
        return 0;
    }
};

// Reads the object and walks its listing: each member goes to seen(i,
// flags), i being its index among the requested ids (-1 for another
// member), and found[] marks the requested ones. 0, or the read's result.
template <typename Seen>
int read_members(rados_ioctx_t io, const char *oid, request_arrays &req, grace_read &rd, Seen seen) {
    memset(req.found, 0, static_cast<size_t>(req.count) * sizeof *req.found);
    if (int r = rd.run(io, oid, true); r != 0) return r;
    const char *key;
    unsigned char flags;
    while (rd.next(&key, &flags)) {
        const int i = find_id(key, req.count, req.ids);
        if (i >= 0) req.found[i] = true;
        seen(i, flags);
    }
    rd.finish();
    return 0;
}

bool all_found(const request_arrays &req) {
    for (int i = 0; i < req.count; ++i)
        if (!req.found[i]) return false;
    return true;
}

// Runs a versioned write; build adds the updates after the assertion.
// Returns the operation's result; notifies the watchers when it is >= 0.
template <typename Build>
int write_versioned(rados_ioctx_t io, const char *oid, uint64_t version, Build build) {
    rados_write_op_t op = rados_create_write_op();
    if (op == nullptr) return -ENOMEM;
    rados_write_op_assert_version(op, version);
    build(op);
    int r = rados_write_op_operate(op, io, oid, nullptr, 0);
    rados_release_write_op(op);
    if (r >= 0) notify_watchers(io, oid);
    return r;
}

}  // namespace

int rados_grace_create(rados_ioctx_t io, const char *oid) {
    char data[grace_data_size];
    encode_epochs(data, {1, 0});
    rados_write_op_t op = rados_create_write_op();
    if (op == nullptr) return -ENOMEM;
    rados_write_op_create(op, LIBRADOS_CREATE_EXCLUSIVE, nullptr);
    rados_write_op_write_full(op, data, sizeof data);
    int r = rados_write_op_operate(op, io, oid, nullptr, 0);
    rados_release_write_op(op);
    return r;
}

int rados_grace_dump(rados_ioctx_t io, const char *oid, FILE *stream) {
    grace_read rd;
    int r = rd.run(io, oid, true);
    if (r != 0) return r;
    fprintf(stream, "cur=%lu rec=%lu\n", static_cast<unsigned long>(rd.epochs.cur),
            static_cast<unsigned long>(rd.epochs.rec));
    fprintf(stream, "======================================================\n");
    for (;;) {
        char *key = nullptr;
        char *val = nullptr;
        size_t len = 0;
        if (rados_omap_get_next(rd.listing, &key, &val, &len) < 0 || key == nullptr) break;
        // An entry without a value ends the listing.
        if (val == nullptr) break;
        unsigned char flags = member_flags(val, len);
        fprintf(stream, "%s\t%c%c\n", key, (flags & grace_need_grace) ? 'N' : ' ',
                (flags & grace_enforcing) ? 'E' : ' ');
    }
    return 0;
}

int rados_grace_epochs(rados_ioctx_t io, const char *oid, uint64_t *cur, uint64_t *rec) {
    char data[grace_data_size + 1];
    size_t data_len = 0;
    rados_read_op_t op = rados_create_read_op();
    if (op == nullptr) return -ENOMEM;
    rados_read_op_read(op, 0, sizeof data, data, &data_len, nullptr);
    int r = rados_read_op_operate(op, io, oid, 0);
    rados_release_read_op(op);
    if (r < 0) return r;
    if (data_len != grace_data_size) return -ENOTRECOVERABLE;
    grace_epochs e = decode_epochs(data);
    *cur = e.cur;
    *rec = e.rec;
    return 0;
}

int rados_grace_enforcing_toggle(rados_ioctx_t io, const char *oid, int nodes, const char *const *nodeids,
                                 uint64_t *cur, uint64_t *rec, bool enable) {
    request_arrays req;
    if (int r = req.allocate(nodes, nodeids, false); r != 0) return r;
    for (;;) {
        grace_read rd;
        int r = read_members(io, oid, req, rd, [&](int i, unsigned char old) {
            if (i >= 0) req.flags[i] = enable ? (old | grace_enforcing) : (old & ~grace_enforcing);
        });
        if (r != 0) return r;
        if (!all_found(req)) return -ENOKEY;
        r = write_versioned(io, oid, rd.version, [&](rados_write_op_t op) {
            rados_write_op_omap_set(op, req.ids, req.vals, req.lens, static_cast<size_t>(req.count));
        });
        if (r == -ERANGE) continue;
        if (r != 0) return r;
        *cur = rd.epochs.cur;
        *rec = rd.epochs.rec;
        return 0;
    }
}

int rados_grace_enforcing_check(rados_ioctx_t io, const char *oid, const char *nodeid) {
    if (nodeid[0] == '\0') return -EINVAL;
    grace_read rd;
    int r = rd.run(io, oid, false);
    if (r != 0) return r;
    int result = -ENOKEY;
    const char *key;
    unsigned char flags;
    while (rd.next(&key, &flags)) {
        if (!(flags & grace_enforcing)) {
            result = -EL2NSYNC;
            break;
        }
        if (strcmp(key, nodeid) == 0) result = 0;
    }
    return result;
}

int rados_grace_join_bulk(rados_ioctx_t io, const char *oid, int nodes, const char *const *nodeids, uint64_t *cur,
                          uint64_t *rec, bool start) {
    request_arrays req;
    if (int r = req.allocate(nodes, nodeids, false); r != 0) return r;
    for (;;) {
        grace_read rd;
        int r = read_members(io, oid, req, rd, [&](int i, unsigned char old) {
            if (i >= 0) req.flags[i] = grace_need_grace | grace_enforcing | old;
        });
        if (r != 0) return r;
        if (!all_found(req)) return -ENOKEY;
        grace_epochs e = rd.epochs;
        if (e.rec == 0 && !start) {
            *cur = e.cur;
            *rec = 0;
            return 0;
        }
        bool begin = e.rec == 0;
        char data[grace_data_size];
        if (begin) {
            e = {e.cur + 1, e.cur};
            encode_epochs(data, e);
        }
        r = write_versioned(io, oid, rd.version, [&](rados_write_op_t op) {
            if (begin) rados_write_op_write_full(op, data, sizeof data);
            rados_write_op_omap_set(op, req.ids, req.vals, req.lens, static_cast<size_t>(req.count));
        });
        if (r == -ERANGE) continue;
        if (r != 0) return r;
        *cur = e.cur;
        *rec = e.rec;
        return 0;
    }
}

int rados_grace_lift_bulk(rados_ioctx_t io, const char *oid, int nodes, const char *const *nodeids, uint64_t *cur,
                          uint64_t *rec, bool remove) {
    request_arrays req;
    if (int r = req.allocate(nodes, nodeids, true); r != 0) return r;
    for (;;) {
        size_t need_count = 0;    // members needing grace
        size_t need_changed = 0;  // of those, how many this change lifts or removes
        size_t changes = 0;
        bool all_enforcing = true;
        grace_read rd;
        int r = read_members(io, oid, req, rd, [&](int i, unsigned char old) {
            if (!(old & grace_enforcing)) all_enforcing = false;
            if (old & grace_need_grace) ++need_count;
            if (i < 0 || !(remove || (old & grace_need_grace))) return;
            // The caller's string: the listing's keys are gone after finish().
            req.change_keys[changes] = req.ids[i];
            req.change_flags[changes] = old & ~grace_need_grace;
            ++changes;
            if (old & grace_need_grace) ++need_changed;
        });
        if (r != 0) return r;
        grace_epochs e = rd.epochs;
        if (e.rec != 0 && !all_enforcing) {
            *cur = e.cur;
            *rec = e.rec;
            return 0;
        }
        if (!all_found(req)) return -ENOKEY;
        if (changes == 0) {
            *cur = e.cur;
            *rec = e.rec;
            return 0;
        }
        // No member needs grace after this write: the grace period ends.
        bool end = need_changed == need_count;
        char data[grace_data_size];
        if (end) {
            e.rec = 0;
            encode_epochs(data, e);
        }
        r = write_versioned(io, oid, rd.version, [&](rados_write_op_t op) {
            if (remove)
                rados_write_op_omap_rm_keys(op, req.change_keys, changes);
            else
                rados_write_op_omap_set(op, req.change_keys, req.change_vals, req.change_lens, changes);
            if (end) rados_write_op_write_full(op, data, sizeof data);
        });
        if (r == -ERANGE) continue;
        if (r != 0) return r;
        *cur = e.cur;
        *rec = e.rec;
        return 0;
    }
}

int rados_grace_add(rados_ioctx_t io, const char *oid, int nodes, const char *const *nodeids) {
    request_arrays req;
    if (int r = req.allocate(nodes, nodeids, false); r != 0) return r;
    for (int i = 0; i < req.count; ++i) req.flags[i] = grace_enforcing;
    for (;;) {
        grace_read rd;
        int r = rd.run(io, oid, false);
        if (r != 0) return r;
        const char *key;
        unsigned char flags;
        uint64_t members = 0;
        while (rd.next(&key, &flags)) {
            // Any id already a member: nothing of the request is added.
            if (find_id(key, req.count, req.ids) >= 0) return 0;
            ++members;
        }
        rd.finish();
        // Never grow the map past what the listing functions can read.
        if (members + static_cast<uint64_t>(req.count) > grace_max_members) return -ENOTRECOVERABLE;
        r = write_versioned(io, oid, rd.version, [&](rados_write_op_t op) {
            rados_write_op_omap_set(op, req.ids, req.vals, req.lens, static_cast<size_t>(req.count));
        });
        if (r == -ERANGE) continue;
        return r;
    }
}

int rados_grace_member_bulk(rados_ioctx_t io, const char *oid, int nodes, const char *const *nodeids) {
    if (nodes < 0) return -EINVAL;
    request_arrays req;
    if (int r = req.allocate(nodes, nodeids, false); r != 0) return r;
    rados_read_op_t op = rados_create_read_op();
    if (op == nullptr) return -ENOMEM;
    rados_omap_iter_t listing = nullptr;
    int step = 0;
    rados_read_op_omap_get_vals_by_keys(op, req.ids, static_cast<size_t>(req.count), &listing, &step);
    int r = rados_read_op_operate(op, io, oid, 0);
    if (r < 0) {
        if (listing != nullptr) rados_omap_get_end(listing);
        rados_release_read_op(op);
        return r;
    }
    int count = 0;
    for (;;) {
        char *key = nullptr;
        char *val = nullptr;
        size_t len = 0;
        if (rados_omap_get_next(listing, &key, &val, &len) < 0 || key == nullptr) break;
        ++count;
    }
    rados_omap_get_end(listing);
    rados_release_read_op(op);
    return count == req.count ? 0 : -ENOENT;
}
