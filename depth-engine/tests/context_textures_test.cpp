// The texture objects a depth context keeps over its buffers: found only in the CUDA context that
// owns them, a bounded cache that keeps the views in use, and contexts refused whose buffers the
// stages could not read through textures.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Modules/Filter/smallFilters.h"
#include "Modules/Utils/kq_stage.h"
#include "depth_test_support.h"
#include "gpu/cpu_device_control.h"
#include "kq_depthcommon.h"
#include "kq_depthorvikmemory.h"
#include "kq_depthtextures.h"

// The CPU device starts every allocation on 512 bytes, the texture alignment it reports, as a
// GPU's allocator does for these sizes; a device that hands out a buffer starting off that
// alignment is stood in for at the runtime's boundary. While armed, the next pitched allocation
// starts kShiftBytes into a larger one, with the pitch it would have had; cudaFree takes the
// shifted start back.
namespace shifted_allocation {
constexpr size_t kShiftBytes = 256;
std::atomic<bool> armed{false};
std::mutex mutex;
std::map<void*, void*> starts;  // shifted start -> the allocation's own
}  // namespace shifted_allocation

extern "C" cudaError_t cudaMallocPitch(void** devPtr, size_t* pitch, size_t width, size_t height)
{
    using Malloc = cudaError_t (*)(void**, size_t*, size_t, size_t);
    static const auto real = reinterpret_cast<Malloc>(dlsym(RTLD_NEXT, "cudaMallocPitch"));
    namespace s = shifted_allocation;
    if (!s::armed.exchange(false) || devPtr == nullptr || pitch == nullptr || height == 0)
        return real(devPtr, pitch, width, height);
    void* raw = nullptr;
    const cudaError_t e = real(&raw, pitch, width, height + 1);
    if (e != cudaSuccess) return e;
    *devPtr = static_cast<uint8_t*>(raw) + s::kShiftBytes;
    const std::lock_guard<std::mutex> lock(s::mutex);
    s::starts[*devPtr] = raw;
    return cudaSuccess;
}

extern "C" cudaError_t cudaFree(void* devPtr)
{
    using Free = cudaError_t (*)(void*);
    static const auto real = reinterpret_cast<Free>(dlsym(RTLD_NEXT, "cudaFree"));
    namespace s = shifted_allocation;
    {
        const std::lock_guard<std::mutex> lock(s::mutex);
        const auto it = s::starts.find(devPtr);
        if (it != s::starts.end()) {
            devPtr = it->second;
            s::starts.erase(it);
        }
    }
    return real(devPtr);
}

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

// A handle left enabled while its buffers go with its CUDA context (destroyed, or the primary
// context reset, which keeps its handle) leaves a table claiming addresses that the allocator
// then hands out again for the same requests: to plain allocations of another CUDA context or of
// the reset one, or to a later depth context of the reset one. A stage on a plane there must not
// read it through the dead context's texture objects (destroyed with it) nor leave one of its own
// in the dead table, and the dead handle's release must not free the addresses' new owner.
struct DeadContextCase {
    const char* name;
    bool resetPrimary;       // else a created context destroyed
    bool laterDepthContext;  // else the caller's own allocations
};

class DeadContextTable : public ::testing::TestWithParam<DeadContextCase> {};

