// The host API of the CPU device: devices, versions, errors, memory, copies, contexts, streams,
// textures and launch configurations.
#include <cstring>
#include <thread>

#include "kernels.h"
#include "test_support.h"

namespace kqtest {
namespace {

namespace control = kqgpu::control;

using HostApi = DeviceTest;

// The test expects these defaults: compute capability 5.3, 512-byte texture alignment, the default
// compute mode, and runtime and driver version 7000. The control setters then change what the next
// queries report. The driver version is not checked again after the change.
TEST_F(HostApi, ReportsTheConfiguredDevice)
{
    int count = 0;
    ASSERT_EQ(cudaGetDeviceCount(&count), cudaSuccess);
    EXPECT_EQ(count, 1);
    cudaDeviceProp p;
    ASSERT_EQ(cudaGetDeviceProperties(&p, 0), cudaSuccess);
    EXPECT_EQ(p.major, 5);
    EXPECT_EQ(p.minor, 3);
    EXPECT_EQ(p.textureAlignment, 512u);
    EXPECT_EQ(p.maxThreadsPerBlock, 1024);
    EXPECT_EQ(p.warpSize, 32);
    int mode = -1;
    ASSERT_EQ(cudaDeviceGetAttribute(&mode, cudaDevAttrComputeMode, 0), cudaSuccess);
    EXPECT_EQ(mode, cudaComputeModeDefault);
    int runtime = 0, driver = 0;
    ASSERT_EQ(cudaRuntimeGetVersion(&runtime), cudaSuccess);
    ASSERT_EQ(cudaDriverGetVersion(&driver), cudaSuccess);
    EXPECT_EQ(runtime, 7000);
    EXPECT_EQ(driver, 7000);

    // Capability 6.1 is checked as major * 10 + minor, so 6 and 1 must give 61.
    control::setComputeCapability(6, 1);
    control::setComputeMode(cudaComputeModeProhibited);
    control::setTextureAlignment(256);
    control::setRuntimeVersion(7050);
    ASSERT_EQ(cudaGetDeviceProperties(&p, 0), cudaSuccess);
    EXPECT_EQ(p.major * 10 + p.minor, 61);
    EXPECT_EQ(p.textureAlignment, 256u);
    ASSERT_EQ(cudaDeviceGetAttribute(&mode, cudaDevAttrComputeMode, 0), cudaSuccess);
    EXPECT_EQ(mode, cudaComputeModeProhibited);
    ASSERT_EQ(cudaRuntimeGetVersion(&runtime), cudaSuccess);
    EXPECT_EQ(runtime, 7050);
}

// A failed call returns its error and also records it. cudaGetLastError hands the recorded error
// back once and then reads cudaSuccess, while cudaPeekAtLastError leaves it in place, as the two
// equal peeks show.
TEST_F(HostApi, FailingQueriesAndInvalidDevices)
{
    cudaDeviceProp p;
    EXPECT_EQ(cudaGetDeviceProperties(&p, 1), cudaErrorInvalidDevice);
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidDevice);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);

    // failQuery makes the named query return the given code until it is called again with
    // cudaSuccess.
    control::failQuery(control::Query::RuntimeVersion, cudaErrorInsufficientDriver);
    int v = 0;
    EXPECT_EQ(cudaRuntimeGetVersion(&v), cudaErrorInsufficientDriver);
    EXPECT_EQ(cudaPeekAtLastError(), cudaErrorInsufficientDriver);
    EXPECT_EQ(cudaPeekAtLastError(), cudaErrorInsufficientDriver);
    control::failQuery(control::Query::RuntimeVersion, cudaSuccess);
    EXPECT_EQ(cudaRuntimeGetVersion(&v), cudaSuccess);

    // With no devices the count query fails with cudaErrorNoDevice but still writes 0 over the 5
    // that count held, and device 0 is then invalid.
    control::setDeviceCount(0);
    int count = 5;
    EXPECT_EQ(cudaGetDeviceCount(&count), cudaErrorNoDevice);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(cudaSetDevice(0), cudaErrorInvalidDevice);
}

