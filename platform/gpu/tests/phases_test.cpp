// Kernels in phases: the loop expansion (every launch) and the fiber expansion that checked mode
// compares with it give CUDA's results, and the convention's faults are caught.
#include <numeric>

#include "phase_kernels.h"
#include "test_support.h"

namespace kqtest {
namespace {

namespace control = kqgpu::control;

// Each case runs unchecked (the loop expansion alone) and checked (the fiber expansion, then
// the loop expansion forward, in reverse and shuffled, compared with it; a difference is a
// fault).
class Phases : public DeviceTest, public ::testing::WithParamInterface<bool> {
protected:
    // The parameter chooses checked mode. Faults are recorded so that TearDown can take them and
    // require that there are none.
    void SetUp() override
    {
        control::setChecked(GetParam());
        control::setRecordFaults(true);
    }
    // Every case must end with no recorded error and no recorded fault before the base fixture
    // tears down.
    void TearDown() override
    {
        EXPECT_EQ(cudaGetLastError(), cudaSuccess);
        EXPECT_TRUE(control::takeFaults().empty());
        DeviceTest::TearDown();
    }
};

// CUDA's shuffle of lane `lane` in a block of 96 threads (three full warps), -1 beyond n.
int shuffleExpected(const std::vector<int>& in, int i, int kind, int param, int width,
                    unsigned mask)
{
    // first is where the lane's width-wide segment starts: lane 21 with width 4 gives first 20 and
    // last 23.
    const int lane = i % 32, warpBase = i - lane, first = lane & ~(width - 1);
    const int last = first + width - 1;
    if (!((mask >> lane) & 1u)) return -7;
    int j = lane;
    // idx reads param modulo width inside the segment, so param 33 with width 32 reads lane first
    // + 1.
    if (kind == 0) j = first + (param & (width - 1));
    // Up and down keep the lane's own value when the source leaves the segment; xor checks only
    // the upper bound.
    if (kind == 1 && lane - param >= first) j = lane - param;
    if (kind == 2 && lane + param <= last) j = lane + param;
    if (kind == 3 && (lane ^ param) <= last) j = lane ^ param;
    // A source lane outside the mask also falls back to the lane's own value.
    if (!((mask >> j) & 1u)) j = lane;
    const int source = warpBase + j;
    return source < int(in.size()) ? in[source] : -1;
}

TEST_P(Phases, ShufflesFollowCudasEdgeRules)
{
    // 200 threads are two full 96-thread blocks and 8 threads of a third, whose missing sources
    // read -1.
    const int n = 200;  // a partial last block
    std::vector<int> in(n);
    std::iota(in.begin(), in.end(), 1000);
    DeviceBuffer<int> din(in), dout(n);
    // Every combination of kind, width, param and mask runs on the same buffers; params 31 and 33
    // exceed the narrower widths.
    for (int kind = 0; kind < 4; ++kind)
        for (int width : {32, 16, 4, 1})
            for (int param : {0, 1, 5, 31, 33})
                for (unsigned mask : {0xffffffffu, 0x0000ffffu, 0xaaaaaaaau}) {
                    phasedShuffle(din.get(), dout.get(), n, kind, param, width, mask);
                    const std::vector<int> r = dout.download();
                    for (int i = 0; i < n; ++i)
                        ASSERT_EQ(r[i], shuffleExpected(in, i, kind, param, width, mask))
                            << "kind " << kind << " width " << width << " param " << param
                            << " mask " << std::hex << mask << std::dec << " i " << i;
                }
}

TEST_P(Phases, PerThreadValuesLiveAcrossBarriersIn3dBlocks)
{
    const int blocks = 3, threads = 64;
    std::vector<int> in(blocks * threads);
    std::iota(in.begin(), in.end(), 5);
    DeviceBuffer<int> din(in), dout(4 * blocks * threads);
    phasedExchange(din.get(), dout.get(), blocks);
    const std::vector<int> r = dout.download();
    for (int b = 0; b < blocks; ++b)
        for (int t = 0; t < threads; ++t) {
            // Odd-x threads skip the middle phase and add nothing, while the others add twice the
            // mirror's value. Thread 0 of block 0 gives 5 + 2 * 68 = 141.
            const int x = t % 8, y = (t / 8) % 4, z = t / 32;
            const int i = b * threads + t;
            const int mirror = b * threads + threads - 1 - t;
            const int sum = in[i] + (x % 2 == 1 ? 0 : 2 * in[mirror]);
            EXPECT_EQ(r[4 * i], sum) << i;
            EXPECT_EQ(r[4 * i + 1], x);
            EXPECT_EQ(r[4 * i + 2], y);
            EXPECT_EQ(r[4 * i + 3], z);
        }
}

TEST_P(Phases, PlaneMajorLoopsCoverEveryCellOnce)
{
    const int w = 45, h = 11, planes = 3;
    std::vector<float> in(w * h);
    for (int i = 0; i < w * h; ++i) in[i] = float(i);
    // The output starts at -1, so a cell the loops never visit fails the check.
    DeviceBuffer<float> din(in), dout(std::vector<float>(w * h * planes, -1.0f));
    phasedPlanes(din.get(), dout.get(), w, h, planes);
    const std::vector<float> r = dout.download();
    for (int k = 0; k < planes; ++k)
        for (int i = 0; i < w * h; ++i) ASSERT_EQ(r[k * w * h + i], in[i] * float(k + 1));
}

// Each Phases test runs twice, once named loop and once named checked.
INSTANTIATE_TEST_SUITE_P(LoopAndChecked, Phases, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "checked" : "loop"; });

// Faults that show at their launch: these tests run launches at once.
class PhaseFaults : public DeviceTest {
protected:
    // Launches run synchronously, so a fault shows at its own launch.
    void SetUp() override { control::setAsync(false); }
};

TEST_F(PhaseFaults, ARaceInsideAPhaseDiffersBetweenThreadOrders)
{
    control::setChecked(true);
    control::setRecordFaults(true);
    std::vector<int> in(128);
    std::iota(in.begin(), in.end(), 1);
    DeviceBuffer<int> d(in);
    // In checked mode the race makes the reverse-order loop expansion differ from the fiber
    // expansion, which fails the launch and records a fault with that message.
    faultRaceInPhase(d.get(), 128);
    EXPECT_EQ(cudaGetLastError(), cudaErrorLaunchFailure);
    std::string all;
    for (const std::string& f : control::takeFaults()) all += f + "\n";
    EXPECT_NE(all.find("loop expansion in reverse thread order gives another result"),
              std::string::npos)
        << all;
}

TEST_F(PhaseFaults, ReturnBarrierAndShortStorageInThreadLoopsAbort)
{
    // The threadsafe style re-runs the test binary for each death test instead of forking a
    // process that may already run threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    DeviceBuffer<int> d(128);
    // Each misuse must abort with its message in both modes.
    for (bool checked : {false, true}) {
        control::setChecked(checked);
        EXPECT_DEATH(faultReturnInThreadLoop(d.get(), 64), "left by break or return");
        EXPECT_DEATH(faultBarrierInThreadLoop(d.get(), 64), "inside a thread loop");
        EXPECT_DEATH(faultSmallPerThread(d.get(), 64), "per-thread storage smaller");
    }
}

}  // namespace
}  // namespace kqtest
