#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>
#include <thread>

#include "InverseDistortionEstimator.h"
#include "QuietCalibLogTest.h"
#include "SplitCout.h"

namespace {

// The samples come from the C library's generator: every test seeds it first.
class InverseDistortionTest : public QuietCalibLogTest {
protected:
    void SetUp() override
    {
        QuietCalibLogTest::SetUp();
        std::srand(1);
    }
};

// aspect: fy / fx (1: square pixels).
MParamsIntrinseques camera(double f, int width = 640, int height = 480, double aspect = 1.0)
{
    MParamsIntrinseques c;
    c.SetAll(f, f * aspect, width / 2.0, height / 2.0, 0, 0, 0, 0, 0, 0, 0, 0, width / 2.0,
             height / 2.0);
    c.imageWidth = width;
    c.imageHeight = height;
    return c;
}

// Largest distance, in pixels, between a pixel and the inverse model applied to its direct
// correction, over a grid of the image; only pixels within maxRadius of the principal point.
double roundTripError(const MParamsIntrinseques& cam, const double* inverse, double maxRadius)
{
    double worst = 0;
    for (int py = 0; py <= cam.imageHeight; py += 8) {
        for (int px = 0; px <= cam.imageWidth; px += 8) {
            if (std::hypot(px - cam.cx, py - cam.cy) > maxRadius) continue;
            double qx = px, qy = py;
            cam.CorrigeDistortionReperePixel(qx, qy);
            const double ex = (qx - cam.cx) / cam.fx, ey = (qy - cam.cy) / cam.fy;
            const double r2 = ex * ex + ey * ey;
            const double g = 1 + inverse[0] * r2 + inverse[1] * r2 * r2;
            worst = std::max(
                worst, std::hypot(cam.cx + cam.fx * ex * g - px, cam.cy + cam.fy * ey * g - py));
        }
    }
    return worst;
}

TEST_F(InverseDistortionTest, InvertsTheForwardModelOverTheImage)
{
    struct Case {
        double k1, f;
        double aspect;        // fy / fx
        double cornerError;   // bound over the whole image, pixels
        double sampledError;  // bound within 90 % of the corner radius, pixels
    };
    // Bounds about 1.5 times the errors measured with the generator seeded at 1. A strong
    // negative k1 leaves a model error that grows towards the corners. Non-square pixels
    // (fy = 1.12 fx) fit as well as square ones when each axis is normalised by its own focal.
    const Case cases[] = {
        {-0.05, 500, 1, 0.02, 0.006},  {-0.05, 700, 1, 0.003, 0.001},  {-0.2, 500, 1, 1.0, 0.5},
        {-0.2, 700, 1, 0.15, 0.06},    {0.1, 500, 1, 0.1, 0.04},       {0.1, 700, 1, 0.015, 0.006},
        {-0.2, 500, 1.12, 0.95, 0.35}, {0.1, 500, 1.12, 0.055, 0.033},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "k1 " << c.k1 << " f " << c.f << " aspect " << c.aspect);
        MParamsIntrinseques cam = camera(c.f, 640, 480, c.aspect);
        double direct[5] = {c.k1, 0, 0.25, -0.5, 0.75};
        double inverse[5] = {};
        ASSERT_TRUE(invertDistorsionModel(&cam, direct, inverse, 2));
        EXPECT_EQ(cam.a1, c.k1);
        EXPECT_EQ(cam.a2, 0);
        EXPECT_GE(cam.modele, 2);
        // The last three are not fitted.
        EXPECT_EQ(inverse[2], 0.25);
        EXPECT_EQ(inverse[3], -0.5);
        EXPECT_EQ(inverse[4], 0.75);
        const double corner = std::hypot(cam.cx, cam.cy);
        const double all = roundTripError(cam, inverse, corner + 1);
        const double inner = roundTripError(cam, inverse, 0.9 * corner);
        EXPECT_LT(all, c.cornerError);
        EXPECT_LT(inner, c.sampledError);
    }
}

