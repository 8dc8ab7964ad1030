// Temporal fusion of a frame's left-right disparity with the disparity carried over from the
// previous frames (warped into this frame). Every pitch argument counts float elements; all maps
// are float planes of width x height. Occlusion values follow kq_occlusion.h: a disparity or
// occlusion value of 25000 or more is occluded. Launches go to the default stream; nothing is
// checked or reported. Nothing in the engine calls it.
#pragma once

#include <cstdint>

// Per pixel, in place. With g the x gradient, the measurement variance is m = 8 / g^2 (16 where
// g^2 is 0). Where both the left-right disparity d and the temporal disparity T are valid, the
// disparity becomes (d V + T m) / (V + m) and the variance V m / (V + m), V being the temporal
// variance; otherwise the disparity is d if valid, else T if valid, else 0, and the variance m
// where d is valid, else V. The occlusion map becomes 50000 where neither source is valid, else
// 0. The disparity, occlusion and variance planes are rewritten; d_pTemporalDisparity is only
// read, d_pRatio and ratioPitch are not used.
void fuseTemporalDisparity(float* d_pOutputLRDisparity, float* d_pLROcclusionMap,
                           const float* d_pTemporalDisparity, float* d_pRatio,
                           float* d_pTemporalVariance, const float* d_pXGradient, uint32_t width,
                           uint32_t height, uint32_t lrDisparityPitch, uint32_t occlusionMapPitch,
                           uint32_t temporalDisparityPitch, uint32_t ratioPitch,
                           uint32_t temporalVariancePitch, uint32_t xGradientPitch);
