// Occlusion stages against naive oracles: cross check, warping constraint and the three fillers.
#include "Modules/Occlusion/occlusion.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <random>
#include <vector>

#include "Modules/Occlusion/kq_occlusion.h"
#include "depth_test_support.h"
#include "kq_depthcommon.h"
#include "stage_test_support.h"

namespace {

// ---- Oracles --------------------------------------------------------------------------------

void crossCheckOracle(const Map& lr, const Map& rl, float threshold, Map& lrOcc, Map& rlOcc)
{
    const int w = lr.width;
    lrOcc = Map(lr.width, lr.height);
    rlOcc = Map(lr.width, lr.height);
    for (uint32_t y = 0; y < lr.height; ++y)
        for (int x = 0; x < w; ++x) {
            const float d = lr.at(x, y);
            const int xr = int(std::trunc(float(x) + d + 0.5f));
            const float other = xr >= 0 && xr < w ? rl.at(xr, y) : 255.0f;
            lrOcc.at(x, y) = std::fabs(d - other) > threshold ? kOccluded : kOcclusionValid;
            const float e = rl.at(x, y);
            const int xl = int(std::trunc(float(x) - e));
            const float back = xl >= 0 && xl < w ? lr.at(xl, y) : 255.0f;
            rlOcc.at(x, y) = std::fabs(back - e) > threshold ? kOccluded : kOcclusionValid;
        }
}

// Whole-numbered disparities only: the hit count of a target is then exact.
Map warpingOracle(const Map& d, float threshold, bool init, const Map& previous)
{
    const int w = d.width;
    Map count(d.width, d.height, 0.0f);
    HostImage<int32_t> key(d.width, d.height, INT_MAX);
    auto keyOf = [](float v) {
        const float a = std::fabs(v);
        int32_t k;
        std::memcpy(&k, &a, 4);
        return k;
    };
    for (uint32_t y = 0; y < d.height; ++y)
        for (int x = 0; x < w; ++x) {
            const int xt = int(std::trunc(float(x) + d.at(x, y) + 0.5f));
            if (xt < 0 || xt >= w) continue;
            count.at(xt, y) += 1.0f;
            key.at(xt, y) = std::min(key.at(xt, y), keyOf(d.at(x, y)));
        }
    Map out = previous;
    for (uint32_t y = 0; y < d.height; ++y)
        for (int x = 0; x < w; ++x) {
            const int xt = int(std::trunc(float(x) + d.at(x, y) + 0.5f));
            if (xt < 0 || xt >= w) {
                if (init) out.at(x, y) = kOccluded;
                continue;
            }
            const float c = count.at(xt, y);
            const bool near = std::fabs(c - threshold) <= 0.0001f * std::fabs(c) ||
                              std::fabs(c - threshold) <= 0.0001f * std::fabs(threshold);
            const bool occluded = c >= threshold && !near && key.at(xt, y) != keyOf(d.at(x, y));
            out.at(x, y) = occluded ? kOccluded : kOcclusionValid;
        }
    return out;
}

struct Neighbours {
    float left, right;
    int leftAt, rightAt;  // -1: none
};

// Nearest valid values of s around i along a line (s = disparity + occlusion).
Neighbours nearestValid(const std::vector<float>& s, int i)
{
    Neighbours n{kFillEmpty, kFillEmpty, -1, -1};
    for (int j = i; j >= 0; --j)
        if (s[j] < 25000.0f) {
            n.left = s[j];
            n.leftAt = j;
            break;
        }
    for (int k = i; k < int(s.size()); ++k)
        if (s[k] < 25000.0f) {
            n.right = s[k];
            n.rightAt = k;
            break;
        }
    return n;
}

std::vector<float> rowSum(const Map& d, const Map& occ, uint32_t y)
{
    std::vector<float> s(d.width);
    for (uint32_t x = 0; x < d.width; ++x) s[x] = d.at(x, y) + occ.at(x, y);
    return s;
}

std::vector<float> columnSum(const Map& d, const Map& occ, uint32_t x)
{
    std::vector<float> s(d.height);
    for (uint32_t y = 0; y < d.height; ++y) s[y] = d.at(x, y) + occ.at(x, y);
    return s;
}

Map fillRowsOracle(const Map& d, const Map& occ)
{
    Map out(d.width, d.height);
    for (uint32_t y = 0; y < d.height; ++y) {
        const std::vector<float> s = rowSum(d, occ, y);
        for (uint32_t x = 0; x < d.width; ++x) {
            const Neighbours n = nearestValid(s, x);
            out.at(x, y) = std::max(n.left, n.right);
        }
    }
    return out;
}

Map fillOracle(const Map& d, const Map& occ)
{
    Map out = d;
    for (uint32_t y = 0; y < d.height; ++y)
        for (uint32_t x = 0; x < d.width; ++x) {
            if (!(occ.at(x, y) > 25000.0f)) continue;
            const Neighbours r = nearestValid(rowSum(d, occ, y), x);
            const Neighbours c = nearestValid(columnSum(d, occ, x), y);
            out.at(x, y) = std::max(std::max(r.left, r.right), std::max(c.left, c.right));
        }
    return out;
}

void fillWeightedOracle(const Map& d, const Map& w, const Map& occ, Map& dOut, Map& wOut)
{
    dOut = Map(d.width, d.height);
    wOut = Map(d.width, d.height);
    for (uint32_t y = 0; y < d.height; ++y) {
        const std::vector<float> s = rowSum(d, occ, y);
        for (uint32_t x = 0; x < d.width; ++x) {
            const Neighbours n = nearestValid(s, x);
            if (n.left > n.right) {
                dOut.at(x, y) = n.left;
                wOut.at(x, y) = w.at(n.leftAt, y);
            } else if (n.left < n.right) {
                dOut.at(x, y) = n.right;
                wOut.at(x, y) = w.at(n.rightAt, y);
            } else {
                dOut.at(x, y) = d.at(x, y);
                wOut.at(x, y) = w.at(x, y);
            }
        }
    }
}

class OcclusionStage : public ::testing::Test {
protected:
    CurrentContext context_;
};

// ---- Cross check ----------------------------------------------------------------------------

struct CrossCheckPlanes {
    DevicePlane<float> lr, rl, lrOcc, rlOcc;
    // Four distinct pitches.
    CrossCheckPlanes(uint32_t w, uint32_t h)
        : lr(w, h),
          rl(w, h, kOtherPitch),
          lrOcc(w, h, 2 * kOtherPitch),
          rlOcc(w, h, 3 * kOtherPitch)
    {
    }
    void run(const Map& l, const Map& r, float threshold)
    {
        lr.upload(l);
        rl.upload(r);
        crossCheckDisparity(lr.get(), rl.get(), lrOcc.get(), rlOcc.get(), l.width, l.height,
                            elementPitch(lr), elementPitch(rl), elementPitch(lrOcc),
                            elementPitch(rlOcc), threshold);
    }
};

TEST_F(OcclusionStage, CrossCheckMatchesTheOracleOnRandomMaps)
{
    const uint32_t w = 45, h = 13;
    const Map lr = randomImage<float>(w, h, 1, -3.0f, 4.0f);
    Map rl = randomImage<float>(w, h, 2, -3.0f, 4.0f);
    // Make about half the right-left map consistent with the left-right one.
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; x += 2) {
            const int xr = int(std::trunc(float(x) + lr.at(x, y) + 0.5f));
            if (xr >= 0 && xr < int(w)) rl.at(xr, y) = lr.at(x, y) + 0.3f;
        }
    CrossCheckPlanes planes(w, h);
    planes.run(lr, rl, 1.0f);
    Map lrOcc, rlOcc;
    crossCheckOracle(lr, rl, 1.0f, lrOcc, rlOcc);
    EXPECT_EQ(planes.lrOcc.download().data, lrOcc.data);
    EXPECT_EQ(planes.rlOcc.download().data, rlOcc.data);
    const size_t marked = std::count(lrOcc.data.begin(), lrOcc.data.end(), kOccluded);
    EXPECT_GT(marked, 0u);
    EXPECT_LT(marked, lrOcc.data.size());
    // Without a right-left map (not wanted) the left-right one is the same.
    CrossCheckPlanes alone(w, h);
    alone.lr.upload(lr);
    alone.rl.upload(rl);
    crossCheckDisparity(alone.lr.get(), alone.rl.get(), alone.lrOcc.get(), nullptr, w, h,
                        elementPitch(alone.lr), elementPitch(alone.rl), elementPitch(alone.lrOcc),
                        0, 1.0f);
    ASSERT_EQ(cudaGetLastError(), cudaSuccess);
    EXPECT_EQ(alone.lrOcc.download().data, lrOcc.data);
}