TEST_P(DeadContextTable, ServesNoLaterAllocationAndItsReleaseFreesNone)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's allocator keeps freed addresses out of use";
#endif
    const bool resetPrimary = GetParam().resetPrimary;
    const bool laterDepthContext = GetParam().laterDepthContext;
    const uint32_t w = 48, h = 16;
    const HostImage<float> image = randomImage<float>(w, h, 3, -50.0f, 50.0f);
    const HostImage<float> expected = hostMedian(image);
    const InitParam p{w, h, 0, 15, 0};
    ASSERT_EQ(cuInit(0), CUDA_SUCCESS);
    CUcontext before = nullptr;
    ASSERT_EQ(cuCtxGetCurrent(&before), CUDA_SUCCESS);
    ASSERT_EQ(before, nullptr);

    CUcontext first = nullptr;
    if (resetPrimary)
        ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
    else
        ASSERT_EQ(cuCtxCreate(&first, nullptr, 0, 0), CUDA_SUCCESS);
    void* stale = nullptr;
    ASSERT_EQ(createDepthHandle(&stale), 0u);
    ASSERT_EQ(initDepthContext(stale, &p), 0u);
    const StereoDispGpu& old = *static_cast<StereoDispGpu*>(stale);
    // A float view of the stage's size at the start of every buffer (each holds one).
    std::vector<const void*> oldStarts;
    StereoDispGpu copy = old;
    forEachDeviceBuffer(copy, [&](auto* ptr) {
        oldStarts.push_back(ptr);
        EXPECT_TRUE(
            PlaneTexture(reinterpret_cast<const float*>(ptr), w, h, old._widthPitchFloatBytes));
    });
    EXPECT_EQ(contextTextureViewCount(old), oldStarts.size());
    if (resetPrimary)
        ASSERT_EQ(cudaDeviceReset(), cudaSuccess);
    else
        ASSERT_EQ(cuCtxDestroy(first), CUDA_SUCCESS);
    EXPECT_TRUE(old._enable);
    EXPECT_FALSE(control::isDeviceMemory(oldStarts[0], 1));
    const size_t texturesAfter = control::liveTextureCount();

    std::unique_ptr<CurrentContext> second;
    std::unique_ptr<DepthContext> fresh;
    // The new buffers, with their pitches and extents.
    struct Buffer {
        void* ptr;
        size_t pitch;
        BufferExtent extent;
    };
    std::vector<Buffer> buffers;
    BufferExtent extents[kDeviceBufferCount];
    computeBufferExtents(w, h, p._minDisparity, p._maxDisparity, 512, extents);
    if (laterDepthContext) {
        fresh = std::make_unique<DepthContext>(w, h, p._minDisparity, p._maxDisparity);
        ASSERT_EQ(fresh->status(), 0u);
        StereoDispGpu c = fresh->ctx();
        const uint32_t pitches[kDeviceBufferCount] = {c._widthLevel1PitchBytes,
                                                      c._widthCensusPitchBytes,
                                                      c._widthCensusPitchBytes,
                                                      c._squareWidthDsiPitchBytes,
                                                      c._widthPitchFloatBytes,
                                                      c._widthPitchFloatBytes,
                                                      c._widthPitchFloatBytes,
                                                      c._dsiTransposePitchBytes,
                                                      c._widthRgbaPitchBytes,
                                                      c._widthRgbaPitchBytes,
                                                      c._widthRgbaPitchBytes,
                                                      c._widthCbaArmRowPitchBytes,
                                                      c._widthCbaArmColPitchBytes,
                                                      c._widthCbaArmRow16PitchBytes,
                                                      c._widthCbaArmCol16PitchBytes,
                                                      c._widthPitchBytes,
                                                      c._widthPitchBytes,
                                                      c._widthPitchBytes,
                                                      c._widthPitchBytes};
        int i = 0;
        forEachDeviceBuffer(c, [&](auto* ptr) {
            buffers.push_back({ptr, pitches[i], extents[i]});
            ++i;
        });
    } else {
        // The reset primary context stays current.
        if (!resetPrimary) second = std::make_unique<CurrentContext>();
        for (const BufferExtent& e : extents) {
            Buffer b{nullptr, 0, e};
            ASSERT_EQ(cudaMallocPitch(&b.ptr, &b.pitch, e.widthBytes, e.rows), cudaSuccess);
            buffers.push_back(b);
        }
    }
    // With the pitch of the dead table's views, so that one of them matches the stage's exactly.
    const auto reused = std::find_if(buffers.begin(), buffers.end(), [&](const Buffer& b) {
        return b.extent.widthBytes >= 4 * w && b.extent.rows >= h &&
               b.pitch == old._widthPitchFloatBytes &&
               std::find(oldStarts.begin(), oldStarts.end(), b.ptr) != oldStarts.end();
    });
    ASSERT_NE(reused, buffers.end()) << "no new buffer starts where one of the dead context did";

    const auto* plane = static_cast<float*>(reused->ptr);
    upload(image, reused->ptr, reused->pitch);
    // The filter writes with its input's pitch: rows padded to 512 bytes past their width.
    auto output = std::make_unique<DevicePlane<float>>(w, h, reused->pitch - 512 - 4 * w);
    ASSERT_EQ(output->pitchBytes(), reused->pitch);
    EXPECT_EQ(medianOf(plane, output->get(), w, h, reused->pitch).data, expected.data);
    // The stage's view is the later context's, or its own (destroyed with the wrapper).
    EXPECT_EQ(control::liveTextureCount(), texturesAfter + (fresh ? 1 : 0));
    if (fresh) {
        EXPECT_EQ(contextTextureViewCount(fresh->ctx()), 1u);
    }

    // A guarded frame on the dead handle runs nothing (the plane is read again below).
    ComputeParam frame{};
    ASSERT_EQ(setComputeParamDefaultsFlash(&frame, false), 0u);
    EXPECT_EQ(runFlashPipeline(stale, &frame), 8u);
    // The dead handle's release leaves the new buffers alone: with the reset context current it
    // disables the handle and reports success, with another context current it refuses.
    EXPECT_EQ(releaseDepthContext(stale), resetPrimary ? 0u : 8u);
    EXPECT_EQ(old._enable, !resetPrimary);
    for (const Buffer& b : buffers)
        EXPECT_TRUE(control::isDeviceMemory(b.ptr, b.pitch * b.extent.rows));
    EXPECT_EQ(medianOf(plane, output->get(), w, h, reused->pitch).data, expected.data);
    if (!fresh) {
        for (const Buffer& b : buffers) EXPECT_EQ(cudaFree(b.ptr), cudaSuccess);
    }
    // Before the handle's teardown, which may reset the primary context.
    output.reset();
    fresh.reset();
    EXPECT_EQ(control::liveTextureCount(), texturesAfter);
    EXPECT_EQ(destroyDepthHandle(stale), 0u);
    if (resetPrimary) cuCtxSetCurrent(nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DeadContextTable,
    ::testing::Values(DeadContextCase{"created_context_destroyed", false, false},
                      DeadContextCase{"primary_context_reset", true, true},
                      DeadContextCase{"primary_context_reset_caller_allocations", true, false}),
    [](const auto& info) { return std::string(info.param.name); });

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

