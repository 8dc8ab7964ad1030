/*
 * Integer image arithmetic on 16-bit and 32-bit ROI images: widening byte images, element-wise
 * differences, products and divisions, 1-2-1 smoothing along one axis, and a 5x5 box mean built
 * from a horizontal sum, a vertical sum and a division by 25. Intermediate values are computed in
 * 64 bits and stored through wrap16, so results outside the 16-bit range wrap instead of
 * saturating. The 16-bit smoothing passes hand the source to kq::filter3 through kq::readingFrom
 * together with this image. MIntImage holds the unwrapped first-pass sums, so a second pass back
 * into MSignedShortImage gives the full 1-4-6-4-1 binomial.
 */
#include "MSignedShortImage.h"

#include "MCharImage.h"

namespace {

// Stores v in 16 bits with wrap-around.
inline int16_t wrap16(int64_t v) { return static_cast<int16_t>(static_cast<uint16_t>(v)); }

// Computed in 64 bits, so no 16-bit or 32-bit input overflows it; for example 10, 20, 30 give 80.
inline int64_t sum121(int64_t p, int64_t c, int64_t n) { return p + 2 * c + n; }

// Adding 8 rounds a non-negative sum to the nearest sixteenth: 24 gives 2 and 23 gives 1. Negative
// sums truncate toward zero after the shift: -9 gives 0.
inline int64_t normalised121(int64_t p, int64_t c, int64_t n, int norm)
{
    const int64_t s = sum121(p, c, n);
    return norm ? (s + 8) / 16 : s;
}

}  // namespace

MSignedShortImage::MSignedShortImage(int w, int h, int /*fill*/) : kq::RoiImage<int16_t>(w, h) {}

MSignedShortImage::MSignedShortImage(const MSignedShortImage& o) : kq::RoiImage<int16_t>(o) {}

MSignedShortImage& MSignedShortImage::operator=(const MSignedShortImage& o)
{
    copyFrom(o);
    return *this;
}

void MSignedShortImage::Fill(short v)
{
    const std::size_t n = pixelCount();
    for (std::size_t i = 0; i < n; ++i) data[i] = v;
}

void MSignedShortImage::ConvertFrom(const MCharImage& src)
{
    SetSize(src.x(), src.y());
    const uchar* s = src.GetData();
    const std::size_t n = pixelCount();
    for (std::size_t i = 0; i < n; ++i) data[i] = s[i];
}

void MSignedShortImage::Substract(const MSignedShortImage& o)
{
    KQ_ASSERT(o.pixelCount() >= pixelCount());
    const std::size_t n = pixelCount();
    // The difference is taken in 64 bits and then wrapped: 30000 - (-10000) = 40000 is stored as
    // -25536.
    for (std::size_t i = 0; i < n; ++i) data[i] = wrap16(static_cast<int64_t>(data[i]) - o.data[i]);
}

void MSignedShortImage::Smooth121(int axis, const MSignedShortImage& src)
{
    kq::readingFrom(src, this, [&](const MSignedShortImage& s) {
        SetSize(s.width, s.height);
        narrowedRoi(axis, s);
        // Only the vertical pass adds 2 before dividing. For p, c, n = 1, 1, 0 the vertical result
        // is (3 + 2) / 4 = 1 and the horizontal one is 3 / 4 = 0.
        const int round = axis ? 2 : 0;
        kq::filter3(axis, s.data, data, width, height, [round](int16_t p, int16_t c, int16_t n) {
            return wrap16((sum121(p, c, n) + round) / 4);
        });
    });
}

void MSignedShortImage::Smooth121_norm(int axis, const MSignedShortImage& src, int norm)
{
    kq::readingFrom(src, this, [&](const MSignedShortImage& s) {
        SetSize(s.width, s.height);
        narrowedRoi(axis, s);
        kq::filter3(axis, s.data, data, width, height, [norm](int16_t p, int16_t c, int16_t n) {
            return wrap16(normalised121(p, c, n, norm));
        });
    });
}

// The source is a different type, so it cannot be this image, and the filter reads it directly
// without kq::readingFrom.
void MSignedShortImage::Smooth121_norm(int axis, const MIntImage& src, int norm)
{
    SetSize(src.x(), src.y());
    narrowedRoi(axis, src);
    kq::filter3(axis, src.GetData(), data, width, height, [norm](int32_t p, int32_t c, int32_t n) {
        // After a first MIntImage pass with norm 0, the weights along the axis total 16. A
        // constant 100 becomes 400, then 1600, and (1600 + 8) / 16 = 100.
        return wrap16(normalised121(p, c, n, norm));
    });
}

