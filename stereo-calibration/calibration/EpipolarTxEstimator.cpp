#include "EpipolarTxEstimator.h"

#include <cmath>
#include <opencv2/calib3d.hpp>
#include <unsupported/Eigen/NumericalDiff>

#include "KqAssert.h"

bool computeEpipolarLine(const Eigen::Vector2d& p, const Eigen::Matrix3d& R,
                         const Eigen::Vector3d& t, const PinholeIntrinsics& camA,
                         const PinholeIntrinsics& camB, double& a, double& b, double& c)
{
    const Eigen::Vector3d q((p[0] - camA.cx) / camA.fx, (p[1] - camA.cy) / camA.fy, 1.0);
    const Eigen::Vector3d X = R * q + t;
    Eigen::Vector3d N = X.cross(t);
    const double norm = N.norm();
    // A zero translation or a ray along the baseline gives no plane; a plane through B's centre
    // parallel to its image plane gives a line at infinity. Neither has a distance in pixels.
    if (!(norm > 0.0) || (N[0] == 0.0 && N[1] == 0.0)) {
        a = b = c = 0.0;
        return false;
    }
    N /= norm;
    a = N[0] / camB.fx;
    b = N[1] / camB.fy;
    c = N[2] - a * camB.cx - b * camB.cy;
    return true;
}

bool computeEpipolarLine(const Eigen::Vector2d& p, const Eigen::Matrix3d& R,
                         const Eigen::Vector3d& t, const MParamsIntrinseques* camA,
                         const MParamsIntrinseques* camB, double& a, double& b, double& c)
{
    return computeEpipolarLine(p, R, t, PinholeIntrinsics::of(*camA), PinholeIntrinsics::of(*camB),
                               a, b, c);
}

namespace {

// Signed distance of (u, v) from the epipolar line of p, or 0 when that line is undefined.
double distanceFromEpipolarLine(const Eigen::Vector2d& p, const Eigen::Matrix3d& R,
                                const Eigen::Vector3d& t, const PinholeIntrinsics& camA,
                                const PinholeIntrinsics& camB, double u, double v)
{
    double a, b, c;
    if (!computeEpipolarLine(p, R, t, camA, camB, a, b, c)) return 0.0;
    return (a * u + b * v + c) / std::sqrt(a * a + b * b);
}

cv::Mat toMat(const Eigen::Matrix3d& m)
{
    cv::Mat out(3, 3, CV_64F);
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) out.at<double>(i, j) = m(i, j);
    return out;
}

cv::Mat toMat(const cv::Matx33d& m) { return cv::Mat(m, true); }

[[noreturn]] void raiseAssertion(const char* text, int line)
{
    cv::error(cv::Error::StsAssert, text, "cornersFromRectify", __FILE__, line);
}

// Rectifying homography K Ri (first three columns of Pi)^-1, row by row.
void writeHomography(const cv::Mat& K, const cv::Mat& Ri, const cv::Mat& Pi, double* h)
{
    const cv::Mat H = K * Ri * Pi.colRange(0, 3).inv(cv::DECOMP_LU);
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) h[3 * i + j] = H.at<double>(i, j);
}

}  // namespace

void epipolarDistances(const CalibCouple& couple, const Eigen::Matrix3d& R,
                       const Eigen::Vector3d& t, const PinholeIntrinsics& left,
                       const PinholeIntrinsics& right, double& dR, double& dL)
{
    const Eigen::Vector2d pL(couple.xLu, couple.yLu), pR(couple.xRu, couple.yRu);
    dR = distanceFromEpipolarLine(pL, R, t, left, right, couple.xRu, couple.yRu);
    const Eigen::Matrix3d Rt = R.transpose();
    dL = distanceFromEpipolarLine(pR, Rt, -(Rt * t), right, left, couple.xLu, couple.yLu);
}

void pointsFromRectify(int u, int v, const double* iR, double fx, double fy, double cx, double cy,
                       double k1, double k2, double p1, double p2, double k3, double& mapx,
                       double& mapy)
{
    const double w = 1.0 / (iR[6] * u + iR[7] * v + iR[8]);
    const double x = (iR[0] * u + iR[1] * v + iR[2]) * w;
    const double y = (iR[3] * u + iR[4] * v + iR[5]) * w;
    const double r2 = x * x + y * y;
    const double kr = 1.0 + ((k3 * r2 + k2) * r2 + k1) * r2;
    mapx = cx + fx * (x * kr + 2.0 * p1 * x * y + p2 * (r2 + 2.0 * x * x));
    mapy = cy + fy * (y * kr + p1 * (r2 + 2.0 * y * y) + 2.0 * p2 * x * y);
}

