// Grace library benchmark against a running cluster (CEPH_CONF names it;
// benchmarks/grace/run.sh starts a throw-away one).
//
// 1. Uncontended: one client alternates start (begins a grace period) and
//    lift (ends it) on its own member; latency per operation and the
//    round trips each costs (reads, writes, notifies, writes refused).
// 2. Contended: 1, 4 and 16 client processes, each alternating start and
//    lift on its own member of one shared object for a fixed time;
//    operations per second in all and writes refused (retries) per
//    operation. Afterwards the object must show that nothing was lost:
//    no member needs grace and no grace period is in force.
//
//   grace_bench [SECONDS_PER_LEVEL]
#include <errno.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "grace.h"
#include "rados_counters.h"

// Handed to posix_spawn so that the client processes inherit CEPH_CONF and reach the same cluster.
extern char **environ;

namespace {

const char pool[] = "grace-bench";

// Monotonic time, so a step of the wall clock during a run cannot distort an interval.
double now_s() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec * 1e-9;
}

bool connect(rados_t *cluster, rados_ioctx_t *io) {
    // With a null path librados looks for the configuration in its default places, the CEPH_CONF
    // variable among them.
    if (rados_create(cluster, nullptr) < 0 || rados_conf_read_file(*cluster, nullptr) < 0 ||
        rados_connect(*cluster) < 0)
        return false;
    // Nothing here deletes the pool, and every client process runs this too, so -EEXIST is the
    // normal answer after the first call.
    int r = rados_pool_create(*cluster, pool);
    if (r < 0 && r != -EEXIST) return false;
    return rados_ioctx_create(*cluster, pool, io) == 0;
}

// Returns 0 on success. cur and rec are outputs the call wants filled; the benchmark does not read
// them.
int start_op(rados_ioctx_t io, const char *oid, const char *node) {
    uint64_t cur, rec;
    const char *ids[] = {node};
    return rados_grace_join_bulk(io, oid, 1, ids, &cur, &rec, true);
}

int lift_op(rados_ioctx_t io, const char *oid, const char *node) {
    uint64_t cur, rec;
    const char *ids[] = {node};
    return rados_grace_lift_bulk(io, oid, 1, ids, &cur, &rec, false);
}

// One latency in seconds per operation, and the round trips summed over all of those operations.
struct stats {
    std::vector<double> lat;
    rados_round_trips trips;
};

// Sorts s.lat in place and needs at least one sample. The percentiles are plain indexes into the
// sorted list: with 50 samples p50 is element 25 and p99 is size_t(49.5) = 49, the slowest one.
void report_uncontended(const char *name, stats &s) {
    std::sort(s.lat.begin(), s.lat.end());
    double sum = 0;
    for (double v : s.lat) sum += v;
    double n = double(s.lat.size());
    printf("%-6s %6zu ops  mean %7.3f ms  p50 %7.3f ms  p99 %7.3f ms  "
           "per op: reads %.2f writes %.2f notifies %.2f refused %.2f\n",
           name, s.lat.size(), 1e3 * sum / n, 1e3 * s.lat[s.lat.size() / 2], 1e3 * s.lat[size_t(n * 0.99)],
           s.trips.reads / n, s.trips.writes / n, s.trips.notifies / n, s.trips.write_erange / n);
}

// a must be the later snapshot, since the unsigned fields would wrap otherwise. The braces fill
// the struct by position, so their order has to follow its declaration: reads, writes,
// write_erange, notifies.
rados_round_trips diff(rados_round_trips a, rados_round_trips b) {
    return {a.reads - b.reads, a.writes - b.writes, a.write_erange - b.write_erange, a.notifies - b.notifies};
}

// Child: connect, say ready, wait for the go byte, run for the given time.
int client_main(const char *oid, const char *node, double seconds) {
    rados_t cluster;
    rados_ioctx_t io;
    if (!connect(&cluster, &io)) return 1;
    printf("ready\n");
    // Stdout is a pipe here and therefore fully buffered. Without the flush the parent would wait
    // for "ready" while this process waits for the go byte.
    fflush(stdout);
    char go;
    // End of file instead of a byte means that the parent gave up, so the client quits without
    // measuring.
    if (read(0, &go, 1) != 1) return 1;
    rados_round_trips before = rados_round_trips_now();
    uint64_t ops = 0, failed = 0;
    double end = now_s() + seconds;
    double t0 = now_s();
    // The clock is checked between pairs only, so every client finishes with a lift, which the
    // final check in run_level relies on. The last pair may run past the end; that is why the
    // measured elapsed time is reported and not the requested one.
    while (now_s() < end) {
        if (start_op(io, oid, node) != 0) ++failed;
        if (lift_op(io, oid, node) != 0) ++failed;
        ops += 2;
    }
    double elapsed = now_s() - t0;
    rados_round_trips d = diff(rados_round_trips_now(), before);
    // One line of four fields, which run_level parses with sscanf; both formats must change
    // together.
    printf("%llu %llu %llu %.6f\n", (unsigned long long)ops, (unsigned long long)failed,
           (unsigned long long)d.write_erange, elapsed);
    fflush(stdout);
    rados_ioctx_destroy(io);
    rados_shutdown(cluster);
    return 0;
}

