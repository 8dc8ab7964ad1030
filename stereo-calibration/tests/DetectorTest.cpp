#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include "Detecteur.h"
#include "DetecteurFastHarris.h"
#include "FastSurf.h"
#include "FeatureTestSupport.h"
#include "MUtils.h"
#include "TestSupport.h"

using kqtest::assertionText;

namespace {

constexpr double kBin = 0.3490658503988659;
constexpr double kPi = 3.141592653589793;

using Image = kqtest::ByteImage;

// A 128 x 128 black image with a bright 64 x 64 square covering pixels 32 .. 95.
Image squareImage()
{
    Image img(128, 128, 0);
    img.fillRect(32, 32, 96, 96, 220);
    return img;
}

// Runs a detector built for the image's size; the SIMD-path flag is restored as the owner does.
struct Harris {
    explicit Harris(Image& img, unsigned threshold = 1000, uchar* mask = nullptr)
        : det(img.w, img.h, threshold, mask)
    {
        MSetWithMmxSseUse(0);
        det.setListePointsInteret(&liste);
        det.setImage(img.px.data(), img.w, img.h);
        det.nbPointsMax = 4000;
    }
    int run()
    {
        det.setMode(1);
        return det.update();
    }
    DetecteurFastHarris det;
    ListePointsInteret liste{true};
};

TEST(FastAtan2f, FollowsItsBranches)
{
    struct Case {
        float y, x, expected;
    };
    const float H = 1.5707963f, P = 3.1415927f;
    const float a05 = 0.5f / (1.0f + (0.5f * 0.28f) * 0.5f);
    const Case cases[] = {
        {1, -1, 2.3520463f},  // |z| >= 1: H + 1/1.28; 3pi/4 would be 2.3561945
        {0, 0, 0.0f},
        {2, 0, H},
        {-2, 0, -H},
        {1, 1, H - 1 / 1.28f},
        {-1, -1, H - 1 / 1.28f - P},
        {0.5f, 1, a05},
        {0.5f, -1, P - a05},
        {-0.5f, -1, a05 - P},
        {0, -1, P},
        {-0.0f, 1, 0.0f},
    };
    for (const Case& c : cases)
        EXPECT_FLOAT_EQ(fast_atan2f(c.y, c.x), c.expected) << c.y << "," << c.x;
    EXPECT_NEAR(fast_atan2f(1, -1), 2.3520463f, 1e-6);
    for (int k = 0; k < 360; ++k) {
        const double t = k * kPi / 180.0 - kPi + 0.001;
        const float y = static_cast<float>(std::sin(t)), x = static_cast<float>(std::cos(t));
        EXPECT_NEAR(fast_atan2f(y, x), std::atan2(y, x), 0.005) << k;
    }
}

TEST(Parabola, VertexOfThreeSamples)
{
    double A, B, C;
    Detecteur::ajusteParabole(0, 2, 1, A, B, C);
    EXPECT_DOUBLE_EQ(A, -1.5);
    EXPECT_DOUBLE_EQ(B, 0.5);
    EXPECT_DOUBLE_EQ(C, 2);
    EXPECT_DOUBLE_EQ(Detecteur::sommetParabole(0, 2, 1), 0.5 / 3);
    EXPECT_DOUBLE_EQ(Detecteur::sommetParabole(1, 2, 1), 0.0);
    EXPECT_DOUBLE_EQ(Detecteur::sommetParabole(3, 3, 3), 0.0);  // flat
    EXPECT_DOUBLE_EQ(Detecteur::sommetParabole(2, 2, 0), -0.5);
}

TEST(ParabolaDeathTest, AValleyStops)
{
    double A, B, C;
    EXPECT_DEATH(Detecteur::ajusteParabole(0, -1, 0, A, B, C), assertionText("a <= 0"));
}

TEST(OrientationHistogram, PeaksAreRefinedAndSelected)
{
    double out[4] = {9, 9, 9, 9};
    double h[18] = {};
    EXPECT_EQ(Detecteur::orientationsFromHistogram(h, out), 0);
    EXPECT_EQ(out[0], 9);

    // The only peak in bin 17, its neighbours equal: the vertex stays on the bin.
    h[16] = h[0] = 2;
    h[17] = 5;
    ASSERT_EQ(Detecteur::orientationsFromHistogram(h, out), 1);
    EXPECT_NEAR(out[0], 17 * kBin - kPi, 1e-12);
    EXPECT_NEAR(out[0], 2.792527, 1e-6);

    // Bin 0 with a larger left neighbour wraps to the top of the range.
    double w[18] = {};
    w[17] = 4;
    w[0] = 5;
    w[1] = 1;
    ASSERT_EQ(Detecteur::orientationsFromHistogram(w, out), 1);
    EXPECT_NEAR(out[0], (18 + Detecteur::sommetParabole(4, 5, 1)) * kBin - kPi, 1e-12);
    EXPECT_GT(out[0], 3.0);

    // Equal neighbouring bins are both peaks, the lower bin first; an entry equal to half of
    // the largest stays, one below it goes.
    double e[18] = {};
    e[3] = e[4] = 6;
    e[10] = 12;
    e[14] = 5.9;
    ASSERT_EQ(Detecteur::orientationsFromHistogram(e, out), 3);
    EXPECT_NEAR(out[0], 10 * kBin - kPi, 1e-12);
    EXPECT_NEAR(out[1], (3 + Detecteur::sommetParabole(0, 6, 6)) * kBin - kPi, 1e-12);
    EXPECT_NEAR(out[2], (4 + Detecteur::sommetParabole(6, 6, 0)) * kBin - kPi, 1e-12);

    // Five peaks (bins 12 and 13 equal): the four largest in decreasing order, the lower of
    // the equal bins first.
    double f[18] = {};
    f[0] = 10;
    f[4] = 9;
    f[8] = 8;
    f[12] = f[13] = 7;
    ASSERT_EQ(Detecteur::orientationsFromHistogram(f, out), 4);
    EXPECT_NEAR(out[0], -kPi, 1e-12);
    EXPECT_NEAR(out[1], 4 * kBin - kPi, 1e-12);
    EXPECT_NEAR(out[2], 8 * kBin - kPi, 1e-12);
    EXPECT_NEAR(out[3], 12.5 * kBin - kPi, 1e-12);
}

TEST(Orientation, DominantGradientDirectionOfAPatch)
{
    DetecteurFastHarris det(40, 40, 0, nullptr);
    MSetWithMmxSseUse(0);
    Image flat(40, 40, 90);
    double out[4] = {7, 7, 7, 7};
    EXPECT_EQ(det.computeOrientation(flat.px.data(), 40, 40, 20, 20, 1.0, out), 0);
    EXPECT_EQ(out[0], 7);

    Image ramp(40, 40);
    for (int y = 0; y < 40; ++y)
        for (int x = 0; x < 40; ++x) ramp.at(x, y) = static_cast<uchar>(3 * x + y / 4);
    ASSERT_EQ(det.computeOrientation(ramp.px.data(), 40, 40, 20, 20, 1.0, out), 1);
    EXPECT_NEAR(out[0], 0.0, kBin);
    Image down(40, 40);
    for (int y = 0; y < 40; ++y)
        for (int x = 0; x < 40; ++x) down.at(x, y) = static_cast<uchar>(5 * y);
    ASSERT_EQ(det.computeOrientation(down.px.data(), 40, 40, 20, 20, 1.0, out), 1);
    EXPECT_NEAR(out[0], kPi / 2, kBin);

    // A large scale near the corner: samples that would leave the image are skipped.
    EXPECT_GE(det.computeOrientation(ramp.px.data(), 40, 40, 3.0, 3.0, 4.0, out), 1);
    // However far they land: at a huge scale only the centre sample stays; positions and scales
    // that are not finite take no sample.
    ASSERT_EQ(det.computeOrientation(ramp.px.data(), 40, 40, 20, 20, 1e300, out), 1);
    EXPECT_NEAR(out[0], 0.0, 2 * kBin);
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(det.computeOrientation(ramp.px.data(), 40, 40, 20, 20, inf, out), 0);
    EXPECT_EQ(det.computeOrientation(ramp.px.data(), 40, 40, 20, 20, nan, out), 0);
    EXPECT_EQ(det.computeOrientation(ramp.px.data(), 40, 40, 1e12, -1e12, 2.0, out), 0);
    EXPECT_EQ(det.computeOrientation(ramp.px.data(), 40, 40, nan, 20, 2.0, out), 0);
}

TEST(HarrisResponse, LocalMaximaScan)
{
    MFloatImage r(40, 40);
    float* p = r.GetData();
    auto at = [&](int x, int y) -> float& { return p[y * 40 + x]; };
    // Two equal neighbours: the right one is the candidate, being above its own right neighbour.
    at(15, 15) = at(16, 15) = 5;
    at(17, 15) = 1;
    // Equal to the threshold: no candidate.
    at(25, 25) = 2;
    // Inside the inset of 10: never scanned.
    at(5, 20) = 50;
    // A larger value within the 5x5 block suppresses the smaller one.
    at(20, 28) = 9;
    at(22, 29) = 10;
    std::vector<PointCandidat> out(3);
    r.extraitMaximaLocaux(out, 2.0f);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].x, 16);
    EXPECT_EQ(out[0].y, 15);
    EXPECT_FLOAT_EQ(out[0].score, 5);
    EXPECT_EQ(out[1].x, 22);
    EXPECT_EQ(out[1].y, 29);

    std::vector<uchar> mask(40 * 40, 1);
    mask[15 * 40 + 16] = 0;
    r.mask = mask.data();
    r.maskStride = 40;
    r.extraitMaximaLocaux(out, 2.0f);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].x, 22);

    // Without the mask, an inset of 20 and appended: nothing inside 20 .. 19.
    r.extraitMaximaLocauxSansMasque(out, 2.0f);
    EXPECT_EQ(out.size(), 1u);
}

