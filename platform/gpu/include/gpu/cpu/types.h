// Types of the CPU device: launch geometry, vector types, status codes and the descriptors of the
// host API, with the names and numeric values that CUDA code expects.
#pragma once

#ifndef KQGPU_RUNTIME_H
#error "gpu/cpu/types.h is part of the CPU device: include gpu/runtime.h instead"
#endif

#include <cstddef>
#include <cstdint>

// ---- Launch geometry ------------------------------------------------------------------------

struct uint3 {
    // A plain aggregate with no constructors: a uint3 declared without an initialiser holds
    // indeterminate values, so build one with braces or make_uint3. It is declared before dim3,
    // which converts to and from it.
    unsigned int x, y, z;
};

// Every dimension defaults to 1, so dim3() is a single block or thread and dim3(256) means 256 × 1
// × 1; nothing here rejects a dimension of 0.
struct dim3 {
    unsigned int x, y, z;
    // Not explicit, so a plain unsigned int converts to dim3 wherever one is expected: a launch
    // given 64 blocks of 128 threads gets grid 64 × 1 × 1 and block 128 × 1 × 1.
    constexpr dim3(unsigned int vx = 1, unsigned int vy = 1, unsigned int vz = 1)
        : x(vx), y(vy), z(vz)
    {
    }
    // Together with the conversion operator below, a uint3 and a dim3 can stand in each other's
    // place; x, y and z are copied unchanged in both directions.
    constexpr dim3(uint3 v) : x(v.x), y(v.y), z(v.z) {}
    constexpr operator uint3() const { return uint3{x, y, z}; }
};

// ---- Vector types (same sizes and alignments as on the GPU) ---------------------------------

#define KQGPU_VECTOR_TYPES(T, name, a2, a4)                                              \
    struct name##1 { T x; };                                                             \
    struct alignas(a2) name##2 { T x, y; };                                              \
    struct name##3 { T x, y, z; };                                                       \
    struct alignas(a4) name##4 { T x, y, z, w; };                                        \
    inline constexpr name##1 make_##name##1(T x) { return name##1 {x}; }                 \
    inline constexpr name##2 make_##name##2(T x, T y) { return name##2 {x, y}; }         \
    inline constexpr name##3 make_##name##3(T x, T y, T z) { return name##3 {x, y, z}; } \
    inline constexpr name##4 make_##name##4(T x, T y, T z, T w) { return name##4 {x, y, z, w}; }

// Each use defines name1 to name4 and their make_ functions. The 2- and 4-element types take the
// alignment a2 or a4, the 1- and 3-element ones only that of T: char2 is 2 bytes aligned to 2,
// int3 is 12 bytes aligned to 4, int4 is 16 aligned to 16, and double4, 32 bytes, is aligned to 16
// only. The char family holds signed char, so char1.x is signed whatever the host's plain char is.
KQGPU_VECTOR_TYPES(signed char, char, 2, 4)
KQGPU_VECTOR_TYPES(unsigned char, uchar, 2, 4)
KQGPU_VECTOR_TYPES(short, short, 4, 8)
KQGPU_VECTOR_TYPES(unsigned short, ushort, 4, 8)
KQGPU_VECTOR_TYPES(int, int, 8, 16)
KQGPU_VECTOR_TYPES(float, float, 8, 16)
KQGPU_VECTOR_TYPES(long long, longlong, 16, 16)
KQGPU_VECTOR_TYPES(unsigned long long, ulonglong, 16, 16)
KQGPU_VECTOR_TYPES(double, double, 16, 16)
#undef KQGPU_VECTOR_TYPES

// uint3 is declared above for the thread indices; the other unsigned int vectors follow.
struct uint1 {
    unsigned int x;
};
// Aligned to its size, 8 bytes, as the macro above aligns int2 and float2.
struct alignas(8) uint2 {
    unsigned int x, y;
};
struct alignas(16) uint4 {
    unsigned int x, y, z, w;
};
inline constexpr uint1 make_uint1(unsigned int x) { return uint1{x}; }
inline constexpr uint2 make_uint2(unsigned int x, unsigned int y) { return uint2{x, y}; }
inline constexpr uint3 make_uint3(unsigned int x, unsigned int y, unsigned int z)
{
    return uint3{x, y, z};
}
inline constexpr uint4 make_uint4(unsigned int x, unsigned int y, unsigned int z, unsigned int w)
{
    return uint4{x, y, z, w};
}

