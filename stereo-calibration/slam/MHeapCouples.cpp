/*
 * Max-heap of scored point pairs. items keeps each pair at its insertion index, and heap holds
 * those indices ordered by score. Insert appends a pair and sifts its index up. The ExistePoint
 * lookups scan items linearly.
 */
#include "MHeapCouples.h"

#include <utility>

#include "KqAssert.h"

MHeapCouples::MHeapCouples(int cap)
    : capacity(cap), heap(cap > 0 ? cap : 0), items(cap > 0 ? cap : 0)
{
}

void MHeapCouples::Insert(int x1, int y1, int x2, int y2, float score)
{
    // Storage is fixed at construction, and a non-positive capacity leaves none.
    KQ_ASSERT(count < capacity);
    items[count] = MCoupleScore{x1, y1, x2, y2, score};
    heap[count] = count;
    ++count;
    remonte(count - 1);
}

void MHeapCouples::Insert(const MCoupleScore& c) { Insert(c.x1, c.y1, c.x2, c.y2, c.score); }

void MHeapCouples::remonte(int k)
{
    KQ_ASSERT(k >= 0 && k < count);
    while (k > 0) {
        const int parent = (k - 1) / 2;
        // The climb stops on equal scores, so an earlier equal element stays above the new one.
        if (!(scoreAt(k) > scoreAt(parent))) return;
        std::swap(heap[k], heap[parent]);
        k = parent;
    }
}

void MHeapCouples::descend(int k)
{
    KQ_ASSERT(k >= 0 && k < count);
    for (;;) {
        const int left = 2 * k + 1;
        if (left >= count) return;
        int child = left;
        // The larger child is chosen, and on a tie the left one.
        if (left + 1 < count && scoreAt(left + 1) > scoreAt(left)) child = left + 1;
        // The sift stops when the parent is not strictly smaller, so equal scores are never
        // swapped.
        if (!(scoreAt(k) < scoreAt(child))) return;
        std::swap(heap[k], heap[child]);
        k = child;
    }
}

int MHeapCouples::ExistePoint1(int x, int y) const
{
    for (int k = 0; k < count; ++k)
        if (items[k].x1 == x && items[k].y1 == y) return 1;
    return 0;
}

int MHeapCouples::ExistePoint2(int x, int y) const
{
    for (int k = 0; k < count; ++k)
        if (items[k].x2 == x && items[k].y2 == y) return 1;
    return 0;
}

const MCoupleScore& MHeapCouples::getHeapItem(int k) const { return items[getHeapIndex(k)]; }

int MHeapCouples::getHeapIndex(int k) const
{
    KQ_ASSERT(k >= 0 && k < count);
    return heap[k];
}
