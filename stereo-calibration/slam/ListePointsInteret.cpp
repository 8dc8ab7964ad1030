/*
 * Copies point records, each with its own block of oriented descriptors, and applies each list's
 * ownership rule: an owning list deletes its records and deep-copies them on copy and assignment,
 * while a non-owning list shares the pointers. Cut and Reduce keep the three vectors at the same
 * length and delete dropped records only when the list owns them.
 */
#include "ListePointsInteret.h"

#include <algorithm>
#include <cstring>
#include <ostream>

#include "KqAssert.h"

namespace {

constexpr int kBlockSize = PointInteret::kMaxOrientations * PointInteret::kDescriptorSize;

}  // namespace

// descOriente starts null, so the assignment allocates a fresh block rather than sharing o's.
PointInteret::PointInteret(const PointInteret& o) { *this = o; }

PointInteret& PointInteret::operator=(const PointInteret& o)
{
    // Without this guard the reset below would free the block before it is copied.
    if (&o == this) return *this;
    std::memcpy(desc, o.desc, sizeof desc);
    descOriente.reset();
    // Only the descriptors of the count's orientations are carried, never more than the block.
    if (o.nbOrientations != 0 && o.descOriente) {
        // The block is allocated zeroed, so with nbOrientations 3 the first 192 bytes are copied
        // and the last 64 stay 0.
        const int n = std::min<int>(o.nbOrientations, kMaxOrientations);
        std::memcpy(ensureOrientedDescriptors(), o.descOriente.get(), n * kDescriptorSize);
    }
    flag = o.flag;
    x = o.x;
    y = o.y;
    score = o.score;
    scale = o.scale;
    param1 = o.param1;
    param2 = o.param2;
    std::memcpy(orientation, o.orientation, sizeof orientation);
    nbOrientations = o.nbOrientations;
    info = o.info;
    ref1 = 0;
    ref2 = 0;
    niveau = o.niveau;
    std::memcpy(octets, o.octets, sizeof octets);
    return *this;
}

uchar* PointInteret::ensureOrientedDescriptors()
{
    if (!descOriente) descOriente.reset(new uchar[kBlockSize]());
    return descOriente.get();
}

ListePointsInteret::ListePointsInteret(bool owns, int /*sizeHint*/) : ownsPoints(owns) {}

// ownsPoints is declared before points and so is initialised first; recordsOf reads it to choose
// between copying and sharing.
ListePointsInteret::ListePointsInteret(const ListePointsInteret& o)
    : ownsPoints(o.ownsPoints),
      lstXYDesc(o.lstXYDesc),
      lstPreciseKeyPoint(o.lstPreciseKeyPoint),
      points(recordsOf(o)),
      tagDejaTriangule(o.tagDejaTriangule),
      numero(o.numero)
{
}

ListePointsInteret::~ListePointsInteret() { deallocateListe(); }

ListePointsInteret& ListePointsInteret::operator=(const ListePointsInteret& o)
{
    clone(o);
    return *this;
}

void ListePointsInteret::deallocateListe()
{
    // Pointers are nulled in place and the vector keeps its size, so deleting them again does
    // nothing.
    if (!ownsPoints) return;
    for (PointInteret*& p : points) {
        delete p;
        p = nullptr;
    }
}

std::vector<PointInteret*> ListePointsInteret::recordsOf(const ListePointsInteret& o) const
{
    // Follows this list's ownership, not o's; null records stay null in the copy.
    if (!ownsPoints) return o.points;
    std::vector<PointInteret*> copies(o.points.size(), nullptr);
    for (std::size_t k = 0; k < o.points.size(); ++k)
        if (o.points[k]) copies[k] = new PointInteret(*o.points[k]);
    return copies;
}

