/*
 * Loads the Aloe stereo pair and its 8-bit ground-truth disparity from a data directory, at full
 * or half scale. Colour images become BGRA and gray copies are made after any resizing. The truth
 * is mapped to float with NaN for unknown pixels and disparities negated. At half scale the images
 * are area-resized over an even-sized crop and the truth is reduced by 2x2 blocks. The whole-pixel
 * disparity range is computed last from the finite truth values.
 */
#include "fixtures/aloe_pair.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <stdexcept>

namespace kq::fixtures {
namespace {

cv::Mat readImage(const std::string& path, int flags)
{
    // An empty result from imread throws, so callers never receive an empty image.
    cv::Mat image = cv::imread(path, flags);
    if (image.empty()) throw std::runtime_error("cannot read " + path);
    return image;
}

// 8-bit truth (0 unknown, right x = left x - d) to the engine's convention.
cv::Mat convertTruth(const cv::Mat& raw)
{
    // A stored 0 means unknown and becomes NaN; any other v becomes −v, so a stored 40 gives −40.
    cv::Mat d(raw.size(), CV_32F);
    for (int y = 0; y < raw.rows; ++y)
        for (int x = 0; x < raw.cols; ++x) {
            const uchar v = raw.at<uchar>(y, x);
            d.at<float>(y, x) =
                v == 0 ? std::numeric_limits<float>::quiet_NaN() : -static_cast<float>(v);
        }
    return d;
}

cv::Mat halveTruth(const cv::Mat& full)
{
    // Odd last rows or columns are dropped. A block is kept only if all four values are finite and
    // span at most 2, and the result is their mean halved: −40, −41, −40, −42 gives −163/8 =
    // −20.375.
    cv::Mat half(full.rows / 2, full.cols / 2, CV_32F);
    for (int y = 0; y < half.rows; ++y)
        for (int x = 0; x < half.cols; ++x) {
            const float a = full.at<float>(2 * y, 2 * x), b = full.at<float>(2 * y, 2 * x + 1);
            const float c = full.at<float>(2 * y + 1, 2 * x),
                        e = full.at<float>(2 * y + 1, 2 * x + 1);
            const float lo = std::min({a, b, c, e}), hi = std::max({a, b, c, e});
            const bool known =
                std::isfinite(a) && std::isfinite(b) && std::isfinite(c) && std::isfinite(e);
            half.at<float>(y, x) = known && hi - lo <= 2.0f
                                       ? (a + b + c + e) / 8.0f
                                       : std::numeric_limits<float>::quiet_NaN();
        }
    return half;
}

}  // namespace

// The directory is fixed at build time by the KQ_FIXTURES_DATA_DIR macro.
std::string fixturesDataDir() { return KQ_FIXTURES_DATA_DIR; }

StereoPair loadAloePair(AloeScale scale, const std::string& dataDir)
{
    const cv::Mat left = readImage(dataDir + "/aloeL.jpg", cv::IMREAD_COLOR);
    const cv::Mat right = readImage(dataDir + "/aloeR.jpg", cv::IMREAD_COLOR);
    const cv::Mat truth = readImage(dataDir + "/aloeGT.png", cv::IMREAD_GRAYSCALE);
    // The images and the truth must share one size, because the truth is indexed by left-image
    // pixels.
    if (left.size() != right.size() || left.size() != truth.size())
        throw std::runtime_error("the Aloe files in " + dataDir + " differ in size");

    StereoPair p;
    cv::cvtColor(left, p.leftBgra, cv::COLOR_BGR2BGRA);
    cv::cvtColor(right, p.rightBgra, cv::COLOR_BGR2BGRA);
    p.disparityLeft = convertTruth(truth);
    if (scale == AloeScale::Half) {
        const cv::Size size(left.cols / 2, left.rows / 2);
        // Cropping to even dimensions makes each half-size pixel cover the same 2x2 block that
        // halveTruth uses.
        const cv::Rect even(0, 0, 2 * size.width, 2 * size.height);
        cv::resize(p.leftBgra(even), p.leftBgra, size, 0, 0, cv::INTER_AREA);
        cv::resize(p.rightBgra(even), p.rightBgra, size, 0, 0, cv::INTER_AREA);
        p.disparityLeft = halveTruth(p.disparityLeft);
    }
    cv::cvtColor(p.leftBgra, p.leftGray, cv::COLOR_BGRA2GRAY);
    cv::cvtColor(p.rightBgra, p.rightGray, cv::COLOR_BGRA2GRAY);

    double lo = 0.0, hi = 0.0;
    // The mask p == p is false for NaN, so unknown pixels are left out of the minimum and maximum.
    cv::minMaxLoc(p.disparityLeft, &lo, &hi, nullptr, nullptr, p.disparityLeft == p.disparityLeft);
    // floor and ceil widen the range to whole pixels enclosing every value, so −20.375 gives a
    // minimum of −21.
    p.minDisparity = static_cast<int>(std::floor(lo));
    p.maxDisparity = static_cast<int>(std::ceil(hi));
    return p;
}

}  // namespace kq::fixtures
