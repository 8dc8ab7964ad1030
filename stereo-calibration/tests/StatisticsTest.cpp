/*
 * Tests the numeric helpers: in-place k-th smallest selection, random drawing of three distinct
 * indices and the angle between two lines. It also checks the ring accumulator in each statistic
 * mode and the pause, resume and lap behaviour of the stopwatch. Each function's precondition
 * assertions are checked through death tests. The accumulator cases give the expected result after
 * each added value, including NaN and infinities for the robust mean.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <thread>
#include <vector>

#include "Accumulateur.h"
#include "Chrono.h"
#include "MathUtils.h"

namespace {

TEST(Select, KthSmallestInPlace)
{
    struct Case {
        int k;
        std::vector<double> values;
        double expected;
    };
    const Case cases[] = {
        {1, {3, 1, 2}, 2},
        {2, {4, 3, 2, 1}, 3},
        {0, {7}, 7},
        {1, {5, 1}, 5},
        {4, {9, 8, 7, 6, 5, 4, 3, 2, 1}, 5},
        {3, {2, 2, 2, 1, 1, 1, 3}, 2},
    };
    for (const Case& c : cases) {
        std::vector<double> a = c.values;
        // k is zero-based, so {5, 1} with k = 1 gives 5, and the array is reordered in place.
        EXPECT_DOUBLE_EQ(select(c.k, static_cast<int>(a.size()), a.data()), c.expected);
    }
}

TEST(SelectDeathTest, RangeIsChecked)
{
    double a[2] = {1, 2};
    EXPECT_DEATH(select(2, 2, a), "Assertion `n > 0 && k >= 0 && k < n'");
    // Both k past the end and an empty array fail the precondition.
    EXPECT_DEATH(select(0, 0, a), "Assertion `n > 0");
}

TEST(Tirage3Indices, ThreeDifferentIndicesInRange)
{
    // With n = 3 the three distinct indices must be a permutation of 0, 1, 2 in every trial.
    for (int trial = 0; trial < 200; ++trial) {
        int out[3];
        Tirage3Indices(3, out);
        EXPECT_NE(out[0], out[1]);
        EXPECT_NE(out[0], out[2]);
        EXPECT_NE(out[1], out[2]);
        for (int v : out) {
            EXPECT_GE(v, 0);
            EXPECT_LT(v, 3);
        }
    }
    int out[3];
    EXPECT_DEATH(Tirage3Indices(2, out), "Assertion `n >= 3'");
}

TEST(AngularDeviation, AngleBetweenLines)
{
    EXPECT_NEAR(angularDeviation({1, 0, 0}, {0, 2, 0}), M_PI / 2, 1e-12);
    EXPECT_DOUBLE_EQ(angularDeviation({1, 2, 3}, {2, 4, 6}), 0.0);
    // Lines have no direction, so opposite vectors give 0 rather than pi; a zero vector gives NaN.
    EXPECT_NEAR(angularDeviation({1, 0, 0}, {-1, 0, 0}), 0.0, 1e-12);
    EXPECT_NEAR(angularDeviation({1, 0, 0}, {1, 1, 0}), M_PI / 4, 1e-12);
    EXPECT_TRUE(std::isnan(angularDeviation({0, 0, 0}, {1, 0, 0})));
}

struct ModeCase {
    int mode;
    int capacity;
    std::vector<double> values;
    std::vector<double> results;
};

TEST(Accumulateur, ModesGiveTheirStatistic)
{
    // Mode 0 is the mean of the ring: after 2, 3, 4 it is 3. Mode 1 is the median, taking the
    // upper value of two (5 for 5, 1). Mode 2 drops 100 from 1, 1, 1, 100. An unknown mode such as
    // 7 returns 0.
    const ModeCase cases[] = {
        {0, 3, {1, 2, 3, 4}, {1, 1.5, 2, 3}},
        {1, 10, {5, 1, 3}, {5, 5, 3}},
        {2, 10, {1, 1, 1, 100}, {1, 1, 1, 1}},
        {2, 10, {4, 6}, {4, 5}},
        {7, 10, {4, 6}, {0, 0}},
        // The ring keeps the last three values: 3, 100, 100 after five additions.
        {1, 3, {1, 2, 3, 100, 100}, {1, 2, 2, 3, 100}},
    };
    for (const ModeCase& c : cases) {
        Accumulateur acc(c.capacity);
        acc.setMode(c.mode);
        for (std::size_t k = 0; k < c.values.size(); ++k)
            EXPECT_DOUBLE_EQ(acc.addValue(c.values[k]), c.results[k])
                << "mode " << c.mode << " value " << k;
    }
}

TEST(Accumulateur, RobustMeanDropsOutliersAndResetStartsAgain)
{
    Accumulateur acc(5);
    acc.setMode(2);
    for (double v : {10.0, 10.2, 9.8, 10.1}) acc.addValue(v);
    // Median 10.1, MAD 0.1 (deviations 0.1, 0.1, 0.3, 0), band 0.14926: 10, 10.2, 10.1 kept.
    EXPECT_NEAR(acc.addValue(50.0), (10.0 + 10.2 + 10.1) / 3, 1e-12);
    // reset empties the ring, so the next value is the only one counted.
    acc.reset();
    EXPECT_EQ(acc.getCount(), 0);
    EXPECT_DOUBLE_EQ(acc.addValue(2.0), 2.0);
}

// The robust mean leaves NaN and infinities out; with nothing finite stored it is the median of
// all the values, as in mode 1.
TEST(Accumulateur, RobustMeanLeavesNonFiniteValuesOut)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const ModeCase cases[] = {
        {2, 10, {1, nan, 1, 1}, {1, 1, 1, 1}},
        {2, 10, {4, inf, 6, nan, 5}, {4, 4, 5, 5, 5}},
        {2, 10, {nan, 3}, {nan, 3}},
        {2, 10, {inf, -inf, inf}, {inf, inf, inf}},
        // Once the ring holds only non-finite values again, the median of them.
        {2, 2, {7, -inf, -inf}, {7, 7, -inf}},
    };
    for (const ModeCase& c : cases) {
        Accumulateur acc(c.capacity);
        acc.setMode(c.mode);
        for (std::size_t k = 0; k < c.values.size(); ++k) {
            const double r = acc.addValue(c.values[k]);
            // NaN never compares equal, so expected NaN results are checked with isnan.
            if (std::isnan(c.results[k]))
                EXPECT_TRUE(std::isnan(r)) << "value " << k << ": " << r;
            else
                EXPECT_EQ(r, c.results[k]) << "value " << k;
        }
    }
}

TEST(AccumulateurDeathTest, CapacityMustBePositive)
{
    // A capacity of zero fails the constructor's assertion.
    EXPECT_DEATH(Accumulateur(0), "Assertion `capacity > 0'");
}

void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

TEST(Chrono, PauseResumeAndLaps)
{
    Chrono c;
    // start on a fresh stopwatch returns 0.
    EXPECT_FLOAT_EQ(c.start(), 0.0f);
    sleepMs(20);
    EXPECT_GE(c.elapsed(), 20.0f);
    const float frozen = c.stop();
    EXPECT_GE(frozen, 20.0f);
    // Once stopped, stop, lap and elapsed all return the frozen time, even after 200 ms more.
    EXPECT_FLOAT_EQ(c.stop(), frozen);
    EXPECT_FLOAT_EQ(c.lap(), frozen);
    sleepMs(200);
    EXPECT_FLOAT_EQ(c.elapsed(), frozen);
    // Restarting a stopped stopwatch returns the time accumulated so far and resumes counting from
    // it.
    const float resumed = c.start();
    EXPECT_GE(resumed, frozen);
    EXPECT_LT(resumed, frozen + 150.0f);
    // start() on a running stopwatch does not reset it.
    EXPECT_FLOAT_EQ(c.start(), 0.0f);
    EXPECT_GE(c.elapsed(), resumed);
    // reset returns 0 and restarts the count, so elapsed falls below the earlier frozen value.
    EXPECT_EQ(c.reset(), 0);
    EXPECT_LT(c.elapsed(), frozen);
    EXPECT_GE(c.lap(), 0.0f);
    EXPECT_GE(chrono.elapsed(), 0.0f);
}

}  // namespace
