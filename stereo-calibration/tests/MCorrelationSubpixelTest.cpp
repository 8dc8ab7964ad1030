#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <vector>

#include "MCorrelationSubpixel.h"
#include "TestSupport.h"

namespace {

constexpr int kSize = 48;

// A smooth 8-bit image: sinusoids of periods of a few tens of pixels, rounded to grey levels.
double smooth(double x, double y)
{
    return 128 + 60 * std::sin(x / 5.0) * std::cos(y / 7.0) + 40 * std::sin((x + 2 * y) / 9.0);
}

// A richer texture (periods of 20 to 30 pixels), on which the window also fixes the warp.
double textured(double x, double y)
{
    return 128 + 50 * std::sin(x / 3.1 + 0.5 * std::sin(y / 3.7)) +
           40 * std::cos(y / 3.3 - x / 4.9);
}

MCharImage render(const std::function<double(double, double)>& f, int w = kSize, int h = kSize)
{
    std::vector<int> v;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) v.push_back(static_cast<int>(std::lround(f(x, y))));
    return kqtest::charImage(w, h, v);
}

// Exposes the steps of the optimiser and counts the evaluations of the transform, from which
// the number of Levenberg-Marquardt steps follows (each warps the window 2P + 3 times).
class ProbeTranslation : public MTransfoTranslation {
public:
    using MTransfoTranslation::MTransfoTranslation;
    void AppliqueTransfo(const std::vector<double>& p, double x, double y, double& ox,
                         double& oy) const override
    {
        ++calls;
        MTransfoTranslation::AppliqueTransfo(p, x, y, ox, oy);
    }
    void setUp(const MCharImage& a, double px, double py, const MCharImage& b, double qx, double qy)
    {
        im1 = &a;
        im2 = &b;
        x1 = px;
        y1 = py;
        InitV1();
        InitTransfo(px, py, qx, qy);
    }
    int steps() const
    {
        const int perStep = static_cast<int>(V1.size()) * (2 * 2 + 3);
        return static_cast<int>((calls - 1) / perStep);
    }
    using MCorrelationSubpixel::CalculeV2;
    using MCorrelationSubpixel::Cout_LM;
    using MCorrelationSubpixel::Optimise_Gradient;
    using MCorrelationSubpixel::params;
    using MCorrelationSubpixel::V1;
    mutable long calls = 0;
};

TEST(MCorrelationSubpixel, TranslationRecoversASubPixelShiftOfASmoothImage)
{
    const MCharImage im1 = render(smooth);
    const MCharImage im2 = render([](double x, double y) { return smooth(x - 2.3, y + 1.7); });
    MTransfoTranslation t;
    double x2 = 26, y2 = 22;
    t.Optimise(im1, 24, 24, im2, x2, y2);
    EXPECT_NEAR(x2, 26.3, 0.05);
    EXPECT_NEAR(y2, 22.3, 0.05);
    ASSERT_EQ(t.parameters().size(), 2u);
    EXPECT_NEAR(t.parameters()[0], 2.3, 0.05);
    EXPECT_NEAR(t.parameters()[1], -1.7, 0.05);
}

TEST(MCorrelationSubpixel, AffineAndCascadeRecoverASmallAffineWarp)
{
    // Image 2 seen through x2 = c2 + A (x1 - c1).
    const double a = 1.04, b = 0.03, c = -0.02, d = 0.97;
    const double c2x = 25.6, c2y = 23.1;
    const double det = a * d - b * c;
    const MCharImage im1 = render(textured);
    const MCharImage im2 = render([&](double x, double y) {
        const double u = x - c2x, v = y - c2y;
        return textured(24 + (d * u - b * v) / det, 24 + (-c * u + a * v) / det);
    });

    MTransfoAffine affine;
    double x2 = 25, y2 = 23;
    affine.Optimise(im1, 24, 24, im2, x2, y2);
    EXPECT_NEAR(x2, c2x, 0.05);
    EXPECT_NEAR(y2, c2y, 0.05);
    double ox, oy;
    affine.AppliqueTransformation(29, 28, ox, oy);
    EXPECT_NEAR(ox, c2x + 5 * a + 4 * b, 0.05);
    EXPECT_NEAR(oy, c2y + 5 * c + 4 * d, 0.05);
    const std::vector<double>& p = affine.parameters();
    ASSERT_EQ(p.size(), 6u);
    EXPECT_NEAR(p[0], a, 0.01);
    EXPECT_NEAR(p[1], b, 0.01);
    EXPECT_NEAR(p[3], c, 0.01);
    EXPECT_NEAR(p[4], d, 0.01);

    MTransfoCascade cascade;
    x2 = 25;
    y2 = 23;
    cascade.Optimise(im1, 24, 24, im2, x2, y2);
    EXPECT_NEAR(x2, c2x, 0.05);
    EXPECT_NEAR(y2, c2y, 0.05);
    double hx, hy;
    cascade.homographie().AppliqueTransformation(24, 24, hx, hy);
    EXPECT_EQ(x2, hx);
    EXPECT_EQ(y2, hy);
    cascade.AppliqueTransformation(29, 28, ox, oy);
    cascade.homographie().AppliqueTransformation(29, 28, hx, hy);
    EXPECT_EQ(ox, hx);
    EXPECT_EQ(oy, hy);
}

