// The image-function subset on the CPU device, in checked mode.
#include "gpu/npp.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace {

// A pitched device image and its step in bytes; the destructor gives p back to nppiFree, so each
// test's images are freed when it returns, even after an ASSERT stops it.
struct Image8u {
    Npp8u* p = nullptr;
    int step = 0;
    ~Image8u() { nppiFree(p); }
};

TEST(Npp, AllocatesPitchedImages)
{
    Image8u c3, c4;
    c3.p = nppiMalloc_8u_C3(33, 7, &c3.step);
    c4.p = nppiMalloc_8u_C4(33, 7, &c4.step);
    ASSERT_NE(c3.p, nullptr);
    ASSERT_NE(c4.p, nullptr);
    // A step is at least one row of pixels: 33 pixels of 3 bytes make 99 bytes, and of 4 bytes
    // 132.
    EXPECT_GE(c3.step, 99);
    EXPECT_GE(c4.step, 132);
    EXPECT_EQ(c4.step % 512, 0);
    int step = -1;
    Npp32f* f = nppiMalloc_32f_C1(10, 10, &step);
    ASSERT_NE(f, nullptr);
    EXPECT_GE(step, 40);
    nppiFree(f);
    // An empty width allocates nothing and writes 0 over the 40 or more that step held from the
    // previous call.
    EXPECT_EQ(nppiMalloc_8u_C3(0, 7, &step), nullptr);
    EXPECT_EQ(step, 0);
}

// Fills a w x h image of C channels with a byte pattern, sums each channel on the host and
// compares the device means with sum / (w * h).
template <int C>
void checkMean(int w, int h)
{
    SCOPED_TRACE(testing::Message() << w << "x" << h);
    const NppiSize roi{w, h};
    Image8u img;
    img.p = C == 3 ? nppiMalloc_8u_C3(w, h, &img.step) : nppiMalloc_8u_C4(w, h, &img.step);
    std::vector<Npp8u> host(w * h * C);
    double sums[4] = {0, 0, 0, 0};
    for (int i = 0; i < w * h; ++i)
        for (int c = 0; c < C; ++c) {
            // For example, pixel 2, channel 1 holds (62 + 70) % 256 = 132.
            host[i * C + c] = static_cast<Npp8u>((i * 31 + c * 70) % 256);
            sums[c] += host[i * C + c];
        }
    // The host rows are packed (w * C bytes apart), and cudaMemcpy2D spreads them to the image's
    // pitch.
    ASSERT_EQ(cudaMemcpy2D(img.p, img.step, host.data(), w * C, w * C, h, cudaMemcpyHostToDevice),
              cudaSuccess);
    int bufferSize = 0;
    ASSERT_EQ(C == 3 ? nppiMeanGetBufferHostSize_8u_C3R(roi, &bufferSize)
                     : nppiMeanGetBufferHostSize_8u_C4R(roi, &bufferSize),
              NPP_SUCCESS);
    size_t wideSize = 0;
    ASSERT_EQ(nppiMeanGetBufferHostSize_8u_C4R(roi, &wideSize), NPP_SUCCESS);
    Npp8u* buffer;
    Npp64f* mean;
    ASSERT_EQ(cudaMalloc(&buffer, bufferSize), cudaSuccess);
    // Room for four doubles whatever C is; only the first C are read back.
    ASSERT_EQ(cudaMalloc(&mean, 4 * sizeof(double)), cudaSuccess);
    ASSERT_EQ(C == 3 ? nppiMean_8u_C3R(img.p, img.step, roi, buffer, mean)
                     : nppiMean_8u_C4R(img.p, img.step, roi, buffer, mean),
              NPP_SUCCESS);
    double result[4];
    ASSERT_EQ(cudaMemcpy(result, mean, C * sizeof(double), cudaMemcpyDeviceToHost), cudaSuccess);
    // The sums are integers held exactly in a double, so the expected mean is the one correctly
    // rounded quotient.
    for (int c = 0; c < C; ++c) EXPECT_DOUBLE_EQ(result[c], sums[c] / (w * h)) << c;
    EXPECT_EQ(nppiMean_8u_C3R(img.p, img.step, NppiSize{0, 1}, buffer, mean), NPP_SIZE_ERROR);
    EXPECT_EQ(nppiMean_8u_C3R(nullptr, img.step, roi, buffer, mean), NPP_NULL_POINTER_ERROR);
    cudaFree(buffer);
    cudaFree(mean);
}

// Small regions, and rows and columns longer than a block's threads.
TEST(Npp, MeansOfThreeAndFourChannels)
{
    for (const auto& [w, h] : {std::pair{37, 11}, std::pair{300, 150}}) {
        checkMean<3>(w, h);
        checkMean<4>(w, h);
    }
}

