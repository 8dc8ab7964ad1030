// The one header that GPU code (.cu files) and its host wrappers include.
//
// Built by nvcc it brings in the CUDA toolkit's runtime and driver API; built as C++ it brings
// in the project's CPU device, which offers the same names and semantics. Kernel code is written
// once, in CUDA C++, with two project macros where the languages differ:
//
//   GPU_LAUNCH(kernel, grid, block, sharedBytes, stream)(args...);
//       launches a kernel (kernel<<<grid, block, sharedBytes, stream>>>(args...) under nvcc).
//   GPU_DYNAMIC_SHARED(type, name);
//       declares the block's dynamic shared memory as `type* name` / `extern __shared__ type
//       name[]`.
#pragma once

#if defined(__CUDACC__)
#include <cuda.h>
#include <cuda_runtime.h>
#define GPU_LAUNCH(kernel, grid, block, sharedBytes, stream) \
    kernel<<<grid, block, sharedBytes, stream>>>
#define GPU_DYNAMIC_SHARED(type, name) extern __shared__ type name[]
#define GPU_CPU_DEVICE 0
#else
#include "gpu/cpu_device.h"
#define GPU_CPU_DEVICE 1
#endif
