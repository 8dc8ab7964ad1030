// The engine's grey pyramid, couples, selection and frame-to-frame check, on small images and on
// rendered rig pairs with a known pose.
#include <gtest/gtest.h>

#include <algorithm>
#include <opencv2/imgproc.hpp>
#include <vector>

#include "CalibrationEngine.h"
#include "EngineTestSupport.h"

namespace {

using kqtest::RigOptions;

// A packed image of w x h pixels of bpp bytes, every pixel the given bytes.
std::vector<uchar> uniformImage(int w, int h, std::vector<uchar> pixel)
{
    std::vector<uchar> img;
    for (int i = 0; i < w * h; ++i) img.insert(img.end(), pixel.begin(), pixel.end());
    return img;
}

std::vector<uchar> greyLevel(CalibrationEngine& e, int level, bool left = true)
{
    uchar *l = nullptr, *r = nullptr;
    int w = 0, h = 0;
    e.getConvertedImages(l, r, w, h, level);
    const uchar* p = left ? l : r;
    return std::vector<uchar>(p, p + w * h);
}

TEST(EngineGrey, ConversionWeightsTheChannelsAndDividesByThree)
{
    struct Case {
        std::vector<uchar> pixel;
        int grey;
    } cases[] = {
        {{255, 255, 255}, 85}, {{0, 0, 0}, 0}, {{255, 0, 0}, 25},  // 0.299 * 255 / 3 = 25.4
        {{0, 255, 0}, 49},                                         // 0.587 * 255 / 3 = 49.9
        {{0, 0, 255, 200}, 9},                                     // the fourth byte is not read
    };
    for (const Case& c : cases) {
        const int bpp = static_cast<int>(c.pixel.size());
        CalibrationEngine e(8, 4, false, 1, 3.0);
        ASSERT_TRUE(e.setBytesPerPixel(bpp));
        const std::vector<uchar> img = uniformImage(8, 4, c.pixel);
        ASSERT_TRUE(e.prepareImages(img.data(), img.data()));
        for (uchar g : greyLevel(e, 0)) ASSERT_EQ(g, c.grey);
    }
}

TEST(EngineGrey, HalfResolutionAveragesHorizontalPairsOfEvenRows)
{
    CalibrationEngine e(4, 2, true, 1, 3.0);
    // Row 0: four pixels; row 1 is skipped.
    const std::vector<uchar> img = {30, 60, 90, 0,  0,  0,  255, 255, 255, 90, 60, 30,
                                    99, 99, 99, 99, 99, 99, 99,  99,  99,  99, 99, 99};
    ASSERT_TRUE(e.prepareImages(img.data(), img.data()));
    const double l0 = 0.587 * 60 + 0.299 * 30 + 0.114 * 90, l1 = 0.0;
    const double l2 = 255.0, l3 = 0.587 * 60 + 0.299 * 90 + 0.114 * 30;
    EXPECT_EQ(greyLevel(e, 0), (std::vector<uchar>{uchar((l0 + l1) / 6), uchar((l2 + l3) / 6)}));
}

TEST(EngineGrey, EqualisationAndPyramidLevels)
{
    const int w = 64, h = 48;
    std::vector<uchar> img(w * h * 3);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < 3; ++c) img[(y * w + x) * 3 + c] = uchar((x * 4 + y * 2) % 256);
    CalibrationEngine e(w, h, false, 1, 3.0);
    ASSERT_TRUE(e.setPyramidLevels(3));
    e.setHistogramEqualization(true);
    ASSERT_TRUE(e.prepareImages(img.data(), img.data()));
    const std::vector<uchar> g0 = greyLevel(e, 0);
    // Equalised: the grey values, at most 85 before, now reach 255.
    EXPECT_EQ(*std::max_element(g0.begin(), g0.end()), 255);
    cv::Mat m0(h, w, CV_8UC1, const_cast<uchar*>(g0.data())), m1, m2;
    cv::pyrDown(m0, m1);
    cv::pyrDown(m1, m2);
    const std::vector<uchar> g1 = greyLevel(e, 1), g2 = greyLevel(e, 2, false);
    EXPECT_EQ(g1, std::vector<uchar>(m1.datastart, m1.dataend));
    EXPECT_EQ(g2, std::vector<uchar>(m2.datastart, m2.dataend));
}

