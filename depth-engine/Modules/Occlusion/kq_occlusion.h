// Conventions of disparity and occlusion maps shared by every stage of the depth engine.
//
// Disparity sign: a left-right disparity d at left column x refers to right column x + d; a
// right-left disparity d at right column x refers to left column x - d. Cost volumes follow the
// same rule: the cost of disparity d at reference pixel (x, y) compares the reference at (x, y)
// with the candidate at (x + d, y).
//
// Occlusion map: a float plane of the disparity map's size holding exactly kOcclusionValid or
// kOccluded per pixel; no stage writes any other value into it. A stage that needs both states in
// one value adds the two planes (disparity + occlusion map): any sum not below
// kOcclusionTestThreshold marks an occluded pixel. Each consumer keeps its own comparison (some
// test "sum < threshold" for a valid pixel, others "occlusion > threshold" for an occluded one),
// and the two agree for every map that holds only the two values.
//
// Fill sentinel: kFillEmpty is what a line search returns when it found no valid pixel on its
// side of the line.
#pragma once

#include <cstdint>

#include "gpu/runtime.h"

constexpr float kOcclusionValid = 0.0f;
constexpr float kOccluded = 50000.0f;
constexpr float kOcclusionTestThreshold = 25000.0f;
constexpr float kFillEmpty = -9999.0f;

// Key of the warping constraint before any pixel lands on a target: the largest signed key.
constexpr int32_t kWarpingEmptyKey = 2147483647;

// A value of a disparity + occlusion sum (or of an occlusion map) that a line search may use.
__host__ __device__ inline bool isValidSum(float s) { return s < kOcclusionTestThreshold; }

// Key of a disparity for the warping constraint: the bits of the float |d| read as a signed
// integer, which orders like the non-negative floats themselves.
__device__ inline int32_t warpingKey(float d) { return __float_as_int(fabsf(d)); }
