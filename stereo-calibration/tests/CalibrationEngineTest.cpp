// The calibration engine's settings, geometry, camera models, couple accessors and the refusal
// of bad input.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "CalibrationEngine.h"
#include "PoseGeometry.h"
#include "SplitCout.h"

namespace {

// Quiet NaN goes into camera matrices, distortions, rotations and translations that must all be
// refused.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The last constructor argument comes back as the mean error threshold; every other value checked
// here is a default.
TEST(CalibrationEngine, DefaultsOfTheSettings)
{
    CalibrationEngine e(640, 480, false, 1, 2.5);
    EXPECT_EQ(e.getMeanErrorThreshold(), 2.5);
    EXPECT_EQ(e.getBytesPerPixel(), 3);
    EXPECT_EQ(e.getMatcherSearchRange(), 300);
    EXPECT_FLOAT_EQ(e.getMatcherThreshold(), 1.4f);
    EXPECT_EQ(e.getMaxSelectedCouples(), 300);
    EXPECT_EQ(e.getPyramidLevels(), 1);
    EXPECT_TRUE(e.getTemporalCheck());
    EXPECT_TRUE(e.getSubpixelRefinement());
    EXPECT_FALSE(e.getContourCouples());
    EXPECT_FALSE(e.getHistogramEqualization());
    EXPECT_TRUE(e.getBucketSelection());
    // Option bits are 3 by default; turning the outlier loop off removes the value 1, as the
    // setter test shows (3 becomes 2).
    EXPECT_EQ(e.getOptionBits(), 3);
    EXPECT_EQ(e.getRectificationWeight(), 0.0);
    EXPECT_TRUE(e.getAutomaticFreeParameters());
    // Only the first four of the five free parameters are on by default.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(e.getFreeParameter(i), i < 4) << i;
    // Each of the five entries reads -1 before any estimation has run.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(e.getEcartType()[i], -1.0);
    EXPECT_EQ(e.getEpipolarError(), 0.0);
    // getParameterBlock writes ten doubles, all zero until a pose or camera is set.
    double block[10];
    e.getParameterBlock(block);
    for (double v : block) EXPECT_EQ(v, 0.0);
    for (int i = 0; i < 9; ++i) EXPECT_EQ(e.getFundamentalMatrix()[i], 0.0);
    // Construction silences the loggers.
    EXPECT_EQ(getCalibLogFile().getLevel(), 0u);
    EXPECT_EQ(getChronoLogFile().getLevel(), 0u);
    EXPECT_EQ(getLogFile().getLevel(), 0u);
    EXPECT_EQ(MWithMmxSseUse(), 0);
}

TEST(CalibrationEngine, SettersStoreTheirValues)
{
    CalibrationEngine e(640, 480, false, 1, 3.0);
    EXPECT_TRUE(e.setBytesPerPixel(4));
    e.setMatcherSearchRange(213);
    e.setMatcherThreshold(1.5f);
    e.setMaxSelectedCouples(800);
    e.setTemporalCheck(false);
    e.setSubpixelRefinement(false);
    e.setContourCouples(true);
    e.setHistogramEqualization(true);
    e.setBucketSelection(false);
    e.setOutlierLoop(false);
    e.setRectificationWeight(0.25);
    // The first flag sets the automatic choice and the other five map in order to
    // getFreeParameter(0..4): arguments false, true, false, true, false give the flags array
    // checked below.
    e.setFreeParameters(false, false, true, false, true, false);
    // Called so that displayValues prints with every setter applied; only that it runs is tested.
    e.setIgnoredOption(7);
    e.displayValues();
    EXPECT_EQ(e.getBytesPerPixel(), 4);
    EXPECT_EQ(e.getMatcherSearchRange(), 213);
    EXPECT_FLOAT_EQ(e.getMatcherThreshold(), 1.5f);
    EXPECT_EQ(e.getMaxSelectedCouples(), 800);
    EXPECT_FALSE(e.getTemporalCheck());
    EXPECT_FALSE(e.getSubpixelRefinement());
    EXPECT_TRUE(e.getContourCouples());
    EXPECT_TRUE(e.getHistogramEqualization());
    EXPECT_FALSE(e.getBucketSelection());
    // With the outlier loop off only the value 2 remains, whatever the other switches above hold.
    EXPECT_EQ(e.getOptionBits(), 2);
    e.setOutlierLoop(true);
    EXPECT_EQ(e.getOptionBits(), 3);
    EXPECT_EQ(e.getRectificationWeight(), 0.25);
    EXPECT_FALSE(e.getAutomaticFreeParameters());
    const bool flags[5] = {false, true, false, true, false};
    for (int i = 0; i < 5; ++i) EXPECT_EQ(e.getFreeParameter(i), flags[i]) << i;

    // The first argument sets both the calibration log and the general log, and the second sets
    // the chrono log.
    e.setConsoleVerbosity(3, 1);
    EXPECT_EQ(getCalibLogFile().getLevel(), 3u);
    EXPECT_EQ(getLogFile().getLevel(), 3u);
    EXPECT_EQ(getChronoLogFile().getLevel(), 1u);
    // The loggers are global, so their silent levels are restored for the tests that follow.
    e.setConsoleVerbosity(0, 0);
}

TEST(CalibrationEngine, PyramidLevelsAreClampedAndNeedADivisibleSize)
{
    // asked goes to setPyramidLevels; expected is the stored count and accepted is the setter's
    // return. Requests below 1 become 1 and those above 3 become 3. A request is refused when the
    // sizes cannot be halved that often: three levels need division by 4, 1282 / 4 = 320.5 is
    // refused, while two levels need 1282 / 2 = 641 and are accepted.
    struct Case {
        int width, height, asked, expected;
        bool accepted;
    } cases[] = {
        {640, 480, 0, 1, true},  {640, 480, -5, 1, true},  {640, 480, 7, 3, true},
        {640, 480, 2, 2, true},  {1282, 720, 3, 1, false}, {1282, 720, 2, 2, true},
        {640, 482, 3, 1, false}, {642, 482, 2, 2, true},   {0, 0, 2, 2, true},
    };
    // A fresh engine per case makes each request start from the default of one level.
    for (const Case& c : cases) {
        CalibrationEngine e(c.width, c.height, false, 1, 3.0);
        EXPECT_EQ(e.setPyramidLevels(c.asked), c.accepted) << c.width << " " << c.asked;
        EXPECT_EQ(e.getPyramidLevels(), c.expected) << c.width << " " << c.asked;
    }
}

TEST(CalibrationEngine, LevelSizesAndScale)
{
    // With the third argument true, level 0 is already half size (640x360), and each further level
    // halves it again.
    CalibrationEngine half(1280, 720, true, 1, 3.0);
    EXPECT_EQ(half.getLevelWidth(0), 640);
    EXPECT_EQ(half.getLevelHeight(0), 360);
    EXPECT_EQ(half.getLevelWidth(1), 320);
    EXPECT_EQ(half.getLevelHeight(1), 180);
    EXPECT_EQ(half.getLevelWidth(2), 160);
    EXPECT_EQ(half.getLevelHeight(2), 90);
    EXPECT_EQ(half.getScale(), 1.0);
    // Without a level argument the cameras report the full image size, 1280x720, not the 640x360
    // of level 0.
    EXPECT_EQ(half.getLeftCamera()->imageWidth, 1280);
    EXPECT_EQ(half.getLeftCamera()->imageHeight, 720);
    EXPECT_EQ(half.getRightCamera(2)->imageWidth, 160);
    // There is no level 3, so its width is 0 and its camera is null.
    EXPECT_EQ(half.getLevelWidth(3), 0);
    EXPECT_EQ(half.getLeftCamera(3), nullptr);

    // Truncated products for odd sizes.
    CalibrationEngine odd(1281, 723, false, 1, 3.0);
    // 1281 / 2 = 640.5 truncates to 640, and 723 / 4 = 180.75 truncates to 180. The scale is 1281
    // / 640 = 2.0016 rather than exactly 2.
    EXPECT_EQ(odd.getLevelWidth(1), 640);
    EXPECT_EQ(odd.getLevelHeight(2), 180);
    EXPECT_DOUBLE_EQ(odd.getScale(), 1281 / 640.0);
}

TEST(CalibrationEngine, CameraMatricesAreScaledPerLevel)
{
    CalibrationEngine e(1280, 720, true, 1, 3.0);
    const double K[9] = {700, 0, 640, 0, 710, 360, 0, 0, 1};
    // K is row-major, with fx at index 0, cx at 2, fy at 4 and cy at 5.
    ASSERT_TRUE(e.setK_Left(K));
    EXPECT_EQ(e.getLeftCamera()->fx, 700.0);
    EXPECT_EQ(e.getLeftCamera()->fy, 710.0);
    EXPECT_EQ(e.getLeftCamera()->cx, 640.0);
    EXPECT_EQ(e.getLeftCamera()->cy, 360.0);
    // Every level halves all four values, fy (non-square pixels) and cx included.
    const double fx[3] = {350, 175, 87.5}, fy[3] = {355, 177.5, 88.75};
    const double cx[3] = {320, 160, 80}, cy[3] = {180, 90, 45};
    // On this half-size engine level 0 already halves the values, so fx is 700 at full size, then
    // 350, 175 and 87.5 across the levels.
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(e.getLeftCamera(k)->fx, fx[k]) << k;
        EXPECT_EQ(e.getLeftCamera(k)->fy, fy[k]) << k;
        EXPECT_EQ(e.getLeftCamera(k)->cx, cx[k]) << k;
        EXPECT_EQ(e.getLeftCamera(k)->cy, cy[k]) << k;
    }
    // The right camera is untouched.
    EXPECT_EQ(e.getRightCamera()->fx, 0.0);
}

