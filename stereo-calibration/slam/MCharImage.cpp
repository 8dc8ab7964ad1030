/*
 * Works on 8-bit single-channel images stored row-major, with a stride equal to the width. An
 * image either owns a zeroed aligned buffer or, from borrow, views caller pixels read-only; copies
 * of a view are views, and a view's pixels are never freed. Writing methods abort on a view. Those
 * that take their size from a source call prepareWrite, which reallocates only when the size
 * changes, so pixels a filter skips keep their previous values. Methods that read neighbours or
 * change the size run on a copy when the source is the image itself.
 */
#include "MCharImage.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <vector>

#include "MFloatImage.h"

namespace {

// Runs f on src, or on a copy of src when src is the image that f writes: operations that read
// neighbours or change the size must not read pixels they have already replaced.
template <class F>
void readingFrom(const MCharImage& src, const MCharImage* self, F&& f)
{
    if (&src == self) {
        const MCharImage copy(src);
        f(copy);
    } else {
        f(src);
    }
}

// Samples pixel (2x, 2y) of a source of row stride srcStride into a w x h result.
void Reduit2x2_(const uchar* src, int srcStride, uchar* dst, int w, int h)
{
    // For w = 8 it reads columns 0, 2, ..., 14 of rows 0, 2, ...; the caller keeps 2w and 2h
    // within the source.
    for (int yy = 0; yy < h; ++yy) {
        const uchar* s = src + static_cast<std::size_t>(2 * yy) * srcStride;
        uchar* d = dst + static_cast<std::size_t>(yy) * w;
        for (int xx = 0; xx < w; ++xx) d[xx] = s[2 * xx];
    }
}

}  // namespace

MCharImage::MCharImage(int w, int h, int /*fillBlack*/)
{
    // (0, 0) leaves the default empty image; the third argument is ignored, since allocatePixels
    // already zeroes.
    if (w == 0 && h == 0) return;
    width = w;
    height = h;
    data = kq::allocatePixels<uchar>(pixelCount());
}

MCharImage MCharImage::borrow(const uchar* pixels, int w, int h)
{
    KQ_ASSERT(w >= 0 && h >= 0);
    KQ_ASSERT(pixels != nullptr || kq::pixelCount(w, h) == 0);
    MCharImage img;
    img.width = w;
    img.height = h;
    // The buffer is only viewed: ReadOnly makes writing methods abort and release never frees it,
    // so the pixels must outlive every copy of the view.
    img.data = const_cast<uchar*>(pixels);
    img.ReadOnly = true;
    return img;
}

MCharImage::MCharImage(const MCharImage& src)
    : width(src.width), height(src.height), userTag1(src.userTag1), userTag2(src.userTag2)
{
    // Copying a view gives another view of the same pixels, not a deep copy.
    if (src.ReadOnly) {
        data = src.data;
        ReadOnly = true;
        return;
    }
    data = kq::allocatePixels<uchar>(pixelCount());
    if (data) std::memcpy(data, src.data, pixelCount());
}

MCharImage::~MCharImage() { release(); }

void MCharImage::release()
{
    if (!ReadOnly) kq::freePixels(data);
    data = nullptr;
}

MCharImage& MCharImage::operator=(const MCharImage& src)
{
    if (&src == this) return *this;
    // Aborts on a read-only target. The buffer is reallocated only when the size changes, and a
    // borrowed source is deep-copied here.
    prepareWrite(src.width, src.height);
    if (data) std::memcpy(data, src.data, pixelCount());
    userTag1 = src.userTag1;
    userTag2 = src.userTag2;
    return *this;
}

void MCharImage::SetSize(int w, int h)
{
    // Same size returns before the read-only check; otherwise the old pixels are lost and the new
    // buffer is zeroed.
    if (w == width && h == height) return;
    KQ_ASSERT_TEXT(!ReadOnly, "ReadOnly==false");
    release();
    data = kq::allocatePixels<uchar>(kq::pixelCount(w, h));
    width = w;
    height = h;
}

