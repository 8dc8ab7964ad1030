// The GPU image kernels, run on the CPU device.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "KqGpuKernels.h"
#include "KqGpuKernelsDevice.h"
#include "gpu/runtime.h"

namespace {

// A pitched device buffer of w x h elements of bytesPerPixel bytes, with its host mirror.
struct DeviceImage {
    DeviceImage(int w, int h, int bytesPerPixel) : width(w), height(h), bpp(bytesPerPixel)
    {
        // cudaMallocPitch gives a row pitch of at least w * bpp bytes. The host mirror is pitch *
        // h bytes, so its rows line up byte for byte with the device rows, and upload and download
        // can move the whole block with one linear copy. The mirror starts zero-filled.
        EXPECT_EQ(cudaMallocPitch(&ptr, &pitch, static_cast<size_t>(w) * bpp, h), cudaSuccess);
        host.assign(pitch * h, 0);
    }
    // The buffer is released on destruction. Copying is deleted so that two objects never free the
    // same device pointer.
    ~DeviceImage() { cudaFree(ptr); }
    DeviceImage(const DeviceImage&) = delete;
    DeviceImage& operator=(const DeviceImage&) = delete;

    unsigned char* bytes() { return static_cast<unsigned char*>(ptr); }
    float* floats() { return static_cast<float*>(ptr); }
    // Host byte of channel c of pixel (x, y): row y starts at y * pitch and pixel x at x * bpp.
    // For example, with pitch 160 and bpp 4, at(2, 1, 3) is byte 160 + 8 + 3 = 171.
    unsigned char& at(int x, int y, int c = 0) { return host[y * pitch + x * bpp + c]; }
    float& f(int x, int y)
    {
        // This reads 4-byte floats whatever bpp is, so it is meant for the map planes and the
        // float output of KqTestOverlap, which are all built with 4 bytes per element.
        return *reinterpret_cast<float*>(&host[y * pitch + static_cast<size_t>(x) * 4]);
    }
    // Whole rows (the device copies the row data; the pitch padding is its own).
    void upload()
    {
        // The copy covers pitch * h bytes, row padding included, so the host layout must match the
        // pitched device layout exactly.
        ASSERT_EQ(cudaMemcpy(ptr, host.data(), host.size(), cudaMemcpyHostToDevice), cudaSuccess);
    }
    void download()
    {
        // Synchronising first makes every launch queued on the default stream finish before the
        // copy reads the results.
        ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
        ASSERT_EQ(cudaMemcpy(host.data(), ptr, host.size(), cudaMemcpyDeviceToHost), cudaSuccess);
    }
    unsigned step() const { return static_cast<unsigned>(pitch); }
    // The pitch in float elements, the unit the rectification kernel takes for its map planes,
    // while the image step stays in bytes.
    unsigned floatStep() const { return static_cast<unsigned>(pitch / sizeof(float)); }

