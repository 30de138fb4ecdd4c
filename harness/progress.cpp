#include "harness/progress.h"

#include <algorithm>

#include "harness/procfs.h"

// The CPU time of a process, and of all below it where asked; and whether
// any of them is on its way: running, or waiting for a CPU or the disk.
static double workof(pid_t pid, bool tree, bool &moving)
{
    char state = stateof(pid);
    moving = moving || state == 'R' || state == 'D';
    double cpu = oncpums(pid);
    if (tree)
        for (pid_t child : childrenof(pid))
            cpu += workof(child, tree, moving);
    return cpu;
}

progresswatch watchprogress(pid_t pid, int boundms, bool tree)
{
    bool moving = false;
    double cpu = workof(pid, tree, moving);
    return {pid, boundms, tree, cpu, cpu, nowms()};
}

bool astray(progresswatch &w)
{
    // A process that waits for a CPU is on its way: on a busy machine it
    // can wait long. A process that is gone reads as no CPU time at all.
    bool moving = false;
    double cpu = workof(w.pid, w.tree, moving);
    if (cpu > w.lastcpu || moving) {
        w.lastcpu = std::max(cpu, w.lastcpu);
        w.lastmoved = nowms();
    } else if (!alive(w.pid)) {
        return true;
    }
    return cpu - w.startcpu > w.boundms || nowms() - w.lastmoved > w.boundms;
}
