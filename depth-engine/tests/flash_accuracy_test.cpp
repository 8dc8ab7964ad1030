// Accuracy of the Flash pipeline on small rendered scenes (up to 320 x 240).
#include "flash_accuracy.h"

namespace {

namespace fx = kq::fixtures;

TEST_P(FlashAccuracy, MeetsItsBounds) { checkFlashAccuracy(GetParam()); }

// Ranges are not multiples of 8; negative (the normal rig), positive and mixed-sign ones. The
// bounds are the first measurement (deterministic at any worker count) with a margin. Where
// nearer layers have the more negative disparity the warping constraint, which keeps the
// smaller |d|, marks fewer of the true occlusion bands than on positive ranges; a mixed-sign
// range also marks speckles of its inverse-disparity map near d = 0.
INSTANTIATE_TEST_SUITE_P(
    Scenes, FlashAccuracy,
    ::testing::Values(
        // Measured: bad-2 0.0010, recall 1.000, marks away from the bands 0.
        FlashAccuracyCase{"FrontoParallel160",
                          [] {
                              return fx::frontoParallelScene({160, 120}, -9.0, 11);
                          },
                          -13, 0, 0.02, 0.9, 0.01},
        // 0.0050, 0.972, 0.
        FlashAccuracyCase{"SlantedPlane160",
                          [] {
                              return fx::slantedPlaneScene({160, 120}, -10.0, 0.03, 0.02, 12);
                          },
                          -19, -1, 0.03, 0.85, 0.01},
        // 0.0698, 0.450, 0.0321.
        FlashAccuracyCase{"LayeredBoxes160",
                          [] {
                              return fx::layeredBoxesScene({160, 120}, -5.0, -17.0, 13);
                          },
                          -19, -3, 0.10, 0.35, 0.05},
        // 0.0557, 0.910, 0.0269.
        FlashAccuracyCase{"LayeredBoxesPositive160",
                          [] {
                              return fx::layeredBoxesScene({160, 120}, 15.0, 3.0, 13);
                          },
                          1, 17, 0.09, 0.8, 0.05},
        // 0.2077, 0.681, 0.1749.
        FlashAccuracyCase{"LayeredBoxesMixedSign160",
                          [] {
                              return fx::layeredBoxesScene({160, 120}, 3.0, -9.0, 13);
                          },
                          -11, 5, 0.26, 0.55, 0.22},
        // 0.0419, 0.393, 0.0248.
        FlashAccuracyCase{"LayeredBoxes320",
                          [] {
                              return fx::layeredBoxesScene({320, 240}, -5.0, -21.0, 14);
                          },
                          -27, -1, 0.07, 0.3, 0.04}),
    [](const ::testing::TestParamInfo<FlashAccuracyCase>& info) { return info.param.name; });

}  // namespace
