/*
 * Implements the float image's pixel-wise arithmetic and its 3-tap filters. Product, Divide and
 * ConvertFrom walk the pixel buffers by linear index. SqrtImg, Smooth121 and Gradient_101 run
 * their work inside kq::readingFrom with the source. Inside it they size this image like the
 * source, and the two filters also call narrowedRoi before passing both buffers to kq::filter3.
 */
#include "MFloatImage.h"

#include <cmath>

#include "MCharImage.h"

MFloatImage::MFloatImage(int w, int h, int /*fill*/) : kq::RoiImage<float>(w, h) {}

MFloatImage::MFloatImage(const MFloatImage& o)
    : kq::RoiImage<float>(o), mask(o.mask), threshold(o.threshold), maskStride(o.maskStride)
{
}

MFloatImage& MFloatImage::operator=(const MFloatImage& o)
{
    copyFrom(o);
    return *this;
}

void MFloatImage::ConvertFrom(const MCharImage& src)
{
    SetSize(src.x(), src.y());
    const uchar* s = src.GetData();
    const std::size_t n = pixelCount();
    for (std::size_t i = 0; i < n; ++i) data[i] = static_cast<float>(s[i]);
}

void MFloatImage::Product(const MFloatImage& o)
{
    KQ_ASSERT(o.pixelCount() >= pixelCount());
    const std::size_t n = pixelCount();
    // Only the first pixelCount() values of o are read, matched by linear index rather than by
    // coordinates.
    for (std::size_t i = 0; i < n; ++i) data[i] *= o.data[i];
}

void MFloatImage::Divide(const MFloatImage& o)
{
    KQ_ASSERT(o.pixelCount() >= pixelCount());
    const std::size_t n = pixelCount();
    // A zero divisor pixel yields an infinity or a NaN, following IEEE float rules.
    for (std::size_t i = 0; i < n; ++i) data[i] /= o.data[i];
}

void MFloatImage::SqrtImg(const MFloatImage& src)
{
    kq::readingFrom(src, this, [&](const MFloatImage& s) {
        SetSize(s.width, s.height);
        const std::size_t n = pixelCount();
        for (std::size_t i = 0; i < n; ++i) data[i] = std::sqrt(s.data[i]);
    });
}

void MFloatImage::Smooth121(int axis, const MFloatImage& src)
{
    kq::readingFrom(src, this, [&](const MFloatImage& s) {
        SetSize(s.width, s.height);
        narrowedRoi(axis, s);
        // Example: prev 10, centre 20, next 30 gives (10 + 30 + 40) / 4 = 20, so a linear ramp is
        // unchanged.
        kq::filter3(axis, s.data, data, width, height,
                    [](float p, float c, float n) { return (p + n + 2.0f * c) * 0.25f; });
    });
}

void MFloatImage::Gradient_101(int axis, const MFloatImage& src)
{
    kq::readingFrom(src, this, [&](const MFloatImage& s) {
        SetSize(s.width, s.height);
        narrowedRoi(axis, s);
        kq::filter3(axis, s.data, data, width, height,
                    [](float p, float, float n) { return n - p; });
    });
}
