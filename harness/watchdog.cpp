#include "harness/watchdog.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "harness/clock.h"

static std::mutex lock;             // over awaiting
static char awaiting[256] = "";     // the wait in progress, "" for none
static std::atomic<bool> disarmed;  // the test has ended: no report
static std::thread watcher;

namedwait::namedwait(const char *format, ...)
{
    char name[sizeof awaiting];
    va_list args;
    va_start(args, format);
    std::vsnprintf(name, sizeof name, format, args);
    va_end(args);
    std::lock_guard<std::mutex> held(lock);
    std::memcpy(outer, awaiting, sizeof outer);
    std::memcpy(awaiting, name, sizeof awaiting);
}

namedwait::~namedwait()
{
    std::lock_guard<std::mutex> held(lock);
    std::memcpy(awaiting, outer, sizeof awaiting);
}

static void report()
{
    const char head[] = "\nthe test's time is nearly up; it waits for: ";
    std::fprintf(stderr, "%s%s\n", head,
                 awaiting[0] ? awaiting : "nothing the harness bounds (no named wait)");
    std::fflush(stderr);
}

void armwatchdog()
{
    const char *timeout = std::getenv("VORBEL_TEST_TIMEOUT");
    int seconds = timeout ? std::atoi(timeout) : 0;
    if (seconds <= 0 || watcher.joinable())
        return;
    // Its end is a point of the kernel's clock (nowms), looked at after
    // each short sleep: a count of sleeps runs slow on a busy CPU, by all
    // the time each waits to run, and a sleep until a point of libc's
    // clock never ends under faketime, which moves that clock but not the
    // kernel's.
    long long due = nowms() + reportdue(seconds);
    disarmed = false;
    watcher = std::thread([due] {
        while (nowms() < due && !disarmed)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        std::lock_guard<std::mutex> held(lock);
        if (!disarmed)
            report();
    });
}

// Time enough to write: a quarter of a short test's time, five seconds of
// a long one's.
long long reportdue(int seconds)
{
    return seconds > 20 ? seconds * 1000LL - 5000 : seconds * 750LL;
}

void disarmwatchdog()
{
    if (!watcher.joinable())
        return;
    disarmed = true;
    watcher.join();
}
