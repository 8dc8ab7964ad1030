// The engine's alternative estimations: the rig fit on noisy couples of a known rig, the
// smoothing of the statistics through the banks, and the frame-to-frame re-matching on
// rendered frames.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "CalibSolver.h"
#include "CalibrationAlternatives.h"
#include "CalibrationEngine.h"
#include "CoupleTestSupport.h"
#include "EstimatorTestSupport.h"
#include "fixtures/stereo_scene.h"

namespace {

using kqtest::selectedCouple;

// An engine of the rig's size with the rig's cameras (no distortion) and pose.
std::unique_ptr<CalibrationEngine> engineOf(const kq::fixtures::Rig& rig)
{
    auto e = std::make_unique<CalibrationEngine>(rig.size.width, rig.size.height, false, 1, 3.0);
    const cv::Matx33d kl = rig.left.matrix(), kr = rig.right.matrix();
    const double none[5] = {0, 0, 0, 0, 0};
    e->setK_Left(kl.val);
    e->setK_Right(kr.val);
    e->setDistorsion_Left(none);
    e->setDistorsion_Right(none);
    e->setR(rig.R.val);
    e->setT(rig.T.val);
    return e;
}

// The rig parameters of the rig's true fundamental matrix in coordinates centred on
// (cx, cy), scaled so that its (2, 1) entry is 1 (its (0, 0) entry, of second order, is left
// out of the model).
Vector7d trueRigParameters(const kq::fixtures::Rig& rig, double cx, double cy)
{
    const cv::Matx33d t(0, -rig.T[2], rig.T[1], rig.T[2], 0, -rig.T[0], -rig.T[1], rig.T[0], 0);
    const cv::Matx33d F = rig.right.matrix().inv().t() * t * rig.R * rig.left.matrix().inv();
    const cv::Matx33d shift(1, 0, cx, 0, 1, cy, 0, 0, 1);
    cv::Matx33d Fc = shift.t() * F * shift;
    Fc *= 1.0 / Fc(2, 1);
    Vector7d p;
    p[6] = Fc(1, 0);
    p[4] = Fc(0, 1) + p[6];
    p[5] = Fc(1, 1);
    p[3] = -Fc(2, 0);
    p[1] = Fc(0, 2) - p[3];
    p[2] = Fc(1, 2) + 1.0;
    p[0] = Fc(2, 2);
    return p;
}

TEST(EngineRigFit, RecoversAKnownRigFromNoisyCouples)
{
    kq::fixtures::Rig rig =
        kq::fixtures::makeRig({640, 480}, 700.0, 0.12, cv::Vec3d(0.3, -0.5, 0.4) * kqtest::kDegree);
    kqtest::CoupleOptions options;
    options.count = 300;
    options.noiseSigma = 0.3;
    options.seed = 21;
    const std::vector<CalibCouple> noisy = kqtest::rigCouples(rig, options);
    options.noiseSigma = 0.0;
    std::vector<CalibCouple> exact = kqtest::rigCouples(rig, options);

    auto e = engineOf(rig);
    e->setTemporalCheck(false);
    e->setMatchedPoints(noisy.data(), static_cast<unsigned>(noisy.size()));
    double out[7];
    ASSERT_TRUE(e->estimateRigParameters(out));
    Vector7d p;
    for (int i = 0; i < 7; ++i) p[i] = out[i];
    const Vector7d truth = trueRigParameters(rig, 320, 240);
    // Bounds about 2.5 times the errors of the first run (0.077 px; 1.2e-4, 8.7e-5, 1.9e-3;
    // 1.9e-6, 6.4e-7, 3.7e-7): offsets in pixels, slopes per pixel, second-order terms per
    // squared pixel. The disparities vary little, so p3 is the loosest.
    EXPECT_NEAR(p[0], truth[0], 0.2);
    EXPECT_NEAR(p[1], truth[1], 5e-4);
    EXPECT_NEAR(p[2], truth[2], 5e-4);
    EXPECT_NEAR(p[3], truth[3], 5e-3);
    for (int i : {4, 5, 6}) EXPECT_NEAR(p[i], truth[i], 5e-6) << i;
    // The noise-free couples lie near the fitted lines (0.047 px at the first run), nearer than
    // to those of the linear start alone (0.18 px).
    CalibSolver solver;
    const double fitted = solver.computeFundamentalError(p, exact, 320, 240);
    EXPECT_LT(fitted, 0.1);
    Vector7d start;
    ASSERT_TRUE(kq::alternatives::fitRigLinear(noisy, 640, 480, start));
    EXPECT_LT(fitted, solver.computeFundamentalError(start, exact, 320, 240));
    EXPECT_NEAR(solver.computeFundamentalError(truth, exact, 320, 240), 0.0, 1e-6);

    // With the temporal check on, each parameter passes through its accumulator of bank A: the
    // median of one value is that value.
    e->setTemporalCheck(true);
    double smoothed[7];
    ASSERT_TRUE(e->estimateRigParameters(smoothed));
    for (int i = 0; i < 7; ++i) {
        EXPECT_DOUBLE_EQ(smoothed[i], out[i]);
        EXPECT_EQ(e->getStatisticsBankA()[i].getCount(), 1);
    }

    // Nine selected couples are not enough.
    std::vector<CalibCouple> few(noisy.begin(), noisy.begin() + 9);
    e->setMatchedPoints(few.data(), 9);
    double untouched[7] = {7, 7, 7, 7, 7, 7, 7};
    EXPECT_FALSE(e->estimateRigParameters(untouched));
    EXPECT_EQ(untouched[0], 7.0);
}

TEST(EngineStatistics, TheTemporalCheckSmoothesThroughTheBanks)
{
    const kq::fixtures::Rig rig = kq::fixtures::makeRig({640, 480}, 700.0, 0.12, {0, 0, 0});
    // Two couple sets whose disparities differ by 10 pixels, every couple 2 pixels lower on
    // the right in the first and 4 pixels in the second.
    auto set = [](double shift, double dy) {
        std::vector<CalibCouple> c;
        for (int i = 0; i < 100; ++i)
            c.push_back(selectedCouple(100 + 4 * i, 50 + 3 * i, 90 + 4 * i - shift - i % 7,
                                       50 + 3 * i + dy));
        return c;
    };
    const std::vector<CalibCouple> first = set(0, 2), second = set(10, 4);
    for (bool temporal : {false, true}) {
        SCOPED_TRACE(temporal);
        auto e = engineOf(rig);
        e->setTemporalCheck(temporal);
        double high[2], low[2], meanY[2];
        for (int k = 0; k < 2; ++k) {
            const std::vector<CalibCouple>& c = k == 0 ? first : second;
            e->setMatchedPoints(c.data(), static_cast<unsigned>(c.size()));
            e->computeDisparityStatistics(high[k], low[k]);
            double mad, devX, meanX;
            int counts[4];
            ASSERT_TRUE(e->accumulateRotationStatistics(mad, counts, devX, meanY[k], meanX, 0.0,
                                                        1.0, false));
            // 10 + shift plus the mean of i % 7 over 0..99 (2.95).
            EXPECT_NEAR(meanX, k == 0 ? 12.95 : 22.95, 1e-9);
        }
        EXPECT_DOUBLE_EQ(low[0], -16.0);
        EXPECT_DOUBLE_EQ(high[0], -10.0);
        EXPECT_DOUBLE_EQ(meanY[0], -2.0);
        // Bank D gives the upper median of the two frames, bank C the mean of the two.
        EXPECT_DOUBLE_EQ(low[1], temporal ? -16.0 : -26.0);
        EXPECT_DOUBLE_EQ(high[1], temporal ? -10.0 : -20.0);
        EXPECT_DOUBLE_EQ(meanY[1], temporal ? -3.0 : -4.0);
        EXPECT_EQ(e->getStatisticsBankD()[0].getCount(), temporal ? 2 : 0);
        EXPECT_EQ(e->getStatisticsBankC()[2].getCount(), temporal ? 2 : 0);
        // resetAccumulators restarts them.
        e->resetAccumulators();
        EXPECT_EQ(e->getStatisticsBankD()[1].getCount(), 0);
    }
}

TEST(EngineFits, UseTheFullResolutionCameraModels)
{
    // A half-resolution engine: the couples are in full-resolution pixels, as are the models
    // the fits normalise with.
    kq::fixtures::Rig rig = kq::fixtures::makeRig({640, 480}, 600.0, 0.12, {0, 0, 0});
    auto e = std::make_unique<CalibrationEngine>(640, 480, true, 1, 3.0);
    const cv::Matx33d k = rig.left.matrix();
    e->setK_Left(k.val);
    e->setK_Right(k.val);
    // A small rotation about the vertical axis: dx = -(1 + xl^2) a1, dy = -xl yl a1.
    const double a1 = 0.004;
    std::vector<CalibCouple> couples;
    for (int i = 0; i < 50; ++i) {
        const double xl = -0.4 + 0.016 * i, yl = 0.3 - 0.011 * i;
        couples.push_back(selectedCouple(k(0, 2) + 600 * xl, k(1, 2) + 600 * yl,
                                         k(0, 2) + 600 * (xl - (1 + xl * xl) * a1),
                                         k(1, 2) + 600 * (yl - xl * yl * a1)));
    }
    e->setMatchedPoints(couples.data(), static_cast<unsigned>(couples.size()));
    double out[3] = {};
    ASSERT_TRUE(e->fitModel3Params(out));
    EXPECT_NEAR(out[0], 0.0, 1e-12);
    EXPECT_NEAR(out[1], a1, 1e-12);
    EXPECT_NEAR(out[2], 0.0, 1e-12);
    EXPECT_NEAR(e->fitModelResidual(), 1.0, 0.01);
}

TEST(EngineRematching, FollowsTheStereoDisplacementAcrossFrames)
{
    const cv::Size size(320, 240);
    auto frame = [&](double d) {
        return kq::fixtures::renderStereoPair(kq::fixtures::frontoParallelScene(size, d, 9));
    };
    const auto near = frame(-10), far = frame(-19);
    CalibrationEngine e(size.width, size.height, false, 1, 3.0);
    e.setBytesPerPixel(4);
    e.setHistogramEqualization(true);
    // Integer positions are all the re-matching reads.
    e.setSubpixelRefinement(false);
    ASSERT_TRUE(e.addImage(near.leftBgra.data, near.rightBgra.data, 4000, 500.0));
    // The first frame has no previous points.
    EXPECT_EQ(e.rematchCouples(), 0.0);
    ASSERT_TRUE(e.addImage(near.leftBgra.data, near.rightBgra.data, 4000, 500.0));
    EXPECT_EQ(e.rematchCouples(), 0.0);
    ASSERT_TRUE(e.addImage(far.leftBgra.data, far.rightBgra.data, 4000, 500.0));
    EXPECT_EQ(e.rematchCouples(), 9.0 - 4.0);
    // The engine's own matching runs on after the re-matching.
    ASSERT_TRUE(e.addImage(far.leftBgra.data, far.rightBgra.data, 4000, 500.0));
    EXPECT_GT(e.getCouples().size(), 100u);
}

}  // namespace
