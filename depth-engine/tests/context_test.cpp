// Handles and contexts: initialisation refusals, lifecycle, guarded calls, sizes and planes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <thread>

#include "depth_test_support.h"
#include "gpu/cpu_device_control.h"
#include "kq_depthcommon.h"
#include "kq_depthorvikmemory.h"

namespace {

// Fixture tests run with a current device context for the test's lifetime.
class Context : public ::testing::Test {
protected:
    CurrentContext context_;
};

// Builds InitParam in the order width, height, minimum and maximum disparity, and device, then
// initialises the handle. Returns its status: 0 on success; the tests below expect 1 for a missing
// or dead context and 8 for refused arguments.
uint32_t initOn(void* handle, uint32_t width, uint32_t height, int32_t minDisparity,
                int32_t maxDisparity, int32_t device = 0)
{
    const InitParam p{width, height, minDisparity, maxDisparity, device};
    return initDepthContext(handle, &p);
}

TEST(Handle, CreatedZeroedAndDisabled)
{
    void* handle = nullptr;
    // A new handle must be byte-identical to a value-initialised StereoDispGpu. Since it was never
    // initialised, it is released here with std::free.
    ASSERT_EQ(createDepthHandle(&handle), 0u);
    ASSERT_NE(handle, nullptr);
    const StereoDispGpu zero{};
    EXPECT_EQ(std::memcmp(handle, &zero, sizeof zero), 0);
    std::free(handle);
    // A null out-pointer gives 1.
    EXPECT_EQ(createDepthHandle(nullptr), 1u);
}

TEST(Handle, NullArgumentsAreRefused)
{
    const InitParam p{64, 32, 0, 15, 0};
    // Every entry point given a null handle or null parameters returns 8.
    EXPECT_EQ(initDepthContext(nullptr, &p), 8u);
    void* handle = nullptr;
    ASSERT_EQ(createDepthHandle(&handle), 0u);
    EXPECT_EQ(initDepthContext(handle, nullptr), 8u);
    EXPECT_EQ(releaseDepthContext(nullptr), 8u);
    EXPECT_EQ(destroyDepthHandle(nullptr), 8u);
    EXPECT_EQ(checkDepthCaller(nullptr), 8u);
    std::free(handle);
}

TEST(Handle, InitWithoutACurrentContextGivesOne)
{
    void* handle = nullptr;
    ASSERT_EQ(createDepthHandle(&handle), 0u);
    // With no current context, init returns 1 and the handle stays disabled.
    EXPECT_EQ(initOn(handle, 64, 32, 0, 15), 1u);
    EXPECT_FALSE(static_cast<StereoDispGpu*>(handle)->_enable);
    std::free(handle);
}

// A created context destroyed on another thread stays current here, dead: there is nothing to bind
// the handle to, and its buffers would go nowhere.
TEST(Handle, InitWithADeadCurrentContextGivesOne)
{
    // The context is created on one worker thread, made current on this thread, and destroyed on a
    // third. This thread is left bound to a destroyed context. Init must then return 1, leave the
    // live allocation count unchanged and set no runtime error.
    ASSERT_EQ(cuInit(0), CUDA_SUCCESS);
    std::thread([] {
        CUcontext dead = nullptr;
        std::thread([&] { ASSERT_EQ(cuCtxCreate(&dead, nullptr, 0, 0), CUDA_SUCCESS); }).join();
        ASSERT_EQ(cuCtxSetCurrent(dead), CUDA_SUCCESS);
        std::thread([&] { EXPECT_EQ(cuCtxDestroy(dead), CUDA_SUCCESS); }).join();
        const size_t allocationsBefore = kqgpu::control::liveAllocationCount();
        void* handle = nullptr;
        ASSERT_EQ(createDepthHandle(&handle), 0u);
        EXPECT_EQ(initOn(handle, 64, 32, 0, 15), 1u);
        EXPECT_FALSE(static_cast<StereoDispGpu*>(handle)->_enable);
        EXPECT_EQ(kqgpu::control::liveAllocationCount(), allocationsBefore);
        EXPECT_EQ(cudaGetLastError(), cudaSuccess);
        std::free(handle);
    }).join();
}

// A reset of the primary context ends the handle's context though its handle is current again:
// the buffers went with it, whether or not their addresses were handed out since.
TEST(Handle, APrimaryResetEndsTheHandlesContext)
{
    // The test runs on its own thread, so the primary context it binds does not carry over to
    // other tests. After a successful init, cudaDeviceReset ends the handle's context.
    std::thread([] {
        ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
        void* handle = nullptr;
        ASSERT_EQ(createDepthHandle(&handle), 0u);
        ASSERT_EQ(initOn(handle, 64, 32, 0, 15), 0u);
        ASSERT_EQ(cudaDeviceReset(), cudaSuccess);
        const size_t allocationsBefore = kqgpu::control::liveAllocationCount();
        ComputeParam frame{};
        // Default flash parameters are set first, so runFlashPipeline receives a complete frame.
        ASSERT_EQ(setComputeParamDefaultsFlash(&frame, false), 0u);
        // A run on the ended context returns 8. Release still returns 0, disables the handle and
        // frees nothing, because the allocation count does not drop.
        EXPECT_EQ(runFlashPipeline(handle, &frame), 8u);
        EXPECT_EQ(releaseDepthContext(handle), 0u);
        EXPECT_FALSE(static_cast<StereoDispGpu*>(handle)->_enable);
        EXPECT_EQ(kqgpu::control::liveAllocationCount(), allocationsBefore);
        EXPECT_EQ(cudaGetLastError(), cudaSuccess);
        EXPECT_EQ(destroyDepthHandle(handle), 0u);
        // Clears this thread's current context before the thread exits.
        cuCtxSetCurrent(nullptr);
    }).join();
}

TEST(Handle, DestroyResetsTheDevice)
{
    void* handle = nullptr;
    {
        // The context goes out of scope before destroyDepthHandle, which must still return 0.
        CurrentContext context;
        ASSERT_EQ(createDepthHandle(&handle), 0u);
        ASSERT_EQ(initOn(handle, 64, 32, 0, 15), 0u);
    }
    EXPECT_EQ(destroyDepthHandle(handle), 0u);
}

// Sizes and ranges the kernels cannot serve are refused before anything is allocated.
struct Refusal {
    // `what` becomes the name of the test instance; `param` is the argument set that must be
    // refused.
    const char* what;
    InitParam param;
};

class Refused : public Context, public ::testing::WithParamInterface<Refusal> {};

// A refused init returns 8 and leaves every byte of the handle zero.
TEST_P(Refused, WithEightAndNothingStored)
{
    void* handle = nullptr;
    ASSERT_EQ(createDepthHandle(&handle), 0u);
    EXPECT_EQ(initDepthContext(handle, &GetParam().param), 8u);
    const StereoDispGpu zero{};
    EXPECT_EQ(std::memcmp(handle, &zero, sizeof zero), 0) << "the handle was written";
    std::free(handle);
}

// The width 0x80000000 is the int32 sign bit seen as unsigned. The last range, -65535 to 0, spans
// 65536 disparities. Each instance is named after its `what`.
INSTANTIATE_TEST_SUITE_P(
    Cases, Refused,
    ::testing::Values(Refusal{"zero_width", {0, 32, 0, 15, 0}},
                      Refusal{"zero_height", {64, 0, 0, 15, 0}},
                      Refusal{"negative_width", {0x80000000u, 32, 0, 15, 0}},
                      Refusal{"min_above_max", {64, 32, 16, 15, 0}},
                      Refusal{"device_equal_to_count", {64, 32, 0, 15, 1}},
                      Refusal{"negative_device", {64, 32, 0, 15, -1}},
                      // Line kernels keep 12 bytes a pixel: 4001 columns need more than 48 KiB.
                      Refusal{"rows_too_long", {4001, 8, 0, 15, 0}},
                      Refusal{"columns_too_long", {8, 4033, 0, 15, 0}},
                      // The transposed cost volume would need byte offsets beyond 32 bits.
                      Refusal{"offsets_beyond_32_bits", {1024, 1024, -16384, 16384, 0}},
                      // The pipelines compute bounds within +-16384.
                      Refusal{"maximum_beyond_the_bound", {64, 32, 16380, 16385, 0}},
                      Refusal{"minimum_beyond_the_bound", {64, 32, -16385, -16380, 0}},
                      Refusal{"far_beyond_the_bound", {64, 32, (1 << 24) - 4, 1 << 24, 0}},
                      Refusal{"more_than_65535_disparities", {16, 16, -65535, 0, 0}}),
    [](const auto& info) { return std::string(info.param.what); });

// The longest lines the kernels serve, one pixel short of the refused ones above. Asked of the
// gate itself: a context of 4000 columns would allocate some 400 MB of square planes.
TEST(Geometry, LargestServedLinesAreAccepted)
{
    // Widths up to 4000 and heights up to 4032 pass the gate; one more pixel in either direction
    // fails.
    EXPECT_TRUE(depthGeometrySupported(InitParam{4000, 2, 0, 15, 0}));
    EXPECT_TRUE(depthGeometrySupported(InitParam{2, 4032, 0, 15, 0}));
    EXPECT_FALSE(depthGeometrySupported(InitParam{4001, 2, 0, 15, 0}));
    EXPECT_FALSE(depthGeometrySupported(InitParam{2, 4033, 0, 15, 0}));
    // The limits fennick.h publishes are these.
    EXPECT_EQ(kDepthMaxWidth, 4000u);
    EXPECT_EQ(kDepthMaxHeight, 4032u);
}

// The widest bounds and range the pipelines serve.
TEST(Geometry, LargestServedRangesAreAccepted)
{
    // The range may reach kDepthDisparityBound on either side, and -16384 to 16384 is served at
    // 64x64.
    EXPECT_TRUE(depthGeometrySupported(InitParam{16, 16, 16380, kDepthDisparityBound, 0}));
    EXPECT_TRUE(depthGeometrySupported(InitParam{16, 16, -kDepthDisparityBound, -16380, 0}));
    EXPECT_TRUE(depthGeometrySupported(InitParam{64, 64, -16384, 16384, 0}));
}

TEST(Geometry, LevelSizes)
{
    uint32_t w[4], h[4];
    // Each level is half the one before, rounded up: 1281 → 641 → 321 → 161 and 721 → 361 → 181 →
    // 91. Even sizes such as 1280x720 halve exactly.
    computeLevelSizes(1281, 721, w, h);
    EXPECT_EQ((std::vector<uint32_t>(w, w + 4)), (std::vector<uint32_t>{1281, 641, 321, 161}));
    EXPECT_EQ((std::vector<uint32_t>(h, h + 4)), (std::vector<uint32_t>{721, 361, 181, 91}));
    computeLevelSizes(1280, 720, w, h);
    EXPECT_EQ((std::vector<uint32_t>(w, w + 4)), (std::vector<uint32_t>{1280, 640, 320, 160}));
    EXPECT_EQ((std::vector<uint32_t>(h, h + 4)), (std::vector<uint32_t>{720, 360, 180, 90}));
}

// The pyramid layout of an odd size, where the right pyramid starts at row h, and of a flat
// image, where it starts below the stacked levels 1 to 3 (h1 + h2 + h3 = 3 > h = 2).
struct LayoutCase {
    // `rightRow` is the number of pitch rows between each left level and its right counterpart.
    uint32_t width, height;
    uint32_t levelWidth[4], levelHeight[4];
    size_t rightRow;
};

class Layout : public Context, public ::testing::WithParamInterface<LayoutCase> {};

TEST_P(Layout, LevelSizesAndPyramidLayout)
{
    const LayoutCase lc = GetParam();
    // Each size uses the range -3 to 60. At level 3 that becomes -1 to 7, which is 9 values
    // counting both ends.
    DepthContext depth(lc.width, lc.height, -3, 60);
    ASSERT_EQ(depth.status(), 0u);
    const StereoDispGpu& c = depth.ctx();
    EXPECT_EQ((std::vector<uint32_t>{c._width, c._width1, c._width2, c._width3}),
              (std::vector<uint32_t>(lc.levelWidth, lc.levelWidth + 4)));
    EXPECT_EQ((std::vector<uint32_t>{c._height, c._height1, c._height2, c._height3}),
              (std::vector<uint32_t>(lc.levelHeight, lc.levelHeight + 4)));
    for (int l = 0; l < 4; ++l) {
        EXPECT_EQ(c.widthLvl[l], lc.levelWidth[l]);
        EXPECT_EQ(c.heightLvl[l], lc.levelHeight[l]);
    }
    // The square planes have a side of max(width, height) + 1: 162 for 161x91.
    EXPECT_EQ(c._squareWidth, std::max(lc.width, lc.height) + 1);
    EXPECT_EQ(c._maxDisparity, 60);
    EXPECT_EQ(c._minDisparity, -3);
    EXPECT_FALSE(c.init);

    cudaDeviceProp prop{};
    ASSERT_EQ(cudaGetDeviceProperties(&prop, 0), cudaSuccess);
    const size_t a = prop.textureAlignment;
    // Level 0 takes the left part of the pyramid buffer, its width rounded up to textureAlignment.
    // Levels 1 to 3 stack in the column to its right and share one pitch. For 161x91, level 2
    // starts at row 46 and level 3 at row 69, and the right pyramid starts at row 91.
    const size_t column = (lc.width + a - 1) / a * a;
    const size_t pitch = c._widthLevel1PitchBytes;
    const size_t h1 = lc.levelHeight[1], h2 = lc.levelHeight[2];
    EXPECT_EQ(c.leftImageLvlPtr[0], c.d_pPyrBuffer);
    EXPECT_EQ(c.leftImageLvlPtr[1], c.d_pPyrBuffer + column);
    EXPECT_EQ(c.leftImageLvlPtr[2], c.d_pPyrBuffer + h1 * pitch + column);
    EXPECT_EQ(c.leftImageLvlPtr[3], c.d_pPyrBuffer + (h1 + h2) * pitch + column);
    for (int l = 0; l < 4; ++l) {
        EXPECT_EQ(c.rightImageLvlPtr[l], c.leftImageLvlPtr[l] + lc.rightRow * pitch);
        EXPECT_EQ(c.leftImageLvlPitch[l], pitch);
        EXPECT_EQ(c.rightImageLvlPitch[l], pitch);
    }
    EXPECT_EQ(c._widthLevel2PitchBytes, pitch);
    EXPECT_EQ(c._widthLevel3PitchBytes, pitch);
    EXPECT_EQ(c.d_pImageLeft, c.leftImageLvlPtr[0]);
    EXPECT_EQ(c.d_pImageRightLevel1, c.rightImageLvlPtr[1]);
    EXPECT_EQ(c.d_pImageLeftLevel2, c.leftImageLvlPtr[2]);
    EXPECT_EQ(c.d_pImageRightLevel3, c.rightImageLvlPtr[3]);
    // The last row of the right level 3 lies inside the buffer.
    EXPECT_TRUE(kqgpu::control::isDeviceMemory(c.rightImageLvlPtr[3],
                                               (lc.levelHeight[3] - 1) * pitch + lc.levelWidth[3]));

    const DisparityRange r3 = levelDisparityRange(c, 3);
    EXPECT_EQ(r3.minimum, -1);
    EXPECT_EQ(r3.maximum, 7);
    EXPECT_EQ(r3.count(), 9);
    // A level's cost-volume slice is the float pitch times that level's height.
    EXPECT_EQ(levelVolumeStrideBytes(c, 2), c._widthPitchFloatBytes * lc.levelHeight[2]);
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, Layout,
    ::testing::Values(LayoutCase{161, 91, {161, 81, 41, 21}, {91, 46, 23, 12}, 91},
                      LayoutCase{40, 2, {40, 20, 10, 5}, {2, 1, 1, 1}, 3}),
    [](const auto& info) {
        return std::to_string(info.param.width) + "x" + std::to_string(info.param.height);
    });

// Work planes lie back to back from d_pDsi, each S = height × float pitch bytes. Pipeline planes
// start at work plane 24 for host scratch and 21 for device scratch. Square planes of square pitch
// × 101 bytes start at d_pDsiAdCensus, with 101 = max(100, 37) + 1.
TEST_F(Context, ScratchPlaneAddresses)
{
    DepthContext depth(100, 37, 0, 3);
    ASSERT_EQ(depth.status(), 0u);
    const StereoDispGpu& c = depth.ctx();
    const auto* base = reinterpret_cast<const uint8_t*>(c.d_pDsi);
    const size_t S = size_t(37) * c._widthPitchFloatBytes;
    EXPECT_EQ(reinterpret_cast<uint8_t*>(workPlane(c, 36)), base + 36 * S);
    FrameOutput fromHost{};
    fromHost._scratchIndex = kScratchIndexHost;
    FrameOutput onDevice{};
    onDevice._scratchIndex = kScratchIndexDevice;
    for (uint32_t k = 0; k < kPipelinePlaneCount; ++k) {
        EXPECT_EQ(reinterpret_cast<uint8_t*>(pipelinePlane(c, fromHost, k)), base + (24 + k) * S);
        EXPECT_EQ(reinterpret_cast<uint8_t*>(pipelinePlane(c, onDevice, k)), base + (21 + k) * S);
    }
    const size_t Q = size_t(c._squareWidthDsiPitchBytes) * c._squareWidth;
    EXPECT_EQ(c._squareWidth, 101u);
    for (uint32_t k = 0; k < kSquarePlaneCount; ++k)
        EXPECT_EQ(reinterpret_cast<uint8_t*>(squarePlane(c, k)),
                  reinterpret_cast<uint8_t*>(c.d_pDsiAdCensus) + k * Q);
    // The last pipeline plane is the last but three work plane; every plane is writable.
    const HostImage<float> ones(100, 37, 1.0f);
    // Work plane 36 and square plane 5 are both written. Reading plane 36 back unchanged shows the
    // square write did not overlap it.
    upload(ones, workPlane(c, 36), c._widthPitchFloatBytes);
    upload(HostImage<float>(101, 101, 2.0f), squarePlane(c, 5), c._squareWidthDsiPitchBytes);
    EXPECT_EQ(download<float>(workPlane(c, 36), c._widthPitchFloatBytes, 100, 37).data, ones.data);
}

// The small ranges still get 9 cost-volume planes and 22 transposed ones.
TEST_F(Context, SmallRangesKeepTheMinimumVolumes)
{
    // A range of 0 to 0 still gives extent 5 nine planes of 30 rows and extent 7 twenty-two planes
    // of 40 rows. The range -10 to 29 has 40 disparities and sizes both by 40. Extent 3 uses 41 =
    // max(40, 30) + 1.
    BufferExtent e[kDeviceBufferCount];
    computeBufferExtents(40, 30, 0, 0, 512, e);
    EXPECT_EQ(e[5].rows, 9u * 30);
    EXPECT_EQ(e[7].rows, 22u * 40);
    computeBufferExtents(40, 30, -10, 29, 512, e);
    EXPECT_EQ(e[5].rows, 40u * 30);
    EXPECT_EQ(e[7].rows, 40u * 40);
    EXPECT_EQ(e[0].widthBytes, 512u + 512u);
    EXPECT_EQ(e[0].rows, 2u * 30);
    EXPECT_EQ(e[3].widthBytes, 4u * 41);
    EXPECT_EQ(e[3].rows, 6u * 41);
    DepthContext depth(40, 30, 0, 0);
    ASSERT_EQ(depth.status(), 0u);
    // The whole minimum volume is addressable.
    upload(HostImage<float>(40, 9 * 30, 1.0f), depth.ctx().d_pTemporalDsi,
           depth.ctx()._widthPitchFloatBytes);
    upload(HostImage<float>(30, 22 * 40, 1.0f), depth.ctx().d_pTransposeDsi,
           depth.ctx()._dsiTransposePitchBytes);
}

TEST_F(Context, ReleaseTwiceAndGuardedCallsAfterRelease)
{
    DepthContext depth(64, 32);
    ASSERT_EQ(depth.status(), 0u);
    EXPECT_EQ(checkDepthCaller(&depth.ctx()), 0u);
    // Release clears _enable and the buffer pointers. A second release, or a caller check
    // afterwards, returns 8.
    EXPECT_EQ(releaseDepthContext(depth.handle()), 0u);
    EXPECT_FALSE(depth.ctx()._enable);
    EXPECT_EQ(depth.ctx().d_pDsi, nullptr);
    EXPECT_EQ(releaseDepthContext(depth.handle()), 8u);
    EXPECT_EQ(checkDepthCaller(&depth.ctx()), 8u);
    // A released handle can be initialised again.
    EXPECT_EQ(initOn(depth.handle(), 32, 16, 0, 7), 0u);
    EXPECT_EQ(depth.ctx()._width, 32u);
}

TEST_F(Context, InitOfAnEnabledHandleIsRefusedAndKeepsItsBuffers)
{
    DepthContext depth(64, 32);
    ASSERT_EQ(depth.status(), 0u);
    // A byte copy is kept, so the refused init can be shown to leave every field, including the
    // buffer pointers, as it was.
    const StereoDispGpu before = depth.ctx();
    EXPECT_EQ(initOn(depth.handle(), 128, 64, 0, 15), 8u);
    EXPECT_TRUE(depth.ctx()._enable);
    EXPECT_EQ(std::memcmp(&before, &depth.ctx(), sizeof before), 0);
}

TEST_F(Context, CallsFromAnotherThreadAreRefused)
{
    DepthContext depth(64, 32);
    ASSERT_EQ(depth.status(), 0u);
    uint32_t withoutContext = 0, withOtherContext = 0, release = 0;
    // On another thread, both without a context and with a different current context, the caller
    // check and release return 8. The handle stays enabled and still passes the check on the
    // owning thread.
    std::thread([&] {
        withoutContext = checkDepthCaller(&depth.ctx());
        release = releaseDepthContext(depth.handle());
        CurrentContext other;
        withOtherContext = checkDepthCaller(&depth.ctx());
    }).join();
    EXPECT_EQ(withoutContext, 8u);
    EXPECT_EQ(withOtherContext, 8u);
    EXPECT_EQ(release, 8u);
    EXPECT_TRUE(depth.ctx()._enable);
    EXPECT_EQ(checkDepthCaller(&depth.ctx()), 0u);
}

}  // namespace
