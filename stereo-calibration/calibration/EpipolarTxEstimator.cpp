/*
 * Refines the stereo pose from five parameters: three rotation angles and the azimuth and polar
 * angle of a unit baseline. estim takes start values from the stored pose, builds a
 * FunctorEpipolarTx and fits it through the shared base, then rebuilds the pose from the result.
 * Each evaluation turns the parameters into a pose and computes every couple's symmetric epipolar
 * residual. When its weight is positive, it also appends a residual measuring the rectification
 * that OpenCV's stereoRectify gives for that pose. The camera models are only read.
 */
#include "EpipolarTxEstimator.h"

#include <opencv2/calib3d.hpp>

#include "KqAssert.h"

namespace {

// Copies element by element, so the cv::Mat gets row-major storage of its own rather than Eigen's
// layout.
cv::Mat toMat(const Eigen::Matrix3d& m)
{
    cv::Mat out(3, 3, CV_64F);
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) out.at<double>(i, j) = m(i, j);
    return out;
}

// The true flag copies the data into the Mat.
cv::Mat toMat(const cv::Matx33d& m) { return cv::Mat(m, true); }

// Rectifying homography K Ri (first three columns of Pi)^-1, row by row.
void writeHomography(const cv::Mat& K, const cv::Mat& Ri, const cv::Mat& Pi, double* h)
{
    const cv::Mat H = K * Ri * Pi.colRange(0, 3).inv(cv::DECOMP_LU);
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) h[3 * i + j] = H.at<double>(i, j);
}

}  // namespace

// The last base argument is 1 here and 0 in the focal-ratio functor, matching the one extra
// residual r[n] that operator() asserts.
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

    // p[0..2] are the angles, p[3] the azimuth, p[4] the polar angle.
    const Vector5d p = parameters(x);
    Eigen::Vector3d direction;
    sphToCart(Eigen::Vector2d(p[3], p[4]), direction);
    const Eigen::Isometry3d M = getIsometry3d(Eigen::Vector3d(p.head<3>()), direction);
    const Eigen::Matrix3d R = M.rotation();
    const Eigen::Vector3d t = M.translation();

    double criterion = 0.0;
    // With weight 0 the rectification is skipped and r[n] stays 0; h1 and h2 are scratch here.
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
    // The header wraps the model's array without copying; clone gives stereoRectify its own
    // coefficients.
    const cv::Mat DL =
        cv::Mat(5, 1, CV_64F, const_cast<double*>(leftCamera->distortion.data())).clone();
    const cv::Mat DR =
        cv::Mat(5, 1, CV_64F, const_cast<double*>(rightCamera->distortion.data())).clone();
    const cv::Mat R = toMat(Eigen::Matrix3d(pose.rotation()));
    const Eigen::Vector3d tv = pose.translation();
    const cv::Mat t = (cv::Mat_<double>(3, 1) << tv[0], tv[1], tv[2]);
    const cv::Size imageSize(leftCamera->imageWidth, leftCamera->imageHeight);

    cv::Mat R1, R2, P1, P2, Q;
    // CALIB_ZERO_DISPARITY gives both rectified views the same principal point; alpha -1 and size
    // (0, 0) keep OpenCV's default scaling and the input size.
    cv::stereoRectify(KL, DL, KR, DR, imageSize, R, t, R1, R2, P1, P2, Q, cv::CALIB_ZERO_DISPARITY,
                      -1, cv::Size(0, 0));
    writeHomography(KL, R1, P1, h1);
    writeHomography(KR, R2, P2, h2);
    // Mean of the two cameras' corner criteria.
    return (cornersFromRectify(KL, DL, R1, P1, imageSize) +
            cornersFromRectify(KR, DR, R2, P2, imageSize)) *
           0.5;
}

bool EpipolarTxEstimator::estim()
{
    // The rectification residual counts as one more residual in the check of used couples against
    // free parameters.
    if (!canRun(rectificationWeight > 0.0 ? 1 : 0)) return false;
    Vector5d x0;
    const Eigen::Vector2d sph = startValues(x0);
    // Both spherical angles start from the pose, unlike the focal estimator, which holds the polar
    // angle.
    x0[3] = sph[0];
    x0[4] = sph[1];

    FunctorEpipolarTx functor(_lstCouples, pose, leftCamera, rightCamera, fixed.data(), x0,
                              rectificationWeight);
    Vector5d x;
    if (!fit(functor, x0, x)) return false;
    Eigen::Vector3d direction;
    sphToCart(Eigen::Vector2d(x[3], x[4]), direction);
    // Reached only after a successful fit, so a failure leaves the pose as it was.
    pose = getIsometry3d(Eigen::Vector3d(x.head<3>()), direction);
    return true;
}
