// Compaction stages and the temporal fusion against naive oracles.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>

#include "Modules/Filter/temporal.h"
#include "Modules/Occlusion/kq_occlusion.h"
#include "Modules/Utils/compact.h"
#include "depth_test_support.h"
#include "stage_test_support.h"

namespace {

// Copies the float's bytes into an integer, because the index plane holds packed integers stored
// in float slots, and the -1.0f guard is compared bit for bit rather than as a float value.
uint32_t bitsOf(float f)
{
    uint32_t u;
    std::memcpy(&u, &f, 4);
    return u;
}

// Each test gets a current device context for its whole lifetime, so device planes can be
// allocated and the stages launched.
class CompactionStage : public ::testing::Test {
protected:
    CurrentContext context_;

    // The packed indices of `count` elements, and the untouched guard after them.
    std::vector<uint32_t> indices(uint32_t count, uint32_t width, uint32_t guard = 5)
    {
        // The plane is one row of count + guard elements, all preset to -1.0f, so any element the
        // stage did not write still shows that bit pattern.
        DevicePlane<float> array(count + guard, 1);
        array.upload(Map(count + guard, 1, -1.0f));
        // Only the first `count` elements should be written; the guard elements after them must
        // come back as -1.0f.
        fillIndexArray(array.get(), count, width);
        const Map out = array.download();
        std::vector<uint32_t> bits;
        for (const float f : out.data) bits.push_back(bitsOf(f));
        return bits;
    }

    // Runs markValidPixels on a sparse map and returns one mark per pixel, shaped like the map.
    HostImage<uint32_t> marks(const Map& sparse)
    {
        // The input gets kOtherPitch, so a kernel that ignored the pitch argument would read the
        // wrong rows.
        DevicePlane<float> in(sparse.width, sparse.height, kOtherPitch);
        DevicePlane<uint32_t> out(sparse.width * sparse.height, 1);
        in.upload(sparse);
        // The output is preset to 7, which is neither mark, so a pixel the stage skips fails the
        // comparison.
        out.upload(HostImage<uint32_t>(sparse.width * sparse.height, 1, 7u));
        markValidPixels(in.get(), out.get(), sparse.width, sparse.height, elementPitch(in));
        HostImage<uint32_t> dense = out.download();
        // The output plane is a single row of width * height marks; restoring the map's shape lets
        // at(x, y) address it like the input.
        dense.width = sparse.width;
        dense.height = sparse.height;
        return dense;
    }
};

TEST_F(CompactionStage, FillIndexArrayPacksRowAndColumn)
{
    // Each index packs the row into the high 16 bits and the column into the low 16. With width
    // 640, index 641 is row 1, column 1: (1 << 16) | 1 = 65537.
    const std::vector<uint32_t> wide = indices(1000, 640);
    EXPECT_EQ(wide[641], (1u << 16) | 1u);
    EXPECT_EQ(wide[0], 0u);
    EXPECT_EQ(wide[639], 639u);
    EXPECT_EQ(wide[640], 1u << 16);
    // For each width, every packed value is checked against the same row/column formula, and every
    // guard element must keep the bit pattern of -1.0f.
    for (const uint32_t width : {1u, 7u, 192u, 193u}) {
        const uint32_t count = 1000;
        const std::vector<uint32_t> bits = indices(count, width);
        for (uint32_t i = 0; i < count; ++i)
            ASSERT_EQ(bits[i], ((i / width) << 16) | (i % width)) << width << " " << i;
        for (uint32_t i = count; i < bits.size(); ++i) EXPECT_EQ(bits[i], bitsOf(-1.0f));
    }
    // A width of 0 has no rows: nothing is written.
    const std::vector<uint32_t> none = indices(10, 0);
    for (const uint32_t b : none) EXPECT_EQ(b, bitsOf(-1.0f));
}

TEST_F(CompactionStage, MarksAllNoneAndMixedSparseMaps)
{
    const uint32_t w = 197, h = 5;  // two blocks per row, the second partly outside
    // Values drawn from [-60, 0] are all far below the threshold, so every mark is 0. A map of
    // kOccluded everywhere must give 1 everywhere.
    const HostImage<uint32_t> allKept = marks(randomImage<float>(w, h, 3, -60.0f, 0.0f));
    EXPECT_EQ(allKept.data, HostImage<uint32_t>(w, h, 0u).data);
    const HostImage<uint32_t> allLeft = marks(Map(w, h, kOccluded));
    EXPECT_EQ(allLeft.data, HostImage<uint32_t>(w, h, 1u).data);

    // Pixels left valid by the random occlusion get varied non-positive values, so marks cannot
    // come from a single repeated value.
    Map mixed = randomOcclusion(w, h, 4, 0.4);
    for (size_t i = 0; i < mixed.data.size(); ++i)
        if (mixed.data[i] == kOcclusionValid) mixed.data[i] = -float(i % 50);
    mixed.at(0, 0) = 25000.0f;  // exactly the threshold: not above it
    // The smallest float above 25000 must already be marked, and 1e30 checks a value far above the
    // threshold.
    mixed.at(1, 0) = std::nextafter(25000.0f, 1e9f);
    mixed.at(2, 0) = 1e30f;
    const HostImage<uint32_t> m = marks(mixed);
    // The rule checked at every pixel: the mark is 1 exactly when the value is strictly greater
    // than 25000.
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x)
            ASSERT_EQ(m.at(x, y), mixed.at(x, y) > 25000.0f ? 1u : 0u) << x << "," << y;
    EXPECT_EQ(m.at(0, 0), 0u);
    EXPECT_EQ(m.at(1, 0), 1u);
}

