// What every pipeline writes: each output pixel is a disparity of the range (within the sub-pixel
// margin of 1), a mark of fennick.h or the fill value; and the widest accepted range is computed
// as a narrow one is, the next wider one refused.
#include <gtest/gtest.h>

#include <string>

#include "pipeline_test_support.h"

namespace {

using kq::fixtures::StereoPair;

enum class Pipeline { kFlash, kDragon, kRegression };

const char* name(Pipeline p)
{
    return p == Pipeline::kFlash ? "Flash" : p == Pipeline::kDragon ? "Dragon" : "regression";
}

// One frame on a fresh context; status is 8 (or 1) when the context was refused.
FlashResult frame(Pipeline p, const StereoPair& pair, int32_t lo, int32_t hi, bool occlusion)
{
    DepthContext depth{uint32_t(pair.leftBgra.cols), uint32_t(pair.leftBgra.rows), lo, hi};
    if (depth.status() != 0) {
        FlashResult refused;
        refused.status = int(depth.status());
        return refused;
    }
    auto& ctx = *static_cast<StereoDispGpu*>(depth.handle());
    switch (p) {
        case Pipeline::kFlash:
            return runFlashFromHost(ctx, flashParam(occlusion), pair.leftBgra, pair.rightBgra);
        case Pipeline::kDragon:
            return runFromHost(processDragonFromHost, ctx, dragonParam(occlusion), pair.leftBgra,
                               pair.rightBgra);
        default:
            return runRegression(ctx, flashParam(occlusion), pair.leftBgra, pair.rightBgra);
    }
}

// A value fennick.h documents: a disparity of lo - 1 .. hi + 1, the fill value -9999, the
// regression's mark 50000 for a pixel without any usable hypothesis; with occlusion detection
// any of these plus 50000 (an occluded pixel).
bool documented(float v, int32_t lo, int32_t hi, bool occlusion)
{
    const auto plain = [&](float d) {
        return (d >= float(lo) - 1.0f && d <= float(hi) + 1.0f) || d == -9999.0f || d == 50000.0f;
    };
    return plain(v) || (occlusion && v >= 25000.0f && plain(v - 50000.0f));
}

// The reported case (a 96 x 64 texture moved by 4, range -8 .. 8, where the regression wrote
// 100000 and 150000) and its neighbours, for every pipeline with and without occlusion
// detection.
TEST(PipelineOutput, EveryPixelIsADisparityOfTheRangeOrADocumentedMark)
{
    CurrentContext cuda;
    const UncheckedScope unchecked;
    const struct {
        int shift;
        int32_t lo, hi;
    } cases[] = {{4, -8, 8},    {4, 0, 16},      {-4, -8, 8},  {-4, -11, 3},
                 {4, 200, 216}, {4, -216, -200}, {4, 100, 228}};
    for (const auto& c : cases) {
        const StereoPair pair = shiftedTexture(96, 64, c.shift, 5);
        for (const Pipeline p : {Pipeline::kFlash, Pipeline::kDragon, Pipeline::kRegression})
            for (const bool occlusion : {false, true}) {
                const FlashResult r = frame(p, pair, c.lo, c.hi, occlusion);
                ASSERT_EQ(r.status, 0);
                int undocumented = 0;
                float example = 0.0f;
                for (int i = 0; i < int(r.disparity.total()); ++i) {
                    const float v = r.disparity.at<float>(i);
                    if (!documented(v, c.lo, c.hi, occlusion)) example = v, ++undocumented;
                }
                EXPECT_EQ(undocumented, 0)
                    << name(p) << ", shift " << c.shift << ", range " << c.lo << " .. " << c.hi
                    << (occlusion ? ", occlusion detection" : "") << ": e.g. " << example;
            }
    }
}

// Two unrelated images of uniform colour noise.
StereoPair noisePair(uint32_t width, uint32_t height, uint32_t seed)
{
    StereoPair pair;
    pair.leftBgra = cv::Mat(int(height), int(width), CV_8UC4);
    pair.rightBgra = cv::Mat(int(height), int(width), CV_8UC4);
    cv::RNG rng(seed);
    rng.fill(pair.leftBgra, cv::RNG::UNIFORM, 0, 256);
    rng.fill(pair.rightBgra, cv::RNG::UNIFORM, 0, 256);
    return pair;
}

// The Dragon output stays within the range widened by the margin of 1 at every size (and the
// other pipelines' outputs hold documented values on the same tiny pairs). On tiny
// noise pairs the speckle passes mark every pixel, the bin filter's bin a step below the range
// (-4 for -2 .. 0) then wins nearly everywhere, and the guided filter, whose window covers most of
// the image, extrapolated it (seen: -5.13 at 3 x 3); on the rendered boxes (160 x 120, disparities
// inside the range) the guided filter alone overshot near the depth edges (seen: -19.87 and 13.91
// for -15 .. 8).
TEST(PipelineOutput, DragonKeepsTheMarginAtEverySizeAndTheOthersTheirValues)
{
    CurrentContext cuda;
    const UncheckedScope unchecked;
    const struct {
        uint32_t width, height;
        int32_t lo, hi;
        uint32_t seeds;
    } sizes[] = {{3, 3, -2, 0, 16}, {4, 4, -2, 0, 16}, {6, 5, -2, 0, 8},
                 {8, 6, -2, 0, 8},  {3, 3, 0, 16, 8},  {8, 6, 0, 16, 8}};
    const auto check = [](const FlashResult& r, int32_t lo, int32_t hi, bool occlusion) {
        ASSERT_EQ(r.status, 0);
        for (int i = 0; i < int(r.disparity.total()); ++i) {
            float d = r.disparity.at<float>(i);
            if (occlusion && d >= 25000.0f) d -= 50000.0f;
            ASSERT_TRUE(d >= float(lo) - 1.0f && d <= float(hi) + 1.0f)
                << "pixel " << i << ": " << d;
        }
    };
    for (const auto& s : sizes)
        for (uint32_t seed = 0; seed < s.seeds; ++seed) {
            SCOPED_TRACE(testing::Message() << s.width << " x " << s.height << ", range " << s.lo
                                            << " .. " << s.hi << ", seed " << seed);
            const bool occlusion = seed % 2 == 1;
            const StereoPair pair = noisePair(s.width, s.height, seed);
            check(frame(Pipeline::kDragon, pair, s.lo, s.hi, occlusion), s.lo, s.hi, occlusion);
            // The other two pipelines on the same pairs: values of the range or marks.
            for (const Pipeline p : {Pipeline::kFlash, Pipeline::kRegression}) {
                const FlashResult r = frame(p, pair, s.lo, s.hi, occlusion);
                ASSERT_EQ(r.status, 0);
                for (int i = 0; i < int(r.disparity.total()); ++i)
                    ASSERT_TRUE(documented(r.disparity.at<float>(i), s.lo, s.hi, occlusion))
                        << name(p) << ", pixel " << i << ": " << r.disparity.at<float>(i);
            }
        }
    const StereoPair boxes = kq::fixtures::renderStereoPair(
        kq::fixtures::layeredBoxesScene(cv::Size(160, 120), 5.0, -12.0, 5));
    for (const bool occlusion : {false, true}) {
        SCOPED_TRACE(occlusion ? "boxes, occlusion detection" : "boxes");
        check(frame(Pipeline::kDragon, boxes, -15, 8, occlusion), -15, 8, occlusion);
    }
}

// At the widest accepted bounds every pipeline computes what it computes for a narrow range: on
// a frame whose every candidate lies beyond the image (all matches compare with the clamped edge
// column) the result only moves with the range, here by 16336 pixels (a multiple of 8, so that
// every level's range moves by whole disparities). One more disparity is refused.
TEST(PipelineOutput, WidestBoundsAreComputedAndTheNextRefused)
{
    CurrentContext cuda;
    const UncheckedScope unchecked;
    const StereoPair pair = shiftedTexture(32, 24, 4, 5);
    // A narrow range beyond the image width (32) on each side: no match reaches into the image,
    // not even through the regression's 5 x 5 window.
    const struct {
        int32_t narrowLo, lo, beyondLo, beyondHi;
    } sides[] = {
        {40, kDepthDisparityBound - 8, kDepthDisparityBound - 7, kDepthDisparityBound + 1},
        {-48, -kDepthDisparityBound, -kDepthDisparityBound - 1, -kDepthDisparityBound + 7},
    };
    for (const auto& s : sides)
        for (const Pipeline p : {Pipeline::kFlash, Pipeline::kDragon, Pipeline::kRegression}) {
            SCOPED_TRACE(testing::Message() << name(p) << " at " << s.lo << " .. " << s.lo + 8);
            const FlashResult narrow = frame(p, pair, s.narrowLo, s.narrowLo + 8, false);
            const FlashResult wide = frame(p, pair, s.lo, s.lo + 8, false);
            ASSERT_EQ(narrow.status, 0);
            ASSERT_EQ(wide.status, 0);
            const float move = float(s.lo - s.narrowLo);
            for (int i = 0; i < int(wide.disparity.total()); ++i) {
                const float n = narrow.disparity.at<float>(i), v = wide.disparity.at<float>(i);
                if (n == 50000.0f || n == -9999.0f)
                    ASSERT_EQ(v, n) << "pixel " << i;
                else
                    ASSERT_NEAR(v, n + move, 0.1f) << "pixel " << i;
            }
            EXPECT_EQ(frame(p, pair, s.beyondLo, s.beyondHi, false).status, 8);
        }
}

// A range of one disparity (minimum = maximum, which the context accepts) is served by the Flash
// and Dragon pipelines: on a texture moved by that disparity every pixel gets it exactly, and with
// occlusion detection only columns whose match lies beyond the image edge may carry the mark. (The
// Flash bin filter once took the lowest of its coincident bins for a bin below the range and wrote
// the fill value everywhere, every pixel then marked by the warping constraint.)
TEST(PipelineOutput, ARangeOfOneDisparityIsServed)
{
    CurrentContext cuda;
    const UncheckedScope unchecked;
    for (const int shift : {0, 3, -2}) {
        const StereoPair pair = shiftedTexture(48, 32, shift, 7);
        for (const Pipeline p : {Pipeline::kFlash, Pipeline::kDragon})
            for (const bool occlusion : {false, true}) {
                SCOPED_TRACE(testing::Message() << name(p) << ", range " << shift << " .. " << shift
                                                << (occlusion ? ", occlusion" : ""));
                const FlashResult r = frame(p, pair, shift, shift, occlusion);
                ASSERT_EQ(r.status, 0);
                const float d = float(shift);
                for (int y = 0; y < r.disparity.rows; ++y)
                    for (int x = 0; x < r.disparity.cols; ++x) {
                        const float v = r.disparity.at<float>(y, x);
                        const bool beyondEdge = x + shift < 0 || x + shift >= r.disparity.cols;
                        ASSERT_TRUE(v == d || (occlusion && beyondEdge && v == d + 50000.0f))
                            << x << "," << y << ": " << v;
                    }
            }
    }
}

}  // namespace
