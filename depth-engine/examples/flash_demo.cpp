// A host program of the depth engine: one rectified stereo pair through the Flash pipeline (or
// the Dragon pipeline), the disparity written as a picture. It uses the library's public
// interface and the GPU driver's context calls only, as a camera application would.
//
//   fennick_flash_demo [LEFT RIGHT] [--range MIN MAX] [--scale S] [--out FILE]
//                      [--pipeline flash|dragon]
//
// Without a pair it runs on the Aloe pair of the project's test data. The two images must have
// one size; pairs wider than 800 columns are halved (repeatedly) unless --scale is given. The
// range is in the engine's convention (right column = left column + d, so negative for a normal
// rig); the default -128..0 suits the halved Aloe pair. The output, the range and the size are
// checked against the engine's limits before the frame runs.
//
// The picture shows |d| in the turbo colour map, from 0 to the range's largest magnitude, with
// that scale and its values drawn beside the map; pixels marked occluded and unfilled ones are
// black.
#include <fcntl.h>
#include <fennick.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>

#include "gpu/runtime.h"

namespace {

struct Options {
    std::string left = KQ_DEMO_DATA_DIR "/aloeL.jpg";
    std::string right = KQ_DEMO_DATA_DIR "/aloeR.jpg";
    std::string out = "disparity.png";
    int32_t minDisparity = -128, maxDisparity = 0;
    double scale = 0.0;   // 0: halve while wider than 800 columns
    bool dragon = false;  // --pipeline dragon
};

void usage()
{
    std::fprintf(stderr,
                 "usage: fennick_flash_demo [LEFT RIGHT] [--range MIN MAX] [--scale S] "
                 "[--out FILE] [--pipeline flash|dragon]\n");
}

// A whole decimal number that fits a disparity (32 bits); false for anything else, so that a
// larger number is not read as the one its low bits make.
bool disparity(const char* text, int32_t& value)
{
    char* end = nullptr;
    errno = 0;
    const long long v = std::strtoll(text, &end, 10);
    if (end == text || *end || errno == ERANGE || v < INT32_MIN || v > INT32_MAX) return false;
    value = int32_t(v);
    return true;
}

bool parse(int argc, char** argv, Options& o)
{
    int positional = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        char* end = nullptr;
        if (a == "--range" && i + 2 < argc) {
            if (!disparity(argv[++i], o.minDisparity) || !disparity(argv[++i], o.maxDisparity))
                return false;
        } else if (a == "--scale" && i + 1 < argc) {
            o.scale = std::strtod(argv[++i], &end);
            if (*end || !(o.scale > 0.0 && o.scale <= 1.0)) return false;
        } else if (a == "--out" && i + 1 < argc) {
            o.out = argv[++i];
        } else if (a == "--pipeline" && i + 1 < argc) {
            const std::string name = argv[++i];
            if (name != "flash" && name != "dragon") return false;
            o.dragon = name == "dragon";
        } else if (!a.empty() && a[0] != '-' && positional < 2) {
            (positional++ == 0 ? o.left : o.right) = a;
        } else {
            return false;
        }
    }
    return positional == 0 || positional == 2;
}

// Why the picture cannot be written to path, or "" when it can: the path must have an
// extension an image writer knows and name a regular file that can be opened for writing, or a
// file that can be created. A file that exists is opened without being changed; one that the
// check creates is removed again.
std::string outputFault(const std::string& path)
{
    struct stat st {};
    if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return "it is a directory";
    bool writer = false;
    try {
        writer = cv::haveImageWriter(path);
    } catch (const cv::Exception&) {
    }
    if (!writer) return "its extension is no image format (.png, .jpg, .tif, .bmp, ...)";
    if (stat(path.c_str(), &st) == 0) {
        if (!S_ISREG(st.st_mode)) return "it is not a regular file";
        const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0) return std::strerror(errno);
        close(fd);
        return "";
    }
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return std::strerror(errno);
    close(fd);
    unlink(path.c_str());
    return "";
}

