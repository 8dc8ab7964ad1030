// Helpers of the pipelines' tests: one frame from host or from device memory on a rendered or
// loaded pair, with the outputs as OpenCV maps.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "depth_test_support.h"
#include "fennick.h"
#include "fixtures/stereo_scene.h"
#include "gpu/cpu_device_control.h"

// The outputs of one frame; status is the entry point's result.
struct FlashResult {
    int status = -1;
    cv::Mat disparity;  // CV_32F, the engine's raw output
    cv::Mat score;      // CV_32F
};

// The Flash preset with occlusion detection and score download as given.
inline ComputeParam flashParam(bool occlusionDetection = true, bool scoreDownload = true)
{
    ComputeParam p{};
    setComputeParamDefaultsFlash(&p, false);
    p._activOcclusionDetection = occlusionDetection;
    p._activScoreDownload = scoreDownload;
    return p;
}

// Sets the image pointers and pitches of p to the two BGRA images.
inline void setImages(ComputeParam& p, const cv::Mat& left, const cv::Mat& right)
{
    p.h_pLeftImage = const_cast<uint8_t*>(left.ptr<uint8_t>());
    p._leftImagePitchBytes = static_cast<uint32_t>(left.step);
    p.h_pRightImage = const_cast<uint8_t*>(right.ptr<uint8_t>());
    p._rightImagePitchBytes = static_cast<uint32_t>(right.step);
}

// The Dragon preset on a cleared struct, with occlusion detection and score download as given.
inline ComputeParam dragonParam(bool occlusionDetection = false, bool scoreDownload = true)
{
    ComputeParam p{};
    setComputeParamDefaultsDragon(&p, false);
    p._activOcclusionDetection = occlusionDetection;
    p._activScoreDownload = scoreDownload;
    return p;
}

// An entry point of a pipeline (processFlashFromHost, processDragonOnDevice, ...).
using EntryPoint = int (*)(StereoDispGpu*, ComputeParam*);

// One frame through a host-memory entry point; the output maps start filled with `sentinel`.
inline FlashResult runFromHost(EntryPoint entry, StereoDispGpu& ctx, ComputeParam p,
                               const cv::Mat& left, const cv::Mat& right,
                               float sentinel = -12345.0f)
{
    FlashResult r;
    r.disparity = cv::Mat(left.size(), CV_32F, cv::Scalar(sentinel));
    r.score = cv::Mat(left.size(), CV_32F, cv::Scalar(sentinel));
    setImages(p, left, right);
    p.h_pOutputDisparity = r.disparity.ptr<float>();
    p._outputDisparityPitchBytes = static_cast<uint32_t>(r.disparity.step);
    p.h_pScore = r.score.ptr<float>();
    p._scorePitchBytes = static_cast<uint32_t>(r.score.step);
    r.status = entry(&ctx, &p);
    return r;
}

// One frame through processFlashFromHost.
inline FlashResult runFlashFromHost(StereoDispGpu& ctx, ComputeParam p, const cv::Mat& left,
                                    const cv::Mat& right, float sentinel = -12345.0f)
{
    return runFromHost(processFlashFromHost, ctx, p, left, right, sentinel);
}

inline cv::Mat toMat(const HostImage<float>& img)
{
    cv::Mat m(int(img.height), int(img.width), CV_32F);
    std::memcpy(m.data, img.data.data(), img.data.size() * sizeof(float));
    return m;
}

inline HostImage<uint8_t> packedBytes(const cv::Mat& bgra)
{
    HostImage<uint8_t> img(uint32_t(bgra.cols * 4), uint32_t(bgra.rows));
    for (int y = 0; y < bgra.rows; ++y)
        std::memcpy(&img.at(0, uint32_t(y)), bgra.ptr(y), size_t(bgra.cols) * 4);
    return img;
}

