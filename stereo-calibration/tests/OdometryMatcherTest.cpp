// The odometry matcher: tracking of a rendered texture translated by a known shift, its two
// filters on couples built for them, and the defined results on sizes and frames it cannot
// track.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <opencv2/core.hpp>
#include <random>
#include <utility>
#include <vector>

#include "CoupleTestSupport.h"
#include "DetecteurFastHarris.h"
#include "FastSurf.h"
#include "ListePointsInteret.h"
#include "MUtils.h"
#include "OdometryMatcher.h"
#include "SplitCout.h"
#include "fixtures/stereo_scene.h"

namespace {

constexpr int kW = 320, kH = 240;

// Frames of one texture seen through a translating camera. The texture is rendered once at 4
// samples per pixel (one sample per pixel of a 4x larger image) and every frame is the box
// average of 4 x 4 samples at an offset, so that shifts in quarters of a pixel are exact: the
// renderer's own supersampling 4. Then blur 0.7 and noise 1 per frame.
class TranslatedTexture {
public:
    static constexpr int kS = 4;
    static constexpr int kMargin = 32;  // samples around the frame at shift 0

    explicit TranslatedTexture(std::uint64_t seed)
    {
        kq::fixtures::Scene scene = kq::fixtures::frontoParallelScene(
            {kW * kS + 2 * kMargin, kH * kS + 2 * kMargin}, 0.0, seed);
        scene.supersampling = 1;
        scene.minRectangle = 1.0 * kS;
        scene.maxRectangle = 12.0 * kS;
        samples_ = kq::fixtures::renderStereoPair(scene).leftBgra;
    }

