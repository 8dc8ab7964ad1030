// The Flash pipeline's entry points: host and device paths, the occlusion sum, the score
// download switch, the guarded call and the frame's errors.
#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "fixtures/stereo_scene.h"
#include "flash_test_support.h"
#include "gpu/cpu_device_control.h"
#include "kq_flash.h"

namespace {

using kq::fixtures::StereoPair;

constexpr uint32_t kWidth = 64, kHeight = 48;
constexpr int32_t kMinDisparity = -7, kMaxDisparity = 1;

// A small pair with occlusion bands, rendered once.
const StereoPair& smallPair()
{
    static const StereoPair pair = kq::fixtures::renderStereoPair(
        kq::fixtures::layeredBoxesScene(cv::Size(kWidth, kHeight), -1.0, -6.0, 7));
    return pair;
}

class Flash : public ::testing::Test {
protected:
    CurrentContext cuda;
    DepthContext depth{kWidth, kHeight, kMinDisparity, kMaxDisparity};
    StereoDispGpu& ctx() { return *static_cast<StereoDispGpu*>(depth.handle()); }
    const cv::Mat& left() { return smallPair().leftBgra; }
    const cv::Mat& right() { return smallPair().rightBgra; }
    void SetUp() override { ASSERT_EQ(depth.status(), 0u); }
    // The frame from host memory with the preset (occlusion detection and score on), run once.
    const FlashResult& reference()
    {
        static const FlashResult r = runFlashFromHost(ctx(), flashParam(), left(), right());
        return r;
    }
};

TEST(FlashSigma, FollowsTheDataWeightCouplingAndOffset)
{
    EXPECT_FLOAT_EQ(flashLevel0Sigma(93.52293f, 0.76577616f, 5), 65.48247f);
    // Without an offset only the data weight remains.
    const float lambda = 93.52293f;
    EXPECT_FLOAT_EQ(flashLevel0Sigma(lambda, 0.76577616f, 0),
                    float(double(1.4142f) * std::sqrt(double(lambda * 81.0f / 6.0f))));
    // 4 o^2 is formed without overflow for any offset.
    EXPECT_TRUE(std::isfinite(flashLevel0Sigma(lambda, 0.5f, -2147483647 - 1)));
}

// The frame on a larger rendered scene, unchecked, with the kernels in phases run as loops over
// their threads and then as fibers (each thread on its own, with real barriers): the same bits.
TEST(FlashExpansions, LoopsOverThreadsGiveTheFibersFrame)
{
    const StereoPair pair = kq::fixtures::renderStereoPair(
        kq::fixtures::layeredBoxesScene(cv::Size(160, 96), -2.0, -14.0, 23));
    CurrentContext cuda;
    DepthContext depth{160, 96, -16, 0};
    ASSERT_EQ(depth.status(), 0u);
    StereoDispGpu& ctx = *static_cast<StereoDispGpu*>(depth.handle());
    const bool checked = kqgpu::control::checked();
    kqgpu::control::setChecked(false);
    const FlashResult loops = runFlashFromHost(ctx, flashParam(), pair.leftBgra, pair.rightBgra);
    kqgpu::control::setFiberExpansion(true);
    const FlashResult fibers = runFlashFromHost(ctx, flashParam(), pair.leftBgra, pair.rightBgra);
    kqgpu::control::setFiberExpansion(false);
    kqgpu::control::setChecked(checked);
    ASSERT_EQ(loops.status, 0);
    ASSERT_EQ(fibers.status, 0);
    EXPECT_TRUE(sameBits(loops.disparity, fibers.disparity));
    EXPECT_TRUE(sameBits(loops.score, fibers.score));
}

TEST_F(Flash, HostAndDeviceEntryPointsGiveTheSameMaps)
{
    const FlashResult& host = reference();
    const FlashResult device = runFlashOnDevice(ctx(), flashParam(), left(), right());
    ASSERT_EQ(host.status, 0);
    ASSERT_EQ(device.status, 0);
    EXPECT_TRUE(sameBits(host.disparity, device.disparity));
    EXPECT_TRUE(sameBits(host.score, device.score));
    // A finite score everywhere, and a disparity in the range on most pixels.
    EXPECT_TRUE(cv::checkRange(host.score));
    const cv::Mat estimated =
        (host.disparity > float(kMinDisparity - 1)) & (host.disparity < float(kMaxDisparity + 1));
    EXPECT_GT(cv::countNonZero(estimated), int(kWidth * kHeight) / 2);
}

// The frame with occlusion detection off also runs with the score download off: the score
// buffer keeps its sentinel.
TEST_F(Flash, OcclusionDetectionAddsTheMarkAndScoreDownloadCanBeOff)
{
    const float sentinel = 777.25f;
    const FlashResult& on = reference();
    const FlashResult off =
        runFlashFromHost(ctx(), flashParam(false, false), left(), right(), sentinel);
    ASSERT_EQ(on.status, 0);
    ASSERT_EQ(off.status, 0);
    EXPECT_EQ(cv::countNonZero(off.score != sentinel), 0);
    int marked = 0;
    for (int y = 0; y < on.disparity.rows; ++y)
        for (int x = 0; x < on.disparity.cols; ++x) {
            const float a = off.disparity.at<float>(y, x), b = on.disparity.at<float>(y, x);
            const bool plain = b == a, mark = b == a + 50000.0f;
            ASSERT_TRUE(plain || mark) << "at " << x << "," << y << ": " << a << " / " << b;
            marked += mark && !plain;
        }
    // The scene's occlusion bands are marked somewhere, and not everywhere.
    EXPECT_GT(marked, 0);
    EXPECT_LT(marked, on.disparity.rows * on.disparity.cols / 2);
}

TEST_F(Flash, ScoreDownloadOffLeavesTheDeviceScorePlaneUntouched)
{
    const float sentinel = -31.5f;
    const FlashResult device =
        runFlashOnDevice(ctx(), flashParam(true, false), left(), right(), false, sentinel);
    EXPECT_EQ(device.status, 0);
    EXPECT_EQ(cv::countNonZero(device.score != sentinel), 0);
    EXPECT_TRUE(sameBits(device.disparity, reference().disparity));
}

TEST_F(Flash, GuardedCallRefusesOtherThreadsAndDisabledHandles)
{
    ComputeParam p = flashParam();
    uint32_t otherContext = 0, noContext = 0;
    std::thread([&] {
        noContext = runFlashPipeline(depth.handle(), &p);
        CurrentContext other;
        otherContext = runFlashPipeline(depth.handle(), &p);
    }).join();
    EXPECT_EQ(otherContext, 8u);
    EXPECT_EQ(noContext, 8u);
    EXPECT_EQ(runFlashPipeline(nullptr, &p), 8u);
    ASSERT_EQ(releaseDepthContext(depth.handle()), 0u);
    EXPECT_EQ(runFlashPipeline(depth.handle(), &p), 8u);
}

TEST_F(Flash, FailedInputCopyStopsTheFrameWithItsError)
{
    const float sentinel = -4.5f;
    ComputeParam p = flashParam();
    FlashResult r;
    r.disparity = cv::Mat(left().size(), CV_32F, cv::Scalar(sentinel));
    r.score = cv::Mat(left().size(), CV_32F, cv::Scalar(sentinel));
    // A right image whose pitch is shorter than its rows.
    setImages(p, left(), right());
    p._rightImagePitchBytes = kWidth * 4 - 4;
    p.h_pOutputDisparity = r.disparity.ptr<float>();
    p._outputDisparityPitchBytes = uint32_t(r.disparity.step);
    p.h_pScore = r.score.ptr<float>();
    p._scorePitchBytes = uint32_t(r.score.step);
    const cudaError_t expected =
        cudaMemcpy2D(ctx().d_pImageRightRgba, ctx()._widthRgbaPitchBytes, p.h_pRightImage,
                     p._rightImagePitchBytes, kWidth * 4, kHeight, cudaMemcpyHostToDevice);
    ASSERT_NE(expected, cudaSuccess);
    EXPECT_EQ(processFlashFromHost(&ctx(), &p), int(expected));
    EXPECT_EQ(cv::countNonZero(r.disparity != sentinel), 0);
    EXPECT_EQ(cv::countNonZero(r.score != sentinel), 0);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess) << "the frame's error is returned, not left pending";
    // From device memory: a null left image.
    ComputeParam q = flashParam();
    q.h_pLeftImage = nullptr;
    q._leftImagePitchBytes = kWidth * 4;
    EXPECT_NE(processFlashOnDevice(&ctx(), &q), 0);
    EXPECT_EQ(runFlashPipeline(depth.handle(), &q), 1u);
}

