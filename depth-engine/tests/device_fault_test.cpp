// What the engine does after a device fault (a kernel that hit an illegal address leaves its
// context failing every later call, as on a GPU): every frame entry point returns an error, or the
// next synchronisation reports it where the call does not wait for the device, and writes nothing
// into the caller's buffers; the handle runs no guarded frame after a reset of the context until
// it is released and initialised again, and then gives the frame it gave before the fault. A fault
// in a created context stays until that context is destroyed.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "depth_test_support.h"
#include "flash_test_support.h"
#include "pipeline_test_support.h"

namespace {

namespace control = kqgpu::control;

constexpr float kSentinel = -4242.0f;

enum class Kind { FromHost, OnDevice, Guarded, Descriptor };

struct EntryPoint {
    const char* name;
    Kind kind;
    bool dragon;
    int (*call)(StereoDispGpu*, ComputeParam*);  // FromHost, OnDevice
    uint32_t (*guarded)(void*, ComputeParam*);
    int (*pipeline)(StereoDispGpu*, ComputeParam*, FrameOutput*);  // Descriptor
};

const EntryPoint kEntryPoints[] = {
    {"processFlashFromHost", Kind::FromHost, false, processFlashFromHost, nullptr, nullptr},
    {"processFlashOnDevice", Kind::OnDevice, false, processFlashOnDevice, nullptr, nullptr},
    {"runFlashPipeline", Kind::Guarded, false, nullptr, runFlashPipeline, nullptr},
    {"computeFlashDisparity", Kind::Descriptor, false, nullptr, nullptr, computeFlashDisparity},
    {"processDragonFromHost", Kind::FromHost, true, processDragonFromHost, nullptr, nullptr},
    {"processDragonOnDevice", Kind::OnDevice, true, processDragonOnDevice, nullptr, nullptr},
    {"runDragonPipeline", Kind::Guarded, true, nullptr, runDragonPipeline, nullptr},
    {"computeDragonDisparity", Kind::Descriptor, true, nullptr, nullptr, computeDragonDisparity},
    {"computeRegressionDisparity", Kind::Descriptor, false, nullptr, nullptr,
     computeRegressionDisparity},
};

// A plane of floats that a frame writes: host memory, or a pitched device allocation. The CPU
// device's memory is host memory, so both are read and filled in place, without a copy that
// the fault would refuse.
class OutputPlane {
public:
    explicit OutputPlane(bool device)
    {
        if (device) {
            void* p = nullptr;
            EXPECT_EQ(cudaMallocPitch(&p, &pitch_, kDragonWidth * sizeof(float), kDragonHeight),
                      cudaSuccess);
            data_ = static_cast<unsigned char*>(p);
            device_ = true;
        } else {
            host_.resize(size_t(kDragonWidth) * kDragonHeight);
            data_ = reinterpret_cast<unsigned char*>(host_.data());
            pitch_ = kDragonWidth * sizeof(float);
        }
    }
    ~OutputPlane()
    {
        if (device_) cudaFree(data_);  // refused after a fault: the reset frees it then
    }
    OutputPlane(const OutputPlane&) = delete;
    OutputPlane& operator=(const OutputPlane&) = delete;

    float* get() const { return reinterpret_cast<float*>(data_); }
    uint32_t pitchBytes() const { return uint32_t(pitch_); }
    std::vector<float> values() const
    {
        std::vector<float> v(size_t(kDragonWidth) * kDragonHeight);
        for (uint32_t y = 0; y < kDragonHeight; ++y)
            std::memcpy(&v[size_t(y) * kDragonWidth], data_ + y * pitch_,
                        kDragonWidth * sizeof(float));
        return v;
    }
    void fill(float value)
    {
        for (uint32_t y = 0; y < kDragonHeight; ++y) {
            float* row = reinterpret_cast<float*>(data_ + y * pitch_);
            for (uint32_t x = 0; x < kDragonWidth; ++x) row[x] = value;
        }
    }

private:
    std::vector<float> host_;
    unsigned char* data_ = nullptr;
    size_t pitch_ = 0;
    bool device_ = false;
};

// One entry point's frame on pairA: its parameters, images and outputs.
class Frame {
public:
    explicit Frame(const EntryPoint& e)
        : e_(e),
          param_(e.dragon ? dragonParam(true) : flashParam()),
          disparity_(e.kind != Kind::FromHost),
          score_(e.kind != Kind::FromHost)
    {
        const cv::Mat& left = pairA().leftBgra;
        const cv::Mat& right = pairA().rightBgra;
        if (e.kind == Kind::OnDevice || e.kind == Kind::Guarded) {
            for (auto* image : {&dLeft_, &dRight_}) {
                image->reset(new DevicePlane<uint8_t>(kDragonWidth * 4, kDragonHeight));
                (*image)->upload(packedBytes(image == &dLeft_ ? left : right));
            }
            param_.h_pLeftImage = dLeft_->get();
            param_._leftImagePitchBytes = dLeft_->pitchBytes();
            param_.h_pRightImage = dRight_->get();
            param_._rightImagePitchBytes = dRight_->pitchBytes();
        } else {
            setImages(param_, left, right);
        }
        param_.h_pOutputDisparity = disparity_.get();
        param_._outputDisparityPitchBytes = disparity_.pitchBytes();
        param_.h_pScore = score_.get();
        param_._scorePitchBytes = score_.pitchBytes();
    }

