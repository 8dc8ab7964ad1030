// Epipolar pose estimator: refines the rotation and the baseline direction of the pose
// Cam0ToCam1 (left camera to right camera) from matched couples by minimising their symmetric
// epipolar distances, optionally with a rectification-quality term. Also the epipolar line of a
// pixel, shared with the focal-ratio estimator, and the rectification criterion.
#pragma once

#include <Eigen/Geometry>
#include <array>
#include <opencv2/core.hpp>
#include <vector>

#include "CalibCouple.h"
#include "MParamsIntrinseques.h"
#include "Optimization.h"
#include "PoseGeometry.h"

// The pinhole part of a camera model (pixels), as the epipolar lines use it.
struct PinholeIntrinsics {
    double fx, fy, cx, cy;
    static PinholeIntrinsics of(const MParamsIntrinseques& camera)
    {
        return {camera.fx, camera.fy, camera.cx, camera.cy};
    }
};

// Epipolar line a u + b v + c = 0, in camera B's pixels, of the pixel p of camera A for the pose
// (R, t) that maps camera A's points into camera B. (a, b) is the line's normal divided by the
// focal lengths of B, so a point's distance from the line is (a u + b v + c) / sqrt(a^2 + b^2).
// Returns false with a = b = c = 0 when the line is undefined: a zero translation, or a pixel
// whose ray runs along the baseline (it sees the epipole).
bool computeEpipolarLine(const Eigen::Vector2d& p, const Eigen::Matrix3d& R,
                         const Eigen::Vector3d& t, const MParamsIntrinseques* camA,
                         const MParamsIntrinseques* camB, double& a, double& b, double& c);
bool computeEpipolarLine(const Eigen::Vector2d& p, const Eigen::Matrix3d& R,
                         const Eigen::Vector3d& t, const PinholeIntrinsics& camA,
                         const PinholeIntrinsics& camB, double& a, double& b, double& c);

// Signed distances (pixels) of a couple's undistorted right point from the epipolar line of its
// left point (dR) and of the left point from the line of the right point through the inverse pose
// (dL), for the pose (R, t) left to right. A distance whose line is undefined is 0.
void epipolarDistances(const CalibCouple& couple, const Eigen::Matrix3d& R,
                       const Eigen::Vector3d& t, const PinholeIntrinsics& left,
                       const PinholeIntrinsics& right, double& dR, double& dL);

// Mean displacement (pixels) of the four image corners (0, 0), (W, 0), (0, H), (W, H) under the
// rectification R, Ar of a camera A with distortion distCoeffs (4 or 5 values, k1 k2 p1 p2 [k3]).
// Matrices of the wrong shape raise cv::Exception with the assertion code (cv::Error::StsAssert).
double cornersFromRectify(const cv::Mat& A, const cv::Mat& distCoeffs, const cv::Mat& R,
                          const cv::Mat& Ar, cv::Size imageSize);
// Source position (mapx, mapy), in the distorted image, of the rectified pixel (u, v); iR is the
// inverse of (first three columns of Ar) R, row by row.
void pointsFromRectify(int u, int v, const double* iR, double fx, double fy, double cx, double cy,
                       double k1, double k2, double p1, double p2, double k3, double& mapx,
                       double& mapy);
// Distance between the rectified pixel (u, v) and its source position.
double distanceFromRectify(int u, int v, const double* iR, double fx, double fy, double cx,
                           double cy, double k1, double k2, double p1, double p2, double k3);

typedef Eigen::Matrix<double, 5, 1> Vector5d;

// sqrt(dR^2 + dL^2) of a couple (epipolarDistances) for the pose (R, t) left to right.
double symmetricEpipolarResidual(const CalibCouple& couple, const Eigen::Matrix3d& R,
                                 const Eigen::Vector3d& t, const PinholeIntrinsics& left,
                                 const PinholeIntrinsics& right);

// Functor base of the two epipolar estimators: five parameters, of which the fixed ones keep
// their initial values, the starting pose and the two camera models; values = one per couple
// plus extraValues.
struct EpipolarFunctor : Optimization::CoupleFunctor {
    EpipolarFunctor(std::vector<CalibCouple>* couples, const Eigen::Isometry3d& pose,
                    MParamsIntrinseques* left, MParamsIntrinseques* right, const bool* fixed,
                    const Vector5d& initialValues, int extraValues);

    // x with every fixed parameter replaced by its initial value.
    Vector5d parameters(const InputType& x) const;

    Eigen::Isometry3d initialPose;
    MParamsIntrinseques* leftCamera;
    MParamsIntrinseques* rightCamera;
    std::array<bool, 5> fixed;
    Vector5d initialValues;
};