TEST(EngineCouples, BadImagesAndPointCountsAreRefusedAndKeepTheCouples)
{
    CalibrationEngine e(64, 64, false, 1, 3.0);
    CalibCouple c;
    c.score = 5;
    e.setMatchedPoints(&c, 1);
    const std::vector<uchar> img = uniformImage(64, 64, {10, 20, 30});
    EXPECT_FALSE(e.addImage(nullptr, img.data(), 4000, 500.0));
    EXPECT_FALSE(e.addImage(img.data(), nullptr, 4000, 500.0));
    EXPECT_FALSE(e.addImage(img.data(), img.data(), 0, 500.0));
    EXPECT_FALSE(e.addImage(img.data(), img.data(), 32768, 500.0));
    EXPECT_FALSE(e.prepareImages(nullptr, img.data()));
    ASSERT_EQ(e.getCouples().size(), 1u);
    EXPECT_EQ(e.getCouples()[0].score, 5);

    // An engine without pixels refuses every image.
    for (const auto& size : {cv::Size(0, 0), cv::Size(-4, 10), cv::Size(1, 1)}) {
        CalibrationEngine empty(size.width, size.height, true, 1, 3.0);
        EXPECT_FALSE(empty.addImage(img.data(), img.data(), 4000, 500.0)) << size;
    }

    // A flat image has no points: an empty list, and the call still succeeds.
    EXPECT_TRUE(e.addImage(img.data(), img.data(), 32767, 500.0));
    EXPECT_TRUE(e.getCouples().empty());
    EXPECT_EQ(e.getNbLeftPoints(), 0);
}

TEST(EngineCouples, SmallAndNoisyImagesOnEveryLevelKeepTheListConsistent)
{
    // Levels of a few pixels, points near every border, contour couples and refinement on.
    for (const cv::Size size : {cv::Size(8, 4), cv::Size(28, 28), cv::Size(64, 40),
                                cv::Size(100, 60), cv::Size(160, 120)}) {
        std::vector<uchar> left(size.area() * 3), right(size.area() * 3);
        cv::RNG rng(size.width);
        rng.fill(cv::Mat(1, static_cast<int>(left.size()), CV_8U, left.data()), cv::RNG::UNIFORM, 0,
                 256);
        // The right image: the left one shifted by two pixels.
        for (int y = 0; y < size.height; ++y)
            for (int x = 0; x < size.width; ++x)
                for (int c = 0; c < 3; ++c)
                    right[(y * size.width + x) * 3 + c] =
                        left[(y * size.width + std::max(0, x - 2)) * 3 + c];
        CalibrationEngine e(size.width, size.height, false, 1, 3.0);
        ASSERT_TRUE(e.setPyramidLevels(3)) << size;
        e.setContourCouples(true);
        e.setTemporalCheck(true);
        for (int frame = 0; frame < 2; ++frame)
            ASSERT_TRUE(e.addImage(left.data(), right.data(), 4000, 500.0)) << size;
        if (size.width >= 100) {
            EXPECT_GT(e.getCouples().size(), 20u) << size;
        }
        for (const CalibCouple& c : e.getCouples()) {
            EXPECT_GE(c.xL, 0.0);
            EXPECT_LT(c.xL, size.width);
            EXPECT_GE(c.yR, 0.0);
            EXPECT_LT(c.yR, size.height);
            EXPECT_EQ(c.weight, 1.0 / (c.level + 1));
            EXPECT_FALSE(c.selected && (c.contour || c.level != 0));
        }
    }
}

