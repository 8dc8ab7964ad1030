// Cross-based arms of colour images and of disparity maps against naive walks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "Modules/Filter/colorRefinement.h"
#include "Modules/Filter/kq_cbaArms.h"
#include "depth_test_support.h"
#include "kq_depthcommon.h"

namespace {

// The width 70 is more than twice the 32-pixel arm the edge test expects, so middle pixels reach
// the full limit.
constexpr uint32_t kWidth = 70, kHeight = 21;

// Euclidean distance over the first three channels only; the fourth channel never affects
// similarity.
float colourDistance(uchar4 a, uchar4 b)
{
    const int d0 = a.x - b.x, d1 = a.y - b.y, d2 = a.z - b.z;
    return std::sqrt(float(d0 * d0 + d1 * d1 + d2 * d2));
}

// The arm set of position i of a line of `length` pixels: walks while similar(i, i +- k).
uint32_t armSetOracle(int i, int length, int limit, const std::function<bool(int, int)>& similar,
                      int minArm = 0)
{
    // Each arm grows one step at a time while the next pixel is similar to the anchor i, not to
    // the previous step. It is capped by limit and by the distance to the line's end. With i = 2
    // and limit 4, the negative arm can reach at most 2.
    int negative = 0, positive = 0;
    while (negative < std::min(limit, i) && similar(i, i - negative - 1)) ++negative;
    while (positive < std::min(limit, length - 1 - i) && similar(i, i + positive + 1)) ++positive;
    // minArm lengthens arms up to minArm even past dissimilar pixels, but never past the line end.
    // For example, i = 1 with minArm 3 gives a negative arm of 1.
    negative = std::max(negative, std::min(minArm, i));
    positive = std::max(positive, std::min(minArm, length - 1 - i));
    // The tests below read the positive arm from the low byte of a set and the negative arm from
    // the next byte.
    return cbaArmSet(negative, positive);
}

struct ArmMaps {
    HostImage<uint32_t> rows;     // [y][x]
    // Stored transposed, h wide and w tall, matching how columnArms downloads the column map.
    HostImage<uint32_t> columns;  // [x][y]
};

// Arm sets of a colour image (row map and transposed column map), in the low 16 bits.
ArmMaps colourArmsOracle(const HostImage<uchar4>& img, int threshold, int rowSize, int colSize,
                         int rowMinArm = 0, int colMinArm = 0)
{
    const int w = img.width, h = img.height;
    ArmMaps m{HostImage<uint32_t>(w, h), HostImage<uint32_t>(h, w)};
    // Sizes are clamped to [1, kCbaMaxSize] and then reduced by one. A size of 0 or -4 therefore
    // gives limit 0, meaning no arms, as the last oracle case checks.
    const int rowLimit = std::clamp(rowSize, 1, kCbaMaxSize) - 1;
    const int colLimit = std::clamp(colSize, 1, kCbaMaxSize) - 1;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            m.rows.at(x, y) = armSetOracle(
                x, w, rowLimit,
                [&](int a, int b) {
                    // Strictly below the threshold: a distance equal to it ends the walk.
                    return colourDistance(img.at(a, y), img.at(b, y)) < threshold;
                },
                rowMinArm);
            m.columns.at(y, x) = armSetOracle(
                y, h, colLimit,
                [&](int a, int b) {
                    return colourDistance(img.at(x, a), img.at(x, b)) < threshold;
                },
                colMinArm);
        }
    return m;
}

// Packs two arm-set maps pixel by pixel with cbaArmWord, first map first. Single-image builds
// expect the same set in both halves.
HostImage<uint32_t> bothHalves(const HostImage<uint32_t>& first, const HostImage<uint32_t>& second)
{
    HostImage<uint32_t> out(first.width, first.height);
    for (size_t i = 0; i < out.data.size(); ++i)
        out.data[i] = cbaArmWord(first.data[i], second.data[i]);
    return out;
}

