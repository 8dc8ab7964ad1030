// Accuracy of the Dragon and regression pipelines on one small rendered scene with occlusion
// bands and a textureless patch. The frames run without the checked mode's reruns (the sequence
// tests run these kernels checked); the slow suite runs every scene checked.
#include "pipeline_accuracy.h"

namespace {

TEST_P(PipelineAccuracy, MeetsItsBounds)
{
    const UncheckedScope unchecked;
    checkPipelineAccuracy(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Scenes, PipelineAccuracy,
                         ::testing::ValuesIn(pipelineAccuracyCases("LayeredBoxes160")),
                         [](const ::testing::TestParamInfo<PipelineAccuracyCase>& info) {
                             return info.param.name;
                         });

}  // namespace
