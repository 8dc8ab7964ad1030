// Accuracy of the Flash pipeline on rendered scenes with ground truth: the bad-2 rate over the
// visible pixels, and the occlusion marks against the ground-truth occlusion bands.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <opencv2/imgproc.hpp>
#include <string>

#include "fixtures/disparity_metrics.h"
#include "fixtures/stereo_scene.h"
#include "flash_test_support.h"

struct FlashAccuracyCase {
    std::string name;
    std::function<kq::fixtures::Scene()> scene;
    int32_t minDisparity, maxDisparity;  // the engine's range (a margin around the truth's)
    double maxBad2;        // bad-2 over visible pixels, unestimated pixels counting as bad
    double minRecall;      // share of the ground-truth occluded pixels that are marked
    double maxFalseMarks;  // share of visible pixels marked, beyond 2 pixels of an occlusion band
};

inline std::ostream& operator<<(std::ostream& os, const FlashAccuracyCase& c)
{
    return os << c.name;
}

class FlashAccuracy : public ::testing::TestWithParam<FlashAccuracyCase> {};

inline void checkFlashAccuracy(const FlashAccuracyCase& c)
{
    namespace fx = kq::fixtures;
    const fx::StereoPair pair = fx::renderStereoPair(c.scene());
    ASSERT_GE(pair.minDisparity, c.minDisparity);
    ASSERT_LE(pair.maxDisparity, c.maxDisparity);
    CurrentContext cuda;
    DepthContext depth(uint32_t(pair.leftBgra.cols), uint32_t(pair.leftBgra.rows), c.minDisparity,
                       c.maxDisparity);
    ASSERT_EQ(depth.status(), 0u);
    auto& ctx = *static_cast<StereoDispGpu*>(depth.handle());
    const FlashResult r = runFlashFromHost(ctx, flashParam(), pair.leftBgra, pair.rightBgra);
    ASSERT_EQ(r.status, 0);

    const fx::EngineDisparity out = fx::decodeEngineDisparity(r.disparity);
    const cv::Mat visible = pair.occludedLeft == 0;
    const fx::DisparityMetrics m =
        fx::compareDisparity(out.disparity, pair.disparityLeft, visible, out.estimated);
    const fx::OcclusionMetrics o = fx::compareOcclusion(out.occluded, pair.occludedLeft);
    cv::Mat nearBand;
    cv::dilate(pair.occludedLeft, nearBand, cv::Mat::ones(5, 5, CV_8U));
    const cv::Mat farFromBands = nearBand == 0;
    const double falseMarks = double(cv::countNonZero(out.occluded & farFromBands)) /
                              std::max(1, cv::countNonZero(farFromBands));
    std::printf(
        "%s: bad-1 %.4f bad-2 %.4f density %.4f mae %.3f | occlusion recall %.3f "
        "precision %.3f, marks away from bands %.4f\n",
        c.name.c_str(), m.bad1All, m.bad2All, m.density, m.meanAbsError, o.recall, o.precision,
        falseMarks);
    EXPECT_LE(m.bad2All, c.maxBad2);
    EXPECT_GE(o.recall, c.minRecall);
    EXPECT_LE(falseMarks, c.maxFalseMarks);
}
