// Helpers of the calibration interface's tests: factory parameters, uniform images and a
// window on the object's internals (its device tables and gains).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <opencv2/core.hpp>
#include <vector>

#include "KQCalibration.h"
#include "gpu/runtime.h"

namespace kq::calib {

struct KQCalibrationTestAccess {
    // Steps of the single rectification after an estimate whose mean error is `error`.
    static bool finishSingle(KQCalibration& c, cv::Mat left, cv::Mat right, double error,
                             bool apply)
    {
        return c.finishSingleRectification(left, right, error, apply);
    }
    static void setGains(KQCalibration& c, double g0, double g1, double g2)
    {
        c.gains_[0] = g0;
        c.gains_[1] = g1;
        c.gains_[2] = g2;
    }
    static void compose(cv::Mat& x, cv::Mat& y, const cv::Mat& mapX, const cv::Mat& mapY)
    {
        KQCalibration::composeTables(x, y, mapX, mapY);
    }
    // One device table (0 left x, 1 left y, 2 right x, 3 right y) as a host matrix.
    static cv::Mat table(const KQCalibration& c, int which)
    {
        const float* tables[4] = {c.leftX_, c.leftY_, c.rightX_, c.rightY_};
        cv::Mat host(c.height_, c.width_, CV_32FC1);
        EXPECT_EQ(cudaMemcpy2D(host.data, host.step, tables[which], c.tablePitch_,
                               c.width_ * sizeof(float), c.height_, cudaMemcpyDeviceToHost),
                  cudaSuccess);
        return host;
    }
};

}  // namespace kq::calib

namespace kqtest {

// The factory calibration of an unrotated rig: both principal points at the image centre.
inline kq::calib::StereoParameters factoryParameters(int width, int height, float focal = 500.0f,
                                                     float baseline = 0.12f, double k1 = -0.05)
{
    kq::calib::StereoParameters p{};
    p.baseline = baseline;
    p.rotationY = 0.0f;
    for (kq::calib::CameraParameters* c : {&p.left, &p.right}) {
        c->fx = c->fy = focal;
        c->cx = (width - 1) * 0.5f;
        c->cy = (height - 1) * 0.5f;
        c->distortion[0] = k1;
    }
    return p;
}

// The largest difference between a table and the identity (x or y coordinate).
inline double distanceFromIdentity(const cv::Mat& table, bool isX)
{
    double worst = 0.0;
    for (int y = 0; y < table.rows; ++y)
        for (int x = 0; x < table.cols; ++x)
            worst = std::max(worst, std::abs(double(table.at<float>(y, x)) - (isX ? x : y)));
    return worst;
}

}  // namespace kqtest
