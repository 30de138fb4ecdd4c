// A scratch directory that goes once the processes writing in it have
// ended, however the harness ends: a process beside the harness holds a
// pidfd of each, and removes the directory, and the files they made
// elsewhere, when the harness lets go of it, or dies, and they have all
// ended.
#pragma once

#include <sys/types.h>

#include <string>

struct sweeper {
    pid_t pid = -1;
    int line = -1;  // what the harness tells it by; its end is the let-go
};

sweeper startsweeper(const std::string &dir);
// A child of the caller's, not yet reaped, that writes in the directory.
void sweepafter(const sweeper &s, pid_t pid);
// A file that such a child made elsewhere (an X server's lock and
// socket), removed with the directory where it is still that file.
void sweepfile(const sweeper &s, const std::string &path);
// Lets go, and waits while the sweeper is on its way to its end: once
// every process it was told of has ended, the directory is gone.
void endsweeper(sweeper &s);
