// Stereo self-calibration of one camera: the library's exported interface.
//
// A host program creates one KQCalibration per stereo camera from the image size, the bytes per
// pixel (3 or 4) and the camera's factory calibration. A calculation (CalculSingleRectification
// or CalculIterativRectification) re-estimates the rotation between the two cameras from one
// live pair, rebuilds the rectification tables, uploads them to the GPU and sets colour gains
// that make the right image's channel means match the left's. Every frame is then rectified on
// the GPU, in place (ProcessImages_GPUInOut, ProcessImages_CPUInOut).
//
// All GPU work runs on the CUDA context that the object adopted (the caller's current one) or
// created at construction; every method makes it current first. One thread at a time per object.
// An object whose construction failed (bad channel count, size or calibration, or a CUDA or NPP
// failure, each said once on the standard error stream) is inert: its calculations return
// false and its per-frame calls 66.
#pragma once

#include <opencv2/core.hpp>

struct CUctx_st;
class CalibrationEngine;

namespace kq::calib {

// Intrinsics of one camera: pixels; distortion k1, k2, p1, p2, k3, of which only k1 is used.
struct CameraParameters {
    float fx, fy, cx, cy;
    double distortion[5];
};

// Factory calibration of a stereo camera, passed by value. The pose maps left-camera points
// into the right camera: rotation = Rodrigues of (0, rotationY, 0), translation = (-baseline, 0,
// 0). Part of the interface: hosts build it, positionally too, so the fields of both structs
// keep their order and types and none is added.
struct StereoParameters {
    float baseline;   // distance between the optical centres, in the caller's length unit
    float rotationY;  // rotation about the vertical axis, radians
    CameraParameters left;
    CameraParameters right;
};

class KQCalibration {
public:
    // Error code of the per-frame calls on an inert object.
    static constexpr int kNotInitialised = 66;

    // Largest image width and height: the calibration engine's point lists hold 16-bit positions.
    static constexpr int kMaxImageSide = 32767;

    // channels: bytes per pixel of every image given to the object (3 or 4). cudaDevice: the
    // device on which a context is created when the calling thread has none current. A size
    // that is not positive or exceeds kMaxImageSide on either axis leaves the object inert.
    // Within the limit a failed host allocation raises std::bad_alloc.
    KQCalibration(int width, int height, int channels, StereoParameters params, int cudaDevice);
    // Frees the object's device memory; the CUDA context stays alive (it may be the host's).
    // Memory that went with a reset of that context is not freed again.
    ~KQCalibration();
    KQCalibration(const KQCalibration&) = delete;
    KQCalibration& operator=(const KQCalibration&) = delete;

    // Replaces the calibration (camera matrices, k1, rotation, translation) and gives it to the
    // engine; the device tables are not rebuilt. False, and nothing changed, for a calibration
    // with a value that is not finite, a focal length below 1 pixel or a zero baseline.
    bool setStereoParameter(StereoParameters params);
    // Uploads identity remap tables (no rectification). Only the object's own size is accepted.
    bool InitDefaultMxMy(int width, int height);

    // Images: 8-bit, channels bytes per pixel, width x height, continuous; others are refused
    // (false). The headers share the caller's pixels: the right image is colour-corrected in
    // place.
    // Estimates the pose from one unrectified pair. When apply is set and the mean epipolar
    // error is below 5 pixels, rebuilds and uploads the tables from the estimated rotation.
    // True when the error is below 55 pixels. A failed estimate changes neither the tables nor
    // the calibration, and gives false.
    // One image given as both left and right is refused (false). A table upload that fails
    // gives false too (the error and the gains of the calculation are still stored).
    bool CalculSingleRectification(cv::Mat left, cv::Mat right, bool apply);
    // nbIter rounds of estimation on the pair, each rectifying it by half the estimated
    // rotation and a third of the focal error; the composed tables are uploaded and both
    // images are left rectified. The object's calibration stays the one it started from.
    // Each round estimates on the pair as the rounds before left it: the first with the
    // object's calibration, whose principal points and k1 its rectification takes out, the
    // later ones with cameras of the rectified focal length, principal points at the image
    // centre, no distortion and no rotation. n rounds thus leave 1 / 2^n of the rotation
    // (3 rounds: 1/8) and (2/3)^n of the right camera's focal error: they correct a focal
    // error, which CalculSingleRectification only measures, while a rotation alone is
    // corrected better by CalculSingleRectification, which applies the whole estimate. Neither
    // corrects principal points, k1 or a baseline that the calibration has wrong, nor the
    // rotation about the vertical axis (the engine's free angles are the first and third).
    // Any size the constructor accepts, up to kMaxImageSide, is remapped.
    // False, with tables, calibration, gains and images unchanged, when an estimate fails.
    // A successful run stores the last iteration's mean epipolar error (epipolarError()); a
    // table upload that fails gives false, with the calibration and the images unchanged.
    bool CalculIterativRectification(cv::Mat left, cv::Mat right, int nbIter);

    // Multiplies channels 2, 1, 0 of image (at least 3 channels, 8-bit) by f2, f1, f0 in
    // place, saturated; a fourth channel is unchanged.
    // Does nothing on an image of fewer than 3 channels.
    void CorrectColor(cv::Mat image, double f2, double f1, double f0);
    // Brings the channel means of image towards those of reference by at most n - 1 rounds of
    // CorrectColor (in place) and returns the accumulated factors; n <= 0 means at most
    // kAffineColorMaxRounds rounds.
    // With an image of fewer than 3 channels the factors are 1 and nothing changes. On an
    // object whose construction was refused it returns at once, with g2, g1, g0 untouched.
    void AffineColor(cv::Mat reference, cv::Mat image, double& g2, double& g1, double& g0, int n);
    static constexpr int kAffineColorMaxRounds = 100;

