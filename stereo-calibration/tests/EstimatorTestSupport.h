// Synthetic calibration couples seen by a known rig of the shared fixtures, and the camera models
// and poses of that rig, for the estimators' tests.
#pragma once

#include <Eigen/Geometry>
#include <cmath>
#include <cstdint>
#include <opencv2/core.hpp>
#include <random>
#include <vector>

#include "CalibCouple.h"
#include "EpipolarTxEstimator.h"
#include "MParamsIntrinseques.h"
#include "fixtures/geometry_metrics.h"
#include "fixtures/rig_scene.h"

namespace kqtest {

constexpr double kDegree = M_PI / 180.0;

struct CoupleOptions {
    int count = 200;
    double minDepth = 1.5, maxDepth = 8.0;
    double noiseSigma = 0.0;       // pixels, added to each coordinate of both points
    double outlierFraction = 0.0;  // couples whose right point is moved 5 to 40 pixels away
    std::uint64_t seed = 1;
};

// Couples of points of the left view (uniform over the image, depth uniform in the range) whose
// projections fall inside both images; valid and selected, raw = undistorted (the rig's k1 is 0).
inline std::vector<CalibCouple> rigCouples(const kq::fixtures::Rig& rig, const CoupleOptions& o)
{
    std::mt19937_64 rng(o.seed);
    std::uniform_real_distribution<double> ux(0.0, rig.size.width - 1.0),
        uy(0.0, rig.size.height - 1.0), depth(o.minDepth, o.maxDepth), unit(0.0, 1.0);
    std::normal_distribution<double> noise(0.0, o.noiseSigma > 0.0 ? o.noiseSigma : 1.0);
    std::vector<CalibCouple> couples;
    while (static_cast<int>(couples.size()) < o.count) {
        const cv::Point2d pl(ux(rng), uy(rng));
        const cv::Vec3d X = kq::fixtures::pixelRay(rig.left, pl) * depth(rng);
        const cv::Point2d pr = kq::fixtures::projectPoint(rig.right, rig.R * X + rig.T);
        if (pr.x < 0 || pr.y < 0 || pr.x > rig.size.width - 1 || pr.y > rig.size.height - 1)
            continue;
        CalibCouple c;
        c.xL = c.xLu = pl.x;
        c.yL = c.yLu = pl.y;
        c.xR = c.xRu = pr.x;
        c.yR = c.yRu = pr.y;
        c.valid = c.selected = true;
        c.contour = false;
        c.weight = 1.0;
        c.depth = X[2];
        if (o.noiseSigma > 0.0) {
            c.xLu += noise(rng);
            c.yLu += noise(rng);
            c.xRu += noise(rng);
            c.yRu += noise(rng);
        }
        if (unit(rng) < o.outlierFraction) {
            const double r = 5.0 + 35.0 * unit(rng), a = 2.0 * M_PI * unit(rng);
            c.xRu += r * std::cos(a);
            c.yRu += r * std::sin(a);
        }
        c.xL = c.xLu;
        c.yL = c.yLu;
        c.xR = c.xRu;
        c.yR = c.yRu;
        couples.push_back(c);
    }
    return couples;
}

// The camera model of a fixtures camera (no distortion model; its k1 goes to the direct
// coefficients that the rectification uses).
inline MParamsIntrinseques cameraModel(const kq::fixtures::Camera& c, cv::Size size)
{
    MParamsIntrinseques m;
    m.SetAll(c.fx, c.fy, c.cx, c.cy, 0, 0, 0, 0, 0, 0, 0, 0, size.width / 2.0, size.height / 2.0);
    m.distortion = {c.k1, 0, 0, 0, 0};
    m.imageWidth = size.width;
    m.imageHeight = size.height;
    return m;
}

inline Eigen::Isometry3d rigPose(const kq::fixtures::Rig& rig)
{
    Eigen::Isometry3d M = Eigen::Isometry3d::Identity();
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) M.linear()(i, j) = rig.R(i, j);
        M.translation()[i] = rig.T[i];
    }
    return M;
}

inline cv::Matx33d toMatx(const Eigen::Matrix3d& m)
{
    cv::Matx33d out;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) out(i, j) = m(i, j);
    return out;
}

// Angle (radians) of the rotation between an estimated and a true rotation.
inline double rotationErrorRad(const Eigen::Matrix3d& estimate, const cv::Matx33d& truth)
{
    return kq::fixtures::rotationError(toMatx(estimate), truth).angle * kDegree;
}

// Angle (radians) between the estimated and the true baseline directions.
inline double directionErrorRad(const Eigen::Vector3d& estimate, const cv::Vec3d& truth)
{
    const Eigen::Vector3d t(truth[0], truth[1], truth[2]);
    const double c = estimate.normalized().dot(t.normalized());
    const double s = estimate.normalized().cross(t.normalized()).norm();
    return std::atan2(s, c);
}

// A 640 x 480 rig whose rotation turns by the given angles (degrees) about x, y and z and whose
// baseline is tilted off the x axis, so that both the rotation and the direction must move.
inline kq::fixtures::Rig testRig(const cv::Vec3d& rotationDegrees)
{
    kq::fixtures::Rig rig =
        kq::fixtures::makeRig({640, 480}, 700.0, 0.12, rotationDegrees * kDegree);
    rig.T = {-0.12, 0.003, -0.002};
    return rig;
}

// Rotations of the test rigs, degrees about x, y and z.
inline const cv::Vec3d kRotations[] = {{0.2, -0.5, 1.0}, {-1.0, 0.7, -0.2}, {0.5, 0.3, -0.8}};

// The factory pose that the engine starts from: no rotation, baseline along -x.
inline Eigen::Isometry3d factoryPose()
{
    Eigen::Isometry3d M = Eigen::Isometry3d::Identity();
    M.translation() = Eigen::Vector3d(-0.12, 0.0, 0.0);
    return M;
}

// A pose estimator on the couples and camera models of a rig.
struct PoseFit {
    MParamsIntrinseques left, right;
    std::vector<CalibCouple> couples;
    EpipolarTxEstimator estimator;

    PoseFit(const kq::fixtures::Rig& rig, const CoupleOptions& options)
        : left(cameraModel(rig.left, rig.size)),
          right(cameraModel(rig.right, rig.size)),
          couples(rigCouples(rig, options))
    {
        estimator.setCameras(&left, &right);
        estimator.setCouples(&couples);
    }
    bool run(const Eigen::Isometry3d& start, int mask)
    {
        estimator.setParamCam0ToCam1(start);
        estimator.setOptimizeVariables(mask);
        return estimator.estim();
    }
    FunctorEpipolarTx functor(const Eigen::Isometry3d& pose, double weight = 0.0)
    {
        const bool fixed[5] = {false, false, false, false, false};
        return FunctorEpipolarTx(&couples, pose, &left, &right, fixed, Vector5d::Zero(), weight);
    }
};

}  // namespace kqtest
