// Helpers of the Dragon and regression pipelines' tests: the test frames, descriptors of a frame
// from host memory (good and bad ones), whole-context buffer fills and downloads, and frames on a
// loaded pair (a regression frame from host images).
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Modules/Utils/colorConversion.h"
#include "fixtures/stereo_scene.h"
#include "flash_test_support.h"
#include "kq_depthcommon.h"
#include "kq_depthorvikmemory.h"
#include "kq_pipeline.h"

// The test frames are small: a Dragon frame costs several times a Flash frame on the CPU device.
constexpr uint32_t kDragonWidth = 32, kDragonHeight = 24;
constexpr int32_t kDragonMin = -7, kDragonMax = 4;

// Two rendered pairs of the test size: mixed-sign disparities with occlusion bands.
inline const kq::fixtures::StereoPair& pairA()
{
    static const kq::fixtures::StereoPair pair = kq::fixtures::renderStereoPair(
        kq::fixtures::layeredBoxesScene(cv::Size(kDragonWidth, kDragonHeight), 3.0, -6.0, 5));
    return pair;
}
inline const kq::fixtures::StereoPair& pairB()
{
    static const kq::fixtures::StereoPair pair = kq::fixtures::renderStereoPair(
        kq::fixtures::layeredBoxesScene(cv::Size(kDragonWidth, kDragonHeight), 2.5, -5.0, 9));
    return pair;
}

// Random colour texture whose right view is the left one moved right by `shift` pixels (the
// disparity of every visible pixel is `shift`); the uncovered columns are texture of their own.
inline kq::fixtures::StereoPair shiftedTexture(uint32_t width, uint32_t height, int shift,
                                               uint32_t seed)
{
    kq::fixtures::StereoPair pair;
    pair.leftBgra = cv::Mat(int(height), int(width), CV_8UC4);
    pair.rightBgra = cv::Mat(int(height), int(width), CV_8UC4);
    cv::RNG rng(seed);
    rng.fill(pair.leftBgra, cv::RNG::UNIFORM, 0, 256);
    rng.fill(pair.rightBgra, cv::RNG::UNIFORM, 0, 256);
    for (int y = 0; y < int(height); ++y)
        for (int x = 0; x < int(width); ++x)
            if (x - shift >= 0 && x - shift < int(width))
                pair.rightBgra.at<cv::Vec4b>(y, x) = pair.leftBgra.at<cv::Vec4b>(y, x - shift);
    return pair;
}

// A level-0 plane of the context (elementsPerPixel elements of T a pixel).
template <typename T>
HostImage<T> downloadPlane(const void* plane, uint32_t pitchBytes, uint32_t elementsPerPixel,
                           uint32_t width = kDragonWidth, uint32_t height = kDragonHeight)
{
    return ::download<T>(plane, pitchBytes, width * elementsPerPixel, height);
}

// Every device buffer of the context set to `byte`.
inline void fillDeviceBuffers(const StereoDispGpu& c, int byte)
{
    BufferExtent extents[kDeviceBufferCount];
    computeBufferExtents(c._width, c._height, c._minDisparity, c._maxDisparity, 512, extents);
    const struct {
        const void* plane;
        uint32_t pitch;
    } buffers[kDeviceBufferCount] = {
        {c.d_pPyrBuffer, c.leftImageLvlPitch[0]},
        {c.d_pImageCensusLeft, c._widthCensusPitchBytes},
        {c.d_pImageCensusRight, c._widthCensusPitchBytes},
        {c.d_pDsiAdCensus, c._squareWidthDsiPitchBytes},
        {c.d_pDsi, c._widthPitchFloatBytes},
        {c.d_pTemporalDsi, c._widthPitchFloatBytes},
        {c.d_pfPrevImageDisprity_0, c._widthPitchFloatBytes},
        {c.d_pTransposeDsi, c._dsiTransposePitchBytes},
        {c.d_pImageLeftRgba, c._widthRgbaPitchBytes},
        {c.d_pImageRightRgba, c._widthRgbaPitchBytes},
        {c.d_pImageLeftPrevRgba, c._widthRgbaPitchBytes},
        {c.d_pImageCbaArmRow, c._widthCbaArmRowPitchBytes},
        {c.d_pImageCbaArmCol, c._widthCbaArmColPitchBytes},
        {c.d_pImageCbaArmRow16, c._widthCbaArmRow16PitchBytes},
        {c.d_pImageCbaArmCol16, c._widthCbaArmCol16PitchBytes},
        {c.d_pxGradientLeftImage, c._widthPitchBytes},
        {c.d_pyGradientLeftImage, c._widthPitchBytes},
        {c.d_pxGradientRightImage, c._widthPitchBytes},
        {c.d_pyGradientRightImage, c._widthPitchBytes},
    };
    for (int i = 0; i < kDeviceBufferCount; ++i)
        ASSERT_EQ(cudaMemset2D(const_cast<void*>(buffers[i].plane), buffers[i].pitch, byte,
                               extents[i].widthBytes, extents[i].rows),
                  cudaSuccess)
            << "buffer " << i;
}

