// Internals of the Dragon pipeline shared with its tests: the level ranges and refinement offsets,
// the roles of the pipeline planes and the constants of its stages.
#pragma once

#include <cstdint>

#include "kq_depthcommon.h"

// Level ranges of the Dragon pipeline: level 3 takes both bounds shifted right by 3 bits; levels
// 2 and 1 scale that range back up (2 and 4 times), so that they refine around what level 3
// could see; level 0 takes the full range.
DisparityRange dragonLevelRange(const StereoDispGpu& ctx, int level);

// Offset of the coupled refinement at level 2 (offset / 4) and level 1 (offset / 2), the
// division truncating toward zero.
int32_t dragonRefinementOffset(int32_t offset, int level);

// The pipeline planes p_k of a Dragon frame by role.
namespace dragon {
constexpr uint32_t kGradientNormFirst = 0;  // gradient norms of the level's two images
constexpr uint32_t kGradientNormSecond = 1;
constexpr uint32_t kDisparity = 2;  // the reference view's disparity
constexpr uint32_t kOcclusion = 3;  // its occlusion map
// Level 3: the right-to-left disparity; levels 2 to 0: the enlarged disparity of the coarser
// level (the reference of the refinement); then the filled and bin-filtered disparity, and at
// the end the disparity plus the occlusion map.
constexpr uint32_t kReference = 4;
constexpr uint32_t kRightLeft = 4;
constexpr uint32_t kFilled = 4;
constexpr uint32_t kOutputSum = 4;
constexpr uint32_t kRightLeftOcclusion = 5;  // level 3, then cleared
// Level 3: the left-to-right score; level 0: the entropy of the Bayesian merge (the score
// output), then the weights of the colour-guided stages.
constexpr uint32_t kScore = 8;
constexpr uint32_t kRightLeftScore = 9;  // level 3

// The fixed thresholds, scales and counts of the stages.
constexpr uint32_t kLevel3BlockWidth = 32;  // block of the level-3 selections
constexpr uint32_t kLevel3BlockHeight = 8;
constexpr float kCoarseCrossCheck = 0.5f;  // level 3
constexpr float kSpeckleDistance = 5.0f;   // level 3
constexpr int32_t kDtFilterIterations = 5;
constexpr float kRgbaArmRangeScale = 28.0f;
constexpr float kRgbaArmSpaceScale = 32.0f;
constexpr float kBinSamplingRate = 0.1f;
constexpr float kSmoothnessDistance = 1.0f;
constexpr int32_t kCbaFilterIterations = 5;  // also written into _nbIterCbaFilter
constexpr uint32_t kGuidedRadius = 2;
constexpr float kGuidedEpsilon = 50.0f;
// Every selection keeps its disparities within 1 of the range (the sub-pixel margin): the final
// disparity is held within it.
constexpr float kSubPixelMargin = 1.0f;
}  // namespace dragon