    int width, height, bpp;
    void* ptr = nullptr;
    size_t pitch = 0;
    std::vector<unsigned char> host;
};

// Map planes of w x h floats from a function of the pixel.
template <class F>
void fillMaps(DeviceImage& mx, DeviceImage& my, F f)
{
    // The callback writes u and v straight into both host mirrors at each pixel, so mx and my must
    // have the same size. Both planes are uploaded only after the whole grid is filled.
    for (int y = 0; y < mx.height; ++y)
        for (int x = 0; x < mx.width; ++x) f(x, y, mx.f(x, y), my.f(x, y));
    mx.upload();
    my.upload();
}

class KqGpuKernels : public ::testing::Test {
protected:
    // Reading the error clears anything left by an earlier test, so the check in TearDown reflects
    // only this test's launches.
    void SetUp() override { (void)cudaGetLastError(); }
    // Any launch error left unread fails the test. Tests that expect an error read it themselves
    // right after each launch.
    void TearDown() override { EXPECT_EQ(cudaGetLastError(), cudaSuccess); }
};

// The image step passed to the kernel is src's, so dst must be allocated with the same size and
// bytes per pixel. Gains default to 1.0, and the download synchronises before reading.
void remap(DeviceImage& src, DeviceImage& dst, DeviceImage& mx, DeviceImage& my, int channels,
           float r = 1.0f, float g = 1.0f, float b = 1.0f)
{
    KqCuRectification(src.bytes(), dst.bytes(), mx.floats(), my.floats(), src.step(),
                      mx.floatStep(), NppiSize{src.width, src.height}, channels, r, g, b, 0);
    dst.download();
}

TEST_F(KqGpuKernels, IdentityMapsReproduceThePixelsWithAZeroFourthByte)
{
    // Three-channel images have no fourth byte, so the zero check applies only to four-channel
    // images.
    for (int channels : {4, 3}) {
        DeviceImage src(37, 11, channels), dst(37, 11, channels);
        DeviceImage mx(37, 11, 4), my(37, 11, 4);
        // A fixed seed keeps the random image, and so any failure, reproducible.
        std::mt19937 rng(7);
        for (auto& v : src.host) v = static_cast<unsigned char>(rng());
        src.upload();
        fillMaps(mx, my, [](int x, int y, float& u, float& v) {
            u = static_cast<float>(x);
            v = static_cast<float>(y);
        });
        remap(src, dst, mx, my, channels);
        for (int y = 0; y < 11; ++y) {
            for (int x = 0; x < 37; ++x) {
                for (int c = 0; c < 3; ++c) ASSERT_EQ(dst.at(x, y, c), src.at(x, y, c));
                if (channels == 4) {
                    // With identity maps the fourth byte is still 0, not the source's fourth byte,
                    // so the kernel writes only three channels of real data.
                    ASSERT_EQ(dst.at(x, y, 3), 0);
                }
            }
        }
    }
}

TEST_F(KqGpuKernels, PositionsOutsideTheImageGiveZeroPixels)
{
    DeviceImage src(3, 2, 4), dst(3, 2, 4), mx(3, 2, 4), my(3, 2, 4);
    for (auto& v : src.host) v = 200;
    src.upload();
    const float nan = std::nanf("");
    // (x, y) -> map position: -0.5 floors to -1; 3.0 is the width; 2.999 keeps the last column
    // and interpolates it with itself; a NaN position converts to 0 and then interpolates NaN,
    // which converts to 0 as well; 1e30 saturates beyond the width.
    const float us[2][3] = {{-0.5f, 3.0f, 2.999f}, {0.0f, nan, 1e30f}};
    // -1e-7 floors to -1, so pixel (0, 1) falls outside even though its x position is 0.
    const float vs[2][3] = {{0.0f, 0.0f, 0.0f}, {-1e-7f, 0.0f, 0.0f}};
    fillMaps(mx, my, [&](int x, int y, float& u, float& v) {
        u = us[y][x];
        v = vs[y][x];
    });
    remap(src, dst, mx, my, 4);
    // Only (2, 0), at 2.999, lands inside; every other position of the table gives 0 in all three
    // channels.
    const int expected[2][3] = {{0, 0, 200}, {0, 0, 0}};
    for (int y = 0; y < 2; ++y) {
        for (int x = 0; x < 3; ++x) {
            for (int c = 0; c < 3; ++c) EXPECT_EQ(dst.at(x, y, c), expected[y][x]) << x << "," << y;
            EXPECT_EQ(dst.at(x, y, 3), 0);
        }
    }
}

TEST_F(KqGpuKernels, GainsTruncateAndSaturateToAByte)
{
    struct Case {
        unsigned char value;
        float gain;
        int result;
    };
    // Traced through truncation after the gain: 200 * 1.5 = 300 saturates to 255, 100 * 1.5 = 150,
    // 1 * 0.999 = 0.999 truncates to 0, a negative product clamps to 0, and a NaN gain gives 0.
    const Case cases[] = {{200, 1.5f, 255}, {100, 1.5f, 150},  {1, 0.999f, 0},
                          {100, -1.0f, 0},  {255, 1e30f, 255}, {7, std::nanf(""), 0}};
    const int n = sizeof(cases) / sizeof(cases[0]);
    DeviceImage src(n, 1, 3), dst(n, 1, 3), mx(n, 1, 4), my(n, 1, 4);
    for (int k = 0; k < n; ++k)
        for (int c = 0; c < 3; ++c) src.at(k, 0, c) = cases[k].value;
    src.upload();
    fillMaps(mx, my, [](int x, int y, float& u, float& v) {
        u = static_cast<float>(x);
        v = static_cast<float>(y);
    });
    // One launch per case: the gain is per channel for the whole image; channel 1 keeps 1.0.
    for (int k = 0; k < n; ++k) {
        // Each launch applies case k's gain to channels 0 and 2 across the whole image, but only
        // pixel k is checked, so the other pixels' results under that gain are ignored.
        remap(src, dst, mx, my, 3, cases[k].gain, 1.0f, cases[k].gain);
        EXPECT_EQ(dst.at(k, 0, 0), cases[k].result) << k;
        EXPECT_EQ(dst.at(k, 0, 1), cases[k].value) << k;
        EXPECT_EQ(dst.at(k, 0, 2), cases[k].result) << k;
    }
}

// The bilinear formula in double precision: results may differ from the single-precision
// kernel only where the value lies within rounding of an integer.
TEST_F(KqGpuKernels, RemapMatchesADoublePrecisionBilinearReference)
{
    const int w = 45, h = 17;
    DeviceImage src(w, h, 4), dst(w, h, 4), mx(w, h, 4), my(w, h, 4);
    std::mt19937 rng(11);
    for (auto& v : src.host) v = static_cast<unsigned char>(rng());
    src.upload();
    // The range reaches two units past each edge so that some positions fall outside the image.
    std::uniform_real_distribution<float> pos(-2.0f, 47.0f);
    fillMaps(mx, my, [&](int, int, float& u, float& v) {
        u = pos(rng);
        // This scales the same draw to rows: pos = -2 gives -38/49 - 1 ≈ -1.78, and pos = 47 gives
        // 893/49 - 1 ≈ 17.22. That covers the 17 rows with a margin on both sides.
        v = pos(rng) * (h + 2) / 49.0f - 1.0f;
    });
    const float gains[3] = {0.9f, 1.1f, 1.3f};
    remap(src, dst, mx, my, 4, gains[0], gains[1], gains[2]);
    int exact = 0, inside = 0;
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const double fx = mx.f(x, y), fy = my.f(x, y);
            // floor rather than truncation, so -0.5 becomes -1 and counts as outside, as in the
            // kernel.
            const int sx = static_cast<int>(std::floor(fx)), sy = static_cast<int>(std::floor(fy));
            for (int c = 0; c < 3; ++c) {
                int ref = 0;
                if (sx >= 0 && sx < w && sy >= 0 && sy < h) {
                    // Neighbours are clamped to the last column and row, so a position in the
                    // final column or row interpolates with itself.
                    const int x1 = std::min(sx + 1, w - 1), y1 = std::min(sy + 1, h - 1);
                    const double a = fx - sx, b = fy - sy;
                    const double v = (1 - a) * (1 - b) * src.at(sx, sy, c) +
                                     a * (1 - b) * src.at(x1, sy, c) +
                                     (1 - a) * b * src.at(sx, y1, c) + a * b * src.at(x1, y1, c);
                    // The gains here are all positive, so only the upper saturation is needed
                    // before truncating like the kernel.
                    ref = std::min(255, static_cast<int>(v * gains[c]));
                    ++inside;
                }
                const int got = dst.at(x, y, c);
                // A difference of at most one level is allowed, because the double sum can fall on
                // the other side of an integer from the float sum.
                ASSERT_LE(std::abs(got - ref), 1) << x << "," << y << "," << c;
                exact += got == ref;
            }
            ASSERT_EQ(dst.at(x, y, 3), 0);
        }
    }
    // inside counts channels, so more than half of all channel samples must have been inside. This
    // keeps the comparison from passing on mostly zero pixels.
    EXPECT_GT(inside, w * h * 3 / 2);
    // At least 99 percent of channel samples must match exactly, so the tolerance of one stays
    // rare.
    EXPECT_GE(exact, w * h * 3 * 99 / 100);
}

