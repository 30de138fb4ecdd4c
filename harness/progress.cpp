#include "harness/progress.h"

#include <algorithm>

#include "harness/procfs.h"

progresswatch watchprogress(pid_t pid, int boundms)
{
    double cpu = oncpums(pid);
    return {pid, boundms, cpu, cpu, nowms()};
}

bool astray(progresswatch &w)
{
    // A process that waits for a CPU is on its way: on a busy machine it
    // can wait long. A process that is gone reads as no CPU time at all.
    double cpu = oncpums(w.pid);
    if (cpu > w.lastcpu || runnable(w.pid)) {
        w.lastcpu = std::max(cpu, w.lastcpu);
        w.lastmoved = nowms();
    } else if (!alive(w.pid)) {
        return true;
    }
    return cpu - w.startcpu > w.boundms || nowms() - w.lastmoved > w.boundms;
}
