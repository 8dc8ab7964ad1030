// Census transforms and matching-cost stages against naive oracles, and the values they must give.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

#include "Modules/Correlation/correlation.h"
#include "depth_test_support.h"
#include "stage_test_support.h"

namespace {

using Grey = HostImage<uint8_t>;
using Signatures = HostImage<uint64_t>;

// ---- Census oracle --------------------------------------------------------------------------

enum class Border { Clamp, Mirror };

// Brings an index outside 0..n-1 back into the line. Clamp repeats the edge pixel. Mirror reflects
// once about the edge without repeating it, so it stays inside only while the overshoot is at most
// n - 1.
int borderIndex(int i, int n, Border b)
{
    if (b == Border::Clamp) return std::clamp(i, 0, n - 1);
    // Negative indices reflect to their absolute value, so -1 reads pixel 1 and the edge pixel 0
    // is not read twice.
    i = std::abs(i);
    // Past the end, n - 1 + k maps to n - 1 - k; with n = 10, index 11 becomes 7.
    return i >= n ? 2 * (n - 1) - i : i;
}

template <typename T>
Signatures censusOracle(const HostImage<T>& img, float ecart, Border border)
{
    Signatures out(img.width, img.height);
    // The rule multiplies by a reciprocal. With ecart 0 it is infinite, so any positive difference
    // passes, while an equal neighbour gives 0 * inf = NaN and fails. A negative or NaN ecart
    // makes every product non-positive or NaN, so no bit is set.
    const float inverse = 1.0f / (1.42f * ecart);
    for (int y = 0; y < int(img.height); ++y)
        for (int x = 0; x < int(img.width); ++x) {
            const float c = float(img.at(x, y));
            uint64_t word = 0;
            // The centre itself (dx = dy = 0, bit 36) never sets its bit, because its difference
            // is 0 and fails for every ecart.
            for (int dy = -4; dy <= 3; ++dy)
                for (int dx = -4; dx <= 3; ++dx) {
                    const float n = float(img.at(borderIndex(x + dx, img.width, border),
                                                 borderIndex(y + dy, img.height, border)));
                    // The bit index (dy + 4) * 8 + (dx + 4) runs row-major over the window from 0
                    // to 63; offset (1, 0) is bit 37 and (-3, -3) is bit 9.
                    if (n >= c && std::fabs(n - c) * inverse >= 1.64f)
                        word |= uint64_t(1) << ((dy + 4) * 8 + dx + 4);
                }
            out.at(x, y) = word;
        }
    return out;
}

Signatures randomSignatures(uint32_t w, uint32_t h, uint32_t seed)
{
    // The engine is seeded, so each seed gives the same signatures on every run.
    std::mt19937_64 gen(seed);
    Signatures s(w, h);
    for (uint64_t& v : s.data) v = gen() & gen();  // about 16 bits set: varied distances
    return s;
}

// Picks which stage the census helper calls: the 8-bit single stage, the 8-bit pair stage, or the
// float stage fed the same grey levels as floats.
enum class CensusForm { Single, Pair, Float };

// The border rule of a census form at a size: the float form mirrors where its grid allows it.
Border censusBorder(CensusForm form, uint32_t width, uint32_t height)
{
    // Only the float form can mirror; the 8-bit forms are always checked against clamped borders.
    return form == CensusForm::Float && censusTransformFloatMirrors(width, height) ? Border::Mirror
                                                                                   : Border::Clamp;
}

// Planes of one census call. The right image has another pitch than the left one, so that an
// image or a pitch taken from the wrong side shows in the right signatures.
template <typename T>
struct CensusInputs {
    DevicePlane<T> left, right;
    CensusInputs(const HostImage<T>& l, const HostImage<T>& r)
        : left(l.width, l.height), right(r.width, r.height, kOtherPitch)
    {
        left.upload(l);
        right.upload(r);
    }
};

// Converts value by value, so the float census sees the same integer levels as the 8-bit forms and
// one oracle result serves both.
template <typename T>
HostImage<T> asPixels(const Grey& g)
{
    HostImage<T> out(g.width, g.height);
    for (size_t i = 0; i < g.data.size(); ++i) out.data[i] = T(g.data[i]);
    return out;
}

class CensusTransform : public ::testing::Test {
protected:
    CurrentContext context_;