// ---- Status codes (numbering of the CUDA 13 runtime and driver) -----------------------------

enum cudaError {
    // Zero, so `if (cudaError_t e = call())` takes the branch for every failure and never for
    // success, the test device.cpp applies to the result of enterContext.
    cudaSuccess = 0,
    cudaErrorInvalidValue = 1,
    cudaErrorMemoryAllocation = 2,
    cudaErrorInitializationError = 3,
    cudaErrorCudartUnloading = 4,
    cudaErrorInvalidConfiguration = 9,
    cudaErrorInvalidPitchValue = 12,
    cudaErrorInvalidSymbol = 13,
    cudaErrorInvalidHostPointer = 16,
    cudaErrorInvalidDevicePointer = 17,
    cudaErrorInvalidTexture = 18,
    cudaErrorInvalidTextureBinding = 19,
    cudaErrorInvalidChannelDescriptor = 20,
    cudaErrorInvalidMemcpyDirection = 21,
    cudaErrorInvalidFilterSetting = 26,
    cudaErrorInvalidNormSetting = 27,
    cudaErrorNotYetImplemented = 31,
    cudaErrorInsufficientDriver = 35,
    cudaErrorMissingConfiguration = 52,
    cudaErrorInvalidDeviceFunction = 98,
    cudaErrorNoDevice = 100,
    cudaErrorInvalidDevice = 101,
    cudaErrorInvalidKernelImage = 200,
    cudaErrorDeviceUninitialized = 201,
    cudaErrorNoKernelImageForDevice = 209,
    cudaErrorInvalidResourceHandle = 400,
    cudaErrorIllegalState = 401,
    cudaErrorSymbolNotFound = 500,
    cudaErrorNotReady = 600,
    // This value and cudaErrorLaunchFailure are the two that contexts.cpp keeps as a context's
    // sticky error, returned by every later call of that context.
    cudaErrorIllegalAddress = 700,
    cudaErrorLaunchOutOfResources = 701,
    cudaErrorLaunchTimeout = 702,
    cudaErrorContextIsDestroyed = 709,
    cudaErrorAssert = 710,
    cudaErrorLaunchFailure = 719,
    cudaErrorNotPermitted = 800,
    cudaErrorNotSupported = 801,
    cudaErrorUnknown = 999,
};
typedef enum cudaError cudaError_t;

enum cudaError_enum {
    CUDA_SUCCESS = 0,
    CUDA_ERROR_INVALID_VALUE = 1,
    CUDA_ERROR_OUT_OF_MEMORY = 2,
    CUDA_ERROR_NOT_INITIALIZED = 3,
    CUDA_ERROR_DEINITIALIZED = 4,
    CUDA_ERROR_NO_DEVICE = 100,
    CUDA_ERROR_INVALID_DEVICE = 101,
    // 201 here means an invalid context, while 201 in cudaError is cudaErrorDeviceUninitialized;
    // only the shared conditions may be cast between the two enums.
    CUDA_ERROR_INVALID_CONTEXT = 201,
    CUDA_ERROR_CONTEXT_ALREADY_CURRENT = 202,
    CUDA_ERROR_INVALID_HANDLE = 400,
    CUDA_ERROR_NOT_FOUND = 500,
    CUDA_ERROR_ILLEGAL_ADDRESS = 700,
    CUDA_ERROR_LAUNCH_FAILED = 719,
    CUDA_ERROR_NOT_SUPPORTED = 801,
    CUDA_ERROR_UNKNOWN = 999,
};
typedef enum cudaError_enum CUresult;

// ---- Copies, devices ------------------------------------------------------------------------

