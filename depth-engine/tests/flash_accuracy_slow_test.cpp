// Accuracy of the Flash pipeline on rendered scenes above 320 x 240.
#include "flash_accuracy.h"

namespace {

namespace fx = kq::fixtures;

TEST_P(FlashAccuracy, MeetsItsBounds) { checkFlashAccuracy(GetParam()); }

INSTANTIATE_TEST_SUITE_P(
    LargeScenes, FlashAccuracy,
    ::testing::Values(
        FlashAccuracyCase{"LayeredBoxes640",
                          [] {
                              return fx::layeredBoxesScene({640, 480}, -10.0, -45.0, 21);
                          },
                          -53, -3, 1.0, 0.0, 1.0},
        FlashAccuracyCase{"SlantedPlane640",
                          [] {
                              return fx::slantedPlaneScene({640, 480}, -20.0, 0.02, -0.015, 22);
                          },
                          -37, -3, 1.0, 0.0, 1.0},
        FlashAccuracyCase{"LayeredBoxesMixedSign480",
                          [] {
                              return fx::layeredBoxesScene({480, 360}, 6.0, -20.0, 23);
                          },
                          -25, 11, 1.0, 0.0, 1.0}),
    [](const ::testing::TestParamInfo<FlashAccuracyCase>& info) { return info.param.name; });

}  // namespace