void MCharImage::prepareWrite(int w, int h)
{
    KQ_ASSERT_TEXT(!ReadOnly, "ReadOnly==false");
    SetSize(w, h);
}

bool MCharImage::inOwnBuffer(const uchar* p) const
{
    // std::less orders any pointers, so comparing a pointer from another allocation is defined;
    // the range tested is [data, data + w*h).
    const std::less<const uchar*> before;
    return data && !before(p, data) && before(p, data + pixelCount());
}

void MCharImage::FillGray(uchar v)
{
    KQ_ASSERT_TEXT(!ReadOnly, "ReadOnly==false");
    if (data) std::memset(data, v, pixelCount());
}

bool MCharImage::IdentiqueLuminance(const MCharImage& src) const
{
    if (src.width != width || src.height != height) return false;
    const std::size_t n = pixelCount();
    // The n == 0 case avoids calling memcmp on null buffers.
    return n == 0 || std::memcmp(data, src.data, n) == 0;
}

void MCharImage::FillBlackBorder(int BorderSize)
{
    KQ_ASSERT_TEXT(!ReadOnly, "ReadOnly==false");
    if (BorderSize == 0 || pixelCount() == 0) return;
    KQ_ASSERT_TEXT(BorderSize < 9, "BorderSize< 9");
    KQ_ASSERT(BorderSize >= 0);
    // Row and column counts are clipped to the image, so a border wider than a 3-pixel image
    // blacks it out entirely.
    const int rows = std::min(BorderSize, height);
    for (int r = 0; r < rows; ++r) {
        std::memset(data + static_cast<std::size_t>(r) * width, 0, width);
        std::memset(data + static_cast<std::size_t>(height - 1 - r) * width, 0, width);
    }
    const int cols = std::min(BorderSize, width);
    for (int r = 0; r < height; ++r) {
        uchar* row = data + static_cast<std::size_t>(r) * width;
        std::memset(row, 0, cols);
        std::memset(row + width - cols, 0, cols);
    }
}

void MCharImage::Extract(const MCharImage& src, int x0, int y0, int w, int h)
{
    KQ_ASSERT(x0 >= 0 && y0 >= 0 && w >= 0 && h >= 0);
    // Both checks are on the source; x0 = 2, w = 5 passes on a 10-pixel-wide source, since 2 <= 10
    // - 5.
    KQ_ASSERT(x0 <= src.x() - w && y0 <= src.y() - h);
    readingFrom(src, this, [&](const MCharImage& s) {
        prepareWrite(w, h);
        if (pixelCount() == 0) return;
        for (int r = 0; r < h; ++r)
            std::memcpy(data + static_cast<std::size_t>(r) * w,
                        s.data + static_cast<std::size_t>(y0 + r) * s.width + x0, w);
    });
}

void MCharImage::Put(const MCharImage& src, int xx, int yy)
{
    KQ_ASSERT_TEXT(!ReadOnly, "ReadOnly==false");
    KQ_ASSERT_TEXT(!(xx & 1) && !(yy & 1), "!(xx&1) && !(yy&1)");
    KQ_ASSERT(xx >= 0 && yy >= 0);
    // The copy is clipped to the overlap: a 10x10 source put at (6, 4) in a 12x12 image copies 6x8
    // pixels.
    const int w = std::min(src.width, width - xx);
    const int h = std::min(src.height, height - yy);
    if (w <= 0 || h <= 0) return;
    readingFrom(src, this, [&](const MCharImage& s) {
        for (int r = 0; r < h; ++r)
            std::memcpy(data + static_cast<std::size_t>(yy + r) * width + xx,
                        s.data + static_cast<std::size_t>(r) * s.width, w);
    });
}

void MCharImage::ConvertFrom(const uchar* p, int w, int h)
{
    KQ_ASSERT(p != nullptr || kq::pixelCount(w, h) == 0);
    // A source inside this buffer would be freed by prepareWrite when the size changes, so it is
    // copied first; at the same size, memmove copes with the overlap.
    if (inOwnBuffer(p) && (w != width || h != height)) {
        const std::vector<uchar> copy(p, p + kq::pixelCount(w, h));
        ConvertFrom(copy.data(), w, h);
        return;
    }
    prepareWrite(w, h);
    if (data) std::memmove(data, p, pixelCount());
}

