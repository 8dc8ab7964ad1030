/*
 * Checks MCharImage's drawing primitives on small images that start at 0, mostly by counting
 * pixels of one value, so each expected count is worked out by hand from the shape's size and the
 * image bounds. FillBlack between draws lets one image serve several cases, and draws that do not
 * fit must leave no pixel at all.
 */
#include <gtest/gtest.h>

#include <climits>
#include <vector>

#include "MCharImage.h"
#include "TestSupport.h"

using kqtest::pixels;

namespace {

// Sums the boolean comparisons, so the test needs no list of every pixel a shape covers.
int countValue(const MCharImage& img, int v)
{
    int n = 0;
    for (int p : pixels(img)) n += p == v;
    return n;
}

TEST(MCharImageDraw, SquaresAndCrossesOnlyWhereTheyFit)
{
    MCharImage img(9, 9, 1);
    // The count of 9 means a size of 1 covers 3 x 3 pixels around (4, 4).
    img.DrawFilledSquare(4, 4, 5, 1);
    EXPECT_EQ(countValue(img, 5), 9);
    // The outline for size 2 is the 5 x 5 square without its 3 x 3 interior: 25 - 9 = 16.
    img.DrawSquare(4, 4, 6, 2);
    EXPECT_EQ(countValue(img, 6), 16);
    // None of the next three value-7 draws may set a pixel: a square reaching x = -1, an outline
    // centred past the 9-wide image, and a negative cross size are dropped whole, not clipped.
    img.DrawFilledSquare(1, 4, 7, 2);
    img.DrawSquare(9, 8, 7, 0);
    img.DrawCross(4, 4, 7, -1, false);
    EXPECT_EQ(countValue(img, 7), 0);

    MCharImage cross(9, 9, 1);
    // Size 2 gives two arms of 5 pixels that share the centre: 5 + 5 - 1 = 9.
    cross.DrawCross(4, 4, 1, 2, false);
    EXPECT_EQ(countValue(cross, 1), 9);
    cross.FillBlack();
    cross.DrawCross(4, 4, 1, 2, true);
    // Column 4 and row 4 (9), column 5 and row 5 (6 + 6, sharing (5, 5)), plus (4, 7), (7, 4).
    EXPECT_EQ(countValue(cross, 1), 9 + 11 + 2 - 2);
    EXPECT_EQ(cross.pixel(4, 7), 1);
    EXPECT_EQ(cross.pixel(7, 5), 1);
}

TEST(MCharImageDraw, LargeCrossFullAndDotted)
{
    MCharImage img(10, 10, 1);
    // A full large cross spans a whole row and a whole column of the 10 x 10 image, sharing one
    // pixel: 10 + 10 - 1 = 19.
    img.DrawLargeCross(3, 4, 9, true);
    EXPECT_EQ(countValue(img, 9), 19);
    img.FillBlack();
    img.DrawLargeCross(3, 4, 9, false);
    EXPECT_EQ(img.pixel(9, 4), 9);
    EXPECT_EQ(img.pixel(8, 4), 0);
    EXPECT_EQ(img.pixel(3, 7), 9);
    EXPECT_EQ(img.pixel(3, 8), 0);
    // A centre at x = 10 lies past the last column, and the call only has to return.
    img.DrawLargeCross(10, 4, 9, true);
}

TEST(MCharImageDraw, LinesTruncateAndClipToTheImage)
{
    MCharImage img(8, 8, 1);
    img.DrawLine(6, 3, 0, 0, 1);
    // From the end with the smaller x: y = trunc(0 + x * 0.5).
    for (int x = 0; x <= 6; ++x) EXPECT_EQ(img.pixel(x, x / 2), 1) << x;
    // The line steps along x, its longer extent, so it sets one pixel per column from 0 to 6.
    EXPECT_EQ(countValue(img, 1), 7);

    img.FillBlack();
    // A line whose endpoints coincide still sets that one pixel.
    img.DrawLine(2, 2, 2, 2, 3);
    EXPECT_EQ(countValue(img, 3), 1);

    img.FillBlack();
    // Endpoints at the limits of int must not overflow, and the row is clipped to the image's 8
    // columns.
    img.DrawLine(INT_MIN, 5, INT_MAX, 5, 4);
    EXPECT_EQ(countValue(img, 4), 8);
    // The vertical line at x = -3 lies outside the image, so nothing is drawn even though its y
    // range covers the image.
    img.DrawLine(-3, -20, -3, 20, 5);
    EXPECT_EQ(countValue(img, 5), 0);
}

TEST(MCharImageDraw, SevenSegmentNumbers)
{
    struct Case {
        int n;
        bool drawn;
    };
    // 90000 is still drawn, but 100000 and a negative number draw nothing.
    for (const Case& c : {Case{7, true}, Case{90000, true}, Case{100000, false}, Case{-1, false}}) {
        MCharImage img(60, 20, 1);
        img.AfficheChiffre(c.n, 0, 0, 1, 0);
        EXPECT_EQ(countValue(img, 1) > 0, c.drawn) << c.n;
    }
    // A 7 is the top bar and the right side: (2, 2)-(4, 2) and (4, 2)-(4, 6).
    MCharImage seven(12, 12, 1);
    seven.AfficheChiffre(7, 0, 0, 1, 0);
    // The 3-pixel top bar and the 5-pixel right side share (4, 2): 3 + 5 - 1 = 7.
    EXPECT_EQ(countValue(seven, 1), 7);
    EXPECT_EQ(seven.pixel(2, 2), 1);
    EXPECT_EQ(seven.pixel(4, 6), 1);
    // Leading zeros are skipped: 10 and 0 start at the same column.
    MCharImage ten(20, 12, 1), zero(20, 12, 1);
    ten.AfficheChiffre(10, 0, 0, 1, 1);
    zero.AfficheChiffre(0, 0, 0, 1, 1);
    EXPECT_EQ(ten.pixel(2, 4), 1);
    EXPECT_EQ(zero.pixel(2, 4), 1);
}

TEST(MCharImageDraw, PointMarksAndLocalMaxima)
{
    MCharImage img(8, 8, 1);
    const int pts[] = {3 * 1024 + 3, 0 * 1024 + 4};
    img.PointMark(2, pts, 3);
    EXPECT_EQ(img.pixel(1, 3), 240);
    EXPECT_EQ(img.pixel(5, 3), 240);
    EXPECT_EQ(img.pixel(3, 1), 240);
    EXPECT_EQ(img.pixel(2, 4), 16);
    EXPECT_EQ(img.pixel(4, 6), 16);
    EXPECT_EQ(img.pixel(4, 0), 0);

    MCharImage src(4, 4, 1);
    src.FillGray(201);
    MCharImage maxima;
    const int peak[] = {2 * 1024 + 1};
    // maxima is default-constructed, so DrawLocalMaxima must size it from src before pixels (1, 2)
    // and (0, 0) can be read.
    maxima.DrawLocalMaxima(src, 1, peak);
    EXPECT_EQ(maxima.pixel(1, 2), 255);
    EXPECT_EQ(maxima.pixel(0, 0), 100);
}

}  // namespace
