// Two engines in one process: one tears down while the other runs frames, and the frames of the
// other keep their output (a second camera, or the calibration library beside the engine).
#include <gtest/gtest.h>

#include <atomic>
#include <ostream>
#include <thread>
#include <vector>

#include "fixtures/stereo_scene.h"
#include "flash_test_support.h"
#include "gpu/cpu_device_control.h"

namespace {

constexpr uint32_t kWidth = 48, kHeight = 32;
constexpr int32_t kMinDisparity = -7, kMaxDisparity = 1;

const kq::fixtures::StereoPair& pair()
{
    static const kq::fixtures::StereoPair p = kq::fixtures::renderStereoPair(
        kq::fixtures::layeredBoxesScene(cv::Size(kWidth, kHeight), -1.0, -6.0, 11));
    return p;
}

// Makes a context current on the calling thread: a created one of its own, or the device's
// primary context (shared by every thread that binds it).
class BoundContext {
public:
    explicit BoundContext(bool shared)
    {
        cuInit(0);
        if (shared) {
            EXPECT_EQ(cudaSetDevice(0), cudaSuccess);
        } else {
            EXPECT_EQ(cuCtxCreate(&created_, nullptr, 0, 0), CUDA_SUCCESS);
        }
    }
    ~BoundContext()
    {
        if (created_) cuCtxDestroy(created_);
    }
    BoundContext(const BoundContext&) = delete;
    BoundContext& operator=(const BoundContext&) = delete;

private:
    CUcontext created_ = nullptr;
};

struct TeardownCase {
    const char* what;
    bool sharedContext;
};

// Test names and failure messages show the case's name (not its bytes, padding included).
void PrintTo(const TeardownCase& c, std::ostream* os) { *os << c.what; }

class TwoEngines : public ::testing::TestWithParam<TeardownCase> {
protected:
    // The frames are checked for memory, not for thread order: the plain mode keeps them short.
    void SetUp() override { kqgpu::control::setChecked(false); }
    void TearDown() override { kqgpu::control::setChecked(true); }
};

// The running engine's frames before, during and after the other's teardown are bit-identical.
// The other engine tears down as a host program would: destroyDepthHandle on its enabled handle,
// then (with a created context) a device reset of its own and the context's destruction.
TEST_P(TwoEngines, OneTearsDownWhileTheOtherRunsFrames)
{
    const bool shared = GetParam().sharedContext;
    std::atomic<int> phase{0};  // 1: the runner has its reference; 2: the teardown is done
    FlashResult reference;
    std::vector<FlashResult> frames;
    std::thread runner([&] {
        BoundContext cuda(shared);
        DepthContext depth{kWidth, kHeight, kMinDisparity, kMaxDisparity};
        ASSERT_EQ(depth.status(), 0u);
        StereoDispGpu& ctx = *static_cast<StereoDispGpu*>(depth.handle());
        reference = runFlashOnDevice(ctx, flashParam(), pair().leftBgra, pair().rightBgra, true);
        phase = 1;
        // Frames while the other tears down, then one after.
        bool after = false;
        while (!after) {
            after = phase.load() == 2;
            frames.push_back(
                runFlashOnDevice(ctx, flashParam(), pair().leftBgra, pair().rightBgra, true));
        }
    });
    std::thread other([&] {
        while (phase.load() == 0) std::this_thread::yield();
        {
            BoundContext cuda(shared);
            void* handle = nullptr;
            ASSERT_EQ(createDepthHandle(&handle), 0u);
            const InitParam p{kWidth, kHeight, kMinDisparity, kMaxDisparity, 0};
            ASSERT_EQ(initDepthContext(handle, &p), 0u);
            EXPECT_EQ(destroyDepthHandle(handle), 0u);
            if (!shared) {
                EXPECT_EQ(cudaDeviceReset(), cudaSuccess);
            }
        }
        phase = 2;
    });
    other.join();
    runner.join();
    ASSERT_EQ(reference.status, 0);
    ASSERT_GE(frames.size(), 1u);
    for (size_t i = 0; i < frames.size(); ++i) {
        EXPECT_EQ(frames[i].status, 0) << "frame " << i;
        EXPECT_TRUE(sameBits(frames[i].disparity, reference.disparity)) << "frame " << i;
        EXPECT_TRUE(sameBits(frames[i].score, reference.score)) << "frame " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Contexts, TwoEngines,
                         ::testing::Values(TeardownCase{"OwnContextEach", false},
                                           TeardownCase{"OneSharedPrimaryContext", true}),
                         [](const ::testing::TestParamInfo<TeardownCase>& info) {
                             return info.param.what;
                         });

// The last enabled handle's teardown still resets the device: the primary context's buffers go.
TEST(TwoEnginesTeardown, TheLastHandleResetsThePrimaryContext)
{
    std::thread([] {
        BoundContext cuda(true);
        void* stray = nullptr;
        ASSERT_EQ(cudaMalloc(&stray, 64), cudaSuccess);
        void* handle = nullptr;
        ASSERT_EQ(createDepthHandle(&handle), 0u);
        const InitParam p{kWidth, kHeight, kMinDisparity, kMaxDisparity, 0};
        ASSERT_EQ(initDepthContext(handle, &p), 0u);
        const size_t live = kqgpu::control::liveAllocationCount();
        EXPECT_EQ(destroyDepthHandle(handle), 0u);
        EXPECT_LT(kqgpu::control::liveAllocationCount(), live);
        EXPECT_FALSE(kqgpu::control::isDeviceMemory(stray, 64));
    }).join();
}

}  // namespace