// A candidate is a maximum of its whole 5 x 5 block: a larger value anywhere in the block
// suppresses it, one 3 pixels away in any direction does not.
TEST(HarrisResponse, TheLocalMaximumSpansTheWhole5x5Block)
{
    std::vector<std::pair<int, int>> offsets;
    for (int dy = -3; dy <= 3; ++dy)
        for (int dx = -3; dx <= 3; ++dx)
            if (dx != 0 || dy != 0) offsets.emplace_back(dx, dy);
    for (auto [dx, dy] : offsets) {
        SCOPED_TRACE(testing::Message() << "larger value at " << dx << ", " << dy);
        MFloatImage r(40, 40);
        float* p = r.GetData();
        std::fill(p, p + 40 * 40, 0.0f);
        p[20 * 40 + 20] = 5;
        p[(20 + dy) * 40 + 20 + dx] = 6;
        std::vector<PointCandidat> out;
        r.extraitMaximaLocaux(out, 2.0f);
        const bool centre = std::any_of(
            out.begin(), out.end(), [](const PointCandidat& c) { return c.x == 20 && c.y == 20; });
        EXPECT_EQ(centre, std::abs(dx) > 2 || std::abs(dy) > 2);
    }
}

TEST(FastHarris, ConstantImageHasNoCorner)
{
    for (unsigned threshold : {0u, 1u, 1000u}) {
        Image img(64, 48, 133);
        Harris h(img, threshold);
        EXPECT_EQ(h.run(), 0) << threshold;
        EXPECT_TRUE(h.liste.lstXYDesc.empty());
    }
}