// A start 2 to 3 pixels from the match, in several directions: every transform walks the whole
// way to it, which takes several accepted steps and the damping's decrease between them.
TEST(MCorrelationSubpixel, EveryTransformConvergesFromAStartTwoToThreePixelsAway)
{
    const double sx = 1.4, sy = -0.8;  // the shift of image 2
    const MCharImage im1 = render(smooth);
    const MCharImage im2 = render([&](double x, double y) { return smooth(x - sx, y - sy); });
    const double starts[][2] = {{2.5, 0.0}, {0.0, -2.2}, {-2.0, 1.9}, {1.8, 2.1}, {-2.6, -1.2}};
    const struct {
        const char* name;
        std::function<std::unique_ptr<MCorrelationSubpixel>()> make;
    } transforms[] = {
        {"translation", [] { return std::make_unique<MTransfoTranslation>(); }},
        {"scale", [] { return std::make_unique<MTransfoEchelle>(); }},
        {"affine", [] { return std::make_unique<MTransfoAffine>(); }},
        {"homography", [] { return std::make_unique<MTransfoHomographie>(); }},
        {"cascade", [] { return std::make_unique<MTransfoCascade>(); }},
    };
    for (const auto& transform : transforms) {
        for (const auto& start : starts) {
            SCOPED_TRACE(testing::Message() << transform.name << " from (" << start[0] << ", "
                                            << start[1] << ") off the match");
            ASSERT_GE(std::hypot(start[0], start[1]), 2.0);
            ASSERT_LE(std::hypot(start[0], start[1]), 3.0);
            const std::unique_ptr<MCorrelationSubpixel> m = transform.make();
            double x2 = 24 + sx + start[0], y2 = 24 + sy + start[1];
            m->Optimise(im1, 24, 24, im2, x2, y2);
            EXPECT_NEAR(x2, 24 + sx, 0.05);
            EXPECT_NEAR(y2, 24 + sy, 0.05);
            // The whole window, not only its centre, lands on its match.
            double ox, oy;
            m->AppliqueTransformation(28, 21, ox, oy);
            EXPECT_NEAR(ox, 28 + sx, 0.1);
            EXPECT_NEAR(oy, 21 + sy, 0.1);
        }
    }
}

TEST(MCorrelationSubpixel, InitialParametersMapThePointToItsFirstMatch)
{
    std::vector<std::unique_ptr<MCorrelationSubpixel>> transforms;
    transforms.emplace_back(new MTransfoTranslation);
    transforms.emplace_back(new MTransfoEchelle);
    transforms.emplace_back(new MTransfoAffine);
    transforms.emplace_back(new MTransfoHomographie);
    const std::vector<std::size_t> sizes = {2, 4, 6, 8};
    for (std::size_t k = 0; k < transforms.size(); ++k) {
        transforms[k]->InitTransfo(10.25, 7.5, 13.75, 6.0);
        EXPECT_EQ(transforms[k]->parameters().size(), sizes[k]);
        double ox, oy;
        transforms[k]->AppliqueTransformation(10.25, 7.5, ox, oy);
        EXPECT_DOUBLE_EQ(ox, 13.75) << k;
        EXPECT_DOUBLE_EQ(oy, 6.0) << k;
    }
}

// An exact match from the start: no candidate lowers a zero cost, so every step is refused
// (parameters unchanged, damping x10) until the damping passes lambdaMax or the step limit
// is reached.
TEST(MCorrelationSubpixel, RefusedStepsStopAtTheDampingOrTheStepLimit)
{
    struct Case {
        int nbIterMax;
        double lambdaMax;
        int steps;
    };
    const Case cases[] = {
        {0, 1e12, 2},    // at most two steps without iterations
        {2, 1e12, 4},    // nbIterMax + 2
        {40, 1e12, 16},  // 0.001 x 10^16 > 1e12
        {40, 1.0, 4},    // 0.001 x 10^4 > 1
    };
    const MCharImage im1 = render(smooth);
    const MCharImage im2 = render([](double x, double y) { return smooth(x - 2, y - 1); });
    for (const Case& c : cases) {
        ProbeTranslation t(0.999, c.lambdaMax, 5, c.nbIterMax);
        double x2 = 26, y2 = 25;
        t.Optimise(im1, 24, 24, im2, x2, y2);
        EXPECT_EQ(t.steps(), c.steps) << c.nbIterMax << " " << c.lambdaMax;
        EXPECT_EQ(t.params, (std::vector<double>{2, 1}));
        EXPECT_EQ(x2, 26);
        EXPECT_EQ(y2, 25);
    }
}

