// The windowed program over longer runs: no heap allocation per generation
// from its own code, and no growth of its memory or of its resources in
// the X server from the first minute to the second.
#include "tests/xfixture.h"

#include "harness/scratch.h"

#include <X11/Xlib.h>
#include <X11/extensions/XRes.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "tests/malloccount.h"

using namespace std::chrono_literals;

// Two tests compare a running program with itself: counts taken at one point of the run are
// subtracted from, or matched with, those at a later one, so what start-up costs does not matter.
// The first reads allocation counts from a file that it maps and the preloaded counter fills; the
// second samples resident memory and X resources. Both start the run with a click and keep pace
// with it by reading its console lines.
class soak_test : public xprogram {
  protected:
    // Lines before the wanted one are read and dropped, so successive calls must ask for rising
    // generations, as 10 and then 40.
    void readuntil(int generation)
    {
        std::string line;
        do
            ASSERT_TRUE(readline(prog, line, onitsway)) << "no generation " << generation;
        while (line != consoleline(generation));
    }
};

// Sums the server's counts over all resource types of the client that owns w; -1 means that a
// query failed or no client matched.
static long serverresources(Display *d, Window w)
{
    int n = 0;
    XResClient *clients = nullptr;
    if (!XResQueryClients(d, &n, &clients))
        return -1;
    long total = -1;
    for (int i = 0; i < n; i++) {
        // An X id is its client's base plus bits within the mask: with base 0x400000 and mask
        // 0x1fffff, window 0x40000b gives 0x400000 and matches.
        if ((w & ~clients[i].resource_mask) != clients[i].resource_base)
            continue;
        int ntypes = 0;
        XResType *types = nullptr;
        if (XResQueryClientResources(d, clients[i].resource_base, &ntypes, &types)) {
            total = 0;
            for (int t = 0; t < ntypes; t++)
                total += types[t].count;
            XFree(types);
        }
    }
    XFree(clients);
    return total;
}

TEST_F(soak_test, no_allocation_per_generation)
{
    scratchdir scratch;
    std::string path = scratch.file("allocs");
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    // The file needs its full size first: touching a mapped page beyond its end raises SIGBUS.
    ASSERT_EQ(ftruncate(fd, sizeof(alloccounts)), 0);
    auto *counts = static_cast<alloccounts *>(
        mmap(nullptr, sizeof(alloccounts), PROT_READ, MAP_SHARED, fd, 0));
    // The mapping outlives the descriptor.
    close(fd);
    ASSERT_NE(counts, MAP_FAILED);

    // Set only around the start, so that the program inherits them and later children of the test
    // do not.
    setenv("LD_PRELOAD", MALLOCCOUNT_LIBRARY, 1);
    setenv("VORBEL_ALLOCCOUNT", path.c_str(), 1);
    prog = startvorbel(server.name);
    unsetenv("LD_PRELOAD");
    unsetenv("VORBEL_ALLOCCOUNT");
    Window shell = findvorbel(d, onitsway, prog.pid);
    ASSERT_NE(shell, 0u);
    click(d, drawingarea(d, shell));

    readuntil(10);
    alloccounts at10 = *counts;
    readuntil(40);
    alloccounts at40 = *counts;
    long total = 0;
    for (int k = 0; k < nallockinds; k++) {
        long n = at40.calls[k] - at10.calls[k];
        std::printf("allocations over generations 10 to 40 by %s: %ld\n",
                    allockindnames[k], n);
        total += n;
    }
    EXPECT_EQ(at40.calls[alloc_project] - at10.calls[alloc_project], 0);
    // About 6,000 requests a generation: the X library's sequence-number
    // round trip every 65,536 of them comes three times in 30 generations,
    // with a few blocks for its reply each time.
    EXPECT_LE(total, 20) << "allocations grow with the generations";
    // Without this, a counter that never loaded would pass with zeros throughout.
    EXPECT_GT(at10.calls[alloc_x11] + at10.calls[alloc_toolkit], 0)
        << "the counter counted nothing";
    munmap(counts, sizeof(alloccounts));
}

TEST_F(soak_test, two_minutes_without_growth)
{
    Window shell = start();
    click(d, area(shell));
    auto began = std::chrono::steady_clock::now();
    std::string line;
    auto runfor = [&](std::chrono::seconds t) {
        while (std::chrono::steady_clock::now() - began < t)
            ASSERT_TRUE(readline(prog, line, onitsway)) << "the run stopped";
    };
    runfor(60s);
    long rss1 = residentkb(prog.pid), res1 = serverresources(d, shell);
    std::string line1 = line;
    // Both limits count from the click, so this runs about 61 s more, not 121.
    runfor(121s);
    long rss2 = residentkb(prog.pid), res2 = serverresources(d, shell);
    std::printf("after 1 minute (%s): resident %ld kB, %ld X resources\n", line1.c_str(),
                rss1, res1);
    std::printf("after 2 minutes (%s): resident %ld kB, %ld X resources\n", line.c_str(),
                rss2, res2);
    // Two failed queries, -1 each, would otherwise compare equal below.
    ASSERT_GT(res1, 0);
    EXPECT_EQ(res2, res1);
    EXPECT_LE(rss2 - rss1, 16) << "resident memory grew";
}
