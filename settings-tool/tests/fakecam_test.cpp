// The fake camera itself: scenario text, pass-through of everything else, the log.
#include <fcntl.h>
#include <linux/videodev2.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "camera_test_support.h"
#include "linuxStereoGrabber.h"

namespace {

// The fixture comes from FakeCameraTest; the tests drive the fake through the fakecam functions
// and read its call log.
class FakeCamera : public FakeCameraTest {};

}  // namespace

TEST_F(FakeCamera, OtherPathsAndDescriptorsPassThrough)
{
    char name[] = "/tmp/fakecam-passXXXXXX";
    // A real temporary file checks that writing, stat, open and ioctl on an ordinary path reach
    // the kernel untouched.
    const int fd = mkstemp(name);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "abc", 3), 3);
    struct stat st;
    EXPECT_EQ(stat(name, &st), 0);
    EXPECT_EQ(st.st_size, 3);
    EXPECT_EQ(close(fd), 0);
    const int again = open(name, O_RDONLY);
    ASSERT_GE(again, 0);
    v4l2_capability cap;
    EXPECT_EQ(ioctl(again, VIDIOC_QUERYCAP, &cap), -1);  // a regular file: ENOTTY from the kernel
    EXPECT_EQ(errno, ENOTTY);
    EXPECT_EQ(close(again), 0);
    unlink(name);
    // Only one digit after /dev/video names a fake node.
    EXPECT_EQ(open("/dev/video10", O_RDONLY), -1);
    EXPECT_EQ(open("/dev/video", O_RDONLY), -1);
    // No call was logged: neither the temporary file nor the refused video paths reached the
    // fake's log.
    EXPECT_TRUE(fakecam::calls().empty());
}