TEST(MCorrelationSubpixel, AFlatReferenceWindowLeavesTheMatchAsPassed)
{
    const MCharImage flat = render([](double, double) { return 90; });
    const MCharImage im2 = render(smooth);
    for (int kind = 0; kind < 2; ++kind) {
        std::unique_ptr<MCorrelationSubpixel> t;
        if (kind == 0)
            t.reset(new MTransfoAffine);
        else
            t.reset(new MTransfoCascade);
        double x2 = 20.3, y2 = 21.7;
        t->Optimise(flat, 24, 24, im2, x2, y2);
        EXPECT_EQ(x2, 20.3);
        EXPECT_EQ(y2, 21.7);
    }
    // A reference window entirely outside image 1 samples 0 everywhere: flat as well.
    MTransfoTranslation t;
    double x2 = 20.3, y2 = 21.7;
    t.Optimise(im2, -100, 1e300, im2, x2, y2);
    EXPECT_EQ(x2, 20.3);
    EXPECT_EQ(y2, 21.7);
}

TEST(MCorrelationSubpixel, SamplesOutsideTheImageAreZero)
{
    const MCharImage grey = render([](double, double) { return 200; }, 8, 8);
    ProbeTranslation t(0.999, 1e12, 1, 40);
    t.setUp(grey, 3, 3, grey, 3, 3);
    std::vector<double> w;

    // Columns 8 and beyond lie outside: the window (3 x 3 around x = 8) is 0 in its two right
    // columns and 200 in its left one, so it is not flat.
    EXPECT_GT(t.CalculeV2(w, {5, 0}), 0.0);
    for (int j = 0; j < 3; ++j) {
        EXPECT_GT(w[j * 3 + 0], 0.0);
        EXPECT_LT(w[j * 3 + 1], 0.0);
        EXPECT_EQ(w[j * 3 + 1], w[j * 3 + 2]);
    }
    // Position -0.5 has base pixel 0 (truncation toward zero): inside, so the window is flat.
    EXPECT_EQ(t.CalculeV2(w, {-2.5, 0}), 0.0);
    // Positions far beyond the range of int, or not numbers, are outside too.
    EXPECT_EQ(t.CalculeV2(w, {1e300, 0}), 0.0);
    EXPECT_EQ(t.CalculeV2(w, {std::numeric_limits<double>::quiet_NaN(), 0}), 0.0);
    EXPECT_EQ(w, std::vector<double>(9, 0.0));
}

// In the last column or row every neighbour beyond the image is replaced by the base pixel (not
// by the nearest pixel of the image). On the 2 x 2 image (10 50 / 90 130), the 3 x 3 window at
// offsets 0.5, 1.5, 2.5 samples the middle of the image (70), the last column (70 = (50 + 50 +
// 130 + 50) / 4, where clamping to the edge would give 90), the last row (100), the last pixel
// (130) and, beyond, 0.
TEST(MCorrelationSubpixel, NeighboursBeyondTheLastColumnOrRowAreTheBasePixel)
{
    const MCharImage img = kqtest::charImage(2, 2, {10, 50, 90, 130});
    ProbeTranslation t(0.999, 1e12, 1, 40);
    t.setUp(img, 1, 1, img, 1, 1);
    std::vector<double> expected = {70, 70, 0, 100, 130, 0, 0, 0, 0};
    double mean = 0;
    for (double v : expected) mean += v / 9;
    double sq = 0;
    for (double& v : expected) {
        v -= mean;
        sq += v * v;
    }
    std::vector<double> w;
    EXPECT_NEAR(t.CalculeV2(w, {0.5, 0.5}), std::sqrt(sq), 1e-9);
    ASSERT_EQ(w.size(), 9u);
    for (int k = 0; k < 9; ++k) EXPECT_NEAR(w[k], expected[k] / std::sqrt(sq), 1e-12) << k;
}

TEST(MCorrelationSubpixel, GradientDescentLowersTheCostAndStopsOnAZeroGradient)
{
    const MCharImage im1 = render(smooth);
    const MCharImage im2 = render([](double x, double y) { return smooth(x - 2.3, y + 1.7); });
    ProbeTranslation t(0.999, 1e12, 5, 60);
    t.setUp(im1, 24, 24, im2, 26, 22);
    const double before = t.Cout_LM(t.params);
    t.Optimise_Gradient();
    EXPECT_LT(t.Cout_LM(t.params), before);
    EXPECT_NEAR(t.params[0], 2.3, 0.1);
    EXPECT_NEAR(t.params[1], -1.7, 0.1);

    const MCharImage flat = render([](double, double) { return 90; });
    ProbeTranslation still(0.999, 1e12, 5, 30);
    still.setUp(im1, 24, 24, flat, 26, 22);
    still.Optimise_Gradient();
    EXPECT_EQ(still.params, (std::vector<double>{2, -2}));
}

}  // namespace
