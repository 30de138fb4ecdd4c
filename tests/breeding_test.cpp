#include <vector>

#include "evolution/breeding.h"
#include "tests/corestate.h"

using breeding_test = corestate;

// Steps of the generator between two states, found by walking forward.
static long drawsbetween(std::int64_t from, std::int64_t to)
{
    auto s = static_cast<std::uint64_t>(from);
    for (long n = 0; n < 100000; n++) {
        if (s == static_cast<std::uint64_t>(to))
            return n;
        s = s * lcgmul + lcgadd;
    }
    return -1;
}

TEST_F(breeding_test, first_generation_with_seed_78)
{
    initsine();
    initsurvivors();
    std::int64_t before = randx;
    breedkids();
    EXPECT_EQ(drawsbetween(before, randx), 2 * 10000 + 98) << "98 mutated points";
    rankkids();
    std::int64_t want[] = {85, 83, 88, 81, 89, 80, 84, 5, 82, 41};
    for (int e = 0; e < nsurvivors; e++)
        EXPECT_EQ(bestones[e].kid, want[e]) << "rank " << e;
}

// Each point replayed against the model generator: perturbation, test,
// and a mutation from the parent's value only when the test passes.
TEST_F(breeding_test, draw_order_and_values_follow_the_model)
{
    initsine();
    initsurvivors();
    refgen ref{static_cast<std::uint32_t>(randx)};
    breedkids();
    int mutated = 0;
    for (int q = 0; q < nkids; q++) {
        for (int j = 0; j < npoints; j++) {
            double base = survivors[q / nchildren][j];
            double want = base + asrrand(ref.next()) * 5.0;
            if (ref.next() <= 327) {
                want = base + asrrand(ref.next()) * 500.0;
                mutated++;
            }
            want = want > 300.0 ? 300.0 : want < -300.0 ? -300.0 : want;
            ASSERT_EQ(kids[q][j], want) << "child " << q << " point " << j;
        }
    }
    EXPECT_EQ(mutated, 98);
}

// A point mutates exactly when the test draw is at most 327. Whether the
// comparison is < or <= cannot be told here, and need not be: mutrate
// holds 0.0099999998, which no draw k/32768 equals, so both forms make the
// same run. Only a test that sets mutrate to 0 sees the difference.
TEST_F(breeding_test, mutation_threshold)
{
    for (std::int32_t r : {0, 1, 326, 327, 328, 329, 16384, 32767}) {
        randx = stateforr(r, 2);  // the test draw of child 0, point 0
        refgen ref{static_cast<std::uint32_t>(randx)};
        double perturbed = asrrand(ref.next()) * 5.0;
        ref.next();
        double mutatedto = asrrand(ref.next()) * 500.0;
        mutatedto = mutatedto > 300.0 ? 300.0 : mutatedto < -300.0 ? -300.0 : mutatedto;
        breedkids();
        if (r <= 327)
            EXPECT_EQ(kids[0][0], mutatedto) << "r=" << r;
        else
            EXPECT_EQ(kids[0][0], perturbed) << "r=" << r;
    }
}

TEST_F(breeding_test, clamps_to_plus_minus_300)
{
    mutrate = 0.0f;  // perturbation only
    struct {
        double base;
        std::int32_t r;  // perturbation draw
        double want;
    } cases[] = {
        {297.5, 24576, 300.0},   // lands on 300 exactly
        {298.0, 24576, 300.0},   // 300.5
        {-298.0, 8192, -300.0},  // -300.5
        {-295.0, 0, -300.0},     // lands on -300 exactly
        {299.0, 16384, 299.0},   // no offset
        {300.0, 32767, 300.0},   // just above
    };
    for (auto c : cases) {
        survivors[0][0] = c.base;
        randx = stateforr(c.r);
        breedkids();
        EXPECT_EQ(kids[0][0], c.want) << "base " << c.base << " r " << c.r;
    }
}

TEST_F(breeding_test, mutated_points_are_clamped)
{
    initsurvivors();
    initsine();
    for (int g = 0; g < 50; g++) {
        breedkids();
        for (auto &kid : kids)
            for (double v : kid)
                ASSERT_TRUE(v >= -300.0 && v <= 300.0) << v;
        rankkids();
        adoptbest();
    }
}

// Ranking cases: sinearr is zero, so a child's sum is the sum of its
// values' sizes. Children not listed get a sum of 1000.
struct rankcase {
    const char *name;
    std::vector<std::pair<int, double>> sums;  // child, value of its point 0
    std::vector<std::int64_t> kids;            // expected leading ranks
    std::vector<std::int64_t> scores;
    std::vector<std::pair<int, double>> point1;  // child, value of its point 1
};