// Refused cases are focal values below 1 (0.5, 0.99), a negative fx, a NaN fx or cy, an infinite
// cx, and a null pointer.
TEST(CalibrationEngine, BadCameraMatricesAreRefusedAndKeepTheModels)
{
    CalibrationEngine e(640, 480, false, 1, 3.0);
    const double good[9] = {500, 0, 320, 0, 500, 240, 0, 0, 1};
    ASSERT_TRUE(e.setK_Right(good));
    const double inf = std::numeric_limits<double>::infinity();
    const std::vector<std::vector<double>> bad = {
        {0.5, 0, 320, 0, 500, 240, 0, 0, 1},  {500, 0, 320, 0, 0.99, 240, 0, 0, 1},
        {kNaN, 0, 320, 0, 500, 240, 0, 0, 1}, {500, 0, inf, 0, 500, 240, 0, 0, 1},
        {500, 0, 320, 0, 500, kNaN, 0, 0, 1}, {-500, 0, 320, 0, 500, 240, 0, 0, 1},
    };
    for (const auto& K : bad) EXPECT_FALSE(e.setK_Right(K.data()));
    EXPECT_FALSE(e.setK_Right(nullptr));
    // After the refusals the last accepted matrix remains, in the full model and at level 0, which
    // keeps 500 because this engine does not halve level 0.
    EXPECT_EQ(e.getRightCamera()->fx, 500.0);
    EXPECT_EQ(e.getRightCamera()->cy, 240.0);
    EXPECT_EQ(e.getRightCamera(0)->fy, 500.0);

    // A NaN coefficient or a null pointer is refused, and the model index stays at 0.
    const double d[5] = {kNaN, 0, 0, 0, 0};
    EXPECT_FALSE(e.setDistorsion_Left(d));
    EXPECT_FALSE(e.setDistorsion_Left(nullptr));
    EXPECT_EQ(e.getLeftCamera()->modele, 0);
}