enum cudaMemcpyKind {
    cudaMemcpyHostToHost = 0,
    cudaMemcpyHostToDevice = 1,
    cudaMemcpyDeviceToHost = 2,
    cudaMemcpyDeviceToDevice = 3,
    cudaMemcpyDefault = 4,
};

// device.cpp keeps the mode as a plain int in its configuration, cudaComputeModeDefault unless a
// test sets another, and returns it for cudaDevAttrComputeMode.
enum cudaComputeMode {
    cudaComputeModeDefault = 0,
    cudaComputeModeExclusive = 1,
    cudaComputeModeProhibited = 2,
    cudaComputeModeExclusiveProcess = 3,
};

// Every enumerator listed has a case in cudaDeviceGetAttribute; the numbering has gaps (no 15, 17
// or 21), and any other value gets cudaErrorInvalidValue.
enum cudaDeviceAttr {
    cudaDevAttrMaxThreadsPerBlock = 1,
    cudaDevAttrMaxBlockDimX = 2,
    cudaDevAttrMaxBlockDimY = 3,
    cudaDevAttrMaxBlockDimZ = 4,
    cudaDevAttrMaxGridDimX = 5,
    cudaDevAttrMaxGridDimY = 6,
    cudaDevAttrMaxGridDimZ = 7,
    cudaDevAttrMaxSharedMemoryPerBlock = 8,
    cudaDevAttrTotalConstantMemory = 9,
    cudaDevAttrWarpSize = 10,
    cudaDevAttrMaxPitch = 11,
    cudaDevAttrMaxRegistersPerBlock = 12,
    cudaDevAttrClockRate = 13,
    cudaDevAttrTextureAlignment = 14,
    cudaDevAttrMultiProcessorCount = 16,
    cudaDevAttrIntegrated = 18,
    cudaDevAttrCanMapHostMemory = 19,
    cudaDevAttrComputeMode = 20,
    cudaDevAttrMaxTexture2DWidth = 22,
    cudaDevAttrMaxTexture2DHeight = 23,
    cudaDevAttrConcurrentKernels = 31,
    cudaDevAttrMaxThreadsPerMultiProcessor = 39,
    cudaDevAttrUnifiedAddressing = 41,
    cudaDevAttrTexturePitchAlignment = 51,
    cudaDevAttrComputeCapabilityMajor = 75,
    cudaDevAttrComputeCapabilityMinor = 76,
};

struct cudaUUID_t {
    char bytes[16];
};

// The device properties: the fields of CUDA 13's structure that this project may read. The
// compute mode is not a field of it; it is read with cudaDeviceGetAttribute.
struct cudaDeviceProp {
    char name[256];
    cudaUUID_t uuid;
    // Physical memory of the host, pages × page size from sysconf, or 1 GiB when either query
    // fails; cudaMemGetInfo computes free memory against this total.
    size_t totalGlobalMem;
    size_t sharedMemPerBlock;
    int regsPerBlock;
    int warpSize;
    size_t memPitch;
    int maxThreadsPerBlock;
    int maxThreadsDim[3];
    int maxGridSize[3];
    size_t totalConstMem;
    int major;
    int minor;
    size_t textureAlignment;
    size_t texturePitchAlignment;
    int multiProcessorCount;
    int integrated;
    int canMapHostMemory;
    int maxTexture1D;
    int maxTexture2D[2];
    int maxTexture2DLinear[3];
    size_t surfaceAlignment;
    int concurrentKernels;
    // defaultProperties never assigns this field, the PCI identifiers below or managedMemory, so
    // they keep the 0 of the zeroed structure.
    int ECCEnabled;
    int pciBusID;
    int pciDeviceID;
    int pciDomainID;
    int asyncEngineCount;
    int unifiedAddressing;
    int memoryBusWidth;
    int l2CacheSize;
    int maxThreadsPerMultiProcessor;
    size_t sharedMemPerMultiprocessor;
    int regsPerMultiprocessor;
    int managedMemory;
    size_t sharedMemPerBlockOptin;
    int maxBlocksPerMultiProcessor;
};

// ---- Streams and contexts -------------------------------------------------------------------

