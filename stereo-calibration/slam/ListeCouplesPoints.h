// Matches between two point lists, as pairs of indices with a descriptor distance.
#pragma once

#include <cstdint>
#include <vector>

#include "ListePointsInteret.h"

struct Couple {
    Couple() = default;
    Couple(short score, short index1, short index2) : scoreQ(score), i(index1), j(index2) {}

    // Descriptor distance, lower is better.
    int16_t scoreQ = 0;
    // Index into list 1 and into list 2.
    int16_t i = 0;
    int16_t j = 0;
    // Cleared by the median filter of the matcher.
    uchar valid = 1;
};

class ListeCouplesPoints {
public:
    ListeCouplesPoints();
    // The two lists are not owned and must outlive this object.
    ListeCouplesPoints(ListePointsInteret* l1, ListePointsInteret* l2);

    void clear() { listeCouples.clear(); }
    int getNbCouples() const { return static_cast<int>(listeCouples.size()); }
    Couple& getCouple(int indice);
    const Couple& getCouple(int indice) const;
    short getScoreQ(int couple) const { return getCouple(couple).scoreQ; }
    // Integer positions of the couple's points in list 1 and list 2.
    short getX1(int couple) const;
    short getY1(int couple) const;
    short getX2(int couple) const;
    short getY2(int couple) const;
    void GetCoords(int couple, short& x1, short& y1, short& x2, short& y2) const;
    // Sub-pixel positions of the two points.
    void GetCoords(int couple, double& x1, double& y1, double& x2, double& y2) const;
    // Undistorted positions of the two points.
    void GetCoordsNonDistordues(int couple, double& x1, double& y1, double& x2, double& y2) const;
    void SetCoords(int couple, double x1, double y1, double x2, double y2);
    // First couple whose point in list 1 (FindPoint1, FindPoint1bis) or list 2 (FindPoint2,
    // FindPoint2bis) is at (x, y): as a pointer (null when none) or an index (-1 when none).
    Couple* FindPoint1(short x, short y);
    int FindPoint1bis(short x, short y) const;
    int FindPoint2(short x, short y) const;
    Couple* FindPoint2bis(short x, short y);
    // Mean distance between the integer positions of the matched points; 0 without couples.
    double getMeanDistances() const;
    // Erases couple indice, keeping the order of the others.
    void Remove(int indice);

    ListePointsInteret* _liste1;
    ListePointsInteret* _liste2;
    std::vector<Couple> listeCouples;

private:
    const PointXYDesc& point1(int couple, const char* indexText) const;
    const PointXYDesc& point2(int couple) const;
    PreciseKeyPoint& precise1(int couple) const;
    PreciseKeyPoint& precise2(int couple) const;
};
