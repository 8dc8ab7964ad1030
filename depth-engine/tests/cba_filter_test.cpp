// Cross-based disparity filter (with and without the temporal blend) and the entropy confidence
// against naive references.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "Modules/Filter/colorRefinement.h"
#include "Modules/Filter/kq_cbaArms.h"
#include "depth_test_support.h"
#include "kq_depthcommon.h"

namespace {

// Rows longer than the 128 threads of a row block and columns longer than the 64 of a column
// block, so that the line scans read values other threads staged.
constexpr uint32_t kWidth = 140, kHeight = 70;
constexpr float kOccludedValue = 50000.0f;

// Words whose first set holds arms of 0 .. maxArm (some reaching past the line), the second
// set noise the filter must ignore.
HostImage<uint32_t> randomArmWords(uint32_t w, uint32_t h, uint32_t seed, int maxArm)
{
    const HostImage<int> a = randomImage<int>(w, h, seed, 0, maxArm);
    const HostImage<int> b = randomImage<int>(w, h, seed + 1, 0, maxArm);
    const HostImage<int> noise = randomImage<int>(w, h, seed + 2, 0, 0xffff);
    HostImage<uint32_t> words(w, h);
    for (size_t i = 0; i < words.data.size(); ++i)
        words.data[i] = cbaArmWord(cbaArmSet(a.data[i], b.data[i]), uint32_t(noise.data[i]));
    return words;
}

struct FilterMaps {
    HostImage<float> disparity, weight, occlusion, previous;
};

struct FilterInputs {
    HostImage<uchar4> previousImage, currentImage;
    HostImage<uint32_t> rowArms, columnArms;  // [y][x] and [x][y]
    float minimum, maximum;
    uint32_t iterations;
    bool temporal;
};

// The mean of f over the first-set span of `word` at position i of a line, cut at its ends.
template <class F>
float spanMean(uint32_t word, int i, int length, F f)
{
    const int low = std::max(0, i - cbaFirstNegativeArm(word));
    const int high = std::min(length - 1, i + cbaFirstPositiveArm(word));
    double sum = 0.0;
    for (int j = low; j <= high; ++j) sum += f(j);
    return float(sum / (high - low + 1));
}

void temporalOracle(FilterMaps& m, const FilterInputs& in)
{
    for (size_t i = 0; i < m.disparity.data.size(); ++i) {
        const float dp = m.previous.data[i], dc = m.disparity.data[i];
        float v;
        if (std::fabs(dc - dp) < 2.0f) {
            v = (dp + dc) * 0.5f;
        } else {
            const uchar4 a = in.currentImage.data[i], b = in.previousImage.data[i];
            const int d2 =
                (a.x - b.x) * (a.x - b.x) + (a.y - b.y) * (a.y - b.y) + (a.z - b.z) * (a.z - b.z);
            float t = std::exp(-float(d2) / 200.0f);
            const float w = std::max(m.weight.data[i], 0.0f);
            if (t == 0.0f && w == 0.0f) t = 1.0f;
            v = (dp * t * (w + 1) + dc * (w + t + 1)) / (t * (w + 1) + w + t + 1);
        }
        m.previous.data[i] = m.disparity.data[i] = v;
    }
}

void cbaFilterOracle(FilterMaps& m, const FilterInputs& in)
{
    const int w = m.disparity.width, h = m.disparity.height;
    const HostImage<float> reference = m.disparity;
    const uint32_t passes = in.temporal ? in.iterations : 1;
    for (uint32_t pass = 0; pass < passes; ++pass) {
        if (in.temporal) temporalOracle(m, in);
        HostImage<float> wd(w, h), rowWd(w, h), rowW(w, h);
        for (size_t i = 0; i < wd.data.size(); ++i)
            wd.data[i] = m.disparity.data[i] * m.weight.data[i];
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                rowWd.at(x, y) =
                    spanMean(in.rowArms.at(x, y), x, w, [&](int j) { return wd.at(j, y); });
                rowW.at(x, y) =
                    spanMean(in.rowArms.at(x, y), x, w, [&](int j) { return m.weight.at(j, y); });
            }
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                const uint32_t word = in.columnArms.at(y, x);
                const float sum = spanMean(word, y, h, [&](int j) { return rowWd.at(x, j); });
                const float weight = spanMean(word, y, h, [&](int j) { return rowW.at(x, j); });
                float v = weight >= 0.001f ? sum / weight : -9999.0f;
                if (std::isnan(v)) v = -9999.0f;
                if (v > in.maximum + 1 || v < in.minimum - 1) {
                    m.disparity.at(x, y) = reference.at(x, y);
                    m.occlusion.at(x, y) = kOccludedValue;
                    m.weight.at(x, y) = 0.0f;
                } else {
                    m.disparity.at(x, y) = v;
                    m.occlusion.at(x, y) = 0.0f;
                    m.weight.at(x, y) = weight;
                }
            }
    }
}

