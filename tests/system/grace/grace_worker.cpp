// One client of the concurrency test: connects (CEPH_CONF), prints "ready",
// then runs one grace change per line of standard input ("start", "join",
// "lift", "remove", "enforce", "noenforce", "add"), on its own node or on the
// node named after the word ("add x1"), and answers
// each with "<result> <writes refused with -34>". "dump" prints the
// object's listing followed by "end".
//
//   grace_worker POOL OID NODEID
#include <stdio.h>
#include <string.h>

#include "grace.h"
#include "rados_counters.h"

int main(int argc, char **argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: %s POOL OID NODEID\n", argv[0]);
        return 2;
    }
    const char *oid = argv[2];
    const char *own = argv[3];
    rados_t cluster;
    rados_ioctx_t io;
    if (rados_create(&cluster, nullptr) < 0 || rados_conf_read_file(cluster, nullptr) < 0 ||
        rados_connect(cluster) < 0 || rados_ioctx_create(cluster, argv[1], &io) < 0) {
        fprintf(stderr, "grace_worker: cannot connect\n");
        return 1;
    }
    printf("ready\n");
    fflush(stdout);
    char line[64];
    while (fgets(line, sizeof line, stdin) != nullptr) {
        line[strcspn(line, "\n")] = '\0';
        char *space = strchr(line, ' ');
        const char *ids[] = {own};
        if (space != nullptr) {
            *space = '\0';
            ids[0] = space + 1;
        }
        if (strcmp(line, "dump") == 0) {
            int r = rados_grace_dump(io, oid, stdout);
            printf("end %d\n", r);
            fflush(stdout);
            continue;
        }
        uint64_t cur, rec;
        uint64_t before = rados_round_trips_now().write_erange;
        int r;
        if (strcmp(line, "start") == 0)
            r = rados_grace_join_bulk(io, oid, 1, ids, &cur, &rec, true);
        else if (strcmp(line, "join") == 0)
            r = rados_grace_join_bulk(io, oid, 1, ids, &cur, &rec, false);
        else if (strcmp(line, "lift") == 0)
            r = rados_grace_lift_bulk(io, oid, 1, ids, &cur, &rec, false);
        else if (strcmp(line, "remove") == 0)
            r = rados_grace_lift_bulk(io, oid, 1, ids, &cur, &rec, true);
        else if (strcmp(line, "enforce") == 0)
            r = rados_grace_enforcing_toggle(io, oid, 1, ids, &cur, &rec, true);
        else if (strcmp(line, "noenforce") == 0)
            r = rados_grace_enforcing_toggle(io, oid, 1, ids, &cur, &rec, false);
        else if (strcmp(line, "add") == 0)
            r = rados_grace_add(io, oid, 1, ids);
        else {
            fprintf(stderr, "grace_worker: unknown command %s\n", line);
            return 2;
        }
        printf("%d %llu\n", r, static_cast<unsigned long long>(rados_round_trips_now().write_erange - before));
        fflush(stdout);
    }
    rados_ioctx_destroy(io);
    rados_shutdown(cluster);
    return 0;
}
