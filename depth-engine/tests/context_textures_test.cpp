// The texture objects a depth context keeps over its buffers: found only in the CUDA context that
// owns them, a bounded cache that keeps the views in use, and contexts refused whose buffers the
// stages could not read through textures.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "Modules/Filter/smallFilters.h"
#include "Modules/Utils/kq_stage.h"
#include "depth_test_support.h"
#include "gpu/cpu_device_control.h"
#include "kq_depthcommon.h"
#include "kq_depthorvikmemory.h"
#include "kq_depthtextures.h"

namespace {

namespace control = kqgpu::control;

// 3 x 3 median with the edge pixels repeated.
HostImage<float> hostMedian(const HostImage<float>& in)
{
    HostImage<float> out(in.width, in.height);
    for (uint32_t y = 0; y < in.height; ++y)
        for (uint32_t x = 0; x < in.width; ++x) {
            std::vector<float> window;
            for (int dy = -1; dy <= 1; ++dy)
                for (int dx = -1; dx <= 1; ++dx) {
                    const int xx = std::clamp(int(x) + dx, 0, int(in.width) - 1);
                    const int yy = std::clamp(int(y) + dy, 0, int(in.height) - 1);
                    window.push_back(in.at(uint32_t(xx), uint32_t(yy)));
                }
            std::nth_element(window.begin(), window.begin() + 4, window.end());
            out.at(x, y) = window[4];
        }
    return out;
}

// The median of `width` x `height` texels of `input` (pitch in bytes) through its texture.
HostImage<float> medianOf(const float* input, float* output, uint32_t width, uint32_t height,
                          uint32_t pitchBytes)
{
    medianFilter(input, output, width, height, pitchBytes / 4);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    return download<float>(output, pitchBytes, width, height);
}

// The buffers of a context that hold one float per pixel.
std::vector<float*> floatPlanes(const StereoDispGpu& c)
{
    return {c.d_pfPrevImageDisprity_0, reinterpret_cast<float*>(c.d_pImageLeftRgba),
            reinterpret_cast<float*>(c.d_pImageRightRgba),
            reinterpret_cast<float*>(c.d_pImageLeftPrevRgba),
            reinterpret_cast<float*>(c.d_pImageCbaArmRow)};
}

// A CUDA context destroyed with a handle still enabled leaves that handle's table claiming
// addresses that the allocator then hands to the buffers of a context made later. A stage on a
// plane of the new context must read it through a texture object of the new context, not
// through the dead one's (destroyed with it).
TEST(ContextTextures, ADestroyedContextsTableServesNoLaterContextsPlanes)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's allocator keeps freed addresses out of use";
#endif
    const uint32_t w = 48, h = 16;
    const HostImage<float> image = randomImage<float>(w, h, 3, -50.0f, 50.0f);
    const HostImage<float> expected = hostMedian(image);
    ASSERT_EQ(cuInit(0), CUDA_SUCCESS);
    const size_t texturesBefore = control::liveTextureCount();
    const InitParam p{w, h, 0, 15, 0};

    CUcontext first = nullptr;
    ASSERT_EQ(cuCtxCreate(&first, nullptr, 0, 0), CUDA_SUCCESS);
    void* stale = nullptr;
    ASSERT_EQ(createDepthHandle(&stale), 0u);
    ASSERT_EQ(initDepthContext(stale, &p), 0u);
    const StereoDispGpu& old = *static_cast<StereoDispGpu*>(stale);
    const uint32_t pitch = old._widthPitchFloatBytes;
    // A float view of the stage's size at the start of every buffer (each holds one).
    std::vector<const void*> oldStarts;
    StereoDispGpu copy = old;
    forEachDeviceBuffer(copy, [&](auto* ptr) {
        oldStarts.push_back(ptr);
        EXPECT_TRUE(PlaneTexture(reinterpret_cast<const float*>(ptr), w, h, pitch));
    });
    EXPECT_EQ(contextTextureViewCount(old), oldStarts.size());
    ASSERT_EQ(cuCtxDestroy(first), CUDA_SUCCESS);
    EXPECT_TRUE(old._enable);
    EXPECT_FALSE(control::isDeviceMemory(oldStarts[0], 1));