// Random colours from a small palette, so that runs of similar colours occur.
HostImage<uchar4> paletteImage(uint32_t w, uint32_t h, uint32_t seed)
{
    const HostImage<int> index = randomImage<int>(w, h, seed, 0, 3);
    const uchar4 palette[4] = {
        {10, 20, 30, 0}, {14, 22, 33, 255}, {200, 20, 30, 0}, {12, 90, 31, 9}};
    HostImage<uchar4> img(w, h);
    for (size_t i = 0; i < img.data.size(); ++i) {
        // Long runs: a pixel repeats its left neighbour's colour most of the time.
        const bool repeat = i % w != 0 && (index.data[i] != 3);
        // The position term i * 7 spreads equal indices over different palette entries.
        img.data[i] = repeat ? img.data[i - 1] : palette[(i * 7 + index.data[i]) % 4];
    }
    return img;
}

class CbaArms : public ::testing::Test {
protected:
    CurrentContext context_;
    DepthContext depth_{kWidth, kHeight};
    // A mutable view of the context, so tests can reach its device planes and read the sizes a
    // build records.
    StereoDispGpu& c() { return *static_cast<StereoDispGpu*>(depth_.handle()); }
    void uploadLeft(const HostImage<uchar4>& img)
    {
        upload(img, c().d_pImageLeftRgba, c()._widthRgbaPitchBytes);
    }
    void uploadRight(const HostImage<uchar4>& img)
    {
        upload(img, c().d_pImageRightRgba, c()._widthRgbaPitchBytes);
    }
    HostImage<uint32_t> rowArms()
    {
        return download<uint32_t>(c().d_pImageCbaArmRow, c()._widthCbaArmRowPitchBytes, kWidth,
                                  kHeight);
    }
    HostImage<uint32_t> columnArms()
    {
        // The column map is downloaded kHeight wide and kWidth tall, its transposed layout.
        return download<uint32_t>(c().d_pImageCbaArmCol, c()._widthCbaArmColPitchBytes, kHeight,
                                  kWidth);
    }
    void build(int threshold, int rowSize, int colSize, uint8_t hMin = 0, uint8_t vMin = 0,
               bool minSize = false)
    {
        // A null second image and a second pitch of 0 give a single-image build.
        buildCbaArms(c(), c().d_pImageLeftRgba, nullptr, kWidth, kHeight, c()._widthRgbaPitchBytes,
                     0, threshold, rowSize, colSize, hMin, vMin, minSize);
        ASSERT_EQ(cudaGetLastError(), cudaSuccess);
    }
};

TEST_F(CbaArms, UniformImageReachesTheLimitInsideAndTheEdgeOutside)
{
    ASSERT_EQ(depth_.status(), 0u);
    uploadLeft(HostImage<uchar4>(kWidth, kHeight, uchar4{40, 50, 60, 7}));
    build(16, 5, 7);
    const HostImage<uint32_t> rows = rowArms(), cols = columnArms();
    for (int y = 0; y < int(kHeight); ++y)
        for (int x = 0; x < int(kWidth); ++x) {
            // Every neighbour of a uniform image is similar, so arms reach size - 1 = 4 inside and
            // stop at the edges near them. At x = 2 the left arm is 2.
            const uint32_t row = cbaArmSet(std::min(4, x), std::min(4, int(kWidth) - 1 - x));
            const uint32_t col = cbaArmSet(std::min(6, y), std::min(6, int(kHeight) - 1 - y));
            // A single-image build stores the same set in both halves.
            ASSERT_EQ(rows.at(x, y), cbaArmWord(row, row)) << x << "," << y;
            ASSERT_EQ(cols.at(y, x), cbaArmWord(col, col)) << x << "," << y;
        }
    // The build records the sizes it was given.
    EXPECT_EQ(c()._horizontalCbaSize, 5u);
    EXPECT_EQ(c()._verticalCbaSize, 7u);
}

TEST_F(CbaArms, EdgeStopsArmsWhateverTheThresholdAndSizesAreLimitedToTheTile)
{
    ASSERT_EQ(depth_.status(), 0u);
    // A threshold above every distance (the border colour included) and a size past the tile.
    uploadLeft(HostImage<uchar4>(kWidth, kHeight, uchar4{0, 0, 0, 0}));
    build(100000, 60, 60);
    const HostImage<uint32_t> rows = rowArms();
    // The row size of 60 is clamped, leaving 32-pixel arms except near the edges.
    for (int x = 0; x < int(kWidth); ++x)
        ASSERT_EQ(rows.at(x, 3) & 0xffffu,
                  cbaArmSet(std::min(32, x), std::min(32, int(kWidth) - 1 - x)))
            << x;
    EXPECT_EQ(c()._horizontalCbaSize, uint32_t(kCbaMaxSize));
}

