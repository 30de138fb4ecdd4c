// The one pseudo-random stream of a run: a linear congruential generator
// whose 15-bit draws are scaled to [-1, 1) by rrand and to [0, 1) by brrand.
#pragma once

#include <cstdint>

extern std::int64_t randx;  // generator state; 1 until seeded

void srrand(std::uint32_t seed);
float rrand();                         // multiples of 1/16384 in [-1, 1)
float brrand();                        // multiples of 1/32768 in [0, 1)
void rrandbrrand(float *a, float *b);  // *a = rrand(), then *b = brrand()
