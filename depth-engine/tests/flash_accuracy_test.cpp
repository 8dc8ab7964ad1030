// Accuracy of the Flash pipeline on small rendered scenes (up to 320 x 240).
#include "flash_accuracy.h"

namespace {

namespace fx = kq::fixtures;

TEST_P(FlashAccuracy, MeetsItsBounds) { checkFlashAccuracy(GetParam()); }

// Ranges are not multiples of 8; negative (the normal rig) and mixed-sign ones.
INSTANTIATE_TEST_SUITE_P(
    Scenes, FlashAccuracy,
    ::testing::Values(
        FlashAccuracyCase{"FrontoParallel160",
                          [] { return fx::frontoParallelScene({160, 120}, -9.0, 11); }, -13, 0,
                          1.0, 0.0, 1.0},
        FlashAccuracyCase{"SlantedPlane160",
                          [] { return fx::slantedPlaneScene({160, 120}, -10.0, 0.03, 0.02, 12); },
                          -19, -1, 1.0, 0.0, 1.0},
        FlashAccuracyCase{"LayeredBoxesMixedSign160",
                          [] { return fx::layeredBoxesScene({160, 120}, 3.0, -9.0, 13); }, -11,
                          5, 1.0, 0.0, 1.0},
        FlashAccuracyCase{"LayeredBoxes320",
                          [] { return fx::layeredBoxesScene({320, 240}, -5.0, -21.0, 14); }, -27,
                          -1, 1.0, 0.0, 1.0}),
    [](const ::testing::TestParamInfo<FlashAccuracyCase>& info) { return info.param.name; });

}  // namespace
