// Texture objects: validation of the resource and texture descriptors, and their lifetime.
#include <cstring>
#include <map>

#include "gpu/cpu_device_control.h"
#include "state.h"

namespace kqgpu {
namespace {

// live maps each heap-allocated texture state to the context that was current when it was created.
// created only ever grows, so created minus the live count gives the number of textures destroyed
// so far.
struct TextureRegistry {
    std::mutex mutex;
    std::map<TextureState*, CUcontext> live;  // each with its owning context
    unsigned long long created = 0;
};

TextureRegistry& textures()
{
    // The registry is allocated once and never deleted, so no destructor runs for it at exit.
    static TextureRegistry* r = new TextureRegistry;
    return *r;
}

// Channels and bytes per channel of a format: all used channels of one size, 1, 2 or 4 of them.
bool channelLayout(const cudaChannelFormatDesc& d, int* channels, int* bytes)
{
    // n counts the leading channels with nonzero size. A used channel after an unused one is
    // rejected, so {8, 0, 8, 0} fails. Three channels are rejected too. Example: {16, 16, 0, 0}
    // with unsigned kind gives 2 channels of 2 bytes each.
    const int bits[4] = {d.x, d.y, d.z, d.w};
    int n = 0;
    while (n < 4 && bits[n] != 0) ++n;
    for (int i = n; i < 4; ++i)
        if (bits[i] != 0) return false;
    if (n == 0 || n == 3) return false;
    for (int i = 1; i < n; ++i)
        if (bits[i] != bits[0]) return false;
    if (bits[0] != 8 && bits[0] != 16 && bits[0] != 32) return false;
    // Float channels must be 32 bits. Integer channels may be 8, 16 or 32 bits.
    if (d.f == cudaChannelFormatKindFloat && bits[0] != 32) return false;
    if (d.f != cudaChannelFormatKindFloat && d.f != cudaChannelFormatKindSigned &&
        d.f != cudaChannelFormatKindUnsigned)
        return false;
    *channels = n;
    *bytes = bits[0] / 8;
    return true;
}

}  // namespace

bool textureMemory(const void* texture, uintptr_t* begin, uintptr_t* end)
{
    TextureRegistry& r = textures();
    std::lock_guard<std::mutex> lock(r.mutex);
    // The handle is looked up as a key only, so an unknown pointer returns false without being
    // dereferenced.
    auto it = r.live.find(static_cast<TextureState*>(const_cast<void*>(texture)));
    if (it == r.live.end()) return false;
    const TextureState& t = *it->first;
    *begin = reinterpret_cast<uintptr_t>(t.base);
    *end = *begin + t.pitch * (t.height - 1) + size_t(t.width) * t.channels * t.channelBytes;
    return true;
}

namespace control {

size_t liveTextureCount()
{
    TextureRegistry& r = textures();
    std::lock_guard<std::mutex> lock(r.mutex);
    return r.live.size();
}

unsigned long long createdTextureCount()
{
    TextureRegistry& r = textures();
    std::lock_guard<std::mutex> lock(r.mutex);
    return r.created;
}

}  // namespace control

void destroyTexturesOf(CUcontext owner)
{
    TextureRegistry& r = textures();
    std::lock_guard<std::mutex> lock(r.mutex);
    for (auto it = r.live.begin(); it != r.live.end();) {
        if (it->second != owner) {
            ++it;
            continue;
        }
        delete it->first;
        it = r.live.erase(it);
    }
}

}  // namespace kqgpu

using kqgpu::setError;

