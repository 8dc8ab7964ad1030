// The alternative estimations over couple lists: the small-motion fits on couples made from
// their own linear models, the linear rig start, the statistics on couple sets whose values are
// known, and the frame-to-frame re-matching on rendered pairs and on point lists built by hand.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <random>
#include <vector>

#include "CalibrationAlternatives.h"
#include "CoupleTestSupport.h"
#include "DetecteurFastHarris.h"
#include "FastSurf.h"
#include "MParamsIntrinseques.h"
#include "MUtils.h"
#include "Matcher.h"
#include "fixtures/stereo_scene.h"

namespace {

using namespace kq::alternatives;

MParamsIntrinseques model(double fx, double fy, double cx, double cy)
{
    MParamsIntrinseques m;
    m.SetAll(fx, fy, cx, cy, 0, 0, 0, 0, 0, 0, 0, 0, cx, cy);
    return m;
}

const MParamsIntrinseques kLeft = model(500, 505, 320, 240);
const MParamsIntrinseques kRight = model(480, 470, 318, 236);
const CameraPair kCameras{kLeft, kRight};

using kqtest::selectedCouple;

// The two rows of a model at a normalised left point, as the model's table gives them.
struct ModelRows {
    std::vector<double> x, y;
};
using RowsOf = std::function<ModelRows(double xl, double yl, const CalibCouple& c)>;

// Couples whose normalised displacement is exactly rows . a: 30 selected ones, 10 valid but not
// selected (used by the fits over non-contour couples), and invalid and contour couples with
// displacements that would spoil any fit that used them.
std::vector<CalibCouple> coupleOfModel(const RowsOf& rows, const std::vector<double>& a,
                                       bool pixelRows = false)
{
    std::mt19937 rng(11);
    std::uniform_real_distribution<double> u(-0.45, 0.45);
    std::vector<CalibCouple> out;
    for (int k = 0; k < 60; ++k) {
        const double xl = u(rng), yl = u(rng);
        CalibCouple c = selectedCouple(0, 0, 0, 0);
        c.group = 1 + k % 2;
        c.xLu = c.xL = kLeft.cx + kLeft.fx * xl;
        c.yLu = c.yL = kLeft.cy + kLeft.fy * yl;
        const ModelRows r = pixelRows ? rows(c.xLu, c.yLu, c) : rows(xl, yl, c);
        double dx = 0, dy = 0;
        for (std::size_t j = 0; j < a.size(); ++j) dx += r.x[j] * a[j], dy += r.y[j] * a[j];
        if (pixelRows) {
            c.xRu = c.xLu + dx;
            c.yRu = c.yLu + dy;
        } else {
            c.xRu = kRight.cx + kRight.fx * (xl + dx);
            c.yRu = kRight.cy + kRight.fy * (yl + dy);
        }
        if (k >= 30 && k < 40) c.selected = false;
        if (k >= 40 && k < 50) c.valid = false, c.xRu += 40.0 + k, c.yRu -= 25.0;
        if (k >= 50) c.selected = false, c.contour = true, c.xRu -= 30.0, c.yRu += k;
        out.push_back(c);
    }
    return out;
}

ModelRows rotationRows(double xl, double yl)
{
    return {{xl * yl, -(1 + xl * xl), yl}, {1 + yl * yl, -xl * yl, -xl}};
}

ModelRows withColumn(ModelRows r, double x, double y)
{
    r.x.push_back(x);
    r.y.push_back(y);
    return r;
}

TEST(SmallMotionFits, RecoverTheirOwnLinearModelExactly)
{
    const double s = 0.7, z = 3.0;
    struct Case {
        const char* name;
        RowsOf rows;
        std::vector<double> a;
        std::function<bool(const std::vector<CalibCouple>&, double*)> fit;
        std::vector<double> expected;
    };
    const std::vector<Case> cases = {
        {"two parameters",
         [&](double xl, double yl, const CalibCouple&) {
             return ModelRows{{-(1 + xl * xl), s}, {-xl * yl, 0}};
         },
         {0.012, -0.03},
         [&](const std::vector<CalibCouple>& c, double* out) {
             return fitModel2Params(c, kCameras, out, s);
         },
         {0.012, 0.03}},
        {"affine over a plane",
         [&](double xl, double yl, const CalibCouple&) {
             ModelRows r = rotationRows(xl, yl);
             r.x.insert(r.x.end(), {-1 / z, 0, xl / z});
             r.y.insert(r.y.end(), {0, -1 / z, yl / z});
             return r;
         },
         {0.004, -0.011, 0.007, 0.05, -0.02, 0.013},
         [&](const std::vector<CalibCouple>& c, double* out) {
             return fitAffine2D(c, kCameras, out, z);
         },
         {0.004, -0.011, 0.007, 0.05, -0.02, 0.013}},
        {"homography with two groups",
         [](double xl, double yl, const CalibCouple& c) {
             ModelRows r{std::vector<double>(9, 0.0), std::vector<double>(9, 0.0)};
             r.x[c.group - 1] = 1, r.x[4] = yl, r.x[7] = xl * xl, r.x[8] = xl * yl;
             r.y[c.group + 4] = 1, r.y[4] = -xl, r.y[7] = xl * yl, r.y[8] = yl * yl;
             return r;
         },
         // Columns 2 and 3 belong to no group present: the minimum-norm solution gives 0.
         {0.01, -0.02, 0.0, 0.0, 0.003, 0.015, 0.025, -0.04, 0.06},
         [](const std::vector<CalibCouple>& c, double* out) {
             return fitHomographyDLT(c, kCameras, out);
         },
         {0.01, -0.02, 0.0, 0.0, 0.003, 0.015, 0.025, -0.04, 0.06}},
        {"rotation and vertical shift",
         [](double xl, double yl, const CalibCouple&) {
             return withColumn(rotationRows(xl, yl), 0, -1);
         },
         {0.006, 0.009, -0.004, 0.02},
         [](const std::vector<CalibCouple>& c, double* out) {
             return fitRotationAndShift(c, kCameras, out);
         },
         {0.006, 0.009, -0.004, 0.02}},
        {"rotation and horizontal shift",
         [&](double xl, double yl, const CalibCouple&) {
             return withColumn(rotationRows(xl, yl), s, 0);
         },
         {-0.006, 0.002, 0.008, 0.03},
         [&](const std::vector<CalibCouple>& c, double* out) {
             return fitModel4Params(c, kCameras, out, s);
         },
         {-0.006, 0.002, 0.008, -0.03}},
        {"rotation alone",
         [](double xl, double yl, const CalibCouple&) { return rotationRows(xl, yl); },
         {0.011, -0.007, 0.005},
         [](const std::vector<CalibCouple>& c, double* out) {
             return fitModel3Params(c, kCameras, out);
         },
         {0.011, -0.007, 0.005}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        const std::vector<CalibCouple> couples = coupleOfModel(k.rows, k.a);
        std::vector<double> out(k.expected.size() + 1, 99.0);
        ASSERT_TRUE(k.fit(couples, out.data()));
        for (std::size_t j = 0; j < k.expected.size(); ++j)
            EXPECT_NEAR(out[j], k.expected[j], 1e-9) << "parameter " << j;
        EXPECT_EQ(out.back(), 99.0);

        // With 4 used couples (any number of unused ones) nothing is solved.
        std::vector<CalibCouple> few = couples;
        for (std::size_t i = 4; i < 40; ++i) few[i].valid = false;
        std::fill(out.begin(), out.end(), 99.0);
        EXPECT_TRUE(k.fit(few, out.data()));
        EXPECT_EQ(out[0], 99.0);
        EXPECT_TRUE(k.fit({}, out.data()));
        EXPECT_EQ(out[0], 99.0);
    }
}

TEST(SmallMotionFits, ResidualMeasuresTheMeanScaleInPixels)
{
    // xR - xL = a0 + a2 xL, yR - yL = a1 + a3 yL.
    const RowsOf pixelRows = [](double x, double y, const CalibCouple&) {
        return ModelRows{{1, 0, x, 0}, {0, 1, 0, y}};
    };
    EXPECT_NEAR(fitModelResidual(coupleOfModel(pixelRows, {2.0, -1.5, 0.01, 0.03}, true)),
                1.0 - 0.02, 1e-9);
    EXPECT_DOUBLE_EQ(fitModelResidual(coupleOfModel(pixelRows, {0, 0, 0, 0}, true)), 1.0);
    std::vector<CalibCouple> four(4, selectedCouple(10, 20, 30, 45));
    EXPECT_EQ(fitModelResidual(four), 1.0);
    EXPECT_EQ(fitModelResidual({}), 1.0);
}

TEST(SmallMotionFits, RefuseWhatTheyCannotPlaceOrSolve)
{
    const RowsOf rotation = [](double xl, double yl, const CalibCouple&) {
        return rotationRows(xl, yl);
    };
    std::vector<CalibCouple> couples = coupleOfModel(rotation, {0.01, 0.0, 0.0});
    double out[9];
    std::fill(out, out + 9, 5.0);
    // A group whose offsets have no columns of their own.
    for (int g : {0, 3, 4, -1, 1000}) {
        SCOPED_TRACE(g);
        std::vector<CalibCouple> grouped = couples;
        grouped[7].group = g;
        EXPECT_FALSE(fitHomographyDLT(grouped, kCameras, out));
        EXPECT_EQ(out[0], 5.0);
        // The same couple when it is not used.
        grouped[7].valid = false;
        EXPECT_TRUE(fitHomographyDLT(grouped, kCameras, out));
        std::fill(out, out + 9, 5.0);
    }
    // A plane at distance 0 gives no finite solution.
    EXPECT_FALSE(fitAffine2D(couples, kCameras, out, 0.0));
    EXPECT_EQ(out[0], 5.0);
    couples[3].xRu = std::nan("");
    EXPECT_FALSE(fitModel3Params(couples, kCameras, out));
    EXPECT_EQ(out[0], 5.0);
}

TEST(RigLinearStart, RecoversItsOwnModelAndNeedsTenCouples)
{
    const Eigen::Matrix<double, 7, 1> p =
        (Eigen::Matrix<double, 7, 1>() << 1.5, 0.002, -0.004, 0.003, 1e-5, -2e-5, 3e-6).finished();
    const int w = 641, h = 480;
    const double cx = 320, cy = 240;  // integer halves
    std::mt19937 rng(3);
    std::uniform_real_distribution<double> ux(15, w - 15), uy(15, h - 15), ud(-40, -5);
    std::vector<CalibCouple> couples;
    for (int k = 0; k < 40; ++k) {
        const double u = ux(rng) - cx, v = uy(rng) - cy, ur = u + ud(rng);
        // v' from the row (1, u, v', u' - u, u' v, v v', u v' - u' v) . p = v' - v.
        const double vr = (v + p[0] + p[1] * u + p[3] * (ur - u) + p[4] * ur * v - p[6] * ur * v) /
                          (1.0 - p[2] - p[5] * v - p[6] * u);
        couples.push_back(selectedCouple(u + cx, v + cy, ur + cx, vr + cy));
    }
    couples[5].selected = false;
    couples[5].yRu += 30.0;
    Eigen::Matrix<double, 7, 1> fitted = Eigen::Matrix<double, 7, 1>::Zero();
    ASSERT_TRUE(fitRigLinear(couples, w, h, fitted));
    for (int i = 0; i < 7; ++i) EXPECT_NEAR(fitted[i], p[i], 1e-9 * (1 + std::fabs(p[i]))) << i;

    std::vector<CalibCouple> nine(couples.begin(), couples.begin() + 10);
    fitted.setConstant(7.0);
    EXPECT_FALSE(fitRigLinear(nine, w, h, fitted));  // couple 5 is not selected
    EXPECT_EQ(fitted[0], 7.0);
    EXPECT_FALSE(fitRigLinear({}, w, h, fitted));
}

TEST(CoupleStatistics, RatioStatisticsOfKnownSets)
{
    // 640 x 480: centre (320, 240), circle radius 240.
    std::vector<CalibCouple> couples = {
        selectedCouple(100, 100, 0, 0),  // quadrant 0, outside (distance 260.8)
        selectedCouple(300, 300, 0, 0),  // quadrant 1, inside
        selectedCouple(500, 200, 0, 0),  // quadrant 2, inside
        selectedCouple(400, 400, 0, 0),  // quadrant 3, inside
        selectedCouple(320, 240, 0, 0),  // on both centre lines: quadrant 3, inside
        selectedCouple(600, 50, 0, 0),   // quadrant 2, outside
    };
    CalibCouple unused = selectedCouple(5, 5, 0, 0);
    unused.selected = false;
    couples.push_back(unused);
    double mx, my, sx, sy, fifth = 4.0;
    // Quadrants 1, 1, 2, 2: q = 2 / 3; inside 4, outside 2: c = 3 / 5.
    EXPECT_DOUBLE_EQ(computeRatioStatistics(couples, 640, 480, mx, my, sx, sy, fifth), 0.6);
    const double xs[] = {100, 300, 500, 400, 320, 600}, ys[] = {100, 300, 200, 400, 240, 50};
    double ex = 0, ey = 0, vx = 0, vy = 0;
    for (int i = 0; i < 6; ++i) ex += xs[i] / 6, ey += ys[i] / 6;
    for (int i = 0; i < 6; ++i)
        vx += (xs[i] - ex) * (xs[i] - ex), vy += (ys[i] - ey) * (ys[i] - ey);
    EXPECT_DOUBLE_EQ(mx, ex);
    EXPECT_DOUBLE_EQ(my, ey);
    EXPECT_NEAR(sx, 3 * std::sqrt(vx / 6), 1e-12);
    EXPECT_NEAR(sy, 3 * std::sqrt(vy / 6), 1e-12);
    EXPECT_EQ(fifth, 0.0);

    // All in one quadrant, inside the circle: 1 / (n + 1).
    std::vector<CalibCouple> gathered;
    for (int i = 0; i < 7; ++i) gathered.push_back(selectedCouple(250 + i, 200, 0, 0));
    EXPECT_DOUBLE_EQ(computeRatioStatistics(gathered, 640, 480, mx, my, sx, sy, fifth), 1.0 / 8);
    // Two couples: 0, the means holding the sums.
    gathered.resize(2);
    EXPECT_EQ(computeRatioStatistics(gathered, 640, 480, mx, my, sx, sy, fifth), 0.0);
    EXPECT_EQ(mx, 501.0);
    EXPECT_EQ(my, 400.0);
    EXPECT_EQ(sx, 0.0);
    EXPECT_EQ(computeRatioStatistics({}, 640, 480, mx, my, sx, sy, fifth), 0.0);
    EXPECT_EQ(mx + my + sx + sy + fifth, 0.0);
}

TEST(CoupleStatistics, RotationStatisticsUndoTheGivenRotationAndScale)
{
    // Right points made so that, once the rotation by angle and the scale are compensated,
    // every displacement is (tx, ty + e_k).
    const double tx = 3.0, ty = -1.25, angle = 2.0, scale = 1.05;
    const double theta = angle * 3.14159 / 180.0;
    const double e[] = {0, 0, 0, 1.5, -1.5, 2.5, -2.5, 0, 4, -4};
    std::vector<CalibCouple> couples;
    for (int k = 0; k < 10; ++k) {
        const double u = -200 + 45.0 * k, v = 150 - 31.0 * k;
        const double mu = std::cos(theta) * u - std::sin(theta) * v;
        const double mv = std::sin(theta) * u + std::cos(theta) * v;
        couples.push_back(selectedCouple(kLeft.cx + u, kLeft.cy + v,
                                         kLeft.cx + mu - u + u / scale - tx,
                                         kLeft.cy + mv - v + v / scale - ty - e[k]));
    }
    double mad, devX, meanY, meanX;
    int counts[4] = {9, 9, 9, 9};
    ASSERT_TRUE(accumulateRotationStatistics(couples, kLeft, mad, counts, devX, meanY, meanX, angle,
                                             scale, true));
    EXPECT_NEAR(meanX, tx, 1e-9);
    EXPECT_NEAR(meanY, ty, 1e-9);
    EXPECT_NEAR(devX, 0.0, 1e-9);
    EXPECT_NEAR(mad, 1.6, 1e-9);
    EXPECT_EQ(std::vector<int>(counts, counts + 4), (std::vector<int>{4, 2, 2, 2}));

    // Without compensation: the plain left-minus-right displacements.
    std::vector<CalibCouple> plain;
    for (int k = 0; k < 5; ++k)
        plain.push_back(selectedCouple(100 + k, 50, 90 + k - (k % 2) * 2, 52));
    ASSERT_TRUE(accumulateRotationStatistics(plain, kLeft, mad, counts, devX, meanY, meanX, angle,
                                             scale, false));
    EXPECT_DOUBLE_EQ(meanX, 10.8);
    EXPECT_DOUBLE_EQ(meanY, -2.0);
    EXPECT_NEAR(devX, std::sqrt((3 * 0.64 + 2 * 1.44) / 5), 1e-12);
    EXPECT_EQ(counts[0], 5);

    plain.pop_back();
    std::fill(counts, counts + 4, 9);
    EXPECT_FALSE(accumulateRotationStatistics(plain, kLeft, mad, counts, devX, meanY, meanX, angle,
                                              scale, false));
    EXPECT_EQ(counts[0] + counts[1] + counts[2] + counts[3], 0);
    // A scale of 0 gives no finite statistic.
    EXPECT_FALSE(accumulateRotationStatistics(couples, kLeft, mad, counts, devX, meanY, meanX,
                                              angle, 0.0, true));
}

TEST(CoupleStatistics, DisparityStatisticsAreRobustMeansOfTheExtremes)
{
    struct Case {
        const char* name;
        int count;
        double outlier;  // replaces the largest value when not 0
        double high, low;
    };
    const Case cases[] = {
        {"99 couples", 99, 0, 0, 0},
        // m = 5: {0..4} and {95..99}.
        {"100 couples", 100, 0, 97, 2},
        // The outlier lies outside the band around the median of the five largest.
        {"100 couples, one outlier", 100, 1000, 97, 2},
        // m = 15 from 300 on: {0..14} and {385..399}.
        {"400 couples", 400, 0, 392, 7},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        std::vector<CalibCouple> couples;
        std::vector<double> d(k.count);
        for (int i = 0; i < k.count; ++i) d[i] = i;
        if (k.outlier != 0) d.back() = k.outlier;
        std::shuffle(d.begin(), d.end(), std::mt19937(4));
        for (int i = 0; i < k.count; ++i) {
            CalibCouple c = selectedCouple(200, 100, 200 + d[i], 101);
            c.valid = i % 3 != 0;  // every couple counts, whatever its flags
            couples.push_back(c);
        }
        double high = -1, low = -1;
        computeDisparityStatistics(couples, high, low);
        EXPECT_DOUBLE_EQ(high, k.high);
        EXPECT_DOUBLE_EQ(low, k.low);
    }
}

// The points of one grey view with upright descriptors, as the engine's level-0 lists hold them.
struct Points {
    explicit Points(const cv::Mat& grey) : pixels(grey.clone())
    {
        DetecteurFastHarris det(grey.cols, grey.rows, 10, nullptr);
        MSetWithMmxSseUse(0);
        det.setAlgoDescripteur(new FastSurf);
        det.setListePointsInteret(&list);
        det.setImage(pixels.data, pixels.cols, pixels.rows);
        det.nbPointsMax = 1000;
        det.buckets = true;
        det.setMode(1);
        det.update();
        det.setMode(2);
        det.update();
        list.convertToPreciseKeyPoint();
    }
    cv::Mat pixels;
    ListePointsInteret list{true, 400};
};

TEST(Rematching, MeasuresTheChangeOfTheStereoDisplacement)
{
    const cv::Size size(320, 240);
    // The left view of a fronto-parallel plane does not depend on its disparity.
    const auto before =
        kq::fixtures::renderStereoPair(kq::fixtures::frontoParallelScene(size, -10, 9));
    const auto after =
        kq::fixtures::renderStereoPair(kq::fixtures::frontoParallelScene(size, -19, 9));
    Points l0(before.leftGray), r0(before.rightGray), l1(after.leftGray), r1(after.rightGray);
    ASSERT_GT(l0.list.lstXYDesc.size(), 200u);

    struct Case {
        const char* name;
        Points *left, *right, *previousLeft, *previousRight;
        double expected;
    };
    const Case cases[] = {
        {"the same frame again", &l0, &r0, &l0, &r0, 0.0},
        // Every chain changed by 9 pixels.
        {"the disparity grew by 9 pixels", &l1, &r1, &l0, &r0, 5.0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Matcher m;
        m.setLevel(1);
        EXPECT_DOUBLE_EQ(rematchCouples(m, k.left->list, k.right->list, k.previousLeft->list,
                                        k.previousRight->list, 1.4f, size.width, size.height),
                         k.expected);
        EXPECT_EQ(m.getXRoi(), 50);
        EXPECT_EQ(m.getYRoi(), 50);
    }
    // Too few points for 50 couples.
    ListePointsInteret empty(true, 400);
    Matcher m;
    EXPECT_EQ(rematchCouples(m, empty, r0.list, l0.list, r0.list, 1.4f, 320, 240), 0.0);
    EXPECT_EQ(m.getXRoi(), 200);
}

// Point lists of a chain of four views built by hand: point k has the same descriptor (its own,
// random) in every view, so that each matching pairs exactly the views of one point.
TEST(Rematching, ReportsTheChangeWhenAtLeastATenthOfTheChainsChanged)
{
    struct Case {
        int chains, changed;
        double expected;
    };
    // A tenth of 105 chains is 10 in unsigned integers.
    const Case cases[] = {{100, 10, 2.0}, {100, 9, 0.0}, {105, 10, 2.0}, {105, 9, 0.0}};
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message() << k.changed << " of " << k.chains);
        ListePointsInteret previousLeft(true), previousRight(true), left(true), right(true);
        std::mt19937 rng(7);
        std::uniform_int_distribution<int> byte(0, 255);
        for (int n = 0; n < k.chains; ++n) {
            // The unchanged points in rows of 10, the changed ones in rows of 5 more than 50
            // pixels to their right, so that the median filter sees each group on its own.
            const int u = k.chains - k.changed;
            const bool changed = n >= u;
            const int m = changed ? n - u : n;
            const int x = changed ? 250 + 10 * (m % 5) : 20 + 10 * (m % 10);
            const int y = 20 + 10 * (changed ? m / 5 : m / 10);
            PointXYDesc p;
            for (uchar& b : p.desc) b = static_cast<uchar>(byte(rng));
            // The stereo displacement is 10 pixels now and was 16 for the changed points.
            auto add = [&](ListePointsInteret& l, int px) {
                p.x = static_cast<int16_t>(px);
                p.y = static_cast<int16_t>(y);
                l.lstXYDesc.push_back(p);
            };
            add(previousLeft, x);
            add(left, x);
            add(right, x + 10);
            add(previousRight, x + (changed ? 16 : 10));
        }
        Matcher m;
        EXPECT_DOUBLE_EQ(
            rematchCouples(m, left, right, previousLeft, previousRight, 1.4f, 320, 240),
            k.expected);
    }
}

}  // namespace