// The kernel fixes its single-precision arithmetic (products rounded one by one, three fused
// multiply-adds in a set order, truncation of the gained value), so its bytes are a function of
// the inputs that any device reproduces: the same steps on the host give the same bytes. On a
// flat image the weighted sum lands a hair below the grey level at some positions, which the
// truncation turns into one level less; where it does is a fingerprint of the order of the steps.
TEST_F(KqGpuKernels, RemapBytesFollowTheFusedSinglePrecisionSteps)
{
    const int w = 45, h = 17;
    for (bool flat : {false, true}) {
        for (int channels : {4, 3}) {
            DeviceImage src(w, h, channels), dst(w, h, channels), mx(w, h, 4), my(w, h, 4);
            std::mt19937 rng(23);
            for (auto& v : src.host) v = flat ? 200 : static_cast<unsigned char>(rng());
            src.upload();
            std::uniform_real_distribution<float> pos(-1.0f, 46.0f);
            fillMaps(mx, my, [&](int, int, float& u, float& v) {
                u = pos(rng);
                // pos = -1 gives -18/47 - 0.5 ≈ -0.88, and pos = 46 gives 828/47 - 0.5 ≈ 17.12, so
                // rows are covered with less margin than in the double test.
                v = pos(rng) * (h + 1) / 47.0f - 0.5f;
            });
            // The flat case uses unit gains, so any 199 comes from the interpolation sum alone and
            // not from a gain.
            const float gains[3] = {flat ? 1.0f : 0.93f, flat ? 1.0f : 1.07f, flat ? 1.0f : 1.21f};
            remap(src, dst, mx, my, channels, gains[0], gains[1], gains[2]);
            int darker = 0;
            for (int y = 0; y < h; ++y) {
                for (int x = 0; x < w; ++x) {
                    const float fx = mx.f(x, y), fy = my.f(x, y);
                    const int sx = static_cast<int>(std::floor(fx));
                    const int sy = static_cast<int>(std::floor(fy));
                    const bool inside = sx >= 0 && sx < w && sy >= 0 && sy < h;
                    for (int c = 0; c < 3; ++c) {
                        int ref = 0;
                        if (inside) {
                            const int x1 = std::min(sx + 1, w - 1), y1 = std::min(sy + 1, h - 1);
                            const float a = fx - static_cast<float>(sx);
                            const float b = fy - static_cast<float>(sy);
                            const float p00 = src.at(sx, sy, c), p10 = src.at(x1, sy, c);
                            const float p01 = src.at(sx, y1, c), p11 = src.at(x1, y1, c);
                            // The order here is the kernel's: each product is rounded on its own,
                            // then three fmaf calls accumulate in this fixed sequence. Regrouping
                            // or reordering changes which flat positions drop to 199, and the
                            // exact comparison below then fails.
                            const float t = (1.0f - b) * (a * p10);
                            float v = std::fmaf(1.0f - b, (1.0f - a) * p00, t);
                            v = std::fmaf(1.0f - a, b * p01, v);
                            v = std::fmaf(a * b, p11, v);
                            // Clamping to 0..255 before the comparison mirrors the byte conversion
                            // the gains test shows for negative and huge values.
                            ref = std::min(255, std::max(0, static_cast<int>(v * gains[c])));
                            darker += flat && ref == 199;
                        }
                        ASSERT_EQ(dst.at(x, y, c), ref)
                            << x << "," << y << "," << c << (flat ? " flat" : " textured");
                    }
                    if (channels == 4) {
                        ASSERT_EQ(dst.at(x, y, 3), 0);
                    }
                }
            }
            if (flat) {
                // A flat run with no 199 at all would mean the sum never lands below the grey
                // level, and the check could not tell one order of steps from another.
                EXPECT_GT(darker, 0);
            }
        }
    }
}