TEST(CalibrationEngine, DistortionGivesEveryModelTheInverseCoefficients)
{
    CalibrationEngine e(640, 480, false, 1, 3.0);
    const double K[9] = {500, 0, 320, 0, 500, 240, 0, 0, 1};
    e.setK_Left(K);
    // The five coefficients are stored as given. Every level gets the same inverse coefficients a1
    // and a2, unscaled, and a model index of at least 2.
    const double d[5] = {-0.05, 0.01, 0.001, 0.002, 0.003};
    ASSERT_TRUE(e.setDistorsion_Left(d));
    const MParamsIntrinseques* full = e.getLeftCamera();
    for (int i = 0; i < 5; ++i) EXPECT_EQ(full->distortion[i], d[i]);
    // The inverse of a barrel distortion pushes points outwards.
    EXPECT_GT(full->a1, 0.0);
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(e.getLeftCamera(k)->a1, full->a1);
        EXPECT_EQ(e.getLeftCamera(k)->a2, full->a2);
        EXPECT_GE(e.getLeftCamera(k)->modele, 2);
    }
    // Undistorting a distorted position gives back the ideal one.
    const double xn = 0.5, yn = -0.3, r2 = xn * xn + yn * yn;
    const double g = 1 + d[0] * r2 + d[1] * r2 * r2;
    double x = 320 + 500 * xn * g, y = 240 + 500 * yn * g;
    full->CorrigeDistortionReperePixel_pp(x, y);
    EXPECT_NEAR(x, 320 + 500 * xn, 0.05);
    EXPECT_NEAR(y, 240 + 500 * yn, 0.05);
}

