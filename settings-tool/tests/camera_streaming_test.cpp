// The streaming path (nothing in the tool calls it).
#include <linux/videodev2.h>

#include <chrono>
#include <thread>

#include "camera_test_support.h"
#include "linuxStereoGrabber.h"

using fakecam::Node;
using fakecam::orvikCamera;
using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

namespace {

class Streaming : public FakeCameraTest {
protected:
    void SetUp() override
    {
        FakeCameraTest::SetUp();
        // A zero size here means no frame size is requested from the driver, so every test starts
        // from the driver's own format.
        setORVIKMode(0, 0);
        Node node = orvikCamera();
        // 64 x 8 pixels at 2 bytes each gives the 1024-byte frame that later tests compare
        // against.
        node.width = 64;
        node.height = 8;
        fakecam::plug(0, node);
    }
};

// The frame number whose pattern `frame` carries, 0 when it carries none.
uint32_t sequenceOf(const unsigned char* frame, size_t bytes)
{
    // Tries sequences 1 to 999 in order and returns the first whose pattern matches every one of
    // the `bytes` bytes. With zero bytes, the inner loop never runs, so sequence 1 matches.
    for (uint32_t seq = 1; seq < 1000; ++seq) {
        bool match = true;
        for (size_t i = 0; i < bytes && match; ++i)
            match = frame[i] == fakecam::framePattern(seq, i);
        if (match) return seq;
    }
    return 0;
}

}  // namespace