TEST_F(CbaArms, OnePixelStripeHasNoHorizontalArms)
{
    ASSERT_EQ(depth_.status(), 0u);
    HostImage<uchar4> img(kWidth, kHeight, uchar4{40, 50, 60, 0});
    // Column 33 lies at distance 160 from the rest, far above the threshold of 16.
    for (uint32_t y = 0; y < kHeight; ++y) img.at(33, y) = uchar4{200, 50, 60, 0};
    uploadLeft(img);
    build(16, 9, 9);
    const HostImage<uint32_t> rows = rowArms(), cols = columnArms();
    for (uint32_t y = 0; y < kHeight; ++y) {
        // Both neighbours of a stripe pixel differ, so the whole word, both halves included, is
        // zero.
        EXPECT_EQ(rows.at(33, y), 0u) << y;
        EXPECT_EQ(rows.at(32, y) & 0xffu, 0u);       // right arm of the left neighbour
        EXPECT_EQ(rows.at(34, y) >> 8 & 0xffu, 0u);  // left arm of the right neighbour
        // The stripe is uniform down its column like column 10, so its column arms match.
        EXPECT_EQ(cols.at(y, 33), cols.at(y, 10));   // the stripe is uniform vertically
    }
}

struct ArmCase {
    int threshold, rowSize, colSize;
    uint8_t hMin, vMin;
    bool minSize;
};

class CbaArmsOracle : public CbaArms, public ::testing::WithParamInterface<ArmCase> {};

TEST_P(CbaArmsOracle, MatchesNaiveWalks)
{
    ASSERT_EQ(depth_.status(), 0u);
    const ArmCase k = GetParam();
    const HostImage<uchar4> img = paletteImage(kWidth, kHeight, 11);
    uploadLeft(img);
    build(k.threshold, k.rowSize, k.colSize, k.hMin, k.vMin, k.minSize);
    // With minSize set, the oracle expects hMin and vMin to have no effect. Without it, they act
    // as minimum arm lengths.
    const ArmMaps e = colourArmsOracle(img, k.threshold, k.rowSize, k.colSize,
                                       k.minSize ? 0 : k.hMin, k.minSize ? 0 : k.vMin);
    EXPECT_EQ(rowArms().data, bothHalves(e.rows, e.rows).data);
    EXPECT_EQ(columnArms().data, bothHalves(e.columns, e.columns).data);
}

// The cases cover a plain build, a row size of 40 clamped to the limit, minimum arms with and
// without minSize, and zero and negative sizes.
INSTANTIATE_TEST_SUITE_P(Cases, CbaArmsOracle,
                         ::testing::Values(ArmCase{16, 5, 5, 0, 0, false},
                                           ArmCase{30, 40, 12, 0, 0, false},
                                           ArmCase{6, 9, 9, 3, 2, false},
                                           ArmCase{6, 9, 9, 3, 2, true},
                                           ArmCase{16, 0, -4, 0, 0, false}));

