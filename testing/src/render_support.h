// Internal pieces shared by the renderers and the checks: a seeded random generator, a
// dead-leaves texture raster (random axis-aligned rectangles painted over each other), pixel
// averaging, the final steps of a rendered pair and channel conversions.
#pragma once

#include <cstdint>
#include <opencv2/core.hpp>
#include <random>

#include "fixtures/stereo_scene.h"

namespace kq::fixtures::detail {

// Deterministic generator whose draws do not depend on the standard library's distributions.
class Rng {
public:
    explicit Rng(std::uint64_t seed) : engine_(seed) {}
    std::uint64_t next() { return engine_(); }
    double uniform() { return static_cast<double>(engine_() >> 11) * 0x1.0p-53; }  // [0, 1)
    double uniform(double lo, double hi) { return lo + (hi - lo) * uniform(); }
    double gaussian();  // standard normal (Box-Muller)

private:
    std::mt19937_64 engine_;
};

// Mixes a seed with a stream index (splitmix64), so that sub-generators are independent.
std::uint64_t mixSeed(std::uint64_t seed, std::uint64_t stream);

// A CV_8UC3 raster over a rectangle of a continuous 2-D coordinate system: texel (i, j) covers
// [originX + i / scale, originX + (i + 1) / scale) and likewise in y.
struct Texture {
    cv::Mat texels;
    double originX = 0.0, originY = 0.0;
    double scale = 1.0;  // texels per unit

    // Nearest texel of a point; points outside the raster take the nearest edge texel.
    cv::Vec3b sample(double x, double y) const;
    // Paints a uniform rectangle given in the continuous coordinates.
    void paint(const cv::Rect2d& area, const cv::Scalar& colour);
};

// A dead-leaves texture covering [x0, x1) x [y0, y1) at the given scale, with rectangle sides
// log-uniform in [minSide, maxSide] (in the continuous units) and uniform random colours.
Texture makeDeadLeaves(double x0, double y0, double x1, double y1, double scale, double minSide,
                       double maxSide, std::uint64_t seed);

// The BGRA pixel (alpha 255) of count colour samples whose channels sum to sum, rounded.
cv::Vec4b averageColour(const int sum[3], int count);

// Applies each view's degradation (noise seeds derived from seed) and derives the grey images.
void finishViews(cv::Mat& leftBgra, cv::Mat& rightBgra, cv::Mat& leftGray, cv::Mat& rightGray,
                 const Degradation& left, const Degradation& right, std::uint64_t seed);

// A grey (channels 1) or BGR (channels 3) version of a CV_8U grey, BGR or BGRA image; the image
// itself when it already has that many channels.
cv::Mat toChannels(const cv::Mat& image, int channels);

}  // namespace kq::fixtures::detail
