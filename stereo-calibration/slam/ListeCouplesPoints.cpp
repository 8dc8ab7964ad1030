/*
 * Resolves each couple's two indices into the lists it points to: integer positions through point1
 * and point2, sub-pixel records through precise1 and precise2. Every access checks the couple
 * index, the list pointer and the point index with always-on asserts, which abort the process.
 * Searches are linear and return the first couple in order. Remove shifts later couples down, so
 * stored indices and Couple pointers go stale after it.
 */
#include "ListeCouplesPoints.h"

#include <cmath>
#include <cstdint>

#include "KqAssert.h"

namespace {

// Reserving 400 couples means the first 400 insertions never reallocate the vector.
constexpr int kReservedCouples = 400;
// Texts reported by the list bound checks; getY1 reports the second list-1 text, which differs
// from the first only in spacing.
const char* const kIndex1Text =
    "this->listeCouples[couple].i < (int) this->_liste1->lstXYDesc.size()";
const char* const kIndex1TextY =
    "this->listeCouples[couple].i < (int)this->_liste1->lstXYDesc.size()";
const char* const kIndex2Text =
    "this->listeCouples[couple].j < (int)this->_liste2->lstXYDesc.size()";

}  // namespace

// Both lists are null, so every point access aborts until _liste1 and _liste2 are set.
ListeCouplesPoints::ListeCouplesPoints() : ListeCouplesPoints(nullptr, nullptr) {}

ListeCouplesPoints::ListeCouplesPoints(ListePointsInteret* l1, ListePointsInteret* l2)
    : _liste1(l1), _liste2(l2)
{
    listeCouples.reserve(kReservedCouples);
}

Couple& ListeCouplesPoints::getCouple(int indice)
{
    KQ_ASSERT(indice >= 0 && indice < getNbCouples());
    return listeCouples[indice];
}

const Couple& ListeCouplesPoints::getCouple(int indice) const
{
    KQ_ASSERT(indice >= 0 && indice < getNbCouples());
    return listeCouples[indice];
}

// Checks run in this order: couple index, list pointer, then point index; the caller picks the
// text reported for the upper bound.
const PointXYDesc& ListeCouplesPoints::point1(int couple, const char* indexText) const
{
    const int i = getCouple(couple).i;
    KQ_ASSERT_TEXT(_liste1, "this->_liste1");
    KQ_ASSERT_TEXT(i >= 0, "this->listeCouples[couple].i >= 0");
    KQ_ASSERT_TEXT(i < static_cast<int>(_liste1->lstXYDesc.size()), indexText);
    return _liste1->lstXYDesc[i];
}

const PointXYDesc& ListeCouplesPoints::point2(int couple) const
{
    const int j = getCouple(couple).j;
    KQ_ASSERT_TEXT(_liste2, "this->_liste2");
    KQ_ASSERT_TEXT(j >= 0, "this->listeCouples[couple].j >= 0");
    KQ_ASSERT_TEXT(j < static_cast<int>(_liste2->lstXYDesc.size()), kIndex2Text);
    return _liste2->lstXYDesc[j];
}

// The record is returned mutable from a const method because the list is only pointed to, and
// SetCoords writes through it. Its bound is lstPreciseKeyPoint, which can be shorter than
// lstXYDesc until convertToPreciseKeyPoint has run.
PreciseKeyPoint& ListeCouplesPoints::precise1(int couple) const
{
    const int i = getCouple(couple).i;
    KQ_ASSERT_TEXT(_liste1, "this->_liste1");
    KQ_ASSERT_TEXT(i >= 0 && i < static_cast<int>(_liste1->lstPreciseKeyPoint.size()),
                   "this->listeCouples[couple].i < (int) this->_liste1->lstPreciseKeyPoint.size()");
    return _liste1->lstPreciseKeyPoint[i];
}

PreciseKeyPoint& ListeCouplesPoints::precise2(int couple) const
{
    const int j = getCouple(couple).j;
    KQ_ASSERT_TEXT(_liste2, "this->_liste2");
    KQ_ASSERT_TEXT(j >= 0 && j < static_cast<int>(_liste2->lstPreciseKeyPoint.size()),
                   "this->listeCouples[couple].j < (int)this->_liste2->lstPreciseKeyPoint.size()");
    return _liste2->lstPreciseKeyPoint[j];
}

