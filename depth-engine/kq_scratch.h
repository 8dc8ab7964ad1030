// Which scratch planes each stage wrapper owns: the work planes D(k) and square planes Q(k) it
// overwrites (notation of kq_depthcommon.h). Stages take their private planes from the names
// below and from nowhere else. A stage that calls other stages while it keeps data in its own
// planes asserts here that their sets do not overlap, and every set stays below the planes that
// the entry points hand out (D(21) on), so that no stage silently takes another's planes or a
// pipeline's. Stages not listed (the small filters, the selections, the cost stages, the
// transposes) use no scratch plane. The cost volumes d_pTemporalDsi and d_pTransposeDsi are
// owned by whichever stage uses them last; the pipelines never keep data there across stages.
#pragma once

#include <cstdint>

#include "kq_depthcommon.h"

// A set of work planes and square planes, as bit masks.
struct ScratchSet {
    uint64_t work = 0;
    uint32_t square = 0;

    constexpr ScratchSet operator|(ScratchSet o) const
    {
        return {work | o.work, square | o.square};
    }
    constexpr bool overlaps(ScratchSet o) const
    {
        return (work & o.work) != 0 || (square & o.square) != 0;
    }
    // Whether every work plane of the set lies below `first`.
    constexpr bool below(uint32_t first) const { return (work >> first) == 0; }
};

constexpr ScratchSet workPlanes(uint32_t first, uint32_t count)
{
    return {((uint64_t(1) << count) - 1) << first, 0};
}
constexpr ScratchSet squarePlanes(uint32_t first, uint32_t count)
{
    return {0, ((uint32_t(1) << count) - 1) << first};
}

namespace scratch {

// boxSum, boxSumInPlace: the transposed row sums, Q(0).
constexpr uint32_t kBoxSumTransposed = 0;
constexpr ScratchSet kBoxSum = squarePlanes(kBoxSumTransposed, 1);

// applyWarpingConstraint: the hit counts D(0) and the smallest keys D(1).
constexpr uint32_t kWarpingCount = 0;
constexpr uint32_t kWarpingKey = 1;
constexpr ScratchSet kWarping = workPlanes(kWarpingCount, 2);

// fillOcclusions: the row fill D(0), the disparity plus occlusion sum (then the column fill back
// in image orientation) D(2), its transpose Q(0) and the transposed column fill Q(1).
constexpr uint32_t kFillRows = 0;
constexpr uint32_t kFillSum = 2;
constexpr uint32_t kFillTransposed = 0;
constexpr uint32_t kFillColumns = 1;
constexpr ScratchSet kFill =
    workPlanes(kFillRows, 1) | workPlanes(kFillSum, 1) | squarePlanes(kFillTransposed, 2);

// filterSpeckles: the frozen copy of the occlusion map, Q(0).
constexpr uint32_t kSpeckleOcclusionCopy = 0;
constexpr ScratchSet kSpeckle = squarePlanes(kSpeckleOcclusionCopy, 1);

// buildDtArmsGray, buildDtArmsRgba, buildDtArmsRgbaMinArm: the unpacked row arms D(0), D(1);
// the derivative planes, their transposes and the unpacked column arms Q(0) to Q(5).
constexpr uint32_t kDtRowArms = 0;  // D(0) first image, D(1) second
constexpr ScratchSet kDtArms = workPlanes(kDtRowArms, 2) | squarePlanes(0, kSquarePlaneCount);
// The arm filters and computeDirectionalHypotheses work on transposed lines in Q(0) to Q(4).
constexpr ScratchSet kDtFilters = squarePlanes(0, 5);

// buildCbaArms: the transposed colour image, Q(0); buildCbaArmsStereo also the right image's
// transpose Q(1) and its unmerged arm sets Q(2).
constexpr uint32_t kCbaTransposedLeft = 0;
constexpr uint32_t kCbaTransposedRight = 1;
constexpr uint32_t kCbaSecondArms = 2;
constexpr ScratchSet kCbaArms = squarePlanes(kCbaTransposedLeft, 3);

// cbaFilterDisparity: the transposed disparity Q(0) and weight Q(1), the incoming disparity Q(2).
// cbaOcclusionCheck: the transposed occlusion map Q(0) and disparity Q(1).
constexpr uint32_t kCbaFilterDisparityT = 0;
constexpr uint32_t kCbaFilterWeightT = 1;
constexpr uint32_t kCbaFilterReference = 2;
constexpr uint32_t kCbaCheckOcclusionT = 0;
constexpr uint32_t kCbaCheckDisparityT = 1;
constexpr ScratchSet kCbaFilter = squarePlanes(0, 3);

// guidedFilterDisparity: products and window sums D(0) to D(12) (D(12) the input's mean), the
// coefficients Q(2) to Q(5); its box sums use Q(0) meanwhile.
constexpr uint32_t kGuidedPlanes = 0;
constexpr uint32_t kGuidedPlaneCount = 13;
constexpr uint32_t kGuidedInputMean = kGuidedPlanes + 12;
constexpr uint32_t kGuidedCoefficients = 2;  // Q(2) .. Q(5)
constexpr ScratchSet kGuidedOwn =
    workPlanes(kGuidedPlanes, kGuidedPlaneCount) | squarePlanes(kGuidedCoefficients, 4);
static_assert(!kGuidedOwn.overlaps(kBoxSum), "the guided filter keeps its planes across box sums");
constexpr ScratchSet kGuided = kGuidedOwn | kBoxSum;

// mFilterDisparity, mFilterDisparityColor: the bin weights, then the transposed disparity, Q(0);
// the transposed occlusion map Q(1).
constexpr uint32_t kBinWeights = 0;
constexpr uint32_t kBinDisparityT = 0;
constexpr uint32_t kBinOcclusionT = 1;
constexpr ScratchSet kBinFilter = squarePlanes(kBinWeights, 2);

// computeDragonScore, generateDragonDsi: the Gabor responses of the first image D(0) and the
// second D(1), which its census reads; its other stages (gradients, census, costs, the arm
// aggregation of the volume) use no scratch plane.
constexpr uint32_t kGaborFirst = 0;
constexpr uint32_t kGaborSecond = 1;
constexpr ScratchSet kDragonScore = workPlanes(kGaborFirst, 2);

constexpr ScratchSet kAllStages = kBoxSum | kWarping | kFill | kSpeckle | kDtArms | kDtFilters |
                                  kCbaArms | kCbaFilter | kGuided | kBinFilter | kDragonScore;
static_assert(kAllStages.below(kFirstEntryPlane),
              "stage scratch stays below the planes the entry points hand out");

}  // namespace scratch
