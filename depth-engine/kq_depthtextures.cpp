// The texture tables of the enabled depth contexts and the views they cache.
#include "kq_depthtextures.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <unordered_map>
#include <vector>

namespace {

// One view of a plane that a stage reads through a texture.
struct TextureView {
    const void* plane;
    cudaChannelFormatDesc format;
    uint32_t width, height;
    size_t pitchBytes;
    cudaTextureFilterMode filter;
    cudaTextureReadMode read;

    bool operator==(const TextureView& o) const
    {
        return plane == o.plane && format.x == o.format.x && format.y == o.format.y &&
               format.z == o.format.z && format.w == o.format.w && format.f == o.format.f &&
               width == o.width && height == o.height && pitchBytes == o.pitchBytes &&
               filter == o.filter && read == o.read;
    }
};

struct TextureViewHash {
    size_t operator()(const TextureView& v) const
    {
        size_t h = std::hash<const void*>()(v.plane);
        const auto mix = [&h](size_t x) { h ^= x + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2); };
        mix(size_t(v.format.x) | size_t(v.format.y) << 8 | size_t(v.format.z) << 16 |
            size_t(v.format.w) << 24 | size_t(v.format.f) << 32);
        mix(size_t(v.width) << 32 | v.height);
        mix(v.pitchBytes);
        mix(size_t(v.filter) << 8 | size_t(v.read));
        return h;
    }
};

}  // namespace

struct TextureViewEntry {
    cudaTextureObject_t object;
    unsigned long long lastUse;
    int pins;
};

// The table of one context: its buffers, their CUDA context and the views made over them.
struct DepthTextures {
    CUcontext owner;
    // The id of the owner when the buffers were allocated: a reset or a destruction of the context
    // ends it, and with it the buffers and texture objects, even when `owner` is current again.
    unsigned long long ownerId;
    std::vector<DeviceRange> buffers;
    std::unordered_map<TextureView, TextureViewEntry, TextureViewHash> views;
    unsigned long long uses = 0;

    bool owns(const void* p) const
    {
        const uintptr_t a = reinterpret_cast<uintptr_t>(p);
        return std::any_of(buffers.begin(), buffers.end(),
                           [&](const DeviceRange& r) { return a >= r.begin && a < r.end; });
    }
    bool ownedBy(CUcontext ctx, unsigned long long id) const
    {
        return owner == ctx && ownerId == id;
    }
};

namespace {

// The library's one lock: the tables of the enabled contexts and everything in them.
struct TextureRegistry {
    std::mutex mutex;
    std::vector<DepthTextures*> tables;
};

TextureRegistry& textureRegistry()
{
    static TextureRegistry registry;
    return registry;
}

// The current CUDA context of the calling thread and its id; false when there is none alive.
bool currentContext(CUcontext* ctx, unsigned long long* id)
{
    *ctx = nullptr;
    return cuCtxGetCurrent(ctx) == CUDA_SUCCESS && *ctx != nullptr &&
           cuCtxGetId(*ctx, id) == CUDA_SUCCESS;
}

// The table that owns `plane` among those of the live CUDA context `current`. A dead context's
// table (its context destroyed, or reset with the handle kept) may still claim addresses that a
// later allocation reuses; live allocations never overlap, so at most one live table owns a plane.
// Called locked.
DepthTextures* tableOwning(const TextureRegistry& r, const void* plane, CUcontext current,
                           unsigned long long currentId)
{
    for (DepthTextures* t : r.tables)
        if (t->ownedBy(current, currentId) && t->owns(plane)) return t;
    return nullptr;
}

// Takes the least recently used unpinned view out of a full table; 0 when every view is pinned.
// Called locked.
cudaTextureObject_t evictOne(DepthTextures& t)
{
    auto victim = t.views.end();
    for (auto it = t.views.begin(); it != t.views.end(); ++it)
        if (it->second.pins == 0 &&
            (victim == t.views.end() || it->second.lastUse < victim->second.lastUse))
            victim = it;
    if (victim == t.views.end()) return 0;
    const cudaTextureObject_t object = victim->second.object;
    t.views.erase(victim);
    return object;
}

}  // namespace

