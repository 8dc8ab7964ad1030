// Box sums against a naive window sum cut at the plane's edges.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "Modules/Utils/boxSum.h"
#include "depth_test_support.h"
#include "kq_depthcommon.h"

namespace {

// Reference sum over the window of radius `radius` around each pixel. The window is clipped to the
// plane rather than mirrored, and the sum is accumulated in double. With columns false, only the
// pixel's row is summed. At radius 1 the corner (0, 0) sums just 4 pixels.
HostImage<float> boxSumOracle(const HostImage<float>& in, int radius, bool columns = true)
{
    const int w = in.width, h = in.height, ry = columns ? radius : 0;
    HostImage<float> out(w, h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            double s = 0.0;
            for (int j = std::max(0, y - ry); j <= std::min(h - 1, y + ry); ++j)
                for (int i = std::max(0, x - radius); i <= std::min(w - 1, x + radius); ++i)
                    s += in.at(i, j);
            out.at(x, y) = float(s);
        }
    return out;
}

// The tolerance is relative, 1e-4 * (1 + |expected|), so large sums may differ by more in absolute
// terms, as float summation order allows.
void expectNear(const HostImage<float>& actual, const HostImage<float>& expected)
{
    // ASSERT inside a void helper returns only from the helper, so the first mismatch stops the
    // scan and the test continues.
    ASSERT_EQ(actual.data.size(), expected.data.size());
    for (uint32_t y = 0; y < actual.height; ++y)
        for (uint32_t x = 0; x < actual.width; ++x)
            ASSERT_NEAR(actual.at(x, y), expected.at(x, y),
                        1e-4 * (1 + std::fabs(expected.at(x, y))))
                << x << "," << y;
}

class BoxSum : public ::testing::TestWithParam<int> {
protected:
    // Rows longer than the 128 threads of a row block and columns longer than the 64 of a column
    // block: each thread's run of the line scan holds values that other threads staged.
    static constexpr uint32_t kWidth = 150, kHeight = 75;
    CurrentContext context_;
    // The context is sized to the test plane and supplies the device work planes; each test checks
    // its status first.
    DepthContext depth_{kWidth, kHeight};
    const StereoDispGpu& c() const { return depth_.ctx(); }
    // The box-sum functions take pitches in floats, so the byte pitch is divided by 4.
    uint32_t floatPitch() const { return c()._widthPitchFloatBytes / 4; }
};

// Both forms on work planes of the context, for a radius of 0, 1, 2 and one wider than the plane.
TEST_P(BoxSum, BothFormsMatchTheOracle)
{
    ASSERT_EQ(depth_.status(), 0u);
    const int radius = GetParam();
    const HostImage<float> in = randomImage<float>(kWidth, kHeight, 31, 0.0f, 1.0f);
    const HostImage<float> expected = boxSumOracle(in, radius);
    // Byte pitch, as upload and download take it.
    const uint32_t P = c()._widthPitchFloatBytes;

    upload(in, workPlane(c(), 1), P);
    // Separate planes: input on plane 1, result on plane 2.
    boxSum(c(), workPlane(c(), 1), workPlane(c(), 2), kWidth, kHeight, radius, floatPitch(),
           floatPitch());
    expectNear(download<float>(workPlane(c(), 2), P, kWidth, kHeight), expected);
    // The input is left alone.
    EXPECT_EQ(download<float>(workPlane(c(), 1), P, kWidth, kHeight).data, in.data);

    // Plane 1 still holds the input, as checked just above, so the in-place form must give the
    // same sums.
    boxSumInPlace(c(), workPlane(c(), 1), kWidth, kHeight, radius, floatPitch());
    expectNear(download<float>(workPlane(c(), 1), P, kWidth, kHeight), expected);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
}

TEST_P(BoxSum, PlainKernelSumsRows)
{
    ASSERT_EQ(depth_.status(), 0u);
    const int radius = GetParam();
    const HostImage<float> in = randomImage<float>(kWidth, kHeight, 32, 0.0f, 1.0f);
    const uint32_t P = c()._widthPitchFloatBytes;
    upload(in, workPlane(c(), 3), P);
    boxSumRowsPlain(workPlane(c(), 3), workPlane(c(), 4), kWidth, kHeight, radius, floatPitch(),
                    floatPitch());
    // The row-only kernel is compared against the oracle with columns false.
    expectNear(download<float>(workPlane(c(), 4), P, kWidth, kHeight),
               boxSumOracle(in, radius, false));
}

// Radius 200 exceeds both 150 and 75, so every window covers the whole clipped row or plane.
INSTANTIATE_TEST_SUITE_P(Radii, BoxSum, ::testing::Values(0, 1, 2, 200));

TEST_F(BoxSum, OnesGiveWindowCounts)
{
    ASSERT_EQ(depth_.status(), 0u);
    const uint32_t P = c()._widthPitchFloatBytes;
    upload(HostImage<float>(kWidth, kHeight, 1.0f), workPlane(c(), 0), P);
    // Radius 0 must leave a plane of ones unchanged.
    boxSumInPlace(c(), workPlane(c(), 0), kWidth, kHeight, 0, floatPitch());
    EXPECT_EQ(download<float>(workPlane(c(), 0), P, kWidth, kHeight).data,
              HostImage<float>(kWidth, kHeight, 1.0f).data);
    // On ones, radius 1 counts the window cells: a corner sees 2 x 2 = 4, a top-edge pixel 3 x 2 =
    // 6, and an interior pixel 3 x 3 = 9.
    boxSumInPlace(c(), workPlane(c(), 0), kWidth, kHeight, 1, floatPitch());
    const HostImage<float> out = download<float>(workPlane(c(), 0), P, kWidth, kHeight);
    EXPECT_EQ(out.at(0, 0), 4.0f);
    EXPECT_EQ(out.at(kWidth - 1, kHeight - 1), 4.0f);
    EXPECT_EQ(out.at(5, 0), 6.0f);
    EXPECT_EQ(out.at(5, 5), 9.0f);
}

}  // namespace
