// Execution on the CPU device: barriers, shared memory, warp functions, block scans, atomics,
// textures, conversions, and checked mode catching planted faults.
#include <algorithm>
#include <cmath>
#include <numeric>

#include "kernels.h"
#include "phase_kernels.h"
#include "test_support.h"

namespace kqtest {
namespace {

namespace control = kqgpu::control;

using Execution = DeviceTest;

std::vector<int> iota(int n, int first = 0)
{
    std::vector<int> v(n);
    std::iota(v.begin(), v.end(), first);
    return v;
}

TEST_F(Execution, PerPixelKernelOverPitchedPlanes)
{
    const int w = 77, h = 21;  // not multiples of the 32 x 8 blocks
    float *in, *out;
    size_t inPitch, outPitch;
    ASSERT_EQ(cudaMallocPitch(&in, &inPitch, w * sizeof(float), h), cudaSuccess);
    ASSERT_EQ(cudaMallocPitch(&out, &outPitch, w * sizeof(float), h), cudaSuccess);
    std::vector<float> host(w * h);
    for (int i = 0; i < w * h; ++i) host[i] = static_cast<float>(i);
    ASSERT_EQ(cudaMemcpy2D(in, inPitch, host.data(), w * 4, w * 4, h, cudaMemcpyHostToDevice),
              cudaSuccess);
    scaleOffset(in, inPitch, out, outPitch, w, h, 2.0f, 1.0f);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    std::vector<float> result(w * h);
    ASSERT_EQ(cudaMemcpy2D(result.data(), w * 4, out, outPitch, w * 4, h, cudaMemcpyDeviceToHost),
              cudaSuccess);
    for (int i = 0; i < w * h; ++i) ASSERT_EQ(result[i], 2.0f * i + 1.0f) << i;
    cudaFree(in);
    cudaFree(out);
}

TEST_F(Execution, BarriersInLoopsWithStaticAndDynamicSharedMemory)
{
    for (int block : {32, 100, 256, 1024}) {
        const int blocks = 13;
        DeviceBuffer<int> d(iota(blocks * block));
        reverseChunks(d.get(), blocks, block, 3);  // an odd number of reversals
        ASSERT_EQ(cudaGetLastError(), cudaSuccess);
        std::vector<int> r = d.download();
        for (int b = 0; b < blocks; ++b)
            for (int t = 0; t < block; ++t) ASSERT_EQ(r[b * block + t], b * block + block - 1 - t);
        reverseChunksDynamic(d.get(), blocks, block);
        ASSERT_EQ(cudaGetLastError(), cudaSuccess);
        EXPECT_EQ(d.download(), iota(blocks * block));
    }
}

TEST_F(Execution, BarriersInUniformBranchesAndBlockDependentLoops)
{
    const int blocks = 6;
    DeviceBuffer<int> d(blocks * 64);
    uniformBranches(d.get(), blocks);
    ASSERT_EQ(cudaGetLastError(), cudaSuccess);
    const std::vector<int> r = d.download();
    for (int b = 0; b < blocks; ++b) {
        // Every round adds the left neighbour: a uniform row stays uniform and doubles.
        const int expected = (b % 2 == 0 ? 1 : 2) << b;
        for (int t = 0; t < 64; ++t) ASSERT_EQ(r[b * 64 + t], expected) << b << " " << t;
    }
}

int shuffleReference(const std::vector<int>& in, int i, int block, int kind, int param, int width)
{
    const int n = static_cast<int>(in.size());
    const int blockBase = i / block * block;
    const int warpBase = blockBase + (i - blockBase) / 32 * 32;
    const int lane = i - warpBase;
    const int segment = lane / width * width;
    int src = lane;
    if (kind == 0) src = segment + (param & (width - 1));
    if (kind == 1) src = lane - param;
    if (kind == 2) src = lane + param;
    if (kind == 3) src = lane ^ param;
    // As CUDA: up reads no lane below the segment, down none beyond it; xor may read an earlier
    // segment but no later one.
    const bool earlierAllowed = kind == 3 && src >= 0;
    if ((src < segment && !earlierAllowed) || src >= segment + width) src = lane;
    const int j = warpBase + src;
    // A lane beyond the block or the data holds -1, a lane beyond the block's last warp does
    // not take part (own value).
    if (j >= blockBase + block) return in[i];
    return j < n ? in[j] : -1;
}

TEST_F(Execution, ShufflesAtWarpEdges)
{
    const int n = 200, block = 96;  // a partial last block, three warps per block
    const std::vector<int> in = iota(n, 1000);
    DeviceBuffer<int> din(in), dout(n);
    for (int kind = 0; kind < 4; ++kind) {
        for (int width : {32, 16, 4}) {
            for (int param : {0, 1, 5, 31, 33}) {
                shuffle(din.get(), dout.get(), n, block, kind, param, width);
                ASSERT_EQ(cudaGetLastError(), cudaSuccess);
                const std::vector<int> r = dout.download();
                for (int i = 0; i < n; ++i)
                    ASSERT_EQ(r[i], shuffleReference(in, i, block, kind, param, width))
                        << "kind " << kind << " width " << width << " param " << param << " i "
                        << i;
            }
        }
    }
}

TEST_F(Execution, Votes)
{
    const int n = 70;
    std::vector<int> in(n, 0);
    for (int i = 0; i < 32; ++i) in[i] = 1;  // warp 0: all
    in[40] = 1;                              // warp 1: one lane
    DeviceBuffer<int> din(in), dout(3 * n);
    vote(din.get(), dout.get(), n, 64);
    ASSERT_EQ(cudaGetLastError(), cudaSuccess);
    const std::vector<int> r = dout.download();
    EXPECT_EQ(static_cast<unsigned>(r[0]), 0xffffffffu);
    EXPECT_EQ(r[1], 1);
    EXPECT_EQ(r[2], 1);
    EXPECT_EQ(static_cast<unsigned>(r[3 * 33]), 1u << 8);
    EXPECT_EQ(r[3 * 33 + 1], 1);
    EXPECT_EQ(r[3 * 33 + 2], 0);
    EXPECT_EQ(r[3 * 65], 0);  // warp 2 (lanes of block 1): none
    EXPECT_EQ(r[3 * 65 + 1], 0);
}

TEST_F(Execution, SharedMemoryIsPerBlockAndReused)
{
    DeviceBuffer<int> errors(std::vector<int>{0});
    sharedReuse(errors.get(), 300);  // many blocks on every worker
    ASSERT_EQ(cudaGetLastError(), cudaSuccess);
    EXPECT_EQ(errors.download()[0], 0);
}

TEST_F(Execution, BarrierVotesAndThreeDimensionalBlocks)
{
    const int blocks = 5, threads = 24;
    DeviceBuffer<int> out(6 * blocks * threads);
    barrierVotesAnd3dIndex(out.get(), blocks);
    ASSERT_EQ(cudaGetLastError(), cudaSuccess);
    const std::vector<int> r = out.download();
    for (int b = 0; b < blocks; ++b) {
        int count = 0;
        for (int t = 0; t < threads; ++t) count += (b * threads + t) % 3 == 0;
        for (int t = 0; t < threads; ++t) {
            const int* o = &r[6 * (b * threads + t)];
            EXPECT_EQ(o[0], count);
            EXPECT_EQ(o[1], 0);
            EXPECT_EQ(o[2], 1);
            EXPECT_EQ(o[3], t % 4);
            EXPECT_EQ(o[4], t / 4 % 3);
            EXPECT_EQ(o[5], t / 12);
        }
    }
}

TEST_F(Execution, WarpReductionsBroadcastsAndLongShuffleChains)
{
    const int n = 100;  // the last warp is partly past the data
    std::vector<double> in(n);
    for (int i = 0; i < n; ++i) in[i] = 0.5 * i;
    for (int rounds : {3, 40}) {
        DeviceBuffer<double> din(in), out(3 * 4);
        DeviceBuffer<unsigned long long> bits(4);
        warpReductions(din.get(), bits.get(), out.get(), n, rounds);
        ASSERT_EQ(cudaGetLastError(), cudaSuccess);
        const std::vector<double> r = out.download();
        const std::vector<unsigned long long> rb = bits.download();
        for (int w = 0; w < 4; ++w) {
            double sum = 0;
            unsigned long long b = 0;
            for (int i = 32 * w; i < 32 * w + 32 && i < n; ++i) {
                sum += in[i];
                b |= 1ull << (i % 64);
            }
            EXPECT_EQ(r[3 * w], sum) << w;
            EXPECT_EQ(r[3 * w + 1], 32 * w + 5 < n ? in[32 * w + 5] : 0.0) << w;
            EXPECT_EQ(r[3 * w + 2], rounds % 32) << w;  // lane 0 after `rounds` rotations
            EXPECT_EQ(rb[w], b) << w;
        }
    }
}

TEST_F(Execution, DivergentHalfWarpsWithTheirOwnMasks)
{
    for (int rounds : {1, 30}) {
        DeviceBuffer<int> out(64);
        halfWarpMasks(out.get(), rounds);
        ASSERT_EQ(cudaGetLastError(), cudaSuccess);
        const std::vector<int> r = out.download();
        auto own = [](int t) { return t % 32 < 16 ? 16 * (t / 32 * 32) + 120 : t; };  // half sums
        for (int t = 0; t < 64; ++t)
            EXPECT_EQ(r[t], own(t) + 1000 * own(t ^ 16)) << rounds << " " << t;
    }
}

// Fiber stacks are pooled: the frames a fiber leaves when it ends must not leave sanitizer
// poisoning for the next fiber on that stack (nor in the reverse and shuffled runs of checked
// mode, which start the threads on other stacks).
TEST_F(Execution, StackObjectsAfterBarriersOnReusedFiberStacks)
{
    for (bool checked : {false, true}) {
        control::setChecked(checked);
        for (unsigned n : {5u, 256u}) {
            const int blocks = 3;
            std::vector<float> a(256), c(256);
            for (int j = 0; j < 256; ++j) {
                a[j] = static_cast<float>(j);
                c[j] = 1000.0f * j;
            }
            DeviceBuffer<float> da(a), dc(c), db(std::vector<float>(blocks * n, -1.0f));
            DeviceBuffer<int> stale(std::vector<int>{0});
            for (int launch = 0; launch < 2; ++launch)
                stackObjectsAfterBarriers(da.get(), db.get(), dc.get(), n, blocks, stale.get());
            ASSERT_EQ(cudaGetLastError(), cudaSuccess);
            const std::vector<float> b = db.download();
            for (unsigned j = 0; j < blocks * n; ++j) ASSERT_EQ(b[j], 1001.0f * (j % n)) << j;
            EXPECT_EQ(stale.download()[0], 0) << "checked " << checked << ", n " << n;
        }
    }
}

// The per-thread scan of an ordinary kernel and the scans of kernels in phases.
TEST_F(Execution, BlockScanMatchesASerialScan)
{
    const struct {
        void (*values)(const int*, int*, int, int);
        void (*line)(const float*, float*, int, int);
    } forms[] = {{blockScan, blockScanLine}, {phasedBlockScan, phasedBlockScanLine}};
    for (const auto& form : forms) {
        for (int threads : {64, 128}) {
            const int n = threads * 9;
            std::vector<int> in(n);
            for (int i = 0; i < n; ++i) in[i] = (i * 7919) % 23 - 11;
            DeviceBuffer<int> din(in), dout(n);
            form.values(din.get(), dout.get(), n, threads);
            ASSERT_EQ(cudaGetLastError(), cudaSuccess);
            const std::vector<int> r = dout.download();
            for (int b = 0; b < n / threads; ++b) {
                int s = 0;
                for (int t = 0; t < threads; ++t) {
                    s += in[b * threads + t];
                    ASSERT_EQ(r[b * threads + t], s) << threads << " " << b << " " << t;
                }
            }
            for (int length : {1, 63, 200, 1281}) {
                std::vector<float> line(length);
                for (int i = 0; i < length; ++i) line[i] = static_cast<float>(i % 5);
                DeviceBuffer<float> lin(line), lout(length);
                form.line(lin.get(), lout.get(), length, threads);
                ASSERT_EQ(cudaGetLastError(), cudaSuccess);
                const std::vector<float> lr = lout.download();
                float s = 0.0f;
                for (int i = 0; i < length; ++i) {
                    s += line[i];
                    ASSERT_EQ(lr[i], s)
                        << threads << " " << length << " " << i;  // small integers: exact
                }
            }
        }
    }
}

TEST_F(Execution, AtomicsUnderContention)
{
    const int n = 50000;
    DeviceBuffer<int> counter(std::vector<int>{0}), minimum(std::vector<int>{1 << 30});
    DeviceBuffer<float> sum(std::vector<float>{0.0f});
    DeviceBuffer<unsigned> maximum(std::vector<unsigned>{0});
    atomicsContention(counter.get(), sum.get(), minimum.get(), maximum.get(), n);
    ASSERT_EQ(cudaGetLastError(), cudaSuccess);
    EXPECT_EQ(counter.download()[0], n);
    EXPECT_EQ(sum.download()[0], static_cast<float>(n));  // exact below 2^24
    EXPECT_EQ(minimum.download()[0], 0);
    EXPECT_EQ(maximum.download()[0], static_cast<unsigned>(n - 1));
}

// A pitched 2-D texture over a device plane of T.
template <class T>
class Texture {
public:
    Texture(const std::vector<T>& host, int w, int h, cudaTextureFilterMode filter,
            cudaTextureReadMode read = cudaReadModeElementType)
        : tex_(texturePlane(host, w, h, filter, read, &p_, &pitch_))
    {
    }
    ~Texture()
    {
        cudaDestroyTextureObject(tex_);
        cudaFree(p_);
    }
    cudaTextureObject_t get() const { return tex_; }

private:
    void* p_ = nullptr;
    size_t pitch_ = 0;
    cudaTextureObject_t tex_ = 0;
};

TEST_F(Execution, TexturePointSamplingIsExactAndClamped)
{
    const int w = 5, h = 3;
    std::vector<float> plane(w * h);
    for (int i = 0; i < w * h; ++i) plane[i] = 0.1f * i + 100.0f;
    Texture<float> tex(plane, w, h, cudaFilterModePoint);
    const std::vector<float> xs = {0.5f, 4.5f, -3.0f, 9.0f, 2.99f, 2.5f};
    const std::vector<float> ys = {0.5f, 2.5f, -1.0f, 1.5f, 1.0f, 7.0f};
    DeviceBuffer<float> dx(xs), dy(ys), out(xs.size());
    sampleFloat(tex.get(), dx.get(), dy.get(), out.get(), static_cast<int>(xs.size()));
    ASSERT_EQ(cudaGetLastError(), cudaSuccess);
    const std::vector<float> r = out.download();
    EXPECT_EQ(r[0], plane[0]);
    EXPECT_EQ(r[1], plane[2 * w + 4]);
    EXPECT_EQ(r[2], plane[0]);          // clamped low
    EXPECT_EQ(r[3], plane[1 * w + 4]);  // clamped high
    EXPECT_EQ(r[4], plane[1 * w + 2]);
    EXPECT_EQ(r[5], plane[2 * w + 2]);

    std::vector<unsigned char> bytes = {1, 2, 3, 4, 5, 6};
    Texture<unsigned char> tb(bytes, 3, 2, cudaFilterModePoint);
    DeviceBuffer<unsigned char> ob(2);
    const std::vector<float> bx = {2.5f, 0.5f}, by = {1.5f, 5.0f};
    DeviceBuffer<float> dbx(bx), dby(by);
    sampleUchar(tb.get(), dbx.get(), dby.get(), ob.get(), 2);
    EXPECT_EQ(ob.download(), (std::vector<unsigned char>{6, 4}));

    std::vector<uchar4> colours = {make_uchar4(1, 2, 3, 4), make_uchar4(5, 6, 7, 8)};
    Texture<uchar4> tc(colours, 2, 1, cudaFilterModePoint);
    DeviceBuffer<uchar4> oc(1);
    DeviceBuffer<float> cx(std::vector<float>{1.5f}), cy(std::vector<float>{0.5f});
    sampleUchar4(tc.get(), cx.get(), cy.get(), oc.get(), 1);
    const uchar4 c = oc.download()[0];
    EXPECT_EQ(c.x, 5);
    EXPECT_EQ(c.w, 8);

    std::vector<int> keys = {-7, 2147483647};
    Texture<int> ti(keys, 2, 1, cudaFilterModePoint);
    DeviceBuffer<int> oi(2);
    DeviceBuffer<float> ix(std::vector<float>{0.5f, -0.7f}), iy(std::vector<float>{0.5f, 0.5f});
    sampleInt(ti.get(), ix.get(), iy.get(), oi.get(), 2);
    EXPECT_EQ(oi.download(), (std::vector<int>{-7, -7}));
}

TEST_F(Execution, TextureLinearFilteringUsesEightBitWeights)
{
    std::vector<float> plane = {0.0f, 256.0f, 512.0f, 1024.0f};  // 2 x 2
    Texture<float> tex(plane, 2, 2, cudaFilterModeLinear);
    // x = 1.0 is halfway between texels 0 and 1; 0.5 + 1/3 gets the weight round(256/3)/256.
    const std::vector<float> xs = {1.0f, 0.5f + 1.0f / 3.0f, 0.0f, 5.0f, 1.0f};
    const std::vector<float> ys = {0.5f, 0.5f, 0.5f, 0.5f, 1.0f};
    DeviceBuffer<float> dx(xs), dy(ys), out(xs.size());
    sampleFloat(tex.get(), dx.get(), dy.get(), out.get(), static_cast<int>(xs.size()));
    ASSERT_EQ(cudaGetLastError(), cudaSuccess);
    const std::vector<float> r = out.download();
    EXPECT_EQ(r[0], 128.0f);
    EXPECT_EQ(r[1], 85.0f);   // 256 * 85 / 256, not 256 / 3
    EXPECT_EQ(r[2], 0.0f);    // clamped: both neighbours are texel 0
    EXPECT_EQ(r[3], 256.0f);  // clamped at the right edge
    EXPECT_EQ(r[4], 448.0f);  // (0 + 256 + 512 + 1024) / 4

    std::vector<unsigned char> bytes = {0, 255};
    Texture<unsigned char> tn(bytes, 2, 1, cudaFilterModeLinear, cudaReadModeNormalizedFloat);
    DeviceBuffer<float> nx(std::vector<float>{1.0f, 0.5f}), ny(std::vector<float>{0.5f, 0.5f});
    DeviceBuffer<float> on(2);
    sampleFloat(tn.get(), nx.get(), ny.get(), on.get(), 2);
    const std::vector<float> rn = on.download();
    EXPECT_FLOAT_EQ(rn[0], 0.5f);
    EXPECT_EQ(rn[1], 0.0f);
}

TEST_F(Execution, TextureNormalisedCoordinatesAndAddressModes)
{
    const std::vector<float> plane = {1.0f, 2.0f, 3.0f, 4.0f};  // 4 x 1
    DeviceBuffer<float> d(plane);
    cudaResourceDesc res{};
    res.resType = cudaResourceTypePitch2D;
    res.res.pitch2D.devPtr = d.get();
    res.res.pitch2D.desc = cudaCreateChannelDesc<float>();
    res.res.pitch2D.width = 4;
    res.res.pitch2D.height = 1;
    res.res.pitch2D.pitchInBytes = 32;  // a multiple of texturePitchAlignment
    const std::vector<float> xs = {0.125f, 0.875f, 1.125f, -0.125f};
    const std::vector<float> ys(4, 0.5f);
    DeviceBuffer<float> dx(xs), dy(ys), out(4);
    struct Case {
        cudaTextureAddressMode mode;
        std::vector<float> expected;
    };
    const Case cases[] = {{cudaAddressModeClamp, {1, 4, 4, 1}},
                          {cudaAddressModeWrap, {1, 4, 1, 4}},
                          {cudaAddressModeMirror, {1, 4, 4, 1}},
                          {cudaAddressModeBorder, {1, 4, 0, 0}}};
    for (const Case& c : cases) {
        cudaTextureDesc tex{};
        tex.addressMode[0] = tex.addressMode[1] = c.mode;
        tex.normalizedCoords = 1;
        cudaTextureObject_t t;
        ASSERT_EQ(cudaCreateTextureObject(&t, &res, &tex, nullptr), cudaSuccess);
        sampleFloat(t, dx.get(), dy.get(), out.get(), 4);
        EXPECT_EQ(out.download(), c.expected) << c.mode;
        cudaDestroyTextureObject(t);
    }
}

TEST_F(Execution, TextureObjectsAreValidated)
{
    DeviceBuffer<float> d(64);
    cudaResourceDesc res{};
    res.resType = cudaResourceTypePitch2D;
    res.res.pitch2D.devPtr = d.get();
    res.res.pitch2D.desc = cudaCreateChannelDesc<float>();
    res.res.pitch2D.width = 8;
    res.res.pitch2D.height = 8;
    res.res.pitch2D.pitchInBytes = 32;
    cudaTextureDesc tex{};
    tex.filterMode = cudaFilterModeLinear;
    cudaTextureObject_t t = 0;
    ASSERT_EQ(cudaCreateTextureObject(&t, &res, &tex, nullptr), cudaSuccess);
    EXPECT_EQ(cudaDestroyTextureObject(t), cudaSuccess);
    res.res.pitch2D.pitchInBytes = 24;  // shorter than a row
    EXPECT_EQ(cudaCreateTextureObject(&t, &res, &tex, nullptr), cudaErrorInvalidValue);
    res.res.pitch2D.pitchInBytes = 32;
    res.res.pitch2D.height = 9;  // past the allocation
    EXPECT_EQ(cudaCreateTextureObject(&t, &res, &tex, nullptr), cudaErrorInvalidValue);
    res.res.pitch2D.height = 8;
    res.res.pitch2D.devPtr = d.get() + 1;  // not aligned to textureAlignment
    EXPECT_EQ(cudaCreateTextureObject(&t, &res, &tex, nullptr), cudaErrorInvalidValue);
    res.res.pitch2D.devPtr = d.get();
    res.res.pitch2D.desc = cudaCreateChannelDesc<int>();  // linear filtering of integers
    EXPECT_EQ(cudaCreateTextureObject(&t, &res, &tex, nullptr), cudaErrorInvalidFilterSetting);
}

TEST_F(Execution, SaturatingConversions)
{
    const std::vector<float> in = {2.5f, 3.5f, -2.5f, -0.7f, 3e9f, -3e9f, NAN, 1e20f};
    DeviceBuffer<float> din(in);
    DeviceBuffer<long long> out(4 * in.size());
    conversions(din.get(), out.get(), static_cast<int>(in.size()));
    const std::vector<long long> r = out.download();
    const long long expected[][4] = {
        {2, 2, 2, 2},
        {4, 3, 3, 4},
        {-2, -2, 0, -2},
        {-1, 0, 0, -1},
        {2147483647, 2147483647, 3000000000LL, 3000000000LL},
        {-2147483648LL, -2147483648LL, 0, -3000000000LL},
        {0, 0, 0, 0},
        {2147483647, 2147483647, 4294967295LL, 9223372036854775807LL},
    };
    for (size_t i = 0; i < in.size(); ++i)
        for (int k = 0; k < 4; ++k) EXPECT_EQ(r[4 * i + k], expected[i][k]) << i << " " << k;
}

// ---- Checked mode ----------------------------------------------------------------------------

// A fault shows at its launch: these tests run launches at once, whatever the environment says.
class CheckedMode : public DeviceTest {
protected:
    void SetUp() override
    {
        control::setAsync(false);
        control::setChecked(true);
        control::setRecordFaults(true);
    }
    // The faults of the last launches, joined, after checking the launch error. The error stays,
    // as on a GPU: the device is reset, so that the test may go on with buffers of its own.
    std::string faults()
    {
        EXPECT_EQ(cudaGetLastError(), cudaErrorLaunchFailure);
        EXPECT_EQ(cudaDeviceReset(), cudaSuccess);
        std::string all;
        for (const std::string& f : control::takeFaults()) all += f + "\n";
        return all;
    }
};

TEST_F(CheckedMode, CorrectKernelsPass)
{
    DeviceBuffer<int> d(iota(4 * 128));
    reverseChunks(d.get(), 4, 128, 2);
    uniformBranches(d.get(), 4);
    blockScan(d.get(), d.get(), 4 * 128, 128);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    EXPECT_TRUE(control::takeFaults().empty());
}

TEST_F(CheckedMode, CatchesAMissingBarrier)
{
    DeviceBuffer<int> d(iota(2 * 256));
    faultMissingBarrier(d.get(), 2, 256);
    EXPECT_NE(faults().find("thread order gives another result"), std::string::npos);
}

// Checked mode compares the buffers that a struct parameter names as it does pointer parameters.
TEST_F(CheckedMode, CatchesAMissingBarrierOverBuffersInAStruct)
{
    const std::vector<int> values = iota(2 * 256);
    DeviceBuffer<int> in(values), out(2 * 256);
    reverseChunksInStruct(in.get(), out.get(), 2, 256, true);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    EXPECT_TRUE(control::takeFaults().empty());
    std::vector<int> reversed(values.size());
    for (size_t i = 0; i < values.size(); ++i) reversed[i] = values[i / 256 * 256 + 255 - i % 256];
    EXPECT_EQ(out.download(), reversed);
    reverseChunksInStruct(in.get(), out.get(), 2, 256, false);
    const std::string all = faults();
    EXPECT_NE(all.find("reverseChunksInStructKernel: the reverse thread order gives another"),
              std::string::npos)
        << all;
    // The nested struct's pointer is seen too: host memory there is no device buffer.
    DeviceBuffer<int> again(values);
    std::vector<int> host(values.size());
    reverseChunksInStruct(again.get(), host.data(), 2, 256, true);
    const std::string hostFault = faults();
    EXPECT_NE(
        hostFault.find("reverseChunksInStructKernel: pointer argument 2 is not device memory"),
        std::string::npos)
        << hostFault;
}

TEST_F(CheckedMode, CatchesAHalfWarpShuffle)
{
    DeviceBuffer<int> d(64);
    faultHalfWarpShuffle(d.get(), 64);
    EXPECT_NE(faults().find("ran without lanes 16,17"), std::string::npos);
}

// Under AddressSanitizer the canary and the pitch padding are poisoned: the sanitizer stops
// the faulty access itself.
#if defined(__SANITIZE_ADDRESS__)
#define KQ_EXPECT_CAUGHT(statement, message) EXPECT_DEATH(statement, "use-after-poison")
#else
#define KQ_EXPECT_CAUGHT(statement, message)                  \
    do {                                                      \
        statement;                                            \
        EXPECT_NE(faults().find(message), std::string::npos); \
    } while (0)
#endif

// The sanitizer build stops an index past a static array's end and a misaligned access itself.
#if defined(__SANITIZE_ADDRESS__)
#define KQ_EXPECT_REPORTED(statement, message, sanitizerMessage) \
    EXPECT_DEATH(statement, sanitizerMessage)
#else
#define KQ_EXPECT_REPORTED(statement, message, sanitizerMessage) \
    do {                                                         \
        statement;                                               \
        const std::string all = faults();                        \
        EXPECT_NE(all.find(message), std::string::npos) << all;  \
    } while (0)
#endif

TEST_F(CheckedMode, CatchesADynamicSharedOverflow)
{
    DeviceBuffer<int> d(64);
    KQ_EXPECT_CAUGHT(faultDynamicOverflow(d.get(), 64),
                     "past the end of the dynamic shared memory");
}

// Past the 64 bytes that every mode guards: checked mode guards a page after the end.
TEST_F(CheckedMode, CatchesADynamicSharedOverflowFarPastTheEnd)
{
    DeviceBuffer<int> d(64);
    KQ_EXPECT_CAUGHT(faultDynamicFarOverflow(d.get(), 64),
                     "past the end of the dynamic shared memory");
}

// Each static __shared__ variable is followed by a guard that checked mode checks.
TEST_F(CheckedMode, CatchesAStaticSharedOverflow)
{
    DeviceBuffer<int> d(64);
    KQ_EXPECT_REPORTED(faultStaticOverflow(d.get()),
                       "staticOverflowKernel: write past the end of a static __shared__ variable",
                       "index 64 out of bounds");
}

// Reads of what no thread wrote: each comparison run fills the block's shared memory, the pitch
// padding and the bytes after the allocations with other patterns, so the result changes, and a
// rerun with the reference's patterns tells it from a race. (The sanitizer build reports the
// padding and the bytes after the end itself.)
TEST_F(CheckedMode, CatchesReadsOfMemoryNoThreadWrote)
{
    DeviceBuffer<int> out(64);
    faultUnwrittenDynamicShared(out.get(), 64);
    std::string all = faults();
    EXPECT_NE(all.find("unwrittenDynamicSharedKernel: the result depends on memory that no thread "
                       "wrote: the kernel reads shared memory that no thread of the block wrote"),
              std::string::npos)
        << all;
    EXPECT_EQ(all.find("thread order"), std::string::npos) << all;
    // Static shared memory is filled before a worker's first block, and what a block wrote is
    // refilled before the next. Each fault resets the device, so every step allocates anew.
    for (unsigned complete : {0u, 1u}) {
        DeviceBuffer<int> blocks(3 * 64);
        faultUnwrittenStaticShared(blocks.get(), complete == 0 ? 1 : 3, complete);
        all = faults();
        EXPECT_NE(all.find("unwrittenStaticSharedKernel: the result depends on memory that no "
                           "thread wrote: the kernel reads shared memory that no thread of the "
                           "block wrote"),
                  std::string::npos)
            << complete << all;
    }

#if !defined(__SANITIZE_ADDRESS__)
    const int w = 100, h = 9;
    void* plane;
    size_t pitch;
    ASSERT_EQ(cudaMallocPitch(&plane, &pitch, w, h), cudaSuccess);
    DeviceBuffer<int> paddingOut(64);
    faultPaddingRead(static_cast<unsigned char*>(plane), pitch, w, h, paddingOut.get());
    all = faults();
    EXPECT_NE(all.find("paddingReadKernel: the result depends on memory that no thread wrote: "
                       "the kernel reads the padding of a pitched allocation"),
              std::string::npos)
        << all;

    DeviceBuffer<int> in(iota(64)), pastEndOut(64);
    faultReadPastEnd(in.get(), pastEndOut.get(), 64);
    all = faults();
    EXPECT_NE(all.find("readPastEndKernel: the result depends on memory that no thread wrote: "
                       "the kernel reads past the end of an allocation"),
              std::string::npos)
        << all;
#endif
}

TEST_F(CheckedMode, CatchesAWritePastTheEndOfAnAllocation)
{
    DeviceBuffer<int> out(64);
    KQ_EXPECT_CAUGHT(faultWritePastEnd(out.get(), 64),
                     "writePastEndKernel: the kernel wrote past the end of an allocation");
}

// A GPU's texture reads do not see the launch's own writes.
TEST_F(CheckedMode, CatchesATextureOverABufferTheLaunchWrites)
{
    std::vector<float> row(64);
    for (int x = 0; x < 64; ++x) row[x] = static_cast<float>(x);
    void* plane;
    size_t pitch;
    cudaTextureObject_t t =
        texturePlane(row, 64, 1, cudaFilterModePoint, cudaReadModeElementType, &plane, &pitch);
    faultTextureOfWritten(t, static_cast<float*>(plane), pitch, 64);
    const std::string all = faults();
    EXPECT_NE(all.find("textureOfWrittenKernel: the launch writes memory that texture argument 1 "
                       "reads"),
              std::string::npos)
        << all;
    // Reading one buffer through a texture and writing another is sound. The fault's reset took
    // the texture and its plane.
    t = texturePlane(row, 64, 1, cudaFilterModePoint, cudaReadModeElementType, &plane, &pitch);
    DeviceBuffer<float> other(64);
    sampleSumInStruct(t, t, other.get(), other.get(), other.get(), 1);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    EXPECT_TRUE(control::takeFaults().empty());
    cudaDestroyTextureObject(t);
    cudaFree(plane);
}

TEST_F(CheckedMode, CatchesADevicePointerThatTheStructsListLeavesOut)
{
    {
        DeviceBuffer<int> in(iota(64)), out(64), hidden(64);
        faultUnlistedMember(in.get(), out.get(), hidden.get(), 64);
        const std::string all = faults();
        EXPECT_NE(
            all.find("partlyListedKernel: a member of PartlyListed (byte 16) holds a device "
                     "pointer or texture object that its GPU_DEVICE_POINTERS list leaves out"),
            std::string::npos)
            << all;
    }
    // Into a listed buffer, as a plane of the same allocation: the list still leaves it out.
    // Each fault resets the device, so every step allocates anew.
    {
        DeviceBuffer<int> in(iota(64)), planes(2 * 64);
        faultUnlistedMember(in.get(), planes.get(), planes.get() + 64, 64);
        EXPECT_NE(faults().find("a member of PartlyListed (byte 16)"), std::string::npos);
    }
    // A member that holds the same pointer as a listed one is seen. (The buffers above, freed
    // after the resets took them, left an invalid-value error pending.)
    cudaGetLastError();
    DeviceBuffer<int> in(iota(64)), out(64);
    faultUnlistedMember(in.get(), out.get(), out.get(), 64);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    EXPECT_TRUE(control::takeFaults().empty());
}

TEST_F(CheckedMode, CatchesAPointerNotAlignedToItsType)
{
    for (int offset : {1, 2, 3}) {
        // Each report resets the device: a new buffer every time.
        DeviceBuffer<float> d(65);
        char* bytes = reinterpret_cast<char*>(d.get());
        KQ_EXPECT_REPORTED(scaleFloats(reinterpret_cast<float*>(bytes + offset), 8),
                           "scaleFloatsKernel: pointer argument 1 is not aligned to its type (4 "
                           "bytes)",
                           "misaligned address");
    }
    cudaGetLastError();  // the buffers freed after the resets took them
    DeviceBuffer<float> d(65);
    scaleFloats(d.get() + 1, 8);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    EXPECT_TRUE(control::takeFaults().empty());
}

TEST_F(CheckedMode, CatchesAPitchTakenAsWidth)
{
    const int w = 100, h = 9;
    void* p;
    size_t pitch;
    ASSERT_EQ(cudaMallocPitch(&p, &pitch, w, h), cudaSuccess);
    KQ_EXPECT_CAUGHT(faultPitchAsWidth(static_cast<unsigned char*>(p), w, h), "padding");
    cudaFree(p);
}

TEST_F(CheckedMode, CatchesBarriersAtDifferentLinesAndEarlyExits)
{
    DeviceBuffer<int> d(64);
    faultBarrierLines(d.get(), 64);
    EXPECT_NE(faults().find("different lines"), std::string::npos);
    DeviceBuffer<int> again(64);
    faultExitBeforeBarrier(again.get(), 64);
    EXPECT_NE(faults().find("exited before the barrier"), std::string::npos);
}

}  // namespace
}  // namespace kqtest
