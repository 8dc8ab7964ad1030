// The calibration interface on the CPU device: lifecycle, context, calibration, tables, the host
// colour tools and the per-frame rectification with its gains.
#include <gtest/gtest.h>

#include <cmath>
#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "CalibrationEngine.h"
#include "KQCalibration.h"
#include "KQCalibrationTestSupport.h"
#include "gpu/cpu_device_control.h"
#include "gpu/npp.h"
#include "gpu/runtime.h"

namespace {

using kq::calib::KQCalibration;
using kq::calib::KQCalibrationTestAccess;
using kq::calib::StereoParameters;
using kqtest::factoryParameters;

// Objects built without a size of their own are 64 x 48. InitDefaultMxMy and the frame calls take
// images of exactly this size.
constexpr int kW = 64, kH = 48;

// Counts the occurrences of what in text. The search restarts one character after each hit, so
// overlapping hits count too: count("aaa", "aa") is 2. The tests use it to require that a message
// was printed exactly once.
size_t count(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// Every pixel holds value. A three-channel image takes the first three components of the Scalar. A
// four-channel image also takes the fourth, which is 0 when the Scalar is built from three
// numbers.
cv::Mat uniform(int channels, cv::Scalar value, int w = kW, int h = kH)
{
    return cv::Mat(h, w, CV_8UC(channels), value);
}

// The same seed gives the same image, so two objects, or two calls, can be fed identical inputs.
cv::Mat noise(int channels, int seed, int w = kW, int h = kH)
{
    cv::Mat m(h, w, CV_8UC(channels));
    cv::RNG rng(seed);
    rng.fill(m, cv::RNG::UNIFORM, 0, 256);
    return m;
}

// Size and type are compared first because cv::norm needs matching arrays. A zero infinity norm
// then means every element is identical.
bool equal(const cv::Mat& a, const cv::Mat& b)
{
    return a.size() == b.size() && a.type() == b.type() && cv::norm(a, b, cv::NORM_INF) == 0.0;
}

// Leaves the calling thread without a current context.
void clearCurrentContexts()
{
    // The driver is initialised first so that cuCtxGetCurrent cannot fail with
    // CUDA_ERROR_NOT_INITIALIZED. Contexts are then popped until none is current or the query
    // fails.
    ASSERT_EQ(cuInit(0), CUDA_SUCCESS);
    CUcontext c = nullptr;
    while (cuCtxGetCurrent(&c) == CUDA_SUCCESS && c != nullptr) cuCtxPopCurrent(nullptr);
}

// The current context of the calling thread (null when there is none).
CUcontext currentContext()
{
    // A failed query records a test failure and returns null, the same as having no context.
    CUcontext c = nullptr;
    EXPECT_EQ(cuCtxGetCurrent(&c), CUDA_SUCCESS);
    return c;
}

// Tests of injected device failures. TearDown stops the allocation failure with failAllocation(0),
// the same call the tests use to disarm it, and resets the device control, so no injected fault
// reaches a later test.
class KQCalibrationDevice : public ::testing::Test {
protected:
    void TearDown() override
    {
        kqgpu::control::failAllocation(0);
        kqgpu::control::resetConfiguration();
    }
};

// ---- Lifecycle ----

TEST(KQCalibrationLifecycle, RefusedChannelCountsLeaveAnInertObject)
{
    // Channel counts other than 3 and 4. Each construction prints the refusal once, creates no
    // engine, and makes every later call a no-op that returns false or 66.
    for (int channels : {2, 5, 0, 1}) {
        testing::internal::CaptureStderr();
        KQCalibration c(kW, kH, channels, factoryParameters(kW, kH), 0);
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "Invalid Channel number -- must be 3(RGB) or 4(RGBA)\n")
            << channels;
        EXPECT_FALSE(c.isInitialised());
        EXPECT_EQ(c.engine(), nullptr);
        cv::Mat left = noise(3, 1), right = noise(3, 2);
        const cv::Mat rightBefore = right.clone();
        EXPECT_FALSE(c.setStereoParameter(factoryParameters(kW, kH)));
        EXPECT_FALSE(c.InitDefaultMxMy(kW, kH));
        EXPECT_FALSE(c.CalculSingleRectification(left, right, true));
        EXPECT_FALSE(c.CalculIterativRectification(left, right, 2));
        // One 4-channel buffer with the right image 16 bytes into it. The inert object returns 66
        // before looking at either pointer.
        std::vector<unsigned char> host(kW * kH * 4, 7);
        EXPECT_EQ(c.ProcessImages_CPUInOut(host.data(), host.data() + 16), 66);
        EXPECT_EQ(c.ProcessImages_GPUInOut(host.data(), host.data() + 16, true, false), 66);
        // The colour tools of an inert object also leave their images alone. The check at the end
        // of the loop covers right.
        c.CorrectColor(right, 2.0, 2.0, 2.0);
        // The caller's gains stay as they were, like every other output of an inert object.
        double g2 = 0.25, g1 = 0.5, g0 = 0.75;
        c.AffineColor(left, right, g2, g1, g0, 10);
        EXPECT_TRUE(equal(right, rightBefore));
        EXPECT_EQ(cv::Vec3d(g0, g1, g2), cv::Vec3d(0.75, 0.5, 0.25));
    }
}

TEST(KQCalibrationLifecycle, RefusedSizesAndParametersLeaveAnInertObject)
{
    // Each case breaks one condition of construction: zero width, negative height, a NaN focal, a
    // focal of 0.5 and a zero baseline. Each must print "the object is inert" exactly once.
    StereoParameters nanFocal = factoryParameters(kW, kH);
    nanFocal.right.fx = NAN;
    StereoParameters smallFocal = factoryParameters(kW, kH);
    smallFocal.left.fy = 0.5f;
    StereoParameters noBaseline = factoryParameters(kW, kH);
    noBaseline.baseline = 0.0f;
    const struct {
        int w, h;
        StereoParameters p;
    } cases[] = {{0, kH, factoryParameters(kW, kH)},
                 {kW, -1, factoryParameters(kW, kH)},
                 {kW, kH, nanFocal},
                 {kW, kH, smallFocal},
                 {kW, kH, noBaseline}};
    for (const auto& k : cases) {
        testing::internal::CaptureStderr();
        KQCalibration c(k.w, k.h, 4, k.p, 0);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(count(err, "the object is inert"), 1u) << err;
        EXPECT_FALSE(c.isInitialised());
        // The buffer has the 64 x 48 4-channel size whatever the case's size, because the inert
        // object returns 66 without using it.
        std::vector<unsigned char> host(kW * kH * 4);
        EXPECT_EQ(c.ProcessImages_CPUInOut(host.data(), host.data() + 4), 66);
    }
}

// failAllocation(n) makes the n-th device allocation fail. n grows until construction succeeds,
// and each failed construction must leave the live allocation count where it started. The
// constructor makes ten allocations, so n = 11 is the first value whose failure point lies beyond
// them: the loop ends with n == 11.
TEST_F(KQCalibrationDevice, EveryFailedDeviceAllocationLeavesAnInertObjectAndNoMemory)
{
    const size_t before = kqgpu::control::liveAllocationCount();
    int n = 1;
    for (;; ++n) {
        kqgpu::control::failAllocation(n);
        testing::internal::CaptureStderr();
        KQCalibration c(kW, kH, 3, factoryParameters(kW, kH), 0);
        const std::string err = testing::internal::GetCapturedStderr();
        // The failure is disarmed right after construction, so the frame call below and the exit
        // through break run without it.
        kqgpu::control::failAllocation(0);
        if (c.isInitialised()) break;
        EXPECT_EQ(count(err, "failed; the object is inert"), 1u) << n << ": " << err;
        EXPECT_EQ(kqgpu::control::liveAllocationCount(), before) << n;
        std::vector<unsigned char> host(kW * kH * 3);
        EXPECT_EQ(c.ProcessImages_CPUInOut(host.data(), host.data() + 3), 66);
        // A bound on the loop, in case every construction fails.
        ASSERT_LT(n, 40);
    }
    // Two images, four tables, two scratch buffers and two mean arrays.
    EXPECT_EQ(n, 11);
    // The successful object was destroyed when break left its scope, so all ten of its allocations
    // are back.
    EXPECT_EQ(kqgpu::control::liveAllocationCount(), before);
}

TEST_F(KQCalibrationDevice, AFailedContextQueryLeavesAnInertObject)
{
    // Only the context query is made to fail. The constructor must report that call by name and
    // stop there.
    kqgpu::control::failQuery(kqgpu::control::Query::CtxGetCurrent, CUDA_ERROR_UNKNOWN);
    testing::internal::CaptureStderr();
    KQCalibration c(kW, kH, 4, factoryParameters(kW, kH), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "KQCalibration: cuCtxGetCurrent failed; the object is inert\n");
    EXPECT_FALSE(c.isInitialised());
}

TEST(KQCalibrationLifecycle, AnInvalidDeviceLeavesAnInertObject)
{
    // With no context current the constructor has to open device 7 itself. The test requires a
    // single refusal line and an inert object.
    clearCurrentContexts();
    testing::internal::CaptureStderr();
    KQCalibration c(kW, kH, 4, factoryParameters(kW, kH), 7);
    EXPECT_EQ(count(testing::internal::GetCapturedStderr(), "the object is inert"), 1u);
    EXPECT_FALSE(c.isInitialised());
}

// ---- Context ----

// Run alone (as ctest runs every case), nothing has initialised the driver before the
// constructor: it must do so before it asks for the current context.
TEST(KQCalibrationContext, CreatesAContextWhenNoneIsCurrentAndLeavesItCurrent)
{
    // If the driver is not yet initialised, no context can be current. Calling
    // clearCurrentContexts would run cuInit and hide the case under test, so it is called only
    // when the driver is already up.
    CUcontext none = nullptr;
    if (cuCtxGetCurrent(&none) != CUDA_ERROR_NOT_INITIALIZED) clearCurrentContexts();
    // The constructor prints the context it uses. The printed pointer must be the context current
    // after construction.
    testing::internal::CaptureStdout();
    KQCalibration c(kW, kH, 4, factoryParameters(kW, kH), 0);
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(c.isInitialised());
    const CUcontext created = currentContext();
    ASSERT_NE(created, nullptr);
    std::ostringstream expected;
    expected << "Cuda Ctx : " << static_cast<void*>(created) << "\n";
    EXPECT_NE(out.find(expected.str()), std::string::npos) << out;
}

// A host program's CUDA context, current when the object is built, and a second one that the
// host's other work makes current later on the same thread.
class KQCalibrationTwoContexts : public testing::Test {
protected:
    // cuCtxCreate makes the new context current on this thread, so host is current when each test
    // builds its object.
    void SetUp() override
    {
        ASSERT_EQ(cuInit(0), CUDA_SUCCESS);
        ASSERT_EQ(cuCtxCreate(&host, nullptr, 0, 0), CUDA_SUCCESS);
    }
    // The object, a local of the test body, is already destroyed here. other is destroyed before
    // host, with host current.
    void TearDown() override
    {
        // The adopted context outlives the object.
        EXPECT_EQ(cuCtxSetCurrent(host), CUDA_SUCCESS);
        if (other) {
            EXPECT_EQ(cuCtxDestroy(other), CUDA_SUCCESS);
        }
        EXPECT_EQ(cuCtxDestroy(host), CUDA_SUCCESS);
    }
    // Creating other makes it current, which the assertion confirms.
    void makeOtherCurrent()
    {
        ASSERT_EQ(cuCtxCreate(&other, nullptr, 0, 0), CUDA_SUCCESS);
        ASSERT_EQ(currentContext(), other);
    }

