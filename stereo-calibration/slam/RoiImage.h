// Common part of the float, 16-bit and 32-bit images: packed rows in a 16-byte-aligned buffer
// that only grows, and a region of interest (columns roiX0 .. roiX1-1, rows roiY0 .. roiY1-1)
// that every filter narrows by what it cannot compute.
#pragma once

#include <cstddef>
#include <cstring>
#include <utility>

#include "KqAssert.h"
#include "MAlignedBuffer.h"

namespace kq {

template <class T>
class RoiImage {
public:
    int x() const { return width; }
    int y() const { return height; }
    std::size_t pixelCount() const { return kq::pixelCount(width, height); }
    const T* GetData() const { return data; }
    T* GetData() { return data; }
    T at(int px, int py) const { return data[static_cast<std::size_t>(py) * width + px]; }
    // Number of elements the buffer holds (at least pixelCount()).
    std::size_t capacity() const { return cap; }

    int roiX0 = 0;
    int roiX1 = 0;
    int roiY0 = 0;
    int roiY1 = 0;

protected:
    RoiImage(int w, int h) { SetSize(w, h); }
    RoiImage(const RoiImage& o) { copyFrom(o); }
    ~RoiImage() { kq::freePixels(data); }

    // Grow-only resize: a new zeroed buffer only when the current one is too small; the size
    // is stored and the ROI reset to the whole image in every case.
    void SetSize(int w, int h)
    {
        const std::size_t n = kq::pixelCount(w, h);
        if (n > cap) {
            T* grown = kq::allocatePixels<T>(n);
            kq::freePixels(data);
            data = grown;
            cap = n;
        }
        width = w;
        height = h;
        roiX0 = 0;
        roiX1 = w;
        roiY0 = 0;
        roiY1 = h;
    }

    // Size, ROI and pixels of o.
    void copyFrom(const RoiImage& o)
    {
        if (&o == this) return;
        SetSize(o.width, o.height);
        roiX0 = o.roiX0;
        roiX1 = o.roiX1;
        roiY0 = o.roiY0;
        roiY1 = o.roiY1;
        if (pixelCount() > 0) std::memcpy(data, o.data, pixelCount() * sizeof(T));
    }

    // The ROI of a 3-tap filter's result: the source's, narrowed by one row (axis non-zero,
    // vertical) or one column (axis 0, horizontal) on each side.
    template <class S>
    void narrowedRoi(int axis, const RoiImage<S>& src)
    {
        roiX0 = src.roiX0 + (axis ? 0 : 1);
        roiX1 = src.roiX1 - (axis ? 0 : 1);
        roiY0 = src.roiY0 + (axis ? 1 : 0);
        roiY1 = src.roiY1 - (axis ? 1 : 0);
    }

    int width = 0;
    int height = 0;
    T* data = nullptr;
    std::size_t cap = 0;
};

// Runs f on src, or on a copy of it when src is the image being written.
template <class Img, class F>
void readingFrom(const Img& src, const void* self, F&& f)
{
    if (static_cast<const void*>(&src) == self) {
        const Img copy(src);
        f(copy);
    } else {
        f(src);
    }
}

// 3-tap filter of a w x h source into d: axis non-zero along columns (rows 1 .. h-2 written),
// axis 0 along rows (every column, a missing neighbour outside the row counted as 0).
// op(prev, centre, next) gives the result element.
template <class D, class S, class Op>
void filter3(int axis, const S* s, D* d, int w, int h, Op op)
{
    // Signed, so that the neighbour above (in - stride) is a plain negative offset.
    const std::ptrdiff_t stride = w > 0 ? w : 0;
    if (axis) {
        for (int r = 1; r + 1 < h; ++r) {
            const S* in = s + r * stride;
            D* out = d + r * stride;
            for (int c = 0; c < w; ++c) out[c] = op(in[c - stride], in[c], in[c + stride]);
        }
        return;
    }
    for (int r = 0; r < h; ++r) {
        const S* in = s + r * stride;
        D* out = d + r * stride;
        for (int c = 0; c < w; ++c)
            out[c] = op(c > 0 ? in[c - 1] : S(0), in[c], c + 1 < w ? in[c + 1] : S(0));
    }
}

}  // namespace kq
