// Events of the CPU device. A record captures the work issued to its stream so far; by default
// that work is complete at once, so every event is. In the asynchronous mode a record is an
// operation of the queue that follows that work, and the event is complete once it has run.
#include <set>

#include "state.h"

struct CUevent_st {
    unsigned flags;
    CUcontext owner;
    uint64_t record;  // the queue's record it waits for; 0: none (never recorded, or complete)
};

namespace kqgpu {
namespace {

using EventRegistry = HandleRegistry<cudaEvent_t>;

EventRegistry& events()
{
    static EventRegistry* r = new EventRegistry;
    return *r;
}

// The event's record, or false when `event` is no live event.
bool recordOf(cudaEvent_t event, uint64_t* record)
{
    EventRegistry& r = events();
    std::lock_guard<std::mutex> lock(r.mutex);
    if (r.live.count(event) == 0) return false;
    *record = event->record;
    return true;
}

}  // namespace

void destroyEventsOf(CUcontext owner) { events().destroyOwnedBy(owner); }

}  // namespace kqgpu

using kqgpu::setError;

extern "C" {

cudaError_t cudaEventCreate(cudaEvent_t* event)
{
    return cudaEventCreateWithFlags(event, cudaEventDefault);
}

cudaError_t cudaEventCreateWithFlags(cudaEvent_t* event, unsigned int flags)
{
    if (cudaError_t e = kqgpu::enterContext()) return e;
    constexpr unsigned known =
        cudaEventBlockingSync | cudaEventDisableTiming | cudaEventInterprocess;
    if (event == nullptr || (flags & ~known) != 0) return setError(cudaErrorInvalidValue);
    // An interprocess event cannot keep timing data.
    if ((flags & cudaEventInterprocess) != 0 && (flags & cudaEventDisableTiming) == 0)
        return setError(cudaErrorInvalidValue);
    cudaEvent_t e = new CUevent_st{flags, kqgpu::currentContext(), 0};
    kqgpu::EventRegistry& r = kqgpu::events();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.live.insert(e);
    *event = e;
    return cudaSuccess;
}

cudaError_t cudaEventRecord(cudaEvent_t event, cudaStream_t stream)
{
    if (cudaError_t e = kqgpu::enterContext()) return e;
    uint64_t previous;
    if (!kqgpu::recordOf(event, &previous) || !kqgpu::validStream(stream))
        return setError(cudaErrorInvalidResourceHandle);
    const uint64_t record = kqgpu::asyncMode() ? kqgpu::enqueueRecord(stream) : 0;
    kqgpu::EventRegistry& r = kqgpu::events();
    std::lock_guard<std::mutex> lock(r.mutex);
    if (r.live.count(event) == 0) return setError(cudaErrorInvalidResourceHandle);
    event->record = record;
    return cudaSuccess;
}

cudaError_t cudaStreamWaitEvent(cudaStream_t stream, cudaEvent_t event, unsigned int flags)
{
    if (cudaError_t e = kqgpu::enterContext()) return e;
    if (flags != cudaEventWaitDefault) return setError(cudaErrorInvalidValue);
    uint64_t record;
    if (!kqgpu::recordOf(event, &record) || !kqgpu::validStream(stream))
        return setError(cudaErrorInvalidResourceHandle);
    if (record != 0) kqgpu::enqueueWait(stream, record);
    return cudaSuccess;
}

// The CPU device makes progress only when asked: a query of pending work runs it and says it was
// not ready, so that a loop waiting for the event ends at the next query. Work that another
// thread is running is not ready either, and the query does not wait for it.
cudaError_t cudaEventQuery(cudaEvent_t event)
{
    if (cudaError_t e = kqgpu::enterContext()) return e;
    uint64_t record;
    if (!kqgpu::recordOf(event, &record)) return setError(cudaErrorInvalidResourceHandle);
    if (record == 0 || !kqgpu::recordPending(record)) return cudaSuccess;
    const cudaError_t e = kqgpu::synchronizeRecord(record, false);
    return e != cudaSuccess ? e : cudaErrorNotReady;
}

cudaError_t cudaEventSynchronize(cudaEvent_t event)
{
    if (cudaError_t e = kqgpu::enterContext()) return e;
    uint64_t record;
    if (!kqgpu::recordOf(event, &record)) return setError(cudaErrorInvalidResourceHandle);
    return record == 0 ? cudaSuccess : kqgpu::synchronizeRecord(record);
}

cudaError_t cudaEventDestroy(cudaEvent_t event)
{
    if (cudaError_t e = kqgpu::enterContext()) return e;
    kqgpu::EventRegistry& r = kqgpu::events();
    std::lock_guard<std::mutex> lock(r.mutex);
    if (r.live.erase(event) == 0) return setError(cudaErrorInvalidResourceHandle);
    delete event;
    return cudaSuccess;
}

}  // extern "C"
