/*
 * Tests readSettings through temporary files. Each case writes text with kqtest::TempFile,
 * readPath captures standard output and error around the call, and the result is compared with
 * expected camera values and printed lines. On a refusal, the result is compared with the sentinel
 * parameters from unread(). The cases cover choosing the groups by image size, defaults for
 * missing keys, refusing files with none of the resolution's keys or paths that are no regular
 * file, value conversion, and the INI syntax the reader accepts.
 */
#include "camera_settings.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "NonRegularFiles.h"
#include "TempFile.h"

namespace {

using kq::calib::CameraParameters;
using kq::calib::StereoParameters;

// Expected values of one camera; only k1 is given because expectCamera requires the other four
// distortion terms to be exactly 0.
struct Camera {
    float fx, fy, cx, cy, k1;
};

// The settings tool's defaults of a camera at each resolution.
constexpr Camera kDefault2K = {1400, 1400, 1104, 621, -0.165f};
constexpr Camera kDefaultFHD = {1400, 1400, 960, 540, -0.165f};
constexpr Camera kDefaultHD = {700, 700, 640, 360, -0.165f};
constexpr Camera kDefaultVGA = {700, 700, 320, 240, -0.165f};

// The size most cases use; it selects the VGA row, whose fx default is 700.
const cv::Size kVGA{640, 480};

// Parameters that no read gives, so that a field the reader leaves alone shows.
StereoParameters unread()
{
    StereoParameters p;
    p.baseline = p.rotationY = -1;
    for (CameraParameters* c : {&p.left, &p.right}) {
        c->fx = c->fy = c->cx = c->cy = -1;
        // Iterates the distortion array by reference, so every element becomes -1 whatever its
        // length.
        for (double& d : c->distortion) d = -1;
    }
    return p;
}

void expectCamera(const CameraParameters& c, const Camera& want)
{
    EXPECT_FLOAT_EQ(c.fx, want.fx);
    EXPECT_FLOAT_EQ(c.fy, want.fy);
    EXPECT_FLOAT_EQ(c.cx, want.cx);
    EXPECT_FLOAT_EQ(c.cy, want.cy);
    // k1 is compared as a float because the reader stores float(number(...)) into a double
    // element.
    EXPECT_FLOAT_EQ(float(c.distortion[0]), want.k1);
    for (int i = 1; i < 5; ++i) EXPECT_EQ(c.distortion[i], 0.0) << "distortion " << i;
}

void expectUnread(const StereoParameters& p)
{
    // Any field that differs from the sentinel shows that a refused read wrote to p.
    const StereoParameters u = unread();
    EXPECT_EQ(p.baseline, u.baseline);
    EXPECT_EQ(p.rotationY, u.rotationY);
    for (auto [c, name] : {std::pair{&p.left, "left"}, std::pair{&p.right, "right"}}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(c->fx, -1);
        EXPECT_EQ(c->fy, -1);
        EXPECT_EQ(c->cx, -1);
        EXPECT_EQ(c->cy, -1);
        for (double d : c->distortion) EXPECT_EQ(d, -1);
    }
}

struct Read {
    bool ok;
    StereoParameters p;
    std::string out, err;  // what the reader printed
};

Read readPath(const std::string& path, cv::Size size)
{
    // Starts as a failure with sentinel parameters, so a call that returns early leaves both
    // visible.
    Read r{false, unread(), {}, {}};
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    r.ok = kq::demo::readSettings(path, size, r.p);
    r.err = testing::internal::GetCapturedStderr();
    r.out = testing::internal::GetCapturedStdout();
    return r;
}

Read readText(const std::string& text, cv::Size size)
{
    // The temporary file is a local, so it exists throughout readPath.
    const kqtest::TempFile file("camera_settings.conf", text);
    return readPath(file.path(), size);
}

// A file with the groups of every resolution, each with values of its own.
const char* const kAllResolutions =
    "[LEFT_CAM_2K]\nfx=2001\nfy=2002\ncx=2003\ncy=2004\nk1=-0.21\nk2=0.9\n"
    "[RIGHT_CAM_2K]\nfx=2011\nfy=2012\ncx=2013\ncy=2014\nk1=-0.22\n"
    "[LEFT_CAM_FHD]\nfx=1901\nfy=1902\ncx=1903\ncy=1904\nk1=-0.19\n"
    "[RIGHT_CAM_FHD]\nfx=1911\nfy=1912\ncx=1913\ncy=1914\nk1=-0.18\n"
    "[LEFT_CAM_HD]\nfx=1201\nfy=1202\ncx=1203\ncy=1204\nk1=-0.12\n"
    "[RIGHT_CAM_HD]\nfx=1211\nfy=1212\ncx=1213\ncy=1214\nk1=-0.11\n"
    "[LEFT_CAM_VGA]\nfx=601\nfy=602\ncx=603\ncy=604\nk1=-0.06\nk2=0.4\n"
    "[RIGHT_CAM_VGA]\nfx=611\nfy=612\ncx=613\ncy=614\nk1=-0.05\n"
    "[STEREO]\nBaseLine=63\nCV_2K=0.01\nCV_FHD=0.02\nCV_HD=0.03\nCV_VGA=0.04\n";

// Every group holds distinct numbers, so reading a wrong resolution's group shows as a wrong
// value; the k2 lines at 2K and VGA must leave distortion[1] at 0.
TEST(CameraSettings, ReadsTheGroupsOfTheImagesResolution)
{
    struct Case {
        cv::Size size;
        const char* tag;
        Camera left, right;
        float rotation;
    };
    const Case cases[] = {
        {{2208, 1242},
         "2K",
         {2001, 2002, 2003, 2004, -0.21f},
         {2011, 2012, 2013, 2014, -0.22f},
         0.01f},
        {{1920, 1080},
         "FHD",
         {1901, 1902, 1903, 1904, -0.19f},
         {1911, 1912, 1913, 1914, -0.18f},
         0.02f},
        {{1280, 720},
         "HD",
         {1201, 1202, 1203, 1204, -0.12f},
         {1211, 1212, 1213, 1214, -0.11f},
         0.03f},
        {{640, 480}, "VGA", {601, 602, 603, 604, -0.06f}, {611, 612, 613, 614, -0.05f}, 0.04f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tag);
        const Read r = readText(kAllResolutions, c.size);
        ASSERT_TRUE(r.ok) << r.err;
        EXPECT_EQ(r.err, "");
        expectCamera(r.p.left, c.left);
        expectCamera(r.p.right, c.right);
        EXPECT_FLOAT_EQ(r.p.baseline, 63);
        EXPECT_FLOAT_EQ(r.p.rotationY, c.rotation);
        // The printed header must name the chosen tag, e.g. " [FHD]: ".
        EXPECT_NE(r.out.find(std::string(" [") + c.tag + "]: "), std::string::npos) << r.out;
    }
}

TEST(CameraSettings, RefusesASizeOfNoResolution)
{
    // 641 x 555 matches nothing, 480 x 640 is VGA turned, 640 x 481 is one row off, and 0 x 0 is
    // empty; each must be refused before anything is printed to standard output.
    for (const cv::Size size :
         {cv::Size(641, 555), cv::Size(480, 640), cv::Size(640, 481), cv::Size(0, 0)}) {
        SCOPED_TRACE(testing::Message() << size);
        const Read r = readText(kAllResolutions, size);
        EXPECT_FALSE(r.ok);
        expectUnread(r.p);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, std::to_string(size.width) + " x " + std::to_string(size.height) +
                             " is none of the settings file's resolutions\n");
    }
}

