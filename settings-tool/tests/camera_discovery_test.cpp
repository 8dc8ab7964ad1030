// Discovery of the camera among /dev/video0 to /dev/video9.
#include <fcntl.h>

#include "camera_test_support.h"
#include "linuxStereoGrabber.h"

using fakecam::Format;
using fakecam::Node;
using fakecam::orvikCamera;

namespace {

// Fixture alias so these tests share FakeCameraTest's fake nodes and its recorded-call helpers
// such as callsOf and expectEveryOpenClosed.
class Discovery : public FakeCameraTest {};

// Runs one discovery pass and folds its two outputs into one number: the matching node's index, or
// -1 whenever findDevicePath_linux returns false.
int discover()
{
    int index = -7;
    return findDevicePath_linux(index) ? index : -1;
}

}  // namespace

TEST_F(Discovery, NoCameraProbesAllTenNodesAndLeavesTheIndex)
{
    // -7 lies outside 0 to 9, so finding it unchanged after a failed search shows that a failed
    // search does not write the index.
    int index = -7;
    EXPECT_FALSE(findDevicePath_linux(index));
    EXPECT_EQ(index, -7);
    // With nothing plugged, every probe is a read-only open of /dev/videoN in ascending order, and
    // each one fails with ENOENT.
    const auto opens = callsOf("open");
    ASSERT_EQ(opens.size(), 10u);
    for (int n = 0; n < 10; ++n) {
        EXPECT_EQ(opens[n].name, "/dev/video" + std::to_string(n));
        EXPECT_EQ(opens[n].flags & O_ACCMODE, O_RDONLY);
        EXPECT_EQ(opens[n].error, ENOENT);
    }
}

TEST_F(Discovery, CameraOnVideo9Only)
{
    fakecam::plug(9, orvikCamera());
    EXPECT_EQ(discover(), 9);
    expectEveryOpenClosed();
    // Two capability queries, then the format list up to its end.
    const auto ioctls = callsOf("ioctl");
    // For the match, VIDIOC_ENUM_FMT succeeds at index 0, and index 1 answers EINVAL, which the
    // search takes as the end of the list.
    ASSERT_EQ(ioctls.size(), 4u);
    EXPECT_EQ(ioctls[0].name, "VIDIOC_QUERYCAP");
    EXPECT_EQ(ioctls[0].request, uint32_t(VIDIOC_QUERYCAP));
    EXPECT_EQ(ioctls[1].name, "VIDIOC_QUERYCAP");
    EXPECT_EQ(ioctls[2].name, "VIDIOC_ENUM_FMT");
    EXPECT_EQ(ioctls[2].index, 0u);
    EXPECT_EQ(ioctls[3].index, 1u);
    EXPECT_EQ(ioctls[3].error, EINVAL);
}

TEST_F(Discovery, TwoMatchesTheLowerNumberWins)
{
    // The two nodes carry different serials; the search stops at the first match, so node 5 is
    // never opened.
    fakecam::plug(5, orvikCamera(11111));
    fakecam::plug(2, orvikCamera(22222));
    EXPECT_EQ(discover(), 2);
    // Nothing above the match is probed.
    for (const auto& c : callsOf("open")) EXPECT_LE(c.node, 2);
    expectEveryOpenClosed();
}

TEST_F(Discovery, IdentityTable)
{
    const struct {
        const char* driver;
        const char* card;
        bool found;
    } cases[] = {
        {"uvcvideo", "ORVIK", true},
        {"uvcvideo", "ORVIK2", false},
        {"uvcvideo", "orvik", false},
        {"uvcvideo", "ORVI", false},
        {"uvcvideo", "", false},
        {"gspca", "ORVIK", false},
        {"uvcvideo ", "ORVIK", false},
        {"UVCVIDEO", "ORVIK", false},
        {"uvcvideo", "ORVIK Stereo", false},
    };
    // Only the exact pair "uvcvideo" and "ORVIK" is accepted; a different case, a trailing space,
    // a prefix or a longer card name each reject the node.
    for (const auto& c : cases) {
        // reset clears the nodes and the recorded calls, so each case starts with only node 4
        // plugged.
        fakecam::reset();
        Node node = orvikCamera();
        node.driver = c.driver;
        node.card = c.card;
        fakecam::plug(4, node);
        EXPECT_EQ(discover(), c.found ? 4 : -1) << c.driver << " / " << c.card;
        expectEveryOpenClosed();
    }
}

