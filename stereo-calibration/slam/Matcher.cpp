/*
 * For each point of the first list, finds the point of the second list with the nearest descriptor
 * inside a window, then works on the resulting couple list. The matchers here run
 * commencerAppariement, which empties the output and sizes the per-run state. They then run the
 * shared match loop, which ranks candidates with Candidats and hands each accepted pair to
 * garderCouple. The point lists, the output list and the settings must be set beforehand and are
 * shared by every method. filterMatchsMedian, propager, fusionnerAvec and check act on the current
 * couple list.
 */
#include "Matcher.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "Descripteur.h"
#include "KqAssert.h"
#include "MathUtils.h"

namespace {

// Couples hold 16-bit indices: only the first 32768 points of a list can be paired.
constexpr std::size_t kMaxIndexable = static_cast<std::size_t>(INT16_MAX) + 1;
// With integer positions, a neighbour less than 50 pixels away differs by at most 49 on each axis.
// A 49-pixel cell therefore puts it in the same cell or an adjacent one.
constexpr int kCellSize = 49;
constexpr float kNeighbourRadius = 50.0f;
constexpr float kMedianTolerance = 4.0f;
// Reserved once, so that neighbourhoods of up to 2048 couples fill the buffers without
// reallocating.
constexpr std::size_t kMedianBuffer = 2048;

// The matchers never visit points past this count, so a longer list is cut instead of yielding
// indices that a 16-bit couple cannot hold.
std::size_t indexableCount(const ListePointsInteret& l)
{
    return std::min(l.lstXYDesc.size(), kMaxIndexable);
}

}  // namespace

void Matcher::setParameters(int xr, int yr, float s, int d, bool a, bool u)
{
    xRoi = xr;
    yRoi = yr;
    seuil = s;
    descripteur = d;
    ambiguite = a;
    unique = u;
}

void Matcher::setListesPoints(ListePointsInteret* l1, ListePointsInteret* l2)
{
    liste1 = l1;
    _listePI2 = l2;
}

void Matcher::setNbBuckets(int x, int y)
{
    nbBucketsX = x;
    nbBucketsY = y;
}

// Example: seuil 1.4 gives 1.4 * 768 = 1075.2, truncated to 1075, and seuil 2.0 gives 1536. A
// zero, negative or NaN seuil gives 0, so then only a distance of 0 passes. The upper clamp keeps
// the conversion defined.
unsigned Matcher::maxDistance() const
{
    const double m = static_cast<double>(seuil) * 3.0 * 256.0;
    if (!(m > 0.0)) return 0;
    if (m >= 65535.0) return 65535;
    return static_cast<unsigned>(m);
}

// The output and both lists must be set, or the assertions fire. The uniqueness bits are resized
// to list 2's indexable count on every run, so pairings from an earlier run never carry over.
Matcher::Debut Matcher::commencerAppariement()
{
    KQ_ASSERT_TEXT(couples, "couples");
    KQ_ASSERT_TEXT(liste1 && _listePI2, "liste1 && _listePI2");
    couples->clear();
    couples->_liste1 = liste1;
    couples->_liste2 = _listePI2;
    Debut d;
    d.count1 = indexableCount(*liste1);
    d.count2 = indexableCount(*_listePI2);
    d.maxDist = maxDistance();
    if (unique) dejaApparie.assign(d.count2, false);
    // Only the low 16 bits of the extents count; the default 1000000 acts as 16960.
    const int divisor = level <= 0 ? 1 : 1 << std::min(level, 30);
    // Level 0 or below leaves the extents unchanged, and the shift is capped at 30 to stay within
    // int. Example: xRoi 100 at level 1 gives divisor 2 and wx 50.
    d.wx = static_cast<int16_t>(static_cast<int16_t>(xRoi) / divisor);
    d.wy = static_cast<int16_t>(static_cast<int16_t>(yRoi) / divisor);
    return d;
}

// For each indexable point of list 1, distance(i, j) is called only for points of list 2 inside
// the window. Only the best candidate is then tested against the threshold and the ratio test.
template <class Distance>
int Matcher::match(Distance distance)
{
    const Debut d = commencerAppariement();
    if (d.count1 < 1) return 0;

    int accepted = 0;
    for (std::size_t i = 0; i < d.count1; ++i) {
        const PointXYDesc& p1 = liste1->lstXYDesc[i];
        const int x1 = p1.x, y1 = p1.y;
        Candidats c;
        for (std::size_t j = 0; j < d.count2; ++j) {
            const PointXYDesc& p2 = _listePI2->lstXYDesc[j];
            // The bounds are strict, so a point exactly wx away is outside and a zero extent
            // admits nothing. Example: x1 200 with wx 50 admits x from 151 to 249.
            if (!(x1 - d.wx < p2.x && p2.x < x1 + d.wx && y1 - d.wy < p2.y && p2.y < y1 + d.wy))
                continue;
            c.proposer(distance(i, j), static_cast<int>(j));
        }
        // bestIndex stays -1 when no point of list 2 fell in the window.
        if (c.bestIndex < 0 || c.best > d.maxDist) continue;
        // The best must beat the second by a factor of 1.5. Example: best 400 needs a second above
        // 600. A tie fails unless both are 0, and a lone candidate is compared with the initial
        // 65535.
        if (ambiguite && c.best * 1.5 > static_cast<double>(c.second)) continue;
        ++accepted;
        garderCouple(c.best, static_cast<int>(i), c.bestIndex);
    }
    return accepted;
}

