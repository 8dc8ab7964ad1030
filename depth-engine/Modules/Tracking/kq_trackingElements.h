// Element kernels of the tracking blocks: one thread per element of a flat array, at its global
// x index, in the caller's launch geometry.
#pragma once

#include <cstdint>

#include "gpu/runtime.h"

__device__ inline uint32_t elementIndex() { return blockIdx.x * blockDim.x + threadIdx.x; }