void MSignedShortImage::Smooth14641(int axis, const MSignedShortImage& src, int norm)
{
    // Only one 1-2-1 pass is made, along the given axis, exactly as Smooth121_norm.
    Smooth121_norm(axis, src, norm);
}

void MSignedShortImage::CharProduct(const MCharImage& Image1, const MCharImage& Image2)
{
    KQ_ASSERT_TEXT(Image1.x() == Image2.x() && Image1.y() == Image2.y(),
                   "(Image1.x()==Image2.x()) && (Image1.y()==Image2.y())");
    SetSize(Image1.x(), Image1.y());
    const uchar* a = Image1.GetData();
    const uchar* b = Image2.GetData();
    const std::size_t n = pixelCount();
    for (std::size_t i = 0; i < n; ++i)
        data[i] = static_cast<int16_t>(static_cast<int8_t>(a[i]) * static_cast<int8_t>(b[i]));
}

void MSignedShortImage::Somme5XChar2Short(const MCharImage& img)
{
    KQ_ASSERT(width == img.x() && height == img.y());
    // Columns 0, 1, width-2 and width-1 are not written. The largest sum, 5 * 255 = 1275, fits in
    // 16 bits.
    if (width <= 4) return;
    for (int r = 0; r < height; ++r) {
        const uchar* in = img.GetData() + static_cast<std::size_t>(r) * width;
        int16_t* out = data + static_cast<std::size_t>(r) * width;
        for (int c = 2; c < width - 2; ++c)
            out[c] = static_cast<int16_t>(in[c - 2] + in[c - 1] + in[c] + in[c + 1] + in[c + 2]);
    }
}

void MSignedShortImage::Somme5Y(const MSignedShortImage& src)
{
    KQ_ASSERT(width == src.x() && height == src.y());
    // Starting at row 2 keeps in[c - 2 * w] inside the source. Rows 0, 1, height-2 and height-1
    // keep their previous values.
    if (height < 5) return;
    kq::readingFrom(src, this, [&](const MSignedShortImage& s) {
        const std::ptrdiff_t w = width;
        for (int r = 2; r < height - 2; ++r) {
            const int16_t* in = s.data + r * w;
            int16_t* out = data + r * w;
            for (std::ptrdiff_t c = 0; c < w; ++c) {
                const int64_t sum = static_cast<int64_t>(in[c - 2 * w]) + in[c - w] + in[c] +
                                    in[c + w] + in[c + 2 * w];
                out[c] = wrap16(sum);
            }
        }
    });
}

void MSignedShortImage::Divide(short k)
{
    KQ_ASSERT(k != 0);
    const std::size_t n = pixelCount();
    // C++ division truncates toward zero; only -32768 / -1 leaves the range, and it wraps.
    for (std::size_t i = 0; i < n; ++i) data[i] = wrap16(data[i] / k);
}

void MSignedShortImage::Moyenne5x5Char2Short(const MCharImage& img)
{
    KQ_ASSERT(width == img.x() && height == img.y());
    // The border columns of the row sums are never written, and the border rows of this image keep
    // their old values before the division. An all-255 interior gives 1275 per row, 6375 after the
    // vertical sum, and 255 after dividing by 25.
    MSignedShortImage rows(img.x(), img.y());
    rows.Somme5XChar2Short(img);
    Somme5Y(rows);
    Divide(25);
}

MIntImage::MIntImage(int w, int h) : kq::RoiImage<int32_t>(w, h) {}

MIntImage::MIntImage(const MIntImage& o) : kq::RoiImage<int32_t>(o) {}

MIntImage& MIntImage::operator=(const MIntImage& o)
{
    copyFrom(o);
    return *this;
}

void MIntImage::Smooth121_norm(int axis, const MSignedShortImage& src, int norm)
{
    SetSize(src.x(), src.y());
    narrowedRoi(axis, src);
    kq::filter3(axis, src.GetData(), data, width, height, [norm](int16_t p, int16_t c, int16_t n) {
        // The 32-bit result keeps the full sum, up to 4 * 32767, without wrapping.
        return static_cast<int32_t>(normalised121(p, c, n, norm));
    });
}
