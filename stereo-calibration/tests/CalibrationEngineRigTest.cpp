// End to end on rendered rig pairs: couples from addImage, then the pose estimation as the
// calibration interface runs it (rotation angles about x and z free) starting from the identity,
// and the focal ratio.
#include <gtest/gtest.h>

#include <cmath>

#include "CalibrationEngine.h"
#include "EngineTestSupport.h"

namespace {

using kqtest::RigOptions;

struct RigCase {
    double focal, k1;
};

class EngineRig : public ::testing::TestWithParam<RigCase> {
protected:
    // One sample per pixel keeps these cases quick; the blur hides most of the aliasing.
    RigOptions options() const
    {
        RigOptions o;
        o.focal = GetParam().focal;
        o.k1 = GetParam().k1;
        o.supersampling = 1;
        return o;
    }
};

TEST_P(EngineRig, RecoversTheRotationOfARenderedRig)
{
    const kqtest::RigEstimate r = kqtest::estimateOnRig(options());
    EXPECT_TRUE(r.accepted);
    EXPECT_GT(r.selected, 300);
    EXPECT_LT(r.rotationError, 0.05);
    EXPECT_LT(r.meanError, 1.0);
    EXPECT_NEAR(r.ratio, 1.0, 0.003);
    kqtest::recordEstimate(r);
}

TEST_P(EngineRig, RecoversTheFocalRatioThatThePoseCannotAbsorb)
{
    RigOptions o = options();
    o.focalRatio = 1.01;
    const kqtest::RigEstimate r = kqtest::estimateOnRig(o);
    EXPECT_NEAR(r.ratio, 1.01, 0.003);
    // Measured 1.13 to 1.31 pixels, against 0.47 to 0.59 with equal focal lengths.
    EXPECT_GT(r.meanError, 1.0);
    kqtest::recordEstimate(r);
}

INSTANTIATE_TEST_SUITE_P(Rigs, EngineRig,
                         ::testing::Values(RigCase{500, 0.0}, RigCase{700, 0.0},
                                           RigCase{500, -0.05}, RigCase{700, -0.05}),
                         [](const ::testing::TestParamInfo<RigCase>& info) {
                             return "f" + std::to_string(static_cast<int>(info.param.focal)) +
                                    (info.param.k1 == 0.0 ? "_k0" : "_k005");
                         });

}  // namespace