// A neighbour whose colour distance equals the threshold ends the walk (the distance must lie
// below it); one just inside it does not. Each threshold's odd pixels sit on a uniform image at
// whole-numbered distances (3-4-5, 2-3-6-7, 1-4-8-9 and one channel alone), so the distances
// compare exactly; rows and columns alike.
TEST_F(CbaArms, NeighbourExactlyAtTheThresholdEndsTheArm)
{
    ASSERT_EQ(depth_.status(), 0u);
    struct Offset {
        int d0, d1, d2;
        bool similar;  // distance below the threshold
    };
    const struct {
        int threshold;
        Offset offsets[4];
    } cases[] = {
        {5, {{3, 4, 0, false}, {-4, 0, 3, false}, {2, 4, 1, true}, {0, -4, 2, true}}},
        {7, {{2, 3, 6, false}, {-6, -3, 2, false}, {2, 3, 5, true}, {6, 0, 3, true}}},
        {9, {{1, 4, 8, false}, {-8, 1, -4, false}, {1, 4, 7, true}, {0, 8, 4, true}}},
        {16, {{0, 0, 16, false}, {-16, 0, 0, false}, {0, 0, 15, true}, {0, -15, 5, true}}},
    };
    // Base 100 keeps offsets of plus or minus 16 inside the uint8 range.
    const uchar4 base{100, 100, 100, 0};
    constexpr int kRowSize = 9, kColSize = 7;
    for (const auto& k : cases) {
        SCOPED_TRACE(testing::Message() << "threshold " << k.threshold);
        HostImage<uchar4> img(kWidth, kHeight, base);
        // Odd pixels far apart: (8 + 16 i, 5 + 10 j).
        const auto at = [](int i) {
            // The four odd pixels land at x = 8, 24, 40 and 56 on row 5. They are 16 apart,
            // farther than an 8-pixel arm.
            return std::pair<int, int>{8 + 16 * (i % 4), 5 + 10 * (i / 4)};
        };
        for (int i = 0; i < 4; ++i) {
            const Offset& o = k.offsets[i];
            const auto [x, y] = at(i);
            img.at(x, y) =
                uchar4{uint8_t(base.x + o.d0), uint8_t(base.y + o.d1), uint8_t(base.z + o.d2), 0};
        }
        uploadLeft(img);
        build(k.threshold, kRowSize, kColSize);
        const HostImage<uint32_t> rows = rowArms(), cols = columnArms();
        for (int i = 0; i < 4; ++i) {
            const auto [x, y] = at(i);
            const bool similar = k.offsets[i].similar;
            // The walks of the pixels beside the odd one reach it first.
            const uint32_t leftOf = rows.at(x - 1, y) & 0xffu,
                           rightOf = rows.at(x + 1, y) >> 8 & 0xffu;
            // above is the downward arm of the pixel above; below is the upward arm of the pixel
            // below.
            const uint32_t above = cols.at(y - 1, x) & 0xffu,
                           below = cols.at(y + 1, x) >> 8 & 0xffu;
            // Past a similar odd pixel the image is uniform again, so the walk reaches the limit
            // kRowSize - 1 = 8. A dissimilar one stops it at 0.
            EXPECT_EQ(leftOf, similar ? uint32_t(kRowSize - 1) : 0u) << "pixel " << i;
            EXPECT_EQ(rightOf, similar ? uint32_t(kRowSize - 1) : 0u) << "pixel " << i;
            // For y = 5, the pixel above at row 4 can extend min(6, 21 - 1 - 4) = 6, which matches
            // min(6, kHeight - y).
            EXPECT_EQ(above, similar ? std::min(uint32_t(kColSize - 1), uint32_t(kHeight - y)) : 0u)
                << "pixel " << i;
            // The pixel below at row 6 can extend upward min(6, 6) = 6, equal to y + 1.
            EXPECT_EQ(below, similar ? std::min(uint32_t(kColSize - 1), uint32_t(y + 1)) : 0u)
                << "pixel " << i;
        }
        // The whole maps are also compared with the oracle, not just the pixels beside the odd
        // ones.
        const ArmMaps e = colourArmsOracle(img, k.threshold, kRowSize, kColSize);
        EXPECT_EQ(rows.data, bothHalves(e.rows, e.rows).data);
        EXPECT_EQ(cols.data, bothHalves(e.columns, e.columns).data);
    }
}

