// Building blocks of a photometric camera tracker: image gradients, the 3-D points and Jacobians
// of the tracked pixels, residuals and robust weights under a pose, the per-element products of
// the normal equations, and the disparity-map steps around them (selection of strong-gradient
// pixels, warping of the previous disparity and variance into the current frame). Nothing in
// the engine calls them; the sums over the elements, the solve and the pose update are the
// caller's. All launches go to the default stream; nothing is checked or reported.
//
// Element arrays are flat float arrays of nbElements entries, one per tracked point, launched
// with the caller's dimGrid x dimBlock: the thread of global x index i handles element i, and
// indices at or beyond nbElements do nothing. Pitches count elements (floats, or bytes for
// 8-bit images) except those whose names end in PitchBytes.
//
// Disparities follow the engine's sign (negative for a normal rig: a left pixel x is seen at
// x + d); depth is Z = fx * baseline / |d|. Intensities are on the 0..255 scale.
//
// Order of the tracking parameters, the columns J0 .. J7 of the normal equations:
//   0, 1, 2  translation tx, ty, tz of the increment,
//   3, 4, 5  rotation wx, wy, wz of the increment (small angles about the x, y and z axes),
//   6        colour gain (J6 is the previous intensity),
//   7        colour offset (derivative 1: the extra column of the normal-equation rows).
// The increment xi = (t, w) moves a point P of the previous frame to P + t + w x P (the caller
// updates the pose as exp(xi) * pose, the gain and offset by addition). The Jacobians are the
// derivatives of the predicted intensity gain * I(project(P)) + offset, evaluated on the previous
// image at the previous point with a gain of 1 (a small-motion approximation). The residual of
// computeWeightedTrackingResiduals is previous - prediction, so the solution delta of
// (sum a) delta = (sum b) is the increment that lowers the residuals (a77 = sum w).
#pragma once

#include <cstdint>

#include "gpu/runtime.h"

// Central differences of an 8-bit image with neighbours clamped into the image:
// gx = (I(x + 1, y) - I(x - 1, y)) / 2, gy = (I(x, y + 1) - I(x, y - 1)) / 2 into the two
// gradient planes (outputGradientPitch), and (|gx| + |gy|) / 2 into the norm plane. Blocks of
// 32 x 8. An empty image launches nothing.
void computeTrackingGradient(const uint8_t* d_pInputImage, float* d_pOutputGradientNorm,
                             float* d_pxGradientImage, float* d_pyGradientImage, uint32_t width,
                             uint32_t height, uint32_t inputImagePitchBytes,
                             uint32_t outputGradientNormPitch, uint32_t outputGradientPitch);

// Keeps the disparity of strong-gradient pixels and marks the others 50000. A map of at most 468
// pixels keeps every pixel whose gradient exceeds 1; a larger one keeps a pixel whose gradient
// exceeds 3 and equals the largest of its 3 x 3 neighbourhood (neighbours clamped into the map).
// Input and output disparity may be the same plane. An empty map launches nothing.
void refineDisparityWithGradient(const float* d_pGradient, const float* d_pInputDisparity,
                                 float* d_pOutputDisparity, uint32_t width, uint32_t height,
                                 uint32_t gradientPitch, uint32_t inputDisparityPitch,
                                 uint32_t outputDisparityPitch);

// For each compacted entry (its first float holds the packed pixel index of fillIndexArray as
// its 32-bit pattern, its second the disparity): the pixel's 3-D point in the previous camera
// frame, Z = fx * baseline / |d|, X = (column - cx) Z / fx, Y = (row - cy) Z / fy, into the
// first three floats of refPoint (the fourth is not written); J6 = the previous intensity at the
// pixel; J0 .. J5 = the derivatives of the predicted intensity with respect to the six pose
// parameters (order above), from the previous x and y gradients at the pixel. A disparity of 0
// (a point at infinity) gives zero translation columns. The packed indices must address pixels
// of the previous planes (their pitches are the row strides); jacobienPitch is not used.
void computeTrackingJacobians(const float2* d_pCompactedDisparityMap, float4* refPoint,
                              const uint8_t* d_pPreviousImage, const float* d_pPreviousXGradient,
                              const float* d_pPreviousYGradient, float* J0, float* J1, float* J2,
                              float* J3, float* J4, float* J5, float* J6, uint32_t nbElements,
                              uint32_t previousImagePitch, uint32_t previousXGradientPitch,
                              uint32_t previousYGradientPitch, uint32_t jacobienPitch, float fx,
                              float fy, float cx, float cy, float baseline, dim3 dimGrid,
                              dim3 dimBlock);

// Moves each point of refPointCloud by (R, t) (R row-major r00 .. r22) and projects it with fx,
// fy, cx, cy. A point in front of the camera (Z' > 0) landing at 0 <= u < width,
// 0 <= v < height is sampled bilinearly in the current image (the texture unit's weights), s on
// the 0..255 scale; r = colorGain * s + colorOffset - previous; d_pSqrResidu = r^2 and
// d_pResiduMask = 1. Other points get 0 in both. An empty image launches nothing.
void computeTrackingResiduals(const float4* refPointCloud, const float* d_pPreviousImage1D,
                              float* d_pSqrResidu, float* d_pResiduMask,
                              const uint8_t* d_pCurentImage, uint32_t width, uint32_t height,
                              uint32_t curentImagePitchBytes, float r00, float r01, float r02,
                              float r10, float r11, float r12, float r20, float r21, float r22,
                              float t0, float t1, float t2, float colorGain, float colorOffset,
                              float fx, float fy, float cx, float cy, uint32_t nbElements,
                              dim3 dimGrid, dim3 dimBlock);

