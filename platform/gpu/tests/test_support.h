// Helpers of the CPU device's tests: device buffers and host/device copies.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "gpu/cpu_device_control.h"
#include "gpu/runtime.h"

namespace kqtest {

// A linear device buffer of n elements of T.
template <class T>
class DeviceBuffer {
public:
    explicit DeviceBuffer(size_t n) : n_(n)
    {
        EXPECT_EQ(cudaMalloc(&p_, n * sizeof(T)), cudaSuccess);
    }
    explicit DeviceBuffer(const std::vector<T>& host) : DeviceBuffer(host.size()) { upload(host); }
    DeviceBuffer(const DeviceBuffer&) = delete;
    DeviceBuffer& operator=(const DeviceBuffer&) = delete;
    ~DeviceBuffer() { cudaFree(p_); }

    T* get() const { return p_; }
    void upload(const std::vector<T>& host)
    {
        ASSERT_EQ(cudaMemcpy(p_, host.data(), n_ * sizeof(T), cudaMemcpyHostToDevice), cudaSuccess);
    }
    std::vector<T> download() const
    {
        std::vector<T> host(n_);
        EXPECT_EQ(cudaMemcpy(host.data(), p_, n_ * sizeof(T), cudaMemcpyDeviceToHost), cudaSuccess);
        return host;
    }

private:
    T* p_ = nullptr;
    size_t n_;
};

// Uploads a w x h plane of T (host values row by row) into a new pitched allocation (*plane,
// *pitch) and returns a texture object over it: clamp addressing, unnormalised coordinates.
template <class T>
cudaTextureObject_t texturePlane(const std::vector<T>& host, int w, int h,
                                 cudaTextureFilterMode filter, cudaTextureReadMode read,
                                 void** plane, size_t* pitch)
{
    EXPECT_EQ(cudaMallocPitch(plane, pitch, w * sizeof(T), h), cudaSuccess);
    EXPECT_EQ(cudaMemcpy2D(*plane, *pitch, host.data(), w * sizeof(T), w * sizeof(T), h,
                           cudaMemcpyHostToDevice),
              cudaSuccess);
    cudaResourceDesc res{};
    res.resType = cudaResourceTypePitch2D;
    res.res.pitch2D.devPtr = *plane;
    res.res.pitch2D.desc = cudaCreateChannelDesc<T>();
    res.res.pitch2D.width = w;
    res.res.pitch2D.height = h;
    res.res.pitch2D.pitchInBytes = *pitch;
    cudaTextureDesc tex{};
    tex.addressMode[0] = tex.addressMode[1] = cudaAddressModeClamp;
    tex.filterMode = filter;
    tex.readMode = read;
    cudaTextureObject_t object = 0;
    EXPECT_EQ(cudaCreateTextureObject(&object, &res, &tex, nullptr), cudaSuccess);
    return object;
}

// Restores the device configuration, checked mode and the asynchronous mode after each test.
class DeviceTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        kqgpu::control::resetConfiguration();
        kqgpu::control::setAsync(asyncAtStart_);
        kqgpu::control::setQueueOrder(kqgpu::control::QueueOrder::NewestFirst);
        kqgpu::control::setChecked(checkedAtStart_);
        kqgpu::control::setRecordFaults(false);
        kqgpu::control::takeFaults();
        kqgpu::control::faultLaunch(0);
        cudaGetLastError();
        // A fault leaves its context failing every call, as on a GPU: the next test starts on a
        // fresh one.
        if (cudaPeekAtLastError() != cudaSuccess) cudaDeviceReset();
    }

private:
    bool checkedAtStart_ = kqgpu::control::checked();
    bool asyncAtStart_ = kqgpu::control::async();
};

}  // namespace kqtest
