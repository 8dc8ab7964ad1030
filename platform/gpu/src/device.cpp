// Devices, versions, errors, driver contexts and streams of the CPU device.
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <set>

#include "gpu/cpu_device_control.h"
#include "state.h"

namespace kqgpu {
namespace {

cudaDeviceProp defaultProperties()
{
    cudaDeviceProp p;
    std::memset(&p, 0, sizeof p);
    std::strncpy(p.name, "KQ CPU device", sizeof p.name - 1);
    const long pages = sysconf(_SC_PHYS_PAGES), pageSize = sysconf(_SC_PAGESIZE);
    p.totalGlobalMem =
        pages > 0 && pageSize > 0 ? static_cast<size_t>(pages) * pageSize : (1u << 30);
    p.sharedMemPerBlock = 48 * 1024;
    p.regsPerBlock = 65536;
    p.warpSize = 32;
    p.memPitch = 2147483647;
    p.maxThreadsPerBlock = 1024;
    p.maxThreadsDim[0] = 1024;
    p.maxThreadsDim[1] = 1024;
    p.maxThreadsDim[2] = 64;
    p.maxGridSize[0] = 2147483647;
    p.maxGridSize[1] = 65535;
    p.maxGridSize[2] = 65535;
    p.totalConstMem = 65536;
    p.major = 5;
    p.minor = 3;
    p.textureAlignment = 512;
    p.texturePitchAlignment = 32;
    p.multiProcessorCount = 1;
    p.integrated = 1;
    p.canMapHostMemory = 1;
    p.maxTexture1D = 65536;
    p.maxTexture2D[0] = 65536;
    p.maxTexture2D[1] = 65536;
    p.maxTexture2DLinear[0] = 65000;
    p.maxTexture2DLinear[1] = 65000;
    p.maxTexture2DLinear[2] = 1048544;
    p.surfaceAlignment = 512;
    p.concurrentKernels = 1;
    p.asyncEngineCount = 1;
    p.unifiedAddressing = 1;
    p.memoryBusWidth = 64;
    p.l2CacheSize = 256 * 1024;
    p.maxThreadsPerMultiProcessor = 2048;
    p.sharedMemPerMultiprocessor = 64 * 1024;
    p.regsPerMultiprocessor = 65536;
    p.sharedMemPerBlockOptin = 48 * 1024;
    p.maxBlocksPerMultiProcessor = 32;
    return p;
}

DeviceConfig defaultConfig()
{
    DeviceConfig c{};
    c.deviceCount = 1;
    c.props = defaultProperties();
    c.props.multiProcessorCount = workers();
    c.computeMode = cudaComputeModeDefault;
    c.runtimeVersion = 7000;
    c.driverVersion = 7000;
    c.failAllocationIn = -1;
    return c;
}

thread_local cudaError_t tlsLastError = cudaSuccess;
thread_local int tlsDevice = 0;
thread_local std::vector<CUcontext> tlsContextStack;  // back() is current

std::atomic<bool> driverInitialised{false};

}  // namespace

struct ContextRegistry {
    std::mutex mutex;
    std::deque<CUctx_st*> all;  // never freed: handles stay unique for the process
    std::set<CUctx_st*> alive;
    unsigned long long lastId = 0;
};

}  // namespace kqgpu

struct CUctx_st {
    int device;
    bool primary;
    // Unique over the process: a primary context reset takes a new one (its handle stays).
    unsigned long long id;  // guarded by the context registry's mutex
};
struct CUstream_st {
    unsigned flags;
    CUcontext owner;
};

