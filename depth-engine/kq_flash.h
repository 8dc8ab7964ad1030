// Internals of the Flash pipeline shared by the regression pipeline and the tests: the deviation
// of the level-0 selection, the roles of the pipeline planes, the constants of its stages, and the
// steps of the coarse levels.
#pragma once

#include <cstdint>

#include "kq_pipeline.h"

// Deviation of the level-0 winner-take-all selection from the data weight lambda, the coupling
// theta and the hypothesis offset o: 1.4142 * sqrt((lambda + 4 o^2 / (2 theta)) * 81 / 6).
// 4 o^2 is formed in integers (without overflow for any offset), the bracket in single precision,
// the square root and the product in double precision; the result is rounded to single precision.
float flashLevel0Sigma(float lambdaData, float coupling, int32_t offset);

// The pipeline planes p_k of a Flash (and regression) frame by role. Some planes serve several
// roles in turn; the directional hypotheses move between planes as they are enlarged.
namespace flash {
constexpr uint32_t kGradientNormLeft = 0;  // accepted by the census score, not read
constexpr uint32_t kGradientNormRight = 1;
constexpr uint32_t kDisparity = 2;        // the reference view's disparity
constexpr uint32_t kOcclusion = 3;        // its occlusion map
constexpr uint32_t kRightLeftCoarse = 4;  // level 3: right-to-left disparity
constexpr uint32_t kScore = 9;  // ambiguity of a selection, then the smoothness weight; the score
                                // output is the ambiguity of the level-0 selection
// Level 0 after the selection.
constexpr uint32_t kRightLeftFine = 6;     // right-to-left disparity
constexpr uint32_t kMedianSpare = 8;       // the median filters' second plane
constexpr uint32_t kBinWeight = 5;         // smoothness weight of the bin filter
constexpr uint32_t kInverseDisparity = 6;  // the last speckle pass's map
constexpr uint32_t kOutputSum = 6;         // disparity plus occlusion map

// Where the hypotheses of each level are formed, and where they stand (enlarged) when the next
// finer level reads them: level 3 forms them in p5..p8, level 2 reads and forms them in p4..p7,
// level 1 in p8, p4, p5, p6, and level 0 reads them in p7, p8, p4, p5.
constexpr HypothesisPlanes kLevel3Hypotheses{5, 6, 7, 8};
constexpr HypothesisPlanes kLevel2Hypotheses{4, 5, 6, 7};
constexpr HypothesisPlanes kLevel1Hypotheses{8, 4, 5, 6};
constexpr HypothesisPlanes kLevel0Hypotheses{7, 8, 4, 5};

// Sigma of the level-3 selection; thresholds and scales of the fixed steps.
constexpr float kLevel3Sigma = 0.4f;
constexpr float kCoarseCrossCheck = 1.0f;  // level 3
constexpr float kFineCrossCheck = 2.0f;    // level 0
constexpr float kSmoothnessDistance = 1.0f;
constexpr float kSpeckleDistance = 5.0f;
constexpr float kInverseSpeckleDistance = 0.015f;
constexpr float kRgbaArmRangeScale = 60.0f;
constexpr float kRgbaArmSpaceScale = 5.0f;
constexpr float kBinSamplingRate = 0.25f;
constexpr float kWarpingThreshold = 1.9f;
}  // namespace flash

// A frame with the steps that the Flash levels (and the regression pipeline) repeat. Coarse
// levels use both images of the level, left first.
struct FlashFrame : PipelineFrame {
    using PipelineFrame::PipelineFrame;
    // Level-L range: both bounds shifted right by L bits.
    DisparityRange range(int level) const { return levelDisparityRange(ctx, level); }

    // The census cost volume of a coarse level.
    void score(int level) const;
    // Domain-transform arms of a coarse level with _alphaTvFilter and _betaTvFilter.
    void grayArms(int level) const;
    // Occluded pixels of the disparity filled along the rows.
    void fillRows(int level) const;
    void smoothness(int level, uint32_t from, uint32_t to) const;
    // The level's hypotheses from the disparity weighted by the score plane.
    void hypotheses(int level, const HypothesisPlanes& into) const;
    // The census cost of a coarse level and, from it, the four-hypothesis selection into the
    // disparity and occlusion planes, in one pass (no cost volume).
    void select4(int level, const HypothesisPlanes& from) const;
    // The winner-take-all selection of the volume into the disparity, the right-to-left map and,
    // when `ambiguity` (it costs two transcendental functions per cell), the ambiguity score.
    void selectWta(int level, uint32_t rightLeft, float sigma, bool ambiguity) const;
    // The disparity's occlusion map from the right-to-left map (the right-to-left occlusion map,
    // which nothing reads, is not formed).
    void crossCheck(int level, uint32_t rightLeft, float threshold) const;
    // The hypotheses of the level enlarged to the next finer one, doubled, in the order left,
    // right, top, bottom (so that planes shared by the two sets are read before written).
    void upsampleHypotheses(int level, const HypothesisPlanes& from,
                            const HypothesisPlanes& to) const;
};

// Levels 2 and 1 of the Flash pipeline, which the regression pipeline repeats: level 2 reads the
// hypotheses in flash::kLevel2Hypotheses and level 1 leaves them in flash::kLevel0Hypotheses.
bool runFlashLevel2(const FlashFrame& f, FrameErrors& e);
bool runFlashLevel1(const FlashFrame& f, FrameErrors& e);