void MCharImage::ConvertFrom(const MFloatImage& f, float min, float max)
{
    prepareWrite(f.x(), f.y());
    // With min 0 and max 1, the value 0.5 gives 127.5, stored as 127; values outside the range are
    // clamped first.
    const float scale = 255.0f / (max - min);
    const float* s = f.GetData();
    const std::size_t n = pixelCount();
    for (std::size_t i = 0; i < n; ++i) {
        const float v = std::min(std::max(s[i], min), max);
        float r = scale * (v - min);
        // A degenerate range or a NaN pixel gives 0 rather than an undefined conversion.
        if (!(r >= 0.0f)) r = 0.0f;
        data[i] = static_cast<uchar>(static_cast<int>(std::min(r, 255.0f)));
    }
}

void MCharImage::DrawLocalMaxima(const MCharImage& src, int n, const int* pts)
{
    prepareWrite(src.width, src.height);
    const std::size_t count = pixelCount();
    for (std::size_t i = 0; i < count; ++i) data[i] = src.data[i] >> 1;
    for (int k = 0; k < n; ++k) {
        // Points pack x in the low 10 bits and y above them: 7173 = 5 + 7 * 1024 is (5, 7). The
        // background is halved so that the marks at 255 stand out.
        const int px = pts[k] & 0x3FF;
        const int py = pts[k] >> 10;
        KQ_ASSERT(px < width && py >= 0 && py < height);
        setPixel(px, py, 255);
    }
}

void MCharImage::CopyDiv2(const MCharImage& src)
{
    prepareWrite(src.width, src.height);
    const std::size_t n = pixelCount();
    // v/2 + v/4 in integer steps, about three quarters: 255 gives 190, 100 gives 75.
    for (std::size_t i = 0; i < n; ++i)
        data[i] = static_cast<uchar>(src.data[i] / 2 + src.data[i] / 4);
}

void MCharImage::CopyDiv2Plus(const MCharImage& src)
{
    prepareWrite(src.width, src.height);
    const std::size_t n = pixelCount();
    // Maps 0 to 63 and 255 to 253, lifting the image into the upper range.
    for (std::size_t i = 0; i < n; ++i)
        data[i] = static_cast<uchar>(src.data[i] / 4 + src.data[i] / 2 + 63);
}

void MCharImage::PointMark(int n, const int* pts, int flags)
{
    KQ_ASSERT_TEXT(!ReadOnly, "ReadOnly==false");
    for (int k = 0; k < n; ++k) {
        const int px = pts[k] & 0x3FF;
        const int py = pts[k] >> 10;
        // Points within one pixel of the border are skipped, which keeps px + 1 and py + 1 inside
        // the image for the second mark.
        if (px < 1 || py < 1 || px + 1 >= width || py + 1 >= height) continue;
        const int i0 = std::max(0, px - 2), i1 = std::min(px + 3, width);
        const int j0 = std::max(0, py - 2), j1 = std::min(py + 3, height);
        // Flag 1 draws a cross with arms of 2 at 240; flag 2 draws a cross of 16 shifted one pixel
        // right and down, clipped by the loop bounds.
        if (flags & 1) {
            for (int i = i0; i < i1; ++i) setPixel(i, py, 240);
            for (int j = j0; j < j1; ++j) setPixel(px, j, 240);
        }
        if (flags & 2) {
            for (int i = i0 + 1; i < std::min(i1 + 1, width); ++i) setPixel(i, py + 1, 16);
            for (int j = j0 + 1; j < std::min(j1 + 1, height); ++j) setPixel(px + 1, j, 16);
        }
    }
}