class CbaFilter : public ::testing::Test {
protected:
    CurrentContext context_;
    DepthContext depth_{kWidth, kHeight};
    const StereoDispGpu& c() const { return depth_.ctx(); }
    uint32_t P() const { return c()._widthPitchFloatBytes; }
    float* input() const { return workPlane(c(), 24); }
    float* output() const { return workPlane(c(), 25); }
    float* weight() const { return workPlane(c(), 26); }
    float* occlusion() const { return workPlane(c(), 27); }

    void uploadInputs(const FilterInputs& in) const
    {
        upload(in.rowArms, c().d_pImageCbaArmRow, c()._widthCbaArmRowPitchBytes);
        upload(in.columnArms, c().d_pImageCbaArmCol, c()._widthCbaArmColPitchBytes);
        upload(in.previousImage, c().d_pImageLeftPrevRgba, c()._widthRgbaPitchBytes);
        upload(in.currentImage, c().d_pImageLeftRgba, c()._widthRgbaPitchBytes);
    }

    // Runs the filter from `in` planes (input = output when inPlace) and returns the maps.
    FilterMaps run(const FilterMaps& m, const FilterInputs& in, bool inPlace) const
    {
        uploadInputs(in);
        upload(m.disparity, inPlace ? output() : input(), P());
        if (!inPlace) upload(HostImage<float>(kWidth, kHeight, -1.0f), output(), P());
        upload(m.weight, weight(), P());
        upload(m.occlusion, occlusion(), P());
        upload(m.previous, c().d_pfPrevImageDisprity_0, P());
        cbaFilterDisparity(c(), inPlace ? output() : input(), output(), c().d_pfPrevImageDisprity_0,
                           c().d_pImageLeftPrevRgba, c().d_pImageLeftRgba, weight(), occlusion(),
                           kWidth, kHeight, P(), P(), P(), c()._widthRgbaPitchBytes / 4,
                           c()._widthRgbaPitchBytes / 4, P() / 4, P() / 4, in.minimum, in.maximum,
                           in.iterations, in.temporal);
        EXPECT_EQ(cudaGetLastError(), cudaSuccess);
        if (!inPlace) {
            EXPECT_EQ(download<float>(input(), P(), kWidth, kHeight).data, m.disparity.data);
        }
        return {download<float>(output(), P(), kWidth, kHeight),
                download<float>(weight(), P(), kWidth, kHeight),
                download<float>(occlusion(), P(), kWidth, kHeight),
                download<float>(c().d_pfPrevImageDisprity_0, P(), kWidth, kHeight)};
    }
};

void expectMaps(const FilterMaps& actual, const FilterMaps& expected)
{
    for (uint32_t y = 0; y < kHeight; ++y)
        for (uint32_t x = 0; x < kWidth; ++x) {
            const float e = expected.disparity.at(x, y);
            ASSERT_NEAR(actual.disparity.at(x, y), e, 1e-4f * (1 + std::fabs(e))) << x << "," << y;
            ASSERT_NEAR(actual.weight.at(x, y), expected.weight.at(x, y), 1e-5f) << x << "," << y;
            ASSERT_EQ(actual.occlusion.at(x, y), expected.occlusion.at(x, y)) << x << "," << y;
            ASSERT_NEAR(actual.previous.at(x, y), expected.previous.at(x, y),
                        1e-4f * (1 + std::fabs(expected.previous.at(x, y))))
                << x << "," << y;
        }
}

FilterInputs randomInputs(uint32_t seed, int maxArm, float minimum, float maximum)
{
    HostImage<uchar4> prev(kWidth, kHeight), cur(kWidth, kHeight);
    const HostImage<int> v = randomImage<int>(kWidth, kHeight, seed, 0, 255);
    const HostImage<int> dv = randomImage<int>(kWidth, kHeight, seed + 1, -20, 20);
    for (size_t i = 0; i < prev.data.size(); ++i) {
        const uint8_t a = uint8_t(v.data[i]);
        const uint8_t b = uint8_t(std::clamp(v.data[i] + dv.data[i], 0, 255));
        prev.data[i] = uchar4{a, uint8_t(255 - a), a, 0};
        cur.data[i] = uchar4{b, uint8_t(255 - a), a, 77};
    }
    return {prev,
            cur,
            randomArmWords(kWidth, kHeight, seed + 3, maxArm),
            randomArmWords(kHeight, kWidth, seed + 7, maxArm),
            minimum,
            maximum,
            1,
            false};
}

