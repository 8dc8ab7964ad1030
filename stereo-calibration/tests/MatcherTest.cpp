#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <vector>

#include "ListeCouplesPoints.h"
#include "ListePointsInteret.h"
#include "Matcher.h"

namespace {

struct Pt {
    int x, y;
    // Distance (1 + sum of absolute differences) of the descriptor from the reference one.
    int distance;
};

// The reference descriptor: 64 bytes of 100. A descriptor at distance d from it raises its
// bytes in turn (by at most 155 each) by d - 1 in all.
void descriptorAt(int d, uchar* out)
{
    std::memset(out, 100, 64);
    int rest = d - 1;
    for (int k = 0; k < 64 && rest > 0; ++k) {
        const int step = std::min(rest, 155);
        out[k] = static_cast<uchar>(100 + step);
        rest -= step;
    }
}

ListePointsInteret makeList(const std::vector<Pt>& pts)
{
    ListePointsInteret l(true);
    for (const Pt& p : pts) {
        PointXYDesc xy;
        xy.x = static_cast<int16_t>(p.x);
        xy.y = static_cast<int16_t>(p.y);
        descriptorAt(p.distance, xy.desc);
        l.lstXYDesc.push_back(xy);
    }
    return l;
}

// A matcher over two lists with the callers' usual settings and level 0 (no window division).
struct Fixture {
    Fixture(const std::vector<Pt>& a, const std::vector<Pt>& b, int roi = 1000000)
        : l1(makeList(a)), l2(makeList(b))
    {
        m.setParameters(roi, roi, 1.4f, 4, true, true);
        m.setListesPoints(&l1, &l2);
        m.setCouplePointsInteret(&out);
        m.setLevel(0);
    }
    ListePointsInteret l1, l2;
    ListeCouplesPoints out;
    Matcher m;
};

TEST(Matcher, EqualPointsPairWithScoreOne)
{
    Fixture f({{50, 60, 1}}, {{50, 60, 1}});
    EXPECT_EQ(f.m.apparier(), 1);
    ASSERT_EQ(f.out.getNbCouples(), 1);
    const Couple& c = f.out.getCouple(0);
    EXPECT_EQ(c.scoreQ, 1);
    EXPECT_EQ(c.i, 0);
    EXPECT_EQ(c.j, 0);
    EXPECT_EQ(c.valid, 1);
    EXPECT_EQ(f.out._liste1, &f.l1);
    EXPECT_EQ(f.out._liste2, &f.l2);

    // A second run starts from an empty list; an empty list 1 gives nothing.
    EXPECT_EQ(f.m.apparier(), 1);
    EXPECT_EQ(f.out.getNbCouples(), 1);
    f.l1.clear();
    EXPECT_EQ(f.m.apparier(), 0);
    EXPECT_EQ(f.out.getNbCouples(), 0);
}

TEST(Matcher, RatioTestRejectsAmbiguousPoints)
{
    struct Case {
        int best, second;
        bool ambiguite;
        int couples, j;
    };
    const Case cases[] = {
        {100, 100, true, 0, -1},  // equal distances: second = best
        {100, 100, false, 1, 0},  // without the test the earlier candidate wins
        {100, 150, true, 1, 0},   // 150 > 150 is false: accepted
        {100, 149, true, 0, -1},  //
        {149, 100, true, 0, -1},  // the best may come second
        {150, 100, true, 1, 1},
    };
    for (const Case& c : cases) {
        Fixture f({{50, 50, 1}}, {{52, 50, c.best}, {48, 50, c.second}});
        f.m.setParameters(1000000, 1000000, 1.4f, 4, c.ambiguite, true);
        f.m.apparier();
        ASSERT_EQ(f.out.getNbCouples(), c.couples) << c.best << " " << c.second;
        if (c.couples) {
            EXPECT_EQ(f.out.getCouple(0).j, c.j);
        }
    }
}

TEST(Matcher, ThresholdFactorBoundsTheDistance)
{
    Matcher m;
    struct Case {
        float seuil;
        unsigned maxDist;
    };
    for (const Case& c : {Case{1.4f, 1075}, Case{1.5f, 1152}, Case{2.0f, 1536}, Case{100.0f, 65535},
                          Case{-1.0f, 0}}) {
        m.setParameters(10, 10, c.seuil, 4, true, true);
        EXPECT_EQ(m.maxDistance(), c.maxDist) << c.seuil;
    }
    for (int d : {1075, 1076}) {
        Fixture f({{50, 50, 1}}, {{50, 50, d}});
        EXPECT_EQ(f.m.apparier(), d == 1075 ? 1 : 0) << d;
    }
    // A saturated threshold accepts the largest possible distance.
    ListePointsInteret a(true), b(true);
    a.lstXYDesc.resize(1);
    b.lstXYDesc.resize(1);
    std::memset(b.lstXYDesc[0].desc, 255, 64);
    ListeCouplesPoints out;
    m.setParameters(10, 10, 100.0f, 4, true, true);
    m.setListesPoints(&a, &b);
    m.setCouplePointsInteret(&out);
    EXPECT_EQ(m.apparier(), 1);
    EXPECT_EQ(out.getCouple(0).scoreQ, 16321);
}

TEST(Matcher, SearchWindowIsStrictAndDividedByTheLevel)
{
    struct Case {
        int level, dx, dy;
        bool paired;
    };
    const Case cases[] = {
        {0, 9, 0, true},  {0, 10, 0, false}, {0, -10, 0, false}, {0, 0, 10, false},
        {0, -9, 9, true}, {1, 4, 0, true},   {1, 5, 0, false},   {-3, 9, 0, true},
    };
    for (const Case& c : cases) {
        Fixture f({{100, 100, 1}}, {{100 + c.dx, 100 + c.dy, 1}}, 10);
        f.m.setLevel(c.level);
        EXPECT_EQ(f.m.apparier(), c.paired ? 1 : 0) << c.level << " " << c.dx << " " << c.dy;
    }
    // The default extent acts as 16960 pixels; bounds past 16 bits do not wrap.
    for (const auto& [x2, paired] : {std::pair{16959, true}, {16960, false}}) {
        Fixture f({{0, 0, 1}}, {{x2, 0, 1}});
        EXPECT_EQ(f.m.apparier(), paired ? 1 : 0) << x2;
    }
    Fixture far({{30000, 30000, 1}}, {{31000, 31000, 1}});
    EXPECT_EQ(far.m.apparier(), 1);
}

TEST(Matcher, UniqueKeepsTheBetterPointOfAConflict)
{
    // Both points of list 1 have the same best candidate; both count in the result.
    for (bool betterFirst : {false, true}) {
        std::vector<Pt> a = {{50, 50, 40}, {52, 50, 10}};
        if (betterFirst) std::swap(a[0], a[1]);
        Fixture f(a, {{51, 50, 1}});
        EXPECT_EQ(f.m.apparier(), 2);
        ASSERT_EQ(f.out.getNbCouples(), 1);
        const Couple& c = f.out.getCouple(0);
        EXPECT_EQ(c.i, betterFirst ? 0 : 1);
        EXPECT_EQ(c.scoreQ, 10);
        EXPECT_EQ(f.l1.lstXYDesc[c.i].x, 52);
    }
    Fixture f({{50, 50, 40}, {52, 50, 10}}, {{51, 50, 1}});
    f.m.setParameters(1000000, 1000000, 1.4f, 4, true, false);
    EXPECT_EQ(f.m.apparier(), 2);
    EXPECT_EQ(f.out.getNbCouples(), 2);
}

TEST(Matcher, OrientedDescriptorsCanPairPointsThatUprightOnesDoNot)
{
    Fixture f({{50, 50, 1}, {80, 80, 1}}, {{50, 50, 3000}, {80, 80, 3000}}, 10);
    EXPECT_EQ(f.m.apparier(), 0);
    // Point 0 of each list carries an oriented descriptor equal to the other's; point 1 of
    // list 2 has no record, so only its upright descriptor counts.
    PointInteret r;
    r.nbOrientations = 2;
    descriptorAt(7, r.ensureOrientedDescriptors());
    f.l1.AddPoint(r);
    f.l1.AddPoint(r);
    f.l2.AddPoint(r);
    f.l2.points.push_back(nullptr);
    EXPECT_EQ(f.m.apparierAvecInvarianceOrientation(), 1);
    ASSERT_EQ(f.out.getNbCouples(), 1);
    EXPECT_EQ(f.out.getCouple(0).i, 0);
    EXPECT_EQ(f.out.getCouple(0).scoreQ, 1);
}

// Couples of a list-1 point at (x, y) displaced by (dx, dy), as two point lists and couples.
struct CoupleSet {
    ListePointsInteret l1{true}, l2{true};
    ListeCouplesPoints couples{&l1, &l2};
    void add(int x, int y, int dx, int dy)
    {
        PointXYDesc a, b;
        a.x = static_cast<int16_t>(x);
        a.y = static_cast<int16_t>(y);
        b.x = static_cast<int16_t>(x + dx);
        b.y = static_cast<int16_t>(y + dy);
        const auto k = static_cast<short>(l1.lstXYDesc.size());
        l1.lstXYDesc.push_back(a);
        l2.lstXYDesc.push_back(b);
        couples.listeCouples.emplace_back(static_cast<short>(10 + k), k, k);
    }
    std::vector<int> remaining() const
    {
        std::vector<int> out;
        for (const Couple& c : couples.listeCouples) out.push_back(c.i);
        return out;
    }
};

TEST(MedianFilter, RemovesCouplesThatDisagreeWithTheirNeighbours)
{
    CoupleSet s;
    for (int k = 0; k < 5; ++k) s.add(100 + 7 * k, 100 + 3 * k, 10, 0);  // 0 .. 4
    s.add(110, 112, 14, 0);  // 5: exactly 4 pixels from the medians: kept
    s.add(120, 95, 15, 0);   // 6: 5 pixels off: removed
    s.add(300, 200, 10, 0);  // 7 .. 9: three couples only within 50 pixels: removed
    s.add(310, 210, 10, 0);
    s.add(320, 190, 10, 0);
    s.add(1000, 900, 10, 0);  // 10: far outside the given image size: its cell is clamped
    Matcher m;
    m.setCouplePointsInteret(&s.couples);
    m.filterMatchsMedian(400, 300);
    EXPECT_EQ(s.remaining(), (std::vector<int>{0, 1, 2, 3, 4, 5}));
    for (const Couple& c : s.couples.listeCouples) EXPECT_EQ(c.valid, 1);

    // Neighbours in the next cells count, those 50 pixels away or more do not.
    CoupleSet t;
    t.add(40, 40, 3, 3);
    t.add(60, 40, 3, 3);  // next cell to the right
    t.add(40, 60, 3, 3);  // next cell below
    t.add(75, 75, 3, 3);  // about 49.5 pixels away
    t.add(90, 40, 3, 3);  // 50 pixels from the first
    m.setCouplePointsInteret(&t.couples);
    m.filterMatchsMedian(200, 200);
    EXPECT_EQ(t.remaining(), (std::vector<int>{0, 1, 2, 3}));
}

TEST(MedianFilter, ImageSizesBeyondTheCoordinatesAddNoCells)
{
    // A cluster at the far end of the 16-bit range and one couple that disagrees with it: the
    // largest image sizes filter as the size the coordinates reach does.
    for (const int size : {32767, 1 << 20, std::numeric_limits<int>::max()}) {
        CoupleSet s;
        for (int k = 0; k < 5; ++k) s.add(32700 + 10 * k, 32760 - k, -8, 2);
        s.add(32740, 32740, 10, 10);
        Matcher m;
        m.setCouplePointsInteret(&s.couples);
        m.filterMatchsMedian(size, size);
        EXPECT_EQ(s.remaining(), (std::vector<int>{0, 1, 2, 3, 4})) << size;
    }
}

TEST(MedianFilter, ManyNeighboursDoNotOverrunTheBuffers)
{
    CoupleSet s;
    for (int k = 0; k < 2500; ++k) s.add(100 + k % 50 / 2, 100 + k / 100, 5, -2);
    Matcher m;
    m.setCouplePointsInteret(&s.couples);
    m.filterMatchsMedian(200, 200);
    EXPECT_EQ(s.couples.getNbCouples(), 2500);
}

TEST(Matcher, PropagationChainsTwoCoupleLists)
{
    // a -> b and b -> c; the couple of b's point (20, 20) has no continuation.
    ListePointsInteret a(true), b(true), c(true);
    auto put = [](ListePointsInteret& l, int x, int y) {
        PointXYDesc p;
        p.x = static_cast<int16_t>(x);
        p.y = static_cast<int16_t>(y);
        l.lstXYDesc.push_back(p);
    };
    put(a, 1, 1);
    put(a, 2, 2);
    put(a, 3, 3);
    put(b, 10, 10);
    put(b, 20, 20);
    put(b, 30, 30);
    put(c, 100, 100);
    put(c, 300, 300);
    ListeCouplesPoints ab(&a, &b), bc(&b, &c), out;
    ab.listeCouples = {Couple(5, 0, 0), Couple(6, 1, 1), Couple(9, 2, 2)};
    bc.listeCouples = {Couple(8, 2, 1), Couple(4, 0, 0)};
    Matcher m;
    m.setCouplePointsInteret(&out);
    ASSERT_EQ(m.propager(ab, bc), 2);
    EXPECT_EQ(out._liste1, &a);
    EXPECT_EQ(out._liste2, &c);
    // From the last couple of ab to the first.
    EXPECT_EQ(out.getCouple(0).i, 2);
    EXPECT_EQ(out.getCouple(0).j, 1);
    EXPECT_EQ(out.getCouple(0).scoreQ, 9);
    EXPECT_EQ(out.getCouple(1).i, 0);
    EXPECT_EQ(out.getCouple(1).j, 0);
    EXPECT_EQ(out.getCouple(1).scoreQ, 5);

    // Merging: only couples that touch no point already paired are appended.
    ListeCouplesPoints other(&a, &c);
    other.listeCouples = {Couple(1, 2, 0), Couple(2, 1, 1), Couple(3, 1, 0)};
    ListeCouplesPoints merged;
    m.setCouplePointsInteret(&merged);
    m.fusionnerAvec(ab);  // into an empty list that refers to no lists yet
    EXPECT_EQ(merged.getNbCouples(), 3);
    m.setCouplePointsInteret(&out);
    m.fusionnerAvec(other);
    ASSERT_EQ(out.getNbCouples(), 2);
    ListeCouplesPoints fresh(&a, &c);
    fresh.listeCouples = {Couple(7, 1, 1)};
    m.setCouplePointsInteret(&fresh);
    m.fusionnerAvec(other);
    ASSERT_EQ(fresh.getNbCouples(), 2);
    EXPECT_EQ(fresh.getCouple(1).scoreQ, 1);
}

TEST(Matcher, HomographyCheckCountsCouplesWithinTwoPixels)
{
    CoupleSet s;
    Matcher m;
    m.setCouplePointsInteret(&s.couples);
    const double translation[9] = {1, 0, 10, 0, 1, -5, 0, 0, 1};
    EXPECT_DOUBLE_EQ(m.check(translation), 1.0);
    s.add(50, 50, 10, -5);
    s.add(60, 50, 11, -4);  // 1.41 pixels off
    s.add(70, 50, 12, -5);  // exactly 2 pixels off: disagrees
    s.add(80, 50, -10, 5);
    EXPECT_DOUBLE_EQ(m.check(translation), 0.5);
    const double degenerate[9] = {0, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_DOUBLE_EQ(m.check(degenerate), 0.0);
}

}  // namespace