// Why the engine would refuse the range, or "" when it takes it.
std::string rangeFault(int32_t minDisparity, int32_t maxDisparity)
{
    if (minDisparity > maxDisparity) return "MIN is above MAX";
    if (minDisparity < -kDepthDisparityBound || maxDisparity > kDepthDisparityBound)
        return "the engine takes disparities within " + std::to_string(-kDepthDisparityBound) +
               " .. " + std::to_string(kDepthDisparityBound);
    return "";
}

// The words for a status of initDepthContext; refusals (8) the demo has not ruled out.
std::string contextFault(uint32_t status, const cv::Size& size, int32_t minDisparity,
                         int32_t maxDisparity)
{
    switch (status) {
        case kDepthCudaFailure:
            return "a CUDA call failed, or no CUDA context was current";
        case kDepthQueryFailed:
            return "a query of the device failed";
        case kDepthRefused: {
            // The buffers are addressed with 32-bit byte offsets; the largest holds a float per
            // pixel and disparity, or per pixel and work plane (37) for narrow ranges.
            const double disparities = double(int64_t(maxDisparity) - minDisparity + 1);
            const double gib =
                4.0 * size.width * size.height * std::max(disparities, 37.0) / double(1ull << 30);
            char text[320];
            std::snprintf(
                text, sizeof text,
                "the device, its driver or its runtime is not supported, or the buffers of "
                "%d x %d pixels over %.0f disparities (about %.1f GiB) pass the 4 GiB that "
                "the engine's 32-bit offsets reach",
                size.width, size.height, disparities, gib);
            return text;
        }
        default:
            return "status " + std::to_string(status);
    }
}

// Writes the picture; false (nothing thrown) when the write fails.
bool writePicture(const std::string& path, const cv::Mat& picture)
{
    try {
        return cv::imwrite(path, picture);
    } catch (const cv::Exception&) {
        return false;
    }
}

// The image as 4-byte blue, green, red, alpha pixels at the demo's scale; empty when that scale
// leaves no row or no column (the size cv::resize would make, which it refuses).
cv::Mat scaledBgra(const cv::Mat& colour, double scale)
{
    cv::Mat scaled = colour;
    if (scale > 0.0 && scale < 1.0) {
        if (cv::saturate_cast<int>(colour.cols * scale) <= 0 ||
            cv::saturate_cast<int>(colour.rows * scale) <= 0)
            return {};
        cv::resize(colour, scaled, cv::Size(), scale, scale, cv::INTER_AREA);
    }
    while (scale == 0.0 && scaled.cols > 800)
        cv::resize(cv::Mat(scaled), scaled, cv::Size((scaled.cols + 1) / 2, (scaled.rows + 1) / 2),
                   0, 0, cv::INTER_AREA);
    cv::Mat bgra;
    cv::cvtColor(scaled, bgra, cv::COLOR_BGR2BGRA);
    return bgra;
}

std::string sizeText(const cv::Size& size)
{
    return std::to_string(size.width) + " x " + std::to_string(size.height);
}

// The colour of |d| for a range whose largest magnitude is span: the turbo map of 255 |d| / span.
uchar colourLevel(float magnitude, float span)
{
    return cv::saturate_cast<uchar>(255.0f * magnitude / span);
}

