// One photometric tracking step built from the tracking blocks, on two frames of a rendered rig
// that moves by a known small motion: strong-gradient pixels of the first frame are selected
// and compacted, their points and Jacobians formed, the residuals weighted, the normal
// equations summed and solved on the host, and the residual under the updated pose compared
// with the one under the identity.
#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <cmath>
#include <cstring>
#include <deque>
#include <opencv2/core.hpp>

#include "Modules/Tracking/tracking.h"
#include "Modules/Utils/compact.h"
#include "depth_test_support.h"
#include "fixtures/rig_scene.h"
#include "stage_test_support.h"
#include "tracking_test_support.h"

namespace {

using kq::fixtures::RigMotion;
using kq::fixtures::RigPair;

HostImage<uint8_t> hostGrey(const cv::Mat& grey)
{
    HostImage<uint8_t> img(grey.cols, grey.rows);
    for (int y = 0; y < grey.rows; ++y)
        for (int x = 0; x < grey.cols; ++x) img.at(x, y) = grey.at<uint8_t>(y, x);
    return img;
}

struct Pose {
    Matrix3 R{1, 0, 0, 0, 1, 0, 0, 0, 1};
    double t[3] = {0, 0, 0};
    double gain = 1.0, offset = 0.0;
};

// The photometric problem of the first frame's selected points against the second image.
class TrackingProblem {
public:
    TrackingProblem(const RigPair& first, const RigPair& second, float fx, float fy, float cx,
                    float cy, float baseline)
        : w_(first.rig.size.width),
          h_(first.rig.size.height),
          fx_(fx),
          fy_(fy),
          cx_(cx),
          cy_(cy),
          previous_(w_, h_),
          current_(w_, h_)
    {
        previous_.upload(hostGrey(first.leftGray));
        current_.upload(hostGrey(second.leftGray));
        select(first, baseline);
    }

    uint32_t count() const { return n_; }

    // Mean squared residual of the points seen under the pose, and how many are seen.
    std::pair<double, uint32_t> meanSquaredResidual(const Pose& p) const
    {
        ElementArray<float> sqr(n_, 0.0f), mask(n_, 0.0f);
        return residuals(p, sqr, mask);
    }

