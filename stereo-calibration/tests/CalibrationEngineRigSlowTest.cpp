// The engine end to end on larger rendered rigs and more poses.
#include <gtest/gtest.h>

#include <cmath>

#include "CalibrationEngine.h"
#include "EngineTestSupport.h"

namespace {

using kqtest::kDegree;
using kqtest::RigOptions;

// The image size and focal length go into RigOptions unchanged, ax and az are rotation angles in
// degrees (scaled by kDegree) about x and z, and focalRatio is the right-to-left focal ratio the
// engine must find.
struct SlowCase {
    cv::Size size;
    double focal, k1, ax, az, focalRatio;
};

class EngineRigSlow : public ::testing::TestWithParam<SlowCase> {};

TEST_P(EngineRigSlow, RecoversRotationAndFocalRatio)
{
    const SlowCase& c = GetParam();
    RigOptions o;
    o.size = c.size;
    o.focal = c.focal;
    o.k1 = c.k1;
    o.R = kqtest::rotationXZ(c.ax * kDegree, c.az * kDegree);
    o.focalRatio = c.focalRatio;
    const kqtest::RigEstimate r = kqtest::estimateOnRig(o);
    kqtest::recordEstimate(r);
    EXPECT_NEAR(r.ratio, c.focalRatio, 0.003);
    // Only the equal-focal cases check acceptance, rotation and mean error; with a ratio of 1.01
    // or 0.99 the pose cannot absorb the difference, so only the recovered ratio is held to 0.003.
    // The mean error bound of one pixel is multiplied by r.scale.
    if (c.focalRatio == 1.0) {
        EXPECT_TRUE(r.accepted);
        EXPECT_LT(r.rotationError, 0.05);
        EXPECT_LT(r.meanError, 1.0 * r.scale);
    }
}

// Six rigs cover two image sizes, distortion off or at -0.05, and signed angles; the fourth and
// sixth cases use unequal focal lengths.
INSTANTIATE_TEST_SUITE_P(Rigs, EngineRigSlow,
                         ::testing::Values(SlowCase{{1280, 720}, 1000, 0.0, 0.5, 0.3, 1.0},
                                           SlowCase{{1280, 720}, 1000, -0.05, 0.5, 0.3, 1.0},
                                           SlowCase{{1280, 720}, 1400, -0.05, -0.8, 0.6, 1.0},
                                           SlowCase{{1280, 720}, 1000, -0.05, 0.5, 0.3, 1.01},
                                           SlowCase{{640, 480}, 500, 0.0, 1.5, -1.0, 1.0},
                                           SlowCase{{640, 480}, 700, -0.05, -0.2, 1.2, 0.99}));

}  // namespace
