// Camera access through V4L2 and the UVC extension unit.
#include "linuxStereoGrabber.h"

#include <fcntl.h>
#include <linux/usb/video.h>
#include <linux/uvcvideo.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDebug>
#include <QMutex>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

// Process-wide camera state, shared by every grabber.
int fd = -1;
// Set by the capture thread after read_frame copies a frame into buffers_tmp, and cleared by
// getFrames once the frame is taken; while it is set, the thread captures nothing more.
std::atomic<bool> sync_bool{false};  // a frame waits in buffers_tmp
std::atomic<bool> exit_flag{false};  // the capture loop must stop
// Requested frame size for the next init_grabber, set by setORVIKMode; after VIDIOC_S_FMT it holds
// the size the driver actually chose. A product of 0 leaves the choice to the driver.
int width_glob = 0;
int heigth_glob = 0;
struct Buffer {
    void* start;
    size_t length;
};
// The driver's memory-mapped capture buffers; n_buffers counts only the entries that were mapped.
std::vector<Buffer> buffers;
unsigned int n_buffers = 0;
// One frame of frameBytes, sized by init_grabber; read_frame fills it and getFrames copies it out.
std::vector<unsigned char> buffers_tmp;
unsigned int cindex = 0;
QMutex locker;

// What discovery expects of the camera.
struct OrvikInfo {
    const char* driver;
    const char* card;
    const char* unused;
    const char* format;
    uint32_t buf_type;
};
// The third field is never compared; discovery checks the driver, the card and every capture
// format.
const OrvikInfo orvik_info = {"uvcvideo", "ORVIK", "", "YUV 4:2:2 (YUYV)",
                              V4L2_BUF_TYPE_VIDEO_CAPTURE};

// A kernel text field equals `text` when it holds exactly that text before its NUL; a field that
// fills its array without a NUL matches nothing.
template <size_t N>
bool fieldEquals(const __u8 (&field)[N], const char* text)
{
    const size_t length = std::strlen(text);
    return length < N && std::memcmp(field, text, length) == 0 && field[length] == 0;
}

// Enumeration stops here even if a driver keeps answering.
constexpr unsigned kMaxFormats = 256;

// True when the driver and card names match and every enumerated capture format has the expected
// description; a node without capture capability, or one with no formats at all, is judged on the
// names alone.
bool isOrvikNode(int node)
{
    v4l2_capability scratch;
    std::memset(&scratch, 0, sizeof scratch);
    if (ioctl(node, VIDIOC_QUERYCAP, &scratch) != 0) return false;
    // A node whose second capability query fails is skipped like one that fails the first.
    v4l2_capability cap;
    std::memset(&cap, 0, sizeof cap);
    if (ioctl(node, VIDIOC_QUERYCAP, &cap) != 0) return false;
    bool match =
        fieldEquals(cap.driver, orvik_info.driver) && fieldEquals(cap.card, orvik_info.card);
    if (cap.capabilities & V4L2_CAP_VIDEO_CAPTURE) {
        // Enumeration ends at the first index the driver refuses, which is how V4L2 marks the end
        // of the list.
        for (unsigned i = 0; i < kMaxFormats; ++i) {
            v4l2_fmtdesc format;
            std::memset(&format, 0, sizeof format);
            format.index = i;
            format.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            if (ioctl(node, VIDIOC_ENUM_FMT, &format) != 0) break;
            // A single mismatching format clears match for good; the loop goes on, but nothing
            // sets match back to true.
            if (!fieldEquals(format.description, orvik_info.format) ||
                format.type != orvik_info.buf_type)
                match = false;
        }
    }
    return match;
}

// The request of an extension-unit read: unit 3, selector 2, 64 bytes.
constexpr __u8 kUnit = 3;
constexpr __u8 kSelector = 2;
constexpr __u16 kRequestSize = 64;

// The failure line of an extension-unit request, with the errno kept right after the ioctl.
void reportFailure(int error)
{
    const char* text;
    switch (error) {
        case ENOENT:
            text = "Extension unit or control not found";
            break;
        case EINVAL:
            text = "Invalid request code";
            break;
        case EBADRQC:
            text = "Request not supported by control";
            break;
        case ENOBUFS:
            text = "Buffer size does not match control size";
            break;
        default:
            text = std::strerror(error);
            break;
    }
    std::printf("failed %s. (System code: %d) \n\r", text, error);
    std::fflush(stdout);
}

