// The detector, the descriptor and the matcher together on rendered stereo pairs whose true
// displacement is known.
#include <gtest/gtest.h>

#include <cmath>
#include <opencv2/core.hpp>

#include "DetecteurFastHarris.h"
#include "FastSurf.h"
#include "MUtils.h"
#include "Matcher.h"
#include "fixtures/stereo_scene.h"

namespace {

// Corners of one view with their upright descriptors.
struct View {
    View(const cv::Mat& grey, bool buckets)
        : pixels(grey.clone()), det(grey.cols, grey.rows, 1000, nullptr)
    {
        // The detector is set up fully (descriptor, output list, image, point cap, buckets) before
        // the first update, and the updates run mode 1 then mode 2 into the same list.
        MSetWithMmxSseUse(0);
        det.setAlgoDescripteur(new FastSurf);
        det.setListePointsInteret(&points);
        // The View keeps its own clone of the pixels, so the buffer given to the detector lives as
        // long as the detector.
        det.setImage(pixels.data, pixels.cols, pixels.rows);
        det.nbPointsMax = 640;
        det.buckets = buckets;
        det.setMode(1);
        det.update();
        det.setMode(2);
        det.update();
    }
    cv::Mat pixels;
    DetecteurFastHarris det;
    ListePointsInteret points{true};
};

// accepted is what apparier returns, which can exceed couples once a list-2 point is given to one
// point only; consistent counts couples that agree with the ground truth.
struct Outcome {
    int accepted = 0;
    int couples = 0;
    int consistent = 0;
};

// Matches the left view against the right one and counts the couples whose displacement is
// the true disparity of the left point within a pixel, on the same row within a pixel.
Outcome matchPair(const kq::fixtures::Scene& scene, bool median)
{
    const kq::fixtures::StereoPair pair = kq::fixtures::renderStereoPair(scene);
    View left(pair.leftGray, true), right(pair.rightGray, true);
    ListeCouplesPoints couples;
    Matcher m;
    // The window is strict: at level 0 a candidate must lie less than 48 columns and 4 rows away,
    // which leaves room for shifts of -17 and -30.
    m.setParameters(48, 4, 1.4f, 4, true, true);
    m.setListesPoints(&left.points, &right.points);
    m.setCouplePointsInteret(&couples);
    m.setLevel(0);
    Outcome o;
    o.accepted = m.apparier();
    // The filter runs before the count, so couples and consistent count only the couples that
    // survive it.
    if (median) m.filterMatchsMedian(pair.leftGray.cols, pair.leftGray.rows);
    o.couples = couples.getNbCouples();
    for (int k = 0; k < o.couples; ++k) {
        short x1, y1, x2, y2;
        couples.GetCoords(k, x1, y1, x2, y2);
        // cv::Mat::at takes the row first, so this reads the disparity at (x1, y1).
        const double disparity = pair.disparityLeft.at<float>(y1, x1);
        // With x1 = 100 and disparity -17, x2 = 83 gives 0 and x2 = 81 gives 2, which is rejected.
        if (std::abs(x2 - x1 - disparity) <= 1.0 && std::abs(y2 - y1) <= 1) ++o.consistent;
    }
    return o;
}

TEST(MatchingPair, RenderedViewsOfATexturedPlaneMatchWithTheKnownShift)
{
    const double d = -17.0;
    kq::fixtures::Scene scene = kq::fixtures::frontoParallelScene({320, 240}, d, 7);
    scene.right.noiseSigma = 1.5;
    scene.right.gain = {1.05, 1.05, 1.05};
    const Outcome raw = matchPair(scene, false);
    EXPECT_GT(raw.couples, 120);
    EXPECT_GT(raw.consistent, 0.9 * raw.couples) << raw.consistent << " of " << raw.couples;

    const Outcome filtered = matchPair(scene, true);
    EXPECT_GT(filtered.couples, 100);
    EXPECT_GT(filtered.consistent, 0.97 * filtered.couples)
        << filtered.consistent << " of " << filtered.couples;
}

TEST(MatchingPair, LayeredSceneWithOcclusionsMatchesItsGroundTruth)
{
    kq::fixtures::Scene scene = kq::fixtures::layeredBoxesScene({320, 240}, -8.0, -30.0, 3);
    scene.right.noiseSigma = 1.0;
    const Outcome raw = matchPair(scene, false);
    const Outcome filtered = matchPair(scene, true);
    EXPECT_GT(raw.couples, 100);
    EXPECT_GT(raw.consistent, 0.85 * raw.couples) << raw.consistent << " of " << raw.couples;
    EXPECT_GT(filtered.consistent, 0.95 * filtered.couples)
        << filtered.consistent << " of " << filtered.couples;
}

}  // namespace
