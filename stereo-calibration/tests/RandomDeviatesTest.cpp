// The normal-deviate generators against a scripted C library generator: this executable defines
// rand() and srand() itself, so every draw of the library under test comes from the script when
// one is set, and from a plain linear congruential sequence otherwise.
#include <gtest/gtest.h>

#include <cmath>
#include <deque>

#include "RandomDeviates.h"

namespace {

std::deque<int> script;
unsigned state = 1;
int draws = 0;

}  // namespace

extern "C" int rand() noexcept
{
    ++draws;
    if (!script.empty()) {
        const int v = script.front();
        script.pop_front();
        return v;
    }
    state = state * 1103515245u + 12345u;
    return static_cast<int>(state >> 1);
}

extern "C" void srand(unsigned seed) noexcept { state = seed; }

namespace {

constexpr int kMax = 2147483647;

// Leaves the trigonometric generator without a cached deviate.
void drainTrig()
{
    draws = 0;
    randn_trig(0, 1);
    if (draws == 0) return;  // it returned the cached one
    randn_trig(0, 1);        // returns the one the first call cached
}

void drainPolar()
{
    draws = 0;
    randn_notrig(0, 1);
    if (draws != 0) randn_notrig(0, 1);
}

TEST(RandomDeviates, TrigonometricFormDrawsTwiceForTwoDeviates)
{
    drainTrig();
    // u = 1/4, theta = 1/4 turn: rho = sqrt(2 ln 4); sin gives the first deviate, cos (0) the
    // cached second.
    script = {kMax / 4, kMax / 4};
    draws = 0;
    const double rho = std::sqrt(-2.0 * std::log((kMax / 4) / double(kMax)));
    const double theta = (kMax / 4) / double(kMax) * 6.283185307179586;
    EXPECT_NEAR(randn_trig(10.0, 2.0), 10.0 + rho * std::sin(theta) * 2.0, 1e-12);
    EXPECT_EQ(draws, 2);
    EXPECT_NEAR(randn_trig(10.0, 2.0), 10.0 + static_cast<float>(rho * std::cos(theta)) * 2.0,
                1e-12);
    EXPECT_EQ(draws, 2);
    // SampleNormal is the same generator.
    script = {kMax / 4, kMax / 4};
    EXPECT_NEAR(SampleNormal(10.0, 2.0), 10.0 + rho * std::sin(theta) * 2.0, 1e-12);
    EXPECT_EQ(draws, 4);
}

TEST(RandomDeviates, TrigonometricFormDrawsAgainInsteadOfTakingTheLogarithmOfZero)
{
    drainTrig();
    script = {0, 0, kMax / 2, 0};
    draws = 0;
    const double v = randn_trig(0.0, 1.0);
    EXPECT_TRUE(std::isfinite(v));
    EXPECT_EQ(draws, 4);
    // u = 1/2 and theta = 0: the first deviate is rho sin 0 = 0, the cached one rho.
    EXPECT_EQ(v, 0.0);
    EXPECT_NEAR(randn_trig(0.0, 1.0), std::sqrt(2.0 * std::log(2.0)), 1e-6);
}

TEST(RandomDeviates, PolarFormRejectsDrawsOutsideTheUnitDisc)
{
    drainPolar();
    // (1, 1) lies outside the disc; then a just below 0 and b about 1/2.
    const int half = kMax / 2;
    script = {kMax, kMax, half, 3 * (kMax / 4)};
    draws = 0;
    const double v = randn_notrig(0.0, 1.0);
    EXPECT_EQ(draws, 4);
    const double a = 2.0 * half / kMax - 1.0, b = 2.0 * (3 * (kMax / 4)) / kMax - 1.0;
    const double s = a * a + b * b, f = std::sqrt(-2.0 * std::log(s) / s);
    EXPECT_NEAR(v, b * f, 1e-12);
    EXPECT_NEAR(randn_notrig(0.0, 1.0), static_cast<float>(a * f), 1e-12);
}

TEST(RandomDeviates, BothGeneratorsHaveTheAskedMeanAndSpread)
{
    script.clear();
    srand(3);
    for (auto* gen : {&randn_trig, &randn_notrig}) {
        double sum = 0, sum2 = 0;
        const int n = 20000;
        for (int i = 0; i < n; ++i) {
            const double v = gen(5.0, 2.0);
            sum += v;
            sum2 += v * v;
        }
        const double mean = sum / n;
        EXPECT_NEAR(mean, 5.0, 0.05);
        EXPECT_NEAR(std::sqrt(sum2 / n - mean * mean), 2.0, 0.05);
    }
}

TEST(RandomDeviates, RadialDistortionOfAPixel)
{
    Eigen::Vector3d p(320 + 500, 240, 7);
    appliquerDistorsion(p, 500, 500, 320, 240, 0, 0, 0);
    EXPECT_EQ(p, Eigen::Vector3d(820, 240, 7));
    // At normalised radius 1, k1 = 0.1 moves the point out by 10 %.
    appliquerDistorsion(p, 500, 500, 320, 240, 0.1, 0, 0);
    EXPECT_NEAR(p.x(), 320 + 550, 1e-9);
    EXPECT_EQ(p.y(), 240);
    EXPECT_EQ(p.z(), 7);
    // r^2 = 0.5: 1 + 0.1 * 0.5 + 0.02 * 0.25 + 0.01 * 0.125.
    Eigen::Vector3d q(320 + 250, 240 - 250, 0);
    appliquerDistorsion(q, 500, 500, 320, 240, 0.1, 0.02, 0.01);
    const double d = 1 + 0.05 + 0.005 + 0.00125;
    EXPECT_NEAR(q.x(), 320 + 250 * d, 1e-9);
    EXPECT_NEAR(q.y(), 240 - 250 * d, 1e-9);
}

}  // namespace
