// Internal state of the CPU device, shared by its source files.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "gpu/cpu_device_control.h"
#include "gpu/runtime.h"

namespace kqgpu {

// ---- Configuration and errors ---------------------------------------------------------------

struct DeviceConfig {
    int deviceCount;
    cudaDeviceProp props;
    int computeMode;
    int runtimeVersion;
    int driverVersion;
    int failedQuery[8];    // indexed by control::Query, 0 = works
    int failAllocationIn;  // the allocation that fails when this counts down to 0; -1 = off
    int failLaunchIn;      // the launch that faults when this counts down to 0; -1 = off
    cudaError_t launchFault;
};

std::mutex& configMutex();
DeviceConfig& config();  // lock configMutex() around reads of mutable fields

// Marks what the library's source files share but do not export: no symbol of the library's
// interface. The unmarked declarations here are exported symbols of the library.
#define KQGPU_HIDDEN __attribute__((visibility("hidden")))
// The error that tests make `query` fail with, or 0 when it works.
KQGPU_HIDDEN int failedQuery(control::Query query);
KQGPU_HIDDEN bool validDevice(int device);
// Whether cuInit or a runtime call has initialised the driver API.
KQGPU_HIDDEN bool driverInitialised();

// Records `error` as the calling thread's last error (unless it is cudaSuccess) and returns it.
cudaError_t setError(cudaError_t error);
// Sets the calling thread's last error to cudaSuccess.
KQGPU_HIDDEN void clearLastError();
// Called by every runtime entry point: initialises the driver and binds the primary context.
void enterRuntime(bool needsContext);
// Errors that, as on a GPU, leave their context unusable: every later call of the context
// returns the error, until a reset of the primary context or the context's destruction.
KQGPU_HIDDEN bool stickyError(cudaError_t error);
// Marks `context` with a sticky `error` of its work (the first one stays); other errors do
// nothing.
KQGPU_HIDDEN void recordContextError(CUcontext context, cudaError_t error);
// The sticky error of `context` (null: none), or cudaSuccess.
KQGPU_HIDDEN cudaError_t contextError(CUcontext context);
// enterRuntime(true) for the calls that work in the current context: its sticky error, recorded
// as the last error, or cudaSuccess when the call may go ahead.
KQGPU_HIDDEN cudaError_t enterContext();
// The error that tests make the launch that runs now fault with, or cudaSuccess.
KQGPU_HIDDEN cudaError_t injectedLaunchFault();
int currentDevice();
// The calling thread's current context (null when none is bound).
CUcontext currentContext();

// ---- Memory registry ------------------------------------------------------------------------

struct Allocation {
    CUcontext owner;  // the context current when it was allocated
    unsigned char* base;
    size_t bytes;   // pitch * height for pitched allocations
    size_t width;   // bytes of data per row (== bytes for linear allocations)
    size_t pitch;   // == bytes for linear allocations
    size_t height;  // 1 for linear allocations
    bool pitched;
};

constexpr unsigned char kGarbageByte = 0xCD;  // new allocations
constexpr unsigned char kPaddingByte = 0xFD;  // pitch padding
constexpr size_t kPitchAlignment = 512;
// Bytes after every allocation's end, garbage like new memory: checked mode refills them (and the
// pitch padding) between its runs, so that a result read from them changes.
constexpr size_t kTailBytes = 512;

// The allocation that contains [p, p + bytes), or false.
bool findAllocation(const void* p, size_t bytes, Allocation* out);
// Calls data(offset, length) for the row data and padding(offset, length) for the padding
// bytes of [offset, offset + length) of an allocation.
template <class Data, class Padding>
void forEachSpan(const Allocation& a, size_t offset, size_t length, Data data, Padding padding)
{
    if (!a.pitched) {
        data(offset, length);
        return;
    }
    const size_t end = offset + length;
    while (offset < end) {
        const size_t col = offset % a.pitch;
        const size_t rowEnd = offset - col + a.pitch;
        if (col < a.width) {
            const size_t n = std::min(end, offset - col + a.width) - offset;
            data(offset, n);
            offset += n;
        } else {
            const size_t n = std::min(end, rowEnd) - offset;
            padding(offset, n);
            offset += n;
        }
    }
}
// True when any row [offset + r*pitch, + width) of a 2-D access reaches into padding.
bool touchesPadding(const Allocation& a, size_t offset, size_t pitch, size_t width, size_t height);
void poisonPadding(const Allocation& a, bool poison);
// Fills the pitch padding and the tail of an allocation (nothing in a sanitizer build, where reads
// there are reported).
KQGPU_HIDDEN void fillUnwritten(const Allocation& a, unsigned char padding, unsigned char tail);

// ---- Per-context resources ------------------------------------------------------------------

// Allocations, textures and streams belong to the context current at their creation. These free
// what one context owns (a reset of its primary context, or cuCtxDestroy); other contexts' stay.
void freeAllocationsOf(CUcontext owner);
void destroyTexturesOf(CUcontext owner);
// The live handles of one kind (streams, events), each owned by the context that was current at
// its creation.
template <class Handle>
struct HandleRegistry {
    std::mutex mutex;
    std::set<Handle> live;

