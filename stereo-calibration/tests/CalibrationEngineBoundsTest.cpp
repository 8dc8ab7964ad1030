// The engine's count boundaries of addImage, on images of isolated, identical dots (one corner
// each) and short lines (one edge-like point each): the fallback matching when the first matching
// accepts fewer than a quarter of the left points, for the main and for the contour points, and
// the restart of the statistics when fewer than a tenth of the last frame's points are found
// again.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "CalibrationEngine.h"
#include "DetecteurFastHarris.h"
#include "FastSurf.h"
#include "MUtils.h"

namespace {

// A black packed image of 3 bytes per pixel on which dots are drawn.
struct DotImage {
    int w, h;
    std::vector<uchar> px;
    DotImage(int width, int height)
        : w(width), h(height), px(static_cast<std::size_t>(width) * height * 3, 0)
    {
    }
    // A 3 x 3 dot, brightest at (x, y): a single Harris maximum at its centre.
    void dot(int x, int y)
    {
        static const uchar pattern[3][3] = {{120, 180, 120}, {180, 255, 180}, {120, 180, 120}};
        for (int dy = -1; dy <= 1; ++dy)
            for (int dx = -1; dx <= 1; ++dx)
                for (int c = 0; c < 3; ++c)
                    px[(static_cast<std::size_t>(y + dy) * w + x + dx) * 3 + c] =
                        pattern[dy + 1][dx + 1];
    }
    // A vertical line of 7 pixels centred on (x, y): one edge-like point at its centre, and
    // corners at its two ends.
    void line(int x, int y)
    {
        for (int dy = -3; dy <= 3; ++dy)
            for (int c = 0; c < 3; ++c)
                px[(static_cast<std::size_t>(y + dy) * w + x) * 3 + c] = 255;
    }
};

// The edge-like points of a grey image, found by a detector set as the engine sets its contour
// detectors.
int countEdgePoints(uchar* grey, int w, int h)
{
    DetecteurFastHarris d(w, h, 10, nullptr);
    MSetWithMmxSseUse(0);
    d.setAlgoDescripteur(new FastSurf);
    d.negate = true;
    ListePointsInteret l(true);
    d.setListePointsInteret(&l);
    d.setImage(grey, w, h);
    d.nbPointsMax = 4000;
    d.setMode(1);
    d.update();
    return static_cast<int>(l.lstXYDesc.size());
}

TEST(EngineCountBounds, FallbackMatchingBelowAQuarterOfTheLeftPoints)
{
    // 400 dots, 20 rows of 20, 16 pixels apart; each row is shifted sideways by its own offset
    // (5 r mod 16), so that no two dots within 256 rows share a column. The right image has the
    // first `near` dots (row-major) where the left one has them and the others 8 rows lower.
    // With a search range of 2 only the same column is searched; a vertical range of 8 admits
    // rows within 3 pixels, the fallback matcher's 200 rows within 99. So the first matching
    // accepts exactly the `near` dots, and couples displaced by 8 rows exist only when the
    // fallback matcher ran.
    const int width = 368, height = 360, rows = 20, columns = 20, shift = 8;
    struct Case {
        int near;
        bool fallback;
    } cases[] = {{99, true}, {100, false}, {0, true}, {101, false}};
    for (const Case& c : cases) {
        DotImage left(width, height), right(width, height);
        for (int r = 0, n = 0; r < rows; ++r) {
            for (int k = 0; k < columns; ++k, ++n) {
                const int x = 24 + 16 * k + (5 * r) % 16, y = 24 + 16 * r;
                left.dot(x, y);
                right.dot(x, n < c.near ? y : y + shift);
            }
        }
        CalibrationEngine e(width, height, false, 1, 3.0);
        e.setBucketSelection(false);
        e.setSubpixelRefinement(false);
        e.setTemporalCheck(false);
        e.setMatcherSearchRange(2);
        ASSERT_TRUE(e.addImage(left.px.data(), right.px.data(), 4000, 8.0));
        ASSERT_EQ(e.getNbLeftPoints(), rows * columns) << c.near;
        ASSERT_EQ(e.getNbRightPoints(), rows * columns) << c.near;
        int sameRow = 0, lower = 0;
        for (const CalibCouple& cc : e.getCouples()) {
            const double dy = cc.yR - cc.yL;
            EXPECT_EQ(cc.xR, cc.xL);
            if (dy == 0.0) ++sameRow;
            if (dy == shift) ++lower;
        }
        // The median filter drops a displaced dot among undisplaced ones, not more.
        if (c.fallback) {
            EXPECT_GE(lower, rows * columns - c.near - 1) << c.near;
        } else {
            EXPECT_EQ(lower, 0) << c.near;
        }
        EXPECT_GE(sameRow, c.near - 1) << c.near;
        EXPECT_EQ(sameRow + lower, static_cast<int>(e.getCouples().size())) << c.near;
    }
}

TEST(EngineCountBounds, StatisticsRestartBelowATenthOfTheLastPointsFoundAgain)
{
    // The last frame: `previous` dots in rows of 25, 25 pixels apart, so that the frame-to-frame
    // matching (50 x 50 extents: within 24 pixels) sees one candidate per point. The new frame
    // keeps `kept` of them and nothing else: a block of 7 x 7 at the top left corner, the others
    // under it from its second column on (each with four dots within 50 pixels, itself included,
    // as the median filter asks). A tenth of 505 is 50.5: the comparison is not in integers.
    const int width = 648, height = 552, columns = 25;
    struct Case {
        int previous, kept;
        bool restart;
    } cases[] = {
        {500, 49, true}, {500, 50, false}, {500, 51, false}, {505, 50, true}, {505, 51, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.kept << " of " << c.previous);
        DotImage last(width, height), next(width, height);
        for (int n = 0; n < c.previous; ++n)
            last.dot(24 + 25 * (n % columns), 24 + 25 * (n / columns));
        for (int n = 0; n < c.kept; ++n) {
            if (n < 49)
                next.dot(24 + 25 * (n % 7), 24 + 25 * (n / 7));
            else
                next.dot(24 + 25 * (n - 48), 24 + 25 * 7);
        }

        CalibrationEngine e(width, height, false, 1, 3.0);
        const double K[9] = {500, 0, width / 2.0, 0, 500, height / 2.0, 0, 0, 1};
        ASSERT_TRUE(e.setK_Left(K));
        ASSERT_TRUE(e.setK_Right(K));
        e.setBucketSelection(false);
        e.setSubpixelRefinement(false);
        e.setTemporalCheck(true);
        // Values in the focal-ratio accumulator and in bank D (which reset() leaves alone), from
        // synthetic couples of the engine's cameras.
        ASSERT_TRUE(e.addImageSynthetique());
        e.estimateFocalRatio(1.0);
        double high = 0, low = 0;
        e.computeDisparityStatistics(high, low);
        ASSERT_EQ(e.getFocalRatioAccumulator().getCount(), 1);
        ASSERT_EQ(e.getStatisticsBankD()[0].getCount(), 1);
        // The first frame has nothing to compare with.
        ASSERT_TRUE(e.addImage(last.px.data(), last.px.data(), 4000, 500.0));
        ASSERT_EQ(e.getNbLeftPoints(), c.previous);
        ASSERT_EQ(e.getFocalRatioAccumulator().getCount(), 1);

        ASSERT_TRUE(e.addImage(next.px.data(), next.px.data(), 4000, 500.0));
        ASSERT_EQ(e.getNbPreviousLeftPoints(), c.previous);
        ASSERT_EQ(e.getNbTemporalCouples(), c.kept);
        EXPECT_EQ(e.getFocalRatioAccumulator().getCount(), c.restart ? 0 : 1);
        EXPECT_EQ(e.getStatisticsBankD()[0].getCount(), c.restart ? 0 : 1);
    }
}

TEST(EngineCountBounds, ContourFallbackMatchingBelowAQuarterOfTheLeftContourPoints)
{
    // 400 vertical lines, 20 rows of 20, 16 pixels apart in x and 24 in y, each row shifted
    // sideways by its own offset as above; the right image has the first `near` lines where the
    // left one has them and the others 12 rows lower. The contour points are the line centres.
    // A last row of 20 dots, all lower in the right image, keeps the corners accepted by the
    // first stereo matching (the ends of the near lines, at most 200) below a quarter of the
    // 820 corners, so that the fallback matcher always ran with its extents of 2 x 200 and the
    // contour matching inherits them; the main matcher's last extents are 2 x 8.
    const int width = 368, height = 528, rows = 20, columns = 20, shift = 12;
    struct Case {
        int near;
        bool fallback;
    } cases[] = {{99, true}, {100, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.near << " of 400");
        DotImage left(width, height), right(width, height);
        for (int r = 0, n = 0; r <= rows; ++r) {
            for (int k = 0; k < columns; ++k, ++n) {
                const int x = 24 + 16 * k + (5 * r) % 16, y = 24 + 24 * r;
                if (r == rows) {
                    left.dot(x, y);
                    right.dot(x, y + shift);
                } else {
                    left.line(x, y);
                    right.line(x, n < c.near ? y : y + shift);
                }
            }
        }
        CalibrationEngine e(width, height, false, 1, 3.0);
        e.setBucketSelection(false);
        e.setSubpixelRefinement(false);
        e.setTemporalCheck(false);
        e.setContourCouples(true);
        e.setMatcherSearchRange(2);
        ASSERT_TRUE(e.addImage(left.px.data(), right.px.data(), 4000, 8.0));
        ASSERT_EQ(e.getNbLeftPoints(), 2 * rows * columns + columns);
        uchar *greyLeft = nullptr, *greyRight = nullptr;
        int w = 0, h = 0;
        ASSERT_TRUE(e.getConvertedImages(greyLeft, greyRight, w, h, 0));
        ASSERT_EQ(countEdgePoints(greyLeft, w, h), rows * columns);
        ASSERT_EQ(countEdgePoints(greyRight, w, h), rows * columns);
        int sameRow = 0, lower = 0, contour = 0;
        for (const CalibCouple& cc : e.getCouples()) {
            if (!cc.contour) continue;
            ++contour;
            EXPECT_EQ(cc.xR, cc.xL);
            if (cc.yR - cc.yL == 0.0) ++sameRow;
            if (cc.yR - cc.yL == shift) ++lower;
        }
        if (c.fallback) {
            EXPECT_GE(lower, rows * columns - c.near - 1);
        } else {
            EXPECT_EQ(lower, 0);
        }
        EXPECT_GE(sameRow, c.near - 1);
        EXPECT_EQ(sameRow + lower, contour);
    }
}

}  // namespace