TEST_F(Flash, TheFirstErrorOfTheFrameIsReturned)
{
    ComputeParam p = flashParam();
    cv::Mat score(left().size(), CV_32F, cv::Scalar(3.0f));
    setImages(p, left(), right());
    // The disparity copy fails; the score copy would succeed.
    p.h_pOutputDisparity = nullptr;
    p._outputDisparityPitchBytes = kWidth * 4;
    p.h_pScore = score.ptr<float>();
    p._scorePitchBytes = uint32_t(score.step);
    EXPECT_EQ(processFlashFromHost(&ctx(), &p), int(cudaErrorInvalidValue));
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
}

TEST_F(Flash, AnErrorPendingBeforeTheFrameIsNotTheFrames)
{
    // A failed call of the host program leaves the last error set.
    ASSERT_NE(cudaMemcpy(nullptr, nullptr, 4, cudaMemcpyHostToDevice), cudaSuccess);
    // The guarded call then succeeds, with the maps of the host path.
    const FlashResult guarded = runFlashOnDevice(ctx(), flashParam(), left(), right(), true);
    EXPECT_EQ(guarded.status, 0);
    EXPECT_TRUE(sameBits(guarded.disparity, reference().disparity));
    EXPECT_TRUE(sameBits(guarded.score, reference().score));
}

TEST_F(Flash, FrameDescriptorsOutsideTheContextAreRefused)
{
    ComputeParam p = flashParam();
    FrameOutput frame{};
    frame._width = kWidth + 1;
    frame._height = kHeight;
    frame._leftReference = true;
    EXPECT_EQ(computeFlashDisparity(&ctx(), &p, &frame), int(cudaErrorInvalidValue));
    frame._width = kWidth;
    frame._scratchIndex = 7;
    EXPECT_EQ(computeFlashDisparity(&ctx(), &p, &frame), int(cudaErrorInvalidValue));
    EXPECT_EQ(computeFlashDisparity(&ctx(), nullptr, &frame), int(cudaErrorInvalidValue));
    EXPECT_EQ(processFlashFromHost(nullptr, &p), int(cudaErrorInvalidValue));
}

}  // namespace