TEST_F(Streaming, ShortCapture)
{
    // The constructor and init_grabber both take the device path, and both get the fake's node 0.
    auto grabber = std::make_unique<LinuxStereoGrabber>("/dev/video0");
    ASSERT_EQ(grabber->init_grabber("/dev/video0"), 1);
    EXPECT_TRUE(grabber->isInit);
    int width = 0, height = 0;
    grabber->getImageSize(width, height);
    EXPECT_EQ(width, 32);  // one sensor's half of the side-by-side frame
    EXPECT_EQ(height, 8);
    EXPECT_EQ(grabber->getFrames(), nullptr);  // nothing captured yet
    // A successful init maps the driver's buffers, and the fake logs one mmap for each of the
    // four.
    EXPECT_EQ(callsOf("mmap").size(), 4u);

    // grabThreadFunc is static and is started with a null argument. It keeps capturing until
    // requestExit, so the join below waits for that call.
    std::thread capture(&LinuxStereoGrabber::grabThreadFunc, nullptr);
    uint32_t last = 0;
    int frames = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Stops after 5 frames or 10 s, whichever comes first, so a stalled capture fails the count
    // below rather than hanging the test.
    while (frames < 5 && std::chrono::steady_clock::now() < deadline) {
        // A null result means no new frame is ready yet, so the loop sleeps 50 µs and asks again.
        if (const unsigned char* frame = grabber->getFrames()) {
            const uint32_t seq = sequenceOf(frame, 64 * 8 * 2);
            // Sequences must strictly increase: 1, 2, 4 passes, while 2 followed by 2 fails as a
            // repeated frame.
            EXPECT_GT(seq, last) << "frame " << frames;
            last = seq;
            ++frames;
        } else {
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
    }
    LinuxStereoGrabber::requestExit();
    capture.join();
    EXPECT_EQ(frames, 5);

    // The log is cleared so that only the calls made by the grabber's destruction are counted
    // below.
    fakecam::clearCalls();
    // Destroying the grabber stops streaming, unmaps all four buffers and closes its one
    // descriptor.
    grabber.reset();
    ASSERT_FALSE(callsOf("ioctl", "VIDIOC_STREAMOFF").empty());
    EXPECT_EQ(callsOf("munmap").size(), 4u);
    EXPECT_EQ(callsOf("close").size(), 1u);
}

TEST_F(Streaming, RequestedFrameSizeIsSentAndTheDriversAnswerKept)
{
    // A size is asked for only when width x height is not zero.
    const struct {
        int width, height;
        uint32_t sentWidth, sentHeight;
    } cases[] = {{1280, 480, 1280, 480}, {0, 0, 0, 0}, {1280, 0, 0, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        fakecam::clearCalls();
        setORVIKMode(c.width, c.height);
        LinuxStereoGrabber grabber("/dev/video0");
        ASSERT_EQ(grabber.init_grabber("/dev/video0"), 1);
        const auto formats = callsOf("ioctl", "VIDIOC_S_FMT");
        ASSERT_EQ(formats.size(), 1u);
        EXPECT_EQ(formats[0].width, c.sentWidth);
        EXPECT_EQ(formats[0].height, c.sentHeight);
        int width = 0, height = 0;
        grabber.getImageSize(width, height);
        EXPECT_EQ(width, 32);
        EXPECT_EQ(height, 8);
    }
    // Puts the requested mode back to zero, since each case above changed it.
    setORVIKMode(0, 0);
}

TEST_F(Streaming, FrameCopyStopsAtTheEndOfTheDriversBuffer)
{
    // The driver's buffers are shorter than the 64 x 8 x 2 = 1024 bytes of the frame; the memory
    // behind each buffer's end holds frame bytes that are no part of the buffer.
    constexpr size_t kLength = 1000, kFrame = 64 * 8 * 2;
    // Each buffer is 1000 bytes, 24 short of the 1024-byte frame.
    fakecam::modify(0, [](Node& n) { n.bufferLength = kLength; });
    LinuxStereoGrabber grabber("/dev/video0");
    ASSERT_EQ(grabber.init_grabber("/dev/video0"), 1);
    std::thread capture(&LinuxStereoGrabber::grabThreadFunc, nullptr);
    const unsigned char* frame = nullptr;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!(frame = grabber.getFrames()) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    LinuxStereoGrabber::requestExit();
    capture.join();
    ASSERT_NE(frame, nullptr);
    // The first 1000 bytes must carry some frame's pattern.
    EXPECT_NE(sequenceOf(frame, kLength), 0u);
    size_t copiedPastTheEnd = 0;
    // Bytes 1000 to 1023 of the returned frame must all still be zero, which shows the copy
    // stopped at the buffer's length.
    for (size_t i = kLength; i < kFrame; ++i) copiedPastTheEnd += frame[i] != 0;
    EXPECT_EQ(copiedPastTheEnd, 0u);
}

TEST_F(Streaming, FailuresStopInitCleanly)
{
    // Each operation fails in turn. Clearing the failure list first makes sure only one operation
    // fails in each pass.
    for (const char* op : {"s_fmt", "reqbufs", "querybuf", "mmap", "qbuf", "streamon"}) {
        fakecam::modify(0, [&](Node& n) {
            n.failures.clear();
            n.failures[op] = {EIO, 0, -1};
        });
        fakecam::clearCalls();
        {
            LinuxStereoGrabber grabber("/dev/video0");
            // Init reports its failure on stderr. It is captured here only to keep the test output
            // quiet.
            CaptureStderr();
            EXPECT_EQ(grabber.init_grabber("/dev/video0"), 0) << op;
            GetCapturedStderr();
            EXPECT_FALSE(grabber.isInit);
            EXPECT_EQ(grabber.getFrames(), nullptr);
        }
        // Whatever was mapped was unmapped, and the descriptor is closed.
        size_t mapped = 0;
        // The fake logs a successful mmap with result 0, so only those mappings must be matched by
        // a munmap.
        for (const auto& c : callsOf("mmap")) mapped += c.result == 0;
        EXPECT_EQ(callsOf("munmap").size(), mapped) << op;
        EXPECT_TRUE(fakecam::openDescriptors().empty()) << op;
    }
}

TEST_F(Streaming, CropAndFrameRateFailuresDoNoHarm)
{
    fakecam::modify(0, [](Node& n) {
        // Failing cropcap and querycap must not make init fail.
        n.failures["cropcap"] = {EINVAL, 0, -1};
        n.failures["querycap"] = {EINVAL, 0, -1};
    });
    LinuxStereoGrabber grabber("/dev/video0");
    EXPECT_EQ(grabber.init_grabber("/dev/video0"), 1);
}

TEST_F(Streaming, FrameRate)
{
    LinuxStereoGrabber grabber("/dev/video0");
    CaptureStdout();
    // The get call returns 0 on success, and its printed value changes once 15 has been set.
    EXPECT_EQ(input_get_framerate(), 0);
    EXPECT_EQ(GetCapturedStdout(), "fps read : 0\nfps : 301\n");
    CaptureStdout();
    EXPECT_EQ(input_set_framerate(15), 0);
    EXPECT_EQ(GetCapturedStdout(), "setFPS\n");
    CaptureStdout();
    input_get_framerate();
    EXPECT_EQ(GetCapturedStdout(), "fps read : 0\nfps : 151\n");

    // With G_PARM and S_PARM failing, both calls return -1. The get call reports the driver's
    // error text on stderr.
    fakecam::modify(0, [](Node& n) {
        n.failures["g_parm"] = {EINVAL, 0, -1};
        n.failures["s_parm"] = {EINVAL, 0, -1};
    });
    CaptureStdout();
    CaptureStderr();
    EXPECT_EQ(input_get_framerate(), -1);
    EXPECT_EQ(GetCapturedStderr(),
              "VIDIOC_G_PARM - Unable to get timeperframe: Invalid argument\n");
    EXPECT_EQ(GetCapturedStdout(), "fps read : -1\nfps : 00\n");
    CaptureStdout();
    EXPECT_EQ(input_set_framerate(15), -1);
    EXPECT_EQ(GetCapturedStdout(), "Unable to set 15 -1\n");
}

TEST_F(Streaming, Controls)
{
    fakecam::modify(0, [](Node& n) {
        // The four controls differ in type and flags: enabled integer, enabled boolean, disabled
        // menu, and grabbed boolean.
        n.controls = {
            {0x00980900, V4L2_CTRL_TYPE_INTEGER, 0, "Brightness", 4},
            {0x00980901, V4L2_CTRL_TYPE_BOOLEAN, 0, "Contrast", 1},
            {0x00980902, V4L2_CTRL_TYPE_MENU, V4L2_CTRL_FLAG_DISABLED, "Saturation", 0},
            {0x00980903, V4L2_CTRL_TYPE_BOOLEAN, V4L2_CTRL_FLAG_GRABBED, "Hue", 0},
        };
    });
    LinuxStereoGrabber grabber("/dev/video0");
    v4l2_queryctrl query;
    // Each control gets its own answer. The integer control gives 0. The boolean gives -1 with an
    // "unsupported" message. The disabled one gives -1, the grabbed one gives 1, and an unknown id
    // gives -1.
    EXPECT_EQ(grabber.isv4l2Control(0x00980900, &query), 0);
    CaptureStderr();
    EXPECT_EQ(grabber.isv4l2Control(0x00980901, &query), -1);
    EXPECT_NE(GetCapturedStderr().find("contol  unsupported : Contrast"), std::string::npos);
    EXPECT_EQ(grabber.isv4l2Control(0x00980902, &query), -1);
    EXPECT_EQ(grabber.isv4l2Control(0x00980903, &query), 1);
    EXPECT_EQ(grabber.isv4l2Control(0x00980999, &query), -1);

    fakecam::clearCalls();
    // Values 7000 and -1 are dropped without any VIDIOC_S_CTRL, while 6500 sends exactly one.
    grabber.updateCameraSettings(0x00980900, 7000);
    grabber.updateCameraSettings(0x00980900, -1);
    EXPECT_TRUE(callsOf("ioctl", "VIDIOC_S_CTRL").empty());
    grabber.updateCameraSettings(0x00980900, 6500);
    EXPECT_EQ(callsOf("ioctl", "VIDIOC_S_CTRL").size(), 1u);
}
