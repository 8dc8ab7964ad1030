// Rendered rig pairs for the calibration engine's tests, the engine configured as the
// calibration interface configures it, and the epipolar distances of couples under a known pose.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <opencv2/calib3d.hpp>
#include <optional>
#include <string>
#include <vector>

#include "CalibrationEngine.h"
#include "fixtures/geometry_metrics.h"
#include "fixtures/rig_scene.h"

namespace kqtest {

constexpr double kDegree = M_PI / 180.0;

// Rx(ax) Rz(az), angles in radians.
inline cv::Matx33d rotationXZ(double ax, double az)
{
    const cv::Matx33d rx(1, 0, 0, 0, std::cos(ax), -std::sin(ax), 0, std::sin(ax), std::cos(ax));
    const cv::Matx33d rz(std::cos(az), -std::sin(az), 0, std::sin(az), std::cos(az), 0, 0, 0, 1);
    return rx * rz;
}

struct RigOptions {
    cv::Size size{640, 480};
    double focal = 500.0;
    double k1 = 0.0;
    double focalRatio = 1.0;  // left focal / right focal
    double aspect = 1.0;      // fy / fx of both cameras (1: square pixels)
    double baseline = 0.12;
    cv::Matx33d R = rotationXZ(0.5 * kDegree, 0.3 * kDegree);
    double wallDistance = 3.0;
    std::uint64_t seed = 11;
    double blur = 0.7, noise = 1.0;
    int supersampling = 2;
    // The right camera alone: its principal point lowered by rightCyShift rows, and its own k1
    // where rightK1 is set (else k1, as the left camera's).
    double rightCyShift = 0.0;
    std::optional<double> rightK1;
};

// The wall-and-boxes scene seen by the rig of the options, blurred and noisy.
inline kq::fixtures::RigPair renderRig(const RigOptions& o)
{
    kq::fixtures::Rig rig =
        kq::fixtures::makeRig(o.size, o.focal, o.baseline, {0, 0, 0}, o.focalRatio, o.k1);
    rig.R = o.R;
    rig.left.fy *= o.aspect;
    rig.right.fy *= o.aspect;
    rig.right.cy += o.rightCyShift;
    if (o.rightK1) rig.right.k1 = *o.rightK1;
    kq::fixtures::RigScene scene = kq::fixtures::wallAndBoxesScene(rig, o.wallDistance, o.seed);
    scene.supersampling = o.supersampling;
    for (auto* d : {&scene.left, &scene.right}) {
        d->blurSigma = o.blur;
        d->noiseSigma = o.noise;
    }
    return kq::fixtures::renderRigPair(rig, scene);
}

// The settings of the calibration interface for images of that size (4 bytes per pixel).
inline std::unique_ptr<CalibrationEngine> interfaceEngine(cv::Size size)
{
    auto e = std::make_unique<CalibrationEngine>(size.width, size.height, false, 1, 3.0);
    e->setBytesPerPixel(4);
    e->setFreeParameters(false, true, false, true, false, false);
    e->setMaxSelectedCouples(800);
    e->setSubpixelRefinement(false);
    e->setMatcherSearchRange(size.width / 3);
    e->setMatcherThreshold(1.5f);
    e->setTemporalCheck(false);
    e->setContourCouples(false);
    e->setHistogramEqualization(true);
    e->setPyramidLevels(size.width % 4 == 0 && size.height % 4 == 0 ? 3 : 1);
    e->setBucketSelection(false);
    return e;
}

// Gives the engine the rig's cameras and translation, with the rotation R.
inline void giveCalibration(CalibrationEngine& e, const kq::fixtures::Rig& rig,
                            const cv::Matx33d& R)
{
    const cv::Matx33d kl = rig.left.matrix(), kr = rig.right.matrix();
    const double dl[5] = {rig.left.k1, 0, 0, 0, 0}, dr[5] = {rig.right.k1, 0, 0, 0, 0};
    e.setK_Left(kl.val);
    e.setK_Right(kr.val);
    e.setDistorsion_Left(dl);
    e.setDistorsion_Right(dr);
    e.setR(R.val);
    e.setT(rig.T.val);
}

// Symmetric distance of a couple's undistorted points from their epipolar lines under the rig's
// true pose, pixels.
inline double trueEpipolarDistance(const CalibCouple& c, const kq::fixtures::Rig& rig)
{
    const cv::Matx33d t(0, -rig.T[2], rig.T[1], rig.T[2], 0, -rig.T[0], -rig.T[1], rig.T[0], 0);
    const cv::Matx33d F = rig.right.matrix().inv().t() * t * rig.R * rig.left.matrix().inv();
    const cv::Vec3d pl(c.xLu, c.yLu, 1), pr(c.xRu, c.yRu, 1);
    const cv::Vec3d lr = F * pl, ll = F.t() * pr;
    const double dr = std::fabs(lr.dot(pr)) / std::hypot(lr[0], lr[1]);
    const double dl = std::fabs(ll.dot(pl)) / std::hypot(ll[0], ll[1]);
    return 0.5 * (dr + dl);
}

// Mean true epipolar distance of the selected couples (all couples when selectedOnly is off).
inline double meanTrueEpipolarDistance(const std::vector<CalibCouple>& couples,
                                       const kq::fixtures::Rig& rig, bool selectedOnly = true)
{
    double sum = 0.0;
    int n = 0;
    for (const CalibCouple& c : couples) {
        if (selectedOnly && !c.selected) continue;
        sum += trueEpipolarDistance(c, rig);
        ++n;
    }
    return n ? sum / n : -1.0;
}

struct RigEstimate {
    bool accepted = false;
    double rotationError = 0.0;  // degrees
    double meanError = 0.0;      // pixels
    double ratio = 0.0;
    int selected = 0;
    double scale = 1.0;
};

// addImage, estimateStereoPose and estimateFocalRatio as the calibration interface runs them,
// on the pair of the options, the engine given the left camera for both cameras (equal focal
// lengths) and the identity rotation.
inline RigEstimate estimateOnRig(const RigOptions& o)
{
    const kq::fixtures::RigPair pair = renderRig(o);
    auto e = interfaceEngine(o.size);
    kq::fixtures::Rig believed = pair.rig;
    believed.right.fx = believed.left.fx;
    believed.right.fy = believed.left.fy;
    giveCalibration(*e, believed, cv::Matx33d::eye());
    RigEstimate out;
    if (!e->addImage(pair.leftBgra.data, pair.rightBgra.data, 4000, 500.0)) return out;
    double R[9], T[3], angles[3];
    out.accepted = e->estimateStereoPose(R, T, angles);
    if (!e->hasPoseEstimate()) return out;
    out.rotationError = kq::fixtures::rotationError(cv::Matx33d(R), pair.rig.R).angle;
    out.meanError = e->getEpipolarError();
    unsigned n = 0;
    e->getInlierCouples(n);
    out.selected = static_cast<int>(n);
    out.ratio = e->estimateFocalRatio(1.0);
    out.scale = e->getScale();
    return out;
}

// The figures of an estimate, in the test report.
inline void recordEstimate(const RigEstimate& r)
{
    ::testing::Test::RecordProperty("rotationErrorDegrees", std::to_string(r.rotationError));
    ::testing::Test::RecordProperty("meanEpipolarError", std::to_string(r.meanError));
    ::testing::Test::RecordProperty("focalRatio", std::to_string(r.ratio));
}

}  // namespace kqtest