struct CUstream_st;
typedef CUstream_st* cudaStream_t;
#define cudaStreamDefault 0x00
#define cudaStreamNonBlocking 0x01
// The legacy default stream (as 0) and the calling thread's per-thread default stream.
#define cudaStreamLegacy ((cudaStream_t)0x1)
#define cudaStreamPerThread ((cudaStream_t)0x2)

struct CUevent_st;
typedef CUevent_st* cudaEvent_t;
// Event flags are single bits (1, 2, 4) and may be combined with |, e.g. cudaEventBlockingSync |
// cudaEventDisableTiming is 3.
#define cudaEventDefault 0x00
#define cudaEventBlockingSync 0x01
#define cudaEventDisableTiming 0x02
#define cudaEventInterprocess 0x04
#define cudaEventWaitDefault 0x00

struct CUctx_st;
// Points to the CUctx_st of contexts.cpp, which holds the device, whether the context is primary,
// its id unique over the process and its sticky error.
typedef CUctx_st* CUcontext;
typedef int CUdevice;
struct CUctxCreateParams;  // only a null pointer is accepted

// ---- Textures -------------------------------------------------------------------------------

typedef unsigned long long cudaTextureObject_t;

enum cudaChannelFormatKind {
    cudaChannelFormatKindSigned = 0,
    cudaChannelFormatKindUnsigned = 1,
    cudaChannelFormatKindFloat = 2,
    cudaChannelFormatKindNone = 3,
};

// x, y, z and w are the bit widths of the four channels, 0 for a channel that is absent, and f
// says how those bits are read.
struct cudaChannelFormatDesc {
    int x, y, z, w;
    enum cudaChannelFormatKind f;
};

// Chooses which member of cudaResourceDesc::res holds the resource.
enum cudaResourceType {
    cudaResourceTypeArray = 0x00,
    cudaResourceTypeMipmappedArray = 0x01,
    cudaResourceTypeLinear = 0x02,
    cudaResourceTypePitch2D = 0x03,
};

struct cudaArray;
typedef cudaArray* cudaArray_t;

struct cudaResourceDesc {
    enum cudaResourceType resType;
    // Only the member named by resType holds data; the reserved array of 32 ints makes the union
    // at least 128 bytes whichever member is used.
    union {
        struct {
            cudaArray_t array;
        } array;
        struct {
            void* devPtr;
            struct cudaChannelFormatDesc desc;
            size_t sizeInBytes;
        } linear;
        struct {
            void* devPtr;
            struct cudaChannelFormatDesc desc;
            size_t width;
            size_t height;
            // Bytes from the start of one row to the start of the next: row r begins at devPtr + r
            // × pitchInBytes.
            size_t pitchInBytes;
        } pitch2D;
        struct {
            int reserved[32];
        } reserved;
    } res;
    unsigned int flags;
};

enum cudaTextureAddressMode {
    cudaAddressModeWrap = 0,
    cudaAddressModeClamp = 1,
    cudaAddressModeMirror = 2,
    cudaAddressModeBorder = 3,
};

enum cudaTextureFilterMode {
    cudaFilterModePoint = 0,
    cudaFilterModeLinear = 1,
};

enum cudaTextureReadMode {
    cudaReadModeElementType = 0,
    cudaReadModeNormalizedFloat = 1,
};

struct cudaTextureDesc {
    enum cudaTextureAddressMode addressMode[3];
    enum cudaTextureFilterMode filterMode;
    enum cudaTextureReadMode readMode;
    int sRGB;
    // The value returned for reads outside the texture under cudaAddressModeBorder.
    float borderColor[4];
    // Nonzero: coordinates run from 0 to 1 across the texture instead of 0 to its size in
    // elements.
    int normalizedCoords;
    unsigned int maxAnisotropy;
    enum cudaTextureFilterMode mipmapFilterMode;
    float mipmapLevelBias;
    float minMipmapLevelClamp;
    float maxMipmapLevelClamp;
    int disableTrilinearOptimization;
    int seamlessCubemap;
};

struct cudaResourceViewDesc;  // only a null pointer is accepted