    CUcontext host = nullptr, other = nullptr;
};

// The frame call switches to the object's context and leaves it current. It does not restore
// other.
TEST_F(KQCalibrationTwoContexts, AdoptsTheCurrentContextAndMakesItCurrentForEveryCall)
{
    KQCalibration c(kW, kH, 3, factoryParameters(kW, kH), 0);
    ASSERT_TRUE(c.isInitialised());
    EXPECT_EQ(currentContext(), host);
    makeOtherCurrent();
    cv::Mat left = noise(3, 1), right = noise(3, 2);
    EXPECT_EQ(c.ProcessImages_CPUInOut(left.data, right.data), 0);
    EXPECT_EQ(currentContext(), host);
}

TEST_F(KQCalibrationTwoContexts, DeviceFramesRunOnTheObjectsContextWhicheverIsCurrent)
{
    KQCalibration c(kW, kH, 3, factoryParameters(kW, kH), 0);
    ASSERT_TRUE(c.isInitialised());
    // Both device images get the same noise, and the gains are set to 0.5, so the right image's
    // expected result is known exactly.
    int lp = 0, rp = 0;
    Npp8u* left = nppiMalloc_8u_C3(kW, kH, &lp);
    Npp8u* right = nppiMalloc_8u_C3(kW, kH, &rp);
    const cv::Mat image = noise(3, 4);
    const size_t row = kW * 3;
    ASSERT_EQ(cudaMemcpy2D(left, lp, image.data, row, row, kH, cudaMemcpyHostToDevice), 0);
    ASSERT_EQ(cudaMemcpy2D(right, rp, image.data, row, row, kH, cudaMemcpyHostToDevice), 0);
    KQCalibrationTestAccess::setGains(c, 0.5, 0.5, 0.5);

    // Another context is current on the thread when the frame comes.
    makeOtherCurrent();
    EXPECT_EQ(c.ProcessImages_GPUInOut(left, right, false, false), 0);
    EXPECT_EQ(currentContext(), host);
    // The identity tables of the object and its gains: the right image halved.
    cv::Mat back(kH, kW, CV_8UC3);
    ASSERT_EQ(cudaMemcpy2D(back.data, row, right, rp, row, kH, cudaMemcpyDeviceToHost), 0);
    for (int y : {0, 11, kH - 1})
        for (int x : {0, 17, kW - 1})
            for (int ch = 0; ch < 3; ++ch)
                EXPECT_EQ(back.at<cv::Vec3b>(y, x)[ch], image.at<cv::Vec3b>(y, x)[ch] / 2)
                    << x << "," << y;
    nppiFree(left);
    nppiFree(right);
}

// ---- Calibration and settings ----

TEST(KQCalibrationSettings, TheEngineGetsTheInterfaceSettings)
{
    // The search range is the width divided by three, truncated: 1280 gives 426, 1282 gives 427,
    // 640 gives 213. The cases pair three pyramid levels with 1280 x 720 and one level with sizes
    // that are twice an odd number (1282 and 482).
    struct Case {
        int w, h, levels, range;
    };
    for (const Case k :
         {Case{1280, 720, 3, 426}, Case{1282, 720, 1, 427}, Case{640, 482, 1, 213}}) {
        KQCalibration c(k.w, k.h, 4, factoryParameters(k.w, k.h), 0);
        ASSERT_TRUE(c.isInitialised());
        CalibrationEngine* e = c.engine();
        EXPECT_EQ(e->getPyramidLevels(), k.levels) << k.w << " x " << k.h;
        EXPECT_EQ(e->getMatcherSearchRange(), k.range);
        EXPECT_EQ(e->getBytesPerPixel(), 4);
        EXPECT_EQ(e->getMaxSelectedCouples(), 800);
        EXPECT_EQ(e->getOptionBits(), 3);
        EXPECT_FLOAT_EQ(e->getMatcherThreshold(), 1.5f);
        EXPECT_FALSE(e->getSubpixelRefinement());
        EXPECT_FALSE(e->getTemporalCheck());
        EXPECT_FALSE(e->getContourCouples());
        EXPECT_TRUE(e->getHistogramEqualization());
        EXPECT_FALSE(e->getBucketSelection());
        EXPECT_EQ(e->getMeanErrorThreshold(), 3.0);
        EXPECT_FALSE(e->isHalfResolution());
        // Manual mode with the first and third rotation angles free (mask 5).
        EXPECT_FALSE(e->getAutomaticFreeParameters());
        // Mask 5 has bits 0 and 2 set, so parameters 0 and 2 are free and 1, 3 and 4 are fixed.
        for (int i = 0; i < 5; ++i) EXPECT_EQ(e->getFreeParameter(i), i == 0 || i == 2) << i;
    }
}

TEST(KQCalibrationSettings, SetStereoParameterBuildsThePoseAndRefusesBadValues)
{
    KQCalibration c(kW, kH, 3, factoryParameters(kW, kH), 0);
    ASSERT_TRUE(c.isInitialised());
    // Focal 420, baseline 63, k1 -0.1, with a turn about y and a different right fx. The pose is
    // the Rodrigues rotation of (0, 0.01f, 0) and the translation (-baseline, 0, 0). The principal
    // point is the image centre: (48 - 1) / 2 = 23.5 for cy.
    StereoParameters p = factoryParameters(kW, kH, 420.0f, 63.0f, -0.1);
    p.rotationY = 0.01f;
    p.right.fx = 421.0f;
    ASSERT_TRUE(c.setStereoParameter(p));
    cv::Matx33d expected;
    // The float 0.01f is passed on purpose: the object's angle is a float, so both rotations come
    // from the same value and agree to 1e-15.
    cv::Rodrigues(cv::Vec3d(0, 0.01f, 0), expected);
    EXPECT_LT(cv::norm(c.rotation() - expected, cv::NORM_INF), 1e-15);
    EXPECT_EQ(c.translation(), cv::Vec3d(-63.0, 0, 0));
    EXPECT_EQ(c.focal(), 420.0f);
    EXPECT_EQ(c.rightCameraMatrix()(0, 0), 421.0);
    EXPECT_EQ(c.leftCameraMatrix()(1, 2), (kH - 1) * 0.5);

    // Each copy of p carries one non-finite or zero value. Each refusal must leave the pose, the
    // right camera and the focal that p set.
    StereoParameters bad[5] = {p, p, p, p, p};
    bad[0].left.cx = INFINITY;
    bad[1].right.fy = 0.0f;
    bad[2].baseline = NAN;
    bad[3].rotationY = NAN;
    bad[4].right.distortion[0] = NAN;
    for (const StereoParameters& b : bad) {
        EXPECT_FALSE(c.setStereoParameter(b));
        EXPECT_EQ(c.translation(), cv::Vec3d(-63.0, 0, 0));
        EXPECT_EQ(c.rightCameraMatrix()(0, 0), 421.0);
        EXPECT_EQ(c.focal(), 420.0f);
    }
}

TEST(KQCalibrationSettings, InitDefaultMxMyTakesOnlyTheObjectsSize)
{
    KQCalibration c(kW, kH, 4, factoryParameters(kW, kH), 0);
    ASSERT_TRUE(c.isInitialised());
    // Tables 0 and 2 are x tables and 1 and 3 are y tables; the flag tells distanceFromIdentity
    // which is which. A new object's four tables are exact identities.
    for (int t = 0; t < 4; ++t)
        EXPECT_EQ(kqtest::distanceFromIdentity(KQCalibrationTestAccess::table(c, t), t % 2 == 0),
                  0.0);
    // One column more, eight rows more, zero, and one column fewer are all refused. Only the
    // object's own 64 x 48 is accepted.
    for (cv::Size s :
         {cv::Size(kW + 1, kH), cv::Size(kW, kH + 8), cv::Size(0, 0), cv::Size(kW - 1, kH)})
        EXPECT_FALSE(c.InitDefaultMxMy(s.width, s.height)) << s;
    EXPECT_TRUE(c.InitDefaultMxMy(kW, kH));
}

// ---- Calculations: inputs and thresholds ----

TEST(KQCalibrationCalculation, RefusesImagesOfTheWrongSizeTypeOrLayout)
{
    KQCalibration c(kW, kH, 4, factoryParameters(kW, kH), 0);
    ASSERT_TRUE(c.isInitialised());
    const cv::Mat good = noise(4, 1);
    cv::Mat big = noise(4, 2, kW + 4, kH + 2);
    // Each bad image is refused as the right image of the single rectification and as the left
    // image of the iterative one. The good image and the bad one must both come back unchanged.
    const cv::Mat cases[] = {noise(3, 3), noise(4, 4, kW, kH - 1),
                             big(cv::Rect(2, 1, kW, kH)),  // right size, not continuous
                             cv::Mat(kH, kW, CV_16UC4, cv::Scalar::all(1)), cv::Mat()};
    for (const cv::Mat& bad : cases) {
        cv::Mat left = good.clone();
        const cv::Mat before = bad.clone();
        EXPECT_FALSE(c.CalculSingleRectification(left, bad, true));
        EXPECT_FALSE(c.CalculIterativRectification(bad, left, 1));
        EXPECT_TRUE(equal(left, good));
        if (!bad.empty()) {
            EXPECT_TRUE(equal(bad, before));
        }
    }
    cv::Mat one = good.clone();
    // The same Mat as both images is refused, even though its size and type are right.
    EXPECT_FALSE(c.CalculSingleRectification(one, one, true));  // one image twice
}

TEST(KQCalibrationCalculation, ThresholdsOfTheEpipolarErrorDecideTheTablesAndTheResult)
{
    struct Case {
        double error;
        bool apply, rebuilt, result;
    };
    // In these cases an error with absolute value below 5 rebuilds the tables, and 5 or more keeps
    // the identity. With apply false nothing is rebuilt. The result is false only for 55.0: 54.99
    // passes, and so does -100. The error is stored whatever happens.
    const Case cases[] = {
        {4.99, true, true, true},   {5.0, true, false, true},    {-4.99, true, true, true},
        {-5.0, true, false, true},  {4.0, false, false, true},   {54.99, true, false, true},
        {55.0, true, false, false}, {-100.0, true, false, true}, {0.0, true, true, true}};
    // A short focal length and a strong distortion: every rebuilt table differs from the
    // identity.
    const StereoParameters strong = factoryParameters(kW, kH, 60.0f, 0.12f, -0.2);
    for (const Case& k : cases) {
        // Each case gets a new object, so tables rebuilt by an earlier case cannot count as
        // rebuilt in a later one.
        KQCalibration c(kW, kH, 3, strong, 0);
        ASSERT_TRUE(c.isInitialised());
        cv::Mat left = uniform(3, cv::Scalar(90, 100, 110)), right = left.clone();
        // finishSingle skips the estimate and takes the given error, so uniform images are enough.
        EXPECT_EQ(KQCalibrationTestAccess::finishSingle(c, left, right, k.error, k.apply), k.result)
            << k.error;
        EXPECT_EQ(c.epipolarError(), k.error);
        for (int t = 0; t < 4; ++t) {
            const double d =
                kqtest::distanceFromIdentity(KQCalibrationTestAccess::table(c, t), t % 2 == 0);
            EXPECT_EQ(d > 0.1, k.rebuilt) << k.error << " table " << t << ": " << d;
        }
    }
}

TEST(KQCalibrationCalculation, EachSingleRectificationStartsTheEngineFromTheObjectsCalibration)
{
    // Focal 70, baseline 0.12, no distortion and a turn of 0.01 about y. The expected reference
    // pose is the rotation vector (0, 0.01, 0) followed by the translation (-0.12, 0, 0). The 1e-6
    // tolerance absorbs the float 0.01f.
    StereoParameters p = factoryParameters(kW, kH, 70.0f, 0.12f, 0.0);
    p.rotationY = 0.01f;
    KQCalibration c(kW, kH, 3, p, 0);
    ASSERT_TRUE(c.isInitialised());
    // The engine was given another pose and other cameras since.
    CalibrationEngine* e = c.engine();
    const double I[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1}, T[3] = {-5, 0, 0};
    const double K[9] = {100, 0, 10, 0, 100, 10, 0, 0, 1};
    e->setR(I);
    e->setT(T);
    e->setK_Left(K);
    e->setK_Right(K);
    cv::Mat left = noise(3, 1), right = noise(3, 2);
    // The outcome on a noise pair is not checked. Only the engine's starting state is.
    c.CalculSingleRectification(left, right, true);
    // The estimate, whatever its outcome, started from the object's own calibration.
    double reference[6];
    e->getReferencePose(reference);
    const double expected[6] = {0, 0.01, 0, -0.12, 0, 0};
    for (int i = 0; i < 6; ++i) EXPECT_NEAR(reference[i], expected[i], 1e-6) << i;
    for (const MParamsIntrinseques* m : {e->getLeftCamera(), e->getRightCamera()}) {
        EXPECT_EQ(m->fx, 70.0);
        // cx is the centre of the 64 columns: (64 - 1) / 2 = 31.5.
        EXPECT_EQ(m->cx, (kW - 1) * 0.5);
    }
}

TEST(KQCalibrationCalculation, GainsRestartFromOneAtEveryCalculation)
{
    KQCalibration c(kW, kH, 3, factoryParameters(kW, kH), 0);
    ASSERT_TRUE(c.isInitialised());
    // Arbitrary gains that the calculation must discard.
    KQCalibrationTestAccess::setGains(c, 3.0, 0.5, 2.0);
    cv::Mat left = uniform(3, cv::Scalar(100, 100, 100));
    cv::Mat right = uniform(3, cv::Scalar(120, 100, 80));
    KQCalibrationTestAccess::finishSingle(c, left, right, 1.0, false);
    // The gains are those AffineColor returns for the pair, from 1.0.
    KQCalibration reference(kW, kH, 3, factoryParameters(kW, kH), 0);
    cv::Mat r2 = uniform(3, cv::Scalar(120, 100, 80));
    double g2, g1, g0;
    // A second object runs AffineColor from scratch on a fresh copy of the right image. Channel 1
    // has equal means, so its gain stays 1. The calculation must also have corrected its own right
    // image into the same pixels.
    reference.AffineColor(left, r2, g2, g1, g0, 10);
    EXPECT_EQ(c.gains(), cv::Vec3d(g0, g1, g2));
    EXPECT_EQ(c.gains()[1], 1.0);
    EXPECT_TRUE(equal(right, r2));
}

// ---- Host colour tools ----

TEST(KQCalibrationColor, CorrectColorScalesChannelsTwoOneZeroAndKeepsTheFourth)
{
    // The arguments scale channels 2, 1 and 0 in that order. 200 x 1.5 = 300 saturates to 255, 100
    // x 1.5 = 150, and 1 x 0.999 rounds back to 1. Channel 3 keeps 77.
    KQCalibration c(kW, kH, 4, factoryParameters(kW, kH), 0);
    cv::Mat image = uniform(4, cv::Scalar(1, 100, 200, 77));
    c.CorrectColor(image, 1.5, 1.5, 0.999);
    EXPECT_EQ(image.at<cv::Vec4b>(3, 5), cv::Vec4b(1, 150, 255, 77));  // 0.999 rounds to 1
    cv::Mat three = uniform(3, cv::Scalar(10, 20, 30));
    // A negative factor uses the absolute value of the product: 30 x 0.5 = 15, 20 x 2 = 40, and 10
    // x -1 becomes 10.
    c.CorrectColor(three, 0.5, 2.0, -1.0);  // |v f|, saturated
    EXPECT_EQ(three.at<cv::Vec3b>(0, 0), cv::Vec3b(10, 40, 15));
    cv::Mat grey = uniform(1, cv::Scalar(9));
    c.CorrectColor(grey, 2, 2, 2);  // fewer than three channels: nothing
    EXPECT_EQ(grey.at<uchar>(0, 0), 9);
}

// The gains come out as g2, g1, g0 and are compared as channels 0, 1 and 2. n = 1 runs no round,
// and the image stays unchanged, as the check inside the loop requires. n = 2 runs one round: 120
// becomes 100 with a factor of 100 / 120.
TEST(KQCalibrationColor, AffineColorCases)
{
    KQCalibration c(kW, kH, 3, factoryParameters(kW, kH), 0);
    ASSERT_TRUE(c.isInitialised());
    struct Case {
        const char* what;
        cv::Scalar reference, image;
        int n;
        cv::Vec3d gains;  // channels 0, 1, 2
    };
    const Case cases[] = {
        {"n = 1: no correction", {100, 100, 100}, {50, 80, 120}, 1, {1, 1, 1}},
        {"identical images", {40, 90, 140}, {40, 90, 140}, 10, {1, 1, 1}},
        {"one round: 100 / 120", {100, 100, 100}, {100, 100, 120}, 2, {1, 1, 100.0 / 120.0}},
        // An image mean 100 or more below the reference's: factor 1 for that channel.
        {"100 below", {100, 200, 100}, {100, 100, 100}, 10, {1, 1, 1}},
        {"150 below", {100, 250, 100}, {100, 100, 110}, 2, {1, 1, 100.0 / 110.0}},
    };
    for (const Case& k : cases) {
        cv::Mat reference = uniform(3, k.reference), image = uniform(3, k.image);
        double g2 = 0, g1 = 0, g0 = 0;
        c.AffineColor(reference, image, g2, g1, g0, k.n);
        EXPECT_EQ(cv::Vec3d(g0, g1, g2), k.gains) << k.what;
        if (k.n == 1) {
            EXPECT_TRUE(equal(image, uniform(3, k.image))) << k.what;
        }
    }
    // Rounds until the means meet.
    cv::Mat reference = uniform(3, cv::Scalar(100, 100, 100));
    cv::Mat image = uniform(3, cv::Scalar(90, 100, 130));
    double g2, g1, g0;
    c.AffineColor(reference, image, g2, g1, g0, 10);
    EXPECT_EQ(image.at<cv::Vec3b>(0, 0), cv::Vec3b(100, 100, 100));
    EXPECT_NEAR(g2, 100.0 / 130.0, 0.01);
    EXPECT_NEAR(g0, 100.0 / 90.0, 0.01);
}

TEST(KQCalibrationColor, AffineColorStopsOnlyWithinTheTolerance)
{
    KQCalibration c(kW, kH, 3, factoryParameters(kW, kH), 0);
    ASSERT_TRUE(c.isInitialised());
    // Channel 0 at 53 for a reference of 50: the factor 100 / 103 (2.9 % off 1) brings it to
    // round(51.46) = 51, the factor 100 / 101 (0.99 % off 1, above 0.6 %) to round(50.50) = 50,
    // and the third factor is 1.
    cv::Mat reference = uniform(3, cv::Scalar(50, 50, 50));
    cv::Mat image = uniform(3, cv::Scalar(53, 50, 50));
    double g2 = 0, g1 = 0, g0 = 0;
    c.AffineColor(reference, image, g2, g1, g0, 10);
    // The product of the two factors that moved the channel. The third round's factor of 1 changes
    // nothing.
    EXPECT_NEAR(g0, 100.0 / 103.0 * (100.0 / 101.0), 1e-12);
    EXPECT_EQ(g1, 1.0);
    EXPECT_EQ(g2, 1.0);
    EXPECT_EQ(image.at<cv::Vec3b>(5, 5), cv::Vec3b(50, 50, 50));
    // Two rounds at most (n = 3): the second factor is the last.
    image = uniform(3, cv::Scalar(53, 50, 50));
    c.AffineColor(reference, image, g2, g1, g0, 3);
    EXPECT_NEAR(g0, 100.0 / 103.0 * (100.0 / 101.0), 1e-12);
    image = uniform(3, cv::Scalar(53, 50, 50));
    c.AffineColor(reference, image, g2, g1, g0, 2);
    EXPECT_NEAR(g0, 100.0 / 103.0, 1e-12);
    EXPECT_EQ(image.at<cv::Vec3b>(5, 5), cv::Vec3b(51, 50, 50));
}

TEST(KQCalibrationColor, AffineColorWithoutABoundStopsAfterItsCap)
{
    KQCalibration c(kW, kH, 3, factoryParameters(kW, kH), 0);
    // A black channel never reaches the reference: every round doubles its factor.
    for (int n : {0, -3}) {
        cv::Mat reference = uniform(3, cv::Scalar(50, 100, 100));
        cv::Mat image = uniform(3, cv::Scalar(0, 100, 100));
        double g2, g1, g0;
        c.AffineColor(reference, image, g2, g1, g0, n);
        EXPECT_EQ(g0, std::pow(2.0, KQCalibration::kAffineColorMaxRounds)) << n;
        EXPECT_EQ(g1, 1.0);
        EXPECT_EQ(image.at<cv::Vec3b>(0, 0), cv::Vec3b(0, 100, 100));
    }
}

// ---- Per frame ----

class KQCalibrationFrame : public ::testing::TestWithParam<int> {};

TEST_P(KQCalibrationFrame, IdentityTablesAndUnitGainsKeepThePixels)
{
    const int channels = GetParam();
    KQCalibration c(kW, kH, channels, factoryParameters(kW, kH), 0);
    ASSERT_TRUE(c.isInitialised());
    const cv::Mat image = noise(channels, 5);
    cv::Mat left = image.clone(), right = image.clone();
    ASSERT_EQ(c.ProcessImages_CPUInOut(left.data, right.data), 0);
    cv::Mat expected = image.clone();
    // Viewing the image as one row per pixel, column 3 is the alpha of every pixel.
    if (channels == 4) expected.reshape(1, kW * kH).col(3).setTo(0);  // the kernel writes 0
    EXPECT_TRUE(equal(left, expected));
    EXPECT_TRUE(equal(right, expected));
    // Equal means: the gains do not move.
    EXPECT_EQ(c.gains(), cv::Vec3d(1, 1, 1));
}

// In these cases each gain moves a fifth of the way toward left mean / right mean and stays within
// [0.9, 1.1]. 150 / 100 gives 1 + 0.2 x 0.5 = 1.1. 50 / 100 gives 0.9. 110 / 100 gives 1.02. 200 /
// 100 would give 1.2 and is held at 1.1, and 0 / 100 would give 0.8 and is held at 0.9.
TEST_P(KQCalibrationFrame, GainUpdateClosesAFifthOfTheDifferenceWithinTenPercent)
{
    const int channels = GetParam();
    struct Case {
        cv::Scalar left, right;
        cv::Vec3d gains;
    };
    const Case cases[] = {
        {{150, 50, 100}, {100, 100, 100}, {1.1, 0.9, 1.0}},
        {{200, 110, 0}, {100, 100, 100}, {1.1, 1.02, 0.9}},
        // A black right channel gives no ratio: its gain stays.
        {{7, 10, 100}, {0, 0, 100}, {1.0, 1.0, 1.0}},
    };
    for (const Case& k : cases) {
        KQCalibration c(kW, kH, channels, factoryParameters(kW, kH), 0);
        ASSERT_TRUE(c.isInitialised());
        cv::Mat left = uniform(channels, k.left), right = uniform(channels, k.right);
        ASSERT_EQ(c.ProcessImages_CPUInOut(left.data, right.data), 0);
        for (int i = 0; i < 3; ++i) EXPECT_NEAR(c.gains()[i], k.gains[i], 1e-12) << k.left;
        // This frame was corrected with the gains it started from (1).
        EXPECT_TRUE(equal(right.reshape(1, kW * kH).colRange(0, 3),
                          uniform(channels, k.right).reshape(1, kW * kH).colRange(0, 3)));
    }
}

TEST_P(KQCalibrationFrame, GainsScaleTheRightImageSaturatedAndNeverAsNonFiniteValues)
{
    const int channels = GetParam();
    KQCalibration c(kW, kH, channels, factoryParameters(kW, kH), 0);
    ASSERT_TRUE(c.isInitialised());
    const cv::Scalar value(200, 100, 1, 255);
    struct Case {
        cv::Vec3d gains;
        cv::Vec3b expected;
    };
    // The frame truncates where CorrectColor rounds: 1 x 0.999 gives 0 here. NaN, infinity and
    // 1e300 each leave their channel as it was. The left image never takes the gains.
    const Case cases[] = {{{1.5, 1.5, 0.999}, {255, 150, 0}},
                          {{NAN, INFINITY, 1e300}, {200, 100, 1}}};
    for (const Case& k : cases) {
        KQCalibrationTestAccess::setGains(c, k.gains[0], k.gains[1], k.gains[2]);
        cv::Mat left = uniform(channels, value), right = uniform(channels, value);
        ASSERT_EQ(c.ProcessImages_CPUInOut(left.data, right.data), 0);
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(right.data[i], k.expected[i]) << k.gains;
            EXPECT_EQ(left.data[i], static_cast<uchar>(value[i]));
        }
    }
}