// The enumerators keep the toolkit's numeric values, 9 and 719 here, and names and messages come
// from both the runtime and the driver API.
TEST_F(HostApi, ErrorNamesFollowTheToolkitNumbering)
{
    EXPECT_EQ(static_cast<int>(cudaErrorInvalidConfiguration), 9);
    EXPECT_EQ(static_cast<int>(cudaErrorLaunchFailure), 719);
    EXPECT_STREQ(cudaGetErrorName(cudaErrorInvalidPitchValue), "cudaErrorInvalidPitchValue");
    EXPECT_STREQ(cudaGetErrorString(cudaSuccess), "no error");
    const char* name = nullptr;
    EXPECT_EQ(cuGetErrorName(CUDA_ERROR_INVALID_CONTEXT, &name), CUDA_SUCCESS);
    EXPECT_STREQ(name, "CUDA_ERROR_INVALID_CONTEXT");
}

TEST_F(HostApi, PitchedAllocationsArePaddedAndFilled)
{
    for (size_t width : {1u, 100u, 511u, 512u, 1280u}) {
        void* p = nullptr;
        size_t pitch = 0;
        ASSERT_EQ(cudaMallocPitch(&p, &pitch, width, 3), cudaSuccess);
        // The pitch must be a multiple of 512, at least width + 512 and below width + 1024, so
        // every row has padding. Widths 1, 100, 511 and 512 all give 1024, and 1280 gives 2048.
        EXPECT_EQ(pitch % 512, 0u);
        EXPECT_GE(pitch, width + 512);
        EXPECT_LT(pitch, width + 1024);
        // Only the first row's width bytes are read back, through a 2-D copy of height 1.
        std::vector<unsigned char> row(width);
        ASSERT_EQ(cudaMemcpy2D(row.data(), width, p, pitch, width, 1, cudaMemcpyDeviceToHost),
                  cudaSuccess);
        for (unsigned char b : row) ASSERT_EQ(b, 0xCD);  // the garbage pattern
        EXPECT_EQ(cudaFree(p), cudaSuccess);
    }
    // Equal row widths give equal pitches.
    void *a, *b;
    size_t pa, pb;
    // Heights 5 and 70 of the same 1332-byte rows must give the same pitch, so pitch depends on
    // width alone.
    ASSERT_EQ(cudaMallocPitch(&a, &pa, 4 * 333, 5), cudaSuccess);
    ASSERT_EQ(cudaMallocPitch(&b, &pb, 4 * 333, 70), cudaSuccess);
    EXPECT_EQ(pa, pb);
    cudaFree(a);
    cudaFree(b);
}

TEST_F(HostApi, RegistryAndFaultInjection)
{
    // The count is compared with its starting value, so allocations made outside this test do not
    // matter.
    const size_t before = control::liveAllocationCount();
    void* p = nullptr;
    ASSERT_EQ(cudaMalloc(&p, 100), cudaSuccess);
    EXPECT_EQ(control::liveAllocationCount(), before + 1);
    // isDeviceMemory accepts the 100 allocated bytes but not 101, nor a host stack address.
    EXPECT_TRUE(control::isDeviceMemory(p, 100));
    EXPECT_FALSE(control::isDeviceMemory(p, 101));
    EXPECT_FALSE(control::isDeviceMemory(&before, 1));

    // failAllocation(2) makes the second allocation after it fail. q succeeds, r fails and is set
    // to nullptr from its non-null start, the error is recorded, and s succeeds again, so only one
    // allocation is hit.
    control::failAllocation(2);
    void *q = nullptr, *r = reinterpret_cast<void*>(1);
    EXPECT_EQ(cudaMalloc(&q, 10), cudaSuccess);
    EXPECT_EQ(cudaMalloc(&r, 10), cudaErrorMemoryAllocation);
    EXPECT_EQ(r, nullptr);
    EXPECT_EQ(cudaGetLastError(), cudaErrorMemoryAllocation);
    void* s = nullptr;
    EXPECT_EQ(cudaMalloc(&s, 10), cudaSuccess);
    EXPECT_EQ(cudaFree(q), cudaSuccess);
    EXPECT_EQ(cudaFree(s), cudaSuccess);
    EXPECT_EQ(cudaFree(p), cudaSuccess);
    EXPECT_EQ(cudaFree(p), cudaErrorInvalidValue);  // twice
    EXPECT_EQ(cudaFree(nullptr), cudaSuccess);
    // Every allocation made here has been freed, so the count is back at its starting value.
    EXPECT_EQ(control::liveAllocationCount(), before);
}

