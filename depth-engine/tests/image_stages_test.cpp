// Grey conversion, pyramid, upsampling and transposes against naive host oracles.
#include <gtest/gtest.h>

#include <algorithm>

#include "Modules/Utils/colorConversion.h"
#include "Modules/Utils/pyramid.h"
#include "Modules/Utils/transpose.h"
#include "depth_test_support.h"

namespace {

uint8_t grayOracle(uchar4 p)
{
    // Rounded luma with weights 0.299, 0.587 and 0.114 on z, y and x; the 0.5 turns truncation
    // into rounding.
    return static_cast<uint8_t>(0.299f * p.z + 0.587f * p.y + 0.114f * p.x + 0.5f);
}

HostImage<uint8_t> grayOracle(const HostImage<uchar4>& rgba)
{
    HostImage<uint8_t> g(rgba.width, rgba.height);
    for (size_t i = 0; i < g.data.size(); ++i) g.data[i] = grayOracle(rgba.data[i]);
    return g;
}

// Mirror about the edge pixel, applied until the index lies inside.
int mirror(int i, int size)
{
    // Reflects without repeating the edge, so -1 maps to 1 and size maps to size − 2; the loop
    // reflects again when one reflection overshoots on tiny images. A one-pixel line pins every
    // index to 0, since reflecting about 0 would alternate between -1 and 1 forever.
    const int last = size - 1;
    while (i < 0 || i > last) i = i < 0 ? (last == 0 ? 0 : -i) : (last == 0 ? 0 : 2 * last - i);
    return i;
}

HostImage<uint8_t> pyramidOracle(const HostImage<uint8_t>& src, uint32_t dstWidth,
                                 uint32_t dstHeight)
{
    const int w = src.width, h = src.height;
    HostImage<uint8_t> dst(dstWidth, dstHeight);
    // Binomial taps 1, 4, 6, 4, 1 over 16. Results are compared byte for byte, so the order of the
    // float sums here, down each column first and then across, is part of the oracle.
    const float k[5] = {0.0625f, 0.25f, 0.375f, 0.25f, 0.0625f};
    for (int y = 0; y < int(dstHeight); ++y)
        for (int x = 0; x < int(dstWidth); ++x) {
            float col[5];
            for (int i = 0; i < 5; ++i) {
                // Output x centres on source column 2x, halving the resolution; the five taps span
                // 2x − 2 to 2x + 2.
                const int sx = mirror(2 * x - 2 + i, w);
                float v = 0.0f;
                for (int j = 0; j < 5; ++j) v = v + k[j] * src.at(sx, mirror(2 * y - 2 + j, h));
                col[i] = v;
            }
            float s = 0.0f;
            for (int i = 0; i < 5; ++i) s = s + k[i] * col[i];
            // Adds 0.5 and clamps to 255 before the cast truncates, giving round to nearest.
            s = s + 0.5f;
            dst.at(x, y) = static_cast<uint8_t>(std::min(s, 255.0f));
        }
    return dst;
}

template <typename T>
HostImage<T> transposeOracle(const HostImage<T>& in)
{
    HostImage<T> out(in.height, in.width);
    for (uint32_t y = 0; y < in.height; ++y)
        for (uint32_t x = 0; x < in.width; ++x) out.at(y, x) = in.at(x, y);
    return out;
}

// Compares all four bytes, alpha included, for the RGBA transpose checks.
bool operator==(uchar4 a, uchar4 b) { return a.x == b.x && a.y == b.y && a.z == b.z && a.w == b.w; }

HostImage<uchar4> randomRgba(uint32_t width, uint32_t height, uint32_t seed)
{
    std::mt19937 gen(seed);
    HostImage<uchar4> img(width, height);
    for (uchar4& p : img.data) {
        const uint32_t v = gen();
        // One 32-bit draw per pixel, split low byte first into x, y, z and w.
        p = make_uchar4(v & 0xff, (v >> 8) & 0xff, (v >> 16) & 0xff, v >> 24);
    }
    return img;
}

class ImageStages : public ::testing::Test {
protected:
    // Fails at once if an earlier test left a pending CUDA error, so later failures are not
    // misattributed.
    void SetUp() override { ASSERT_EQ(cudaGetLastError(), cudaSuccess); }
    CurrentContext context_;
};

TEST_F(ImageStages, GrayConversionOfPrimariesAndRandomPixels)
{
    DepthContext depth(37, 13);
    ASSERT_EQ(depth.status(), 0u);
    const StereoDispGpu& c = depth.ctx();
    const HostImage<uchar4> left = randomRgba(37, 13, 1);
    HostImage<uchar4> right = randomRgba(37, 13, 2);
    // Byte order blue, green, red, alpha: the alpha byte is never read.
    right.at(0, 0) = make_uchar4(255, 0, 0, 9);
    right.at(1, 0) = make_uchar4(0, 0, 255, 200);
    right.at(2, 0) = make_uchar4(0, 255, 0, 0);
    right.at(3, 0) = make_uchar4(255, 255, 255, 255);
    upload(left, c.d_pImageLeftRgba, c._widthRgbaPitchBytes);
    upload(right, c.d_pImageRightRgba, c._widthRgbaPitchBytes);

    // Zero width and height select the context's full size.
    convertColorToGray(c, 0, 0);
    const HostImage<uint8_t> gl = download<uint8_t>(c.d_pImageLeft, c.leftImageLvlPitch[0], 37, 13);
    const HostImage<uint8_t> gr =
        download<uint8_t>(c.d_pImageRight, c.rightImageLvlPitch[0], 37, 13);
    EXPECT_EQ(gl.data, grayOracle(left).data);
    EXPECT_EQ(gr.data, grayOracle(right).data);
    // Blue only: 0.114·255 + 0.5 = 29.57 truncates to 29; red alone gives 0.299·255 → 76, green
    // alone 0.587·255 → 150.
    EXPECT_EQ(gr.at(0, 0), 29);
    EXPECT_EQ(gr.at(1, 0), 76);
    EXPECT_EQ(gr.at(2, 0), 150);
    EXPECT_EQ(gr.at(3, 0), 255);

    // The texture form, with a zero height selecting the full size too.
    cudaMemset2D(c.d_pImageLeft, c.leftImageLvlPitch[0], 0, 37, 13);
    cudaMemset2D(c.d_pImageRight, c.rightImageLvlPitch[0], 0, 37, 13);
    convertColorToGrayTexture(c, 37, 0);
    EXPECT_EQ(download<uint8_t>(c.d_pImageLeft, c.leftImageLvlPitch[0], 37, 13).data, gl.data);
    EXPECT_EQ(download<uint8_t>(c.d_pImageRight, c.rightImageLvlPitch[0], 37, 13).data, gr.data);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
}

TEST_F(ImageStages, GrayConversionOfPartOfTheImage)
{
    DepthContext depth(37, 13);
    ASSERT_EQ(depth.status(), 0u);
    const StereoDispGpu& c = depth.ctx();
    const HostImage<uchar4> left = randomRgba(37, 13, 3);
    upload(left, c.d_pImageLeftRgba, c._widthRgbaPitchBytes);
    upload(left, c.d_pImageRightRgba, c._widthRgbaPitchBytes);
    for (auto convert : {convertColorToGray, convertColorToGrayTexture}) {
        // Prefilled with 7 so columns the conversion must not touch stay recognisable.
        cudaMemset2D(c.d_pImageLeft, c.leftImageLvlPitch[0], 7, 37, 13);
        // A size larger than the context's is limited to it.
        convert(c, 10, 500);
        const HostImage<uint8_t> g =
            download<uint8_t>(c.d_pImageLeft, c.leftImageLvlPitch[0], 37, 13);
        for (uint32_t y = 0; y < 13; ++y)
            for (uint32_t x = 0; x < 37; ++x)
                ASSERT_EQ(g.at(x, y), x < 10 ? grayOracle(left.at(x, y)) : 7) << x << "," << y;
    }
}

// Levels 1 to 3 of both pyramids, read back from the context.
std::vector<HostImage<uint8_t>> readPyramid(const StereoDispGpu& c, bool right)
{
    // Both pyramids are read with the left pitches and the context's level sizes.
    std::vector<HostImage<uint8_t>> levels;
    for (int l = 1; l < 4; ++l)
        levels.push_back(download<uint8_t>(right ? c.rightImageLvlPtr[l] : c.leftImageLvlPtr[l],
                                           c.leftImageLvlPitch[l], c.widthLvl[l], c.heightLvl[l]));
    return levels;
}

void clearPyramidLevels(const StereoDispGpu& c)
{
    for (int l = 1; l < 4; ++l) {
        cudaMemset2D(c.leftImageLvlPtr[l], c.leftImageLvlPitch[l], 0, c.widthLvl[l],
                     c.heightLvl[l]);
        cudaMemset2D(c.rightImageLvlPtr[l], c.rightImageLvlPitch[l], 0, c.widthLvl[l],
                     c.heightLvl[l]);
    }
}

struct PyramidCase {
    uint32_t width, height;
};

class Pyramid : public ImageStages, public ::testing::WithParamInterface<PyramidCase> {};

// A random left image and a constant right image, reduced by both forms.
TEST_P(Pyramid, MatchesTheOracleInBothForms)
{
    const PyramidCase pc = GetParam();
    DepthContext depth(pc.width, pc.height);
    ASSERT_EQ(depth.status(), 0u);
    const StereoDispGpu& c = depth.ctx();
    const HostImage<uint8_t> left = randomImage<uint8_t>(pc.width, pc.height, 11, 0, 255);
    // A constant right image must stay 77 at every level: the taps sum to 1, so 77 + 0.5 truncates
    // back to 77.
    const HostImage<uint8_t> right(pc.width, pc.height, 77);
    upload(left, c.d_pImageLeft, c.leftImageLvlPitch[0]);
    upload(right, c.d_pImageRight, c.rightImageLvlPitch[0]);

    std::vector<HostImage<uint8_t>> expected;
    HostImage<uint8_t> level = left;
    // Each expected level is reduced from the previous expected level, not from the source, at the
    // sizes the context allocated.
    for (int l = 1; l < 4; ++l) {
        level = pyramidOracle(level, c.widthLvl[l], c.heightLvl[l]);
        expected.push_back(level);
    }

    clearPyramidLevels(c);
    buildImagePyramid(c);
    const auto single = readPyramid(c, false);
    const auto singleRight = readPyramid(c, true);
    clearPyramidLevels(c);
    buildImagePyramidPair(c);
    const auto pair = readPyramid(c, false);
    const auto pairRight = readPyramid(c, true);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);

