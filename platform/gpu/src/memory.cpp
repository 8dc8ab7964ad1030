// Device memory of the CPU device: a registry of allocations, garbage-filled new allocations,
// padded pitched rows, fault injection, and validated copies and fills.
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "gpu/cpu_device_control.h"
#include "sanitizers.h"
#include "state.h"

namespace kqgpu {
namespace {

struct Registry {
    std::mutex mutex;
    std::map<uintptr_t, Allocation> byAddress;  // keyed by base address
    size_t bytes = 0;
    std::map<uintptr_t, size_t> pinned;  // cudaMallocHost's allocations: base, bytes
};

Registry& registry()
{
    static Registry* r = new Registry;
    return *r;
}

bool lookup(Registry& r, const void* p, size_t bytes, Allocation* out)
{
    const uintptr_t a = reinterpret_cast<uintptr_t>(p);
    auto it = r.byAddress.upper_bound(a);
    if (it == r.byAddress.begin()) return false;
    --it;
    const Allocation& alloc = it->second;
    const uintptr_t base = reinterpret_cast<uintptr_t>(alloc.base);
    // An empty range may sit at the very end of an allocation.
    if (a < base || a - base > alloc.bytes || bytes > alloc.bytes - (a - base)) return false;
    if (bytes == 0 && a - base == alloc.bytes && alloc.bytes != 0) return false;
    *out = alloc;
    return true;
}

bool allocationShouldFail()
{
    std::lock_guard<std::mutex> lock(configMutex());
    int& n = config().failAllocationIn;
    if (n < 0) return false;
    if (--n > 0) return false;
    n = -1;
    return true;
}

cudaError_t allocate(void** devPtr, size_t width, size_t pitch, size_t height, bool pitched)
{
    if (devPtr == nullptr) return setError(cudaErrorInvalidValue);
    *devPtr = nullptr;
    if (allocationShouldFail()) return setError(cudaErrorMemoryAllocation);
    const size_t bytes = pitch * height;
    if (bytes == 0) return cudaSuccess;
    if (height != 0 && bytes / height != pitch) return setError(cudaErrorMemoryAllocation);
    void* p = nullptr;
    if (bytes > SIZE_MAX - kTailBytes ||
        posix_memalign(&p, kPitchAlignment, bytes + kTailBytes) != 0 || p == nullptr)
        return setError(cudaErrorMemoryAllocation);
    Allocation a{currentContext(), static_cast<unsigned char*>(p), bytes, width, pitch, height,
                 pitched};
    // The tail after the allocation's end: what a read past the end finds.
    std::memset(p, kGarbageByte, bytes + kTailBytes);
#if KQGPU_ASAN
    ASAN_POISON_MEMORY_REGION(a.base + bytes, kTailBytes);
#endif
    if (pitched) {
        forEachSpan(
            a, 0, bytes, [](size_t, size_t) {},
            [&](size_t o, size_t n) { std::memset(a.base + o, kPaddingByte, n); });
        poisonPadding(a, true);
    }
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.byAddress[reinterpret_cast<uintptr_t>(p)] = a;
    r.bytes += bytes;
    *devPtr = p;
    return cudaSuccess;
}

void release(const Allocation& a)
{
    poisonPadding(a, false);
#if KQGPU_ASAN
    ASAN_UNPOISON_MEMORY_REGION(a.base + a.bytes, kTailBytes);
#endif
    std::free(a.base);
}

bool isDevice(const void* p)
{
    Allocation a;
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    return lookup(r, p, 0, &a);
}

// One side of a copy: a device range (with its allocation) or host memory.
struct Side {
    unsigned char* p;
    bool device;
    Allocation alloc;
};

// Checks that `p` is on the side that `device` says and that the device range lies inside one
// allocation; the range is pitch * (height - 1) + width bytes.
cudaError_t resolve(const void* p, bool device, size_t pitch, size_t width, size_t height,
                    Side* side)
{
    side->p = static_cast<unsigned char*>(const_cast<void*>(p));
    side->device = device;
    if (p == nullptr) return cudaErrorInvalidValue;
    const size_t span = height == 0 ? 0 : pitch * (height - 1) + width;
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    const bool found = lookup(r, p, span, &side->alloc);
    if (device) return found ? cudaSuccess : cudaErrorInvalidValue;
    // A host pointer must not be device memory (the copy's direction would be wrong).
    Allocation any;
    return lookup(r, p, 0, &any) ? cudaErrorInvalidValue : cudaSuccess;
}

cudaError_t sides(const void* dst, const void* src, cudaMemcpyKind kind, size_t dpitch,
                  size_t spitch, size_t width, size_t height, Side* d, Side* s)
{
    if (static_cast<unsigned>(kind) > cudaMemcpyDefault) return cudaErrorInvalidMemcpyDirection;
    bool dstDevice, srcDevice;
    if (kind == cudaMemcpyDefault) {
        dstDevice = isDevice(dst);
        srcDevice = isDevice(src);
    } else {
        dstDevice = kind == cudaMemcpyHostToDevice || kind == cudaMemcpyDeviceToDevice;
        srcDevice = kind == cudaMemcpyDeviceToHost || kind == cudaMemcpyDeviceToDevice;
    }
    if (cudaError_t e = resolve(dst, dstDevice, dpitch, width, height, d)) return e;
    return resolve(src, srcDevice, spitch, width, height, s);
}

// A 2-D access of a pitched allocation with a pitch other than its own may run into padding.
void checkPadding(const Side& side, size_t pitch, size_t width, size_t height, const char* what)
{
    if (!side.device || !side.alloc.pitched || !checkedMode()) return;
    const size_t offset = static_cast<size_t>(side.p - side.alloc.base);
    if (touchesPadding(side.alloc, offset, pitch, width, height))
        reportFault(std::string(what) + ": rows reach into the pitch padding (pitch " +
                    std::to_string(pitch) + ", allocation pitch " +
                    std::to_string(side.alloc.pitch) + ")");
}

// Linear copy: row data is copied; padding is neither read nor written (where the source has
// padding, the destination gets the padding pattern).
void copyLinear(const Side& d, const Side& s, size_t count)
{
    if (count == 0) return;
    if (d.device && d.alloc.pitched) {
        const size_t off = static_cast<size_t>(d.p - d.alloc.base);
        forEachSpan(
            d.alloc, off, count,
            [&](size_t o, size_t n) {
                const size_t rel = o - off;
                if (s.device && s.alloc.pitched) {
                    const Side sub{s.p + rel, true, s.alloc};
                    const Side dsub{d.alloc.base + o, false, d.alloc};
                    copyLinear(dsub, sub, n);
                } else {
                    std::memmove(d.alloc.base + o, s.p + rel, n);
                }
            },
            [](size_t, size_t) {});
        return;
    }
    if (s.device && s.alloc.pitched) {
        const size_t off = static_cast<size_t>(s.p - s.alloc.base);
        forEachSpan(
            s.alloc, off, count,
            [&](size_t o, size_t n) { std::memmove(d.p + (o - off), s.alloc.base + o, n); },
            [&](size_t o, size_t n) { std::memset(d.p + (o - off), kPaddingByte, n); });
        return;
    }
    std::memmove(d.p, s.p, count);
}

// Work on `stream` starts after the queued work it follows (asynchronous mode); that work's first
// error, if any, stops it.
cudaError_t orderOn(cudaStream_t stream)
{
    return asyncMode() ? synchronizeStream(stream, true) : cudaSuccess;
}

// True when [p, p + bytes) lies in page-locked host memory (cudaMallocHost).
bool pinned(const void* p, size_t bytes)
{
    const uintptr_t a = reinterpret_cast<uintptr_t>(p);
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    auto it = r.pinned.upper_bound(a);
    if (it == r.pinned.begin()) return false;
    --it;
    return a - it->first <= it->second && bytes <= it->second - (a - it->first);
}

// How a copy or fill runs in the asynchronous mode, as CUDA's runtime runs it: queued on its
// stream, staged (its pageable host source read now, the rest queued), or with the host waiting
// for the work it follows and for the copy itself.
enum class Placement { Queued, Staged, Waited };

// CUDA's placement of a copy: between device buffers it is queued (the host does not wait, even
// for cudaMemcpy); the synchronous forms wait for every other copy. An asynchronous copy from
// pageable host memory reads it at the call and is queued; one into pageable memory waits; one
// to or from page-locked memory is queued and reads or writes it when it runs. Copies between
// host buffers wait. `dspan` and `sspan` are the bytes the copy writes and reads.
Placement placementOf(const Side& d, size_t dspan, const Side& s, size_t sspan, bool asyncCall)
{
    if (d.device && s.device) return Placement::Queued;
    if (!asyncCall || (!d.device && !s.device)) return Placement::Waited;
    if (s.device) return pinned(d.p, dspan) ? Placement::Queued : Placement::Waited;
    return pinned(s.p, sspan) ? Placement::Queued : Placement::Staged;
}

// Runs `work(source)` with the copy's source: at once by default, else as `placement` says.
// `source` and `span` are the host or device bytes that the work reads.
template <class Work>
cudaError_t submit(cudaStream_t stream, Placement placement, const unsigned char* source,
                   size_t span, Work work)
{
    if (!asyncMode()) {
        work(source);
        return cudaSuccess;
    }
    switch (placement) {
        case Placement::Queued:
            enqueueWork(stream, [work, source] { work(source); });
            return cudaSuccess;
        case Placement::Staged: {
            auto staged = std::make_shared<std::vector<unsigned char>>(source, source + span);
            enqueueWork(stream, [work, staged] { work(staged->data()); });
            return cudaSuccess;
        }
        case Placement::Waited:
            break;
    }
    if (cudaError_t e = synchronizeStream(stream, true)) return e;
    work(source);
    return cudaSuccess;
}

}  // namespace

bool findAllocation(const void* p, size_t bytes, Allocation* out)
{
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    return lookup(r, p, bytes, out);
}

bool touchesPadding(const Allocation& a, size_t offset, size_t pitch, size_t width, size_t height)
{
    if (!a.pitched || width == 0) return false;
    for (size_t r = 0; r < height; ++r) {
        const size_t col = (offset + r * pitch) % a.pitch;
        if (col + width > a.width) return true;
    }
    return false;
}

void poisonPadding(const Allocation& a, bool poison)
{
#if KQGPU_ASAN
    if (!a.pitched) return;
    forEachSpan(
        a, 0, a.bytes, [](size_t, size_t) {},
        [&](size_t o, size_t n) {
            if (poison)
                ASAN_POISON_MEMORY_REGION(a.base + o, n);
            else
                ASAN_UNPOISON_MEMORY_REGION(a.base + o, n);
        });
#else
    (void)a;
    (void)poison;
#endif
}

void fillUnwritten(const Allocation& a, unsigned char padding, unsigned char tail)
{
#if KQGPU_ASAN
    // The sanitizer reports reads of the padding and the tail itself.
    (void)a;
    (void)padding;
    (void)tail;
#else
    if (a.pitched)
        forEachSpan(
            a, 0, a.bytes, [](size_t, size_t) {},
            [&](size_t o, size_t n) { std::memset(a.base + o, padding, n); });
    std::memset(a.base + a.bytes, tail, kTailBytes);
#endif
}

void freeAllocationsOf(CUcontext owner)
{
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    for (auto it = r.byAddress.begin(); it != r.byAddress.end();) {
        if (it->second.owner != owner) {
            ++it;
            continue;
        }
        release(it->second);
        r.bytes -= it->second.bytes;
        it = r.byAddress.erase(it);
    }
}

namespace control {

size_t liveAllocationCount()
{
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    return r.byAddress.size();
}

size_t liveAllocationBytes()
{
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    return r.bytes;
}

bool isDeviceMemory(const void* address, size_t bytes)
{
    Allocation a;
    return findAllocation(address, bytes, &a);
}

}  // namespace control
}  // namespace kqgpu