    // Census of g as the left image of a pair whose right image is another random image; the
    // right signatures are checked against the oracle here, the left ones returned.
    Signatures census(const Grey& g, CensusForm form, float ecart)
    {
        const uint32_t w = g.width, h = g.height;
        // The right image uses the fixed seed 99, independent of g, so the pair check still works
        // when g is constant or built by hand.
        const Grey other = randomImage<uint8_t>(w, h, 99, 0, 255);
        DevicePlane<uint64_t> left(w, h), right(w, h);
        const uint32_t pitch = elementPitch(left);
        if (form == CensusForm::Float) {
            const CensusInputs<float> in(asPixels<float>(g), asPixels<float>(other));
            computeCensusTransformFloat(in.left.get(), in.right.get(), left.get(), right.get(), w,
                                        h, in.left.pitchBytes(), in.right.pitchBytes(), pitch,
                                        ecart);
        } else {
            const CensusInputs<uint8_t> in(g, other);
            // The pair and single 8-bit stages take the same arguments, so a function pointer
            // chooses between them.
            auto stage =
                form == CensusForm::Pair ? computeCensusTransformPair : computeCensusTransform;
            stage(in.left.get(), in.right.get(), left.get(), right.get(), w, h,
                  in.left.pitchBytes(), in.right.pitchBytes(), pitch, ecart);
        }
        // The helper checks the right signatures itself, with the border rule of the form. Every
        // caller therefore also tests the right half of the pair.
        EXPECT_EQ(right.download().data, censusOracle(other, ecart, censusBorder(form, w, h)).data)
            << "right image, form " << int(form);
        return left.download();
    }
};

// With ecartType 2 a neighbour sets its bit from 1.64 * 1.42 * 2 = 4.6576 levels brighter on:
// 5 sets it, 4 does not. Bit (dy + 4) * 8 + (dx + 4) is offset (dx, dy).
TEST_F(CensusTransform, BitsAtFiveAndFourLevels)
{
    for (const CensusForm form : {CensusForm::Single, CensusForm::Pair, CensusForm::Float}) {
        Grey g(20, 12, 100);
        g.at(11, 6) = 105;  // (1, 0) of (10, 6)
        g.at(9, 5) = 104;   // (-1, -1)
        g.at(7, 3) = 99;    // darker: never
        // Only bit 37 may be set. The pixel at (9, 5) is offset (-1, -1), bit 27; it is only 4
        // levels brighter and stays below the 4.6576 threshold.
        EXPECT_EQ(census(g, form, 2.0f).at(10, 6), uint64_t(1) << 37) << int(form);
    }
}

TEST_F(CensusTransform, ConstantImageGivesZeroSignatures)
{
    // In a constant image every difference is 0, which never reaches 1.64, at clamped borders as
    // well.
    for (const CensusForm form : {CensusForm::Single, CensusForm::Pair, CensusForm::Float})
        EXPECT_EQ(census(Grey(40, 10, 9), form, 0.5f).data, Signatures(40, 10, 0).data);
}

TEST_F(CensusTransform, MatchesTheOracleOnRandomImages)
{
    // The sizes cover a wide row, an odd size, and a 3x2 image smaller than the window, where most
    // offsets fall on border pixels.
    for (const auto& size : {std::pair{150u, 11u}, std::pair{45u, 13u}, std::pair{3u, 2u}}) {
        const Grey g = randomImage<uint8_t>(size.first, size.second, 41, 0, 255);
        SCOPED_TRACE(::testing::Message() << size.first << "x" << size.second);
        // The 8-bit forms always clamp, so one oracle result checks both of them.
        const Signatures expected = censusOracle(g, 0.7f, Border::Clamp);
        EXPECT_EQ(census(g, CensusForm::Single, 0.7f).data, expected.data);
        EXPECT_EQ(census(g, CensusForm::Pair, 0.7f).data, expected.data);
        // The float form is compared with whichever border its size selects.
        EXPECT_EQ(
            census(g, CensusForm::Float, 0.7f).data,
            censusOracle(g, 0.7f, censusBorder(CensusForm::Float, size.first, size.second)).data);
    }
}

// The 8-bit forms apply the rule as a smallest passing difference: across deviations that make
// it 1 (zero, or a reciprocal that overflows), an integer or not, near 255, beyond 255 and none
// at all (negative, NaN), on a random image and on a ramp of small steps, every form gives the
// oracle's signatures.
TEST_F(CensusTransform, EveryFormFollowsTheRuleAcrossDeviations)
{
    // 1e-40 is subnormal, and the reciprocal of 1.42 * 1e-40 lies beyond the float range. 109 and
    // 110 put the passing difference, 2.3288 * ecart, on either side of 255 (253.84 and 256.17).
    const float deviations[] = {0.0f,  1e-40f, 0.05f,  0.7f,    2.0f,  3.5f,
                                17.0f, 109.0f, 110.0f, 1000.0f, -1.0f, NAN};
    Grey ramp(150, 11);
    // The ramp steps 3 per column and 7 per row modulo 256. Neighbour differences therefore sit
    // near the small thresholds, and they also wrap from near 255 to near 0.
    for (uint32_t y = 0; y < ramp.height; ++y)
        for (uint32_t x = 0; x < ramp.width; ++x) ramp.at(x, y) = uint8_t((x * 3 + y * 7) % 256);
    for (const Grey& g : {randomImage<uint8_t>(150, 11, 43, 0, 255), ramp})
        for (const float ecart : deviations)
            for (const CensusForm form :
                 {CensusForm::Single, CensusForm::Pair, CensusForm::Float}) {
                SCOPED_TRACE(::testing::Message() << "ecart " << ecart << " form " << int(form));
                EXPECT_EQ(census(g, form, ecart).data,
                          censusOracle(g, ecart, censusBorder(form, g.width, g.height)).data);
            }
}

// The float form mirrors its tile only where one reflection always lands inside the image.
TEST_F(CensusTransform, FloatVariantFollowsTheGridSize)
{
    const struct {
        uint32_t width, height;
        bool mirrors;
    } cases[] = {{33, 9, false}, {1280, 720, true}, {64, 16, true},  {40, 16, false},
                 {64, 9, false}, {96, 11, true},    {32, 720, false}};
    for (const auto& c : cases)
        EXPECT_EQ(censusTransformFloatMirrors(c.width, c.height), c.mirrors)
            << c.width << "x" << c.height;

    // These three cases are 64x16 and 96x11, which mirror, and 40x16, which clamps. The ASSERT_NE
    // makes sure the two borders give different signatures on the image, so the check can tell
    // them apart.
    for (const auto& c : {cases[2], cases[3], cases[5]}) {
        const Grey g = randomImage<uint8_t>(c.width, c.height, 42, 0, 255);
        const Signatures mirrored = censusOracle(g, 0.3f, Border::Mirror);
        const Signatures clamped = censusOracle(g, 0.3f, Border::Clamp);
        ASSERT_NE(mirrored.data, clamped.data);
        EXPECT_EQ(census(g, CensusForm::Float, 0.3f).data, c.mirrors ? mirrored.data : clamped.data)
            << c.width << "x" << c.height;
    }
}

// A zero deviation lets any brighter neighbour set its bit (and equal ones none).
TEST_F(CensusTransform, ZeroDeviationCountsAnyBrighterNeighbour)
{
    // Offset (1, 0) is one level brighter, and an infinite reciprocal lets a difference of 1 pass.
    // The equal neighbours of 100 give NaN and fail.
    Grey g(20, 12, 100);
    g.at(11, 6) = 101;
    for (const CensusForm form : {CensusForm::Single, CensusForm::Pair, CensusForm::Float})
        EXPECT_EQ(census(g, form, 0.0f).at(10, 6), uint64_t(1) << 37);
}

// ---- Cost volume ----------------------------------------------------------------------------

// A cost volume of `planes` planes and one guard plane after them, all filled with `fill`.
class Volume {
public:
    // The volume is one device plane of height h * (planes + 1), with the disparity planes stacked
    // vertically and the guard plane last. The step between planes is pitch * h bytes.
    Volume(uint32_t w, uint32_t h, uint32_t planes, float fill)
        : w_(w), h_(h), planes_(planes), plane_(w, h * (planes + 1))
    {
        plane_.upload(Map(w, h * (planes + 1), fill));
    }
    float* get() const { return plane_.get(); }
    uint32_t pitchBytes() const { return plane_.pitchBytes(); }
    uint32_t planeBytes() const { return plane_.pitchBytes() * h_; }
    // Cells of plane k (k == planes: the guard plane).
    Map plane(uint32_t k) const
    {
        // Every call downloads the whole volume. The host copy is indexed as packed rows of w, so
        // plane k starts at cell k * w * h.
        const Map all = plane_.download();
        Map out(w_, h_);
        std::copy_n(all.data.begin() + size_t(k) * w_ * h_, size_t(w_) * h_, out.data.begin());
        return out;
    }

private:
    uint32_t w_, h_, planes_;
    DevicePlane<float> plane_;
};

// One block per row with 256 threads along x.
dim3 kRowGrid(uint32_t h) { return dim3(1, h); }
const dim3 kRowBlock(256, 1);

// The candidate column x + d is clamped into the row, so disparities past either edge compare with
// the first or last column; with w = 45, x = 44 and d = 3 it gives 44.
uint32_t candidateColumn(int x, int d, uint32_t w)
{
    return uint32_t(std::clamp(x + d, 0, int(w) - 1));
}

// Maps a nonnegative cost into [0, 1): v = 0 gives 0 and large v approaches 1. With lambda 0, any
// positive v gives exactly 1.
float boundedCost(float v, float lambda) { return 1.0f - std::exp(-v / lambda); }

// Checks every plane of the range against expected(x, y, d) and the guard plane against fill.
template <class Expected>
void expectVolume(const Volume& v, uint32_t w, uint32_t h, int minD, int maxD, float fill,
                  Expected expected, float tolerance = 1e-6f)
{
    for (int d = minD; d <= maxD; ++d) {
        // Plane d - minD holds disparity d, so with minD -4 disparity -4 is plane 0.
        const Map p = v.plane(d - minD);
        for (uint32_t y = 0; y < h; ++y)
            for (uint32_t x = 0; x < w; ++x)
                ASSERT_NEAR(p.at(x, y), expected(x, y, d), tolerance)
                    << "d " << d << " at " << x << "," << y;
    }
    // The guard plane after maxD must still hold the fill, which shows the stage writes no plane
    // beyond the range.
    EXPECT_EQ(v.plane(maxD - minD + 1).data, Map(w, h, fill).data);
}

class CostStage : public ::testing::Test {
protected:
    CurrentContext context_;
};

class CensusCost : public CostStage {
protected:
    static constexpr uint32_t kW = 45, kH = 7;
    DevicePlane<uint64_t> left_{kW, kH}, right_{kW, kH};

