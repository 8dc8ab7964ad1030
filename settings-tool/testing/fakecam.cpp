// The fake camera's state: plugged nodes, open descriptors, mappings and the call log, and the
// answers of a UVC device to the V4L2 and extension-unit ioctls.
#include "fakecam.h"

#include <fcntl.h>
#include <linux/usb/video.h>
#include <linux/uvcvideo.h>
#include <linux/videodev2.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <sstream>

#include "fakecam_hooks.h"
#include "fakecam_internal.h"

namespace fakecam {
namespace {

struct Slot {
    bool present = false;
    Node node;
    uint64_t generation = 0;            // changes on every plug, so old descriptors go stale
    std::map<std::string, int> counts;  // calls of open and stat since the plug
};

struct Buffer {
    bool queued = false;
    uint32_t sequence = 0;
};

struct Descriptor {
    int node = -1;
    uint64_t generation = 0;
    int flags = 0;
    std::map<std::string, int> counts;
    Bytes64 pending{};  // what the next GET_CUR answers
    // Streaming: the buffers of this descriptor live in its own memfd, buffer i at i * stride.
    uint32_t width = 0, height = 0, sizeimage = 0;
    size_t stride = 0;
    std::vector<Buffer> buffers;
    std::deque<uint32_t> queue;
    bool streaming = false;
    uint32_t sequence = 0;
    uint32_t fps = 0;
};

struct Mapping {
    int node;
    int fd;
    size_t length;
};

struct State {
    std::recursive_mutex mutex;
    Slot slots[kNodes];
    uint64_t nextGeneration = 1;
    std::map<int, Descriptor> descriptors;
    std::map<uintptr_t, Mapping> mappings;
    std::vector<Call> log;
    std::string watched;
    bool watchedSeen = false;
    struct stat watchedStat {};
    std::string logFile;
};

std::atomic<int> openCount{0};
std::atomic<int> mappingCount{0};

// Never destroyed: calls may arrive while the process exits.
State& state()
{
    static State* s = new State;
    return *s;
}

// The preload library and the tests may call in from several threads; one lock serialises all.
using Lock = std::lock_guard<std::recursive_mutex>;

// RAII form of the guard: the fake camera's own calls to the C library go straight through.
struct Guard {
    Guard() { fakecam_guard_enter(); }
    ~Guard() { fakecam_guard_leave(); }
};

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

// The error of an open or stat of a node's path: absent, injected, or none.
int pathError(Slot& slot, const char* op)
{
    int error = 0;
    if (!slot.present) return ENOENT;
    return injected(slot.node, slot.counts, op, &error) ? error : 0;
}

void record(State& s, Call call)
{
    if (!s.logFile.empty()) {
        const std::string line = call.text() + "\n";
        const int out = ::open(s.logFile.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        if (out >= 0) {
            ssize_t written = ::write(out, line.data(), line.size());
            (void)written;
            ::close(out);
        }
    }
    s.log.push_back(std::move(call));
}

void copyText(__u8* field, size_t size, const std::string& text)
{
    std::memset(field, 0, size);
    std::memcpy(field, text.data(), std::min(text.size(), size - 1));
}

// Preload mode: reads the watched scenario file again when it changed since the last look.
void refresh(State& s)
{
    if (s.watched.empty()) return;
    struct stat now;
    const bool present = ::stat(s.watched.c_str(), &now) == 0;
    if (present == s.watchedSeen &&
        (!present || (now.st_ino == s.watchedStat.st_ino && now.st_size == s.watchedStat.st_size &&
                      now.st_mtim.tv_sec == s.watchedStat.st_mtim.tv_sec &&
                      now.st_mtim.tv_nsec == s.watchedStat.st_mtim.tv_nsec)))
        return;
    s.watchedSeen = present;
    s.watchedStat = now;
    std::string error;
    std::string text;
    if (present && !readFile(s.watched, &text, &error)) {
        std::fprintf(stderr, "fakecam: %s\n", error.c_str());
        return;
    }
    std::map<int, Node> nodes;
    if (present && !parseScenario(text, &nodes, &error)) {
        std::fprintf(stderr, "fakecam: %s: %s\n", s.watched.c_str(), error.c_str());
        return;
    }
    for (int n = 0; n < kNodes; ++n) {
        const auto it = nodes.find(n);
        Slot& slot = s.slots[n];
        if (it == nodes.end()) {
            slot.present = false;
            continue;
        }
        // A node that stays plugged keeps its descriptors: the new answers apply to them.
        if (!slot.present) {
            slot.generation = s.nextGeneration++;
            slot.counts.clear();
        }
        slot.present = true;
        slot.node = it->second;
    }
}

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
    if (request == UVCIOC_CTRL_QUERY) return "xu";
    const char* name = requestName(request);
    if (!name) return "unknown";
    std::string op(name + 7);
    for (char& c : op) c = char(std::tolower(static_cast<unsigned char>(c)));
    return op;
}

const Control* findControl(const Node& node, uint32_t id)
{
    for (const Control& c : node.controls)
        if (c.id == id) return &c;
    return nullptr;
}

bool isSerialRequest(const uint8_t* data)
{
    static const uint8_t serial[6] = {0x09, 0x83, 0x00, 0x80, 0x01, 0x40};
    return std::memcmp(data, serial, sizeof serial) == 0;
}

// The extension-unit query: unit, selector and size are checked as the UVC driver does.
int extensionUnit(Slot& slot, Descriptor& d, uvc_xu_control_query* q, Call& call)
{
    call.xuUnit = q->unit;
    call.xuSelector = q->selector;
    call.xuQuery = q->query;
    call.xuSize = q->size;
    const Node& node = slot.node;
    int error = 0;
    if (q->query == UVC_SET_CUR && q->data) call.data.assign(q->data, q->data + q->size);
    if (q->unit != node.xuUnit || q->selector != node.xuSelector) return ENOENT;
    if (q->query == UVC_SET_CUR || q->query == UVC_GET_CUR) {
        if (q->size != node.xuSize) return ENOBUFS;
        if (!q->data) return EFAULT;
        const std::string op = q->query == UVC_SET_CUR ? "set_cur" : "get_cur";
        if (injected(node, d.counts, op, &error)) return error;
        if (q->query == UVC_SET_CUR) {
            if (q->size >= 6 && isSerialRequest(q->data))
                d.pending = node.serialAnswer;
            else if (q->size >= 2 && q->data[0] == 0x10 && q->data[1] == 0x02)
                d.pending = node.firmwareAnswer;
            else
                d.pending.fill(0);
        } else {
            std::memcpy(q->data, d.pending.data(), std::min<size_t>(q->size, d.pending.size()));
            call.data.assign(q->data, q->data + q->size);
        }
        return 0;
    }
    if (q->query == UVC_GET_LEN && q->data && q->size == 2) {
        q->data[0] = uint8_t(node.xuSize);
        q->data[1] = uint8_t(node.xuSize >> 8);
        return 0;
    }
    if (q->query == UVC_GET_INFO && q->data && q->size == 1) {
        q->data[0] = 0x03;  // GET and SET supported
        return 0;
    }
    return q->data ? EBADRQC : EFAULT;
}

// Buffer `index` of descriptor `fd` receives frame `sequence`.
void fillFrame(int fd, const Descriptor& d, uint32_t index, uint32_t sequence)
{
    std::vector<uint8_t> frame(d.sizeimage);
    for (size_t i = 0; i < frame.size(); ++i) frame[i] = framePattern(sequence, i);
    const ssize_t written = ::pwrite(fd, frame.data(), frame.size(), off_t(index * d.stride));
    (void)written;
}

int streamingIoctl(int fd, Slot& slot, Descriptor& d, uint32_t request, void* arg, Call& call)
{
    const Node& node = slot.node;
    switch (request) {
        case VIDIOC_G_FMT:
        case VIDIOC_S_FMT:
        case VIDIOC_TRY_FMT: {
            auto* f = static_cast<v4l2_format*>(arg);
            if (f->type != V4L2_BUF_TYPE_VIDEO_CAPTURE) return EINVAL;
            if (request == VIDIOC_S_FMT && d.streaming) return EBUSY;
            // The camera has one frame size; the driver settles on it whatever was asked.
            std::memset(&f->fmt.pix, 0, sizeof f->fmt.pix);
            f->fmt.pix.width = node.width;
            f->fmt.pix.height = node.height;
            f->fmt.pix.pixelformat = V4L2_PIX_FMT_YUYV;
            f->fmt.pix.field = V4L2_FIELD_NONE;
            f->fmt.pix.bytesperline = node.width * 2;
            f->fmt.pix.sizeimage = node.width * node.height * 2;
            f->fmt.pix.colorspace = V4L2_COLORSPACE_SRGB;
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
            if (d.sizeimage == 0) d.sizeimage = node.width * node.height * 2;
            const size_t page = size_t(sysconf(_SC_PAGESIZE));
            d.stride = (size_t(d.sizeimage) + page - 1) / page * page;
            r->count = std::min(r->count, node.maxBuffers);
            d.buffers.assign(r->count, Buffer{});
            d.queue.clear();
            if (::ftruncate(fd, off_t(d.stride * r->count)) != 0) return ENOMEM;
            call.index = r->count;
            return 0;
        }
        case VIDIOC_QUERYBUF:
        case VIDIOC_QBUF: {
            auto* b = static_cast<v4l2_buffer*>(arg);
            call.index = b->index;
            if (b->type != V4L2_BUF_TYPE_VIDEO_CAPTURE || b->memory != V4L2_MEMORY_MMAP ||
                b->index >= d.buffers.size())
                return EINVAL;
            Buffer& buffer = d.buffers[b->index];
            if (request == VIDIOC_QBUF) {
                if (buffer.queued) return EINVAL;
                buffer.queued = true;
                d.queue.push_back(b->index);
            }
            b->length = d.sizeimage;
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
            const uint32_t index = d.queue.front();
            d.queue.pop_front();
            Buffer& buffer = d.buffers[index];
            buffer.queued = false;
            buffer.sequence = ++d.sequence;
            fillFrame(fd, d, index, buffer.sequence);
            std::memset(b, 0, sizeof *b);
            b->type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            b->memory = V4L2_MEMORY_MMAP;
            b->index = index;
            b->bytesused = d.sizeimage;
            b->length = d.sizeimage;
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
                if (d.buffers.empty()) return EINVAL;
                d.streaming = true;
            } else {
                d.streaming = false;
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
            if (d.fps == 0) d.fps = node.fps;
            if (request == VIDIOC_S_PARM) {
                const v4l2_fract t = p->parm.capture.timeperframe;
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
            const Control* c = findControl(node, v->id);
            if (!c) return EINVAL;
            if (request == VIDIOC_G_CTRL)
                v->value = c->value;
            else
                const_cast<Control*>(c)->value = v->value;
            return 0;
        }
        default:
            return ENOTTY;
    }
}

}  // namespace

// ---- the control API ----

Bytes64 rawSerialAnswer(uint32_t raw)
{
    Bytes64 a{};
    a[9] = uint8_t(raw >> 24);
    a[8] = uint8_t(raw >> 16);
    a[15] = uint8_t(raw >> 8);
    a[14] = uint8_t(raw);
    return a;
}

Bytes64 serialAnswer(uint32_t serial)
{
    uint32_t raw = 0;
    for (int shift = 0; serial != 0 && shift < 32; shift += 4, serial /= 10)
        raw |= (serial % 10) << shift;
    return rawSerialAnswer(raw);
}

Bytes64 firmwareAnswer(int32_t version)
{
    Bytes64 a{};
    const uint32_t v = uint32_t(version);
    for (int i = 0; i < 4; ++i) a[i] = uint8_t(v >> (8 * i));
    return a;
}

Node orvikCamera(uint32_t serial, int32_t firmware)
{
    Node node;
    node.serialAnswer = serialAnswer(serial);
    node.firmwareAnswer = firmwareAnswer(firmware);
    node.controls.push_back({V4L2_CID_BRIGHTNESS, V4L2_CTRL_TYPE_INTEGER, 0, "Brightness", 4});
    return node;
}

std::string Call::text() const
{
    std::ostringstream out;
    out << op << " node=" << node << " fd=" << fd;
    if (op == "open" || op == "stat") out << " path=" << name;
    if (op == "open") out << " flags=0x" << std::hex << flags << std::dec;
    if (op == "ioctl") {
        out << " request=" << (name.empty() ? "?" : name);
        char hex[16];
        std::snprintf(hex, sizeof hex, "0x%08x", request);
        out << " code=" << hex;
        if (name == "VIDIOC_ENUM_FMT" || name == "VIDIOC_QUERYBUF" || name == "VIDIOC_QBUF" ||
            name == "VIDIOC_DQBUF" || name == "VIDIOC_REQBUFS")
            out << " index=" << index;
    }
    if (xuQuery >= 0) {
        out << " unit=" << xuUnit << " selector=" << xuSelector << " query="
            << (xuQuery == UVC_SET_CUR   ? "SET_CUR"
                : xuQuery == UVC_GET_CUR ? "GET_CUR"
                                         : "OTHER")
            << " size=" << xuSize << " data=";
        for (uint8_t b : data) {
            char hex[3];
            std::snprintf(hex, sizeof hex, "%02x", b);
            out << hex;
        }
    }
    if (op == "mmap" || op == "munmap") out << " offset=" << index << " length=" << flags;
    out << " result=" << result << " errno=" << error;
    return out.str();
}

void reset()
{
    State& s = state();
    Lock lock(s.mutex);
    for (Slot& slot : s.slots) slot = Slot{};
    // Descriptors still open stay real descriptors of the process; they are only forgotten.
    s.descriptors.clear();
    openCount = 0;
    s.mappings.clear();
    mappingCount = 0;
    s.log.clear();
}

void plug(int index, const Node& node)
{
    if (index < 0 || index >= kNodes) return;
    State& s = state();
    Lock lock(s.mutex);
    Slot& slot = s.slots[index];
    slot.present = true;
    slot.node = node;
    slot.generation = s.nextGeneration++;
    slot.counts.clear();
}

void unplug(int index)
{
    if (index < 0 || index >= kNodes) return;
    State& s = state();
    Lock lock(s.mutex);
    s.slots[index].present = false;
}

bool isPlugged(int index)
{
    if (index < 0 || index >= kNodes) return false;
    State& s = state();
    Lock lock(s.mutex);
    return s.slots[index].present;
}

void modify(int index, const std::function<void(Node&)>& change)
{
    if (index < 0 || index >= kNodes) return;
    State& s = state();
    Lock lock(s.mutex);
    if (s.slots[index].present) change(s.slots[index].node);
}

std::vector<Call> calls()
{
    State& s = state();
    Lock lock(s.mutex);
    return s.log;
}

void clearCalls()
{
    State& s = state();
    Lock lock(s.mutex);
    s.log.clear();
}

std::vector<int> openDescriptors()
{
    State& s = state();
    Lock lock(s.mutex);
    std::vector<int> fds;
    for (const auto& entry : s.descriptors) fds.push_back(entry.first);
    return fds;
}

bool loadScenario(const std::string& text, std::string* error)
{
    std::map<int, Node> nodes;
    std::string message;
    if (!parseScenario(text, &nodes, &message)) {
        if (error) *error = message;
        return false;
    }
    State& s = state();
    Lock lock(s.mutex);
    for (int n = 0; n < kNodes; ++n) {
        const auto it = nodes.find(n);
        if (it == nodes.end())
            s.slots[n].present = false;
        else
            plug(n, it->second);
    }
    return true;
}

bool loadScenarioFile(const std::string& path, std::string* error)
{
    Guard guard;
    std::string text;
    std::string message;
    if (!readFile(path, &text, &message)) {
        if (error) *error = message;
        return false;
    }
    if (!loadScenario(text, &message)) {
        if (error) *error = path + ": " + message;
        return false;
    }
    return true;
}

void watchScenarioFile(const std::string& path)
{
    Guard guard;
    State& s = state();
    Lock lock(s.mutex);
    s.watched = path;
    s.watchedSeen = false;
    refresh(s);
}

void setLogFile(const std::string& path)
{
    State& s = state();
    Lock lock(s.mutex);
    s.logFile = path;
}

}  // namespace fakecam

// ---- the calls from the interposers ----

using namespace fakecam;

extern "C" int fakecam_node_of_path(const char* path)
{
    static const char prefix[] = "/dev/video";
    if (std::strncmp(path, prefix, sizeof prefix - 1) != 0) return -1;
    const char digit = path[sizeof prefix - 1];
    if (digit < '0' || digit > '9' || path[sizeof prefix] != '\0') return -1;
    return digit - '0';
}

extern "C" int fakecam_open(int n, const char* path, int flags)
{
    State& s = state();
    Lock lock(s.mutex);
    refresh(s);
    Call call;
    call.op = "open";
    call.node = n;
    call.name = path;
    call.flags = flags;
    Slot& slot = s.slots[n];
    int error = pathError(slot, "open");
    if (error == 0 && !slot.node.characterDevice && (flags & O_ACCMODE) != O_RDONLY) error = EACCES;
    int fd = -1;
    if (error == 0) {
        const std::string name = "fakecam-video" + std::to_string(n);
        fd = memfd_create(name.c_str(), (flags & O_CLOEXEC) ? MFD_CLOEXEC : 0);
        if (fd < 0) error = errno;
    }
    if (fd >= 0) {
        Descriptor d;
        d.node = n;
        d.generation = slot.generation;
        d.flags = flags;
        s.descriptors[fd] = std::move(d);
        ++openCount;
    }
    call.fd = fd;
    call.result = fd;
    call.error = error;
    record(s, std::move(call));
    errno = error;
    return fd;
}

extern "C" int fakecam_stat(int n, const char* path, fakecam_statinfo* info)
{
    State& s = state();
    Lock lock(s.mutex);
    refresh(s);
    Call call;
    call.op = "stat";
    call.node = n;
    call.name = path;
    Slot& slot = s.slots[n];
    const int error = pathError(slot, "stat");
    if (error == 0) {
        info->mode = slot.node.characterDevice ? (S_IFCHR | 0660) : (S_IFREG | 0644);
        info->rdevMajor = slot.node.characterDevice ? 81 : 0;
        info->rdevMinor = slot.node.characterDevice ? unsigned(n) : 0;
        info->uid = 0;
        info->gid = 44;  // video
    }
    call.result = error ? -1 : 0;
    call.error = error;
    record(s, std::move(call));
    errno = error;
    return error ? -1 : 0;
}

extern "C" int fakecam_is_fd(int fd)
{
    if (openCount.load(std::memory_order_relaxed) == 0) return 0;
    State& s = state();
    Lock lock(s.mutex);
    return s.descriptors.count(fd) ? 1 : 0;
}

extern "C" int fakecam_close(int fd)
{
    State& s = state();
    Lock lock(s.mutex);
    const auto it = s.descriptors.find(fd);
    Call call;
    call.op = "close";
    call.fd = fd;
    if (it != s.descriptors.end()) {
        call.node = it->second.node;
        s.descriptors.erase(it);
        --openCount;
    }
    const int result = ::close(fd);
    call.result = result;
    call.error = result ? errno : 0;
    const int error = call.error;
    record(s, std::move(call));
    errno = error;
    return result;
}

extern "C" int fakecam_ioctl(int fd, unsigned long request, void* arg)
{
    State& s = state();
    Lock lock(s.mutex);
    const auto it = s.descriptors.find(fd);
    if (it == s.descriptors.end()) {
        errno = EBADF;
        return -1;
    }
    Descriptor& d = it->second;
    // The kernel takes the request as 32 bits: a sign-extended int request is the same request.
    const uint32_t code = uint32_t(request);
    Call call;
    call.op = "ioctl";
    call.node = d.node;
    call.fd = fd;
    call.request = code;
    const char* name = requestName(code);
    call.name = name ? name : "";
    Slot& slot = s.slots[d.node];
    int error = 0;
    if (!slot.present || slot.generation != d.generation)
        error = ENODEV;
    else if (!arg)
        error = EFAULT;
    else if (injected(slot.node, d.counts, operationName(code), &error)) {
        if (code == UVCIOC_CTRL_QUERY) {
            const auto* q = static_cast<const uvc_xu_control_query*>(arg);
            call.xuUnit = q->unit;
            call.xuSelector = q->selector;
            call.xuQuery = q->query;
            call.xuSize = q->size;
        }
    } else {
        const Node& node = slot.node;
        switch (code) {
            case VIDIOC_QUERYCAP: {
                auto* cap = static_cast<v4l2_capability*>(arg);
                std::memset(cap, 0, sizeof *cap);
                copyText(cap->driver, sizeof cap->driver, node.driver);
                copyText(cap->card, sizeof cap->card, node.card);
                copyText(cap->bus_info, sizeof cap->bus_info, node.busInfo);
                cap->version = (6u << 16) | (1u << 8);
                cap->capabilities = node.capabilities;
                cap->device_caps = node.deviceCaps;
                break;
            }
            case VIDIOC_ENUM_FMT: {
                auto* f = static_cast<v4l2_fmtdesc*>(arg);
                call.index = f->index;
                if (f->index >= node.formats.size()) {
                    error = EINVAL;
                    break;
                }
                const Format& format = node.formats[f->index];
                const uint32_t index = f->index;
                std::memset(f, 0, sizeof *f);
                f->index = index;
                f->type = format.type;
                f->pixelformat = format.pixelformat;
                copyText(f->description, sizeof f->description, format.description);
                break;
            }
            case UVCIOC_CTRL_QUERY:
                error = extensionUnit(slot, d, static_cast<uvc_xu_control_query*>(arg), call);
                break;
            default:
                error = streamingIoctl(fd, slot, d, code, arg, call);
                break;
        }
    }
    call.result = error ? -1 : 0;
    call.error = error;
    record(s, std::move(call));
    errno = error;
    return error ? -1 : 0;
}

extern "C" void* fakecam_mmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset)
{
    State& s = state();
    Lock lock(s.mutex);
    const auto it = s.descriptors.find(fd);
    Call call;
    call.op = "mmap";
    call.fd = fd;
    call.index = uint32_t(offset);
    call.flags = int(length);
    int error = 0;
    void* result = MAP_FAILED;
    if (it == s.descriptors.end()) {
        error = EBADF;
    } else {
        Descriptor& d = it->second;
        call.node = d.node;
        Slot& slot = s.slots[d.node];
        if (!slot.present || slot.generation != d.generation)
            error = ENODEV;
        else if (injected(slot.node, d.counts, "mmap", &error)) {
        } else if (!(flags & MAP_SHARED) || d.stride == 0 || offset < 0 ||
                   size_t(offset) % d.stride != 0 ||
                   size_t(offset) / d.stride >= d.buffers.size() || length == 0 ||
                   length > d.stride) {
            error = EINVAL;
        } else {
            result = ::mmap(addr, length, prot, flags, fd, offset);
            if (result == MAP_FAILED)
                error = errno;
            else {
                s.mappings[reinterpret_cast<uintptr_t>(result)] = {d.node, fd, length};
                ++mappingCount;
            }
        }
    }
    call.result = error ? -1 : 0;
    call.error = error;
    record(s, std::move(call));
    errno = error;
    return result;
}

extern "C" void fakecam_munmap_notice(void* addr, size_t length)
{
    if (mappingCount.load(std::memory_order_relaxed) == 0) return;
    State& s = state();
    Lock lock(s.mutex);
    const auto it = s.mappings.find(reinterpret_cast<uintptr_t>(addr));
    if (it == s.mappings.end()) return;
    Call call;
    call.op = "munmap";
    call.node = it->second.node;
    call.fd = it->second.fd;
    call.flags = int(length);
    s.mappings.erase(it);
    --mappingCount;
    record(s, std::move(call));
}
