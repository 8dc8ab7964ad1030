// A host program that uses the installed libraries the way a camera application would: the
// toolkit's image functions, the self-calibration object, then a CUDA context and one Flash
// frame of the depth engine.
#include <CLAHE.h>
#include <Chrono.h>
#include <KQCalibration.h>
#include <MParamsIntrinseques.h>
#include <fennick.h>
#include <gpu/runtime.h>

#include <cmath>
#include <cstddef>
#include <cstdio>
#include <random>
#include <vector>

namespace {

// The layouts of the public structs are pinned in layouts.cpp.
constexpr uint32_t kWidth = 64, kHeight = 48;
constexpr int32_t kShift = -4;  // right column = left column + kShift

bool toolkitWorks()
{
    Chrono watch;
    const float ms = watch.elapsed();
    // The toolkit's headers bring the matrix library's types with them.
    cv::Mat grey(16, 16, CV_8UC1, cv::Scalar(100));
    cv::Mat equalised(grey.size(), CV_8UC1);
    cvAdaptEqualize(grey, equalised, 2, 2, 256, 0);
    MParamsIntrinseques camera;
    const cv::Matx33d k = camera.computeK();
    std::printf("stopwatch %.3f ms, equalised %d\n", ms, equalised.at<uchar>(0, 0));
    return ms >= 0.0f && equalised.at<uchar>(0, 0) == 255 && k(2, 2) == 1.0;
}

// The self-calibration object: one identity-rectified frame from host memory.
bool calibrationWorks()
{
    kq::calib::StereoParameters factory{};
    factory.baseline = 120.0f;
    factory.left = factory.right = {700.0f, 700.0f, 32.0f, 24.0f, {0.0, 0.0, 0.0, 0.0, 0.0}};
    kq::calib::KQCalibration calibration(64, 48, 3, factory, 0);
    cv::Mat left(48, 64, CV_8UC3, cv::Scalar(10, 20, 30)), right = left.clone();
    const int frame = calibration.ProcessImages_CPUInOut(left.data, right.data);
    std::printf("calibration frame %d\n", frame);
    return calibration.isInitialised() && frame == 0 && right.at<cv::Vec3b>(5, 5)[2] == 30;
}

// One frame of a textured plane seen kShift pixels apart: the fraction of pixels away from the
// borders whose disparity is within one pixel of the shift.
double flashFrameAccuracy()
{
    std::vector<uint8_t> left(size_t(kWidth) * kHeight * 4), right(left.size());
    std::mt19937 gen(5);
    std::uniform_int_distribution<int> grey(0, 255);
    std::vector<uint8_t> texture(size_t(kWidth - kShift) * kHeight);
    for (uint8_t& v : texture) v = uint8_t(grey(gen));
    for (uint32_t y = 0; y < kHeight; ++y)
        for (uint32_t x = 0; x < kWidth; ++x)
            for (int c = 0; c < 4; ++c) {
                const size_t i = (size_t(y) * kWidth + x) * 4 + c;
                left[i] = c == 3 ? 255 : texture[y * (kWidth - kShift) + x];
                right[i] = c == 3 ? 255 : texture[y * (kWidth - kShift) + x - kShift];
            }

    CUcontext context = nullptr;
    if (cuInit(0) != CUDA_SUCCESS || cuCtxCreate(&context, nullptr, 0, 0) != CUDA_SUCCESS)
        return -1.0;
    void* handle = nullptr;
    const InitParam init{kWidth, kHeight, 2 * kShift, 0, 0};
    double accuracy = -1.0;
    if (createDepthHandle(&handle) == 0 && initDepthContext(handle, &init) == 0) {
        ComputeParam param{};
        setComputeParamDefaultsFlash(&param, false);
        std::vector<float> disparity(size_t(kWidth) * kHeight);
        param.h_pLeftImage = left.data();
        param._leftImagePitchBytes = kWidth * 4;
        param.h_pRightImage = right.data();
        param._rightImagePitchBytes = kWidth * 4;
        param.h_pOutputDisparity = disparity.data();
        param._outputDisparityPitchBytes = kWidth * 4;
        param._activScoreDownload = false;
        if (processFlashFromHost(static_cast<StereoDispGpu*>(handle), &param) == 0) {
            int good = 0, counted = 0;
            for (uint32_t y = 4; y + 4 < kHeight; ++y)
                for (uint32_t x = 12; x + 4 < kWidth; ++x, ++counted)
                    good += std::abs(disparity[y * kWidth + x] - float(kShift)) <= 1.0f;
            accuracy = double(good) / counted;
        }
    }
    if (handle) destroyDepthHandle(handle);
    cuCtxDestroy(context);
    return accuracy;
}

}  // namespace

int main()
{
    uint32_t version = 0;
    if (getDepthEngineVersion(&version) != 0 || version == 0) return 1;
    if (!toolkitWorks() || !calibrationWorks()) return 1;
    const double accuracy = flashFrameAccuracy();
    std::printf("depth engine %u, Flash frame: %.0f %% of the pixels at the shift\n", version,
                100.0 * accuracy);
    return accuracy >= 0.9 ? 0 : 1;
}
