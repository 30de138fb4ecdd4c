#include "evolution/random.h"

std::int64_t randx = 1;

constexpr std::uint64_t mul = 1103515245u;
constexpr std::uint64_t add = 12345u;
constexpr std::uint64_t mul2 = mul * mul;  // two steps at once
constexpr std::uint64_t add2 = add * mul + add;

void srrand(std::uint32_t seed)
{
    randx = seed;
}

// The 15-bit draw of a state: bits 16 to 30, 0..32767.
static std::int32_t drawof(std::uint64_t state)
{
    return static_cast<std::int32_t>((state >> 16) & 0x7FFF);
}

// Both scalings are exact, (r - 16384) / 16384 and r / 32768: every
// operand is a small integer or a power of two, so single precision gives
// the same values as a detour through double would.
static float scalerrand(std::int32_t r)
{
    return static_cast<float>(r - 16384) / 16384.0f;
}

static float scalebrrand(std::int32_t r)
{
    return static_cast<float>(r) / 32768.0f;
}

// The state wraps modulo 2^64, so it is stepped unsigned.
static std::uint64_t step()
{
    auto u = static_cast<std::uint64_t>(randx) * mul + add;
    randx = static_cast<std::int64_t>(u);
    return u;
}

float rrand()
{
    return scalerrand(drawof(step()));
}

float brrand()
{
    return scalebrrand(drawof(step()));
}

// Breeding's draws form one long chain of multiplications. Taking both
// following states straight from the current one halves its length.
void rrandbrrand(float *a, float *b)
{
    auto u = static_cast<std::uint64_t>(randx);
    std::uint64_t first = u * mul + add;
    std::uint64_t second = u * mul2 + add2;
    randx = static_cast<std::int64_t>(second);
    *a = scalerrand(drawof(first));
    *b = scalebrrand(drawof(second));
}