    // Loads the context's images where the entry point reads them there (a descriptor's
    // pipeline): through the Flash pipeline from host memory, whose outputs are not looked at.
    void prepare(void* handle)
    {
        if (e_.kind != Kind::Descriptor) return;
        HostImage<float> ignored(kDragonWidth, kDragonHeight);
        ComputeParam p = flashParam();
        setImages(p, pairA().leftBgra, pairA().rightBgra);
        p.h_pOutputDisparity = ignored.data.data();
        p._outputDisparityPitchBytes = kDragonWidth * sizeof(float);
        p.h_pScore = ignored.data.data();
        p._scorePitchBytes = kDragonWidth * sizeof(float);
        ASSERT_EQ(processFlashFromHost(static_cast<StereoDispGpu*>(handle), &p), 0);
    }

    int run(void* handle)
    {
        StereoDispGpu* ctx = static_cast<StereoDispGpu*>(handle);
        switch (e_.kind) {
            case Kind::FromHost:
            case Kind::OnDevice:
                return e_.call(ctx, &param_);
            case Kind::Guarded:
                return int(e_.guarded(handle, &param_));
            case Kind::Descriptor: {
                FrameOutput out{};
                out._width = kDragonWidth;
                out._height = kDragonHeight;
                out.d_pOutputDisparity = disparity_.get();
                out._outputDisparityPitchBytes = disparity_.pitchBytes();
                out.d_pScore = score_.get();
                out._scorePitchBytes = score_.pitchBytes();
                out._leftReference = true;
                out._scratchIndex = kScratchIndexDevice;
                return e_.pipeline(ctx, &param_, &out);
            }
        }
        return -1;
    }

    // Whether the call waits for the device, so that the fault of its own work is its result.
    bool waits() const { return e_.kind == Kind::FromHost || !control::async(); }

