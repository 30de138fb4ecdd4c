/*
 * Turns process numbers into pidfds that can be signalled later: hold opens and filters them,
 * signalheld acts on one, and release must follow, since a pidref does not close its own fd.
 */
#include "harness/pidref.h"

#include <sys/syscall.h>
#include <unistd.h>

#include "harness/procfs.h"

int openpidfd(pid_t pid)
{
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
}

bool signalpidfd(int fd, int sig)
{
    // With no siginfo given, the kernel fills it in as for kill().
    return fd >= 0 && syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0) == 0;
}

std::vector<pidref> hold(const std::vector<pid_t> &found)
{
    std::vector<pidref> held;
    for (pid_t pid : found) {
        int fd = openpidfd(pid);
        if (fd < 0)
            continue;  // gone since the reading
        if (isdescendant(pid))
            held.push_back({pid, fd});
        else
            close(fd);  // the number is another's by now
    }
    return held;
}

std::vector<pidref> holddescendants()
{
    return hold(descendants());
}

bool signalheld(const pidref &p, int sig)
{
    return signalpidfd(p.fd, sig);
}

void release(std::vector<pidref> &held)
{
    for (pidref &p : held)
        if (p.fd >= 0)
            close(p.fd);
    // Emptied so that a second release cannot close descriptor numbers since reused.
    held.clear();
}
