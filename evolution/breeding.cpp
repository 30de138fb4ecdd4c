#include "evolution/breeding.h"

#include "evolution/population.h"
#include "evolution/random.h"

constexpr double maxvalue = 300.0;           // clamp of a bred point
constexpr std::int64_t noscore = 999999999;  // above any sum (600 a point at most)

// Draw order per point: perturbation, mutation test, and a mutation
// only when the test passes. Changing it changes the whole run.
void breedkids()
{
    for (int p = 0; p < nsurvivors; p++) {
        for (int c = 0; c < nchildren; c++) {
            double *kid = kids[p * nchildren + c];
            for (int j = 0; j < npoints; j++) {
                double base = survivors[p][j];
                float perturb, test;
                rrandbrrand(&perturb, &test);
                kid[j] = base + static_cast<double>(perturb) * 5.0;
                if (test < mutrate)
                    kid[j] = base + static_cast<double>(rrand()) * 500.0;
                if (kid[j] > maxvalue)
                    kid[j] = maxvalue;
                if (kid[j] < -maxvalue)
                    kid[j] = -maxvalue;
            }
        }
    }
}

static double absdiff(double target, double value)
{
    double d = target - value;
    if (d < 0.0)
        d = -d;
    return d;
}

// A child enters before the first entry whose score exceeds its sum, so
// among equal whole-number scores the earlier child stays ahead.
void rankkids()
{
    // Four children at a time: each sum still runs over j in order, but
    // four chains of additions overlap instead of waiting on each other.
    double sums[nkids];
    static_assert(nkids % 4 == 0);
    for (int i = 0; i < nkids; i += 4) {
        double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
        for (int j = 0; j < npoints; j++) {
            s0 += absdiff(sinearr[j], kids[i][j]);
            s1 += absdiff(sinearr[j], kids[i + 1][j]);
            s2 += absdiff(sinearr[j], kids[i + 2][j]);
            s3 += absdiff(sinearr[j], kids[i + 3][j]);
        }
        sums[i] = s0;
        sums[i + 1] = s1;
        sums[i + 2] = s2;
        sums[i + 3] = s3;
    }

    for (auto &entry : bestones)
        entry = {0, noscore};
    for (int i = 0; i < nkids; i++) {
        for (int e = 0; e < nsurvivors; e++) {
            if (static_cast<double>(bestones[e].score) > sums[i]) {
                for (int k = nsurvivors - 1; k > e; k--)
                    bestones[k] = bestones[k - 1];
                bestones[e] = {i, static_cast<std::int64_t>(sums[i])};
                break;
            }
        }
    }
}

void adoptpoint(int rank, int j)
{
    auto n = static_cast<int>(bestones[rank].kid);
    survivors[rank][j] = kids[n][j];
}

void adoptbest()
{
    for (int r = 0; r < nsurvivors; r++)
        for (int j = 0; j < npoints; j++)
            adoptpoint(r, j);
}