using kqgpu::setError;

namespace {

// The checks of a copy of `count` bytes at `offset` of a symbol of `symbolSize` bytes, to the
// symbol from `other` or from the symbol to `other`: cudaSuccess when it may go ahead (a count of
// 0 then copies nothing).
cudaError_t symbolCopyError(bool toSymbol, size_t symbolSize, const void* other, size_t count,
                            size_t offset, cudaMemcpyKind kind)
{
    const cudaMemcpyKind host = toSymbol ? cudaMemcpyHostToDevice : cudaMemcpyDeviceToHost;
    if (kind != host && kind != cudaMemcpyDeviceToDevice && kind != cudaMemcpyDefault)
        return setError(cudaErrorInvalidMemcpyDirection);
    if (offset > symbolSize || count > symbolSize - offset) return setError(cudaErrorInvalidValue);
    if (count != 0 && other == nullptr) return setError(cudaErrorInvalidValue);
    return cudaSuccess;
}

}  // namespace

extern "C" {

cudaError_t cudaMalloc(void** devPtr, size_t size)
{
    if (cudaError_t e = kqgpu::enterContext()) return e;
    return kqgpu::allocate(devPtr, size, size, 1, false);
}

cudaError_t cudaMallocPitch(void** devPtr, size_t* pitch, size_t width, size_t height)
{
    if (cudaError_t e = kqgpu::enterContext()) return e;
    if (pitch == nullptr) return setError(cudaErrorInvalidValue);
    // Rows padded to a multiple of 512 bytes with at least 512 bytes of padding, so that a
    // kernel that confuses width and pitch touches padding.
    const size_t a = kqgpu::kPitchAlignment;
    const size_t p = width == 0 ? 0 : (width + a - 1) / a * a + a;
    const cudaError_t e = kqgpu::allocate(devPtr, width, p, height, true);
    *pitch = e == cudaSuccess ? p : 0;
    return e;
}

cudaError_t cudaFree(void* devPtr)
{
    if (cudaError_t e = kqgpu::enterContext()) return e;
    if (devPtr == nullptr) return cudaSuccess;
    kqgpu::Registry& r = kqgpu::registry();
    kqgpu::Allocation a;
    {
        std::lock_guard<std::mutex> lock(r.mutex);
        auto it = r.byAddress.find(reinterpret_cast<uintptr_t>(devPtr));
        if (it == r.byAddress.end()) return setError(cudaErrorInvalidValue);
        a = it->second;
    }
    // As CUDA's: the device finishes the work queued before the memory goes, and an error of that
    // work is this call's, the memory freed all the same.
    const cudaError_t earlier = kqgpu::asyncMode() ? kqgpu::synchronizeAll() : cudaSuccess;
    {
        std::lock_guard<std::mutex> lock(r.mutex);
        auto it = r.byAddress.find(reinterpret_cast<uintptr_t>(a.base));
        if (it == r.byAddress.end()) return setError(cudaErrorInvalidValue);
        r.bytes -= a.bytes;
        r.byAddress.erase(it);
    }
    kqgpu::release(a);
    return earlier;
}

cudaError_t cudaMallocHost(void** ptr, size_t size)
{
    if (cudaError_t e = kqgpu::enterContext()) return e;
    if (ptr == nullptr) return setError(cudaErrorInvalidValue);
    *ptr = size == 0 ? nullptr : std::malloc(size);
    if (size != 0 && *ptr == nullptr) return setError(cudaErrorMemoryAllocation);
    if (*ptr != nullptr) {
        kqgpu::Registry& r = kqgpu::registry();
        std::lock_guard<std::mutex> lock(r.mutex);
        r.pinned[reinterpret_cast<uintptr_t>(*ptr)] = size;
    }
    return cudaSuccess;
}

// Waits for queued copies that may read or write the memory, as cudaFree does (and returns their
// error likewise).
cudaError_t cudaFreeHost(void* ptr)
{
    if (cudaError_t e = kqgpu::enterContext()) return e;
    if (ptr == nullptr) return cudaSuccess;
    const cudaError_t earlier = kqgpu::asyncMode() ? kqgpu::synchronizeAll() : cudaSuccess;
    kqgpu::Registry& r = kqgpu::registry();
    {
        std::lock_guard<std::mutex> lock(r.mutex);
        if (r.pinned.erase(reinterpret_cast<uintptr_t>(ptr)) == 0)
            return setError(cudaErrorInvalidValue);
    }
    std::free(ptr);
    return earlier;
}

}  // extern "C"

