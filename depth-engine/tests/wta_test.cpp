// Disparity selections: the listed values and, on small random volumes, references that keep the
// whole cost curve of each pixel and take the winner's neighbours from it.
#include "Modules/Wta/wta.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>

#include "Modules/Occlusion/kq_occlusion.h"
#include "Modules/Wta/kq_selection.h"
#include "arm_test_support.h"

namespace {

TEST(EquiangularStep, ListedValues)
{
    EXPECT_NEAR(equiangularStep(0.2f, 0.1f, 0.4f), -1.0f / 3.0f, 1e-6f);
    EXPECT_NEAR(equiangularStep(0.4f, 0.1f, 0.2f), 1.0f / 3.0f, 1e-6f);
    EXPECT_EQ(equiangularStep(0.1f, 0.1f, 0.3f), -0.5f);  // equal neighbour
    EXPECT_EQ(equiangularStep(0.3f, 0.1f, 0.1f), 0.5f);
    EXPECT_EQ(equiangularStep(0.0f, 0.1f, 0.05f), 0.0f);     // neither neighbour above
    EXPECT_EQ(equiangularStep(1.0f, 1.00001f, 1.0f), 0.0f);  // differences within the tolerance
    EXPECT_GT(equiangularStep(0.05f, 0.1f, 0.3f), -1.0f);    // a lower neighbour: beyond 0.5
    EXPECT_LT(equiangularStep(0.05f, 0.1f, 0.3f), -0.5f);
    // A winner of cost 100 or more without a lower neighbour: step 0, not unbounded.
    NeighbourTracker<true> t;
    t.meet(150.0f, true, false);
    t.meet(150.5f, false, true);
    EXPECT_EQ(t.step(150.0f), 0.0f);
}

struct WtaVolume {
    static constexpr uint32_t kW = 23, kH = 5;
    CurrentContext context;
    HostVolume host;
    DeviceVolume device;
    int min, max;
    WtaVolume(const HostVolume& v, int minimum)
        : host(v), device(v), min(minimum), max(minimum + int(v.nb) - 1)
    {
    }
    uint32_t pitch() const { return device.pitch(); }
};

HostVolume curveVolume(uint32_t w, uint32_t h, const std::vector<float>& curve)
{
    HostVolume v(w, h, uint32_t(curve.size()));
    for (uint32_t k = 0; k < curve.size(); ++k)
        for (uint32_t y = 0; y < h; ++y)
            for (uint32_t x = 0; x < w; ++x) v.at(x, y, k) = curve[k];
    return v;
}

struct WtaOutputs {
    DevicePlane<float> lr, rl, amb;
    WtaOutputs(uint32_t w, uint32_t h) : lr(w, h), rl(w, h), amb(w, h) {}
};

void runSigma(WtaVolume& v, WtaOutputs& o, float sigma, float ecart)
{
    selectDisparityWtaSigma(v.device.get(), o.lr.get(), o.rl.get(), o.amb.get(), v.host.w, v.host.h,
                            v.pitch(), o.lr.pitchBytes() / 4, o.rl.pitchBytes() / 4,
                            o.amb.pitchBytes() / 4, v.max, v.min, sigma, ecart);
}

TEST(WtaSigma, SingleZeroIsExactAndSharp)
{
    std::vector<float> curve(12, 1.0f);
    curve[5] = 0.0f;
    WtaVolume v(curveVolume(20, 3, curve), 0);
    WtaOutputs o(20, 3);
    runSigma(v, o, 0.1f, 0.1f);
    for (float d : o.lr.download().data) ASSERT_EQ(d, 5.0f);
    for (float a : o.amb.download().data) ASSERT_NEAR(a, 0.0f, 1e-6f);
}

// Flat curve: the left-right map keeps the last disparity exactly with entropy ln nb; the
// right-left map keeps the first considered one and, its lower neighbour missing, adds 0.5.
TEST(WtaSigma, FlatCurves)
{
    WtaVolume v(curveVolume(20, 3, std::vector<float>(8, 0.3f)), 2);
    WtaOutputs o(20, 3);
    runSigma(v, o, 1.0f, 0.5f);
    for (float d : o.lr.download().data) ASSERT_EQ(d, 9.0f);
    for (float a : o.amb.download().data) ASSERT_NEAR(a, std::log(8.0f), 1e-5f);
    const HostImage<float> rl = o.rl.download();
    EXPECT_EQ(rl.at(0, 0), 2.0f);  // no column x - d in the image: the range's minimum
    EXPECT_EQ(rl.at(1, 0), 2.0f);
    EXPECT_EQ(rl.at(2, 0), 2.0f);  // d = 2 only: both neighbours missing, step 0
    EXPECT_EQ(rl.at(3, 0), 2.5f);
    EXPECT_EQ(rl.at(15, 1), 2.5f);
}

// A cost difference of exactly the significance threshold (|c - b|·pre_ecart = 1.64) is
// significant, one just below it is not. Curve {Δ, 0, Δ, Δ}: with Δ at the threshold the
// left-right scan keeps 0 at d = 1 (the later Δ are significantly higher) and the right-left scan
// takes it from the first Δ (significantly lower); both give 1 exactly (equal neighbours). Just
// below the threshold the left-right scan moves on to the last Δ and the right-left scan keeps the
// first one.
TEST(WtaSigma, ADifferenceOfExactlyTheThresholdIsSignificant)
{
    const float ecart = 0.3f;
    const float preEcart = preEcartOf(ecart);
    // The smallest difference whose product with pre_ecart reaches the threshold.
    float delta = kSignificantDifference / preEcart;
    while (delta * preEcart < kSignificantDifference) delta = std::nextafter(delta, 1.0f);
    while (std::nextafter(delta, 0.0f) * preEcart >= kSignificantDifference)
        delta = std::nextafter(delta, 0.0f);
    ASSERT_EQ(delta * preEcart, kSignificantDifference);
    for (const bool atThreshold : {true, false}) {
        SCOPED_TRACE(atThreshold ? "at the threshold" : "just below");
        const float d = atThreshold ? delta : std::nextafter(delta, 0.0f);
        WtaVolume v(curveVolume(20, 2, {d, 0.0f, d, d}), 0);
        WtaOutputs o(20, 2);
        runSigma(v, o, 1.0f, ecart);
        const HostImage<float> lr = o.lr.download(), rl = o.rl.download();
        for (uint32_t y = 0; y < 2; ++y)
            for (uint32_t x = 3; x < 20; ++x) {  // every disparity's column in the image
                if (atThreshold) {
                    ASSERT_EQ(lr.at(x, y), 1.0f) << x;
                    ASSERT_EQ(rl.at(x, y), 1.0f) << x;
                } else {
                    ASSERT_GT(lr.at(x, y), 2.0f) << x;
                    ASSERT_LT(rl.at(x, y), 1.0f) << x;
                }
            }
    }
}

TEST(WtaSigma, AllWeightsUnderflowingGiveTheUniformEntropy)
{
    WtaVolume v(curveVolume(20, 2, {50.0f, 60.0f, 55.0f, 70.0f}), 0);
    WtaOutputs o(20, 2);
    runSigma(v, o, 0.1f, 0.1f);
    for (float a : o.amb.download().data) ASSERT_NEAR(a, std::log(4.0f), 1e-6f);
    // The winner 50 has the missing lower neighbour (100) and 60 above: 0.5·(1 - 10 / 50).
    for (float d : o.lr.download().data) ASSERT_NEAR(d, 0.4f, 1e-6f);
}

TEST(WtaSigma, RandomVolumeMatchesTheReference)
{
    const uint32_t w = 37, h = 6, nb = 9;
    const int min = -3;
    WtaVolume v(randomVolume(w, h, nb, 71, 0.0f, 1.0f), min);
    WtaOutputs o(w, h);
    const float sigma = 0.4f, ecart = 0.02f, pe = 1.0f / (ecart * 1.4142f);
    runSigma(v, o, sigma, ecart);
    const HostImage<float> lr = o.lr.download(), rl = o.rl.download(), amb = o.amb.download();
    for (int y = 0; y < int(h); ++y)
        for (int x = 0; x < int(w); ++x) {
            std::vector<float> c(nb);
            for (uint32_t k = 0; k < nb; ++k) c[k] = v.host.at(x, y, k);
            int win = 0;
            float b = 1e20f;
            double S = 0, T = 0;
            for (int k = 0; k < int(nb); ++k) {
                const double e = std::exp(-double(c[k]) * c[k] / (sigma * sigma));
                S += e, T += e > 0 ? e * std::log(e) : 0;
                if (c[k] < b || std::fabs(c[k] - b) * pe < 1.64f) win = k, b = c[k];
            }
            ASSERT_NEAR(lr.at(x, y), min + win + stepFromCurve(c, win, true), 1e-5f);
            ASSERT_NEAR(amb.at(x, y), std::log(S) - T / S, 1e-4f);
            // Right-left: the curve over the disparities whose left column is in the image.
            std::vector<float> rc;
            int first = 0;
            for (int d = min; d < min + int(nb); ++d)
                if (x - d >= 0 && x - d < int(w)) {
                    if (rc.empty()) first = d;
                    rc.push_back(v.host.at(x - d, y, d - min));
                }
            if (rc.empty()) {
                ASSERT_EQ(rl.at(x, y), float(min));
                continue;
            }
            int rwin = 0;
            float rb = 1e20f;
            for (int i = 0; i < int(rc.size()); ++i)
                if (rc[i] <= rb && std::fabs(rc[i] - rb) * pe >= 1.64f) rwin = i, rb = rc[i];
            ASSERT_NEAR(rl.at(x, y), first + rwin + stepFromCurve(rc, rwin, true), 1e-5f)
                << x << "," << y;
        }
}

// A null ambiguity map is not wanted: the disparity maps are the same bits.
TEST(WtaSigma, WithoutTheAmbiguityTheMapsAreTheSame)
{
    const uint32_t w = 37, h = 6, nb = 9;
    WtaVolume v(randomVolume(w, h, nb, 72, 0.0f, 1.0f), -3);
    WtaOutputs with(w, h), without(w, h);
    runSigma(v, with, 0.4f, 0.02f);
    selectDisparityWtaSigma(v.device.get(), without.lr.get(), without.rl.get(), nullptr, w, h,
                            v.pitch(), without.lr.pitchBytes() / 4, without.rl.pitchBytes() / 4, 0,
                            v.max, v.min, 0.4f, 0.02f);
    ASSERT_EQ(cudaGetLastError(), cudaSuccess);
    EXPECT_EQ(without.lr.download().data, with.lr.download().data);
    EXPECT_EQ(without.rl.download().data, with.rl.download().data);
}

TEST(WtaPlainAndTemporal, RandomVolumeMatchesTheReference)
{
    const uint32_t w = 30, h = 4, nb = 7;
    const int min = 1;
    WtaVolume v(randomVolume(w, h, nb, 72, 0.0f, 3.0f), min);
    WtaOutputs o(w, h);
    selectDisparityWta(v.device.get(), o.lr.get(), o.rl.get(), o.amb.get(), w, h, v.pitch(),
                       o.lr.pitchBytes() / 4, o.rl.pitchBytes() / 4, o.amb.pitchBytes() / 4, v.max,
                       v.min, 0.05f);
    const HostImage<float> amb = o.amb.download();
    HostImage<float> temporal = randomImage<float>(w, h, 73, -1.0f, 9.0f);
    DevicePlane<float> t(w, h), ratio(w, h);
    t.upload(temporal);
    selectDisparityWtaTemporal(v.device.get(), o.lr.get(), o.rl.get(), nullptr, ratio.get(),
                               t.get(), w, h, v.pitch(), o.lr.pitchBytes() / 4,
                               o.rl.pitchBytes() / 4, 0, ratio.pitchBytes() / 4, t.pitchBytes() / 4,
                               v.max, v.min);
    const HostImage<float> lr = o.lr.download(), r = ratio.download();
    for (int y = 0; y < int(h); ++y)
        for (int x = 0; x < int(w); ++x) {
            std::vector<float> c(nb);
            double S = 0, T = 0;
            int win = 0;
            for (uint32_t k = 0; k < nb; ++k) {
                c[k] = v.host.at(x, y, k);
                const double e = std::exp(-double(c[k]));
                S += e, T += e * std::log(e);
                if (c[k] <= c[win]) win = int(k);
            }
            ASSERT_NEAR(amb.at(x, y), std::log(S) - T / S, 1e-4f);
            ASSERT_NEAR(lr.at(x, y), min + win + stepFromCurve(c, win, true), 1e-5f);
            const int t0 = int(std::trunc(temporal.at(x, y) + 0.5f));
            const float cT = t0 >= min && t0 < min + int(nb) ? c[t0 - min] : 1e11f;
            ASSERT_NEAR(r.at(x, y), cT - c[win], 1e-6f * (1 + std::fabs(cT)));
        }
}

TEST(WtaScore, FirstMinimumAndSecondLowestCost)
{
    WtaVolume v(curveVolume(8, 2, {0.5f, 0.2f, 0.2f, 0.9f}), 3);
    DevicePlane<float> d(8, 2), s(8, 2);
    selectLeftRightDisparity(v.device.get(), d.get(), s.get(), 8, 2, v.pitch(), v.pitch() * 2,
                             d.pitchBytes() / 4, s.pitchBytes() / 4, 3, 6, dim3(1, 1), dim3(32, 8));
    for (float x : d.download().data) ASSERT_EQ(x, 4.0f);
    for (float x : s.download().data) ASSERT_EQ(x, 0.0f);

    const HostVolume rnd = randomVolume(25, 7, 5, 74, 0.1f, 1.0f);
    WtaVolume r(rnd, -1);
    DevicePlane<float> rd(25, 7), rs(25, 7);
    selectRightLeftDisparity(r.device.get(), rd.get(), rs.get(), 25, 7, r.pitch(), r.pitch() * 7,
                             rd.pitchBytes() / 4, rs.pitchBytes() / 4, -1, 3, dim3(1, 1),
                             dim3(32, 8));
    const HostImage<float> hd = rd.download(), hs = rs.download();
    for (int y = 0; y < 7; ++y)
        for (int x = 0; x < 25; ++x) {
            float c1 = 1e11f, c2 = 1e11f;
            int win = -1;
            for (int dd = -1; dd <= 3; ++dd) {
                if (x - dd < 0 || x - dd >= 25) continue;
                const float c = rnd.at(x - dd, y, dd + 1);
                if (c < c1)
                    c2 = c1, c1 = c, win = dd;
                else if (c < c2)
                    c2 = c;
            }
            ASSERT_EQ(hd.at(x, y), float(win)) << x;
            ASSERT_NEAR(hs.at(x, y), (c2 - c1) / c2, 1e-6f) << x;
        }
}

// With lambdaDataTerm 0 and every decrease significant the nearest integer of the range wins,
// the lower one on a tie; the parabola refinement of the shared variant then lands on the
// reference itself (a symmetric well).
TEST(CoupledRefine, LambdaZeroGivesTheNearestInteger)
{
    const HostVolume vol = randomVolume(12, 3, 10, 75, 0.0f, 1.0f);
    WtaVolume v(vol, 0);
    HostImage<float> ref(12, 3);
    for (uint32_t x = 0; x < 12; ++x)
        for (uint32_t y = 0; y < 3; ++y) ref.at(x, y) = 0.75f * x - 0.5f + 0.25f * y;
    DevicePlane<float> r(12, 3), out(12, 3);
    r.upload(ref);
    refineDisparityCoupled(v.device.get(), r.get(), out.get(), 12, 3, v.pitch(), r.pitchBytes() / 4,
                           out.pitchBytes() / 4, 0.5f, 0.0f, 3, 9, 0, 1e-6f);
    const HostImage<float> o = out.download();
    for (uint32_t y = 0; y < 3; ++y)
        for (uint32_t x = 0; x < 12; ++x) {
            const float rr = ref.at(x, y);
            const float nearest = std::clamp(std::ceil(rr - 0.5f), 0.0f, 9.0f);
            ASSERT_EQ(o.at(x, y), nearest) << rr;
        }
    refineDisparityCoupledShared(v.device.get(), r.get(), out.get(), 12, 3, v.pitch(),
                                 r.pitchBytes() / 4, out.pitchBytes() / 4, 0.5f, 0.0f, 3, 9, 0,
                                 1e-6f);
    const HostImage<float> s = out.download();
    for (uint32_t y = 0; y < 3; ++y)
        for (uint32_t x = 1; x < 11; ++x)
            if (ref.at(x, y) > 1.0f && ref.at(x, y) < 8.0f) {
                ASSERT_NEAR(s.at(x, y), ref.at(x, y), 0.01f) << x << "," << y;
            }
}

// Where no energy is defined (costs that are not numbers) or the range is empty, the winner
// stays the reference's integer part taken as an index: kMinimumDisparity + trunc(r).
TEST(CoupledRefine, WithoutAnEnergyTheReferenceIsTakenAsTheWinnersIndex)
{
    HostVolume vol = randomVolume(6, 2, 5, 78, 0.0f, 1.0f);
    for (uint32_t k = 0; k < 5; ++k) vol.at(2, 1, k) = std::numeric_limits<float>::quiet_NaN();
    WtaVolume v(vol, -4);
    HostImage<float> ref(6, 2, 2.7f);
    ref.at(3, 0) = -1.5f;
    DevicePlane<float> r(6, 2), out(6, 2);
    r.upload(ref);
    for (bool shared : {false, true}) {
        auto refine = shared ? refineDisparityCoupledShared : refineDisparityCoupled;
        refine(v.device.get(), r.get(), out.get(), 6, 2, v.pitch(), r.pitchBytes() / 4,
               out.pitchBytes() / 4, 0.5f, 1.0f, 2, v.max, v.min, 0.1f);
        EXPECT_EQ(out.download().at(2, 1), -4.0f + 2.0f);
        refine(v.device.get(), r.get(), out.get(), 6, 2, v.pitch(), r.pitchBytes() / 4,
               out.pitchBytes() / 4, 0.5f, 1.0f, 2, -5, -4, 0.1f);  // empty range
        const HostImage<float> o = out.download();
        EXPECT_EQ(o.at(0, 0), -4.0f + 2.0f);
        EXPECT_EQ(o.at(3, 0), -4.0f - 1.0f);
    }
}

TEST(CoupledRefine, RandomVolumeMatchesTheReference)
{
    const uint32_t w = 29, h = 4, nb = 8;
    const int min = -2;
    WtaVolume v(randomVolume(w, h, nb, 76, 0.0f, 2.0f), min);
    const HostImage<float> ref = randomImage<float>(w, h, 77, -3.0f, 7.0f);
    DevicePlane<float> r(w, h), out(w, h);
    r.upload(ref);
    const float coupling = 0.7f, lambda = 1.5f, ecart = 0.05f;
    const int offset = 2;
    refineDisparityCoupled(v.device.get(), r.get(), out.get(), w, h, v.pitch(), r.pitchBytes() / 4,
                           out.pitchBytes() / 4, coupling, lambda, offset, min + nb - 1, min,
                           ecart);
    const HostImage<float> o = out.download();
    const float pc = float(1.0 / (2.0 * coupling)), pe = 1.0f / (ecart * 1.4142f);
    for (int y = 0; y < int(h); ++y)
        for (int x = 0; x < int(w); ++x) {
            float b = 1e10f;
            int win = 0;
            for (int k = 0; k < int(nb); ++k) {
                const float dist =
                    std::min(std::fabs(ref.at(x, y) - float(min + k)), float(offset));
                const float e = lambda * v.host.at(x, y, k) + pc * dist * dist;
                if (e <= b && std::fabs(b - e) * pe >= 1.64f) b = e, win = k;
            }
            ASSERT_EQ(o.at(x, y), float(min + win));
        }
}

}  // namespace