// ---- Temporal fusion -------------------------------------------------------------------------

struct FusionMaps {
    // The same struct carries both the inputs and the results of a fusion, one full-size map per
    // plane.
    Map disparity, occlusion, temporal, variance, gradient;
};

// A naive per-pixel reference for the fusion. The measurement variance m is 8 / g², or 16 when g
// is 0. When both sources are present, d and T are averaged with inverse-variance weights. For
// example, d = -10, T = -14, V = 6 and g = -2 give m = 2, a disparity of (-60 - 28) / 8 = -11 and
// a variance of 12 / 8 = 1.5.
FusionMaps fusionOracle(const FusionMaps& in)
{
    FusionMaps out = in;
    for (size_t i = 0; i < in.disparity.data.size(); ++i) {
        const float d = in.disparity.data[i], o = in.occlusion.data[i];
        const float T = in.temporal.data[i], V = in.variance.data[i];
        const float g = in.gradient.data[i];
        const float m = g * g > 0.0f ? 8.0f / (g * g) : 16.0f;
        // A value strictly below 25000 counts as present; exactly 25000 counts as occluded in both
        // the measurement and the temporal source.
        const bool measured = o < 25000.0f, carried = T < 25000.0f;
        if (measured && carried) {
            out.disparity.data[i] = (d * V + T * m) / (V + m);
            out.variance.data[i] = V * m / (V + m);
            out.occlusion.data[i] = 0.0f;
        } else {
            // With one source present, its value is taken: a measurement brings its variance m, a
            // carried value keeps V. With neither present, the disparity is 0, the variance stays
            // V and the pixel is marked 50000.
            out.disparity.data[i] = measured ? d : (carried ? T : 0.0f);
            out.variance.data[i] = measured ? m : V;
            out.occlusion.data[i] = !measured && !carried ? 50000.0f : 0.0f;
        }
    }
    return out;
}

class TemporalFusion : public ::testing::Test {
protected:
    CurrentContext context_;

    // Runs the device fusion. The disparity, occlusion and variance planes are rewritten in place,
    // while the temporal and gradient planes must come back unchanged, which is checked before
    // returning.
    FusionMaps fuse(const FusionMaps& in)
    {
        const uint32_t w = in.disparity.width, h = in.disparity.height;
        // Every plane gets its own pitch, so that a pitch taken from the wrong plane shows.
        DevicePlane<float> d(w, h), o(w, h, kOtherPitch), t(w, h, 2 * kOtherPitch),
            v(w, h, 3 * kOtherPitch), g(w, h, 4 * kOtherPitch);
        d.upload(in.disparity);
        o.upload(in.occlusion);
        t.upload(in.temporal);
        v.upload(in.variance);
        g.upload(in.gradient);
        fuseTemporalDisparity(d.get(), o.get(), t.get(), nullptr, v.get(), g.get(), w, h,
                              elementPitch(d), elementPitch(o), elementPitch(t), 0, elementPitch(v),
                              elementPitch(g));
        // All five planes are read back, including the ones the fusion must leave unchanged.
        FusionMaps out{d.download(), o.download(), t.download(), v.download(), g.download()};
        EXPECT_EQ(out.temporal.data, in.temporal.data);
        EXPECT_EQ(out.gradient.data, in.gradient.data);
        return out;
    }
};

