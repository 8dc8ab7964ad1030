#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "ListeCouplesPoints.h"
#include "ListePointsInteret.h"
#include "MatcherStereo.h"
#include "SplitCout.h"
#include "TestSupport.h"

namespace {

// A point at integer position (x, y), undistorted position (xn, yn), with a descriptor of 64
// equal bytes: two points whose bytes differ by k are at distance 1 + 64 k.
struct Pt {
    int x, y;
    double xn, yn;
    int descByte;
};

ListePointsInteret makeList(const std::vector<Pt>& pts)
{
    ListePointsInteret l(true);
    for (const Pt& p : pts) {
        PointXYDesc xy;
        xy.x = static_cast<int16_t>(p.x);
        xy.y = static_cast<int16_t>(p.y);
        std::memset(xy.desc, p.descByte, sizeof xy.desc);
        l.lstXYDesc.push_back(xy);
        PreciseKeyPoint k;
        k.x = p.x;
        k.y = p.y;
        k.x_norm = p.xn;
        k.y_norm = p.yn;
        l.lstPreciseKeyPoint.push_back(k);
    }
    return l;
}

// F whose epipolar line is (0, 1, c) for every point: the distance of (x2, y2) is |y2 + c|.
Eigen::Matrix3d horizontalLine(double c)
{
    Eigen::Matrix3d F = Eigen::Matrix3d::Zero();
    F(1, 2) = 1.0;
    F(2, 2) = c;
    return F;
}

// F whose epipolar line of (x1, y1) is y = y1: the distance of (x2, y2) is |y2 - y1|.
Eigen::Matrix3d sameRow()
{
    Eigen::Matrix3d F = Eigen::Matrix3d::Zero();
    F(1, 2) = 1.0;
    F(2, 1) = -1.0;
    return F;
}

struct Fixture {
    Fixture(const std::vector<Pt>& a, const std::vector<Pt>& b) : l1(makeList(a)), l2(makeList(b))
    {
        m.setListesPoints(&l1, &l2);
        m.setCouplePointsInteret(&out);
        m.setLevel(0);
    }
    ListePointsInteret l1, l2;
    ListeCouplesPoints out;
    MatcherStereo m;
};

// Runs f with the general logger at the given level and returns what reached the standard
// output.
template <class F>
std::string logged(unsigned level, F f)
{
    SplitCout& log = getLogFile();
    const unsigned before = log.getLevel();
    log.setLevel(level);
    testing::internal::CaptureStdout();
    f();
    const std::string out = testing::internal::GetCapturedStdout();
    log.setLevel(before);
    return out;
}

// apparierStereo with the logger silenced (but for its timing line).
int matchQuietly(MatcherStereo& m)
{
    int accepted = -1;
    logged(0, [&] { accepted = m.apparierStereo(); });
    return accepted;
}

std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

TEST(MatcherStereo, ConstructorSettings)
{
    MatcherStereo m;
    EXPECT_EQ(m.getXRoi(), 1000000);
    EXPECT_EQ(m.getYRoi(), 1000000);
    EXPECT_EQ(m.getSeuil(), 2.0f);
    EXPECT_TRUE(m.getAmbiguite());
    EXPECT_EQ(m.getDescripteur(), 4);
    EXPECT_TRUE(m.getUnique());
    EXPECT_EQ(m.getDistanceEpipolaireMax(), 4.0);
    EXPECT_EQ(m.getF(), Eigen::Matrix3d::Zero());
}

// The candidate test uses the undistorted position of list 2 truncated toward zero (y 0.9 is
// row 0), the integer position of list 1, and a limit that keeps the distance 4.0 itself.
TEST(MatcherStereo, EpipolarLimitKeepsExactlyTheLimitDistance)
{
    struct Case {
        double c;
        int accepted;
    };
    const Case cases[] = {{-4.0, 1}, {-4.0001, 0}, {4.0, 1}, {-3.0, 1}, {5.0, 0}};
    for (const Case& k : cases) {
        // The integer position of the list 2 point is far away: only its undistorted one counts.
        Fixture f({{50, 10, 50.0, 10.0, 100}}, {{900, 900, 52.7, 0.9, 100}});
        f.m.setIntrinsicAndExtrinsicParameters(horizontalLine(k.c));
        EXPECT_EQ(matchQuietly(f.m), k.accepted) << k.c;
        ASSERT_EQ(f.out.getNbCouples(), k.accepted) << k.c;
        if (k.accepted) {
            EXPECT_EQ(f.out.getCouple(0).scoreQ, 1);
            EXPECT_EQ(f.out._liste1, &f.l1);
            EXPECT_EQ(f.out._liste2, &f.l2);
        }
    }
}

TEST(MatcherStereo, ZeroMatrixKeepsEveryPointOfTheXWindow)
{
    // F = 0: every distance is 0/0, which no limit rejects. With xRoi 10 at level 0 the window
    // is 40 < x2 < 60 (strict), whatever y2.
    Fixture f({{50, 10, 50, 10, 100}}, {{0, 0, 60.0, 5000, 100},
                                        {0, 0, 40.5, -300, 104},
                                        {0, 0, 59.9, 7, 103},
                                        {0, 0, 41.0, 0, 110}});
    f.m.setParameters(10, 0, 2.0f, 4, true, true);
    EXPECT_EQ(matchQuietly(f.m), 1);
    ASSERT_EQ(f.out.getNbCouples(), 1);
    // Candidates: j 2 (distance 1 + 64 x 3) and j 3 (1 + 64 x 10). 40.5 truncates to 40: out.
    EXPECT_EQ(f.out.getCouple(0).j, 2);
    EXPECT_EQ(f.out.getCouple(0).scoreQ, 193);

    // Level 1 halves the window to 5: 45 < x2 < 55 holds no candidate.
    f.m.setLevel(1);
    EXPECT_EQ(matchQuietly(f.m), 0);
}

// The points of list 1 are taken at their integer positions: their undistorted ones are not
// computed (-1) here.
TEST(MatcherStereo, UniqueGivesAPointOfList2ToItsBestMatch)
{
    Fixture f({{50, 10, -1, -1, 100}, {52, 10, -1, -1, 101}}, {{0, 0, 51.0, 10.0, 101}});
    f.m.setIntrinsicAndExtrinsicParameters(sameRow());
    f.m.setParameters(1000000, 1000000, 2.0f, 4, false, true);
    EXPECT_EQ(matchQuietly(f.m), 2);
    ASSERT_EQ(f.out.getNbCouples(), 1);
    EXPECT_EQ(f.out.getCouple(0).i, 1);
    EXPECT_EQ(f.out.getCouple(0).scoreQ, 1);
}

TEST(MatcherStereo, LogLinesFollowTheLoggerLevel)
{
    // Point 0 accepted, point 1 above the threshold (distance 1 + 64 x 30 > 1536), point 2
    // ambiguous (two candidates at the same distance), point 3 outside the window.
    Fixture f({{50, 0, 0, 0, 10}, {60, 0, 0, 0, 80}, {70, 0, 0, 0, 150}, {-20000, 0, 0, 0, 10}},
              {{0, 0, 50.0, 0.0, 10},
               {0, 0, 62.0, 0.0, 50},
               {0, 0, 70.0, 0.0, 160},
               {0, 0, 71.0, 0.0, 140}});
    f.m.setIntrinsicAndExtrinsicParameters(sameRow());
    f.m.setParameters(3, 3, 2.0f, 4, true, true);

    const std::vector<std::string> full = lines(logged(3, [&] { f.m.apparierStereo(); }));
    ASSERT_EQ(full.size(), 4u);
    EXPECT_EQ(full[0],
              "Appariemment stereo avec le descripteur : 4, seuil: 2, ambiguitie: on, xRoi: 3, "
              "yRoi: 3, level : 0(distance epip. max : 4)");
    EXPECT_EQ(full[1],
              "Nb de points testes : 4 (I1 ou IG) <-> 4 (I2 ou ID), acceptes : 1, Sup. seuil : 1, "
              "ambigus : 1, hors ROI : 1");
    EXPECT_EQ(full[2], "Nb de couples trouves : 1");
    EXPECT_TRUE(testing::internal::RE::PartialMatch(full[3], "^Chrono matching : [0-9.e+-]+$"))
        << full[3];

    const std::vector<std::string> counts = lines(logged(2, [&] { f.m.apparierStereo(); }));
    ASSERT_EQ(counts.size(), 3u);
    EXPECT_EQ(counts[1], "Nb de couples trouves : 1");

    const std::vector<std::string> quiet = lines(logged(0, [&] { f.m.apparierStereo(); }));
    ASSERT_EQ(quiet.size(), 1u);
    EXPECT_EQ(quiet[0].rfind("Chrono matching : ", 0), 0u);
}

TEST(MatcherStereoDeathTest, ListTwoNeedsUndistortedPositions)
{
    getLogFile().setLevel(0);
    Fixture f({{50, 10, 50, 10, 100}}, {{50, 10, 50, -1.0, 100}});
    EXPECT_DEATH(f.m.apparierStereo(),
                 kqtest::assertionText("_listePI2->lstPreciseKeyPoint[j].x_norm != -1. && "
                                       "_listePI2->lstPreciseKeyPoint[j].y_norm != -1."));
    Fixture g({{50, 10, 50, 10, 100}}, {{50, 10, 50, 10, 100}});
    g.l2.lstPreciseKeyPoint.clear();
    EXPECT_DEATH(g.m.apparierStereo(), "lstPreciseKeyPoint.size");
    getLogFile().setLevel(5);
}

// n couples, of which `inside` have undistorted positions 3.9 rows apart and the others 4.0
// rows apart (the verification limit is strict). Each point matches its own counterpart. The
// integer positions of list 1 lie far from the epipolar lines: only the undistorted ones count.
Fixture verifierFixture(int n, int inside)
{
    std::vector<Pt> a, b;
    for (int k = 0; k < n; ++k) {
        const double dy = k < inside ? 3.9 : 4.0;
        a.push_back({100 * k, 500, 100.0 * k, 20.0, 3 * k});
        b.push_back({100 * k, 20, 100.0 * k + 1, 20.0 + dy, 3 * k});
    }
    return Fixture(a, b);
}

TEST(MatcherStereo, VerifierNeedsTenCouplesAndEightyPercent)
{
    struct Case {
        int n, inside;
        bool result;
        std::string verdict;
    };
    const std::string tooFew =
        "Stereo: trop peu d'appariemments (9) pour verifier la matrice fondamentale...";
    const Case cases[] = {
        {9, 9, false, tooFew},
        {10, 8, true,
         "Stereo: verification de la matrice fondamentale : 80 % des couples "
         "verifient la contrainte epipolaire."},
        {10, 7, false,
         "Stereo: verification de la matrice fondamentale : 70 % des couples "
         "verifient la contrainte epipolaire."},
    };
    for (const Case& c : cases) {
        Fixture f = verifierFixture(c.n, c.inside);
        f.m.setIntrinsicAndExtrinsicParameters(sameRow());
        bool result = !c.result;
        const std::vector<std::string> out =
            lines(logged(2, [&] { result = f.m.verifierMatriceFondamentale(); }));
        EXPECT_EQ(result, c.result) << c.n << " " << c.inside;
        ASSERT_GE(out.size(), 2u);
        EXPECT_EQ(out[0].rfind("Stereo : distanceMoyenne entre les points apparies et leur "
                               "reprojection sur la droite epipolaire : ",
                               0),
                  0u);
        EXPECT_EQ(out[1], c.verdict);
        EXPECT_EQ(out.size(), c.inside == 7 ? 6u : 2u);
    }
}

TEST(MatcherStereo, RejectedMatrixIsPrintedAtEveryLevel)
{
    Fixture f = verifierFixture(10, 7);
    // A multiple of sameRow() gives the same distances.
    const Eigen::Matrix3d F = 2.5 * sameRow();
    f.m.setIntrinsicAndExtrinsicParameters(F);
    std::ostringstream matrix;
    matrix << F;
    bool result = true;
    const std::string out = logged(0, [&] { result = f.m.verifierMatriceFondamentale(); });
    EXPECT_FALSE(result);
    EXPECT_EQ(out,
              "Stereo: moins de 80%% des appariemments (70) verifient la contrainte epipolaire... "
              "Il faut verifier la matrice fondamentale : \n" +
                  matrix.str() + "\n");

    // Too few couples at level 0: false, and nothing is said.
    Fixture g = verifierFixture(9, 9);
    g.m.setIntrinsicAndExtrinsicParameters(sameRow());
    EXPECT_EQ(logged(0, [&] { result = g.m.verifierMatriceFondamentale(); }), "");
    EXPECT_FALSE(result);
}

TEST(MatcherStereo, MeanDistanceWithoutCouplesIsZero)
{
    Fixture f({}, {});
    bool result = true;
    const std::vector<std::string> out =
        lines(logged(5, [&] { result = f.m.verifierMatriceFondamentale(); }));
    EXPECT_FALSE(result);
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0], "Stereo : Verification de la matrice fondamentale");
    EXPECT_EQ(out[1],
              "Stereo : distanceMoyenne entre les points apparies et leur reprojection sur la "
              "droite epipolaire : 0");
    EXPECT_EQ(out[2],
              "Stereo: trop peu d'appariemments (0) pour verifier la matrice "
              "fondamentale...");
}

}  // namespace