// One SET_CUR of `request` then one GET_CUR into `answer` (which may be the same buffer). False
// after the failure line; no GET_CUR follows a failed SET_CUR.
bool extensionUnitRead(__u8* request, __u8* answer)
{
    // Both stages use the same unit, selector and 64-byte size. `answer` may alias `request`
    // because the request bytes are sent before GET_CUR overwrites the buffer.
    uvc_xu_control_query query;
    std::memset(&query, 0, sizeof query);
    query.unit = kUnit;
    query.selector = kSelector;
    query.size = kRequestSize;
    query.query = UVC_SET_CUR;
    query.data = request;
    if (ioctl(fd, UVCIOC_CTRL_QUERY, &query) != 0) {
        reportFailure(errno);
        return false;
    }
    query.query = UVC_GET_CUR;
    query.data = answer;
    if (ioctl(fd, UVCIOC_CTRL_QUERY, &query) != 0) {
        reportFailure(errno);
        return false;
    }
    return true;
}

// Undoes what init_grabber mapped.
void releaseBuffers()
{
    // Only the n_buffers mapped entries are unmapped, so this also unwinds a mapping loop that
    // stopped partway.
    for (unsigned i = 0; i < n_buffers; ++i) munmap(buffers[i].start, buffers[i].length);
    buffers.clear();
    n_buffers = 0;
}

// A memory-mapped capture buffer record for `index`.
v4l2_buffer mmapBuffer(unsigned index)
{
    v4l2_buffer buf;
    std::memset(&buf, 0, sizeof buf);
    buf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    buf.memory = V4L2_MEMORY_MMAP;
    buf.index = index;
    return buf;
}

void printErrno(const char* what, int error)
{
    std::fprintf(stderr, "%s error %d, %s\n", what, error, std::strerror(error));
}

}  // namespace

// Each node is opened read-only just for the queries; the lowest matching n wins.
bool findDevicePath_linux(int& index)
{
    for (int n = 0; n <= 9; ++n) {
        const std::string path = "/dev/video" + std::to_string(n);
        const int node = open(path.c_str(), O_RDONLY);
        if (node < 0) continue;
        const bool match = isOrvikNode(node);
        close(node);
        if (match) {
            index = n;
            return true;
        }
    }
    return false;
}

LinuxStereoGrabber::LinuxStereoGrabber(std::string path) : isInit(false)
{
    // A stat or device-type failure in SimpleOpen returns before it assigns fd, so this reset is
    // what makes descriptor() report -1 then.
    fd = -1;
    SimpleOpen(path);
    sync_bool = false;
    // Cleared so that a capture loop started for this grabber runs even after an earlier grabber
    // asked for exit.
    exit_flag = false;
}

LinuxStereoGrabber::~LinuxStereoGrabber()
{
    exit_flag = true;
    sync_bool = false;
    usleep(100);
    if (isInit) {
        v4l2_buf_type type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        // Streaming is stopped before the buffers are unmapped.
        xioctl(heldFd, VIDIOC_STREAMOFF, &type);
        releaseBuffers();
    }
    // Only the descriptor this grabber opened is closed; the process-wide one is cleared when it
    // is that descriptor.
    if (heldFd >= 0) {
        close(heldFd);
        if (fd == heldFd) fd = -1;
    }
}

int LinuxStereoGrabber::SimpleOpen(std::string path)
{
    // Opening again releases what this grabber opened before.
    if (heldFd >= 0) {
        close(heldFd);
        if (fd == heldFd) fd = -1;
        heldFd = -1;
    }
    struct stat st;
    // SimpleOpen returns 0 on failure, which callers can test.
    if (stat(path.c_str(), &st) == -1) {
        const int error = errno;
        std::fprintf(stderr, "Cannot identify '%s': %d, %s\n", path.c_str(), error,
                     std::strerror(error));
        return 0;
    }
    if (!S_ISCHR(st.st_mode)) {
        std::fprintf(stderr, "%s is no device\n", path.c_str());
        return 0;
    }
    // O_NONBLOCK makes VIDIOC_DQBUF return at once when no frame is ready; the capture loop waits
    // in select instead.
    fd = open(path.c_str(), O_RDWR | O_NONBLOCK, 0);
    if (fd == -1) {
        const int error = errno;
        std::fprintf(stderr, "Cannot open '%s': %d, %s\n", path.c_str(), error,
                     std::strerror(error));
        return 0;
    }
    heldFd = fd;
    return 1;
}

