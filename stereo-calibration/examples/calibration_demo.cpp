// A host program of the self-calibration library: one unrectified stereo pair, the camera's
// factory calibration, one self-calibration and one rectified frame, as a camera application
// would run them. It uses the library's public interface (KQCalibration) only.
//
//   quillet_calibration_demo [LEFT RIGHT | --rig] [--settings FILE] [--iterations N]
//                            [--range MIN MAX] [--out FILE]
//
// Without a pair it takes the Aloe pair of the project's test data at half size (641 x 555, a
// rectified pair) and turns its right view by Rx(0.5 deg) Rz(0.3 deg), as the right camera would
// see it turned about its centre, with the factory calibration fx = fy = 1870, principal points
// at the centre, no distortion, baseline 0.16 and no rotation; it writes the pair as
// "aloe_left.png" and "aloe_right_turned.png" beside the picture. --rig renders instead a pair of a
// rig whose right camera is turned by the same rotation (640 x 480, fx = fy = 500, k1 = -0.05,
// baseline 0.12), written as "rig_left.png" and "rig_right.png", with the rig's factory
// calibration without its rotation. The factory calibration can come from a settings file of the
// camera's settings tool (see usage(); camera_settings.h reads it). It prints the vertical
// disparity of the pair before and after the calibration and writes a picture: the pair before
// (top) and after (bottom), side by side, with horizontal lines.
#include <KQCalibration.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <stdexcept>
#include <string>

#include "camera_settings.h"
#include "fixtures/aloe_pair.h"
#include "fixtures/geometry_metrics.h"
#include "fixtures/rig_scene.h"

namespace {

using kq::demo::readRegularFile;
using kq::demo::readSettings;

struct Options {
    std::string left, right;
    std::string settings;
    std::string out = "calibration.png";
    bool rig = false;    // --rig: the rendered rig pair instead of the Aloe pair
    int iterations = 0;  // 0: one single rectification
    int minDisparity = -144, maxDisparity = 8;
};

void usage()
{
    std::fprintf(
        stderr,
        "usage: quillet_calibration_demo [LEFT RIGHT | --rig] [--settings FILE] [--iterations N]\n"
        "                                [--range MIN MAX] [--out FILE]\n"
        "  LEFT RIGHT     an unrectified pair (default: the Aloe pair of the test data at half\n"
        "                 size, its right view turned by Rx(0.5 deg) Rz(0.3 deg), written as\n"
        "                 aloe_left.png and aloe_right_turned.png beside the picture)\n"
        "  --rig          a rendered 640 x 480 pair of a rig whose right camera is turned by the\n"
        "                 same rotation, written as rig_left.png and rig_right.png\n"
        "  --settings     a camera settings file (SN<serial>.conf of the settings tool); the\n"
        "                 groups of the images' resolution are read: LEFT_CAM_<R>, RIGHT_CAM_<R>\n"
        "                 and STEREO, R = 2K (2208 x 1242), FHD (1920 x 1080), HD (1280 x 720)\n"
        "                 or VGA (640 x 480). Keys fx, fy, cx, cy, k1 of each camera (k2 is not\n"
        "                 used); STEREO/BaseLine: the baseline in millimetres; STEREO/CV_<R>: the\n"
        "                 rotation about the vertical axis, radians. Missing keys take the\n"
        "                 settings tool's defaults. Default: the default pair's calibration\n"
        "                 without rotation; for LEFT RIGHT fx = fy = 500, principal points at\n"
        "                 the centre, k1 = -0.05, baseline 0.12.\n"
        "  --iterations   N from 1 to 20: iterative rectification of N rounds; 0: one single\n"
        "                 rectification (default), which applies the whole estimate. Each round\n"
        "                 turns the pair by half the rotation it estimates and corrects a third\n"
        "                 of the right camera's focal error, so that N rounds leave 1 / 2^N of "
        "the\n"
        "                 rotation (3 rounds: 1/8) and (2/3)^N of the focal error: the rounds are\n"
        "                 for a focal error, which the single rectification only measures\n"
        "  --range        disparities searched when measuring the vertical disparity\n"
        "                 (right x = left x + d; default -144 8)\n"
        "  --out          the picture (default calibration.png)\n");
}

bool integer(const char* text, int& value)
{
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(text, &end, 10);
    if (*text == '\0' || *end != '\0' || errno != 0 || v < -100000 || v > 100000) return false;
    value = static_cast<int>(v);
    return true;
}

// Rounds of the iterative rectification: each halves what is left of the rotation, so more
// would only repeat estimates on an already rectified pair.
constexpr int kMaxIterations = 20;

// False for a command line that is not understood; why, when it is more than the usage says.
bool parse(int argc, char** argv, Options& o, std::string& why)
{
    int positional = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--rig") {
            o.rig = true;
        } else if (a == "--settings" && i + 1 < argc) {
            o.settings = argv[++i];
        } else if (a == "--out" && i + 1 < argc) {
            o.out = argv[++i];
        } else if (a == "--iterations" && i + 1 < argc) {
            if (!integer(argv[++i], o.iterations) || o.iterations < 0 ||
                o.iterations > kMaxIterations) {
                why = std::string("--iterations takes 0 to ") + std::to_string(kMaxIterations) +
                      " rounds, not " + argv[i] +
                      ": each round halves what is left of the rotation, 20 leave less than a "
                      "millionth of it";
                return false;
            }
        } else if (a == "--range" && i + 2 < argc) {
            if (!integer(argv[++i], o.minDisparity) || !integer(argv[++i], o.maxDisparity) ||
                o.minDisparity > o.maxDisparity)
                return false;
        } else if (!a.empty() && a[0] != '-' && positional < 2) {
            (positional++ == 0 ? o.left : o.right) = a;
        } else {
            return false;
        }
    }
    return positional == 0 || (positional == 2 && !o.rig);
}

