// The Dragon cost volume against a plain host computation on small frames: robust gradients, the
// Gabor filter of the frame's bank, the float census of its responses, and the three bounded costs
// with their own weights and deviations.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>

#include "dragonScore.h"
#include "kq_depthcommon.h"
#include "pipeline_test_support.h"
#include "stage_test_support.h"

namespace {

using Grey = HostImage<uint8_t>;

int clampedIndex(int i, int n) { return std::clamp(i, 0, n - 1); }

int mirroredIndex(int i, int n)
{
    i = std::abs(i);
    return i >= n ? 2 * (n - 1) - i : i;
}

struct Gradients {
    Map norm;
    HostImage<int8_t> x, y;
};

// Sobel-like differences over two pixels each side, clamped at the edges, each component
// compressed by the sigmoid 255 (1 / (1 + exp(-0.01 g / 8)) - 1/2) and truncated.
Gradients robustGradients(const Grey& g)
{
    const int w = int(g.width), h = int(g.height);
    const auto at = [&](int x, int y) { return int(g.at(clampedIndex(x, w), clampedIndex(y, h))); };
    const auto compress = [](int v) {
        return int(255.0f * (1.0f / (1.0f + std::exp(-0.01f * (float(v) * 0.125f))) - 0.5f));
    };
    Gradients r{Map(g.width, g.height), HostImage<int8_t>(g.width, g.height),
                HostImage<int8_t>(g.width, g.height)};
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const int qx =
                compress(2 * (at(x + 1, y) - at(x - 1, y)) + at(x + 2, y) - at(x - 2, y));
            const int qy =
                compress(2 * (at(x, y + 1) - at(x, y - 1)) + at(x, y + 2) - at(x, y - 2));
            r.x.at(x, y) = int8_t(qx);
            r.y.at(x, y) = int8_t(qy);
            r.norm.at(x, y) = std::sqrt(float(qx * qx + qy * qy));
        }
    return r;
}

// The 11 x 11 real Gabor filter of orientation 0 from the four scale fields, applied as a
// correlation with clamped borders; the sum runs over rows, then columns, in single precision.
Map gaborResponse(const Grey& g, const ComputeParam& q)
{
    const float lambda = q._scaleLevel0, phi = q._scaleLevel1, sigma = q._scaleLevel2,
                ratio = q._scaleLevel3;
    std::array<float, 121> taps;
    for (int y = -5; y <= 5; ++y)
        for (int x = -5; x <= 5; ++x) {
            const float u = float(x), v = float(y);
            taps[(y + 5) * 11 + (x + 5)] =
                std::exp(-(u * u + ratio * ratio * v * v) / ((sigma + sigma) * sigma)) *
                std::cos(u * 6.2832f / lambda + phi);
        }
    const int w = int(g.width), h = int(g.height);
    Map out(g.width, g.height);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            float sum = 0.0f;
            for (int dy = -5; dy <= 5; ++dy)
                for (int dx = -5; dx <= 5; ++dx)
                    sum += taps[(dy + 5) * 11 + (dx + 5)] *
                           float(g.at(clampedIndex(x + dx, w), clampedIndex(y + dy, h)));
            out.at(x, y) = sum;
        }
    return out;
}

// 8 x 8 census of a float image: a neighbour counts when brighter by 1.64 * 1.42 * deviation.
// Borders mirror when the launch grid lets every tile reflect into the image, else clamp.
HostImage<uint64_t> census(const Map& img, float deviation)
{
    const int w = int(img.width), h = int(img.height);
    const int gx = (w + 31) / 32, gy = (h + 7) / 8;
    const bool mirror = w > 32 && ((gx + 1) * 32 + 1) >> 1 < w && h > 8 && (gy * 8 + 5) >> 1 < h;
    const auto index = [&](int i, int n) {
        return mirror ? mirroredIndex(i, n) : clampedIndex(i, n);
    };
    const float inverse = 1.0f / (1.42f * deviation);
    HostImage<uint64_t> out(img.width, img.height);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const float c = img.at(x, y);
            uint64_t word = 0;
            for (int dy = -4; dy <= 3; ++dy)
                for (int dx = -4; dx <= 3; ++dx) {
                    const float n = img.at(index(x + dx, w), index(y + dy, h));
                    if (n >= c && std::fabs(n - c) * inverse >= 1.64f)
                        word |= uint64_t(1) << ((dy + 4) * 8 + dx + 4);
                }
            out.at(x, y) = word;
        }
    return out;
}