TEST_P(KQCalibrationFrame, DeviceImagesWithTheBuffersPitches)
{
    const int channels = GetParam();
    KQCalibration c(kW, kH, channels, factoryParameters(kW, kH), 0);
    ASSERT_TRUE(c.isInitialised());
    int lp = 0, rp = 0;
    Npp8u* left = channels == 3 ? nppiMalloc_8u_C3(kW, kH, &lp) : nppiMalloc_8u_C4(kW, kH, &lp);
    Npp8u* right = channels == 3 ? nppiMalloc_8u_C3(kW, kH, &rp) : nppiMalloc_8u_C4(kW, kH, &rp);
    // The caller's images must have the pitches of the object's own buffers. Allocating them the
    // same way gives those pitches here.
    ASSERT_EQ(lp, c.leftPitch());
    ASSERT_EQ(rp, c.rightPitch());
    const cv::Mat image = noise(channels, 9);
    const size_t row = kW * channels;
    ASSERT_EQ(cudaMemcpy2D(left, lp, image.data, row, row, kH, cudaMemcpyHostToDevice), 0);
    ASSERT_EQ(cudaMemcpy2D(right, rp, image.data, row, row, kH, cudaMemcpyHostToDevice), 0);
    KQCalibrationTestAccess::setGains(c, 0.5, 0.5, 0.5);
    // The third argument false asks for no gain update, so the gains stay at 0.5 while the right
    // image is halved.
    EXPECT_EQ(c.ProcessImages_GPUInOut(left, right, false, true), 0);
    EXPECT_EQ(c.gains(), cv::Vec3d(0.5, 0.5, 0.5));  // no update asked
    cv::Mat back(kH, kW, CV_8UC(channels));
    ASSERT_EQ(cudaMemcpy2D(back.data, row, right, rp, row, kH, cudaMemcpyDeviceToHost), 0);
    EXPECT_EQ(back.ptr<uchar>(7)[3 * channels + 1], image.ptr<uchar>(7)[3 * channels + 1] / 2);
    // A null image, or one image passed as both, is refused with cudaErrorInvalidValue.
    EXPECT_EQ(c.ProcessImages_GPUInOut(nullptr, right, true, false), cudaErrorInvalidValue);
    EXPECT_EQ(c.ProcessImages_GPUInOut(left, left, true, false), cudaErrorInvalidValue);
    nppiFree(left);
    nppiFree(right);
}