TEST_F(HostApi, CopiesAreValidated)
{
    // Sixteen ints are 64 bytes, the size each copy below is measured against.
    DeviceBuffer<int> d(16);
    std::vector<int> h(16, 3), back(16);
    EXPECT_EQ(cudaMemcpy(d.get(), h.data(), 64, cudaMemcpyHostToDevice), cudaSuccess);
    EXPECT_EQ(cudaMemcpy(back.data(), d.get(), 64, cudaMemcpyDeviceToHost), cudaSuccess);
    EXPECT_EQ(back, h);
    // Past the end, wrong direction, null pointers, unknown kind.
    EXPECT_EQ(cudaMemcpy(d.get(), h.data(), 68, cudaMemcpyHostToDevice), cudaErrorInvalidValue);
    EXPECT_EQ(cudaMemcpy(h.data(), d.get(), 64, cudaMemcpyHostToDevice), cudaErrorInvalidValue);
    EXPECT_EQ(cudaMemcpy(nullptr, d.get(), 4, cudaMemcpyDeviceToHost), cudaErrorInvalidValue);
    EXPECT_EQ(cudaMemcpy(d.get(), h.data(), 4, static_cast<cudaMemcpyKind>(7)),
              cudaErrorInvalidMemcpyDirection);
    // cudaMemcpyDefault infers the direction.
    EXPECT_EQ(cudaMemcpy(back.data(), d.get(), 64, cudaMemcpyDefault), cudaSuccess);

    void* p;
    size_t pitch;
    // The plane has 40-byte rows and 4 rows; the host image is tightly packed with a pitch of 40.
    ASSERT_EQ(cudaMallocPitch(&p, &pitch, 40, 4), cudaSuccess);
    std::vector<unsigned char> img(40 * 4, 9);
    EXPECT_EQ(cudaMemcpy2D(p, pitch, img.data(), 40, 40, 4, cudaMemcpyHostToDevice), cudaSuccess);
    // A destination pitch of 39 is narrower than the 40-byte rows, which gives a pitch error
    // rather than a value error.
    EXPECT_EQ(cudaMemcpy2D(p, 39, img.data(), 40, 40, 4, cudaMemcpyHostToDevice),
              cudaErrorInvalidPitchValue);
    // Five rows overrun both the four-row allocation and the 160-byte host image, giving
    // cudaErrorInvalidValue.
    EXPECT_EQ(cudaMemcpy2D(p, pitch, img.data(), 40, 40, 5, cudaMemcpyHostToDevice),
              cudaErrorInvalidValue);
    // The 2-D fill writes width bytes of each row, so the tight read-back sees all 1s.
    EXPECT_EQ(cudaMemset2D(p, pitch, 1, 40, 4), cudaSuccess);
    EXPECT_EQ(cudaMemcpy2D(img.data(), 40, p, pitch, 40, 4, cudaMemcpyDeviceToHost), cudaSuccess);
    for (unsigned char b : img) ASSERT_EQ(b, 1);
    cudaFree(p);
}