struct CostWeights {
    float ad, gradient, census, imageDeviation;
};

// Cost of disparity d at (x, y): census, gradient-orientation and absolute-difference costs,
// each 1 - exp(-v / lambda), the candidate column x + d clamped into the row.
float volumeCell(const Grey& left, const Grey& right, const Gradients& gl, const Gradients& gr,
                 const HostImage<uint64_t>& cl, const HostImage<uint64_t>& cr, const CostWeights& k,
                 uint32_t x, uint32_t y, int d)
{
    const uint32_t c = uint32_t(clampedIndex(int(x) + d, int(left.width)));
    const auto bounded = [](float v, float lambda) { return 1.0f - std::exp(-v / lambda); };
    float cell = bounded(float(__builtin_popcountll(cl.at(x, y) ^ cr.at(c, y))), k.census);
    const float cosine = float(gl.x.at(x, y) * gr.x.at(c, y) + gl.y.at(x, y) * gr.y.at(c, y)) /
                         (std::max(gl.norm.at(x, y), 1e-6f) * std::max(gr.norm.at(c, y), 1e-6f));
    cell += bounded(64.0f * (1.0f - cosine), k.gradient);
    const float a = float(std::abs(int(left.at(x, y)) - int(right.at(c, y))));
    const float ecart = 1.0f / (k.imageDeviation * 1.4142f);
    cell += bounded(a * ecart < 1.64f ? 0.0f : a, k.ad);
    return cell;
}

// The images go on device planes of different pitches (a pitch taken from the wrong image
// shows), the gradients and census signatures into the context's planes.
class DragonCost : public ::testing::Test {
protected:
    CurrentContext cuda;
};

// The Dragon preset with cost weights, deviations and a Gabor bank that differ from each other,
// so that one taken for another changes the volume.
ComputeParam costParam()
{
    ComputeParam q = dragonParam();
    q._scaleLevel0 = 7.5f;   // wavelength
    q._scaleLevel1 = 0.3f;   // phase
    q._scaleLevel2 = 2.5f;   // deviation
    q._scaleLevel3 = 0.75f;  // aspect ratio
    return q;
}

struct Frame {
    uint32_t width, height;
    int32_t minDisparity, maxDisparity;
};

TEST_F(DragonCost, ScoreMatchesThePlainComputation)
{
    // Clamped census borders at 40 x 16, mirrored ones at 72 x 24.
    for (const Frame f : {Frame{40, 16, -6, 5}, Frame{72, 24, -3, 9}}) {
        SCOPED_TRACE(testing::Message() << f.width << " x " << f.height);
        DepthContext depth{f.width, f.height, f.minDisparity, f.maxDisparity};
        ASSERT_EQ(depth.status(), 0u);
        const StereoDispGpu& c = depth.ctx();
        const uint32_t w = f.width, h = f.height;
        // A textured pair with a shift, so that both strong and weak costs occur.
        const Grey left = randomImage<uint8_t>(w, h, 7, 0, 255);
        Grey right(w, h);
        for (uint32_t y = 0; y < h; ++y)
            for (uint32_t x = 0; x < w; ++x)
                right.at(x, y) = x >= 3 ? left.at(x - 3, y) : uint8_t(17 * x + y);
        DevicePlane<uint8_t> dLeft(w, h), dRight(w, h, 64);
        dLeft.upload(left);
        dRight.upload(right);
        DevicePlane<float> leftNorm(w, h), rightNorm(w, h);
        const ComputeParam q = costParam();
        const uint32_t P = c._widthPitchFloatBytes;
        computeDragonScore(c, dLeft.get(), dRight.get(), leftNorm.get(), rightNorm.get(),
                           c.d_pxGradientLeftImage, c.d_pyGradientLeftImage,
                           c.d_pxGradientRightImage, c.d_pyGradientRightImage, c.d_pTemporalDsi, w,
                           h, dLeft.pitchBytes(), dRight.pitchBytes(), c._widthPitchBytes,
                           leftNorm.pitchBytes(), P, P * h, f.maxDisparity, f.minDisparity, &q);
        ASSERT_EQ(cudaGetLastError(), cudaSuccess);

        const Gradients gl = robustGradients(left), gr = robustGradients(right);
        // The gradient planes hold the components the cost read.
        EXPECT_EQ(::download<int8_t>(c.d_pxGradientLeftImage, c._widthPitchBytes, w, h).data,
                  gl.x.data);
        EXPECT_EQ(::download<int8_t>(c.d_pyGradientRightImage, c._widthPitchBytes, w, h).data,
                  gr.y.data);
        const HostImage<uint64_t> cl = census(gaborResponse(left, q), q._ecartTypeCensus);
        const HostImage<uint64_t> cr = census(gaborResponse(right, q), q._ecartTypeCensus);
        const CostWeights k{q._lambdaAbsoluteDifference, q._lambdaAbsoluteDifferenceGradient,
                            q._lambdaCensusScore, q._ecartTypeImage};
        for (int d = f.minDisparity; d <= f.maxDisparity; ++d) {
            const Map plane = ::download<float>(
                c.d_pTemporalDsi + size_t(d - f.minDisparity) * (P / 4) * h, P, w, h);
            for (uint32_t y = 0; y < h; ++y)
                for (uint32_t x = 0; x < w; ++x)
                    ASSERT_NEAR(plane.at(x, y), volumeCell(left, right, gl, gr, cl, cr, k, x, y, d),
                                2e-5f)
                        << "d " << d << " at " << x << "," << y;
        }
    }
}

