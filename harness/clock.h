// Milliseconds on the kernel's monotonic clock, for the harness's bounds.
#pragma once

#include <linux/time_types.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

// Asked of the kernel by its system call, not through libc: a preloaded
// library that fakes the clocks (faketime, under a package rebuilder)
// moves what clock_gettime and std::chrono read, but not this. A 32-bit
// machine has the call with 64-bit seconds beside the old one.
inline long long nowms()
{
#ifdef SYS_clock_gettime64
    __kernel_timespec t{};
    syscall(SYS_clock_gettime64, CLOCK_MONOTONIC, &t);
#else
    timespec t{};
    syscall(SYS_clock_gettime, CLOCK_MONOTONIC, &t);
#endif
    return static_cast<long long>(t.tv_sec) * 1000 +
           static_cast<long long>(t.tv_nsec) / 1000000;
}

// The bound of a wait for something that comes by itself when the program
// is right (a window, a line, an answer, an end), which a right program
// does in well under a second. Where the harness follows a process's
// progress (harness/progress.h), it is the bound of that progress instead.
// Each wait and what follows its bound: docs/testing.md.
constexpr int hangms = 30000;

// In place of a time, for a wait on a program's next step (a line, its
// window, its end): for as long as the program is on its way to it, up to
// hangms of its own progress (harness/progress.h), however long a busy
// machine keeps it waiting for a CPU.
constexpr int onitsway = -1;