    // Index l holds pyramid level l + 1.
    for (int l = 0; l < 3; ++l) {
        SCOPED_TRACE(l + 1);
        EXPECT_EQ(single[l].data, expected[l].data);
        EXPECT_EQ(pair[l].data, expected[l].data);
        const std::vector<uint8_t> constant(expected[l].data.size(), 77);
        EXPECT_EQ(singleRight[l].data, constant);
        EXPECT_EQ(pairRight[l].data, constant);
    }
}

// Sizes cover a wide odd width, exact halvings, odd heights and the tiny 3 by 2 and 1 by 1 cases,
// where mirroring folds more than once or pins every index to 0.
INSTANTIATE_TEST_SUITE_P(Sizes, Pyramid,
                         ::testing::Values(PyramidCase{1281, 45}, PyramidCase{64, 32},
                                           PyramidCase{300, 17}, PyramidCase{3, 2},
                                           PyramidCase{1, 1}),
                         [](const auto& info) {
                             return std::to_string(info.param.width) + "x" +
                                    std::to_string(info.param.height);
                         });

TEST_F(ImageStages, OddWidthLastColumnMirrorsTheSource)
{
    // Level 1 of 1281 columns is 641 wide; its last column averages source columns 1278, 1279,
    // 1280, 1279 and 1278.
    DepthContext depth(1281, 8);
    ASSERT_EQ(depth.status(), 0u);
    const StereoDispGpu& c = depth.ctx();
    HostImage<uint8_t> src(1281, 8, 0);
    // Every row is identical, so the vertical taps leave these columns unchanged and only the
    // horizontal mirror matters.
    for (uint32_t y = 0; y < 8; ++y) {
        src.at(1278, y) = 16;
        src.at(1279, y) = 32;
        src.at(1280, y) = 64;
    }
    upload(src, c.d_pImageLeft, c.leftImageLvlPitch[0]);
    buildImagePyramid(c);
    const HostImage<uint8_t> l1 = readPyramid(c, false)[0];
    ASSERT_EQ(l1.width, 641u);
    // (16 + 4 * 32 + 6 * 64 + 4 * 32 + 16) / 16 = 42.
    EXPECT_EQ(l1.at(640, 2), 42);
}

