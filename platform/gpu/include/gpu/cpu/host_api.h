// The host API of the CPU device: the subset of the CUDA runtime and driver API that the
// project uses, with CUDA's names, status codes and semantics. Every failing runtime call also
// becomes the calling thread's last error (cudaGetLastError).
#pragma once

#ifndef KQGPU_RUNTIME_H
#error "gpu/cpu/host_api.h is part of the CPU device: include gpu/runtime.h instead"
#endif

#include <cstddef>

#include "gpu/cpu/types.h"

// The generation of CUDA's API that the declarations below follow (CUDA 13's device properties,
// texture objects and four-argument cuCtxCreate). The three-argument cuCtxCreate of CUDA 12 and
// earlier is declared too, so that host programs written for either compile.
#define CUDA_VERSION 13000

extern "C" {

// ---- Devices, versions, errors --------------------------------------------------------------

cudaError_t cudaGetDeviceCount(int* count);
cudaError_t cudaGetDevice(int* device);
cudaError_t cudaSetDevice(int device);
cudaError_t cudaGetDeviceProperties(cudaDeviceProp* prop, int device);
cudaError_t cudaDeviceGetAttribute(int* value, cudaDeviceAttr attr, int device);
// Frees every allocation, texture object and stream of the device, resets its last errors.
cudaError_t cudaDeviceReset(void);
cudaError_t cudaDeviceSynchronize(void);
cudaError_t cudaRuntimeGetVersion(int* runtimeVersion);
cudaError_t cudaDriverGetVersion(int* driverVersion);
cudaError_t cudaGetLastError(void);
cudaError_t cudaPeekAtLastError(void);
const char* cudaGetErrorString(cudaError_t error);
const char* cudaGetErrorName(cudaError_t error);
cudaError_t cudaMemGetInfo(size_t* free, size_t* total);

// ---- Memory ---------------------------------------------------------------------------------

// New allocations are filled with a garbage pattern; pitched rows are padded (pitch >= width,
// a multiple of 512 bytes, at least 512 bytes of padding).
cudaError_t cudaMalloc(void** devPtr, size_t size);
cudaError_t cudaMallocPitch(void** devPtr, size_t* pitch, size_t width, size_t height);
cudaError_t cudaFree(void* devPtr);
cudaError_t cudaMallocHost(void** ptr, size_t size);
cudaError_t cudaFreeHost(void* ptr);
cudaError_t cudaMemcpy(void* dst, const void* src, size_t count, cudaMemcpyKind kind);
cudaError_t cudaMemcpyAsync(void* dst, const void* src, size_t count, cudaMemcpyKind kind,
                            cudaStream_t stream);
cudaError_t cudaMemcpy2D(void* dst, size_t dpitch, const void* src, size_t spitch, size_t width,
                         size_t height, cudaMemcpyKind kind);
cudaError_t cudaMemcpy2DAsync(void* dst, size_t dpitch, const void* src, size_t spitch,
                              size_t width, size_t height, cudaMemcpyKind kind,
                              cudaStream_t stream);
cudaError_t cudaMemset(void* devPtr, int value, size_t count);
cudaError_t cudaMemsetAsync(void* devPtr, int value, size_t count, cudaStream_t stream);
cudaError_t cudaMemset2D(void* devPtr, size_t pitch, int value, size_t width, size_t height);
cudaError_t cudaMemset2DAsync(void* devPtr, size_t pitch, int value, size_t width, size_t height,
                              cudaStream_t stream);
// Symbol copies: `symbol` is the address of a __constant__ or __device__ variable of
// `symbolSize` bytes (the templates below pass it).
cudaError_t kqgpuMemcpyToSymbol(void* symbol, size_t symbolSize, const void* src, size_t count,
                                size_t offset, cudaMemcpyKind kind);
cudaError_t kqgpuMemcpyToSymbolAsync(void* symbol, size_t symbolSize, const void* src, size_t count,
                                     size_t offset, cudaMemcpyKind kind, cudaStream_t stream);
cudaError_t kqgpuMemcpyFromSymbol(void* dst, const void* symbol, size_t symbolSize, size_t count,
                                  size_t offset, cudaMemcpyKind kind);

// ---- Streams and events ------------------------------------------------------------------
// By default every call completes before it returns, so work runs in issue order and every event
// is complete; the asynchronous mode (gpu/cpu_device_control.h) queues work as a GPU does.

cudaError_t cudaStreamCreate(cudaStream_t* stream);
cudaError_t cudaStreamCreateWithFlags(cudaStream_t* stream, unsigned int flags);
cudaError_t cudaStreamDestroy(cudaStream_t stream);
cudaError_t cudaStreamSynchronize(cudaStream_t stream);
// cudaSuccess when the stream's work is complete, else cudaErrorNotReady (not a last error).
cudaError_t cudaStreamQuery(cudaStream_t stream);
// Orders the work issued to `stream` after this call behind the work that `event` captured.
cudaError_t cudaStreamWaitEvent(cudaStream_t stream, cudaEvent_t event, unsigned int flags);

cudaError_t cudaEventCreate(cudaEvent_t* event);
cudaError_t cudaEventCreateWithFlags(cudaEvent_t* event, unsigned int flags);
// Captures the work issued to `stream` so far, replacing what an earlier record captured.
cudaError_t cudaEventRecord(cudaEvent_t event, cudaStream_t stream);
// cudaSuccess when the captured work is complete (or the event was never recorded), else
// cudaErrorNotReady (not a last error).
cudaError_t cudaEventQuery(cudaEvent_t event);
cudaError_t cudaEventSynchronize(cudaEvent_t event);
// Legal with captured work pending: that work still runs.
cudaError_t cudaEventDestroy(cudaEvent_t event);

// ---- Textures -------------------------------------------------------------------------------

cudaChannelFormatDesc cudaCreateChannelDesc(int x, int y, int z, int w, cudaChannelFormatKind f);
cudaError_t cudaCreateTextureObject(cudaTextureObject_t* texObject, const cudaResourceDesc* resDesc,
                                    const cudaTextureDesc* texDesc,
                                    const cudaResourceViewDesc* viewDesc);
cudaError_t cudaDestroyTextureObject(cudaTextureObject_t texObject);

// ---- Driver API: contexts, current per OS thread --------------------------------------------

CUresult cuInit(unsigned int flags);
CUresult cuDriverGetVersion(int* driverVersion);
CUresult cuDeviceGetCount(int* count);
CUresult cuDeviceGet(CUdevice* device, int ordinal);
CUresult cuCtxCreate(CUcontext* pctx, CUctxCreateParams* params, unsigned int flags, CUdevice dev);
CUresult cuCtxDestroy(CUcontext ctx);
CUresult cuCtxGetCurrent(CUcontext* pctx);
CUresult cuCtxGetId(CUcontext ctx, unsigned long long* ctxId);
CUresult cuCtxSetCurrent(CUcontext ctx);
CUresult cuCtxPushCurrent(CUcontext ctx);
CUresult cuCtxPopCurrent(CUcontext* pctx);
CUresult cuCtxSynchronize(void);
CUresult cuGetErrorString(CUresult error, const char** str);
CUresult cuGetErrorName(CUresult error, const char** str);

}  // extern "C"

