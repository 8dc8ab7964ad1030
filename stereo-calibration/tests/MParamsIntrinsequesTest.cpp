#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <opencv2/calib3d.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "MParamsIntrinseques.h"
#include "NonRegularFiles.h"
#include "RandomDeviates.h"
#include "TempFile.h"

namespace {

MParamsIntrinseques camera(double f, double cx, double cy)
{
    MParamsIntrinseques c;
    c.SetAll(f, f, cx, cy, 0, 0, 0, 0, 0, 0, 0, 0, cx, cy);
    return c;
}

// The thirteen values of the binary record, in record order.
std::vector<double> recordValues(const MParamsIntrinseques& c)
{
    return {c.fx, c.fy, c.cx, c.cy, c.a1, c.a2, c.a3, c.a4, c.a5, c.p1, c.p2, c.Xcentre, c.Ycentre};
}

TEST(MParamsIntrinseques, ConstructedEmpty)
{
    MParamsIntrinseques c;
    EXPECT_FALSE(c.initialised);
    EXPECT_FALSE(c.PrecalculsValides());
    EXPECT_EQ(c.modele, 0);
    EXPECT_EQ(recordValues(c), std::vector<double>(13, 0.0));
    EXPECT_EQ(c.imageWidth, 0);
    EXPECT_TRUE(c.TabCorrection().empty());
    EXPECT_TRUE(c.lutX.empty());
    for (double d : c.distortion) EXPECT_EQ(d, 0.0);
}

TEST(MParamsIntrinseques, RadialModels)
{
    MParamsIntrinseques c = camera(100, 0, 0);
    c.Seta1(0.1);
    EXPECT_EQ(c.modele, 1);
    double x = 100, y = 0;
    c.CorrigeDistortionReperePixel_1(x, y);
    EXPECT_DOUBLE_EQ(x, 110.0);
    EXPECT_DOUBLE_EQ(y, 0.0);

    // At normalised radius 2 (r2 = 4): model 2 adds a2 r2^2, model 5 the higher terms too.
    c.Seta2(0.01);
    EXPECT_EQ(c.modele, 2);
    x = 0, y = 200;
    c.CorrigeDistortionReperePixel_2(x, y);
    EXPECT_DOUBLE_EQ(y, 200 * (1 + 0.1 * 4 + 0.01 * 16));
    c.Seta5(1e-4);
    EXPECT_EQ(c.modele, 5);
    x = 0, y = 200;
    c.CorrigeDistortionReperePixel_5(x, y);
    EXPECT_DOUBLE_EQ(y, 200 * (1 + 0.1 * 4 + 0.01 * 16 + 1e-4 * 1024));

    // _pp applies the five-term polynomial whatever the model says.
    MParamsIntrinseques d = camera(100, 0, 0);
    d.a1 = 0.1;
    double px = 100, py = 0;
    d.CorrigeDistortionReperePixel_pp(px, py);
    EXPECT_DOUBLE_EQ(px, 110.0);
    // The active-model correction of model 0 leaves the point.
    px = 100;
    d.CorrigeDistortionReperePixel(px, py);
    EXPECT_EQ(px, 100.0);
}

// Non-square pixels and a principal point off the centre: every radial correction, and the
// synthetic couples' distortion, agrees with OpenCV's lens model (distortion k1, k2, 0, 0, k3)
// at points off both axes, so that fx and fy each scale their own axis.
TEST(MParamsIntrinseques, RadialModelsOfNonSquarePixelsFollowTheLensModel)
{
    const double fx = 500, fy = 560, cx = 331, cy = 226;
    struct Model {
        const char* name;
        double k1, k2, k3;
        void (MParamsIntrinseques::*correct)(double&, double&) const;
    };
    const Model models[] = {
        {"1", -0.08, 0, 0, &MParamsIntrinseques::CorrigeDistortionReperePixel_1},
        {"2", -0.08, 0.02, 0, &MParamsIntrinseques::CorrigeDistortionReperePixel_2},
        {"5", -0.08, 0.02, -0.004, &MParamsIntrinseques::CorrigeDistortionReperePixel_5},
        {"pp", -0.08, 0.02, -0.004, &MParamsIntrinseques::CorrigeDistortionReperePixel_pp},
    };
    // Normalised positions off both axes, up to the corners of a 640 x 480 image.
    std::vector<cv::Point3d> rays;
    for (double xn : {-0.62, -0.3, 0.17, 0.58})
        for (double yn : {-0.4, -0.05, 0.22, 0.45}) rays.push_back({xn, yn, 1.0});
    const cv::Matx33d K(fx, 0, cx, 0, fy, cy, 0, 0, 1);
    for (const Model& m : models) {
        SCOPED_TRACE(m.name);
        std::vector<cv::Point2d> expected;
        cv::projectPoints(rays, cv::Vec3d(0, 0, 0), cv::Vec3d(0, 0, 0), K,
                          cv::Vec<double, 5>(m.k1, m.k2, 0, 0, m.k3), expected);
        MParamsIntrinseques c;
        c.SetAll(fx, fy, cx, cy, 0, 0, 0, 0, 0, 0, 0, 0, 320, 240);
        c.Seta1(m.k1);
        c.Seta2(m.k2);
        c.Seta3(m.k3);
        for (std::size_t i = 0; i < rays.size(); ++i) {
            double x = cx + fx * rays[i].x, y = cy + fy * rays[i].y;
            (c.*m.correct)(x, y);
            EXPECT_NEAR(x, expected[i].x, 1e-9) << i;
            EXPECT_NEAR(y, expected[i].y, 1e-9) << i;
            if (m.k3 == 0) continue;
            Eigen::Vector3d p(cx + fx * rays[i].x, cy + fy * rays[i].y, 7.0);
            appliquerDistorsion(p, fx, fy, cx, cy, m.k1, m.k2, m.k3);
            EXPECT_NEAR(p.x(), expected[i].x, 1e-9) << i;
            EXPECT_NEAR(p.y(), expected[i].y, 1e-9) << i;
            EXPECT_EQ(p.z(), 7.0);
        }
    }
}

TEST(MParamsIntrinseques, PrecalculsOfAnUndistortedCamera)
{
    MParamsIntrinseques c = camera(500, 320, 240);
    EXPECT_EQ(c.Precalculs(640, 480), 409);
    EXPECT_TRUE(c.PrecalculsValides());
    ASSERT_EQ(c.TabCorrection().size(), 410u);
    ASSERT_EQ(c.TabApplication().size(), 409u);
    EXPECT_EQ(c.TailleTabApplication(), 409);
    for (std::size_t i = 0; i < 410; ++i) ASSERT_EQ(c.TabCorrection()[i], static_cast<double>(i));
    for (std::size_t i = 0; i < 409; ++i) ASSERT_EQ(c.TabApplication()[i], static_cast<double>(i));
}

TEST(MParamsIntrinseques, TableCorrectionFollowsTheModel)
{
    MParamsIntrinseques c = camera(400, 320, 240);
    c.Seta1(-0.05);
    c.Seta2(0.01);
    ASSERT_GT(c.Precalculs(640, 480), 0);
    ASSERT_TRUE(c.PrecalculsValides());

    for (const auto& p : {std::pair{600.0, 400.0}, {10.0, 15.0}, {321.5, 100.0}, {100.0, 240.0}}) {
        double xt = p.first, yt = p.second;
        double xd = p.first, yd = p.second;
        c.CorrigeDistortionReperePixel(xt, yt);  // through the table
        c.CorrigeDistortionReperePixel_2(xd, yd);
        // Linear interpolation between integer radii, on a single-precision radius.
        EXPECT_NEAR(xt, xd, 0.05) << p.first << "," << p.second;
        EXPECT_NEAR(yt, yd, 0.05) << p.first << "," << p.second;
    }
    // Within 0.01 pixel of the principal point, and beyond the table, the point is left.
    for (const auto& p : {std::pair{320.005, 240.0}, {320.0, 240.0}, {5000.0, 240.0}}) {
        double x = p.first, y = p.second;
        c.CorrigeDistortionReperePixel_Precalculs(x, y);
        EXPECT_EQ(x, p.first);
        EXPECT_EQ(y, p.second);
    }
    double x = std::nan(""), y = 0;
    c.CorrigeDistortionReperePixel_Precalculs(x, y);
    EXPECT_TRUE(std::isnan(x));
}

TEST(MParamsIntrinseques, InverseTableTakesTheFirstBracketOfAFoldedModel)
{
    // Corrected radius i (1 - 0.5 s + 0.05 s^2), s = (i / 100)^2: rises, falls below zero near
    // i = 229, rises again to about 2760 at the table's end.
    MParamsIntrinseques c = camera(100, 0, 0);
    c.Seta1(-0.5);
    c.Seta2(0.05);
    const int n = c.Precalculs(640, 480);
    ASSERT_TRUE(c.PrecalculsValides());
    const std::vector<double>& T = c.TabCorrection();
    ASSERT_EQ(n, static_cast<int>(T.back()));
    ASSERT_EQ(c.TabApplication().size(), static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
        std::size_t j = 1;
        while (!((T[j - 1] <= i && i < T[j]) || (T[j - 1] >= i && i > T[j]))) ++j;
        const double expected = (j - 1) + (i - T[j - 1]) / (T[j] - T[j - 1]);
        ASSERT_EQ(c.TabApplication()[i], expected) << i;
    }
}

TEST(MParamsIntrinseques, ModelsThatCannotBeTabulated)
{
    // Corrected radii that fall back below zero, beyond any table, or that are not numbers: the
    // tables stay invalid, the direct model is used, and nothing stops.
    for (double a1 : {-1.0, 1e9}) {
        SCOPED_TRACE(a1);
        MParamsIntrinseques c = camera(100, 320, 240);
        c.Seta1(a1);
        EXPECT_EQ(c.Precalculs(640, 480), 0);
        EXPECT_FALSE(c.PrecalculsValides());
        EXPECT_TRUE(c.TabApplication().empty());
        double x = 420, y = 240, xd = 420, yd = 240;
        c.CorrigeDistortionReperePixel(x, y);
        c.CorrigeDistortionReperePixel_1(xd, yd);
        EXPECT_EQ(x, xd);
    }
    MParamsIntrinseques zero = camera(0, 320, 240);
    zero.Seta1(0.1);
    EXPECT_EQ(zero.Precalculs(640, 480), 0);
    EXPECT_FALSE(zero.PrecalculsValides());
    // An image too large for any table.
    MParamsIntrinseques big = camera(100, 0, 0);
    EXPECT_EQ(big.Precalculs(2000000000, 2000000000), 0);
    EXPECT_FALSE(big.PrecalculsValides());
}

TEST(MParamsIntrinseques, ChangedCoefficientsInvalidateTheTables)
{
    MParamsIntrinseques c = camera(400, 320, 240);
    c.Seta1(0.01);
    c.Precalculs(640, 480);
    ASSERT_TRUE(c.PrecalculsValides());
    c.Seta1(0.01);  // the same value: the tables still match
    EXPECT_TRUE(c.PrecalculsValides());
    c.Seta1(0.02);
    EXPECT_FALSE(c.PrecalculsValides());

    c.Precalculs(640, 480);
    c.Seta3(0.0);  // raises the model to 5: same correction, but the tables are rebuilt for it
    EXPECT_FALSE(c.PrecalculsValides());

    c.Precalculs(640, 480);
    c.SetAll(400, 400, 320, 240, 5, 0.02, 0, 0, 0, 0, 1, 2, 320, 240);  // only p1, p2 change
    EXPECT_TRUE(c.PrecalculsValides());
    c.SetAll(410, 400, 320, 240, 5, 0.02, 0, 0, 0, 0, 1, 2, 320, 240);
    EXPECT_FALSE(c.PrecalculsValides());

    c.Precalculs(640, 480);
    c.SetDistortionNulle();
    EXPECT_FALSE(c.PrecalculsValides());
    EXPECT_EQ(c.modele, 0);
    EXPECT_TRUE(c.TabCorrection().empty());
    EXPECT_EQ(c.TailleTabApplication(), 0);
    EXPECT_EQ(c.fx, 410);
    EXPECT_EQ(c.Xcentre, 320);
}

TEST(MParamsIntrinseques, ComputeK)
{
    const MParamsIntrinseques c = camera(500, 320, 240);
    const cv::Matx33d k = c.computeK();
    EXPECT_EQ(k, cv::Matx33d(500, 0, 320, 0, 500, 240, 0, 0, 1));
}

TEST(MParamsIntrinseques, DeepCopyRaisesTheModelAndRebuildsTheTables)
{
    MParamsIntrinseques src = camera(400, 320.7, 240.2);
    src.Seta1(-0.05);
    src.Seta2(0.01);
    src.p1 = 3;
    src.imageWidth = 640;
    src.imageHeight = 480;
    // Distortion centres of their own on each axis.
    src.Xcentre = 321.5;
    src.Ycentre = 238.75;
    MParamsIntrinseques copy;
    copy.deepCopy(&src);
    EXPECT_EQ(copy.Xcentre, 321.5);
    EXPECT_EQ(copy.Ycentre, 238.75);
    EXPECT_EQ(copy.modele, 5);
    EXPECT_EQ(copy.a3, 0);
    EXPECT_EQ(copy.a5, 0);
    EXPECT_EQ(copy.p1, 0);
    EXPECT_FALSE(copy.initialised);
    EXPECT_EQ(copy.imageWidth, 640);
    EXPECT_EQ(copy.imageHeight, 480);
    EXPECT_TRUE(copy.PrecalculsValides());
    // Precalculs((320 + 10) * 2, (240 + 10) * 2): R = sqrt(330^2 + 250^2).
    EXPECT_EQ(copy.TabCorrection().size(),
              static_cast<std::size_t>(std::floor(std::sqrt(330.0 * 330 + 250.0 * 250) + 10)));

    double x = 600, y = 50, xs = 600, ys = 50;
    copy.CorrigeDistortionReperePixel_5(x, y);
    src.CorrigeDistortionReperePixel_2(xs, ys);
    EXPECT_DOUBLE_EQ(x, xs);
    EXPECT_DOUBLE_EQ(y, ys);
}

TEST(MParamsIntrinseques, Model1MRoundTrip)
{
    for (double a1 : {0.2, -0.2}) {
        MParamsIntrinseques c = camera(500, 320, 240);
        c.a1 = a1;
        for (const auto& p : {std::pair{400.0, 300.0},
                              {100.0, 50.0},
                              {320.0, 400.0},
                              {600.0, 240.0},
                              {10.0, 240.0}}) {
            SCOPED_TRACE(testing::Message() << a1 << " " << p.first << "," << p.second);
            double x = p.first, y = p.second;
            c.AppliqueDistortionReperePixel_1_M(x, y);
            EXPECT_TRUE(x != p.first || y != p.second) << "the distortion moved the point";
            c.CorrigeDistortionReperePixel_1_M(x, y);
            // The three-real-roots form (a1 < 0) uses pi to ten digits.
            EXPECT_NEAR(x, p.first, 1e-6);
            EXPECT_NEAR(y, p.second, 1e-6);
        }
        // The principal point stays where it is.
        double x = 320, y = 240;
        c.CorrigeDistortionReperePixel_1_M(x, y);
        EXPECT_EQ(x, 320);
        EXPECT_EQ(y, 240);
    }
    // No distortion, or an undefined one (cy = 0): the point is left.
    for (const auto& [a1, cy] : {std::pair{0.0, 240.0}, {0.2, 0.0}}) {
        MParamsIntrinseques c = camera(500, 320, cy);
        c.a1 = a1;
        for (auto move : {&MParamsIntrinseques::CorrigeDistortionReperePixel_1_M,
                          &MParamsIntrinseques::AppliqueDistortionReperePixel_1_M}) {
            for (const auto& [x0, y0] : {std::pair{400.0, 300.0}, {320.0, cy}}) {
                double x = x0, y = y0;
                (c.*move)(x, y);
                EXPECT_EQ(x, x0) << a1 << " " << cy;
                EXPECT_EQ(y, y0) << a1 << " " << cy;
            }
        }
    }
}

TEST(MParamsIntrinseques, TextForm)
{
    MParamsIntrinseques c;
    c.SetAll(500.5, 501, 320, 240, 2, -0.1, 0.01, 0, 0, 0, 0.001, 0.002, 321, 241);
    EXPECT_EQ(c.Write(),
              "\n500.5\n501\n320\n240\n2\n-0.1\n0.01\n0\n0\n0\n0.001\n0.002\n321\n241\n");

    MParamsIntrinseques r;
    ASSERT_TRUE(
        r.Read("Camera Left fx= 500 fy= 501 cx= 320.5 cy= 240 modele= 5 a1= -0.1 a2= 0.01 "
               "a3= 0.001 a4= 1e-4 a5= 2e-5 p1= 0.3 p2= 0.4 Xcentre= 330 Ycentre= 250 end"));
    EXPECT_TRUE(r.initialised);
    EXPECT_EQ(recordValues(r), (std::vector<double>{500, 501, 320.5, 240, -0.1, 0.01, 0.001, 1e-4,
                                                    2e-5, 0.3, 0.4, 330, 250}));
    EXPECT_EQ(r.modele, 5);

    // The p1 group, and no centre: the centre is the principal point.
    MParamsIntrinseques s;
    ASSERT_TRUE(s.Read("a b fx: 1 fy: 2 cx: 3 cy: 4 m: 1 a1: 5 a2: 6 a3: 7 p1= 8 p2: 9"));
    EXPECT_EQ(recordValues(s), (std::vector<double>{1, 2, 3, 4, 5, 6, 7, 0, 0, 8, 9, 3, 4}));
}

TEST(MParamsIntrinseques, TextFormRejectsWithoutChanging)
{
    const char* bad[] = {
        "",
        "a b fx= 1 fy= 2 cx= 3",                                         // cut short
        "a b fx= 1 fy= 2 cx= 3 cy= 4 m= 1 a1= abc a2= 6 a3= 7",          // not a number
        "a b fx= 1 fy= 2 cx= 3 cy= 4 m= 1 a1= inf a2= 6 a3= 7",          // not finite
        "a b fx= 1 fy= 2 cx= 3 cy= 4 m= 1.5 a1= 5 a2= 6 a3= 7",          // model not an integer
        "a b fx= 1 fy= 2 cx= 3 cy= 4 m= 3 a1= 5 a2= 6 a3= 7",            // unknown model
        "a b fx= 1 fy= 2 cx= 3 cy= 4 m= 1 a1= 5 a2= 6 a3= 7 a4= 1 a5=",  // group cut short
        "a b fx= 1 fy= 2 cx= 3 cy= 4 m= 1 a1= 5 a2= 6 a3= 7 x Xcentre= 1e999",
        // Focal lengths below a pixel, and centres outside [0, 50000] (given, or the principal
        // point that stands for an absent one), as the binary record refuses them.
        "a b fx= 0 fy= 0 cx= 3 cy= 4 m= 1 a1= 5 a2= 6 a3= 7",
        "a b fx= 1 fy= 1e-310 cx= 3 cy= 4 m= 1 a1= 5 a2= 6 a3= 7",
        "a b fx= 0.5 fy= 2 cx= 3 cy= 4 m= 1 a1= 5 a2= 6 a3= 7",
        "a b fx= -500 fy= 500 cx= 3 cy= 4 m= 1 a1= 5 a2= 6 a3= 7",
        "a b fx= 1 fy= 2 cx= 3 cy= 4 m= 1 a1= 5 a2= 6 a3= 7 x Xcentre= -1 Ycentre= 4",
        "a b fx= 1 fy= 2 cx= 3 cy= 4 m= 1 a1= 5 a2= 6 a3= 7 x Xcentre= 3 Ycentre= 50001",
        "a b fx= 1 fy= 2 cx= -3 cy= 4 m= 1 a1= 5 a2= 6 a3= 7",
    };
    for (const char* text : bad) {
        SCOPED_TRACE(text);
        MParamsIntrinseques c = camera(500, 320, 240);
        c.Seta1(0.01);
        c.Precalculs(640, 480);
        EXPECT_FALSE(c.Read(text));
        EXPECT_EQ(recordValues(c),
                  (std::vector<double>{500, 500, 320, 240, 0.01, 0, 0, 0, 0, 0, 0, 320, 240}));
        EXPECT_EQ(c.modele, 1);
        EXPECT_TRUE(c.PrecalculsValides());
    }
}

TEST(MParamsIntrinseques, BinaryRecord)
{
    MParamsIntrinseques c;
    c.SetAll(500, 501, 322, 241, 2, -0.05, 0.01, 1e-3, 1e-4, 1e-5, 0.25, 0.5, 320.75, 240.5);
    std::ostringstream out;
    c.WriteToBinaryFile(out);
    const std::string bytes = out.str();
    ASSERT_EQ(bytes.size(), 104u);
    const std::vector<double> expected = recordValues(c);
    for (std::size_t k = 0; k < 13; ++k) {
        double v;
        std::memcpy(&v, bytes.data() + 8 * k, 8);
        EXPECT_EQ(v, expected[k]) << "offset " << 8 * k;
    }
    // Little-endian: 500.0 is 0x407f400000000000, its high byte last.
    EXPECT_EQ(static_cast<unsigned char>(bytes[0]), 0x00);
    EXPECT_EQ(static_cast<unsigned char>(bytes[6]), 0x7f);
    EXPECT_EQ(static_cast<unsigned char>(bytes[7]), 0x40);

    MParamsIntrinseques r;
    r.modele = 1;
    std::istringstream in(bytes);
    r.ReadFromBinaryFile(in);
    EXPECT_TRUE(in.good());
    EXPECT_EQ(recordValues(r), expected);
    EXPECT_EQ(r.modele, 1);  // not stored: kept
    EXPECT_TRUE(r.PrecalculsValides());
    // Tables for floor(2 x centre) = 641 x 481: R = sqrt(320^2 + 240^2) = 400.
    EXPECT_EQ(r.TabCorrection().size(), 410u);
}

TEST(MParamsIntrinseques, BinaryRecordRejectsWithoutChanging)
{
    MParamsIntrinseques good;
    good.SetAll(1, 2, 3, 4, 2, 5, 6, 7, 8, 9, 10, 11, 320, 240);
    std::ostringstream out;
    good.WriteToBinaryFile(out);
    const std::string record = out.str();

    auto withValue = [&](std::size_t k, double v) {
        std::string r = record;
        std::memcpy(&r[8 * k], &v, 8);
        return r;
    };
    const std::string bad[] = {
        record.substr(0, 103),
        withValue(4, std::numeric_limits<double>::quiet_NaN()),
        withValue(0, std::numeric_limits<double>::infinity()),
        withValue(11, -1),
        withValue(12, 50001),
        withValue(0, 0),
        withValue(1, 1e-310),
        withValue(1, 0.5),
        withValue(0, -500),
    };
    for (const std::string& bytes : bad) {
        MParamsIntrinseques c = camera(500, 320, 240);
        c.Precalculs(640, 480);
        std::istringstream in(bytes);
        c.ReadFromBinaryFile(in);
        EXPECT_TRUE(in.fail());
        EXPECT_EQ(recordValues(c),
                  (std::vector<double>{500, 500, 320, 240, 0, 0, 0, 0, 0, 0, 0, 320, 240}));
        EXPECT_TRUE(c.PrecalculsValides());
    }
}

// A per-pixel table file as bytes.
std::string lutFile(int32_t w, int32_t h, int32_t ox, int32_t oy, const std::vector<double>& values)
{
    std::string s(16, '\0');
    const int32_t header[4] = {w, h, ox, oy};
    std::memcpy(&s[0], header, 16);
    s.append(reinterpret_cast<const char*>(values.data()), values.size() * sizeof(double));
    return s;
}

TEST(MParamsIntrinseques, LoadLUT)
{
    MParamsIntrinseques c = camera(500, 320, 240);
    c.Seta2(0.01);
    const std::vector<double> values = {1, 2, 3, 4, 5, 6, -1, -2, -3, -4, -5, -6};
    const kqtest::TempFile file("lut_ok", lutFile(3, 2, 1, 1, values));
    ASSERT_TRUE(c.loadLUT(file.path()));
    EXPECT_EQ(c.modele, -1);
    EXPECT_EQ(c.a1, 0);
    EXPECT_EQ(c.a2, 0);
    EXPECT_EQ(c.Xcentre, 1);
    EXPECT_EQ(c.Ycentre, 1);
    EXPECT_EQ(c.lutWidth, 3);
    EXPECT_EQ(c.lutHeight, 2);
    EXPECT_EQ(c.lutX, (std::vector<double>{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(c.lutY, (std::vector<double>{-1, -2, -3, -4, -5, -6}));
    c.Seta1(0.1);
    EXPECT_EQ(c.modele, 1);
}

TEST(MParamsIntrinseques, LoadLUTRejectsWithoutChanging)
{
    const std::vector<double> six(12, 1.0);
    std::vector<double> tooBig = six;
    tooBig[7] = 100001;
    std::vector<double> notANumber = six;
    notANumber[2] = std::nan("");
    struct Case {
        const char* name;
        std::string bytes;
    };
    const Case cases[] = {
        {"width0", lutFile(0, 2, 1, 1, {})},
        {"height", lutFile(3, 100001, 1, 1, six)},
        {"origin", lutFile(3, 2, 0, 1, six)},
        {"value", lutFile(3, 2, 1, 1, tooBig)},
        {"nan", lutFile(3, 2, 1, 1, notANumber)},
        {"short", lutFile(3, 2, 1, 1, six).substr(0, 16 + 8 * 11)},
        {"huge", lutFile(100000, 100000, 1, 1, six)},
        {"wide", lutFile(16385, 1, 1, 1, six)},
        {"header", std::string(12, '\1')},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        MParamsIntrinseques c = camera(500, 320, 240);
        c.Seta1(0.01);
        const kqtest::TempFile file(std::string("lut_") + k.name, k.bytes);
        EXPECT_FALSE(c.loadLUT(file.path()));
        EXPECT_EQ(c.modele, 1);
        EXPECT_EQ(c.a1, 0.01);
        EXPECT_EQ(c.Xcentre, 320);
        EXPECT_TRUE(c.lutX.empty());
    }
    MParamsIntrinseques c;
    EXPECT_FALSE(c.loadLUT(testing::TempDir() + "no/such/lut"));
}

// What is not a regular file is refused at once, with nothing changed: a FIFO without a writer
// would block the open for ever; a device, a directory or a FIFO is no table file.
TEST(MParamsIntrinseques, LoadLUTRefusesWhatIsNotARegularFile)
{
    kqtest::NonRegularFiles files;
    std::vector<std::string> paths = files.paths();
    // A valid table in a FIFO is no file either.
    paths.push_back(files.fifoHolding(lutFile(1, 1, 1, 1, {2.0, 3.0})));
    for (const std::string& path : paths) {
        SCOPED_TRACE(path);
        MParamsIntrinseques c = camera(500, 320, 240);
        c.Seta1(0.01);
        EXPECT_FALSE(files.readWithoutBlocking([&] { return c.loadLUT(path); }));
        EXPECT_EQ(c.modele, 1);
        EXPECT_EQ(c.a1, 0.01);
        EXPECT_TRUE(c.lutX.empty());
    }
}

// A header followed by a hole: the file's size covers the tables it declares, though nothing is
// stored. Beyond 16384 pixels a side the table is refused before anything is allocated.
TEST(MParamsIntrinseques, LoadLUTRefusesSparseTablesBeyondTheLimit)
{
    const int32_t sides[][2] = {{100000, 100000}, {16385, 16385}, {16385, 1}, {1, 16385}};
    for (const auto& side : sides) {
        SCOPED_TRACE(std::to_string(side[0]) + " x " + std::to_string(side[1]));
        const kqtest::TempFile file("lut_sparse", lutFile(side[0], side[1], 1, 1, {}));
        const off_t tables = off_t{2} * side[0] * side[1] * off_t{sizeof(double)};
        ASSERT_EQ(truncate(file.c_str(), 16 + tables), 0);
        MParamsIntrinseques c = camera(500, 320, 240);
        EXPECT_FALSE(c.loadLUT(file.path()));
        EXPECT_TRUE(c.lutX.empty());
    }
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// Exit status 0 when loadLUT(path) returns false with the address space limited to what the
// process uses plus 512 MiB; 1 when it returns true (a throw aborts).
[[noreturn]] void loadLUTWithLittleMemory(const std::string& path)
{
    long pages = 0;
    std::ifstream("/proc/self/statm") >> pages;
    const rlim_t limit = rlim_t(pages) * sysconf(_SC_PAGESIZE) + (rlim_t{512} << 20);
    rlimit rl;
    rl.rlim_cur = rl.rlim_max = limit;
    if (setrlimit(RLIMIT_AS, &rl) != 0) std::_Exit(2);
    MParamsIntrinseques c;
    std::_Exit(c.loadLUT(path) ? 1 : 0);
}

// The largest table the limit allows, in a process whose address space cannot hold it: the
// allocation fails and loadLUT returns false instead of throwing.
TEST(MParamsIntrinseques, LoadLUTTurnsAnAllocationFailureIntoFalse)
{
    const kqtest::TempFile file("lut_largest", lutFile(16384, 16384, 1, 1, {}));
    ASSERT_EQ(truncate(file.c_str(), 16 + off_t{2} * 16384 * 16384 * 8), 0);
    EXPECT_EXIT(loadLUTWithLittleMemory(file.path()), ::testing::ExitedWithCode(0), "");
}
#endif

}  // namespace