int LinuxStereoGrabber::getORVIKSerialNumber()
{
    __u8 request[kRequestSize] = {0x09, 0x83, 0x00, 0x80, 0x01, 0x40};
    __u8 a[kRequestSize] = {};
    if (!extensionUnitRead(request, a)) return -1;
    // The raw value is a decimal number coded one digit per hexadecimal nibble; its hexadecimal
    // text is read back as decimal up to the first letter. Unsigned 32-bit all the way.
    const uint32_t raw =
        uint32_t(a[9]) << 24 | uint32_t(a[8]) << 16 | uint32_t(a[15]) << 8 | uint32_t(a[14]);
    // Eight hex digits and the NUL fit any 32-bit value.
    char hex[9];
    std::snprintf(hex, sizeof hex, "%x", raw);
    int serial = 0;
    for (const char* c = hex; *c >= '0' && *c <= '9'; ++c)
        serial = serial * 10 + (*c - '0');  // at most 8 digits: no overflow
    return serial;
}

int LinuxStereoGrabber::getORVIKFirmwareVersion()
{
    __u8 buffer[kRequestSize] = {0x10, 0x02};
    if (!extensionUnitRead(buffer, buffer)) return -1;
    // Little-endian assembly: bytes 05 01 00 00 give 0x105 = 261.
    const uint32_t word = uint32_t(buffer[0]) | uint32_t(buffer[1]) << 8 |
                          uint32_t(buffer[2]) << 16 | uint32_t(buffer[3]) << 24;
    int32_t version;
    // The bits are copied unchanged, so words from 0x80000000 upward come out negative.
    std::memcpy(&version, &word, sizeof version);
    return version;
}