    // Deletes the handles that `owner` owns.
    void destroyOwnedBy(CUcontext owner)
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (auto it = live.begin(); it != live.end();) {
            if ((*it)->owner != owner) {
                ++it;
                continue;
            }
            delete *it;
            it = live.erase(it);
        }
    }
};

void destroyStreamsOf(CUcontext owner);
void destroyEventsOf(CUcontext owner);
bool validStream(cudaStream_t stream);
// False for a stream created with cudaStreamNonBlocking (or one that does not exist).
bool blockingStream(cudaStream_t stream);
// The device memory a live texture object reads, or false when `texture` is none.
bool textureMemory(const void* texture, uintptr_t* begin, uintptr_t* end);

// ---- Launches ---------------------------------------------------------------------------------

// Runs a validated launch to its end on the calling thread; returns (and records) its error.
cudaError_t runLaunch(dim3 grid, dim3 block, size_t sharedBytes, const KernelCall& call);

// ---- Asynchronous mode (KQ_GPU_ASYNC): work queued on its stream ----------------------------

extern std::atomic<bool> asyncFlag;
inline bool asyncMode() { return asyncFlag.load(std::memory_order_relaxed); }
// Queues a validated launch (a copy of its arguments) on `stream`.
void enqueueLaunch(dim3 grid, dim3 block, size_t sharedBytes, cudaStream_t stream,
                   const KernelCall& call);
// Queues a validated copy or fill on `stream`.
void enqueueWork(cudaStream_t stream, std::function<void()> work);
// An event's record on `stream`: the id of what it captures, 0 when nothing is pending or running
// there.
uint64_t enqueueRecord(cudaStream_t stream);
// Makes the work issued to `stream` from now on follow a record.
void enqueueWait(cudaStream_t stream, uint64_t record);
// Whether a record, or the newest work of `stream`, is queued or running on some thread.
bool recordPending(uint64_t record);
bool streamPending(cudaStream_t stream);
// Runs a record's captured work; returns the first error. Without `wait` (a query) it returns
// cudaErrorNotReady at once when another thread is running queued work.
cudaError_t synchronizeRecord(uint64_t record, bool wait = true);
// Runs the queued work of `stream` (with newWork: what new work on `stream` follows) and what it
// follows; returns the first error. `wait` as for synchronizeRecord.
cudaError_t synchronizeStream(cudaStream_t stream, bool newWork, bool wait = true);
// Runs every queued operation; returns the first error.
cudaError_t synchronizeAll();
// Before `call` destroys a texture object: a fault when a queued launch still reads it, after
// which the queue runs (so that the launch still sees the texture). False when it was in use.
bool textureUnused(const void* texture, const char* call);

// ---- Checked mode ---------------------------------------------------------------------------

extern std::atomic<bool> checkedFlag;
inline bool checkedMode() { return checkedFlag.load(std::memory_order_relaxed); }
void reportFault(const std::string& message);
// An internal error or a misuse that cannot go on: prints `what` and aborts.
[[noreturn]] void fatal(const char* what);
// "file:line" of a source position.
std::string where(const char* file, int line);
bool faultsRecorded();
int workers();

}  // namespace kqgpu
