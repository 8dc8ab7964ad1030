// The engine's stereo pose and focal estimation: the fundamental-matrix filter, the epipolar
// errors, outlier rejection, the estimation passes with their acceptance rules, the error
// histogram and the focal ratio.
#include <algorithm>
#include <cmath>
#include <limits>
#include <opencv2/calib3d.hpp>

#include "CalibSolver.h"
#include "CalibrationEngine.h"
#include "EpipolarGeometry.h"
#include "KqAssert.h"
#include "MathUtils.h"
#include "PoseGeometry.h"

namespace {

constexpr int kMinCouples = 10;
constexpr double kRejectionThreshold = 8.0;
constexpr int kRejectionPasses = 5;
constexpr double kMaxBaselineDeviationDegrees = 30.0;
// Radians to degrees for the standard deviations of the angles (180 / 3.14159).
constexpr double kDeviationDegrees = 57.295827908797776;
constexpr int kRotationMask = 7;
constexpr int kFullMask = 31;
constexpr int kBaselineBits = 8 | 16;

bool finitePose(const Vector6d& p) { return p.allFinite(); }

}  // namespace

double CalibrationEngine::computeEpipolarsErrors()
{
    if (_lstCouples.empty()) return -1.0;
    const Eigen::Isometry3d M = getIsometry3d(_solver->currentPose);
    const Eigen::Matrix3d R = M.rotation();
    const Eigen::Vector3d t = M.translation();
    const Eigen::Matrix3d Rt = R.transpose();
    const Eigen::Vector3d tInverse = -(Rt * t);
    const PinholeIntrinsics left = PinholeIntrinsics::of(_camLeft);
    const PinholeIntrinsics right = PinholeIntrinsics::of(_camRight);
    double sum = 0.0;
    int counted = 0;
    for (CalibCouple& c : _lstCouples) {
        // The two distances of epipolarDistances, each with whether its line is defined and
        // whether it is finite (distanceFromEpipolarLine: a non-finite coordinate or a focal
        // length so long that a line's normal underflows gives a distance that is not).
        double dR, dL;
        const bool defined =
            distanceFromEpipolarLine({c.xLu, c.yLu}, R, t, left, right, c.xRu, c.yRu, dR) &&
            std::isfinite(dR) &&
            distanceFromEpipolarLine({c.xRu, c.yRu}, Rt, tInverse, right, left, c.xLu, c.yLu, dL) &&
            std::isfinite(dL);
        // A couple without a defined line gets no error (-1), and does not enter the mean.
        c.error = defined ? (std::fabs(dR) + std::fabs(dL)) * 0.5 : -1.0;
        if (defined) {
            sum += c.error;
            ++counted;
        }
    }
    return counted ? sum / counted : -1.0;
}

int CalibrationEngine::rejectCouplesAbove(double threshold, bool& selectedRejected)
{
    selectedRejected = false;
    int rejected = 0;
    for (CalibCouple& c : _lstCouples) {
        if (!c.valid || !(c.error > threshold)) continue;
        c.valid = false;
        if (c.selected) ++rejected;
    }
    selectedRejected = rejected > 0;
    return rejected;
}

bool CalibrationEngine::filterCouplesByFundamental(int& inliers)
{
    std::vector<cv::Point2f> left, right;
    std::vector<CalibCouple*> gathered;
    for (CalibCouple& c : _lstCouples) {
        if (!c.selected) continue;
        KQ_ASSERT_TEXT(!c.contour, "! _lstCouples[m].contour");
        left.emplace_back(static_cast<float>(c.xLu), static_cast<float>(c.yLu));
        right.emplace_back(static_cast<float>(c.xRu), static_cast<float>(c.yRu));
        gathered.push_back(&c);
    }
    if (gathered.size() < static_cast<std::size_t>(kMinCouples)) return false;
    std::vector<uchar> mask;
    const cv::Mat F = cv::findFundamentalMat(left, right, cv::FM_RANSAC, 6.0, 0.99, mask);
    if (F.rows != 3 || F.cols != 3 || mask.size() != gathered.size()) return false;
    Eigen::Matrix3d Fe;
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) {
            Fe(r, c) = F.at<double>(r, c);
            _F[c * 3 + r] = Fe(r, c);
        }
    inliers = 0;
    for (std::size_t i = 0; i < gathered.size(); ++i) {
        gathered[i]->valid = mask[i] != 0;
        if (mask[i]) ++inliers;
    }
    _solver->computeFundamentalError(Fe, _lstCouples, 0, 0);
    return true;
}