// The same frame with images and outputs in device memory, through a device-memory entry point
// or a guarded call (whose status is then 0, 1 or 8).
inline FlashResult runOnDevice(EntryPoint entry, uint32_t (*guarded)(void*, ComputeParam*),
                               StereoDispGpu& ctx, ComputeParam p, const cv::Mat& left,
                               const cv::Mat& right, float sentinel = -12345.0f)
{
    const uint32_t w = uint32_t(left.cols), h = uint32_t(left.rows);
    DevicePlane<uint8_t> dLeft(w * 4, h), dRight(w * 4, h);
    DevicePlane<float> dDisparity(w, h), dScore(w, h);
    dLeft.upload(packedBytes(left));
    dRight.upload(packedBytes(right));
    dDisparity.upload(HostImage<float>(w, h, sentinel));
    dScore.upload(HostImage<float>(w, h, sentinel));
    p.h_pLeftImage = dLeft.get();
    p._leftImagePitchBytes = dLeft.pitchBytes();
    p.h_pRightImage = dRight.get();
    p._rightImagePitchBytes = dRight.pitchBytes();
    p.h_pOutputDisparity = dDisparity.get();
    p._outputDisparityPitchBytes = dDisparity.pitchBytes();
    p.h_pScore = dScore.get();
    p._scorePitchBytes = dScore.pitchBytes();
    FlashResult r;
    r.status = guarded ? int(guarded(&ctx, &p)) : entry(&ctx, &p);
    r.disparity = toMat(dDisparity.download());
    r.score = toMat(dScore.download());
    return r;
}

// Through processFlashOnDevice or, when guarded, runFlashPipeline.
inline FlashResult runFlashOnDevice(StereoDispGpu& ctx, ComputeParam p, const cv::Mat& left,
                                    const cv::Mat& right, bool guarded = false,
                                    float sentinel = -12345.0f)
{
    return runOnDevice(processFlashOnDevice, guarded ? runFlashPipeline : nullptr, ctx, p, left,
                       right, sentinel);
}

// True when the two maps hold the same bits at every pixel.
inline bool sameBits(const cv::Mat& a, const cv::Mat& b)
{
    return a.size() == b.size() && a.type() == b.type() &&
           std::memcmp(a.data, b.data, a.total() * a.elemSize()) == 0;
}

inline bool sameBits(const HostImage<float>& a, const cv::Mat& b)
{
    return a.data.size() == b.total() && b.type() == CV_32F &&
           std::memcmp(a.data.data(), b.data, a.data.size() * sizeof(float)) == 0;
}

// Checked mode off for the scope: for frames whose values matter and whose kernels other frames
// of the test already run checked.
struct UncheckedScope {
    UncheckedScope() { kqgpu::control::setChecked(false); }
    ~UncheckedScope() { kqgpu::control::setChecked(true); }
    UncheckedScope(const UncheckedScope&) = delete;
    UncheckedScope& operator=(const UncheckedScope&) = delete;
};

// f() with checked mode off.
template <class F>
auto unchecked(F&& f)
{
    const UncheckedScope scope;
    return f();
}

// Two unrelated images of random 8 x 8 colour blocks: a coarse level's disparity is noise, so
// that its cross check, row fill and hypotheses have work to do.
inline kq::fixtures::StereoPair unrelatedBlocksPair(uint32_t width, uint32_t height)
{
    cv::RNG rng(14);
    const auto blocks = [&] {
        cv::Mat small(int(height / 8), int(width / 8), CV_8UC3), big, bgra;
        rng.fill(small, cv::RNG::UNIFORM, 0, 256);
        cv::resize(small, big, cv::Size(int(width), int(height)), 0, 0, cv::INTER_NEAREST);
        cv::cvtColor(big, bgra, cv::COLOR_BGR2BGRA);
        return bgra;
    };
    kq::fixtures::StereoPair pair;
    pair.leftBgra = blocks();
    pair.rightBgra = blocks();
    return pair;
}
