// Test helpers for the evolution core: a fixture that puts every piece of
// static state back to its start, and a way to steer the generator.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "evolution/population.h"
#include "evolution/random.h"
#include "harness/runstart.h"

constexpr std::uint64_t lcgmul = 1103515245u;
constexpr std::uint64_t lcgadd = 12345u;

// The generator run backwards one step: a is odd, so it has an inverse
// modulo 2^64 (Newton's iteration doubles the correct bits each round).
inline std::uint64_t stepback(std::uint64_t state)
{
    std::uint64_t inv = lcgmul;
    for (int i = 0; i < 5; i++)
        inv *= 2 - lcgmul * inv;
    return (state - lcgadd) * inv;
}

// A state whose k-th next draw (k = 1 for the very next) has the 15-bit
// value r.
inline std::int64_t stateforr(std::int32_t r, int k = 1)
{
    auto s = static_cast<std::uint64_t>(r) << 16;
    for (int i = 0; i < k; i++)
        s = stepback(s);
    return static_cast<std::int64_t>(s);
}

// An independent model of the draws: 32-bit unsigned state, same recurrence.
struct refgen {
    std::uint32_t state;
    std::int32_t next()
    {
        state = state * 1103515245u + 12345u;
        return static_cast<std::int32_t>((state >> 16) & 0x7FFF);
    }
};

inline double asrrand(std::int32_t r)
{
    return (r - 16384) / 16384.0;
}

class corestate : public ::testing::Test {
  protected:
    void SetUp() override
    {
        seedrun();
        std::memset(sinearr, 0, sizeof sinearr);
        std::memset(survivors, 0, sizeof survivors);
        std::memset(kids, 0, sizeof kids);
        std::memset(bestones, 0, sizeof bestones);
    }
};