TEST_F(CbaArms, StereoArmsHoldTheLeftSetHighAndTheRightSetLow)
{
    ASSERT_EQ(depth_.status(), 0u);
    const HostImage<uchar4> left = paletteImage(kWidth, kHeight, 21);
    const HostImage<uchar4> right = paletteImage(kWidth, kHeight, 22);
    uploadLeft(left);
    uploadRight(right);
    // Each image gets its own oracle with threshold 20, row size 7 and column size 6, the values
    // passed to the stereo build.
    const ArmMaps l = colourArmsOracle(left, 20, 7, 6), r = colourArmsOracle(right, 20, 7, 6);

    // Explicit images, then the context's pair through null pointers.
    for (bool explicitImages : {true, false}) {
        // The row map is cleared before each pass, so the second pass must rewrite it to match.
        cudaMemset2D(c().d_pImageCbaArmRow, c()._widthCbaArmRowPitchBytes, 0, kWidth * 4, kHeight);
        // Null images with zero sizes make the build use the context's own left and right images.
        buildCbaArmsStereo(c(), 20, 7, 6, explicitImages ? c().d_pImageLeftRgba : nullptr,
                           explicitImages ? c().d_pImageRightRgba : nullptr,
                           explicitImages ? kWidth : 0, explicitImages ? kHeight : 0,
                           c()._widthRgbaPitchBytes, c()._widthRgbaPitchBytes, false, 0, 0);
        ASSERT_EQ(cudaGetLastError(), cudaSuccess);
        // The left image's sets are passed as the first argument of cbaArmWord and the right
        // image's as the second.
        EXPECT_EQ(rowArms().data, bothHalves(l.rows, r.rows).data);
        EXPECT_EQ(columnArms().data, bothHalves(l.columns, r.columns).data);
        EXPECT_EQ(c()._horizontalCbaSize, 7u);
        EXPECT_EQ(c()._verticalCbaSize, 6u);
    }
}

// With launches queued and the work of independent streams run in orders other than issue
// order, the merges still read both streams' finished sets and the streams the images' inputs.
TEST_F(CbaArms, StereoArmsMergeBothStreamsWhateverTheirOrder)
{
    namespace control = kqgpu::control;
    ASSERT_EQ(depth_.status(), 0u);
    const HostImage<uchar4> left = paletteImage(kWidth, kHeight, 31);
    const HostImage<uchar4> right = paletteImage(kWidth, kHeight, 32);
    const ArmMaps l = colourArmsOracle(left, 20, 7, 6), r = colourArmsOracle(right, 20, 7, 6);
    const struct {
        const char* name;
        control::QueueOrder order;
        unsigned long long seed;
    } orders[] = {{"issue order", control::QueueOrder::IssueOrder, 0},
                  {"newest first", control::QueueOrder::NewestFirst, 0},
                  {"seed 1", control::QueueOrder::Seeded, 1},
                  {"seed 2", control::QueueOrder::Seeded, 2},
                  {"seed 3", control::QueueOrder::Seeded, 3},
                  {"seed 4", control::QueueOrder::Seeded, 4}};
    for (const auto& o : orders) {
        SCOPED_TRACE(o.name);
        std::vector<std::string> faults;
        HostImage<uint32_t> rows, columns;
        {
            // Launches inside this scope are queued and run in the order chosen by setQueueOrder.
            // Each seed gives a different order.
            const QueuedScope queued;
            control::setQueueOrder(o.order, o.seed);
            uploadLeft(left);
            uploadRight(right);
            // Both maps are cleared inside the queue, so a merge that ran before its inputs
            // finished would show zeros.
            cudaMemset2D(c().d_pImageCbaArmRow, c()._widthCbaArmRowPitchBytes, 0, kWidth * 4,
                         kHeight);
            cudaMemset2D(c().d_pImageCbaArmCol, c()._widthCbaArmColPitchBytes, 0, kHeight * 4,
                         kWidth);
            buildCbaArmsStereo(c(), 20, 7, 6, nullptr, nullptr, 0, 0, 0, 0, false, 0, 0);
            // Downloads happen inside the scope and must see the queued work completed.
            rows = rowArms();
            columns = columnArms();
            EXPECT_EQ(cudaGetLastError(), cudaSuccess);
            // Faults the queue control found are collected before the order is set to NewestFirst
            // and the scope is left.
            faults = control::takeFaults();
            control::setQueueOrder(control::QueueOrder::NewestFirst);
        }
        // Each fault is reported as its own failure, after the scope has closed.
        for (const std::string& fault : faults) ADD_FAILURE() << fault;
        EXPECT_EQ(rows.data, bothHalves(l.rows, r.rows).data);
        EXPECT_EQ(columns.data, bothHalves(l.columns, r.columns).data);
    }
}