TEST(FastHarris, FindsTheFourCornersOfASquare)
{
    Image img = squareImage();
    Harris h(img);
    ASSERT_EQ(h.run(), 4);
    const double corners[4][2] = {{31.5, 31.5}, {95.5, 31.5}, {31.5, 95.5}, {95.5, 95.5}};
    for (const auto& c : corners) {
        bool found = false;
        for (const PointXYDesc& p : h.liste.lstXYDesc)
            found |= std::hypot(p.x - c[0], p.y - c[1]) <= 1.0;
        EXPECT_TRUE(found) << c[0] << "," << c[1];
    }
    const MFloatImage& r = h.det.getResponse();
    EXPECT_EQ(r.roiX0, 3);
    EXPECT_EQ(r.roiX1, 128 - 3);

    // The mask removes the corner it hides.
    std::vector<uchar> mask(128 * 128, 1);
    for (int y = 20; y < 45; ++y)
        for (int x = 20; x < 45; ++x) mask[y * 128 + x] = 0;
    Harris masked(img, 1000, mask.data());
    EXPECT_EQ(masked.run(), 3);
    for (const PointXYDesc& p : masked.liste.lstXYDesc) EXPECT_GT(p.x + p.y, 100);

    // Negated, the response picks points along the sides, away from the corners.
    Harris edges(img, 1000);
    edges.det.negate = true;
    EXPECT_GT(edges.run(), 0);
    for (const PointXYDesc& p : edges.liste.lstXYDesc) {
        const bool onSide = std::abs(p.x - 31.5) < 2 || std::abs(p.x - 95.5) < 2 ||
                            std::abs(p.y - 31.5) < 2 || std::abs(p.y - 95.5) < 2;
        EXPECT_TRUE(onSide) << p.x << "," << p.y;
    }
}

TEST(FastHarris, PointsStayInsideTheDescriptorWindow)
{
    Image img = kqtest::noiseImage(96, 64, 4);
    Harris h(img, 0);
    h.det.setAlgoDescripteur(new FastSurf);
    h.det.setMode(3);
    const int n = h.det.update();
    ASSERT_GT(n, 30);
    for (const PointXYDesc& p : h.liste.lstXYDesc) {
        EXPECT_GE(p.x, 13);
        EXPECT_LE(p.x, 96 - 14);
        EXPECT_GE(p.y, 13);
        EXPECT_LE(p.y, 64 - 14);
    }
    // Mode 3 filled the descriptors.
    int neutral = 0;
    for (int k = 0; k < 64; ++k) neutral += h.liste.lstXYDesc[0].desc[k] == 128;
    EXPECT_LT(neutral, 64);
    // Sorted by decreasing response, at most nbPointsMax.
    h.det.nbPointsMax = 10;
    EXPECT_EQ(h.run(), 10);
    const MFloatImage& r = h.det.getResponse();
    for (int k = 1; k < 10; ++k) {
        const PointXYDesc& a = h.liste.lstXYDesc[k - 1];
        const PointXYDesc& b = h.liste.lstXYDesc[k];
        EXPECT_GE(r.at(a.x, a.y), r.at(b.x, b.y));
    }
}

