// Bases of the two epipolar estimators (pose and focal ratio): a five-parameter functor over the
// couples, the starting pose and the two camera models, and the estimator that holds them and
// runs the fit. Their residuals are the couples' epipolar distances (EpipolarGeometry.h) for the
// pose of a parameter vector (PoseGeometry.h).
#pragma once

#include <Eigen/Geometry>
#include <array>
#include <unsupported/Eigen/NumericalDiff>
#include <vector>

#include "CalibCouple.h"
#include "EpipolarGeometry.h"
#include "MParamsIntrinseques.h"
#include "Optimization.h"
#include "PoseGeometry.h"

typedef Eigen::Matrix<double, 5, 1> Vector5d;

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
