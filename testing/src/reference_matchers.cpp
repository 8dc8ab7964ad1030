/*
 * Runs the OpenCV semi-global and block matchers as references, in the engine's disparity sign.
 * Both convert the engine's inclusive range with matcherRange. They share run for timing and for
 * the conversion from fixed point to float, which gives NaN wherever the matcher found no match.
 */
#include "fixtures/reference_matchers.h"

#include <chrono>
#include <limits>
#include <opencv2/calib3d.hpp>

#include "render_support.h"

namespace kq::fixtures {
namespace {

// The matchers search right x = left x - d' with d' in [minDisparity, minDisparity + count),
// so d' = -d of the engine.
struct MatcherRange {
    int minDisparity;
    int count;
};

MatcherRange matcherRange(int minDisparity, int maxDisparity)
{
    CV_Assert(minDisparity <= maxDisparity);
    // The count is rounded up to a multiple of 16, as the matchers require. Example: engine range
    // -40..-3 spans 38, giving count 48 and matcher minimum 3, so d' covers 3..50.
    const int count = (maxDisparity - minDisparity + 1 + 15) / 16 * 16;
    return {-maxDisparity, count};
}

ReferenceRun run(cv::StereoMatcher& matcher, const cv::Mat& left, const cv::Mat& right)
{
    cv::Mat fixedPoint;
    const auto start = std::chrono::steady_clock::now();
    matcher.compute(left, right, fixedPoint);
    const auto stop = std::chrono::steady_clock::now();
    ReferenceRun r;
    // Only compute is timed, not the conversion below.
    r.milliseconds = std::chrono::duration<double, std::milli>(stop - start).count();
    // Values below the range's minimum mark pixels without a match.
    const int invalidBelow = matcher.getMinDisparity() * 16;
    r.disparity.create(fixedPoint.size(), CV_32F);
    for (int y = 0; y < fixedPoint.rows; ++y)
        for (int x = 0; x < fixedPoint.cols; ++x) {
            const short v = fixedPoint.at<short>(y, x);
            // The output holds disparity times 16; negating and dividing by 16 restores the engine
            // sign, so 200 becomes -12.5.
            r.disparity.at<float>(y, x) =
                v < invalidBelow ? std::numeric_limits<float>::quiet_NaN() : -v / 16.0f;
        }
    return r;
}

}  // namespace

ReferenceRun runStereoSgbm(const cv::Mat& left, const cv::Mat& right, int minDisparity,
                           int maxDisparity, int blockSize)
{
    const int channels = left.channels() == 1 ? 1 : 3;
    const MatcherRange range = matcherRange(minDisparity, maxDisparity);
    const int area = blockSize * blockSize;
    cv::Ptr<cv::StereoSGBM> sgbm = cv::StereoSGBM::create(
        range.minDisparity, range.count, blockSize, 8 * channels * area, 32 * channels * area, 1,
        63, 10, 100, 32, cv::StereoSGBM::MODE_SGBM_3WAY);
    // The SGBM smoothing penalties scale with channel count and block area, and the images are
    // converted to that channel count.
    return run(*sgbm, detail::toChannels(left, channels), detail::toChannels(right, channels));
}

ReferenceRun runStereoBm(const cv::Mat& left, const cv::Mat& right, int minDisparity,
                         int maxDisparity, int blockSize)
{
    const MatcherRange range = matcherRange(minDisparity, maxDisparity);
    cv::Ptr<cv::StereoBM> bm = cv::StereoBM::create(range.count, blockSize);
    bm->setMinDisparity(range.minDisparity);
    bm->setPreFilterCap(31);
    bm->setTextureThreshold(10);
    bm->setUniquenessRatio(15);
    bm->setSpeckleWindowSize(100);
    bm->setSpeckleRange(32);
    bm->setDisp12MaxDiff(1);
    // The block matcher is given grey images only.
    return run(*bm, detail::toChannels(left, 1), detail::toChannels(right, 1));
}

}  // namespace kq::fixtures