// The parent's ends of one child's pipes: out reads what the child prints, go_fd feeds its
// standard input. run_level closes both and reaps pid.
struct client {
    pid_t pid;
    FILE *out;
    int go_fd;
};

// Starts this same program again in client mode. A separate process gives each client its own
// cluster connection and its own round-trip counters.
client spawn_client(const char *self, const std::string &oid, const std::string &node, double seconds) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) exit(1);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    // The child drops the parent's ends. If it kept in[1] it would be a writer on its own standard
    // input and could not see end of file there.
    posix_spawn_file_actions_addclose(&fa, in[1]);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    std::string secs = std::to_string(seconds);
    // Five arguments before the null, matching the argc == 5 test in main. The strings they point
    // to need to live only until posix_spawn returns.
    char *argv[] = {const_cast<char *>(self),         const_cast<char *>("--client"),   const_cast<char *>(oid.c_str()),
                    const_cast<char *>(node.c_str()), const_cast<char *>(secs.c_str()), nullptr};
    pid_t pid;
    if (posix_spawn(&pid, "/proc/self/exe", &fa, nullptr, argv, environ) != 0) exit(1);
    posix_spawn_file_actions_destroy(&fa);
    // The parent drops the child's ends, so fgets on the output reports end of file when a child
    // dies early, instead of blocking.
    close(in[0]);
    close(out[1]);
    return {pid, fdopen(out[0], "r"), in[1]};
}

// Runs one contention level and returns whether the object ended in the expected state. Each level
// has its own object, such as bench-4, so levels do not disturb each other.
bool run_level(rados_ioctx_t io, const char *self, int clients, double seconds, double uncontended_rate) {
    std::string oid = "bench-" + std::to_string(clients);
    std::vector<std::string> nodes;
    std::vector<const char *> ids;
    for (int i = 0; i < clients; ++i) nodes.push_back("c" + std::to_string(i));
    // A second loop, because growing nodes can move its strings and leave earlier c_str() pointers
    // dangling.
    for (auto &n : nodes) ids.push_back(n.c_str());
    int r = rados_grace_create(io, oid.c_str());
    if (r != 0 && r != -EEXIST) return false;
    if (rados_grace_add(io, oid.c_str(), clients, ids.data()) != 0) return false;

    std::vector<client> cs;
    for (int i = 0; i < clients; ++i) cs.push_back(spawn_client(self, oid, nodes[i], seconds));
    char line[128];
    // A barrier in two passes: all clients must be connected before the first go byte is written,
    // so connection time stays out of the figures and the clients overlap.
    for (auto &c : cs)
        if (!fgets(line, sizeof line, c.out) || strcmp(line, "ready\n") != 0) return false;
    for (auto &c : cs)
        if (write(c.go_fd, "g", 1) != 1) return false;
    unsigned long long ops = 0, failed = 0, refused = 0;
    double longest = 0;
    // Reading the clients in order is fine even if they finish in another order, as each result is
    // one short line that waits in its pipe.
    for (auto &c : cs) {
        unsigned long long o, f, e;
        double t;
        if (!fgets(line, sizeof line, c.out) || sscanf(line, "%llu %llu %llu %lf", &o, &f, &e, &t) != 4) return false;
        ops += o;
        failed += f;
        refused += e;
        longest = std::max(longest, t);
        fclose(c.out);
        close(c.go_fd);
        int st;
        waitpid(c.pid, &st, 0);
    }

    // Nothing lost: every client ended with a lift of its own member, all
    // members enforce, so no member needs grace and the period is over.
    char *buf = nullptr;
    size_t len = 0;
    FILE *f = open_memstream(&buf, &len);
    int dr = rados_grace_dump(io, oid.c_str(), f);
    // Closing the stream is what makes buf and len final, so it comes before they are read.
    fclose(f);
    std::string text(buf, len);
    free(buf);
    std::string want_head = "rec=0\n";
    bool consistent = dr == 0 && text.find(want_head) != std::string::npos && text.find("\tN") == std::string::npos;
    size_t lines = std::count(text.begin(), text.end(), '\n');
    // The dump must have one line per member and two more, so 6 lines for 4 clients. A missing
    // member fails here even if the other checks pass.
    consistent = consistent && lines == size_t(clients) + 2 && failed == 0;

    // Dividing by the longest run keeps the rate from being overstated: 800 operations with a
    // slowest client of 3.2 s give 250 ops/s.
    double rate = ops / longest;
    printf("%2d clients: %8.1f ops/s  (%5.2f of uncontended)  refused writes per op %.2f  "
           "failed %llu  final state %s\n",
           clients, rate, uncontended_rate > 0 ? rate / uncontended_rate : 1.0, ops ? double(refused) / ops : 0.0,
           failed, consistent ? "consistent" : "INCONSISTENT");
    if (!consistent) printf("%s", text.c_str());
    return consistent;
}

}  // namespace

