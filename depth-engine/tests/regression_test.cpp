// The regression pipeline: refused descriptors, the score output, and its frame on a small
// rendered pair.
#include <gtest/gtest.h>

#include "pipeline_test_support.h"

namespace {

class Regression : public ::testing::Test {
protected:
    CurrentContext cuda;
    DepthContext depth{kDragonWidth, kDragonHeight, kDragonMin, kDragonMax};
    StereoDispGpu& ctx() { return *static_cast<StereoDispGpu*>(depth.handle()); }
    void SetUp() override { ASSERT_EQ(depth.status(), 0u); }
};

TEST_F(Regression, DescriptorsOutsideTheContextAreRefusedBeforeAnythingRuns)
{
    ComputeParam q = flashParam();
    const float sentinel = 4.25f;
    for (const auto& bad : badFrames(ctx())) {
        FrameOutput frame = bad.frame;
        upload(HostImage<float>(kDragonWidth, kDragonHeight, sentinel),
               workPlane(ctx(), kFirstEntryPlane), ctx()._widthPitchFloatBytes);
        EXPECT_EQ(computeRegressionDisparity(&ctx(), &q, &frame), int(cudaErrorInvalidValue))
            << bad.name;
        for (float v : downloadPlane<float>(workPlane(ctx(), kFirstEntryPlane),
                                            ctx()._widthPitchFloatBytes, 1)
                           .data)
            ASSERT_EQ(v, sentinel) << bad.name;
    }
    FrameOutput frame = hostFrame(ctx());
    EXPECT_EQ(computeRegressionDisparity(nullptr, &q, &frame), int(cudaErrorInvalidValue));
    EXPECT_EQ(computeRegressionDisparity(&ctx(), nullptr, &frame), int(cudaErrorInvalidValue));
    EXPECT_EQ(computeRegressionDisparity(&ctx(), &q, nullptr), int(cudaErrorInvalidValue));
}

// With the score asked for the score plane is all zeros; without it the plane is not touched and
// the disparity is the same.
TEST_F(Regression, ScoreIsClearedOrUntouched)
{
    const float sentinel = -31.5f;
    const FlashResult on =
        runRegression(ctx(), flashParam(true, true), pairA().leftBgra, pairA().rightBgra, sentinel);
    ASSERT_EQ(on.status, 0);
    EXPECT_EQ(cv::countNonZero(on.score != 0.0f), 0);
    const FlashResult off = unchecked([&] {
        return runRegression(ctx(), flashParam(true, false), pairA().leftBgra, pairA().rightBgra,
                             sentinel);
    });
    ASSERT_EQ(off.status, 0);
    EXPECT_EQ(cv::countNonZero(off.score != sentinel), 0);
    EXPECT_TRUE(sameBits(on.disparity, off.disparity));
    // A disparity on most pixels, the others marked (+50000).
    const cv::Mat estimated = (on.disparity < 25000.0f) & (on.disparity > float(kDragonMin - 2));
    EXPECT_GT(cv::countNonZero(estimated), int(kDragonWidth * kDragonHeight) / 2);
}

}  // namespace