    // The frame whose content has moved by (sx, sy) pixels (multiples of 1/4, |s| <= 8), BGRA.
    cv::Mat frame(double sx, double sy, std::uint64_t noiseSeed) const
    {
        const int ox = kMargin - static_cast<int>(std::lround(sx * kS));
        const int oy = kMargin - static_cast<int>(std::lround(sy * kS));
        cv::Mat out(kH, kW, CV_8UC4);
        for (int y = 0; y < kH; ++y)
            for (int x = 0; x < kW; ++x) {
                int sum[3] = {0, 0, 0};
                for (int j = 0; j < kS; ++j)
                    for (int i = 0; i < kS; ++i) {
                        const cv::Vec4b& p =
                            samples_.at<cv::Vec4b>(oy + kS * y + j, ox + kS * x + i);
                        for (int c = 0; c < 3; ++c) sum[c] += p[c];
                    }
                const int n = kS * kS;
                out.at<cv::Vec4b>(y, x) = cv::Vec4b((sum[0] + n / 2) / n, (sum[1] + n / 2) / n,
                                                    (sum[2] + n / 2) / n, 255);
            }
        kq::fixtures::Degradation d;
        d.blurSigma = 0.7;
        d.noiseSigma = 1.0;
        kq::fixtures::degrade(out, d, noiseSeed);
        return out;
    }

private:
    cv::Mat samples_;
};

const TranslatedTexture& texture()
{
    static const TranslatedTexture t(17);
    return t;
}

using kqtest::selectedCouple;

TEST(OdometryMatcher, TracksATranslatedTextureToATenthOfAPixel)
{
    const double sx = 3.5, sy = -2.25;
    OdometryMatcher m(kW, kH);
    m.setBytesPerPixel(4);
    const cv::Mat a = texture().frame(0, 0, 1), b = texture().frame(sx, sy, 2);
    ASSERT_TRUE(m.addImage(a.data, 4000));
    // The first image has nothing to track from.
    EXPECT_EQ(m.Tracker(nullptr), 0);
    EXPECT_TRUE(m.getCouples().empty());
    ASSERT_GT(m.getCurrentList().lstPreciseKeyPoint.size(), 300u);

    ASSERT_TRUE(m.addImage(b.data, 4000));
    const int result = m.Tracker(nullptr);
    unsigned n = 0;
    const CalibCouple* c = m.getMatchedPoints(n);
    ASSERT_GT(n, 200u);
    // The fundamental filter ran: the result is its inlier count, every one exported.
    EXPECT_EQ(static_cast<unsigned>(result), n);
    int close = 0;
    for (unsigned k = 0; k < n; ++k) {
        EXPECT_TRUE(c[k].valid && c[k].selected);
        EXPECT_EQ(c[k].level, 1);
        EXPECT_EQ(c[k].xRu, c[k].xR);
        EXPECT_EQ(c[k].yLu, c[k].yL);
        if (std::hypot(c[k].xR - c[k].xL - sx, c[k].yR - c[k].yL - sy) <= 0.1) ++close;
    }
    EXPECT_GE(close, 0.9 * n) << close << " of " << n;
    // Over every track, before the filters too.
    int closeTracks = 0;
    for (const CalibCouple& t : m.getCouples())
        if (std::hypot(t.xR - t.xL - sx, t.yR - t.yL - sy) <= 0.1) ++closeTracks;
    EXPECT_GE(closeTracks, 0.9 * m.getCouples().size());
    EXPECT_EQ(m.getTrackedList().lstPreciseKeyPoint.size(), m.getCouples().size());
    // The kept matrix (column-major) puts every inlier within 2 pixels of its epipolar line.
    const double* F = m.getFundamentalMatrix();
    for (unsigned k = 0; k < n; ++k) {
        const double l0 = F[0] * c[k].xL + F[3] * c[k].yL + F[6];
        const double l1 = F[1] * c[k].xL + F[4] * c[k].yL + F[7];
        const double l2 = F[2] * c[k].xL + F[5] * c[k].yL + F[8];
        EXPECT_LT(std::fabs(l0 * c[k].xR + l1 * c[k].yR + l2) / std::hypot(l0, l1), 2.0);
    }
}

TEST(OdometryMatcher, WithoutFiltersKeepsEveryTrackInsideTheMask)
{
    OdometryMatcher m(kW, kH);
    m.setBytesPerPixel(4);
    m.setMedianFilter(false);
    m.setFundamentalFilter(false);
    const cv::Mat a = texture().frame(0, 0, 3), b = texture().frame(1.25, 0.5, 4);
    ASSERT_TRUE(m.addImage(a.data, 800));
    ASSERT_TRUE(m.addImage(b.data, 800));
    std::vector<unsigned char> mask(kW * kH, 1);
    for (int y = 0; y < kH; ++y) std::fill_n(&mask[y * kW], kW / 2, 0);
    const int kept = m.Tracker(mask.data());
    const auto& couples = m.getCouples();
    EXPECT_EQ(kept, static_cast<int>(couples.size()));
    EXPECT_GT(kept, 100);
    const std::size_t points = m.getPreviousList().lstPreciseKeyPoint.size();
    EXPECT_LT(couples.size(), points);
    for (const CalibCouple& c : couples) {
        EXPECT_GE(c.xR, kW / 2);
        EXPECT_TRUE(c.valid && c.selected);
        // The index map marks the track at its truncated end.
        const int i =
            static_cast<int>(m.getIndexMap()[static_cast<int>(c.xR) + kW * static_cast<int>(c.yR)]);
        const PreciseKeyPoint& p = m.getPreviousList().lstPreciseKeyPoint[i];
        EXPECT_FLOAT_EQ(static_cast<float>(p.x), static_cast<float>(c.xL));
    }
    // Without a mask, more tracks are kept.
    EXPECT_GT(m.Tracker(nullptr), kept);
}

TEST(OdometryMatcher, FundamentalFilterRejectsPlantedOutliers)
{
    // Points at several depths seen from two camera positions (rotation and translation), and
    // every tenth couple moved 12 pixels off its epipolar line.
    const cv::Matx33d K(400, 0, 160, 0, 400, 120, 0, 0, 1);
    const cv::Matx33d R =
        cv::Matx33d(1, 0, 0, 0, std::cos(0.03), -std::sin(0.03), 0, std::sin(0.03),
                    std::cos(0.03)) *
        cv::Matx33d(std::cos(0.05), 0, std::sin(0.05), 0, 1, 0, -std::sin(0.05), 0, std::cos(0.05));
    const cv::Vec3d T(0.2, 0.05, 0.1);
    const cv::Matx33d Tx(0, -T[2], T[1], T[2], 0, -T[0], -T[1], T[0], 0);
    const cv::Matx33d F = K.inv().t() * Tx * R * K.inv();
    std::mt19937 rng(5);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    std::vector<CalibCouple> couples;
    std::vector<bool> planted;
    while (couples.size() < 300) {
        const double z = 2.0 + 3.0 * (u(rng) + 1.0);
        const cv::Vec3d X(z * 0.35 * u(rng), z * 0.27 * u(rng), z);
        const cv::Vec3d pl = K * X, pr = K * (R * X + T);
        cv::Point2d l(pl[0] / pl[2], pl[1] / pl[2]), r(pr[0] / pr[2], pr[1] / pr[2]);
        const bool outlier = couples.size() % 10 == 3;
        if (outlier) {
            const cv::Vec3d line = F * cv::Vec3d(l.x, l.y, 1.0);
            const double norm = std::hypot(line[0], line[1]);
            r += cv::Point2d(line[0] / norm, line[1] / norm) * 12.0;
        }
        couples.push_back(selectedCouple(l.x, l.y, r.x, r.y));
        planted.push_back(outlier);
    }
    // A couple that is not selected takes no part.
    couples[0].selected = false;

    OdometryMatcher m(kW, kH);
    m.setCouples(couples);
    int n = -1;
    ASSERT_TRUE(m.filterCouplesByFundamental(n));
    int rejectedInliers = 0, keptOutliers = 0, valid = 0;
    for (std::size_t k = 1; k < couples.size(); ++k) {
        const bool v = m.getCouples()[k].valid;
        valid += v;
        if (planted[k] && v) ++keptOutliers;
        if (!planted[k] && !v) ++rejectedInliers;
    }
    EXPECT_EQ(n, valid);
    EXPECT_EQ(keptOutliers, 0);
    EXPECT_LE(rejectedInliers, 5);
    EXPECT_TRUE(m.getCouples()[0].valid);
}

TEST(OdometryMatcher, FundamentalFilterNeedsTenCouplesAndAMatrix)
{
    struct Case {
        const char* name;
        int count;
        bool samePoint;
        bool runs;
    };
    const Case cases[] = {
        {"no couple", 0, false, false},
        {"nine", 9, false, false},
        {"ten", 10, false, true},
        {"all at one point: no matrix", 40, true, false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        std::vector<CalibCouple> couples;
        for (int i = 0; i < k.count; ++i) {
            const double x = k.samePoint ? 50.0 : 20.0 + 17.0 * i,
                         y = k.samePoint ? 60.0 : 30.0 + 11.0 * (i % 4) + i;
            couples.push_back(selectedCouple(x, y, x + 2.0, y));
        }
        OdometryMatcher m(kW, kH);
        m.setCouples(couples);
        int n = -7;
        EXPECT_EQ(m.filterCouplesByFundamental(n), k.runs);
        if (!k.runs) {
            EXPECT_EQ(n, -7);
            for (const CalibCouple& c : m.getCouples()) EXPECT_TRUE(c.valid);
        }
    }
}

TEST(OdometryMatcher, MedianFilterJudgesEachCoupleByItsNeighbours)
{
    // 640 pixels wide: cells of 15 pixels, neighbours within 16 pixels. A block of couples
    // moving by (5, 2) around (300, 200), and test couples among them.
    struct Case {
        const char* name;
        double x, y;    // left point
        double dx, dy;  // displacement
        int others;     // couples of the block
        bool keeps;
    };
    const Case cases[] = {
        {"same displacement", 301, 201, 5, 2, 120, true},
        {"exactly 3 pixels off keeps", 301, 201, 8, 2, 120, true},
        {"4 pixels off", 301, 201, 9, 2, 120, false},
        {"8.05 truncated to 3 off", 301.9, 201, 8.05, 2, 120, true},
        {"16 pixels from the block: alone", 318, 200, 5, 2, 120, false},
        {"15 pixels from the block", 317, 200, 5, 2, 120, true},
        {"99 couples: nothing changes", 301, 201, 40, 2, 98, true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        std::vector<CalibCouple> couples;
        // The block: 5 x 5 positions within 3 pixels of (300, 200), repeated.
        for (int i = 0; i < k.others; ++i)
            couples.push_back(
                selectedCouple(298 + i % 5, 198 + (i / 5) % 5, 303 + i % 5, 200 + (i / 5) % 5));
        couples.push_back(selectedCouple(k.x, k.y, k.x + k.dx, k.y + k.dy));
        OdometryMatcher m(640, 480);
        m.setCouples(couples);
        m.filterMatchsMedian();
        EXPECT_EQ(m.getCouples().back().selected, k.keeps);
        EXPECT_TRUE(m.getCouples().back().valid);
        int cleared = 0;
        for (std::size_t i = 0; i + 1 < couples.size(); ++i) cleared += !m.getCouples()[i].selected;
        EXPECT_EQ(cleared, 0);
    }
}

TEST(OdometryMatcher, MedianFilterServesMoreThan2048Neighbours)
{
    // 3000 couples within a few pixels of one another: every one has 3000 neighbours.
    std::vector<CalibCouple> couples;
    for (int i = 0; i < 3000; ++i) {
        const double x = 200 + i % 7, y = 150 + (i / 7) % 7;
        const double dx = i % 100 == 0 ? 12.0 : 4.0;
        couples.push_back(selectedCouple(x, y, x + dx, y - 1.0));
    }
    OdometryMatcher m(kW, kH);
    m.setCouples(couples);
    m.filterMatchsMedian();
    for (int i = 0; i < 3000; ++i) EXPECT_EQ(m.getCouples()[i].selected, i % 100 != 0) << i;
    // Couples beyond the image's cells are judged in the border cells.
    couples.push_back(selectedCouple(-40.0, 5000.0, -30.0, 5001.0));
    couples.push_back(selectedCouple(1e300, -1e300, std::nan(""), 3.0));
    m.setCouples(couples);
    m.filterMatchsMedian();
    EXPECT_FALSE(m.getCouples()[3000].selected);
    EXPECT_FALSE(m.getCouples()[3001].selected);
}

TEST(OdometryMatcher, RefusesSizesItCannotTrack)
{
    struct Case {
        int w, h;
        bool supported;
    };
    const Case cases[] = {{60, 80, false}, {75, 90, false},  {76, 89, false},    {76, 90, true},
                          {0, 0, false},   {-5, 100, false}, {40000, 100, false}};
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message() << k.w << " x " << k.h);
        OdometryMatcher m(k.w, k.h);
        EXPECT_EQ(m.isSupportedSize(), k.supported);
        if (k.supported) {
            const cv::Mat a = texture().frame(0, 0, 5)(cv::Rect(0, 0, k.w, k.h)).clone();
            const cv::Mat b = texture().frame(1, 1, 6)(cv::Rect(0, 0, k.w, k.h)).clone();
            m.setBytesPerPixel(4);
            EXPECT_TRUE(m.addImage(a.data, 500));
            EXPECT_TRUE(m.addImage(b.data, 500));
            EXPECT_GE(m.Tracker(nullptr), 0);
            continue;
        }
        std::vector<unsigned char> image(64 * 64 * 3, 128);
        EXPECT_FALSE(m.addImage(image.data(), 500));
        EXPECT_EQ(m.Tracker(nullptr), 0);
        unsigned n = 7;
        m.getMatchedPoints(n);
        EXPECT_EQ(n, 0u);
    }
}

TEST(OdometryMatcher, AnEmptyFrameLeavesNoCouples)
{
    OdometryMatcher m(kW, kH);
    m.setBytesPerPixel(4);
    const cv::Mat a = texture().frame(0, 0, 7), b = texture().frame(0.5, 0.5, 8);
    const cv::Mat flat(kH, kW, CV_8UC4, cv::Scalar(90, 90, 90, 255));
    ASSERT_TRUE(m.addImage(a.data, 500));
    ASSERT_TRUE(m.addImage(b.data, 500));
    ASSERT_GT(m.Tracker(nullptr), 0);
    ASSERT_TRUE(m.addImage(flat.data, 500));
    EXPECT_TRUE(m.getCurrentList().lstPreciseKeyPoint.empty());
    m.Tracker(nullptr);
    // The next image has no previous point to track: the couples of older frames are gone.
    ASSERT_TRUE(m.addImage(a.data, 500));
    EXPECT_EQ(m.Tracker(nullptr), 0);
    EXPECT_TRUE(m.getCouples().empty());
    EXPECT_TRUE(m.getTrackedList().lstPreciseKeyPoint.empty());
    unsigned n = 9;
    m.getMatchedPoints(n);
    EXPECT_EQ(n, 0u);
}

TEST(OdometryMatcher, ConvertsImagesAndChecksItsInputs)
{
    MSetWithMmxSseUse(1);
    getCalibLogFile().setLevel(5);
    OdometryMatcher m(kW, kH);
    // The constructor silences the loggers and leaves the SIMD flag at 0.
    EXPECT_EQ(MWithMmxSseUse(), 0);
    EXPECT_EQ(getCalibLogFile().getLevel(), 0u);
    EXPECT_EQ(getChronoLogFile().getLevel(), 0u);
    EXPECT_EQ(getLogFile().getLevel(), 0u);
    m.setConsoleVerbosity(3, 1);
    EXPECT_EQ(getCalibLogFile().getLevel(), 3u);
    EXPECT_EQ(getLogFile().getLevel(), 3u);
    EXPECT_EQ(getChronoLogFile().getLevel(), 1u);
    m.setConsoleVerbosity(0, 0);

    m.setHistogramEqualization(false);
    struct Case {
        int bytes;
        unsigned char value;
        int grey;  // -1: refused
    };
    const Case cases[] = {{3, 255, 85}, {4, 255, 85}, {3, 0, 0},    {1, 200, 200},
                          {1, 7, 7},    {2, 255, -1}, {5, 255, -1}, {0, 255, -1}};
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message() << k.bytes << " bytes of " << int(k.value));
        m.setBytesPerPixel(k.bytes);
        std::vector<unsigned char> image(static_cast<std::size_t>(kW) * kH * std::max(k.bytes, 1),
                                         k.value);
        const bool accepted = m.addImage(image.data(), 100);
        EXPECT_EQ(accepted, k.grey >= 0);
        if (accepted) {
            EXPECT_EQ(int(m.getCurrentGrey()[kW * 7 + 11]), k.grey);
        }
    }
    EXPECT_FALSE(m.addImage(nullptr, 100));
}

