// Preloaded into the program by startheld: at the start of the pause
// after each generation VORBEL_HOLD_AFTER lists ("0,3,50", rising, as
// startheld writes it),
// the program stops itself by SIGSTOP, its picture of that generation
// drawn, until the harness has read the picture and continues it. A stop
// sent from outside races the 100 ms pause, and a busy machine may give
// the harness no CPU for longer; a program that stops itself is never late.
#include <dlfcn.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>

// The program pauses once before its first generation and once after
// each: the pause after generation n is its sleep n + 1.
static long sleeps = 0;
static const char *held = nullptr;  // the generations still to hold at

static long nextheld()
{
    if (!held || !*held)
        return -1;
    char *end = nullptr;
    long n = std::strtol(held, &end, 10);
    held = *end == ',' ? end + 1 : end;
    return n;
}

extern "C" int usleep(useconds_t us)
{
    using usleepfn = int (*)(useconds_t);
    static auto real = reinterpret_cast<usleepfn>(dlsym(RTLD_NEXT, "usleep"));
    static long next = (held = std::getenv("VORBEL_HOLD_AFTER"), nextheld());
    if (next >= 0 && sleeps == next + 1) {
        raise(SIGSTOP);
        next = nextheld();
    }
    sleeps++;
    return real(us);
}
