// A test under the harness's watchdog, for the watchdog's own test: a
// console line read within a bound, the line there from the start
// ("intime"), or never written ("hang"); then, in time, a wait of no
// name for as long. VORBEL_TEST_TIMEOUT sets the watchdog as ctest does;
// "armed" on standard error says it is set.
//   watchdogwait intime|hang MS
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "harness/clock.h"
#include "harness/process.h"
#include "harness/watchdog.h"

int main(int argc, char **argv)
{
    if (argc != 3)
        return 2;
    bool hang = std::strcmp(argv[1], "hang") == 0;
    int ms = std::atoi(argv[2]);
    int fds[2];
    if (pipe(fds) != 0)
        return 2;
    std::string zero = consoleline(0) + "\n";
    if (!hang &&
        write(fds[1], zero.data(), zero.size()) != static_cast<ssize_t>(zero.size()))
        return 2;
    running p;
    p.out = fds[0];
    armwatchdog();
    std::fprintf(stderr, "armed\n");
    std::string line;
    long long began = nowms();
    bool got = readline(p, line, ms);
    std::fprintf(stderr, "read %s after %lld ms\n", got ? "a line" : "no line",
                 nowms() - began);
    if (!hang)
        poll(nullptr, 0, ms);
    disarmwatchdog();
    return 0;
}
