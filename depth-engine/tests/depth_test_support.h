// Helpers of the depth engine's tests: a current CUDA context, pitched device planes with host
// copies, an initialised depth context, and seeded random images.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <random>
#include <vector>

#include "fennick.h"
#include "gpu/cpu_device_control.h"
#include "gpu/runtime.h"

// A CUDA context made current on the calling thread for the scope's lifetime.
class CurrentContext {
public:
    CurrentContext()
    {
        cuInit(0);
        cuCtxCreate(&ctx_, nullptr, 0, 0);
    }
    ~CurrentContext() { cuCtxDestroy(ctx_); }
    CurrentContext(const CurrentContext&) = delete;
    CurrentContext& operator=(const CurrentContext&) = delete;
    CUcontext get() const { return ctx_; }

private:
    CUcontext ctx_ = nullptr;
};

// Launches queued until a synchronising call, as on a GPU, and the device's faults recorded
// (control::takeFaults) instead of aborting, for the scope's lifetime.
struct QueuedScope {
    QueuedScope()
    {
        kqgpu::control::setRecordFaults(true);
        kqgpu::control::setAsync(true);
    }
    ~QueuedScope()
    {
        kqgpu::control::setAsync(false);
        kqgpu::control::setRecordFaults(false);
    }
    QueuedScope(const QueuedScope&) = delete;
    QueuedScope& operator=(const QueuedScope&) = delete;
};

// A host image of width x height elements, rows packed.
template <typename T>
struct HostImage {
    uint32_t width = 0, height = 0;
    std::vector<T> data;
    HostImage() = default;
    HostImage(uint32_t w, uint32_t h, T fill = T{}) : width(w), height(h), data(size_t(w) * h, fill)
    {
    }
    T& at(uint32_t x, uint32_t y) { return data[size_t(y) * width + x]; }
    const T& at(uint32_t x, uint32_t y) const { return data[size_t(y) * width + x]; }
};

// Copies between host images and pitched device planes.
template <typename T>
void upload(const HostImage<T>& img, void* d_plane, size_t pitchBytes)
{
    ASSERT_EQ(cudaMemcpy2D(d_plane, pitchBytes, img.data.data(), img.width * sizeof(T),
                           img.width * sizeof(T), img.height, cudaMemcpyHostToDevice),
              cudaSuccess);
}

template <typename T>
HostImage<T> download(const void* d_plane, size_t pitchBytes, uint32_t width, uint32_t height)
{
    HostImage<T> img(width, height);
    EXPECT_EQ(cudaMemcpy2D(img.data.data(), width * sizeof(T), d_plane, pitchBytes,
                           width * sizeof(T), height, cudaMemcpyDeviceToHost),
              cudaSuccess);
    return img;
}

// A pitched device plane owned by the test.
template <typename T>
class DevicePlane {
public:
    // extraRowBytes widens the allocated rows beyond the plane's width: two planes of one size
    // then get different pitches, so that a pitch taken from the wrong plane shows.
    DevicePlane(uint32_t width, uint32_t height, size_t extraRowBytes = 0)
        : width_(width), height_(height)
    {
        void* raw = nullptr;
        EXPECT_EQ(cudaMallocPitch(&raw, &pitch_, width * sizeof(T) + extraRowBytes, height),
                  cudaSuccess);
        ptr_ = static_cast<T*>(raw);
    }
    // Launches still queued on the plane run first (asynchronous mode of the CPU device).
    ~DevicePlane()
    {
        cudaDeviceSynchronize();
        cudaFree(ptr_);
    }
    DevicePlane(const DevicePlane&) = delete;
    DevicePlane& operator=(const DevicePlane&) = delete;

    T* get() const { return ptr_; }
    uint32_t pitchBytes() const { return static_cast<uint32_t>(pitch_); }
    void upload(const HostImage<T>& img) const { ::upload(img, ptr_, pitch_); }
    HostImage<T> download() const { return ::download<T>(ptr_, pitch_, width_, height_); }

private:
    uint32_t width_, height_;
    size_t pitch_ = 0;
    T* ptr_ = nullptr;
};

// An initialised depth context, released and freed (without resetting the device) at the end.
class DepthContext {
public:
    DepthContext(uint32_t width, uint32_t height, int32_t minDisparity = 0,
                 int32_t maxDisparity = 15)
    {
        EXPECT_EQ(createDepthHandle(&handle_), 0u);
        const InitParam p{width, height, minDisparity, maxDisparity, 0};
        status_ = initDepthContext(handle_, &p);
    }
    ~DepthContext()
    {
        if (ctx()._enable) releaseDepthContext(handle_);
        std::free(handle_);
    }
    DepthContext(const DepthContext&) = delete;
    DepthContext& operator=(const DepthContext&) = delete;

    uint32_t status() const { return status_; }
    void* handle() const { return handle_; }
    const StereoDispGpu& ctx() const { return *static_cast<const StereoDispGpu*>(handle_); }

private:
    void* handle_ = nullptr;
    uint32_t status_ = ~0u;
};

template <typename T>
HostImage<T> randomImage(uint32_t width, uint32_t height, uint32_t seed, T low, T high)
{
    std::mt19937 gen(seed);
    HostImage<T> img(width, height);
    for (T& v : img.data) {
        if constexpr (std::is_floating_point_v<T>)
            v = std::uniform_real_distribution<T>(low, high)(gen);
        else
            v = static_cast<T>(std::uniform_int_distribution<int>(low, high)(gen));
    }
    return img;
}
