// Streams of the CPU device: their registry and the runtime's stream calls. What a stream runs
// in the asynchronous mode, and in what order, is the queue's (queue.cpp).
#include "state.h"

struct CUstream_st {
    unsigned flags;
    CUcontext owner;
};

namespace kqgpu {
namespace {

using StreamRegistry = HandleRegistry<cudaStream_t>;
StreamRegistry& streams()
{
    static StreamRegistry* r = new StreamRegistry;
    return *r;
}

}  // namespace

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

}  // namespace kqgpu

using kqgpu::enterRuntime;
using kqgpu::setError;

extern "C" {

cudaError_t cudaStreamCreate(cudaStream_t* stream) { return cudaStreamCreateWithFlags(stream, 0); }

cudaError_t cudaStreamCreateWithFlags(cudaStream_t* stream, unsigned int flags)
{
    if (cudaError_t e = kqgpu::enterContext()) return e;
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
    if (cudaError_t e = kqgpu::enterContext()) return e;
    kqgpu::StreamRegistry& r = kqgpu::streams();
    std::lock_guard<std::mutex> lock(r.mutex);
    if (r.live.erase(stream) == 0) return setError(cudaErrorInvalidResourceHandle);
    delete stream;
    return cudaSuccess;
}

cudaError_t cudaStreamSynchronize(cudaStream_t stream)
{
    if (cudaError_t e = kqgpu::enterContext()) return e;
    if (!kqgpu::validStream(stream)) return setError(cudaErrorInvalidResourceHandle);
    return kqgpu::synchronizeStream(stream, false);
}

// The CPU device makes progress only when asked: a query of pending work runs it and says it was
// not ready, so that a loop waiting for the stream ends at the next query. Work that another
// thread is running is not ready either, and the query does not wait for it.
cudaError_t cudaStreamQuery(cudaStream_t stream)
{
    if (cudaError_t e = kqgpu::enterContext()) return e;
    if (!kqgpu::validStream(stream)) return setError(cudaErrorInvalidResourceHandle);
    if (!kqgpu::asyncMode() || !kqgpu::streamPending(stream)) return cudaSuccess;
    const cudaError_t e = kqgpu::synchronizeStream(stream, false, false);
    return e != cudaSuccess ? e : cudaErrorNotReady;
}

}  // extern "C"
