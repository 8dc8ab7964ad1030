// Stage wrappers that take their scratch from the context (work planes, square planes, census
// buffers) leave a map larger than those planes as it is, instead of writing past them.
#include <gtest/gtest.h>

#include <functional>

#include "Modules/Correlation/correlation.h"
#include "Modules/Filter/smallFilters.h"
#include "Modules/Occlusion/occlusion.h"
#include "Modules/Utils/boxSum.h"
#include "depth_test_support.h"
#include "kq_depthcommon.h"
#include "stage_test_support.h"

namespace {

// The maps of one call: a disparity map, an occlusion map and a small cost volume, all of
// width x height, and the context whose planes may be too small for them.
struct Maps {
    uint32_t width, height;
    DevicePlane<float> disparity, occlusion, volume;
    Maps(uint32_t w, uint32_t h)
        : width(w), height(h), disparity(w, h), occlusion(w, h), volume(w, 2 * h)
    {
    }
    uint32_t pitch() const { return elementPitch(disparity); }
};

struct Stage {
    const char* name;
    std::function<void(const StereoDispGpu&, Maps&)> run;
};

const Stage kStages[] = {
    {"fillOcclusions",
     [](const StereoDispGpu& c, Maps& m) {
         fillOcclusions(c, m.disparity.get(), m.occlusion.get(), m.width, m.height, m.pitch(),
                        elementPitch(m.occlusion));
     }},
    {"applyWarpingConstraint",
     [](const StereoDispGpu& c, Maps& m) {
         applyWarpingConstraint(c, m.disparity.get(), m.occlusion.get(), m.width, m.height,
                                m.pitch(), elementPitch(m.occlusion), 1.9f, true);
     }},
    {"filterSpeckles",
     [](const StereoDispGpu& c, Maps& m) {
         filterSpeckles(c, m.disparity.get(), m.occlusion.get(), m.width, m.height, m.pitch(),
                        elementPitch(m.occlusion), 5.0f);
     }},
    {"boxSumInPlace",
     [](const StereoDispGpu& c, Maps& m) {
         boxSumInPlace(c, m.disparity.get(), m.width, m.height, 1, m.pitch());
     }},
    {"computeFlashScore",
     [](const StereoDispGpu& c, Maps& m) {
         DevicePlane<uint8_t> left(m.width, m.height), right(m.width, m.height);
         left.upload(randomImage<uint8_t>(m.width, m.height, 3, 0, 255));
         right.upload(randomImage<uint8_t>(m.width, m.height, 4, 0, 255));
         computeFlashScore(c, left.get(), right.get(), nullptr, nullptr, m.volume.get(), m.width,
                           m.height, left.pitchBytes(), right.pitchBytes(), 0, 0,
                           m.volume.pitchBytes(), m.volume.pitchBytes() * m.height, 0, 1);
     }},
};

class ScratchBounds : public ::testing::TestWithParam<Stage> {
protected:
    CurrentContext context_;
};

// A context of 12 x 6 and maps of 150 x 90: every scratch plane is far too small. The maps come
// back untouched (and nothing is written outside the context's buffers, which the asan build
// checks).
TEST_P(ScratchBounds, LargerMapsAreLeftAsTheyAre)
{
    DepthContext depth(12, 6);
    ASSERT_EQ(depth.status(), 0u);
    for (const auto& [w, h] : {std::pair{150u, 90u}, std::pair{12u, 90u}, std::pair{150u, 6u}}) {
        SCOPED_TRACE(::testing::Message() << w << "x" << h);
        Maps m(w, h);
        const Map d = randomIntegers(w, h, 1, 0, 3);
        const Map occ = randomOcclusion(w, h, 2, 0.5);
        const Map volume(w, 2 * h, 0.5f);
        m.disparity.upload(d);
        m.occlusion.upload(occ);
        m.volume.upload(volume);
        GetParam().run(depth.ctx(), m);
        EXPECT_EQ(m.disparity.download().data, d.data);
        EXPECT_EQ(m.occlusion.download().data, occ.data);
        EXPECT_EQ(m.volume.download().data, volume.data);
    }
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
}

INSTANTIATE_TEST_SUITE_P(Stages, ScratchBounds, ::testing::ValuesIn(kStages),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
