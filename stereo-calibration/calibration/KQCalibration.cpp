// KQCalibration: construction, calibration, the two calculations and the host colour tools.
// The per-frame GPU path is in KQCalibrationFrame.cpp.
#include "KQCalibration.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <iostream>
#include <limits>
#include <map>
#include <mutex>
#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>

#include "CalibrationEngine.h"
#include "gpu/npp.h"
#include "gpu/runtime.h"

namespace kq::calib {

namespace {

// The id of the CUDA context each object allocated in. A reset primary context keeps its handle
// but not its memory, and gets a new id: an object whose context id changed holds stale device
// pointers, which it must neither use nor free (their addresses may belong to others by then).
// Kept beside the objects, since their layout is part of the interface.
std::mutex contextIdsLock;
std::map<const KQCalibration*, unsigned long long> contextIds;

// Maximum mean epipolar error (pixels) for which a calculation rebuilds the tables, and for
// which it reports success.
constexpr double kApplyThreshold = 5.0;
constexpr double kSuccessThreshold = 55.0;
// A colour round stops once every factor is this close to 1.
constexpr double kColorTolerance = 0.006;

bool finite(float v) { return std::isfinite(v); }

bool validCamera(const CameraParameters& c)
{
    return finite(c.fx) && finite(c.fy) && finite(c.cx) && finite(c.cy) && c.fx >= 1.0f &&
           c.fy >= 1.0f && std::isfinite(c.distortion[0]);
}

bool validParameters(const StereoParameters& p)
{
    return finite(p.baseline) && p.baseline != 0.0f && finite(p.rotationY) && validCamera(p.left) &&
           validCamera(p.right);
}

cv::Mat cameraMatrix(const CameraParameters& c)
{
    return (cv::Mat_<double>(3, 3) << c.fx, 0, c.cx, 0, c.fy, c.cy, 0, 0, 1);
}

cv::Mat distortionVector(double k1) { return (cv::Mat_<double>(5, 1) << k1, 0, 0, 0, 0); }

template <size_t N>
bool allFinite(const double (&v)[N])
{
    for (double x : v)
        if (!std::isfinite(x)) return false;
    return true;
}

// Rectification of the pair (OpenCV, zero disparity at infinity, no black border cropping):
// the four remap tables, and P1(0, 0), the focal length of the rectified images.
struct Rectification {
    cv::Mat leftX, leftY, rightX, rightY;
    double focal = 0.0;
};

Rectification rectify(const cv::Mat& kLeft, const cv::Mat& dLeft, const cv::Mat& kRight,
                      const cv::Mat& dRight, cv::Size size, const cv::Mat& rotation,
                      const cv::Mat& translation)
{
    cv::Mat r1, r2, p1, p2, q;
    cv::stereoRectify(kLeft, dLeft, kRight, dRight, size, rotation, translation, r1, r2, p1, p2, q,
                      cv::CALIB_ZERO_DISPARITY, 0.0);
    Rectification r;
    cv::initUndistortRectifyMap(kLeft, dLeft, r1, p1, size, CV_32FC1, r.leftX, r.leftY);
    cv::initUndistortRectifyMap(kRight, dRight, r2, p2, size, CV_32FC1, r.rightX, r.rightY);
    r.focal = p1.at<double>(0, 0);
    return r;
}

// cv::remap refuses a source or a map with a side of SHRT_MAX (32767) or more, a size that the
// interface accepts. Such a remap is run on tiles of the map, each from the window of the source
// that its positions reach: a bilinear sample at x reads the columns of floor(x) and the next
// one, after cv::remap rounds x to 1/32 of a pixel, so the window spans floor(min x) - 1 to
// floor(max x) + 2, clipped to the source. Every sample then reads the same pixels, and the same
// border where it leaves the source, as on the whole source: the result is cv::remap's.
constexpr int kRemapSide = SHRT_MAX;
constexpr int kRemapTile = 16384;

bool remapWindow(const cv::Mat& map, int limit, int& first, int& last)
{
    float lo = std::numeric_limits<float>::infinity(), hi = -lo;
    for (int i = 0; i < map.rows; ++i) {
        const float* row = map.ptr<float>(i);
        for (int j = 0; j < map.cols; ++j) {
            // Positions whose two taps both lie outside the source sample the border alone.
            if (row[j] > -2.0f && row[j] < limit + 1.0f) {
                lo = std::min(lo, row[j]);
                hi = std::max(hi, row[j]);
            }
        }
    }
    if (lo > hi) return false;
    first = std::max(0, static_cast<int>(std::floor(lo)) - 1);
    last = std::min(limit - 1, static_cast<int>(std::floor(hi)) + 2);
    return true;
}

void remapTile(const cv::Mat& src, cv::Mat& dst, const cv::Mat& mapX, const cv::Mat& mapY,
               const cv::Scalar& border, const cv::Rect& tile)
{
    const cv::Mat tileX = mapX(tile), tileY = mapY(tile);
    int x0 = 0, x1 = -1, y0 = 0, y1 = -1;
    if (!remapWindow(tileX, src.cols, x0, x1) || !remapWindow(tileY, src.rows, y0, y1)) {
        dst(tile).setTo(border);
        return;
    }
    const bool fits = tile.width < kRemapSide && tile.height < kRemapSide &&
                      x1 - x0 + 1 < kRemapSide && y1 - y0 + 1 < kRemapSide;
    if (!fits || tile.width > kRemapTile || tile.height > kRemapTile) {
        // Halves of the longer side, down to windows that cv::remap takes (one position reads
        // at most three columns and rows).
        cv::Rect a = tile, b = tile;
        if (tile.width >= tile.height) {
            a.width = tile.width / 2;
            b.x += a.width;
            b.width -= a.width;
        } else {
            a.height = tile.height / 2;
            b.y += a.height;
            b.height -= a.height;
        }
        remapTile(src, dst, mapX, mapY, border, a);
        remapTile(src, dst, mapX, mapY, border, b);
        return;
    }
    // Integer offsets below 2^24 leave float positions exact.
    cv::Mat localX, localY, out;
    tileX.convertTo(localX, CV_32F, 1.0, -x0);
    tileY.convertTo(localY, CV_32F, 1.0, -y0);
    const cv::Mat window = src(cv::Range(y0, y1 + 1), cv::Range(x0, x1 + 1));
    cv::remap(window, out, localX, localY, cv::INTER_LINEAR, cv::BORDER_CONSTANT, border);
    out.copyTo(dst(tile));
}

// cv::remap, bilinear with a constant border, for any size of source and map (single-channel
// float maps).
void remapBilinear(const cv::Mat& src, cv::Mat& dst, const cv::Mat& mapX, const cv::Mat& mapY,
                   const cv::Scalar& border)
{
    if (src.cols < kRemapSide && src.rows < kRemapSide && mapX.cols < kRemapSide &&
        mapX.rows < kRemapSide) {
        cv::remap(src, dst, mapX, mapY, cv::INTER_LINEAR, cv::BORDER_CONSTANT, border);
        return;
    }
    cv::Mat out(mapX.size(), src.type());
    remapTile(src, out, mapX, mapY, border, cv::Rect(0, 0, mapX.cols, mapX.rows));
    dst = out;
}

void remapInPlace(cv::Mat& image, const cv::Mat& mapX, const cv::Mat& mapY)
{
    cv::Mat out;
    remapBilinear(image, out, mapX, mapY, cv::Scalar::all(0));
    out.copyTo(image);
}

// Factor that brings a channel mean of the image to the reference's: 100 / (mI - mR + 100).
// When the image lies 100 or more below the reference the formula has no positive value: the
// channel keeps factor 1.
double colorFactor(double imageMean, double referenceMean)
{
    const double d = imageMean - referenceMean + 100.0;
    return d > 0.0 ? 100.0 / d : 1.0;
}

bool colorImage(const cv::Mat& m) { return !m.empty() && m.depth() == CV_8U && m.channels() >= 3; }

}  // namespace

KQCalibration::KQCalibration(int width, int height, int channels, StereoParameters params,
                             int cudaDevice)
{
    if (channels != 3 && channels != 4) {
        std::cerr << "Invalid Channel number -- must be 3(RGB) or 4(RGBA)" << std::endl;
        return;
    }
    static_assert(kMaxImageSide == CalibrationEngine::kMaxLevelSide,
                  "the interface's engine works on full-size images");
    if (width <= 0 || height <= 0 || width > kMaxImageSide || height > kMaxImageSide) {
        std::cerr << "KQCalibration: invalid image size " << width << " x " << height << " (1 to "
                  << kMaxImageSide << " pixels each way); the object is inert" << std::endl;
        return;
    }
    if (!validParameters(params)) {
        std::cerr << "KQCalibration: invalid stereo parameters (a value that is not finite, a "
                     "focal length below 1 pixel or a zero baseline); the object is inert"
                  << std::endl;
        return;
    }
    width_ = width;
    height_ = height;
    channels_ = channels;
    kLeft_ = cv::Mat::eye(3, 3, CV_64F);
    kRight_ = cv::Mat::eye(3, 3, CV_64F);
    dLeft_ = cv::Mat::zeros(5, 1, CV_64F);
    dRight_ = cv::Mat::zeros(5, 1, CV_64F);
    rotationMatrix_ = cv::Mat::eye(3, 3, CV_64F);
    rotationVector_ = cv::Mat::zeros(3, 1, CV_64F);
    translationVector_ = cv::Mat::zeros(3, 1, CV_64F);

    engine_ = new CalibrationEngine(width, height, false, 1, 3.0);
    engine_->setBytesPerPixel(channels);
    // Manual mode, first and third rotation angles free.
    engine_->setFreeParameters(false, true, false, true, false, false);
    engine_->setMaxSelectedCouples(800);
    engine_->setSubpixelRefinement(false);
    engine_->setMatcherSearchRange(width / 3);
    engine_->setMatcherThreshold(1.5f);
    engine_->setTemporalCheck(false);
    engine_->setContourCouples(false);
    engine_->setHistogramEqualization(true);
    engine_->setPyramidLevels(width % 4 == 0 && height % 4 == 0 ? 3 : 1);
    engine_->setBucketSelection(false);

    if (const char* what = acquireGpu(cudaDevice)) {
        fail(what);
        return;
    }
    initialised_ = true;
    if (!InitDefaultMxMy(width, height)) {
        fail("remap table upload");
        return;
    }
    setStereoParameter(params);
}

const char* KQCalibration::acquireGpu(int cudaDevice)
{
    // The driver must be initialised before the current context can be asked for.
    if (cuInit(0) != CUDA_SUCCESS) return "cuInit";
    CUcontext current = nullptr;
    if (cuCtxGetCurrent(&current) != CUDA_SUCCESS) return "cuCtxGetCurrent";
    if (current == nullptr) {
        CUdevice device = 0;
        if (cuDeviceGet(&device, cudaDevice) != CUDA_SUCCESS) return "cuDeviceGet";
        if (kqgpu::createContext(&current, device) != CUDA_SUCCESS) return "cuCtxCreate";
    }
    context_ = current;
    std::cout << "Cuda Ctx : " << static_cast<void*>(context_) << std::endl;
    if (makeCurrent() != 0) return "cuCtxSetCurrent";
    unsigned long long id = 0;
    if (cuCtxGetId(context_, &id) != CUDA_SUCCESS) return "cuCtxGetId";
    {
        const std::lock_guard<std::mutex> hold(contextIdsLock);
        contextIds[this] = id;
    }

    if (channels_ == 3) {
        leftBuffer_ = nppiMalloc_8u_C3(width_, height_, &leftPitch_);
        rightBuffer_ = nppiMalloc_8u_C3(width_, height_, &rightPitch_);
    } else {
        leftBuffer_ = nppiMalloc_8u_C4(width_, height_, &leftPitch_);
        rightBuffer_ = nppiMalloc_8u_C4(width_, height_, &rightPitch_);
    }
    if (leftBuffer_ == nullptr || rightBuffer_ == nullptr) return "image allocation";
    int pitches[4] = {0, 0, 0, 0};
    leftX_ = nppiMalloc_32f_C1(width_, height_, &pitches[0]);
    leftY_ = nppiMalloc_32f_C1(width_, height_, &pitches[1]);
    rightX_ = nppiMalloc_32f_C1(width_, height_, &pitches[2]);
    rightY_ = nppiMalloc_32f_C1(width_, height_, &pitches[3]);
    if (!leftX_ || !leftY_ || !rightX_ || !rightY_) return "remap table allocation";
    // The remap kernel takes one pitch for both tables of a camera, and the frame one for all.
    for (int p : pitches)
        if (p != pitches[0]) return "remap table allocation (unequal pitches)";
    tablePitch_ = pitches[0];

    const NppiSize roi{width_, height_};
    int scratchBytes = 0;
    const NppStatus sizeStatus = channels_ == 4
                                     ? nppiMeanGetBufferHostSize_8u_C4R(roi, &scratchBytes)
                                     : nppiMeanGetBufferHostSize_8u_C3R(roi, &scratchBytes);
    if (sizeStatus != NPP_SUCCESS) return "nppiMeanGetBufferHostSize";
    if (cudaMalloc(reinterpret_cast<void**>(&leftScratch_), scratchBytes) != cudaSuccess ||
        cudaMalloc(reinterpret_cast<void**>(&rightScratch_), scratchBytes) != cudaSuccess ||
        cudaMalloc(reinterpret_cast<void**>(&leftMeanDevice_), channels_ * sizeof(double)) !=
            cudaSuccess ||
        cudaMalloc(reinterpret_cast<void**>(&rightMeanDevice_), channels_ * sizeof(double)) !=
            cudaSuccess)
        return "mean buffer allocation";

    return nullptr;
}

KQCalibration::~KQCalibration()
{
    release();
    const std::lock_guard<std::mutex> hold(contextIdsLock);
    contextIds.erase(this);
}

void KQCalibration::fail(const char* what)
{
    std::cerr << "KQCalibration: " << what << " failed; the object is inert" << std::endl;
    release();
}

void KQCalibration::release()
{
    // Device memory belongs to the object's context: free it there. Memory that went with a
    // reset of that context is not freed again.
    if (context_ == nullptr || makeCurrent() != cudaErrorContextIsDestroyed) {
        for (float* table : {leftX_, leftY_, rightX_, rightY_}) nppiFree(table);
        for (unsigned char* image : {leftBuffer_, rightBuffer_, leftStaging_, rightStaging_})
            nppiFree(image);
        cudaFree(leftScratch_);
        cudaFree(rightScratch_);
        cudaFree(leftMeanDevice_);
        cudaFree(rightMeanDevice_);
    }
    leftX_ = leftY_ = rightX_ = rightY_ = nullptr;
    leftBuffer_ = rightBuffer_ = leftStaging_ = rightStaging_ = leftScratch_ = rightScratch_ =
        nullptr;
    leftMeanDevice_ = rightMeanDevice_ = nullptr;
    delete engine_;
    engine_ = nullptr;
    initialised_ = false;
}

int KQCalibration::makeCurrent() const
{
    if (const CUresult set = cuCtxSetCurrent(context_); set != CUDA_SUCCESS)
        return static_cast<int>(set);
    unsigned long long recorded = 0;
    {
        const std::lock_guard<std::mutex> hold(contextIdsLock);
        const auto found = contextIds.find(this);
        if (found == contextIds.end()) return 0;  // still acquiring
        recorded = found->second;
    }
    unsigned long long id = 0;
    if (cuCtxGetId(context_, &id) != CUDA_SUCCESS || id != recorded)
        return cudaErrorContextIsDestroyed;
    return 0;
}

cv::Matx33d KQCalibration::leftCameraMatrix() const
{
    return kLeft_.empty() ? cv::Matx33d::eye() : cv::Matx33d(kLeft_);
}

cv::Matx33d KQCalibration::rightCameraMatrix() const
{
    return kRight_.empty() ? cv::Matx33d::eye() : cv::Matx33d(kRight_);
}

bool KQCalibration::setStereoParameter(StereoParameters p)
{
    if (!initialised_ || !validParameters(p)) return false;
    kLeft_ = cameraMatrix(p.left);
    kRight_ = cameraMatrix(p.right);
    dLeft_ = distortionVector(p.left.distortion[0]);
    dRight_ = distortionVector(p.right.distortion[0]);
    rotationVector_ = (cv::Mat_<double>(3, 1) << 0.0, p.rotationY, 0.0);
    cv::Rodrigues(rotationVector_, rotationMatrix_);
    for (int i = 0; i < 9; ++i) R_[i] = rotationMatrix_.at<double>(i / 3, i % 3);
    T_[0] = -p.baseline;
    T_[1] = T_[2] = 0.0;
    translationVector_ = cv::Mat(3, 1, CV_64F, T_).clone();
    focal_ = p.left.fx;
    pushCalibration(kLeft_, kRight_, dLeft_, dRight_, R_, T_);
    return true;
}

void KQCalibration::pushCalibration(const cv::Mat& kLeft, const cv::Mat& kRight,
                                    const cv::Mat& dLeft, const cv::Mat& dRight, const double* R,
                                    const double* T)
{
    engine_->setK_Left(kLeft.ptr<double>());
    engine_->setK_Right(kRight.ptr<double>());
    engine_->setDistorsion_Left(dLeft.ptr<double>());
    engine_->setDistorsion_Right(dRight.ptr<double>());
    engine_->setR(R);
    engine_->setT(T);
}

bool KQCalibration::InitDefaultMxMy(int width, int height)
{
    // Other sizes would read or write past the object's tables.
    if (!initialised_ || width != width_ || height != height_) return false;
    cv::Mat x(height, width, CV_32FC1), y(height, width, CV_32FC1);
    for (int i = 0; i < height; ++i) {
        float* xr = x.ptr<float>(i);
        float* yr = y.ptr<float>(i);
        for (int j = 0; j < width; ++j) {
            xr[j] = static_cast<float>(j);
            yr[j] = static_cast<float>(i);
        }
    }
    return uploadTables(x, y, x, y);
}

bool KQCalibration::uploadTables(const cv::Mat& leftX, const cv::Mat& leftY, const cv::Mat& rightX,
                                 const cv::Mat& rightY)
{
    if (makeCurrent() != 0) return false;
    const size_t row = static_cast<size_t>(width_) * sizeof(float);
    bool ok = true;
    const std::pair<float*, const cv::Mat*> uploads[4] = {
        {leftX_, &leftX}, {leftY_, &leftY}, {rightX_, &rightX}, {rightY_, &rightY}};
    for (const auto& [device, host] : uploads)
        ok = cudaMemcpy2D(device, tablePitch_, host->ptr<float>(), host->step, row, height_,
                          cudaMemcpyHostToDevice) == cudaSuccess &&
             ok;
    return ok;
}

bool KQCalibration::acceptsImages(const cv::Mat& left, const cv::Mat& right) const
{
    for (const cv::Mat* m : {&left, &right})
        if (m->type() != CV_8UC(channels_) || m->cols != width_ || m->rows != height_ ||
            !m->isContinuous())
            return false;
    return left.data != right.data;
}

bool KQCalibration::estimate(const cv::Mat& left, const cv::Mat& right, double* R, double* T,
                             double* angles)
{
    if (!engine_->addImage(left.data, right.data, 4000, 500.0)) return false;
    double r[9], t[3], a[3];
    engine_->estimateStereoPose(r, t, a);
    // Without an estimate (too few couples, a failed filter or fit) the engine writes nothing.
    if (!engine_->hasPoseEstimate() || !allFinite(r) || !allFinite(t) || !allFinite(a) ||
        !std::isfinite(engine_->getEpipolarError()))
        return false;
    std::copy(r, r + 9, R);
    std::copy(t, t + 3, T);
    std::copy(a, a + 3, angles);
    return true;
}

bool KQCalibration::CalculSingleRectification(cv::Mat left, cv::Mat right, bool apply)
{
    if (!initialised_ || !acceptsImages(left, right)) return false;
    pushCalibration(kLeft_, kRight_, dLeft_, dRight_, R_, T_);
    double R[9], T[3], angles[3];
    if (!estimate(left, right, R, T, angles)) {
        // Nothing of a failed estimate is applied; the colours are balanced all the same.
        AffineColor(left, right, gains_[2], gains_[1], gains_[0], 10);
        return false;
    }
    std::copy(R, R + 9, R_);
    std::copy(T, T + 3, T_);
    std::copy(angles, angles + 3, angles_);
    // Kept for its effect alone (n and the result are unused): the engine's couple export buffer
    // then holds this pair's valid couples, grown to the couple list's size when that is larger.
    unsigned n = 0;
    engine_->getValidCouples(n);
    const double ratio = engine_->estimateFocalRatio(1.0);
    inverseFocalRatio_ = ratio != 0.0 ? 1.0 / ratio : 0.0;
    return finishSingleRectification(left, right, engine_->getEpipolarError(), apply);
}

bool KQCalibration::finishSingleRectification(cv::Mat left, cv::Mat right, double error, bool apply)
{
    epipolarError_ = error;
    std::cout << " Err Epipolaire : " << error << std::endl;
    bool uploaded = true;
    if (apply && std::fabs(error) < kApplyThreshold) {
        rotationMatrix_ = cv::Mat(3, 3, CV_64F, R_).clone();
        translationVector_ = cv::Mat(3, 1, CV_64F, T_).clone();
        const Rectification r = rectify(kLeft_, dLeft_, kRight_, dRight_, {width_, height_},
                                        rotationMatrix_, translationVector_);
        focal_ = static_cast<float>(r.focal);
        uploaded = uploadTables(r.leftX, r.leftY, r.rightX, r.rightY);
    }
    AffineColor(left, right, gains_[2], gains_[1], gains_[0], 10);
    return uploaded && error < kSuccessThreshold;
}

bool KQCalibration::CalculIterativRectification(cv::Mat left, cv::Mat right, int nbIter)
{
    if (!initialised_ || !acceptsImages(left, right)) return false;
    // Every iteration works on copies: the object keeps its calibration, and the caller's
    // images change only when the whole calculation succeeds.
    cv::Mat kLeft = kLeft_.clone(), kRight = kRight_.clone();
    cv::Mat dLeft = dLeft_.clone(), dRight = dRight_.clone();
    cv::Mat translation = translationVector_.clone();
    cv::Mat leftImage = left.clone(), rightImage = right.clone();
    cv::Mat leftX, leftY, rightX, rightY;
    double R[9], T[3], angles[3];
    float focal = focal_;
    double error = epipolarError_;
    bool engineChanged = false;
    bool ok = true;
    for (int i = 0; i < nbIter; ++i) {
        if (!estimate(leftImage, rightImage, R, T, angles)) {
            ok = false;
            break;
        }
        error = engine_->getEpipolarError();
        std::cout << "Current Ep Err : " << i << " : " << error << std::endl;
        // Kept, as in CalculSingleRectification, for its effect on the engine's export buffer.
        unsigned n = 0;
        engine_->getValidCouples(n);
        const double d = engine_->estimateFocalRatio(1.0);
        // A third of the focal error of the right camera per iteration.
        if (std::isfinite(d)) {
            const double delta = kRight.at<double>(1, 1) * (d - 1.0) / 3.0;
            kRight.at<double>(1, 1) -= delta;
            kRight.at<double>(0, 0) -= delta;
        }
        // Half the estimated rotation per iteration.
        cv::Mat rotation(3, 3, CV_64F, R), vector, half;
        cv::Rodrigues(rotation, vector);
        cv::Rodrigues(vector * 0.5, half);
        const Rectification r =
            rectify(kLeft, dLeft, kRight, dRight, leftImage.size(), half, translation);
        remapInPlace(leftImage, r.leftX, r.leftY);
        remapInPlace(rightImage, r.rightX, r.rightY);
        focal = static_cast<float>(r.focal);
        if (i == 0) {
            leftX = r.leftX, leftY = r.leftY, rightX = r.rightX, rightY = r.rightY;
        } else {
            composeTables(leftX, leftY, r.leftX, r.leftY);
            composeTables(rightX, rightY, r.rightX, r.rightY);
        }
        if (i + 1 == nbIter) break;
        // The next iteration sees the rectified pair: ideal cameras of the rectified focal
        // length, principal points at the centre, no rotation, no distortion. The engine
        // estimates with those cameras too: with the base cameras it would take a difference of
        // their principal points, which this rectification has already removed, for a rotation.
        const double cx = leftImage.cols / 2, cy = leftImage.rows / 2;
        kLeft = (cv::Mat_<double>(3, 3) << focal, 0, cx, 0, focal, cy, 0, 0, 1);
        kRight = kLeft.clone();
        translation = cv::Mat(3, 1, CV_64F, T).clone();
        const double identity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
        dLeft = cv::Mat::zeros(5, 1, CV_64F);
        dRight = cv::Mat::zeros(5, 1, CV_64F);
        engine_->setK_Left(kLeft.ptr<double>());
        engine_->setK_Right(kRight.ptr<double>());
        engine_->setR(identity);
        engine_->setDistorsion_Left(dLeft.ptr<double>());
        engine_->setDistorsion_Right(dRight.ptr<double>());
        engineChanged = true;
    }
    // The engine goes back to the object's calibration for the next calculation.
    if (engineChanged) pushCalibration(kLeft_, kRight_, dLeft_, dRight_, R_, T_);
    if (!ok) return false;
    if (nbIter > 0 && !uploadTables(leftX, leftY, rightX, rightY)) return false;
    if (nbIter > 0) {
        focal_ = focal;
        epipolarError_ = error;
        std::copy(angles, angles + 3, angles_);
    }
    leftImage.copyTo(left);
    rightImage.copyTo(right);
    AffineColor(left, right, gains_[2], gains_[1], gains_[0], 10);
    return true;
}

void KQCalibration::composeTables(cv::Mat& tableX, cv::Mat& tableY, const cv::Mat& mapX,
                                  const cv::Mat& mapY)
{
    // Positions without a source get -1, which stays outside every image, so that their pixels
    // remain black.
    cv::Mat x, y;
    remapBilinear(tableX, x, mapX, mapY, cv::Scalar(-1.0));
    remapBilinear(tableY, y, mapX, mapY, cv::Scalar(-1.0));
    tableX = x;
    tableY = y;
}

void KQCalibration::CorrectColor(cv::Mat image, double f2, double f1, double f0)
{
    if (!initialised_ || !colorImage(image)) return;
    std::vector<cv::Mat> planes;
    cv::split(image, planes);
    cv::convertScaleAbs(planes[2], planes[2], f2, 0.0);
    cv::convertScaleAbs(planes[1], planes[1], f1, 0.0);
    cv::convertScaleAbs(planes[0], planes[0], f0, 0.0);
    // Same size and type: the merge writes into the caller's pixels.
    cv::merge(planes, image);
}

void KQCalibration::AffineColor(cv::Mat reference, cv::Mat image, double& g2, double& g1,
                                double& g0, int n)
{
    // An inert object leaves the caller's gains alone, as its other methods leave their outputs.
    if (!initialised_) return;
    g2 = g1 = g0 = 1.0;
    if (!colorImage(reference) || !colorImage(image)) return;
    const int rounds = n >= 1 ? n - 1 : kAffineColorMaxRounds;
    const double referenceArea = static_cast<double>(reference.rows) * reference.cols;
    const double imageArea = static_cast<double>(image.rows) * image.cols;
    for (int round = 0; round < rounds; ++round) {
        const cv::Scalar mr = cv::sum(reference) / referenceArea;
        const cv::Scalar mi = cv::sum(image) / imageArea;
        const double e2 = colorFactor(mi[2], mr[2]);
        const double e1 = colorFactor(mi[1], mr[1]);
        const double e0 = colorFactor(mi[0], mr[0]);
        g2 *= e2;
        g1 *= e1;
        g0 *= e0;
        CorrectColor(image, e2, e1, e0);
        if (std::fabs(e2 - 1.0) <= kColorTolerance && std::fabs(e1 - 1.0) <= kColorTolerance &&
            std::fabs(e0 - 1.0) <= kColorTolerance)
            break;
    }
}

}  // namespace kq::calib