// A match outside the image compares with 255; the left kernel rounds x + d, the right kernel
// truncates x - d.
TEST_F(OcclusionStage, CrossCheckOutsideMatchesAndRounding)
{
    const uint32_t w = 8, h = 1;
    Map lr(w, h, 0.0f), rl(w, h, 0.0f);
    lr.at(6, 0) = 5.0f;    // lands at 11: outside, |5 - 255| > 1
    lr.at(7, 0) = 254.5f;  // outside too, but within 1 of 255
    lr.at(1, 0) = 1.6f;    // rounds to column 3
    rl.at(3, 0) = 1.6f;    // consistent with it
    rl.at(2, 0) = 1.6f;    // not consistent with column 2's 0
    rl.at(5, 0) = 1.7f;    // right: trunc(5 - 1.7) = 3, which holds 0: inconsistent
    rl.at(4, 0) = -0.9f;   // right: trunc(4.9) = 4, lr(4) = 0: within 1
    CrossCheckPlanes planes(w, h);
    planes.run(lr, rl, 1.0f);
    const Map lrOcc = planes.lrOcc.download(), rlOcc = planes.rlOcc.download();
    EXPECT_EQ(lrOcc.at(6, 0), kOccluded);
    EXPECT_EQ(lrOcc.at(7, 0), kOcclusionValid);
    EXPECT_EQ(lrOcc.at(1, 0), kOcclusionValid);
    EXPECT_EQ(rlOcc.at(2, 0), kOccluded);
    EXPECT_EQ(rlOcc.at(5, 0), kOccluded);
    EXPECT_EQ(rlOcc.at(4, 0), kOcclusionValid);
}

