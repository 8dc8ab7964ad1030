// Arm filters of disparity maps against per-line references over the arms the builder produced.
#include <gtest/gtest.h>

#include <functional>

#include "Modules/Filter/domainTransform.h"
#include "Modules/Occlusion/kq_occlusion.h"
#include "arm_test_support.h"

namespace {

// Rows longer than the 128 threads of a row block and columns longer than the 64 of a column
// block, so that the line scans read values other threads staged.
constexpr uint32_t kW = 150, kH = 75;

// Lines of several maps with the first image's arm words: rows, or columns of the column map.
using LineFilter =
    std::function<void(std::vector<std::vector<float>>&, const std::vector<uint32_t>&)>;

void filterLines(std::vector<HostImage<float>*> maps, const PackedArms& arms, bool columns,
                 const LineFilter& filter)
{
    const int lines = columns ? kW : kH, length = columns ? kH : kW;
    for (int l = 0; l < lines; ++l) {
        std::vector<std::vector<float>> values(maps.size(), std::vector<float>(length));
        std::vector<uint32_t> words(length);
        for (int i = 0; i < length; ++i) {
            const int x = columns ? l : i, y = columns ? i : l;
            for (size_t m = 0; m < maps.size(); ++m) values[m][i] = maps[m]->at(x, y);
            words[i] = firstArmWord(columns ? arms.columns.at(y, x) : arms.rows.at(x, y));
        }
        filter(values, words);
        for (int i = 0; i < length; ++i)
            for (size_t m = 0; m < maps.size(); ++m)
                maps[m]->at(columns ? l : i, columns ? i : l) = values[m][i];
    }
}

// Every map replaced by its plain arm mean.
void meanLines(std::vector<std::vector<float>>& v, const std::vector<uint32_t>& words)
{
    const int n = int(words.size());
    auto in = v;
    for (int i = 0; i < n; ++i) {
        const ArmSegment s = segmentOf(words[i], i, n);
        for (size_t m = 0; m < v.size(); ++m)
            v[m][i] = float(segmentMean(s.low, s.high, [&](int j) { return in[m][j]; }));
    }
}

// v[0] the map, v[1] the score: score-weighted mean and mean score.
void weightedLines(std::vector<std::vector<float>>& v, const std::vector<uint32_t>& words)
{
    const int n = int(words.size());
    auto in = v;
    for (int i = 0; i < n; ++i) {
        const ArmSegment s = segmentOf(words[i], i, n);
        double sv = 0, ss = 0;
        for (int j = s.low; j <= s.high; ++j) sv += in[1][j] * in[0][j], ss += in[1][j];
        v[1][i] = float(ss / s.count());
        v[0][i] = ss / s.count() > 0 ? float(sv / ss) : 0.0f;
    }
}

void maskedLines(std::vector<std::vector<float>>& v, const std::vector<uint32_t>& words)
{
    const int n = int(words.size());
    const std::vector<float> in = v[0];
    std::vector<double> w(n);
    for (int i = 0; i < n; ++i) {
        int count = 0;
        for (int o = 1; o <= 5; ++o) {
            count += std::fabs(in[std::max(i - o, 0)] - in[i]) > 1.0f;
            count += std::fabs(in[std::min(i + o, n - 1)] - in[i]) > 1.0f;
        }
        w[i] = in[i] < 25000.0f ? std::exp(-std::pow(count / 11.0, 2) / 0.08) : 0.0;
    }
    for (int i = 0; i < n; ++i) {
        const ArmSegment s = segmentOf(words[i], i, n);
        double sw = 0, swv = 0;
        for (int j = s.low; j <= s.high; ++j) sw += w[j], swv += w[j] * in[j];
        v[0][i] = sw != 0 ? float(swv / sw) : kOccluded;
    }
}

class DtFilter : public ::testing::Test {
protected:
    CurrentContext context_;
    DepthContext depth_{kW, kH};
    const StereoDispGpu& c() const { return depth_.ctx(); }

