// Texture reads of two- and four-channel results for the CPU device's texture tests, with their
// host wrappers (default stream; errors through cudaGetLastError). The one-channel and element
// reads are in kernels.h.
#pragma once

#include "gpu/runtime.h"

namespace kqtest {

// out[i] = tex2D<float2 / float4>(tex, xs[i], ys[i]) for i < n.
void sampleFloat2(cudaTextureObject_t tex, const float* xs, const float* ys, float2* out, int n);
void sampleFloat4(cudaTextureObject_t tex, const float* xs, const float* ys, float4* out, int n);

}  // namespace kqtest
