// Stereo matching along epipolar lines: with the fundamental matrix F between the two cameras
// known, a point of list 2 is a candidate for a point of list 1 only when it lies close to the
// epipolar line of that point. Also checks a fundamental matrix against ordinary descriptor
// matches. Diagnostics go to the general logger (getLogFile).
#pragma once

#include <Eigen/Core>

#include "Matcher.h"

class MatcherStereo : public Matcher {
public:
    // The matcher's defaults, then xRoi = yRoi = 1000000, seuil 2.0, ambiguity test on,
    // descriptor kind 4, largest epipolar distance 4.0 pixels. F starts at 0 (no constraint:
    // every point in the x window is a candidate) until it is set.
    MatcherStereo();

    // The fundamental matrix, mapping a point of image 1 to its epipolar line in image 2:
    // line = F * (x1, y1, 1).
    void setIntrinsicAndExtrinsicParameters(const Eigen::Matrix3d& F);
    // Largest accepted distance in pixels between a point and an epipolar line.
    void setDistanceEpipolaireMax(double d) { distanceEpipolaireMax = d; }
    const Eigen::Matrix3d& getF() const { return F; }
    double getDistanceEpipolaireMax() const { return distanceEpipolaireMax; }

    // Matches the points of list 1 (integer positions) against the undistorted positions of
    // list 2 within the x window and the epipolar distance, ranked by the upright descriptor
    // distance as apparier does, into the couple list; returns the number of accepted points
    // of list 1. Every point of list 2 must carry an undistorted position.
    int apparierStereo();
    // Runs apparier and returns whether at least 80 % of its couples (and at least 10 of them)
    // have undistorted positions within the epipolar distance of each other.
    bool verifierMatriceFondamentale();

private:
    double distanceEpipolaireMax = 4.0;
    Eigen::Matrix3d F = Eigen::Matrix3d::Zero();
};