bool keepContextTextures(StereoDispGpu& ctx, CUcontext owner, unsigned long long ownerId,
                         const DeviceRange* ranges, size_t count)
{
    try {
        auto table = std::make_unique<DepthTextures>();
        table->owner = owner;
        table->ownerId = ownerId;
        table->buffers.assign(ranges, ranges + count);
        table->views.reserve(kMaxContextTextureViews);
        TextureRegistry& r = textureRegistry();
        std::lock_guard<std::mutex> lock(r.mutex);
        r.tables.push_back(table.get());
        ctx._textures = table.release();
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

bool dropContextTextures(StereoDispGpu& ctx, bool destroy)
{
    CUcontext current = nullptr;
    unsigned long long currentId = 0;
    const bool contextAlive = currentContext(&current, &currentId);
    std::unique_ptr<DepthTextures> table;
    bool live = false;
    {
        TextureRegistry& r = textureRegistry();
        std::lock_guard<std::mutex> lock(r.mutex);
        table.reset(ctx._textures);
        ctx._textures = nullptr;
        if (!table) return false;
        live = contextAlive && table->ownedBy(current, currentId);
        r.tables.erase(std::remove(r.tables.begin(), r.tables.end(), table.get()), r.tables.end());
    }
    // Device calls stay outside the lock.
    if (destroy && live)
        for (const auto& entry : table->views) cudaDestroyTextureObject(entry.second.object);
    return live;
}

bool contextTexturesCurrent(const StereoDispGpu& ctx)
{
    CUcontext current = nullptr;
    unsigned long long currentId = 0;
    if (!currentContext(&current, &currentId)) return false;
    TextureRegistry& r = textureRegistry();
    std::lock_guard<std::mutex> lock(r.mutex);
    return ctx._textures && ctx._textures->ownedBy(current, currentId);
}

size_t contextTextureViewCount(const StereoDispGpu& ctx)
{
    TextureRegistry& r = textureRegistry();
    std::lock_guard<std::mutex> lock(r.mutex);
    return ctx._textures ? ctx._textures->views.size() : 0;
}

cudaTextureObject_t contextPlaneTexture(const void* plane, const cudaChannelFormatDesc& format,
                                        uint32_t width, uint32_t height, size_t pitchBytes,
                                        cudaTextureFilterMode filter, cudaTextureReadMode read,
                                        ContextTexturePin* pin)
{
    *pin = ContextTexturePin{};
    CUcontext current = nullptr;
    unsigned long long currentId = 0;
    if (!currentContext(&current, &currentId)) return 0;
    const TextureView view{plane, format, width, height, pitchBytes, filter, read};
    TextureRegistry& r = textureRegistry();
    cudaTextureObject_t evicted = 0;
    cudaTextureObject_t object = 0;
    {
        std::lock_guard<std::mutex> lock(r.mutex);
        DepthTextures* table = tableOwning(r, plane, current, currentId);
        if (!table) return 0;
        const auto found = table->views.find(view);
        if (found != table->views.end()) {
            found->second.lastUse = ++table->uses;
            ++found->second.pins;
            *pin = {true, &found->second};
            return found->second.object;
        }
        if (table->views.size() >= kMaxContextTextureViews) {
            evicted = evictOne(*table);
            // Every view is in use by a wrapper: this one is the wrapper's own.
            if (evicted == 0) return 0;
        }
        pin->owned = true;
        object = createPlaneTextureObject(plane, format, width, height, pitchBytes, filter, read);
        if (object != 0) {
            TextureViewEntry& entry = table->views[view];
            entry = {object, ++table->uses, 1};
            pin->entry = &entry;
        }
    }
    // Queued kernels may still read the evicted view.
    if (evicted != 0) {
        cudaDeviceSynchronize();
        cudaDestroyTextureObject(evicted);
    }
    return object;
}

void unpinContextPlaneTexture(const ContextTexturePin& pin)
{
    if (!pin.entry) return;
    TextureRegistry& r = textureRegistry();
    std::lock_guard<std::mutex> lock(r.mutex);
    --pin.entry->pins;
}

cudaTextureObject_t createPlaneTextureObject(const void* plane, const cudaChannelFormatDesc& format,
                                             uint32_t width, uint32_t height, size_t pitchBytes,
                                             cudaTextureFilterMode filter, cudaTextureReadMode read)
{
    cudaResourceDesc resource{};
    resource.resType = cudaResourceTypePitch2D;
    resource.res.pitch2D.devPtr = const_cast<void*>(plane);
    resource.res.pitch2D.desc = format;
    resource.res.pitch2D.width = width;
    resource.res.pitch2D.height = height;
    resource.res.pitch2D.pitchInBytes = pitchBytes;
    cudaTextureDesc sampling{};
    sampling.addressMode[0] = cudaAddressModeClamp;
    sampling.addressMode[1] = cudaAddressModeClamp;
    sampling.filterMode = filter;
    sampling.readMode = read;
    sampling.normalizedCoords = 0;
    cudaTextureObject_t object = 0;
    if (cudaCreateTextureObject(&object, &resource, &sampling, nullptr) != cudaSuccess) return 0;
    return object;
}
