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

// Restores the device configuration and checked mode after each test.
class DeviceTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        kqgpu::control::resetConfiguration();
        kqgpu::control::setChecked(checkedAtStart_);
        kqgpu::control::setRecordFaults(false);
        kqgpu::control::takeFaults();
        cudaGetLastError();
    }

private:
    bool checkedAtStart_ = kqgpu::control::checked();
};

}  // namespace kqtest