TEST_F(ImageStages, DownsampleImageMatchesTheOracle)
{
    const HostImage<uint8_t> src = randomImage<uint8_t>(40, 21, 5, 0, 255);
    // 21 rows halve to 11, rounding up like the 641 columns of 1281.
    DevicePlane<uint8_t> high(40, 21), low(20, 11);
    high.upload(src);
    downsampleImage(high.get(), low.get(), 40, 21, 20, 11, high.pitchBytes(), low.pitchBytes());
    EXPECT_EQ(low.download().data, pyramidOracle(src, 20, 11).data);
}

TEST_F(ImageStages, UpsampleDisparityPicksTheNearestLowTexel)
{
    const HostImage<float> lowImage = randomImage<float>(160, 90, 7, -40.0f, 40.0f);
    DevicePlane<float> low(160, 90), high(320, 180);
    low.upload(lowImage);
    // 16.16 fixed-point ratios of low to high size, plus one: (160·65536)/320 + 1 = 32769, so x =
    // 319 maps to (319·32769) >> 16 = 159, the last low column.
    const uint32_t rx = (160u << 16) / 320 + 1, ry = (90u << 16) / 180 + 1;
    // The doubled form multiplies each value by 2, as for a disparity taken up one pyramid level.
    for (bool doubled : {true, false}) {
        upsampleDisparity(low.get(), high.get(), 160, 90, 320, 180, low.pitchBytes(),
                          high.pitchBytes(), doubled);
        const HostImage<float> out = high.download();
        const float scale = doubled ? 2.0f : 1.0f;
        EXPECT_EQ(out.at(319, 179), scale * lowImage.at(159, 89));
        for (uint32_t y = 0; y < 180; ++y)
            for (uint32_t x = 0; x < 320; ++x)
                ASSERT_EQ(out.at(x, y), scale * lowImage.at((x * rx) >> 16, (y * ry) >> 16));
    }
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
}