// The points of a detector set up as the matcher's own is said to be, on the matcher's grey image.
std::vector<std::pair<int, int>> referencePoints(const std::vector<unsigned char>& grey,
                                                 bool negate, bool buckets, int maxPoints)
{
    std::vector<unsigned char> pixels = grey;
    DetecteurFastHarris det(kW, kH, 10, nullptr);
    MSetWithMmxSseUse(0);
    det.setAlgoDescripteur(new FastSurf);
    det.negate = negate;
    det.buckets = buckets;
    det.nbPointsMax = maxPoints;
    ListePointsInteret list(true, 400);
    det.setListePointsInteret(&list);
    det.setImage(pixels.data(), kW, kH);
    det.setMode(1);
    det.update();
    std::vector<std::pair<int, int>> out;
    for (const PointXYDesc& p : list.lstXYDesc) out.emplace_back(p.x, p.y);
    return out;
}

TEST(OdometryMatcher, DetectsWithTheNegatedResponseAndItsBucketSetting)
{
    const cv::Mat frame = texture().frame(0, 0, 1);
    const int maxPoints = 250;  // fewer than the corners: the selection decides which stay
    // Bucket selection is on by default.
    for (const int setting : {-1, 1, 0}) {
        SCOPED_TRACE(setting);
        const bool buckets = setting != 0;
        OdometryMatcher m(kW, kH);
        m.setBytesPerPixel(4);
        if (setting >= 0) m.setBucketSelection(buckets);
        ASSERT_TRUE(m.addImage(frame.data, maxPoints));
        std::vector<std::pair<int, int>> detected;
        for (const PointXYDesc& p : m.getCurrentList().lstXYDesc) detected.emplace_back(p.x, p.y);
        ASSERT_GT(detected.size(), 100u);
        const std::vector<unsigned char>& grey = m.getCurrentGrey();
        EXPECT_EQ(detected, referencePoints(grey, true, buckets, maxPoints));
        // Each setting shows in what is detected.
        EXPECT_NE(detected, referencePoints(grey, false, buckets, maxPoints));
        EXPECT_NE(detected, referencePoints(grey, true, !buckets, maxPoints));
    }
}

}  // namespace