void ListePointsInteret::clone(const ListePointsInteret& o)
{
    if (&o == this) return;
    // The new records first: o may refer to the records this list is about to delete.
    std::vector<PointInteret*> records = recordsOf(o);
    // After deallocateListe the old slots are null, so swapping them into records and dropping
    // that vector frees nothing twice.
    deallocateListe();
    points.swap(records);
    lstXYDesc = o.lstXYDesc;
    lstPreciseKeyPoint = o.lstPreciseKeyPoint;
    numero = o.numero;
}

float ListePointsInteret::getScore(int k) const
{
    KQ_ASSERT(k >= 0 && k < static_cast<int>(points.size()) && points[k] != nullptr);
    return points[k]->score;
}

int ListePointsInteret::search(short x, short y) const
{
    for (std::size_t k = 0; k < lstXYDesc.size(); ++k)
        if (lstXYDesc[k].x == x && lstXYDesc[k].y == y) return static_cast<int>(k);
    return -1;
}

void ListePointsInteret::convertToPreciseKeyPoint()
{
    lstPreciseKeyPoint.resize(lstXYDesc.size());
    for (std::size_t k = 0; k < lstXYDesc.size(); ++k)
        lstPreciseKeyPoint[k] = PreciseKeyPoint{static_cast<double>(lstXYDesc[k].x),
                                                static_cast<double>(lstXYDesc[k].y), 0.0, 0.0};
}

int ListePointsInteret::Cut(int n)
{
    KQ_ASSERT(n >= 0);
    const std::size_t size = static_cast<std::size_t>(n);
    lstXYDesc.resize(size);
    lstPreciseKeyPoint.resize(size);
    // Records past n are deleted before resize drops their pointers; growing adds null records.
    if (ownsPoints)
        for (std::size_t k = size; k < points.size(); ++k) delete points[k];
    points.resize(size, nullptr);
    return static_cast<int>(lstXYDesc.size());
}

int ListePointsInteret::Reduce(std::vector<int>& map)
{
    KQ_ASSERT(map.size() >= lstXYDesc.size());
    std::size_t kept = 0;
    for (std::size_t k = 0; k < lstXYDesc.size(); ++k) {
        const bool keep = map[k] != -1;
        if (k < points.size()) {
            PointInteret* record = points[k];
            // Clearing the slot before moving its record keeps a record from being held twice, so
            // Cut's deletion past kept reaches no moved record.
            points[k] = nullptr;
            if (keep)
                points[kept] = record;
            else if (ownsPoints)
                delete record;
        }
        if (!keep) continue;
        // kept never exceeds k, so the in-place copy never overwrites an unread entry. With map
        // {0, -1, 5}, entries 0 and 2 stay, entry 1's record is deleted when owning, and 2 is
        // returned.
        lstXYDesc[kept] = lstXYDesc[k];
        if (k < lstPreciseKeyPoint.size()) lstPreciseKeyPoint[kept] = lstPreciseKeyPoint[k];
        ++kept;
    }
    return Cut(static_cast<int>(kept));
}

void ListePointsInteret::resetTagDejaTriangule()
{
    tagDejaTriangule.assign(lstXYDesc.size(), false);
}

int ListePointsInteret::AddPoint(const PointInteret& p)
{
    KQ_ASSERT(ownsPoints);
    // Only points grows; lstXYDesc and lstPreciseKeyPoint are left as they are.
    points.push_back(new PointInteret(p));
    return static_cast<int>(points.size());
}

std::ostream& operator<<(std::ostream& os, const ListePointsInteret& l)
{
    os << "NbPoints = " << l.lstXYDesc.size() << std::endl;
    for (std::size_t k = 0; k < l.lstXYDesc.size(); ++k) {
        os << "Point " << k << " : (" << l.lstXYDesc[k].x << "," << l.lstXYDesc[k].y << ")";
        if (!l.points.empty() && k < l.points.size() && l.points[k])
            os << " score = " << l.points[k]->score << "scale = " << l.points[k]->scale;
        os << std::endl;
    }
    os << std::endl;
    return os;
}
