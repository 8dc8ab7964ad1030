// Accuracy of the Dragon and regression pipelines on every rendered scene of the Flash accuracy
// tests, in checked mode.
#include "pipeline_accuracy.h"

namespace {

TEST_P(PipelineAccuracy, MeetsItsBounds) { checkPipelineAccuracy(GetParam()); }

INSTANTIATE_TEST_SUITE_P(Scenes, PipelineAccuracy, ::testing::ValuesIn(pipelineAccuracyCases()),
                         [](const ::testing::TestParamInfo<PipelineAccuracyCase>& info) {
                             return info.param.name;
                         });

}  // namespace