double distanceFromRectify(int u, int v, const double* iR, double fx, double fy, double cx,
                           double cy, double k1, double k2, double p1, double p2, double k3)
{
    double mapx, mapy;
    pointsFromRectify(u, v, iR, fx, fy, cx, cy, k1, k2, p1, p2, k3, mapx, mapy);
    return std::sqrt((u - mapx) * (u - mapx) + (v - mapy) * (v - mapy));
}

double cornersFromRectify(const cv::Mat& A, const cv::Mat& distCoeffs, const cv::Mat& R,
                          const cv::Mat& Ar, cv::Size imageSize)
{
    using cv::Size;
    if (!(A.size() == Size(3, 3) && A.size() == R.size()))
        raiseAssertion("A.size() == Size(3,3) && A.size() == R.size()", __LINE__);
    if (!(Ar.size() == Size(3, 3) || Ar.size() == Size(4, 3)))
        raiseAssertion("Ar.size() == Size(3,3) || Ar.size() == Size(4, 3)", __LINE__);
    if (!(distCoeffs.size() == Size(1, 4) || distCoeffs.size() == Size(1, 5) ||
          distCoeffs.size() == Size(4, 1) || distCoeffs.size() == Size(5, 1)))
        raiseAssertion(
            "distCoeffs.size() == Size(1, 4) || distCoeffs.size() == Size(1, 5) || "
            "distCoeffs.size() == Size(4, 1) || distCoeffs.size() == Size(5, 1)",
            __LINE__);

    // Work in contiguous doubles whatever the callers' depth and layout.
    cv::Mat A64, R64, Ar64, D64;
    A.convertTo(A64, CV_64F);
    R.convertTo(R64, CV_64F);
    Ar.convertTo(Ar64, CV_64F);
    distCoeffs.convertTo(D64, CV_64F);  // a new, contiguous matrix
    D64 = D64.reshape(1, 1);

    const cv::Mat iRm = (Ar64.colRange(0, 3) * R64).inv(cv::DECOMP_LU);
    double iR[9];
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) iR[3 * i + j] = iRm.at<double>(i, j);

    const double fx = A64.at<double>(0, 0), fy = A64.at<double>(1, 1);
    const double cx = A64.at<double>(0, 2), cy = A64.at<double>(1, 2);
    const double* d = D64.ptr<double>();
    const double k3 = D64.total() == 5 ? d[4] : 0.0;

    const int W = imageSize.width, H = imageSize.height;
    const int corners[4][2] = {{0, 0}, {W, 0}, {0, H}, {W, H}};
    double sum = 0.0;
    for (const auto& p : corners)
        sum += distanceFromRectify(p[0], p[1], iR, fx, fy, cx, cy, d[0], d[1], d[2], d[3], k3);
    return sum / 4.0;
}

double symmetricEpipolarResidual(const CalibCouple& couple, const Eigen::Matrix3d& R,
                                 const Eigen::Vector3d& t, const PinholeIntrinsics& left,
                                 const PinholeIntrinsics& right)
{
    double dR, dL;
    epipolarDistances(couple, R, t, left, right, dR, dL);
    return std::sqrt(dR * dR + dL * dL);
}

EpipolarFunctor::EpipolarFunctor(std::vector<CalibCouple>* couples, const Eigen::Isometry3d& pose,
                                 MParamsIntrinseques* left, MParamsIntrinseques* right,
                                 const bool* fixedParameters, const Vector5d& initial,
                                 int extraValues)
    : Optimization::CoupleFunctor(couples, 5, extraValues),
      initialPose(pose),
      leftCamera(left),
      rightCamera(right),
      initialValues(initial)
{
    for (int i = 0; i < 5; ++i) fixed[i] = fixedParameters[i];
}

Vector5d EpipolarFunctor::parameters(const InputType& x) const
{
    Vector5d p = x;
    for (int i = 0; i < 5; ++i)
        if (fixed[i]) p[i] = initialValues[i];
    return p;
}

FunctorEpipolarTx::FunctorEpipolarTx(std::vector<CalibCouple>* couples,
                                     const Eigen::Isometry3d& pose, MParamsIntrinseques* left,
                                     MParamsIntrinseques* right, const bool* fixedParameters,
                                     const Vector5d& initial, double weight)
    : EpipolarFunctor(couples, pose, left, right, fixedParameters, initial, 1),
      rectificationWeight(weight)
{
}