short ListeCouplesPoints::getX1(int couple) const { return point1(couple, kIndex1Text).x; }

short ListeCouplesPoints::getY1(int couple) const { return point1(couple, kIndex1TextY).y; }

short ListeCouplesPoints::getX2(int couple) const { return point2(couple).x; }

short ListeCouplesPoints::getY2(int couple) const { return point2(couple).y; }

void ListeCouplesPoints::GetCoords(int couple, short& x1, short& y1, short& x2, short& y2) const
{
    const PointXYDesc& p1 = point1(couple, kIndex1Text);
    const PointXYDesc& p2 = point2(couple);
    x1 = p1.x;
    y1 = p1.y;
    x2 = p2.x;
    y2 = p2.y;
}

void ListeCouplesPoints::GetCoords(int couple, double& x1, double& y1, double& x2, double& y2) const
{
    const PreciseKeyPoint& p1 = precise1(couple);
    const PreciseKeyPoint& p2 = precise2(couple);
    x1 = p1.x;
    y1 = p1.y;
    x2 = p2.x;
    y2 = p2.y;
}

void ListeCouplesPoints::GetCoordsNonDistordues(int couple, double& x1, double& y1, double& x2,
                                                double& y2) const
{
    const PreciseKeyPoint& p1 = precise1(couple);
    const PreciseKeyPoint& p2 = precise2(couple);
    x1 = p1.x_norm;
    y1 = p1.y_norm;
    x2 = p2.x_norm;
    y2 = p2.y_norm;
}

void ListeCouplesPoints::SetCoords(int couple, double x1, double y1, double x2, double y2)
{
    PreciseKeyPoint& p1 = precise1(couple);
    PreciseKeyPoint& p2 = precise2(couple);
    p1.x = x1;
    p1.y = y1;
    p2.x = x2;
    p2.y = y2;
}

// Asserts both lists although only list 1 is read.
int ListeCouplesPoints::FindPoint1bis(short x, short y) const
{
    KQ_ASSERT(this->_liste1 && this->_liste2);
    for (int k = 0; k < getNbCouples(); ++k) {
        const PointXYDesc& p = point1(k, kIndex1Text);
        if (p.x == x && p.y == y) return k;
    }
    return -1;
}

// The pointer addresses listeCouples directly and is invalidated by Remove or by a reallocation of
// the vector.
Couple* ListeCouplesPoints::FindPoint1(short x, short y)
{
    const int k = FindPoint1bis(x, y);
    return k < 0 ? nullptr : &listeCouples[k];
}

int ListeCouplesPoints::FindPoint2(short x, short y) const
{
    KQ_ASSERT(this->_liste1 && this->_liste2);
    for (int k = 0; k < getNbCouples(); ++k) {
        const PointXYDesc& p = point2(k);
        if (p.x == x && p.y == y) return k;
    }
    return -1;
}

Couple* ListeCouplesPoints::FindPoint2bis(short x, short y)
{
    const int k = FindPoint2(x, y);
    return k < 0 ? nullptr : &listeCouples[k];
}

double ListeCouplesPoints::getMeanDistances() const
{
    // The list check comes before the empty case, so null lists abort even without couples.
    KQ_ASSERT(this->_liste1 && this->_liste2);
    if (listeCouples.empty()) return 0.0;
    double sum = 0.0;
    for (int k = 0; k < getNbCouples(); ++k) {
        const PointXYDesc& p1 = point1(k, kIndex1Text);
        const PointXYDesc& p2 = point2(k);
        // Differences of 16-bit coordinates reach 65535: their squares are summed in 64 bits.
        const int64_t dx = p2.x - p1.x;
        const int64_t dy = p2.y - p1.y;
        // For (10, 20) matched with (13, 24) the distance is 5.
        sum += std::sqrt(static_cast<double>(dx * dx + dy * dy));
    }
    return sum / getNbCouples();
}

void ListeCouplesPoints::Remove(int indice)
{
    // Erasing shifts each later couple down by one, an O(n) move.
    KQ_ASSERT(indice >= 0 && indice < getNbCouples());
    listeCouples.erase(listeCouples.begin() + indice);
}