void MCharImage::Desentrelace()
{
    KQ_ASSERT_TEXT(!ReadOnly, "ReadOnly==false");
    // Only even rows are read and only odd rows written, so working in place is exact; with an
    // even height the last row is kept.
    for (int r = 1; r + 1 < height; r += 2) {
        uchar* row = data + static_cast<std::size_t>(r) * width;
        const uchar* above = row - width;
        const uchar* below = row + width;
        for (int c = 0; c < width; ++c) row[c] = static_cast<uchar>((above[c] + below[c]) >> 1);
    }
}

void MCharImage::ReduitDesentrelace(const MCharImage& src)
{
    readingFrom(src, this, [&](const MCharImage& s) {
        // Output pixel (c, r) is the mean of pixels 2c and 2c + 1 of source row 2r; odd source
        // rows are dropped.
        prepareWrite(s.width / 2, s.height / 2);
        for (int r = 0; r < height; ++r) {
            const uchar* in = s.data + static_cast<std::size_t>(2 * r) * s.width;
            uchar* out = data + static_cast<std::size_t>(r) * width;
            for (int c = 0; c < width; ++c)
                out[c] = static_cast<uchar>((in[2 * c] + in[2 * c + 1]) >> 1);
        }
    });
}

void MCharImage::Reduit2x2(const MCharImage& src)
{
    readingFrom(src, this, [&](const MCharImage& s) { InitReduction(s.data, s.width, s.height); });
}

void MCharImage::InitReduction(const uchar* p, int w, int h)
{
    // Width rounds down to a multiple of 16 and height to a multiple of 4 before halving, so
    // 100x50 gives 48x24. Pixels are sampled, not averaged.
    const int ow = w / 16 * 8;
    const int oh = h / 4 * 2;
    KQ_ASSERT(p != nullptr || kq::pixelCount(ow, oh) == 0);
    // A source inside this buffer could be freed by prepareWrite or overwritten while sampled, so
    // it is copied first.
    if (inOwnBuffer(p)) {
        const std::vector<uchar> copy(p, p + kq::pixelCount(w, h));
        InitReduction(copy.data(), w, h);
        return;
    }
    prepareWrite(ow, oh);
    if (pixelCount() > 0) Reduit2x2_(p, w, data, ow, oh);
}

void MCharImage::Reduit4x4(const MCharImage& src)
{
    // Two halvings: 100x50 becomes 48x24, then 24x12.
    MCharImage half;
    half.Reduit2x2(src);
    Reduit2x2(half);
}

void MCharImage::InitReduction4x4(const uchar* p, int w, int h)
{
    MCharImage half;
    half.InitReduction(p, w, h);
    Reduit2x2(half);
}

void MCharImage::RotateLeft(const MCharImage& src)
{
    readingFrom(src, this, [&](const MCharImage& s) {
        prepareWrite(s.height, s.width);
        // Source (sx, sy) goes to (sy, width-1-sx): the top-left pixel ends bottom-left, a quarter
        // turn anticlockwise.
        for (int sy = 0; sy < s.height; ++sy)
            for (int sx = 0; sx < s.width; ++sx) setPixel(sy, s.width - 1 - sx, s.pixel(sx, sy));
    });
}

void MCharImage::RotateRight(const MCharImage& src)
{
    readingFrom(src, this, [&](const MCharImage& s) {
        prepareWrite(s.height, s.width);
        // Source (sx, sy) goes to (height-1-sy, sx): the top-left pixel ends top-right, a quarter
        // turn clockwise.
        for (int sy = 0; sy < s.height; ++sy)
            for (int sx = 0; sx < s.width; ++sx) setPixel(s.height - 1 - sy, sx, s.pixel(sx, sy));
    });
}

void MCharImage::Reduce2x2(const MCharImage& src)
{
    readingFrom(src, this, [&](const MCharImage& s) {
        // Half sizes are rounded down to a multiple of 8 in width and of 2 in height, so 100x50
        // gives 48x24; a source under 16 wide or 4 high aborts.
        const int x__ = (s.width / 2) & ~7;
        const int y__ = (s.height / 2) & ~1;
        prepareWrite(x__, y__);
        KQ_ASSERT_TEXT(x__ && y__, "x__ && y__");
        Reduit2x2_(s.data, s.width, data, x__, y__);
    });
}

