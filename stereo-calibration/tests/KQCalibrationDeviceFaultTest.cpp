// The calibration interface after a device fault (a kernel that hit an illegal address leaves
// its context failing every later call, as on a GPU): each call that uses the device returns an
// error and writes nothing into the caller's images; after a reset of the primary context a new
// object works, and the old one, whose device memory went with the reset, neither crashes nor
// touches the new one's.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <opencv2/core.hpp>
#include <vector>

#include "KQCalibration.h"
#include "KQCalibrationTestSupport.h"
#include "gpu/cpu_device_control.h"
#include "gpu/npp.h"
#include "gpu/runtime.h"

namespace {

using kq::calib::KQCalibration;
using kq::calib::KQCalibrationTestAccess;
using kqtest::factoryParameters;

namespace control = kqgpu::control;

constexpr int kW = 64, kH = 48, kChannels = 4;

cv::Mat noise(int seed)
{
    cv::Mat m(kH, kW, CV_8UC(kChannels));
    cv::RNG rng(seed);
    rng.fill(m, cv::RNG::UNIFORM, 0, 256);
    return m;
}

bool equal(const cv::Mat& a, const cv::Mat& b)
{
    return a.size() == b.size() && a.type() == b.type() &&
           std::memcmp(a.data, b.data, a.total() * a.elemSize()) == 0;
}

// A device image of the object's pitch holding `host`. The CPU device's memory is host memory:
// the test reads it in place, without a copy that a fault would refuse.
class DeviceImage {
public:
    DeviceImage(const cv::Mat& host, int pitch) : pitch_(pitch)
    {
        int got = 0;
        data_ = nppiMalloc_8u_C4(kW, kH, &got);
        EXPECT_EQ(got, pitch);
        EXPECT_EQ(cudaMemcpy2D(data_, pitch, host.data, host.step, kW * kChannels, kH,
                               cudaMemcpyHostToDevice),
                  cudaSuccess);
    }
    ~DeviceImage() { nppiFree(data_); }
    DeviceImage(const DeviceImage&) = delete;
    DeviceImage& operator=(const DeviceImage&) = delete;

    unsigned char* get() const { return data_; }
    cv::Mat inPlace() const
    {
        cv::Mat m(kH, kW, CV_8UC(kChannels));
        for (int y = 0; y < kH; ++y) std::memcpy(m.ptr(y), data_ + y * pitch_, kW * kChannels);
        return m;
    }

private:
    unsigned char* data_ = nullptr;
    int pitch_;
};

// Objects on the device's primary context, made current as a host program of the runtime does.
class KQCalibrationDeviceFault : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(cuInit(0), CUDA_SUCCESS);
        ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
    }
    void TearDown() override
    {
        control::faultLaunch(0);
        cudaDeviceReset();
        cudaGetLastError();
    }
};

TEST_F(KQCalibrationDeviceFault, EveryDeviceCallFailsWithoutWritingTheImages)
{
    KQCalibration c(kW, kH, kChannels, factoryParameters(kW, kH), 0);
    ASSERT_TRUE(c.isInitialised());
    const cv::Mat left = noise(1), right = noise(2);
    cv::Mat l = left.clone(), r = right.clone();
    ASSERT_EQ(c.ProcessImages_CPUInOut(l.data, r.data), 0);
    ASSERT_FALSE(equal(r, right)) << "the frame must change the images for the test to see it";
    DeviceImage dl(left, c.leftPitch()), dr(right, c.rightPitch());

    // The fault hits the means, after both rectifications: the gains stay, nothing is copied.
    control::faultLaunch(3);
    const cv::Vec3d gains = c.gains();
    EXPECT_NE(c.ProcessImages_GPUInOut(dl.get(), dr.get(), true, false), 0);
    EXPECT_EQ(c.gains(), gains) << "gains taken from means the fault left unread";
    l = left.clone();
    r = right.clone();
    EXPECT_NE(c.ProcessImages_CPUInOut(l.data, r.data), 0);
    EXPECT_TRUE(equal(l, left) && equal(r, right)) << "host images written after the fault";
    EXPECT_EQ(c.gains(), gains);
    // Without the gains' update the call does not wait for the device, but the context has failed
    // before it.
    EXPECT_NE(c.ProcessImages_GPUInOut(dl.get(), dr.get(), false, false), 0);
    EXPECT_TRUE(equal(dl.inPlace(), left) && equal(dr.inPlace(), right))
        << "device images written after the fault";
    EXPECT_FALSE(c.InitDefaultMxMy(kW, kH));
    // The single rectification's device step, the tables' upload, fails too.
    EXPECT_FALSE(KQCalibrationTestAccess::finishSingle(c, l, r, 1.0, true));
    EXPECT_EQ(cudaDeviceSynchronize(), cudaErrorIllegalAddress);
}

TEST_F(KQCalibrationDeviceFault, ANewObjectWorksAfterAResetAndTheOldOneStaysApart)
{
    const cv::Mat left = noise(3), right = noise(4);
    cv::Mat l0 = left.clone(), r0 = right.clone();
    {
        KQCalibration reference(kW, kH, kChannels, factoryParameters(kW, kH), 0);
        ASSERT_EQ(reference.ProcessImages_CPUInOut(l0.data, r0.data), 0);
    }
    auto old = std::make_unique<KQCalibration>(kW, kH, kChannels, factoryParameters(kW, kH), 0);
    control::faultLaunch(1);
    cv::Mat l = left.clone(), r = right.clone();
    EXPECT_NE(old->ProcessImages_CPUInOut(l.data, r.data), 0);
    ASSERT_EQ(cudaDeviceReset(), cudaSuccess);

    KQCalibration fresh(kW, kH, kChannels, factoryParameters(kW, kH), 0);
    ASSERT_TRUE(fresh.isInitialised());
    // The old object's device memory went with the reset: its calls fail, and it frees nothing
    // of what the new object now holds at the same addresses.
    l = left.clone();
    r = right.clone();
    const size_t freshAllocations = control::liveAllocationCount();
    DeviceImage deviceLeft(left, fresh.leftPitch()), deviceRight(right, fresh.rightPitch());
    EXPECT_EQ(old->ProcessImages_CPUInOut(l.data, r.data), cudaErrorContextIsDestroyed);
    EXPECT_EQ(old->ProcessImages_GPUInOut(deviceLeft.get(), deviceRight.get(), true, false),
              cudaErrorContextIsDestroyed);
    EXPECT_TRUE(equal(l, left) && equal(r, right));
    EXPECT_TRUE(equal(deviceLeft.inPlace(), left) && equal(deviceRight.inPlace(), right));
    EXPECT_FALSE(old->InitDefaultMxMy(kW, kH));
    ASSERT_EQ(cudaGetLastError(), cudaSuccess);
    old.reset();
    // A free of memory the device no longer knows is refused, and leaves its error pending.
    EXPECT_EQ(cudaGetLastError(), cudaSuccess) << "the old object freed memory it no longer owned";
    EXPECT_EQ(control::liveAllocationCount(), freshAllocations + 2)
        << "the old object freed memory it no longer owned";
    l = left.clone();
    r = right.clone();
    EXPECT_EQ(fresh.ProcessImages_CPUInOut(l.data, r.data), 0);
    EXPECT_TRUE(equal(l, l0) && equal(r, r0)) << "the new object's frame differs";
}

}  // namespace