// Residuals of the pose estimator: inputs 5 (three angles, baseline azimuth and polar angle),
// values = one per couple plus the weighted rectification criterion.
struct FunctorEpipolarTx : EpipolarFunctor {
    FunctorEpipolarTx(std::vector<CalibCouple>* couples, const Eigen::Isometry3d& pose,
                      MParamsIntrinseques* left, MParamsIntrinseques* right, const bool* fixed,
                      const Vector5d& initialValues, double weight);

    // r[i] = sqrt(dR^2 + dL^2) for a selected valid couple, 0 for any other; r[n] = weight x the
    // rectification criterion (0 when the weight is 0). Returns 1.
    int operator()(const InputType& x, ValueType& r) const;

    // Mean corner displacement of the rectification that the pose would give; writes the two
    // rectifying homographies Ki Ri Pi^-1 (nine doubles each, row by row) into h1 and h2.
    double rectificationCriterion(const Eigen::Isometry3d& pose, double* h1, double* h2) const;

    double rectificationWeight;
};

// What the two epipolar estimators share: the couples, the pose Cam0ToCam1, the two camera
// models (not owned; they must outlive the run), the fixed flags and the variances of the last
// run, and the run itself. An estimator adds its parameter layout (mask bits, start values, the
// pose of a parameter vector) and its functor.
class EpipolarEstimator : public Optimization::CoupleEstimator {
public:
    void setParamCam0ToCam1(const Eigen::Isometry3d& pose) { this->pose = pose; }
    Eigen::Isometry3d getParamCam0ToCam1() const { return pose; }
    void setCameras(MParamsIntrinseques* left, MParamsIntrinseques* right)
    {
        leftCamera = left;
        rightCamera = right;
    }

    // True: the parameter is held at its initial value.
    std::array<bool, 5> fixed{};
    // Parameter variances of the last run, in parameter order: 0 for a fixed parameter,
    // +infinity for a free one that no used couple constrains.
    std::array<double, 5> variances{};

protected:
    // All five fixed, then parameter i freed when mask has one of the bits of bits[i].
    void fixAllBut(int mask, const std::array<int, 5>& bits)
    {
        for (int i = 0; i < 5; ++i) fixed[i] = (mask & bits[i]) == 0;
    }
    // The checks of every run: couples and cameras set, at least as many used residuals
    // (couples plus extraResiduals) as free parameters, a finite pose whose translation is not
    // zero (its direction is a parameter).
    bool canRun(int extraResiduals) const;
    // The rotation angles of the stored pose into x0[0..2]; the direction form of its baseline.
    Eigen::Vector2d startValues(Vector5d& x0) const;
    // Runs the driver on the functor from x0. On success x holds the fit, its fixed parameters at
    // their initial values, variances the diagonal of the covariance, and the result is true;
    // otherwise nothing changes.
    template <typename F>
    bool fit(F& functor, const Vector5d& x0, Vector5d& x)
    {
        Eigen::NumericalDiff<F> wrapper(functor);
        Eigen::VectorXd solution = x0;
        Eigen::MatrixXd covariance(5, 5);
        if (Optimization::doLevenberg(wrapper, solution, covariance, 10000) < 0.0) return false;
        for (int i = 0; i < 5; ++i) {
            x[i] = fixed[i] ? x0[i] : solution[i];
            variances[i] = fixed[i] ? 0.0 : covariance(i, i);
        }
        return true;
    }

    Eigen::Isometry3d pose = Eigen::Isometry3d::Identity();
    MParamsIntrinseques* leftCamera = nullptr;
    MParamsIntrinseques* rightCamera = nullptr;
};

class EpipolarTxEstimator : public EpipolarEstimator {
public:
    // Parameter bits of setOptimizeVariables.
    enum { RotationX = 1, RotationY = 2, RotationZ = 4, BaselineAzimuth = 8, BaselinePolar = 16 };

    // All five parameters fixed, then parameter i freed for each set bit 2^i.
    void setOptimizeVariables(int mask) { fixAllBut(mask, {1, 2, 4, 8, 16}); }
    // Fits the free parameters from the stored pose; the pose becomes the estimate (unit
    // baseline) and variances the diagonal of its covariance: 0 for a fixed parameter, +infinity
    // for a free one that no used couple constrains. Returns false, changing nothing, when no
    // couple list or camera is set, fewer couples are used (selected and valid; the rectification
    // residual, when its weight is above 0, counts as one more) than parameters are free, the
    // stored translation is zero or not finite, or the fit is not finite.
    bool estim();

    // Weight of the rectification residual (0 switches it off).
    double rectificationWeight = 0.0;
};
