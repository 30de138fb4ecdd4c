// Runs a command with every write to one of its descriptors failing with
// the error given, by a seccomp filter the kernel applies: a real output
// that fails as a full quota (EDQUOT) or a reset socket (ECONNRESET)
// does, which no device offers.
// Usage: writefails FD ERRNO COMMAND [ARG...]
#include <seccomp.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char **argv)
{
    if (argc < 4) {
        std::fprintf(stderr, "usage: writefails FD ERRNO COMMAND [ARG...]\n");
        return 2;
    }
    auto fd = static_cast<scmp_datum_t>(std::atoi(argv[1]));
    int error = std::atoi(argv[2]);
    scmp_filter_ctx filter = seccomp_init(SCMP_ACT_ALLOW);
    if (!filter ||
        seccomp_rule_add(filter, SCMP_ACT_ERRNO(static_cast<unsigned>(error)),
                         SCMP_SYS(write), 1, SCMP_A0(SCMP_CMP_EQ, fd)) != 0 ||
        seccomp_rule_add(filter, SCMP_ACT_ERRNO(static_cast<unsigned>(error)),
                         SCMP_SYS(writev), 1, SCMP_A0(SCMP_CMP_EQ, fd)) != 0 ||
        seccomp_load(filter) != 0) {
        std::fprintf(stderr, "writefails: the seccomp filter could not be installed\n");
        return 2;
    }
    seccomp_release(filter);
    execvp(argv[3], argv + 3);
    std::perror(argv[3]);
    return 127;
}