TEST(Npp, CopyAddAndSet)
{
    const int w = 45, h = 9;
    const NppiSize roi{w, h};
    Image8u a, b;
    a.p = nppiMalloc_8u_C4(w, h, &a.step);
    b.p = nppiMalloc_8u_C4(w, h, &b.step);
    std::vector<Npp8u> host(w * h * 4);
    // The bytes count 0 to 255 and wrap, so every byte value appears in the image.
    for (size_t i = 0; i < host.size(); ++i) host[i] = static_cast<Npp8u>(i);
    ASSERT_EQ(cudaMemcpy2D(a.p, a.step, host.data(), w * 4, w * 4, h, cudaMemcpyHostToDevice),
              cudaSuccess);
    ASSERT_EQ(nppiCopy_8u_C4R(a.p, a.step, b.p, b.step, roi), NPP_SUCCESS);
    std::vector<Npp8u> back(host.size());
    ASSERT_EQ(cudaMemcpy2D(back.data(), w * 4, b.p, b.step, w * 4, h, cudaMemcpyDeviceToHost),
              cudaSuccess);
    EXPECT_EQ(back, host);
    // A step of 10 bytes is shorter than a row of 45 * 4 = 180 bytes.
    EXPECT_EQ(nppiCopy_8u_C4R(a.p, 10, b.p, b.step, roi), NPP_STEP_ERROR);

    int step;
    Npp32f* x = nppiMalloc_32f_C1(w, h, &step);
    // Both images have the same size; the step written by this second allocation serves for both.
    Npp32f* y = nppiMalloc_32f_C1(w, h, &step);
    ASSERT_EQ(nppiSet_32f_C1R(1.5f, x, step, roi), NPP_SUCCESS);
    ASSERT_EQ(nppiSet_32f_C1R(50000.0f, y, step, roi), NPP_SUCCESS);
    // In place, y = x + y. 1.5 + 50000 = 50001.5 needs 17 significant bits, within a float's 24,
    // so every sum compares exactly.
    ASSERT_EQ(nppiAdd_32f_C1R(x, step, y, step, y, step, roi), NPP_SUCCESS);
    std::vector<float> sum(w * h);
    ASSERT_EQ(cudaMemcpy2D(sum.data(), w * 4, y, step, w * 4, h, cudaMemcpyDeviceToHost),
              cudaSuccess);
    for (float v : sum) ASSERT_EQ(v, 50001.5f);
    // x's float image is reused as 32-bit integers: both pixel types are 4 bytes, so its step
    // fits.
    ASSERT_EQ(nppiSet_32s_C1R(2147483647, reinterpret_cast<Npp32s*>(x), step, roi), NPP_SUCCESS);
    std::vector<int> keys(w * h);
    ASSERT_EQ(cudaMemcpy2D(keys.data(), w * 4, x, step, w * 4, h, cudaMemcpyDeviceToHost),
              cudaSuccess);
    for (int k : keys) ASSERT_EQ(k, 2147483647);
    nppiFree(x);
    nppiFree(y);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
}

// Three-byte pixels between images of different pitches; a smaller region leaves the rest alone.
TEST(Npp, CopiesThreeChannelRegions)
{
    const int w = 37, h = 6;
    Image8u a, b;
    a.p = nppiMalloc_8u_C3(w, h, &a.step);
    int wideStep = 0;
    b.p = nppiMalloc_8u_C4(w, h, &wideStep);  // a larger pitch than a's
    ASSERT_NE(a.p, nullptr);
    ASSERT_NE(b.p, nullptr);
    b.step = wideStep;
    // zeros covers all of b, pitch padding included, so any byte the copy writes outside the
    // region would show.
    std::vector<Npp8u> host(w * h * 3), zeros(b.step * h, 0);
    for (size_t i = 0; i < host.size(); ++i) host[i] = static_cast<Npp8u>(i * 7 + 1);
    ASSERT_EQ(cudaMemcpy2D(a.p, a.step, host.data(), w * 3, w * 3, h, cudaMemcpyHostToDevice),
              cudaSuccess);
    ASSERT_EQ(cudaMemcpy(b.p, zeros.data(), zeros.size(), cudaMemcpyHostToDevice), cudaSuccess);
    // The region is 36 x 4 pixels: each row's last pixel (3 bytes) and the last two rows must stay
    // zero.
    ASSERT_EQ(nppiCopy_8u_C3R(a.p, a.step, b.p, b.step, NppiSize{w - 1, h - 2}), NPP_SUCCESS);
    std::vector<Npp8u> back(w * h * 3);
    ASSERT_EQ(cudaMemcpy2D(back.data(), w * 3, b.p, b.step, w * 3, h, cudaMemcpyDeviceToHost),
              cudaSuccess);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w * 3; ++x) {
            const bool inside = y < h - 2 && x < (w - 1) * 3;
            ASSERT_EQ(back[y * w * 3 + x], inside ? host[y * w * 3 + x] : 0) << x << ", " << y;
        }
    // One byte short of a 111-byte row.
    EXPECT_EQ(nppiCopy_8u_C3R(a.p, w * 3 - 1, b.p, b.step, NppiSize{w, h}), NPP_STEP_ERROR);
    EXPECT_EQ(nppiCopy_8u_C3R(a.p, a.step, nullptr, b.step, NppiSize{w, h}),
              NPP_NULL_POINTER_ERROR);
    EXPECT_EQ(nppiCopy_8u_C3R(a.p, a.step, b.p, b.step, NppiSize{0, h}), NPP_SIZE_ERROR);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
}

}  // namespace
