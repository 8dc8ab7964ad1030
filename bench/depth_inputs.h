// The inputs of the depth engine's benchmarks: the Aloe pair at half size and a rendered
// 640 x 480 scene, each with the disparity range it is run with.
#pragma once

#include <string>
#include <vector>

#include "fixtures/aloe_pair.h"
#include "fixtures/stereo_scene.h"

struct DepthBenchInput {
    std::string name;
    kq::fixtures::StereoPair pair;
    int32_t minDisparity, maxDisparity;
};

// Loaded and rendered once.
inline std::vector<DepthBenchInput>& depthBenchInputs()
{
    namespace fx = kq::fixtures;
    static std::vector<DepthBenchInput> list = [] {
        std::vector<DepthBenchInput> v;
        v.push_back({"aloe_half", fx::loadAloePair(fx::AloeScale::Half), -128, 0});
        v.push_back({"rendered_640x480",
                     fx::renderStereoPair(fx::layeredBoxesScene({640, 480}, 56.0, 6.0, 31)), 0,
                     64});
        return v;
    }();
    return list;
}