// A view used again while the cache still has room counts as recently used: when the cache is
// full, the first eviction takes the oldest view not used since, and the reused one survives.
TEST_F(ContextTextureCache, AViewUsedAgainBeforeTheCacheFillsSurvivesTheFirstEviction)
{
    const auto made = [&](uint32_t width) {
        const unsigned long long before = control::createdTextureCount();
        EXPECT_EQ(median(width).data, expected(width).data) << "width " << width;
        return control::createdTextureCount() - before;
    };
    const uint32_t last = kFirstWidth + uint32_t(kMaxContextTextureViews) - 1;
    for (uint32_t width = kFirstWidth; width <= kFirstWidth + 4; ++width) made(width);
    EXPECT_EQ(made(kFirstWidth), 0u);  // the oldest view, used again
    for (uint32_t width = kFirstWidth + 5; width <= last; ++width) made(width);
    ASSERT_EQ(contextTextureViewCount(ctx()), kMaxContextTextureViews);
    EXPECT_EQ(made(last + 1), 1u);  // evicts one view
    EXPECT_EQ(made(kFirstWidth), 0u) << "the view used again was evicted";
    EXPECT_EQ(made(kFirstWidth + 1), 1u) << "the least recently used view was kept";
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

// A buffer that starts off the texture alignment, its pitch aligned (the first one, the
// pyramid's), refuses the context as a misaligned pitch does; the same context with its buffers
// aligned is accepted.
TEST(MisalignedStart, RefusesTheContextAndFreesItsBuffers)
{
    CurrentContext context;
    const size_t allocationsBefore = control::liveAllocationCount();
    const InitParam p{64, 32, 0, 15, 0};
    for (const bool shifted : {true, false}) {
        SCOPED_TRACE(shifted ? "shifted start" : "aligned start");
        void* handle = nullptr;
        ASSERT_EQ(createDepthHandle(&handle), 0u);
        shifted_allocation::armed = shifted;
        EXPECT_EQ(initDepthContext(handle, &p), shifted ? 8u : 0u);
        EXPECT_FALSE(shifted_allocation::armed);  // the context made the shifted allocation
        const auto& ctx = *static_cast<StereoDispGpu*>(handle);
        EXPECT_EQ(ctx._enable, !shifted);
        if (!shifted) {
            EXPECT_EQ(reinterpret_cast<uintptr_t>(ctx.d_pPyrBuffer) % 512, 0u);
            EXPECT_EQ(releaseDepthContext(handle), 0u);
        }
        EXPECT_EQ(control::liveAllocationCount(), allocationsBefore);
        EXPECT_EQ(cudaGetLastError(), cudaSuccess);
        std::free(handle);
    }
}

// Pitches are 512 bytes past a multiple of 512: the pyramid's is 1536 bytes with an alignment of
// 512 (no multiple of 1024) and 8704 with 4096.
INSTANTIATE_TEST_SUITE_P(Cases, MisalignedPitches,
                         ::testing::Values(AlignmentCase{"texture_alignment_4096", 4096, 32},
                                           AlignmentCase{"pitch_alignment_1024", 512, 1024}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