    // One Gauss-Newton step from the identity with Student-t weights whose scale comes from the
    // lambda stage; returns the increment (tx, ty, tz, wx, wy, wz, gain, offset).
    Eigen::Matrix<double, 8, 1> step() const
    {
        ElementArray<float> sqr(n_, 0.0f), mask(n_, 0.0f), lambda(n_, 0.0f);
        computeTrackingResiduals(points_->get(), J_[6].get(), sqr.get(), mask.get(), current_.get(),
                                 w_, h_, current_.pitchBytes(), 1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0,
                                 1.0f, 0.0f, fx_, fy_, cx_, cy_, n_, elementGrid(n_),
                                 elementBlock());
        const auto [initial, seen] = meanSquaredResidual(Pose{});
        // The scale of the weights: the mean weighted squared residual under 1 / initial.
        computeTrackingLambda(sqr.get(), lambda.get(), n_, float(1.0 / initial), elementGrid(n_),
                              elementBlock());
        double scale = 0.0;
        for (const float l : lambda.values()) scale += l;
        scale /= seen;

        ElementArray<float> wsqr(n_, 0.0f), wr(n_, 0.0f), weight(n_, 0.0f);
        computeWeightedTrackingResiduals(
            points_->get(), J_[6].get(), wsqr.get(), wr.get(), mask.get(), weight.get(),
            current_.get(), w_, h_, current_.pitchBytes(), 1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1.0f,
            0.0f, fx_, fy_, cx_, cy_, float(1.0 / scale), n_, elementGrid(n_), elementBlock());

        std::deque<ElementArray<float>> a, b;
        for (int i = 0; i < 36; ++i) a.emplace_back(n_, 0.0f);
        for (int i = 0; i < 7; ++i) b.emplace_back(n_, 0.0f);
        // Row i's products in a[start(i) ..], columns i .. 7.
        auto A = [&](int i, int j) { return a[i * 8 - i * (i - 1) / 2 + (j - i)].get(); };
        auto J = [&](int c) { return J_[c].get(); };
        const float* wt = weight.get();
        const dim3 g = elementGrid(n_), k = elementBlock();
        computeNormalEquationsRow0(J(0), J(1), J(2), J(3), J(4), J(5), J(6), A(0, 0), A(0, 1),
                                   A(0, 2), A(0, 3), A(0, 4), A(0, 5), A(0, 6), A(0, 7), wt, n_, g,
                                   k);
        computeNormalEquationsRow1(J(1), J(2), J(3), J(4), J(5), J(6), A(1, 1), A(1, 2), A(1, 3),
                                   A(1, 4), A(1, 5), A(1, 6), A(1, 7), wt, n_, g, k);
        computeNormalEquationsRow2(J(2), J(3), J(4), J(5), J(6), A(2, 2), A(2, 3), A(2, 4), A(2, 5),
                                   A(2, 6), A(2, 7), wt, n_, g, k);
        computeNormalEquationsRow3(J(3), J(4), J(5), J(6), A(3, 3), A(3, 4), A(3, 5), A(3, 6),
                                   A(3, 7), wt, n_, g, k);
        computeNormalEquationsRow4(J(4), J(5), J(6), A(4, 4), A(4, 5), A(4, 6), A(4, 7), wt, n_, g,
                                   k);
        computeNormalEquationsRow5(J(5), J(6), A(5, 5), A(5, 6), A(5, 7), wt, n_, g, k);
        computeNormalEquationsRow6(J(6), A(6, 6), A(6, 7), wt, n_, g, k);
        computeNormalEquationsRhs(J(0), J(1), J(2), J(3), J(4), J(5), J(6), b[0].get(), b[1].get(),
                                  b[2].get(), b[3].get(), b[4].get(), b[5].get(), b[6].get(),
                                  wr.get(), n_, g, k);

        // The sums over the elements; a77 is the sum of the weights, b7 of the weighted
        // residuals (the offset column is 1).
        Eigen::Matrix<double, 8, 8> H = Eigen::Matrix<double, 8, 8>::Zero();
        Eigen::Matrix<double, 8, 1> rhs = Eigen::Matrix<double, 8, 1>::Zero();
        for (int i = 0; i < 7; ++i) {
            for (int j = i; j < 8; ++j) {
                double sum = 0.0;
                for (const float v : a[i * 8 - i * (i - 1) / 2 + (j - i)].values()) sum += v;
                H(i, j) = H(j, i) = sum;
            }
            for (const float v : b[i].values()) rhs(i) += v;
        }
        for (const float v : weight.values()) H(7, 7) += v;
        for (const float v : wr.values()) rhs(7) += v;
        return H.ldlt().solve(rhs);
    }

private:
    // The squared residuals and mask under the pose; their mean over the points seen.
    std::pair<double, uint32_t> residuals(const Pose& p, ElementArray<float>& sqr,
                                          ElementArray<float>& mask) const
    {
        float r[9];
        for (int i = 0; i < 9; ++i) r[i] = float(p.R[i]);
        computeTrackingResiduals(points_->get(), J_[6].get(), sqr.get(), mask.get(), current_.get(),
                                 w_, h_, current_.pitchBytes(), r[0], r[1], r[2], r[3], r[4], r[5],
                                 r[6], r[7], r[8], float(p.t[0]), float(p.t[1]), float(p.t[2]),
                                 float(p.gain), float(p.offset), fx_, fy_, cx_, cy_, n_,
                                 elementGrid(n_), elementBlock());
        double sum = 0.0;
        uint32_t seen = 0;
        const std::vector<float> s = sqr.values(), m = mask.values();
        for (uint32_t e = 0; e < n_; ++e) sum += s[e], seen += m[e] == 1.0f;
        return {sum / std::max(seen, 1u), seen};
    }