TEST_F(HostApi, LinearCopiesOfPitchedPlanesLeaveThePaddingAlone)
{
    void* p;
    size_t pitch;
    const size_t w = 20, h = 3;
    ASSERT_EQ(cudaMallocPitch(&p, &pitch, w, h), cudaSuccess);
    // A fill of the whole plane, padding included, is a legitimate linear fill.
    ASSERT_EQ(cudaMemset(p, 0, pitch * h), cudaSuccess);
    // The host buffer starts as 1s so that any byte the copy failed to write would show.
    std::vector<unsigned char> whole(pitch * h, 1);
    ASSERT_EQ(cudaMemcpy(whole.data(), p, pitch * h, cudaMemcpyDeviceToHost), cudaSuccess);
    for (size_t y = 0; y < h; ++y) {
        for (size_t x = 0; x < pitch; ++x) {
            // Row data as written, padding as the device's padding pattern.
            ASSERT_EQ(whole[y * pitch + x], x < w ? 0 : 0xFD) << y << " " << x;
        }
    }
    void* q;
    size_t qpitch;
    ASSERT_EQ(cudaMallocPitch(&q, &qpitch, w, h), cudaSuccess);
    // A device-to-device copy of the whole plane, padding included, is accepted. Only the row
    // bytes are then checked, through a 2-D read with q's own pitch.
    ASSERT_EQ(cudaMemcpy(q, p, pitch * h, cudaMemcpyDeviceToDevice), cudaSuccess);
    std::vector<unsigned char> rows(w * h, 1);
    ASSERT_EQ(cudaMemcpy2D(rows.data(), w, q, qpitch, w, h, cudaMemcpyDeviceToHost), cudaSuccess);
    for (unsigned char b : rows) ASSERT_EQ(b, 0);
    cudaFree(p);
    cudaFree(q);
}

TEST_F(HostApi, SymbolsAndDefaultStreamCopies)
{
    const float c[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    // The symbol holds 16 floats, so 17 fails and records the error. The values 1 to 16 sum to
    // 136, so out[i] = 136 * i, for example out[9] = 1224.
    EXPECT_EQ(setCoefficients(c, 16), cudaSuccess);
    EXPECT_EQ(setCoefficients(c, 17), cudaErrorInvalidValue);
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);
    DeviceBuffer<float> out(10);
    applyCoefficients(out.get(), 10);
    // A clean read here shows that the earlier read consumed the recorded error and that the
    // launch added none.
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    const std::vector<float> r = out.download();
    for (int i = 0; i < 10; ++i) EXPECT_EQ(r[i], 136.0f * i);
}