TEST(CalibrationEngine, BytesPerPixelOtherThanThreeOrFourIsRefused)
{
    CalibrationEngine e(64, 64, false, 1, 3.0);
    // Only 3 and 4 are accepted; a refusal keeps the previous value, 3 by default and then 4 after
    // it is set.
    for (int bad : {0, 1, 2, 5, -3}) EXPECT_FALSE(e.setBytesPerPixel(bad)) << bad;
    EXPECT_EQ(e.getBytesPerPixel(), 3);
    EXPECT_TRUE(e.setBytesPerPixel(4));
    EXPECT_FALSE(e.setBytesPerPixel(1));
    EXPECT_EQ(e.getBytesPerPixel(), 4);
}

TEST(CalibrationEngine, RotationAndTranslationSetBothPoses)
{
    CalibrationEngine e(64, 64, false, 1, 3.0);
    double current[6], reference[6];
    // The identity must give three zero angles.
    const double I[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    ASSERT_TRUE(e.setR(I));
    e.getCurrentPose(current);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(current[i], 0.0);

    // Angles in the estimators' range come back as they were.
    const Eigen::Vector3d angles(0.3, -0.2, 0.1);
    const Eigen::Matrix3d R = getIsometry3d(angles, Eigen::Vector3d::Zero()).rotation();
    double rowMajor[9];
    // Eigen matrices are indexed (row, column), so i / 3 and i % 3 flatten R row by row.
    for (int i = 0; i < 9; ++i) rowMajor[i] = R(i / 3, i % 3);
    const double T[3] = {-0.12, 0.01, 0.002};
    ASSERT_TRUE(e.setR(rowMajor));
    // setR and setT each write both the current and the reference pose. Each pose is three angles
    // followed by three translation components.
    ASSERT_TRUE(e.setT(T));
    e.getCurrentPose(current);
    e.getReferencePose(reference);
    for (int i = 0; i < 3; ++i) {
        EXPECT_NEAR(current[i], angles[i], 1e-12) << i;
        EXPECT_EQ(reference[i], current[i]);
        EXPECT_EQ(current[3 + i], T[i]);
        EXPECT_EQ(reference[3 + i], T[i]);
    }

    // A negative first angle gives an equivalent triple: the same rotation.
    const Eigen::Matrix3d R2 =
        getIsometry3d(Eigen::Vector3d(-0.3, 0.2, 0.1), Eigen::Vector3d::Zero()).rotation();
    for (int i = 0; i < 9; ++i) rowMajor[i] = R2(i / 3, i % 3);
    ASSERT_TRUE(e.setR(rowMajor));
    e.getCurrentPose(current);
    // The engine returns a triple whose first angle is not negative; rebuilding from it gives R2
    // to within 1e-12.
    EXPECT_GE(current[0], 0.0);
    const Eigen::Matrix3d back =
        getIsometry3d(Eigen::Vector3d(current[0], current[1], current[2]), Eigen::Vector3d::Zero())
            .rotation();
    EXPECT_LT((back - R2).norm(), 1e-12);

    // Refusals keep both poses.
    const double bad[9] = {1, 0, 0, 0, 1, 0, 0, 0, kNaN};
    EXPECT_FALSE(e.setR(bad));
    EXPECT_FALSE(e.setR(nullptr));
    const double badT[3] = {kNaN, 0, 0};
    EXPECT_FALSE(e.setT(badT));
    EXPECT_FALSE(e.setT(nullptr));
    double after[6];
    // The reference pose must still equal the pose read before the four refused calls.
    e.getReferencePose(after);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(after[i], current[i]);
}

// Only these five fields are set; every other field keeps its default.
CalibCouple couple(double score, int level, bool valid, bool selected, bool contour = false)
{
    CalibCouple c;
    c.score = score;
    c.level = level;
    c.valid = valid;
    c.selected = selected;
    c.contour = contour;
    return c;
}

TEST(CalibrationEngine, MatchedPointsAreSortedLargestScoreFirstAndExportedByFlags)
{
    CalibrationEngine e(640, 480, false, 1, 3.0);
    // Scores 3, 9, 5, 7, 4, 6, 1 come back as 9, 7, 6, 5, 4, 3, 1. Valid couples drop 5, which is
    // invalid. Inliers must be both valid and selected, so 7, 1 and the invalid 5 fall out,
    // leaving 9, 6, 4, 3.
    const std::vector<CalibCouple> in = {
        couple(3, 0, true, true),        couple(9, 1, true, true), couple(5, 0, false, true),
        couple(7, 0, true, false),       couple(4, 2, true, true), couple(6, 0, true, true),
        couple(1, 0, true, false, true),
    };
    e.setMatchedPoints(in.data(), static_cast<unsigned>(in.size()));
    std::vector<double> scores;
    for (const CalibCouple& c : e.getCouples()) scores.push_back(c.score);
    EXPECT_EQ(scores, (std::vector<double>{9, 7, 6, 5, 4, 3, 1}));

    // n starts at 99 to show that the call overwrites it.
    unsigned n = 99;
    const CalibCouple* valid = e.getValidCouples(n);
    ASSERT_EQ(n, 6u);
    const double validScores[6] = {9, 7, 6, 4, 3, 1};
    for (unsigned i = 0; i < n; ++i) EXPECT_EQ(valid[i].score, validScores[i]);

    const CalibCouple* inliers = e.getInlierCouples(n);
    ASSERT_EQ(n, 4u);
    const double inlierScores[4] = {9, 6, 4, 3};
    for (unsigned i = 0; i < n; ++i) EXPECT_EQ(inliers[i].score, inlierScores[i]);

    // By value: level 0 only (never a contour couple, which is never selected).
    const std::vector<CalibCouple> level0 = e.getInlierCouples();
    ASSERT_EQ(level0.size(), 2u);
    EXPECT_EQ(level0[0].score, 6);
    EXPECT_EQ(level0[1].score, 3);

    // Empty input still gives a non-null pointer, with a count of zero.
    e.setMatchedPoints(nullptr, 0);
    EXPECT_NE(e.getValidCouples(n), nullptr);
    EXPECT_EQ(n, 0u);
}

TEST(CalibrationEngine, ExportBufferGrowsBeyondTwoThousandCouples)
{
    CalibrationEngine e(640, 480, false, 1, 3.0);
    // Scores run from 0 to 2499, so the descending export must begin at 2499 and end at 0, with
    // all 2500 couples present.
    std::vector<CalibCouple> in(2500, couple(1, 0, true, true));
    for (std::size_t i = 0; i < in.size(); ++i) in[i].score = static_cast<double>(i);
    e.setMatchedPoints(in.data(), static_cast<unsigned>(in.size()));
    unsigned n = 0;
    const CalibCouple* out = e.getValidCouples(n);
    ASSERT_EQ(n, 2500u);
    EXPECT_EQ(out[0].score, 2499.0);
    EXPECT_EQ(out[2499].score, 0.0);
}

TEST(CalibrationEngine, LevelAccessorsRefuseLevelsOutsideThePyramid)
{
    CalibrationEngine e(64, 64, false, 1, 3.0);
    // Levels 0 to 2 exist; 3 and -1 give null lists.
    EXPECT_NE(e.getLeftPointList(2), nullptr);
    EXPECT_EQ(e.getLeftPointList(3), nullptr);
    EXPECT_EQ(e.getRightPointList(-1), nullptr);
    uchar* l = nullptr;
    uchar* r = nullptr;
    int w = -7, h = -7;
    // A refused level leaves the outputs untouched, so w keeps -7. Level 1 of this 64-pixel engine
    // is 32 wide. Before any image is added, both point counts are 0.
    EXPECT_FALSE(e.getConvertedImages(l, r, w, h, 3));
    EXPECT_EQ(w, -7);
    EXPECT_TRUE(e.getConvertedImages(l, r, w, h, 1));
    EXPECT_EQ(w, 32);
    EXPECT_EQ(e.getNbLeftPoints(), 0);
    EXPECT_EQ(e.getNbRightPoints(), 0);
}

}  // namespace