// The descriptor of a frame from host memory (the entry points' own).
inline FrameOutput hostFrame(const StereoDispGpu& c) { return hostFrameOutput(c); }

// Pipeline plane p_k of a frame from host memory.
inline float* hostPlane(const StereoDispGpu& c, uint32_t k)
{
    return pipelinePlane(c, hostFrame(c), k);
}

struct BadFrame {
    std::string name;
    FrameOutput frame;
};

// Descriptors that do not fit the context.
inline std::vector<BadFrame> badFrames(const StereoDispGpu& c)
{
    std::vector<BadFrame> bad;
    const auto add = [&](const char* name, auto change) {
        FrameOutput f = hostFrame(c);
        change(f);
        bad.push_back({name, f});
    };
    add("zero width", [](FrameOutput& f) { f._width = 0; });
    add("zero height", [](FrameOutput& f) { f._height = 0; });
    add("wider than the context", [](FrameOutput& f) { ++f._width; });
    add("taller than the context", [](FrameOutput& f) { ++f._height; });
    add("planes beyond the work planes", [](FrameOutput& f) { f._scratchIndex = 7; });
    return bad;
}

// The colour pair copied into the context and converted to grey level 0, as the entry points
// do (through the texture path for the Dragon pipeline's).
inline void loadPair(StereoDispGpu& c, const cv::Mat& left, const cv::Mat& right,
                     bool texture = false)
{
    const size_t row = size_t(c._width) * 4;
    EXPECT_EQ(cudaMemcpy2D(c.d_pImageLeftRgba, c._widthRgbaPitchBytes, left.data, left.step, row,
                           c._height, cudaMemcpyHostToDevice),
              cudaSuccess);
    EXPECT_EQ(cudaMemcpy2D(c.d_pImageRightRgba, c._widthRgbaPitchBytes, right.data, right.step, row,
                           c._height, cudaMemcpyHostToDevice),
              cudaSuccess);
    if (texture)
        convertColorToGrayTexture(c, 0, 0);
    else
        convertColorToGray(c, 0, 0);
}

// One frame of a pipeline on the pair already loaded, with hostFrame() as descriptor and the
// reference view as given, then the disparity and score planes downloaded (the score plane first
// filled with `sentinel`).
inline FlashResult runLoadedFrame(StereoDispGpu& c, PipelineFunction pipeline, ComputeParam q,
                                  bool leftReference = true, float sentinel = -12345.0f)
{
    FrameOutput f = hostFrame(c);
    f._leftReference = leftReference;
    upload(HostImage<float>(c._width, c._height, sentinel), f.d_pScore, f._scorePitchBytes);
    FlashResult r;
    r.status = pipeline(&c, &q, &f);
    r.disparity = toMat(
        ::download<float>(f.d_pOutputDisparity, f._outputDisparityPitchBytes, c._width, c._height));
    r.score = toMat(::download<float>(f.d_pScore, f._scorePitchBytes, c._width, c._height));
    return r;
}

// One regression frame: the colour pair loaded, the pipeline run on hostFrame().
inline FlashResult runRegression(StereoDispGpu& c, ComputeParam q, const cv::Mat& left,
                                 const cv::Mat& right, float sentinel = -12345.0f,
                                 bool leftReference = true)
{
    loadPair(c, left, right);
    return runLoadedFrame(c, computeRegressionDisparity, q, leftReference, sentinel);
}