void Matcher::garderCouple(unsigned best, int i, int bestIndex)
{
    const Couple c(static_cast<short>(best), static_cast<short>(i), static_cast<short>(bestIndex));
    if (!unique) {
        couples->listeCouples.push_back(c);
        return;
    }
    // The first claim on this list-2 point marks it, so later claims go to the replacement search
    // below.
    if (!dejaApparie[bestIndex]) {
        dejaApparie[bestIndex] = true;
        couples->listeCouples.push_back(c);
        return;
    }
    // The point of list 2 is taken: the first couple holding it with a worse score takes the
    // new point instead.
    for (Couple& other : couples->listeCouples) {
        // Only a strictly worse score is replaced, so on equal scores the earlier point of list 1
        // keeps the couple. The displaced point is dropped, not matched again.
        if (other.j == bestIndex && other.scoreQ > static_cast<int>(best)) {
            other.i = static_cast<int16_t>(i);
            other.scoreQ = static_cast<int16_t>(best);
            return;
        }
    }
}

int Matcher::apparier()
{
    return match([this](std::size_t i, std::size_t j) -> unsigned {
        return distanceDescripteurs(liste1->lstXYDesc[i].desc, _listePI2->lstXYDesc[j].desc);
    });
}

int Matcher::apparierAvecInvarianceOrientation()
{
    // The records may be fewer than the descriptors; an index past them yields no record.
    auto record = [](const ListePointsInteret& l, std::size_t k) -> const PointInteret* {
        return k < l.points.size() ? l.points[k] : nullptr;
    };
    return match([&](std::size_t i, std::size_t j) -> unsigned {
        unsigned d = distanceDescripteurs(liste1->lstXYDesc[i].desc, _listePI2->lstXYDesc[j].desc);
        const PointInteret* r1 = record(*liste1, i);
        const PointInteret* r2 = record(*_listePI2, j);
        // A point without a record or oriented descriptors contributes its upright one only.
        if (!r1 || !r2) return d;
        // Each oriented descriptor takes 64 bytes at offset 64 * a. All n1 * n2 pairs are
        // compared, and the result can only fall below the upright distance.
        const int n1 = nbDescripteursOrientes(*r1), n2 = nbDescripteursOrientes(*r2);
        for (int a = 0; a < n1; ++a)
            for (int b = 0; b < n2; ++b)
                d = std::min<unsigned>(d, distanceDescripteurs(r1->descOriente.get() + 64 * a,
                                                               r2->descOriente.get() + 64 * b));
        return d;
    });
}

