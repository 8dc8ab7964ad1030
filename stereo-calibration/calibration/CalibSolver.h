// The calibration engine's estimators and poses, with the fundamental-matrix helpers: the
// fundamental matrix of a pose and two camera models, and the mean distance of couples from the
// epipolar lines of a fundamental matrix.
#pragma once

#include <Eigen/Geometry>
#include <memory>
#include <vector>

#include "CalibCouple.h"
#include "CalibRigEstimator.h"
#include "EpipolarFocalEstimator.h"
#include "EpipolarTxEstimator.h"
#include "MParamsIntrinseques.h"

class CalibSolver {
public:
    // Creates the three estimators; the pose vectors are zero until the engine writes them.
    CalibSolver();
    CalibSolver(const CalibSolver&) = delete;
    CalibSolver& operator=(const CalibSolver&) = delete;

    // Fundamental matrix F = K'r^-T [t]x R K'l^-1 of the pose M (left to right), with each
    // camera's fx, fy, cx, cy divided by scale: a left pixel p0 and a right pixel p1 of one point
    // satisfy p1^T F p0 = 0.
    void convertRtToFM(const Eigen::Isometry3d& M, const MParamsIntrinseques* left,
                       const MParamsIntrinseques* right, Eigen::Matrix3d& F, double scale) const;
    // Fundamental matrix of the reference pose.
    Eigen::Matrix3d makeSyntheticPose(const MParamsIntrinseques* left,
                                      const MParamsIntrinseques* right, double scale) const;
    // Mean distance (pixels) of the valid and selected couples' undistorted right points from the
    // epipolar lines F (left point), all coordinates shifted by (-ox, -oy). A couple whose line
    // is undefined (at an epipole) is skipped; with no couple counted the result is -1.
    double computeFundamentalError(const Eigen::Matrix3d& F, std::vector<CalibCouple>& couples,
                                   double ox, double oy) const;
    // The same for the rig matrix rigMatrix(p).
    double computeFundamentalError(const Vector7d& p, std::vector<CalibCouple>& couples, double ox,
                                   double oy) const;

    std::unique_ptr<EpipolarTxEstimator> epipolarTxEstimator;
    std::unique_ptr<CalibRigEstimator> calibRigEstimator;
    std::unique_ptr<EpipolarFocalEstimator> epipolarFocalEstimator;
    // (e0, e1, e2, tx, ty, tz): the pose as the last estimation left it, and the pose given from
    // outside, whose baseline length an estimated baseline is rescaled to.
    Vector6d currentPose;
    Vector6d referencePose;
};
