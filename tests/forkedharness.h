// A harness of a test's own, forked to start what the test asks for and
// then killed by the test, and the end of what it held, waited for by the
// progress of the process that is to end.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "harness/process.h"
#include "harness/progress.h"

// A harness of the test's own: a child that starts what START starts,
// reports it (a plain struct, through a pipe) and waits to be killed.
// False if the report did not come whole.
template <class Report, class Start>
inline bool forkharness(pid_t &harness, Report &report, Start start)
{
    int line[2];
    if (pipe2(line, O_CLOEXEC) != 0)
        return false;
    harness = forkchild();
    if (harness == 0) {
        Report made = start();
        [[maybe_unused]] auto n = write(line[1], &made, sizeof made);
        pause();
        _exit(0);
    }
    close(line[1]);
    ssize_t got = read(line[0], &report, sizeof report);
    close(line[0]);
    return got == static_cast<ssize_t>(sizeof report);
}

// Whether the process a pidfd holds ends, waited for as long as it is on
// its way: one stopped or asleep for good is not, and is given up. It is
// judged before each look, so that an end just as it went still is seen.
inline bool endsonitsway(int fd, pid_t pid)
{
    pollfd end{fd, POLLIN, 0};
    for (progresswatch w = watchprogress(pid);;) {
        bool last = astray(w);
        if (poll(&end, 1, last ? 0 : 100) == 1)
            return true;
        if (last)
            return false;
    }
}