// The scale beside the map: the colours from |d| = 0 (bottom) to span (top), five values on it,
// and the black of pixels without a disparity. Disparities are shown with their sign when the
// range has one sign, as magnitudes otherwise.
void drawScale(cv::Mat& canvas, int x0, int32_t minDisparity, int32_t maxDisparity, int span)
{
    const cv::Scalar ink(0, 0, 0);
    const int font = cv::FONT_HERSHEY_SIMPLEX;
    const double textScale = 0.4;
    const bool mixed = minDisparity < 0 && maxDisparity > 0;
    const char* sign = maxDisparity <= 0 && minDisparity < 0 ? "-" : "";
    cv::putText(canvas, mixed ? "|disparity|" : "disparity", cv::Point(x0, 14), font, textScale,
                ink, 1, cv::LINE_AA);

    const int top = 28, bottom = canvas.rows - 40, barWidth = 14;
    cv::Mat levels(bottom - top + 1, 1, CV_8U);
    for (int y = top; y <= bottom; ++y)
        levels.at<uchar>(y - top) =
            colourLevel(float(span) * float(bottom - y) / float(bottom - top), float(span));
    cv::Mat bar;
    cv::applyColorMap(levels, bar, cv::COLORMAP_TURBO);
    for (int y = top; y <= bottom; ++y)
        cv::line(canvas, cv::Point(x0, y), cv::Point(x0 + barWidth - 1, y),
                 cv::Scalar(bar.at<cv::Vec3b>(y - top)), 1);
    cv::rectangle(canvas, cv::Point(x0 - 1, top - 1), cv::Point(x0 + barWidth, bottom + 1), ink, 1);

    for (int k = 0; k <= 4; ++k) {
        const int value = int(std::lround(span * k / 4.0));
        const int y = bottom - int(std::lround(double(bottom - top) * value / span));
        cv::line(canvas, cv::Point(x0 + barWidth, y), cv::Point(x0 + barWidth + 4, y), ink, 1);
        const std::string label = (value == 0 ? "" : sign) + std::to_string(value);
        cv::putText(canvas, label, cv::Point(x0 + barWidth + 7, y + 4), font, textScale, ink, 1,
                    cv::LINE_AA);
    }
    const int swatch = canvas.rows - 26;
    cv::rectangle(canvas, cv::Point(x0, swatch), cv::Point(x0 + barWidth - 1, swatch + 13), ink,
                  cv::FILLED);
    cv::putText(canvas, "none", cv::Point(x0 + barWidth + 7, swatch + 11), font, textScale, ink, 1,
                cv::LINE_AA);
}

// The disparity map in colour with its scale on the right, on a white ground at least 180 rows
// high; *valid counts the pixels with a disparity.
cv::Mat picture(const cv::Mat& raw, int32_t minDisparity, int32_t maxDisparity, int* valid)
{
    const int span = std::max({std::abs(minDisparity), std::abs(maxDisparity), 1});
    cv::Mat grey(raw.size(), CV_8U, cv::Scalar(0)), known(raw.size(), CV_8U, cv::Scalar(0));
    for (int y = 0; y < raw.rows; ++y)
        for (int x = 0; x < raw.cols; ++x) {
            const float d = raw.at<float>(y, x);
            // 50000 is added to occluded pixels; -9999 is left where nothing could be filled.
            if (!std::isfinite(d) || d >= 25000.0f || d <= -9999.0f) continue;
            grey.at<uchar>(y, x) = colourLevel(std::abs(d), float(span));
            known.at<uchar>(y, x) = 255;
        }
    *valid = cv::countNonZero(known);
    cv::Mat colour;
    cv::applyColorMap(grey, colour, cv::COLORMAP_TURBO);
    colour.setTo(cv::Scalar::all(0), known == 0);

    constexpr int kScaleWidth = 90;
    cv::Mat canvas(std::max(raw.rows, 180), raw.cols + kScaleWidth, CV_8UC3, cv::Scalar::all(255));
    colour.copyTo(canvas(cv::Rect(0, 0, raw.cols, raw.rows)));
    drawScale(canvas, raw.cols + 12, minDisparity, maxDisparity, span);
    return canvas;
}

// Owns the GPU context and the depth handle of the run.
class DepthEngine {
public:
    ~DepthEngine()
    {
        if (initialised_) releaseDepthContext(handle_);
        std::free(handle_);
        if (context_) cuCtxDestroy(context_);
    }
    uint32_t init(const InitParam& param)
    {
        if (cuInit(0) != CUDA_SUCCESS || kqgpu::createContext(&context_, 0) != CUDA_SUCCESS)
            return 1;
        if (const uint32_t status = createDepthHandle(&handle_)) return status;
        const uint32_t status = initDepthContext(handle_, &param);
        initialised_ = status == 0;
        return status;
    }
    void* handle() const { return handle_; }

private:
    CUcontext context_ = nullptr;
    void* handle_ = nullptr;
    bool initialised_ = false;
};

}  // namespace