// Symbol copies refuse a direction away from or towards the host on the wrong side, a range past
// the symbol's end and a null host pointer for a non-empty copy; an empty copy needs no pointer.
TEST_F(HostApi, SymbolCopiesCheckTheirArguments)
{
    float host[16] = {};
    struct Case {
        const char* what;
        SymbolCopy how;
        void* other;
        size_t count, offset;
        cudaMemcpyKind kind;
        cudaError_t expected;
    };
    // all is 64 bytes. Offset all - 4 = 60 with 4 bytes ends exactly at the end, while all - 3 =
    // 61 runs one byte past it.
    const size_t all = sizeof(host);
    const Case cases[] = {
        {"whole symbol", SymbolCopy::kTo, host, all, 0, cudaMemcpyHostToDevice, cudaSuccess},
        {"last float", SymbolCopy::kTo, host, 4, all - 4, cudaMemcpyHostToDevice, cudaSuccess},
        {"one byte past the end", SymbolCopy::kTo, host, 4, all - 3, cudaMemcpyHostToDevice,
         cudaErrorInvalidValue},
        {"offset past the end", SymbolCopy::kTo, host, 0, all + 1, cudaMemcpyHostToDevice,
         cudaErrorInvalidValue},
        {"to the host", SymbolCopy::kTo, host, 4, 0, cudaMemcpyDeviceToHost,
         cudaErrorInvalidMemcpyDirection},
        {"null source", SymbolCopy::kTo, nullptr, 4, 0, cudaMemcpyHostToDevice,
         cudaErrorInvalidValue},
        {"empty, null source", SymbolCopy::kTo, nullptr, 0, 0, cudaMemcpyHostToDevice, cudaSuccess},
        {"async, one byte past the end", SymbolCopy::kToAsync, host, 4, all - 3,
         cudaMemcpyHostToDevice, cudaErrorInvalidValue},
        {"async, to the host", SymbolCopy::kToAsync, host, 4, 0, cudaMemcpyDeviceToHost,
         cudaErrorInvalidMemcpyDirection},
        {"async, null source", SymbolCopy::kToAsync, nullptr, 4, 0, cudaMemcpyHostToDevice,
         cudaErrorInvalidValue},
        {"from, whole symbol", SymbolCopy::kFrom, host, all, 0, cudaMemcpyDeviceToHost,
         cudaSuccess},
        {"from, one byte past the end", SymbolCopy::kFrom, host, 4, all - 3, cudaMemcpyDeviceToHost,
         cudaErrorInvalidValue},
        {"from, from the host", SymbolCopy::kFrom, host, 4, 0, cudaMemcpyHostToDevice,
         cudaErrorInvalidMemcpyDirection},
        {"from, null destination", SymbolCopy::kFrom, nullptr, 4, 0, cudaMemcpyDeviceToHost,
         cudaErrorInvalidValue},
        {"from, empty, null destination", SymbolCopy::kFrom, nullptr, 0, 0, cudaMemcpyDeviceToHost,
         cudaSuccess},
    };
    // After each case the device must synchronize without error, and the recorded error must equal
    // the returned one. So the async cases report their argument errors at the call, and the
    // successful ones leave nothing behind.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(copyCoefficients(c.how, c.other, c.count, c.offset, c.kind), c.expected);
        EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
        EXPECT_EQ(cudaGetLastError(), c.expected);
    }
}

// A new thread starts with no context, and a created context becomes current only in the thread
// that created it. A runtime call in a thread with none binds the primary context, which
// cuCtxDestroy rejects. Destroying the current context leaves the thread with none, and the
// destroyed handle is refused afterwards.
TEST_F(HostApi, ContextsAreCurrentPerThread)
{
    ASSERT_EQ(cuInit(0), CUDA_SUCCESS);
    // Fresh threads start without a current context.
    std::thread([] {
        // current starts non-null, so reading null proves the query wrote it.
        CUcontext mine = nullptr, current = reinterpret_cast<CUcontext>(1);
        ASSERT_EQ(cuCtxGetCurrent(&current), CUDA_SUCCESS);
        EXPECT_EQ(current, nullptr);
        ASSERT_EQ(cuCtxCreate(&mine, nullptr, 0, 0), CUDA_SUCCESS);
        ASSERT_EQ(cuCtxGetCurrent(&current), CUDA_SUCCESS);
        EXPECT_EQ(current, mine);
        // seenByOther starts as mine, so reading null proves the inner thread's query overwrote
        // it.
        CUcontext seenByOther = mine, primary = nullptr;
        std::thread([&] {
            cuCtxGetCurrent(&seenByOther);
            // The runtime binds the device's primary context to a thread that has none.
            void* p = nullptr;
            EXPECT_EQ(cudaMalloc(&p, 4), cudaSuccess);
            cudaFree(p);
            cuCtxGetCurrent(&primary);
        }).join();
        EXPECT_EQ(seenByOther, nullptr);
        EXPECT_NE(primary, nullptr);
        EXPECT_NE(primary, mine);
        EXPECT_EQ(cuCtxDestroy(primary), CUDA_ERROR_INVALID_CONTEXT);  // not a created context

        // Setting null only unbinds, since mine can be made current again right after.
        ASSERT_EQ(cuCtxSetCurrent(nullptr), CUDA_SUCCESS);
        ASSERT_EQ(cuCtxGetCurrent(&current), CUDA_SUCCESS);
        EXPECT_EQ(current, nullptr);
        ASSERT_EQ(cuCtxSetCurrent(mine), CUDA_SUCCESS);
        ASSERT_EQ(cuCtxDestroy(mine), CUDA_SUCCESS);
        ASSERT_EQ(cuCtxGetCurrent(&current), CUDA_SUCCESS);
        EXPECT_EQ(current, nullptr);
        EXPECT_EQ(cuCtxSetCurrent(mine), CUDA_ERROR_INVALID_CONTEXT);
        EXPECT_EQ(cuCtxDestroy(mine), CUDA_ERROR_INVALID_CONTEXT);
    }).join();
}

