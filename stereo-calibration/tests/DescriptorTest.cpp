/*
 * Tests the SURF-style descriptor code: the Gaussian weight table, the descriptor distance, the
 * float-to-byte encoding, the upright and oriented descriptors of FastSurf, and the filling of a
 * point list. The helpers upright and oriented both call init before computing, so one FastSurf
 * can be reused across images within a test and each descriptor comes from the image just bound.
 * Death tests compare the stopped process's output with the assertion text built by assertionText.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

#include "Descripteur.h"
#include "FastSurf.h"
#include "FeatureTestSupport.h"
#include "GaussPrecompute.h"
#include "TestSupport.h"

using kqtest::assertionText;

namespace {

using Desc = std::array<uchar, 64>;

using Image = kqtest::ByteImage;

Image noise(int w, int h, unsigned seed) { return kqtest::noiseImage(w, h, seed); }

// Returns a descriptor from the integer-position path; the position is narrowed to short, so
// callers must stay inside the 16-bit range.
Desc upright(FastSurf& fs, Image& img, int x, int y)
{
    Desc d{};
    fs.init(img.px.data(), img.w, img.h);
    fs.computeDescriptor(static_cast<short>(x), static_cast<short>(y), d.data(), 0);
    return d;
}

// Returns a descriptor from the path with position, scale and angle; a fresh zeroed array is
// filled each call.
Desc oriented(FastSurf& fs, Image& img, double x, double y, double scale, float angle)
{
    Desc d{};
    fs.init(img.px.data(), img.w, img.h);
    fs.computeDescriptor_full(x, y, scale, angle, d.data(), 0);
    return d;
}

TEST(GaussPrecompute, WeightsAreCentredHalfACellPastTheMiddleForOddSides)
{
    const GaussPrecompute g(13, 12.0f);
    EXPECT_EQ(g.getTaille(), 13);
    // Centre 6.5: cells 6 and 7 are equally far from it.
    EXPECT_FLOAT_EQ(g.getGauss(6, 6), g.getGauss(7, 7));
    // Cell 6 is 0.5 from the centre 6.5 on each axis, a squared distance of 0.5, and 288 is 2
    // times sigma 12 squared.
    EXPECT_FLOAT_EQ(g.getGauss(6, 6), static_cast<float>(std::exp(-0.5 / 288.0)));
    EXPECT_FLOAT_EQ(g.getGauss(1, 12), g.getGauss(12, 1));
    // Cell 0 is 6.5 from the centre on each axis but cell 12 only 5.5, so the table is not
    // symmetric about its middle cell.
    EXPECT_LT(g.getGauss(0, 0), g.getGauss(12, 12));
    EXPECT_FLOAT_EQ(g.getLigneCentrale()[3], g.getGauss(6, 3));
    const GaussPrecompute g24(24, 12.0f);
    // With an even side of 24 the centre falls exactly on cell 12, giving weight exp(0) = 1.
    EXPECT_FLOAT_EQ(g24.getGauss(12, 12), 1.0f);
    EXPECT_LT(g24.getGauss(0, 0), g24.getGauss(1, 1));
}

TEST(GaussPreComputeDeathTest, IndicesOutsideTheTableStop)
{
    const GaussPrecompute g(9, 5.0f);
    const std::string text =
        assertionText("i >= 0 && j >= 0 && i < _tailleFenetre && j < _tailleFenetre");
    EXPECT_DEATH(g.getGauss(9, 0), text);
    EXPECT_DEATH(g.getGauss(0, -1), text);
}

TEST(DescriptorDistance, IsOnePlusTheSumOfAbsoluteDifferences)
{
    Desc zero{}, full{}, a{};
    full.fill(255);
    EXPECT_EQ(distanceDescripteurs(zero.data(), zero.data()), 1);
    // 64 entries each differing by 255 sum to 16320, plus the constant 1.
    EXPECT_EQ(distanceDescripteurs(zero.data(), full.data()), 16321);
    EXPECT_EQ(distanceDescripteurs(full.data(), zero.data()), 16321);
    a[3] = 10;
    a[60] = 200;
    // The 62 untouched entries differ by 255, entry 3 by 245 and entry 60 by 55.
    EXPECT_EQ(distanceDescripteurs(full.data(), a.data()), 1 + 62 * 255 + 245 + 55);
}

TEST(DescriptorDistanceDeathTest, MissingDescriptorsStop)
{
    Desc a{};
    EXPECT_DEATH(distanceDescripteurs(nullptr, a.data()), assertionText("descQ1"));
    EXPECT_DEATH(distanceDescripteurs(a.data(), nullptr), assertionText("descQ2"));
}

TEST(FastSurfEncoder, MapsNormalisedValuesToBytes)
{
    struct Case {
        float v;
        int byte;
        float clamped;
    };
    // The cases fit byte = (1 + 3v) * 128, cut to an integer and held to 0..255: 0.3 gives 243.2,
    // so 243, -0.3 gives 12.8, so 12, and 1/3 gives 256, so 255. The value itself is clamped in
    // place to -0.5..0.5.
    const Case cases[] = {
        {0.4f, 255, 0.4f},         {0.3f, 243, 0.3f},   {-0.3f, 12, -0.3f}, {0.0f, 128, 0.0f},
        {1.0f / 3, 255, 1.0f / 3}, {-0.34f, 0, -0.34f}, {-0.4f, 0, -0.4f},  {0.5f, 255, 0.5f},
        {0.7f, 255, 0.5f},         {-0.9f, 0, -0.5f},
    };
    for (const Case& c : cases) {
        float v = c.v;
        EXPECT_EQ(FastSurf::encodeValeur(v), c.byte) << c.v;
        EXPECT_FLOAT_EQ(v, c.clamped) << c.v;
    }
}

TEST(FastSurfEncoder, NormalisesToUnitLength)
{
    float flat[64] = {};
    uchar out[64];
    // An all-zero vector must come through normalisation as zeros, each encoded as the neutral
    // byte 128.
    FastSurf::normaliseEtEncode(flat, out);
    for (int k = 0; k < 64; ++k) EXPECT_EQ(out[k], 128);

    // Four equal values of 1/2 each after normalisation: the floats are clamped to 0.5.
    float four[64] = {};
    // Norm sqrt(4 * 9) = 6, so each entry becomes 0.5, whose byte (1 + 1.5) * 128 = 320 is held at
    // 255, and -0.5 falls below 0 and is held at 0.
    four[0] = four[1] = 3.0f;
    four[2] = four[3] = -3.0f;
    FastSurf::normaliseEtEncode(four, out);
    EXPECT_NEAR(four[0], 0.5f, 1e-3);
    EXPECT_NEAR(four[2], -0.5f, 1e-3);
    EXPECT_EQ(out[0], 255);
    EXPECT_EQ(out[2], 0);
    EXPECT_EQ(out[4], 128);

    // Sixteen equal values: 0.25 each, byte (1 + 0.75) * 128 = 224.
    float sixteen[64] = {};
    // Norm sqrt(16 * 49) = 28, so each entry becomes 0.25.
    for (int k = 0; k < 16; ++k) sixteen[4 * k + 1] = 7.0f;
    FastSurf::normaliseEtEncode(sixteen, out);
    EXPECT_NEAR(sixteen[1], 0.25f, 1e-3);
    EXPECT_NEAR(out[1], 224, 1);
}

TEST(FastSurfUpright, UniformPatchGivesTheNeutralDescriptor)
{
    FastSurf fs;
    Image img(40, 40, 77);
    const Desc d = upright(fs, img, 20, 20);
    // A constant image has no gradient, so every sum is zero and encodes to 128.
    for (int k = 0; k < 64; ++k) EXPECT_EQ(d[k], 128) << k;
    EXPECT_EQ(fs.getDescriptorSize(), 64);
}

TEST(FastSurfUpright, HorizontalRampRaisesOnlyThePositiveDxSums)
{
    FastSurf fs;
    Image img(40, 40);
    for (int y = 0; y < 40; ++y)
        for (int x = 0; x < 40; ++x) img.at(x, y) = static_cast<uchar>(2 * x);
    const Desc d = upright(fs, img, 20, 20);
    for (int k = 0; k < 64; ++k) {
        // Only every fourth entry, offset 1, may rise: the other sums of a pure rightward ramp are
        // zero.
        if (k % 4 == 1)
            EXPECT_GT(d[k], 128) << k;
        else
            EXPECT_EQ(d[k], 128) << k;
    }
    // The sub-regions nearest the centre carry the largest weights.
    EXPECT_GT(d[4 * 5 + 1], d[1]);

    // A vertical ramp falling downwards: dy < 0 everywhere, so only the fourth sums rise.
    for (int y = 0; y < 40; ++y)
        for (int x = 0; x < 40; ++x) img.at(x, y) = static_cast<uchar>(200 - 3 * y);
    const Desc v = upright(fs, img, 20, 20);
    for (int k = 0; k < 64; ++k) EXPECT_EQ(v[k] > 128, k % 4 == 3) << k;
}

TEST(FastSurfUprightDeathTest, PointsNearerThan13PixelsToTheBorderStop)
{
    FastSurf fs;
    Image img(40, 30, 5);
    const std::string xText = assertionText(
        "x > REGION_SIZE_ENLARGED_RADIUS && x < _width - 1 - REGION_SIZE_ENLARGED_RADIUS");
    const std::string yText = assertionText(
        "y > REGION_SIZE_ENLARGED_RADIUS && y < _height - 1 - REGION_SIZE_ENLARGED_RADIUS");
    // Together with the accepted positions below, these show the window admits x from 13 to width
    // - 14 and y from 13 to height - 14.
    EXPECT_DEATH(upright(fs, img, 12, 15), xText);
    EXPECT_DEATH(upright(fs, img, 40 - 13, 15), xText);
    EXPECT_DEATH(upright(fs, img, 20, 12), yText);
    EXPECT_DEATH(upright(fs, img, 20, 30 - 13), yText);
    // The last accepted positions on each side.
    EXPECT_EQ(upright(fs, img, 13, 13)[0], 128);
    // 26 is below 40 - 1 - 12 = 27 and 16 below 30 - 1 - 12 = 17, the last positions that pass.
    EXPECT_EQ(upright(fs, img, 40 - 14, 30 - 14)[0], 128);
}

TEST(FastSurfUprightDeathTest, PositionsBeyondTheCoordinateRangeStop)
{
    // The upright form of the double-valued call: positions beyond the 16-bit range (or NaN)
    // stop with the window condition like any other position outside the image.
    FastSurf fs;
    Image img(40, 40, 5);
    fs.init(img.px.data(), img.w, img.h);
    uchar out[64];
    // A single orientation below -4 sends the double-valued call down the upright path.
    float upright[1] = {-10.0f};
    const std::string xText = assertionText(
        "x > REGION_SIZE_ENLARGED_RADIUS && x < _width - 1 - REGION_SIZE_ENLARGED_RADIUS");
    const std::string yText = assertionText(
        "y > REGION_SIZE_ENLARGED_RADIUS && y < _height - 1 - REGION_SIZE_ENLARGED_RADIUS");
    EXPECT_DEATH(fs.computeDescriptor(20.0, 40000.0, 1.0, 1, upright, out, 0), yText);
    EXPECT_DEATH(fs.computeDescriptor(-1e12, 20.0, 1.0, 1, upright, out, 0), xText);
    EXPECT_DEATH(fs.computeDescriptor(std::nan(""), 20.0, 1.0, 1, upright, out, 0), xText);
}

TEST(FastSurfOriented, PositionsFarOutsideTheImageTakeNoSample)
{
    FastSurf fs;
    Image img = noise(40, 40, 8);
    const double nan = std::nan("");
    for (const auto& [x, y] : {std::pair{nan, 20.0}, std::pair{20.0, nan}, std::pair{1e12, 20.0},
                               std::pair{20.0, -1e12}, std::pair{-1e300, 1e300}}) {
        // Every sample falls outside the image and is skipped, so all sums stay zero and each byte
        // is 128.
        const Desc d = oriented(fs, img, x, y, 1.0, 0.3f);
        for (int k = 0; k < 64; ++k) ASSERT_EQ(d[k], 128) << x << ", " << y << ": " << k;
    }
}

TEST(FastSurfOriented, AngleZeroAndScaleOneEqualTheUprightDescriptor)
{
    FastSurf fs;
    Image img = noise(48, 40, 3);
    const Desc u = upright(fs, img, 22, 19);
    // With no rotation and unit scale both paths sample the same grid and must agree byte for
    // byte.
    EXPECT_EQ(oriented(fs, img, 22, 19, 1.0, 0.0f), u);
    // An angle below -4 means "not rotated".
    EXPECT_EQ(oriented(fs, img, 22, 19, 1.0, -10.0f), u);
    EXPECT_NE(oriented(fs, img, 22, 19, 1.0, 0.5f), u);
}

TEST(FastSurfOriented, DescribesARotatedViewLikeTheOriginal)
{
    // J is I turned by a quarter turn about (20, 20): J(X, Y) = I(Y, 40 - X). Its descriptor at
    // orientation pi/2 describes the same pattern as the upright one of I.
    FastSurf fs;
    Image I = noise(41, 41, 11);
    Image J(41, 41);
    for (int Y = 0; Y < 41; ++Y)
        for (int X = 0; X < 41; ++X) J.at(X, Y) = I.at(Y, 40 - X);
    const Desc ref = upright(fs, I, 20, 20);
    const Desc turned = oriented(fs, J, 20, 20, 1.0, static_cast<float>(M_PI / 2));
    const Desc unturned = upright(fs, J, 20, 20);
    // The distance is 1 plus the summed absolute differences, so under 40 means nearly equal and
    // over 400 clearly different.
    EXPECT_LT(distanceDescripteurs(ref.data(), turned.data()), 40);
    EXPECT_GT(distanceDescripteurs(ref.data(), unturned.data()), 400);
}

TEST(FastSurfOriented, SamplesNearTheBorderStayInsideTheImage)
{
    FastSurf fs;
    Image img = noise(30, 30, 5);
    // At scale 1.25 around column 15 the samples of grid column 26 end exactly on the right
    // edge (X + s = 30); their bilinear neighbours are clamped to the last column.
    const Desc edge = oriented(fs, img, 15.0, 15.0, 1.25, 0.0f);
    // Turned by a half turn around (2, 2), the grid's samples fall left of and above the image
    // except for offsets -2 .. 1 in each direction: the others are skipped and stay 0.
    const Desc corner = oriented(fs, img, 2.0, 2.0, 1.0, 3.14159f);
    // The gradient buffers still hold the last computation, the corner one; with offsets -2 .. 1
    // kept in each direction at most 4 * 4 = 16 samples are nonzero.
    const int16_t* gx = fs.gradientsX(0);
    const int16_t* gy = fs.gradientsY(0);
    int nonZero = 0;
    for (int k = 0; k < FastSurf::kGridSize; ++k) nonZero += gx[k] != 0 || gy[k] != 0;
    EXPECT_GT(nonZero, 0);
    EXPECT_LE(nonZero, 16);
    EXPECT_NE(edge, corner);
}

TEST(FastSurfOriented, ColourImageUsesTheMeanOfItsChannels)
{
    FastSurf fs;
    Image grey = noise(40, 40, 9);
    // Each grey value is copied into all three channels, so their mean equals the grey value and
    // the descriptors must match.
    std::vector<uchar> colour(40 * 40 * 3);
    for (std::size_t k = 0; k < grey.px.size(); ++k)
        for (int c = 0; c < 3; ++c) colour[3 * k + c] = grey.px[k];
    Desc fromGrey = oriented(fs, grey, 20, 20, 1.0, 0.3f);
    Desc fromColour{};
    // Both buffers are bound; the channel count 3 passed to computeDescriptor_full selects the
    // colour buffer.
    fs.init(grey.px.data(), colour.data(), 40, 40);
    float angle = 0.3f;
    fs.computeDescriptor_full(20, 20, 1.0, angle, fromColour.data(), 3);
    EXPECT_EQ(fromColour, fromGrey);
}

TEST(FastSurfOriented, ComputeDescriptorWritesOneDescriptorPerOrientation)
{
    FastSurf fs;
    Image img = noise(48, 48, 21);
    uchar out[128];
    // The first orientation takes the upright path and the second the oriented one, each writing
    // its own 64-byte block in order.
    float orientations[2] = {-10.0f, 0.5f};
    fs.init(img.px.data(), img.w, img.h);
    fs.computeDescriptor(24.4, 23.7, 1.0, 2, orientations, out, 0);
    // The upright path drops the fraction: 24.4 and 23.7 become 24 and 23, not the rounded 24.
    const Desc u = upright(fs, img, 24, 23);
    const Desc o = oriented(fs, img, 24.4, 23.7, 1.0, 0.5f);
    EXPECT_TRUE(std::equal(u.begin(), u.end(), out));
    EXPECT_TRUE(std::equal(o.begin(), o.end(), out + 64));
}

TEST(Descripteur, ComputeDescriptorsFillsUprightAndOrientedDescriptors)
{
    FastSurf fs;
    Image img = noise(64, 64, 2);
    ListePointsInteret liste(true);
    liste.lstXYDesc.resize(2);
    liste.lstXYDesc[0].x = 20;
    liste.lstXYDesc[0].y = 30;
    liste.lstXYDesc[1].x = 40;
    liste.lstXYDesc[1].y = 25;
    PointInteret rec;
    rec.x = 32.0;
    rec.y = 32.0;
    // Slots 1 and 2 are set and the record reports three orientations; the test expects oriented
    // descriptors only for slots 1 and 2.
    rec.orientation[1] = 0.25f;
    rec.orientation[2] = -1.0f;
    rec.nbOrientations = 3;
    liste.AddPoint(rec);
    liste.points.push_back(nullptr);  // a slot without a record is skipped

    fs.init(img.px.data(), img.w, img.h);
    EXPECT_EQ(fs.computeDescriptors(&liste, false), 2);
    const Desc first = upright(fs, img, 20, 30);
    EXPECT_TRUE(std::equal(first.begin(), first.end(), liste.lstXYDesc[0].desc));
    const uchar* block = liste.points[0]->descOriente.get();
    ASSERT_NE(block, nullptr);
    const Desc o1 = oriented(fs, img, 32.0, 32.0, 1.0, 0.25f);
    const Desc o2 = oriented(fs, img, 32.0, 32.0, 1.0, -1.0f);
    EXPECT_TRUE(std::equal(o1.begin(), o1.end(), block));
    // Oriented descriptors are stored one after another, 64 bytes apart, in the order of their
    // orientation slots.
    EXPECT_TRUE(std::equal(o2.begin(), o2.end(), block + 64));
    EXPECT_EQ(nbDescripteursOrientes(*liste.points[0]), 2);

    // Oriented only: the upright descriptors are left as they are.
    liste.lstXYDesc[1].desc[0] = 7;
    // The true flag leaves the upright descriptors in lstXYDesc untouched, so the planted 7
    // survives.
    EXPECT_EQ(fs.computeDescriptors(&liste, true), 2);
    EXPECT_EQ(liste.lstXYDesc[1].desc[0], 7);
    EXPECT_EQ(fs.computeDescriptors(nullptr, false), 0);
}

}  // namespace
