// rados-grace: creates, shows and changes the grace database object.
#include <errno.h>
#include <getopt.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "grace.h"

namespace {

// The single %s takes argv[0], and both places that print this text pass just that. Another
// conversion here needs a matching argument at both.
const char usage_format[] = "Usage:\n%s [ --userid ceph_user ] [ --cephconf /path/to/ceph.conf ] [ --ns namespace ] "
                            "[ --oid obj_id ] [ --pool pool_id ] "
                            "dump|add|start|join|lift|remove|enforce|noenforce|member [ nodeid ... ]\n";

// The null flag fields make getopt_long return the letter, so --pool and -p reach the same case in
// main. A new option needs an entry here, a letter in main's short option string and a case; the
// zeroed entry must stay last, since it ends the table.
const struct option long_options[] = {
    {"cephconf", required_argument, nullptr, 'c'}, {"ns", required_argument, nullptr, 'n'},
    {"oid", required_argument, nullptr, 'o'},      {"pool", required_argument, nullptr, 'p'},
    {"userid", required_argument, nullptr, 'u'},   {nullptr, 0, nullptr, 0},
};

// The command words that take node ids.
const char *const nodeid_commands[] = {
    "add", "start", "join", "lift", "remove", "enforce", "noenforce", "member",
};

// Matches whole words, case included. main treats a listed word without a branch of its own as
// "member", so a new word needs both an entry and a branch.
bool takes_nodeids(const char *cmd) {
    for (const char *word : nodeid_commands)
        if (strcmp(cmd, word) == 0) return true;
    return false;
}

// Position (from 1) of the first empty node id, or 0.
int first_empty_nodeid(int nodes, const char *const *nodeids) {
    // Counting from 1 keeps 0 free to mean none: for "a", "", "" the result is 2.
    for (int i = 0; i < nodes; ++i)
        if (nodeids[i][0] == '\0') return i + 1;
    return 0;
}

// Once librados is up, leaving through exit() can abort in its teardown and
// lose buffered output: flush and leave without running exit handlers. Output
// that could not be written fails the run.
[[noreturn]] void leave(int status) {
    // Read before fclose, after which the stream may no longer be used. A write that failed
    // earlier need not make fclose fail, and its errno is gone by now, hence the generic EIO
    // below.
    bool earlier_error = ferror(stdout) != 0;
    int out_error = 0;
    if (fclose(stdout) != 0)
        out_error = errno;
    else if (earlier_error)
        out_error = EIO;
    if (out_error != 0) {
        fprintf(stderr, "Can't write standard output: %d\n", -out_error);
        status = 1;
    }
    // _exit flushes no stdio buffers, so both streams are closed first. A failure here can only
    // show in the status, as there is nowhere left to report it.
    if (ferror(stderr) != 0 || fclose(stderr) != 0) status = 1;
    _exit(status);
}

[[noreturn]] void setup_failed(const char *step, int r) {
    fprintf(stderr, "%s: %d\n", step, r);
    fprintf(stderr, "Can't connect to cluster: %d\n", r);
    leave(1);
}

}  // namespace

int main(int argc, char **argv) {
    const char *cephconf = nullptr;
    const char *ns = nullptr;
    const char *oid = "grace";
    const char *pool = "nfs-hollmar";
    const char *userid = nullptr;

    int c;
    while ((c = getopt_long(argc, argv, "c:n:o:p:u:", long_options, nullptr)) != -1) {
        switch (c) {
            case 'c': cephconf = optarg; break;
            case 'n': ns = optarg; break;
            case 'o': oid = optarg; break;
            case 'p': pool = optarg; break;
            case 'u': userid = optarg; break;
            default: fprintf(stderr, usage_format, argv[0]); leave(1);
        }
    }

    // For "rados-grace add a b", optind is 1 here and 2 after the command is taken, so nodes is 4
    // - 2 = 2 and nodeids starts at "a".
    const char *cmd = "dump";
    if (optind < argc) cmd = argv[optind++];
    int nodes = argc - optind;
    const char *const *nodeids = argv + optind;
    bool add = strcmp(cmd, "add") == 0;

    rados_t cluster;
    int r = rados_create(&cluster, userid);
    if (r < 0) setup_failed("rados_create", r);
    r = rados_conf_read_file(cluster, cephconf);
    if (r < 0) setup_failed("rados_conf_read_file", r);
    r = rados_connect(cluster);
    if (r < 0) setup_failed("rados_connect", r);
    // The pool has to exist before an I/O context can be opened on it by name. Accepting -EEXIST
    // lets add run again on a pool already there.
    if (add) {
        r = rados_pool_create(cluster, pool);
        if (r < 0 && r != -EEXIST) setup_failed("rados_pool_create", r);
    }
    rados_ioctx_t io;
    r = rados_ioctx_create(cluster, pool, &io);
    if (r < 0) setup_failed("rados_ioctx_create", r);
    rados_ioctx_set_namespace(io, ns);

    uint64_t cur = 0;
    uint64_t rec = 0;
    // Tested before the node count because dump needs no ids; any given are ignored.
    if (strcmp(cmd, "dump") == 0) {
        r = rados_grace_dump(io, oid, stdout);
    } else if (nodes == 0) {
        fprintf(stderr, "Need at least one nodeid.\n");
        r = -EINVAL;
    } else if (!takes_nodeids(cmd)) {
        fprintf(stderr, usage_format, argv[0]);
        r = -EINVAL;
    } else if (int empty = first_empty_nodeid(nodes, nodeids); empty != 0) {
        fprintf(stderr, "Nodeid %d is empty.\n", empty);
        r = -EINVAL;
    } else if (add) {
        // An existing database is fine here: the nodes are then added to it.
        r = rados_grace_create(io, oid);
        if (r < 0 && r != -EEXIST) {
            fprintf(stderr, "Can't create grace db: %d\n", r);
            leave(1);
        }
        r = rados_grace_add(io, oid, nodes, nodeids);
    } else if (strcmp(cmd, "start") == 0) {
        // start and join share one function and differ only in the last argument, as do lift and
        // remove, and enforce and noenforce. The epochs returned in cur and rec are not printed.
        r = rados_grace_join_bulk(io, oid, nodes, nodeids, &cur, &rec, true);
    } else if (strcmp(cmd, "join") == 0) {
        r = rados_grace_join_bulk(io, oid, nodes, nodeids, &cur, &rec, false);
    } else if (strcmp(cmd, "lift") == 0) {
        r = rados_grace_lift_bulk(io, oid, nodes, nodeids, &cur, &rec, false);
    } else if (strcmp(cmd, "remove") == 0) {
        r = rados_grace_lift_bulk(io, oid, nodes, nodeids, &cur, &rec, true);
    } else if (strcmp(cmd, "enforce") == 0) {
        r = rados_grace_enforcing_toggle(io, oid, nodes, nodeids, &cur, &rec, true);
    } else if (strcmp(cmd, "noenforce") == 0) {
        r = rados_grace_enforcing_toggle(io, oid, nodes, nodeids, &cur, &rec, false);
    } else {  // "member"
        // takes_nodeids has already turned unknown words away, so only "member" gets here.
        r = rados_grace_member_bulk(io, oid, nodes, nodeids);
    }

    // Any nonzero result fails the run, positive ones included. Argument errors pass through here
    // too, so a missing nodeid prints its own message and then "Failure: -22" on Linux.
    if (r != 0) {
        fprintf(stderr, "Failure: %d\n", r);
        leave(1);
    }
    leave(0);
}