TEST_F(KqGpuKernels, ThreadsBeyondTheImageWriteNothing)
{
    // 33 x 9 runs 2 x 2 blocks of 32 x 8 in images of 40 x 16: everything outside 33 x 9 keeps
    // its pattern.
    const int w = 33, h = 9, W = 40, H = 16;
    // The buffers are 40 x 16, but the launches cover only 33 x 9, leaving a border that no kernel
    // should touch.
    DeviceImage src(W, H, 4), mx(W, H, 4), my(W, H, 4);
    DeviceImage dst(W, H, 4), rgba(W, H, 4), diff(W, H, 4);
    // The rectification launch uses src's step for dst too, so both pitches must agree for the
    // border check to be meaningful.
    ASSERT_EQ(dst.step(), src.step());
    for (auto& v : src.host) v = 9;
    src.upload();
    fillMaps(mx, my, [](int x, int y, float& u, float& v) {
        u = static_cast<float>(x);
        v = static_cast<float>(y);
    });
    DeviceImage* outputs[] = {&dst, &rgba, &diff};
    for (DeviceImage* out : outputs) {
        // 0xA5 marks every byte, so a write by any thread outside the launched region shows up as
        // a changed byte.
        std::memset(out->host.data(), 0xA5, out->host.size());
        out->upload();
    }
    KqCuRectification(src.bytes(), dst.bytes(), mx.floats(), my.floats(), src.step(),
                      mx.floatStep(), NppiSize{w, h}, 4, 1, 1, 1, 0);
    // src serves as all three single-byte planes, read with its 4-byte pitch, which is enough here
    // since only the untouched border is inspected.
    KqMergerRGBA(src.bytes(), src.bytes(), src.bytes(), rgba.bytes(), src.step(), rgba.step(),
                 NppiSize{w, h}, 0);
    KqTestOverlap(src.bytes(), src.bytes(), diff.floats(), src.step(), diff.step(), NppiSize{w, h},
                  0, 0);
    for (DeviceImage* out : outputs) {
        out->download();
        for (int y = 0; y < H; ++y) {
            for (int x = 0; x < W; ++x) {
                // Pixels inside the launched 33 x 9 region are skipped; only the border must keep
                // its pattern.
                if (x < w && y < h) continue;
                for (int c = 0; c < 4; ++c) ASSERT_EQ(out->at(x, y, c), 0xA5) << x << "," << y;
            }
        }
    }
    // (32, 8) is the last pixel of the launched region, which proves the kernels did write there.
    // The identity remap gives 9, the merger an opaque 255, and the overlap of an image with
    // itself gives 0.
    EXPECT_EQ(dst.at(32, 8, 0), 9);
    EXPECT_EQ(rgba.at(32, 8, 3), 255);
    EXPECT_EQ(diff.f(32, 8), 0.0f);
}

