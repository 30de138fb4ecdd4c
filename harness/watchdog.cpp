#include "harness/watchdog.h"

#include <signal.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

static char awaiting[256] = "nothing yet";  // the wait last named

void waitingfor(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    std::vsnprintf(awaiting, sizeof awaiting, format, args);
    va_end(args);
}

static void sayawaited(int)
{
    // Only write(2) here: the alarm may come in the middle of anything.
    const char head[] = "\nthe test's time is nearly up; it waits for: ";
    [[maybe_unused]] ssize_t n = write(2, head, sizeof head - 1);
    n = write(2, awaiting, strnlen(awaiting, sizeof awaiting));
    n = write(2, "\n", 1);
}

void armwatchdog()
{
    const char *timeout = std::getenv("VORBEL_TEST_TIMEOUT");
    int seconds = timeout ? std::atoi(timeout) : 0;
    if (seconds <= 0)
        return;
    struct sigaction sa {};
    sa.sa_handler = sayawaited;
    sa.sa_flags = SA_RESTART;
    sigaction(SIGALRM, &sa, nullptr);
    // Time enough to write, before ctest's kill.
    alarm(static_cast<unsigned>(seconds > 10 ? seconds - 5 : seconds));
}

void disarmwatchdog()
{
    alarm(0);
}