int LinuxStereoGrabber::init_grabber(std::string path)
{
    // A second call keeps the running stream and does not reopen the device.
    if (isInit) return 1;
    if (!SimpleOpen(path)) return 0;

    // The capability and cropping queries are informative: their failure is no reason to stop.
    v4l2_capability cap;
    std::memset(&cap, 0, sizeof cap);
    xioctl(fd, VIDIOC_QUERYCAP, &cap);
    v4l2_cropcap cropcap;
    std::memset(&cropcap, 0, sizeof cropcap);
    cropcap.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    xioctl(fd, VIDIOC_CROPCAP, &cropcap);

    v4l2_format fmt;
    std::memset(&fmt, 0, sizeof fmt);
    fmt.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    // With no size set, width and height stay 0 and VIDIOC_S_FMT adjusts them to a size the driver
    // supports.
    if (width_glob * heigth_glob != 0) {
        fmt.fmt.pix.width = width_glob;
        fmt.fmt.pix.height = heigth_glob;
    }
    if (xioctl(fd, VIDIOC_S_FMT, &fmt) == -1) {
        printErrno("VIDIOC_S_FMT", errno);
        return 0;
    }
    // Frame sizes beyond any sensor are refused rather than allocated.
    constexpr __u32 kMaxSide = 16384;
    if (fmt.fmt.pix.width == 0 || fmt.fmt.pix.height == 0 || fmt.fmt.pix.width > kMaxSide ||
        fmt.fmt.pix.height > kMaxSide) {
        std::fprintf(stderr, "VIDIOC_S_FMT gave an unusable size %ux%u\n", fmt.fmt.pix.width,
                     fmt.fmt.pix.height);
        return 0;
    }
    // The driver's chosen size replaces the request, so getImageSize reports what is actually
    // streamed.
    width_glob = int(fmt.fmt.pix.width);
    heigth_glob = int(fmt.fmt.pix.height);
    // YUYV takes 2 bytes per pixel: 2560 x 720 gives 3,686,400 bytes.
    const size_t frameBytes = size_t(width_glob) * size_t(heigth_glob) * 2;
    buffers_tmp.assign(frameBytes, 0);

    v4l2_requestbuffers req;
    std::memset(&req, 0, sizeof req);
    // The driver may grant a different count; the loops below use the count it returns in
    // req.count.
    req.count = 4;
    req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    req.memory = V4L2_MEMORY_MMAP;
    if (xioctl(fd, VIDIOC_REQBUFS, &req) == -1) {
        printErrno("VIDIOC_REQBUFS", errno);
        return 0;
    }
    if (req.count == 0) {
        std::fprintf(stderr, "Insufficient buffer memory on %s\n", path.c_str());
        return 0;
    }
    buffers.clear();
    n_buffers = 0;
    for (unsigned i = 0; i < req.count; ++i) {
        v4l2_buffer buf = mmapBuffer(i);
        if (xioctl(fd, VIDIOC_QUERYBUF, &buf) == -1) {
            printErrno("VIDIOC_QUERYBUF", errno);
            releaseBuffers();
            return 0;
        }
        void* start =
            mmap(nullptr, buf.length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, buf.m.offset);
        if (start == MAP_FAILED) {
            printErrno("mmap", errno);
            releaseBuffers();
            return 0;
        }
        buffers.push_back({start, buf.length});
        // Updated after each push so that releaseBuffers, on a later failure, unmaps exactly what
        // was mapped.
        n_buffers = unsigned(buffers.size());
    }
    // Every buffer is queued before VIDIOC_STREAMON so the driver has somewhere to put frames from
    // the start.
    for (unsigned i = 0; i < n_buffers; ++i) {
        v4l2_buffer buf = mmapBuffer(i);
        if (xioctl(fd, VIDIOC_QBUF, &buf) == -1) {
            printErrno("VIDIOC_QBUF", errno);
            releaseBuffers();
            return 0;
        }
    }
    v4l2_buf_type type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (xioctl(fd, VIDIOC_STREAMON, &type) == -1) {
        printErrno("VIDIOC_STREAMON", errno);
        releaseBuffers();
        return 0;
    }
    // Sized like buffers_tmp, so getFrames copies a whole frame.
    imageBuffer.assign(frameBytes, 0);
    sync_bool = false;
    isInit = true;
    return 1;
}

void* LinuxStereoGrabber::grabThreadFunc(void*)
{
    while (!exit_flag) {
        if (sync_bool) {
            // A frame is still waiting for getFrames; the loop polls instead of overwriting it.
            usleep(10);
            continue;
        }
        fd_set fds;
        FD_ZERO(&fds);
        // FD_SET is defined only below FD_SETSIZE; a closed descriptor (-1) also ends the loop.
        if (fd < 0 || fd >= FD_SETSIZE) break;
        FD_SET(fd, &fds);
        // The two-second timeout makes the loop recheck exit_flag even when no frame arrives.
        timeval tv = {2, 0};
        const int r = select(fd + 1, &fds, nullptr, nullptr, &tv);
        // A timeout, a select error or a failed read simply leads to another pass.
        if (r > 0 && read_frame()) sync_bool = true;
    }
    return nullptr;
}

unsigned char* LinuxStereoGrabber::getFrames()
{
    // The copy is bounded by both buffers. Clearing sync_bool lets the thread capture the next
    // frame into buffers_tmp, while the returned pointer keeps this copy until the next successful
    // call.
    if (!isInit || !sync_bool) return nullptr;
    std::copy(buffers_tmp.begin(),
              buffers_tmp.begin() + std::min(buffers_tmp.size(), imageBuffer.size()),
              imageBuffer.begin());
    sync_bool = false;
    return imageBuffer.data();
}

void LinuxStereoGrabber::getImageSize(int& width, int& height)
{
    // The frame holds both sensors side by side: a 2560-wide frame gives 1280.
    width = width_glob / 2;
    height = heigth_glob;
}

void LinuxStereoGrabber::updateCameraSettings(int id, int value)
{
    // The unsigned cast turns negatives into huge values, so they are ignored too: -1 becomes
    // 4294967295.
    if (unsigned(value) > 6500) return;
    v4l2_control control;
    std::memset(&control, 0, sizeof control);
    control.id = __u32(id);
    control.value = value;
    xioctl(fd, VIDIOC_S_CTRL, &control);
}