void MCharImage::Smooth121(int axis, const MCharImage& src)
{
    readingFrom(src, this, [&](const MCharImage& s) {
        prepareWrite(s.width, s.height);
        // Axis 1 filters vertically and leaves the first and last rows unwritten. Otherwise rows
        // are filtered horizontally, with 0 taken left of column 0, and the last column is
        // unwritten. The result is rounded: 10, 20, 30 gives (10 + 40 + 30 + 2) >> 2 = 20.
        if (axis == 1) {
            for (int r = 1; r + 1 < height; ++r) {
                const uchar* in = s.data + static_cast<std::size_t>(r) * width;
                uchar* out = data + static_cast<std::size_t>(r) * width;
                for (int c = 0; c < width; ++c)
                    out[c] =
                        static_cast<uchar>((in[c - width] + 2 * in[c] + in[c + width] + 2) >> 2);
            }
        } else {
            for (int r = 0; r < height; ++r) {
                const uchar* in = s.data + static_cast<std::size_t>(r) * width;
                uchar* out = data + static_cast<std::size_t>(r) * width;
                for (int c = 0; c + 1 < width; ++c) {
                    const int left = c > 0 ? in[c - 1] : 0;
                    out[c] = static_cast<uchar>((left + 2 * in[c] + in[c + 1] + 2) >> 2);
                }
            }
        }
    });
}

void MCharImage::Laplacian1_21_128(const MCharImage& Data)
{
    KQ_ASSERT_TEXT(&Data != this, "&Data!= this");
    prepareWrite(Data.width, Data.height);
    if (height < 3) return;
    const uchar* s = Data.data;
    const std::size_t w = static_cast<std::size_t>(width);
    const std::size_t end = w * static_cast<std::size_t>(height - 1);
    for (std::size_t i = w + 1; i < end; ++i) {
        // 128 marks zero curvature: a flat area gives 128, and a pixel of 10 among zeros gives 88,
        // clamped to 0..255.
        const int v = s[i - 1] + s[i + 1] + s[i - w] + s[i + w] - 4 * s[i] + 128;
        data[i] = static_cast<uchar>(std::min(255, std::max(0, v)));
    }
}

// Central differences along an axis (non-zero: vertical, rows 1..height-2; 0: horizontal,
// columns 1..width-2); op(next, prev) gives the result pixel. Borders are not written.
template <class Op>
void MCharImage::centralDifference(int axis, const MCharImage& src, Op op)
{
    readingFrom(src, this, [&](const MCharImage& s) {
        prepareWrite(s.width, s.height);
        // step is one row for vertical differences and one pixel for horizontal ones.
        const int step = axis ? width : 1;
        const int r0 = axis ? 1 : 0, r1 = axis ? height - 1 : height;
        const int c0 = axis ? 0 : 1, c1 = axis ? width : width - 1;
        for (int r = r0; r < r1; ++r) {
            const uchar* in = s.data + static_cast<std::size_t>(r) * width;
            uchar* out = data + static_cast<std::size_t>(r) * width;
            for (int c = c0; c < c1; ++c) out[c] = op(in[c + step], in[c - step]);
        }
    });
}

void MCharImage::Gradient_101(int axis, const MCharImage& src)
{
    centralDifference(axis, src, [](int next, int prev) {
        // The halved difference lies in -127..127 and is stored as its two's-complement byte, so
        // -1 becomes 255.
        return static_cast<uchar>(static_cast<int8_t>((next - prev) / 2));
    });
}

void MCharImage::AbsGradient_101(int axis, const MCharImage& src)
{
    centralDifference(axis, src,
                      [](int next, int prev) { return static_cast<uchar>(std::abs(next - prev)); });
}