// A difference exactly equal to the threshold is consistent (only a larger one marks), in both
// views and for either sign; the next float beyond it marks. Each row holds one case: the left
// view's pixel 1 (d = 5 rounds to column 6 of the right-left map) or the right view's pixel 10
// (e = 5 truncates to column 5 of the left-right map), the other map holding 5 -+ the threshold
// or the float just beyond (all differences are then exact).
TEST_F(OcclusionStage, CrossCheckDifferenceEqualToTheThresholdIsConsistent)
{
    const float thresholds[] = {0.5f, 1.0f, 2.0f};  // the pipelines' thresholds
    const float d = 5.0f;
    struct Case {
        bool leftView;
        float threshold, other;
        bool occluded;
    };
    std::vector<Case> cases;
    for (const float t : thresholds)
        for (const bool leftView : {true, false})
            for (const float sign : {1.0f, -1.0f}) {
                const float atThreshold = d + sign * t;
                cases.push_back({leftView, t, atThreshold, false});
                cases.push_back({leftView, t, std::nextafter(atThreshold, sign * 100.0f), true});
            }
    const uint32_t w = 12, h = uint32_t(cases.size());
    Map lr(w, h, 0.0f), rl(w, h, 0.0f);
    for (uint32_t y = 0; y < h; ++y) {
        const Case& k = cases[y];
        if (k.leftView)
            lr.at(1, y) = d, rl.at(6, y) = k.other;
        else
            rl.at(10, y) = d, lr.at(5, y) = k.other;
    }
    CrossCheckPlanes planes(w, h);
    for (const float t : thresholds) {
        planes.run(lr, rl, t);
        ASSERT_EQ(cudaGetLastError(), cudaSuccess);
        const Map lrOcc = planes.lrOcc.download(), rlOcc = planes.rlOcc.download();
        for (uint32_t y = 0; y < h; ++y) {
            const Case& k = cases[y];
            if (k.threshold != t) continue;
            const float got = k.leftView ? lrOcc.at(1, y) : rlOcc.at(10, y);
            EXPECT_EQ(got, k.occluded ? kOccluded : kOcclusionValid)
                << (k.leftView ? "left" : "right") << " view, threshold " << t << ", other "
                << k.other;
        }
    }
}

