// The engine's pose and focal estimation on couples of a known pose: the acceptance rules, the
// error histogram, outlier rejection and the refusal to report a failed estimate.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <iterator>
#include <limits>
#include <vector>

#include "CalibrationEngine.h"
#include "EngineTestSupport.h"
#include "EpipolarGeometry.h"
#include "EpipolarTxEstimator.h"
#include "PoseGeometry.h"

namespace {

constexpr double kSentinel = 12345.0;

// Left and right pixels of points seen by a rig with fx = fy = f, principal point (cx, cy),
// R = I and T = (-baseline, 0, 0); the right point is moved down by offset pixels.
struct CoupleMaker {
    double f = 500, cx = 320, cy = 240, baseline = 0.12;
    CalibCouple operator()(double x, double y, double depth, double offset = 0.0,
                           bool selected = true) const
    {
        CalibCouple c;
        c.xL = c.xLu = x;
        c.yL = c.yLu = y;
        c.xR = c.xRu = x - f * baseline / depth;
        c.yR = c.yRu = y + offset;
        c.selected = selected;
        return c;
    }
};

// An engine of that width (height 3/4 of it) with the maker's cameras and pose.
std::unique_ptr<CalibrationEngine> engineFor(const CoupleMaker& m, int width = 640)
{
    auto e = std::make_unique<CalibrationEngine>(width, width * 3 / 4, false, 1, 3.0);
    const double K[9] = {m.f, 0, m.cx, 0, m.f, m.cy, 0, 0, 1};
    const double zero[5] = {0, 0, 0, 0, 0};
    const double I[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    const double T[3] = {-m.baseline, 0, 0};
    e->setK_Left(K);
    e->setK_Right(K);
    e->setDistorsion_Left(zero);
    e->setDistorsion_Right(zero);
    e->setR(I);
    e->setT(T);
    e->setTemporalCheck(false);
    return e;
}

// n couples on a grid of the image at depths 2 to 6, with the given vertical offset.
std::vector<CalibCouple> gridCouples(const CoupleMaker& m, int n, double offset = 0.0)
{
    std::vector<CalibCouple> out;
    for (int i = 0; i < n; ++i) {
        const double x = 60 + (i * 37) % 520, y = 40 + (i * 53) % 400;
        out.push_back(m(x, y, 2.0 + (i % 5), offset));
    }
    return out;
}

void setCouples(CalibrationEngine& e, const std::vector<CalibCouple>& couples)
{
    e.setMatchedPoints(couples.data(), static_cast<unsigned>(couples.size()));
}

struct Outputs {
    double R[9], T[3], angles[3];
    Outputs()
    {
        std::fill(std::begin(R), std::end(R), kSentinel);
        std::fill(std::begin(T), std::end(T), kSentinel);
        std::fill(std::begin(angles), std::end(angles), kSentinel);
    }
    bool untouched() const
    {
        for (double v : R)
            if (v != kSentinel) return false;
        for (double v : T)
            if (v != kSentinel) return false;
        for (double v : angles)
            if (v != kSentinel) return false;
        return true;
    }
};

TEST(EnginePose, NineCouplesGiveNoEstimateAndKeepThePose)
{
    const CoupleMaker m;
    auto e = engineFor(m);
    setCouples(*e, gridCouples(m, 9));
    Outputs full, pass;
    EXPECT_FALSE(e->estimateStereoPose(full.R, full.T, full.angles));
    EXPECT_FALSE(e->estimateStereoPose(pass.R, pass.T, pass.angles, 7, true, 3));
    EXPECT_TRUE(full.untouched());
    EXPECT_TRUE(pass.untouched());
    EXPECT_FALSE(e->hasPoseEstimate());
    EXPECT_TRUE(std::isnan(e->getEpipolarError()));
    EXPECT_EQ(e->estimateFocalRatio(1.2), 1.0);
    double pose[6];
    e->getCurrentPose(pose);
    EXPECT_EQ(pose[3], -m.baseline);
}

TEST(EnginePose, EmptyListAndZeroTranslation)
{
    const CoupleMaker m;
    auto e = engineFor(m);
    EXPECT_EQ(e->computeEpipolarsErrors(), -1.0);
    Outputs o;
    EXPECT_FALSE(e->estimateStereoPose(o.R, o.T, o.angles));
    EXPECT_TRUE(o.untouched());
    EXPECT_TRUE(std::isnan(e->getEpipolarError()));

    // Without a baseline no couple has an epipolar line: no error, and no estimate.
    setCouples(*e, gridCouples(m, 40));
    const double zero[3] = {0, 0, 0};
    ASSERT_TRUE(e->setT(zero));
    EXPECT_EQ(e->computeEpipolarsErrors(), -1.0);
    for (const CalibCouple& c : e->getCouples()) EXPECT_EQ(c.error, -1.0);
    EXPECT_FALSE(e->estimateStereoPose(o.R, o.T, o.angles));
    EXPECT_TRUE(o.untouched());
    EXPECT_FALSE(e->hasPoseEstimate());

    // Forward motion: the ray through the principal point runs along the baseline and has no
    // epipolar line; the other couples keep theirs.
    const double forward[3] = {0, 0, -0.1};
    ASSERT_TRUE(e->setT(forward));
    std::vector<CalibCouple> couples = gridCouples(m, 12);
    couples[0] = m(m.cx, m.cy, 3.0);
    couples[0].xRu = m.cx;
    couples[0].score = -1;  // sorted last
    setCouples(*e, couples);
    EXPECT_GT(e->computeEpipolarsErrors(), 0.0);
    EXPECT_EQ(e->getCouples().back().error, -1.0);
    for (std::size_t i = 0; i + 1 < e->getCouples().size(); ++i)
        EXPECT_GE(e->getCouples()[i].error, 0.0);
}

// An engine of the maker's cameras, except a right camera of its own, at a turned pose.
std::unique_ptr<CalibrationEngine> turnedEngine(const CoupleMaker& m)
{
    auto e = engineFor(m);
    // Cameras that differ make the errors tell the left camera from the right one.
    const double KRight[9] = {520, 0, 330, 0, 515, 236, 0, 0, 1};
    EXPECT_TRUE(e->setK_Right(KRight));
    const Eigen::Matrix3d turn = (Eigen::AngleAxisd(0.01, Eigen::Vector3d::UnitY()) *
                                  Eigen::AngleAxisd(-0.02, Eigen::Vector3d::UnitX()))
                                     .toRotationMatrix();
    double R[9];
    for (int i = 0; i < 9; ++i) R[i] = turn(i / 3, i % 3);
    const double T[3] = {-0.12, 0.004, 0.01};
    EXPECT_TRUE(e->setR(R));
    EXPECT_TRUE(e->setT(T));
    return e;
}

// n grid couples whose right points are off their lines by different amounts.
std::vector<CalibCouple> offLineCouples(const CoupleMaker& m, int n)
{
    std::vector<CalibCouple> couples = gridCouples(m, n);
    for (std::size_t i = 0; i < couples.size(); ++i) couples[i].yRu += 0.7 * (i % 7) - 2.0;
    return couples;
}

TEST(EnginePose, ErrorsAreTheMeanOfTheEpipolarDistancesOfTheCurrentPose)
{
    // A turned pose and couples off their lines by different amounts: each couple's error is the
    // mean of the absolute distances that the estimators minimise, bit for bit.
    const CoupleMaker m;
    auto e = turnedEngine(m);
    setCouples(*e, offLineCouples(m, 30));
    const double mean = e->computeEpipolarsErrors();

    double pose[6];
    e->getCurrentPose(pose);
    const Eigen::Isometry3d M = getIsometry3d(Vector6d(Eigen::Map<const Vector6d>(pose)));
    const PinholeIntrinsics left = PinholeIntrinsics::of(*e->getLeftCamera());
    const PinholeIntrinsics right = PinholeIntrinsics::of(*e->getRightCamera());
    ASSERT_NE(left.fx, right.fx);
    double sum = 0.0;
    for (const CalibCouple& c : e->getCouples()) {
        double dR, dL;
        epipolarDistances(c, M.rotation(), M.translation(), left, right, dR, dL);
        EXPECT_EQ(c.error, (std::fabs(dR) + std::fabs(dL)) * 0.5);
        sum += c.error;
    }
    EXPECT_GT(sum, 1.0);
    EXPECT_EQ(mean, sum / static_cast<double>(e->getCouples().size()));
}

TEST(EnginePose, CouplesWithoutFiniteDistancesHaveNoErrorAndStayOutOfTheMean)
{
    // A couple with a distance that is not finite gets no error (-1) and leaves the mean to the
    // others, which keep their errors. A NaN or infinite coordinate of the last couple: the line of
    // that point is undefined, and the other point's distance is not finite. A camera of focal
    // lengths so long that the normals of the lines in its image underflow: every distance in that
    // image is infinite though the couples are finite.
    const CoupleMaker m;
    std::vector<CalibCouple> couples = offLineCouples(m, 12);
    couples.back().score = -1;  // sorted last
    std::vector<double> errors;
    double sum = 0.0;
    {
        auto e = turnedEngine(m);
        setCouples(*e, couples);
        ASSERT_GT(e->computeEpipolarsErrors(), 0.0);
        for (std::size_t i = 0; i + 1 < e->getCouples().size(); ++i) {
            errors.push_back(e->getCouples()[i].error);
            sum += errors.back();
        }
    }

    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double longFocal = 1e200;
    const struct Row {
        double CalibCouple::*coordinate;  // of the last couple, or none
        double value;
        bool longLeft, longRight;  // the focal lengths of that camera made longFocal
    } rows[] = {
        {&CalibCouple::xLu, nan, false, false},
        {&CalibCouple::xLu, inf, false, false},
        {&CalibCouple::yLu, -inf, false, false},
        {&CalibCouple::xRu, nan, false, false},
        {&CalibCouple::xRu, inf, false, false},
        {&CalibCouple::yRu, -inf, false, false},
        {nullptr, 0.0, true, false},
        {nullptr, 0.0, false, true},
    };
    for (std::size_t at = 0; at < std::size(rows); ++at) {
        const Row& row = rows[at];
        auto e = turnedEngine(m);
        const double K[9] = {longFocal, 0, m.cx, 0, longFocal, m.cy, 0, 0, 1};
        ASSERT_TRUE(!row.longLeft || e->setK_Left(K));
        ASSERT_TRUE(!row.longRight || e->setK_Right(K));
        std::vector<CalibCouple> used = couples;
        if (row.coordinate) used.back().*row.coordinate = row.value;
        setCouples(*e, used);
        const double mean = e->computeEpipolarsErrors();
        EXPECT_EQ(e->getCouples().back().error, -1.0) << at;
        for (std::size_t i = 0; i < errors.size(); ++i)
            EXPECT_EQ(e->getCouples()[i].error, row.coordinate ? errors[i] : -1.0) << at;
        EXPECT_EQ(mean, row.coordinate ? sum / static_cast<double>(errors.size()) : -1.0) << at;
    }
}

TEST(EnginePose, FilterNeedsTenSelectedCouples)
{
    const CoupleMaker m;
    auto e = engineFor(m);
    std::vector<CalibCouple> couples = gridCouples(m, 12);
    for (int i = 9; i < 12; ++i) couples[i].selected = false;
    setCouples(*e, couples);
    int inliers = -3;
    EXPECT_FALSE(e->filterCouplesByFundamental(inliers));
    EXPECT_EQ(inliers, -3);
    Outputs o;
    EXPECT_FALSE(e->estimateStereoPose(o.R, o.T, o.angles, 7, true, 1));
    EXPECT_TRUE(o.untouched());
    // Without the filter the pass runs.
    EXPECT_TRUE(e->estimateStereoPose(o.R, o.T, o.angles, 7, true, 0));
    EXPECT_FALSE(o.untouched());
}

TEST(EnginePose, FundamentalFilterMarksOutliersInvalid)
{
    const CoupleMaker m;
    auto e = engineFor(m);
    std::vector<CalibCouple> couples = gridCouples(m, 60);
    for (int i = 0; i < 60; i += 6) couples[i].yR = couples[i].yRu = couples[i].yL + 25.0;
    setCouples(*e, couples);
    int inliers = 0;
    ASSERT_TRUE(e->filterCouplesByFundamental(inliers));
    EXPECT_EQ(inliers, 50);
    for (const CalibCouple& c : e->getCouples()) EXPECT_EQ(c.valid, c.yR == c.yL) << c.yR - c.yL;
    // F is stored column-major: the right point's line of a left point passes through it.
    const double* F = e->getFundamentalMatrix();
    const CalibCouple& c = e->getCouples()[1];
    const double l0 = F[0] * c.xLu + F[3] * c.yLu + F[6];
    const double l1 = F[1] * c.xLu + F[4] * c.yLu + F[7];
    const double l2 = F[2] * c.xLu + F[5] * c.yLu + F[8];
    EXPECT_LT(std::fabs(l0 * c.xRu + l1 * c.yRu + l2) / std::hypot(l0, l1), 0.01);
}

// The exported matrix on the couples of a turned rig (the demo's Rx(0.5 deg) Rz(0.3 deg)), whose
// lines are not horizontal: it is the rig's fundamental matrix K^-T [t]x R K^-1 (up to scale),
// stored column-major, and every right point lies on the line of its left point. Read as
// row-major, the transpose would put points pixels off their lines.
TEST(EnginePose, TheExportedFundamentalMatrixIsTheRigsOneColumnMajor)
{
    kq::fixtures::Rig rig = kq::fixtures::makeRig({640, 480}, 500.0, 0.12, {0, 0, 0});
    rig.R = kqtest::rotationXZ(0.5 * kqtest::kDegree, 0.3 * kqtest::kDegree);
    std::vector<CalibCouple> couples;
    for (int i = 0; i < 80; ++i) {
        const cv::Point2d pl(20 + (i * 37) % 600, 20 + (i * 53) % 440);
        const cv::Vec3d X = kq::fixtures::pixelRay(rig.left, pl) * (1.5 + (i % 7));
        const cv::Point2d pr = kq::fixtures::projectPoint(rig.right, rig.R * X + rig.T);
        CalibCouple c;
        c.xL = c.xLu = pl.x;
        c.yL = c.yLu = pl.y;
        c.xR = c.xRu = pr.x;
        c.yR = c.yRu = pr.y;
        c.selected = true;
        couples.push_back(c);
    }
    auto e = engineFor(CoupleMaker());
    setCouples(*e, couples);
    int inliers = 0;
    ASSERT_TRUE(e->filterCouplesByFundamental(inliers));
    EXPECT_EQ(inliers, 80);
    const double* F = e->getFundamentalMatrix();
    cv::Matx33d exported;
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) exported(r, c) = F[c * 3 + r];
    const cv::Matx33d K = rig.left.matrix(), Kinv = K.inv();
    const cv::Vec3d& t = rig.T;
    const cv::Matx33d tx(0, -t[2], t[1], t[2], 0, -t[0], -t[1], t[0], 0);
    cv::Matx33d model = Kinv.t() * tx * rig.R * Kinv;
    model *= 1.0 / cv::norm(model);
    exported *= (exported.dot(model) < 0 ? -1.0 : 1.0) / cv::norm(exported);
    EXPECT_LT(cv::norm(exported - model), 1e-4);
    double worst = 0.0;
    for (const CalibCouple& c : couples) {
        const double l0 = F[0] * c.xLu + F[3] * c.yLu + F[6];
        const double l1 = F[1] * c.xLu + F[4] * c.yLu + F[7];
        const double l2 = F[2] * c.xLu + F[5] * c.yLu + F[8];
        worst = std::max(worst, std::fabs(l0 * c.xRu + l1 * c.yRu + l2) / std::hypot(l0, l1));
    }
    EXPECT_LT(worst, 0.01);
}

TEST(EnginePose, RejectionIsStrictAndCountsSelectedCouples)
{
    auto e = engineFor(CoupleMaker());
    struct Row {
        double error;
        bool valid, selected, validAfter;
    } rows[] = {
        {8.0, true, true, true},  {8.000001, true, true, false}, {50, true, false, false},
        {50, false, true, false}, {7.9, true, true, true},       {-1, true, true, true},
        {9.0, true, true, false},
    };
    std::vector<CalibCouple> couples;
    for (const Row& r : rows) {
        CalibCouple c;
        c.error = r.error;
        c.valid = r.valid;
        c.selected = r.selected;
        // Distinct scores keep the order through the sort.
        c.score = 100 - static_cast<double>(couples.size());
        couples.push_back(c);
    }
    setCouples(*e, couples);
    bool selectedRejected = true;
    EXPECT_EQ(e->rejectCouplesAbove(8.0, selectedRejected), 2);
    EXPECT_TRUE(selectedRejected);
    for (std::size_t i = 0; i < couples.size(); ++i)
        EXPECT_EQ(e->getCouples()[i].valid, rows[i].validAfter) << i;
    EXPECT_EQ(e->rejectCouplesAbove(8.0, selectedRejected), 0);
    EXPECT_FALSE(selectedRejected);
}

// Cameras of focal length 1 at the origin with a unit baseline along x: a couple with the left
// point on row 0 and the right point on row e has the epipolar error e, computed exactly.
const CoupleMaker kExact{1.0, 0.0, 0.0, 1.0};

std::vector<CalibCouple> exactCouples(int n, double offset)
{
    return std::vector<CalibCouple>(n, kExact(0.5, 0.0, 2.0, offset));
}

// A full estimation without optimisation (mask 0: automatic mode off, no free flag) and without
// the filter: the errors are those of the reference pose.
double histogramOf(double offset, double* block)
{
    auto e = engineFor(kExact);
    e->setFreeParameters(false, false, false, false, false, false);
    e->setOutlierLoop(false);
    setCouples(*e, exactCouples(20, offset));
    Outputs o;
    e->estimateStereoPose(o.R, o.T, o.angles);
    e->getParameterBlock(block);
    return e->getEpipolarError();
}

TEST(EnginePose, HistogramBinsAreHalfOpen)
{
    struct Case {
        double offset;
        int bin;
    } cases[] = {{0.0, 0}, {0.999, 0}, {1.0, 1}, {3.999, 3},
                 {4.0, 4}, {5.999, 5}, {6.0, 6}, {40.0, 6}};
    for (const Case& c : cases) {
        double block[10];
        const double mean = histogramOf(c.offset, block);
        EXPECT_NEAR(mean, c.offset, 1e-12);
        for (int b = 0; b < 10; ++b) EXPECT_EQ(block[b], b == c.bin ? 1.0 : 0.0) << c.offset;
    }
}

TEST(EnginePose, FewerThanEightyPercentUnderFourPixelsFailsWithoutRetry)
{
    // 15 couples on their lines and 5 at 5 pixels: a mean error of 1.25 passes the pass's own
    // acceptance, but only 75 % lie under 4 pixels, and without automatic mode there is no
    // second pass: the full estimation fails, the pose that ran is still written.
    auto e = engineFor(kExact);
    e->setFreeParameters(false, false, false, false, false, false);
    e->setOutlierLoop(false);
    std::vector<CalibCouple> couples = exactCouples(15, 0.0);
    const std::vector<CalibCouple> far = exactCouples(5, 5.0);
    couples.insert(couples.end(), far.begin(), far.end());
    setCouples(*e, couples);
    Outputs o;
    EXPECT_TRUE(e->estimateStereoPose(o.R, o.T, o.angles, 0, true, 0));
    EXPECT_FALSE(e->estimateStereoPose(o.R, o.T, o.angles));
    EXPECT_FALSE(o.untouched());
    EXPECT_TRUE(e->hasPoseEstimate());
    EXPECT_NEAR(e->getEpipolarError(), 1.25, 1e-12);
}

TEST(EnginePose, AcceptanceBoundScalesWithTheWidth)
{
    // Threshold 3 at w0 = 1280: scale 2, bound 6 pixels (strict).
    for (const auto& [offset, accepted] : {std::pair{5.99, true}, std::pair{6.0, false}}) {
        auto e = engineFor(kExact, 1280);
        setCouples(*e, exactCouples(20, offset));
        Outputs o;
        EXPECT_EQ(e->estimateStereoPose(o.R, o.T, o.angles, 0, true, 0), accepted) << offset;
        EXPECT_DOUBLE_EQ(e->computeEpipolarsErrors(), offset);
        EXPECT_EQ(o.angles[0], 0.0);
        EXPECT_EQ(o.T[0], -1.0);
    }
}

// 50 couples of the true pose, nOutliers of them moved by 10 pixels; the engine starts from a
// rotation a little off the truth.
std::unique_ptr<CalibrationEngine> withOutliers(int nOutliers)
{
    const CoupleMaker m;
    auto e = engineFor(m);
    std::vector<CalibCouple> couples = gridCouples(m, 50);
    for (int i = 0; i < nOutliers; ++i) couples[i * 50 / nOutliers].yRu += 10.0;
    setCouples(*e, couples);
    const cv::Matx33d R = kqtest::rotationXZ(0.002, -0.001);
    e->setR(R.val);
    return e;
}

TEST(EnginePose, EightyPercentUnderFourPixelsKeepsTheRotationPass)
{
    // Exactly 80 %: the rotation-only pass stands, the baseline angles stay fixed.
    auto e = withOutliers(10);
    Outputs o;
    e->estimateStereoPose(o.R, o.T, o.angles);
    EXPECT_TRUE(e->hasPoseEstimate());
    EXPECT_EQ(e->getEcartType()[3], 0.0);
    EXPECT_EQ(e->getEcartType()[4], 0.0);
    EXPECT_GT(e->getEcartType()[0], 0.0);
    double block[10];
    e->getParameterBlock(block);
    EXPECT_NEAR(block[0] + block[1] + block[2] + block[3], 0.8, 1e-12);

    // 70 %: a second pass frees the baseline direction too.
    auto f = withOutliers(15);
    f->estimateStereoPose(o.R, o.T, o.angles);
    EXPECT_GT(f->getEcartType()[3], 0.0);
    EXPECT_GT(f->getEcartType()[4], 0.0);
    // The estimated baseline keeps the reference length.
    EXPECT_NEAR(std::hypot(o.T[0], o.T[1], o.T[2]), 0.12, 1e-12);
}

TEST(EnginePose, FreeFlagsGiveTheMaskWithoutAutomaticMode)
{
    auto e = withOutliers(1);
    e->setFreeParameters(false, false, true, false, true, false);  // mask 10
    Outputs o;
    EXPECT_TRUE(e->estimateStereoPose(o.R, o.T, o.angles));
    const double* s = e->getEcartType();
    EXPECT_EQ(s[0], 0.0);
    EXPECT_GT(s[1], 0.0);
    EXPECT_EQ(s[2], 0.0);
    EXPECT_GT(s[3], 0.0);
    EXPECT_EQ(s[4], 0.0);
    // The rotation about x, fixed, keeps its reference value.
    EXPECT_NEAR(o.angles[0], 0.002 * 180 / M_PI, 1e-9);

    // Rotation angles only (mask 5): the baseline keeps the estimator's unit length.
    e->setFreeParameters(false, true, false, true, false, false);
    EXPECT_TRUE(e->estimateStereoPose(o.R, o.T, o.angles));
    EXPECT_NEAR(std::hypot(o.T[0], o.T[1], o.T[2]), 1.0, 1e-12);
    EXPECT_NEAR(o.angles[0], 0.0, 0.01);
    EXPECT_LT(e->getEpipolarError(), 0.3);
}

TEST(EnginePose, FocalRatioOfNoFiniteFitNeverEntersTheSmoothing)
{
    const CoupleMaker m;
    auto e = engineFor(m);
    e->setTemporalCheck(true);
    std::vector<CalibCouple> couples = gridCouples(m, 30);
    couples[3].xRu = std::numeric_limits<double>::quiet_NaN();
    setCouples(*e, couples);
    EXPECT_EQ(e->estimateFocalRatio(1.0), 1.0);
    EXPECT_EQ(e->getFocalRatioAccumulator().getCount(), 0);

    // Finite couples of equal focal lengths: a ratio near 1, smoothed.
    setCouples(*e, gridCouples(m, 30));
    const double ratio = e->estimateFocalRatio(1.0);
    EXPECT_NEAR(ratio, 1.0, 1e-3);
    EXPECT_EQ(e->getFocalRatioAccumulator().getCount(), 1);
    e->resetAccumulators();
    EXPECT_EQ(e->getFocalRatioAccumulator().getCount(), 0);
}

// The couple of the list whose right point was moved by that vertical offset.
const CalibCouple& coupleWithOffset(const CalibrationEngine& e, double offset)
{
    for (const CalibCouple& c : e.getCouples())
        if (std::fabs(c.yRu - c.yLu - offset) < 1e-9) return c;
    ADD_FAILURE() << "no couple with offset " << offset;
    return e.getCouples().front();
}

TEST(EnginePose, RejectionLoopDropsCouplesAboveEightPixelsAndKeepsThoseBelow)
{
    const CoupleMaker m;
    auto e = engineFor(m);
    std::vector<CalibCouple> couples = gridCouples(m, 200);
    // Two couples of one column off their lines by +8.3 and -7.7 pixels: their pulls on the
    // rotation nearly cancel, so the estimate leaves their errors close to those offsets.
    couples.push_back(m(320, 200, 3.0, 8.3));
    couples.push_back(m(320, 280, 3.0, -7.7));
    setCouples(*e, couples);
    Outputs o;
    // Option bits 2: the rejection loop without the fundamental filter.
    EXPECT_TRUE(e->estimateStereoPose(o.R, o.T, o.angles, 7, true, 2));
    const CalibCouple& above = coupleWithOffset(*e, 8.3);
    const CalibCouple& below = coupleWithOffset(*e, -7.7);
    EXPECT_GT(above.error, 8.0);
    EXPECT_FALSE(above.valid);
    EXPECT_LT(below.error, 8.0);
    EXPECT_GT(below.error, 7.5);
    EXPECT_TRUE(below.valid);
    int valid = 0;
    for (const CalibCouple& c : e->getCouples()) valid += c.valid ? 1 : 0;
    EXPECT_EQ(valid, 201);
}

TEST(EnginePose, RejectionLoopRefitsUpToFiveTimes)
{
    // Ten exact couples on a grid symmetric about the principal point, and a cascade of eight
    // outliers at the principal point, moved down by the offsets below. A rotation-only fit
    // answers them with a pitch that moves every right point down by the mean offset of the
    // valid couples (the grid's symmetry keeps the other two angles at zero), so an outlier's
    // error is its offset less that mean, and an exact couple's is the mean itself:
    //   fit 1: mean 6.63, only 35 is above 8 (14 sits at 7.37);
    //   fit 2: mean 4.96, the two 14 rise to 9.04 (12.4 at 7.44);
    //   fit 3: mean 3.75, the two 12.4 rise to 8.65 (11 at 7.25);
    //   fit 4: mean 2.42, the two 11 rise to 8.58 (9.5 at 7.08);
    //   fit 5: mean 0.86 (9.5 / 11), the 9.5 rises to 8.64.
    // Each level is rejected by its own pass, the last by the fifth; the exact couples stay
    // under 8 pixels throughout. The pose that stands is the fifth fit's: a sixth would refit on
    // the exact couples alone and bring their errors to zero.
    const CoupleMaker m;
    const double offsets[] = {35.0, 14.0, 14.0, 12.4, 12.4, 11.0, 11.0, 9.5};
    std::vector<CalibCouple> couples;
    for (int i = 0; i < 10; ++i)
        couples.push_back(m(m.cx + 100.0 * (i % 5 - 2), m.cy + (i < 5 ? -60.0 : 60.0), 3.0));
    for (const double offset : offsets) couples.push_back(m(m.cx, m.cy, 3.0, offset));
    // Distinct scores keep the order through the sort.
    for (std::size_t i = 0; i < couples.size(); ++i)
        couples[i].score = 100.0 - static_cast<double>(i);
    auto e = engineFor(m);
    setCouples(*e, couples);
    Outputs o;
    e->estimateStereoPose(o.R, o.T, o.angles, 7, true, 2);
    const std::vector<CalibCouple>& after = e->getCouples();
    ASSERT_EQ(after.size(), couples.size());
    const double fifthMean = 9.5 / 11.0;
    for (std::size_t i = 0; i < after.size(); ++i) {
        const double offset = after[i].yRu - after[i].yLu;
        if (i < 10) {
            EXPECT_TRUE(after[i].valid) << i;
            EXPECT_NEAR(after[i].error, fifthMean, 0.05) << i;
        } else {
            EXPECT_FALSE(after[i].valid) << "outlier " << offset << " kept";
            EXPECT_NEAR(after[i].error, offset - fifthMean, 0.05) << offset;
        }
    }
    // The fifth fit's rotation: a pitch of about the mean offset over the focal length (within
    // 10 %, the first-order model above); the fourth fit's would be nearly three times as large.
    const double turned = std::acos(std::min(1.0, (o.R[0] + o.R[4] + o.R[8] - 1.0) * 0.5));
    EXPECT_NEAR(turned, fifthMean / m.f, 0.1 * fifthMean / m.f);
}

TEST(EnginePose, ABaselineTurnedFurtherThanThirtyDegreesFailsThePass)
{
    // Synthetic couples of the baseline (1, 0, 0); the reference baseline turned by the given
    // angle in the plane z = 0. A pass freeing the direction turns it back onto the couples'.
    for (const double degrees : {27.0, 33.0}) {
        SCOPED_TRACE(degrees);
        CalibrationEngine e(640, 480, false, 1, 3.0);
        const double K[9] = {500, 0, 320, 0, 500, 240, 0, 0, 1};
        const double zero[5] = {0, 0, 0, 0, 0};
        const double I[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
        const double T[3] = {std::cos(degrees * kqtest::kDegree),
                             std::sin(degrees * kqtest::kDegree), 0.0};
        e.setK_Left(K);
        e.setK_Right(K);
        e.setDistorsion_Left(zero);
        e.setDistorsion_Right(zero);
        e.setR(I);
        e.setT(T);
        std::srand(3);
        ASSERT_TRUE(e.addImageSynthetique());
        Outputs o;
        const bool accepted = e.estimateStereoPose(o.R, o.T, o.angles, 24, true, 0);
        const double turned = std::atan2(std::fabs(o.T[1]), std::fabs(o.T[0])) / kqtest::kDegree;
        ASSERT_LT(turned, 1.0) << "the direction did not reach the couples' baseline";
        EXPECT_LT(e.computeEpipolarsErrors(), 3.0);
        EXPECT_EQ(accepted, degrees < 30.0);
    }
}

TEST(EnginePose, StandardDeviationsAreThoseOfThePassAnglesInDegrees)
{
    const CoupleMaker m;
    auto e = engineFor(m);
    setCouples(*e, gridCouples(m, 50));
    const cv::Matx33d R = kqtest::rotationXZ(0.002, -0.001);
    e->setR(R.val);
    Outputs o;
    // Clean couples: the rejection loop rejects nothing after the first optimisation.
    ASSERT_TRUE(e->estimateStereoPose(o.R, o.T, o.angles, 31, true, 2));

    // The same optimisation run apart: the pose estimator from the reference pose.
    MParamsIntrinseques left, right;
    for (MParamsIntrinseques* c : {&left, &right}) {
        c->SetAll(m.f, m.f, m.cx, m.cy, 0, 0, 0, 0, 0, 0, 0, 0, 320, 240);
        c->imageWidth = 640;
        c->imageHeight = 480;
    }
    std::vector<CalibCouple> couples = e->getCouples();
    double reference[6];
    e->getReferencePose(reference);
    Vector6d p;
    for (int i = 0; i < 6; ++i) p[i] = reference[i];
    EpipolarTxEstimator estimator;
    estimator.setCameras(&left, &right);
    estimator.setCouples(&couples);
    estimator.setParamCam0ToCam1(getIsometry3d(p));
    estimator.setOptimizeVariables(31);
    ASSERT_TRUE(estimator.estim());

    const double* s = e->getEcartType();
    for (int i = 0; i < 5; ++i) {
        // Radians to degrees as 180 / 3.14159 for the three angles; the direction angles stay
        // in radians.
        const double expected = std::sqrt(estimator.variances[i]) * (i < 3 ? 180 / 3.14159 : 1.0);
        ASSERT_GT(expected, 0.0) << i;
        EXPECT_NEAR(s[i], expected, 1e-9 * expected) << i;
    }
}

TEST(EnginePose, EitherBaselineAngleFreedKeepsTheReferenceLength)
{
    // The estimator gives a unit baseline; a pass freeing a direction angle rescales it to the
    // reference length, one freeing none keeps the unit length.
    const CoupleMaker m;
    struct Case {
        int mask;
        double length;
    };
    for (const Case k : {Case{8, 0.12}, Case{16, 0.12}, Case{24, 0.12}, Case{7, 1.0}}) {
        auto e = engineFor(m);
        setCouples(*e, gridCouples(m, 40));
        Outputs o;
        EXPECT_TRUE(e->estimateStereoPose(o.R, o.T, o.angles, k.mask, true, 0)) << k.mask;
        EXPECT_NEAR(std::hypot(o.T[0], o.T[1], o.T[2]), k.length, 1e-12) << k.mask;
    }
}

TEST(EngineStatistics, BanksHaveTheModesAndCapacitiesOfTheirRoles)
{
    CalibrationEngine e(640, 480, false, 1, 3.0);
    const int median = 1, robustMean = 2;
    struct Bank {
        const char* name;
        std::vector<Accumulateur> accumulators;
        std::size_t count;
        int capacity, mode;
    };
    const Bank banks[] = {
        {"A", e.getStatisticsBankA(), 7, 10, median},
        {"C", e.getStatisticsBankC(), 3, 10, robustMean},
        {"D", e.getStatisticsBankD(), 2, 5, median},
        {"focal ratio", {e.getFocalRatioAccumulator()}, 1, 10, robustMean},
    };
    for (const Bank& b : banks) {
        SCOPED_TRACE(b.name);
        ASSERT_EQ(b.accumulators.size(), b.count);
        for (const Accumulateur& a : b.accumulators) {
            EXPECT_EQ(a.getCapacity(), b.capacity);
            EXPECT_EQ(a.getMode(), b.mode);
        }
        // A copy fed capacity copies of 100, then 10, 11, ..., 18 and an outlier of 1000: only
        // the last capacity values count.
        Accumulateur a = b.accumulators.front();
        for (int i = 0; i < b.capacity; ++i) a.addValue(100.0);
        for (int v = 10; v <= 18; ++v) a.addValue(v);
        const double last = a.addValue(1000.0);
        // Capacity 10: 10..18 and 1000, median 15 (the upper middle value), mean 112.6, robust
        // mean 14.5 (11..18 lie within 1.4826 x 3 + 0.001 of the median). Capacity 5: 15..18 and
        // 1000, median 17.
        const double expected = b.mode == median ? (b.capacity == 5 ? 17.0 : 15.0) : 14.5;
        EXPECT_NEAR(last, expected, 1e-12);
    }
}

}  // namespace
