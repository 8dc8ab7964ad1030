// The one header that GPU code (.cu files), its host wrappers and host programs include.
//
// In the CUDA build it brings in the CUDA toolkit's runtime and driver API; in the CPU build, the
// project's CPU device, which offers the same names and semantics. The build's backend is
// recorded in gpu/backend.h, so a host program compiled by any compiler gets the declarations of
// the libraries it links. Kernel code is written once, in CUDA C++, with two project macros where
// the languages differ:
//
//   GPU_LAUNCH(kernel, grid, block, sharedBytes, stream)(args...);
//       launches a kernel (kernel<<<grid, block, sharedBytes, stream>>>(args...) under nvcc).
//   GPU_DYNAMIC_SHARED(type, name);
//       declares the block's dynamic shared memory as `type* name` / `extern __shared__ type
//       name[]`.
// In the CUDA build both exist only in code that nvcc compiles. A third one declares, beside a
// struct that kernels take as a parameter, its device pointers and texture objects, which the
// CPU device's checked and asynchronous modes then see (nothing in the CUDA build):
//   GPU_DEVICE_POINTERS(Type, member, ...);
// and GPU_NO_DEVICE_POINTERS(Type); for a struct without them (required of a struct parameter
// that is aligned as a pointer).
#pragma once

#include "gpu/backend.h"

#if KQ_GPU_BACKEND_CUDA
#include <cuda.h>
#include <cuda_runtime.h>
#if defined(__CUDACC__)
#define GPU_LAUNCH(kernel, grid, block, sharedBytes, stream) \
    kernel<<<grid, block, sharedBytes, stream>>>
#define GPU_DYNAMIC_SHARED(type, name) extern __shared__ type name[]
#endif
#define GPU_DEVICE_POINTERS(...) static_assert(true, "")
#define GPU_NO_DEVICE_POINTERS(...) static_assert(true, "")
#define GPU_CPU_DEVICE 0
#else
#if defined(__CUDACC__)
#error "These libraries run on the CPU device: compile this file as C++, not with nvcc."
#endif
// The CPU device's headers are parts of this one: they refuse to be included before it.
#define KQGPU_RUNTIME_H 1
#include "gpu/cpu_device.h"
#define GPU_CPU_DEVICE 1
#endif

namespace kqgpu {

// Creates a driver context on `device` with the default flags and makes it current on the calling
// thread (cuCtxCreate). CUDA 13 gave cuCtxCreate a parameter for creation parameters (null: none)
// that CUDA 12 and earlier lack; this calls the form of the CUDA version compiled against.
inline CUresult createContext(CUcontext* context, CUdevice device)
{
#if CUDA_VERSION >= 13000
    return cuCtxCreate(context, nullptr, 0, device);
#else
    return cuCtxCreate(context, 0, device);
#endif
}

}  // namespace kqgpu
