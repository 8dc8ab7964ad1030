/*
 * Checks MCharImage's buffer management, copying, read-only borrowed views, contract assertions
 * and pixel operations such as filters, gradients, reductions, rotations, pasting, equalisation
 * and conversion. Each test builds small images from explicit pixel lists with kqtest::charImage
 * and reads them back with kqtest::pixels, so every expected value can be worked out by hand from
 * those lists. Death tests match the message of the failing assertion, built from its condition
 * text by assertionText. One test changes the process-wide SIMD flag and sets it back to 0 at the
 * end, so the tests after it run with the same setting as before.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "MCharImage.h"
#include "MFloatImage.h"
#include "TestSupport.h"

using kqtest::assertionText;
using kqtest::charImage;
using kqtest::pixels;

namespace {

TEST(MCharImage, BuffersAreAlignedZeroedAndSizedByTheResizeRule)
{
    MCharImage img(33, 7, 0);
    ASSERT_NE(img.GetData(), nullptr);
    // The buffer must start on a 16-byte boundary even when the width, 33, is not a multiple of
    // 16.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(img.GetData()) % 16, 0u);
    EXPECT_EQ(pixels(img), std::vector<int>(33 * 7, 0));

    const uchar* before = img.GetData();
    // Resizing to the current size keeps the same buffer, and resizing to 0 x 0 frees it.
    img.SetSize(33, 7);
    EXPECT_EQ(img.GetData(), before);
    img.SetSize(0, 0);
    EXPECT_EQ(img.GetData(), nullptr);

    // A negative height still records the width but allocates no pixels.
    MCharImage sizeOnly(5, -1, 1);
    EXPECT_EQ(sizeOnly.x(), 5);
    EXPECT_EQ(sizeOnly.GetData(), nullptr);
}

TEST(MCharImage, CopiesOwnTheirPixelsAndBorrowedImagesShareTheirs)
{
    MCharImage a = charImage(3, 2, {1, 2, 3, 4, 5, 6});
    MCharImage b(a);
    EXPECT_NE(b.GetData(), a.GetData());
    EXPECT_TRUE(b.IdentiqueLuminance(a));
    MCharImage c(1, 1, 0);
    c = a;
    EXPECT_EQ(pixels(c), pixels(a));

    std::vector<uchar> outside = {9, 8, 7, 6};
    // borrow wraps memory the image does not own. Copy construction shares that memory and stays
    // read-only, while assignment makes an owned, writable copy of the pixels.
    MCharImage view = MCharImage::borrow(outside.data(), 2, 2);
    MCharImage shared(view);
    EXPECT_TRUE(shared.isReadOnly());
    EXPECT_EQ(shared.GetData(), outside.data());
    MCharImage owned;
    owned = view;
    EXPECT_FALSE(owned.isReadOnly());
    EXPECT_NE(owned.GetData(), outside.data());
    EXPECT_EQ(pixels(owned), (std::vector<int>{9, 8, 7, 6}));
}

TEST(MCharImageDeathTest, ReadOnlyImagesAreNeverWritten)
{
    std::vector<uchar> outside(16, 1);
    MCharImage view = MCharImage::borrow(outside.data(), 4, 4);
    const MCharImage src(2, 2, 1);
    const std::string text = assertionText("ReadOnly==false");
    // Every write must stop at the ReadOnly assertion, including a CopyDiv2 from the view itself
    // and a request for writable data; the last check shows the outside buffer keeps all its 1s.
    EXPECT_DEATH(view.FillGray(3), text);
    EXPECT_DEATH(view.CopyDiv2(src), text);
    EXPECT_DEATH(view.CopyDiv2(view), text);
    EXPECT_DEATH(view.SetSize(8, 8), text);
    EXPECT_DEATH(view.DrawLine(0, 0, 3, 3, 9), text);
    EXPECT_DEATH(view.GetWritableData(), text);
    EXPECT_EQ(outside, std::vector<uchar>(16, 1));
}

TEST(MCharImageDeathTest, ContractsStopWithTheirConditionText)
{
    MCharImage img(16, 16, 1);
    const MCharImage small(4, 4, 1);
    EXPECT_DEATH(img.FillBlackBorder(9), assertionText("BorderSize< 9"));
    EXPECT_DEATH(img.Put(small, 1, 2), assertionText("!(xx&1) && !(yy&1)"));
    EXPECT_DEATH(img.Laplacian1_21_128(img), assertionText("&Data!= this"));
    // A 4-wide source reduces to zero columns and fails the size check; the reduction test shows a
    // 40-wide source gives only 16 columns.
    EXPECT_DEATH(img.Reduce2x2(small), assertionText("x__ && y__"));
}

TEST(MCharImage, PointFilters)
{
    struct Case {
        const char* name;
        void (MCharImage::*op)(const MCharImage&);
        int in, out;
    };
    // A member-function pointer lets one loop run both filters on 1 x 1 images, checking fixed
    // outputs at both ends of the grey range.
    const Case cases[] = {
        {"CopyDiv2 255", &MCharImage::CopyDiv2, 255, 190},
        {"CopyDiv2 3", &MCharImage::CopyDiv2, 3, 1},
        {"CopyDiv2Plus 255", &MCharImage::CopyDiv2Plus, 255, 253},
        {"CopyDiv2Plus 0", &MCharImage::CopyDiv2Plus, 0, 63},
    };
    for (const Case& c : cases) {
        // out starts empty, so each filter has to size it from its source.
        MCharImage out;
        (out.*c.op)(charImage(1, 1, {c.in}));
        EXPECT_EQ(pixels(out), std::vector<int>{c.out}) << c.name;
    }
}

TEST(MCharImage, Smooth121KeepsItsBordersAndRounds)
{
    MCharImage out(3, 1, 0);
    out.FillGray(77);
    // The first output matches (2·10 + 20)/4 = 10, the middle one (10 + 2·20 + 30)/4 = 20, and the
    // last column is not written, so it keeps 77.
    out.Smooth121(0, charImage(3, 1, {10, 20, 30}));
    EXPECT_EQ(pixels(out), (std::vector<int>{10, 20, 77}));

    MCharImage narrow(1, 3, 0);
    narrow.FillGray(5);
    // A 1-wide image has no pixel with two horizontal neighbours, so horizontal smoothing leaves
    // all three values at 5.
    narrow.Smooth121(0, charImage(1, 3, {100, 100, 100}));
    EXPECT_EQ(pixels(narrow), (std::vector<int>{5, 5, 5}));

    MCharImage vertical(1, 3, 0);
    vertical.FillGray(77);
    // Vertically only the middle row has two neighbours: (10 + 2·20 + 30)/4 = 20, and both ends
    // keep 77.
    vertical.Smooth121(1, charImage(1, 3, {10, 20, 30}));
    EXPECT_EQ(pixels(vertical), (std::vector<int>{77, 20, 77}));

    // Reading from itself gives what reading from a copy gives.
    MCharImage self = charImage(4, 1, {0, 40, 80, 120});
    self.Smooth121(0, self);
    EXPECT_EQ(pixels(self), (std::vector<int>{10, 40, 80, 120}));
}

TEST(MCharImage, SimdFlagNeverChangesResults)
{
    const MCharImage src = charImage(16, 8, std::vector<int>(128, 200));
    MCharImage reference;
    reference.Smooth121(0, src);
    // Both nonzero flags must reproduce the flag-0 smoothing exactly, and Reduce2x2 must still
    // halve the width from 16 to 8.
    for (int flag : {1, 2}) {
        MSetWithMmxSseUse(flag);
        EXPECT_EQ(MWithMmxSseUse(), flag);
        MCharImage out;
        out.Smooth121(0, src);
        EXPECT_TRUE(out.IdentiqueLuminance(reference)) << flag;
        MCharImage half;
        half.Reduce2x2(src);
        EXPECT_EQ(half.x(), 8);
    }
    MCheckCpu();
    EXPECT_EQ(MWithMmxSseUse(), 1);
    Memms();
    // Setting the flag back to 0 keeps later tests on the same setting as the reference above.
    MSetWithMmxSseUse(0);
}

TEST(MCharImage, GradientsTruncateTowardZero)
{
    MCharImage g;
    // The centre gets (0 - 255)/2 = -127.5, truncated toward zero to -127 and read back as a
    // signed byte; the vertical case mirrors it to +127.
    g.Gradient_101(0, charImage(3, 1, {255, 9, 0}));
    EXPECT_EQ(static_cast<int8_t>(g.GetData()[1]), -127);
    g.Gradient_101(1, charImage(1, 3, {0, 9, 255}));
    EXPECT_EQ(static_cast<int8_t>(g.GetData()[1]), 127);

    MCharImage a;
    // The absolute gradient of the same row is 255, the full difference with no halving.
    a.AbsGradient_101(0, charImage(3, 1, {255, 9, 0}));
    EXPECT_EQ(a.GetData()[1], 255);
}

TEST(MCharImage, LaplacianClampsAroundMidGrey)
{
    const MCharImage src = charImage(3, 3, {0, 0, 0, 0, 255, 0, 0, 0, 0});
    MCharImage out;
    // A bright centre pushes the result below 0, where it clamps to 0; the dark hole in 50s below
    // pushes it past 255, where it clamps to 255.
    out.Laplacian1_21_128(src);
    EXPECT_EQ(out.GetData()[4], 0);
    const MCharImage hole = charImage(3, 3, {50, 50, 50, 50, 0, 50, 50, 50, 50});
    out.Laplacian1_21_128(hole);
    EXPECT_EQ(out.GetData()[4], 255);
}

TEST(MCharImage, ReductionsSamplePixelTwoXTwoY)
{
    std::vector<int> values(32 * 8);
    // Taking the index modulo 251 keeps every value within a byte.
    for (int i = 0; i < 32 * 8; ++i) values[i] = i % 251;
    const MCharImage src = charImage(32, 8, values);
    MCharImage out;
    // Each output pixel is the top-left pixel of its 2 x 2 block: out(x, y) = src(2x, 2y).
    out.Reduit2x2(src);
    ASSERT_EQ(out.x(), 16);
    ASSERT_EQ(out.y(), 4);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 16; ++x) EXPECT_EQ(out.pixel(x, y), src.pixel(2 * x, 2 * y));

    // A width that is no multiple of 16 is read with its true stride.
    const MCharImage odd = charImage(40, 8, values);
    out.Reduit2x2(odd);
    ASSERT_EQ(out.x(), 16);
    // Even with width 40, pixel (3, 1) must come from (6, 2); only 16 output columns are made.
    EXPECT_EQ(out.pixel(3, 1), odd.pixel(6, 2));
    out.Reduce2x2(odd);
    ASSERT_EQ(out.x(), 16);
    ASSERT_EQ(out.y(), 4);
    EXPECT_EQ(out.pixel(5, 3), odd.pixel(10, 6));

    MCharImage quarter;
    // Every fourth pixel is kept, so (1, 1) comes from (4, 4).
    quarter.Reduit4x4(src);
    EXPECT_EQ(quarter.x(), 8);
    EXPECT_EQ(quarter.y(), 2);
    EXPECT_EQ(quarter.pixel(1, 1), src.pixel(4, 4));

    MCharImage interlaced;
    // Horizontal pairs of the first row are averaged and truncated: (10 + 20)/2 = 15 and (30 +
    // 41)/2 = 35. The zeros of the second row do not enter the result.
    interlaced.ReduitDesentrelace(charImage(4, 2, {10, 20, 30, 41, 0, 0, 0, 0}));
    EXPECT_EQ(pixels(interlaced), (std::vector<int>{15, 35}));
}

TEST(MCharImage, RawSourcesInsideTheImageItself)
{
    MCharImage img = charImage(4, 2, {1, 2, 3, 4, 5, 6, 7, 8});
    // The source is the image's own second row, and the result must still be 5, 6, 7, 8.
    img.ConvertFrom(img.GetData() + 4, 2, 2);
    EXPECT_EQ(pixels(img), (std::vector<int>{5, 6, 7, 8}));

    std::vector<int> values(32 * 4);
    for (int i = 0; i < 32 * 4; ++i) values[i] = i;
    MCharImage big = charImage(32, 4, values);
    // The image halves its own 32 x 4 buffer, so (3, 1) is source pixel (6, 2) = 2·32 + 6 = 70.
    big.InitReduction(big.GetData(), 32, 4);
    ASSERT_EQ(big.x(), 16);
    EXPECT_EQ(big.pixel(3, 1), 70);
}

TEST(MCharImage, RotationsAndZoom)
{
    const MCharImage src = charImage(3, 2, {1, 2, 3, 4, 5, 6});
    MCharImage left;
    left.RotateLeft(src);
    // A 3 x 2 image rotated left becomes 2 x 3, with the last column 3, 6 as its first row;
    // rotating right puts the first column 4, 1 in reverse order first.
    EXPECT_EQ(pixels(left), (std::vector<int>{3, 6, 2, 5, 1, 4}));
    MCharImage right;
    right.RotateRight(src);
    EXPECT_EQ(pixels(right), (std::vector<int>{4, 1, 5, 2, 6, 3}));
    MCharImage zoom;
    zoom.ZoomIn(charImage(2, 1, {7, 9}), 2);
    // A zoom of 2 repeats each pixel twice across and each row twice down.
    EXPECT_EQ(pixels(zoom), (std::vector<int>{7, 7, 9, 9, 7, 7, 9, 9}));
}

TEST(MCharImage, ExtractPutAndBorders)
{
    std::vector<int> values(36);
    for (int i = 0; i < 36; ++i) values[i] = i;
    const MCharImage src = charImage(6, 6, values);
    MCharImage part;
    part.Extract(src, 1, 2, 2, 2);
    // The 2 x 2 block at (1, 2) starts at index 2·6 + 1 = 13.
    EXPECT_EQ(pixels(part), (std::vector<int>{13, 14, 19, 20}));

    MCharImage canvas(4, 4, 1);
    canvas.Put(charImage(3, 3, {1, 2, 3, 4, 5, 6, 7, 8, 9}), 2, 2);
    // Pasted at (2, 2) on a 4 x 4 canvas, only the top-left 2 x 2 of the 3 x 3 source fits; the
    // rest is dropped.
    EXPECT_EQ(pixels(canvas), (std::vector<int>{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 0, 0, 4, 5}));

    MCharImage bordered = charImage(20, 20, std::vector<int>(400, 1));
    // A border of 8 on a 20 x 20 image leaves lit only the 4 x 4 centre, columns and rows 8 to 11:
    // 16 pixels.
    bordered.FillBlackBorder(8);
    int lit = 0;
    for (int v : pixels(bordered)) lit += v;
    EXPECT_EQ(lit, 16);
    EXPECT_EQ(bordered.pixel(8, 8), 1);
    EXPECT_EQ(bordered.pixel(7, 8), 0);
    EXPECT_EQ(bordered.pixel(8, 12), 0);
}

TEST(MCharImage, DesentrelaceAveragesOddRows)
{
    MCharImage img = charImage(1, 4, {10, 99, 31, 99});
    img.Desentrelace();
    // Row 1 becomes (10 + 31)/2 = 20, truncated. Row 3 has no row below it, so it keeps 99.
    EXPECT_EQ(pixels(img), (std::vector<int>{10, 20, 31, 99}));
}

TEST(MCharImage, SharpnessAndBicubicInterpolation)
{
    MCharImage ramp = charImage(4, 3, {0, 10, 20, 30, 0, 10, 20, 30, 0, 10, 20, 30});
    // Pixels (1, 1) and (2, 1): gx = 20, gy = 0.
    EXPECT_DOUBLE_EQ(ramp.Sharpness(0), 200.0);
    // Arguments 2 and -1 give NaN instead of a sharpness value.
    EXPECT_TRUE(std::isnan(ramp.Sharpness(2)));
    EXPECT_TRUE(std::isnan(ramp.Sharpness(-1)));

    const MCharImage flat = charImage(6, 6, std::vector<int>(36, 7));
    // A flat image of 7 gives 7 at the non-integer positions, but (1.0, 2.0) and a NaN coordinate
    // give 0.
    EXPECT_DOUBLE_EQ(flat.InterpolationBicubique(1.0, 2.0), 0.0);
    EXPECT_NEAR(flat.InterpolationBicubique(1.5, 1.0), 7.0, 1e-12);
    EXPECT_NEAR(flat.InterpolationBicubique(2.25, 3.75), 7.0, 1e-12);
    EXPECT_DOUBLE_EQ(flat.InterpolationBicubique(std::nan(""), 2.0), 0.0);
}

TEST(MCharImage, EqualisationStartsAtZero)
{
    MCharImage img = charImage(4, 1, {10, 10, 20, 200});
    img.EgaliseHistogramme(10, 20);
    // Three pixels in [10, 20]: c = 0, so every occupied level maps to hi.
    EXPECT_EQ(pixels(img), (std::vector<int>{20, 20, 20, 200}));

    std::vector<int> ramp(8);
    for (int i = 0; i < 8; ++i) ramp[i] = i;
    MCharImage even = charImage(8, 1, ramp);
    even.EgaliseHistogramme(0, 3);
    // With one pixel per level, equalising [0, 3] leaves the ramp unchanged.
    EXPECT_EQ(pixels(even), (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));

    MCharImage untouched = charImage(2, 1, {5, 6});
    untouched.EgaliseHistogramme(9, 3);
    // A lower bound above the upper one leaves the image unchanged.
    EXPECT_EQ(pixels(untouched), (std::vector<int>{5, 6}));
}

TEST(MCharImage, ConvertFromFloatClampsAndTruncates)
{
    MFloatImage f(4, 1, 1);
    const float values[] = {-5.0f, 0.5f, 1.0f, 9.0f};
    std::copy(values, values + 4, f.GetData());
    MCharImage img;
    img.ConvertFrom(f, 0.0f, 1.0f);
    // The two floats act as a range: [0, 1] maps v to v·255, truncated and clamped, so -5 → 0, 0.5
    // → 127, 1 and 9 → 255. The empty range [1, 1] gives 0 everywhere.
    EXPECT_EQ(pixels(img), (std::vector<int>{0, 127, 255, 255}));
    img.ConvertFrom(f, 1.0f, 1.0f);
    EXPECT_EQ(pixels(img), (std::vector<int>{0, 0, 0, 0}));
}

}  // namespace