// A host program written for CUDA 12 (cuCtxCreate without creation parameters) compiles against
// the CPU device as one written for CUDA 13 does, and so does the layer's helper: each form creates
// a context of its own on the device it names and makes it current.
TEST_F(HostApi, ContextCreationOfEitherApiGeneration)
{
    ASSERT_EQ(cuInit(0), CUDA_SUCCESS);
    kqgpu::control::setDeviceCount(2);
    std::thread([] {
        CUcontext cuda12 = nullptr, cuda13 = nullptr, helper = nullptr, current = nullptr;
        // The three-argument form takes flags, then the device, here device 1 of the two set up;
        // the runtime then reports device 1 as current.
        ASSERT_EQ(cuCtxCreate(&cuda12, 0, 1), CUDA_SUCCESS);
        ASSERT_EQ(cuCtxGetCurrent(&current), CUDA_SUCCESS);
        EXPECT_EQ(current, cuda12);
        int device = -1;
        EXPECT_EQ(cudaGetDevice(&device), cudaSuccess);
        EXPECT_EQ(device, 1);
        // The four-argument form with null parameters creates on device 0. The helper's context on
        // device 1 is created last, so it ends up current.
        ASSERT_EQ(cuCtxCreate(&cuda13, nullptr, 0, 0), CUDA_SUCCESS);
        ASSERT_EQ(kqgpu::createContext(&helper, 1), CUDA_SUCCESS);
        ASSERT_EQ(cuCtxGetCurrent(&current), CUDA_SUCCESS);
        EXPECT_EQ(current, helper);
        EXPECT_EQ(cudaGetDevice(&device), cudaSuccess);
        EXPECT_EQ(device, 1);
        EXPECT_NE(cuda12, cuda13);
        EXPECT_NE(helper, cuda12);
        CUcontext none = nullptr;
        // Device 2 is out of range for a count of 2 in both forms, and the failed calls leave none
        // at nullptr.
        EXPECT_EQ(cuCtxCreate(&none, 0, 2), CUDA_ERROR_INVALID_DEVICE);
        EXPECT_EQ(kqgpu::createContext(&none, 2), CUDA_ERROR_INVALID_DEVICE);
        EXPECT_EQ(cuCtxCreate(nullptr, 0, 0), CUDA_ERROR_INVALID_VALUE);
        EXPECT_EQ(none, nullptr);
        // The current context is destroyed first, and once all three are destroyed the thread has
        // none.
        for (CUcontext c : {helper, cuda13, cuda12}) EXPECT_EQ(cuCtxDestroy(c), CUDA_SUCCESS);
        ASSERT_EQ(cuCtxGetCurrent(&current), CUDA_SUCCESS);
        EXPECT_EQ(current, nullptr);
    }).join();
}

TEST_F(HostApi, StreamsRunInOrder)
{
    cudaStream_t s;
    ASSERT_EQ(cudaStreamCreate(&s), cudaSuccess);
    DeviceBuffer<float> a(64), b(64);
    std::vector<float> h(64, 2.0f);
    // The async copy and the marker launch are queued on s, and the stream synchronization waits
    // for both.
    ASSERT_EQ(cudaMemcpyAsync(a.get(), h.data(), 256, cudaMemcpyHostToDevice, s), cudaSuccess);
    int* flag;
    ASSERT_EQ(cudaMalloc(&flag, sizeof(int)), cudaSuccess);
    launchMarker(1, 1, 0, s, flag);
    EXPECT_EQ(cudaStreamSynchronize(s), cudaSuccess);
    EXPECT_EQ(cudaStreamDestroy(s), cudaSuccess);
    // A second destroy of s, and a launch on it afterwards, give cudaErrorInvalidResourceHandle.
    EXPECT_EQ(cudaStreamDestroy(s), cudaErrorInvalidResourceHandle);
    launchMarker(1, 1, 0, s, flag);  // a destroyed stream
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidResourceHandle);
    cudaFree(flag);
}

