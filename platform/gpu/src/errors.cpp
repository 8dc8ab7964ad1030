// Status codes: the calling thread's last error of the runtime, and the codes' names and
// descriptions.
#include "state.h"

namespace kqgpu {
namespace {

// Each thread keeps its own last error, starting at cudaSuccess; cudaGetLastError and
// clearLastError reset it, and setError changes it.
thread_local cudaError_t tlsLastError = cudaSuccess;

}  // namespace

// Returns its argument unchanged, so callers can write `return setError(e);`. A success never
// overwrites a stored failure, so the most recent failure stays until it is read or cleared.
cudaError_t setError(cudaError_t error)
{
    if (error != cudaSuccess) tlsLastError = error;
    return error;
}

void clearLastError() { tlsLastError = cudaSuccess; }

}  // namespace kqgpu

namespace {

// One row per status code, shared by the runtime and driver lookups below. A null name means that
// side of the API does not know the code.
struct ErrorText {
    // Compared as int, so both cudaError_t and CUresult values can be looked up in one table.
    int code;
    const char* runtimeName;
    const char* driverName;
    const char* text;
};

// clang-format off
constexpr ErrorText kErrors[] = {
  {0, "cudaSuccess", "CUDA_SUCCESS", "no error"},
  {1, "cudaErrorInvalidValue", "CUDA_ERROR_INVALID_VALUE", "invalid argument"},
  {2, "cudaErrorMemoryAllocation", "CUDA_ERROR_OUT_OF_MEMORY", "out of memory"},
  {3, "cudaErrorInitializationError", "CUDA_ERROR_NOT_INITIALIZED", "initialization error"},
  {4, "cudaErrorCudartUnloading", "CUDA_ERROR_DEINITIALIZED", "driver shutting down"},
  {9, "cudaErrorInvalidConfiguration", nullptr, "invalid configuration argument"},
  {12, "cudaErrorInvalidPitchValue", nullptr, "invalid pitch argument"},
  {13, "cudaErrorInvalidSymbol", nullptr, "invalid device symbol"},
  {16, "cudaErrorInvalidHostPointer", nullptr, "invalid host pointer"},
  {17, "cudaErrorInvalidDevicePointer", nullptr, "invalid device pointer"},
  {18, "cudaErrorInvalidTexture", nullptr, "invalid texture reference"},
  {19, "cudaErrorInvalidTextureBinding", nullptr, "texture is not bound to a valid device pointer"},
  {20, "cudaErrorInvalidChannelDescriptor", nullptr, "invalid channel descriptor"},
  {21, "cudaErrorInvalidMemcpyDirection", nullptr, "invalid copy direction for memcpy"},
  {26, "cudaErrorInvalidFilterSetting", nullptr, "linear filtering not supported for non-float type"},
  {27, "cudaErrorInvalidNormSetting", nullptr, "read as normalized float not supported for 32-bit non float type"},
  {31, "cudaErrorNotYetImplemented", nullptr, "function not yet implemented"},
  {35, "cudaErrorInsufficientDriver", nullptr, "CUDA driver version is insufficient for CUDA runtime version"},
  {52, "cudaErrorMissingConfiguration", nullptr, "__global__ function call is not configured"},
  {98, "cudaErrorInvalidDeviceFunction", nullptr, "invalid device function"},
  {100, "cudaErrorNoDevice", "CUDA_ERROR_NO_DEVICE", "no CUDA-capable device is detected"},
  {101, "cudaErrorInvalidDevice", "CUDA_ERROR_INVALID_DEVICE", "invalid device ordinal"},
  {200, "cudaErrorInvalidKernelImage", nullptr, "device kernel image is invalid"},
  {201, "cudaErrorDeviceUninitialized", "CUDA_ERROR_INVALID_CONTEXT", "invalid device context"},
  {202, nullptr, "CUDA_ERROR_CONTEXT_ALREADY_CURRENT", "context already current"},
  {209, "cudaErrorNoKernelImageForDevice", nullptr, "no kernel image is available for execution on the device"},
  {400, "cudaErrorInvalidResourceHandle", "CUDA_ERROR_INVALID_HANDLE", "invalid resource handle"},
  {401, "cudaErrorIllegalState", nullptr, "the operation cannot be performed in the present state"},
  {500, "cudaErrorSymbolNotFound", "CUDA_ERROR_NOT_FOUND", "named symbol not found"},
  {600, "cudaErrorNotReady", nullptr, "device not ready"},
  {700, "cudaErrorIllegalAddress", "CUDA_ERROR_ILLEGAL_ADDRESS", "an illegal memory access was encountered"},
  {701, "cudaErrorLaunchOutOfResources", nullptr, "too many resources requested for launch"},
  {702, "cudaErrorLaunchTimeout", nullptr, "the launch timed out and was terminated"},
  {709, "cudaErrorContextIsDestroyed", nullptr, "context is destroyed"},
  {710, "cudaErrorAssert", nullptr, "device-side assert triggered"},
  {719, "cudaErrorLaunchFailure", "CUDA_ERROR_LAUNCH_FAILED", "unspecified launch failure"},
  {800, "cudaErrorNotPermitted", nullptr, "operation not permitted"},
  {801, "cudaErrorNotSupported", "CUDA_ERROR_NOT_SUPPORTED", "operation not supported"},
  {999, "cudaErrorUnknown", "CUDA_ERROR_UNKNOWN", "unknown error"},
};
// clang-format on

const ErrorText* find(int code)
{
    // Linear scan in table order; if a code appeared twice, the first row would win.
    for (const ErrorText& e : kErrors)
        if (e.code == code) return &e;
    // Unknown codes give null, which every caller below turns into its "unrecognized" result.
    return nullptr;
}

}  // namespace

