#include "evolution/population.h"

#include <cmath>

#include "evolution/random.h"

double sinearr[npoints];
double survivors[nsurvivors][npoints];
double kids[nkids][npoints];
rankentry bestones[nsurvivors];
float mutrate;

// One period, amplitude 300. The shortened constant is part of the
// target: it makes sinearr[50] slightly positive instead of zero.
void initsine()
{
    for (int j = 0; j < npoints; j++) {
        // x is single precision: on x87 only a store to memory rounds it there.
        volatile float x = static_cast<float>(j) / 100.0f;
        sinearr[j] = std::sin(static_cast<double>(x) * 6.2831853);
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
