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
    // Time enough to write, before ctest's kill. Counted in short sleeps,
    // which are relative: a wait until a point of the clock never ends
    // under faketime (a package rebuilder's), which moves the clock the
    // program reads but not the one the kernel waits on.
    int steps = (seconds > 10 ? seconds - 5 : seconds) * 50;
    disarmed = false;
    watcher = std::thread([steps] {
        for (int i = 0; i < steps && !disarmed; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        std::lock_guard<std::mutex> held(lock);
        if (!disarmed)
            report();
    });
}

void disarmwatchdog()
{
    if (!watcher.joinable())
        return;
    disarmed = true;
    watcher.join();
}
