/*
 * Builds fundamental matrices from the engine's poses and camera models and measures couples
 * against them. scaledK gives each camera's intrinsic matrix at a scale, convertRtToFM combines
 * both with a rigid pose, and computeFundamentalError averages the couples' distances from the
 * epipolar lines. The rig overload only builds rigMatrix(p) and delegates, so both overloads skip
 * and average in the same way.
 */
#include "CalibSolver.h"

#include "SplitCout.h"

namespace {

// Dividing fx, fy, cx and cy by scale gives the intrinsics of an image that many times smaller:
// with scale 2, cx 640 becomes 320.
Eigen::Matrix3d scaledK(const MParamsIntrinseques& camera, double scale)
{
    Eigen::Matrix3d K;
    K << camera.fx / scale, 0.0, camera.cx / scale, 0.0, camera.fy / scale, camera.cy / scale, 0.0,
        0.0, 1.0;
    return K;
}

}  // namespace

CalibSolver::CalibSolver()
    : epipolarTxEstimator(std::make_unique<EpipolarTxEstimator>()),
      calibRigEstimator(std::make_unique<CalibRigEstimator>()),
      epipolarFocalEstimator(std::make_unique<EpipolarFocalEstimator>()),
      currentPose(Vector6d::Zero()),
      referencePose(Vector6d::Zero())
{
}

void CalibSolver::convertRtToFM(const Eigen::Isometry3d& M, const MParamsIntrinseques* left,
                                const MParamsIntrinseques* right, Eigen::Matrix3d& F,
                                double scale) const
{
    const Eigen::Matrix3d KL = scaledK(*left, scale), KR = scaledK(*right, scale);
    // [t]x R relates normalised coordinates; the inverse intrinsics on both sides carry it to
    // pixel coordinates.
    F = KR.inverse().transpose() * vectorToASMatrix(M.translation()) * M.rotation() * KL.inverse();
}

Eigen::Matrix3d CalibSolver::makeSyntheticPose(const MParamsIntrinseques* left,
                                               const MParamsIntrinseques* right, double scale) const
{
    Eigen::Matrix3d F = Eigen::Matrix3d::Zero();
    // Built from the reference pose, not from currentPose.
    convertRtToFM(getIsometry3d(referencePose), left, right, F, scale);
    return F;
}

double CalibSolver::computeFundamentalError(const Eigen::Matrix3d& F,
                                            std::vector<CalibCouple>& couples, double ox,
                                            double oy) const
{
    double sum = 0.0;
    int count = 0;
    for (const CalibCouple& c : couples) {
        if (!(c.valid && c.selected)) continue;
        const Eigen::Vector3d l = F * Eigen::Vector3d(c.xLu - ox, c.yLu - oy, 1.0);
        double d;
        // A skipped couple counts in neither sum nor count, so it does not pull the mean towards
        // zero.
        if (!distanceFromLine(l, c.xRu - ox, c.yRu - oy, d)) continue;
        sum += d;
        ++count;
    }
    // Distances are never negative, so -1 cannot be confused with a real mean.
    const double mean = count > 0 ? sum / count : -1.0;
    if (getCalibLogFile().getLevel() > 1)
        getCalibLogFile() << "Erreur totale : " << mean << " px (sur " << count
                          << " couples valides)" << std::endl;
    return mean;
}

double CalibSolver::computeFundamentalError(const Vector7d& p, std::vector<CalibCouple>& couples,
                                            double ox, double oy) const
{
    return computeFundamentalError(rigMatrix(p), couples, ox, oy);
}