// The weights of the ambiguity: within 1 ulp of expf over the whole range, subnormal results
// included, and the defined ends.
TEST(WtaSigma, WeightsFollowExp)
{
    int worst = 0;
    for (float x = -110.0f; x < 89.0f; x += 0.0137f) {
        const float w = ExponentEntropySums::weightOf(x), e = std::exp(x);
        int32_t a, b;
        std::memcpy(&a, &w, 4);
        std::memcpy(&b, &e, 4);
        worst = std::max(worst, std::abs(a - b));
    }
    EXPECT_LE(worst, 1);
    const float inf = std::numeric_limits<float>::infinity();
    EXPECT_EQ(ExponentEntropySums::weightOf(-104.0f), 0.0f);
    EXPECT_EQ(ExponentEntropySums::weightOf(-inf), 0.0f);
    EXPECT_EQ(ExponentEntropySums::weightOf(89.0f), inf);
    EXPECT_EQ(ExponentEntropySums::weightOf(inf), inf);
    EXPECT_TRUE(std::isnan(ExponentEntropySums::weightOf(std::nanf(""))));
    EXPECT_EQ(ExponentEntropySums::weightOf(-0.0f), 1.0f);
    EXPECT_GT(ExponentEntropySums::weightOf(-103.0f), 0.0f);  // subnormal, not flushed
}
