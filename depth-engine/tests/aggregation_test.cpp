// Cross-arm aggregation, the 5 x 5 box aggregation and the directional hypotheses against naive
// references.
#include "Modules/Aggregation/aggregation.h"

#include <gtest/gtest.h>

#include "Modules/Filter/domainTransform.h"
#include "Modules/Occlusion/kq_occlusion.h"
#include "arm_test_support.h"

namespace {

// Rows longer than the 128 threads of a row block and columns longer than the 64 of a column
// block, so that the line scans read values other threads staged.
constexpr uint32_t kW = 150, kH = 75;
// The range -2 .. 4 holds negative disparities too, so the oracle's clamp of x + d is reached at
// both ends of a row.
constexpr int32_t kMin = -2, kMax = 4;
// Seven planes, one per disparity: 4 - (-2) + 1.
constexpr uint32_t kNb = kMax - kMin + 1;

class Aggregation : public ::testing::Test {
protected:
    CurrentContext context_;
    DepthContext depth_{kW, kH, kMin, kMax};
    const StereoDispGpu& c() const { return depth_.ctx(); }

    // Both images are uploaded and the arms rebuilt into the context's packed maps before they are
    // downloaded, so a test calls this before any stage that reads those maps.
    PackedArms buildArms(const HostImage<uint8_t>& left, const HostImage<uint8_t>& right)
    {
        DevicePlane<uint8_t> l(kW, kH), r(kW, kH);
        l.upload(left);
        r.upload(right);
        buildDtArmsGray(c(), l.get(), r.get(), kW, kH, l.pitchBytes(), r.pitchBytes(), 10.0f, 5.0f);
        return downloadArms(c(), kW, kH);
    }
};

// For plane k the disparity is d = kMin + k and the second image's column c = x + d, clamped into
// the row. Each side of the row segment is the shorter of the first image's arm at x and the
// second image's arm at c, and likewise for the column. The result adds the two segment means. At
// x = 0 and d = -2, c clamps to 0, so both words come from column 0.
HostVolume crossArmOracle(const HostVolume& in, const PackedArms& arms)
{
    HostVolume out(kW, kH, kNb);
    for (uint32_t k = 0; k < kNb; ++k) {
        const int d = kMin + int(k);
        for (int y = 0; y < int(kH); ++y)
            for (int x = 0; x < int(kW); ++x) {
                const int c = std::clamp(x + d, 0, int(kW) - 1);
                const uint32_t r1 = firstArmWord(arms.rows.at(x, y));
                const uint32_t r2 = secondArmWord(arms.rows.at(c, y));
                const ArmSegment rs = armSegment(x, std::min(leftArmOf(r1), leftArmOf(r2)),
                                                 std::min(rightArmOf(r1), rightArmOf(r2)), int(kW));
                // The column map is stored [x][y], hence at(y, x).
                const uint32_t c1 = firstArmWord(arms.columns.at(y, x));
                const uint32_t c2 = secondArmWord(arms.columns.at(y, c));
                const ArmSegment cs = armSegment(y, std::min(leftArmOf(c1), leftArmOf(c2)),
                                                 std::min(rightArmOf(c1), rightArmOf(c2)), int(kH));
                out.at(x, y, k) =
                    float(segmentMean(rs.low, rs.high, [&](int i) { return in.at(i, y, k); }) +
                          segmentMean(cs.low, cs.high, [&](int j) { return in.at(x, j, k); }));
            }
    }
    return out;
}

TEST_F(Aggregation, CrossArmsAddRowAndColumnMeansOfTheUnaggregatedVolume)
{
    ASSERT_EQ(depth_.status(), 0u);
    const PackedArms arms =
        buildArms(randomImage<uint8_t>(kW, kH, 41, 0, 10), randomImage<uint8_t>(kW, kH, 42, 0, 14));
    const HostVolume in = randomVolume(kW, kH, kNb, 43, 0.0f, 2.0f);
    DeviceVolume volume(in);
    // The aggregation runs in place on the device copy; the oracle reads the host volume `in`,
    // which still holds the unaggregated costs.
    aggregateDsiCrossArms(c(), volume.get(), kW, kH, volume.pitchBytes(), volume.planeBytes(), kMin,
                          kMax);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    expectNearImage(volume.download(kW, kNb).planes, crossArmOracle(in, arms).planes);
}

// A constant 0.5 gives a row mean of 0.5 plus a column mean of 0.5, which is 1.0 whatever the
// arms, so the arms are built but their values are never checked.
TEST_F(Aggregation, ConstantPlanesDouble)
{
    ASSERT_EQ(depth_.status(), 0u);
    buildArms(randomImage<uint8_t>(kW, kH, 44, 0, 30), randomImage<uint8_t>(kW, kH, 45, 0, 30));
    DeviceVolume volume(HostVolume(kW, kH, kNb, 0.5f));
    aggregateDsiCrossArms(c(), volume.get(), kW, kH, volume.pitchBytes(), volume.planeBytes(), kMin,
                          kMax);
    for (float v : volume.download(kW, kNb).planes.data) ASSERT_NEAR(v, 1.0f, 1e-6f);
}

// Clamped indices repeat the edge cell, and 0.04 is 1/25, so each output is the mean of the 25
// window reads.
HostVolume boxOracle(const HostVolume& in)
{
    HostVolume out(in.w, in.h, in.nb);
    for (uint32_t k = 0; k < in.nb; ++k)
        for (int y = 0; y < int(in.h); ++y)
            for (int x = 0; x < int(in.w); ++x) {
                double s = 0;
                for (int j = -2; j <= 2; ++j)
                    for (int i = -2; i <= 2; ++i)
                        s += in.at(std::clamp(x + i, 0, int(in.w) - 1),
                                   std::clamp(y + j, 0, int(in.h) - 1), k);
                out.at(x, y, k) = float(s * 0.04);
            }
    return out;
}

// In place and equal to the filter of the volume as it stood: 13 rows of 3 planes (39 lines,
// not a multiple of 8), several blocks along the rows.
TEST(SweepDsiCells, InPlaceEqualsTheOutOfPlaceBox)
{
    CurrentContext context;
    const HostVolume in = randomVolume(150, 13, 3, 51, -1.0f, 1.0f);
    DeviceVolume volume(in);
    // The range 5 .. 7 spans the volume's three planes.
    sweepDsiCells(volume.get(), 150, 13, volume.pitchBytes(), volume.planeBytes(), 5, 7);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    expectNearImage(volume.download(150, 3).planes, boxOracle(in).planes, 1e-5f);
}

TEST(SweepDsiCells, SingleCellSpreadsOverItsWindowAndCountsNineTimesAtACorner)
{
    CurrentContext context;
    HostVolume in(12, 9, 2);
    // This cell is two pixels from every edge, so its 5 x 5 window holds it exactly once: 0.04
    // inside the window and 0 outside.
    in.at(5, 4, 1) = 1.0f;
    in.at(0, 0, 0) = 1.0f;
    DeviceVolume volume(in);
    sweepDsiCells(volume.get(), 12, 9, volume.pitchBytes(), volume.planeBytes(), 0, 1);
    const HostVolume out = volume.download(12, 2);
    for (int y = 0; y < 9; ++y)
        for (int x = 0; x < 12; ++x) {
            const bool inside = std::abs(x - 5) <= 2 && std::abs(y - 4) <= 2;
            ASSERT_NEAR(out.at(x, y, 1), inside ? 0.04f : 0.0f, 1e-7f) << x << "," << y;
        }
    // At (0,0) the window's x and y offsets -2, -1 and 0 all clamp to 0, giving 3 x 3 = 9 reads of
    // the cell: 9 * 0.04 = 0.36.
    EXPECT_NEAR(out.at(0, 0, 0), 0.36f, 1e-6f);
    // At (2,0) the window reaches x = 0 once, while y clamps there three times: 3 * 0.04 = 0.12.
    // At (3,0) the window starts at x = 1 and misses the cell.
    EXPECT_NEAR(out.at(2, 0, 0), 0.12f, 1e-6f);
    EXPECT_NEAR(out.at(3, 0, 0), 0.0f, 1e-7f);
}

// Each hypothesis is the score-weighted mean disparity over half of the pixel's arm segment. Left
// covers low .. x and right x .. high; top and bottom do the same on the column. A weight sum of
// 0.0001 or less gives kOccluded.
TEST_F(Aggregation, DirectionalHypothesesAreScoreWeightedArmMeans)
{
    ASSERT_EQ(depth_.status(), 0u);
    const auto img = randomImage<uint8_t>(kW, kH, 61, 0, 10);
    // The same image is passed twice, so only the first arm word is read by the oracle.
    const PackedArms arms = buildArms(img, img);
    const HostImage<float> disparity = randomImage<float>(kW, kH, 62, -3.0f, 9.0f);
    HostImage<float> score = randomImage<float>(kW, kH, 63, 0.1f, 1.0f);
    // Row 7's left and right segments carry no weight and come out occluded, while the column
    // segments through row 7 still take weight from other rows.
    for (uint32_t x = 0; x < kW; ++x) score.at(x, 7) = 0.0f;  // a row without weight
    DevicePlane<float> d(kW, kH), s(kW, kH), l(kW, kH), r(kW, kH), t(kW, kH), b(kW, kH);
    d.upload(disparity);
    s.upload(score);
    // Pitches are passed in floats (bytes / 4). The four outputs share l's pitch because the
    // planes all have the same size.
    computeDirectionalHypotheses(c(), d.get(), s.get(), l.get(), r.get(), t.get(), b.get(), kW, kH,
                                 d.pitchBytes() / 4, s.pitchBytes() / 4, l.pitchBytes() / 4);
    HostImage<float> expected[4] = {HostImage<float>(kW, kH), HostImage<float>(kW, kH),
                                    HostImage<float>(kW, kH), HostImage<float>(kW, kH)};
    auto mean = [&](auto at, int low, int high) {
        double sw = 0, swd = 0;
        // Each call of at(i) yields the pair (score, disparity), so the first member weights the
        // second.
        for (int i = low; i <= high; ++i) sw += at(i).first, swd += at(i).first * at(i).second;
        return sw <= 0.0001 ? kOccluded : float(swd / sw);
    };
    for (int y = 0; y < int(kH); ++y)
        for (int x = 0; x < int(kW); ++x) {
            auto row = [&](int i) { return std::make_pair(score.at(i, y), disparity.at(i, y)); };
            auto col = [&](int j) { return std::make_pair(score.at(x, j), disparity.at(x, j)); };
            const ArmSegment rs = segmentOf(firstArmWord(arms.rows.at(x, y)), x, kW);
            const ArmSegment cs = segmentOf(firstArmWord(arms.columns.at(y, x)), y, kH);
            expected[0].at(x, y) = mean(row, rs.low, x);
            expected[1].at(x, y) = mean(row, x, rs.high);
            expected[2].at(x, y) = mean(col, cs.low, y);
            expected[3].at(x, y) = mean(col, y, cs.high);
        }
    expectNearImage(l.download(), expected[0]);
    expectNearImage(r.download(), expected[1]);
    expectNearImage(t.download(), expected[2]);
    expectNearImage(b.download(), expected[3]);

    // With every score zero, every segment's weight is 0, so all four maps must be kOccluded
    // everywhere.
    s.upload(HostImage<float>(kW, kH, 0.0f));
    computeDirectionalHypotheses(c(), d.get(), s.get(), l.get(), r.get(), t.get(), b.get(), kW, kH,
                                 d.pitchBytes() / 4, s.pitchBytes() / 4, l.pitchBytes() / 4);
    for (const DevicePlane<float>* p : {&l, &r, &t, &b})
        for (float v : p->download().data) ASSERT_EQ(v, kOccluded);
}

// Large scores on the left of each row, none on the right: a segment that holds no scored pixel
// is marked, whatever rounding the prefix sums of the scored part leave behind (with scores in
// the hundreds that residue is above the 0.0001 a weight must pass).
TEST_F(Aggregation, DirectionalHypothesesMarkSegmentsWithoutScore)
{
    ASSERT_EQ(depth_.status(), 0u);
    const HostImage<uint8_t> flat(kW, kH, 3);  // arms of 8 each way
    buildArms(flat, flat);
    constexpr uint32_t kScoredColumns = 20;
    const HostImage<float> disparity = randomImage<float>(kW, kH, 64, -3.0f, 9.0f);
    HostImage<float> score = randomImage<float>(kW, kH, 65, 100.0f, 900.0f);
    for (uint32_t y = 0; y < kH; ++y)
        for (uint32_t x = kScoredColumns; x < kW; ++x) score.at(x, y) = 0.0f;
    DevicePlane<float> d(kW, kH), s(kW, kH), l(kW, kH), r(kW, kH), t(kW, kH), b(kW, kH);
    d.upload(disparity);
    s.upload(score);
    computeDirectionalHypotheses(c(), d.get(), s.get(), l.get(), r.get(), t.get(), b.get(), kW, kH,
                                 d.pitchBytes() / 4, s.pitchBytes() / 4, l.pitchBytes() / 4);
    const HostImage<float> left = l.download(), right = r.download();
    const HostImage<float> up = t.download(), down = b.download();
    for (uint32_t y = 0; y < kH; ++y)
        for (uint32_t x = kScoredColumns; x < kW; ++x) {
            ASSERT_EQ(right.at(x, y), kOccluded) << x << "," << y;
            ASSERT_EQ(up.at(x, y), kOccluded) << x << "," << y;
            ASSERT_EQ(down.at(x, y), kOccluded) << x << "," << y;
            // The left segment x - 8 .. x still reaches column 19 up to x = 27, so it must be
            // occluded only from column 28 on.
            if (x >= kScoredColumns + 8) {
                ASSERT_EQ(left.at(x, y), kOccluded) << x << "," << y;
            }
        }
}

}  // namespace
