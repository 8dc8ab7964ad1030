// Interest points of one image in three parallel forms: integer position with the upright
// descriptor, sub-pixel and undistorted position, and full records with oriented descriptors.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <vector>

#include "MUtils.h"

struct PointXYDesc {
    int16_t x = 0;
    int16_t y = 0;
    // Upright descriptor; all zero until computed.
    uchar desc[64] = {};
};

struct PreciseKeyPoint {
    double x = 0.0;
    double y = 0.0;
    // Position corrected for lens distortion; -1.0 means not computed.
    double x_norm = 0.0;
    double y_norm = 0.0;
};

// Full point record. Its block of four oriented 64-byte descriptors belongs to it; a copy gets
// its own block and zeroes the two reference integers.
struct PointInteret {
    static constexpr int kMaxOrientations = 4;
    static constexpr int kDescriptorSize = 64;

    PointInteret() = default;
    PointInteret(const PointInteret& o);
    PointInteret& operator=(const PointInteret& o);
    ~PointInteret() = default;

    // The block of oriented descriptors, allocated (zeroed) when absent.
    uchar* ensureOrientedDescriptors();

    uchar desc[64] = {};
    // Four 64-byte descriptors, one per orientation slot; null when none.
    std::unique_ptr<uchar[]> descOriente;
    uchar flag = 0;
    double x = 0.0;
    double y = 0.0;
    float score = 0.0f;
    float scale = 1.0f;
    double param1 = -1.0;
    double param2 = -1.0;
    // Radians; slot 0 (-10) stands for the upright orientation, and any value below -4 selects
    // the upright descriptor.
    float orientation[4] = {-10.0f, 0.0f, 0.0f, 0.0f};
    // 1 + number of computed orientations.
    uchar nbOrientations = 1;
    int32_t info = 0;
    int32_t ref1 = 0;
    int32_t ref2 = 0;
    int16_t niveau = 0;
    uchar octets[3] = {0, 0, 1};
};

class ListePointsInteret {
public:
    // An empty list; the second argument is an unused size hint.
    explicit ListePointsInteret(bool ownsPoints = true, int sizeHint = 400);
    // A copy of every field; an owning list copies the records, a non-owning one refers to the
    // same records.
    ListePointsInteret(const ListePointsInteret& o);
    ~ListePointsInteret();
    // clone(o).
    ListePointsInteret& operator=(const ListePointsInteret& o);

    // Deletes the records (when owning) and leaves null slots.
    void deallocateListe();
    // Copies the three vectors and the trailing integer of o; ownsPoints and the tags stay. An
    // owning list gets its own copies of o's records (and deletes its old ones), a non-owning
    // list refers to o's records.
    void clone(const ListePointsInteret& o);
    float getScore(int k) const;
    // Index of the first point at (x, y), or -1.
    int search(short x, short y) const;
    // Precise positions from the integer ones, undistorted positions 0.0.
    void convertToPreciseKeyPoint();
    // Keeps the first n entries of each vector (new entries zero or null); returns the size.
    int Cut(int n);
    void clear() { Cut(0); }
    // Keeps, in order, the entries k with map[k] != -1; returns their number.
    int Reduce(std::vector<int>& map);
    // One cleared bit per point.
    void resetTagDejaTriangule();
    // Appends a copy of p as a new record (the list must own its records); returns the number
    // of records.
    int AddPoint(const PointInteret& p);

    bool ownsPoints;
    std::vector<PointXYDesc> lstXYDesc;
    std::vector<PreciseKeyPoint> lstPreciseKeyPoint;
    std::vector<PointInteret*> points;
    std::vector<bool> tagDejaTriangule;
    int numero = -1;

private:
    // The records of o, copied when this list owns its records.
    std::vector<PointInteret*> recordsOf(const ListePointsInteret& o) const;
};

// "NbPoints = n", one line per point ("Point k : (x,y)" with score and scale when the list has
// records), then an empty line.
std::ostream& operator<<(std::ostream& os, const ListePointsInteret& l);
