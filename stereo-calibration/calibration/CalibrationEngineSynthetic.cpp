// Synthetic couples of a known pose, for exercising the estimators without images.
#include <cmath>
#include <cstdlib>

#include "CalibSolver.h"
#include "CalibrationEngine.h"
#include "PoseGeometry.h"
#include "RandomDeviates.h"

namespace {

// std::rand() results are divided by this value to scale them into a unit range, before the X and
// Y spans are applied.
constexpr double kRandMax = 2147483647.0;
constexpr int kTrials = 2000;
constexpr double kMargin = 15.0;

// The pixel of a point of a camera's frame.
Eigen::Vector2d project(const cv::Matx33d& K, const Eigen::Vector3d& p)
{
    const double u = K(0, 0) * p.x() + K(0, 1) * p.y() + K(0, 2) * p.z();
    const double v = K(1, 0) * p.x() + K(1, 1) * p.y() + K(1, 2) * p.z();
    const double w = K(2, 0) * p.x() + K(2, 1) * p.y() + K(2, 2) * p.z();
    return {u / w, v / w};
}

// A noisy coordinate: the integer part of v + noise + 0.5.
double noisyPixel(double v) { return std::trunc(v + SampleNormal(0.0, 1.0) + 0.5); }

}  // namespace

bool CalibrationEngine::addImageSynthetique()
{
    const cv::Matx33d KL = _camLeft.computeK();
    const cv::Matx33d KR = _camRight.computeK();
    // The right camera's pose uses zero angles and translation (1, 0, 0). The same six values are
    // written into currentPose on the next line, so the estimators start from the pose that
    // generated the couples.
    const Eigen::Isometry3d pose = getIsometry3d(Eigen::Vector3d::Zero(), Eigen::Vector3d(1, 0, 0));
    _solver->currentPose << 0.0, 0.0, 0.0, 1.0, 0.0, 0.0;
    _lstCouples.clear();

    const double W = _width, H = _height;
    const auto inside = [](double v, double size) { return kMargin < v && v < size - kMargin; };
    for (int i = 0; i < kTrials; ++i) {
        const int A = std::rand();
        const int B = std::rand();
        const double X = A / kRandMax * 100.0 - 50.0;
        // X is spread over [-50, 50], and only X <= 0 is kept. About half the trials are dropped
        // before projection.
        if (X > 0) continue;
        const double Y = B / kRandMax * 50.0 - 25.0;
        // Every fifth trial lies at depth 250 and the rest at 50. This depth picks the group
        // further down.
        const double Z = i % 5 == 0 ? 250.0 : 50.0;
        // Projecting the ray (X/Z, Y/Z, 1) gives the same pixel as projecting (X, Y, Z), because
        // project divides by w.
        const Eigen::Vector2d l = project(KL, Eigen::Vector3d(X / Z, Y / Z, 1.0));
        const Eigen::Vector2d r = project(KR, pose * Eigen::Vector3d(X, Y, Z));
        // Both pixels must lie more than kMargin inside the image. For W = 640, x must fall in
        // (15, 625).
        if (!(inside(l.x(), W) && inside(r.x(), W) && inside(l.y(), H) && inside(r.y(), H)))
            continue;
        CalibCouple c;
        // The raw and undistorted coordinates get the same noisy, rounded value.
        c.xL = c.xLu = noisyPixel(l.x());
        c.yL = c.yLu = noisyPixel(l.y());
        c.xR = c.xRu = noisyPixel(r.x());
        c.yR = c.yRu = noisyPixel(r.y());
        // The other fields keep the record's creation values.
        c.score = 1.0;
        c.selected = true;
        c.depth = Z;
        c.group = Z == 250.0 ? 1 : 2;
        _lstCouples.push_back(c);
    }
    return true;
}
