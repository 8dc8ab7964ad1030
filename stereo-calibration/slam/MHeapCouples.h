// Max-heap of scored point pairs: the elements stay where they were inserted, the heap orders
// their indices.
#pragma once

#include <vector>

struct MCoupleScore {
    int x1 = 0;
    int y1 = 0;
    int x2 = 0;
    int y2 = 0;
    float score = 0.0f;
};

class MHeapCouples {
public:
    // Room for capacity elements; inserting more is a contract violation.
    explicit MHeapCouples(int capacity);

    void Insert(int x1, int y1, int x2, int y2, float score);
    void Insert(const MCoupleScore& c);
    // Sift-up from heap position k (a child moves up only when strictly better).
    void remonte(int k);
    // Sift-down from heap position k.
    void descend(int k);
    // 1 when an element has (x1, y1) = (x, y) (ExistePoint1) or (x2, y2) = (x, y), else 0.
    int ExistePoint1(int x, int y) const;
    int ExistePoint2(int x, int y) const;

    int getCount() const { return count; }
    int getCapacity() const { return capacity; }
    // Element at heap position k (0 is the best).
    const MCoupleScore& getHeapItem(int k) const;
    // Insertion index of the element at heap position k.
    int getHeapIndex(int k) const;

private:
    float scoreAt(int k) const { return items[heap[k]].score; }

    int capacity;
    int count = 0;
    std::vector<int> heap;
    std::vector<MCoupleScore> items;
};
