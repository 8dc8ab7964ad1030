// Texture objects over the buffers of depth contexts.
//
// Each enabled context keeps a table: the byte ranges of its 19 buffers, the CUDA context that
// owns them with that context's id, and a bounded cache of the views its stages read (plane,
// format, size, pitch, sampling). The rules:
// - A view over a context's buffers belongs to the context. It is made on first use and
//   destroyed by releaseDepthContext, once the device is idle.
// - A stage finds the table by the address of its plane, among the contexts of its thread's
//   current CUDA context only. That context is told by its id (cuCtxGetId) as well as its handle:
//   a reset primary context keeps its handle.
// - A context holds at most kMaxContextTextureViews views. When the cache is full, a new view
//   takes the place of the least recently used one that no wrapper holds (pins); that one is
//   destroyed after a wait for the device.
// - A plane outside the context's buffers (a caller's own, or any view while every cached one is
//   pinned) gets a texture of the wrapper's own, destroyed after a wait at its end (PlaneTexture,
//   Modules/Utils/kq_stage.h). So no kernel reads a destroyed texture object.
// - A context that was reset or destroyed took its buffers and texture objects with it: its
//   table is dropped and nothing of it is destroyed or freed again.
// One lock guards the tables and their caches. It is never held across a launch or a wait for
// the device.
#pragma once

#include <cstddef>
#include <cstdint>

#include "fennick.h"
#include "gpu/runtime.h"

// The most views a context keeps: a frame reads 17 (Dragon) to 26 (Flash, regression).
constexpr size_t kMaxContextTextureViews = 128;

// One device buffer of a context: bytes [begin, end).
struct DeviceRange {
    uintptr_t begin, end;
};

// Creates the table of ctx over `count` buffers owned by the CUDA context `owner`, whose id
// (cuCtxGetId) is `ownerId`. false (and no table) when the host memory for it could not be had.
bool keepContextTextures(StereoDispGpu& ctx, CUcontext owner, unsigned long long ownerId,
                         const DeviceRange* ranges, size_t count);

// Drops the table of ctx and tells whether its CUDA context is still alive: the calling thread's
// current one with the recorded id. A context reset or destroyed since took the buffers and the
// texture objects with it, even when its handle is current again (a primary context keeps its
// handle across a reset; a driver may hand a destroyed context's handle to a new one). With
// `destroy` set (the device being idle) a live table's texture objects are destroyed; otherwise
// they stay with the CUDA context that owns them (and go with it). false without a table.
bool dropContextTextures(StereoDispGpu& ctx, bool destroy);

// Whether the table of ctx belongs to the calling thread's current CUDA context, alive with the
// recorded id (false without a table).
bool contextTexturesCurrent(const StereoDispGpu& ctx);

// The number of views the table of ctx holds now (0 without a table).
size_t contextTextureViewCount(const StereoDispGpu& ctx);

struct TextureViewEntry;

// A view a wrapper reads through a context's texture object: `owned` when the plane lies in the
// buffers of an enabled context whose CUDA context (the same id) is current on the calling thread;
// `entry` is the cached view, which stays in the cache until unpinned.
struct ContextTexturePin {
    bool owned = false;
    TextureViewEntry* entry = nullptr;
};

// The texture object of a view of a plane inside the buffers of an enabled depth context whose
// CUDA context is the calling thread's current one, with the id recorded at its initialisation:
// made on the first request, then kept by the context until releaseDepthContext destroys it once
// the device is idle. A view that finds the cache full takes the place of the least recently used
// unpinned one, which is destroyed after a wait for the device. 0 and pin->owned false when no such
// context owns the plane, or when every cached view is pinned; 0 and pin->owned true when the
// creation failed (its CUDA error left for cudaGetLastError). A pinned view (pin->entry) is
// unpinned by unpinContextPlaneTexture.
cudaTextureObject_t contextPlaneTexture(const void* plane, const cudaChannelFormatDesc& format,
                                        uint32_t width, uint32_t height, size_t pitchBytes,
                                        cudaTextureFilterMode filter, cudaTextureReadMode read,
                                        ContextTexturePin* pin);

// Lets the cache evict the view again once the wrapper has issued the launches that read it.
void unpinContextPlaneTexture(const ContextTexturePin& pin);

// A texture object over one pitched 2-D plane (unnormalised coordinates, clamp addressing in x and
// y), or 0 with the CUDA error left for cudaGetLastError.
cudaTextureObject_t createPlaneTextureObject(const void* plane, const cudaChannelFormatDesc& format,
                                             uint32_t width, uint32_t height, size_t pitchBytes,
                                             cudaTextureFilterMode filter,
                                             cudaTextureReadMode read);