// Occlusion marks of a coarser level stay marks when the map is enlarged with doubling: a
// doubled mark (100000) would read as neither a disparity nor a mark. Values just below the
// occlusion test are disparities and doubled.
TEST_F(ImageStages, UpsampleDisparityKeepsMarks)
{
    // Each low texel spreads over a 2 by 2 block of the 8 by 4 result.
    HostImage<float> lowImage(4, 2);
    const float values[8] = {3.25f, 50000.0f, -9.5f, 24999.0f, 25000.0f, 0.0f, -9999.0f, 60000.0f};
    std::copy(values, values + 8, lowImage.data.begin());
    DevicePlane<float> low(4, 2), high(8, 4);
    low.upload(lowImage);
    upsampleDisparity(low.get(), high.get(), 4, 2, 8, 4, low.pitchBytes(), high.pitchBytes(), true);
    const HostImage<float> out = high.download();
    // 24999 doubles to 49998 and -9999 to -19998, while 25000 and above pass through unchanged.
    const float expected[8] = {6.5f,     50000.0f, -19.0f,    49998.0f,
                               25000.0f, 0.0f,     -19998.0f, 60000.0f};
    for (uint32_t y = 0; y < 4; ++y)
        for (uint32_t x = 0; x < 8; ++x)
            ASSERT_EQ(out.at(x, y), expected[(y / 2) * 4 + x / 2]) << x << "," << y;
}

