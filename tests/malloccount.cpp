// Preloaded into the program under test: counts calls of malloc, calloc
// and realloc by the object file of their caller, in a shared file named
// by VORBEL_ALLOCCOUNT that the test reads while the program runs.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "tests/malloccount.h"

// Each wrapper passes its return address to count(), then lets glibc's own entry point do the
// allocation. count() finds the object file holding that address and adds one to its kind's slot
// in the shared mapping. Until the constructor has made that mapping, or if it fails, calls go
// through uncounted.
extern "C" void *__libc_malloc(std::size_t);
extern "C" void *__libc_calloc(std::size_t, std::size_t);
extern "C" void *__libc_realloc(void *, std::size_t);

static alloccounts *counts;  // in the shared file, once mapped
// Stops endless recursion should dladdr itself allocate; per thread, so other threads still count
// meanwhile.
static thread_local bool inside;

__attribute__((constructor)) static void mapcounts()
{
    const char *path = std::getenv("VORBEL_ALLOCCOUNT");
    if (!path)
        return;
    int fd = open(path, O_RDWR | O_CREAT, 0600);
    // A new file is empty, and touching a mapped page past its end would raise SIGBUS.
    if (fd < 0 || ftruncate(fd, sizeof(alloccounts)) != 0)
        return;
    void *p =
        mmap(nullptr, sizeof(alloccounts), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (p != MAP_FAILED)
        counts = static_cast<alloccounts *>(p);
}

static int callerkind(void *caller)
{
    Dl_info info;
    if (!dladdr(caller, &info) || !info.dli_fname)
        return alloc_other;
    const char *name = std::strrchr(info.dli_fname, '/');
    name = name ? name + 1 : info.dli_fname;
    // The dot matters: libX11.so.6 matches, libX11-xcb.so.1 falls through to alloc_other.
    if (std::strncmp(name, "libX11.", 7) == 0)
        return alloc_x11;
    if (std::strncmp(name, "libxcb", 6) == 0)
        return alloc_xcb;
    if (std::strncmp(name, "libXt.", 6) == 0 || std::strncmp(name, "libXm.", 6) == 0)
        return alloc_toolkit;
    if (std::strncmp(name, "libc.", 5) == 0)
        return alloc_libc;
    if (std::strncmp(name, "vorbel", 6) == 0 || info.dli_fname[0] == '\0')
        return alloc_project;
    return alloc_other;
}

static void count(void *caller)
{
    if (!counts || inside)
        return;
    inside = true;
    // Atomic because threads may add at once; relaxed because the counters order no other data.
    __atomic_add_fetch(&counts->calls[callerkind(caller)], 1, __ATOMIC_RELAXED);
    inside = false;
}

extern "C" void *malloc(std::size_t n)
{
    // Taken here, since inside count() it would point into this library.
    count(__builtin_return_address(0));
    return __libc_malloc(n);
}

extern "C" void *calloc(std::size_t n, std::size_t m)
{
    count(__builtin_return_address(0));
    return __libc_calloc(n, m);
}

extern "C" void *realloc(void *p, std::size_t n)
{
    count(__builtin_return_address(0));
    return __libc_realloc(p, n);
}
