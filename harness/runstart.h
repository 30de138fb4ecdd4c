// The start of the seed-78 run as the program makes it, for the tests,
// tools and benchmark that replay it without a window: the seed and the
// mutation threshold, then the target and the founders, the run's first
// draws. main.cpp keeps its own start-up, with the toolkit in between.
#pragma once

#include "evolution/population.h"
#include "evolution/random.h"

inline void seedrun()
{
    srrand(78);
    mutrate = 0.01f;
}

inline void startofrun()
{
    seedrun();
    initsine();
    initsurvivors();
}