// The same projection and sample with r = previous - (colorGain * s + colorOffset) and the
// robust weight w = 6 / (5 + lambda r^2): d_pWeightedSqrResidu = w r^2, d_pWeightedResidu = w r,
// d_pResiduMask = 1, d_pWeight = w. A point not seen gets 0 in all four.
void computeWeightedTrackingResiduals(
    const float4* refPointCloud, const float* d_pPreviousImage1D, float* d_pWeightedSqrResidu,
    float* d_pWeightedResidu, float* d_pResiduMask, float* d_pWeight, const uint8_t* d_pCurentImage,
    uint32_t width, uint32_t height, uint32_t curentImagePitchBytes, float r00, float r01,
    float r02, float r10, float r11, float r12, float r20, float r21, float r22, float t0, float t1,
    float t2, float colorGain, float colorOffset, float fx, float fy, float cx, float cy,
    float lambda, uint32_t nbElements, dim3 dimGrid, dim3 dimBlock);

// d_pLambda[i] = r * 6 / (5 + initLambda * r) with r = d_pSqrResidu[i].
void computeTrackingLambda(const float* d_pSqrResidu, float* d_pLambda, uint32_t nbElements,
                           float initLambda, dim3 dimGrid, dim3 dimBlock);

// Row i of the normal equations, per element e: _aij[e] = Ji[e] * Jj[e] * w[e] for j = i .. 6
// and _ai7[e] = Ji[e] * w[e], with w = d_pWeight.
void computeNormalEquationsRow0(const float* J0, const float* J1, const float* J2, const float* J3,
                                const float* J4, const float* J5, const float* J6, float* _a00,
                                float* _a01, float* _a02, float* _a03, float* _a04, float* _a05,
                                float* _a06, float* _a07, const float* d_pWeight,
                                uint32_t nbElements, dim3 dimGrid, dim3 dimBlock);
void computeNormalEquationsRow1(const float* J1, const float* J2, const float* J3, const float* J4,
                                const float* J5, const float* J6, float* _a11, float* _a12,
                                float* _a13, float* _a14, float* _a15, float* _a16, float* _a17,
                                const float* d_pWeight, uint32_t nbElements, dim3 dimGrid,
                                dim3 dimBlock);
void computeNormalEquationsRow2(const float* J2, const float* J3, const float* J4, const float* J5,
                                const float* J6, float* _a22, float* _a23, float* _a24, float* _a25,
                                float* _a26, float* _a27, const float* d_pWeight,
                                uint32_t nbElements, dim3 dimGrid, dim3 dimBlock);
void computeNormalEquationsRow3(const float* J3, const float* J4, const float* J5, const float* J6,
                                float* _a33, float* _a34, float* _a35, float* _a36, float* _a37,
                                const float* d_pWeight, uint32_t nbElements, dim3 dimGrid,
                                dim3 dimBlock);
void computeNormalEquationsRow4(const float* J4, const float* J5, const float* J6, float* _a44,
                                float* _a45, float* _a46, float* _a47, const float* d_pWeight,
                                uint32_t nbElements, dim3 dimGrid, dim3 dimBlock);
void computeNormalEquationsRow5(const float* J5, const float* J6, float* _a55, float* _a56,
                                float* _a57, const float* d_pWeight, uint32_t nbElements,
                                dim3 dimGrid, dim3 dimBlock);
void computeNormalEquationsRow6(const float* J6, float* _a66, float* _a67, const float* d_pWeight,
                                uint32_t nbElements, dim3 dimGrid, dim3 dimBlock);

// Right-hand side: _bk[e] = Jk[e] * d_pWeightedResidu[e] for k = 0 .. 6.
void computeNormalEquationsRhs(const float* J0, const float* J1, const float* J2, const float* J3,
                               const float* J4, const float* J5, const float* J6, float* _b0,
                               float* _b1, float* _b2, float* _b3, float* _b4, float* _b5,
                               float* _b6, const float* d_pWeightedResidu, uint32_t nbElements,
                               dim3 dimGrid, dim3 dimBlock);

// Warps the previous disparity and its variance into the current frame. Every previous pixel of
// disparity -0.1 or less is lifted to 3-D (Z = fx * baseline / |d|, X = (x ifx + icx) Z,
// Y = (y ify + icy) Z, with ifx = 1 / fx, icx = -cx / fx and likewise in y), moved by (R, t) and
// projected with fx, fy, cx, cy onto the nearest pixel; points behind the camera or landing
// outside the image are dropped. A target receives the disparity -fx * baseline / Z' of largest
// magnitude among the pixels landing on it (the nearest surface), and the variance of that
// pixel propagated as V (d' / d)^4 + 0.25 (the disparity's first-order change, and a quarter
// pixel squared for the rounding of the target); among pixels of equal warped disparity the
// largest variance wins (negative variances count as 0). Targets that no pixel reaches get the
// disparity 50000 and the variance 0. The warped disparity plane must hold 0 everywhere before
// the call (the wrapper does not clear it); the warped planes must not be the previous ones.
// d_pTmpBuffer and tmpBufferPitch are not used. Blocks of 32 x 8. An empty map launches nothing.
void warpPreviousDisparity(const float* d_pPreviousDisparity, const float* d_pPreviousVariance,
                           float* d_pWarpedPreviousDisparity, float* d_pWarpedPreviousVariance,
                           float* d_pTmpBuffer, uint32_t width, uint32_t height,
                           uint32_t previousDisparityPitch, uint32_t previousVariancePitch,
                           uint32_t warpedPreviousDisparityPitch,
                           uint32_t warpedPreviousVariancePitch, uint32_t tmpBufferPitch, float r00,
                           float r01, float r02, float r10, float r11, float r12, float r20,
                           float r21, float r22, float t0, float t1, float t2, float fx, float ifx,
                           float fy, float ify, float cx, float icx, float cy, float icy,
                           float baseline);
