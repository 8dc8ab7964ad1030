// A host program that uses the installed libraries the way a camera application would.
#include <CLAHE.h>
#include <Chrono.h>
#include <KQCalibration.h>
#include <MParamsIntrinseques.h>
#include <fennick.h>

#include <cstdio>

int main()
{
    uint32_t version = 0;
    if (getDepthEngineVersion(&version) != 0) return 1;
    Chrono watch;
    const float ms = watch.elapsed();
    // The toolkit's headers bring the matrix library's types with them.
    cv::Mat grey(16, 16, CV_8UC1, cv::Scalar(100));
    cv::Mat equalised(grey.size(), CV_8UC1);
    cvAdaptEqualize(grey, equalised, 2, 2, 256, 0);
    MParamsIntrinseques camera;
    const cv::Matx33d k = camera.computeK();
    // The self-calibration object: one identity-rectified frame from host memory.
    kq::calib::StereoParameters factory{};
    factory.baseline = 120.0f;
    factory.left = factory.right = {700.0f, 700.0f, 32.0f, 24.0f, {0.0, 0.0, 0.0, 0.0, 0.0}};
    kq::calib::KQCalibration calibration(64, 48, 3, factory, 0);
    cv::Mat left(48, 64, CV_8UC3, cv::Scalar(10, 20, 30)), right = left.clone();
    const int frame = calibration.ProcessImages_CPUInOut(left.data, right.data);
    std::printf("depth engine %u, stopwatch %.3f ms, equalised %d, calibration frame %d\n", version,
                ms, equalised.at<uchar>(0, 0), frame);
    return version != 0 && ms >= 0.0f && equalised.at<uchar>(0, 0) == 255 && k(2, 2) == 1.0 &&
                   calibration.isInitialised() && frame == 0 && right.at<cv::Vec3b>(5, 5)[2] == 30
               ? 0
               : 1;
}