    // Strong-gradient pixels of the first frame with their disparity, compacted on the host
    // from the marks and the packed indices.
    void select(const RigPair& first, float baseline)
    {
        Map disparity(w_, h_);
        for (uint32_t y = 0; y < h_; ++y)
            for (uint32_t x = 0; x < w_; ++x) {
                const float Z = first.depthLeft.at<float>(y, x);
                disparity.at(x, y) = std::isfinite(Z) ? -fx_ * baseline / Z : kOccluded;
            }
        DevicePlane<float> d(w_, h_), sparse(w_, h_);
        d.upload(disparity);
        computeTrackingGradient(previous_.get(), norm_.get(), gx_.get(), gy_.get(), w_, h_,
                                previous_.pitchBytes(), elementPitch(norm_), elementPitch(gx_));
        refineDisparityWithGradient(norm_.get(), d.get(), sparse.get(), w_, h_, elementPitch(norm_),
                                    elementPitch(d), elementPitch(sparse));
        DevicePlane<uint32_t> marks(w_ * h_, 1);
        markValidPixels(sparse.get(), marks.get(), w_, h_, elementPitch(sparse));
        DevicePlane<float> indices(w_ * h_, 1);
        fillIndexArray(indices.get(), w_ * h_, w_);

        const HostImage<uint32_t> left = marks.download();
        const Map index = indices.download(), kept = sparse.download();
        std::vector<float2> entries;
        for (uint32_t i = 0; i < w_ * h_; ++i) {
            if (left.data[i] != 0u) continue;  // marked: left out by the selection
            entries.push_back(make_float2(index.data[i], kept.data[i]));
        }
        n_ = uint32_t(entries.size());
        compacted_ = std::make_unique<ElementArray<float2>>(entries);
        points_ = std::make_unique<ElementArray<float4>>(n_, float4{});
        for (int c = 0; c < 7; ++c) J_.emplace_back(n_, 0.0f);
        computeTrackingJacobians(compacted_->get(), points_->get(), previous_.get(), gx_.get(),
                                 gy_.get(), J_[0].get(), J_[1].get(), J_[2].get(), J_[3].get(),
                                 J_[4].get(), J_[5].get(), J_[6].get(), n_, previous_.pitchBytes(),
                                 elementPitch(gx_), elementPitch(gy_), 0, fx_, fy_, cx_, cy_,
                                 baseline, elementGrid(n_), elementBlock());
    }

    uint32_t w_, h_;
    float fx_, fy_, cx_, cy_;
    DevicePlane<uint8_t> previous_, current_;
    DevicePlane<float> norm_{w_, h_}, gx_{w_, h_}, gy_{w_, h_};
    uint32_t n_ = 0;
    std::unique_ptr<ElementArray<float2>> compacted_;
    std::unique_ptr<ElementArray<float4>> points_;
    std::deque<ElementArray<float>> J_;  // J6, the previous intensities, is the reference
};

TEST(TrackingStep, OneStepOnAMovingRigLowersTheResidual)
{
    CurrentContext context;
    const cv::Size size(128, 96);
    const double focal = 120.0, baseline = 0.1;
    const kq::fixtures::Rig rig = kq::fixtures::makeRig(size, focal, baseline, {0, 0, 0});
    kq::fixtures::RigScene scene = kq::fixtures::wallAndBoxesScene(rig, 3.0, 21);
    scene.minRectangle = 3.0;  // texture coarse enough for a gradient step of a pixel or two
    scene.maxRectangle = 16.0;
    scene.left.blurSigma = 1.2;  // and smooth enough for the linearisation
    RigMotion motion;
    const Matrix3 R = rotationOf(0.0, 0.006, -0.004);
    for (int i = 0; i < 9; ++i) motion.R.val[i] = R[i];
    motion.t = {0.02, -0.01, 0.03};
    const std::vector<RigPair> frames = kq::fixtures::renderRigSequence(rig, scene, {{}, motion});

    const TrackingProblem problem(frames[0], frames[1], float(focal), float(focal),
                                  float(rig.left.cx), float(rig.left.cy), float(baseline));
    ASSERT_GT(problem.count(), 300u);
    const double before = problem.meanSquaredResidual(Pose{}).first;
    const Eigen::Matrix<double, 8, 1> delta = problem.step();
    Pose updated;
    updated.R = rotationOf(delta(3), delta(4), delta(5));
    for (int i = 0; i < 3; ++i) updated.t[i] = delta(i);
    updated.gain = 1.0 + delta(6);
    updated.offset = delta(7);
    const auto [after, seenAfter] = problem.meanSquaredResidual(updated);
    Pose truth;
    truth.R = R;
    for (int i = 0; i < 3; ++i) truth.t[i] = motion.t[i];
    const double atTruth = problem.meanSquaredResidual(truth).first;
    RecordProperty("points", int(problem.count()));
    RecordProperty("residualBefore", std::to_string(before));
    RecordProperty("residualAfter", std::to_string(after));
    RecordProperty("residualAtTruth", std::to_string(atTruth));
    EXPECT_LT(atTruth, 0.5 * before);
    EXPECT_LT(after, 0.4 * before);
    EXPECT_GT(seenAfter, problem.count() * 9 / 10);
    // The step moves towards the true motion.
    const Eigen::Matrix<double, 6, 1> xi =
        (Eigen::Matrix<double, 6, 1>() << 0.02, -0.01, 0.03, 0.0, 0.006, -0.004).finished();
    EXPECT_LT((delta.head<6>() - xi).norm(), xi.norm());
}

}  // namespace