TEST(CameraSettings, MissingKeysTakeTheSettingsToolsDefaultsAndAreNamed)
{
    struct Case {
        const char* what;
        const char* text;
        cv::Size size;
        Camera left, right;
        float baseline, rotation;
        const char* defaults;  // the keys named as taken from the defaults
    };
    // The keys left out when only the left VGA camera is given, in readSettings' key order.
    const char* const kRightAndStereoVGA =
        "RIGHT_CAM_VGA/fx, RIGHT_CAM_VGA/fy, RIGHT_CAM_VGA/cx, "
        "RIGHT_CAM_VGA/cy, RIGHT_CAM_VGA/k1, STEREO/BaseLine, "
        "STEREO/CV_VGA";
    // Defaults must fill only the absent keys; for example, a left camera with only cy=604 reads
    // fx 700, fy 700, cx 320, cy 604, k1 -0.165, with baseline 120 and rotation 0.
    const Case cases[] = {
        {"no right camera and no stereo group",
         "[LEFT_CAM_VGA]\nfx=601\nfy=602\ncx=603\ncy=604\nk1=-0.06\n",
         kVGA,
         {601, 602, 603, 604, -0.06f},
         kDefaultVGA,
         120,
         0,
         kRightAndStereoVGA},
        {"one key of each camera",
         "[LEFT_CAM_VGA]\ncy=604\n[RIGHT_CAM_VGA]\nk1=-0.05\n",
         kVGA,
         {700, 700, 320, 604, -0.165f},
         {700, 700, 320, 240, -0.05f},
         120,
         0,
         "LEFT_CAM_VGA/fx, LEFT_CAM_VGA/fy, LEFT_CAM_VGA/cx, LEFT_CAM_VGA/k1, RIGHT_CAM_VGA/fx, "
         "RIGHT_CAM_VGA/fy, RIGHT_CAM_VGA/cx, RIGHT_CAM_VGA/cy, STEREO/BaseLine, STEREO/CV_VGA"},
        {"the rotation without the baseline at 2K",
         "[STEREO]\nCV_2K=0.04\n",
         {2208, 1242},
         kDefault2K,
         kDefault2K,
         120,
         0.04f,
         "LEFT_CAM_2K/fx, LEFT_CAM_2K/fy, LEFT_CAM_2K/cx, LEFT_CAM_2K/cy, LEFT_CAM_2K/k1, "
         "RIGHT_CAM_2K/fx, RIGHT_CAM_2K/fy, RIGHT_CAM_2K/cx, RIGHT_CAM_2K/cy, RIGHT_CAM_2K/k1, "
         "STEREO/BaseLine"},
        {"the baseline alone at FHD",
         "[STEREO]\nBaseLine=63\n",
         {1920, 1080},
         kDefaultFHD,
         kDefaultFHD,
         63,
         0,
         "LEFT_CAM_FHD/fx, LEFT_CAM_FHD/fy, LEFT_CAM_FHD/cx, LEFT_CAM_FHD/cy, LEFT_CAM_FHD/k1, "
         "RIGHT_CAM_FHD/fx, RIGHT_CAM_FHD/fy, RIGHT_CAM_FHD/cx, RIGHT_CAM_FHD/cy, "
         "RIGHT_CAM_FHD/k1, STEREO/CV_FHD"},
        {"all but one key at HD",
         "[LEFT_CAM_HD]\nfx=1201\nfy=1202\ncx=1203\ncy=1204\nk1=-0.12\n"
         "[RIGHT_CAM_HD]\nfx=1211\nfy=1212\ncx=1213\ncy=1214\n[STEREO]\nBaseLine=63\n"
         "CV_HD=0.03\n",
         {1280, 720},
         {1201, 1202, 1203, 1204, -0.12f},
         {1211, 1212, 1213, 1214, -0.165f},
         63,
         0.03f,
         "RIGHT_CAM_HD/k1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const kqtest::TempFile file("camera_settings.conf", c.text);
        const Read r = readPath(file.path(), c.size);
        ASSERT_TRUE(r.ok) << r.err;
        expectCamera(r.p.left, c.left);
        expectCamera(r.p.right, c.right);
        EXPECT_FLOAT_EQ(r.p.baseline, c.baseline);
        EXPECT_FLOAT_EQ(r.p.rotationY, c.rotation);
        // The defaulted keys must come as one line naming exactly the absent keys,
        // comma-separated.
        EXPECT_EQ(r.err, "settings " + file.path() +
                             ": not in the file, the settings tool's defaults taken: " +
                             c.defaults + "\n");
    }
}

// A file with none of the keys of the images' resolution calibrates nothing: the defaults
// would pass for a calibration that the file never gave.
TEST(CameraSettings, RefusesAFileWithNoneOfTheResolutionsKeys)
{
    struct Case {
        const char* what;
        std::string text;
    };
    // Each text yields zero VGA keys: HD groups name another tag, RX_VGA is not CV_VGA, and keys
    // above any group are stored under General.
    const Case cases[] = {
        {"an empty file", ""},
        {"random bytes", std::string("\x8f\x03\xd1=\x00\xffzq\x17[\x9c\n\xe4\x01", 14)},
        {"text that is no settings file", "hello world\nthis is not a calibration\n"},
        {"the groups of another resolution",
         "[LEFT_CAM_HD]\nfx=1\n[RIGHT_CAM_HD]\nfx=1\n[STEREO]\nCV_HD=0.5\n"},
        {"the groups without keys", "[LEFT_CAM_VGA]\n[RIGHT_CAM_VGA]\n[STEREO]\nRX_VGA=0.5\n"},
        {"keys before any group", "fx=1\nBaseLine=1\n[LEFT_CAM_VGA]\n[STEREO]\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const kqtest::TempFile file("camera_settings.conf", c.text);
        const Read r = readPath(file.path(), kVGA);
        EXPECT_FALSE(r.ok);
        expectUnread(r.p);
        EXPECT_EQ(r.out, "");
        // The refusal names all twelve VGA keys, since none was found.
        EXPECT_EQ(r.err,
                  "cannot use " + file.path() +
                      ": it has none of the keys of the VGA resolution (LEFT_CAM_VGA/fx, "
                      "LEFT_CAM_VGA/fy, LEFT_CAM_VGA/cx, LEFT_CAM_VGA/cy, LEFT_CAM_VGA/k1, "
                      "RIGHT_CAM_VGA/fx, RIGHT_CAM_VGA/fy, RIGHT_CAM_VGA/cx, RIGHT_CAM_VGA/cy, "
                      "RIGHT_CAM_VGA/k1, STEREO/BaseLine, STEREO/CV_VGA)\n");
    }
}

TEST(CameraSettings, ReadsValuesAsTheSettingsToolConvertsThem)
{
    struct Case {
        const char* value;
        float fx;
    };
    // The whole trimmed, unquoted value must be a number: "512abc", "512 px", "", "\"\"" and the
    // lone quote of "\"512" all read 0, and "512=1" keeps "=1" after the first '='.
    const Case cases[] = {
        {"512", 512},    {"\"512\"", 512}, {" 512 \t", 512}, {"5.12e2", 512}, {"+512", 512},
        {"-0.5", -0.5f}, {"abc", 0},       {"512abc", 0},    {"512 px", 0},   {"", 0},
        {"\"\"", 0},     {"\"512", 0},     {"512=1", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("fx=") + c.value);
        // The fy line after the tested value checks that the next line still reads normally.
        const Read r = readText(std::string("[LEFT_CAM_VGA]\nfx=") + c.value + "\nfy=602\n", kVGA);
        ASSERT_TRUE(r.ok) << r.err;
        EXPECT_FLOAT_EQ(r.p.left.fx, c.fx);
        EXPECT_FLOAT_EQ(r.p.left.fy, 602);
    }
}

TEST(CameraSettings, ReadsTheSettingsToolsIniText)
{
    struct Case {
        const char* what;
        const char* text;
        float fx;  // of the left camera; 700 when the line is not read
    };
    // A mark after the first line is not removed, so that line does not start with '[' and is
    // dropped; fx=512 then goes to General/fx and fx stays at 700.
    const Case cases[] = {
        {"a byte-order mark before the first group", "\xEF\xBB\xBF[LEFT_CAM_VGA]\nfx=512\n", 512},
        {"a byte-order mark further down", "\n\xEF\xBB\xBF[LEFT_CAM_VGA]\nfx=512\n", 700},
        {"CR LF line ends", "[LEFT_CAM_VGA]\r\nfx=512\r\n", 512},
        {"blanks around the group, key and value", "  [ LEFT_CAM_VGA ] \n\t fx \t= 512 \n", 512},
        {"comment lines", "[LEFT_CAM_VGA]\n; fx=1\n  # fx=2\nfx=512\n;fx=3\n", 512},
        {"the last line of a key", "[LEFT_CAM_VGA]\nfx=1\nfx=512\n", 512},
        {"a line without '='", "[LEFT_CAM_VGA]\nfx 512\n", 700},
        {"a group that the next group ends", "[LEFT_CAM_VGA]\nfx=512\n[RIGHT_CAM_VGA]\nfx=1\n",
         512},
        {"an unclosed group line", "[LEFT_CAM_VGA]\n[RIGHT_CAM_VGA\nfx=512\n", 512},
        {"a last line without its line end", "[LEFT_CAM_VGA]\nfx=512", 512},
        {"a key of another case", "[LEFT_CAM_VGA]\nFX=512\n", 700},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A file whose only key goes unread would be refused: one more key keeps it a
        // calibration.
        std::string text = c.text;
        if (c.fx == 700) text += "\n[STEREO]\nBaseLine=63\n";
        const Read r = readText(text, kVGA);
        ASSERT_TRUE(r.ok) << r.err;
        EXPECT_FLOAT_EQ(r.p.left.fx, c.fx);
    }
}

TEST(CameraSettings, PrintsWhatItRead)
{
    // The right camera gives only fx, and STEREO gives only CV_VGA, so the right camera and the
    // baseline show their defaults while the quoted fy reads 510.
    const kqtest::TempFile file("SN1234.conf",
                                "[LEFT_CAM_VGA]\ncx=319.5\ncy=239.5\nfx=500\nfy=\"510\"\n"
                                "k1=-0.05\n[RIGHT_CAM_VGA]\nfx=501\n[STEREO]\nCV_VGA=0.5\n");
    const Read r = readPath(file.path(), kVGA);
    ASSERT_TRUE(r.ok) << r.err;
    EXPECT_EQ(r.err, "settings " + file.path() +
                         ": not in the file, the settings tool's defaults taken: "
                         "RIGHT_CAM_VGA/fy, RIGHT_CAM_VGA/cx, RIGHT_CAM_VGA/cy, RIGHT_CAM_VGA/k1, "
                         "STEREO/BaseLine\n");
    // Values print with %g, so 319.5 stays and 120 has no decimals; standard error is compared
    // separately and appears nowhere here.
    EXPECT_EQ(r.out, "settings " + file.path() +
                         " [VGA]: baseline 120 mm, rotation about the vertical axis 0.5 rad\n"
                         "  left camera: fx 500, fy 510, cx 319.5, cy 239.5, k1 -0.05\n"
                         "  right camera: fx 501, fy 700, cx 320, cy 240, k1 -0.165\n");
}

TEST(CameraSettings, RefusesWhatIsNoReadableRegularFile)
{
    kqtest::NonRegularFiles files;
    std::vector<std::string> paths = files.paths();
    // A path that does not exist must get the same message as the other paths.
    paths.push_back(testing::TempDir() + "kq_no_such_settings.conf");
    // The FIFO holds text that would pass as a calibration, so its refusal must come from the kind
    // of file and not from its content.
    paths.push_back(files.fifoHolding("[STEREO]\nBaseLine=63\n"));
    for (const std::string& path : paths) {
        SCOPED_TRACE(path);
        // Replaced by readPath's result, whose p starts as unread(); the same message is expected
        // for every path.
        Read r{};
        EXPECT_FALSE(files.readWithoutBlocking([&] {
            r = readPath(path, kVGA);
            return r.ok;
        }));
        expectUnread(r.p);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "cannot read " + path + ": not a readable regular file\n");
    }
}

}  // namespace
