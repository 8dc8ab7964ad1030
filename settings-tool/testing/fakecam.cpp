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
#include <mutex>
#include <sstream>

#include "fakecam_hooks.h"
#include "fakecam_internal.h"

namespace fakecam {
namespace {

// The place of one /dev/video node; while `present` is false, open and stat of its path fail with
// ENOENT, and descriptors opened on it answer ENODEV.
struct Slot {
    bool present = false;
    Node node;
    uint64_t generation = 0;            // changes on every plug, so old descriptors go stale
    std::map<std::string, int> counts;  // calls of open and stat since the plug
};

// Kept per mapped address so that a later munmap of that address can be logged with the node and
// descriptor it came from.
struct Mapping {
    int node;
    int fd;
    size_t length;
};

// All of the fake camera's state; every member is read and written only under `mutex`. Descriptors
// are keyed by the real memfd number handed to the caller, and `watched`, `watchedSeen` and
// `watchedStat` remember the scenario file as refresh last saw it.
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

// These mirror the sizes of `descriptors` and `mappings` so fakecam_is_fd and
// fakecam_munmap_notice can answer without the lock while nothing fake is open or mapped; they are
// only changed under the lock, together with their maps.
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

// The error of an open or stat of a node's path: absent, injected, or none.
int pathError(Slot& slot, const char* op)
{
    // A missing node fails before any injected failure is counted; otherwise `injected` checks the
    // node's failures against the per-node counts in the slot, which is why open and stat are
    // counted since the plug and not per descriptor.
    int error = 0;
    if (!slot.present) return ENOENT;
    return injected(slot.node, slot.counts, op, &error) ? error : 0;
}

void record(State& s, Call call);

// A call on the path of node `n`.
Call pathCall(const char* op, int n, const char* path)
{
    // For open and stat, `name` holds the path, which Call::text prints as path=.
    Call call;
    call.op = op;
    call.node = n;
    call.name = path;
    return call;
}

// Logs `call` with its outcome and returns `result` with errno set as the C library would.
int finish(State& s, Call call, int result, int error)
{
    call.result = result;
    call.error = error;
    record(s, std::move(call));
    errno = error;
    return result;
}

void record(State& s, Call call)
{
    // The log file is opened again for each line in append mode, so lines from several threads or
    // processes interleave whole; when it cannot be opened the line is dropped there, but the
    // in-memory log still gets the call.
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

// Preload mode: reads the watched scenario file again when it changed since the last look.
void refresh(State& s)
{
    if (s.watched.empty()) return;
    struct stat now;
    const bool present = ::stat(s.watched.c_str(), &now) == 0;
    // Unchanged means the same presence and, for a present file, the same inode, size and
    // modification time to the nanosecond; replacing the file by a rename changes the inode, so it
    // is read again.
    if (present == s.watchedSeen &&
        (!present || (now.st_ino == s.watchedStat.st_ino && now.st_size == s.watchedStat.st_size &&
                      now.st_mtim.tv_sec == s.watchedStat.st_mtim.tv_sec &&
                      now.st_mtim.tv_nsec == s.watchedStat.st_mtim.tv_nsec)))
        return;
    // The new stat is remembered before reading, so a file that cannot be read or parsed is not
    // retried until it changes again, and the nodes plugged before stay as they were.
    s.watchedSeen = present;
    s.watchedStat = now;
    std::string error;
    std::string text;
    // An absent file leaves `nodes` empty, so the loop below unplugs every node.
    if (present && !readFile(s.watched, &text, &error)) {
        std::fprintf(stderr, "fakecam: %s\n", error.c_str());
        return;
    }
    std::map<int, Node> nodes;
    if (present && !parseScenario(text, &nodes, &error)) {
        std::fprintf(stderr, "fakecam: %s: %s\n", s.watched.c_str(), error.c_str());
        return;
    }
    // Only indices 0 to 9 are looked up; nodes the scenario gives other numbers are ignored.
    for (int n = 0; n < kNodes; ++n) {
        const auto it = nodes.find(n);
        Slot& slot = s.slots[n];
        if (it == nodes.end()) {
            // The generation is kept; a later plug gives a new one, so descriptors opened before
            // the unplug stay stale.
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

}  // namespace

// ---- the control API ----

std::string Call::text() const
{
    std::ostringstream out;
    out << op << " node=" << node << " fd=" << fd;
    if (op == "open" || op == "stat") out << " path=" << name;
    if (op == "open") out << " flags=0x" << std::hex << flags << std::dec;
    if (op == "ioctl") {
        out << " request=" << (name.empty() ? "?" : name);
        // "0x%08x" needs at most 11 bytes, so 16 is enough.
        char hex[16];
        std::snprintf(hex, sizeof hex, "0x%08x", request);
        out << " code=" << hex;
        if (name == "VIDIOC_ENUM_FMT" || name == "VIDIOC_QUERYBUF" || name == "VIDIOC_QBUF" ||
            name == "VIDIOC_DQBUF" || name == "VIDIOC_REQBUFS")
            out << " index=" << index;
        if (name == "VIDIOC_S_FMT") out << " size=" << width << 'x' << height;
    }
    // xuQuery stays -1 except for extension-unit queries, so other calls print no unit fields.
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
    // mmap stores the offset in `index` and the length in `flags`; munmap fills only `flags`, so
    // its offset prints as 0.
    if (op == "mmap" || op == "munmap") out << " offset=" << index << " length=" << flags;
    out << " result=" << result << " errno=" << error;
    return out.str();
}

// The watched scenario file and the log file are kept; only nodes, descriptor records, mappings
// and the log go.
void reset()
{
    State& s = state();
    Lock lock(s.mutex);
    // Slot{} also resets the generation to 0; nextGeneration keeps counting, so a later plug never
    // reuses a number.
    for (Slot& slot : s.slots) slot = Slot{};
    // Descriptors still open stay real descriptors of the process; they are only forgotten.
    s.descriptors.clear();
    openCount = 0;
    s.mappings.clear();
    mappingCount = 0;
    s.log.clear();
}

// Always takes a new generation, even over a node that is already plugged, so descriptors opened
// before answer ENODEV; the per-node call counts for open and stat start again.
void plug(int index, const Node& node)
{
    // An index outside 0 to 9 is ignored without an error.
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
    // The node and its generation stay; descriptors of it answer ENODEV through the `present`
    // check, and a replug gives a new generation, so they never come back.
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
    // The generation is untouched, so open descriptors keep working and see the changed answers;
    // an unplugged node is left unchanged.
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
    // Parsing happens before the lock and before any slot changes, so a malformed text leaves
    // every node as it was.
    if (!parseScenario(text, &nodes, &message)) {
        if (error) *error = message;
        return false;
    }
    State& s = state();
    Lock lock(s.mutex);
    // Unlike refresh, every node in the text goes through plug, so descriptors on nodes that stay
    // plugged turn stale; plug takes the lock again, which the recursive mutex allows.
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
    // readFile's own calls to the C library then go straight through and are neither answered nor
    // logged as fake calls.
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
    // Clearing watchedSeen makes refresh read a present file at once; a file absent at this point
    // matches the cleared state, so the nodes stay untouched until it appears.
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

// Only one digit is accepted: "/dev/video3" gives 3, while "/dev/video10" and "/dev/video3x" give
// -1 because the byte after the digit must end the string.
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
    // Refresh comes first so that a changed scenario file applies to this very call.
    refresh(s);
    Call call = pathCall("open", n, path);
    call.flags = flags;
    Slot& slot = s.slots[n];
    int error = pathError(slot, "open");
    // A node that stat reports as a regular file may only be opened read-only; any write access
    // mode fails with EACCES.
    if (error == 0 && !slot.node.characterDevice && (flags & O_ACCMODE) != O_RDONLY) error = EACCES;
    int fd = -1;
    if (error == 0) {
        const std::string name = "fakecam-video" + std::to_string(n);
        // A memfd gives the caller a real descriptor, so close and mmap on it work in the kernel,
        // while the record below ties it to the node and its current generation.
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
    return finish(s, std::move(call), fd, error);
}

extern "C" int fakecam_stat(int n, const char* path, fakecam_statinfo* info)
{
    State& s = state();
    Lock lock(s.mutex);
    refresh(s);
    Slot& slot = s.slots[n];
    const int error = pathError(slot, "stat");
    if (error == 0) {
        // A regular-file node reports no device numbers; a character device reports minor n, the
        // node's index.
        info->mode = slot.node.characterDevice ? (S_IFCHR | 0660) : (S_IFREG | 0644);
        info->rdevMajor = slot.node.characterDevice ? 81 : 0;
        info->rdevMinor = slot.node.characterDevice ? unsigned(n) : 0;
        info->uid = 0;
        info->gid = 44;  // video
    }
    return finish(s, pathCall("stat", n, path), error ? -1 : 0, error);
}

extern "C" int fakecam_is_fd(int fd)
{
    if (openCount.load(std::memory_order_relaxed) == 0) return 0;
    State& s = state();
    Lock lock(s.mutex);
    return s.descriptors.count(fd) ? 1 : 0;
}

// Descriptors that are not fake are still closed here and logged with node -1.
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
    // A descriptor the fake camera does not know fails with EBADF and is not logged.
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
    // The checks run in order: a node gone or replaced since the open, then a null argument, then
    // an injected failure counted per descriptor; for an injected extension-unit failure only the
    // query's header fields are logged, with no data.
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
        // answerIoctl fills the logged call's fields and returns the errno of the answer, 0 on
        // success.
        error = answerIoctl(fd, slot.node, d, code, arg, call);
    }
    return finish(s, std::move(call), error ? -1 : 0, error);
}

extern "C" void* fakecam_mmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset)
{
    State& s = state();
    Lock lock(s.mutex);
    const auto it = s.descriptors.find(fd);
    Call call;
    call.op = "mmap";
    call.fd = fd;
    // The offset and length are logged through `index` and `flags`.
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
    // The log records 0 on success, not the address.
    call.result = error ? -1 : 0;
    call.error = error;
    record(s, std::move(call));
    errno = error;
    return result;
}

extern "C" void fakecam_munmap_notice(void* addr, size_t length)
{
    // Only a munmap at the exact start of a fake mapping is logged; other addresses are ignored,
    // and the length is logged as the caller gave it.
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
