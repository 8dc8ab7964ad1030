// Accuracy of the Dragon and regression pipelines on the rendered scenes with ground truth that
// the Flash tests use: bad-2 over the visible pixels (unestimated pixels counting as bad).
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "fixtures/disparity_metrics.h"
#include "fixtures/stereo_scene.h"
#include "pipeline_test_support.h"

// One scene, the disparity range the pipelines get for it, and the largest bad-2 fraction each
// pipeline may reach on it.
struct PipelineAccuracyCase {
    std::string name;
    // Kept as a factory, so listing the cases renders nothing; the scene is rendered only inside
    // checkPipelineAccuracy.
    std::function<kq::fixtures::Scene()> scene;
    // The range handed to the depth context. It must contain every disparity of the rendered pair,
    // which the check asserts before any pipeline runs.
    int32_t minDisparity, maxDisparity;
    double maxBad2Dragon;      // Dragon preset (no occlusion marks)
    double maxBad2Regression;  // Flash preset, marked pixels counting as unestimated
};

// Lets gtest name a case by its name alone when it prints a parameter.
inline std::ostream& operator<<(std::ostream& os, const PipelineAccuracyCase& c)
{
    return os << c.name;
}

// An empty fixture; the test files instantiate it over pipelineAccuracyCases.
class PipelineAccuracy : public ::testing::TestWithParam<PipelineAccuracyCase> {};

inline void checkPipelineAccuracy(const PipelineAccuracyCase& c)
{
    namespace fx = kq::fixtures;
    const fx::StereoPair pair = fx::renderStereoPair(c.scene());
    // These asserts stop on a scene whose disparities leave the range, so a failure here points at
    // the case table, not at the pipelines.
    ASSERT_GE(pair.minDisparity, c.minDisparity);
    ASSERT_LE(pair.maxDisparity, c.maxDisparity);
    CurrentContext cuda;
    DepthContext depth(uint32_t(pair.leftBgra.cols), uint32_t(pair.leftBgra.rows), c.minDisparity,
                       c.maxDisparity);
    // A nonzero status means the context was refused; the test stops before its handle is used.
    ASSERT_EQ(depth.status(), 0u);
    auto& ctx = *static_cast<StereoDispGpu*>(depth.handle());
    // Only pixels not occluded in the left view are scored.
    const cv::Mat visible = pair.occludedLeft == 0;
    // Checks a frame's status, decodes its output into disparities and an estimated mask, and
    // scores it against the ground truth on the visible pixels.
    const auto measure = [&](const FlashResult& r) {
        EXPECT_EQ(r.status, 0);
        const fx::EngineDisparity out = fx::decodeEngineDisparity(r.disparity);
        return fx::compareDisparity(out.disparity, pair.disparityLeft, visible, out.estimated);
    };
    // Both pipelines run on the same context, Dragon first.
    const fx::DisparityMetrics dragon = measure(
        runFromHost(processDragonFromHost, ctx, dragonParam(), pair.leftBgra, pair.rightBgra));
    const fx::DisparityMetrics regression =
        measure(runRegression(ctx, flashParam(), pair.leftBgra, pair.rightBgra));
    // The metrics are printed before the bounds are checked, so a failing case still reports its
    // figures.
    for (const auto& [name, m] : {std::pair{"Dragon", dragon}, std::pair{"regression", regression}})
        std::printf("%s %s: bad-1 %.4f bad-2 %.4f density %.4f mae %.3f\n", c.name.c_str(), name,
                    m.bad1All, m.bad2All, m.density, m.meanAbsError);
    EXPECT_LE(dragon.bad2All, c.maxBad2Dragon);
    EXPECT_LE(regression.bad2All, c.maxBad2Regression);
}

// The scenes and ranges of the Flash accuracy tests. The bounds are the first measurement (the
// comment's figures, Dragon then regression) with a margin.
inline std::vector<PipelineAccuracyCase> pipelineAccuracyCases()
{
    namespace fx = kq::fixtures;
    // Each range leaves a margin around the scene, e.g. FrontoParallel160 renders at -9 and gets
    // -13 .. 0.
    return {
        // 0.0008, 0.0033.
        {"FrontoParallel160",
         [] {
             return fx::frontoParallelScene({160, 120}, -9.0, 11);
         },
         -13, 0, 0.01, 0.015},
        // 0.0000, 0.0081.
        {"SlantedPlane160",
         [] {
             return fx::slantedPlaneScene({160, 120}, -10.0, 0.03, 0.02, 12);
         },
         -19, -1, 0.01, 0.025},
        // 0.0363, 0.0766.
        {"LayeredBoxes160",
         [] {
             return fx::layeredBoxesScene({160, 120}, -5.0, -17.0, 13);
         },
         -19, -3, 0.06, 0.11},
        // 0.0432, 0.0657.
        {"LayeredBoxesPositive160",
         [] {
             // A range of positive disparities only.
             return fx::layeredBoxesScene({160, 120}, 15.0, 3.0, 13);
         },
         1, 17, 0.07, 0.10},
        // 0.0377, 0.0578.
        {"LayeredBoxesMixedSign160",
         [] {
             // A range that crosses zero.
             return fx::layeredBoxesScene({160, 120}, 3.0, -9.0, 13);
         },
         -11, 5, 0.06, 0.09},
        // 0.0258, 0.0383.
        {"LayeredBoxes320",
         [] {
             // The same layout at twice the size, with a wider range.
             return fx::layeredBoxesScene({320, 240}, -5.0, -21.0, 14);
         },
         -27, -1, 0.045, 0.06},
    };
}

// Picks cases by exact name; an unknown name gives an empty vector.
inline std::vector<PipelineAccuracyCase> pipelineAccuracyCases(const std::string& name)
{
    std::vector<PipelineAccuracyCase> picked;
    for (auto& c : pipelineAccuracyCases())
        if (c.name == name) picked.push_back(c);
    return picked;
}
