// Preloaded into the program under test: logs every usleep, with its
// argument, and every flush of standard output, in the order they happen,
// to the file named by VORBEL_SLEEPLOG.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

static int logfd = -1;

__attribute__((constructor)) static void openlog()
{
    if (const char *path = std::getenv("VORBEL_SLEEPLOG"))
        logfd = open(path, O_WRONLY | O_CREAT | O_APPEND, 0600);
}

static void record(const char *text, int n)
{
    if (logfd >= 0 && write(logfd, text, static_cast<std::size_t>(n)) != n)
        _exit(99);  // a lost record would pass for a missing call
}

extern "C" int usleep(useconds_t us)
{
    using usleepfn = int (*)(useconds_t);
    static auto real = reinterpret_cast<usleepfn>(dlsym(RTLD_NEXT, "usleep"));
    char text[32];
    record(text, std::snprintf(text, sizeof text, "usleep %u\n", us));
    return real(us);
}

extern "C" int fflush(FILE *f)
{
    using fflushfn = int (*)(FILE *);
    static auto real = reinterpret_cast<fflushfn>(dlsym(RTLD_NEXT, "fflush"));
    if (f == stdout)
        record("stdout\n", 7);
    return real(f);
}