void PrintTo(const rankcase &c, std::ostream *os)
{
    *os << c.name;
}

class ranking_test : public corestate, public ::testing::WithParamInterface<rankcase> {};

TEST_P(ranking_test, orders_by_whole_number_score_then_child)
{
    for (auto &kid : kids)
        kid[0] = 1000.0;
    for (auto [child, value] : GetParam().sums)
        kids[child][0] = value;
    for (auto [child, value] : GetParam().point1)
        kids[child][1] = value;
    rankkids();
    auto &want = GetParam().kids;
    for (std::size_t e = 0; e < want.size(); e++) {
        EXPECT_EQ(bestones[e].kid, want[e]) << "rank " << e;
        EXPECT_EQ(bestones[e].score, GetParam().scores[e]) << "rank " << e;
    }
    for (int e = 1; e < nsurvivors; e++)
        EXPECT_LE(bestones[e - 1].score, bestones[e].score);
}

INSTANTIATE_TEST_SUITE_P(
    cases, ranking_test,
    ::testing::Values(rankcase{"all_equal",
                               {},
                               {0, 1, 2, 3, 4, 5, 6, 7, 8, 9},
                               {1000, 1000, 1000, 1000, 1000, 1000, 1000, 1000, 1000,
                                1000},
                               {}},
                      rankcase{"equal_whole_part_keeps_child_order",
                               {{20, 50.9}, {30, 50.3}, {40, 49.99}},
                               {40, 20, 30, 0},
                               {49, 50, 50, 1000},
                               {}},
                      rankcase{"below_one_scores_zero_and_later_zero_ranks_after",
                               {{10, 0.5}, {11, 0.0}},
                               {10, 11, 0},
                               {0, 0, 1000},
                               {}},
                      rankcase{"late_children_enter_and_push_out",
                               {{99, 1.0}, {98, 2.0}, {0, 3.0}},
                               {99, 98, 0, 1, 2, 3, 4, 5, 6, 7},
                               {1, 2, 3, 1000, 1000, 1000, 1000, 1000, 1000, 1000},
                               {}},
                      rankcase{"negative_values_count_by_size",
                               {{5, -7.5}, {6, 7.5}, {7, -0.25}},
                               {7, 5, 6, 0},
                               {0, 7, 7, 1000},
                               {}},
                      // Children 20 to 23 are summed together, one in each
                      // of the four sums; each sum lies a ten-millionth
                      // below a whole number and scores the one below it,
                      // so an earlier child with it ranks before a later
                      // one a half below it.
                      rankcase{"sums_just_below_whole_numbers",
                               {{20, 6.9999999},
                                {21, 5.9999999},
                                {22, 4.9999999},
                                {23, 3.9999999},
                                {40, 6.5},
                                {41, 5.5},
                                {42, 4.5},
                                {43, 3.5}},
                               {23, 43, 22, 42, 21, 41, 20, 40, 0},
                               {3, 3, 4, 4, 5, 5, 6, 6, 1000},
                               {}},
                      // ... and a ten-millionth above: each scores its own
                      // whole number, and a later child just below it
                      // ranks before it.
                      rankcase{"sums_just_above_whole_numbers",
                               {{20, 7.0000001},
                                {21, 6.0000001},
                                {22, 5.0000001},
                                {23, 4.0000001},
                                {40, 6.9},
                                {41, 5.9},
                                {42, 4.9},
                                {43, 3.9}},
                               {43, 23, 42, 22, 41, 21, 40, 20, 0},
                               {3, 4, 4, 5, 5, 6, 6, 7, 1000},
                               {}},
                      // A point 3e-7 below its target adds 3e-7, which
                      // lifts child 8 to a score of 5, behind child 9.
                      rankcase{"small_point_difference_decides_the_score",
                               {{8, 5.0}, {9, 4.99}},
                               {9, 8, 0},
                               {4, 5, 1000},
                               {{8, -3e-7}}}),
    [](const auto &p) { return std::string(p.param.name); });

TEST_F(breeding_test, adoption_copies_ranked_children_in_rank_order)
{
    for (int q = 0; q < nkids; q++)
        for (int j = 0; j < npoints; j++)
            kids[q][j] = q * 1000 + j;
    for (int e = 0; e < nsurvivors; e++)
        bestones[e] = {99 - 3 * e, 0};
    adoptbest();
    for (int r = 0; r < nsurvivors; r++)
        for (int j = 0; j < npoints; j++)
            ASSERT_EQ(survivors[r][j], (99 - 3 * r) * 1000 + j);
}