FilterMaps randomMaps(uint32_t seed, float low, float high)
{
    FilterMaps m{randomImage<float>(kWidth, kHeight, seed, low, high),
                 randomImage<float>(kWidth, kHeight, seed + 1, 0.0f, 1.0f),
                 HostImage<float>(kWidth, kHeight, kOccludedValue),
                 randomImage<float>(kWidth, kHeight, seed + 2, low, high)};
    // Some pixels without weight.
    for (size_t i = 0; i < m.weight.data.size(); i += 7) m.weight.data[i] = 0.0f;
    return m;
}

TEST_F(CbaFilter, ConstantMapStaysAndBecomesValid)
{
    ASSERT_EQ(depth_.status(), 0u);
    FilterMaps m = randomMaps(1, 0.0f, 1.0f);
    std::fill(m.disparity.data.begin(), m.disparity.data.end(), 12.5f);
    for (float& w : m.weight.data) w = 0.25f + w;
    const FilterMaps actual = run(m, randomInputs(2, 6, 0.0f, 40.0f), true);
    for (size_t i = 0; i < actual.disparity.data.size(); ++i) {
        ASSERT_NEAR(actual.disparity.data[i], 12.5f, 1e-3f);  // prefix sums of lines of 140
        ASSERT_EQ(actual.occlusion.data[i], 0.0f);
    }
}

TEST_F(CbaFilter, MatchesTheOracleAndCopiesASeparateInputFirst)
{
    ASSERT_EQ(depth_.status(), 0u);
    const FilterMaps m = randomMaps(3, 0.0f, 30.0f);
    // Arms past the line ends, a range that some means leave.
    const FilterInputs in = randomInputs(4, 40, 14.0f, 40.0f);
    FilterMaps expected = m;
    cbaFilterOracle(expected, in);
    expectMaps(run(m, in, false), expected);
    // Both outcomes occur.
    const auto& o = expected.occlusion.data;
    EXPECT_GT(std::count(o.begin(), o.end(), 0.0f), 0);
    EXPECT_GT(std::count(o.begin(), o.end(), kOccludedValue), 0);
}

TEST_F(CbaFilter, MeansOutsideTheRangeRestoreTheIncomingDisparity)
{
    ASSERT_EQ(depth_.status(), 0u);
    const FilterInputs in = randomInputs(5, 4, 5.0f, 20.0f);
    // A map below minimum - 1, and a map in range without any weight.
    for (bool weighted : {true, false}) {
        FilterMaps m = randomMaps(6, 0.0f, 1.0f);
        std::fill(m.disparity.data.begin(), m.disparity.data.end(), weighted ? 3.0f : 10.0f);
        std::fill(m.occlusion.data.begin(), m.occlusion.data.end(), 0.0f);
        for (float& w : m.weight.data) w = weighted ? 1.0f : 0.0f;
        const FilterMaps actual = run(m, in, true);
        for (size_t i = 0; i < actual.disparity.data.size(); ++i) {
            ASSERT_EQ(actual.disparity.data[i], m.disparity.data[i]);
            ASSERT_EQ(actual.occlusion.data[i], kOccludedValue);
            ASSERT_EQ(actual.weight.data[i], 0.0f);
        }
    }
}

// A mean weight of exactly the minimum 0.001 gives the mean disparity; one just below gives none,
// and the pixel takes back its incoming disparity, marked. Arms of 0 and one weighted pixel per
// row and column (the diagonal) keep every weight's means exact.
TEST_F(CbaFilter, AMeanWeightOfExactlyTheMinimumGivesTheMean)
{
    ASSERT_EQ(depth_.status(), 0u);
    const FilterInputs in = randomInputs(16, 0, 0.0f, 30.0f);
    FilterMaps m = randomMaps(17, 0.0f, 1.0f);
    std::fill(m.disparity.data.begin(), m.disparity.data.end(), 7.0f);
    std::fill(m.weight.data.begin(), m.weight.data.end(), 0.0f);
    const float below = std::nextafter(0.001f, 0.0f);
    for (uint32_t i = 0; i < kHeight; ++i) m.weight.at(i, i) = i % 2 == 0 ? 0.001f : below;
    const FilterMaps actual = run(m, in, true);
    for (uint32_t y = 0; y < kHeight; ++y)
        for (uint32_t x = 0; x < kWidth; ++x) {
            const bool kept = x == y && y % 2 == 0;
            ASSERT_EQ(actual.occlusion.at(x, y), kept ? 0.0f : kOccludedValue) << x << "," << y;
            ASSERT_NEAR(actual.disparity.at(x, y), 7.0f, 1e-5f) << x << "," << y;
            ASSERT_EQ(actual.weight.at(x, y), kept ? 0.001f : 0.0f) << x << "," << y;
        }
}

