// Opening the camera and the two extension-unit reads.
#include <fcntl.h>
#include <linux/usb/video.h>
#include <linux/uvcvideo.h>

#include <climits>

#include "camera_test_support.h"
#include "linuxStereoGrabber.h"

using fakecam::Node;
using fakecam::orvikCamera;
using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

namespace {

// Fixture alias that gives these tests the fake camera nodes and the helpers callsOf, clearCalls
// and expectEveryOpenClosed.
class Grabber : public FakeCameraTest {};

// Serial-number answer with only bytes 8, 9, 14 and 15 set.
fakecam::Bytes64 serialBytes(uint8_t b8, uint8_t b9, uint8_t b14, uint8_t b15)
{
    // Value-initialised, so every byte other than the four set below is 0.
    fakecam::Bytes64 a{};
    a[8] = b8;
    a[9] = b9;
    a[14] = b14;
    a[15] = b15;
    return a;
}

// Builds an expected 64-byte control payload from the given head bytes followed by zeros, matching
// the 64-byte size that the requests use.
std::vector<uint8_t> request64(std::initializer_list<uint8_t> head)
{
    std::vector<uint8_t> r(64, 0);
    std::copy(head.begin(), head.end(), r.begin());
    return r;
}

}  // namespace

TEST_F(Grabber, SimpleOpenOpensReadWriteNonBlocking)
{
    fakecam::plug(3, orvikCamera());
    {
        // The constructor runs one stat, then opens the node read-write and non-blocking, and
        // keeps the result in a process-wide descriptor read through the static descriptor().
        LinuxStereoGrabber grabber("/dev/video3");
        EXPECT_GE(LinuxStereoGrabber::descriptor(), 0);
        EXPECT_FALSE(grabber.isInit);
        const auto opens = callsOf("open");
        ASSERT_EQ(opens.size(), 1u);
        EXPECT_EQ(opens[0].flags & (O_ACCMODE | O_NONBLOCK), O_RDWR | O_NONBLOCK);
        EXPECT_EQ(callsOf("stat").size(), 1u);
        // Reopening releases the earlier descriptor, so exactly one stays open; SimpleOpen returns
        // 1 on success and 0 on failure.
        EXPECT_EQ(grabber.SimpleOpen("/dev/video3"), 1);  // again: the first descriptor is released
        EXPECT_EQ(fakecam::openDescriptors().size(), 1u);
    }
    // Leaving the scope destroys the grabber, which closes the descriptor and resets the static
    // value to -1.
    EXPECT_EQ(LinuxStereoGrabber::descriptor(), -1);
    expectEveryOpenClosed();
}

TEST_F(Grabber, SimpleOpenFailureLines)
{
    Node regular = orvikCamera();
    // stat still succeeds, but the node is not a character device, which gives the "is no device"
    // line rather than an errno line.
    regular.characterDevice = false;
    Node refused = orvikCamera();
    refused.failures["open"] = {EACCES, 0, -1};
    fakecam::plug(5, regular);
    fakecam::plug(6, refused);
    const struct {
        const char* path;
        const char* line;
    } cases[] = {
        {"/dev/video4", "Cannot identify '/dev/video4': 2, No such file or directory\n"},
        {"/dev/video5", "/dev/video5 is no device\n"},
        {"/dev/video6", "Cannot open '/dev/video6': 13, Permission denied\n"},
    };
    // Node 4 is absent, so stat fails with ENOENT (2); node 6 refuses open with EACCES (13); each
    // failure prints exactly one line on stderr.
    for (const auto& c : cases) {
        CaptureStderr();
        LinuxStereoGrabber grabber(c.path);
        EXPECT_EQ(GetCapturedStderr(), c.line);
        EXPECT_EQ(LinuxStereoGrabber::descriptor(), -1);
        EXPECT_EQ(grabber.SimpleOpen(c.path), 0);
    }
}