namespace kqgpu {
namespace {

cudaError_t memcpyOn(cudaStream_t stream, bool asyncCall, void* dst, const void* src, size_t count,
                     cudaMemcpyKind kind)
{
    if (cudaError_t e = kqgpu::enterContext()) return e;
    if (count == 0) {
        return static_cast<unsigned>(kind) > cudaMemcpyDefault
                   ? setError(cudaErrorInvalidMemcpyDirection)
                   : cudaSuccess;
    }
    Side d, s;
    if (cudaError_t e = sides(dst, src, kind, count, count, count, 1, &d, &s)) return setError(e);
    return submit(stream, placementOf(d, count, s, count, asyncCall), s.p, count,
                  [d, s, count](const unsigned char* source) {
                      Side from = s;
                      from.p = const_cast<unsigned char*>(source);
                      copyLinear(d, from, count);
                  });
}

cudaError_t memcpy2DOn(cudaStream_t stream, bool asyncCall, void* dst, size_t dpitch,
                       const void* src, size_t spitch, size_t width, size_t height,
                       cudaMemcpyKind kind)
{
    if (cudaError_t e = kqgpu::enterContext()) return e;
    if (static_cast<unsigned>(kind) > cudaMemcpyDefault)
        return setError(cudaErrorInvalidMemcpyDirection);
    if (width == 0 || height == 0) return cudaSuccess;
    if (dpitch < width || spitch < width) return setError(cudaErrorInvalidPitchValue);
    Side d, s;
    if (cudaError_t e = sides(dst, src, kind, dpitch, spitch, width, height, &d, &s))
        return setError(e);
    checkPadding(d, dpitch, width, height, "cudaMemcpy2D destination");
    checkPadding(s, spitch, width, height, "cudaMemcpy2D source");
    const size_t span = spitch * (height - 1) + width;
    unsigned char* const to = d.p;
    return submit(stream, placementOf(d, dpitch * (height - 1) + width, s, span, asyncCall), s.p,
                  span, [to, dpitch, spitch, width, height](const unsigned char* source) {
                      for (size_t y = 0; y < height; ++y)
                          std::memmove(to + y * dpitch, source + y * spitch, width);
                  });
}

// Fills of device memory are queued on their stream, the synchronous forms' on the legacy default
// stream: the host does not wait for them.
cudaError_t memsetOn(cudaStream_t stream, void* devPtr, int value, size_t count)
{
    if (cudaError_t e = kqgpu::enterContext()) return e;
    if (count == 0) return cudaSuccess;
    Side d;
    if (cudaError_t e = resolve(devPtr, true, count, count, 1, &d)) return setError(e);
    return submit(stream, Placement::Queued, nullptr, 0, [d, value, count](const unsigned char*) {
        const size_t off = static_cast<size_t>(d.p - d.alloc.base);
        forEachSpan(
            d.alloc, off, count,
            [&](size_t o, size_t n) { std::memset(d.alloc.base + o, value, n); },
            [](size_t, size_t) {});
    });
}

cudaError_t memset2DOn(cudaStream_t stream, void* devPtr, size_t pitch, int value, size_t width,
                       size_t height)
{
    if (cudaError_t e = kqgpu::enterContext()) return e;
    if (width == 0 || height == 0) return cudaSuccess;
    if (pitch < width) return setError(cudaErrorInvalidPitchValue);
    Side d;
    if (cudaError_t e = resolve(devPtr, true, pitch, width, height, &d)) return setError(e);
    checkPadding(d, pitch, width, height, "cudaMemset2D");
    unsigned char* const to = d.p;
    return submit(stream, Placement::Queued, nullptr, 0,
                  [to, pitch, value, width, height](const unsigned char*) {
                      for (size_t y = 0; y < height; ++y) std::memset(to + y * pitch, value, width);
                  });
}

}  // namespace
}  // namespace kqgpu