extern "C" {

// A sticky error of the current context is not cleared: every call returns it until a reset.
cudaError_t cudaGetLastError(void)
{
    // The thread's error is read and reset even when a sticky context error is returned instead.
    // For example, with cudaErrorInvalidValue stored and no sticky error, the first call returns
    // it and the next returns cudaSuccess.
    const cudaError_t e = kqgpu::tlsLastError;
    kqgpu::tlsLastError = cudaSuccess;
    // A sticky error of the current context takes precedence over the thread's own error.
    const cudaError_t sticky = kqgpu::contextError(kqgpu::currentContext());
    return sticky != cudaSuccess ? sticky : e;
}

// Same precedence as cudaGetLastError, but nothing is reset, so repeated calls return the same
// code.
cudaError_t cudaPeekAtLastError(void)
{
    const cudaError_t sticky = kqgpu::contextError(kqgpu::currentContext());
    return sticky != cudaSuccess ? sticky : kqgpu::tlsLastError;
}

const char* cudaGetErrorString(cudaError_t error)
{
    const ErrorText* e = find(error);
    // A row without a runtime name counts as unrecognized here even though it has text. For
    // example, code 202 has only a driver name and gets "unrecognized error code".
    return e != nullptr && e->runtimeName != nullptr ? e->text : "unrecognized error code";
}

const char* cudaGetErrorName(cudaError_t error)
{
    const ErrorText* e = find(error);
    // Uses the same runtime-name test as cudaGetErrorString, so the two functions accept exactly
    // the same codes.
    return e != nullptr && e->runtimeName != nullptr ? e->runtimeName : "unrecognized error code";
}

CUresult cuGetErrorString(CUresult error, const char** str)
{
    // A null output pointer is rejected before anything is written.
    if (str == nullptr) return CUDA_ERROR_INVALID_VALUE;
    const ErrorText* e = find(error);
    // Codes that have only a runtime name, such as 9, are rejected here. *str is set to null so
    // the caller never reads a stale string.
    if (e == nullptr || e->driverName == nullptr) {
        *str = nullptr;
        return CUDA_ERROR_INVALID_VALUE;
    }
    *str = e->text;
    // The description text is shared with the runtime side; only the acceptance test differs.
    return CUDA_SUCCESS;
}

CUresult cuGetErrorName(CUresult error, const char** str)
{
    // Same checks as cuGetErrorString, but it returns the driver name rather than the description.
    if (str == nullptr) return CUDA_ERROR_INVALID_VALUE;
    const ErrorText* e = find(error);
    if (e == nullptr || e->driverName == nullptr) {
        *str = nullptr;
        return CUDA_ERROR_INVALID_VALUE;
    }
    *str = e->driverName;
    return CUDA_SUCCESS;
}

}  // extern "C"