// Wraps single values into 1x1 maps, so each table case is one pixel.
FusionMaps onePixel(float d, float o, float T, float V, float g)
{
    return {Map(1, 1, d), Map(1, 1, o), Map(1, 1, T), Map(1, 1, V), Map(1, 1, g)};
}

TEST_F(TemporalFusion, TheThreeCases)
{
    struct Case {
        const char* what;
        float d, o, T, V, g;
        float disparity, occlusion, variance;
    } cases[] = {
        // Both valid, equal variances (g = 2: m = 2): the mean of d and T.
        {"equal variances", -10.0f, 0.0f, -14.0f, 2.0f, 2.0f, -12.0f, 0.0f, 1.0f},
        // Inverse-variance weights: V = 6, m = 8 / 4 = 2.
        {"weighted", -10.0f, 0.0f, -14.0f, 6.0f, -2.0f, -11.0f, 0.0f, 1.5f},
        // Occluded measurement, valid temporal value: T and its variance are carried.
        {"carried", -10.0f, kOccluded, -14.0f, 3.0f, 2.0f, -14.0f, 0.0f, 3.0f},
        // Valid measurement, occluded temporal value: d with the measurement variance.
        {"measured", -10.0f, 0.0f, kOccluded, 3.0f, 4.0f, -10.0f, 0.0f, 0.5f},
        // A zero gradient gives the variance 16.
        {"flat", -10.0f, 0.0f, kOccluded, 3.0f, 0.0f, -10.0f, 0.0f, 16.0f},
        // Occluded in both: disparity 0, occluded, the temporal variance kept.
        {"both occluded", -10.0f, kOccluded, kOccluded, 3.0f, 2.0f, 0.0f, kOccluded, 3.0f},
        // Exactly 25000 is occluded, in either source.
        {"temporal at 25000", -10.0f, kOccluded, 25000.0f, 3.0f, 2.0f, 0.0f, kOccluded, 3.0f},
        {"measurement at 25000", -10.0f, 25000.0f, -14.0f, 3.0f, 2.0f, -14.0f, 0.0f, 3.0f},
        {"both at 25000", -10.0f, 25000.0f, 25000.0f, 3.0f, 2.0f, 0.0f, kOccluded, 3.0f},
        {"temporal at 25000, measured", -10.0f, 0.0f, 25000.0f, 3.0f, 4.0f, -10.0f, 0.0f, 0.5f},
    };
    // Each case is fused on its own 1x1 image. Occlusion must match exactly; disparity and
    // variance may differ by a few ULPs.
    for (const Case& c : cases) {
        const FusionMaps out = fuse(onePixel(c.d, c.o, c.T, c.V, c.g));
        EXPECT_FLOAT_EQ(out.disparity.data[0], c.disparity) << c.what;
        EXPECT_EQ(out.occlusion.data[0], c.occlusion) << c.what;
        EXPECT_FLOAT_EQ(out.variance.data[0], c.variance) << c.what;
    }
}

TEST_F(TemporalFusion, MatchesTheOracleOnRandomMaps)
{
    const uint32_t w = 45, h = 19;
    // The seeds are fixed, so the maps are the same on every run. Variances lie in [0.1, 20], so V
    // + m is never zero. Gradients are integers in [-6, 6], so g = 0 occurs and exercises the
    // variance of 16.
    FusionMaps in{randomImage<float>(w, h, 11, -60.0f, 0.0f), randomOcclusion(w, h, 12, 0.3),
                  randomImage<float>(w, h, 13, -60.0f, 0.0f),
                  randomImage<float>(w, h, 14, 0.1f, 20.0f), randomIntegers(w, h, 15, -6, 6)};
    // A second, independent occlusion pattern marks temporal values as kOccluded, so all four
    // present/absent combinations occur across the map.
    const Map temporalOcclusion = randomOcclusion(w, h, 16, 0.3);
    for (size_t i = 0; i < in.temporal.data.size(); ++i)
        if (temporalOcclusion.data[i] == kOccluded) in.temporal.data[i] = kOccluded;
    // Plants an exact 25000 in each source at different pixels.
    in.temporal.at(3, 3) = 25000.0f;
    in.occlusion.at(4, 4) = 25000.0f;
    const FusionMaps out = fuse(in), expected = fusionOracle(in);
    // Vector equality is exact, so the device results must match the oracle bit for bit.
    EXPECT_EQ(out.disparity.data, expected.disparity.data);
    EXPECT_EQ(out.occlusion.data, expected.occlusion.data);
    EXPECT_EQ(out.variance.data, expected.variance.data);
}

}  // namespace