// ---- Warping constraint ---------------------------------------------------------------------

class WarpingConstraint : public OcclusionStage {
protected:
    static constexpr uint32_t kWidth = 40, kHeight = 9;
    DepthContext depth_{kWidth, kHeight};
    DevicePlane<float> disparity_{kWidth, kHeight}, occlusion_{kWidth, kHeight, kOtherPitch};

    Map run(const Map& d, const Map& previous, float threshold, bool init)
    {
        EXPECT_EQ(depth_.status(), 0u);
        disparity_.upload(d);
        occlusion_.upload(previous);
        applyWarpingConstraint(depth_.ctx(), disparity_.get(), occlusion_.get(), d.width, d.height,
                               elementPitch(disparity_), elementPitch(occlusion_), threshold, init);
        return occlusion_.download();
    }
};

TEST_F(WarpingConstraint, MatchesTheOracleForWholeDisparities)
{
    const Map d = randomIntegers(kWidth, kHeight, 3, -3, 6);
    const Map previous = randomOcclusion(kWidth, kHeight, 4, 0.5);
    for (const float threshold : {1.9f, 2.0f, 2.9f})
        for (const bool init : {true, false}) {
            SCOPED_TRACE(::testing::Message() << threshold << " init " << init);
            EXPECT_EQ(run(d, previous, threshold, init).data,
                      warpingOracle(d, threshold, init, previous).data);
        }
}

// Pixels 2 (d = 3) and 4 (d = 1) land on column 5; pixel 6 (d = -1) too when present.
TEST_F(WarpingConstraint, OnlyTheSmallestKeyStaysVisible)
{
    Map d(kWidth, kHeight, 0.0f);
    for (uint32_t x = 0; x < kWidth; ++x) d.at(x, 0) = 100.0f;  // all outside
    d.at(2, 0) = 3.0f;
    d.at(4, 0) = 1.0f;
    const Map previous(kWidth, kHeight, 7.0f);

    Map out = run(d, previous, 1.9f, true);
    EXPECT_EQ(out.at(4, 0), kOcclusionValid);
    EXPECT_EQ(out.at(2, 0), kOccluded);
    EXPECT_EQ(out.at(10, 0), kOccluded);  // outside the image, init
    // Two hits are not above 2.0.
    out = run(d, previous, 2.0f, true);
    EXPECT_EQ(out.at(4, 0), kOcclusionValid);
    EXPECT_EQ(out.at(2, 0), kOcclusionValid);
    // A third pixel landing there: 2.0 marks all but the smallest key.
    d.at(6, 0) = -1.0f;
    out = run(d, previous, 2.0f, true);
    EXPECT_EQ(out.at(2, 0), kOccluded);
    EXPECT_EQ(out.at(4, 0), kOcclusionValid);
    EXPECT_EQ(out.at(6, 0), kOcclusionValid);  // |-1| has the key of 1
    // Update: a pixel projected outside keeps its previous value.
    out = run(d, previous, 2.0f, false);
    EXPECT_EQ(out.at(10, 0), 7.0f);
}

