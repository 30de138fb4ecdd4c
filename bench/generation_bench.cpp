// One generation of the core, breeding then ranking, from the state a run
// starts with.
#include <benchmark/benchmark.h>

#include "evolution/breeding.h"
#include "evolution/population.h"
#include "evolution/random.h"
#include "harness/runstart.h"

// The state a run starts from: seeded, target and founders made.
static void startstate()
{
    startofrun();
}

static void generation(benchmark::State &state)
{
    startstate();
    for (auto _ : state) {
        breedkids();
        rankkids();
        benchmark::DoNotOptimize(bestones);
    }
}
BENCHMARK(generation)->Unit(benchmark::kMicrosecond);

// The two halves on their own, to see where a generation's time goes.
static void breeding(benchmark::State &state)
{
    startstate();
    for (auto _ : state) {
        breedkids();
        benchmark::DoNotOptimize(kids);
    }
}
BENCHMARK(breeding)->Unit(benchmark::kMicrosecond);

static void ranking(benchmark::State &state)
{
    startstate();
    breedkids();
    for (auto _ : state) {
        rankkids();
        benchmark::DoNotOptimize(bestones);
    }
}
BENCHMARK(ranking)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
