#include "evolution/population.h"

#include <cmath>

#include "evolution/random.h"

double sinearr[npoints];
double survivors[nsurvivors][npoints];
double kids[nkids][npoints];
rankentry bestones[nsurvivors];
float mutrate;

// The shortened constant is part of the target: it makes sinearr[50]
// slightly positive instead of zero.
constexpr double twopi = 6.2831853;

// One period, amplitude 300. Every step is rounded to its own type before
// the next: x87 may keep a constant or a product in extended precision
// (C++ allows it, and GCC does so from 13 on), and the target would then
// depend on the compiler. A cast or a store to double always rounds.
void initsine()
{
    for (int j = 0; j < npoints; j++) {
        // x is single precision: on x87 only a store to memory rounds it there.
        volatile float x = static_cast<float>(j) / 100.0f;
        volatile double angle = static_cast<double>(x) * twopi;
        sinearr[j] = std::sin(angle);
        sinearr[j] *= 300.0;
    }
}

// The founders are the first draws of a run, row by row.
void initsurvivors()
{
    for (auto &row : survivors)
        for (double &point : row)
            point = static_cast<double>(rrand()) * 300.0;
}