// A fractional target blends the counts of the two columns around x + d. Pixels 9 (d = -3.4)
// and 8 (d = -2, the smaller key) both land on column 6; pixel 9 reads at x + d = 5.6, between
// column 5 (no hit) and column 6 (2 hits): 0.4 * 0 + 0.6 * 2 = 1.2 < 1.9 keeps it valid, where
// column 6's own count would have marked it.
TEST_F(WarpingConstraint, FractionalTargetsBlendTheCounts)
{
    Map d(kWidth, kHeight, 0.0f);
    for (uint32_t x = 0; x < kWidth; ++x) d.at(x, 0) = 100.0f;
    d.at(9, 0) = -3.4f;
    d.at(8, 0) = -2.0f;
    Map out = run(d, Map(kWidth, kHeight, 0.0f), 1.9f, true);
    EXPECT_EQ(out.at(9, 0), kOcclusionValid);
    EXPECT_EQ(out.at(8, 0), kOcclusionValid);
    // The same two pixels on whole-numbered targets: the larger key is marked.
    d.at(9, 0) = -3.0f;
    out = run(d, Map(kWidth, kHeight, 0.0f), 1.9f, true);
    EXPECT_EQ(out.at(9, 0), kOccluded);
}

// ---- Fills ----------------------------------------------------------------------------------

TEST_F(OcclusionStage, RowFillMatchesTheOracleInPlace)
{
    for (const uint32_t w : {1u, 31u, 300u}) {
        const uint32_t h = 7;
        SCOPED_TRACE(w);
        const Map d = randomImage<float>(w, h, 5, -5.0f, 20.0f);
        Map occ = randomOcclusion(w, h, 6, 0.6);
        for (uint32_t x = 0; x < w; ++x) occ.at(x, 2) = kOccluded;  // a row without valid pixel
        for (uint32_t x = 0; x < w; ++x) occ.at(x, 3) = kOcclusionValid;
        DevicePlane<float> disparity(w, h), occlusion(w, h, kOtherPitch);
        disparity.upload(d);
        occlusion.upload(occ);
        fillOcclusionsRows(disparity.get(), occlusion.get(), disparity.get(), w, h,
                           elementPitch(disparity), elementPitch(occlusion),
                           elementPitch(disparity));
        const Map out = disparity.download();
        EXPECT_EQ(out.data, fillRowsOracle(d, occ).data);
        for (uint32_t x = 0; x < w; ++x) EXPECT_EQ(out.at(x, 2), kFillEmpty);
        for (uint32_t x = 0; x < w; ++x) EXPECT_EQ(out.at(x, 3), d.at(x, 3));
    }
}

TEST_F(OcclusionStage, WeightedFillCarriesTheNeighboursWeight)
{
    const uint32_t w = 70, h = 6;
    const Map d = randomIntegers(w, h, 7, 0, 4);  // ties are frequent
    const Map weight = randomImage<float>(w, h, 8, 0.0f, 1.0f);
    Map occ = randomOcclusion(w, h, 9, 0.5);
    for (uint32_t x = 0; x < w; ++x) occ.at(x, 0) = kOccluded;
    Map dOut, wOut;
    fillWeightedOracle(d, weight, occ, dOut, wOut);
    // The weight plane read and written in place, as the pipelines do, and into another plane;
    // every plane has its own pitch.
    for (const bool inPlace : {true, false}) {
        SCOPED_TRACE(inPlace);
        DevicePlane<float> disparity(w, h), output(w, h, kOtherPitch),
            weights(w, h, 2 * kOtherPitch), otherWeights(w, h, 3 * kOtherPitch),
            occlusion(w, h, 4 * kOtherPitch);
        disparity.upload(d);
        weights.upload(weight);
        occlusion.upload(occ);
        const DevicePlane<float>& outWeights = inPlace ? weights : otherWeights;
        fillOcclusionsWeighted(disparity.get(), output.get(), weights.get(), outWeights.get(),
                               occlusion.get(), w, h, elementPitch(disparity), elementPitch(output),
                               elementPitch(weights), elementPitch(outWeights),
                               elementPitch(occlusion));
        EXPECT_EQ(output.download().data, dOut.data);
        EXPECT_EQ(outWeights.download().data, wOut.data);
    }
}