    // Passes the byte step between disparity planes along with the signature planes' shared
    // element pitch.
    void run(const Volume& v, int minD, int maxD, float lambda)
    {
        addCensusCost(v.get(), left_.get(), right_.get(), kW, v.pitchBytes(), v.planeBytes(),
                      elementPitch(left_), minD, maxD, lambda, kRowGrid(kH), kRowBlock);
    }
};

TEST_F(CensusCost, MatchesTheOracleAndStaysInsideTheRange)
{
    const Signatures l = randomSignatures(kW, kH, 43), r = randomSignatures(kW, kH, 44);
    left_.upload(l);
    right_.upload(r);
    const int minD = -4, maxD = 6;
    Volume v(kW, kH, maxD - minD + 1, 123.0f);
    run(v, minD, maxD, 14.8959875f);
    expectVolume(v, kW, kH, minD, maxD, 123.0f, [&](uint32_t x, uint32_t y, int d) {
        // The Hamming distance is the popcount of the XOR between the left signature and the right
        // one at the clamped candidate column.
        const int h = __builtin_popcountll(l.at(x, y) ^ r.at(candidateColumn(x, d, kW), y));
        return boundedCost(float(h), 14.8959875f);
    });
    // At the last column every positive disparity compares with the last signature.
    for (int d = 1; d <= maxD; ++d)
        EXPECT_EQ(v.plane(d - minD).at(kW - 1, 3), v.plane(-minD).at(kW - 1, 3));
}

TEST_F(CensusCost, EqualSignaturesCostZeroAndOppositeOnesOneMinusExpMinusTwo)
{
    // Equal signatures have distance 0 at every disparity, so each cost is 1 - exp(0) = 0.
    left_.upload(Signatures(kW, kH, 0x0123456789abcdefull));
    right_.upload(Signatures(kW, kH, 0x0123456789abcdefull));
    Volume v(kW, kH, 3, 5.0f);
    run(v, 0, 2, 32.0f);
    EXPECT_EQ(v.plane(1).data, Map(kW, kH, 0.0f).data);
    // Complemented signatures differ in all 64 bits, so every disparity costs 1 - exp(-64 / 32) =
    // 1 - exp(-2).
    right_.upload(Signatures(kW, kH, ~0x0123456789abcdefull));
    run(v, 0, 2, 32.0f);
    expectVolume(v, kW, kH, 0, 2, 5.0f,
                 [](uint32_t, uint32_t, int) { return 1.0f - std::exp(-2.0f); });
}

TEST_F(CensusCost, EmptyRangeWritesNothingAndZeroLambdaSaturates)
{
    left_.upload(randomSignatures(kW, kH, 45));
    right_.upload(randomSignatures(kW, kH, 46));
    Volume v(kW, kH, 2, 5.0f);
    // minD 3 above maxD 2 leaves the range empty, so plane 0 must keep the fill of 5.
    run(v, 3, 2, 32.0f);
    EXPECT_EQ(v.plane(0).data, Map(kW, kH, 5.0f).data);

    Signatures same = randomSignatures(kW, kH, 47);
    left_.upload(same);
    // Flipping one bit at (4, 2) gives distance 1 there and 0 elsewhere. With lambda 0 the test
    // expects exactly 1 for that cell and 0 for the equal ones.
    same.at(4, 2) ^= 1;
    right_.upload(same);
    run(v, 0, 0, 0.0f);
    const Map p = v.plane(0);
    for (uint32_t y = 0; y < kH; ++y)
        for (uint32_t x = 0; x < kW; ++x) EXPECT_EQ(p.at(x, y), x == 4 && y == 2 ? 1.0f : 0.0f);
}

TEST_F(CensusCost, TruncatedCensusMatchesTheOracle)
{
    const Signatures l = randomSignatures(kW, kH, 48), r = randomSignatures(kW, kH, 49);
    left_.upload(l);
    right_.upload(r);
    const int minD = -3, maxD = 3;
    Volume v(kW, kH, maxD - minD + 1, 9.0f);
    addTruncatedCensusCost(v.get(), left_.get(), right_.get(), kW, v.pitchBytes(), v.planeBytes(),
                           elementPitch(left_), minD, maxD, 0.75f, 12.0f, kRowGrid(kH), kRowBlock);
    expectVolume(v, kW, kH, minD, maxD, 9.0f, [&](uint32_t x, uint32_t y, int d) {
        const int h = __builtin_popcountll(l.at(x, y) ^ r.at(candidateColumn(x, d, kW), y));
        // A distance of 11 costs 0 and one of 12 costs the full 0.75, so the threshold itself
        // counts as a mismatch.
        return h < 12 ? 0.0f : 0.75f;
    });
}

// ---- Absolute difference --------------------------------------------------------------------

class AbsoluteDifferenceCost : public CostStage {
protected:
    void run(const Volume& v, const Grey& l, const Grey& r, int minD, int maxD, float lambda,
             float ecart, dim3 grid = dim3(), dim3 block = kRowBlock)
    {
        // The default dim3() has y = 1 and is replaced by one block per row.
        if (grid.y == 1) grid = kRowGrid(l.height);
        DevicePlane<uint8_t> left(l.width, l.height), right(r.width, r.height, kOtherPitch);
        left.upload(l);
        right.upload(r);
        addAbsoluteDifferenceCost(v.get(), left.get(), right.get(), l.width, v.pitchBytes(),
                                  v.planeBytes(), left.pitchBytes(), right.pitchBytes(), minD, maxD,
                                  lambda, ecart, grid, block);
    }
};

TEST_F(AbsoluteDifferenceCost, AddsToTheVolumeAsTheOracle)
{
    const uint32_t w = 300, h = 5;
    const Grey l = randomImage<uint8_t>(w, h, 50, 0, 255),
               r = randomImage<uint8_t>(w, h, 51, 0, 255);
    const int minD = -5, maxD = 4;
    const float lambda = 54.312866f, ecart = 10.0f;
    // The scale uses 1.4142 where the census uses 1.42, so with ecart 10 a difference passes from
    // 1.64 * 14.142 = 23.19 on.
    const float ecartImage = 1.0f / (ecart * 1.4142f);
    // The callers' geometry, and a grid of several blocks a row: no cell is added twice.
    for (const auto& [grid, block] :
         {std::pair{kRowGrid(h), kRowBlock}, std::pair{dim3(3, h), dim3(64, 1)}}) {
        Volume v(w, h, maxD - minD + 1, 0.25f);
        run(v, l, r, minD, maxD, lambda, ecart, grid, block);
        expectVolume(v, w, h, minD, maxD, 0.25f, [&](uint32_t x, uint32_t y, int d) {
            const float a = float(std::abs(l.at(x, y) - r.at(candidateColumn(x, d, w), y)));
            // Cells start at the fill of 0.25, so the stage adds to the volume, and differences
            // below the threshold add nothing.
            return 0.25f + (a * ecartImage < 1.64f ? 0.0f : boundedCost(a, lambda));
        });
    }
}

// With ecartPixel 10 a difference of 32 (2.26 >= 1.64) adds, one of 20 (1.41) does not; a zero
// deviation counts every difference.
TEST_F(AbsoluteDifferenceCost, DeviationThreshold)
{
    Grey l(4, 1, 100), r(4, 1, 100);
    r.at(1, 0) = 132;
    r.at(2, 0) = 120;
    Volume v(4, 1, 1, 1.0f);
    run(v, l, r, 0, 0, 40.0f, 10.0f);
    Map p = v.plane(0);
    EXPECT_NEAR(p.at(1, 0), 1.0f + boundedCost(32.0f, 40.0f), 1e-6f);
    EXPECT_EQ(p.at(2, 0), 1.0f);
    EXPECT_EQ(p.at(0, 0), 1.0f);
    // The volume is not refilled, so this run adds onto the first. Column 2 gains its cost only
    // now, and column 0's zero difference adds 0 under either rule.
    run(v, l, r, 0, 0, 40.0f, 0.0f);
    p = v.plane(0);
    EXPECT_NEAR(p.at(2, 0), 1.0f + boundedCost(20.0f, 40.0f), 1e-6f);
    EXPECT_EQ(p.at(0, 0), 1.0f);
}

// ---- Gradient orientation and gradient BT ---------------------------------------------------

struct GradientPlanes {
    Map norm;
    HostImage<int8_t> x, y;
};

// Components in -56..56 fit in int8, and the norm is their exact float length, at most 56 *
// sqrt(2) = 79.2.
GradientPlanes randomGradients(uint32_t w, uint32_t h, uint32_t seed)
{
    const HostImage<int> gx = randomImage<int>(w, h, seed, -56, 56);
    const HostImage<int> gy = randomImage<int>(w, h, seed + 1, -56, 56);
    GradientPlanes g{Map(w, h), HostImage<int8_t>(w, h), HostImage<int8_t>(w, h)};
    for (size_t i = 0; i < g.norm.data.size(); ++i) {
        g.x.data[i] = int8_t(gx.data[i]);
        g.y.data[i] = int8_t(gy.data[i]);
        g.norm.data[i] = std::sqrt(float(gx.data[i] * gx.data[i] + gy.data[i] * gy.data[i]));
    }
    return g;
}

class GradientCost : public CostStage {
protected:
    void orientation(const Volume& v, const GradientPlanes& r, const GradientPlanes& c, int minD,
                     int maxD, float lambda)
    {
        const uint32_t w = r.norm.width, h = r.norm.height;
        DevicePlane<float> rn(w, h), cn(w, h);
        DevicePlane<int8_t> rx(w, h), ry(w, h), cx(w, h), cy(w, h);
        rn.upload(r.norm), rx.upload(r.x), ry.upload(r.y);
        cn.upload(c.norm), cx.upload(c.x), cy.upload(c.y);
        // Only rx's byte pitch and rn's element pitch are passed: one for all the int8 planes and
        // one for both norm planes.
        addGradientOrientationCost(v.get(), rn.get(), rx.get(), ry.get(), cn.get(), cx.get(),
                                   cy.get(), w, v.pitchBytes(), v.planeBytes(), rx.pitchBytes(),
                                   elementPitch(rn), minD, maxD, lambda, kRowGrid(h), kRowBlock);
    }
};

TEST_F(GradientCost, OrientationAddsAsTheOracle)
{
    const uint32_t w = 70, h = 6;
    GradientPlanes r = randomGradients(w, h, 52);
    const GradientPlanes c = randomGradients(w, h, 54);
    r.x.at(3, 1) = r.y.at(3, 1) = 0, r.norm.at(3, 1) = 0.0f;  // a zero norm
    const int minD = -2, maxD = 5;
    const float lambda = 172.0073f;
    Volume v(w, h, maxD - minD + 1, 0.5f);
    orientation(v, r, c, minD, maxD, lambda);
    expectVolume(
        v, w, h, minD, maxD, 0.5f,
        [&](uint32_t x, uint32_t y, int d) {
            const uint32_t k = candidateColumn(x, d, w);
            // Both norms are floored at 1e-6, so the zero-norm pixel gives cosine 0 rather than 0
            // / 0. The cost 64 * (1 - cosine) runs from 0 for parallel gradients to 128 for
            // opposite ones.
            const float cosine =
                float(r.x.at(x, y) * c.x.at(k, y) + r.y.at(x, y) * c.y.at(k, y)) /
                (std::max(r.norm.at(x, y), 1e-6f) * std::max(c.norm.at(k, y), 1e-6f));
            return 0.5f + boundedCost(64.0f * (1.0f - cosine), lambda);
        },
        1e-5f);
}

TEST_F(GradientCost, ParallelGradientsAddNothingAndOppositeOnesTheMaximum)
{
    const uint32_t w = 8, h = 2;
    // Every gradient is (56, 0) with norm 56, so the cosine is 1 and the cost 0.
    GradientPlanes r{Map(w, h, 56.0f), HostImage<int8_t>(w, h, 56), HostImage<int8_t>(w, h, 0)};
    GradientPlanes c = r;
    Volume v(w, h, 1, 0.0f);
    orientation(v, r, c, 0, 0, 122.83982f);
    EXPECT_EQ(v.plane(0).data, Map(w, h, 0.0f).data);
    // Flipping x gives cosine -1 and a cost of 64 * 2 = 128, added onto the zeros left by the
    // first run.
    c.x = HostImage<int8_t>(w, h, -56);
    orientation(v, r, c, 0, 0, 122.83982f);
    const Map p = v.plane(0);
    for (const float cell : p.data) EXPECT_NEAR(cell, boundedCost(128.0f, 122.83982f), 1e-6f);
}

// Clips n to [-lambda, lambda], shifts it into [0, 2 * lambda], clamps to 255 and truncates. With
// lambda 40, n = 79 gives 80 and n = 12.6 gives 52.
uint8_t quantised(float n, float lambda)
{
    return uint8_t(std::clamp(std::min(std::max(n, -lambda), lambda) + lambda, 0.0f, 255.0f));
}

// Returns the range spanned by a sample and its integer means with the left and right neighbours;
// line ends use the sample itself. For 10, 20, 31 at i = 1, the values 15, 20, 25 give [15, 25].
std::pair<int, int> halfSampleRange(const std::vector<uint8_t>& b, int i)
{
    const int n = b.size(), c = b[i];
    const int l = i > 0 ? (c + b[i - 1]) >> 1 : c;
    const int r = i + 1 < n ? (c + b[i + 1]) >> 1 : c;
    return {std::min({l, c, r}), std::max({l, c, r})};
}

TEST_F(GradientCost, BirchfieldTomasiAddsAsTheOracle)
{
    const uint32_t w = 50, h = 4;
    const Map rn = randomImage<float>(w, h, 56, 0.0f, 79.0f);
    const Map cn = randomImage<float>(w, h, 57, 0.0f, 79.0f);
    for (const float lambda : {40.0f, 0.0f}) {
        const int minD = -3, maxD = 3;
        Volume v(w, h, maxD - minD + 1, 0.5f);
        DevicePlane<float> ref(w, h), cand(w, h, kOtherPitch);
        ref.upload(rn);
        cand.upload(cn);
        addGradientBtCost(v.get(), ref.get(), cand.get(), w, v.pitchBytes(), v.planeBytes(),
                          ref.pitchBytes(), cand.pitchBytes(), minD, maxD, lambda, kRowGrid(h),
                          kRowBlock);
        expectVolume(v, w, h, minD, maxD, 0.5f, [&](uint32_t x, uint32_t y, int d) {
            // With lambda 0 the stage must add nothing, leaving the fill of 0.5.
            if (lambda == 0.0f) return 0.5f;
            std::vector<uint8_t> br(w), bc(w);
            for (uint32_t i = 0; i < w; ++i) {
                br[i] = quantised(rn.at(i, y), lambda);
                bc[i] = quantised(cn.at(i, y), lambda);
            }
            const uint32_t k = candidateColumn(x, d, w);
            const auto [rMin, rMax] = halfSampleRange(br, x);
            const auto [cMin, cMax] = halfSampleRange(bc, k);
            // d1 is how far the candidate sample lies outside the reference range, and d2 the
            // reverse. Their minimum is scaled by 1 / (2 * lambda), so the full clipped span of 2
            // * lambda maps to 1.
            const int d1 = std::max({0, bc[k] - rMax, rMin - bc[k]});
            const int d2 = std::max({0, br[x] - cMax, cMin - br[x]});
            return 0.5f + float(std::min(d1, d2)) * (1.0f / (2.0f * lambda));
        });
    }
}

// ---- Flash score ----------------------------------------------------------------------------

TEST_F(CostStage, FlashScoreIsTheCensusPairCostOfTheLeftImage)
{
    const uint32_t w = 140, h = 9;
    DepthContext depth(w, h, -4, 8);
    ASSERT_EQ(depth.status(), 0u);
    const Grey l = randomImage<uint8_t>(w, h, 58, 0, 255),
               r = randomImage<uint8_t>(w, h, 59, 0, 255);
    DevicePlane<uint8_t> left(w, h), right(w, h, kOtherPitch);
    left.upload(l);
    right.upload(r);
    const int minD = -4, maxD = 8;
    Volume v(w, h, maxD - minD + 1, 3.0f);
    computeFlashScore(depth.ctx(), left.get(), right.get(), nullptr, nullptr, v.get(), w, h,
                      left.pitchBytes(), right.pitchBytes(), 0, 0, v.pitchBytes(), v.planeBytes(),
                      minD, maxD);
    // The expected volume is a census with deviation 2 and clamped borders on both images, costed
    // with lambda 32.
    const Signatures cl = censusOracle(l, 2.0f, Border::Clamp);
    const Signatures cr = censusOracle(r, 2.0f, Border::Clamp);
    expectVolume(v, w, h, minD, maxD, 3.0f, [&](uint32_t x, uint32_t y, int d) {
        const int hd = __builtin_popcountll(cl.at(x, y) ^ cr.at(candidateColumn(x, d, w), y));
        return boundedCost(float(hd), 32.0f);
    });
    // The left signatures must also stay in the context's census plane at the context's census
    // pitch.
    EXPECT_EQ(
        download<uint64_t>(depth.ctx().d_pImageCensusLeft, depth.ctx()._widthCensusPitchBytes, w, h)
            .data,
        cl.data);
}

}  // namespace