double MCharImage::Sharpness(int m) const
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // m = 0 is taken as 1 so that both neighbours stay inside. The result is NaN for a negative m,
    // when no column lies inside the margin, or when no row does.
    const int mm = m == 0 ? 1 : m;
    if (m < 0 || mm >= width - mm) return nan;
    int64_t sum = 0;
    int64_t count = 0;
    for (int r = mm; r < height - mm; ++r) {
        for (int c = mm; c < width - mm; ++c) {
            const int gx = pixel(c + 1, r) - pixel(c - 1, r);
            const int gy = pixel(c, r + 1) - pixel(c, r - 1);
            sum += gx * gx + gy * gy;
            ++count;
        }
    }
    // The mean of gx² + gy² over the interior, halved.
    return count == 0 ? nan : static_cast<double>(sum) / (2.0 * static_cast<double>(count));
}

namespace {

double cubePlus(double u) { return u >= 0.0 ? u * u * u : 0.0; }

// Cubic B-spline kernel.
double bSpline3(double t)
{
    // On (-2, 2], a fraction of 0 gives weights 1/6, 2/3, 1/6, 0 at offsets -1..2. The four taps
    // sum to 1, so the result smooths as it interpolates.
    return (cubePlus(t + 2.0) - 4.0 * cubePlus(t + 1.0) + 6.0 * cubePlus(t) -
            4.0 * cubePlus(t - 1.0)) *
           0.16666666666666666;
}

}  // namespace

double MCharImage::InterpolationBicubique(double px, double py) const
{
    // Returns 0 outside the domain where all 16 taps, columns ix-1..ix+2 and rows iy-1..iy+2, lie
    // in the image.
    if (!(px > 1.0 && px < width - 2 && py >= 1.0 && py < height - 2)) return 0.0;
    const int ix = static_cast<int>(px);
    const int iy = static_cast<int>(py);
    const double fx = px - ix;
    const double fy = py - iy;
    double sum = 0.0;
    for (int i = -1; i <= 2; ++i)
        for (int j = -1; j <= 2; ++j)
            sum += pixel(ix + i, iy + j) * bSpline3(i - fx) * bSpline3(fy - j);
    return sum;
}

void MCharImage::EgaliseHistogramme(uchar lo, uchar hi)
{
    KQ_ASSERT_TEXT(!ReadOnly, "ReadOnly==false");
    if (hi < lo) return;
    // Only pixels in lo..hi are remapped, onto 0..hi. c is the pixel count per output level, and d
    // rises while the cumulated count exceeds c * d. With lo 0, hi 3 and two pixels per level, c =
    // 2 and the map is the identity. With fewer pixels than levels, c is 0 and every level from
    // the first populated one maps to hi.
    const int levels = hi - lo + 1;
    int64_t hist[256] = {};
    int64_t n = 0;
    const std::size_t count = pixelCount();
    for (std::size_t i = 0; i < count; ++i) {
        if (data[i] >= lo && data[i] <= hi) {
            ++hist[data[i] - lo];
            ++n;
        }
    }
    const int64_t c = n / levels;
    uchar map[256];
    int64_t cumul = 0;
    int d = 1;
    for (int k = 0; k < levels; ++k) {
        cumul += hist[k];
        while (c * d < cumul && d - 1 < hi) ++d;
        map[k] = static_cast<uchar>(d - 1);
    }
    for (std::size_t i = 0; i < count; ++i)
        if (data[i] >= lo && data[i] <= hi) data[i] = map[data[i] - lo];
}

void MCharImage::ZoomIn(const MCharImage& src, int f)
{
    KQ_ASSERT(f > 0);
    // Guards f * width and f * height against int overflow before the buffer is sized.
    KQ_ASSERT(static_cast<int64_t>(src.x()) * f <= std::numeric_limits<int>::max() &&
              static_cast<int64_t>(src.y()) * f <= std::numeric_limits<int>::max());
    readingFrom(src, this, [&](const MCharImage& s) {
        prepareWrite(f * s.width, f * s.height);
        // Pixels are replicated: with f = 3, output (7, 4) takes source (2, 1).
        for (int r = 0; r < height; ++r)
            for (int c = 0; c < width; ++c) setPixel(c, r, s.pixel(c / f, r / f));
    });
}
