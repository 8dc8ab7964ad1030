// The engine's couples on a rendered 640 x 480 rig pair with a known pose: levels, order,
// selection, coordinates, sub-pixel refinement and contour couples.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "CalibrationEngine.h"
#include "EngineTestSupport.h"

namespace {

// One rendered pair shared by the tests of this file (rendering dominates their time).
class RenderedPair : public ::testing::Test {
protected:
    // The pair is rendered once for the whole suite with default options; every test only reads
    // it, so none may change it or rely on a different rig.
    static void SetUpTestSuite() { pair_ = new kq::fixtures::RigPair(kqtest::renderRig({})); }
    static void TearDownTestSuite()
    {
        delete pair_;
        pair_ = nullptr;
    }
    static const kq::fixtures::RigPair& pair() { return *pair_; }
    // Builds an engine sized to the rig, given the rig's true calibration and rotation, and feeds
    // it the single pair; the EXPECT records a failed addImage but the engine is returned anyway.
    static std::unique_ptr<CalibrationEngine> engine(bool subpixel)
    {
        auto e = kqtest::interfaceEngine(pair().rig.size);
        kqtest::giveCalibration(*e, pair().rig, pair().rig.R);
        e->setSubpixelRefinement(subpixel);
        EXPECT_TRUE(e->addImage(pair().leftBgra.data, pair().rightBgra.data, 4000, 500.0));
        return e;
    }
    static kq::fixtures::RigPair* pair_;
};
kq::fixtures::RigPair* RenderedPair::pair_ = nullptr;

TEST_F(RenderedPair, CouplesOnEveryLevelSortedAndSelectedAtLevelZero)
{
    const auto e = engine(false);
    const std::vector<CalibCouple>& couples = e->getCouples();
    // The ASSERTs below keep the level within 0 to 2 before it indexes this three-entry array.
    int perLevel[3] = {}, selected = 0;
    for (std::size_t i = 0; i < couples.size(); ++i) {
        const CalibCouple& c = couples[i];
        ASSERT_GE(c.level, 0);
        ASSERT_LE(c.level, 2);
        ++perLevel[c.level];
        if (i > 0) {
            // Non-strict check: couples are in descending score order, and equal scores are
            // allowed.
            EXPECT_GE(couples[i - 1].score, c.score);
        }
        // Exact comparison of the weight: level 0 gives 1, level 1 gives 0.5, level 2 gives 1/3.
        EXPECT_EQ(c.weight, 1.0 / (c.level + 1));
        EXPECT_TRUE(c.valid);
        EXPECT_FALSE(c.contour);
        // An error of -1 marks a couple whose epipolar error has not been computed.
        EXPECT_EQ(c.error, -1.0);
        // Selected: exactly the first level-0 couples in sorted order, up to the maximum.
        EXPECT_EQ(c.selected, c.level == 0 && selected < 800);
        if (c.selected) ++selected;
        // Coordinates are in full-resolution pixels.
        EXPECT_GE(c.xL, 0.0);
        EXPECT_LT(c.xL, 640.0);
        EXPECT_LT(c.yR, 480.0);
        // Without distortion the undistorted positions are the positions.
        EXPECT_NEAR(c.xLu, c.xL, 1e-9);
        EXPECT_NEAR(c.yRu, c.yR, 1e-9);
    }
    EXPECT_GE(perLevel[0], 300);
    EXPECT_GT(perLevel[1], 30);
    EXPECT_GT(perLevel[2], 10);
    EXPECT_EQ(selected, std::min(perLevel[0], 800));
    // Level 2 positions are multiples of 4 (integer positions, no sub-pixel refinement).
    for (const CalibCouple& c : couples)
        if (c.level == 2) {
            // Level-2 positions scale back by 4, so an integer position such as 37 reads 148 with
            // no remainder.
            EXPECT_EQ(std::fmod(c.xL, 4.0), 0.0);
        }

    // The mean distance to the rig's true epipolar lines must stay under a pixel even without
    // sub-pixel refinement.
    const double mean = kqtest::meanTrueEpipolarDistance(couples, pair().rig);
    EXPECT_LT(mean, 1.0);
    RecordProperty("meanEpipolarDistanceInteger", std::to_string(mean));
}

TEST_F(RenderedPair, SubpixelRefinementLowersTheEpipolarDistance)
{
    // The two engines differ only in the refinement flag, so any gap in distance comes from
    // refinement.
    const auto coarse = engine(false);
    const auto fine = engine(true);
    const double dCoarse = kqtest::meanTrueEpipolarDistance(coarse->getCouples(), pair().rig);
    const double dFine = kqtest::meanTrueEpipolarDistance(fine->getCouples(), pair().rig);
    EXPECT_LT(dFine, dCoarse);
    RecordProperty("meanEpipolarDistanceSubpixel", std::to_string(dFine));
    EXPECT_LT(dFine, 0.2);
    // Right points moved off the pixel grid.
    int fractional = 0;
    for (const CalibCouple& c : fine->getCouples())
        if (c.xR != std::floor(c.xR)) ++fractional;
    // More than half of the refined right points must carry a fractional column.
    EXPECT_GT(fractional, static_cast<int>(fine->getCouples().size()) / 2);
}

TEST_F(RenderedPair, HalfResolutionGivesFullResolutionCoordinates)
{
    CalibrationEngine e(640, 480, true, 1, 3.0);
    e.setBytesPerPixel(4);
    e.setSubpixelRefinement(false);
    e.setMatcherSearchRange(213);
    kqtest::giveCalibration(e, pair().rig, pair().rig.R);
    ASSERT_TRUE(e.addImage(pair().leftBgra.data, pair().rightBgra.data, 4000, 500.0));
    ASSERT_GT(e.getCouples().size(), 100u);
    for (const CalibCouple& c : e.getCouples()) {
        // Even columns show the half-resolution grid mapped back by a factor of 2, e.g. 150
        // becomes 300.
        EXPECT_EQ(std::fmod(c.xL, 2.0), 0.0);
        EXPECT_LT(c.xL, 640.0);
    }
    // The bound is looser than the 1.0 at full resolution because each grid step covers two
    // pixels.
    EXPECT_LT(kqtest::meanTrueEpipolarDistance(e.getCouples(), pair().rig), 1.5);
}

TEST_F(RenderedPair, ContourCouplesFollowTheSortedCouplesUnselected)
{
    auto e = kqtest::interfaceEngine(pair().rig.size);
    kqtest::giveCalibration(*e, pair().rig, pair().rig.R);
    e->setContourCouples(true);
    ASSERT_TRUE(e->addImage(pair().leftBgra.data, pair().rightBgra.data, 4000, 500.0));
    const std::vector<CalibCouple>& couples = e->getCouples();
    // Contour couples form the tail after the sorted couples: the first one found starts a run in
    // which every couple is contour and unselected.
    const auto firstContour = std::find_if(couples.begin(), couples.end(),
                                           [](const CalibCouple& c) { return c.contour; });
    ASSERT_NE(firstContour, couples.end());
    for (auto it = firstContour; it != couples.end(); ++it) {
        EXPECT_TRUE(it->contour);
        EXPECT_FALSE(it->selected);
    }
    // The couples before that run still supply more than 300 selected couples.
    EXPECT_GT(std::count_if(couples.begin(), firstContour,
                            [](const CalibCouple& c) { return c.selected; }),
              300);
    // Contour couples are never exported as inliers.
    for (const CalibCouple& c : e->getInlierCouples()) EXPECT_FALSE(c.contour);
}

}  // namespace
