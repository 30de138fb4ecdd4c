// What the kernel tells of a process in /proc: whether it lives, its
// parent, where it waits, its time and its memory. Works for any process
// the caller may read, on any machine's program under qemu-user too.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

std::vector<pid_t> allprocesses();
// The state letter of /proc/PID/stat (R, S, D, T, Z...) and the parent,
// or 0 when the process is gone.
char stateof(pid_t pid, pid_t *parent = nullptr);
// State and parent from /proc/PID/stat: a process that is gone or a zombie
// counts as ended.
bool alive(pid_t pid, pid_t *parent = nullptr);
std::vector<pid_t> children();  // of the caller, still running
// Of any process, as the kernel lists them for each of its threads.
std::vector<pid_t> childrenof(pid_t pid);
// Whether ANCESTOR is PID or above it, by the parents /proc gives now.
bool under(pid_t pid, pid_t ancestor);
// The caller's own, at any depth, still running, and started after it.
// Where the caller is a subreaper (PR_SET_CHILD_SUBREAPER), what they
// leave stays below it. Read only: what is to be signalled is held first
// (holddescendants, harness/pidref.h).
std::vector<pid_t> descendants();
bool isdescendant(pid_t pid);  // one of those, now
bool stopped(pid_t pid);       // stopped by a signal, as SIGSTOP leaves it
bool runnable(pid_t pid);      // running, or waiting for a CPU
bool insleep(pid_t pid);       // blocked in the pause of a generation (any machine's)
// Asleep in epoll_wait: an X server's main loop, waiting only when no
// client has a request left to do (the X library's own waits use poll).
bool idleinepoll(pid_t pid);
std::string commandof(pid_t pid);  // its name, from /proc/PID/comm
double cpums(pid_t pid);           // user and system time so far
// The time its first thread has been on a CPU, to the nanosecond, where
// the kernel keeps that (schedstat), else cpums: neither is changed by a
// preloaded library that fakes the clocks.
double oncpums(pid_t pid);
long residentkb(pid_t pid);               // VmRSS
std::string fdtarget(pid_t pid, int fd);  // what a descriptor is open on, or "" if closed
