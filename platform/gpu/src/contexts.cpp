// Driver contexts and the calling thread's current device: the registry of contexts, primary
// contexts and their reset, the stack of current contexts of each OS thread, the runtime's entry
// that binds the primary context, and the contexts' sticky errors.
#include <atomic>
#include <deque>
#include <set>
#include <vector>

#include "state.h"

namespace kqgpu {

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
    // An illegal address or a launch failure of its work: from then on every call of the context
    // returns it, as on a GPU, until the primary context is reset or the context destroyed.
    std::atomic<int> sticky{cudaSuccess};
};

namespace kqgpu {
namespace {

thread_local int tlsDevice = 0;
thread_local std::vector<CUcontext> tlsContextStack;  // back() is current

std::atomic<bool> driverInitialisedFlag{false};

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
    primary->sticky.store(cudaSuccess);
}

}  // namespace

bool stickyError(cudaError_t error)
{
    return error == cudaErrorIllegalAddress || error == cudaErrorLaunchFailure;
}

void recordContextError(CUcontext context, cudaError_t error)
{
    if (context == nullptr || !stickyError(error)) return;
    int none = cudaSuccess;
    context->sticky.compare_exchange_strong(none, error);
}

cudaError_t contextError(CUcontext context)
{
    return context == nullptr ? cudaSuccess : static_cast<cudaError_t>(context->sticky.load());
}

cudaError_t enterContext()
{
    enterRuntime(true);
    const cudaError_t e = contextError(currentContext());
    return e == cudaSuccess ? e : setError(e);
}

bool driverInitialised() { return driverInitialisedFlag; }

void enterRuntime(bool needsContext)
{
    driverInitialisedFlag.store(true, std::memory_order_relaxed);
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

}  // namespace kqgpu

using kqgpu::enterRuntime;
using kqgpu::setError;
using kqgpu::control::Query;

extern "C" {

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

// As CUDA's: with the device's primary context current (or none), everything that context owns
// is destroyed and its sticky error cleared; with a created context current, only the runtime's
// state of the thread (its last error) is, and the context's resources and sticky error stay
// until cuCtxDestroy. Other contexts are untouched.
cudaError_t cudaDeviceReset(void)
{
    enterRuntime(false);
    kqgpu::synchronizeAll();
    const CUcontext current = kqgpu::currentContext();
    if (current == nullptr || current->primary) kqgpu::renewPrimaryContext(kqgpu::currentDevice());
    kqgpu::clearLastError();
    return cudaSuccess;
}

// ---- Driver API -----------------------------------------------------------------------------

CUresult cuInit(unsigned int flags)
{
    if (flags != 0) return CUDA_ERROR_INVALID_VALUE;
    kqgpu::driverInitialisedFlag.store(true);
    return CUDA_SUCCESS;
}

CUresult cuCtxCreate(CUcontext* pctx, CUctxCreateParams* params, unsigned int flags, CUdevice dev)
{
    (void)flags;
    if (!kqgpu::driverInitialised()) return CUDA_ERROR_NOT_INITIALIZED;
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
    if (!kqgpu::driverInitialised()) return CUDA_ERROR_NOT_INITIALIZED;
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
    if (int e = kqgpu::failedQuery(Query::CtxGetCurrent)) return static_cast<CUresult>(e);
    if (!kqgpu::driverInitialised()) return CUDA_ERROR_NOT_INITIALIZED;
    if (pctx == nullptr) return CUDA_ERROR_INVALID_VALUE;
    *pctx = kqgpu::tlsContextStack.empty() ? nullptr : kqgpu::tlsContextStack.back();
    return CUDA_SUCCESS;
}

CUresult cuCtxGetId(CUcontext ctx, unsigned long long* ctxId)
{
    if (!kqgpu::driverInitialised()) return CUDA_ERROR_NOT_INITIALIZED;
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
    if (!kqgpu::driverInitialised()) return CUDA_ERROR_NOT_INITIALIZED;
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
    if (!kqgpu::driverInitialised()) return CUDA_ERROR_NOT_INITIALIZED;
    if (ctx == nullptr || !kqgpu::contextAlive(ctx)) return CUDA_ERROR_INVALID_CONTEXT;
    kqgpu::tlsContextStack.push_back(ctx);
    return CUDA_SUCCESS;
}

CUresult cuCtxPopCurrent(CUcontext* pctx)
{
    if (!kqgpu::driverInitialised()) return CUDA_ERROR_NOT_INITIALIZED;
    auto& stack = kqgpu::tlsContextStack;
    if (stack.empty() || stack.back() == nullptr) return CUDA_ERROR_INVALID_CONTEXT;
    if (pctx != nullptr) *pctx = stack.back();
    stack.pop_back();
    return CUDA_SUCCESS;
}

CUresult cuCtxSynchronize(void)
{
    if (!kqgpu::driverInitialised()) return CUDA_ERROR_NOT_INITIALIZED;
    auto& stack = kqgpu::tlsContextStack;
    if (stack.empty() || stack.back() == nullptr) return CUDA_ERROR_INVALID_CONTEXT;
    if (cudaError_t e = kqgpu::contextError(stack.back())) return static_cast<CUresult>(e);
    return static_cast<CUresult>(kqgpu::synchronizeAll());
}

}  // extern "C"