// cuCtxCreate as CUDA 12 and earlier declare it, without creation parameters.
inline CUresult cuCtxCreate(CUcontext* pctx, unsigned int flags, CUdevice dev)
{
    return cuCtxCreate(pctx, nullptr, flags, dev);
}

template <class T>
inline cudaError_t cudaMalloc(T** devPtr, size_t size)
{
    return cudaMalloc(reinterpret_cast<void**>(devPtr), size);
}
template <class T>
inline cudaError_t cudaMallocPitch(T** devPtr, size_t* pitch, size_t width, size_t height)
{
    return cudaMallocPitch(reinterpret_cast<void**>(devPtr), pitch, width, height);
}
template <class T>
inline cudaError_t cudaMallocHost(T** ptr, size_t size)
{
    return cudaMallocHost(reinterpret_cast<void**>(ptr), size);
}
template <class T>
inline cudaError_t cudaMemcpyToSymbol(const T& symbol, const void* src, size_t count,
                                      size_t offset = 0,
                                      cudaMemcpyKind kind = cudaMemcpyHostToDevice)
{
    return kqgpuMemcpyToSymbol(const_cast<void*>(static_cast<const void*>(&symbol)), sizeof(T), src,
                               count, offset, kind);
}
template <class T>
inline cudaError_t cudaMemcpyToSymbolAsync(const T& symbol, const void* src, size_t count,
                                           size_t offset = 0,
                                           cudaMemcpyKind kind = cudaMemcpyHostToDevice,
                                           cudaStream_t stream = 0)
{
    return kqgpuMemcpyToSymbolAsync(const_cast<void*>(static_cast<const void*>(&symbol)), sizeof(T),
                                    src, count, offset, kind, stream);
}
template <class T>
inline cudaError_t cudaMemcpyFromSymbol(void* dst, const T& symbol, size_t count, size_t offset = 0,
                                        cudaMemcpyKind kind = cudaMemcpyDeviceToHost)
{
    return kqgpuMemcpyFromSymbol(dst, static_cast<const void*>(&symbol), sizeof(T), count, offset,
                                 kind);
}

namespace kqgpu {
template <class T>
struct ChannelOf;
#define KQGPU_CHANNEL(T, n, bits, kind)                                                  \
    template <>                                                                          \
    struct ChannelOf<T> {                                                                \
        static cudaChannelFormatDesc desc()                                              \
        {                                                                                \
            return cudaCreateChannelDesc(bits, n > 1 ? bits : 0, n > 2 ? bits : 0,       \
                                         n > 3 ? bits : 0, cudaChannelFormatKind##kind); \
        }                                                                                \
    };
KQGPU_CHANNEL(unsigned char, 1, 8, Unsigned)
KQGPU_CHANNEL(uchar1, 1, 8, Unsigned)
KQGPU_CHANNEL(uchar2, 2, 8, Unsigned)
KQGPU_CHANNEL(uchar4, 4, 8, Unsigned)
KQGPU_CHANNEL(signed char, 1, 8, Signed)
KQGPU_CHANNEL(char, 1, 8, Signed)
KQGPU_CHANNEL(char4, 4, 8, Signed)
KQGPU_CHANNEL(unsigned short, 1, 16, Unsigned)
KQGPU_CHANNEL(short, 1, 16, Signed)
KQGPU_CHANNEL(int, 1, 32, Signed)
KQGPU_CHANNEL(int2, 2, 32, Signed)
KQGPU_CHANNEL(int4, 4, 32, Signed)
KQGPU_CHANNEL(unsigned int, 1, 32, Unsigned)
KQGPU_CHANNEL(uint2, 2, 32, Unsigned)
KQGPU_CHANNEL(uint4, 4, 32, Unsigned)
KQGPU_CHANNEL(float, 1, 32, Float)
KQGPU_CHANNEL(float1, 1, 32, Float)
KQGPU_CHANNEL(float2, 2, 32, Float)
KQGPU_CHANNEL(float4, 4, 32, Float)
#undef KQGPU_CHANNEL
}  // namespace kqgpu

template <class T>
inline cudaChannelFormatDesc cudaCreateChannelDesc()
{
    return kqgpu::ChannelOf<T>::desc();
}
