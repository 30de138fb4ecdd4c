#include "tests/corestate.h"

using random_test = corestate;

TEST_F(random_test, seed_zero_first_draw_is_zero)
{
    srrand(0);
    EXPECT_EQ(rrand(), -1.0f);
    srrand(0);
    EXPECT_EQ(brrand(), 0.0f);
}

TEST_F(random_test, seed_is_zero_extended)
{
    srrand(0xFFFFFFFFu);
    EXPECT_EQ(randx, std::int64_t{0xFFFFFFFF});
}

// Every 15-bit draw, through both read-outs: exact, in range, never the
// open end of the interval.
TEST_F(random_test, every_draw_scales_exactly)
{
    for (std::int32_t r = 0; r <= 32767; r++) {
        randx = stateforr(r);
        float a = rrand();
        randx = stateforr(r);
        float b = brrand();
        ASSERT_EQ(a, static_cast<float>((r - 16384) / 16384.0)) << "r=" << r;
        ASSERT_EQ(b, static_cast<float>(r / 32768.0)) << "r=" << r;
        ASSERT_EQ(static_cast<double>(a), asrrand(r)) << "r=" << r;
        ASSERT_EQ(static_cast<double>(b), r / 32768.0) << "r=" << r;
    }
    randx = stateforr(32767);
    EXPECT_EQ(rrand(), 1.0f - 1.0f / 16384);
    randx = stateforr(32767);
    EXPECT_EQ(brrand(), 1.0f - 1.0f / 32768);
}

// The 64-bit state must give the same draws as a 32-bit one would, over a
// long stretch and across the signed wrap of the state.
TEST_F(random_test, matches_32_bit_generator)
{
    refgen ref{78};
    bool wrapped = false;
    for (int i = 0; i < 200000; i++) {
        std::int32_t r = ref.next();
        float v = (i % 3 == 0) ? brrand() : rrand();
        double want = (i % 3 == 0) ? r / 32768.0 : asrrand(r);
        ASSERT_EQ(static_cast<double>(v), want) << "draw " << i;
        wrapped = wrapped || randx < 0;
    }
    EXPECT_TRUE(wrapped) << "the state should have gone negative on the way";
}

// Which read-out takes a draw changes only that draw's scaling.
TEST_F(random_test, readouts_share_one_stream)
{
    srrand(5);
    float a1 = rrand(), a2 = rrand(), a3 = brrand();
    srrand(5);
    float b1 = rrand(), b2 = brrand(), b3 = brrand();
    EXPECT_EQ(a1, b1);
    EXPECT_EQ(static_cast<double>(b2), (static_cast<double>(a2) + 1.0) / 2.0);
    EXPECT_EQ(a3, b3);
}

TEST_F(random_test, pair_equals_rrand_then_brrand)
{
    for (std::uint32_t seed : {0u, 1u, 78u, 0x7FFFFFFFu, 0xFFFFFFFFu}) {
        srrand(seed);
        float a = rrand(), b = brrand();
        std::int64_t after = randx;
        srrand(seed);
        float pa, pb;
        rrandbrrand(&pa, &pb);
        EXPECT_EQ(pa, a) << seed;
        EXPECT_EQ(pb, b) << seed;
        EXPECT_EQ(randx, after) << seed;
    }
}