struct TemporalCase {
    float previous, current, weight;
    bool sameImages;
    float blended;  // written into the previous map
    float output;   // after the filter
    float occlusion;
};

class CbaTemporal : public CbaFilter, public ::testing::WithParamInterface<TemporalCase> {};

TEST_P(CbaTemporal, BlendsWithThePreviousFrame)
{
    ASSERT_EQ(depth_.status(), 0u);
    const TemporalCase k = GetParam();
    FilterInputs in = randomInputs(8, 5, 0.0f, 60.0f);
    in.temporal = true;
    if (k.sameImages)
        in.currentImage = in.previousImage;
    else
        for (size_t i = 0; i < in.currentImage.data.size(); ++i) {
            const uchar4 p = in.previousImage.data[i];
            in.currentImage.data[i] =
                uchar4{uint8_t(p.x < 128 ? 255 : 0), uint8_t(p.y < 128 ? 255 : 0),
                       uint8_t(p.z < 128 ? 255 : 0), 0};
        }
    FilterMaps m{
        HostImage<float>(kWidth, kHeight, k.current), HostImage<float>(kWidth, kHeight, k.weight),
        HostImage<float>(kWidth, kHeight, 0.0f), HostImage<float>(kWidth, kHeight, k.previous)};
    const FilterMaps actual = run(m, in, true);
    for (size_t i = 0; i < actual.disparity.data.size(); ++i) {
        ASSERT_NEAR(actual.previous.data[i], k.blended, 1e-5f);
        // The spatial means of the constant map round in the prefix sums of its lines.
        ASSERT_NEAR(actual.disparity.data[i], k.output, 1e-3f);
        ASSERT_EQ(actual.occlusion.data[i], k.occlusion);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CbaTemporal,
    ::testing::Values(
        // Within 2.0: the mean, in both maps.
        TemporalCase{10.0f, 11.0f, 1.0f, true, 10.5f, 10.5f, 0.0f},
        // Exactly 2.0 apart: weighed as below, (2 dp + 3 dc) / 5, not the mean 11.
        TemporalCase{10.0f, 12.0f, 1.0f, true, 11.2f, 11.2f, 0.0f},
        // Same colours (t = 1), weight 1: (2 dp + 3 dc) / 5.
        TemporalCase{10.0f, 20.0f, 1.0f, true, 16.0f, 16.0f, 0.0f},
        // Colours far apart (t = 0) and no weight: t counts as 1, (dp + 2 dc) / 3; without
        // weight the filter restores the incoming disparity and marks it.
        TemporalCase{10.0f, 40.0f, 0.0f, false, 30.0f, 40.0f, kOccludedValue}));

// Two frames as the Dragon pipeline runs them: the first is its own previous frame, its result
// becomes the second's previous frame. A second frame exactly 2 away from the first (same
// colours, weight 1) is weighed, (2 dp + 3 dc) / 5, not averaged; one just closer is averaged.
TEST_F(CbaFilter, SecondFrameExactlyTheAgreementAwayIsWeighed)
{
    ASSERT_EQ(depth_.status(), 0u);
    FilterInputs in = randomInputs(18, 5, 0.0f, 60.0f);
    in.temporal = true;
    in.currentImage = in.previousImage;
    const auto frame = [&](float disparity, const HostImage<float>& previous) {
        const FilterMaps m{HostImage<float>(kWidth, kHeight, disparity),
                           HostImage<float>(kWidth, kHeight, 1.0f),
                           HostImage<float>(kWidth, kHeight, 0.0f), previous};
        return run(m, in, true).disparity;
    };
    // Whole disparities and weights keep the first frame's sums, and so its result, exact.
    const HostImage<float> first = frame(10.0f, HostImage<float>(kWidth, kHeight, 10.0f));
    for (float d : first.data) ASSERT_EQ(d, 10.0f);
    const struct {
        float second, expected;
    } cases[] = {{12.0f, 11.2f}, {std::nextafter(12.0f, 0.0f), 11.0f}};
    for (const auto& k : cases) {
        const HostImage<float> second = frame(k.second, first);
        for (float d : second.data) ASSERT_NEAR(d, k.expected, 1e-3f) << k.second;
    }
}

TEST_F(CbaFilter, TemporalPassesMatchTheOracle)
{
    ASSERT_EQ(depth_.status(), 0u);
    FilterInputs in = randomInputs(9, 8, 0.0f, 30.0f);
    in.temporal = true;
    in.iterations = 2;
    const FilterMaps m = randomMaps(10, 0.0f, 30.0f);
    FilterMaps expected = m;
    cbaFilterOracle(expected, in);
    expectMaps(run(m, in, true), expected);
}

TEST_F(CbaFilter, TemporalWithoutIterationsChangesNothing)
{
    ASSERT_EQ(depth_.status(), 0u);
    FilterInputs in = randomInputs(11, 8, 0.0f, 30.0f);
    in.temporal = true;
    in.iterations = 0;
    const FilterMaps m = randomMaps(12, 0.0f, 30.0f);
    const FilterMaps actual = run(m, in, false);
    EXPECT_EQ(actual.disparity.data, m.disparity.data);
    EXPECT_EQ(actual.weight.data, m.weight.data);
    EXPECT_EQ(actual.occlusion.data, m.occlusion.data);
    EXPECT_EQ(actual.previous.data, m.previous.data);
}

// Without a previous frame (a null previous disparity or image, or a null current image) there is
// nothing to blend with: the filter makes its one plain pass and reads no previous plane.
TEST_F(CbaFilter, TemporalWithoutAPreviousFrameRunsThePlainPass)
{
    ASSERT_EQ(depth_.status(), 0u);
    FilterInputs in = randomInputs(14, 8, 0.0f, 30.0f);
    const FilterMaps m = randomMaps(15, 0.0f, 30.0f);
    FilterMaps expected = m;
    cbaFilterOracle(expected, in);  // one pass, no blend
    uploadInputs(in);
    for (int missing = 0; missing < 3; ++missing) {
        upload(m.disparity, output(), P());
        upload(m.weight, weight(), P());
        upload(m.occlusion, occlusion(), P());
        upload(m.previous, c().d_pfPrevImageDisprity_0, P());
        cbaFilterDisparity(
            c(), output(), output(), missing == 0 ? nullptr : c().d_pfPrevImageDisprity_0,
            missing == 1 ? nullptr : c().d_pImageLeftPrevRgba,
            missing == 2 ? nullptr : c().d_pImageLeftRgba, weight(), occlusion(), kWidth, kHeight,
            P(), P(), P(), c()._widthRgbaPitchBytes / 4, c()._widthRgbaPitchBytes / 4, P() / 4,
            P() / 4, in.minimum, in.maximum, 3, true);
        ASSERT_EQ(cudaGetLastError(), cudaSuccess);
        expectMaps({download<float>(output(), P(), kWidth, kHeight),
                    download<float>(weight(), P(), kWidth, kHeight),
                    download<float>(occlusion(), P(), kWidth, kHeight),
                    download<float>(c().d_pfPrevImageDisprity_0, P(), kWidth, kHeight)},
                   expected);
    }
}

TEST_F(CbaFilter, EntropyConfidenceIsAGaussianOfTheValue)
{
    ASSERT_EQ(depth_.status(), 0u);
    const HostImage<float> values = randomImage<float>(kWidth, kHeight, 13, -3.0f, 3.0f);
    for (float ecart : {1.5f, 0.0f}) {
        HostImage<float> v = values;
        v.at(0, 0) = 0.0f;
        upload(v, input(), P());
        computeEntropyConfidence(input(), kWidth, kHeight, P() / 4, ecart);
        const HostImage<float> actual = download<float>(input(), P(), kWidth, kHeight);
        for (size_t i = 0; i < v.data.size(); ++i) {
            const float x = v.data[i];
            const float expected =
                ecart > 0 ? std::exp(-(x * x) / (2 * ecart * ecart)) : (x == 0.0f ? 1.0f : 0.0f);
            ASSERT_NEAR(actual.data[i], expected, 1e-6f) << i;
        }
    }
}

}  // namespace
