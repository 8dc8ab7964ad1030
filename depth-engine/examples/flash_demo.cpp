// A host program of the depth engine: one rectified stereo pair through the Flash pipeline (or
// the Dragon pipeline), the disparity written as a picture. It uses the library's public
// interface and the GPU driver's context calls only, as a camera application would.
//
//   fennick_flash_demo [LEFT RIGHT] [--range MIN MAX] [--scale S] [--out FILE]
//                      [--pipeline flash|dragon]
//
// Without a pair it runs on the Aloe pair of the project's test data. Images larger than 800
// columns are halved (repeatedly) unless --scale is given. The range is in the engine's
// convention (right column = left column + d, so negative for a normal rig); the default
// -128..0 suits the halved Aloe pair. The picture shows |d| from dark (0) to bright (the
// range's largest magnitude) in a colour map; pixels marked occluded and unfilled ones are
// black.
#include <fennick.h>

#include <algorithm>
#include <chrono>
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

bool parse(int argc, char** argv, Options& o)
{
    int positional = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        char* end = nullptr;
        if (a == "--range" && i + 2 < argc) {
            o.minDisparity = int32_t(std::strtol(argv[++i], &end, 10));
            if (*end) return false;
            o.maxDisparity = int32_t(std::strtol(argv[++i], &end, 10));
            if (*end || o.minDisparity > o.maxDisparity) return false;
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

// Whether OpenCV has a writer for the file's extension.
bool canWritePicture(const std::string& path)
{
    try {
        return cv::haveImageWriter(path);
    } catch (const cv::Exception&) {
        return false;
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

// The image as 4-byte blue, green, red, alpha pixels at the demo's scale.
cv::Mat loadBgra(const std::string& file, double scale)
{
    const cv::Mat colour = cv::imread(file, cv::IMREAD_COLOR);
    if (colour.empty()) return {};
    cv::Mat scaled = colour;
    if (scale > 0.0 && scale < 1.0)
        cv::resize(colour, scaled, cv::Size(), scale, scale, cv::INTER_AREA);
    while (scale == 0.0 && scaled.cols > 800)
        cv::resize(cv::Mat(scaled), scaled, cv::Size((scaled.cols + 1) / 2, (scaled.rows + 1) / 2),
                   0, 0, cv::INTER_AREA);
    cv::Mat bgra;
    cv::cvtColor(scaled, bgra, cv::COLOR_BGR2BGRA);
    return bgra;
}

cv::Mat picture(const cv::Mat& raw, int32_t minDisparity, int32_t maxDisparity, int* valid)
{
    const float span = float(std::max({std::abs(minDisparity), std::abs(maxDisparity), 1}));
    cv::Mat grey(raw.size(), CV_8U, cv::Scalar(0)), known(raw.size(), CV_8U, cv::Scalar(0));
    for (int y = 0; y < raw.rows; ++y)
        for (int x = 0; x < raw.cols; ++x) {
            const float d = raw.at<float>(y, x);
            // 50000 is added to occluded pixels; -9999 is left where nothing could be filled.
            if (!std::isfinite(d) || d >= 25000.0f || d <= -9999.0f) continue;
            grey.at<uchar>(y, x) = cv::saturate_cast<uchar>(255.0f * std::abs(d) / span);
            known.at<uchar>(y, x) = 255;
        }
    *valid = cv::countNonZero(known);
    cv::Mat colour;
    cv::applyColorMap(grey, colour, cv::COLORMAP_TURBO);
    colour.setTo(cv::Scalar::all(0), known == 0);
    return colour;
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
    // An output OpenCV cannot write is reported before the frame runs.
    if (!canWritePicture(o.out)) {
        std::fprintf(stderr, "cannot write %s\n", o.out.c_str());
        return 1;
    }
    const cv::Mat left = loadBgra(o.left, o.scale), right = loadBgra(o.right, o.scale);
    if (left.empty() || right.empty()) {
        std::fprintf(stderr, "cannot read %s\n", (left.empty() ? o.left : o.right).c_str());
        return 1;
    }
    if (left.size() != right.size()) {
        std::fprintf(stderr, "the two images differ in size\n");
        return 1;
    }
    std::printf("pair %s, %s: %d x %d, disparity range %d .. %d\n", o.left.c_str(), o.right.c_str(),
                left.cols, left.rows, o.minDisparity, o.maxDisparity);

    DepthEngine engine;
    const InitParam init{uint32_t(left.cols), uint32_t(left.rows), o.minDisparity, o.maxDisparity,
                         0};
    if (const uint32_t status = engine.init(init)) {
        std::fprintf(stderr, "the depth engine refused the context (status %u)\n", status);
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
