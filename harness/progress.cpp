#include "harness/progress.h"

#include "harness/procfs.h"

progresswatch watchprogress(pid_t pid, int boundms)
{
    double cpu = cpums(pid);
    return {pid, boundms, cpu, cpu, nowms()};
}

bool astray(progresswatch &w)
{
    // A process that is gone reads as no CPU time at all.
    double cpu = cpums(w.pid);
    if (cpu > w.lastcpu) {
        w.lastcpu = cpu;
        w.lastmoved = nowms();
    } else if (!alive(w.pid)) {
        return true;
    }
    return cpu - w.startcpu > w.boundms || nowms() - w.lastmoved > w.boundms;
}
