// What the evolution works on: the target curve, the survivors, the
// children of a generation and their ranking. All of it is static.
#pragma once

#include <cstdint>

constexpr int npoints = 100;                   // samples per curve
constexpr int nsurvivors = 10;                 // parents of a generation
constexpr int nchildren = 10;                  // children per parent
constexpr int nkids = nsurvivors * nchildren;  // children per generation

struct rankentry {
    std::int64_t kid;    // row of kids
    std::int64_t score;  // that child's error, truncated to a whole number
};

extern double sinearr[npoints];                // target curve
extern double survivors[nsurvivors][npoints];  // row r: child ranked r last time
extern double kids[nkids][npoints];            // child c of parent p: row p*10+c
extern rankentry bestones[nsurvivors];         // best first, scores non-decreasing
extern float mutrate;                          // mutation threshold

void initsine();
void initsurvivors();