int main(int argc, char** argv)
{
    Options o;
    if (!parse(argc, argv, o)) {
        usage();
        return 2;
    }
    // Everything the engine or the picture would refuse is reported before the frame runs.
    if (const std::string fault = rangeFault(o.minDisparity, o.maxDisparity); !fault.empty()) {
        std::fprintf(stderr, "--range %d %d: %s\n", o.minDisparity, o.maxDisparity, fault.c_str());
        return 1;
    }
    if (const std::string fault = outputFault(o.out); !fault.empty()) {
        std::fprintf(stderr, "cannot write %s: %s\n", o.out.c_str(), fault.c_str());
        return 1;
    }
    const cv::Mat leftColour = cv::imread(o.left, cv::IMREAD_COLOR);
    const cv::Mat rightColour = cv::imread(o.right, cv::IMREAD_COLOR);
    if (leftColour.empty() || rightColour.empty()) {
        std::fprintf(stderr, "cannot read %s\n", (leftColour.empty() ? o.left : o.right).c_str());
        return 1;
    }
    if (leftColour.size() != rightColour.size()) {
        std::fprintf(stderr, "the two images differ in size: %s is %s, %s is %s\n", o.left.c_str(),
                     sizeText(leftColour.size()).c_str(), o.right.c_str(),
                     sizeText(rightColour.size()).c_str());
        return 1;
    }
    const cv::Mat left = scaledBgra(leftColour, o.scale), right = scaledBgra(rightColour, o.scale);
    if (left.empty()) {
        std::fprintf(stderr, "--scale %g leaves no pixel of the %s pair\n", o.scale,
                     sizeText(leftColour.size()).c_str());
        return 1;
    }
    if (uint32_t(left.cols) > kDepthMaxWidth || uint32_t(left.rows) > kDepthMaxHeight) {
        std::fprintf(stderr,
                     "the pair is %s pixels at the demo's scale; the engine takes at most %u x %u "
                     "(--scale makes it smaller)\n",
                     sizeText(left.size()).c_str(), kDepthMaxWidth, kDepthMaxHeight);
        return 1;
    }
    std::printf("pair %s, %s: %d x %d, disparity range %d .. %d\n", o.left.c_str(), o.right.c_str(),
                left.cols, left.rows, o.minDisparity, o.maxDisparity);

    DepthEngine engine;
    const InitParam init{uint32_t(left.cols), uint32_t(left.rows), o.minDisparity, o.maxDisparity,
                         0};
    if (const uint32_t status = engine.init(init)) {
        std::fprintf(stderr, "the depth engine refused the context (status %u): %s\n", status,
                     contextFault(status, left.size(), o.minDisparity, o.maxDisparity).c_str());
        return 1;
    }
    ComputeParam param{};
    if (o.dragon)
        setComputeParamDefaultsDragon(&param, false);
    else
        setComputeParamDefaultsFlash(&param, false);
    param._activScoreDownload = false;
    cv::Mat raw(left.size(), CV_32F);
    param.h_pLeftImage = left.data;
    param._leftImagePitchBytes = uint32_t(left.step);
    param.h_pRightImage = right.data;
    param._rightImagePitchBytes = uint32_t(right.step);
    param.h_pOutputDisparity = raw.ptr<float>();
    param._outputDisparityPitchBytes = uint32_t(raw.step);

    const auto start = std::chrono::steady_clock::now();
    auto* ctx = static_cast<StereoDispGpu*>(engine.handle());
    const int error =
        o.dragon ? processDragonFromHost(ctx, &param) : processFlashFromHost(ctx, &param);
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (error != 0) {
        std::fprintf(stderr, "the frame failed (CUDA error %d)\n", error);
        return 1;
    }
    int valid = 0;
    const cv::Mat colour = picture(raw, o.minDisparity, o.maxDisparity, &valid);
    if (!writePicture(o.out, colour)) {
        std::fprintf(stderr, "cannot write %s\n", o.out.c_str());
        return 1;
    }
    std::printf("%s frame: %.0f ms, %.1f %% of the pixels with a disparity; picture: %s\n",
                o.dragon ? "Dragon" : "Flash", ms, 100.0 * valid / double(raw.total()),
                o.out.c_str());
    return 0;
}
