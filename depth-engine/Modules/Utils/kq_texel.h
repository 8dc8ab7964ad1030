// Texel reads of the stage kernels: texel (x, y) of a plane texture sits at (x + 0.5, y + 0.5).
#pragma once

#include "gpu/runtime.h"

template <typename T>
__device__ inline T texelAt(cudaTextureObject_t texture, int x, int y)
{
    return tex2D<T>(texture, float(x) + 0.5f, float(y) + 0.5f);
}