TEST_F(KqGpuKernels, MergerPacksThePlanesWithAnOpaqueFourthByte)
{
    DeviceImage r(5, 3, 1), g(5, 3, 1), b(5, 3, 1), dst(5, 3, 4);
    for (int y = 0; y < 3; ++y) {
        for (int x = 0; x < 5; ++x) {
            r.at(x, y) = static_cast<unsigned char>(10 * x + y);
            g.at(x, y) = static_cast<unsigned char>(100 + x);
            b.at(x, y) = static_cast<unsigned char>(200 + y);
        }
    }
    r.upload();
    g.upload();
    b.upload();
    KqMergerRGBA(r.bytes(), g.bytes(), b.bytes(), dst.bytes(), r.step(), dst.step(), NppiSize{5, 3},
                 0);
    dst.download();
    for (int y = 0; y < 3; ++y) {
        for (int x = 0; x < 5; ++x) {
            // At (4, 2), for example, the planes give 42, 104 and 202, packed in that order, with
            // 255 as the fourth byte.
            EXPECT_EQ(dst.at(x, y, 0), 10 * x + y);
            EXPECT_EQ(dst.at(x, y, 1), 100 + x);
            EXPECT_EQ(dst.at(x, y, 2), 200 + y);
            EXPECT_EQ(dst.at(x, y, 3), 255);
        }
    }
}