    // Rectifies a pair of device images (pitches those of leftPitch() and rightPitch()) in
    // place; with updateGains, nudges the right gains towards equal channel means. The last
    // argument has no effect. Returns 0, the first CUDA error of the frame (an image-function
    // failure maps to a CUDA code) or 66 on an inert object.
    // Null or identical image pointers give cudaErrorInvalidValue, as they do for
    // ProcessImages_CPUInOut. After a reset of the object's context (cudaDeviceReset of the
    // primary context it was made in) its device memory is gone: every call that would use it
    // returns cudaErrorContextIsDestroyed (or false); a new object works.
    int ProcessImages_GPUInOut(unsigned char* left, unsigned char* right, bool updateGains,
                               bool ignored);
    // The same for host images with packed rows (channels x width bytes), gains updated.
    int ProcessImages_CPUInOut(unsigned char* left, unsigned char* right);

    bool isInitialised() const { return initialised_; }
    int width() const { return width_; }
    int height() const { return height_; }
    int channels() const { return channels_; }
    // Byte pitches of the device images that ProcessImages_GPUInOut takes.
    int leftPitch() const { return leftPitch_; }
    int rightPitch() const { return rightPitch_; }
    // Rotation (row-major) and translation of the object's calibration: those of
    // setStereoParameter (the factory values), replaced by the estimate of each single
    // rectification whose estimate succeeded (applied or not). An iterative calculation leaves
    // them as they were: it works on copies and keeps the base calibration, its rotation being
    // in the composed tables only.
    cv::Matx33d rotation() const { return cv::Matx33d(R_); }
    cv::Vec3d translation() const { return cv::Vec3d(T_); }
    // Camera matrices of the current calibration.
    cv::Matx33d leftCameraMatrix() const;
    cv::Matx33d rightCameraMatrix() const;
    // Gains of the right image's channels 0, 1, 2.
    cv::Vec3d gains() const { return cv::Vec3d(gains_); }
    // Angles of the last pose estimation, degrees.
    cv::Vec3d poseAngles() const { return cv::Vec3d(angles_); }
    double epipolarError() const { return epipolarError_; }
    // 1 / focal ratio of the last single rectification (0 when the ratio was 0).
    double inverseFocalRatio() const { return inverseFocalRatio_; }
    // Focal length of the rectified images.
    float focal() const { return focal_; }
    // The calibration engine (null on an object refused at construction), for its settings.
    CalibrationEngine* engine() { return engine_; }

private:
    friend struct KQCalibrationTestAccess;

    bool acceptsImages(const cv::Mat& left, const cv::Mat& right) const;
    void pushCalibration(const cv::Mat& kLeft, const cv::Mat& kRight, const cv::Mat& dLeft,
                         const cv::Mat& dRight, const double* R, const double* T);
    // The engine's estimate on a pair; false when it failed (nothing written then).
    bool estimate(const cv::Mat& left, const cv::Mat& right, double* R, double* T, double* angles);
    // Steps of the single rectification after the estimate: the tables, the gains, the result.
    bool finishSingleRectification(cv::Mat left, cv::Mat right, double error, bool apply);
    // table(p) = table sampled at (mapX(p), mapY(p)): the tables' rectification followed by the
    // map's, bilinear.
    static void composeTables(cv::Mat& tableX, cv::Mat& tableY, const cv::Mat& mapX,
                              const cv::Mat& mapY);
    bool uploadTables(const cv::Mat& leftX, const cv::Mat& leftY, const cv::Mat& rightX,
                      const cv::Mat& rightY);
    // Makes the object's context current: 0, the driver's error code, or
    // cudaErrorContextIsDestroyed when that context was reset since the object allocated in it.
    int makeCurrent() const;
    // Context, device images, tables and mean buffers: null, or what failed.
    const char* acquireGpu(int cudaDevice);
    void fail(const char* what);
    void release();
    int ensureStaging();
    void updateGains();

    bool initialised_ = false;
    int width_ = 0, height_ = 0, channels_ = 0;

    double R_[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    double T_[3] = {0, 0, 0};
    double angles_[3] = {0, 0, 0};
    double epipolarError_ = 0.0;
    double inverseFocalRatio_ = 1.0;
    double gains_[3] = {1.0, 1.0, 1.0};  // right image, channels 0, 1, 2
    float focal_ = 0.0f;
    CalibrationEngine* engine_ = nullptr;

    cv::Mat kLeft_, kRight_;     // 3 x 3 camera matrices
    cv::Mat dLeft_, dRight_;     // 5 x 1 distortion vectors
    cv::Mat rotationMatrix_;     // 3 x 3
    cv::Mat rotationVector_;     // 3 x 1
    cv::Mat translationVector_;  // 3 x 1

    CUctx_st* context_ = nullptr;
    float* leftX_ = nullptr;
    float* leftY_ = nullptr;
    float* rightX_ = nullptr;
    float* rightY_ = nullptr;
    int tablePitch_ = 0;
    unsigned char* leftBuffer_ = nullptr;
    unsigned char* rightBuffer_ = nullptr;
    int leftPitch_ = 0, rightPitch_ = 0;
    unsigned char* leftScratch_ = nullptr;
    unsigned char* rightScratch_ = nullptr;
    double* leftMeanDevice_ = nullptr;
    double* rightMeanDevice_ = nullptr;
    double leftMean_[4] = {0, 0, 0, 0};
    double rightMean_[4] = {0, 0, 0, 0};
    unsigned char* leftStaging_ = nullptr;
    unsigned char* rightStaging_ = nullptr;
};

}  // namespace kq::calib
