#include <gtest/gtest.h>

#include <string>

#include "CLAHE.h"

namespace {

struct ErrorCase {
    const char* name;
    int srcType;
    int dstType;
    cv::Size dstSize;
    unsigned xdivs, ydivs, bins;
    int code;
    const char* message;
};

TEST(CLAHE, ArgumentErrors)
{
    const cv::Size s(64, 48);
    const ErrorCase cases[] = {
        {"colour src", CV_8UC3, CV_8UC1, s, 2, 2, 256, -210, "Only 8uC1 images are supported"},
        {"16-bit dst", CV_8UC1, CV_16UC1, s, 2, 2, 256, -210, "Only 8uC1 images are supported"},
        {"sizes", CV_8UC1, CV_8UC1, cv::Size(64, 64), 2, 2, 256, -209,
         "src and dst images must be equal sizes"},
        {"xdivs 1", CV_8UC1, CV_8UC1, s, 1, 2, 256, -206,
         "xdivs and ydivs must in range (MIN=2 MAX = 16)"},
        {"ydivs 17", CV_8UC1, CV_8UC1, s, 2, 17, 256, -206,
         "xdivs and ydivs must in range (MIN=2 MAX = 16)"},
        {"bins 1", CV_8UC1, CV_8UC1, s, 2, 2, 1, -206, "bins must in range (MIN=2 MAX = 256)"},
        {"bins 257", CV_8UC1, CV_8UC1, s, 2, 2, 257, -206, "bins must in range (MIN=2 MAX = 256)"},
        {"width", CV_8UC1, CV_8UC1, s, 5, 2, 256, -206,
         "xdiv must be an integer multiple of image width "},
        {"height", CV_8UC1, CV_8UC1, s, 2, 5, 256, -206,
         "ydiv must be an integer multiple of image height "},
    };
    for (const ErrorCase& c : cases) {
        SCOPED_TRACE(c.name);
        cv::Mat src(s, c.srcType, cv::Scalar::all(7));
        cv::Mat dst(c.dstSize, c.dstType, cv::Scalar::all(0));
        try {
            cvCLAdaptEqualize(src, dst, c.xdivs, c.ydivs, c.bins, 2.0f, 0);
            ADD_FAILURE() << "no error raised";
        } catch (const cv::Exception& e) {
            EXPECT_EQ(e.code, c.code);
            EXPECT_EQ(e.err, c.message);
            EXPECT_EQ(e.func, "CLAHE code");
        }
    }
}

cv::Mat gradientImage(int w, int h)
{
    cv::Mat m(h, w, CV_8UC1);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            m.at<uchar>(y, x) = static_cast<uchar>((x * 7 + y * 3) % 97 + 40);
    return m;
}

bool same(const cv::Mat& a, const cv::Mat& b)
{
    return a.size() == b.size() && cv::countNonZero(a != b) == 0;
}

TEST(CLAHE, CasesThatLeaveACopy)
{
    cv::Mat src = gradientImage(64, 48);
    cv::Mat dst(src.size(), CV_8UC1, cv::Scalar(0));
    cvCLAdaptEqualize(src, dst, 4, 4, 64, 1.0f, 0);
    EXPECT_TRUE(same(dst, src)) << "limit 1";

    cv::Mat flat(48, 64, CV_8UC1, cv::Scalar(90));
    cv::Mat out(flat.size(), CV_8UC1, cv::Scalar(0));
    cvCLAdaptEqualize(flat, out, 4, 4, 64, 3.0f, 1);
    EXPECT_TRUE(same(out, flat)) << "range 1 on a constant image";

    // A constant image over the full grey range is equalised (range other than 1).
    cvCLAdaptEqualize(flat, out, 4, 4, 64, 3.0f, 0);
    EXPECT_FALSE(same(out, flat));
}

// 64 x 64 in 2 x 2 tiles of 32 x 32: a 0/255 checkerboard in the upper-left tile maps 0 to 127
// (half the tile at or below it) and 255 to 255; the upper-right tile, all 100, maps 100 and above
// to 255 and below to 0. The sub-blocks are 16, 32 and 16 pixels in each direction.
TEST(CLAHE, TwoByTwoTilesInterpolateBetweenTheRightMappings)
{
    cv::Mat src(64, 64, CV_8UC1, cv::Scalar(200));
    for (int y = 0; y < 32; ++y) {
        for (int x = 0; x < 64; ++x) src.at<uchar>(y, x) = x < 32 ? ((x + y) % 2 ? 255 : 0) : 100;
    }
    cv::Mat dst(src.size(), CV_8UC1);
    cvAdaptEqualize(src, dst, 2, 2, 256, 0);

    // Upper-left corner sub-block (16 x 16): the first tile's mapping only.
    for (int y = 0; y < 16; ++y) {
        for (int x = 0; x < 16; ++x)
            ASSERT_EQ(dst.at<uchar>(y, x), src.at<uchar>(y, x) ? 255 : 127) << x << "," << y;
    }
    // The next sub-block (columns 16..47) blends the two upper tiles: weight 32 - (x - 16) on the
    // left one.
    EXPECT_EQ(dst.at<uchar>(0, 16), 127);                         // x = 0: left mapping only
    EXPECT_EQ(dst.at<uchar>(0, 30), (18 * 127 + 14 * 0) / 32);    // value 0
    EXPECT_EQ(dst.at<uchar>(0, 32), (16 * 127 + 16 * 255) / 32);  // value 100
    // Upper-right corner sub-block: the second tile's mapping only.
    EXPECT_EQ(dst.at<uchar>(0, 48), 255);
    EXPECT_EQ(dst.at<uchar>(15, 63), 255);
}

TEST(CLAHE, UnclippedFormStillCutsBinsAt16384)
{
    // Tiles of 192 x 192 = 36864 pixels of one grey level: its bin is cut to 16384 and the excess
    // spread over the other bins, so 100 maps to 168 instead of 255.
    cv::Mat src(384, 384, CV_8UC1, cv::Scalar(100));
    cv::Mat dst(src.size(), CV_8UC1);
    cvAdaptEqualize(src, dst, 2, 2, 256, 0);
    EXPECT_EQ(cv::countNonZero(dst != 168), 0);
}

TEST(CLAHE, OddTilesMapEveryPixel)
{
    // Tiles of 15 x 15 (the half blocks are 7 pixels, the last row and column of blocks take 8).
    cv::Mat src(30, 30, CV_8UC1, cv::Scalar(100));
    cv::Mat dst(src.size(), CV_8UC1);
    cvAdaptEqualize(src, dst, 2, 2, 256, 0);
    EXPECT_EQ(cv::countNonZero(dst != 255), 0);

    cv::Mat g = gradientImage(45, 27);
    cv::Mat out(g.size(), CV_8UC1);
    cvCLAdaptEqualize(g, out, 3, 3, 128, 2.5f, 1);
    EXPECT_FALSE(same(out, g));
}

TEST(CLAHE, ViewsGiveTheResultOfTheirContent)
{
    cv::Mat big = gradientImage(100, 80);
    cv::Mat bigDst(80, 100, CV_8UC1, cv::Scalar(3));
    const cv::Rect roi(10, 6, 64, 48);
    cv::Mat srcView = big(roi);
    cv::Mat dstView = bigDst(roi);
    ASSERT_FALSE(dstView.isContinuous());
    cvCLAdaptEqualize(srcView, dstView, 4, 4, 64, 2.0f, 1);

    cv::Mat src = srcView.clone();
    cv::Mat dst(src.size(), CV_8UC1);
    cvCLAdaptEqualize(src, dst, 4, 4, 64, 2.0f, 1);
    EXPECT_TRUE(same(dstView, dst));
    EXPECT_FALSE(same(dst, src));

    // Outside the view nothing was written.
    cv::Mat outside = bigDst.clone();
    outside(roi).setTo(3);
    EXPECT_EQ(cv::countNonZero(outside != 3), 0);
}

}  // namespace