// With launches queued until a call waits for them, as on a GPU, the object may go right after a
// device frame: its buffers are freed once the frame's queued work has run, and the frame's
// images are complete.
TEST_P(KQCalibrationFrame, DestroyedRightAfterADeviceFrameWithLaunchesQueued)
{
    const int channels = GetParam();
    // The mode, fault recording and the images are restored and freed however the test ends.
    struct Restore {
        bool async = kqgpu::control::async();
        Npp8u* images[2] = {nullptr, nullptr};
        ~Restore()
        {
            for (Npp8u* image : images) nppiFree(image);
            kqgpu::control::setAsync(async);
            kqgpu::control::setRecordFaults(false);
        }
    } restore;
    kqgpu::control::setRecordFaults(true);
    kqgpu::control::setAsync(true);
    int lp = 0, rp = 0;
    Npp8u* left = restore.images[0] =
        channels == 3 ? nppiMalloc_8u_C3(kW, kH, &lp) : nppiMalloc_8u_C4(kW, kH, &lp);
    Npp8u* right = restore.images[1] =
        channels == 3 ? nppiMalloc_8u_C3(kW, kH, &rp) : nppiMalloc_8u_C4(kW, kH, &rp);
    const cv::Mat image = noise(channels, 6);
    const size_t row = kW * channels;
    ASSERT_EQ(cudaMemcpy2D(left, lp, image.data, row, row, kH, cudaMemcpyHostToDevice), 0);
    ASSERT_EQ(cudaMemcpy2D(right, rp, image.data, row, row, kH, cudaMemcpyHostToDevice), 0);
    {
        KQCalibration c(kW, kH, channels, factoryParameters(kW, kH), 0);
        ASSERT_TRUE(c.isInitialised());
        KQCalibrationTestAccess::setGains(c, 0.5, 0.5, 0.5);
        EXPECT_EQ(c.ProcessImages_GPUInOut(left, right, false, false), 0);
        EXPECT_GT(kqgpu::control::queuedLaunchCount(), 0u);
    }
    // After destruction no launch is left in the queue, no fault was recorded, no error is
    // pending, and the right image holds the finished frame: each checked byte is halved.
    EXPECT_EQ(kqgpu::control::queuedLaunchCount(), 0u);
    EXPECT_EQ(kqgpu::control::takeFaults(), std::vector<std::string>{});
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    cv::Mat back(kH, kW, CV_8UC(channels));
    ASSERT_EQ(cudaMemcpy2D(back.data, row, right, rp, row, kH, cudaMemcpyDeviceToHost), 0);
    for (int y : {0, kH / 2, kH - 1})
        EXPECT_EQ(back.ptr<uchar>(y)[5 * channels + 2], image.ptr<uchar>(y)[5 * channels + 2] / 2)
            << y;
}