int LinuxStereoGrabber::isv4l2Control(int id, v4l2_queryctrl* query)
{
    query->id = __u32(id);
    if (xioctl(fd, VIDIOC_QUERYCTRL, query) == -1) return -1;
    // A disabled control is refused before the grabbed flag is looked at.
    if (query->flags & V4L2_CTRL_FLAG_DISABLED) return -1;
    if (query->flags & V4L2_CTRL_FLAG_GRABBED) return 1;
    // Odd type numbers include V4L2_CTRL_TYPE_INTEGER (1) and V4L2_CTRL_TYPE_MENU (3).
    if (query->type & 1) return 0;
    // strnlen keeps the read inside the name array when the name fills it without a NUL.
    const std::string name(reinterpret_cast<const char*>(query->name),
                           strnlen(reinterpret_cast<const char*>(query->name), sizeof query->name));
    qDebug() << "contol  unsupported :" << name.c_str();
    return -1;
}

void LinuxStereoGrabber::requestExit() { exit_flag = true; }

int LinuxStereoGrabber::descriptor() { return fd; }

int read_frame()
{
    v4l2_buffer buf = mmapBuffer(0);
    // With the non-blocking descriptor, this fails with EAGAIN when no frame is ready, and the
    // result is 0.
    if (xioctl(fd, VIDIOC_DQBUF, &buf) == -1) return 0;
    // Guards the buffers index against a value outside the mapped range.
    if (buf.index >= n_buffers) return 0;
    cindex = buf.index;
    // The frame is copied before the buffer goes back to the driver, bounded by both buffers.
    const size_t bytes = std::min(buffers_tmp.size(), buffers[cindex].length);
    std::memcpy(buffers_tmp.data(), buffers[cindex].start, bytes);
    // The buffer goes back to the driver for reuse; a failure here does not change the result of
    // 1.
    xioctl(fd, VIDIOC_QBUF, &buf);
    return 1;
}

// VIDIOC_ calls interrupted by a signal are simply repeated.
int xioctl(int fh, unsigned long request, void* arg)
{
    int r;
    do {
        r = ioctl(fh, request, arg);
    } while (r == -1 && errno == EINTR);
    return r;
}

// Only stored; the size takes effect at the next init_grabber, which then replaces it with the
// driver's choice.
int setORVIKMode(int width, int height)
{
    width_glob = width;
    heigth_glob = height;
    return 1;
}

int input_get_framerate()
{
    v4l2_streamparm setfps;
    std::memset(&setfps, 0, sizeof setfps);
    setfps.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    setfps.parm.capture.capturemode = V4L2_CAP_TIMEPERFRAME;
    const int ret = ioctl(fd, VIDIOC_G_PARM, &setfps);
    // errno is saved before printf can change it.
    const int error = errno;
    std::printf("fps read : %d\n", ret);
    if (ret != 0) {
        std::fflush(stdout);
        std::fprintf(stderr, "VIDIOC_G_PARM - Unable to get timeperframe: %s\n",
                     std::strerror(error));
        std::printf("fps : %d%d\n", 0, 0);
    } else {
        std::printf("fps : %u%u\n", setfps.parm.capture.timeperframe.denominator,
                    setfps.parm.capture.timeperframe.numerator);
    }
    std::fflush(stdout);
    return ret;
}

// Asks for a frame interval of 1/framerate: 30 requests 1/30 s, which the driver may adjust.
// Returns the ioctl result, 0 or -1.
int input_set_framerate(int framerate)
{
    v4l2_streamparm setfps;
    std::memset(&setfps, 0, sizeof setfps);
    setfps.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    setfps.parm.capture.capturemode = V4L2_CAP_TIMEPERFRAME;
    setfps.parm.capture.timeperframe.numerator = 1;
    setfps.parm.capture.timeperframe.denominator = __u32(framerate);
    const int ret = ioctl(fd, VIDIOC_S_PARM, &setfps);
    if (ret != 0)
        std::printf("Unable to set %d %d\n", framerate, ret);
    else
        std::printf("setFPS\n");
    std::fflush(stdout);
    return ret;
}