    // Arms of a random grey image (or of the one given), downloaded for the references.
    PackedArms buildArms() { return buildArms(randomImage<uint8_t>(kW, kH, 5, 0, 10)); }
    PackedArms buildArms(const HostImage<uint8_t>& img)
    {
        DevicePlane<uint8_t> d(kW, kH);
        d.upload(img);
        buildDtArmsGray(c(), d.get(), d.get(), kW, kH, d.pitchBytes(), d.pitchBytes(), 10.0f, 5.0f);
        return downloadArms(c(), kW, kH);
    }
};

TEST_F(DtFilter, IterationsAreRowThenColumnMeans)
{
    ASSERT_EQ(depth_.status(), 0u);
    const PackedArms arms = buildArms();
    HostImage<float> expected = randomImage<float>(kW, kH, 7, -20.0f, 60.0f);
    DevicePlane<float> map(kW, kH);
    map.upload(expected);
    dtFilterDisparity(c(), map.get(), kW, kH, map.pitchBytes() / 4, 2, true);
    for (int i = 0; i < 2; ++i) {
        filterLines({&expected}, arms, false, meanLines);
        filterLines({&expected}, arms, true, meanLines);
    }
    expectNearImage(map.download(), expected);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
}

TEST_F(DtFilter, ConstantMapStaysAndAnOutlierBecomesItsArmMean)
{
    ASSERT_EQ(depth_.status(), 0u);
    buildArms(HostImage<uint8_t>(kW, kH, 9));
    const HostImage<float> constant(kW, kH, 2.5f);
    DevicePlane<float> map(kW, kH);
    map.upload(constant);
    dtFilterDisparity(c(), map.get(), kW, kH, map.pitchBytes() / 4, 3, false);
    EXPECT_EQ(map.download().data, constant.data);

    // Arms of 8 each way: the outlier's 17 x 17 box holds it once, so 1 + 289 / 289 = 2.
    HostImage<float> outlier(kW, kH, 1.0f);
    outlier.at(20, 13) = 290.0f;
    map.upload(outlier);
    dtFilterDisparity(c(), map.get(), kW, kH, map.pitchBytes() / 4, 1, false);
    const HostImage<float> out = map.download();
    EXPECT_NEAR(out.at(20, 13), 2.0f, 1e-4f);
    EXPECT_NEAR(out.at(28, 13), 2.0f, 1e-4f);  // the ends of the box's middle row
    EXPECT_NEAR(out.at(12, 13), 2.0f, 1e-4f);
    EXPECT_FLOAT_EQ(out.at(29, 13), 1.0f);  // just outside
}

TEST_F(DtFilter, PairFiltersBothMapsOnce)
{
    ASSERT_EQ(depth_.status(), 0u);
    const PackedArms arms = buildArms();
    HostImage<float> u = randomImage<float>(kW, kH, 8, 0.0f, 30.0f);
    HostImage<float> v = randomImage<float>(kW, kH, 9, -5.0f, 5.0f);
    DevicePlane<float> du(kW, kH), dv(kW, kH);
    du.upload(u);
    dv.upload(v);
    dtFilterDisparityPair(c(), du.get(), dv.get(), kW, kH, du.pitchBytes(), dv.pitchBytes(), 4,
                          true);
    filterLines({&u, &v}, arms, false, meanLines);
    filterLines({&u, &v}, arms, true, meanLines);
    expectNearImage(du.download(), u);
    expectNearImage(dv.download(), v);
}

TEST_F(DtFilter, PairWeightedDividesFilteredWeightedSumsByTheFilteredScore)
{
    ASSERT_EQ(depth_.status(), 0u);
    const PackedArms arms = buildArms();
    HostImage<float> u = randomImage<float>(kW, kH, 10, 0.0f, 30.0f);
    HostImage<float> v = randomImage<float>(kW, kH, 11, -5.0f, 5.0f);
    HostImage<float> s = randomImage<float>(kW, kH, 12, 0.0f, 1.0f);
    for (uint32_t x = 0; x < kW; ++x) s.at(x, 3) = 0.0f;  // a row without weight
    DevicePlane<float> du(kW, kH), dv(kW, kH), ds(kW, kH);
    du.upload(u), dv.upload(v), ds.upload(s);
    dtFilterDisparityPairWeighted(c(), du.get(), dv.get(), ds.get(), kW, kH, du.pitchBytes() / 4,
                                  dv.pitchBytes() / 4, ds.pitchBytes() / 4, 3, false);
    HostImage<float> su(kW, kH), sv(kW, kH);
    for (size_t i = 0; i < u.data.size(); ++i) su.data[i] = s.data[i] * u.data[i];
    for (size_t i = 0; i < v.data.size(); ++i) sv.data[i] = s.data[i] * v.data[i];
    filterLines({&su, &sv, &s}, arms, false, meanLines);
    filterLines({&su, &sv, &s}, arms, true, meanLines);
    for (size_t i = 0; i < u.data.size(); ++i) {
        u.data[i] = s.data[i] > 0 ? su.data[i] / s.data[i] : 0.0f;
        v.data[i] = s.data[i] > 0 ? sv.data[i] / s.data[i] : 0.0f;
    }
    expectNearImage(ds.download(), s);
    expectNearImage(du.download(), u, 1e-3f);
    expectNearImage(dv.download(), v, 1e-3f);
}

TEST_F(DtFilter, WeightedFiltersColumnsThenRows)
{
    ASSERT_EQ(depth_.status(), 0u);
    const PackedArms arms = buildArms();
    HostImage<float> map = randomImage<float>(kW, kH, 13, 0.0f, 30.0f);
    HostImage<float> score = randomImage<float>(kW, kH, 14, 0.0f, 1.0f);
    for (uint32_t y = 0; y < kH; ++y) score.at(30, y) = 0.0f;  // a column without weight
    DevicePlane<float> dm(kW, kH), ds(kW, kH);
    dm.upload(map), ds.upload(score);
    dtFilterDisparityWeighted(c(), dm.get(), ds.get(), kW, kH, dm.pitchBytes() / 4,
                              ds.pitchBytes() / 4, 2, true);
    for (int i = 0; i < 2; ++i) {
        filterLines({&map, &score}, arms, true, weightedLines);
        filterLines({&map, &score}, arms, false, weightedLines);
    }
    expectNearImage(ds.download(), score);
    expectNearImage(dm.download(), map, 1e-3f);
}

// Scores of 0 over the right half of the image, after positive scores on the left: a pixel whose
// whole support lies in that half has no weight, so both score-weighted filters give it 0 and a
// score of 0, exactly, whatever rounding the prefix sums of the scored half leave behind.
TEST_F(DtFilter, WeightedFiltersGiveZeroWhereTheSupportHasNoScore)
{
    ASSERT_EQ(depth_.status(), 0u);
    buildArms(HostImage<uint8_t>(kW, kH, 9));  // arms of 8 each way
    constexpr uint32_t kScoredColumns = 20;
    HostImage<float> score = randomImage<float>(kW, kH, 15, 0.2f, 1.0f);
    for (uint32_t y = 0; y < kH; ++y)
        for (uint32_t x = kScoredColumns; x < kW; ++x) score.at(x, y) = 0.0f;
    const HostImage<float> u = randomImage<float>(kW, kH, 16, 0.0f, 60.0f);
    const HostImage<float> v = randomImage<float>(kW, kH, 17, -9.0f, 9.0f);
    auto expectUnweighted = [&](const std::vector<const DevicePlane<float>*>& planes) {
        for (const DevicePlane<float>* p : planes) {
            const HostImage<float> out = p->download();
            for (uint32_t y = 0; y < kH; ++y)
                for (uint32_t x = kScoredColumns + 9; x < kW; ++x)
                    ASSERT_EQ(out.at(x, y), 0.0f) << x << "," << y;
        }
    };
    DevicePlane<float> du(kW, kH), dv(kW, kH), ds(kW, kH);
    du.upload(u), dv.upload(v), ds.upload(score);
    dtFilterDisparityWeighted(c(), du.get(), ds.get(), kW, kH, du.pitchBytes() / 4,
                              ds.pitchBytes() / 4, 1, false);
    expectUnweighted({&du, &ds});
    du.upload(u), ds.upload(score);
    dtFilterDisparityPairWeighted(c(), du.get(), dv.get(), ds.get(), kW, kH, du.pitchBytes() / 4,
                                  dv.pitchBytes() / 4, ds.pitchBytes() / 4, 1, false);
    expectUnweighted({&du, &dv, &ds});
}

// The weights count neighbours differing by more than 1: on a smooth map (differences well below
// 1 over the ten neighbours, means included) only the marks count, so no difference sits near the
// threshold; the marked block is an image region of its own, so no segment mixes it with valid
// pixels and no weight is so small that the prefix-sum differences lose it.
TEST_F(DtFilter, MaskedFilterSkipsMarksAndRebuildsTheOcclusionMap)
{
    ASSERT_EQ(depth_.status(), 0u);
    auto inBlock = [](uint32_t x, uint32_t y) { return x >= kW * 3 / 5 && y >= kH * 4 / 9; };
    HostImage<uint8_t> img = randomImage<uint8_t>(kW, kH, 5, 0, 10);
    for (uint32_t y = 0; y < kH; ++y)
        for (uint32_t x = 0; x < kW; ++x)
            if (inBlock(x, y)) img.at(x, y) = uint8_t(img.at(x, y) + 200);
    const PackedArms arms = buildArms(img);
    HostImage<float> map(kW, kH);
    for (uint32_t y = 0; y < kH; ++y)
        for (uint32_t x = 0; x < kW; ++x) {
            map.at(x, y) = 0.02f * x + 0.013f * y;
            if ((x * 7 + y * 3) % 23 == 0 || inBlock(x, y)) map.at(x, y) = kOccluded;
        }
    DevicePlane<float> dm(kW, kH), occ(kW, kH);
    dm.upload(map);
    occ.upload(HostImage<float>(kW, kH, 123.0f));
    dtFilterDisparityMasked(c(), dm.get(), occ.get(), kW, kH, dm.pitchBytes() / 4,
                            occ.pitchBytes() / 4, 2);
    for (int i = 0; i < 2; ++i) {
        filterLines({&map}, arms, true, maskedLines);
        filterLines({&map}, arms, false, maskedLines);
    }
    const HostImage<float> out = dm.download();
    expectNearImage(out, map);
    const HostImage<float> o = occ.download();
    int marks = 0;
    for (size_t i = 0; i < o.data.size(); ++i) {
        ASSERT_EQ(o.data[i], out.data[i] > kOcclusionTestThreshold ? kOccluded : kOcclusionValid);
        marks += o.data[i] == kOccluded;
    }
    EXPECT_GT(marks, 0);
    EXPECT_LT(marks, int(kW * kH) / 2);
}

}  // namespace
