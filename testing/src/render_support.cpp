/*
 * Implements the random, texture and image helpers shared by the renderers. A dead-leaves texture
 * is built by seeding an Rng, filling the raster with one colour and painting random rectangles in
 * continuous coordinates through Texture::paint. Renderers later read it through Texture::sample.
 * finishViews degrades each view with its own derived seed before taking the grey images.
 */
#include "render_support.h"

#include <algorithm>
#include <cmath>
#include <opencv2/imgproc.hpp>

namespace kq::fixtures::detail {

double Rng::gaussian()
{
    // Taking 1 - uniform() keeps u1 above zero, so the logarithm stays finite.
    const double u1 = 1.0 - uniform();  // (0, 1]
    const double u2 = uniform();
    return std::sqrt(-2.0 * std::log(u1)) * std::cos(2.0 * M_PI * u2);
}

std::uint64_t mixSeed(std::uint64_t seed, std::uint64_t stream)
{
    std::uint64_t z = seed + 0x9e3779b97f4a7c15ULL * (stream + 1);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

cv::Vec3b Texture::sample(double x, double y) const
{
    // The texel index is the floor of the scaled offset, clamped so that far points take edge
    // texels.
    const int i =
        std::clamp(static_cast<int>(std::floor((x - originX) * scale)), 0, texels.cols - 1);
    const int j =
        std::clamp(static_cast<int>(std::floor((y - originY) * scale)), 0, texels.rows - 1);
    return texels.at<cv::Vec3b>(j, i);
}

void Texture::paint(const cv::Rect2d& area, const cv::Scalar& colour)
{
    // Corners map to texel indices by floor and the end index is exclusive, so a rectangle lying
    // inside one texel in a direction paints nothing. The result is clipped to the raster.
    const int i0 = static_cast<int>(std::floor((area.x - originX) * scale));
    const int j0 = static_cast<int>(std::floor((area.y - originY) * scale));
    const int i1 = static_cast<int>(std::floor((area.x + area.width - originX) * scale));
    const int j1 = static_cast<int>(std::floor((area.y + area.height - originY) * scale));
    const cv::Rect texelRect =
        cv::Rect(i0, j0, i1 - i0, j1 - j0) & cv::Rect(0, 0, texels.cols, texels.rows);
    if (!texelRect.empty()) texels(texelRect).setTo(colour);
}

Texture makeDeadLeaves(double x0, double y0, double x1, double y1, double scale, double minSide,
                       double maxSide, std::uint64_t seed)
{
    Rng rng(seed);
    Texture t;
    t.originX = x0;
    t.originY = y0;
    t.scale = scale;
    const int cols = std::max(1, static_cast<int>(std::ceil((x1 - x0) * scale)));
    const int rows = std::max(1, static_cast<int>(std::ceil((y1 - y0) * scale)));
    auto randomColour = [&rng] {
        // Each channel takes the low 8 bits of its own draw; the number and order of draws fix the
        // texture for a given seed.
        return cv::Scalar(static_cast<double>(rng.next() & 255),
                          static_cast<double>(rng.next() & 255),
                          static_cast<double>(rng.next() & 255));
    };
    t.texels.create(rows, cols, CV_8UC3);
    t.texels.setTo(randomColour());

    // Mean side of a log-uniform draw: (b - a) / ln(b / a). Four coats leave about 2 % of any
    // area to the colour of the coat below.
    const double logRatio = std::log(maxSide / minSide);
    // Equal sides make logRatio zero, so the mean side falls back to minSide.
    const double meanSide = logRatio > 0.0 ? (maxSide - minSide) / logRatio : minSide;
    // Centres range over the area grown by half of maxSide each way, so rectangles reaching in
    // from outside cover the border as densely as the middle.
    const double w = x1 - x0 + maxSide, h = y1 - y0 + maxSide;
    const auto count = static_cast<long long>(std::ceil(4.0 * w * h / (meanSide * meanSide)));
    for (long long n = 0; n < count; ++n) {
        const double cx = rng.uniform(x0 - 0.5 * maxSide, x1 + 0.5 * maxSide);
        const double cy = rng.uniform(y0 - 0.5 * maxSide, y1 + 0.5 * maxSide);
        // minSide times exp of logRatio times a uniform draw is log-uniform between minSide and
        // maxSide.
        const double sw = minSide * std::exp(logRatio * rng.uniform());
        const double sh = minSide * std::exp(logRatio * rng.uniform());
        t.paint(cv::Rect2d(cx - 0.5 * sw, cy - 0.5 * sh, sw, sh), randomColour());
    }
    return t;
}

cv::Vec4b averageColour(const int sum[3], int count)
{
    // Adding count / 2 rounds to nearest; count must be positive.
    return {static_cast<uchar>((sum[0] + count / 2) / count),
            static_cast<uchar>((sum[1] + count / 2) / count),
            static_cast<uchar>((sum[2] + count / 2) / count), 255};
}

void finishViews(cv::Mat& leftBgra, cv::Mat& rightBgra, cv::Mat& leftGray, cv::Mat& rightGray,
                 const Degradation& left, const Degradation& right, std::uint64_t seed)
{
    // Separate streams keep the left and right noise apart; the grey images are taken after
    // degradation.
    degrade(leftBgra, left, mixSeed(seed, 1000));
    degrade(rightBgra, right, mixSeed(seed, 1001));
    cv::cvtColor(leftBgra, leftGray, cv::COLOR_BGRA2GRAY);
    cv::cvtColor(rightBgra, rightGray, cv::COLOR_BGRA2GRAY);
}

cv::Mat toChannels(const cv::Mat& image, int channels)
{
    const int in = image.channels();
    CV_Assert(image.depth() == CV_8U && (in == 1 || in == 3 || in == 4) &&
              (channels == 1 || channels == 3));
    // The same Mat header is returned, sharing pixel data with the input.
    if (in == channels) return image;
    // Going from four channels to three drops alpha.
    const int code = channels == 1 ? (in == 3 ? cv::COLOR_BGR2GRAY : cv::COLOR_BGRA2GRAY)
                                   : (in == 1 ? cv::COLOR_GRAY2BGR : cv::COLOR_BGRA2BGR);
    cv::Mat out;
    cv::cvtColor(image, out, code);
    return out;
}

}  // namespace kq::fixtures::detail
