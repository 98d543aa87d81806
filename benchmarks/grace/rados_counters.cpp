/*
 * Counts librados calls by sitting between the program and the library. Under the linker's --wrap
 * option a call to one of the three functions lands in its __wrap_ version, which adds to a
 * process-wide counter and forwards to the __real_ one. rados_round_trips_now copies the totals,
 * and a caller subtracts two copies to get the cost of the code between them.
 */
#include "rados_counters.h"

#include <errno.h>
#include <rados/librados.h>

#include <atomic>

namespace {
std::atomic<uint64_t> reads, writes, write_erange, notifies;
}  // namespace

extern "C" {
int __real_rados_read_op_operate(rados_read_op_t, rados_ioctx_t, const char *, int);
int __real_rados_write_op_operate(rados_write_op_t, rados_ioctx_t, const char *, time_t *, int);
int __real_rados_notify2(rados_ioctx_t, const char *, const char *, int, uint64_t, char **, size_t *);

int __wrap_rados_read_op_operate(rados_read_op_t op, rados_ioctx_t io, const char *oid, int flags) {
    ++reads;
    return __real_rados_read_op_operate(op, io, oid, flags);
}

int __wrap_rados_write_op_operate(rados_write_op_t op, rados_ioctx_t io, const char *oid, time_t *mtime, int flags) {
    // Counted before the call, so writes that fail are included.
    ++writes;
    int r = __real_rados_write_op_operate(op, io, oid, mtime, flags);
    if (r == -ERANGE) ++write_erange;
    return r;
}

int __wrap_rados_notify2(rados_ioctx_t io, const char *oid, const char *buf, int len, uint64_t timeout_ms, char **reply,
                         size_t *reply_len) {
    ++notifies;
    return __real_rados_notify2(io, oid, buf, len, timeout_ms, reply, reply_len);
}
}

rados_round_trips rados_round_trips_now() {
    return {reads.load(), writes.load(), write_erange.load(), notifies.load()};
}