TEST(EngineCouples, FrameToFrameCheckFlagsAJumpInTheContent)
{
    RigOptions small;
    small.size = {320, 240};
    small.focal = 250.0;
    const kq::fixtures::RigPair pair = kqtest::renderRig(small);
    auto e = kqtest::interfaceEngine(pair.rig.size);
    kqtest::giveCalibration(*e, pair.rig, pair.rig.R);
    e->setTemporalCheck(true);
    // Refinement on (the engine's default), so that the sanitizer runs cover it too.
    e->setSubpixelRefinement(true);
    // One smoothed focal ratio (from synthetic couples of the engine's cameras).
    ASSERT_TRUE(e->addImageSynthetique());
    e->estimateFocalRatio(1.0);
    ASSERT_EQ(e->getFocalRatioAccumulator().getCount(), 1);
    // First frame: no previous points, nothing to compare, the statistics stay.
    ASSERT_TRUE(e->addImage(pair.leftBgra.data, pair.rightBgra.data, 4000, 500.0));
    EXPECT_EQ(e->getNbPreviousLeftPoints(), 0);
    EXPECT_EQ(e->getNbTemporalCouples(), 0);
    EXPECT_EQ(e->getFocalRatioAccumulator().getCount(), 1);

    // The same frame again: most points are found again.
    ASSERT_TRUE(e->addImage(pair.leftBgra.data, pair.rightBgra.data, 4000, 500.0));
    const int previous = e->getNbPreviousLeftPoints();
    ASSERT_GT(previous, 100);
    EXPECT_GT(e->getNbTemporalCouples(), 0.5 * previous);
    // The running statistics survive a frame of the same scene.
    EXPECT_EQ(e->getFocalRatioAccumulator().getCount(), 1);

    // A frame of another scene: the check finds few of the last points.
    RigOptions other = small;
    other.seed = 99;
    other.wallDistance = 5.0;
    const kq::fixtures::RigPair jump = kqtest::renderRig(other);
    ASSERT_TRUE(e->addImage(jump.leftBgra.data, jump.rightBgra.data, 4000, 500.0));
    EXPECT_LT(e->getNbTemporalCouples(), 0.1 * e->getNbPreviousLeftPoints());
    // ... and restart with a new scene.
    EXPECT_EQ(e->getFocalRatioAccumulator().getCount(), 0);
}

TEST(EngineCouples, FrameToFrameCheckKeepsTheStatisticsFromATenthOfThePointsOn)
{
    RigOptions small;
    small.size = {320, 240};
    small.focal = 250.0;
    const kq::fixtures::RigPair pair = kqtest::renderRig(small);
    RigOptions other = small;
    other.seed = 99;
    other.wallDistance = 5.0;
    const kq::fixtures::RigPair jump = kqtest::renderRig(other);
    // The next frame keeps a strip of the last one and shows another scene elsewhere: between a
    // tenth and a fifth of the last points are found again.
    const int strip = 52;
    cv::Mat left = jump.leftBgra.clone(), right = jump.rightBgra.clone();
    pair.leftBgra.colRange(0, strip).copyTo(left.colRange(0, strip));
    pair.rightBgra.colRange(0, strip).copyTo(right.colRange(0, strip));

    auto e = kqtest::interfaceEngine(pair.rig.size);
    kqtest::giveCalibration(*e, pair.rig, pair.rig.R);
    e->setTemporalCheck(true);
    ASSERT_TRUE(e->addImageSynthetique());
    e->estimateFocalRatio(1.0);
    ASSERT_EQ(e->getFocalRatioAccumulator().getCount(), 1);
    ASSERT_TRUE(e->addImage(pair.leftBgra.data, pair.rightBgra.data, 4000, 500.0));
    ASSERT_TRUE(e->addImage(left.data, right.data, 4000, 500.0));
    const double found = e->getNbTemporalCouples(), previous = e->getNbPreviousLeftPoints();
    ASSERT_GT(found, 0.11 * previous);
    ASSERT_LT(found, 0.19 * previous);
    EXPECT_EQ(e->getFocalRatioAccumulator().getCount(), 1);
}

}  // namespace