int FunctorEpipolarTx::operator()(const InputType& x, ValueType& r) const
{
    KQ_ASSERT_TEXT(x.size() == 5, "inputs.size() == 5");
    const std::size_t n = _lstCouples->size();
    KQ_ASSERT_TEXT(static_cast<std::size_t>(r.size()) == n + 1,
                   "values.size() == this->_lstCouples->size()+1");

    const Vector5d p = parameters(x);
    Eigen::Vector3d direction;
    sphToCart(Eigen::Vector2d(p[3], p[4]), direction);
    const Eigen::Isometry3d M = getIsometry3d(Eigen::Vector3d(p.head<3>()), direction);
    const Eigen::Matrix3d R = M.rotation();
    const Eigen::Vector3d t = M.translation();

    double criterion = 0.0;
    if (rectificationWeight > 0.0) {
        double h1[9], h2[9];
        criterion = rectificationCriterion(M, h1, h2);
    }

    const PinholeIntrinsics left = PinholeIntrinsics::of(*leftCamera);
    const PinholeIntrinsics right = PinholeIntrinsics::of(*rightCamera);
    coupleResiduals(
        r, [&](const CalibCouple& c) { return symmetricEpipolarResidual(c, R, t, left, right); });
    r[n] = rectificationWeight * criterion;
    return 1;
}

double FunctorEpipolarTx::rectificationCriterion(const Eigen::Isometry3d& pose, double* h1,
                                                 double* h2) const
{
    const cv::Mat KL = toMat(leftCamera->computeK()), KR = toMat(rightCamera->computeK());
    const cv::Mat DL =
        cv::Mat(5, 1, CV_64F, const_cast<double*>(leftCamera->distortion.data())).clone();
    const cv::Mat DR =
        cv::Mat(5, 1, CV_64F, const_cast<double*>(rightCamera->distortion.data())).clone();
    const cv::Mat R = toMat(Eigen::Matrix3d(pose.rotation()));
    const Eigen::Vector3d tv = pose.translation();
    const cv::Mat t = (cv::Mat_<double>(3, 1) << tv[0], tv[1], tv[2]);
    const cv::Size imageSize(leftCamera->imageWidth, leftCamera->imageHeight);

    cv::Mat R1, R2, P1, P2, Q;
    cv::stereoRectify(KL, DL, KR, DR, imageSize, R, t, R1, R2, P1, P2, Q, cv::CALIB_ZERO_DISPARITY,
                      -1, cv::Size(0, 0));
    writeHomography(KL, R1, P1, h1);
    writeHomography(KR, R2, P2, h2);
    return (cornersFromRectify(KL, DL, R1, P1, imageSize) +
            cornersFromRectify(KR, DR, R2, P2, imageSize)) *
           0.5;
}

bool EpipolarEstimator::canRun(int extraResiduals) const
{
    if (!leftCamera || !rightCamera) return false;
    int freeParameters = 0;
    for (bool f : fixed) freeParameters += f ? 0 : 1;
    if (!enoughResiduals(freeParameters, extraResiduals)) return false;
    const double length = pose.translation().norm();
    // The baseline direction of a zero or non-finite translation is undefined.
    return length > 0.0 && std::isfinite(length) && pose.matrix().allFinite();
}

Eigen::Vector2d EpipolarEstimator::startValues(Vector5d& x0) const
{
    const Vector6d tx = getTx(pose);
    x0.head<3>() = tx.head<3>();
    const Eigen::Vector3d t = pose.translation();
    Eigen::Vector2d sph;
    cartToSph(Eigen::Vector3d(t / t.norm()), sph);
    return sph;
}

bool EpipolarTxEstimator::estim()
{
    if (!canRun(rectificationWeight > 0.0 ? 1 : 0)) return false;
    Vector5d x0;
    const Eigen::Vector2d sph = startValues(x0);
    x0[3] = sph[0];
    x0[4] = sph[1];

    FunctorEpipolarTx functor(_lstCouples, pose, leftCamera, rightCamera, fixed.data(), x0,
                              rectificationWeight);
    Vector5d x;
    if (!fit(functor, x0, x)) return false;
    Eigen::Vector3d direction;
    sphToCart(Eigen::Vector2d(x[3], x[4]), direction);
    pose = getIsometry3d(Eigen::Vector3d(x.head<3>()), direction);
    return true;
}
