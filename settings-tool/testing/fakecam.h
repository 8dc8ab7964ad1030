// The fake ORVIK camera: a user-space UVC device at the system-call boundary, for tests only.
//
// open/openat/close/ioctl/stat/mmap (and the variants glibc 2.36 calls) on "/dev/video0" to
// "/dev/video9" are answered from the nodes plugged here; every other path and descriptor goes to
// the C library untouched. A test links orvik_fakecam and drives it with the functions below;
// end-to-end runs preload liborvik_fakecam_preload.so and describe the nodes in a scenario file
// (README.md). Nothing is plugged at start: every /dev/video node is then absent.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace fakecam {

constexpr int kNodes = 10;  // /dev/video0 to /dev/video9

// One entry of the format list (VIDIOC_ENUM_FMT).
struct Format {
    std::string description = "YUV 4:2:2 (YUYV)";
    uint32_t type = 1;                  // V4L2_BUF_TYPE_VIDEO_CAPTURE
    uint32_t pixelformat = 0x56595559;  // V4L2_PIX_FMT_YUYV
};

// One V4L2 control (VIDIOC_QUERYCTRL, G_CTRL, S_CTRL).
struct Control {
    uint32_t id = 0;
    uint32_t type = 1;  // V4L2_CTRL_TYPE_INTEGER
    uint32_t flags = 0;
    std::string name;
    int32_t value = 0;
};

// An injected failure of one operation: after `skip` successful calls the next `count` calls
// (all of them when count < 0) fail with `error`. Calls are counted per descriptor, except for
// "open" and "stat", which are counted per node since it was plugged.
struct Failure {
    int error = 0;
    int skip = 0;
    int count = -1;
};

using Bytes64 = std::array<uint8_t, 64>;

// One /dev/video node.
struct Node {
    std::string driver = "uvcvideo";
    std::string card = "ORVIK";
    std::string busInfo = "usb-0000:00:14.0-1";
    uint32_t capabilities = 0x84200001;  // VIDEO_CAPTURE | STREAMING | DEVICE_CAPS
    uint32_t deviceCaps = 0x04200001;    // VIDEO_CAPTURE | STREAMING
    bool characterDevice = true;         // stat reports a character device, else a regular file
    std::vector<Format> formats{Format{}};
    std::vector<Control> controls;
    // Extension unit: the unit, selector and size it accepts; the answers of GET_CUR after the
    // serial-number request (09 83 00 80 01 40) and after the firmware request (10 02). After any
    // other request GET_CUR answers zeros.
    int xuUnit = 3;
    int xuSelector = 2;
    int xuSize = 64;
    Bytes64 serialAnswer{};
    Bytes64 firmwareAnswer{};
    // Streaming: the frame size S_FMT settles on, the most buffers REQBUFS grants, the frame rate,
    // and the length QUERYBUF reports for each buffer (0: the frame's size). A buffer shorter than
    // the frame still receives the whole frame in the memory behind it, so a reader that copies
    // past the buffer's length sees frame bytes there.
    uint32_t width = 2560;
    uint32_t height = 720;
    uint32_t maxBuffers = 4;
    uint32_t fps = 30;
    uint32_t bufferLength = 0;
    // Injected failures by operation: open, stat, mmap, set_cur, get_cur, and the ioctls by their
    // V4L2 names in lower case without VIDIOC_ (querycap, enum_fmt, s_fmt, g_fmt, reqbufs,
    // querybuf, qbuf, dqbuf, streamon, streamoff, cropcap, g_parm, s_parm, queryctrl, g_ctrl,
    // s_ctrl, xu for every extension-unit query).
    std::map<std::string, Failure> failures;
};

// The answer bytes of a serial number: `serial` (decimal, at most 8 digits) coded one digit per
// nibble into bytes 9, 8, 15, 14, as the camera sends it. rawSerialAnswer places a raw 32-bit
// value the same way.
Bytes64 serialAnswer(uint32_t serial);
Bytes64 rawSerialAnswer(uint32_t raw);
// The answer bytes of a firmware version: little-endian at bytes 0 to 3.
Bytes64 firmwareAnswer(int32_t version);

// An ORVIK camera as discovery expects it, answering `serial` and `firmware`.
Node orvikCamera(uint32_t serial = 12345, int32_t firmware = 300);

// The byte at offset `i` of frame number `sequence` (the first frame is 1) of every buffer that
// DQBUF hands out.
inline uint8_t framePattern(uint32_t sequence, size_t i)
{
    return uint8_t((i + sequence * 7) % 251);
}

// One logged call on a fake node. For extension-unit queries the bytes are those sent (SET_CUR)
// or answered (GET_CUR).
struct Call {
    std::string op;    // "open", "close", "stat", "ioctl", "mmap", "munmap"
    int node = -1;     // n of /dev/video<n>
    int fd = -1;       // the descriptor (open: the one returned)
    std::string name;  // ioctl: VIDIOC_QUERYCAP, ..., UVCIOC_CTRL_QUERY; open: the path
    uint32_t request = 0;
    int flags = 0;                   // open flags
    uint32_t index = 0;              // ENUM_FMT, QUERYBUF, QBUF, DQBUF: the index
    uint32_t width = 0, height = 0;  // S_FMT: the frame size asked for
    int result = 0;
    int error = 0;  // errno when result is -1
    int xuUnit = -1, xuSelector = -1, xuQuery = -1, xuSize = -1;
    std::vector<uint8_t> data;
    std::string text() const;  // one line, as the preload library writes its log
};

// Forgets every node, descriptor record and logged call.
void reset();
// Plugs `node` as /dev/video<index> (replacing what was there); unplug removes it. Descriptors
// opened on a node that was unplugged or replaced answer ENODEV until they are closed.
void plug(int index, const Node& node);
void unplug(int index);
bool isPlugged(int index);
// Changes a plugged node in place (answers, failures, formats) between two ticks of a test;
// open descriptors see the change.
void modify(int index, const std::function<void(Node&)>& change);

std::vector<Call> calls();
void clearCalls();
// The fake descriptors that are open now.
std::vector<int> openDescriptors();

// Scenario text (README.md): replaces every node with those the text describes. False with a
// message naming the line when the text is malformed; nothing changes then.
bool loadScenario(const std::string& text, std::string* error);
bool loadScenarioFile(const std::string& path, std::string* error);

// Preload mode: the scenario file is read again whenever it changes (checked on every call on a
// /dev/video path), and every call is appended as one line to the log file when one is named.
void watchScenarioFile(const std::string& path);
void setLogFile(const std::string& path);

}  // namespace fakecam
