// What the fake camera answers: the capability record, the format list, the extension unit and
// the streaming ioctls of a UVC device.
#include <fcntl.h>
#include <linux/usb/video.h>
#include <linux/uvcvideo.h>
#include <linux/videodev2.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "fakecam_internal.h"

namespace fakecam {
namespace {

// Zero-fills the whole field, then copies at most size - 1 bytes, so the result always ends in a
// NUL. Longer text is cut: a 40-byte name in a 32-byte field keeps its first 31 bytes.
void copyText(__u8* field, size_t size, const std::string& text)
{
    std::memset(field, 0, size);
    std::memcpy(field, text.data(), std::min(text.size(), size - 1));
}

// Searches the node's controls in order. If two controls share an id, the first one added wins and
// the later ones are never reached. Null makes the caller answer EINVAL.
Control* findControl(Node& node, uint32_t id)
{
    for (Control& c : node.controls)
        if (c.id == id) return &c;
    return nullptr;
}

// Compares the first six bytes of the request with a fixed pattern. The caller checks that at
// least 6 bytes were sent before calling.
bool isSerialRequest(const uint8_t* data)
{
    static const uint8_t serial[6] = {0x09, 0x83, 0x00, 0x80, 0x01, 0x40};
    return std::memcmp(data, serial, sizeof serial) == 0;
}

// The extension-unit query: unit, selector and size are checked as the UVC driver does.
int extensionUnit(const Node& node, Descriptor& d, uvc_xu_control_query* q, Call& call)
{
    // The query goes into the call log before any check, so rejected queries are logged as well.
    call.xuUnit = q->unit;
    call.xuSelector = q->selector;
    call.xuQuery = q->query;
    call.xuSize = q->size;
    int error = 0;
    // A SET_CUR payload is logged even when the unit, selector or size is refused a few lines
    // below.
    if (q->query == UVC_SET_CUR && q->data) call.data.assign(q->data, q->data + q->size);
    // Each node has exactly one unit/selector pair. Any other pair gives ENOENT, and this is
    // checked before size and data.
    if (q->unit != node.xuUnit || q->selector != node.xuSelector) return ENOENT;
    if (q->query == UVC_SET_CUR || q->query == UVC_GET_CUR) {
        // CUR transfers must match the configured size exactly: with xuSize 64, a 32-byte query
        // gives ENOBUFS.
        if (q->size != node.xuSize) return ENOBUFS;
        if (!q->data) return EFAULT;
        const std::string op = q->query == UVC_SET_CUR ? "set_cur" : "get_cur";
        // Injected failures apply only to queries that passed validation. The per-descriptor
        // counter for set_cur or get_cur advances once for each such query.
        if (injected(node, d.counts, op, &error)) return error;
        // A SET_CUR only chooses what the next GET_CUR on this descriptor returns. The fixed
        // six-byte pattern selects the serial answer, a payload starting 0x10 0x02 selects the
        // firmware answer, and any other payload gives all zeros.
        if (q->query == UVC_SET_CUR) {
            if (q->size >= 6 && isSerialRequest(q->data))
                d.pending = node.serialAnswer;
            else if (q->size >= 2 && q->data[0] == 0x10 && q->data[1] == 0x02)
                d.pending = node.firmwareAnswer;
            else
                d.pending.fill(0);
        } else {
            // Copies at most the answer's size; in a larger query the bytes beyond it stay as the
            // caller left them. The pending answer is not cleared, so repeated GET_CUR calls
            // return the same bytes.
            std::memcpy(q->data, d.pending.data(), std::min<size_t>(q->size, d.pending.size()));
            call.data.assign(q->data, q->data + q->size);
        }
        return 0;
    }
    // GET_LEN answers the configured size little-endian: 64 gives the bytes 0x40 0x00.
    if (q->query == UVC_GET_LEN && q->data && q->size == 2) {
        q->data[0] = uint8_t(node.xuSize);
        q->data[1] = uint8_t(node.xuSize >> 8);
        return 0;
    }
    if (q->query == UVC_GET_INFO && q->data && q->size == 1) {
        q->data[0] = 0x03;  // GET and SET supported
        return 0;
    }
    // Any other query code, or GET_LEN/GET_INFO with a wrong size, gives EBADRQC. Without a data
    // pointer the answer is EFAULT.
    return q->data ? EBADRQC : EFAULT;
}

// Buffer `index` of descriptor `fd` receives frame `sequence`.
void fillFrame(int fd, const Descriptor& d, uint32_t index, uint32_t sequence)
{
    // Builds a full sizeimage frame from framePattern and writes it at the buffer's slot in the
    // descriptor's file. REQBUFS made the stride at least sizeimage, so the frame stays inside its
    // own slot.
    std::vector<uint8_t> frame(d.sizeimage);
    for (size_t i = 0; i < frame.size(); ++i) frame[i] = framePattern(sequence, i);
    const ssize_t written = ::pwrite(fd, frame.data(), frame.size(), off_t(index * d.stride));
    (void)written;
}

// Answers the format, buffer, streaming, parameter and control ioctls with 0 or an errno value,
// never -1. Unknown codes give ENOTTY.
int streamingIoctl(int fd, Node& node, Descriptor& d, uint32_t request, void* arg, Call& call)
{
    switch (request) {
        case VIDIOC_G_FMT:
        case VIDIOC_S_FMT:
        case VIDIOC_TRY_FMT: {
            auto* f = static_cast<v4l2_format*>(arg);
            if (f->type != V4L2_BUF_TYPE_VIDEO_CAPTURE) return EINVAL;
            // The format cannot change while streaming. G_FMT and TRY_FMT never touch descriptor
            // state.
            if (request == VIDIOC_S_FMT && d.streaming) return EBUSY;
            if (request == VIDIOC_S_FMT) {
                // The requested size is logged before it is replaced by the node's own size.
                call.width = f->fmt.pix.width;
                call.height = f->fmt.pix.height;
            }
            // The camera has one frame size; the driver settles on it whatever was asked.
            std::memset(&f->fmt.pix, 0, sizeof f->fmt.pix);
            f->fmt.pix.width = node.width;
            f->fmt.pix.height = node.height;
            f->fmt.pix.pixelformat = V4L2_PIX_FMT_YUYV;
            f->fmt.pix.field = V4L2_FIELD_NONE;
            // YUYV uses two bytes per pixel: 640x480 gives bytesperline 1280 and sizeimage 614400.
            f->fmt.pix.bytesperline = node.width * 2;
            f->fmt.pix.sizeimage = node.width * node.height * 2;
            f->fmt.pix.colorspace = V4L2_COLORSPACE_SRGB;
            // Only S_FMT stores the result; REQBUFS sizes the buffers from d.sizeimage.
            if (request == VIDIOC_S_FMT) {
                d.width = node.width;
                d.height = node.height;
                d.sizeimage = f->fmt.pix.sizeimage;
            }
            return 0;
        }
        case VIDIOC_REQBUFS: {
            auto* r = static_cast<v4l2_requestbuffers*>(arg);
            if (r->type != V4L2_BUF_TYPE_VIDEO_CAPTURE || r->memory != V4L2_MEMORY_MMAP)
                return EINVAL;
            if (d.streaming) return EBUSY;
            // Without an earlier S_FMT, the node's own YUYV frame size is assumed.
            if (d.sizeimage == 0) d.sizeimage = node.width * node.height * 2;
            // A configured bufferLength replaces the reported length, which can then differ from
            // the frame size.
            d.length = node.bufferLength ? node.bufferLength : d.sizeimage;
            const size_t page = size_t(sysconf(_SC_PAGESIZE));
            // Each slot is rounded up to whole pages so every mmap offset is page-aligned. For
            // 320x240, 153600 bytes is 37.5 pages of 4096, giving a stride of 155648.
            d.stride = (size_t(std::max(d.sizeimage, d.length)) + page - 1) / page * page;
            // The node caps the granted count. A request for 0 leaves no buffers, and STREAMON
            // then fails.
            r->count = std::min(r->count, node.maxBuffers);
            // Every buffer is recreated unqueued, which drops any earlier queue state.
            d.buffers.assign(r->count, Buffer{});
            d.queue.clear();
            // The descriptor's file is resized to hold every slot; if that fails, the answer is
            // ENOMEM.
            if (::ftruncate(fd, off_t(d.stride * r->count)) != 0) return ENOMEM;
            call.index = r->count;
            return 0;
        }
        case VIDIOC_QUERYBUF:
        case VIDIOC_QBUF: {
            auto* b = static_cast<v4l2_buffer*>(arg);
            // Logged before the bounds check, so an out-of-range index still shows up in the log.
            call.index = b->index;
            if (b->type != V4L2_BUF_TYPE_VIDEO_CAPTURE || b->memory != V4L2_MEMORY_MMAP ||
                b->index >= d.buffers.size())
                return EINVAL;
            Buffer& buffer = d.buffers[b->index];
            if (request == VIDIOC_QBUF) {
                // A buffer can be queued only once until it is dequeued or streaming stops.
                if (buffer.queued) return EINVAL;
                buffer.queued = true;
                d.queue.push_back(b->index);
            }
            b->length = d.length;
            // This is the offset the program passes to mmap for this buffer.
            b->m.offset = uint32_t(b->index * d.stride);
            b->flags = buffer.queued ? V4L2_BUF_FLAG_QUEUED : 0;
            b->field = V4L2_FIELD_NONE;
            return 0;
        }
        case VIDIOC_DQBUF: {
            auto* b = static_cast<v4l2_buffer*>(arg);
            if (b->type != V4L2_BUF_TYPE_VIDEO_CAPTURE || b->memory != V4L2_MEMORY_MMAP ||
                !d.streaming)
                return EINVAL;
            // Frames are always ready; an empty queue answers EAGAIN, blocking or not.
            if (d.queue.empty()) return EAGAIN;
            // Buffers come back in the order they were queued.
            const uint32_t index = d.queue.front();
            d.queue.pop_front();
            Buffer& buffer = d.buffers[index];
            buffer.queued = false;
            // The descriptor's counter is 1 for the first frame and is never reset, not even by
            // STREAMOFF. The reported sequence is one less, so the first frame is reported as 0.
            buffer.sequence = ++d.sequence;
            fillFrame(fd, d, index, buffer.sequence);
            std::memset(b, 0, sizeof *b);
            b->type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            b->memory = V4L2_MEMORY_MMAP;
            b->index = index;
            // Never reports more bytes used than the buffer length.
            b->bytesused = std::min(d.sizeimage, d.length);
            b->length = d.length;
            b->m.offset = uint32_t(index * d.stride);
            b->sequence = buffer.sequence - 1;
            b->field = V4L2_FIELD_NONE;
            b->flags = V4L2_BUF_FLAG_DONE;
            call.index = index;
            return 0;
        }
        case VIDIOC_STREAMON:
        case VIDIOC_STREAMOFF: {
            const auto* type = static_cast<const int*>(arg);
            if (*type != V4L2_BUF_TYPE_VIDEO_CAPTURE) return EINVAL;
            if (request == VIDIOC_STREAMON) {
                // Streaming needs an earlier REQBUFS that granted at least one buffer.
                if (d.buffers.empty()) return EINVAL;
                d.streaming = true;
            } else {
                d.streaming = false;
                // STREAMOFF gives every buffer back to the program: each one is unqueued and the
                // queue is emptied.
                d.queue.clear();
                for (Buffer& b : d.buffers) b.queued = false;
            }
            return 0;
        }
        case VIDIOC_CROPCAP: {
            auto* c = static_cast<v4l2_cropcap*>(arg);
            if (c->type != V4L2_BUF_TYPE_VIDEO_CAPTURE) return EINVAL;
            c->bounds = {0, 0, node.width, node.height};
            c->defrect = c->bounds;
            c->pixelaspect = {1, 1};
            return 0;
        }
        case VIDIOC_G_PARM:
        case VIDIOC_S_PARM: {
            auto* p = static_cast<v4l2_streamparm*>(arg);
            if (p->type != V4L2_BUF_TYPE_VIDEO_CAPTURE) return EINVAL;
            // The first G_PARM or S_PARM on this descriptor takes the rate from the node.
            if (d.fps == 0) d.fps = node.fps;
            if (request == VIDIOC_S_PARM) {
                const v4l2_fract t = p->parm.capture.timeperframe;
                // Only a fraction with both parts nonzero changes the rate, which is denominator /
                // numerator in whole frames. For example, 1/30 gives 30, 1001/30000 gives 29, and
                // 2/1 gives 0, which is raised to 1.
                if (t.numerator != 0 && t.denominator != 0)
                    d.fps = std::max(1u, t.denominator / t.numerator);
            }
            std::memset(&p->parm.capture, 0, sizeof p->parm.capture);
            p->parm.capture.capability = V4L2_CAP_TIMEPERFRAME;
            p->parm.capture.timeperframe = {1, d.fps};
            p->parm.capture.readbuffers = node.maxBuffers;
            return 0;
        }
        case VIDIOC_QUERYCTRL: {
            auto* q = static_cast<v4l2_queryctrl*>(arg);
            const Control* c = findControl(node, q->id);
            if (!c) return EINVAL;
            // Every control reports the same range, 0 to 6500 with step 1, and gives its current
            // value as the default.
            std::memset(q, 0, sizeof *q);
            q->id = c->id;
            q->type = c->type;
            copyText(q->name, sizeof q->name, c->name);
            q->minimum = 0;
            q->maximum = 6500;
            q->step = 1;
            q->default_value = c->value;
            q->flags = c->flags;
            return 0;
        }
        case VIDIOC_G_CTRL:
        case VIDIOC_S_CTRL: {
            auto* v = static_cast<v4l2_control*>(arg);
            Control* c = findControl(node, v->id);
            if (!c) return EINVAL;
            // Controls belong to the node, so a value set through one descriptor is seen by every
            // other descriptor of that node. S_CTRL stores any value without checking it against
            // the range.
            if (request == VIDIOC_G_CTRL)
                v->value = c->value;
            else
                c->value = v->value;
            return 0;
        }
        default:
            return ENOTTY;
    }
}

}  // namespace

// Counts every call of op, whether or not a failure is configured, and judges the call by the
// count before it. The call fails when its index is in [skip, skip + count), or from skip on when
// count is negative. With skip 2 and count 1, calls 0 and 1 pass, call 2 gets the error and call 3
// passes.
bool injected(const Node& node, std::map<std::string, int>& counts, const std::string& op,
              int* error)
{
    const int call = counts[op]++;
    const auto it = node.failures.find(op);
    if (it == node.failures.end()) return false;
    const Failure& f = it->second;
    if (call < f.skip || (f.count >= 0 && call >= f.skip + f.count)) return false;
    *error = f.error;
    return true;
}

// Gives the name of each ioctl the fake camera answers, and null for any other code.
const char* requestName(uint32_t request)
{
    switch (request) {
        case VIDIOC_QUERYCAP:
            return "VIDIOC_QUERYCAP";
        case VIDIOC_ENUM_FMT:
            return "VIDIOC_ENUM_FMT";
        case VIDIOC_G_FMT:
            return "VIDIOC_G_FMT";
        case VIDIOC_S_FMT:
            return "VIDIOC_S_FMT";
        case VIDIOC_TRY_FMT:
            return "VIDIOC_TRY_FMT";
        case VIDIOC_REQBUFS:
            return "VIDIOC_REQBUFS";
        case VIDIOC_QUERYBUF:
            return "VIDIOC_QUERYBUF";
        case VIDIOC_QBUF:
            return "VIDIOC_QBUF";
        case VIDIOC_DQBUF:
            return "VIDIOC_DQBUF";
        case VIDIOC_STREAMON:
            return "VIDIOC_STREAMON";
        case VIDIOC_STREAMOFF:
            return "VIDIOC_STREAMOFF";
        case VIDIOC_CROPCAP:
            return "VIDIOC_CROPCAP";
        case VIDIOC_G_PARM:
            return "VIDIOC_G_PARM";
        case VIDIOC_S_PARM:
            return "VIDIOC_S_PARM";
        case VIDIOC_QUERYCTRL:
            return "VIDIOC_QUERYCTRL";
        case VIDIOC_G_CTRL:
            return "VIDIOC_G_CTRL";
        case VIDIOC_S_CTRL:
            return "VIDIOC_S_CTRL";
        case UVCIOC_CTRL_QUERY:
            return "UVCIOC_CTRL_QUERY";
        default:
            return nullptr;
    }
}

// The failure-injection name of an ioctl: VIDIOC_S_FMT gives "s_fmt".
std::string operationName(uint32_t request)
{
    // Checked first because the general rule would turn this code into "ctrl_query".
    if (request == UVCIOC_CTRL_QUERY) return "xu";
    const char* name = requestName(request);
    if (!name) return "unknown";
    // Skips the 7-character "VIDIOC_" prefix and lowercases the rest, so VIDIOC_DQBUF becomes
    // "dqbuf".
    std::string op(name + 7);
    for (char& c : op) c = char(std::tolower(static_cast<unsigned char>(c)));
    return op;
}

// Capability and format enumeration are answered here. The extension-unit query goes to
// extensionUnit, and every other code goes to streamingIoctl.
int answerIoctl(int fd, Node& node, Descriptor& d, uint32_t code, void* arg, Call& call)
{
    switch (code) {
        case VIDIOC_QUERYCAP: {
            auto* cap = static_cast<v4l2_capability*>(arg);
            std::memset(cap, 0, sizeof *cap);
            copyText(cap->driver, sizeof cap->driver, node.driver);
            copyText(cap->card, sizeof cap->card, node.card);
            copyText(cap->bus_info, sizeof cap->bus_info, node.busInfo);
            // Packs the version as major << 16 | minor << 8 | patch, here 6, 1 and 0.
            cap->version = (6u << 16) | (1u << 8);
            cap->capabilities = node.capabilities;
            cap->device_caps = node.deviceCaps;
            return 0;
        }
        case VIDIOC_ENUM_FMT: {
            auto* f = static_cast<v4l2_fmtdesc*>(arg);
            // Logged before the bounds check. Any index past the last format ends enumeration with
            // EINVAL, so an empty list stops at index 0.
            call.index = f->index;
            if (f->index >= node.formats.size()) return EINVAL;
            const Format& format = node.formats[f->index];
            // The index is saved because the memset clears every field, the index included.
            const uint32_t index = f->index;
            std::memset(f, 0, sizeof *f);
            f->index = index;
            f->type = format.type;
            f->pixelformat = format.pixelformat;
            copyText(f->description, sizeof f->description, format.description);
            return 0;
        }
        case UVCIOC_CTRL_QUERY:
            return extensionUnit(node, d, static_cast<uvc_xu_control_query*>(arg), call);
        default:
            return streamingIoctl(fd, node, d, code, arg, call);
    }
}

// Spreads the four bytes over fixed positions: raw 0x12345678 puts 0x12 at 9, 0x34 at 8, 0x56 at
// 15 and 0x78 at 14. Every other byte stays zero.
Bytes64 rawSerialAnswer(uint32_t raw)
{
    Bytes64 a{};
    a[9] = uint8_t(raw >> 24);
    a[8] = uint8_t(raw >> 16);
    a[15] = uint8_t(raw >> 8);
    a[14] = uint8_t(raw);
    return a;
}

// Turns each decimal digit into one nibble, lowest digit first: serial 1234 gives raw 0x1234.
// Eight nibbles fill 32 bits, so a ninth digit and above is dropped.
Bytes64 serialAnswer(uint32_t serial)
{
    uint32_t raw = 0;
    for (int shift = 0; serial != 0 && shift < 32; shift += 4, serial /= 10)
        raw |= (serial % 10) << shift;
    return rawSerialAnswer(raw);
}

// Stores the version little-endian in bytes 0 to 3: 0x01020304 gives 04 03 02 01, and -1 gives
// four 0xFF bytes.
Bytes64 firmwareAnswer(int32_t version)
{
    Bytes64 a{};
    const uint32_t v = uint32_t(version);
    for (int i = 0; i < 4; ++i) a[i] = uint8_t(v >> (8 * i));
    return a;
}

// Builds the node every scenario section starts from: the given serial and firmware answers plus
// one integer Brightness control with flags 0 and value 4. All other fields keep Node's defaults.
Node orvikCamera(uint32_t serial, int32_t firmware)
{
    Node node;
    node.serialAnswer = serialAnswer(serial);
    node.firmwareAnswer = firmwareAnswer(firmware);
    node.controls.push_back({V4L2_CID_BRIGHTNESS, V4L2_CTRL_TYPE_INTEGER, 0, "Brightness", 4});
    return node;
}

}  // namespace fakecam
