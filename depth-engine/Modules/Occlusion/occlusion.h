// Occlusion stages: the left-right consistency check, the warping constraint and the three
// occlusion fillers. Every pitch argument counts float elements; all maps are float planes of
// width x height. Occlusion maps follow kq_occlusion.h. All launches go to the default stream;
// nothing is checked or reported (errors surface through cudaGetLastError). An empty map (width
// or height 0) launches nothing.
#pragma once

#include <cstdint>

#include "fennick.h"

// Marks in each map the pixels whose disparity the other map does not confirm: a left-right
// disparity d at x is compared with the right-left disparity at round(x + d), a right-left one at
// x with the left-right disparity at trunc(x - d); an occlusion map gets 50000 where they differ
// by more than threshold (or the match falls outside the image, compared against 255), else 0.
// Both occlusion maps are rewritten at every pixel; a null d_pRLOcclusionMap is not wanted (the
// right-left check is skipped).
void crossCheckDisparity(const float* d_pLeftRightDisparity, const float* d_pRightLeftDisparity,
                         float* d_pLROcclusionMap, float* d_pRLOcclusionMap, uint32_t width,
                         uint32_t height, uint32_t lrDisparityPitch, uint32_t rlDisparityPitch,
                         uint32_t lrOcclusionPitch, uint32_t rlOcclusionPitch, float threshold);

// Where several pixels land on one target column x + d, keeps the one of smallest |d| valid and
// marks the others occluded (a target counts as crowded when its interpolated hit count reaches
// kOcclusionThreshold). With kInitOcclusionMap every pixel is rewritten and a pixel landing
// outside the image is marked; otherwise such pixels keep their value. Overwrites D(0) and D(1);
// a map larger than the context's level 0 is left as it is.
void applyWarpingConstraint(const StereoDispGpu& ctx, const float* d_pInputDisparity,
                            float* d_pOcclusionMap, uint32_t width, uint32_t height,
                            uint32_t widthInputDisparityPitch, uint32_t widthOcclusionMapPitch,
                            float kOcclusionThreshold, bool kInitOcclusionMap);

// Gives every occluded pixel the larger of the nearest valid disparities found along its row and
// its column (-9999 when neither holds a valid pixel); valid pixels and the occlusion map are not
// changed. Overwrites D(0), D(2), Q(0) and Q(1); a map larger than the context's level 0 is left
// as it is.
void fillOcclusions(const StereoDispGpu& ctx, float* d_pUInputDisparity,
                    const float* d_pOcclusionMap, uint32_t width, uint32_t height,
                    uint32_t widthInputDisparityPitch, uint32_t widthOcclusionMapPitch);

// Row fill carrying a weight: an occluded pixel takes the larger of its nearest valid neighbours
// in the row together with that neighbour's weight; on a tie (and for valid pixels) a pixel keeps
// its own disparity and weight. Input and output planes may be the same.
void fillOcclusionsWeighted(const float* d_pUInputDisparity, float* d_pUOutputDisparity,
                            const float* d_pInputWeight, float* d_pOutputWeight,
                            const float* d_pOcclusionMap, uint32_t width, uint32_t height,
                            uint32_t widthInputDisparityPitch, uint32_t widthOutputDisparityPitch,
                            uint32_t inputWeightPitch, uint32_t outputWeightPitch,
                            uint32_t widthOcclusionMapPitch);

// Row fill: valid pixels keep their disparity, an occluded pixel takes the larger of its nearest
// valid neighbours in the row, a row without valid pixel becomes -9999. In place is allowed.
void fillOcclusionsRows(const float* d_pInputDisparity, const float* d_pOcclusionMap,
                        float* d_pOutputDisparity, uint32_t width, uint32_t height,
                        uint32_t inputDisparityPitch, uint32_t occlusionMapPitch,
                        uint32_t outputDisparityPitch);
