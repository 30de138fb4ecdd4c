// A process held by a pidfd: a signal through it reaches that process or
// none, whoever has taken its number since. A number read from /proc and
// signalled later may by then be any process of the machine's.
#pragma once

#include <sys/types.h>

#include <vector>

struct pidref {
    pid_t pid = -1;  // for messages and /proc
    int fd = -1;
};

// A pidfd of the process that has the number now, or -1; and a signal
// through one. By the system calls: glibc 2.36's header declares its
// wrappers without C linkage, for C++ to find.
int openpidfd(pid_t pid);
bool signalpidfd(int fd, int sig);

// Of numbers read from /proc, those still the caller's descendants, each
// held by a pidfd opened before it is checked once more: whatever the
// check then finds is the process the pidfd names. A number freed since
// the reading and taken by another process is let go.
std::vector<pidref> hold(const std::vector<pid_t> &found);
std::vector<pidref> holddescendants();  // hold(descendants())
// False if the process is gone, or was never held.
bool signalheld(const pidref &p, int sig);
void release(std::vector<pidref> &held);