// A launch configuration and the error its launch must record.
struct LaunchCase {
    dim3 grid, block;
    size_t shared;
    cudaError_t expected;
};

TEST_F(HostApi, LaunchConfigurationsAsOnAGpu)
{
    // The limits are 1024 threads per block in total (32 x 32 passes, while 32 x 33 = 1056 fails),
    // 64 threads in z, and at most 65535 blocks in grid y; grid z of 65536 fails, as does any zero
    // dimension. 48 KiB of dynamic shared memory passes, and one byte more gives a value error
    // rather than a configuration error.
    const LaunchCase cases[] = {
        {dim3(1), dim3(1024), 0, cudaSuccess},
        {dim3(1), dim3(1025), 0, cudaErrorInvalidConfiguration},
        {dim3(1), dim3(32, 32, 1), 0, cudaSuccess},
        {dim3(1), dim3(32, 33, 1), 0, cudaErrorInvalidConfiguration},
        {dim3(1), dim3(1, 1, 64), 0, cudaSuccess},
        {dim3(1), dim3(1, 1, 65), 0, cudaErrorInvalidConfiguration},
        {dim3(0), dim3(32), 0, cudaErrorInvalidConfiguration},
        {dim3(1), dim3(0), 0, cudaErrorInvalidConfiguration},
        {dim3(1, 65535, 1), dim3(1), 0, cudaSuccess},
        {dim3(1, 65536, 1), dim3(1), 0, cudaErrorInvalidConfiguration},
        {dim3(1, 1, 65536), dim3(1), 0, cudaErrorInvalidConfiguration},
        {dim3(1), dim3(32), 48 * 1024, cudaSuccess},
        {dim3(1), dim3(32), 48 * 1024 + 1, cudaErrorInvalidValue},
    };
    int* flag;
    ASSERT_EQ(cudaMalloc(&flag, sizeof(int)), cudaSuccess);
    for (const LaunchCase& c : cases) {
        // The flag is cleared before each launch, so a skipped kernel reads 0.
        ASSERT_EQ(cudaMemset(flag, 0, sizeof(int)), cudaSuccess);
        // Stream 0 is the default stream.
        launchMarker(c.grid, c.block, c.shared, 0, flag);
        EXPECT_EQ(cudaGetLastError(), c.expected)
            << c.grid.x << "x" << c.grid.y << "x" << c.grid.z << " blocks of " << c.block.x << "x"
            << c.block.y << "x" << c.block.z;
        int ran = -1;
        ASSERT_EQ(cudaMemcpy(&ran, flag, sizeof(int), cudaMemcpyDeviceToHost), cudaSuccess);
        EXPECT_EQ(ran, c.expected == cudaSuccess ? 1 : 0);  // a bad launch skips the kernel
    }
    cudaFree(flag);
}

// A reset frees every allocation and clears the error left by the null-property query. cudaFree
// then no longer knows the old pointer.
TEST_F(HostApi, DeviceResetFreesEverything)
{
    void* p;
    ASSERT_EQ(cudaMalloc(&p, 64), cudaSuccess);
    ASSERT_GT(control::liveAllocationCount(), 0u);
    cudaGetDeviceProperties(nullptr, 0);  // leaves an error
    ASSERT_EQ(cudaDeviceReset(), cudaSuccess);
    EXPECT_EQ(control::liveAllocationCount(), 0u);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    EXPECT_EQ(cudaFree(p), cudaErrorInvalidValue);
}

}  // namespace
}  // namespace kqtest