TEST_F(Grabber, SerialNumberDecodingTable)
{
    // The expected values follow from reading answer bytes 9, 8, 15 and 14 as a 32-bit value,
    // writing it as hexadecimal text and reading that text as a decimal number: 01 00 45 23 gives
    // 00012345, which is 12345, and 00 00 00 90 gives 00009000, which is 9000; all-0xFF gives
    // ffffffff, which stops at once and yields 0.
    const struct {
        fakecam::Bytes64 answer;
        int serial;
    } cases[] = {
        {serialBytes(0x01, 0x00, 0x45, 0x23), 12345},
        {serialBytes(0x09, 0x00, 0x99, 0x99), 99999},
        {serialBytes(0x01, 0x00, 0xB3, 0xA2), 1},  // hexadecimal text 1a2b3: stops at the letter
        {serialBytes(0x00, 0xA0, 0x00, 0x00), 0},  // a0000000
        {serialBytes(0x00, 0x00, 0x00, 0x00), 0},
        // High bytes >= 0x80, decoded in unsigned 32-bit arithmetic.
        {serialBytes(0x76, 0x98, 0x32, 0x54), 98765432},
        {serialBytes(0x99, 0x99, 0x99, 0x99), 99999999},
        {serialBytes(0x00, 0x80, 0x00, 0x00), 80000000},
        {serialBytes(0xFF, 0xFF, 0xFF, 0xFF), 0},
        {serialBytes(0x00, 0x00, 0x80, 0x00), 80},
        {serialBytes(0x00, 0x00, 0x00, 0x90), 9000},
        {fakecam::serialAnswer(4242), 4242},
    };
    fakecam::plug(0, orvikCamera());
    LinuxStereoGrabber grabber("/dev/video0");
    for (const auto& c : cases) {
        // One grabber and one descriptor serve every case; only the fake's answer changes between
        // reads.
        fakecam::modify(0, [&](Node& n) { n.serialAnswer = c.answer; });
        EXPECT_EQ(grabber.getORVIKSerialNumber(), c.serial);
    }
}

TEST_F(Grabber, SerialNumberIgnoresTheOtherAnswerBytes)
{
    fakecam::Bytes64 answer = serialBytes(0x01, 0x00, 0x45, 0x23);
    // Bytes outside 8, 9, 14 and 15 are overwritten with 0xEE to show they do not affect the
    // result.
    for (int i : {0, 1, 7, 10, 13, 16, 63}) answer[i] = 0xEE;
    fakecam::plug(0, orvikCamera());
    fakecam::modify(0, [&](Node& n) { n.serialAnswer = answer; });
    LinuxStereoGrabber grabber("/dev/video0");
    EXPECT_EQ(grabber.getORVIKSerialNumber(), 12345);
}

TEST_F(Grabber, SerialRequestBytes)
{
    fakecam::plug(2, orvikCamera(12345));
    LinuxStereoGrabber grabber("/dev/video2");
    // Drops the constructor's stat and open from the record, so only the read's own ioctls remain.
    fakecam::clearCalls();
    EXPECT_EQ(grabber.getORVIKSerialNumber(), 12345);
    const auto xu = callsOf("ioctl", "UVCIOC_CTRL_QUERY");
    // Each read is one SET_CUR that sends the request, followed by one GET_CUR that fetches the
    // 64-byte answer.
    ASSERT_EQ(xu.size(), 2u);
    EXPECT_EQ(xu[0].request, uint32_t(UVCIOC_CTRL_QUERY));
    EXPECT_EQ(xu[0].xuQuery, UVC_SET_CUR);
    EXPECT_EQ(xu[1].xuQuery, UVC_GET_CUR);
    for (const auto& c : xu) {
        EXPECT_EQ(c.xuUnit, 3);
        EXPECT_EQ(c.xuSelector, 2);
        EXPECT_EQ(c.xuSize, 64);
    }
    EXPECT_EQ(xu[0].data, request64({0x09, 0x83, 0x00, 0x80, 0x01, 0x40}));
}