// Equal values on both sides keep the pixel's own disparity (exactly, not through the sum with
// 50000) and weight; a side without valid pixel gives no weight even where its sentinel would
// compare larger than a valid disparity below -9999.
TEST_F(OcclusionStage, WeightedFillTiesAndMissingSides)
{
    const uint32_t w = 7, h = 1;
    Map d(w, h, 0.0f), weight(w, h, 0.0f), occ(w, h, kOcclusionValid);
    const float cells[][3] = {
        // disparity, weight, occlusion
        {-8.0f, 0.9f, kOccluded},  // left: none (-9999); right: -20000.5 -> keeps its own
        {-20000.5f, 0.8f, kOcclusionValid},
        {3.0f, 0.1f, kOcclusionValid},
        {1.2345f, 0.2f, kOccluded},  // tie: 3 and 3
        {3.0f, 0.3f, kOcclusionValid},
        {9.0f, 0.4f, kOccluded},  // 3 < 5: takes 5 and its weight
        {5.0f, 0.5f, kOcclusionValid},
    };
    for (uint32_t x = 0; x < w; ++x)
        d.at(x, 0) = cells[x][0], weight.at(x, 0) = cells[x][1], occ.at(x, 0) = cells[x][2];
    DevicePlane<float> disparity(w, h), output(w, h), weights(w, h), wOut(w, h), occlusion(w, h);
    disparity.upload(d);
    weights.upload(weight);
    occlusion.upload(occ);
    fillOcclusionsWeighted(disparity.get(), output.get(), weights.get(), wOut.get(),
                           occlusion.get(), w, h, elementPitch(disparity), elementPitch(output),
                           elementPitch(weights), elementPitch(wOut), elementPitch(occlusion));
    const Map out = output.download(), ow = wOut.download();
    const float expected[][2] = {{-8.0f, 0.9f}, {-20000.5f, 0.8f}, {3.0f, 0.1f}, {1.2345f, 0.2f},
                                 {3.0f, 0.3f},  {5.0f, 0.5f},      {5.0f, 0.5f}};
    for (uint32_t x = 0; x < w; ++x) {
        EXPECT_EQ(out.at(x, 0), expected[x][0]) << x;
        EXPECT_EQ(ow.at(x, 0), expected[x][1]) << x;
    }
}

TEST_F(OcclusionStage, RowAndColumnFillTakesTheSentinelOnlyWhenBothAreEmpty)
{
    const uint32_t w = 37, h = 21;
    DepthContext depth(w, h);
    ASSERT_EQ(depth.status(), 0u);
    const Map d = randomImage<float>(w, h, 10, 0.0f, 30.0f);
    Map occ = randomOcclusion(w, h, 11, 0.4);
    for (uint32_t x = 0; x < w; ++x) occ.at(x, 4) = occ.at(x, 5) = kOccluded;  // empty rows
    for (uint32_t y = 0; y < h; ++y) occ.at(7, y) = kOccluded;                 // an empty column
    DevicePlane<float> disparity(w, h), occlusion(w, h, kOtherPitch);
    disparity.upload(d);
    occlusion.upload(occ);
    fillOcclusions(depth.ctx(), disparity.get(), occlusion.get(), w, h, elementPitch(disparity),
                   elementPitch(occlusion));
    const Map out = disparity.download();
    EXPECT_EQ(out.data, fillOracle(d, occ).data);
    EXPECT_EQ(occlusion.download().data, occ.data);
    EXPECT_EQ(out.at(7, 4), kFillEmpty);  // row 4 and column 7 hold no valid pixel
    EXPECT_NE(out.at(8, 4), kFillEmpty);
    EXPECT_NE(out.at(7, 3), kFillEmpty);
}

}  // namespace