// Every per-frame test runs once with three channels and once with four.
INSTANTIATE_TEST_SUITE_P(Channels, KQCalibrationFrame, ::testing::Values(3, 4));

TEST_F(KQCalibrationDevice, AFailedStagingAllocationIsReportedAndRetried)
{
    KQCalibration c(kW, kH, 3, factoryParameters(kW, kH), 0);
    ASSERT_TRUE(c.isInitialised());
    const cv::Mat image = noise(3, 3);
    cv::Mat left = image.clone(), right = image.clone();
    // The second allocation of the frame fails. The frame returns cudaErrorMemoryAllocation
    // without touching the caller's left image, and the next frame succeeds, so the failure is not
    // kept.
    kqgpu::control::failAllocation(2);  // the right staging image
    EXPECT_EQ(c.ProcessImages_CPUInOut(left.data, right.data), cudaErrorMemoryAllocation);
    EXPECT_TRUE(equal(left, image));
    EXPECT_EQ(c.ProcessImages_CPUInOut(left.data, right.data), 0);
    EXPECT_EQ(c.ProcessImages_CPUInOut(nullptr, right.data), cudaErrorInvalidValue);
}

TEST(KQCalibrationFrameErrors, AnErrorPendingBeforeTheFrameIsNotTheFrames)
{
    KQCalibration c(kW, kH, 4, factoryParameters(kW, kH), 0);
    ASSERT_TRUE(c.isInitialised());
    // Freeing an address that was never allocated leaves an error pending before the frame. The
    // frame still returns 0, so it does not report that error as its own.
    cudaFree(reinterpret_cast<void*>(16));  // not an allocation
    ASSERT_NE(cudaPeekAtLastError(), cudaSuccess);
    cv::Mat left = noise(4, 1), right = noise(4, 2);
    EXPECT_EQ(c.ProcessImages_CPUInOut(left.data, right.data), 0);
}

