// Corner response operations of the float image, used by the Harris detector.
#include <algorithm>
#include <cmath>

#include "MCharImage.h"
#include "MFloatImage.h"
#include "MSignedShortImage.h"

namespace {

// Border of the response that the smoothing and gradient filters leave undefined.
constexpr int kResponseInset = 3;

}  // namespace

void MFloatImage::calculeHarris(const MSignedShortImage& Ixx, const MSignedShortImage& Iyy,
                                const MSignedShortImage& Ixy, bool negate)
{
    KQ_ASSERT(Iyy.pixelCount() >= Ixx.pixelCount() && Ixy.pixelCount() >= Ixx.pixelCount());
    SetSize(Ixx.x(), Ixx.y());
    roiX0 = roiY0 = kResponseInset;
    roiX1 = width - kResponseInset;
    roiY1 = height - kResponseInset;
    const int16_t* a = Ixx.GetData();
    const int16_t* b = Iyy.GetData();
    const int16_t* c = Ixy.GetData();
    const std::size_t n = pixelCount();
    for (std::size_t i = 0; i < n; ++i) {
        const float A = a[i], B = b[i], C = c[i];
        const float R = A * B - C * C - ((A + B) * 0.04f) * (A + B);
        data[i] = negate ? -R : R;
    }
}

void MFloatImage::calculeNormeGradient(const MCharImage& gx, const MCharImage& gy)
{
    KQ_ASSERT(gx.x() == gy.x() && gx.y() == gy.y());
    SetSize(gx.x(), gx.y());
    roiX0 = roiY0 = kResponseInset;
    roiX1 = width - kResponseInset;
    roiY1 = height - kResponseInset;
    const std::size_t n = pixelCount();
    for (std::size_t i = 0; i < n; ++i) {
        const float x = static_cast<int8_t>(gx.GetData()[i]);
        const float y = static_cast<int8_t>(gy.GetData()[i]);
        data[i] = std::sqrt(x * x + y * y);
    }
}

namespace {

// Scans the response for local maxima in rows and columns [inset past the ROI, inset before
// its end), never closer than 2 pixels to the image border (the 5x5 block stays inside).
// accept(x, y) is the mask test.
template <class Accept>
void scanMaxima(const float* R, int width, int height, int x0, int x1, int y0, int y1,
                float threshold, std::vector<PointCandidat>& out, Accept accept)
{
    x0 = std::max(x0, 2);
    y0 = std::max(y0, 2);
    x1 = std::min(x1, width - 2);
    y1 = std::min(y1, height - 2);
    const std::ptrdiff_t w = width;
    for (int y = y0; y < y1; ++y) {
        const float* row = R + y * w;
        for (int x = x0; x < x1; ++x) {
            if (!accept(x, y)) continue;
            const float v = row[x];
            if (!(v > threshold) || !(v > row[x + 1])) continue;
            bool maximum = true;
            for (int dy = -2; dy <= 2 && maximum; ++dy)
                for (int dx = -2; dx <= 2; ++dx)
                    if (row[dy * w + x + dx] > v) {
                        maximum = false;
                        break;
                    }
            if (maximum)
                out.push_back(PointCandidat{static_cast<int16_t>(x), static_cast<int16_t>(y), v});
            // The next column is smaller than this one, so it cannot be a maximum.
            ++x;
        }
    }
}

}  // namespace

void MFloatImage::extraitMaximaLocaux(std::vector<PointCandidat>& out, float threshold) const
{
    out.clear();
    const int inset = 10;
    const uchar* m = mask;
    const std::ptrdiff_t stride = maskStride;
    scanMaxima(data, width, height, roiX0 + inset, roiX1 - inset, roiY0 + inset, roiY1 - inset,
               threshold, out, [m, stride](int x, int y) { return !m || m[y * stride + x] != 0; });
}

void MFloatImage::extraitMaximaLocauxSansMasque(std::vector<PointCandidat>& out,
                                                float threshold) const
{
    const int inset = 20;
    scanMaxima(data, width, height, roiX0 + inset, roiX1 - inset, roiY0 + inset, roiY1 - inset,
               threshold, out, [](int, int) { return true; });
}