    std::vector<float> outputs() const
    {
        std::vector<float> all = disparity_.values(), score = score_.values();
        all.insert(all.end(), score.begin(), score.end());
        return all;
    }
    void fillOutputs(float value)
    {
        disparity_.fill(value);
        score_.fill(value);
    }

private:
    const EntryPoint& e_;
    ComputeParam param_;
    std::unique_ptr<DevicePlane<uint8_t>> dLeft_, dRight_;
    OutputPlane disparity_, score_;
};

bool sameBits(const std::vector<float>& a, const std::vector<float>& b)
{
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

struct Case {
    const EntryPoint* entry;
    int faultAt;  // the launch of the frame that faults: 1 the first
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.entry->name << " " << c.faultAt; }

// Frames on the device's primary context, made current as a host program of the runtime makes it.
class DeviceFault : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override
    {
        ASSERT_EQ(cuInit(0), CUDA_SUCCESS);
        ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
    }
    void TearDown() override
    {
        control::faultLaunch(0);
        control::takeFaults();
        cudaDeviceReset();
        cudaGetLastError();
    }
};

TEST_P(DeviceFault, FramesFailWithoutWritingAndWorkAgainAfterAReset)
{
    const EntryPoint& e = *GetParam().entry;
    void* handle = nullptr;
    ASSERT_EQ(createDepthHandle(&handle), 0u);
    const InitParam init{kDragonWidth, kDragonHeight, kDragonMin, kDragonMax, 0};
    ASSERT_EQ(initDepthContext(handle, &init), 0u);
    auto frame = std::make_unique<Frame>(e);
    frame->prepare(handle);
    ASSERT_EQ(frame->run(handle), 0);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    const std::vector<float> before = frame->outputs();
    const std::vector<float> untouched(before.size(), kSentinel);

    frame->fillOutputs(kSentinel);
    control::faultLaunch(GetParam().faultAt);
    const int status = frame->run(handle);
    if (frame->waits()) {
        EXPECT_NE(status, 0);
    }
    EXPECT_EQ(cudaDeviceSynchronize(), cudaErrorIllegalAddress);
    EXPECT_NE(frame->run(handle), 0) << "a frame after the fault";
    EXPECT_EQ(cudaDeviceSynchronize(), cudaErrorIllegalAddress);
    EXPECT_TRUE(sameBits(frame->outputs(), untouched)) << "the caller's buffers were written";

    // The reset frees the context's buffers: the handle runs nothing until initialised again.
    // The frame's device memory goes with them (its frees are refused before the reset, and after
    // it the addresses may be new buffers').
    frame.reset();
    ASSERT_EQ(cudaDeviceReset(), cudaSuccess);
    ComputeParam p = flashParam();
    EXPECT_EQ(runFlashPipeline(handle, &p), 8u);
    EXPECT_EQ(runDragonPipeline(handle, &p), 8u);
    EXPECT_EQ(releaseDepthContext(handle), 0u);
    ASSERT_EQ(initDepthContext(handle, &init), 0u);
    frame = std::make_unique<Frame>(e);
    frame->prepare(handle);
    EXPECT_EQ(frame->run(handle), 0);
    EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    EXPECT_TRUE(sameBits(frame->outputs(), before)) << "another frame after the reset";
    EXPECT_EQ(releaseDepthContext(handle), 0u);
    std::free(handle);
}

std::vector<Case> cases()
{
    std::vector<Case> all;
    for (const EntryPoint& e : kEntryPoints)
        for (int at : {1, 12}) all.push_back({&e, at});
    return all;
}

INSTANTIATE_TEST_SUITE_P(EntryPoints, DeviceFault, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             return std::string(info.param.entry->name) + "_launch" +
                                    std::to_string(info.param.faultAt);
                         });

// In a created context a reset of the device does not end the fault (nor free the buffers): the
// frames keep failing until the context is destroyed. The handle of the destroyed context runs
// nothing and, as its context can no longer be made current, is retired by destroyDepthHandle; a
// new handle on a new context works.
TEST(DeviceFaultInACreatedContext, StaysUntilTheContextIsDestroyed)
{
    std::thread([] {
        cuInit(0);
        CUcontext created = nullptr;
        ASSERT_EQ(kqgpu::createContext(&created, 0), CUDA_SUCCESS);
        void* handle = nullptr;
        ASSERT_EQ(createDepthHandle(&handle), 0u);
        const InitParam init{kDragonWidth, kDragonHeight, kDragonMin, kDragonMax, 0};
        ASSERT_EQ(initDepthContext(handle, &init), 0u);
        Frame frame(kEntryPoints[0]);
        control::faultLaunch(1);
        EXPECT_NE(frame.run(handle), 0);
        EXPECT_EQ(cudaDeviceReset(), cudaSuccess);
        frame.fillOutputs(kSentinel);
        EXPECT_NE(frame.run(handle), 0);
        EXPECT_TRUE(sameBits(frame.outputs(),
                             std::vector<float>(2 * kDragonWidth * kDragonHeight, kSentinel)));
        ComputeParam p = flashParam();
        EXPECT_EQ(runFlashPipeline(handle, &p), 1u);  // the same context: the frame fails
        EXPECT_EQ(cuCtxDestroy(created), CUDA_SUCCESS);

        ASSERT_EQ(kqgpu::createContext(&created, 0), CUDA_SUCCESS);
        EXPECT_EQ(runFlashPipeline(handle, &p), 8u);
        EXPECT_EQ(releaseDepthContext(handle), 8u);
        EXPECT_EQ(destroyDepthHandle(handle), 0u);
        ASSERT_EQ(createDepthHandle(&handle), 0u);
        ASSERT_EQ(initDepthContext(handle, &init), 0u);
        EXPECT_EQ(frame.run(handle), 0);
        EXPECT_EQ(releaseDepthContext(handle), 0u);
        std::free(handle);
        EXPECT_EQ(cuCtxDestroy(created), CUDA_SUCCESS);
    }).join();
    control::takeFaults();
}

}  // namespace
