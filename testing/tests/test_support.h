// Helpers of the fixtures' own tests: a brute-force SAD matcher and a ground-truth warp.
#pragma once

#include <cmath>
#include <limits>
#include <opencv2/imgproc.hpp>

#include "fixtures/stereo_scene.h"

namespace kq::fixtures::test {

// Winner-take-all SAD search over the integer disparities [dMin, dMax] with a (2r+1)^2 window
// (left x matches right x + d); pixels whose window leaves the right image at every d stay NaN.
inline cv::Mat sadDisparity(const cv::Mat& left, const cv::Mat& right, int dMin, int dMax, int r)
{
    CV_Assert(left.type() == CV_8U && right.type() == CV_8U && left.size() == right.size());
    const int w = left.cols;
    cv::Mat best(left.size(), CV_32F, cv::Scalar(std::numeric_limits<float>::infinity()));
    cv::Mat disparity(left.size(), CV_32F, cv::Scalar(std::numeric_limits<float>::quiet_NaN()));
    cv::Mat l, rgt;
    left.convertTo(l, CV_32F);
    right.convertTo(rgt, CV_32F);
    for (int d = dMin; d <= dMax; ++d) {
        cv::Mat diff(left.size(), CV_32F, cv::Scalar(1e6f));
        const int x0 = std::max(0, -d), x1 = std::min(w, w - d);
        if (x1 <= x0) continue;
        cv::absdiff(l.colRange(x0, x1), rgt.colRange(x0 + d, x1 + d), diff.colRange(x0, x1));
        cv::Mat cost;
        cv::boxFilter(diff, cost, CV_32F, cv::Size(2 * r + 1, 2 * r + 1), cv::Point(-1, -1), false,
                      cv::BORDER_REPLICATE);
        for (int y = 0; y < cost.rows; ++y)
            for (int x = 0; x < w; ++x)
                if (cost.at<float>(y, x) < best.at<float>(y, x) && cost.at<float>(y, x) < 1e6f) {
                    best.at<float>(y, x) = cost.at<float>(y, x);
                    disparity.at<float>(y, x) = static_cast<float>(d);
                }
    }
    return disparity;
}

// Left pixels visible in the right image, at least margin pixels away from the image border and
// from any disparity discontinuity (a jump above 0.5 between neighbours).
inline cv::Mat innerVisible(const StereoPair& p, int margin)
{
    cv::Mat region = p.occludedLeft == 0;
    cv::Mat edges = cv::Mat::zeros(region.size(), CV_8U);
    const cv::Mat& d = p.disparityLeft;
    for (int y = 0; y < d.rows; ++y)
        for (int x = 0; x < d.cols; ++x) {
            const bool jumpX =
                x + 1 < d.cols && std::fabs(d.at<float>(y, x + 1) - d.at<float>(y, x)) > 0.5f;
            const bool jumpY =
                y + 1 < d.rows && std::fabs(d.at<float>(y + 1, x) - d.at<float>(y, x)) > 0.5f;
            if (jumpX || jumpY) edges.at<uchar>(y, x) = 255;
        }
    cv::dilate(edges, edges, cv::Mat::ones(2 * margin + 1, 2 * margin + 1, CV_8U));
    region.setTo(0, edges);
    cv::Mat inner = cv::Mat::zeros(region.size(), CV_8U);
    const cv::Rect core(margin, margin, region.cols - 2 * margin, region.rows - 2 * margin);
    region(core).copyTo(inner(core));
    // Also drop pixels whose partner lies within the margin of the right image's border.
    for (int y = 0; y < d.rows; ++y)
        for (int x = 0; x < d.cols; ++x) {
            const float xr = x + d.at<float>(y, x);
            if (!(xr >= margin && xr < d.cols - 1 - margin)) inner.at<uchar>(y, x) = 0;
        }
    return inner;
}

// The right image sampled at (x + d(x, y), y) with bilinear interpolation (CV_8U).
inline cv::Mat warpRightToLeft(const cv::Mat& right, const cv::Mat& disparity)
{
    cv::Mat mapX(disparity.size(), CV_32F), mapY(disparity.size(), CV_32F);
    for (int y = 0; y < disparity.rows; ++y)
        for (int x = 0; x < disparity.cols; ++x) {
            mapX.at<float>(y, x) = x + disparity.at<float>(y, x);
            mapY.at<float>(y, x) = static_cast<float>(y);
        }
    cv::Mat warped;
    cv::remap(right, warped, mapX, mapY, cv::INTER_LINEAR, cv::BORDER_REPLICATE);
    return warped;
}

}  // namespace kq::fixtures::test