    {
        CurrentContext second;
        DepthContext fresh(w, h, p._minDisparity, p._maxDisparity);
        ASSERT_EQ(fresh.status(), 0u);
        const StereoDispGpu& c = fresh.ctx();
        // The allocator hands out the freed addresses again for the same requests.
        const std::vector<float*> planes = floatPlanes(c);
        const auto same = std::find_if(planes.begin(), planes.end(), [&](float* plane) {
            return std::find(oldStarts.begin(), oldStarts.end(), plane) != oldStarts.end();
        });
        ASSERT_NE(same, planes.end())
            << "no float plane of the new context starts where a buffer did";
        upload(image, *same, c._widthPitchFloatBytes);
        EXPECT_EQ(
            medianOf(*same, workPlane(c, kFirstEntryPlane), w, h, c._widthPitchFloatBytes).data,
            expected.data);
        EXPECT_EQ(contextTextureViewCount(c), 1u);
        // With the new context current nothing is reset: its handle stays enabled.
        EXPECT_EQ(destroyDepthHandle(stale), 0u);
        EXPECT_EQ(control::liveTextureCount(), texturesBefore + 1);
    }
    EXPECT_EQ(control::liveTextureCount(), texturesBefore);
}

constexpr uint32_t kWidth = 160, kHeight = 8;
// Views of every width from the first one: more than the cache holds.
constexpr uint32_t kFirstWidth = kWidth - kMaxContextTextureViews - 8;

class ContextTextureCache : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(depth_.status(), 0u);
        upload(image_, input(), pitch());
    }
    const StereoDispGpu& ctx() const { return depth_.ctx(); }
    float* input() const { return workPlane(ctx(), kFirstEntryPlane); }
    float* output() const { return workPlane(ctx(), kFirstEntryPlane + 1); }
    uint32_t pitch() const { return ctx()._widthPitchFloatBytes; }
    // The median of the first `width` columns, through the view of that width.
    HostImage<float> median(uint32_t width) const
    {
        return medianOf(input(), output(), width, kHeight, pitch());
    }
    HostImage<float> expected(uint32_t width) const
    {
        HostImage<float> narrow(width, kHeight);
        for (uint32_t y = 0; y < kHeight; ++y)
            for (uint32_t x = 0; x < width; ++x) narrow.at(x, y) = image_.at(x, y);
        return hostMedian(narrow);
    }

    CurrentContext context_;
    DepthContext depth_{kWidth, kHeight};
    HostImage<float> image_ = randomImage<float>(kWidth, kHeight, 11, -30.0f, 30.0f);
};

// The cache holds at most its bound; a view used since the last eviction is served from it, the
// least recently used one is the one that goes.
TEST_F(ContextTextureCache, KeepsAtMostItsBoundAndTheRecentViews)
{
    const size_t texturesBefore = control::liveTextureCount();
    for (uint32_t width = kFirstWidth; width <= kWidth; ++width) {
        ASSERT_EQ(median(width).data, expected(width).data) << "width " << width;
        // The first view stays in use.
        ASSERT_EQ(median(kFirstWidth).data, expected(kFirstWidth).data);
    }
    EXPECT_EQ(contextTextureViewCount(ctx()), kMaxContextTextureViews);
    EXPECT_EQ(control::liveTextureCount() - texturesBefore, kMaxContextTextureViews);

    const auto made = [&](uint32_t width) {
        const unsigned long long before = control::createdTextureCount();
        EXPECT_EQ(median(width).data, expected(width).data) << "width " << width;
        return control::createdTextureCount() - before;
    };
    EXPECT_EQ(made(kFirstWidth), 0u);
    EXPECT_EQ(made(kWidth), 0u);
    EXPECT_EQ(made(kFirstWidth + 1), 1u);
    EXPECT_EQ(contextTextureViewCount(ctx()), kMaxContextTextureViews);
}