namespace kqgpu {
namespace {

ContextRegistry& contexts()
{
    static ContextRegistry* r = new ContextRegistry;
    return *r;
}

CUcontext primaryContext(int device)
{
    ContextRegistry& r = contexts();
    std::lock_guard<std::mutex> lock(r.mutex);
    for (CUctx_st* c : r.all)
        if (c->primary && c->device == device) return c;
    CUctx_st* c = new CUctx_st{device, true, ++r.lastId};
    r.all.push_back(c);
    r.alive.insert(c);
    return c;
}

bool contextAlive(CUcontext c)
{
    ContextRegistry& r = contexts();
    std::lock_guard<std::mutex> lock(r.mutex);
    return r.alive.count(c) != 0;
}

int failed(control::Query q)
{
    std::lock_guard<std::mutex> lock(configMutex());
    return config().failedQuery[static_cast<int>(q)];
}

using StreamRegistry = HandleRegistry<cudaStream_t>;
StreamRegistry& streams()
{
    static StreamRegistry* r = new StreamRegistry;
    return *r;
}

bool validDevice(int device)
{
    std::lock_guard<std::mutex> lock(configMutex());
    return device >= 0 && device < config().deviceCount;
}

}  // namespace

std::mutex& configMutex()
{
    static std::mutex* m = new std::mutex;
    return *m;
}

DeviceConfig& config()
{
    static DeviceConfig* c = new DeviceConfig(defaultConfig());
    return *c;
}

cudaError_t setError(cudaError_t error)
{
    if (error != cudaSuccess) tlsLastError = error;
    return error;
}

void enterRuntime(bool needsContext)
{
    driverInitialised.store(true, std::memory_order_relaxed);
    if (needsContext && (tlsContextStack.empty() || tlsContextStack.back() == nullptr)) {
        CUcontext primary = primaryContext(tlsDevice);
        if (tlsContextStack.empty())
            tlsContextStack.push_back(primary);
        else
            tlsContextStack.back() = primary;
    }
}

CUcontext currentContext() { return tlsContextStack.empty() ? nullptr : tlsContextStack.back(); }

int currentDevice()
{
    if (!tlsContextStack.empty() && tlsContextStack.back() != nullptr)
        return tlsContextStack.back()->device;
    return tlsDevice;
}

bool validStream(cudaStream_t stream)
{
    // 0 is the default stream; 1 and 2 are CUDA's legacy and per-thread default streams.
    if (reinterpret_cast<uintptr_t>(stream) <= 2) return true;
    StreamRegistry& r = streams();
    std::lock_guard<std::mutex> lock(r.mutex);
    return r.live.count(stream) != 0;
}

bool blockingStream(cudaStream_t stream)
{
    if (reinterpret_cast<uintptr_t>(stream) <= 2) return true;
    StreamRegistry& r = streams();
    std::lock_guard<std::mutex> lock(r.mutex);
    return r.live.count(stream) != 0 && (stream->flags & cudaStreamNonBlocking) == 0;
}

void destroyStreamsOf(CUcontext owner) { streams().destroyOwnedBy(owner); }

namespace {

// Everything that `ctx` owns: its allocations, textures and streams.
void destroyResourcesOf(CUcontext ctx)
{
    destroyTexturesOf(ctx);
    destroyStreamsOf(ctx);
    destroyEventsOf(ctx);
    freeAllocationsOf(ctx);
}

// The primary context of `device` as a new context: a new id, then what the old one owned goes.
void renewPrimaryContext(int device)
{
    const CUcontext primary = primaryContext(device);
    {
        ContextRegistry& r = contexts();
        std::lock_guard<std::mutex> lock(r.mutex);
        primary->id = ++r.lastId;
    }
    destroyResourcesOf(primary);
}

}  // namespace

namespace control {

void resetConfiguration()
{
    std::lock_guard<std::mutex> lock(configMutex());
    config() = defaultConfig();
}
void setDeviceCount(int count)
{
    std::lock_guard<std::mutex> lock(configMutex());
    config().deviceCount = count;
}
void setComputeCapability(int major, int minor)
{
    std::lock_guard<std::mutex> lock(configMutex());
    config().props.major = major;
    config().props.minor = minor;
}
void setComputeMode(int mode)
{
    std::lock_guard<std::mutex> lock(configMutex());
    config().computeMode = mode;
}
void setTextureAlignment(size_t bytes)
{
    std::lock_guard<std::mutex> lock(configMutex());
    config().props.textureAlignment = bytes;
}
void setRuntimeVersion(int version)
{
    std::lock_guard<std::mutex> lock(configMutex());
    config().runtimeVersion = version;
}
void setDriverVersion(int version)
{
    std::lock_guard<std::mutex> lock(configMutex());
    config().driverVersion = version;
}
cudaDeviceProp& properties() { return config().props; }
void failQuery(Query query, int error)
{
    std::lock_guard<std::mutex> lock(configMutex());
    config().failedQuery[static_cast<int>(query)] = error;
}
void failAllocation(int n)
{
    std::lock_guard<std::mutex> lock(configMutex());
    config().failAllocationIn = n > 0 ? n : -1;
}
int workerCount() { return workers(); }

}  // namespace control
}  // namespace kqgpu

