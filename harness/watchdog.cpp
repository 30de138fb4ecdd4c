#include "harness/watchdog.h"

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

static std::mutex lock;          // over the three below
static char awaiting[256] = "";  // the wait in progress, "" for none
static bool disarmed = false;    // the test has ended: no report
static std::condition_variable wake;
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
    // Time enough to write, before ctest's kill.
    auto deadline = std::chrono::steady_clock::now() +
                    std::chrono::seconds(seconds > 10 ? seconds - 5 : seconds);
    disarmed = false;
    watcher = std::thread([deadline] {
        std::unique_lock<std::mutex> held(lock);
        if (!wake.wait_until(held, deadline, [] { return disarmed; }))
            report();
    });
}

void disarmwatchdog()
{
    if (!watcher.joinable())
        return;
    {
        std::lock_guard<std::mutex> held(lock);
        disarmed = true;
    }
    wake.notify_all();
    watcher.join();
}