TEST_F(InverseDistortionTest, NoDistortionInvertsToNoDistortion)
{
    MParamsIntrinseques cam = camera(600);
    double direct[5] = {0, 0, 0, 0, 0};
    double inverse[5] = {1, 1, 1, 1, 1};
    ASSERT_TRUE(invertDistorsionModel(&cam, direct, inverse, 2));
    for (double c : inverse) EXPECT_EQ(c, 0);
}

TEST_F(InverseDistortionTest, SamplesAndResiduals)
{
    MParamsIntrinseques cam = camera(500);
    cam.Seta1(-0.1);
    FunctorInverseDistortion f(500, &cam);
    EXPECT_EQ(f.inputs(), 5);
    EXPECT_EQ(f.values(), 1000);
    // Samples lie within the farthest corner; the residuals at (0, 0) are exact - observed.
    const double corner = std::hypot(320.0 / 500, 240.0 / 500);
    for (int k = 0; k < 500; ++k)
        EXPECT_LE(std::hypot(f._obs[2 * k], f._obs[2 * k + 1]), corner + 1e-12);
    Eigen::VectorXd r(1000);
    Eigen::VectorXd x = Eigen::VectorXd::Zero(5);
    x[2] = 7;  // the last three coefficients do not enter
    ASSERT_EQ(f(x, r), 1);
    EXPECT_LT((r - (f._exactCoord - f._obs)).norm(), 1e-15);
}

TEST_F(InverseDistortionTest, RefusesMissingArgumentsAndAFailedFit)
{
    MParamsIntrinseques cam = camera(500);
    double direct[5] = {-0.1, 0, 0, 0, 0};
    double inverse[5] = {9, 9, 9, 9, 9};
    EXPECT_FALSE(invertDistorsionModel(nullptr, direct, inverse, 2));
    EXPECT_FALSE(invertDistorsionModel(&cam, nullptr, inverse, 2));
    EXPECT_FALSE(invertDistorsionModel(&cam, direct, nullptr, 2));
    // A camera without focal length: the samples are not finite.
    MParamsIntrinseques flat = camera(0);
    EXPECT_FALSE(invertDistorsionModel(&flat, direct, inverse, 2));
    for (double c : inverse) EXPECT_EQ(c, 9);
}

TEST_F(InverseDistortionTest, LogsTheCoefficientsFromLevelTwo)
{
    for (unsigned level : {1u, 2u}) {
        getCalibLogFile().setLevel(level);
        MParamsIntrinseques cam = camera(500);
        double direct[5] = {-0.1, 0, 0, 0, 0};
        double inverse[5];
        testing::internal::CaptureStdout();
        invertDistorsionModel(&cam, direct, inverse, 2);
        const std::string out = testing::internal::GetCapturedStdout();
        if (level == 1) {
            EXPECT_EQ(out, "");
        } else {
            EXPECT_EQ(out.rfind("Distorsion donnee : \n-0.1\n   0\n", 0), 0u) << out;
            EXPECT_NE(out.find("Distorsion inversee : \n"), std::string::npos);
        }
    }
}

// Two engines convert their cameras at the same time: each gets the inverse of its own camera.
TEST_F(InverseDistortionTest, ConcurrentCallsInvertTheirOwnCameras)
{
    double alone[2][5];
    const double k1[2] = {-0.15, 0.1};
    for (int i = 0; i < 2; ++i) {
        MParamsIntrinseques cam = camera(600);
        double direct[5] = {k1[i], 0, 0, 0, 0};
        ASSERT_TRUE(invertDistorsionModel(&cam, direct, alone[i], 2));
    }
    for (int round = 0; round < 4; ++round) {
        double together[2][5];
        bool ok[2] = {false, false};
        auto run = [&](int i) {
            MParamsIntrinseques cam = camera(600);
            double direct[5] = {k1[i], 0, 0, 0, 0};
            ok[i] = invertDistorsionModel(&cam, direct, together[i], 2);
        };
        std::thread a(run, 0), b(run, 1);
        a.join();
        b.join();
        for (int i = 0; i < 2; ++i) {
            ASSERT_TRUE(ok[i]);
            // The samples differ with the interleaving of the shared generator, not the fit.
            EXPECT_NEAR(together[i][0], alone[i][0], 2e-3);
            EXPECT_NEAR(together[i][1], alone[i][1], 2e-2);
        }
    }
}

}  // namespace
