// Texture objects over a context's buffers outlive the kernels that read them. With launches
// queued until a synchronising call, as on a GPU, a frame's kernels run after the frame call has
// returned: none of them may read a destroyed texture object, the results are those of launches
// run at once, and the context makes its texture objects once, not per frame.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "Modules/Filter/smallFilters.h"
#include "gpu/cpu_device_control.h"
#include "pipeline_test_support.h"

namespace {

namespace control = kqgpu::control;

using Frame = std::function<FlashResult(StereoDispGpu&, const kq::fixtures::StereoPair&)>;

struct PipelineCase {
    const char* name;
    Frame frame;
};

const PipelineCase kPipelines[] = {
    {"Flash",
     [](StereoDispGpu& c, const kq::fixtures::StereoPair& pair) {
         return runFlashOnDevice(c, flashParam(), pair.leftBgra, pair.rightBgra);
     }},
    {"Dragon",
     [](StereoDispGpu& c, const kq::fixtures::StereoPair& pair) {
         return runOnDevice(processDragonOnDevice, nullptr, c, dragonParam(true), pair.leftBgra,
                            pair.rightBgra);
     }},
    {"Regression",
     [](StereoDispGpu& c, const kq::fixtures::StereoPair& pair) {
         return runRegression(c, flashParam(), pair.leftBgra, pair.rightBgra);
     }},
};

struct FrameRun {
    std::vector<FlashResult> frames;
    std::vector<unsigned long long> texturesCreated;  // by each frame
    std::vector<std::string> faults;
    size_t texturesLeft = 0;  // after the release, beyond those alive before the context
};

// Two frames (pairA, then pairB) on a fresh context, the launches queued or run at once.
FrameRun twoFrames(const Frame& frame, bool queued)
{
    FrameRun run;
    const size_t liveBefore = control::liveTextureCount();
    {
        const UncheckedScope unchecked;
        DepthContext depth(kDragonWidth, kDragonHeight, kDragonMin, kDragonMax);
        EXPECT_EQ(depth.status(), 0u);
        auto& ctx = *static_cast<StereoDispGpu*>(depth.handle());
        if (queued) {
            const QueuedScope scope;
            for (const auto* pair : {&pairA(), &pairB()}) {
                const unsigned long long created = control::createdTextureCount();
                run.frames.push_back(frame(ctx, *pair));
                run.texturesCreated.push_back(control::createdTextureCount() - created);
            }
            EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
            run.faults = control::takeFaults();
        } else {
            for (const auto* pair : {&pairA(), &pairB()}) run.frames.push_back(frame(ctx, *pair));
        }
    }
    run.texturesLeft = control::liveTextureCount() - liveBefore;
    return run;
}

TEST(QueuedFrames, ReadNoDestroyedTextureAndGiveTheResultsOfImmediateLaunches)
{
    CurrentContext context;
    for (const PipelineCase& p : kPipelines) {
        SCOPED_TRACE(p.name);
        const FrameRun immediate = twoFrames(p.frame, false);
        const FrameRun queued = twoFrames(p.frame, true);
        for (const std::string& fault : queued.faults) ADD_FAILURE() << fault;
        ASSERT_EQ(queued.frames.size(), 2u);
        for (size_t i = 0; i < 2; ++i) {
            EXPECT_EQ(queued.frames[i].status, 0) << "frame " << i;
            EXPECT_TRUE(sameBits(queued.frames[i].disparity, immediate.frames[i].disparity))
                << "frame " << i;
            EXPECT_TRUE(sameBits(queued.frames[i].score, immediate.frames[i].score))
                << "frame " << i;
        }
        // The first frame makes the context's texture objects, the next one reuses them, and the
        // release destroys them.
        EXPECT_GT(queued.texturesCreated[0], 0u);
        EXPECT_EQ(queued.texturesCreated[1], 0u);
        EXPECT_EQ(queued.texturesLeft, 0u);
        EXPECT_EQ(immediate.texturesLeft, 0u);
    }
}

// One frame of an entry point on device planes, the context released as soon as the entry point
// returns (before anything waits for the device), then the outputs downloaded.
FlashResult frameThenRelease(EntryPoint entry, void* handle, ComputeParam p,
                             const kq::fixtures::StereoPair& pair, uint32_t* released)
{
    const uint32_t w = uint32_t(pair.leftBgra.cols), h = uint32_t(pair.leftBgra.rows);
    DevicePlane<uint8_t> left(w * 4, h), right(w * 4, h);
    DevicePlane<float> disparity(w, h), score(w, h);
    left.upload(packedBytes(pair.leftBgra));
    right.upload(packedBytes(pair.rightBgra));
    p.h_pLeftImage = left.get();
    p._leftImagePitchBytes = left.pitchBytes();
    p.h_pRightImage = right.get();
    p._rightImagePitchBytes = right.pitchBytes();
    p.h_pOutputDisparity = disparity.get();
    p._outputDisparityPitchBytes = disparity.pitchBytes();
    p.h_pScore = score.get();
    p._scorePitchBytes = score.pitchBytes();
    FlashResult r;
    r.status = entry(static_cast<StereoDispGpu*>(handle), &p);
    *released = releaseDepthContext(handle);
    r.disparity = toMat(disparity.download());
    r.score = toMat(score.download());
    return r;
}

// The device entry points return with the frame's launches and copies still queued: the release
// that follows at once waits for them before it destroys the texture objects they read.
TEST(QueuedFrames, AReleaseRightAfterAFrameWaitsForItsLaunches)
{
    CurrentContext context;
    const struct {
        const char* name;
        EntryPoint entry;
        ComputeParam param;
    } entries[] = {{"Flash", processFlashOnDevice, flashParam()},
                   {"Dragon", processDragonOnDevice, dragonParam(true)}};
    for (const auto& e : entries) {
        SCOPED_TRACE(e.name);
        const UncheckedScope unchecked;
        DepthContext reference(kDragonWidth, kDragonHeight, kDragonMin, kDragonMax);
        ASSERT_EQ(reference.status(), 0u);
        auto& referenceCtx = *static_cast<StereoDispGpu*>(reference.handle());
        const FlashResult immediate = runOnDevice(e.entry, nullptr, referenceCtx, e.param,
                                                  pairA().leftBgra, pairA().rightBgra);

        DepthContext depth(kDragonWidth, kDragonHeight, kDragonMin, kDragonMax);
        ASSERT_EQ(depth.status(), 0u);
        const size_t texturesBefore = control::liveTextureCount();
        FlashResult queued;
        uint32_t released = ~0u;
        std::vector<std::string> faults;
        {
            const QueuedScope scope;
            queued = frameThenRelease(e.entry, depth.handle(), e.param, pairA(), &released);
            faults = control::takeFaults();
        }
        for (const std::string& fault : faults) ADD_FAILURE() << fault;
        EXPECT_EQ(released, 0u);
        EXPECT_EQ(queued.status, 0);
        EXPECT_TRUE(sameBits(queued.disparity, immediate.disparity));
        EXPECT_TRUE(sameBits(queued.score, immediate.score));
        EXPECT_LE(control::liveTextureCount(), texturesBefore);
    }
}

// A stage on a caller's planes makes its own texture object; it still outlives the launch that
// reads it, and goes with the wrapper.
TEST(QueuedStages, ATextureOverACallersPlaneOutlivesItsLaunch)
{
    CurrentContext context;
    const uint32_t w = 40, h = 12;
    DevicePlane<float> input(w, h), immediate(w, h), queued(w, h);
    input.upload(randomImage<float>(w, h, 5, -20.0f, 20.0f));
    const uint32_t pitch = input.pitchBytes() / 4;
    medianFilter(input.get(), immediate.get(), w, h, pitch);
    const size_t liveBefore = control::liveTextureCount();
    std::vector<std::string> faults;
    {
        const QueuedScope scope;
        medianFilter(input.get(), queued.get(), w, h, pitch);
        EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
        faults = control::takeFaults();
    }
    for (const std::string& fault : faults) ADD_FAILURE() << fault;
    EXPECT_EQ(queued.download().data, immediate.download().data);
    EXPECT_EQ(control::liveTextureCount(), liveBefore);
}

}  // namespace