TEST_F(Discovery, FormatListTable)
{
    // A node passes when every enumerated entry equals the default Format, type included; an empty
    // list passes because nothing in it disqualifies the node.
    const Format yuyv;
    const Format mjpeg{"Motion-JPEG", 1, 0x47504a4d};
    const Format yuyvOtherType{"YUV 4:2:2 (YUYV)", 2, 0x56595559};
    const struct {
        const char* what;
        std::vector<Format> formats;
        bool found;
    } cases[] = {
        {"one YUYV", {yuyv}, true},
        {"two YUYV", {yuyv, yuyv}, true},
        {"a second format other than YUYV", {yuyv, mjpeg}, false},
        {"only MJPEG", {mjpeg}, false},
        {"YUYV reported with type 2", {yuyv, yuyvOtherType}, false},
        {"no format at all", {}, true},
    };
    for (const auto& c : cases) {
        fakecam::reset();
        Node node = orvikCamera();
        node.formats = c.formats;
        fakecam::plug(1, node);
        EXPECT_EQ(discover(), c.found ? 1 : -1) << c.what;
        expectEveryOpenClosed();
    }
}

// Without the capture bit in capabilities, the format list is never enumerated, so even an
// MJPEG-only node is accepted on its driver and card.
TEST_F(Discovery, NodeWithoutTheCaptureBitIsJudgedOnDriverAndCardAlone)
{
    Node node = orvikCamera();
    node.capabilities = 0x04000000;  // streaming only
    node.formats = {Format{"Motion-JPEG", 1, 0x47504a4d}};
    fakecam::plug(3, node);
    EXPECT_EQ(discover(), 3);
    EXPECT_TRUE(callsOf("ioctl", "VIDIOC_ENUM_FMT").empty());
    // The capture bit is read from capabilities, not from device_caps.
    fakecam::reset();
    // Now capabilities carries the capture bit while deviceCaps is zero, so the MJPEG entry is
    // enumerated and rejects the node.
    node.capabilities = 0x84200001;
    node.deviceCaps = 0;
    fakecam::plug(3, node);
    EXPECT_EQ(discover(), -1);
}

TEST_F(Discovery, NodesThatFailAreSkipped)
{
    const struct {
        const char* what;
        const char* op;
        int error;
        int skip;
    } cases[] = {
        {"open refused", "open", EACCES, 0},
        {"open busy", "open", EBUSY, 0},
        {"first capability query fails", "querycap", ENOTTY, 0},
        {"second capability query fails", "querycap", EIO, 1},
    };
    for (const auto& c : cases) {
        fakecam::reset();
        Node broken = orvikCamera();
        // The second value is how many matching calls succeed before the failure starts; with 1,
        // the first capability query passes and the second fails.
        broken.failures[c.op] = {c.error, c.skip, -1};
        fakecam::plug(0, broken);
        // Only the broken node 0 is plugged here, so this pass finds nothing; node 6 is then
        // plugged, and the next pass must get past node 0 to reach it.
        EXPECT_EQ(discover(), -1) << c.what;
        fakecam::plug(6, orvikCamera());
        EXPECT_EQ(discover(), 6) << c.what;
        expectEveryOpenClosed();
    }
}

TEST_F(Discovery, FormatEnumerationFailureEndsTheList)
{
    Node node = orvikCamera();
    node.formats = {Format{}, Format{"Motion-JPEG", 1, 0x47504a4d}};
    // One enum_fmt call is let through and the second fails with EIO; discovery treats that as the
    // end of the list, so only the first entry is judged.
    node.failures["enum_fmt"] = {EIO, 1, -1};  // the list "ends" before the MJPEG entry
    fakecam::plug(0, node);
    EXPECT_EQ(discover(), 0);
}

TEST_F(Discovery, NoDescriptorLeftOpenOverManyTicks)
{
    fakecam::plug(7, orvikCamera());
    Node wrong = orvikCamera();
    wrong.card = "Webcam";
    fakecam::plug(2, wrong);
    // Each tick opens node 2 (wrong card) and node 7, giving 50 × 2 = 100 closes; opens of the
    // empty nodes fail and need no close.
    for (int tick = 0; tick < 50; ++tick) ASSERT_EQ(discover(), 7);
    EXPECT_TRUE(fakecam::openDescriptors().empty());
    expectEveryOpenClosed();
    EXPECT_EQ(callsOf("close").size(), 100u);
}

TEST_F(Discovery, PlugAndUnplugBetweenTicks)
{
    EXPECT_EQ(discover(), -1);
    fakecam::plug(8, orvikCamera());
    EXPECT_EQ(discover(), 8);
    // Unplug, plug and modify take effect on the very next pass, because discovery keeps no state
    // between calls.
    fakecam::unplug(8);
    EXPECT_EQ(discover(), -1);
    fakecam::plug(1, orvikCamera());
    EXPECT_EQ(discover(), 1);
    // Changing only the card name is enough to stop node 1 from matching.
    fakecam::modify(1, [](Node& n) { n.card = "Other"; });
    EXPECT_EQ(discover(), -1);
}
