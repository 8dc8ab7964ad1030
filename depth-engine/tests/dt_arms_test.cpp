// Domain-transform arm builders against walks over the derivative lines, and the packed layout.
#include <gtest/gtest.h>

#include "Modules/Filter/domainTransform.h"
#include "arm_test_support.h"

namespace {

// Rows longer than the 128 threads of a row block and columns longer than the 64 of a column
// block, so that the line scans read values other threads staged.
constexpr uint32_t kW = 150, kH = 75;

class DtArms : public ::testing::Test {
protected:
    CurrentContext context_;
    DepthContext depth_{kW, kH};
    const StereoDispGpu& c() const { return depth_.ctx(); }

    // The pair's arms; without a second image (null right), the first image's alone.
    template <typename T>
    PackedArms build(const HostImage<T>& left, const HostImage<T>* right, float rangeScale,
                     float spaceScale)
    {
        DevicePlane<T> l(kW, kH), r(kW, kH);
        l.upload(left);
        if (right != nullptr) r.upload(*right);
        const T* second = right != nullptr ? r.get() : nullptr;
        if constexpr (std::is_same_v<T, uint8_t>)
            buildDtArmsGray(c(), l.get(), second, kW, kH, l.pitchBytes(), r.pitchBytes(),
                            rangeScale, spaceScale);
        else
            buildDtArmsRgba(c(), l.get(), second, kW, kH, l.pitchBytes(), r.pitchBytes(),
                            rangeScale, spaceScale);
        EXPECT_EQ(cudaGetLastError(), cudaSuccess);
        return downloadArms(c(), kW, kH);
    }
};

// The first image's arms in the high words, the second's in the low words; the column map is
// indexed [x][y].
void expectArms(const PackedArms& packed, const ArmsOfImage& first, const ArmsOfImage& second)
{
    for (uint32_t y = 0; y < kH; ++y)
        for (uint32_t x = 0; x < kW; ++x) {
            const uint64_t row = packed.rows.at(x, y), column = packed.columns.at(y, x);
            const ArmsOfImage* images[2] = {&first, &second};
            const uint32_t rowWords[2] = {firstArmWord(row), secondArmWord(row)};
            const uint32_t columnWords[2] = {firstArmWord(column), secondArmWord(column)};
            for (int i = 0; i < 2; ++i) {
                ASSERT_EQ(leftArmOf(rowWords[i]), images[i]->left.at(x, y)) << x << "," << y;
                ASSERT_EQ(rightArmOf(rowWords[i]), images[i]->right.at(x, y)) << x << "," << y;
                ASSERT_EQ(leftArmOf(columnWords[i]), images[i]->up.at(x, y)) << x << "," << y;
                ASSERT_EQ(rightArmOf(columnWords[i]), images[i]->down.at(x, y)) << x << "," << y;
            }
        }
}

TEST_F(DtArms, ConstantImageReachesEightEachWayAtSpaceScaleFive)
{
    ASSERT_EQ(depth_.status(), 0u);
    const HostImage<uint8_t> img(kW, kH, 77);
    const PackedArms packed = build(img, &img, 20.0f, 5.0f);
    ArmsOfImage expected(kW, kH);
    for (int y = 0; y < int(kH); ++y)
        for (int x = 0; x < int(kW); ++x) {
            expected.left.at(x, y) = std::min(x, 8);
            expected.right.at(x, y) = std::min(int(kW) - 1 - x, 8);
            expected.up.at(x, y) = std::min(y, 8);
            expected.down.at(x, y) = std::min(int(kH) - 1 - y, 8);
        }
    expectArms(packed, expected, expected);
}

// A vertical step of 100 grey levels with ratio 10 makes X = 1001 at the edge column: with a
// radius of 866 no row arm crosses it, while the flat sides reach the line's ends.
TEST_F(DtArms, StepEdgeStopsEveryRowArm)
{
    ASSERT_EQ(depth_.status(), 0u);
    constexpr int kEdge = 20;
    HostImage<uint8_t> img(kW, kH, 10);
    for (uint32_t y = 0; y < kH; ++y)
        for (uint32_t x = kEdge; x < kW; ++x) img.at(x, y) = 110;
    const PackedArms packed = build(img, &img, 50.0f, 500.0f);
    for (uint32_t y = 0; y < kH; ++y)
        for (int x = 0; x < int(kW); ++x) {
            const uint32_t word = firstArmWord(packed.rows.at(x, y));
            ASSERT_EQ(x - leftArmOf(word), x < kEdge ? 0 : kEdge) << x;
            ASSERT_EQ(x + rightArmOf(word), x < kEdge ? kEdge - 1 : int(kW) - 1) << x;
            ASSERT_EQ(word, secondArmWord(packed.rows.at(x, y)));
        }
}

// Random pairs (derivatives multiples of 0.5, so the sums are exact) against the oracle: packing
// order, transposed column map, grey and colour distances.
TEST_F(DtArms, GreyPairMatchesTheOracle)
{
    ASSERT_EQ(depth_.status(), 0u);
    const auto left = randomImage<uint8_t>(kW, kH, 11, 0, 12);
    const auto right = randomImage<uint8_t>(kW, kH, 12, 0, 3);
    expectArms(build(left, &right, 10.0f, 5.0f), armsOracle(left, 10.0f, 5.0f),
               armsOracle(right, 10.0f, 5.0f));
}

HostImage<uchar4> randomColour(uint32_t seed, int high)
{
    const auto bytes = randomImage<uint8_t>(kW * 4, kH, seed, 0, high);
    HostImage<uchar4> img(kW, kH);
    for (uint32_t y = 0; y < kH; ++y)
        for (uint32_t x = 0; x < kW; ++x)
            img.at(x, y) = make_uchar4(bytes.at(4 * x, y), bytes.at(4 * x + 1, y),
                                       bytes.at(4 * x + 2, y), bytes.at(4 * x + 3, y));
    return img;
}

TEST_F(DtArms, ColourPairMatchesTheOracleAndIgnoresAlpha)
{
    ASSERT_EQ(depth_.status(), 0u);
    auto left = randomColour(21, 4);
    const auto right = randomColour(22, 2);
    const ArmsOfImage expectedLeft = armsOracle(left, 8.0f, 4.0f);
    for (uchar4& p : left.data) p.w = uint8_t(p.w * 37);
    expectArms(build(left, &right, 8.0f, 4.0f), expectedLeft, armsOracle(right, 8.0f, 4.0f));
}

// Without a second image the first image's arms fill both words, whatever the maps held.
TEST_F(DtArms, FirstImageAloneFillsBothWords)
{
    ASSERT_EQ(depth_.status(), 0u);
    const auto grey = randomImage<uint8_t>(kW, kH, 31, 0, 12);
    const auto other = randomImage<uint8_t>(kW, kH, 32, 0, 3);
    build(other, &grey, 10.0f, 5.0f);
    const ArmsOfImage expectedGrey = armsOracle(grey, 10.0f, 5.0f);
    expectArms(build<uint8_t>(grey, nullptr, 10.0f, 5.0f), expectedGrey, expectedGrey);
    const auto colour = randomColour(33, 4);
    const ArmsOfImage expectedColour = armsOracle(colour, 8.0f, 4.0f);
    expectArms(build<uchar4>(colour, nullptr, 8.0f, 4.0f), expectedColour, expectedColour);
}

// The minimum-arm builder equals the colour builder with minima 0 and raises short arms within
// the line otherwise.
TEST_F(DtArms, MinimumArmsRaiseShortArmsInsideTheLine)
{
    ASSERT_EQ(depth_.status(), 0u);
    const auto left = randomColour(31, 40);
    const auto right = randomColour(32, 6);
    const PackedArms plain = build(left, &right, 4.0f, 3.0f);
    DevicePlane<uchar4> l(kW, kH), r(kW, kH);
    l.upload(left);
    r.upload(right);
    buildDtArmsRgbaMinArm(c(), l.get(), r.get(), kW, kH, l.pitchBytes(), r.pitchBytes(), 4.0f, 3.0f,
                          0, 0);
    const PackedArms unraised = downloadArms(c(), kW, kH);
    EXPECT_EQ(unraised.rows.data, plain.rows.data);
    EXPECT_EQ(unraised.columns.data, plain.columns.data);

    constexpr int kMinH = 3, kMinV = 2;
    buildDtArmsRgbaMinArm(c(), l.get(), r.get(), kW, kH, l.pitchBytes(), r.pitchBytes(), 4.0f, 3.0f,
                          kMinH, kMinV);
    ArmsOfImage expected[2] = {armsOracle(left, 4.0f, 3.0f), armsOracle(right, 4.0f, 3.0f)};
    for (ArmsOfImage& a : expected)
        for (int y = 0; y < int(kH); ++y)
            for (int x = 0; x < int(kW); ++x) {
                auto raise = [](int& arm, int minimum, int room) {
                    if (arm < minimum) arm = std::min(minimum, room);
                };
                raise(a.left.at(x, y), kMinH, x);
                raise(a.right.at(x, y), kMinH, int(kW) - 1 - x);
                raise(a.up.at(x, y), kMinV, y);
                raise(a.down.at(x, y), kMinV, int(kH) - 1 - y);
            }
    expectArms(downloadArms(c(), kW, kH), expected[0], expected[1]);
}

TEST_F(DtArms, SizesBeyondTheContextLeaveTheMapsAlone)
{
    ASSERT_EQ(depth_.status(), 0u);
    const HostImage<uint8_t> img(kW, kH, 5);
    const PackedArms before = build(img, &img, 10.0f, 2.0f);
    DevicePlane<uint8_t> big(kW + 1, kH);
    buildDtArmsGray(c(), big.get(), big.get(), kW + 1, kH, big.pitchBytes(), big.pitchBytes(),
                    10.0f, 5.0f);
    buildDtArmsGray(c(), big.get(), big.get(), 0, kH, big.pitchBytes(), big.pitchBytes(), 10.0f,
                    5.0f);
    EXPECT_EQ(downloadArms(c(), kW, kH).rows.data, before.rows.data);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
}

}  // namespace