TEST_F(Grabber, FirmwareVersion)
{
    const struct {
        int32_t version;
        int expected;
    } cases[] = {{300, 300}, {0, 0}, {1, 1}, {0x01020304, 0x01020304}, {INT_MIN, INT_MIN}};
    fakecam::plug(1, orvikCamera());
    LinuxStereoGrabber grabber("/dev/video1");
    // Answer bytes 2C 01 00 00.
    fakecam::Bytes64 bytes{};
    // Read little-endian, the bytes give 0x012C, which is 300.
    bytes[0] = 0x2C;
    bytes[1] = 0x01;
    fakecam::modify(1, [&](Node& n) { n.firmwareAnswer = bytes; });
    fakecam::clearCalls();
    EXPECT_EQ(grabber.getORVIKFirmwareVersion(), 300);
    const auto xu = callsOf("ioctl", "UVCIOC_CTRL_QUERY");
    ASSERT_EQ(xu.size(), 2u);
    EXPECT_EQ(xu[0].data, request64({0x10, 0x02}));
    EXPECT_EQ(xu[0].xuUnit, 3);
    EXPECT_EQ(xu[0].xuSelector, 2);
    EXPECT_EQ(xu[0].xuSize, 64);
    for (const auto& c : cases) {
        fakecam::modify(1, [&](Node& n) { n.firmwareAnswer = fakecam::firmwareAnswer(c.version); });
        EXPECT_EQ(grabber.getORVIKFirmwareVersion(), c.expected);
    }
}

TEST_F(Grabber, FailureLinesByErrno)
{
    const struct {
        int error;
        const char* text;
    } cases[] = {
        {2, "Extension unit or control not found"},
        {22, "Invalid request code"},
        {56, "Request not supported by control"},
        {105, "Buffer size does not match control size"},
        {5, "Input/output error"},
        {110, "Connection timed out"},
    };
    fakecam::plug(0, orvikCamera());
    LinuxStereoGrabber grabber("/dev/video0");
    for (const auto& c : cases) {
        for (const char* op : {"set_cur", "get_cur"}) {
            // failures.clear() removes the previous operation's failure, so in each round only
            // SET_CUR or only GET_CUR fails.
            fakecam::modify(0, [&](Node& n) {
                n.failures.clear();
                n.failures[op] = {c.error, 0, -1};
            });
            fakecam::clearCalls();
            // Codes 2, 22, 56 and 105 get texts specific to extension-unit queries; 5 and 110 get
            // the system's usual strerror wording, and both kinds go to stdout with a trailing "
            // \n\r".
            const std::string line = std::string("failed ") + c.text +
                                     ". (System code: " + std::to_string(c.error) + ") \n\r";
            CaptureStdout();
            EXPECT_EQ(grabber.getORVIKSerialNumber(), -1);
            EXPECT_EQ(GetCapturedStdout(), line) << op;
            const auto xu = callsOf("ioctl", "UVCIOC_CTRL_QUERY");
            // No GET_CUR follows a failed SET_CUR.
            ASSERT_EQ(xu.size(), std::string(op) == "set_cur" ? 1u : 2u) << op;
            CaptureStdout();
            // The firmware read shares the same failure path and prints the identical line.
            EXPECT_EQ(grabber.getORVIKFirmwareVersion(), -1);
            EXPECT_EQ(GetCapturedStdout(), line) << op;
        }
    }
}

TEST_F(Grabber, WrongUnitSelectorOrSizeAreTheDriversErrors)
{
    // The camera's own unit is elsewhere: the driver answers ENOENT; a size mismatch ENOBUFS.
    fakecam::plug(0, orvikCamera());
    // The grabber always asks for unit 3, so moving the fake's unit to 4 makes the driver answer
    // ENOENT.
    fakecam::modify(0, [](Node& n) { n.xuUnit = 4; });
    LinuxStereoGrabber grabber("/dev/video0");
    CaptureStdout();
    EXPECT_EQ(grabber.getORVIKSerialNumber(), -1);
    EXPECT_EQ(GetCapturedStdout(),
              "failed Extension unit or control not found. (System code: 2) \n\r");
    fakecam::modify(0, [](Node& n) {
        n.xuUnit = 3;
        // The fake control is 32 bytes while the request is 64, so the driver answers ENOBUFS
        // (105).
        n.xuSize = 32;
    });
    CaptureStdout();
    EXPECT_EQ(grabber.getORVIKFirmwareVersion(), -1);
    EXPECT_EQ(GetCapturedStdout(),
              "failed Buffer size does not match control size. (System code: 105) \n\r");
}

