// Conventions every stage wrapper of the depth engine follows.
//
// A stage wrapper is a free function returning nothing; when it needs the context it takes the
// StereoDispGpu by const reference first. Arguments ending in PitchBytes are byte pitches, those
// ending in Pitch are element strides; kernels always receive element strides (bytes / 4 for
// float, 32-bit and 4 x 8-bit planes, bytes / 8 for 64-bit planes, bytes for 8-bit planes).
// Each kernel is launched with GPU_LAUNCH on the default stream; nothing tests the launch and
// nothing synchronises (but the end of a texture over a caller's plane and the eviction of a view
// from a context's full cache, PlaneTexture below), so errors surface through cudaGetLastError or
// the next synchronising copy.
// No stage allocates device memory; private scratch comes from the context's planes.
//
// Every wrapper is part of libfennick's interface: an exported symbol with C++ linkage, which
// host programs that run stages of their own declare and link by its mangled name (the parameter
// types), although the family headers are not installed. So a wrapper keeps its parameter list,
// in order, types and meaning; a stage that needs another argument is a new function beside it.
//
// Geometry:
//  - 2-D kernels: one thread per pixel, blocks of 32 x 8, grid2D(width, height[, 2]) where a grid
//    depth of 2 serves a pair (z = 0 left, z = 1 right).
//  - Line kernels: one line per block; rows with 128 threads (grid 1 x rows), columns as rows of a
//    transposed copy with 64 threads (grid 1 x columns). Dynamic shared memory is
//    lineSharedBytes<threads>(length, K) for K bytes kept per pixel; the kernel receives
//    alignUp32(length) as widthSmem.
//  - Textures are texture objects over one pitched plane (PlaneTexture): unnormalised
//    coordinates, clamp addressing; kernels read texel (x, y) at (x + 0.5, y + 0.5). A texture
//    object outlives every kernel that reads it: those over the context's buffers belong to the
//    context.
#pragma once

#include <cstddef>
#include <cstdint>

#include "gpu/runtime.h"
#include "kq_depthtextures.h"

// Integer ceiling of a / b, for grid sizes.
__host__ __device__ inline uint32_t divUp(uint32_t a, uint32_t b) { return (a + b - 1) / b; }

// x rounded up to a multiple of 32.
__host__ __device__ inline uint32_t alignUp32(uint32_t x) { return (x + 31u) & ~31u; }

constexpr uint32_t kBlock2DX = 32;
constexpr uint32_t kBlock2DY = 8;
constexpr uint32_t kLineThreadsRows = 128;
constexpr uint32_t kLineThreadsColumns = 64;
// The largest number of bytes a line kernel keeps per pixel.
constexpr uint32_t kMaxLineBytesPerPixel = 12;
// Shared memory a block may use without opting in, on every supported device.
constexpr uint32_t kMaxSharedBytesPerBlock = 48 * 1024;

// Bytes after the line in a line kernel's dynamic shared memory: the block scan's working storage.
template <uint32_t kThreads>
constexpr uint32_t lineScanBytes()
{
    static_assert(kThreads == kLineThreadsRows || kThreads == kLineThreadsColumns,
                  "line kernels run 128 threads on rows and 64 on columns");
    return kThreads == kLineThreadsRows ? 836u : 452u;
}

// Dynamic shared memory of a line kernel of kThreads threads over a line of `length` pixels
// keeping `bytesPerPixel` bytes per pixel.
template <uint32_t kThreads>
constexpr size_t lineSharedBytes(uint32_t length, uint32_t bytesPerPixel)
{
    return size_t(alignUp32(length)) * bytesPerPixel + lineScanBytes<kThreads>();
}

inline dim3 block2D() { return dim3(kBlock2DX, kBlock2DY, 1); }

inline dim3 grid2D(uint32_t width, uint32_t height, uint32_t depth = 1)
{
    return dim3(divUp(width, kBlock2DX), divUp(height, kBlock2DY), depth);
}

// The texture of one pitched 2-D plane of width x height texels for the launches of a wrapper,
// with unnormalised coordinates and clamp addressing in x and y; point sampling and element
// reads unless asked otherwise. Planes of uint8_t, uchar4, float and int32_t elements are the
// kinds in use. Over a context's buffers it is the context's texture object
// (contextPlaneTexture), pinned in the context's cache for the wrapper's lifetime; over any other
// memory (a caller's planes, or a view that finds every cached one pinned) it is made for the
// wrapper and, when it goes out of scope, destroyed after the device has finished the launches
// that read it.
// When creation fails the object is empty (false) and the CUDA error is left for
// cudaGetLastError; wrappers then skip their launch.
class PlaneTexture {
public:
    template <typename T>
    PlaneTexture(const T* plane, uint32_t width, uint32_t height, size_t pitchBytes,
                 cudaTextureFilterMode filter = cudaFilterModePoint,
                 cudaTextureReadMode read = cudaReadModeElementType)
    {
        const cudaChannelFormatDesc format = cudaCreateChannelDesc<T>();
        object_ =
            contextPlaneTexture(plane, format, width, height, pitchBytes, filter, read, &pin_);
        if (!pin_.owned)
            object_ =
                createPlaneTextureObject(plane, format, width, height, pitchBytes, filter, read);
    }
    ~PlaneTexture()
    {
        if (pin_.owned) {
            unpinContextPlaneTexture(pin_);
            return;
        }
        if (object_ == 0) return;
        cudaDeviceSynchronize();
        cudaDestroyTextureObject(object_);
    }
    PlaneTexture(const PlaneTexture&) = delete;
    PlaneTexture& operator=(const PlaneTexture&) = delete;

    explicit operator bool() const { return object_ != 0; }
    cudaTextureObject_t get() const { return object_; }

private:
    cudaTextureObject_t object_ = 0;
    ContextTexturePin pin_;
};
