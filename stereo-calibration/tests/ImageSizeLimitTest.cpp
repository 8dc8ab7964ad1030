// Image sizes at and beyond the 16-bit positions of the point lists: the engine and the
// calibration interface refuse what their point lists cannot hold, without allocating it, and
// work up to the limit.
#include <gtest/gtest.h>

#include <climits>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "CalibrationEngine.h"
#include "KQCalibration.h"
#include "KQCalibrationTestSupport.h"

namespace {

using kq::calib::KQCalibration;
using kqtest::factoryParameters;

// A blurred random texture (four bytes per pixel) and the same texture moved 3 pixels left:
// corners everywhere, along the whole width, that the stereo matcher pairs.
struct TexturedPair {
    cv::Mat left, right;
};

TexturedPair texturedPair(int width, int height)
{
    cv::Mat grey(height, width, CV_8UC1);
    cv::RNG rng(5);
    rng.fill(grey, cv::RNG::UNIFORM, 0, 256);
    cv::GaussianBlur(grey, grey, cv::Size(0, 0), 1.2);
    cv::normalize(grey, grey, 0, 255, cv::NORM_MINMAX);
    cv::Mat shifted = cv::Mat::zeros(grey.size(), grey.type());
    grey.colRange(3, width).copyTo(shifted.colRange(0, width - 3));
    TexturedPair p;
    cv::cvtColor(grey, p.left, cv::COLOR_GRAY2BGRA);
    cv::cvtColor(shifted, p.right, cv::COLOR_GRAY2BGRA);
    return p;
}

std::unique_ptr<CalibrationEngine> fourByteEngine(int w, int h, bool halfRes = false)
{
    auto e = std::make_unique<CalibrationEngine>(w, h, halfRes, 1, 3.0);
    e->setBytesPerPixel(4);
    e->setTemporalCheck(false);
    return e;
}

constexpr int kLimit = CalibrationEngine::kMaxLevelSide;

TEST(ImageSizeLimit, TheEngineRefusesLevelsBeyondTheLimitWithOneMessage)
{
    const struct {
        int w, h;
        bool halfRes;
    } cases[] = {{kLimit + 1, 64, false},    {64, kLimit + 1, false}, {40000, 64, false},
                 {2 * kLimit + 2, 64, true}, {200000, 200000, false}, {INT_MAX, 2, false},
                 {2, INT_MAX, true}};
    for (const auto& k : cases) {
        testing::internal::CaptureStderr();
        std::unique_ptr<CalibrationEngine> e;
        ASSERT_NO_THROW(e = fourByteEngine(k.w, k.h, k.halfRes)) << k.w << " x " << k.h;
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
        EXPECT_NE(err.find("every image is refused"), std::string::npos) << err;
        EXPECT_EQ(e->getLevelWidth(0), 0);
        EXPECT_EQ(e->getLevelHeight(0), 0);
    }
    // Images just beyond the limit, textured along their whole length, are refused unread.
    for (cv::Size size : {cv::Size(kLimit + 1, 64), cv::Size(64, kLimit + 1)}) {
        const TexturedPair p = texturedPair(size.width, size.height);
        testing::internal::CaptureStderr();
        auto e = fourByteEngine(size.width, size.height);
        testing::internal::GetCapturedStderr();
        EXPECT_FALSE(e->addImage(p.left.data, p.right.data, 4000, 2.0)) << size;
        EXPECT_TRUE(e->getCouples().empty());
    }
}

TEST(ImageSizeLimit, TheEngineMatchesAPairAtTheLimit)
{
    // Half-resolution images of twice the limit less one have level 0 at the limit.
    testing::internal::CaptureStderr();
    auto half = fourByteEngine(2 * kLimit + 1, 64, true);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(half->getLevelWidth(0), kLimit);

    const TexturedPair p = texturedPair(kLimit, 64);
    auto e = fourByteEngine(kLimit, 64);
    ASSERT_EQ(e->getLevelWidth(0), kLimit);
    ASSERT_TRUE(e->addImage(p.left.data, p.right.data, 8000, 2.0));
    // Couples near the far end of the row hold positions beyond 32000 with the pair's shift.
    double farthest = 0.0;
    int shifted = 0;
    for (const CalibCouple& c : e->getCouples()) {
        farthest = std::max(farthest, c.xL);
        if (std::abs(c.xL - c.xR - 3.0) < 1.0 && std::abs(c.yL - c.yR) < 1.0) ++shifted;
    }
    EXPECT_GT(farthest, 32000.0);
    EXPECT_GT(shifted, 100);
}

TEST(ImageSizeLimit, TheInterfaceRefusesSizesBeyondTheLimitWithoutAllocating)
{
    for (cv::Size size : {cv::Size(kLimit + 1, 8), cv::Size(8, kLimit + 1), cv::Size(40000, 64),
                          cv::Size(200000, 200000), cv::Size(INT_MAX, 2)}) {
        testing::internal::CaptureStderr();
        std::unique_ptr<KQCalibration> c;
        ASSERT_NO_THROW(c = std::make_unique<KQCalibration>(size.width, size.height, 4,
                                                            factoryParameters(64, 64), 0))
            << size;
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
        EXPECT_NE(err.find("the object is inert"), std::string::npos) << err;
        EXPECT_FALSE(c->isInitialised());
        EXPECT_EQ(c->engine(), nullptr);
        std::vector<unsigned char> host(16);
        EXPECT_EQ(c->ProcessImages_CPUInOut(host.data(), host.data() + 8),
                  KQCalibration::kNotInitialised);
    }
    const TexturedPair p = texturedPair(kLimit + 1, 64);
    KQCalibration c(kLimit + 1, 64, 4, factoryParameters(kLimit + 1, 64), 0);
    cv::Mat left = p.left.clone(), right = p.right.clone();
    EXPECT_FALSE(c.CalculSingleRectification(left, right, true));
}

TEST(ImageSizeLimit, TheInterfaceCalculatesOnAPairAtTheLimit)
{
    const TexturedPair p = texturedPair(kLimit, 64);
    KQCalibration c(kLimit, 64, 4, factoryParameters(kLimit, 64), 0);
    ASSERT_TRUE(c.isInitialised());
    ASSERT_NE(c.engine(), nullptr);
    cv::Mat left = p.left.clone(), right = p.right.clone();
    // The pair has no vertical disparity: the estimate succeeds with a small error.
    EXPECT_TRUE(c.CalculSingleRectification(left, right, false));
    EXPECT_LT(c.epipolarError(), 1.0);
}

// cv::remap takes no side of 32767: the iterative calculation remaps the pair and composes its
// tables at every size the interface accepts, in either direction.
TEST(ImageSizeLimit, TheIterativeCalculationRunsOnAPairAtTheLimit)
{
    for (cv::Size size : {cv::Size(kLimit, 32), cv::Size(32, kLimit)}) {
        SCOPED_TRACE(testing::Message() << size);
        const TexturedPair p = texturedPair(size.width, size.height);
        KQCalibration c(size.width, size.height, 4, factoryParameters(size.width, size.height), 0);
        ASSERT_TRUE(c.isInitialised());
        cv::Mat left = p.left.clone(), right = p.right.clone();
        bool ok = false;
        ASSERT_NO_THROW(ok = c.CalculIterativRectification(left, right, 2));
        EXPECT_TRUE(ok);
        EXPECT_LT(c.epipolarError(), 1.0);
        // The pair was rectified in place: the images changed.
        EXPECT_GT(cv::norm(left, p.left, cv::NORM_INF), 0.0);
    }
}

// The composition of tables at sides of 32767 against its value worked out by hand: a linear
// table sampled at positions on the 1/32 grid of the bilinear weights is that linear function of
// the positions, and positions whose samples lie outside the table give -1.
TEST(ImageSizeLimit, TablesComposeAtTheLimit)
{
    for (cv::Size size : {cv::Size(kLimit, 2), cv::Size(2, kLimit)}) {
        SCOPED_TRACE(testing::Message() << size);
        cv::Mat x(size, CV_32FC1), y(size, CV_32FC1), mapX(size, CV_32FC1), mapY(size, CV_32FC1);
        for (int i = 0; i < size.height; ++i)
            for (int j = 0; j < size.width; ++j) {
                x.at<float>(i, j) = 2.0f * j + 1.0f;
                y.at<float>(i, j) = 3.0f * i;
                // Reversed along the long side and a quarter pixel on: the whole table is read.
                const bool wide = size.width > size.height;
                mapX.at<float>(i, j) = wide ? size.width - 1 - j + 0.25f : j;
                mapY.at<float>(i, j) = wide ? i : size.height - 1 - i + 0.25f;
            }
        // Positions beyond every side.
        mapX.at<float>(0, 0) = -5.0f;
        mapY.at<float>(size.height - 1, size.width - 1) = size.height + 4.0f;
        cv::Mat tx = x.clone(), ty = y.clone();
        ASSERT_NO_THROW(kq::calib::KQCalibrationTestAccess::compose(tx, ty, mapX, mapY));
        ASSERT_EQ(tx.size(), size);
        int wrong = 0;
        for (int i = 0; i < size.height; ++i)
            for (int j = 0; j < size.width; ++j) {
                const float mx = mapX.at<float>(i, j), my = mapY.at<float>(i, j);
                const bool inside =
                    mx >= 0 && my >= 0 && mx <= size.width - 1 && my <= size.height - 1;
                // The last quarter pixel blends the last samples with the border.
                const bool edge = mx > size.width - 1 || my > size.height - 1;
                if (edge && !inside) continue;
                const float wantX = inside ? 2.0f * mx + 1.0f : -1.0f;
                const float wantY = inside ? 3.0f * my : -1.0f;
                if (std::abs(tx.at<float>(i, j) - wantX) > 1e-3f ||
                    std::abs(ty.at<float>(i, j) - wantY) > 1e-3f)
                    ++wrong;
            }
        EXPECT_EQ(wrong, 0);
    }
}

}  // namespace