extern "C" {

cudaChannelFormatDesc cudaCreateChannelDesc(int x, int y, int z, int w, cudaChannelFormatKind f)
{
    return cudaChannelFormatDesc{x, y, z, w, f};
}

cudaError_t cudaCreateTextureObject(cudaTextureObject_t* texObject, const cudaResourceDesc* resDesc,
                                    const cudaTextureDesc* texDesc,
                                    const cudaResourceViewDesc* viewDesc)
{
    if (cudaError_t e = kqgpu::enterContext()) return e;
    // A resource view descriptor is rejected, even one that describes nothing.
    if (texObject == nullptr || resDesc == nullptr || texDesc == nullptr || viewDesc != nullptr)
        return setError(cudaErrorInvalidValue);
    kqgpu::TextureState t{};
    size_t width, height, pitch;
    const void* devPtr;
    cudaChannelFormatDesc format;
    if (resDesc->resType == cudaResourceTypePitch2D) {
        devPtr = resDesc->res.pitch2D.devPtr;
        format = resDesc->res.pitch2D.desc;
        width = resDesc->res.pitch2D.width;
        height = resDesc->res.pitch2D.height;
        pitch = resDesc->res.pitch2D.pitchInBytes;
    } else if (resDesc->resType == cudaResourceTypeLinear) {
        devPtr = resDesc->res.linear.devPtr;
        format = resDesc->res.linear.desc;
        // A linear resource is treated as a single row whose pitch is its size in bytes. Its width
        // is set only once the texel size is known.
        height = 1;
        pitch = resDesc->res.linear.sizeInBytes;
        width = 0;
    } else {
        return setError(cudaErrorInvalidValue);
    }
    if (!kqgpu::channelLayout(format, &t.channels, &t.channelBytes))
        return setError(cudaErrorInvalidChannelDescriptor);
    const size_t texelBytes = static_cast<size_t>(t.channels) * t.channelBytes;
    // Width in texels rounds down. Example: 1000 bytes of float4 texels (16 bytes each) gives
    // width 62, and the last 8 bytes are never read.
    if (resDesc->resType == cudaResourceTypeLinear) width = pitch / texelBytes;
    size_t alignment, pitchAlignment;
    int maxWidth, maxHeight;
    {
        // The limits are copied under configMutex because tests can change the device properties
        // while this runs.
        std::lock_guard<std::mutex> lock(kqgpu::configMutex());
        const cudaDeviceProp& p = kqgpu::config().props;
        alignment = p.textureAlignment;
        pitchAlignment = p.texturePitchAlignment;
        maxWidth = resDesc->resType == cudaResourceTypeLinear ? (1 << 27) : p.maxTexture2DLinear[0];
        maxHeight = p.maxTexture2DLinear[1];
    }
    // As on the GPU: an aligned device pointer, an aligned pitch that holds a row.
    if (devPtr == nullptr || width == 0 || height == 0 || width > static_cast<size_t>(maxWidth) ||
        height > static_cast<size_t>(maxHeight))
        return setError(cudaErrorInvalidValue);
    // An alignment of 0 in the configuration turns this check off.
    if (alignment != 0 && reinterpret_cast<uintptr_t>(devPtr) % alignment != 0)
        return setError(cudaErrorInvalidValue);
    // The pitch must hold a whole row and be a multiple of the pitch alignment. Example: 100
    // texels of 4 bytes with alignment 32: a pitch of 400 fails (400 % 32 = 16), and 416 passes.
    if (resDesc->resType == cudaResourceTypePitch2D &&
        (pitch < width * texelBytes || (pitchAlignment != 0 && pitch % pitchAlignment != 0)))
        return setError(cudaErrorInvalidValue);
    kqgpu::Allocation a;
    // The whole range the texture reads, up to the end of its last row's data, must lie inside one
    // known allocation.
    if (!kqgpu::findAllocation(devPtr, pitch * (height - 1) + width * texelBytes, &a))
        return setError(cudaErrorInvalidValue);
    // Linear filtering needs float results, which come from float channels or from normalized
    // reads.
    const bool floatResult =
        format.f == cudaChannelFormatKindFloat || texDesc->readMode == cudaReadModeNormalizedFloat;
    if (texDesc->filterMode == cudaFilterModeLinear && !floatResult)
        return setError(cudaErrorInvalidFilterSetting);
    // Normalized reads are allowed only on 8- and 16-bit integer channels.
    if (texDesc->readMode == cudaReadModeNormalizedFloat &&
        (format.f == cudaChannelFormatKindFloat || t.channelBytes == 4))
        return setError(cudaErrorInvalidNormSetting);
    t.base = static_cast<const unsigned char*>(devPtr);
    t.pitch = pitch;
    t.width = static_cast<int>(width);
    t.height = static_cast<int>(height);
    t.kind = format.f;
    t.address[0] = texDesc->addressMode[0];
    t.address[1] = texDesc->addressMode[1];
    t.linear = texDesc->filterMode == cudaFilterModeLinear;
    t.normalizedRead = texDesc->readMode == cudaReadModeNormalizedFloat;
    t.normalizedCoords = texDesc->normalizedCoords != 0;
    std::memcpy(t.border, texDesc->borderColor, sizeof t.border);
    // The state is copied to the heap, and its address becomes the handle.
    auto* state = new kqgpu::TextureState(t);
    kqgpu::TextureRegistry& r = kqgpu::textures();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.live.emplace(state, kqgpu::currentContext());
    ++r.created;
    *texObject = static_cast<cudaTextureObject_t>(reinterpret_cast<uintptr_t>(state));
    return cudaSuccess;
}

cudaError_t cudaDestroyTextureObject(cudaTextureObject_t texObject)
{
    if (cudaError_t e = kqgpu::enterContext()) return e;
    auto* state = reinterpret_cast<kqgpu::TextureState*>(static_cast<uintptr_t>(texObject));
    // In the asynchronous mode the check runs before the registry lock is taken. A texture still
    // in use by queued work is destroyed anyway, and the call then returns cudaErrorIllegalState.
    const bool unused = texObject == 0 || !kqgpu::asyncMode() ||
                        kqgpu::textureUnused(state, "cudaDestroyTextureObject");
    kqgpu::TextureRegistry& r = kqgpu::textures();
    std::lock_guard<std::mutex> lock(r.mutex);
    // A zero handle names no texture, and destroying it succeeds without doing anything.
    if (texObject == 0) return cudaSuccess;
    // An unknown handle, or one already destroyed, is refused before anything is deleted.
    if (r.live.erase(state) == 0) return setError(cudaErrorInvalidValue);
    delete state;
    return unused ? cudaSuccess : setError(cudaErrorIllegalState);
}

}  // extern "C"