using kqgpu::enterRuntime;
using kqgpu::setError;
using kqgpu::control::Query;

extern "C" {

cudaError_t cudaGetDeviceCount(int* count)
{
    enterRuntime(false);
    if (count == nullptr) return setError(cudaErrorInvalidValue);
    if (int e = kqgpu::failed(Query::DeviceCount)) return setError(static_cast<cudaError_t>(e));
    int n;
    {
        std::lock_guard<std::mutex> lock(kqgpu::configMutex());
        n = kqgpu::config().deviceCount;
    }
    *count = n;
    return n > 0 ? cudaSuccess : setError(cudaErrorNoDevice);
}

cudaError_t cudaGetDevice(int* device)
{
    enterRuntime(false);
    if (device == nullptr) return setError(cudaErrorInvalidValue);
    *device = kqgpu::currentDevice();
    return cudaSuccess;
}

cudaError_t cudaSetDevice(int device)
{
    enterRuntime(false);
    if (!kqgpu::validDevice(device)) return setError(cudaErrorInvalidDevice);
    kqgpu::tlsDevice = device;
    // As CUDA 12 and later: the device's primary context becomes current at once.
    CUcontext primary = kqgpu::primaryContext(device);
    if (kqgpu::tlsContextStack.empty())
        kqgpu::tlsContextStack.push_back(primary);
    else
        kqgpu::tlsContextStack.back() = primary;
    return cudaSuccess;
}

cudaError_t cudaGetDeviceProperties(cudaDeviceProp* prop, int device)
{
    enterRuntime(false);
    if (prop == nullptr) return setError(cudaErrorInvalidValue);
    if (int e = kqgpu::failed(Query::DeviceProperties))
        return setError(static_cast<cudaError_t>(e));
    if (!kqgpu::validDevice(device)) return setError(cudaErrorInvalidDevice);
    std::lock_guard<std::mutex> lock(kqgpu::configMutex());
    *prop = kqgpu::config().props;
    return cudaSuccess;
}

cudaError_t cudaDeviceGetAttribute(int* value, cudaDeviceAttr attr, int device)
{
    enterRuntime(false);
    if (value == nullptr) return setError(cudaErrorInvalidValue);
    if (int e = kqgpu::failed(Query::DeviceAttribute)) return setError(static_cast<cudaError_t>(e));
    if (!kqgpu::validDevice(device)) return setError(cudaErrorInvalidDevice);
    std::lock_guard<std::mutex> lock(kqgpu::configMutex());
    const cudaDeviceProp& p = kqgpu::config().props;
    switch (attr) {
        case cudaDevAttrMaxThreadsPerBlock:
            *value = p.maxThreadsPerBlock;
            break;
        case cudaDevAttrMaxBlockDimX:
            *value = p.maxThreadsDim[0];
            break;
        case cudaDevAttrMaxBlockDimY:
            *value = p.maxThreadsDim[1];
            break;
        case cudaDevAttrMaxBlockDimZ:
            *value = p.maxThreadsDim[2];
            break;
        case cudaDevAttrMaxGridDimX:
            *value = p.maxGridSize[0];
            break;
        case cudaDevAttrMaxGridDimY:
            *value = p.maxGridSize[1];
            break;
        case cudaDevAttrMaxGridDimZ:
            *value = p.maxGridSize[2];
            break;
        case cudaDevAttrMaxSharedMemoryPerBlock:
            *value = static_cast<int>(p.sharedMemPerBlock);
            break;
        case cudaDevAttrTotalConstantMemory:
            *value = static_cast<int>(p.totalConstMem);
            break;
        case cudaDevAttrWarpSize:
            *value = p.warpSize;
            break;
        case cudaDevAttrMaxPitch:
            *value = static_cast<int>(p.memPitch);
            break;
        case cudaDevAttrMaxRegistersPerBlock:
            *value = p.regsPerBlock;
            break;
        case cudaDevAttrClockRate:
            *value = 1000000;
            break;
        case cudaDevAttrTextureAlignment:
            *value = static_cast<int>(p.textureAlignment);
            break;
        case cudaDevAttrMultiProcessorCount:
            *value = p.multiProcessorCount;
            break;
        case cudaDevAttrIntegrated:
            *value = p.integrated;
            break;
        case cudaDevAttrCanMapHostMemory:
            *value = p.canMapHostMemory;
            break;
        case cudaDevAttrComputeMode:
            *value = kqgpu::config().computeMode;
            break;
        case cudaDevAttrMaxTexture2DWidth:
            *value = p.maxTexture2D[0];
            break;
        case cudaDevAttrMaxTexture2DHeight:
            *value = p.maxTexture2D[1];
            break;
        case cudaDevAttrConcurrentKernels:
            *value = p.concurrentKernels;
            break;
        case cudaDevAttrMaxThreadsPerMultiProcessor:
            *value = p.maxThreadsPerMultiProcessor;
            break;
        case cudaDevAttrUnifiedAddressing:
            *value = p.unifiedAddressing;
            break;
        case cudaDevAttrTexturePitchAlignment:
            *value = static_cast<int>(p.texturePitchAlignment);
            break;
        case cudaDevAttrComputeCapabilityMajor:
            *value = p.major;
            break;
        case cudaDevAttrComputeCapabilityMinor:
            *value = p.minor;
            break;
        default:
            return setError(cudaErrorInvalidValue);
    }
    return cudaSuccess;
}

// As CUDA's: with the device's primary context current (or none), everything that context owns
// is destroyed; with a created context current, only the runtime's state of the thread (its last
// error) is, and the context's resources stay until cuCtxDestroy. Other contexts are untouched.
cudaError_t cudaDeviceReset(void)
{
    enterRuntime(false);
    kqgpu::synchronizeAll();
    const CUcontext current = kqgpu::currentContext();
    if (current == nullptr || current->primary) kqgpu::renewPrimaryContext(kqgpu::currentDevice());
    kqgpu::tlsLastError = cudaSuccess;
    return cudaSuccess;
}

cudaError_t cudaDeviceSynchronize(void)
{
    enterRuntime(true);
    return kqgpu::synchronizeAll();
}

cudaError_t cudaRuntimeGetVersion(int* runtimeVersion)
{
    enterRuntime(false);
    if (runtimeVersion == nullptr) return setError(cudaErrorInvalidValue);
    if (int e = kqgpu::failed(Query::RuntimeVersion)) return setError(static_cast<cudaError_t>(e));
    std::lock_guard<std::mutex> lock(kqgpu::configMutex());
    *runtimeVersion = kqgpu::config().runtimeVersion;
    return cudaSuccess;
}

cudaError_t cudaDriverGetVersion(int* driverVersion)
{
    enterRuntime(false);
    if (driverVersion == nullptr) return setError(cudaErrorInvalidValue);
    if (int e = kqgpu::failed(Query::DriverVersion)) return setError(static_cast<cudaError_t>(e));
    std::lock_guard<std::mutex> lock(kqgpu::configMutex());
    *driverVersion = kqgpu::config().driverVersion;
    return cudaSuccess;
}

cudaError_t cudaGetLastError(void)
{
    const cudaError_t e = kqgpu::tlsLastError;
    kqgpu::tlsLastError = cudaSuccess;
    return e;
}

cudaError_t cudaPeekAtLastError(void) { return kqgpu::tlsLastError; }

cudaError_t cudaMemGetInfo(size_t* free, size_t* total)
{
    enterRuntime(true);
    if (free == nullptr || total == nullptr) return setError(cudaErrorInvalidValue);
    std::lock_guard<std::mutex> lock(kqgpu::configMutex());
    *total = kqgpu::config().props.totalGlobalMem;
    const size_t used = kqgpu::control::liveAllocationBytes();
    *free = used < *total ? *total - used : 0;
    return cudaSuccess;
}

cudaError_t cudaStreamCreate(cudaStream_t* stream) { return cudaStreamCreateWithFlags(stream, 0); }

cudaError_t cudaStreamCreateWithFlags(cudaStream_t* stream, unsigned int flags)
{
    enterRuntime(true);
    if (stream == nullptr || flags > cudaStreamNonBlocking) return setError(cudaErrorInvalidValue);
    cudaStream_t s = new CUstream_st{flags, kqgpu::currentContext()};
    kqgpu::StreamRegistry& r = kqgpu::streams();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.live.insert(s);
    *stream = s;
    return cudaSuccess;
}

// As CUDA's: work queued on the stream still runs (its launches keep what they need); the handle
// is gone at once.
cudaError_t cudaStreamDestroy(cudaStream_t stream)
{
    enterRuntime(true);
    kqgpu::StreamRegistry& r = kqgpu::streams();
    std::lock_guard<std::mutex> lock(r.mutex);
    if (r.live.erase(stream) == 0) return setError(cudaErrorInvalidResourceHandle);
    delete stream;
    return cudaSuccess;
}

cudaError_t cudaStreamSynchronize(cudaStream_t stream)
{
    enterRuntime(true);
    if (!kqgpu::validStream(stream)) return setError(cudaErrorInvalidResourceHandle);
    return kqgpu::synchronizeStream(stream, false);
}

// The CPU device makes progress only when asked: a query of pending work runs it and says it was
// not ready, so that a loop waiting for the stream ends at the next query. Work that another
// thread is running is not ready either, and the query does not wait for it.
cudaError_t cudaStreamQuery(cudaStream_t stream)
{
    enterRuntime(true);
    if (!kqgpu::validStream(stream)) return setError(cudaErrorInvalidResourceHandle);
    if (!kqgpu::asyncMode() || !kqgpu::streamPending(stream)) return cudaSuccess;
    const cudaError_t e = kqgpu::synchronizeStream(stream, false, false);
    return e != cudaSuccess ? e : cudaErrorNotReady;
}

// ---- Driver API -----------------------------------------------------------------------------

CUresult cuInit(unsigned int flags)
{
    if (flags != 0) return CUDA_ERROR_INVALID_VALUE;
    kqgpu::driverInitialised.store(true);
    return CUDA_SUCCESS;
}

CUresult cuDriverGetVersion(int* driverVersion)
{
    if (driverVersion == nullptr) return CUDA_ERROR_INVALID_VALUE;
    std::lock_guard<std::mutex> lock(kqgpu::configMutex());
    *driverVersion = kqgpu::config().driverVersion;
    return CUDA_SUCCESS;
}

CUresult cuDeviceGetCount(int* count)
{
    if (!kqgpu::driverInitialised) return CUDA_ERROR_NOT_INITIALIZED;
    if (count == nullptr) return CUDA_ERROR_INVALID_VALUE;
    std::lock_guard<std::mutex> lock(kqgpu::configMutex());
    *count = kqgpu::config().deviceCount;
    return CUDA_SUCCESS;
}

CUresult cuDeviceGet(CUdevice* device, int ordinal)
{
    if (!kqgpu::driverInitialised) return CUDA_ERROR_NOT_INITIALIZED;
    if (device == nullptr) return CUDA_ERROR_INVALID_VALUE;
    if (!kqgpu::validDevice(ordinal)) return CUDA_ERROR_INVALID_DEVICE;
    *device = ordinal;
    return CUDA_SUCCESS;
}

CUresult cuCtxCreate(CUcontext* pctx, CUctxCreateParams* params, unsigned int flags, CUdevice dev)
{
    (void)flags;
    if (!kqgpu::driverInitialised) return CUDA_ERROR_NOT_INITIALIZED;
    if (pctx == nullptr || params != nullptr) return CUDA_ERROR_INVALID_VALUE;
    if (!kqgpu::validDevice(dev)) return CUDA_ERROR_INVALID_DEVICE;
    CUctx_st* c = nullptr;
    {
        kqgpu::ContextRegistry& r = kqgpu::contexts();
        std::lock_guard<std::mutex> lock(r.mutex);
        c = new CUctx_st{dev, false, ++r.lastId};
        r.all.push_back(c);
        r.alive.insert(c);
    }
    kqgpu::tlsContextStack.push_back(c);
    *pctx = c;
    return CUDA_SUCCESS;
}

CUresult cuCtxDestroy(CUcontext ctx)
{
    if (!kqgpu::driverInitialised) return CUDA_ERROR_NOT_INITIALIZED;
    {
        kqgpu::ContextRegistry& r = kqgpu::contexts();
        std::lock_guard<std::mutex> lock(r.mutex);
        if (ctx == nullptr || ctx->primary || r.alive.erase(ctx) == 0)
            return CUDA_ERROR_INVALID_CONTEXT;
    }
    kqgpu::synchronizeAll();
    kqgpu::destroyResourcesOf(ctx);
    // A context current on this thread is popped; other threads keep a dead handle, as with CUDA.
    auto& stack = kqgpu::tlsContextStack;
    for (auto it = stack.begin(); it != stack.end();) it = *it == ctx ? stack.erase(it) : it + 1;
    return CUDA_SUCCESS;
}

CUresult cuCtxGetCurrent(CUcontext* pctx)
{
    if (int e = kqgpu::failed(Query::CtxGetCurrent)) return static_cast<CUresult>(e);
    if (!kqgpu::driverInitialised) return CUDA_ERROR_NOT_INITIALIZED;
    if (pctx == nullptr) return CUDA_ERROR_INVALID_VALUE;
    *pctx = kqgpu::tlsContextStack.empty() ? nullptr : kqgpu::tlsContextStack.back();
    return CUDA_SUCCESS;
}

CUresult cuCtxGetId(CUcontext ctx, unsigned long long* ctxId)
{
    if (!kqgpu::driverInitialised) return CUDA_ERROR_NOT_INITIALIZED;
    if (ctxId == nullptr) return CUDA_ERROR_INVALID_VALUE;
    if (ctx == nullptr) ctx = kqgpu::currentContext();
    if (ctx == nullptr) return CUDA_ERROR_INVALID_CONTEXT;
    kqgpu::ContextRegistry& r = kqgpu::contexts();
    std::lock_guard<std::mutex> lock(r.mutex);
    if (r.alive.count(ctx) == 0) return CUDA_ERROR_INVALID_CONTEXT;
    *ctxId = ctx->id;
    return CUDA_SUCCESS;
}

CUresult cuCtxSetCurrent(CUcontext ctx)
{
    if (!kqgpu::driverInitialised) return CUDA_ERROR_NOT_INITIALIZED;
    if (ctx != nullptr && !kqgpu::contextAlive(ctx)) return CUDA_ERROR_INVALID_CONTEXT;
    auto& stack = kqgpu::tlsContextStack;
    if (stack.empty()) {
        if (ctx != nullptr) stack.push_back(ctx);
    } else if (ctx == nullptr) {
        stack.pop_back();
    } else {
        stack.back() = ctx;
    }
    return CUDA_SUCCESS;
}

CUresult cuCtxPushCurrent(CUcontext ctx)
{
    if (!kqgpu::driverInitialised) return CUDA_ERROR_NOT_INITIALIZED;
    if (ctx == nullptr || !kqgpu::contextAlive(ctx)) return CUDA_ERROR_INVALID_CONTEXT;
    kqgpu::tlsContextStack.push_back(ctx);
    return CUDA_SUCCESS;
}

CUresult cuCtxPopCurrent(CUcontext* pctx)
{
    if (!kqgpu::driverInitialised) return CUDA_ERROR_NOT_INITIALIZED;
    auto& stack = kqgpu::tlsContextStack;
    if (stack.empty() || stack.back() == nullptr) return CUDA_ERROR_INVALID_CONTEXT;
    if (pctx != nullptr) *pctx = stack.back();
    stack.pop_back();
    return CUDA_SUCCESS;
}

CUresult cuCtxSynchronize(void)
{
    if (!kqgpu::driverInitialised) return CUDA_ERROR_NOT_INITIALIZED;
    auto& stack = kqgpu::tlsContextStack;
    if (stack.empty() || stack.back() == nullptr) return CUDA_ERROR_INVALID_CONTEXT;
    return static_cast<CUresult>(kqgpu::synchronizeAll());
}

}  // extern "C"
