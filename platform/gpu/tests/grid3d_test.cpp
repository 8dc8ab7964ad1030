// Three-dimensional grids and blocks: every cell of the launch runs once with its own blockIdx,
// threadIdx, gridDim and blockDim, in the plain loop, on fibers and in phases, in every mode of
// the device; and the launch limits of the z dimension.
#include <algorithm>
#include <sstream>

#include "grid3d_kernels.h"
#include "kernels.h"
#include "test_support.h"

namespace kqtest {
namespace {

namespace control = kqgpu::control;

enum class Mode { Default, FiberExpansion, Checked, Async };

const char* nameOf(Mode mode)
{
    switch (mode) {
        case Mode::Default:
            return "Default";
        case Mode::FiberExpansion:
            return "FiberExpansion";
        case Mode::Checked:
            return "Checked";
        case Mode::Async:
            return "Async";
    }
    return "Unknown";
}
void PrintTo(Mode mode, std::ostream* os) { *os << nameOf(mode); }
std::string modeName(const ::testing::TestParamInfo<Mode>& info) { return nameOf(info.param); }

class Grid3d : public DeviceTest, public ::testing::WithParamInterface<Mode> {
protected:
    void SetUp() override
    {
        asyncAtStart_ = control::async();
        control::setRecordFaults(true);
        if (GetParam() == Mode::FiberExpansion) control::setFiberExpansion(true);
        if (GetParam() == Mode::Checked) control::setChecked(true);
        if (GetParam() == Mode::Async) control::setAsync(true);
    }
    void TearDown() override
    {
        control::setAsync(asyncAtStart_);
        control::setFiberExpansion(false);
        EXPECT_EQ(cudaGetLastError(), cudaSuccess);
        EXPECT_TRUE(control::takeFaults().empty());
        DeviceTest::TearDown();
    }

private:
    bool asyncAtStart_ = false;
};

enum class Kernel { Plain, Fibers, Phases, LateWarp };

struct Shape {
    dim3 grid, block;
};

std::string describe(const Shape& s)
{
    std::ostringstream o;
    o << s.grid.x << "x" << s.grid.y << "x" << s.grid.z << " blocks of " << s.block.x << "x"
      << s.block.y << "x" << s.block.z;
    return o.str();
}

size_t threadsOf(const Shape& s)
{
    return size_t(s.grid.x) * s.grid.y * s.grid.z * s.block.x * s.block.y * s.block.z;
}

// The lanes of the warp of thread t in a block of n threads, as a mask.
int warpLanes(int t, int n)
{
    const int lanes = std::min(32, n - t / 32 * 32);
    return lanes == 32 ? -1 : int((1u << lanes) - 1);
}

// Runs `kernel` over `shape` and compares every cell's record with the one CUDA defines.
void expectEveryCellOnce(Kernel kernel, const Shape& shape)
{
    SCOPED_TRACE(describe(shape));
    const dim3 g = shape.grid, b = shape.block;
    DeviceBuffer<int> out(std::vector<int>(kGridRecord * threadsOf(shape), 0));
    if (kernel == Kernel::Plain) gridPlain(g, b, out.get());
    if (kernel == Kernel::Fibers) gridFibers(g, b, out.get());
    if (kernel == Kernel::Phases) gridPhases(g, b, out.get());
    if (kernel == Kernel::LateWarp) gridLateWarp(g, b, out.get());
    ASSERT_EQ(cudaGetLastError(), cudaSuccess);
    const std::vector<int> r = out.download();
    ASSERT_EQ(cudaGetLastError(), cudaSuccess);

    const unsigned width = g.x * b.x, height = g.y * b.y, depth = g.z * b.z;
    const int n = int(b.x * b.y * b.z);
    const bool exchanges = kernel == Kernel::Fibers || kernel == Kernel::Phases;
    const bool shuffles = kernel != Kernel::Plain;
    int wrong = 0;
    size_t i = 0;
    for (unsigned z = 0; z < depth; ++z)
        for (unsigned y = 0; y < height; ++y)
            for (unsigned x = 0; x < width; ++x, ++i) {
                const int bz = int(z / b.z);
                const int t = int(x % b.x + b.x * (y % b.y + b.y * (z % b.z)));
                const int expected[kGridRecord] = {
                    1,
                    int(x / b.x),
                    int(y / b.y),
                    bz,
                    int(x % b.x),
                    int(y % b.y),
                    int(z % b.z),
                    int(g.z),
                    int(b.z),
                    exchanges ? n - 1 - t + 1024 * bz : -1,
                    shuffles && (kernel != Kernel::LateWarp || z % b.z != 0) ? (t ^ 16) + 1024 * bz
                                                                             : -1,
                    kernel == Kernel::Fibers  ? int(b.x * b.y)
                    : kernel == Kernel::Plain ? warpLanes(t, n)
                                              : -1};
                const std::vector<int> want(expected, expected + kGridRecord);
                const std::vector<int> got(r.begin() + kGridRecord * i,
                                           r.begin() + kGridRecord * (i + 1));
                if (got != want && ++wrong <= 3)
                    ADD_FAILURE() << "cell (" << x << ", " << y << ", " << z
                                  << "): hits, blockIdx, threadIdx, gridDim.z, blockDim.z, "
                                     "mirror, partner, last layer: "
                                  << ::testing::PrintToString(got) << ", expected "
                                  << ::testing::PrintToString(want);
            }
    EXPECT_EQ(wrong, 0);
}

// Shapes run on the caller (fewer than 2000 threads) and on the workers, with z > 1 in the grid,
// in the block, or both, and a block that is one z column.
TEST_P(Grid3d, PlainLoopSeesEveryZIndex)
{
    const Shape shapes[] = {
        {dim3(2, 3, 4), dim3(4, 2, 3)},  {dim3(3, 2, 5), dim3(8, 4, 4)},
        {dim3(5, 7, 9), dim3(1, 1, 1)},  {dim3(1, 1, 70), dim3(2, 1, 64)},
        {dim3(2, 1, 3), dim3(1, 1, 64)}, {dim3(4, 1, 1), dim3(3, 5, 7)},
    };
    for (const Shape& s : shapes) expectEveryCellOnce(Kernel::Plain, s);
}

// Blocks of whole warps whose warps span several z layers: the barrier, the barrier count and
// the shuffle must see threads by their linear index x + X (y + Y z).
TEST_P(Grid3d, FibersAndPhasesSeeEveryZIndex)
{
    const Shape shapes[] = {
        {dim3(2, 2, 3), dim3(4, 2, 8)},
        {dim3(2, 1, 9), dim3(8, 2, 8)},
        {dim3(1, 1, 2), dim3(1, 1, 64)},
        {dim3(1, 3, 2), dim3(8, 4, 16)},
    };
    for (const Shape& s : shapes) {
        expectEveryCellOnce(Kernel::Fibers, s);
        expectEveryCellOnce(Kernel::Phases, s);
    }
}

// The first thread to reach a warp function, the one whose stack the block's fibers start from,
// is in the second z layer: the device must know it by its full index.
TEST_P(Grid3d, AWarpFunctionFirstReachedInALaterZLayer)
{
    const Shape shapes[] = {
        {dim3(2, 3, 2), dim3(8, 4, 3)},
        {dim3(1, 1, 3), dim3(16, 2, 2)},
        {dim3(3, 1, 1), dim3(32, 1, 4)},
    };
    for (const Shape& s : shapes) expectEveryCellOnce(Kernel::LateWarp, s);
}

INSTANTIATE_TEST_SUITE_P(Modes, Grid3d,
                         ::testing::Values(Mode::Default, Mode::FiberExpansion, Mode::Checked,
                                           Mode::Async),
                         modeName);

using Grid3dLimits = DeviceTest;

// The z limits of a launch as on a GPU: block z up to 64 within 1024 threads, grid z from 1 to
// 65535. A bad configuration is the launch's error and runs nothing.
TEST_F(Grid3dLimits, ZDimensionsAreValidated)
{
    const struct {
        dim3 grid, block;
        cudaError_t expected;
    } cases[] = {
        {dim3(1, 1, 65535), dim3(1), cudaSuccess},
        {dim3(1, 1, 65536), dim3(1), cudaErrorInvalidConfiguration},
        {dim3(2, 2, 0), dim3(1), cudaErrorInvalidConfiguration},
        {dim3(1, 65535, 2), dim3(1), cudaSuccess},
        {dim3(1), dim3(4, 4, 0), cudaErrorInvalidConfiguration},
        {dim3(1), dim3(16, 1, 64), cudaSuccess},
        {dim3(1), dim3(1, 16, 64), cudaSuccess},
        {dim3(1), dim3(2, 9, 64), cudaErrorInvalidConfiguration},  // 1152 threads
        {dim3(1), dim3(1, 1, 65), cudaErrorInvalidConfiguration},
        {dim3(3, 1, 2), dim3(8, 2, 64), cudaSuccess},  // exactly 1024 threads
        {dim3(1, 1, 2), dim3(1, 1, 64), cudaSuccess},
    };
    DeviceBuffer<int> flag(1);
    for (const auto& c : cases) {
        SCOPED_TRACE(describe(Shape{c.grid, c.block}));
        ASSERT_EQ(cudaMemset(flag.get(), 0, sizeof(int)), cudaSuccess);
        launchMarker(c.grid, c.block, 0, 0, flag.get());
        EXPECT_EQ(cudaGetLastError(), c.expected);
        EXPECT_EQ(flag.download()[0], c.expected == cudaSuccess ? 1 : 0);
    }
}

}  // namespace
}  // namespace kqtest