extern "C" {

// The synchronous forms are ordered on the legacy default stream, the asynchronous ones on their
// stream (placementOf says when the host waits).
cudaError_t cudaMemcpy(void* dst, const void* src, size_t count, cudaMemcpyKind kind)
{
    return kqgpu::memcpyOn(nullptr, false, dst, src, count, kind);
}

cudaError_t cudaMemcpyAsync(void* dst, const void* src, size_t count, cudaMemcpyKind kind,
                            cudaStream_t stream)
{
    if (!kqgpu::validStream(stream)) return setError(cudaErrorInvalidResourceHandle);
    return kqgpu::memcpyOn(stream, true, dst, src, count, kind);
}

cudaError_t cudaMemcpy2D(void* dst, size_t dpitch, const void* src, size_t spitch, size_t width,
                         size_t height, cudaMemcpyKind kind)
{
    return kqgpu::memcpy2DOn(nullptr, false, dst, dpitch, src, spitch, width, height, kind);
}

cudaError_t cudaMemcpy2DAsync(void* dst, size_t dpitch, const void* src, size_t spitch,
                              size_t width, size_t height, cudaMemcpyKind kind, cudaStream_t stream)
{
    if (!kqgpu::validStream(stream)) return setError(cudaErrorInvalidResourceHandle);
    return kqgpu::memcpy2DOn(stream, true, dst, dpitch, src, spitch, width, height, kind);
}

cudaError_t cudaMemset(void* devPtr, int value, size_t count)
{
    return kqgpu::memsetOn(nullptr, devPtr, value, count);
}

cudaError_t cudaMemsetAsync(void* devPtr, int value, size_t count, cudaStream_t stream)
{
    if (!kqgpu::validStream(stream)) return setError(cudaErrorInvalidResourceHandle);
    return kqgpu::memsetOn(stream, devPtr, value, count);
}

cudaError_t cudaMemset2D(void* devPtr, size_t pitch, int value, size_t width, size_t height)
{
    return kqgpu::memset2DOn(nullptr, devPtr, pitch, value, width, height);
}

cudaError_t cudaMemset2DAsync(void* devPtr, size_t pitch, int value, size_t width, size_t height,
                              cudaStream_t stream)
{
    if (!kqgpu::validStream(stream)) return setError(cudaErrorInvalidResourceHandle);
    return kqgpu::memset2DOn(stream, devPtr, pitch, value, width, height);
}

cudaError_t kqgpuMemcpyToSymbol(void* symbol, size_t symbolSize, const void* src, size_t count,
                                size_t offset, cudaMemcpyKind kind)
{
    if (cudaError_t e = kqgpu::enterContext()) return e;
    if (cudaError_t e = kqgpu::orderOn(nullptr)) return e;
    if (cudaError_t e = symbolCopyError(true, symbolSize, src, count, offset, kind)) return e;
    if (count == 0) return cudaSuccess;
    std::memcpy(static_cast<unsigned char*>(symbol) + offset, src, count);
    return cudaSuccess;
}

// Placed as an asynchronous copy into device memory: ordered on its stream, a pageable host
// source read at the call, a device or page-locked one when the copy runs.
cudaError_t kqgpuMemcpyToSymbolAsync(void* symbol, size_t symbolSize, const void* src, size_t count,
                                     size_t offset, cudaMemcpyKind kind, cudaStream_t stream)
{
    if (cudaError_t e = kqgpu::enterContext()) return e;
    if (!kqgpu::validStream(stream)) return setError(cudaErrorInvalidResourceHandle);
    if (cudaError_t e = symbolCopyError(true, symbolSize, src, count, offset, kind)) return e;
    if (count == 0) return cudaSuccess;
    kqgpu::Allocation a;
    const bool readWhenRun = kqgpu::findAllocation(src, count, &a) || kqgpu::pinned(src, count);
    unsigned char* const to = static_cast<unsigned char*>(symbol) + offset;
    return kqgpu::submit(
        stream, readWhenRun ? kqgpu::Placement::Queued : kqgpu::Placement::Staged,
        static_cast<const unsigned char*>(src), count,
        [to, count](const unsigned char* source) { std::memcpy(to, source, count); });
}

cudaError_t kqgpuMemcpyFromSymbol(void* dst, const void* symbol, size_t symbolSize, size_t count,
                                  size_t offset, cudaMemcpyKind kind)
{
    if (cudaError_t e = kqgpu::enterContext()) return e;
    if (cudaError_t e = kqgpu::orderOn(nullptr)) return e;
    if (cudaError_t e = symbolCopyError(false, symbolSize, dst, count, offset, kind)) return e;
    if (count == 0) return cudaSuccess;
    std::memcpy(dst, static_cast<const unsigned char*>(symbol) + offset, count);
    return cudaSuccess;
}

}  // extern "C"