TEST_F(KqGpuKernels, OverlapIsTheDifferenceOfTheFirstBytes)
{
    DeviceImage left(3, 1, 4), right(3, 1, 4), dst(3, 1, 4);
    const int l[3] = {10, 255, 0}, rr[3] = {250, 0, 0};
    for (int x = 0; x < 3; ++x) {
        left.at(x, 0, 0) = static_cast<unsigned char>(l[x]);
        right.at(x, 0, 0) = static_cast<unsigned char>(rr[x]);
        // Only the left image carries 77 in its second byte; if the kernel read that byte, the
        // results would change.
        left.at(x, 0, 1) = 77;  // only the first byte counts
    }
    left.upload();
    right.upload();
    KqTestOverlap(left.bytes(), right.bytes(), dst.floats(), left.step(), dst.step(),
                  NppiSize{3, 1}, 5, 0);
    dst.download();
    // Each value is the left first byte minus the right one: 10 - 250 = -240, 255 - 0 = 255 and 0
    // - 0 = 0. Being a float, it keeps the sign and the full range.
    EXPECT_EQ(dst.f(0, 0), -240.0f);
    EXPECT_EQ(dst.f(1, 0), 255.0f);
    EXPECT_EQ(dst.f(2, 0), 0.0f);
}

TEST_F(KqGpuKernels, EmptyImagesAreRefusedAsAnInvalidConfiguration)
{
    DeviceImage src(4, 4, 4), dst(4, 4, 4), mx(4, 4, 4), my(4, 4, 4);
    std::memset(dst.host.data(), 0x5A, dst.host.size());
    dst.upload();
    // Zero and negative widths and heights must all be refused before any thread runs.
    const NppiSize sizes[] = {{0, 4}, {4, 0}, {-100, 4}, {4, -1}};
    for (const NppiSize& s : sizes) {
        KqCuRectification(src.bytes(), dst.bytes(), mx.floats(), my.floats(), src.step(),
                          mx.floatStep(), s, 4, 1, 1, 1, 0);
        // Reading the error right after each launch clears it, so the next expectation and
        // TearDown see only their own launches.
        EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidConfiguration);
        KqMergerRGBA(src.bytes(), src.bytes(), src.bytes(), dst.bytes(), src.step(), dst.step(), s,
                     0);
        EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidConfiguration);
        KqTestOverlap(src.bytes(), src.bytes(), dst.floats(), src.step(), dst.step(), s, 0, 0);
        EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidConfiguration);
    }
    // dst must still hold 0x5A everywhere, showing that none of the refused launches wrote
    // anything.
    dst.download();
    for (int y = 0; y < 4; ++y) {
        for (int x = 0; x < 4; ++x) {
            for (int c = 0; c < 4; ++c) ASSERT_EQ(dst.at(x, y, c), 0x5A);
        }
    }
}

TEST_F(KqGpuKernels, NearestRemapRoundsHalfwayPositionsToEven)
{
    DeviceImage src(6, 1, 4), dst(6, 1, 4), mx(6, 1, 4), my(6, 1, 4);
    for (int x = 0; x < 6; ++x)
        for (int c = 0; c < 4; ++c) src.at(x, 0, c) = static_cast<unsigned char>(10 * x + c);
    src.upload();
    // 2.5 -> 2, 3.5 -> 4, 0.49 -> 0, -0.5 -> 0 (even), 5.5 -> 6 (outside), y -0.6 -> -1 (outside)
    const float us[6] = {2.5f, 3.5f, 0.49f, -0.5f, 5.5f, 1.0f};
    const float vs[6] = {0, 0, 0, 0, 0, -0.6f};
    fillMaps(mx, my, [&](int x, int, float& u, float& v) {
        u = us[x];
        v = vs[x];
    });
    // KQRectif is launched directly with one 32 x 8 block, so threads beyond the 6 x 1 image run
    // alongside the six that write.
    GPU_LAUNCH(KQRectif, dim3(1, 1, 1), dim3(32, 8, 1), 0, 0)
    (src.bytes(), dst.bytes(), mx.floats(), my.floats(), src.step(), mx.floatStep(), 6, 1);
    dst.download();
    // Rounding half to even: 2.5 gives 2, 3.5 gives 4, 0.49 gives 0, and -0.5 gives 0. 5.5 rounds
    // to 6, which equals the width and is outside, and y -0.6 rounds to -1. Each -1 entry expects
    // zero bytes.
    const int from[6] = {2, 4, 0, 0, -1, -1};
    for (int x = 0; x < 6; ++x)
        for (int c = 0; c < 4; ++c)
            EXPECT_EQ(dst.at(x, 0, c), from[x] < 0 ? 0 : 10 * from[x] + c) << x;
}

}  // namespace
