/*
 * Scores a disparity estimate against ground truth, scores a predicted occlusion mask against the
 * true one, and splits raw engine output into disparity, occlusion and estimated masks. Both
 * compare functions use the same pixel filter: a pixel counts only where the optional CV_8U region
 * mask is empty or non-zero. decodeEngineDisparity produces the estimated mask that
 * compareDisparity takes as its last argument.
 */
#include "fixtures/disparity_metrics.h"

#include <cmath>

namespace kq::fixtures {
namespace {

// An empty mask selects every pixel.
bool counted(const cv::Mat& mask, int y, int x)
{
    return mask.empty() || mask.at<uchar>(y, x) != 0;
}

void checkMask(const cv::Mat& mask, cv::Size size)
{
    // An empty mask is accepted. Otherwise it must be CV_8U and match the image size, because
    // counted reads it with at<uchar>.
    CV_Assert(mask.empty() || (mask.type() == CV_8U && mask.size() == size));
}

}  // namespace

DisparityMetrics compareDisparity(const cv::Mat& estimate, const cv::Mat& truth,
                                  const cv::Mat& region, const cv::Mat& estimated)
{
    CV_Assert(estimate.type() == CV_32F && truth.type() == CV_32F &&
              estimate.size() == truth.size());
    checkMask(region, truth.size());
    checkMask(estimated, truth.size());
    DisparityMetrics m;
    long long bad1 = 0, bad2 = 0;
    double absSum = 0.0;
    for (int y = 0; y < truth.rows; ++y)
        for (int x = 0; x < truth.cols; ++x) {
            const float t = truth.at<float>(y, x);
            // Pixels without finite truth, or outside the region, are left out of every count and
            // rate.
            if (!std::isfinite(t) || !counted(region, y, x)) continue;
            ++m.truthPixels;
            const float e = estimate.at<float>(y, x);
            // A supplied estimated mask alone decides which pixels carry an estimate; without it,
            // a finite estimate does.
            const bool has = estimated.empty() ? std::isfinite(e) : estimated.at<uchar>(y, x) != 0;
            if (!has) continue;
            ++m.estimatedPixels;
            const double err = std::fabs(static_cast<double>(e) - t);
            absSum += err;
            bad1 += err > 1.0;
            bad2 += err > 2.0;
        }
    // With no counted truth pixels, or no estimates, the matching rates keep the values
    // DisparityMetrics starts with.
    if (m.truthPixels > 0) {
        // Truth pixels without an estimate count as bad in the All rates. Example: 100 truth
        // pixels, 80 estimated and 8 with error above 1 give bad1All (8 + 20) / 100 = 0.28 and
        // bad1Estimated 8 / 80 = 0.1.
        const double missing = m.truthPixels - m.estimatedPixels;
        m.bad1All = (bad1 + missing) / m.truthPixels;
        m.bad2All = (bad2 + missing) / m.truthPixels;
        m.density = static_cast<double>(m.estimatedPixels) / m.truthPixels;
    }
    if (m.estimatedPixels > 0) {
        m.bad1Estimated = static_cast<double>(bad1) / m.estimatedPixels;
        m.bad2Estimated = static_cast<double>(bad2) / m.estimatedPixels;
        m.meanAbsError = absSum / m.estimatedPixels;
    }
    return m;
}

OcclusionMetrics compareOcclusion(const cv::Mat& predicted, const cv::Mat& actual,
                                  const cv::Mat& region)
{
    CV_Assert(predicted.type() == CV_8U && actual.type() == CV_8U &&
              predicted.size() == actual.size());
    checkMask(region, actual.size());
    OcclusionMetrics m;
    for (int y = 0; y < actual.rows; ++y)
        for (int x = 0; x < actual.cols; ++x) {
            if (!counted(region, y, x)) continue;
            const bool p = predicted.at<uchar>(y, x) != 0, a = actual.at<uchar>(y, x) != 0;
            m.predicted += p;
            m.actual += a;
            m.truePositives += p && a;
        }
    // Precision divides by predicted pixels and recall by actual ones; with a zero count the field
    // keeps the OcclusionMetrics starting value.
    if (m.predicted > 0) m.precision = static_cast<double>(m.truePositives) / m.predicted;
    if (m.actual > 0) m.recall = static_cast<double>(m.truePositives) / m.actual;
    return m;
}

EngineDisparity decodeEngineDisparity(const cv::Mat& raw)
{
    CV_Assert(raw.type() == CV_32F);
    EngineDisparity out;
    // The clone lets occluded values be rewritten without touching raw.
    out.disparity = raw.clone();
    out.occluded = cv::Mat::zeros(raw.size(), CV_8U);
    out.estimated = cv::Mat::zeros(raw.size(), CV_8U);
    for (int y = 0; y < raw.rows; ++y)
        for (int x = 0; x < raw.cols; ++x) {
            const float v = raw.at<float>(y, x);
            // Values at or above 25000 are marked occluded and shifted down by 50000, so 50012.5
            // becomes 12.5. Other finite values above -9999 are marked estimated, and the rest
            // keep their raw value with both masks 0.
            if (v >= 25000.0f) {
                out.disparity.at<float>(y, x) = v - 50000.0f;
                out.occluded.at<uchar>(y, x) = 255;
            } else if (std::isfinite(v) && v > -9999.0f) {
                out.estimated.at<uchar>(y, x) = 255;
            }
        }
    return out;
}

}  // namespace kq::fixtures
