/*
 * Checks the arithmetic, smoothing, gradient and box-filter operations of the signed 16-bit and
 * float image types against small hand-built images, along with the region of interest each
 * operation leaves. Inputs are built row by row from integer lists, either directly into a signed
 * short image or as 8-bit images. Several cases pin where 16-bit results wrap and where a 32-bit
 * intermediate keeps the exact value. The float cases also check that assigning a smaller image
 * reuses the larger buffer.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "MCharImage.h"
#include "MFloatImage.h"
#include "MSignedShortImage.h"
#include "TestSupport.h"

using kqtest::assertionText;
using kqtest::charImage;

namespace {

MSignedShortImage shortImage(int w, int h, const std::vector<int>& values)
{
    // Only the first values.size() pixels are written, and any value outside the int16 range wraps
    // on the cast.
    MSignedShortImage img(w, h, 1);
    for (std::size_t i = 0; i < values.size(); ++i)
        img.GetData()[i] = static_cast<int16_t>(values[i]);
    return img;
}

MCharImage signedBytes(const std::vector<int>& values)
{
    std::vector<int> bytes;
    // Each value goes through int8 and then uint8, so -128 is stored as the byte 128 and can be
    // read back as signed by CharProduct.
    for (int v : values) bytes.push_back(static_cast<uint8_t>(static_cast<int8_t>(v)));
    return charImage(static_cast<int>(values.size()), 1, bytes);
}

TEST(MSignedShortImage, CharProductOfSignedBytes)
{
    MSignedShortImage p;
    p.CharProduct(signedBytes({-128, 127, -1}), signedBytes({-128, -128, 5}));
    // The products of the signed bytes are -128·-128 = 16384, 127·-128 = -16256 and -1·5 = -5;
    // roiX1 of 3 means the whole width is kept.
    EXPECT_EQ(p.GetData()[0], 16384);
    EXPECT_EQ(p.GetData()[1], -16256);
    EXPECT_EQ(p.GetData()[2], -5);
    EXPECT_EQ(p.roiX1, 3);
}

TEST(MSignedShortImageDeathTest, CharProductNeedsEqualSizes)
{
    MSignedShortImage p;
    EXPECT_DEATH(p.CharProduct(MCharImage(2, 2, 1), MCharImage(2, 3, 1)),
                 assertionText("(Image1.x()==Image2.x()) && (Image1.y()==Image2.y())"));
}

TEST(MSignedShortImage, SmoothingTablesAndRoi)
{
    const MSignedShortImage column = shortImage(1, 3, {10, 20, 30});
    struct Case {
        int norm;
        int middle;
    };
    // The raw 1-2-1 sum of the middle pixel is 10 + 2·20 + 30 = 80, which norm 0 keeps; norm 1
    // gives 5. The ROI loses one row at each end of the three.
    for (const Case& c : {Case{1, 5}, Case{0, 80}}) {
        MSignedShortImage out;
        out.Smooth121_norm(1, column, c.norm);
        EXPECT_EQ(out.GetData()[1], c.middle) << c.norm;
        EXPECT_EQ(out.roiY0, 1);
        EXPECT_EQ(out.roiY1, 2);
        EXPECT_EQ(out.roiX1, 1);
    }

    MSignedShortImage s;
    // With a constant -1 input, smoothing along axis 1 yields 0 at the centre while smoothing
    // along axis 0 yields -1.
    s.Smooth121(1, shortImage(1, 3, {-1, -1, -1}));
    EXPECT_EQ(s.GetData()[1], 0);
    s.Smooth121(0, shortImage(3, 1, {-1, -1, -1}));
    EXPECT_EQ(s.GetData()[1], -1);
    EXPECT_EQ(s.roiX0, 1);
    EXPECT_EQ(s.roiX1, 2);
}

// A vertical step edge 0 | 255: the smoothed image has a gradient of 95 in two columns, so
// Ixx holds 9025 down those columns. The binomial smoothing along the columns keeps it,
// although the unnormalised sums of its first pass exceed 16 bits.
TEST(MSignedShortImage, BinomialSmoothingOfAStepEdgeKeepsIxx)
{
    const int w = 8, h = 9;
    std::vector<int> values(w * h);
    for (int k = 0; k < w * h; ++k) values[k] = k % w >= 4 ? 255 : 0;
    MCharImage smoothedX, smoothed, gx;
    smoothedX.Smooth121(0, charImage(w, h, values));
    smoothed.Smooth121(1, smoothedX);
    gx.Gradient_101(0, smoothed);
    EXPECT_EQ(static_cast<int8_t>(gx.pixel(3, 4)), 95);

    MSignedShortImage ixx;
    ixx.CharProduct(gx, gx);
    EXPECT_EQ(ixx.at(3, 4), 9025);
    MIntImage scratch;
    // The raw sum of a constant 9025 column is 4·9025 = 36100, above the int16 maximum of 32767,
    // so this first pass goes to a 32-bit image.
    scratch.Smooth121_norm(1, ixx, 0);
    EXPECT_EQ(scratch.at(3, 4), 4 * 9025);
    // The second pass sums 4·36100 = 144400 and its normalisation brings this back to 9025,
    // exactly 1/16 of the sum.
    ixx.Smooth121_norm(1, scratch, 1);
    for (int r = 3; r < h - 3; ++r) {
        EXPECT_EQ(ixx.at(3, r), 9025) << r;
        EXPECT_EQ(ixx.at(4, r), 9025) << r;
    }
    // Each of the two vertical passes removes one row at the top and one at the bottom.
    EXPECT_EQ(ixx.roiY0, 2);
    EXPECT_EQ(ixx.roiY1, h - 2);

    // The 16-bit form of the same pass wraps.
    MSignedShortImage product, wrapped;
    product.CharProduct(gx, gx);
    wrapped.Smooth121_norm(1, product, 0);
    // 36100 − 65536 = −29436 is what the 16-bit pass stores.
    EXPECT_EQ(wrapped.at(3, 4), static_cast<int16_t>(4 * 9025 - 65536));
}

TEST(MSignedShortImage, BoxSumsAndMean)
{
    std::vector<int> values(36);
    for (int i = 0; i < 36; ++i) values[i] = i;
    const MCharImage img = charImage(6, 6, values);
    MSignedShortImage mean(6, 6, 1);
    mean.Moyenne5x5Char2Short(img);
    // The mean of a linear ramp is its centre value.
    EXPECT_EQ(mean.at(2, 2), 14);
    EXPECT_EQ(mean.at(3, 3), 21);

    MSignedShortImage tall = shortImage(1, 4, {1, 2, 3, 4});
    const MSignedShortImage copy(tall);
    // The copy gives Somme5Y a source that is not the image it overwrites.
    tall.Somme5Y(copy);
    EXPECT_EQ(tall.at(0, 2), 3);

    MSignedShortImage d = shortImage(3, 1, {-7, 7, 26});
    d.Divide(2);
    // Integer division truncates toward zero: −7/2 is −3 and 7/2 is 3.
    EXPECT_EQ(d.at(0, 0), -3);
    EXPECT_EQ(d.at(1, 0), 3);
    d.Substract(shortImage(3, 1, {-32768, 0, 0}));
    // −3 − (−32768) = 32765, which still fits in int16.
    EXPECT_EQ(d.at(0, 0), static_cast<int16_t>(-3 + 32768));
}

TEST(MSignedShortImageDeathTest, DivisionByZeroIsAContractViolation)
{
    MSignedShortImage d = shortImage(1, 1, {4});
    EXPECT_DEATH(d.Divide(0), assertionText("k != 0"));
}

TEST(MFloatImage, GrowOnlyBuffersAndFilters)
{
    MFloatImage big(8, 8, 1);
    const float* buffer = big.GetData();
    big = MFloatImage(2, 3, 1);
    // Assigning a smaller image keeps the 64-float buffer of the 8x8 one, aligned to 16 bytes.
    EXPECT_EQ(big.GetData(), buffer);
    EXPECT_EQ(big.x(), 2);
    EXPECT_EQ(big.y(), 3);
    EXPECT_EQ(big.capacity(), 64u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(buffer) % 16, 0u);

    MFloatImage f;
    f.ConvertFrom(charImage(3, 1, {10, 20, 40}));
    MFloatImage g;
    g.Gradient_101(0, f);
    // The centred difference is 40 − 10 = 30, without halving.
    EXPECT_FLOAT_EQ(g.GetData()[1], 30.0f);
    EXPECT_EQ(g.roiX0, 1);
    g.Smooth121(0, f);
    // (10 + 2·20 + 40)/4 = 22.5 at the centre, while the border pixel keeps its input value 10.
    EXPECT_FLOAT_EQ(g.GetData()[1], 22.5f);
    EXPECT_FLOAT_EQ(g.GetData()[0], 10.0f);

    MFloatImage root;
    root.SqrtImg(f);
    EXPECT_FLOAT_EQ(root.GetData()[2], std::sqrt(40.0f));
    // Multiplying by f and then dividing by f must give back sqrt(40).
    root.Product(f);
    root.Divide(f);
    EXPECT_FLOAT_EQ(root.GetData()[2], std::sqrt(40.0f));
}

}  // namespace
