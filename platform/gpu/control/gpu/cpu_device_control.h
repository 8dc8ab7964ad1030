// Test-only control of the CPU device: device properties, versions, failing queries and
// allocations, the allocation registry, and checked-mode faults. Product code never includes
// this header; it exists in the CPU build only.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "gpu/runtime.h"

namespace kqgpu::control {

// Everything below back to the defaults (one device, compute capability 5.3, default compute
// mode, textureAlignment 512, runtime and driver 7.0, nothing failing). Allocations and the
// contexts' sticky errors stay.
void resetConfiguration();

void setDeviceCount(int count);
void setComputeCapability(int major, int minor);
void setComputeMode(int mode);  // a cudaComputeMode value
void setTextureAlignment(size_t bytes);
void setRuntimeVersion(int version);  // e.g. 7000 for 7.0
void setDriverVersion(int version);
// Edits the reported properties of every device (name, limits, ...).
cudaDeviceProp& properties();

// Queries that can be made to fail.
enum class Query {
    DeviceCount,       // cudaGetDeviceCount
    DeviceProperties,  // cudaGetDeviceProperties
    DeviceAttribute,   // cudaDeviceGetAttribute
    RuntimeVersion,    // cudaRuntimeGetVersion
    DriverVersion,     // cudaDriverGetVersion
    CtxGetCurrent,     // cuCtxGetCurrent (returns error as a CUresult)
};
// Makes `query` return `error` from now on (cudaSuccess: works again).
void failQuery(Query query, int error);

// The n-th allocation from now (1: the next one) fails with cudaErrorMemoryAllocation; 0: none.
void failAllocation(int n);
// The n-th launch to run from now (1: the next one; in the asynchronous mode when the queue runs
// it) faults as a kernel that hit an illegal address does on a GPU: it does not run, and `error`
// (cudaErrorIllegalAddress or cudaErrorLaunchFailure) becomes its context's sticky error. 0: none.
void faultLaunch(int n, cudaError_t error = cudaErrorIllegalAddress);

size_t liveAllocationCount();
size_t liveAllocationBytes();
// True when [address, address + bytes) lies inside one live device allocation.
bool isDeviceMemory(const void* address, size_t bytes);

// Checked mode (also KQ_GPU_CHECKED=1): barriers, warp functions, dynamic shared canaries,
// pitch padding and the reverse and shuffled thread orders are checked on every launch.
void setChecked(bool on);
bool checked();
// By default a checked-mode fault prints its message and aborts; when recording, faults are
// kept until taken here, and the launch's error is cudaErrorLaunchFailure, sticky as on a GPU:
// its context fails every later call until cudaDeviceReset (primary) or cuCtxDestroy.
void setRecordFaults(bool on);
std::vector<std::string> takeFaults();

// Kernels in phases (gpu/phases.h) run their fiber expansion instead of the loop expansion on
// every unchecked launch (a reference for comparisons; checked mode runs both anyway).
void setFiberExpansion(bool on);

// Asynchronous mode (also KQ_GPU_ASYNC=1), CUDA's ordering: launches, device-to-device copies,
// fills and asynchronous copies are queued on their stream and run at the next call that waits
// for them (device, context, stream or event synchronisation, a stream or event query, a copy
// between host and device that the host waits for, a symbol copy, cudaFree, a device reset, a
// context's destruction). Destroying a texture object that a queued launch reads is a fault (as
// in checked mode: printed and aborted, or recorded); the queue then runs first and the call
// returns cudaErrorIllegalState. Turning it off runs what is queued.
void setAsync(bool on);
bool async();
// The order of queued operations that do not follow each other (independent streams): in issue
// order, the newest first (the default), or shuffled from a seed.
enum class QueueOrder { IssueOrder, NewestFirst, Seeded };
void setQueueOrder(QueueOrder order, unsigned long long seed = 0);
size_t queuedLaunchCount();
// Launches, copies, fills and event records or waits still queued.
size_t queuedOperationCount();

// Texture objects alive now, and created since the process started.
size_t liveTextureCount();
unsigned long long createdTextureCount();

// Number of workers that run blocks (KQ_GPU_WORKERS, else the CPUs of the affinity mask).
int workerCount();

}  // namespace kqgpu::control
