/*
 * Measures the residual vertical offset of a stereo pair from tracked corners, and the angle
 * between two rotation matrices. Corners found in the left image are first matched to whole pixels
 * by correlation within the allowed disparity and vertical ranges. They are then refined by
 * pyramidal Lucas-Kanade in both directions, and only points that come back within half a pixel
 * contribute. Their vertical offsets are summarised around the median.
 */
#include "fixtures/geometry_metrics.h"

#include <algorithm>
#include <cmath>
#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>
#include <vector>

#include "render_support.h"

namespace kq::fixtures {

VerticalDisparity measureVerticalDisparity(const cv::Mat& left, const cv::Mat& right,
                                           int minDisparity, int maxDisparity, int maxVertical,
                                           double outlierThreshold, int maxCorners)
{
    // Both images are reduced to grey and must have equal sizes.
    const cv::Mat l = detail::toChannels(left, 1), r = detail::toChannels(right, 1);
    CV_Assert(l.size() == r.size() && minDisparity <= maxDisparity && maxVertical >= 0);
    VerticalDisparity result;
    std::vector<cv::Point2f> corners;
    cv::goodFeaturesToTrack(l, corners, maxCorners, 0.01, 8.0, cv::noArray(), 5);
    if (corners.empty()) return result;
    const cv::TermCriteria stop(cv::TermCriteria::COUNT | cv::TermCriteria::EPS, 40, 0.001);
    cv::cornerSubPix(l, corners, cv::Size(5, 5), cv::Size(-1, -1), stop);

    // Whole-pixel match of each corner's window by correlation.
    const int half = 7;
    const cv::Rect image(0, 0, l.cols, l.rows);
    std::vector<cv::Point2f> from, to;
    for (const cv::Point2f& c : corners) {
        const cv::Point p(cvRound(c.x), cvRound(c.y));
        const cv::Rect window(p.x - half, p.y - half, 2 * half + 1, 2 * half + 1);
        // The template positions in this strip cover right-image offsets
        // minDisparity..maxDisparity and -maxVertical..maxVertical. Example: minDisparity -64,
        // maxDisparity 0 and half 7 give width 79 and 65 horizontal positions.
        const cv::Rect area =
            cv::Rect(p.x + minDisparity - half, p.y - maxVertical - half,
                     maxDisparity - minDisparity + 2 * half + 1, 2 * (maxVertical + half) + 1) &
            image;
        // Corners closer than half pixels to the border are skipped, as are corners whose clipped
        // strip can no longer hold the window.
        if ((window & image) != window || area.width < window.width || area.height < window.height)
            continue;
        cv::Mat score;
        cv::matchTemplate(r(area), l(window), score, cv::TM_CCOEFF_NORMED);
        double best = 0.0;
        cv::Point at;
        cv::minMaxLoc(score, nullptr, &best, nullptr, &at);
        // Weak correlation peaks are dropped. The offset below turns the peak's top-left position
        // in the strip into a shift of the window centre.
        if (best < 0.7) continue;
        from.push_back(c);
        to.push_back(c + cv::Point2f(static_cast<float>(area.x + at.x + half - p.x),
                                     static_cast<float>(area.y + at.y + half - p.y)));
    }
    if (from.empty()) return result;

    std::vector<cv::Point2f> back = from;
    std::vector<uchar> okForward, okBack;
    std::vector<float> errors;
    const cv::Size lkWindow(15, 15);
    // The correlation match seeds the forward flow; the backward pass starts from the corner
    // itself.
    cv::calcOpticalFlowPyrLK(l, r, from, to, okForward, errors, lkWindow, 0, stop,
                             cv::OPTFLOW_USE_INITIAL_FLOW);
    cv::calcOpticalFlowPyrLK(r, l, to, back, okBack, errors, lkWindow, 0, stop,
                             cv::OPTFLOW_USE_INITIAL_FLOW);
    std::vector<double> dy;
    for (size_t i = 0; i < from.size(); ++i)
        if (okForward[i] && okBack[i] && cv::norm(back[i] - from[i]) <= 0.5)
            dy.push_back(static_cast<double>(to[i].y) - from[i].y);
    result.tracked = static_cast<int>(dy.size());
    if (dy.empty()) return result;

    std::vector<double> sorted = dy;
    // For an even count, nth_element picks the upper of the two middle values as the median.
    std::nth_element(sorted.begin(), sorted.begin() + sorted.size() / 2, sorted.end());
    result.median = sorted[sorted.size() / 2];
    double sum = 0.0, squares = 0.0;
    for (double v : dy) {
        // Inliers lie within outlierThreshold of the median; mean, rms and maxAbs use only them.
        if (std::fabs(v - result.median) > outlierThreshold) continue;
        ++result.inliers;
        sum += v;
        squares += v * v;
        result.maxAbs = std::max(result.maxAbs, std::fabs(v));
    }
    result.mean = sum / result.inliers;  // the median itself is always an inlier
    result.rms = std::sqrt(squares / result.inliers);
    return result;
}

RotationError rotationError(const cv::Matx33d& estimate, const cv::Matx33d& truth)
{
    cv::Vec3d v;
    // Rodrigues of the relative rotation gives its axis times its angle; scaled to degrees, the
    // vector's norm is the error angle.
    cv::Rodrigues(estimate * truth.t(), v);
    RotationError e;
    e.axes = v * (180.0 / M_PI);
    e.angle = cv::norm(e.axes);
    return e;
}

}  // namespace kq::fixtures
