// The device: its configuration (properties, versions, the queries that tests make fail) with
// the test control of it, and the runtime's and driver API's queries of devices. The calling
// thread's current device, the driver contexts and cudaDeviceReset (a renewal of the primary
// context) are in contexts.cpp, streams in streams.cpp, the last error in errors.cpp.
#include <unistd.h>

#include <cstring>

#include "state.h"

namespace kqgpu {
namespace {

// Starts from an all-zero structure, so every field not assigned below reads 0, then sets the
// limits the device reports; the one multiprocessor set here is replaced in defaultConfig.
cudaDeviceProp defaultProperties()
{
    cudaDeviceProp p;
    std::memset(&p, 0, sizeof p);
    // At most 255 bytes are copied into the zeroed array, so the last byte stays the terminator.
    std::strncpy(p.name, "KQ CPU device", sizeof p.name - 1);
    // sysconf returns -1 when it cannot answer, so both values must be positive: 4,194,304 pages
    // of 4096 bytes give 16 GiB; otherwise the total falls back to 1 GiB (1u << 30).
    const long pages = sysconf(_SC_PHYS_PAGES), pageSize = sysconf(_SC_PAGESIZE);
    p.totalGlobalMem =
        pages > 0 && pageSize > 0 ? static_cast<size_t>(pages) * pageSize : (1u << 30);
    p.sharedMemPerBlock = 48 * 1024;
    p.regsPerBlock = 65536;
    p.warpSize = 32;
    // 2147483647 is the largest int, so the cast to int in cudaDeviceGetAttribute returns it
    // unchanged; sharedMemPerBlock and totalConstMem fit too.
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
    // Same as sharedMemPerBlock, so the reported opt-in limit is no larger than the default one.
    p.sharedMemPerBlockOptin = 48 * 1024;
    p.maxBlocksPerMultiProcessor = 32;
    return p;
}

DeviceConfig defaultConfig()
{
    // Value-initialisation leaves every failedQuery entry 0, and the countdowns below start at -1
    // (disarmed), so a fresh configuration injects no failures.
    DeviceConfig c{};
    c.deviceCount = 1;
    c.props = defaultProperties();
    // Reports the number of worker threads as the multiprocessor count; resetConfiguration reads
    // it again.
    c.props.multiProcessorCount = workers();
    c.computeMode = cudaComputeModeDefault;
    c.runtimeVersion = 7000;
    c.driverVersion = 7000;
    c.failAllocationIn = -1;
    c.failLaunchIn = -1;
    c.launchFault = cudaSuccess;
    return c;
}

}  // namespace

std::mutex& configMutex()
{
    // Allocated once and never destroyed, so a call made while static objects are destroyed at
    // exit still finds a valid mutex; config() is kept the same way.
    static std::mutex* m = new std::mutex;
    return *m;
}

// Built from defaultConfig on first use. Callers take configMutex before reading or writing it;
// control::properties is the one accessor here that does not.
DeviceConfig& config()
{
    static DeviceConfig* c = new DeviceConfig(defaultConfig());
    return *c;
}

int failedQuery(control::Query q)
{
    std::lock_guard<std::mutex> lock(configMutex());
    // 0 when the query is not armed, else the error to return; the entry stays set until
    // failQuery(q, 0) or resetConfiguration, so every later call of that query fails as well.
    return config().failedQuery[static_cast<int>(q)];
}

cudaError_t injectedLaunchFault()
{
    std::lock_guard<std::mutex> lock(configMutex());
    DeviceConfig& c = config();
    // Counts down per launch: after faultLaunch(3, e) the first two calls take failLaunchIn to 2
    // and 1 and return cudaSuccess, the third takes it to 0, disarms it with -1 and returns e, so
    // exactly one launch faults.
    if (c.failLaunchIn < 0 || --c.failLaunchIn > 0) return cudaSuccess;
    c.failLaunchIn = -1;
    return c.launchFault;
}

bool validDevice(int device)
{
    std::lock_guard<std::mutex> lock(configMutex());
    // Ordinals run from 0 to deviceCount - 1; with a count of 0 or less no ordinal is valid.
    return device >= 0 && device < config().deviceCount;
}

namespace control {

void resetConfiguration()
{
    std::lock_guard<std::mutex> lock(configMutex());
    // Replaces the whole configuration, including armed queries, countdowns and edits made through
    // properties().
    config() = defaultConfig();
}
void setDeviceCount(int count)
{
    std::lock_guard<std::mutex> lock(configMutex());
    // Not range-checked: 0 makes cudaGetDeviceCount fail with cudaErrorNoDevice and validDevice
    // reject every ordinal.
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
// Returns the live properties without taking configMutex; edits show in later
// cudaGetDeviceProperties and attribute queries.
cudaDeviceProp& properties() { return config().props; }
void failQuery(Query query, int error)
{
    std::lock_guard<std::mutex> lock(configMutex());
    // An error of 0 disarms the query, since failedQuery then returns 0.
    config().failedQuery[static_cast<int>(query)] = error;
}
void failAllocation(int n)
{
    std::lock_guard<std::mutex> lock(configMutex());
    config().failAllocationIn = n > 0 ? n : -1;
}
void faultLaunch(int n, cudaError_t error)
{
    std::lock_guard<std::mutex> lock(configMutex());
    // An n of 0 or less disarms the countdown; the error is stored either way and read only when
    // the countdown reaches 0.
    config().failLaunchIn = n > 0 ? n : -1;
    config().launchFault = error;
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
    // Checks run in a fixed order: a null argument first, then an injected failure, then the count
    // itself.
    if (count == nullptr) return setError(cudaErrorInvalidValue);
    if (int e = kqgpu::failedQuery(Query::DeviceCount))
        return setError(static_cast<cudaError_t>(e));
    int n;
    {
        std::lock_guard<std::mutex> lock(kqgpu::configMutex());
        n = kqgpu::config().deviceCount;
    }
    *count = n;
    // The count is written even when it is 0, and only then is cudaErrorNoDevice returned and
    // recorded.
    return n > 0 ? cudaSuccess : setError(cudaErrorNoDevice);
}

cudaError_t cudaGetDeviceProperties(cudaDeviceProp* prop, int device)
{
    enterRuntime(false);
    if (prop == nullptr) return setError(cudaErrorInvalidValue);
    if (int e = kqgpu::failedQuery(Query::DeviceProperties))
        return setError(static_cast<cudaError_t>(e));
    if (!kqgpu::validDevice(device)) return setError(cudaErrorInvalidDevice);
    // Taken only after validDevice, which locks the same non-recursive mutex itself, so locking
    // earlier would deadlock. Every valid ordinal gets the same properties.
    std::lock_guard<std::mutex> lock(kqgpu::configMutex());
    *prop = kqgpu::config().props;
    return cudaSuccess;
}

cudaError_t cudaDeviceGetAttribute(int* value, cudaDeviceAttr attr, int device)
{
    enterRuntime(false);
    if (value == nullptr) return setError(cudaErrorInvalidValue);
    if (int e = kqgpu::failedQuery(Query::DeviceAttribute))
        return setError(static_cast<cudaError_t>(e));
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
        // A fixed value not kept in the properties, so editing them does not change it.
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
        // Every enumerator of cudaDeviceAttr has a case above, so only an integer cast to the enum
        // outside that list lands here.
        default:
            return setError(cudaErrorInvalidValue);
    }
    return cudaSuccess;
}

cudaError_t cudaDeviceSynchronize(void)
{
    // enterContext makes the primary context current if none is and returns a recorded sticky
    // error at once, without waiting for any work.
    if (cudaError_t e = kqgpu::enterContext()) return e;
    return kqgpu::synchronizeAll();
}

cudaError_t cudaRuntimeGetVersion(int* runtimeVersion)
{
    enterRuntime(false);
    if (runtimeVersion == nullptr) return setError(cudaErrorInvalidValue);
    if (int e = kqgpu::failedQuery(Query::RuntimeVersion))
        return setError(static_cast<cudaError_t>(e));
    std::lock_guard<std::mutex> lock(kqgpu::configMutex());
    *runtimeVersion = kqgpu::config().runtimeVersion;
    return cudaSuccess;
}

cudaError_t cudaDriverGetVersion(int* driverVersion)
{
    enterRuntime(false);
    if (driverVersion == nullptr) return setError(cudaErrorInvalidValue);
    if (int e = kqgpu::failedQuery(Query::DriverVersion))
        return setError(static_cast<cudaError_t>(e));
    std::lock_guard<std::mutex> lock(kqgpu::configMutex());
    *driverVersion = kqgpu::config().driverVersion;
    return cudaSuccess;
}

cudaError_t cudaMemGetInfo(size_t* free, size_t* total)
{
    if (cudaError_t e = kqgpu::enterContext()) return e;
    if (free == nullptr || total == nullptr) return setError(cudaErrorInvalidValue);
    std::lock_guard<std::mutex> lock(kqgpu::configMutex());
    *total = kqgpu::config().props.totalGlobalMem;
    const size_t used = kqgpu::control::liveAllocationBytes();
    *free = used < *total ? *total - used : 0;
    return cudaSuccess;
}

// ---- Driver API -----------------------------------------------------------------------------

CUresult cuDriverGetVersion(int* driverVersion)
{
    // Unlike the other driver calls here, this one does not require cuInit first.
    if (driverVersion == nullptr) return CUDA_ERROR_INVALID_VALUE;
    std::lock_guard<std::mutex> lock(kqgpu::configMutex());
    *driverVersion = kqgpu::config().driverVersion;
    return CUDA_SUCCESS;
}

CUresult cuDeviceGetCount(int* count)
{
    if (!kqgpu::driverInitialised()) return CUDA_ERROR_NOT_INITIALIZED;
    if (count == nullptr) return CUDA_ERROR_INVALID_VALUE;
    std::lock_guard<std::mutex> lock(kqgpu::configMutex());
    *count = kqgpu::config().deviceCount;
    return CUDA_SUCCESS;
}

CUresult cuDeviceGet(CUdevice* device, int ordinal)
{
    if (!kqgpu::driverInitialised()) return CUDA_ERROR_NOT_INITIALIZED;
    if (device == nullptr) return CUDA_ERROR_INVALID_VALUE;
    if (!kqgpu::validDevice(ordinal)) return CUDA_ERROR_INVALID_DEVICE;
    *device = ordinal;
    return CUDA_SUCCESS;
}

}  // extern "C"