CalibrationEngine::PassResult CalibrationEngine::estimationPass(double* R, double* T,
                                                                double* angles, int mask,
                                                                int optionBits)
{
    if (_lstCouples.size() < static_cast<std::size_t>(kMinCouples)) return PassResult::Failed;
    EpipolarTxEstimator& estimator = *_solver->epipolarTxEstimator;
    estimator.setCameras(&_camLeft, &_camRight);
    int inliers = 100;
    if ((optionBits & 1) && !filterCouplesByFundamental(inliers)) return PassResult::Failed;

    estimator.setParamCam0ToCam1(getIsometry3d(_solver->referencePose));
    estimator.rectificationWeight = _rectificationWeight;
    estimator.setCouples(&_lstCouples);
    computeEpipolarsErrors();

    bool estimated = false;
    if (mask != 0 && inliers > kMinCouples) {
        const bool rejectionLoop = (optionBits & 2) != 0;
        const int passes = rejectionLoop ? kRejectionPasses : 1;
        for (int p = 0; p < passes; ++p) {
            estimator.setOptimizeVariables(mask);
            if (!estimator.estim()) break;
            const Vector6d pose = getTx(estimator.getParamCam0ToCam1());
            if (!finitePose(pose)) break;
            _solver->currentPose = pose;
            estimated = true;
            computeEpipolarsErrors();
            if (rejectionLoop) {
                bool selectedRejected = false;
                rejectCouplesAbove(kRejectionThreshold, selectedRejected);
                if (!selectedRejected) break;
            }
        }
        // The first optimisation gave nothing usable: the pose stays as it was.
        if (!estimated) return PassResult::Failed;
    }

    if (mask & kBaselineBits) {
        // The baseline length cannot be observed: keep the reference length. A zero length on
        // either side leaves the estimated direction as it is.
        const Eigen::Vector3d ref = _solver->referencePose.tail<3>();
        Eigen::Vector3d t = _solver->currentPose.tail<3>();
        if (t.norm() > 0.0 && ref.norm() > 0.0) t *= ref.norm() / t.norm();
        _solver->currentPose.tail<3>() = t;
    }

    const Eigen::Isometry3d M = getIsometry3d(_solver->currentPose);
    const Eigen::Matrix3d rotation = M.rotation();
    for (int i = 0; i < 9; ++i) R[i] = rotation(i / 3, i % 3);
    for (int i = 0; i < 3; ++i) {
        T[i] = _solver->currentPose[3 + i];
        angles[i] = _solver->currentPose[i] * 180.0 / M_PI;
    }

    // Standard deviations of this estimation (0 for a fixed parameter, -1 when none was run or
    // a variance is not usable), the angles in degrees.
    for (int i = 0; i < 5; ++i) {
        const double v = estimator.variances[i];
        _ecartType[i] = estimated && std::isfinite(v) && v >= 0.0 ? std::sqrt(v) : -1.0;
        if (i < 3 && _ecartType[i] > 0.0) _ecartType[i] *= kDeviationDegrees;
    }

    const double meanError = computeEpipolarsErrors();
    const double deviation =
        angularDeviation(_solver->referencePose.tail<3>(), _solver->currentPose.tail<3>());
    const bool accepted = meanError < _meanErrorThreshold * _scale &&
                          deviation * 180.0 / M_PI < kMaxBaselineDeviationDegrees;
    return accepted ? PassResult::Accepted : PassResult::Rejected;
}

bool CalibrationEngine::estimateStereoPose(double* R, double* T, double* angles, int mask,
                                           bool /*ignored*/, int optionBits)
{
    return estimationPass(R, T, angles, mask, optionBits) == PassResult::Accepted;
}

bool CalibrationEngine::estimateStereoPose(double* R, double* T, double* angles)
{
    int mask = kRotationMask;
    if (!_automaticFreeParameters) {
        mask = 0;
        for (int i = 0; i < 5; ++i)
            if (_freeParameters[i]) mask |= 1 << i;
    }
    // Outputs are written only by a pass that estimated; a failure leaves the caller's values.
    double passR[9], passT[3], passAngles[3];
    bool written = false;
    for (;;) {
        const PassResult result = estimationPass(passR, passT, passAngles, mask, _optionBits);
        if (result != PassResult::Failed) {
            std::copy(passR, passR + 9, R);
            std::copy(passT, passT + 3, T);
            std::copy(passAngles, passAngles + 3, angles);
            written = true;
        }
        computeEpipolarsErrors();

        std::fill(std::begin(_errorHistogram), std::end(_errorHistogram), 0.0);
        _meanEpipolarError = 0.0;
        int n = 0, underFour = 0;
        for (const CalibCouple& c : _lstCouples) {
            // A couple without an error (no defined epipolar line) is not counted.
            if (!c.selected || c.error < 0.0) continue;
            int bin = 0;
            while (bin < 6 && !(c.error < bin + 1)) ++bin;
            _errorHistogram[bin] += 1.0;
            if (bin < 4) ++underFour;
            _meanEpipolarError += c.error;
            ++n;
        }
        if (n > 0) {
            for (int b = 0; b < 7; ++b) _errorHistogram[b] /= n;
            _meanEpipolarError /= n;
            // At least 80 % of the selected couples within 4 pixels (counted exactly).
            if (5 * underFour >= 4 * n) return finish(result == PassResult::Accepted, written);
        }
        // Too many couples off their lines, and no retry left: the estimation fails.
        if (mask > kRotationMask || !_automaticFreeParameters) return finish(false, written);
        mask = kFullMask;
    }
}

bool CalibrationEngine::finish(bool accepted, bool estimated)
{
    _poseEstimated = estimated;
    if (estimated) return accepted;
    // No estimate at all: no error to report, so that no acceptance test passes on it.
    std::fill(std::begin(_errorHistogram), std::end(_errorHistogram), 0.0);
    _meanEpipolarError = std::numeric_limits<double>::quiet_NaN();
    return false;
}

double CalibrationEngine::estimateFocalRatio(double initialRatio)
{
    if (_lstCouples.size() < static_cast<std::size_t>(kMinCouples)) return 1.0;
    // The estimator rewrites the focal lengths of the models it is given.
    MParamsIntrinseques left, right;
    left.deepCopy(&_camLeft);
    right.deepCopy(&_camRight);
    EpipolarFocalEstimator& estimator = *_solver->epipolarFocalEstimator;
    estimator.setParamCam0ToCam1(getIsometry3d(_solver->currentPose));
    estimator.setCouples(&_lstCouples);
    estimator.setCameras(&left, &right);
    estimator.setOptimizeVariables(63);
    estimator.focalRatio = initialRatio;
    const bool fitted = estimator.estim();
    estimator.setCameras(nullptr, nullptr);
    const double ratio = estimator.focalRatio;
    // A failed fit or a ratio that is not finite never enters the smoothing.
    if (!fitted || !std::isfinite(ratio)) return 1.0;
    return _temporalCheck ? _focalRatioStats.addValue(ratio) : ratio;
}
