// A bound on a wait for a program's next step that is the program's own
// work, not the clock's: however busy the machine, a program on its way
// keeps running now and then, and however idle, one that has gone wrong
// either runs on or stops running.
#pragma once

#include <sys/types.h>

#include "harness/clock.h"

struct progresswatch {
    pid_t pid;
    int boundms;
    bool tree;                 // the process with all below it, as a guard's group
    double startcpu, lastcpu;  // CPU time, at the start and when last seen to move
    long long lastmoved;       // nowms
};

progresswatch watchprogress(pid_t pid, int boundms = hangms, bool tree = false);
// Whether the program has gone astray since the watch began: ended, run
// for BOUNDMS of its own CPU time, or neither run nor waited for a CPU or
// the disk for BOUNDMS. With TREE, all the processes below it count as
// its own.
bool astray(progresswatch &w);