struct Size2D {
    uint32_t width, height;
};

class Transpose : public ImageStages, public ::testing::WithParamInterface<Size2D> {};

TEST_P(Transpose, FloatAndRgbaPlanes)
{
    const auto [w, h] = GetParam();
    const HostImage<float> in = randomImage<float>(w, h, 21, -1.0f, 1.0f);
    DevicePlane<float> src(w, h), dst(h, w);
    src.upload(in);
    // The region is given as the source width and height.
    transposeFloat(src.get(), src.pitchBytes(), dst.get(), dst.pitchBytes(),
                   NppiSize{int(w), int(h)});
    EXPECT_EQ(dst.download().data, transposeOracle(in).data);

    const HostImage<uchar4> rgba = randomRgba(w, h, 22);
    DevicePlane<uchar4> rsrc(w, h), rdst(h, w);
    rsrc.upload(rgba);
    transposeRgba(rsrc.get(), rsrc.pitchBytes(), rdst.get(), rdst.pitchBytes(),
                  NppiSize{int(w), int(h)});
    const HostImage<uchar4> out = rdst.download();
    const HostImage<uchar4> expected = transposeOracle(rgba);
    for (size_t i = 0; i < out.data.size(); ++i) ASSERT_TRUE(out.data[i] == expected.data[i]) << i;
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
}

// Three stacked planes; the add-back form adds onto what the destination holds.
TEST_P(Transpose, PlaneStacksAndAddBack)
{
    const auto [w, h] = GetParam();
    constexpr uint32_t kPlanes = 3;
    const HostImage<float> in = randomImage<float>(w, h * kPlanes, 23, -8.0f, 8.0f);
    DevicePlane<float> src(w, h * kPlanes), dst(h, w * kPlanes);
    src.upload(in);
    // Byte offsets between stacked planes: h source rows, or w destination rows, of the respective
    // pitch.
    const uint32_t srcStride = src.pitchBytes() * h, dstStride = dst.pitchBytes() * w;
    const NppiSize roi{int(w), int(h)};

    // Plane k is transposed on its own: destination rows from k·w onward hold its columns.
    HostImage<float> expected(h, w * kPlanes);
    for (uint32_t k = 0; k < kPlanes; ++k)
        for (uint32_t y = 0; y < h; ++y)
            for (uint32_t x = 0; x < w; ++x) expected.at(y, k * w + x) = in.at(x, k * h + y);

    transposePlanes(src.get(), src.pitchBytes(), dst.get(), dst.pitchBytes(), kPlanes, srcStride,
                    dstStride, roi);
    EXPECT_EQ(dst.download().data, expected.data);

    // Zeroed first, so one add-back leaves exactly the transpose.
    dst.upload(HostImage<float>(h, w * kPlanes, 0.0f));
    transposePlanesBack(src.get(), src.pitchBytes(), dst.get(), dst.pitchBytes(), kPlanes,
                        srcStride, dstStride, roi);
    EXPECT_EQ(dst.download().data, expected.data);
    transposePlanesBack(src.get(), src.pitchBytes(), dst.get(), dst.pitchBytes(), kPlanes,
                        srcStride, dstStride, roi);
    // A second add-back doubles every value; v + v is exact in float, so equality still holds.
    HostImage<float> twice = expected;
    for (float& v : twice.data) v = v + v;
    EXPECT_EQ(dst.download().data, twice.data);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
}

// One pixel, one row, an odd size taller than wide, and a wide odd case.
INSTANTIATE_TEST_SUITE_P(Sizes, Transpose,
                         ::testing::Values(Size2D{1, 1}, Size2D{33, 1}, Size2D{31, 65},
                                           Size2D{100, 37}),
                         [](const auto& info) {
                             return std::to_string(info.param.width) + "x" +
                                    std::to_string(info.param.height);
                         });

}  // namespace