TEST_F(Grabber, ReadsWithoutADescriptorFailWithBadDescriptor)
{
    CaptureStderr();
    // The open fails, so the static descriptor is -1; each read's ioctl then fails with EBADF (9)
    // and prints one line, and the constructor's stderr line is thrown away.
    LinuxStereoGrabber grabber("/dev/video0");  // nothing plugged
    GetCapturedStderr();
    CaptureStdout();
    EXPECT_EQ(grabber.getORVIKSerialNumber(), -1);
    EXPECT_EQ(grabber.getORVIKFirmwareVersion(), -1);
    EXPECT_EQ(GetCapturedStdout(),
              "failed Bad file descriptor. (System code: 9) \n\r"
              "failed Bad file descriptor. (System code: 9) \n\r");
}

TEST_F(Grabber, UnpluggedWhileOpenFailsWithNoDevice)
{
    fakecam::plug(0, orvikCamera());
    LinuxStereoGrabber grabber("/dev/video0");
    // Unplugging leaves the grabber's descriptor open but dead, so the query fails with ENODEV
    // (19).
    fakecam::unplug(0);
    CaptureStdout();
    EXPECT_EQ(grabber.getORVIKSerialNumber(), -1);
    EXPECT_EQ(GetCapturedStdout(), "failed No such device. (System code: 19) \n\r");
    // Plugged again, the old descriptor stays stale.
    fakecam::plug(0, orvikCamera());
    // The grabber never reopens after a failure, so even with the node back the read still returns
    // -1.
    CaptureStdout();
    EXPECT_EQ(grabber.getORVIKSerialNumber(), -1);
    GetCapturedStdout();
}

TEST_F(Grabber, DestructorClosesOnlyTheDescriptorItHolds)
{
    fakecam::plug(0, orvikCamera(111));
    fakecam::plug(1, orvikCamera(222));
    auto first = std::make_unique<LinuxStereoGrabber>("/dev/video0");
    const int firstFd = LinuxStereoGrabber::descriptor();
    // Against the rule of one grabber at a time, a second one takes the process-wide descriptor.
    auto second = std::make_unique<LinuxStereoGrabber>("/dev/video1");
    const int secondFd = LinuxStereoGrabber::descriptor();
    ASSERT_NE(firstFd, secondFd);
    // Destroying the first grabber closes only firstFd and leaves the static value pointing at
    // secondFd.
    first.reset();
    EXPECT_EQ(fakecam::openDescriptors(), std::vector<int>{secondFd});
    EXPECT_EQ(LinuxStereoGrabber::descriptor(), secondFd);
    EXPECT_EQ(second->getORVIKSerialNumber(), 222);
    // Destroying the second grabber closes secondFd and resets the static value to -1.
    second.reset();
    EXPECT_EQ(LinuxStereoGrabber::descriptor(), -1);
    expectEveryOpenClosed();
}

TEST_F(Grabber, GrabberWhoseOpenFailedClosesNothing)
{
    CaptureStderr();
    {
        LinuxStereoGrabber grabber("/dev/video0");
    }
    GetCapturedStderr();
    // A failed open leaves nothing to release, so the destructor issues no close at all.
    EXPECT_TRUE(callsOf("close").empty());
}

TEST_F(Grabber, PollCycleAsTheWindowRunsIt)
{
    // Discovery, a grabber, both reads, the grabber destroyed: nothing stays open; then a change
    // of answers between two ticks.
    fakecam::plug(4, orvikCamera(12345, 300));
    // Each tick runs discovery, builds a grabber from the index it found and reads both values;
    // the grabber is destroyed at the end of the iteration, which closes its descriptor before the
    // next tick.
    for (int tick = 0; tick < 3; ++tick) {
        if (tick == 2)
            fakecam::modify(4, [](Node& n) { n.serialAnswer = fakecam::serialAnswer(54321); });
        int index = -1;
        ASSERT_TRUE(findDevicePath_linux(index));
        LinuxStereoGrabber grabber("/dev/video" + std::to_string(index));
        EXPECT_EQ(grabber.getORVIKSerialNumber(), tick == 2 ? 54321 : 12345);
        EXPECT_EQ(grabber.getORVIKFirmwareVersion(), 300);
    }
    expectEveryOpenClosed();
}
