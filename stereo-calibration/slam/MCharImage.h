// Single-channel 8-bit image: packed rows in a 16-byte-aligned buffer owned by the image, or a
// borrowed read-only buffer. Pixel (x, y) is byte y*width + x.
#pragma once

#include <cstddef>

#include "KqAssert.h"
#include "MAlignedBuffer.h"
#include "MUtils.h"

class MFloatImage;

class MCharImage {
public:
    // A w x h image (empty when both are 0); its pixels are 0 (always, whatever fillBlack).
    explicit MCharImage(int w = 0, int h = 0, int fillBlack = 0);
    // A read-only image over an outside buffer of w*h bytes, which it never writes or frees.
    // Copies of it share the buffer.
    static MCharImage borrow(const uchar* pixels, int w, int h);
    // Shares the buffer of a read-only source, copies the pixels of any other.
    MCharImage(const MCharImage& src);
    ~MCharImage();
    // Takes the source's size (reallocating when it differs) and copies its pixels.
    MCharImage& operator=(const MCharImage& src);

    int x() const { return width; }
    int y() const { return height; }
    bool isReadOnly() const { return ReadOnly; }
    // Number of pixels: width*height, or 0 when a size is not positive.
    std::size_t pixelCount() const { return kq::pixelCount(width, height); }
    const uchar* GetData() const { return data; }
    // Writable pixels; the image must own its buffer.
    uchar* GetWritableData()
    {
        KQ_ASSERT_TEXT(!ReadOnly, "ReadOnly==false");
        return data;
    }
    uchar pixel(int px, int py) const { return data[static_cast<std::size_t>(py) * width + px]; }

    // Resize rule: a different size drops the old pixels and allocates a zeroed buffer (none
    // when the size is empty); the same size keeps the buffer as it is.
    void SetSize(int w, int h);

    void FillGray(uchar v);
    void FillBlack() { FillGray(0); }
    bool IdentiqueLuminance(const MCharImage& src) const;
    // Clears the first and last BorderSize (at most 8) rows and columns.
    void FillBlackBorder(int BorderSize);
    // This image becomes the w x h rectangle of src at (x0, y0), which lies inside src.
    void Extract(const MCharImage& src, int x0, int y0, int w, int h);
    // Copies src to the even position (xx, yy), clipped at the right and bottom edges.
    void Put(const MCharImage& src, int xx, int yy);
    void ConvertFrom(const uchar* p, int w, int h);
    // Linear map of [min, max] onto 0..255 with clamping and truncation.
    void ConvertFrom(const MFloatImage& f, float min, float max);
    // Pixels halved, then the packed points (x = p & 0x3FF, y = p >> 10) set to 255.
    void DrawLocalMaxima(const MCharImage& src, int n, const int* pts);
    void CopyDiv2(const MCharImage& src);
    void CopyDiv2Plus(const MCharImage& src);
    // Marks packed points (y*1024 + x) with crosses: flags bit 0 light (240), bit 1 shadow (16).
    void PointMark(int n, const int* pts, int flags);
    // Odd rows become the mean of their neighbours above and below.
    void Desentrelace();
    // Half size from the even rows: mean of the horizontal pixel pairs.
    void ReduitDesentrelace(const MCharImage& src);
    // Samples pixel (2x, 2y) into a (width/16*8) x (height/4*2) image. The pixel is returned
    // whole, all 8 bits, so that greys 128..255 stay bright, and source rows are stepped by the
    // source's own width, so that a width that is no multiple of 16 does not shear the image.
    void Reduit2x2(const MCharImage& src);
    void InitReduction(const uchar* p, int w, int h);
    void Reduit4x4(const MCharImage& src);
    void InitReduction4x4(const uchar* p, int w, int h);
    void RotateLeft(const MCharImage& src);
    void RotateRight(const MCharImage& src);
    // Samples pixel (2x, 2y) into a half-size image whose width is a multiple of 8 and height
    // even; both must be non-zero. The pixel is returned whole, as by Reduit2x2.
    void Reduce2x2(const MCharImage& src);
    // 1-2-1 smoothing with rounding: axis 1 vertical (rows 1..height-2), otherwise horizontal
    // (columns 0..width-2, the missing left neighbour of column 0 counted as 0).
    void Smooth121(int axis, const MCharImage& src);
    // 4-neighbour Laplacian + 128, clamped to 0..255; src must not be this image.
    void Laplacian1_21_128(const MCharImage& Data);
    // Signed central difference halved (truncated toward zero) stored as signed bytes: axis
    // non-zero vertical, 0 horizontal. Border rows or columns are not written.
    void Gradient_101(int axis, const MCharImage& src);
    // Absolute central difference, not halved.
    void AbsGradient_101(int axis, const MCharImage& src);
    // Mean squared gradient (gx² + gy²)/2 over the pixels at least max(m, 1) from the border;
    // NaN when there is none or m is negative.
    double Sharpness(int m) const;
    // Cubic B-spline interpolation at (x, y); 0 outside 1 < x < width-2, 1 <= y < height-2.
    double InterpolationBicubique(double x, double y) const;
    // Equalises the pixels in [lo, hi]; their new values start at 0.
    void EgaliseHistogramme(uchar lo, uchar hi);

    // Drawing: shapes that do not fit the image as stated are not drawn. A negative radius
    // draws nothing.
    void DrawFilledSquare(int x, int y, uchar v, int r);
    void DrawSquare(int x, int y, uchar v, int r);
    void DrawCross(int x, int y, uchar v, int r, bool bold);
    void DrawLargeCross(int x, int y, uchar v, bool full);
    // Line between two points; only the pixels inside the image are written.
    void DrawLine(int x0, int y0, int x1, int y1, uchar v);
    // Seven-segment number 0 .. 90000 at (x, y).
    void AfficheChiffre(int n, int x, int y, uchar v, int large);
    // Enlarges by the integer factor f >= 1 (pixel replication).
    void ZoomIn(const MCharImage& src, int f);

private:
    // Asserts that the pixels may be written, then applies the resize rule.
    void prepareWrite(int w, int h);
    void release();
    // True when p points into this image's own pixels (which a resize would free).
    bool inOwnBuffer(const uchar* p) const;
    template <class Op>
    void centralDifference(int axis, const MCharImage& src, Op op);
    void setPixel(int px, int py, uchar v) { data[static_cast<std::size_t>(py) * width + px] = v; }

    int width = 0;
    int height = 0;
    uchar* data = nullptr;
    bool ReadOnly = false;
    // Carried by copies and assignment; nothing reads them.
    int userTag1 = 0;
    int userTag2 = 0;
};
