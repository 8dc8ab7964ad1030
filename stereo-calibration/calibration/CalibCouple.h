// One matched left/right point pair of the self-calibration, and the order the engine sorts
// couple lists in. Arrays of this record cross the engine's interface, so its layout is fixed.
// Hosts build the arrays they give setMatchedPoints and read those of getValidCouples and
// getInlierCouples: no field moves or changes type, none is added even at the end (the arrays'
// stride is the record's size), and the spare fields keep their places.
// A default-built couple holds the creation values: level 0, valid, not selected, no error yet.
#pragma once

struct CalibCouple {
    // Positions of the left and the right point in full-resolution input pixels.
    double xL = 0, yL = 0, xR = 0, yR = 0;
    // Undistorted positions of the same points, same scaling.
    double xLu = 0, yLu = 0, xRu = 0, yRu = 0;
    // -1 at creation; read by nothing.
    double spareValue = -1;
    // Symmetric epipolar error in pixels; -1 until the pose estimation computes it.
    double error = -1;
    // Descriptor distance of the couple, as the matcher gave it.
    double score = 0;
    // Cleared by outlier rejection; rewritten by the fundamental-matrix filter.
    bool valid = true;
    // Only selected couples enter the estimators (with valid).
    bool selected = false;
    // 1 at creation; read by nothing.
    bool spareFlag = true;
    // The couple comes from the contour detectors; such a couple is never selected.
    bool contour = false;
    // 0 at creation; read by nothing.
    int spareInt = 0;
    // 1 / (level + 1).
    double weight = 1;
    // 1 at creation; the synthetic generator stores the point's depth here.
    double depth = 1;
    // 1 at creation; 1 or 2 for synthetic couples, the group index of the homography fit.
    int group = 1;
    // Pyramid level (0 to 2) at which the couple was matched.
    int level = 0;
};

// True when a's descriptor distance is larger than b's: sorting with it puts the largest
// distance first. Equal scores are ties; sort with std::stable_sort so that tied couples keep
// their order whatever the standard library.
inline bool CouplesSortPredicate(const CalibCouple& a, const CalibCouple& b)
{
    return a.score > b.score;
}