// Candidates on a regular lattice of a 160 x 120 image, scored so that the order is known.
void latticeCandidates(Detecteur& det, int step)
{
    det.candidates.clear();
    float score = 1.0f;
    for (int y = 0; y < 120; y += step)
        for (int x = 0; x < 160; x += step)
            det.candidates.push_back(PointCandidat{int16_t(x), int16_t(y), score += 1.0f});
}

TEST(BestPointSelection, BucketsSpreadThePointsOverTheGrid)
{
    Image img(160, 120);
    DetecteurFastHarris det(160, 120, 0, nullptr);
    MSetWithMmxSseUse(0);
    ListePointsInteret liste(true);
    det.setListePointsInteret(&liste);
    det.setImage(img.px.data(), 160, 120);

    latticeCandidates(det, 4);
    det.nbPointsMax = 63;  // quota 0: nothing
    EXPECT_EQ(det.selectBestInterestPoints(true), 0);

    latticeCandidates(det, 4);
    det.nbPointsMax = 128;
    const int n = det.selectBestInterestPoints(true);
    EXPECT_EQ(n, 128);
    int perCell[64] = {};
    for (const PointXYDesc& p : liste.lstXYDesc) ++perCell[(p.y / 15) * 8 + p.x / 20];
    for (int c = 0; c < 64; ++c) EXPECT_LE(perCell[c], 2) << c;

    // Without buckets: the best nbPointsMax, best first.
    latticeCandidates(det, 4);
    det.nbPointsMax = 5;
    EXPECT_EQ(det.selectBestInterestPoints(false), 5);
    EXPECT_EQ(liste.lstXYDesc[0].x, 156);
    EXPECT_EQ(liste.lstXYDesc[0].y, 116);

    // A width that is no multiple of 8: the last columns belong to the last cell.
    det.setImage(img.px.data(), 159, 120);
    latticeCandidates(det, 1);
    det.nbPointsMax = 64 * 3;
    EXPECT_EQ(det.selectBestInterestPoints(true), 64 * 3);
}

// A descriptor that records its destruction.
class TracedDescriptor : public FastSurf {
public:
    explicit TracedDescriptor(int* destroyed) : destroyed(destroyed) {}
    ~TracedDescriptor() override { ++*destroyed; }
    int* destroyed;
};

TEST(Detecteur, OwnsItsDescriptorAndDispatchesOnTheMode)
{
    int destroyed = 0;
    Image img = squareImage();
    {
        Harris h(img);
        EXPECT_EQ(h.det.computeDescriptors(false), 0);  // no descriptor yet
        auto* first = new TracedDescriptor(&destroyed);
        h.det.setAlgoDescripteur(first);
        h.det.setAlgoDescripteur(first);  // the same one again: kept
        EXPECT_EQ(destroyed, 0);
        EXPECT_EQ(h.det.getAlgoDescripteur(), first);
        h.det.setAlgoDescripteur(new TracedDescriptor(&destroyed));
        EXPECT_EQ(destroyed, 1);

        for (int mode : {0, 5, 8}) {
            h.det.setMode(mode);
            EXPECT_EQ(h.det.update(), 0);
            EXPECT_TRUE(h.liste.lstXYDesc.empty());
        }
        h.det.setMode(7);
        EXPECT_EQ(h.det.update(), 4);

        // Full records get their orientations (mode 4) and oriented descriptors (mode 6).
        PointInteret rec;
        rec.x = h.liste.lstXYDesc[0].x;
        rec.y = h.liste.lstXYDesc[0].y;
        h.liste.AddPoint(rec);
        h.liste.points.push_back(nullptr);
        h.det.setMode(4);
        EXPECT_EQ(h.det.update(), 0);
        const PointInteret& r = *h.liste.points[0];
        ASSERT_GE(r.nbOrientations, 2);
        EXPECT_EQ(r.orientation[0], -10.0f);
        h.det.setMode(6);
        EXPECT_EQ(h.det.update(), 4);
        ASSERT_TRUE(r.descOriente);

        DetecteurFastHarris noImage(32, 32, 0, nullptr);
        noImage.setMode(1);
        EXPECT_EQ(noImage.update(), 0);
        EXPECT_EQ(noImage.extractInterestPoints(), 0);
    }
    EXPECT_EQ(destroyed, 2);
    EXPECT_EQ(MWithMmxSseUse(), 2);
    MSetWithMmxSseUse(0);
}

}  // namespace
