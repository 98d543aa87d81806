// The grace library functions against a real cluster (CEPH_CONF names it).
// Objects are prepared and read back with plain librados calls, and a real
// watch counts the notifications each call sends.
#include <errno.h>
#include <gtest/gtest.h>
#include <rados/librados.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "grace.h"

namespace {

// Both handles are opened by cluster_env before the first test and closed after the last. The
// helpers and the watch callback use them directly, so none of these may run outside that span.
rados_t cluster;
rados_ioctx_t io;
const char pool[] = "grace-lib";

class cluster_env : public ::testing::Environment {
public:
    // Each step needs the one before: the configuration must be read before connecting, and the
    // pool must exist before an I/O context can be opened on it. A null path makes librados search
    // its default places, CEPH_CONF among them. -EEXIST is accepted so that a pool left by an
    // earlier run can be used again.
    void SetUp() override {
        ASSERT_EQ(rados_create(&cluster, nullptr), 0);
        ASSERT_EQ(rados_conf_read_file(cluster, nullptr), 0) << "CEPH_CONF must name the cluster";
        ASSERT_EQ(rados_connect(cluster), 0);
        int r = rados_pool_create(cluster, pool);
        ASSERT_TRUE(r == 0 || r == -EEXIST) << r;
        ASSERT_EQ(rados_ioctx_create(cluster, pool, &io), 0);
    }
    // The I/O context belongs to the cluster handle, so it goes first.
    void TearDown() override {
        rados_ioctx_destroy(io);
        rados_shutdown(cluster);
    }
};

using member_map = std::map<std::string, std::string>;

// Builds the 16 data bytes of a grace object: cur in bytes 0 to 7, then rec in bytes 8 to 15, each
// with its lowest byte first. The shifts make the result independent of the host's byte order. For
// cur=6 and rec=5, byte 0 is 6, byte 8 is 5 and the rest are zero.
std::string epochs_bytes(uint64_t cur, uint64_t rec) {
    std::string s(16, '\0');
    for (int i = 0; i < 8; ++i) {
        s[i] = static_cast<char>(cur >> (8 * i));
        s[8 + i] = static_cast<char>(rec >> (8 * i));
    }
    return s;
}

// A member's value is one byte of flags. In the cases below 0x01 means the member needs grace and
// 0x02 that it is enforcing; other bits, such as 0x80, are there to show that a change keeps them.
// flag(0x00) is a string of one zero byte, not an empty string, and the tests tell the two apart.
std::string flag(unsigned char b) { return std::string(1, static_cast<char>(b)); }

// An object as stored: raw data and the raw member map.
struct stored {
    std::string data;
    member_map members;
    // Compares byte for byte, so a member with an empty value, one with a zero byte and an absent
    // one are three different states.
    bool operator==(const stored &) const = default;
};

// Serves failure messages only. Data of 16 bytes is decoded as the reverse of epochs_bytes, from
// the highest byte down; for any other length just the size is shown. An empty member value prints
// as <empty>, so it cannot be mistaken for 00.
std::string describe(const stored &s) {
    std::string out = "data[" + std::to_string(s.data.size()) + "]";
    if (s.data.size() == 16) {
        uint64_t cur = 0, rec = 0;
        for (int i = 7; i >= 0; --i) {
            cur = (cur << 8) | static_cast<unsigned char>(s.data[i]);
            rec = (rec << 8) | static_cast<unsigned char>(s.data[8 + i]);
        }
        out += "{cur=" + std::to_string(cur) + " rec=" + std::to_string(rec) + "}";
    }
    out += " members{";
    for (auto &[k, v] : s.members) {
        char b[8];
        snprintf(b, sizeof b, "%02x", v.empty() ? 0 : static_cast<unsigned char>(v[0]));
        out += " " + k + "=" + (v.empty() ? std::string("<empty>") : std::string(b));
    }
    return out + " }";
}

// Writes data and members in one operation, so the object never exists half prepared. The arrays
// hold pointers into s, which must stay unchanged until the operation has run. On an object that
// exists already the data is replaced, but omap_set only adds or overwrites keys, so members
// absent from s would stay. The function must return void because ASSERT_EQ returns from it
// without a value.
void put_object(const std::string &oid, const stored &s) {
    rados_write_op_t op = rados_create_write_op();
    rados_write_op_write_full(op, s.data.data(), s.data.size());
    std::vector<const char *> keys, vals;
    std::vector<size_t> lens;
    for (auto &[k, v] : s.members) {
        keys.push_back(k.c_str());
        vals.push_back(v.data());
        lens.push_back(v.size());
    }
    if (!keys.empty()) rados_write_op_omap_set(op, keys.data(), vals.data(), lens.data(), keys.size());
    ASSERT_EQ(rados_write_op_operate(op, io, oid.c_str(), nullptr, 0), 0);
    rados_release_write_op(op);
}

// The object as stored, or nullopt when it does not exist.
std::optional<stored> get_object(const std::string &oid) {
    uint64_t size = 0;
    time_t mtime;
    // Existence is settled by the stat, so the reads that follow may treat any failure as a test
    // failure.
    if (rados_stat(io, oid.c_str(), &size, &mtime) == -ENOENT) return std::nullopt;
    stored s;
    s.data.resize(size);
    if (size > 0) {
        EXPECT_EQ(rados_read(io, oid.c_str(), s.data.data(), size, 0), int(size));
    }
    std::string after;
    // Reads the member map in pages of at most 1000 keys, each starting after the last key of the
    // page before. The 1025 members of the limit test need at least two rounds: a full first page
    // ends at node0999, and the next one resumes behind it. The loop relies on more, not on the
    // number of keys returned, because a page may come back shorter than asked.
    for (;;) {
        rados_read_op_t op = rados_create_read_op();
        rados_omap_iter_t it;
        unsigned char more = 0;
        rados_read_op_omap_get_vals2(op, after.c_str(), "", 1000, &it, &more, nullptr);
        EXPECT_EQ(rados_read_op_operate(op, io, oid.c_str(), 0), 0);
        char *k, *v;
        size_t len;
        // The end of a page is reported as success with a null key, so both conditions are needed.
        // Building the string with len keeps zero bytes, which flag(0x00) stores.
        while (rados_omap_get_next(it, &k, &v, &len) == 0 && k != nullptr) {
            s.members[k] = std::string(v ? v : "", len);
            after = k;
        }
        rados_omap_get_end(it);
        rados_release_read_op(op);
        if (!more) break;
    }
    return s;
}

// Counts the notifications on one object through a real watch.
struct watch_counter {
    std::string oid;
    uint64_t handle = 0;
    // Atomic because librados runs on_notify on a thread of its own while the test reads the
    // count.
    std::atomic<int> count{0};

