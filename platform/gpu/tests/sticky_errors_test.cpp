// Errors that stay, as on a GPU: after an illegal address or a launch failure every later call of
// the context returns that error (cudaGetLastError does not clear it), device queries and the
// driver's context calls still work, and only a reset of the primary context or the destruction
// of a created one makes the device usable again. In every mode: launches run at once, checked,
// or queued until a synchronising call runs them.
#include <cstring>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "kernels.h"
#include "test_support.h"

namespace kqtest {
namespace {

namespace control = kqgpu::control;

enum class Mode { Immediate, Checked, Queued };

// How a test makes a launch fault.
enum class Fault {
    InjectedIllegalAddress,  // control::faultLaunch
    InjectedLaunchFailure,
    SharedOverflow,  // a kernel that writes past its dynamic shared memory
};

struct Case {
    Mode mode;
    Fault fault;
    cudaError_t expected;
    const char* name;
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class StickyErrors : public DeviceTest, public ::testing::WithParamInterface<Case> {
protected:
    void SetUp() override
    {
        control::setAsync(GetParam().mode == Mode::Queued);
        control::setChecked(GetParam().mode == Mode::Checked);
        control::setRecordFaults(true);
    }
    void TearDown() override
    {
        control::setAsync(false);
        DeviceTest::TearDown();
    }

    // Issues the faulting launch; its error shows at once or, queued, at the next synchronising
    // call.
    void fault(int* device)
    {
        switch (GetParam().fault) {
            case Fault::InjectedIllegalAddress:
                control::faultLaunch(1, cudaErrorIllegalAddress);
                launchMarker(1, 1, 0, 0, device);
                break;
            case Fault::InjectedLaunchFailure:
                control::faultLaunch(1, cudaErrorLaunchFailure);
                launchMarker(1, 1, 0, 0, device);
                break;
            case Fault::SharedOverflow:
                faultDynamicOverflow(device, 64);
                break;
        }
    }
};

// The fault of a shared memory overflow under AddressSanitizer is the sanitizer's own (it stops
// the process): those cases run in the other builds.
bool sanitizerStops(const Case& c)
{
#if defined(__SANITIZE_ADDRESS__)
    return c.fault == Fault::SharedOverflow;
#else
    (void)c;
    return false;
#endif
}

TEST_P(StickyErrors, EveryLaterCallFailsUntilAReset)
{
    if (sanitizerStops(GetParam())) GTEST_SKIP() << "AddressSanitizer stops the overflow itself";
    const cudaError_t sticky = GetParam().expected;
    int* flag = nullptr;
    ASSERT_EQ(cudaMalloc(&flag, 64 * sizeof(int)), cudaSuccess);
    ASSERT_EQ(cudaMemset(flag, 0, 64 * sizeof(int)), cudaSuccess);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    const size_t liveBefore = control::liveAllocationCount();
    fault(flag);
    EXPECT_EQ(cudaDeviceSynchronize(), sticky);

    // The error stays: reading it does not clear it.
    EXPECT_EQ(cudaGetLastError(), sticky);
    EXPECT_EQ(cudaGetLastError(), sticky);
    EXPECT_EQ(cudaPeekAtLastError(), sticky);
    EXPECT_EQ(cudaDeviceSynchronize(), sticky);
    EXPECT_EQ(cuCtxSynchronize(), static_cast<CUresult>(sticky));
    // Allocations, copies, fills, launches, streams, events and textures fail, and write nothing.
    void* more = reinterpret_cast<void*>(1);
    EXPECT_EQ(cudaMalloc(&more, 16), sticky);
    EXPECT_EQ(more, reinterpret_cast<void*>(1));
    size_t pitch = 7;
    EXPECT_EQ(cudaMallocPitch(&more, &pitch, 16, 2), sticky);
    EXPECT_EQ(pitch, 7u);
    std::vector<int> host(64, -1);
    EXPECT_EQ(cudaMemcpy(host.data(), flag, 64 * sizeof(int), cudaMemcpyDeviceToHost), sticky);
    EXPECT_EQ(cudaMemcpy2D(host.data(), 16, flag, 16, 16, 4, cudaMemcpyDeviceToHost), sticky);
    EXPECT_EQ(host, std::vector<int>(64, -1));
    EXPECT_EQ(cudaMemcpy(flag, host.data(), sizeof(int), cudaMemcpyHostToDevice), sticky);
    EXPECT_EQ(cudaMemset(flag, 1, sizeof(int)), sticky);
    EXPECT_EQ(kqgpu::control::isDeviceMemory(flag, sizeof(int)), true);
    EXPECT_EQ(flag[1], 0);  // the fill did not run (device memory is host memory here)
    launchMarker(1, 1, 0, 0, flag + 1);
    EXPECT_EQ(cudaGetLastError(), sticky);
    EXPECT_EQ(cudaDeviceSynchronize(), sticky);
    EXPECT_EQ(flag[1], 0);
    cudaStream_t stream = nullptr;
    EXPECT_EQ(cudaStreamCreate(&stream), sticky);
    cudaEvent_t event = nullptr;
    EXPECT_EQ(cudaEventCreate(&event), sticky);
    EXPECT_EQ(cudaFree(flag), sticky);
    EXPECT_EQ(control::liveAllocationCount(), liveBefore);
    // Queries of the device and of the driver's contexts still answer.
    int count = 0, version = 0;
    EXPECT_EQ(cudaGetDeviceCount(&count), cudaSuccess);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(cudaRuntimeGetVersion(&version), cudaSuccess);
    cudaDeviceProp p;
    EXPECT_EQ(cudaGetDeviceProperties(&p, 0), cudaSuccess);
    CUcontext current = nullptr;
    EXPECT_EQ(cuCtxGetCurrent(&current), CUDA_SUCCESS);
    EXPECT_NE(current, nullptr);

    // A reset of the primary context frees its memory and makes it usable again.
    EXPECT_EQ(cudaDeviceReset(), cudaSuccess);
    EXPECT_EQ(control::liveAllocationCount(), liveBefore - 1);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    int* again = nullptr;
    ASSERT_EQ(cudaMalloc(&again, sizeof(int)), cudaSuccess);
    ASSERT_EQ(cudaMemset(again, 0, sizeof(int)), cudaSuccess);
    launchMarker(1, 1, 0, 0, again);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    int marked = 0;
    EXPECT_EQ(cudaMemcpy(&marked, again, sizeof(int), cudaMemcpyDeviceToHost), cudaSuccess);
    EXPECT_EQ(marked, 1);
    EXPECT_EQ(cudaFree(again), cudaSuccess);
    control::takeFaults();
}

// Another context of the process keeps working, and a reset with a created context current does
// not restore it: only its destruction ends its error.
TEST_P(StickyErrors, ErrorsStayInTheirContext)
{
    if (sanitizerStops(GetParam())) GTEST_SKIP() << "AddressSanitizer stops the overflow itself";
    const cudaError_t sticky = GetParam().expected;
    ASSERT_EQ(cuInit(0), CUDA_SUCCESS);
    std::thread([&] {
        CUcontext created = nullptr;
        ASSERT_EQ(kqgpu::createContext(&created, 0), CUDA_SUCCESS);
        int* mine = nullptr;
        ASSERT_EQ(cudaMalloc(&mine, 64 * sizeof(int)), cudaSuccess);
        fault(mine);
        EXPECT_EQ(cudaDeviceSynchronize(), sticky);

        // The primary context, current on another thread, is not touched.
        std::thread([] {
            int* other = nullptr;
            EXPECT_EQ(cudaMalloc(&other, sizeof(int)), cudaSuccess);
            EXPECT_EQ(cudaMemset(other, 0, sizeof(int)), cudaSuccess);
            launchMarker(1, 1, 0, 0, other);
            EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
            EXPECT_EQ(cudaGetLastError(), cudaSuccess);
            EXPECT_EQ(cudaFree(other), cudaSuccess);
        }).join();

        EXPECT_EQ(cudaDeviceReset(), cudaSuccess);
        EXPECT_EQ(cudaGetLastError(), sticky);
        void* p = nullptr;
        EXPECT_EQ(cudaMalloc(&p, 4), sticky);
        EXPECT_EQ(cuCtxDestroy(created), CUDA_SUCCESS);
        EXPECT_FALSE(control::isDeviceMemory(mine, sizeof(int)));

        CUcontext fresh = nullptr;
        ASSERT_EQ(kqgpu::createContext(&fresh, 0), CUDA_SUCCESS);
        cudaGetLastError();  // the thread's last error, of the calls that failed
        EXPECT_EQ(cudaPeekAtLastError(), cudaSuccess);
        EXPECT_EQ(cudaMalloc(&p, 4), cudaSuccess);
        EXPECT_EQ(cudaFree(p), cudaSuccess);
        EXPECT_EQ(cuCtxDestroy(fresh), CUDA_SUCCESS);
    }).join();
    control::takeFaults();
}

INSTANTIATE_TEST_SUITE_P(
    Modes, StickyErrors,
    ::testing::Values(
        Case{Mode::Immediate, Fault::InjectedIllegalAddress, cudaErrorIllegalAddress, "Immediate"},
        Case{Mode::Immediate, Fault::InjectedLaunchFailure, cudaErrorLaunchFailure,
             "ImmediateLaunchFailure"},
        Case{Mode::Immediate, Fault::SharedOverflow, cudaErrorIllegalAddress,
             "ImmediateSharedOverflow"},
        Case{Mode::Checked, Fault::InjectedIllegalAddress, cudaErrorIllegalAddress, "Checked"},
        Case{Mode::Checked, Fault::SharedOverflow, cudaErrorLaunchFailure, "CheckedSharedOverflow"},
        Case{Mode::Queued, Fault::InjectedIllegalAddress, cudaErrorIllegalAddress, "Queued"},
        Case{Mode::Queued, Fault::SharedOverflow, cudaErrorIllegalAddress, "QueuedSharedOverflow"}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// Queued work of a context that a fault left unusable does not run when the queue reaches it:
// a copy into page-locked memory queued after the faulting launch writes nothing.
TEST_F(DeviceTest, QueuedWorkAfterAFaultDoesNotRun)
{
    control::setAsync(true);
    int* device = nullptr;
    ASSERT_EQ(cudaMalloc(&device, sizeof(int)), cudaSuccess);
    ASSERT_EQ(cudaMemset(device, 0, sizeof(int)), cudaSuccess);
    int* pinned = nullptr;
    ASSERT_EQ(cudaMallocHost(&pinned, sizeof(int)), cudaSuccess);
    *pinned = -1;
    control::faultLaunch(1);
    launchMarker(1, 1, 0, 0, device);
    launchMarker(1, 1, 0, 0, device);
    EXPECT_EQ(cudaMemcpyAsync(pinned, device, sizeof(int), cudaMemcpyDeviceToHost, 0), cudaSuccess);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);  // nothing has run yet
    EXPECT_EQ(cudaStreamSynchronize(0), cudaErrorIllegalAddress);
    EXPECT_EQ(*pinned, -1);
    EXPECT_EQ(*device, 0);  // the second launch did not run either
    control::setAsync(false);
    EXPECT_EQ(cudaDeviceReset(), cudaSuccess);
    EXPECT_EQ(cudaFreeHost(pinned), cudaSuccess);
}

}  // namespace
}  // namespace kqtest
