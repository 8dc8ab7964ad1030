// Separable box sums of float planes over (2 radius + 1)^2 windows, cut at the plane's edges (no
// mirroring, no normalisation). Rows are summed by a line kernel, columns by the same kernel on a
// transposed copy in Q(0), which both wrappers overwrite; a plane wider or taller than Q(0) is left
// as it is. Pitches are float strides.
#pragma once

#include <cstdint>

#include "fennick.h"

void boxSumInPlace(const StereoDispGpu& ctx, float* d_pOutput, uint32_t width, uint32_t height,
                   int32_t radius, uint32_t outputPitch);

void boxSum(const StereoDispGpu& ctx, const float* d_pInput, float* d_pOutput, uint32_t width,
            uint32_t height, int32_t radius, uint32_t inputPitch, uint32_t outputPitch);

// The row pass alone through the module's plain (fixed 128-thread) kernel: the same values as
// the first pass of boxSum.
void boxSumRowsPlain(const float* d_pInput, float* d_pOutput, uint32_t width, uint32_t height,
                     int32_t radius, uint32_t inputPitch, uint32_t outputPitch);