    static void on_notify(void *arg, uint64_t notify_id, uint64_t cookie, uint64_t, void *, size_t) {
        auto *w = static_cast<watch_counter *>(arg);
        // Counting comes before the ack: a sender that waits for the acks then returns with the
        // count already raised, and the test can read it right after the call.
        ++w->count;
        rados_notify_ack(io, w->oid.c_str(), notify_id, cookie, nullptr, 0);
    }
    static void on_error(void *, uint64_t, int) {}

    // The object must exist, or the watch fails, so tests create it first. The address of this
    // counter is registered as the callback argument, so the counter has to stay where it is for
    // as long as the watch lasts.
    explicit watch_counter(std::string o) : oid(std::move(o)) {
        EXPECT_EQ(rados_watch2(io, oid.c_str(), &handle, on_notify, on_error, this), 0);
    }
    // Unwatching ends new callbacks, and the flush waits for those already queued or running.
    // Without it a late callback could use oid and count after they are gone.
    ~watch_counter() {
        rados_unwatch2(io, handle);
        rados_watch_flush(cluster);
    }
};

stored object(uint64_t cur, uint64_t rec, member_map m = {}) { return {epochs_bytes(cur, rec), std::move(m)}; }

// Marks an epoch output that the call did not write. No object in these tests has this epoch, so
// finding it after a call proves the output was left alone.
constexpr uint64_t untouched = 0xdeadbeefULL;

enum class op { toggle_on, toggle_off, start, join, lift, remove, add, member, check, epochs };

const char *op_name(op o) {
    switch (o) {
        case op::toggle_on: return "enforce";
        case op::toggle_off: return "noenforce";
        case op::start: return "start";
        case op::join: return "join";
        case op::lift: return "lift";
        case op::remove: return "remove";
        case op::add: return "add";
        case op::member: return "member";
        case op::check: return "check";
        case op::epochs: return "epochs";
    }
    return "?";
}

struct call_result {
    int r;
    uint64_t cur = untouched, rec = untouched;
};

// Turns one op into its library call and collects result and outputs. Three pairs of ops share a
// function and differ only in its last argument: toggle_on and toggle_off, start and join, remove
// and lift. The pointers in v refer to the strings in ids, which outlive the call. An empty list
// is passed as a null pointer with count 0. A count_override of 0 means no override; the tests use
// it to pass a negative count along with a real list.
call_result invoke(op o, const std::string &oid, const std::vector<std::string> &ids, int count_override = 0) {
    std::vector<const char *> v;
    for (auto &s : ids) v.push_back(s.c_str());
    int n = count_override != 0 ? count_override : int(v.size());
    const char *const *p = v.empty() ? nullptr : v.data();
    call_result c{0};
    const char *id = oid.c_str();
    switch (o) {
        case op::toggle_on: c.r = rados_grace_enforcing_toggle(io, id, n, p, &c.cur, &c.rec, true); break;
        case op::toggle_off: c.r = rados_grace_enforcing_toggle(io, id, n, p, &c.cur, &c.rec, false); break;
        case op::start: c.r = rados_grace_join_bulk(io, id, n, p, &c.cur, &c.rec, true); break;
        case op::join: c.r = rados_grace_join_bulk(io, id, n, p, &c.cur, &c.rec, false); break;
        case op::lift: c.r = rados_grace_lift_bulk(io, id, n, p, &c.cur, &c.rec, false); break;
        case op::remove: c.r = rados_grace_lift_bulk(io, id, n, p, &c.cur, &c.rec, true); break;
        case op::add: c.r = rados_grace_add(io, id, n, p); break;
        case op::member: c.r = rados_grace_member_bulk(io, id, n, p); break;
        // Takes the first id whatever the count, so ids must not be empty for this op.
        case op::check: c.r = rados_grace_enforcing_check(io, id, p[0]); break;
        case op::epochs: c.r = rados_grace_epochs(io, id, &c.cur, &c.rec); break;
    }
    return c;
}

int unique = 0;
// The number rises with each call, so no two cases of a run share an object and the order of the
// cases does not matter.
std::string fresh_oid(const char *tag) { return std::string(tag) + "-" + std::to_string(++unique); }

// One call on a prepared object: result, epoch outputs, the object after
// the call and the number of notifications.
struct change_case {
    const char *what;
    stored before;
    op o;
    std::vector<std::string> ids;
    int result;
    uint64_t cur, rec;            // expected outputs (untouched when not written)
    std::optional<stored> after;  // nullopt: unchanged
    int notifies;
};

// Runs one case on an object of its own and compares everything the call can affect: result,
// outputs, stored bytes and notifications. The watch starts after the object is written and ends
// before it is read back, so it spans just the call under test.
void check_case(const change_case &c) {
    SCOPED_TRACE(std::string(c.what) + ": " + op_name(c.o) + " on " + describe(c.before));
    std::string oid = fresh_oid("change");
    put_object(oid, c.before);
    call_result got;
    {
        watch_counter w(oid);
        got = invoke(c.o, oid, c.ids);
        EXPECT_EQ(w.count.load(), c.notifies) << "notifications";
    }
    EXPECT_EQ(got.r, c.result);
    EXPECT_EQ(got.cur, c.cur) << "cur output";
    EXPECT_EQ(got.rec, c.rec) << "rec output";
    auto now = get_object(oid);
    ASSERT_TRUE(now.has_value());
    // Without an after state the object must equal before in full, which is how a case says that
    // nothing was changed, whether or not the call wrote.
    stored want = c.after.value_or(c.before);
    EXPECT_EQ(*now, want) << "stored " << describe(*now) << "\nwanted " << describe(want);
}

const uint64_t U = untouched;

TEST(grace_changes, toggle) {
    // Toggling touches bit 0x02 alone: 0x81 becomes 0x83 when enabled, and 0x83 goes back to 0x81
    // when disabled. A call that changes no flag still notifies. One unknown id fails the whole
    // call: with a and z, member a keeps its flag and both outputs stay untouched. An id given
    // twice acts once.
    const change_case cases[] = {
        {"enable keeps need and unknown bits",
         object(4, 3, {{"a", flag(0x81)}, {"b", flag(0x02)}}),
         op::toggle_on,
         {"a"},
         0,
         4,
         3,
         object(4, 3, {{"a", flag(0x83)}, {"b", flag(0x02)}}),
         1},
        {"disable clears only enforcing",
         object(4, 3, {{"a", flag(0x83)}}),
         op::toggle_off,
         {"a"},
         0,
         4,
         3,
         object(4, 3, {{"a", flag(0x81)}}),
         1},
        {"already enforcing still writes",
         object(1, 0, {{"a", flag(0x02)}}),
         op::toggle_on,
         {"a"},
         0,
         1,
         0,
         std::nullopt,
         1},
        {"empty value counts as no flags",
         object(1, 0, {{"a", ""}}),
         op::toggle_on,
         {"a"},
         0,
         1,
         0,
         object(1, 0, {{"a", flag(0x02)}}),
         1},
        {"not a member", object(1, 0, {{"a", flag(0x02)}}), op::toggle_off, {"a", "z"}, -ENOKEY, U, U, std::nullopt, 0},
        {"same id twice",
         object(1, 0, {{"a", flag(0x02)}}),
         op::toggle_off,
         {"a", "a"},
         0,
         1,
         0,
         object(1, 0, {{"a", flag(0x00)}}),
         1},
    };
    for (auto &c : cases) check_case(c);
}

TEST(grace_changes, join_and_start) {
    // A rec of 0 means that no grace period is running. Start then moves cur into rec and raises
    // cur, so 5 and 0 become 6 and 5; in a running period it leaves the epochs alone. Join never
    // begins a period: without one it returns 0 with the current epochs and writes nothing. Both
    // set need and enforcing together on the named members, so 0x80 becomes 0x83 and an empty
    // value becomes 0x03, while members not named keep their flags.
    const change_case cases[] = {
        {"join without grace period writes nothing",
         object(5, 0, {{"a", flag(0x02)}}),
         op::join,
         {"a"},
         0,
         5,
         0,
         std::nullopt,
         0},
        {"start begins a grace period",
         object(5, 0, {{"a", flag(0x02)}, {"b", flag(0x02)}}),
         op::start,
         {"a"},
         0,
         6,
         5,
         object(6, 5, {{"a", flag(0x03)}, {"b", flag(0x02)}}),
         1},
        {"start in a grace period only sets flags",
         object(6, 5, {{"a", flag(0x80)}}),
         op::start,
         {"a"},
         0,
         6,
         5,
         object(6, 5, {{"a", flag(0x83)}}),
         1},
        {"join in a grace period",
         object(6, 5, {{"a", flag(0x03)}, {"b", ""}}),
         op::join,
         {"b"},
         0,
         6,
         5,
         object(6, 5, {{"a", flag(0x03)}, {"b", flag(0x03)}}),
         1},
        {"not a member", object(6, 5, {{"a", flag(0x02)}}), op::start, {"z"}, -ENOKEY, U, U, std::nullopt, 0},
        {"same id twice",
         object(5, 0, {{"a", flag(0x02)}}),
         op::start,
         {"a", "a"},
         0,
         6,
         5,
         object(6, 5, {{"a", flag(0x03)}}),
         1},
    };
    for (auto &c : cases) check_case(c);
}

TEST(grace_changes, lift_and_remove) {
    // Lift clears 0x01 on the named members, and once no member has it rec becomes 0 while cur
    // stays, so 6 and 5 become 6 and 0. While any member is not enforcing, lift and remove both
    // return 0 and change nothing; a name that is not a member is not reported then either. Lift
    // writes only if a flag changes. Remove deletes the keys, so it writes and notifies even for a
    // member without the need flag or outside a grace period.
    const change_case cases[] = {
        {"lifting the only needing member ends the grace period",
         object(6, 5, {{"a", flag(0x83)}, {"b", flag(0x02)}}),
         op::lift,
         {"a"},
         0,
         6,
         0,
         object(6, 0, {{"a", flag(0x82)}, {"b", flag(0x02)}}),
         1},
        {"lifting one of two needing members",
         object(6, 5, {{"a", flag(0x03)}, {"b", flag(0x03)}}),
         op::lift,
         {"a"},
         0,
         6,
         5,
         object(6, 5, {{"a", flag(0x02)}, {"b", flag(0x03)}}),
         1},
        {"member without need flag is left alone",
         object(6, 5, {{"a", flag(0x02)}, {"b", flag(0x03)}}),
         op::lift,
         {"a"},
         0,
         6,
         5,
         std::nullopt,
         0},
        {"waits while a member is not enforcing",
         object(6, 5, {{"a", flag(0x03)}, {"b", flag(0x01)}}),
         op::lift,
         {"a", "nonmember"},
         0,
         6,
         5,
         std::nullopt,
         0},
        {"an empty value is a member not enforcing",
         object(6, 5, {{"a", flag(0x03)}, {"b", ""}}),
         op::remove,
         {"a"},
         0,
         6,
         5,
         std::nullopt,
         0},
        {"not a member", object(6, 5, {{"a", flag(0x03)}}), op::lift, {"z"}, -ENOKEY, U, U, std::nullopt, 0},
        {"same id twice",
         object(6, 5, {{"a", flag(0x03)}, {"b", flag(0x02)}}),
         op::lift,
         {"a", "b", "a"},
         0,
         6,
         0,
         object(6, 0, {{"a", flag(0x02)}, {"b", flag(0x02)}}),
         1},
        {"remove the same id twice",
         object(6, 5, {{"a", flag(0x03)}, {"b", flag(0x03)}}),
         op::remove,
         {"a", "a"},
         0,
         6,
         5,
         object(6, 5, {{"b", flag(0x03)}}),
         1},
        {"removing the last needing member ends the grace period",
         object(6, 5, {{"a", flag(0x03)}, {"b", flag(0x02)}}),
         op::remove,
         {"a"},
         0,
         6,
         0,
         object(6, 0, {{"b", flag(0x02)}}),
         1},
        {"removing a member that does not need grace",
         object(6, 5, {{"a", flag(0x03)}, {"b", flag(0x02)}}),
         op::remove,
         {"b"},
         0,
         6,
         5,
         object(6, 5, {{"a", flag(0x03)}}),
         1},
        {"remove without grace period",
         object(3, 0, {{"a", flag(0x02)}, {"b", flag(0x02)}}),
         op::remove,
         {"b"},
         0,
         3,
         0,
         object(3, 0, {{"a", flag(0x02)}}),
         1},
        {"remove a non-member", object(3, 0, {{"a", flag(0x02)}}), op::remove, {"z"}, -ENOKEY, U, U, std::nullopt, 0},
    };
    for (auto &c : cases) check_case(c);
}

TEST(grace_changes, add) {
    // rados_grace_add has no epoch outputs, so cur and rec stay untouched in each case. Adding is
    // all or nothing: if b is a member already, a and c are not added, b keeps its flags, and the
    // call still returns 0 without a notification. The data is neither interpreted nor changed, as
    // the 8-byte case shows.
    const change_case cases[] = {
        {"new members enforce and do not need grace",
         object(6, 5, {{"a", flag(0x03)}}),
         op::add,
         {"b", "c"},
         0,
         U,
         U,
         object(6, 5, {{"a", flag(0x03)}, {"b", flag(0x02)}, {"c", flag(0x02)}}),
         1},
        {"one id already a member adds none",
         object(1, 0, {{"b", flag(0x01)}}),
         op::add,
         {"a", "b", "c"},
         0,
         U,
         U,
         std::nullopt,
         0},
        {"the same new id twice", object(1, 0), op::add, {"a", "a"}, 0, U, U, object(1, 0, {{"a", flag(0x02)}}), 1},
        {"data of any length",
         stored{std::string(8, 'x'), {}},
         op::add,
         {"a"},
         0,
         U,
         U,
         stored{std::string(8, 'x'), {{"a", flag(0x02)}}},
         1},
    };
    for (auto &c : cases) check_case(c);
}

TEST(grace_changes, negative_count_allocates_nothing_and_reads_nothing) {
    // toggle_off and join are not listed because they call the same functions as toggle_on and
    // start.
    for (op o : {op::toggle_on, op::start, op::lift, op::remove, op::add}) {
        SCOPED_TRACE(op_name(o));
        // A missing object shows that nothing is read: a read would give -ENOENT.
        std::string oid = fresh_oid("negative");
        EXPECT_EQ(invoke(o, oid, {"a"}, -1).r, -ENOMEM);
        EXPECT_FALSE(get_object(oid).has_value());
    }
    // The member query reports a negative count with a different error than the changing calls.
    EXPECT_EQ(invoke(op::member, fresh_oid("negative"), {"a"}, -1).r, -EINVAL);
}

TEST(grace_changes, empty_id_is_refused_before_reading) {
    // No listing shows an empty key, so no function may take one: -EINVAL,
    // nothing written, nobody notified, even on an object that lacks "a".
    const stored before = object(6, 5, {{"a", flag(0x03)}});
    for (op o :
         {op::toggle_on, op::toggle_off, op::start, op::join, op::lift, op::remove, op::add, op::member, op::check}) {
        // The second list puts a valid member ahead of the empty id, to show that the call is
        // refused as a whole. Member a starts with both flags set, so a lift, a toggle_off or a
        // remove applied to it would show in the stored object.
        for (const std::vector<std::string> &ids : {std::vector<std::string>{""}, std::vector<std::string>{"a", ""}}) {
            if (o == op::check && ids.size() > 1) continue;  // takes one id
            SCOPED_TRACE(std::string(op_name(o)) + " of " + std::to_string(ids.size()) + " id(s)");
            std::string oid = fresh_oid("empty");
            put_object(oid, before);
            watch_counter w(oid);
            call_result got = invoke(o, oid, ids);
            EXPECT_EQ(got.r, -EINVAL);
            EXPECT_EQ(got.cur, U);
            EXPECT_EQ(got.rec, U);
            EXPECT_EQ(w.count.load(), 0);
            EXPECT_EQ(get_object(oid), std::optional<stored>(before));
        }
    }
}

// Read-only calls: no write, no notification.
struct query_case {
    const char *what;
    stored before;
    op o;
    std::vector<std::string> ids;
    int result;
    // Cases for member and check leave these at their defaults, since those functions have no
    // epoch outputs.
    uint64_t cur = U, rec = U;
};

TEST(grace_queries, member_check_epochs) {
    const member_map ab = {{"a", flag(0x02)}, {"b", flag(0x03)}};
    // Check looks at the whole map, not only at the id asked about: one member without 0x02 gives
    // -EL2NSYNC whether its key sorts before or after that id. For an unknown id member returns
    // -ENOENT, but check returns -ENOKEY. Neither depends on the data being 16 bytes. The epochs
    // case uses eight different byte values, so a wrong byte order or a lost upper half would be
    // noticed.
    const query_case cases[] = {
        {"all members", object(1, 0, ab), op::member, {"b", "a"}, 0},
        {"one not a member", object(1, 0, ab), op::member, {"a", "z"}, -ENOENT},
        {"member with 8-byte data", stored{std::string(8, 'x'), ab}, op::member, {"a"}, 0},
        {"check: all enforce", object(1, 0, ab), op::check, {"b"}, 0},
        {"check: not a member", object(1, 0, ab), op::check, {"z"}, -ENOKEY},
        {"member, the same id twice", object(1, 0, ab), op::member, {"a", "b", "a"}, 0},
        {"check: a later member is not enforcing",
         object(1, 0, {{"a", flag(0x02)}, {"b", flag(0x01)}}),
         op::check,
         {"a"},
         -EL2NSYNC},
        {"check: an earlier member is not enforcing",
         object(1, 0, {{"a", flag(0x01)}, {"b", flag(0x02)}}),
         op::check,
         {"b"},
         -EL2NSYNC},
        {"check: an empty value is not enforcing",
         object(1, 0, {{"a", flag(0x02)}, {"b", ""}}),
         op::check,
         {"a"},
         -EL2NSYNC},
        {"check with 8-byte data", stored{std::string(8, 'x'), ab}, op::check, {"a"}, 0},
        {"epochs", object(0x1122334455667788ULL, 7, ab), op::epochs, {}, 0, 0x1122334455667788ULL, 7},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(std::string(c.what) + ": " + op_name(c.o));
        std::string oid = fresh_oid("query");
        put_object(oid, c.before);
        watch_counter w(oid);
        call_result got = invoke(c.o, oid, c.ids);
        EXPECT_EQ(got.r, c.result);
        EXPECT_EQ(got.cur, c.cur);
        EXPECT_EQ(got.rec, c.rec);
        EXPECT_EQ(w.count.load(), 0);
        EXPECT_EQ(get_object(oid), std::optional<stored>(c.before));
    }
}

// Captures the listing in memory and returns the library's own result. If the dump fails before
// printing, the text is empty.
int dump_to_string(const std::string &oid, std::string *out) {
    char *buf = nullptr;
    size_t len = 0;
    FILE *f = open_memstream(&buf, &len);
    int r = rados_grace_dump(io, oid.c_str(), f);
    // Closing the stream flushes it and brings buf and len up to date, so it must come before the
    // copy. The buffer then belongs to the caller, who frees it.
    fclose(f);
    *out = std::string(buf, len);
    free(buf);
    return r;
}

const std::string rule = std::string(54, '=') + "\n";

TEST(grace_dump, listing) {
    // Each line is the member's name, a tab, and two columns that hold N and E or a space. The
    // value 0xfd has every bit set but 0x02, so it prints N and a space: unknown bits do not show.
    // An empty value stops the listing without an error, so c is missing although the dump returns
    // 0. The largest 64-bit epoch checks that the numbers are printed unsigned.
    struct {
        const char *what;
        stored before;
        std::string text;
    } cases[] = {
        {"flags shown as N and E", object(1, 0, {{"a", flag(0x03)}, {"b", flag(0x02)}}),
         "cur=1 rec=0\n" + rule + "a\tNE\nb\t E\n"},
        {"no flags and unknown bits", object(18446744073709551615ULL, 9, {{"m", flag(0x00)}, {"n", flag(0xfd)}}),
         "cur=18446744073709551615 rec=9\n" + rule + "m\t  \nn\tN \n"},
        {"an entry without a value ends the listing", object(2, 1, {{"a", flag(0x01)}, {"b", ""}, {"c", flag(0x02)}}),
         "cur=2 rec=1\n" + rule + "a\tN \n"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::string oid = fresh_oid("dump");
        put_object(oid, c.before);
        std::string text;
        EXPECT_EQ(dump_to_string(oid, &text), 0);
        EXPECT_EQ(text, c.text);
    }
}

// Data of any length but 16 makes the object unusable for every function
// that reads the data; the others still work.
TEST(grace_limits, data_length) {
    // 15 and 17 sit right beside the one accepted length, and 0 covers an object without data.
    for (size_t len : {0, 8, 15, 16, 17, 4096}) {
        SCOPED_TRACE("data of " + std::to_string(len) + " bytes");
        std::string data = len == 16 ? epochs_bytes(3, 2) : std::string(len, '\1');
        const bool good = len == 16;
        const int bad = good ? 0 : -ENOTRECOVERABLE;
        const stored before{data, {{"a", flag(0x03)}}};
        for (op o : {op::toggle_on, op::start, op::join, op::lift, op::epochs}) {
            SCOPED_TRACE(op_name(o));
            // Each op gets a new object, because with 16 bytes the calls succeed and some change
            // it.
            std::string oid = fresh_oid("length");
            put_object(oid, before);
            EXPECT_EQ(invoke(o, oid, {"a"}).r, bad);
            if (!good) {
                EXPECT_EQ(get_object(oid), std::optional<stored>(before));
            }
        }
        // The remaining calls can share one object: dump, member and check only read, and add,
        // which changes the map, comes last. The first flag is 0x03, so check finds its only
        // member enforcing.
        std::string oid = fresh_oid("length");
        put_object(oid, before);
        std::string text;
        EXPECT_EQ(dump_to_string(oid, &text), bad);
        if (!good) {
            EXPECT_EQ(text, "");
        }
        EXPECT_EQ(invoke(op::member, oid, {"a"}).r, 0);
        EXPECT_EQ(invoke(op::check, oid, {"a"}).r, 0);
        EXPECT_EQ(invoke(op::add, oid, {"b"}).r, 0);
    }
}

TEST(grace_limits, member_count) {
    // Sits on both sides of the limit: 1024 members are still listed, while 1025 make each
    // function that needs the whole map return -ENOTRECOVERABLE. Member looks up just the named
    // keys and epochs just the data, so both succeed at either size.
    for (int members : {1024, 1025}) {
        SCOPED_TRACE(std::to_string(members) + " members");
        stored before = object(3, 2);
        char key[16];
        for (int i = 0; i < members; ++i) {
            snprintf(key, sizeof key, "node%04d", i);
            // Every member enforces, so neither check nor the lift below is held up by another
            // member.
            before.members[key] = flag(0x03);
        }
        std::string oid = fresh_oid("members");
        put_object(oid, before);
        const int listed = members <= 1024 ? 0 : -ENOTRECOVERABLE;
        std::string text;
        EXPECT_EQ(dump_to_string(oid, &text), listed);
        if (listed == 0) {
            // The heading and the rule make two lines, then comes one per member: 1026 for 1024
            // members.
            EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2 + members);
        }
        EXPECT_EQ(invoke(op::check, oid, {"node0000"}).r, listed);
        EXPECT_EQ(invoke(op::member, oid, {"node0000", "node1023"}).r, 0);
        EXPECT_EQ(invoke(op::epochs, oid, {}).r, 0);
        // Changing calls last; over the limit nothing changes.
        EXPECT_EQ(invoke(op::toggle_on, oid, {"node0001"}).r, listed);
        EXPECT_EQ(invoke(op::start, oid, {"node0001"}).r, listed);
        EXPECT_EQ(invoke(op::lift, oid, {"node0001"}).r, listed);
        if (listed != 0) {
            EXPECT_EQ(get_object(oid), std::optional<stored>(before));
        }
    }
}

// Adding never takes the map past the 1024 members every function can list.
TEST(grace_limits, add_up_to_the_limit) {
    // Builds a map of count enforcing members, node0000 upwards. x and y never collide with these
    // names.
    auto members = [](int count) {
        stored s = object(3, 0);
        char key[16];
        for (int i = 0; i < count; ++i) {
            snprintf(key, sizeof key, "node%04d", i);
            s.members[key] = flag(0x02);
        }
        return s;
    };
    stored reached = members(1023);
    reached.members["x"] = flag(0x02);
    // The limit applies to the map as it would be afterwards. From 1023 members, x given twice
    // makes 1024 and is accepted, while x and y would make 1025 and neither is added. With y and
    // node0000 the rule about existing members applies: the call returns 0 and y is not added.
    const change_case cases[] = {
        {"reaches 1024", members(1023), op::add, {"x"}, 0, U, U, reached, 1},
        {"the same id twice counts once", members(1023), op::add, {"x", "x"}, 0, U, U, reached, 1},
        {"would make 1025", members(1023), op::add, {"x", "y"}, -ENOTRECOVERABLE, U, U, std::nullopt, 0},
        {"a member already: nothing to add", members(1023), op::add, {"y", "node0000"}, 0, U, U, std::nullopt, 0},
        {"already 1024", members(1024), op::add, {"x"}, -ENOTRECOVERABLE, U, U, std::nullopt, 0},
    };
    for (auto &c : cases) check_case(c);
}

TEST(grace_limits, missing_object) {
    for (op o :
         {op::toggle_on, op::start, op::join, op::lift, op::remove, op::add, op::member, op::check, op::epochs}) {
        SCOPED_TRACE(op_name(o));
        std::string oid = fresh_oid("missing");
        // Epochs ignores the id given here. The check after the call matters most for start and
        // add, which write: they must not bring the object into being.
        EXPECT_EQ(invoke(o, oid, {"a"}).r, -ENOENT);
        EXPECT_FALSE(get_object(oid).has_value());
    }
    std::string text;
    EXPECT_EQ(dump_to_string(fresh_oid("missing"), &text), -ENOENT);
    EXPECT_EQ(text, "");
}

TEST(grace_create, exclusive_without_notify) {
    std::string oid = fresh_oid("create");
    // The creation writes {1, 0}; a second one fails with -EEXIST, leaves the
    // object as it is and notifies no watcher.
    EXPECT_EQ(rados_grace_create(io, oid.c_str()), 0);
    EXPECT_EQ(get_object(oid), std::optional<stored>(object(1, 0)));
    {
        watch_counter w(oid);
        // Replaces the content with epochs and a member that a creation would not write, so an
        // overwrite by the second create would be visible. This plain write sends no notification,
        // so it does not disturb the count.
        put_object(oid, object(7, 6, {{"a", flag(0x02)}}));
        EXPECT_EQ(rados_grace_create(io, oid.c_str()), -EEXIST);
        EXPECT_EQ(w.count.load(), 0);
    }
    EXPECT_EQ(get_object(oid), std::optional<stored>(object(7, 6, {{"a", flag(0x02)}})));
}

TEST(grace_changes, count_of_zero) {
    // toggle and add write an empty map update and notify; start begins a
    // grace period with no member flagged; lift writes nothing.
    struct {
        // One starting object, cur=2 and rec=0 with a enforcing, serves each case. Start gives
        // cur=3 and rec=2 and leaves a at 0x02, since no id was named.
        op o;
        stored after;
        int notifies;
    } cases[] = {
        {op::toggle_on, object(2, 0, {{"a", flag(0x02)}}), 1}, {op::add, object(2, 0, {{"a", flag(0x02)}}), 1},
        {op::start, object(3, 2, {{"a", flag(0x02)}}), 1},     {op::lift, object(2, 0, {{"a", flag(0x02)}}), 0},
        {op::member, object(2, 0, {{"a", flag(0x02)}}), 0},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(op_name(c.o));
        std::string oid = fresh_oid("zero");
        put_object(oid, object(2, 0, {{"a", flag(0x02)}}));
        watch_counter w(oid);
        // The empty list reaches the library as count 0 with a null pointer.
        EXPECT_EQ(invoke(c.o, oid, {}).r, 0);
        EXPECT_EQ(w.count.load(), c.notifies);
        EXPECT_EQ(get_object(oid), std::optional<stored>(c.after));
    }
}

}  // namespace

// Google Test takes ownership of the environment, so it is not deleted here. Its SetUp runs inside
// RUN_ALL_TESTS, which is why the environment must be registered before that call.
int main(int argc, char **argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new cluster_env);
    return RUN_ALL_TESTS();
}