// ---- Table composition ----

TEST(KQCalibrationTables, ComposedPositionsWithoutASourceStayOutsideTheImage)
{
    // An 8 x 6 pair of tables. The first pair moves a quarter pixel right; the second moves three
    // pixels right.
    cv::Mat x(6, 8, CV_32FC1), y(6, 8, CV_32FC1), mapX(6, 8, CV_32FC1), mapY(6, 8, CV_32FC1);
    for (int i = 0; i < 6; ++i)
        for (int j = 0; j < 8; ++j) {
            x.at<float>(i, j) = j + 0.25f;  // a first rectification: a quarter pixel right
            y.at<float>(i, j) = static_cast<float>(i);
            mapX.at<float>(i, j) = j + 3.0f;  // then three pixels right
            mapY.at<float>(i, j) = static_cast<float>(i);
        }
    // Composing looks up the first tables at the positions of the second: at column 2 the second
    // table points to 5, where the first holds 5.25.
    KQCalibrationTestAccess::compose(x, y, mapX, mapY);
    for (int i = 0; i < 6; ++i)
        for (int j = 0; j < 8; ++j) {
            // For j = 5, 6 and 7 the second table points to column 8 or beyond, outside the 8-wide
            // first table, so the composed position is (-1, -1).
            if (j + 3 < 8) {
                EXPECT_FLOAT_EQ(x.at<float>(i, j), j + 3.25f);
                EXPECT_FLOAT_EQ(y.at<float>(i, j), static_cast<float>(i));
            } else {
                // Black in the rectified frame, not the source's pixel (0, 0).
                EXPECT_EQ(x.at<float>(i, j), -1.0f) << j;
                EXPECT_EQ(y.at<float>(i, j), -1.0f) << j;
            }
        }
}

}  // namespace
