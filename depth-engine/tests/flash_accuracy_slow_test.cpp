// Accuracy of the Flash pipeline on rendered scenes above 320 x 240. Bounds as for the small
// scenes: the first measurement with a margin.
#include "flash_accuracy.h"

namespace {

namespace fx = kq::fixtures;

TEST_P(FlashAccuracy, MeetsItsBounds) { checkFlashAccuracy(GetParam()); }

INSTANTIATE_TEST_SUITE_P(
    LargeScenes, FlashAccuracy,
    ::testing::Values(
        // Measured: bad-2 0.0404, recall 0.318, marks away from the bands 0.0313.
        FlashAccuracyCase{"LayeredBoxes640",
                          [] {
                              return fx::layeredBoxesScene({640, 480}, -10.0, -45.0, 21);
                          },
                          -53, -3, 0.07, 0.25, 0.05},
        // 0.0015, 0.995, 0.
        FlashAccuracyCase{"SlantedPlane640",
                          [] {
                              return fx::slantedPlaneScene({640, 480}, -20.0, 0.02, -0.015, 22);
                          },
                          -37, -3, 0.02, 0.9, 0.01},
        // 0.0413, 0.469, 0.0315.
        FlashAccuracyCase{"LayeredBoxesMixedSign480",
                          [] {
                              return fx::layeredBoxesScene({480, 360}, 6.0, -20.0, 23);
                          },
                          -25, 11, 0.07, 0.38, 0.05}),
    [](const ::testing::TestParamInfo<FlashAccuracyCase>& info) { return info.param.name; });

}  // namespace
