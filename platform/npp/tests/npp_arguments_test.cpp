// The image functions' argument checks and steps: images of distinct steps in one call, and for
// every function a step shorter than a row, a null pointer or an empty size returns its status
// code without touching device memory.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "gpu/npp.h"

namespace {

// A device buffer of n bytes, filled with a pattern on creation.
class DeviceBytes {
public:
    explicit DeviceBytes(size_t n, unsigned char seed) : n_(n)
    {
        EXPECT_EQ(cudaMalloc(&p_, n), cudaSuccess);
        std::vector<unsigned char> host(n);
        for (size_t i = 0; i < n; ++i) host[i] = static_cast<unsigned char>(seed + i * 13);
        EXPECT_EQ(cudaMemcpy(p_, host.data(), n, cudaMemcpyHostToDevice), cudaSuccess);
    }
    DeviceBytes(const DeviceBytes&) = delete;
    DeviceBytes& operator=(const DeviceBytes&) = delete;
    ~DeviceBytes() { cudaFree(p_); }

    unsigned char* get() const { return static_cast<unsigned char*>(p_); }
    std::vector<unsigned char> download() const
    {
        std::vector<unsigned char> host(n_);
        EXPECT_EQ(cudaMemcpy(host.data(), p_, n_, cudaMemcpyDeviceToHost), cudaSuccess);
        return host;
    }
    void upload(const std::vector<unsigned char>& host) const
    {
        ASSERT_EQ(host.size(), n_);
        ASSERT_EQ(cudaMemcpy(p_, host.data(), n_, cudaMemcpyHostToDevice), cudaSuccess);
    }

private:
    void* p_ = nullptr;
    size_t n_;
};

// Row y of a host copy of an image of step `step`.
const unsigned char* row(const std::vector<unsigned char>& image, int step, int y)
{
    return image.data() + static_cast<size_t>(y) * step;
}

// Copies between images of distinct steps, none a multiple of another: the region lands row by
// row at the destination's step, and the bytes after each destination row stay as they were.
TEST(NppSteps, CopiesBetweenImagesOfDistinctSteps)
{
    const int w = 37, h = 6;
    for (int channels : {3, 4}) {
        SCOPED_TRACE(channels);
        const int rowBytes = w * channels, srcStep = rowBytes + 11, dstStep = rowBytes + 70;
        DeviceBytes src(size_t(srcStep) * h, 1), dst(size_t(dstStep) * h, 100);
        const std::vector<unsigned char> in = src.download(), before = dst.download();
        const NppiSize roi{w, h};
        ASSERT_EQ(channels == 3 ? nppiCopy_8u_C3R(src.get(), srcStep, dst.get(), dstStep, roi)
                                : nppiCopy_8u_C4R(src.get(), srcStep, dst.get(), dstStep, roi),
                  NPP_SUCCESS);
        const std::vector<unsigned char> out = dst.download();
        for (int y = 0; y < h; ++y) {
            EXPECT_EQ(0, std::memcmp(row(out, dstStep, y), row(in, srcStep, y), rowBytes)) << y;
            EXPECT_EQ(0, std::memcmp(row(out, dstStep, y) + rowBytes,
                                     row(before, dstStep, y) + rowBytes, dstStep - rowBytes))
                << y;
        }
    }
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
}

// Sums of two images with three distinct steps, in place too (the destination is one source).
TEST(NppSteps, AddsImagesOfThreeDistinctSteps)
{
    const int w = 45, h = 7, rowBytes = w * 4;
    const int step1 = rowBytes + 4, step2 = rowBytes + 36, dstStep = rowBytes + 100;
    std::vector<float> a(size_t(step1 / 4) * h), b(size_t(step2 / 4) * h);
    for (size_t i = 0; i < a.size(); ++i) a[i] = 0.5f * float(i);
    for (size_t i = 0; i < b.size(); ++i) b[i] = 1000.0f + 3.0f * float(i);
    DeviceBytes da(a.size() * 4, 0), db(b.size() * 4, 0), dd(size_t(dstStep) * h, 7);
    ASSERT_EQ(cudaMemcpy(da.get(), a.data(), a.size() * 4, cudaMemcpyHostToDevice), cudaSuccess);
    ASSERT_EQ(cudaMemcpy(db.get(), b.data(), b.size() * 4, cudaMemcpyHostToDevice), cudaSuccess);
    const std::vector<unsigned char> before = dd.download();
    const NppiSize roi{w, h};
    auto* pa = reinterpret_cast<Npp32f*>(da.get());
    auto* pb = reinterpret_cast<Npp32f*>(db.get());
    auto* pd = reinterpret_cast<Npp32f*>(dd.get());
    ASSERT_EQ(nppiAdd_32f_C1R(pa, step1, pb, step2, pd, dstStep, roi), NPP_SUCCESS);
    const std::vector<unsigned char> out = dd.download();
    for (int y = 0; y < h; ++y) {
        std::vector<float> sum(w);
        std::memcpy(sum.data(), row(out, dstStep, y), rowBytes);
        for (int x = 0; x < w; ++x)
            ASSERT_EQ(sum[x], a[y * (step1 / 4) + x] + b[y * (step2 / 4) + x]) << x << ", " << y;
        EXPECT_EQ(0, std::memcmp(row(out, dstStep, y) + rowBytes,
                                 row(before, dstStep, y) + rowBytes, dstStep - rowBytes))
            << y;
    }
    // In place: b += a, the destination with b's step.
    ASSERT_EQ(nppiAdd_32f_C1R(pa, step1, pb, step2, pb, step2, roi), NPP_SUCCESS);
    std::vector<float> inPlace(b.size());
    ASSERT_EQ(cudaMemcpy(inPlace.data(), pb, b.size() * 4, cudaMemcpyDeviceToHost), cudaSuccess);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            ASSERT_EQ(inPlace[y * (step2 / 4) + x], a[y * (step1 / 4) + x] + b[y * (step2 / 4) + x])
                << x << ", " << y;
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
}

// The arguments of one call of any of the image functions (those it does not take are unused).
struct Args {
    const void* src1;
    int src1Step;
    const void* src2;
    int src2Step;
    void* dst;
    int dstStep;
    NppiSize roi;
    void* buffer;
    void* mean;
};

struct Function {
    const char* name;
    int pixelBytes;
    int sources;  // source images: 0, 1 or 2
    bool dst;     // writes an image
    bool mean;    // takes a scratch buffer and the means' destination
    NppStatus (*call)(const Args&);
};

const Npp8u* u8(const void* p) { return static_cast<const Npp8u*>(p); }
Npp8u* u8(void* p) { return static_cast<Npp8u*>(p); }
const Npp32f* f32(const void* p) { return static_cast<const Npp32f*>(p); }
Npp32f* f32(void* p) { return static_cast<Npp32f*>(p); }

const Function kFunctions[] = {
    {"nppiCopy_8u_C3R", 3, 1, true, false,
     [](const Args& a) {
         return nppiCopy_8u_C3R(u8(a.src1), a.src1Step, u8(a.dst), a.dstStep, a.roi);
     }},
    {"nppiCopy_8u_C4R", 4, 1, true, false,
     [](const Args& a) {
         return nppiCopy_8u_C4R(u8(a.src1), a.src1Step, u8(a.dst), a.dstStep, a.roi);
     }},
    {"nppiAdd_32f_C1R", 4, 2, true, false,
     [](const Args& a) {
         return nppiAdd_32f_C1R(f32(a.src1), a.src1Step, f32(a.src2), a.src2Step, f32(a.dst),
                                a.dstStep, a.roi);
     }},
    {"nppiSet_32f_C1R", 4, 0, true, false,
     [](const Args& a) { return nppiSet_32f_C1R(2.5f, f32(a.dst), a.dstStep, a.roi); }},
    {"nppiSet_32s_C1R", 4, 0, true, false,
     [](const Args& a) {
         return nppiSet_32s_C1R(-9, static_cast<Npp32s*>(a.dst), a.dstStep, a.roi);
     }},
    {"nppiMean_8u_C3R", 3, 1, false, true,
     [](const Args& a) {
         return nppiMean_8u_C3R(u8(a.src1), a.src1Step, a.roi, u8(a.buffer),
                                static_cast<Npp64f*>(a.mean));
     }},
    {"nppiMean_8u_C4R", 4, 1, false, true,
     [](const Args& a) {
         return nppiMean_8u_C4R(u8(a.src1), a.src1Step, a.roi, u8(a.buffer),
                                static_cast<Npp64f*>(a.mean));
     }},
};

// A call with one argument made bad, and the status it must return.
struct Variant {
    std::string what;
    Args args;
    NppStatus expected;
};

// A width whose row of pixelBytes-byte pixels overflows an int to a few bytes or none at all.
int overflowingWidth(int pixelBytes)
{
    return pixelBytes == 4 ? 1 << 30 : 1431655766;  // 4 * 2^30 = 2^32, 3 * 1431655766 = 2^32 + 2
}

std::vector<Variant> badArguments(const Function& f, const Args& good, int rowBytes)
{
    std::vector<Variant> v;
    const auto add = [&](std::string what, NppStatus expected, auto edit) {
        Args a = good;
        edit(a);
        v.push_back(Variant{std::move(what), a, expected});
    };
    struct StepArg {
        const char* name;
        int Args::*step;
        bool used;
    };
    const StepArg steps[] = {{"source step", &Args::src1Step, f.sources >= 1},
                             {"second source step", &Args::src2Step, f.sources >= 2},
                             {"destination step", &Args::dstStep, f.dst}};
    for (const StepArg& s : steps) {
        if (!s.used) continue;
        for (int bad : {rowBytes - 1, 1, 0, -rowBytes})
            add(std::string(s.name) + " " + std::to_string(bad), NPP_STEP_ERROR,
                [&](Args& a) { a.*s.step = bad; });
    }
    struct PointerArg {
        const char* name;
        bool used;
        void (*clear)(Args&);
    };
    const PointerArg pointers[] = {
        {"null source", f.sources >= 1, [](Args& a) { a.src1 = nullptr; }},
        {"null second source", f.sources >= 2, [](Args& a) { a.src2 = nullptr; }},
        {"null destination", f.dst, [](Args& a) { a.dst = nullptr; }},
        {"null buffer", f.mean, [](Args& a) { a.buffer = nullptr; }},
        {"null mean", f.mean, [](Args& a) { a.mean = nullptr; }}};
    for (const PointerArg& p : pointers)
        if (p.used) add(p.name, NPP_NULL_POINTER_ERROR, p.clear);
    for (int bad : {0, -1, INT_MIN}) {
        add("width " + std::to_string(bad), NPP_SIZE_ERROR, [&](Args& a) { a.roi.width = bad; });
        add("height " + std::to_string(bad), NPP_SIZE_ERROR, [&](Args& a) { a.roi.height = bad; });
    }
    // Rows longer than any int step: the row's bytes must not wrap around.
    add("width " + std::to_string(overflowingWidth(f.pixelBytes)), NPP_STEP_ERROR,
        [&](Args& a) { a.roi.width = overflowingWidth(f.pixelBytes); });
    return v;
}

// Every bad argument of every function: its status code, no launch (no error left behind), and
// not one byte of the images, the scratch buffer or the means' destination changed.
TEST(NppArguments, EveryFunctionRefusesBadArgumentsAndWritesNothing)
{
    const int w = 21, h = 5;
    for (const Function& f : kFunctions) {
        SCOPED_TRACE(f.name);
        const int rowBytes = w * f.pixelBytes;
        // Distinct steps, each longer than a row.
        const int step1 = rowBytes + 12, step2 = rowBytes + 40, dstStep = rowBytes + 76;
        DeviceBytes src1(size_t(step1) * h, 1), src2(size_t(step2) * h, 2),
            dst(size_t(dstStep) * h, 3), buffer(size_t(h) * 4 * 8, 4), mean(4 * 8, 5);
        const Args good{src1.get(), step1,          src2.get(),   step2,     dst.get(),
                        dstStep,    NppiSize{w, h}, buffer.get(), mean.get()};
        const DeviceBytes* all[] = {&src1, &src2, &dst, &buffer, &mean};
        std::vector<std::vector<unsigned char>> before;
        for (const DeviceBytes* b : all) before.push_back(b->download());

        for (const Variant& v : badArguments(f, good, rowBytes)) {
            SCOPED_TRACE(v.what);
            EXPECT_EQ(f.call(v.args), v.expected);
            EXPECT_EQ(cudaGetLastError(), cudaSuccess);
            for (size_t i = 0; i < std::size(all); ++i)
                ASSERT_EQ(all[i]->download(), before[i]) << "buffer " << i << " changed";
        }

        // A step of exactly one row is enough, for each step in turn.
        for (int Args::*step : {&Args::src1Step, &Args::src2Step, &Args::dstStep}) {
            Args a = good;
            a.*step = rowBytes;
            EXPECT_EQ(f.call(a), NPP_SUCCESS);
        }
        // The functions run on the default stream: their launches end before the images go.
        EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
        EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    }
}

// The scratch-size queries: an empty size or a null result is refused and the result left alone.
TEST(NppArguments, BufferSizeQueriesRefuseBadArguments)
{
    const struct {
        NppiSize roi;
        bool null;
        NppStatus expected;
    } cases[] = {{{16, 9}, false, NPP_SUCCESS},     {{0, 9}, false, NPP_SIZE_ERROR},
                 {{16, 0}, false, NPP_SIZE_ERROR},  {{-3, 9}, false, NPP_SIZE_ERROR},
                 {{16, -1}, false, NPP_SIZE_ERROR}, {{16, 9}, true, NPP_NULL_POINTER_ERROR},
                 {{1 << 30, 9}, false, NPP_SUCCESS}};  // the scratch depends on the rows only
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.roi.width << "x" << c.roi.height << (c.null ? ", null" : ""));
        for (int channels : {3, 4}) {
            int small = -5;
            size_t wide = 77;
            const NppStatus s1 =
                channels == 3 ? nppiMeanGetBufferHostSize_8u_C3R(c.roi, c.null ? nullptr : &small)
                              : nppiMeanGetBufferHostSize_8u_C4R(c.roi, c.null ? nullptr : &small);
            const NppStatus s2 =
                channels == 3 ? nppiMeanGetBufferHostSize_8u_C3R(c.roi, c.null ? nullptr : &wide)
                              : nppiMeanGetBufferHostSize_8u_C4R(c.roi, c.null ? nullptr : &wide);
            EXPECT_EQ(s1, c.expected);
            EXPECT_EQ(s2, c.expected);
            if (c.expected == NPP_SUCCESS) {
                EXPECT_GE(small, c.roi.height * channels * 8);
                EXPECT_EQ(size_t(small), wide);
            } else {
                EXPECT_EQ(small, -5);
                EXPECT_EQ(wide, 77u);
            }
        }
    }
}

}  // namespace