TEST_F(CbaArms, OcclusionCheckArmsFollowTheDisparityAndStopAtOccludedPixels)
{
    ASSERT_EQ(depth_.status(), 0u);
    HostImage<float> disparity = randomImage<float>(kWidth, kHeight, 5, 0.0f, 1.0f);
    HostImage<float> occlusion(kWidth, kHeight, 0.0f);
    const HostImage<int> marks = randomImage<int>(kWidth, kHeight, 6, 0, 19);
    for (size_t i = 0; i < disparity.data.size(); ++i) {
        // Values in [0, 1] times 1.6, rounded, give 0, 1 or 2, so runs of equal disparity form.
        disparity.data[i] = std::round(disparity.data[i] * 1.6f);  // 0, 1 or 2: long runs
        // About one pixel in twenty gets an occlusion of 50000. This pushes its value far past the
        // threshold and ends any walk reaching it.
        if (marks.data[i] == 0) occlusion.data[i] = 50000.0f;
    }
    // A long uniform row shows the 31-pixel limit.
    for (uint32_t x = 0; x < kWidth; ++x) disparity.at(x, 4) = 7.0f, occlusion.at(x, 4) = 0.0f;
    const uint32_t P = c()._widthPitchFloatBytes;
    upload(disparity, workPlane(c(), 3), P);
    upload(occlusion, workPlane(c(), 4), P);
    const float threshold = 1.0f;
    // Pitches are passed in floats, P / 4.
    cbaOcclusionCheck(c(), workPlane(c(), 3), workPlane(c(), 4), kWidth, kHeight, P / 4, P / 4,
                      threshold);
    ASSERT_EQ(cudaGetLastError(), cudaSuccess);

    // The oracle compares the sum of disparity and occlusion, the same quantity at every pixel.
    auto value = [&](int x, int y) { return disparity.at(x, y) + occlusion.at(x, y); };
    const HostImage<uint32_t> rows = rowArms(), cols = columnArms();
    for (int y = 0; y < int(kHeight); ++y)
        for (int x = 0; x < int(kWidth); ++x) {
            const uint32_t row = armSetOracle(x, kWidth, kCbaDisparityArmLimit, [&](int a, int b) {
                // Here the difference may equal the threshold, unlike the strict colour test.
                return std::fabs(value(b, y) - value(a, y)) <= threshold;
            });
            const uint32_t col = armSetOracle(y, kHeight, kCbaDisparityArmLimit, [&](int a, int b) {
                return std::fabs(value(x, b) - value(x, a)) <= threshold;
            });
            // The disparity arm set fills the first half of the word, and the second half is zero.
            ASSERT_EQ(rows.at(x, y), cbaArmWord(row, 0)) << x << "," << y;
            ASSERT_EQ(cols.at(y, x), cbaArmWord(col, 0)) << x << "," << y;
        }
    // At x = 40 on the uniform row, the left arm stops at the 31-pixel limit and the right arm at
    // the edge, 69 - 40 = 29.
    EXPECT_EQ(rows.at(40, 4), cbaArmWord(cbaArmSet(31, 29), 0));
}

TEST_F(CbaArms, SizesOutsideTheContextLeaveTheMapsAlone)
{
    ASSERT_EQ(depth_.status(), 0u);
    // The 0x5a fill pattern makes any write to the map visible.
    cudaMemset2D(c().d_pImageCbaArmRow, c()._widthCbaArmRowPitchBytes, 0x5a, kWidth * 4, kHeight);
    const HostImage<uint32_t> before = rowArms();
    // Width kWidth + 1 exceeds the context and width 0 is empty. Both calls must leave the map
    // untouched and raise no CUDA error.
    buildCbaArms(c(), c().d_pImageLeftRgba, nullptr, kWidth + 1, kHeight, c()._widthRgbaPitchBytes,
                 0, 16, 5, 5, 0, 0, false);
    buildCbaArms(c(), c().d_pImageLeftRgba, nullptr, 0, kHeight, c()._widthRgbaPitchBytes, 0, 16, 5,
                 5, 0, 0, false);
    EXPECT_EQ(rowArms().data, before.data);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
}

}  // namespace