// ---- Images ----

// The colour image whose encoded bytes are `bytes`; empty when they are no image OpenCV decodes
// (an empty or oversized file, a truncated or unknown format).
cv::Mat decodeImage(const std::string& bytes)
{
    if (bytes.empty() || bytes.size() > size_t(std::numeric_limits<int>::max())) return {};
    try {
        return cv::imdecode(cv::Mat(1, int(bytes.size()), CV_8U, const_cast<char*>(bytes.data())),
                            cv::IMREAD_COLOR);
    } catch (const cv::Exception&) {
        return {};
    }
}

// ---- The default pairs ----

constexpr double kDegree = M_PI / 180.0;

// Rx(0.5 deg) Rz(0.3 deg): the turn of the right camera in both default pairs.
cv::Matx33d rightCameraTurn()
{
    const double ax = 0.5 * kDegree, az = 0.3 * kDegree;
    const cv::Matx33d rx(1, 0, 0, 0, std::cos(ax), -std::sin(ax), 0, std::sin(ax), std::cos(ax));
    const cv::Matx33d rz(std::cos(az), -std::sin(az), 0, std::sin(az), std::cos(az), 0, 0, 0, 1);
    return rx * rz;
}

kq::fixtures::RigPair renderPair()
{
    using namespace kq::fixtures;
    Rig rig = makeRig({640, 480}, 500.0, 0.12, {0, 0, 0}, 1.0, -0.05);
    rig.R = rightCameraTurn();
    RigScene scene = wallAndBoxesScene(rig, 3.0, 11);
    scene.supersampling = 2;
    for (Degradation* d : {&scene.left, &scene.right}) {
        d->blurSigma = 0.7;
        d->noiseSigma = 1.0;
    }
    return renderRigPair(rig, scene);
}

// The Aloe pair at half size with its right view turned as the right camera would see it turned
// about its optical centre: a point seen at pixel x is then seen at K R K^-1 x, whatever its
// depth. Gives the pair's factory calibration; false when the data cannot be read. Any focal
// length keeps the pair rectified (both cameras share it); 1870 pixels, of the order of the
// dataset camera's at this size, makes the turn move the view by some 16 rows.
bool aloePair(cv::Mat& left, cv::Mat& right, kq::calib::StereoParameters& p)
{
    kq::fixtures::StereoPair pair;
    try {
        pair = kq::fixtures::loadAloePair(kq::fixtures::AloeScale::Half);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "cannot read the Aloe pair: %s\n", e.what());
        return false;
    }
    const cv::Size size = pair.leftBgra.size();
    p = kq::calib::StereoParameters{};
    p.baseline = 0.16f;
    p.rotationY = 0.0f;
    for (kq::calib::CameraParameters* c : {&p.left, &p.right}) {
        c->fx = c->fy = 1870.0f;
        c->cx = (size.width - 1) * 0.5f;
        c->cy = (size.height - 1) * 0.5f;
        for (double& d : c->distortion) d = 0.0;
    }
    const cv::Matx33d K(p.right.fx, 0, p.right.cx, 0, p.right.fy, p.right.cy, 0, 0, 1);
    const cv::Matx33d turn = K * rightCameraTurn() * K.inv();
    left = pair.leftBgra.clone();
    cv::warpPerspective(pair.rightBgra, right, cv::Mat(turn), size, cv::INTER_LINEAR,
                        cv::BORDER_CONSTANT, cv::Scalar(0, 0, 0, 255));
    return true;
}

