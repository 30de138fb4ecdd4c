/*
 * Checks the sine target and the founders against known values and against a second computation of
 * each. Every test makes its own init call before it looks at a table or at randx. Many
 * comparisons are exact, so a change in rounding or in the order of draws fails them.
 */
#include <cmath>

#include "tests/corestate.h"

using population_test = corestate;

TEST_F(population_test, target_truncates_to_known_values)
{
    initsine();
    struct {
        int j;
        int truncated;
    } cases[] = {{0, 0}, {1, 18}, {25, 300}, {50, 0}, {75, -300}, {99, -18}};
    // The cast drops the fraction towards zero: j=1 gives 18.84, so 18, and j=99 gives -18, not
    // -19.
    for (auto c : cases)
        EXPECT_EQ(static_cast<int>(sinearr[c.j]), c.truncated) << "j=" << c.j;
}

TEST_F(population_test, target_uses_the_shortened_constant)
{
    initsine();
    EXPECT_EQ(sinearr[25], 300.0);
    EXPECT_EQ(sinearr[75], -300.0);
    // With the full 2*pi this would be about -3.7e-14.
    EXPECT_GT(sinearr[50], 1.07e-6);
    EXPECT_LT(sinearr[50], 1.09e-6);
    for (int j = 0; j < npoints; j++) {
        // Divided as float, then widened: 0.01f is not the double 0.01, and the exact comparison
        // would show it.
        double x = static_cast<double>(static_cast<float>(j) / 100.0f);
        ASSERT_EQ(sinearr[j], std::sin(x * 6.2831853) * 300.0) << "j=" << j;
    }
}

TEST_F(population_test, target_makes_no_draws)
{
    initsine();
    EXPECT_EQ(randx, 78);
}

TEST_F(population_test, founders_with_seed_78)
{
    initsurvivors();
    EXPECT_NEAR(survivors[0][0], -251.15, 0.005);
    EXPECT_NEAR(survivors[0][1], -143.43, 0.005);
    EXPECT_NEAR(survivors[0][2], 62.46, 0.005);

    refgen ref{78};
    for (int r = 0; r < nsurvivors; r++)
        for (int j = 0; j < npoints; j++)
            ASSERT_EQ(survivors[r][j], asrrand(ref.next()) * 300.0) << r << "," << j;
    EXPECT_EQ(static_cast<std::uint32_t>(randx), ref.state) << "exactly 1000 draws";
}

TEST_F(population_test, founders_are_multiples_of_300_over_16384)
{
    initsurvivors();
    for (auto &row : survivors) {
        for (double v : row) {
            // Undoes the scaling to recover r - 16384: a draw of 32767 gives 16383, a founder of
            // about 299.98.
            double steps = v * 16384.0 / 300.0;
            ASSERT_EQ(steps, std::floor(steps)) << v;
            ASSERT_GE(steps, -16384.0);
            ASSERT_LE(steps, 16383.0) << "no founder reaches +300";
        }
    }
}
