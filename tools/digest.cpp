// Runs the evolution headless for N generations (default 1000), checking
// on the way that every child lies in [-300, 300] and that the ranking is
// ordered and names real children, then prints a digest of the target and
// one of the survivors. Builds whose floating point differs print
// different digests; the byte order of the machine does not enter them.
#include <bit>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>

#include "evolution/breeding.h"
#include "evolution/population.h"
#include "evolution/random.h"
#include "harness/runstart.h"

static bool rankingsound()
{
    for (int e = 0; e < nsurvivors; e++) {
        if (bestones[e].kid < 0 || bestones[e].kid >= nkids)
            return false;
        if (e > 0 && bestones[e].score < bestones[e - 1].score)
            return false;
    }
    return true;
}

static bool kidsinrange()
{
    for (auto &kid : kids)
        for (double v : kid)
            if (!(v >= -300.0 && v <= 300.0))
                return false;
    return true;
}

// FNV-1a over the 64 bits of each value, least significant byte first.
constexpr std::uint64_t fnvstart = 14695981039346656037ull;

static std::uint64_t mix(std::uint64_t h, const double (&values)[npoints])
{
    for (double v : values) {
        auto bits = std::bit_cast<std::uint64_t>(v);
        for (int b = 0; b < 8; b++) {
            h ^= (bits >> (8 * b)) & 0xff;
            h *= 1099511628211ull;
        }
    }
    return h;
}

static std::uint64_t survivorsdigest()
{
    std::uint64_t h = fnvstart;
    for (auto &row : survivors)
        h = mix(h, row);
    return h;
}

int main(int argc, char **argv)
{
    long generations = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 1000;
    if (generations < 0) {
        std::fprintf(stderr, "usage: vorbel-digest [generations]\n");
        return 2;
    }
    startofrun();
    std::printf("target: %016" PRIx64 "\n", mix(fnvstart, sinearr));
    for (long g = 0; g < generations; g++) {
        breedkids();
        rankkids();
        if (!kidsinrange() || !rankingsound()) {
            std::fprintf(stderr,
                         "generation %ld: child out of range or ranking unsound\n", g);
            return 1;
        }
        adoptbest();
    }
    std::printf("survivors after %ld generations: %016" PRIx64 "\n", generations,
                survivorsdigest());
    return 0;
}