kq::calib::StereoParameters rigParameters(const kq::fixtures::Rig& rig)
{
    kq::calib::StereoParameters p{};
    p.baseline = float(-rig.T[0]);
    p.rotationY = 0.0f;
    auto camera = [](const kq::fixtures::Camera& c, kq::calib::CameraParameters& out) {
        out.fx = float(c.fx);
        out.fy = float(c.fy);
        out.cx = float(c.cx);
        out.cy = float(c.cy);
        out.distortion[0] = c.k1;
    };
    camera(rig.left, p.left);
    camera(rig.right, p.right);
    return p;
}

std::string sibling(const std::string& path, const std::string& name)
{
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? name : path.substr(0, slash + 1) + name;
}

// ---- Output ----

// Rows searched above and below each corner: the turned Aloe pair is some 16 rows apart.
constexpr int kMaxVerticalDisparity = 24;

void report(const char* when, const kq::fixtures::VerticalDisparity& v)
{
    std::printf(
        "vertical disparity %s: median %+.2f px, mean %+.2f px, rms %.2f px over %d of %d "
        "tracked corners\n",
        when, v.median, v.mean, v.rms, v.inliers, v.tracked);
}

// The pair side by side, a horizontal line every 32 rows (white on black, to stand out of any
// texture) and a label.
cv::Mat sideBySide(const cv::Mat& left, const cv::Mat& right, const char* label)
{
    cv::Mat row;
    cv::hconcat(left, right, row);
    cv::Mat bgr;
    cv::cvtColor(row, bgr, cv::COLOR_BGRA2BGR);
    for (int y = 16; y < bgr.rows; y += 32) {
        cv::line(bgr, {0, y}, {bgr.cols - 1, y}, cv::Scalar::all(0), 3);
        cv::line(bgr, {0, y}, {bgr.cols - 1, y}, cv::Scalar::all(255), 1);
    }
    cv::rectangle(bgr, {0, 0}, {150, 40}, cv::Scalar::all(0), cv::FILLED);
    cv::putText(bgr, label, {8, 30}, cv::FONT_HERSHEY_SIMPLEX, 1.0, cv::Scalar::all(255), 2);
    return bgr;
}

// A path that cv::imwrite can write: an extension of an image format and a file that can be
// opened for writing (created and removed again when it did not exist). The reason otherwise.
std::string unwritable(const std::string& path)
{
    try {
        if (!cv::haveImageWriter(path))
            return "no image format for its extension (.png, .jpg, .bmp, .tif, ...)";
    } catch (const cv::Exception&) {
        return "no image format for its extension (.png, .jpg, .bmp, .tif, ...)";
    }
    // A link counts as existing, so that only a file made here is removed again.
    struct stat st {};
    const bool existed = ::lstat(path.c_str(), &st) == 0;
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return "a directory";
    // Non-blocking, so that a FIFO without a reader is refused instead of waited on.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0666);
    if (fd < 0) return std::strerror(errno);
    ::close(fd);
    if (!existed) ::unlink(path.c_str());
    return {};
}

// cv::imwrite, with its exceptions (a full device, a failing encoder) as a failed write.
bool writeImage(const std::string& path, const cv::Mat& image)
{
    try {
        return cv::imwrite(path, image);
    } catch (const cv::Exception&) {
        return false;
    }
}

}  // namespace