// Under queued launches an evicted view is destroyed only once the launches reading it have run.
TEST_F(ContextTextureCache, EvictsNoViewAQueuedLaunchReads)
{
    std::vector<std::unique_ptr<DevicePlane<float>>> outputs;
    std::vector<std::string> faults;
    {
        const QueuedScope queued;
        for (uint32_t width = kFirstWidth; width <= kWidth; ++width) {
            // The same pitch as the input: the filter reads and writes with one.
            outputs.push_back(std::make_unique<DevicePlane<float>>(kWidth, kHeight));
            medianFilter(input(), outputs.back()->get(), width, kHeight, pitch() / 4);
        }
        EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
        faults = control::takeFaults();
    }
    for (const std::string& fault : faults) ADD_FAILURE() << fault;
    for (uint32_t width = kFirstWidth; width <= kWidth; ++width)
        EXPECT_EQ(
            download<float>(outputs[width - kFirstWidth]->get(), pitch(), width, kHeight).data,
            expected(width).data)
            << "width " << width;
}

// A view that finds every cached one held by a wrapper is the wrapper's own: no held texture
// object goes.
TEST_F(ContextTextureCache, ViewsHeldByWrappersStay)
{
    const size_t texturesBefore = control::liveTextureCount();
    std::vector<std::unique_ptr<PlaneTexture>> held;
    for (uint32_t width = kFirstWidth; width < kFirstWidth + kMaxContextTextureViews; ++width)
        held.push_back(std::make_unique<PlaneTexture>(input(), width, kHeight, pitch()));
    EXPECT_EQ(control::liveTextureCount() - texturesBefore, kMaxContextTextureViews);
    {
        const PlaneTexture extra(input(), kWidth, kHeight, pitch());
        EXPECT_TRUE(extra);
        EXPECT_EQ(control::liveTextureCount() - texturesBefore, kMaxContextTextureViews + 1);
        EXPECT_EQ(contextTextureViewCount(ctx()), kMaxContextTextureViews);
    }
    EXPECT_EQ(control::liveTextureCount() - texturesBefore, kMaxContextTextureViews);
    held.clear();
    EXPECT_EQ(median(kWidth).data, expected(kWidth).data);
    EXPECT_EQ(contextTextureViewCount(ctx()), kMaxContextTextureViews);
}

// A device whose pitched allocations miss its texture alignments: every buffer is refused and
// freed again rather than leave each stage to skip its launch.
struct AlignmentCase {
    const char* name;
    size_t textureAlignment;
    int texturePitchAlignment;
};

class MisalignedPitches : public ::testing::TestWithParam<AlignmentCase> {
protected:
    void TearDown() override { control::resetConfiguration(); }
    CurrentContext context_;
};

TEST_P(MisalignedPitches, RefuseTheContextAndFreeItsBuffers)
{
    const AlignmentCase c = GetParam();
    const size_t allocationsBefore = control::liveAllocationCount();
    control::setTextureAlignment(c.textureAlignment);
    control::properties().texturePitchAlignment = c.texturePitchAlignment;
    void* handle = nullptr;
    ASSERT_EQ(createDepthHandle(&handle), 0u);
    const InitParam p{64, 32, 0, 15, 0};
    EXPECT_EQ(initDepthContext(handle, &p), 8u);
    EXPECT_FALSE(static_cast<StereoDispGpu*>(handle)->_enable);
    EXPECT_EQ(control::liveAllocationCount(), allocationsBefore);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    std::free(handle);
}

// Pitches are 512 bytes past a multiple of 512: the pyramid's is 1536 bytes with an alignment of
// 512 (no multiple of 1024) and 8704 with 4096.
INSTANTIATE_TEST_SUITE_P(Cases, MisalignedPitches,
                         ::testing::Values(AlignmentCase{"texture_alignment_4096", 4096, 32},
                                           AlignmentCase{"pitch_alignment_1024", 512, 1024}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