int main(int argc, char **argv) {
    // Client mode, entered only through spawn_client.
    if (argc == 5 && strcmp(argv[1], "--client") == 0) return client_main(argv[2], argv[3], atof(argv[4]));
    double seconds = argc > 1 ? atof(argv[1]) : 3.0;

    rados_t cluster;
    rados_ioctx_t io;
    if (!connect(&cluster, &io)) {
        fprintf(stderr, "grace_bench: cannot connect (set CEPH_CONF)\n");
        return 1;
    }

    // Uncontended latency and round trips.
    const char *oid = "bench-solo";
    const char *ids[] = {"solo"};
    int r = rados_grace_create(io, oid);
    if ((r != 0 && r != -EEXIST) || rados_grace_add(io, oid, 1, ids) != 0) return 1;
    stats start_s, lift_s;
    start_s.trips = lift_s.trips = {};
    double t_end = now_s() + seconds;
    int iterations = 0;
    // Both conditions must be met to stop, so a short or zero duration still yields 50 samples for
    // the percentiles.
    while (now_s() < t_end || iterations < 50) {
        // Snapshots b, m and e bracket the two operations, so m - b belongs to the start and e - m
        // to the lift.
        rados_round_trips b = rados_round_trips_now();
        double t = now_s();
        if (start_op(io, oid, "solo") != 0) return 1;
        double t2 = now_s();
        rados_round_trips m = rados_round_trips_now();
        if (lift_op(io, oid, "solo") != 0) return 1;
        double t3 = now_s();
        rados_round_trips e = rados_round_trips_now();
        start_s.lat.push_back(t2 - t);
        lift_s.lat.push_back(t3 - t2);
        rados_round_trips ds = diff(m, b), dl = diff(e, m);
        start_s.trips = {start_s.trips.reads + ds.reads, start_s.trips.writes + ds.writes,
                         start_s.trips.write_erange + ds.write_erange, start_s.trips.notifies + ds.notifies};
        lift_s.trips = {lift_s.trips.reads + dl.reads, lift_s.trips.writes + dl.writes,
                        lift_s.trips.write_erange + dl.write_erange, lift_s.trips.notifies + dl.notifies};
        ++iterations;
    }
    printf("uncontended, one client (%.1f s):\n", seconds);
    report_uncontended("start", start_s);
    report_uncontended("lift", lift_s);
    // Counts a pair as two operations, as the clients do, and divides by the time spent inside the
    // operations, so the rates can be compared.
    double solo_ops = double(start_s.lat.size() + lift_s.lat.size());
    double solo_time = 0;
    for (double v : start_s.lat) solo_time += v;
    for (double v : lift_s.lat) solo_time += v;
    double uncontended_rate = solo_ops / solo_time;
    printf("uncontended throughput %.1f ops/s\n", uncontended_rate);

    printf("contended, one shared object, each client start/lift on its own member (%.1f s):\n", seconds);
    bool ok = true;
    // run_level stands left of && so that the remaining levels still run after one has failed.
    for (int clients : {1, 4, 16}) ok = run_level(io, argv[0], clients, seconds, uncontended_rate) && ok;
    rados_ioctx_destroy(io);
    rados_shutdown(cluster);
    return ok ? 0 : 1;
}