int main(int argc, char** argv)
{
    Options o;
    std::string why;
    if (!parse(argc, argv, o, why)) {
        if (!why.empty()) std::fprintf(stderr, "%s\n", why.c_str());
        usage();
        return 2;
    }
    // Checked before the work, which takes a while.
    if (const std::string reason = unwritable(o.out); !reason.empty()) {
        std::fprintf(stderr, "cannot write %s: %s\n", o.out.c_str(), reason.c_str());
        return 1;
    }
    cv::Mat left, right;
    kq::calib::StereoParameters params{};
    if (o.left.empty()) {
        std::string l, r;
        if (o.rig) {
            const kq::fixtures::RigPair pair = renderPair();
            left = pair.leftBgra.clone();
            right = pair.rightBgra.clone();
            params = rigParameters(pair.rig);
            l = sibling(o.out, "rig_left.png");
            r = sibling(o.out, "rig_right.png");
        } else {
            if (!aloePair(left, right, params)) return 1;
            l = sibling(o.out, "aloe_left.png");
            r = sibling(o.out, "aloe_right_turned.png");
        }
        if (!writeImage(l, left) || !writeImage(r, right)) {
            std::fprintf(stderr, "cannot write %s and %s\n", l.c_str(), r.c_str());
            return 1;
        }
        std::printf("%s pair: %s, %s\n", o.rig ? "rendered rig" : "Aloe", l.c_str(), r.c_str());
    } else {
        for (auto [file, image] : {std::pair{&o.left, &left}, std::pair{&o.right, &right}}) {
            // Decoded from the bytes of a regular file, so that a FIFO or a device is refused
            // instead of read for ever.
            std::string bytes;
            const cv::Mat colour = readRegularFile(*file, bytes) ? decodeImage(bytes) : cv::Mat();
            if (colour.empty()) {
                std::fprintf(stderr, "cannot read %s\n", file->c_str());
                return 1;
            }
            cv::cvtColor(colour, *image, cv::COLOR_BGR2BGRA);
        }
        if (left.size() != right.size()) {
            std::fprintf(stderr, "the two images differ in size\n");
            return 1;
        }
        if (o.settings.empty()) {
            kq::fixtures::Rig rig =
                kq::fixtures::makeRig(left.size(), 500.0, 0.12, {0, 0, 0}, 1.0, -0.05);
            params = rigParameters(rig);
        }
    }
    if (!o.settings.empty() && !readSettings(o.settings, left.size(), params)) return 1;

    kq::calib::KQCalibration calibration(left.cols, left.rows, 4, params, 0);
    if (!calibration.isInitialised()) {
        std::fprintf(stderr, "the calibration refused the images or the parameters\n");
        return 1;
    }
    const kq::fixtures::VerticalDisparity before = kq::fixtures::measureVerticalDisparity(
        left, right, o.minDisparity, o.maxDisparity, kMaxVerticalDisparity);
    report("before", before);

    // The calculation balances the right image's colours in place: keep the pair for the frame.
    cv::Mat frameLeft = left.clone(), frameRight = right.clone();
    const bool calibrated =
        o.iterations > 0
            ? calibration.CalculIterativRectification(left.clone(), right.clone(), o.iterations)
            : calibration.CalculSingleRectification(left.clone(), right.clone(), true);
    const cv::Vec3d angles = calibration.poseAngles();
    std::printf(
        "self-calibration %s: mean epipolar error %.3f px, pose angles %.4f %.4f %.4f "
        "deg, right gains %.3f %.3f %.3f\n",
        calibrated ? "succeeded" : "failed", calibration.epipolarError(), angles[0], angles[1],
        angles[2], calibration.gains()[0], calibration.gains()[1], calibration.gains()[2]);

    const int error = calibration.ProcessImages_CPUInOut(frameLeft.data, frameRight.data);
    if (error != 0) {
        std::fprintf(stderr, "the rectified frame failed (CUDA error %d)\n", error);
        return 1;
    }
    const kq::fixtures::VerticalDisparity after = kq::fixtures::measureVerticalDisparity(
        frameLeft, frameRight, o.minDisparity, o.maxDisparity, kMaxVerticalDisparity);
    report("after", after);

    cv::Mat picture;
    cv::vconcat(sideBySide(left, right, "before"), sideBySide(frameLeft, frameRight, "after"),
                picture);
    if (!writeImage(o.out, picture)) {
        std::fprintf(stderr, "cannot write %s\n", o.out.c_str());
        return 1;
    }
    std::printf("picture: %s\n", o.out.c_str());
    return calibrated ? 0 : 1;
}
