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
// mode, textureAlignment 512, runtime and driver 7.0, nothing failing). Allocations stay.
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

size_t liveAllocationCount();
size_t liveAllocationBytes();
// True when [address, address + bytes) lies inside one live device allocation.
bool isDeviceMemory(const void* address, size_t bytes);

// Checked mode (also KQ_GPU_CHECKED=1): barriers, warp functions, dynamic shared canaries,
// pitch padding and the reverse and shuffled thread orders are checked on every launch.
void setChecked(bool on);
bool checked();
// By default a checked-mode fault prints its message and aborts; when recording, faults are
// kept (and the launch's error is cudaErrorLaunchFailure) until taken here.
void setRecordFaults(bool on);
std::vector<std::string> takeFaults();

// Kernels in phases (gpu/phases.h) run their fiber expansion instead of the loop expansion on
// every unchecked launch (a reference for comparisons; checked mode runs both anyway).
void setFiberExpansion(bool on);

// Asynchronous mode (also KQ_GPU_ASYNC=1), CUDA's ordering: a launch is queued on its stream and
// runs at the next synchronising call that waits for it (device, context or stream
// synchronisation, a stream query, a synchronous copy or fill, a symbol copy, a copy or fill on
// a stream it precedes, a device reset, a context's destruction). Freeing memory or destroying a
// texture object that a queued launch uses is a fault (as in checked mode: printed and aborted,
// or recorded); the queue then runs first and the call returns cudaErrorIllegalState. Turning it
// off runs what is queued.
void setAsync(bool on);
bool async();
size_t queuedLaunchCount();

// Texture objects alive now, and created since the process started.
size_t liveTextureCount();
unsigned long long createdTextureCount();

// Number of workers that run blocks (KQ_GPU_WORKERS, else the CPUs of the affinity mask).
int workerCount();

}  // namespace kqgpu::control
