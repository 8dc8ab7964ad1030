/*
 * Tests for three containers: interest-point lists (ListePointsInteret), lists of matched couples
 * that index into two such lists (ListeCouplesPoints), and a bounded heap of scored couples
 * (MHeapCouples). Helpers build coordinates and records whose descriptor bytes equal their index,
 * so a copy shows which bytes it received. Points live in two parallel vectors: the integer
 * lstXYDesc, and lstPreciseKeyPoint, which convertToPreciseKeyPoint must fill before any precise
 * getter or setter is used. Death tests match each assertion's text through assertionText, or a
 * regular expression, to pin which contract fires.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <vector>

#include "ListeCouplesPoints.h"
#include "ListePointsInteret.h"
#include "MHeapCouples.h"
#include "TestSupport.h"

using kqtest::assertionText;

namespace {

// Sets only the coordinates; every other field keeps its default.
PointXYDesc xy(int x, int y)
{
    PointXYDesc p;
    p.x = static_cast<int16_t>(x);
    p.y = static_cast<int16_t>(y);
    return p;
}

// Fills all 256 oriented-descriptor bytes with their own index, and sets ref1 and ref2 to nonzero
// values so the tests can see that AddPoint resets them.
PointInteret record(float score, int orientations)
{
    PointInteret p;
    p.score = score;
    p.nbOrientations = static_cast<uchar>(orientations);
    if (orientations > 0)
        for (int k = 0; k < 256; ++k) p.ensureOrientedDescriptors()[k] = static_cast<uchar>(k);
    p.ref1 = 7;
    p.ref2 = 8;
    return p;
}

// An owning list of n points at (k, 2k) with one record each, scored k.
ListePointsInteret ownedList(int n)
{
    // AddPoint asserts ownsPoints, so a list filled through it must be built with true as the
    // first argument.
    ListePointsInteret l(true, 400);
    for (int k = 0; k < n; ++k) {
        l.lstXYDesc.push_back(xy(k, 2 * k));
        l.AddPoint(record(static_cast<float>(k), 2));
    }
    return l;
}

TEST(ListePointsInteret, ConversionCutAndSearch)
{
    ListePointsInteret l(false, 400);
    // A new list starts with numero at -1.
    EXPECT_EQ(l.numero, -1);
    l.lstXYDesc = {xy(1, 2), xy(3, 4), xy(3, 4)};
    l.convertToPreciseKeyPoint();
    ASSERT_EQ(l.lstPreciseKeyPoint.size(), 3u);
    EXPECT_DOUBLE_EQ(l.lstPreciseKeyPoint[1].x, 3.0);
    EXPECT_DOUBLE_EQ(l.lstPreciseKeyPoint[1].y_norm, 0.0);
    // convertToPreciseKeyPoint resizes the precise vector to the length of lstXYDesc, so the extra
    // entries here are dropped, not kept.
    l.lstPreciseKeyPoint.resize(6);
    l.convertToPreciseKeyPoint();
    EXPECT_EQ(l.lstPreciseKeyPoint.size(), 3u);
    // With the duplicate (3, 4) at 1 and 2, search returns the first index; a missing point gives
    // -1.
    EXPECT_EQ(l.search(3, 4), 1);
    EXPECT_EQ(l.search(9, 9), -1);

    // Cut grows the list here from 3 to 5, padding with zero coordinates and null record pointers.
    EXPECT_EQ(l.Cut(5), 5);
    EXPECT_EQ(l.lstXYDesc[4].x, 0);
    EXPECT_EQ(l.points.size(), 5u);
    EXPECT_EQ(l.points[4], nullptr);
    l.resetTagDejaTriangule();
    EXPECT_EQ(l.tagDejaTriangule, std::vector<bool>(5, false));
    l.clear();
    EXPECT_TRUE(l.lstXYDesc.empty());
}

TEST(ListePointsInteret, ReduceKeepsTheMarkedEntriesInOrder)
{
    ListePointsInteret l = ownedList(3);
    l.convertToPreciseKeyPoint();
    // A negative entry drops that point and any other value keeps it: 0 and 2 survive in their
    // order, so Reduce returns 2 and the record scored 2 moves to index 1.
    std::vector<int> map = {0, -1, 5};
    EXPECT_EQ(l.Reduce(map), 2);
    ASSERT_EQ(l.lstXYDesc.size(), 2u);
    EXPECT_EQ(l.lstXYDesc[0].x, 0);
    EXPECT_EQ(l.lstXYDesc[1].x, 2);
    EXPECT_DOUBLE_EQ(l.lstPreciseKeyPoint[1].y, 4.0);
    ASSERT_EQ(l.points.size(), 2u);
    EXPECT_FLOAT_EQ(l.getScore(1), 2.0f);
}

TEST(ListePointsInteret, AddPointCopiesTheRecordAndItsDescriptors)
{
    ListePointsInteret l(true, 400);
    // AddPoint returns the new count; a record with no orientations gets no descriptor block.
    EXPECT_EQ(l.AddPoint(record(1.5f, 0)), 1);
    EXPECT_EQ(l.points[0]->descOriente, nullptr);

    const PointInteret src = record(2.5f, 2);
    EXPECT_EQ(l.AddPoint(src), 2);
    const PointInteret& copy = *l.points[1];
    ASSERT_NE(copy.descOriente, nullptr);
    EXPECT_NE(copy.descOriente.get(), src.descOriente.get());
    // The first 128 bytes are the two orientations' 64 bytes each, and byte 128 stays zero.
    EXPECT_EQ(copy.descOriente[127], 127);
    // Only the count's descriptors are copied.
    EXPECT_EQ(copy.descOriente[128], 0);
    EXPECT_EQ(copy.ref1, 0);
    EXPECT_EQ(copy.ref2, 0);
    EXPECT_FLOAT_EQ(copy.score, 2.5f);
    EXPECT_FLOAT_EQ(copy.orientation[0], -10.0f);

    // A count beyond the four slots never copies more than the block holds.
    PointInteret odd = record(0.0f, 4);
    // The count of 200 is over the four 64-byte slots, yet byte 255 still equals 255, so the copy
    // covers the whole 256-byte block.
    odd.nbOrientations = 200;
    l.AddPoint(odd);
    EXPECT_EQ(l.points[2]->descOriente[255], 255);
}

// Run under the asan preset: copies of owning lists must neither leak nor free twice.
TEST(ListePointsInteret, CopiesOfOwningListsOwnTheirRecords)
{
    ListePointsInteret a = ownedList(3);
    ListePointsInteret b(true, 400);
    b.AddPoint(record(9.0f, 1));
    b = a;
    ASSERT_EQ(b.points.size(), 3u);
    EXPECT_NE(b.points[0], a.points[0]);
    EXPECT_FLOAT_EQ(b.getScore(2), 2.0f);
    // Cloning into itself must leave the list's records intact.
    b.clone(b);
    ListePointsInteret c(a);
    EXPECT_NE(c.points[1], a.points[1]);
    // Clearing the source frees only its own records, so c still reads score 1.
    a.clear();
    EXPECT_FLOAT_EQ(c.getScore(1), 1.0f);

    // A non-owning list refers to the records of its source and never frees them.
    ListePointsInteret view(false, 400);
    view.clone(c);
    EXPECT_EQ(view.points[2], c.points[2]);
    // Deallocating a view must leave the records it refers to alive in c.
    view.deallocateListe();
    EXPECT_FLOAT_EQ(c.getScore(2), 2.0f);
}

TEST(ListePointsInteret, TextOutput)
{
    std::ostringstream empty;
    // Even with no points, the header line and a trailing empty line are printed.
    empty << ListePointsInteret(false, 400);
    EXPECT_EQ(empty.str(), "NbPoints = 0\n\n");

    ListePointsInteret l = ownedList(2);
    std::ostringstream out;
    out << l;
    EXPECT_EQ(out.str(),
              "NbPoints = 2\nPoint 0 : (0,0) score = 0scale = 1\nPoint 1 : (1,2) score = "
              "1scale = 1\n\n");
}

TEST(ListePointsInteretDeathTest, ContractsOfTheList)
{
    ListePointsInteret l(false, 400);
    l.lstXYDesc = {xy(0, 0), xy(1, 1)};
    std::vector<int> shortMap = {0};
    EXPECT_DEATH(l.Reduce(shortMap), assertionText("map.size() >= lstXYDesc.size()"));
    EXPECT_DEATH(l.AddPoint(PointInteret()), assertionText("ownsPoints"));
    EXPECT_DEATH(l.getScore(0), "Assertion `k >= 0");
}

// Couple(score, i, j) pairs point i of left with point j of right; couples is bound to both lists.
struct CoupleLists {
    CoupleLists() : couples(&left, &right)
    {
        left.lstXYDesc = {xy(0, 0), xy(10, 10)};
        right.lstXYDesc = {xy(3, 4), xy(10, 11)};
        couples.listeCouples.push_back(Couple(12, 0, 0));
        couples.listeCouples.push_back(Couple(30, 1, 1));
    }
    ListePointsInteret left{false, 400};
    ListePointsInteret right{false, 400};
    ListeCouplesPoints couples;
};

TEST(ListeCouplesPoints, CoordinatesLookUpsAndDistances)
{
    CoupleLists f;
    EXPECT_EQ(f.couples.listeCouples.capacity(), 400u);
    EXPECT_EQ(f.couples.getNbCouples(), 2);
    EXPECT_EQ(f.couples.getCouple(0).valid, 1);
    EXPECT_EQ(f.couples.getScoreQ(1), 30);
    EXPECT_EQ(f.couples.getX2(0), 3);
    EXPECT_EQ(f.couples.getY1(1), 10);
    short x1, y1, x2, y2;
    f.couples.GetCoords(1, x1, y1, x2, y2);
    EXPECT_EQ(y2, 11);
    // The couples are (0,0)-(3,4) at distance 5 and (10,10)-(10,11) at distance 1, so the mean is
    // 3.
    EXPECT_DOUBLE_EQ(f.couples.getMeanDistances(), (5.0 + 1.0) / 2);

    // The bis and plain forms differ in their return: FindPoint1bis and FindPoint2 give the
    // couple's index, FindPoint1 and FindPoint2bis a pointer or nullptr.
    EXPECT_EQ(f.couples.FindPoint1bis(10, 10), 1);
    EXPECT_EQ(f.couples.FindPoint1(10, 10), &f.couples.listeCouples[1]);
    EXPECT_EQ(f.couples.FindPoint1(5, 5), nullptr);
    EXPECT_EQ(f.couples.FindPoint2(3, 4), 0);
    EXPECT_EQ(f.couples.FindPoint2bis(3, 5), nullptr);

    f.left.convertToPreciseKeyPoint();
    f.right.convertToPreciseKeyPoint();
    // SetCoords writes the precise vectors, so both lists must be converted first.
    f.couples.SetCoords(0, 0.5, 1.5, 3.25, 4.75);
    double a, b, c, d;
    f.couples.GetCoords(0, a, b, c, d);
    EXPECT_DOUBLE_EQ(d, 4.75);
    f.couples.GetCoordsNonDistordues(0, a, b, c, d);
    EXPECT_DOUBLE_EQ(a, 0.0);

    // Remove shifts the later couples down: the score-30 couple moves to index 0.
    f.couples.Remove(0);
    EXPECT_EQ(f.couples.getNbCouples(), 1);
    EXPECT_EQ(f.couples.getScoreQ(0), 30);
    f.couples.clear();
    // With no couples, the mean distance is 0.
    EXPECT_DOUBLE_EQ(f.couples.getMeanDistances(), 0.0);

    // Coordinates of opposite signs at both ends of the 16-bit range: 65535 pixels apart on each
    // axis, a square sum beyond 32 bits.
    f.left.lstXYDesc = {xy(-32768, 32767)};
    f.right.lstXYDesc = {xy(32767, -32768)};
    f.couples.listeCouples.push_back(Couple(1, 0, 0));
    EXPECT_DOUBLE_EQ(f.couples.getMeanDistances(), std::sqrt(2.0) * 65535.0);
}

TEST(ListeCouplesPointsDeathTest, IndicesAreCheckedAgainstTheVectorRead)
{
    CoupleLists f;
    // Indices 2 and 5 lie past both two-point lists, so every getter that reads them asserts.
    f.couples.listeCouples.push_back(Couple(1, 2, 5));
    EXPECT_DEATH(f.couples.getCouple(3), assertionText("indice >= 0 && indice < getNbCouples()"));
    EXPECT_DEATH(
        f.couples.getX1(2),
        assertionText("this->listeCouples[couple].i < (int) this->_liste1->lstXYDesc.size()"));
    EXPECT_DEATH(
        f.couples.getY1(2),
        assertionText("this->listeCouples[couple].i < (int)this->_liste1->lstXYDesc.size()"));
    EXPECT_DEATH(
        f.couples.getY2(2),
        assertionText("this->listeCouples[couple].j < (int)this->_liste2->lstXYDesc.size()"));
    EXPECT_DEATH(
        f.couples.FindPoint2(7, 7),
        assertionText("this->listeCouples[couple].j < (int)this->_liste2->lstXYDesc.size()"));
    // The precise vectors are still empty.
    double a, b, c, d;
    // The pattern is a regular expression, so the parentheses are escaped.
    EXPECT_DEATH(f.couples.GetCoords(0, a, b, c, d), "lstPreciseKeyPoint.size\\(\\)");

    // Built with no point lists, it asserts on the first access that needs one.
    ListeCouplesPoints unbound;
    unbound.listeCouples.push_back(Couple());
    EXPECT_DEATH(unbound.getX1(0), assertionText("this->_liste1"));
    EXPECT_DEATH(unbound.getX2(0), assertionText("this->_liste2"));
    EXPECT_DEATH(unbound.getMeanDistances(), assertionText("this->_liste1 && this->_liste2"));
}

// The top is the highest score: items scored 1, 5 and 3 leave item 1 on top.
TEST(MHeapCouples, BestScoreOnTopAndEqualScoresNeverSwap)
{
    MHeapCouples heap(8);
    heap.Insert(0, 0, 1, 1, 1.0f);
    heap.Insert(2, 2, 3, 3, 5.0f);
    heap.Insert(4, 4, 5, 5, 3.0f);
    EXPECT_EQ(heap.getCount(), 3);
    EXPECT_EQ(heap.getHeapIndex(0), 1);
    EXPECT_FLOAT_EQ(heap.getHeapItem(0).score, 5.0f);

    MCoupleScore tie{6, 6, 7, 7, 5.0f};
    heap.Insert(tie);
    // The tie on score 5 leaves the earlier item 1 on top.
    EXPECT_EQ(heap.getHeapIndex(0), 1);
    // ExistePoint1 looks only at a couple's first point, so (4, 4) is found and (5, 5) only
    // through ExistePoint2.
    EXPECT_EQ(heap.ExistePoint1(4, 4), 1);
    EXPECT_EQ(heap.ExistePoint1(5, 5), 0);
    EXPECT_EQ(heap.ExistePoint2(5, 5), 1);

    // With a capacity of 1, the second insert trips the count < capacity assertion.
    MHeapCouples full(1);
    full.Insert(0, 0, 0, 0, 0.0f);
    EXPECT_DEATH(full.Insert(0, 0, 0, 0, 0.0f), assertionText("count < capacity"));
}

}  // namespace
