// The initialisation gate and allocation failures, driven through the CPU device's controls.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "depth_test_support.h"
#include "gpu/cpu_device_control.h"

namespace {

namespace control = kqgpu::control;

// Every test starts and ends on the default configuration of the CPU device's controls, so an
// injected version, count or failure from one case never reaches the next.
class Gate : public ::testing::Test {
protected:
    void SetUp() override { control::resetConfiguration(); }
    void TearDown() override
    {
        control::resetConfiguration();
        cudaGetLastError();  // what a failing test may have left pending
    }
    CurrentContext context_;
};

// One table row: `what` becomes the test name, `configure` changes the device after the handle
// exists, and `expected` is the status `initDepthContext` must return.
struct GateCase {
    const char* what;
    std::function<void()> configure;
    uint32_t expected;
};

class GateTable : public Gate, public ::testing::WithParamInterface<GateCase> {};

TEST_P(GateTable, InitAnswers)
{
    // This is counted before the handle is created. The final check then covers both paths: a
    // successful init plus release, or a refused init, must leave no device allocation live.
    const size_t before = control::liveAllocationCount();
    void* handle = nullptr;
    ASSERT_EQ(createDepthHandle(&handle), 0u);
    // `configure` runs after `createDepthHandle`, so an injected query or version change affects
    // only the init call.
    GetParam().configure();
    // Every row uses the same geometry, so only the configured device state decides the status.
    const InitParam p{64, 32, -4, 27, 0};
    EXPECT_EQ(initDepthContext(handle, &p), GetParam().expected);
    // A failed query is reported by the status, not again by the next guarded frame call.
    EXPECT_EQ(cudaPeekAtLastError(), cudaSuccess);
    auto& ctx = *static_cast<StereoDispGpu*>(handle);
    // The defaults are restored before release, so releasing a successful init is not hit by the
    // row's injected failure.
    control::resetConfiguration();
    if (GetParam().expected == 0) {
        EXPECT_TRUE(ctx._enable);
        EXPECT_EQ(releaseDepthContext(handle), 0u);
    } else {
        EXPECT_FALSE(ctx._enable);
        // A refused init must leave the context byte-for-byte equal to a value-initialised one:
        // not one field written.
        const StereoDispGpu zero{};
        EXPECT_EQ(std::memcmp(&ctx, &zero, sizeof zero), 0) << "a refused init stored something";
    }
    EXPECT_EQ(control::liveAllocationCount(), before);
    // The handle memory itself is freed with `std::free` on both paths. `releaseDepthContext` is
    // called only when init succeeded.
    std::free(handle);
}

void none() {}

// The statuses in the table are 0 for accepted, 8 for a refused version, capability or compute
// mode, 9 when a device query itself fails, and 1 when no context is current. The last argument
// names each instance after its row's `what`.
INSTANTIATE_TEST_SUITE_P(
    Cases, GateTable,
    ::testing::Values(
        GateCase{"defaults", none, 0},
        GateCase{"runtime_7_5",
                 [] {
                     // Both versions are set to 7050, so the driver is not older than the runtime.
                     // The 8 therefore comes from the runtime version alone, as in the 6050 row
                     // below.
                     control::setRuntimeVersion(7050);
                     control::setDriverVersion(7050);
                 },
                 8},
        GateCase{"runtime_6_5", [] { control::setRuntimeVersion(6050); }, 8},
        GateCase{"runtime_7_0_newer_driver", [] { control::setDriverVersion(9020); }, 0},
        GateCase{"driver_older_than_runtime", [] { control::setDriverVersion(6050); }, 8},
        GateCase{"capability_1_3", [] { control::setComputeCapability(1, 3); }, 8},
        GateCase{"capability_2_0", [] { control::setComputeCapability(2, 0); }, 0},
        GateCase{"capability_5_3", [] { control::setComputeCapability(5, 3); }, 0},
        GateCase{"capability_6_0", [] { control::setComputeCapability(6, 0); }, 8},
        GateCase{"mode_prohibited", [] { control::setComputeMode(cudaComputeModeProhibited); }, 8},
        GateCase{"mode_exclusive", [] { control::setComputeMode(cudaComputeModeExclusive); }, 0},
        // With no device the count query itself fails (cudaErrorNoDevice).
        GateCase{"no_device", [] { control::setDeviceCount(0); }, 9},
        GateCase{"two_devices", [] { control::setDeviceCount(2); }, 0},
        GateCase{"count_fails",
                 [] { control::failQuery(control::Query::DeviceCount, cudaErrorUnknown); }, 9},
        GateCase{"driver_version_fails",
                 [] { control::failQuery(control::Query::DriverVersion, cudaErrorUnknown); }, 9},
        GateCase{"runtime_version_fails",
                 [] { control::failQuery(control::Query::RuntimeVersion, cudaErrorUnknown); }, 9},
        GateCase{
            "properties_fail",
            [] { control::failQuery(control::Query::DeviceProperties, cudaErrorInvalidDevice); },
            9},
        GateCase{"attribute_fails",
                 [] { control::failQuery(control::Query::DeviceAttribute, cudaErrorInvalidValue); },
                 9},
        GateCase{
            "no_current_context",
            [] { control::failQuery(control::Query::CtxGetCurrent, CUDA_ERROR_INVALID_CONTEXT); },
            1}),
    [](const auto& info) { return std::string(info.param.what); });

// The n-th of the 19 allocations fails: 1, nothing left allocated, the handle disabled and
// usable again.
TEST_F(Gate, AllocationFailureFreesWhatWasAllocated)
{
    void* handle = nullptr;
    ASSERT_EQ(createDepthHandle(&handle), 0u);
    const size_t before = control::liveAllocationCount();
    const InitParam p{48, 20, 0, 11, 0};
    for (int n = 1; n <= 19; ++n) {
        SCOPED_TRACE(n);
        control::failAllocation(n);
        EXPECT_EQ(initDepthContext(handle, &p), 1u);
        EXPECT_EQ(cudaPeekAtLastError(), cudaSuccess) << "the failed allocation left pending";
        // `failAllocation(0)` turns injection off before the checks and before the next iteration.
        control::failAllocation(0);
        EXPECT_FALSE(static_cast<StereoDispGpu*>(handle)->_enable);
        EXPECT_EQ(control::liveAllocationCount(), before);
    }
    // After nineteen failed inits, the same handle still initialises, so a failure left it
    // reusable.
    ASSERT_EQ(initDepthContext(handle, &p), 0u);
    EXPECT_EQ(control::liveAllocationCount(), before + 19);
    EXPECT_EQ(releaseDepthContext(handle), 0u);
    EXPECT_EQ(control::liveAllocationCount(), before);
    std::free(handle);
}

// An error the caller left pending stays for the caller, whatever init does.
TEST_F(Gate, AnErrorPendingBeforeInitStaysPending)
{
    void* handle = nullptr;
    ASSERT_EQ(createDepthHandle(&handle), 0u);
    const InitParam p{48, 20, 0, 11, 0};
    // A value of 0 means no injected failure, so init succeeds; 3 fails the third allocation. Each
    // case runs with an error already pending.
    for (const int failing : {0, 3}) {
        SCOPED_TRACE(failing);
        // An out-of-range device index leaves `cudaErrorInvalidDevice` pending before init is
        // called.
        ASSERT_EQ(cudaSetDevice(99), cudaErrorInvalidDevice);
        control::failAllocation(failing);
        EXPECT_EQ(initDepthContext(handle, &p), failing ? 1u : 0u);
        control::failAllocation(0);
        // `cudaGetLastError` both reads and clears the caller's error, so the second iteration
        // starts from a freshly set one.
        EXPECT_NE(cudaGetLastError(), cudaSuccess);
        if (!failing) {
            // Only the successful init is released; the failed one allocated nothing.
            EXPECT_EQ(releaseDepthContext(handle), 0u);
        }
    }
    std::free(handle);
}

// Refusals of sizes and ranges allocate nothing.
TEST_F(Gate, RefusedGeometryAllocatesNothing)
{
    void* handle = nullptr;
    ASSERT_EQ(createDepthHandle(&handle), 0u);
    const size_t before = control::liveAllocationCount();
    // `tooWide` has a first field of 5000. `reversed` has its third field (9) above its fourth
    // (2).
    const InitParam tooWide{5000, 10, 0, 3, 0}, reversed{64, 32, 9, 2, 0};
    EXPECT_EQ(initDepthContext(handle, &tooWide), 8u);
    EXPECT_EQ(initDepthContext(handle, &reversed), 8u);
    // Geometry refusals share status 8 with the device gate and are decided before any allocation.
    EXPECT_EQ(control::liveAllocationCount(), before);
    std::free(handle);
}

// Every buffer the context hands out is device memory of the size the layout promises.
TEST_F(Gate, BuffersCoverTheirLayout)
{
    DepthContext depth(50, 23, -5, 20);
    ASSERT_EQ(depth.status(), 0u);
    const StereoDispGpu& c = depth.ctx();
    // `P` is a `size_t`, so the products below are computed in `size_t`. The explicit `size_t`
    // casts do the same where only 32-bit pitches are multiplied.
    const size_t P = c._widthPitchFloatBytes;
    EXPECT_TRUE(control::isDeviceMemory(c.d_pDsi, 37 * 23 * P));
    EXPECT_TRUE(control::isDeviceMemory(c.d_pTemporalDsi, 26 * 23 * P));
    EXPECT_TRUE(
        control::isDeviceMemory(c.d_pTransposeDsi, size_t(26) * 50 * c._dsiTransposePitchBytes));
    EXPECT_TRUE(
        control::isDeviceMemory(c.d_pDsiAdCensus, size_t(6) * 51 * c._squareWidthDsiPitchBytes));
    EXPECT_TRUE(
        control::isDeviceMemory(c.d_pImageCbaArmCol16, size_t(50) * c._widthCbaArmCol16PitchBytes));
    // This buffer has 50 rows, as many as the width. Each row must be at least 8 x 23 = 184 bytes.
    EXPECT_GE(c._widthCbaArmCol16PitchBytes, 8u * 23);
    EXPECT_TRUE(control::isDeviceMemory(c.d_pyGradientRightImage, 23 * c._widthPitchBytes));
    // The level-3 right image only has to reach the end of its last row: (height − 1) full pitches
    // plus `widthLvl` bytes. The left image's level pitch is the row stride.
    EXPECT_TRUE(control::isDeviceMemory(
        c.rightImageLvlPtr[3], (c.heightLvl[3] - 1) * c.leftImageLvlPitch[3] + c.widthLvl[3]));
}

}  // namespace
