// A host program that uses the installed libraries the way a camera application would.
#include <CLAHE.h>
#include <Chrono.h>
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
    std::printf("depth engine %u, stopwatch %.3f ms, equalised %d\n", version, ms,
                equalised.at<uchar>(0, 0));
    return version != 0 && ms >= 0.0f && equalised.at<uchar>(0, 0) == 255 && k(2, 2) == 1.0 ? 0 : 1;
}