void Matcher::filterMatchsMedian(int width, int height)
{
    KQ_ASSERT_TEXT(couples, "couples");
    const int n = couples->getNbCouples();
    // Cells cover the image, but no further than the 16-bit coordinates reach: a larger size
    // would only add empty cells.
    constexpr int kLastCell = std::numeric_limits<short>::max() / kCellSize;
    // Example: width 640 gives cx 13, so cells 0 to 13 across; kLastCell is 668. A negative size
    // gives a single cell on that axis.
    const int cx = std::min(std::max(width, 0) / kCellSize, kLastCell);
    const int cy = std::min(std::max(height, 0) / kCellSize, kLastCell);
    if (medX.capacity() < kMedianBuffer) {
        medX.reserve(kMedianBuffer);
        medY.reserve(kMedianBuffer);
    }
    // Positions outside the image belong to the nearest cell.
    auto cellOf = [](int v, int last) { return std::clamp(v / kCellSize, 0, last); };

    // Positions and displacements are copied before any couple is marked, and removal waits until
    // the end. Every median therefore uses all couples, whatever the order.
    std::vector<float> px(n), py(n), dx(n), dy(n);
    // Each cell lists the couples whose list-1 point falls in it, over (cx + 1) by (cy + 1) cells.
    std::vector<std::vector<int>> cells(static_cast<std::size_t>(cx + 1) * (cy + 1));
    for (int k = 0; k < n; ++k) {
        short x1, y1, x2, y2;
        couples->GetCoords(k, x1, y1, x2, y2);
        px[k] = x1;
        py[k] = y1;
        dx[k] = static_cast<float>(x2 - x1);
        dy[k] = static_cast<float>(y2 - y1);
        cells[cellOf(x1, cx) + (cx + 1) * cellOf(y1, cy)].push_back(k);
    }
    for (int k = 0; k < n; ++k) {
        Couple& c = couples->getCouple(k);
        // Reset here, because the final erase reads this flag for every couple.
        c.valid = 1;
        const int kx = cellOf(static_cast<int>(px[k]), cx);
        const int ky = cellOf(static_cast<int>(py[k]), cy);
        medX.clear();
        medY.clear();
        // The 3x3 block around the cell, clipped at the grid edges, holds every couple within the
        // radius (see kCellSize). The couple itself is found at distance 0.
        for (int gy = std::max(ky - 1, 0); gy <= std::min(ky + 1, cy); ++gy) {
            for (int gx = std::max(kx - 1, 0); gx <= std::min(kx + 1, cx); ++gx) {
                for (int m : cells[gx + (cx + 1) * gy]) {
                    const float ex = px[m] - px[k], ey = py[m] - py[k];
                    if (!(std::sqrt(ex * ex + ey * ey) < kNeighbourRadius)) continue;
                    medX.push_back(dx[m]);
                    medY.push_back(dy[m]);
                }
            }
        }
        const int found = static_cast<int>(medX.size());
        // At least 4 displacements are needed, the couple's own included, which means 3
        // neighbours.
        if (found <= 3) {
            c.valid = 0;
            continue;
        }
        // The x and y medians are taken separately, so the reference displacement need not belong
        // to any one couple.
        const float mx = static_cast<float>(select(found / 2, found, medX.data()));
        const float my = static_cast<float>(select(found / 2, found, medY.data()));
        const float ex = mx - dx[k], ey = my - dy[k];
        // Example: median (12, -3) against an own displacement of (15, 0) differs by 4.24, so the
        // couple is removed. Against (14, -1) it differs by 2.83, and the couple stays.
        if (!(std::sqrt(ex * ex + ey * ey) <= kMedianTolerance)) c.valid = 0;
    }
    auto& list = couples->listeCouples;
    list.erase(std::remove_if(list.begin(), list.end(), [](const Couple& c) { return !c.valid; }),
               list.end());
}

// The couple list is emptied first, so it must be neither ab nor bc. Each b point of ab is looked
// up among the first points of bc by its coordinates.
int Matcher::propager(ListeCouplesPoints& ab, ListeCouplesPoints& bc)
{
    KQ_ASSERT_TEXT(couples, "couples");
    couples->clear();
    // Walking ab from the end puts the chained couples in reverse order of ab.
    for (int k = ab.getNbCouples() - 1; k >= 0; --k) {
        const short x = ab.getX2(k), y = ab.getY2(k);
        const int m = bc.FindPoint1bis(x, y);
        if (m < 0) continue;
        const Couple& first = ab.getCouple(k);
        const Couple& second = bc.getCouple(m);
        couples->listeCouples.emplace_back(std::max(first.scoreQ, second.scoreQ), first.i,
                                           second.j);
    }
    // The lists are set after the loop, from a's list and c's list.
    couples->_liste1 = ab._liste1;
    couples->_liste2 = bc._liste2;
    return couples->getNbCouples();
}

void Matcher::fusionnerAvec(ListeCouplesPoints& other)
{
    KQ_ASSERT_TEXT(couples, "couples");
    // An output list that refers to no point lists yet takes those of other (they are
    // expected to be the same).
    if (!couples->_liste1 && !couples->_liste2 && couples->getNbCouples() == 0) {
        couples->_liste1 = other._liste1;
        couples->_liste2 = other._liste2;
    }
    for (int k = 0; k < other.getNbCouples(); ++k) {
        short x1, y1, x2, y2;
        other.GetCoords(k, x1, y1, x2, y2);
        // The lookup compares coordinates, not indices. Because the couple list grows inside this
        // loop, a couple of other that repeats a point of an earlier couple of other is also
        // skipped.
        if (couples->FindPoint1bis(x1, y1) < 0 && couples->FindPoint2(x2, y2) < 0)
            couples->listeCouples.push_back(other.getCouple(k));
    }
}

double Matcher::check(const double* H) const
{
    KQ_ASSERT_TEXT(couples, "couples");
    const int n = couples->getNbCouples();
    if (n == 0) return 1.0;
    int agreeing = 0;
    for (int k = 0; k < n; ++k) {
        short xs, ys, x2s, y2s;
        couples->GetCoords(k, xs, ys, x2s, y2s);
        const double x = xs, y = ys;
        // When w is 0 the mapped position is infinite or NaN; it fails the 2-pixel test and counts
        // as disagreeing.
        const double w = H[6] * x + H[7] * y + H[8];
        const double u = (H[0] * x + H[1] * y + H[2]) / w;
        const double v = (H[3] * x + H[4] * y + H[5]) / w;
        // Example: the identity H maps (10, 20) to itself, and a partner at (11, 21) lies 1.41
        // away, so the couple agrees.
        if (std::sqrt((x2s - u) * (x2s - u) + (y2s - v) * (y2s - v)) < 2.0) ++agreeing;
    }
    return static_cast<double>(agreeing) / n;
}
