// Grace database: one RADOS object holding the grace-period epochs as its
// data and one object-map entry (a flag byte) per member node.
#pragma once

#include <rados/librados.h>
#include <stdint.h>
#include <stdio.h>

#define GRACE_EXPORT extern "C" __attribute__((visibility("default")))

// Flag byte of a member.
inline constexpr unsigned char grace_need_grace = 0x01;
inline constexpr unsigned char grace_enforcing = 0x02;

// Object data: {u64 cur, u64 rec}, little-endian, cur first.
inline constexpr size_t grace_data_size = 16;
// Largest member map the functions read; adding never grows the map past it.
inline constexpr uint64_t grace_max_members = 1024;

GRACE_EXPORT int rados_grace_create(rados_ioctx_t io, const char *oid);
GRACE_EXPORT int rados_grace_dump(rados_ioctx_t io, const char *oid, FILE *stream);
GRACE_EXPORT int rados_grace_epochs(rados_ioctx_t io, const char *oid, uint64_t *cur, uint64_t *rec);
GRACE_EXPORT int rados_grace_add(rados_ioctx_t io, const char *oid, int nodes, const char *const *nodeids);
GRACE_EXPORT int rados_grace_member_bulk(rados_ioctx_t io, const char *oid, int nodes, const char *const *nodeids);
GRACE_EXPORT int rados_grace_join_bulk(rados_ioctx_t io, const char *oid, int nodes, const char *const *nodeids,
                                       uint64_t *cur, uint64_t *rec, bool start);
GRACE_EXPORT int rados_grace_lift_bulk(rados_ioctx_t io, const char *oid, int nodes, const char *const *nodeids,
                                       uint64_t *cur, uint64_t *rec, bool remove);
GRACE_EXPORT int rados_grace_enforcing_toggle(rados_ioctx_t io, const char *oid, int nodes, const char *const *nodeids,
                                              uint64_t *cur, uint64_t *rec, bool enable);
GRACE_EXPORT int rados_grace_enforcing_check(rados_ioctx_t io, const char *oid, const char *nodeid);
