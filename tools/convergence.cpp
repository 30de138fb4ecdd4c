// Runs the evolution headless and prints, for every generation, the
// whole-number error of the best and of the tenth child of its ranking:
//   vorbel-convergence [generations]     (default 100000)
// one line "generation best tenth" each, after a header line.
#include <cstdio>
#include <cstdlib>

#include "evolution/breeding.h"
#include "evolution/population.h"
#include "evolution/random.h"
#include "harness/runstart.h"

int main(int argc, char **argv)
{
    long generations = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 100000;
    if (argc > 2 || generations < 1) {
        std::fprintf(stderr, "usage: vorbel-convergence [generations]\n");
        return 2;
    }
    startofrun();
    std::printf("# generation best tenth\n");
    for (long g = 0; g < generations; g++) {
        breedkids();
        rankkids();
        adoptbest();
        std::printf("%ld %lld %lld\n", g, static_cast<long long>(bestones[0].score),
                    static_cast<long long>(bestones[nsurvivors - 1].score));
    }
    return std::fflush(stdout) == 0 ? 0 : 1;
}
