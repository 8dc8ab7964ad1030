// The CPU device against plain C++ loops on four typical kernels at 1280 x 720: a per-pixel
// grey conversion, a 32 x 32 tiled transpose, a 128-thread row scan and a 64-disparity census
// cost volume. Run once with KQ_GPU_WORKERS=1 and once with all workers; the loops always use
// one thread. Barrier and Shuffle measure the device's own operations, per thread and operation,
// on fibers and in the loop expansion of kernels in phases.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "gpu/runtime.h"
#include "gpu_device_kernels.h"

namespace {

constexpr int kWidth = 1280, kHeight = 720, kDisparities = 64;

// A pitched plane, on the device or on the host with the same pitch.
struct Plane {
    void* p = nullptr;
    size_t pitch = 0;
    bool device;
    Plane(size_t rowBytes, int rows, bool onDevice, unsigned char fill) : device(onDevice)
    {
        if (device) {
            cudaMallocPitch(&p, &pitch, rowBytes, rows);
            cudaMemset2D(p, pitch, fill, rowBytes, rows);
        } else {
            pitch = (rowBytes + 511) / 512 * 512 + 512;
            p = std::malloc(pitch * rows);
            std::memset(p, fill, pitch * rows);
        }
    }
    ~Plane()
    {
        if (device)
            cudaFree(p);
        else
            std::free(p);
    }
    template <class T>
    T* as() const
    {
        return static_cast<T*>(p);
    }
};

void finish(benchmark::State& state, bool device)
{
    if (device) cudaDeviceSynchronize();
    state.SetItemsProcessed(state.iterations() * kWidth * kHeight);
}

void Grey(benchmark::State& state, bool device)
{
    Plane rgba(4 * kWidth, kHeight, device, 77), grey(kWidth, kHeight, device, 0);
    for (auto _ : state) {
        (device ? kqbench::greyDevice : kqbench::greyLoop)(rgba.as<unsigned char>(), rgba.pitch,
                                                           grey.as<unsigned char>(), grey.pitch,
                                                           kWidth, kHeight);
        benchmark::ClobberMemory();
    }
    finish(state, device);
}

void Transpose(benchmark::State& state, bool device)
{
    Plane in(4 * kWidth, kHeight, device, 1), out(4 * kHeight, kWidth, device, 0);
    for (auto _ : state) {
        (device ? kqbench::transposeDevice : kqbench::transposeLoop)(
            in.as<float>(), in.pitch, out.as<float>(), out.pitch, kWidth, kHeight);
        benchmark::ClobberMemory();
    }
    finish(state, device);
}

void RowScan(benchmark::State& state, bool device)
{
    Plane in(4 * kWidth, kHeight, device, 0), out(4 * kWidth, kHeight, device, 0);
    for (auto _ : state) {
        (device ? kqbench::rowScanDevice : kqbench::rowScanLoop)(
            in.as<float>(), in.pitch, out.as<float>(), out.pitch, kWidth, kHeight);
        benchmark::ClobberMemory();
    }
    finish(state, device);
}

void CensusCost(benchmark::State& state, bool device)
{
    Plane left(8 * kWidth, kHeight, device, 0x35), right(8 * kWidth, kHeight, device, 0x53);
    Plane costs(kWidth, kHeight * kDisparities, device, 0);
    const size_t planeBytes = costs.pitch * kHeight;
    for (auto _ : state) {
        (device ? kqbench::censusCostDevice : kqbench::censusCostLoop)(
            left.as<uint64_t>(), right.as<uint64_t>(), left.pitch, costs.as<unsigned char>(),
            costs.pitch, planeBytes, kWidth, kHeight);
        benchmark::ClobberMemory();
    }
    finish(state, device);
}

// Items are thread-operations: the time of one is the cost of a barrier or shuffle per thread.
constexpr int kOpBlocks = 64, kOpRounds = 50;

void Barrier(benchmark::State& state, bool phases)
{
    Plane data(kOpBlocks * 256 * sizeof(int), 1, true, 0);
    for (auto _ : state) kqbench::barrierRounds(data.as<int>(), kOpBlocks, kOpRounds, phases);
    cudaDeviceSynchronize();
    state.SetItemsProcessed(state.iterations() * kOpBlocks * 256 * 2 * kOpRounds);
}

void Shuffle(benchmark::State& state, int kind, bool phases)
{
    Plane data(kOpBlocks * 256 * sizeof(int), 1, true, 0);
    for (auto _ : state) kqbench::shuffleRounds(data.as<int>(), kOpBlocks, kOpRounds, kind, phases);
    cudaDeviceSynchronize();
    state.SetItemsProcessed(state.iterations() * kOpBlocks * 256 * kOpRounds);
}

}  // namespace

BENCHMARK_CAPTURE(Grey, loop, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Grey, device, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Transpose, loop, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Transpose, device, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(RowScan, loop, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(RowScan, device, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(CensusCost, loop, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(CensusCost, device, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Barrier, fibers, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Barrier, phases, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Shuffle, up_from_a_lane_that_came, 0, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Shuffle, xor_lanes_wait, 1, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Shuffle, up_phases, 0, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Shuffle, xor_phases, 1, true)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