TEST_F(FakeCamera, StatOfANode)
{
    // A plugged node stats as a character device whose minor number is its node number; lstat
    // answers the same, and an unplugged node gives ENOENT.
    fakecam::plug(6, fakecam::orvikCamera());
    struct stat st;
    ASSERT_EQ(stat("/dev/video6", &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    EXPECT_EQ(major(st.st_rdev), 81u);
    EXPECT_EQ(minor(st.st_rdev), 6u);
    ASSERT_EQ(lstat("/dev/video6", &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    EXPECT_EQ(stat("/dev/video5", &st), -1);
    EXPECT_EQ(errno, ENOENT);
}

TEST_F(FakeCamera, SignExtendedRequestIsTheSameRequest)
{
    fakecam::plug(0, fakecam::orvikCamera());
    const int fd = open("/dev/video0", O_RDONLY);
    ASSERT_GE(fd, 0);
    v4l2_capability cap;
    // VIDIOC_QUERYCAP has its top bit set, so as an int it is negative; widened through long, the
    // request gets its upper bits set, and the fake must still recognise it.
    const int asInt = int(VIDIOC_QUERYCAP);
    EXPECT_EQ(ioctl(fd, (unsigned long)(long)asInt, &cap), 0);
    EXPECT_STREQ(reinterpret_cast<const char*>(cap.card), "ORVIK");
    EXPECT_EQ(close(fd), 0);
}

TEST_F(FakeCamera, ScenarioText)
{
    const char* text =
        "# two nodes\n"
        "[video2]\n"
        "card = Webcam\n"
        "\n"
        "[video7]   # the camera\n"
        "serial = 4242\n"
        "firmware = 301\n"
        "format = 1 YUYV YUV 4:2:2 (YUYV)\n"
        "format = 1 MJPG Motion-JPEG\n"
        "fail = set_cur 105 skip 2 count 1\n"
        "frame = 640x480\n";
    std::string error;
    // Comments, blank lines and a comment after a section header are accepted.
    ASSERT_TRUE(fakecam::loadScenario(text, &error)) << error;
    EXPECT_TRUE(fakecam::isPlugged(2));
    EXPECT_TRUE(fakecam::isPlugged(7));
    EXPECT_FALSE(fakecam::isPlugged(0));
    int index = -1;
    // Node 2 is not a matching camera and node 7 lists MJPEG among its formats, so the search
    // finds neither.
    EXPECT_FALSE(findDevicePath_linux(index));  // 2 is no ORVIK, 7 lists MJPEG

    // Loading a new scenario replaces the whole set, so node 2 disappears. With skip 1 count 1,
    // the first SET_CUR passes and only the second fails.
    ASSERT_TRUE(fakecam::loadScenario(
        "[video7]\nserial = 4242\nfirmware = 301\nfail = set_cur 105 skip 1 count 1\n", &error))
        << error;
    EXPECT_FALSE(fakecam::isPlugged(2));
    ASSERT_TRUE(findDevicePath_linux(index));
    EXPECT_EQ(index, 7);
    LinuxStereoGrabber grabber("/dev/video7");
    // The serial read makes the first SET_CUR, so the firmware read below gets the failing one.
    EXPECT_EQ(grabber.getORVIKSerialNumber(), 4242);
    // Stdout is captured to swallow what the grabber prints on the failed read.
    testing::internal::CaptureStdout();
    EXPECT_EQ(grabber.getORVIKFirmwareVersion(), -1);  // the second SET_CUR fails, once
    testing::internal::GetCapturedStdout();
    // count 1 has run out, so the next firmware read succeeds.
    EXPECT_EQ(grabber.getORVIKFirmwareVersion(), 301);
}

TEST_F(FakeCamera, ScenarioAnswerBytes)
{
    std::string error;
    ASSERT_TRUE(
        fakecam::loadScenario("[video0]\nserial_answer = 8:01 9:00 14:b3 15:a2\n"
                              "firmware_answer = 0:2c 1:01\n",
                              &error))
        << error;
    LinuxStereoGrabber grabber("/dev/video0");
    EXPECT_EQ(grabber.getORVIKSerialNumber(), 1);
    EXPECT_EQ(grabber.getORVIKFirmwareVersion(), 300);
}

TEST_F(FakeCamera, MalformedScenarioChangesNothing)
{
    fakecam::plug(3, fakecam::orvikCamera());
    const struct {
        const char* text;
        const char* message;
    } cases[] = {
        {"[video10]\n", "line 1: a section is [video0] to [video9]"},
        {"card = ORVIK\n", "line 1: a key before the first [videoN] section"},
        {"[video1]\ncolour = red\n", "line 2: unknown key 'colour'"},
        {"[video1]\nserial = 123456789\n",
         "line 2: a serial number of at most 8 decimal digits is expected"},
        {"[video1]\n[video1]\n", "line 2: video1 appears twice"},
        {"[video1]\nfail = set_cur\n",
         "line 2: 'fail = OPERATION ERRNO [skip N] [count N]' is expected"},
        {"[video1]\njunk\n", "line 2: 'key = value' is expected"},
    };
    // Each malformed text is refused with a line-numbered message.
    for (const auto& c : cases) {
        std::string error;
        EXPECT_FALSE(fakecam::loadScenario(c.text, &error)) << c.text;
        EXPECT_EQ(error, c.message);
    }
    // Node 3, plugged before the malformed loads, is still there and node 1 was never added, so a
    // refused load changes nothing.
    EXPECT_TRUE(fakecam::isPlugged(3));
    EXPECT_FALSE(fakecam::isPlugged(1));
}

TEST_F(FakeCamera, LogLines)
{
    fakecam::plug(0, fakecam::orvikCamera());
    {
        // The grabber's scope closes its descriptor when it ends, which produces the fifth log
        // entry.
        LinuxStereoGrabber grabber("/dev/video0");
        grabber.getORVIKSerialNumber();
    }
    const auto log = fakecam::calls();
    ASSERT_EQ(log.size(), 5u);  // stat, open, SET_CUR, GET_CUR, close
    EXPECT_EQ(log[0].text(), "stat node=0 fd=-1 path=/dev/video0 result=0 errno=0");
    // The descriptor number varies from run to run, so it is taken from the open entry.
    const int fd = log[1].fd;
    EXPECT_EQ(log[1].text(), "open node=0 fd=" + std::to_string(fd) +
                                 " path=/dev/video0 flags=0x802 result=" + std::to_string(fd) +
                                 " errno=0");
    EXPECT_EQ(
        log[2].text().substr(0, log[2].text().find(" data=")),
        "ioctl node=0 fd=" + std::to_string(fd) +
            " request=UVCIOC_CTRL_QUERY code=0xc0107521 unit=3 selector=2 query=SET_CUR size=64");
    EXPECT_NE(log[2].text().find(" data=09830080014000"), std::string::npos);
    EXPECT_EQ(log[4].text(), "close node=0 fd=" + std::to_string(fd) + " result=0 errno=0");
}