// The cost stages alone, on census signatures and gradients placed by the test: the range comes
// minimum first, each weight goes to its own cost, the deviation to the absolute difference.
TEST_F(DragonCost, AccumulateTakesEachWeightForItsCost)
{
    const uint32_t w = 40, h = 6;
    const int32_t lo = -4, hi = 6;
    DepthContext depth{w, h, lo, hi};
    ASSERT_EQ(depth.status(), 0u);
    const StereoDispGpu& c = depth.ctx();
    const Grey left = randomImage<uint8_t>(w, h, 11, 0, 255);
    const Grey right = randomImage<uint8_t>(w, h, 12, 0, 255);
    // Census of two unrelated images and gradients of two others.
    Map a(w, h), b(w, h);
    const Grey ga = randomImage<uint8_t>(w, h, 13, 0, 255),
               gb = randomImage<uint8_t>(w, h, 14, 0, 255);
    for (size_t i = 0; i < a.data.size(); ++i) a.data[i] = ga.data[i], b.data[i] = gb.data[i];
    const HostImage<uint64_t> cl = census(a, 2.0f), cr = census(b, 2.0f);
    upload(cl, c.d_pImageCensusLeft, c._widthCensusPitchBytes);
    upload(cr, c.d_pImageCensusRight, c._widthCensusPitchBytes);
    const Gradients gl = robustGradients(randomImage<uint8_t>(w, h, 15, 0, 255));
    const Gradients gr = robustGradients(randomImage<uint8_t>(w, h, 16, 0, 255));
    const uint32_t G = c._widthPitchBytes;
    upload(gl.x, c.d_pxGradientLeftImage, G);
    upload(gl.y, c.d_pyGradientLeftImage, G);
    upload(gr.x, c.d_pxGradientRightImage, G);
    upload(gr.y, c.d_pyGradientRightImage, G);
    DevicePlane<float> leftNorm(w, h), rightNorm(w, h);
    leftNorm.upload(gl.norm);
    rightNorm.upload(gr.norm);
    DevicePlane<uint8_t> dLeft(w, h), dRight(w, h, 64);
    dLeft.upload(left);
    dRight.upload(right);
    const uint32_t P = c._widthPitchFloatBytes;
    const CostWeights k{54.0f, 172.0f, 14.9f, 3.5f};
    accumulateDragonCost(c, dLeft.get(), dRight.get(), c.d_pxGradientLeftImage,
                         c.d_pyGradientLeftImage, c.d_pxGradientRightImage,
                         c.d_pyGradientRightImage, leftNorm.get(), rightNorm.get(),
                         c.d_pTemporalDsi, w, h, dLeft.pitchBytes(), dRight.pitchBytes(), G, G,
                         leftNorm.pitchBytes(), rightNorm.pitchBytes(), P, P * h, k.ad, k.gradient,
                         k.census, k.imageDeviation, lo, hi);
    ASSERT_EQ(cudaGetLastError(), cudaSuccess);
    for (int d = lo; d <= hi; ++d) {
        const Map plane =
            ::download<float>(c.d_pTemporalDsi + size_t(d - lo) * (P / 4) * h, P, w, h);
        for (uint32_t y = 0; y < h; ++y)
            for (uint32_t x = 0; x < w; ++x)
                ASSERT_NEAR(plane.at(x, y), volumeCell(left, right, gl, gr, cl, cr, k, x, y, d),
                            2e-5f)
                    << "d " << d << " at " << x << "," << y;
    }
}

}  // namespace
