// Kernel launches: configuration checks, the worker pool that runs the blocks, dynamic shared
// memory with its canary, and the runs of a checked launch.
#include <link.h>
#include <sched.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "gpu/cpu_device_control.h"
#include "sanitizers.h"
#include "scheduler.h"
#include "state.h"

namespace kqgpu {
namespace {

constexpr size_t kCanaryBytes = 64;
// Checked mode guards more: an overrun by a stride of the block reaches past a short canary. Each
// block checks the first kCanaryBytes, each worker the whole canary after its last block.
constexpr size_t kCheckedCanaryBytes = 4096;
constexpr unsigned char kCanaryByte = 0x5A;
constexpr unsigned long long kCallerThreshold = 2000;  // fewer threads: run on the caller

int workersFromEnvironment()
{
    if (const char* v = std::getenv("KQ_GPU_WORKERS")) {
        const int n = std::atoi(v);
        if (n >= 1) return n < 256 ? n : 256;
    }
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        const int n = CPU_COUNT(&set);
        if (n >= 1) return n;
    }
    const unsigned n = std::thread::hardware_concurrency();
    return n >= 1 ? static_cast<int>(n) : 1;
}

bool flagFromEnvironment(const char* name)
{
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0' && std::strcmp(v, "0") != 0 && std::strcmp(v, "off") != 0;
}

struct FaultLog {
    std::mutex mutex;
    bool record = false;
    std::vector<std::string> faults;
    unsigned long long count = 0;
};
FaultLog& faultLog()
{
    static FaultLog* log = new FaultLog;
    return *log;
}

unsigned long long faultCount()
{
    FaultLog& log = faultLog();
    std::lock_guard<std::mutex> lock(log.mutex);
    return log.count;
}

// ---- Static shared memory -------------------------------------------------------------------

// A module's section of static shared memory, as its thread-local storage template shows it: the
// guards (found by their contents: every variable is zero in the template) and the variables
// between them.
struct StaticSharedSection {
    const char* begin;
    void* (*anchor)();
    ptrdiff_t anchorToSection;  // the section in a thread: anchor() + anchorToSection
    std::vector<std::pair<size_t, size_t>> variables;  // offset, bytes
    std::vector<size_t> guards;
    unsigned users;
};

struct StaticSharedRegistry {
    std::mutex mutex;
    std::vector<std::shared_ptr<StaticSharedSection>> sections;
    std::atomic<unsigned long long> generation{1};
};
StaticSharedRegistry& staticShared()
{
    static StaticSharedRegistry* r = new StaticSharedRegistry;
    return *r;
}

// The module's thread-local storage that holds `begin`: its template's start, and its block in the
// calling thread.
struct TlsOf {
    const char* address;
    uintptr_t templateStart = 0;
    char* block = nullptr;
};
int findTls(dl_phdr_info* info, size_t, void* data)
{
    TlsOf& t = *static_cast<TlsOf*>(data);
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& ph = info->dlpi_phdr[i];
        if (ph.p_type != PT_TLS) continue;
        const uintptr_t start = info->dlpi_addr + ph.p_vaddr;
        const uintptr_t a = reinterpret_cast<uintptr_t>(t.address);
        if (a >= start && a - start < ph.p_memsz) {
            t.templateStart = start;
            t.block = static_cast<char*>(info->dlpi_tls_data);
            return 1;
        }
    }
    return 0;
}

// The calling thread's static shared sections: where they are in this thread.
struct LocalSection {
    char* base;
    std::shared_ptr<const StaticSharedSection> section;
};
struct LocalSections {
    unsigned long long generation = 0;
    std::vector<LocalSection> list;
};
std::vector<LocalSection>& localStaticShared()
{
    thread_local LocalSections local;
    StaticSharedRegistry& r = staticShared();
    if (local.generation != r.generation.load(std::memory_order_acquire)) {
        std::lock_guard<std::mutex> lock(r.mutex);
        local.generation = r.generation.load(std::memory_order_relaxed);
        local.list.clear();
        for (const auto& s : r.sections)
            local.list.push_back(
                LocalSection{static_cast<char*>(s->anchor()) + s->anchorToSection, s});
    }
    return local.list;
}

// A variable in the calling thread.
struct StaticVariable {
    char* at;
    size_t bytes;
};

void fillStaticShared(const std::vector<LocalSection>& sections, unsigned char fill)
{
    for (const LocalSection& l : sections)
        for (const auto& v : l.section->variables) std::memset(l.base + v.first, fill, v.second);
}

// The variables that a block changed from `fill`: those that the kernel writes, which the later
// blocks of the worker refill (the others still hold the fill).
std::vector<StaticVariable> writtenStaticShared(const std::vector<LocalSection>& sections,
                                                unsigned char fill)
{
    std::vector<StaticVariable> out;
    for (const LocalSection& l : sections) {
        for (const auto& v : l.section->variables) {
            const char* p = l.base + v.first;
            for (size_t i = 0; i < v.second; ++i) {
                if (static_cast<unsigned char>(p[i]) != fill) {
                    out.push_back(StaticVariable{l.base + v.first, v.second});
                    break;
                }
            }
        }
    }
    return out;
}

// False when a kernel wrote past a static shared variable (into the guard after it); the guards
// are restored.
bool staticGuardsIntact(const std::vector<LocalSection>& sections)
{
    bool intact = true;
    for (const LocalSection& l : sections) {
        for (size_t g : l.section->guards) {
            if (std::memcmp(l.base + g, KQGPU_SHARED_GUARD, kSharedGuardBytes) != 0) {
                intact = false;
                std::memcpy(l.base + g, KQGPU_SHARED_GUARD, kSharedGuardBytes);
            }
        }
    }
    return intact;
}

struct Job {
    const KernelCall* call;
    dim3 grid, block;
    size_t sharedBytes;
    const unsigned* order;
    bool reverseBlocks;
    bool fiberExpansion;       // kernels in phases run as fibers
    unsigned char sharedFill;  // checked mode: what each block's shared memory holds at its start
    size_t canaryBytes;
    unsigned long long blocks;
    std::atomic<unsigned long long> next{0};
    std::atomic<bool> canaryBroken{false};
    std::atomic<bool> staticGuardBroken{false};
    std::atomic<bool> floatAtomics{false};
    std::atomic<bool> phased{false};
};

// The calling OS thread's dynamic shared memory: `bytes`, then the canary (canaryBytes).
unsigned char* sharedBuffer(size_t bytes, size_t canaryBytes)
{
    struct Buffer {
        unsigned char* data = nullptr;
        size_t capacity = 0;
        ~Buffer()
        {
#if KQGPU_ASAN
            if (data) ASAN_UNPOISON_MEMORY_REGION(data, capacity);
#endif
            std::free(data);
        }
    };
    thread_local Buffer buffer;
    const size_t need = bytes + canaryBytes;
    if (buffer.capacity < need) {
#if KQGPU_ASAN
        if (buffer.data) ASAN_UNPOISON_MEMORY_REGION(buffer.data, buffer.capacity);
#endif
        std::free(buffer.data);
        buffer.capacity = (need + 4095) / 4096 * 4096;
        buffer.data = static_cast<unsigned char*>(std::aligned_alloc(64, buffer.capacity));
        if (buffer.data == nullptr) {
            std::fprintf(stderr, "kq_gpu: no memory for shared memory\n");
            std::abort();
        }
    }
#if KQGPU_ASAN
    ASAN_UNPOISON_MEMORY_REGION(buffer.data, buffer.capacity);
#endif
    std::memset(buffer.data + bytes, kCanaryByte, canaryBytes);
#if KQGPU_ASAN
    ASAN_POISON_MEMORY_REGION(buffer.data + bytes, buffer.capacity - bytes);
#endif
    return buffer.data;
}

bool canaryIntact(const unsigned char* data, size_t bytes, size_t canaryBytes = kCanaryBytes)
{
#if KQGPU_ASAN
    (void)data;
    (void)bytes;
    (void)canaryBytes;
    return true;  // the sanitizer reports the access itself
#else
    for (size_t i = 0; i < canaryBytes; ++i)
        if (data[bytes + i] != kCanaryByte) return false;
    return true;
#endif
}

void runBlocks(Job& job)
{
    blockDim = job.block;
    gridDim = job.grid;
    unsigned char* shared = sharedBuffer(job.sharedBytes, job.canaryBytes);
    dynamicSharedMemory = shared;
    floatAtomicUsed = false;
    Scheduler& scheduler = Scheduler::local();
    const bool checked = checkedMode();
    const unsigned long long gx = job.grid.x, gxy = gx * job.grid.y;
    static const std::vector<LocalSection> none;
    const std::vector<LocalSection>& statics = checked ? localStaticShared() : none;
    // Static shared memory: all of it filled before the worker's first block, then what that
    // block wrote before each later one.
    fillStaticShared(statics, job.sharedFill);
    bool firstBlock = true;
    std::vector<StaticVariable> written;
    for (;;) {
        unsigned long long b = job.next.fetch_add(1, std::memory_order_relaxed);
        if (b >= job.blocks) break;
        if (job.reverseBlocks) b = job.blocks - 1 - b;
        blockIdx =
            uint3{static_cast<unsigned>(b % gx), static_cast<unsigned>((b / gx) % job.grid.y),
                  static_cast<unsigned>(b / gxy)};
        if (checked) {
            std::memset(shared, job.sharedFill, job.sharedBytes);
            for (const StaticVariable& v : written) std::memset(v.at, job.sharedFill, v.bytes);
        }
        if (scheduler.runBlock(*job.call, job.order, job.fiberExpansion))
            job.phased.store(true, std::memory_order_relaxed);
        if (checked && firstBlock) {
            written = writtenStaticShared(statics, job.sharedFill);
            firstBlock = false;
        }
        if (!canaryIntact(shared, job.sharedBytes)) {
            job.canaryBroken.store(true, std::memory_order_relaxed);
            std::memset(shared + job.sharedBytes, kCanaryByte, job.canaryBytes);
        }
    }
    if (job.canaryBytes > kCanaryBytes && !canaryIntact(shared, job.sharedBytes, job.canaryBytes))
        job.canaryBroken.store(true, std::memory_order_relaxed);
    if (checked && !staticGuardsIntact(statics))
        job.staticGuardBroken.store(true, std::memory_order_relaxed);
    if (floatAtomicUsed) job.floatAtomics.store(true, std::memory_order_relaxed);
}

// Persistent workers; the launching thread takes part in every launch.
class Pool {
public:
    static Pool& instance()
    {
        static Pool* pool = new Pool(workers() - 1);
        return *pool;
    }

    void run(Job& job)
    {
        std::lock_guard<std::mutex> launch(launchMutex_);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            job_ = &job;
            ++generation_;
        }
        wake_.notify_all();
        runBlocks(job);
        std::unique_lock<std::mutex> lock(mutex_);
        job_ = nullptr;
        done_.wait(lock, [&] { return busy_ == 0; });
    }

private:
    explicit Pool(int threads)
    {
        for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
        for (std::thread& t : threads_) t.detach();
    }

    void work()
    {
        unsigned long long seen = 0;
        for (;;) {
            Job* job;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                wake_.wait(lock, [&] { return job_ != nullptr && generation_ != seen; });
                seen = generation_;
                job = job_;
                ++busy_;
            }
            runBlocks(*job);
            std::lock_guard<std::mutex> lock(mutex_);
            if (--busy_ == 0) done_.notify_all();
        }
    }

    std::vector<std::thread> threads_;
    std::mutex launchMutex_;
    std::mutex mutex_;
    std::condition_variable wake_, done_;
    Job* job_ = nullptr;
    unsigned long long generation_ = 0;
    unsigned busy_ = 0;
};

void execute(Job& job)
{
    const unsigned long long threads =
        job.blocks * (static_cast<unsigned long long>(job.block.x) * job.block.y * job.block.z);
    if (workers() > 1 && threads >= kCallerThreshold && job.blocks > 1)
        Pool::instance().run(job);
    else
        runBlocks(job);
}

cudaError_t validate(dim3 grid, dim3 block, size_t sharedBytes)
{
    cudaDeviceProp p;
    {
        std::lock_guard<std::mutex> lock(configMutex());
        p = config().props;
    }
    const unsigned long long threads = static_cast<unsigned long long>(block.x) * block.y * block.z;
    if (block.x == 0 || block.y == 0 || block.z == 0 || grid.x == 0 || grid.y == 0 || grid.z == 0)
        return cudaErrorInvalidConfiguration;
    if (block.x > static_cast<unsigned>(p.maxThreadsDim[0]) ||
        block.y > static_cast<unsigned>(p.maxThreadsDim[1]) ||
        block.z > static_cast<unsigned>(p.maxThreadsDim[2]) ||
        threads > static_cast<unsigned long long>(p.maxThreadsPerBlock))
        return cudaErrorInvalidConfiguration;
    if (grid.x > static_cast<unsigned>(p.maxGridSize[0]) ||
        grid.y > static_cast<unsigned>(p.maxGridSize[1]) ||
        grid.z > static_cast<unsigned>(p.maxGridSize[2]))
        return cudaErrorInvalidConfiguration;
    if (sharedBytes > p.sharedMemPerBlock) return cudaErrorInvalidValue;
    return cudaSuccess;
}

// ---- Checked launches ------------------------------------------------------------------------

// The row data of an allocation (its padding excluded), for snapshots and comparisons.
std::vector<unsigned char> dataOf(const Allocation& a)
{
    std::vector<unsigned char> out;
    out.reserve(a.width * a.height);
    forEachSpan(
        a, 0, a.bytes,
        [&](size_t o, size_t n) { out.insert(out.end(), a.base + o, a.base + o + n); },
        [](size_t, size_t) {});
    return out;
}

void restore(const Allocation& a, const std::vector<unsigned char>& data)
{
    size_t at = 0;
    forEachSpan(
        a, 0, a.bytes,
        [&](size_t o, size_t n) {
            std::memcpy(a.base + o, data.data() + at, n);
            at += n;
        },
        [](size_t, size_t) {});
}

// Offset of the first difference, or -1. With float atomics, 4-byte words that are close
// as floats count as equal: their sums depend on the order of the additions.
long long firstDifference(const std::vector<unsigned char>& a, const std::vector<unsigned char>& b,
                          bool floatTolerance)
{
    for (size_t i = 0; i < a.size(); ++i) {
        if (a[i] == b[i]) continue;
        if (floatTolerance && a.size() - (i & ~size_t{3}) >= 4) {
            const size_t w = i & ~size_t{3};
            float x, y;
            std::memcpy(&x, &a[w], 4);
            std::memcpy(&y, &b[w], 4);
            const float scale = std::fmax(1.0f, std::fmax(std::fabs(x), std::fabs(y)));
            if (std::isfinite(x) && std::isfinite(y) && std::fabs(x - y) <= 1e-4f * scale) {
                i = w + 3;
                continue;
            }
        }
        return static_cast<long long>(i);
    }
    return -1;
}

// After the reference run: the kernel wrote nothing into the padding of a pitched allocation or
// past an allocation's end (both are restored).
void checkUnwrittenIntact(const KernelCall& call, const Allocation& a)
{
#if !KQGPU_ASAN
    bool broken = false;
    if (a.pitched) {
        forEachSpan(
            a, 0, a.bytes, [](size_t, size_t) {},
            [&](size_t o, size_t n) {
                for (size_t i = 0; i < n; ++i) {
                    if (a.base[o + i] != kPaddingByte) {
                        broken = true;
                        a.base[o + i] = kPaddingByte;
                    }
                }
            });
    }
    if (broken)
        reportFault(std::string(call.name) + ": the kernel wrote into the padding of a pitched " +
                    "allocation (row width " + std::to_string(a.width) + ", pitch " +
                    std::to_string(a.pitch) + "): a pitch taken as the width?");
    for (size_t i = 0; i < kTailBytes; ++i) {
        if (a.base[a.bytes + i] != kGarbageByte) {
            reportFault(std::string(call.name) +
                        ": the kernel wrote past the end of an allocation (" +
                        std::to_string(a.bytes) + " bytes)");
            std::memset(a.base + a.bytes, kGarbageByte, kTailBytes);
            break;
        }
    }
#else
    (void)call;
    (void)a;
#endif
}

// What a checked run puts where no thread has written: the block's shared memory at its start,
// the pitch padding and the bytes past the end of the arguments' allocations. The reference run
// has the patterns of new memory; each comparison run has others (positive, negative, tiny and
// huge as floats), so that a result read from there changes.
struct Fills {
    unsigned char shared, padding, tail;
};
constexpr Fills kReferenceFills{kGarbageByte, kPaddingByte, kGarbageByte};
constexpr Fills kVariantFills[] = {{0x3C, 0x7E, 0x96}, {0x7E, 0x96, 0x3C}, {0x96, 0x3C, 0x7E}};

// How a checked run executes the blocks.
struct RunMode {
    const unsigned* order;  // thread order, or null
    bool reverseBlocks;
    bool fiberExpansion;
};

// Runs every block once; false when a block wrote past its dynamic shared memory. *phased is set
// when the kernel is written in phases.
bool runJob(const KernelCall& call, dim3 grid, dim3 block, size_t sharedBytes, RunMode mode,
            bool* floatAtomics, bool* phased = nullptr, Fills fills = kReferenceFills)
{
    Job job;
    job.call = &call;
    job.grid = grid;
    job.block = block;
    job.sharedBytes = sharedBytes;
    job.order = mode.order;
    job.reverseBlocks = mode.reverseBlocks;
    job.fiberExpansion = mode.fiberExpansion;
    job.sharedFill = fills.shared;
    job.canaryBytes = checkedMode() ? kCheckedCanaryBytes : kCanaryBytes;
    job.blocks = static_cast<unsigned long long>(grid.x) * grid.y * grid.z;
    execute(job);
    if (job.staticGuardBroken)
        reportFault(std::string(call.name) +
                    ": write past the end of a static __shared__ variable");
    if (floatAtomics != nullptr && job.floatAtomics) *floatAtomics = true;
    if (phased != nullptr && job.phased) *phased = true;
    return !job.canaryBroken;
}

std::string overflowMessage(const KernelCall& call, size_t sharedBytes)
{
    return std::string(call.name) + ": write past the end of the dynamic shared memory (" +
           std::to_string(sharedBytes) + " bytes)";
}

// The pointer arguments (and listed members) that a GPU would not accept: outside device memory,
// or not aligned to their type.
void checkPointers(const KernelCall& call, std::vector<Allocation>* targets)
{
    for (unsigned i = 0; i < call.pointerCount; ++i) {
        const PointerArg& p = call.pointers[i];
        if (p.address == nullptr || p.texture) continue;
        Allocation a;
        if (!findAllocation(p.address, 0, &a)) {
            reportFault(std::string(call.name) + ": pointer argument " + std::to_string(i + 1) +
                        " is not device memory");
            continue;
        }
        if (reinterpret_cast<uintptr_t>(p.address) % p.alignment != 0)
            reportFault(std::string(call.name) + ": pointer argument " + std::to_string(i + 1) +
                        " is not aligned to its type (" + std::to_string(p.alignment) +
                        " bytes): a misaligned address on a GPU");
        bool seen = false;
        for (const Allocation& t : *targets) seen = seen || t.base == a.base;
        if (!seen) targets->push_back(a);
    }
}

// A struct parameter's bytes hold no device pointer or texture object that its list leaves out:
// neither checked mode nor the queue would see that buffer (or, pointing into a listed buffer, the
// next change of the caller may make it another).
void checkStructs(const KernelCall& call)
{
    for (unsigned s = 0; s < call.structCount; ++s) {
        const StructArg& arg = call.structs[s];
        const unsigned char* bytes = static_cast<const unsigned char*>(call.params) + arg.offset;
        for (size_t o = 0; o + sizeof(uintptr_t) <= arg.bytes; o += alignof(void*)) {
            uintptr_t word;
            std::memcpy(&word, bytes + o, sizeof word);
            if (word == 0) continue;
            const void* p = reinterpret_cast<const void*>(word);
            bool listed = false;
            for (unsigned i = 0; i < call.pointerCount; ++i)
                listed = listed || call.pointers[i].address == p;
            if (listed) continue;
            Allocation a;
            uintptr_t begin, end;
            const bool unlisted = findAllocation(p, 0, &a) || textureMemory(p, &begin, &end);
            if (unlisted)
                reportFault(std::string(call.name) + ": a member of " + arg.type + " (byte " +
                            std::to_string(o) +
                            ") holds a device pointer or texture object that its "
                            "GPU_DEVICE_POINTERS list leaves out");
        }
    }
}

// A texture argument that reads memory which the launch writes: the texture path of a GPU is not
// coherent with the launch's writes, so what it reads is undefined. Only the data bytes of the
// allocation are kept and compared: its padding and tail are checked apart (and poisoned under
// the sanitizer).
struct TextureRead {
    unsigned argument;
    Allocation allocation;
    size_t offset, length;
    std::vector<unsigned char> before;
};

std::vector<unsigned char> textureData(const TextureRead& r)
{
    std::vector<unsigned char> out;
    forEachSpan(
        r.allocation, r.offset, r.length,
        [&](size_t o, size_t n) {
            out.insert(out.end(), r.allocation.base + o, r.allocation.base + o + n);
        },
        [](size_t, size_t) {});
    return out;
}

std::vector<TextureRead> texturesOfTargets(const KernelCall& call,
                                           const std::vector<Allocation>& targets)
{
    std::vector<TextureRead> out;
    for (unsigned i = 0; i < call.pointerCount; ++i) {
        const PointerArg& p = call.pointers[i];
        uintptr_t begin, end;
        if (!p.texture || !textureMemory(p.address, &begin, &end)) continue;
        for (const Allocation& a : targets) {
            const uintptr_t base = reinterpret_cast<uintptr_t>(a.base);
            if (begin < base + a.bytes && base < end) {
                const uintptr_t from = std::max(begin, base), to = std::min(end, base + a.bytes);
                TextureRead r{i + 1, a, from - base, to - from, {}};
                r.before = textureData(r);
                out.push_back(std::move(r));
                break;
            }
        }
    }
    return out;
}

void checkTexturesUnwritten(const KernelCall& call, const std::vector<TextureRead>& reads)
{
    for (const TextureRead& r : reads)
        if (textureData(r) != r.before)
            reportFault(std::string(call.name) +
                        ": the launch writes memory that texture argument " +
                        std::to_string(r.argument) +
                        " reads (undefined on a GPU: its texture reads do not see the launch's "
                        "writes)");
}

void checkedLaunch(const KernelCall& call, dim3 grid, dim3 block, size_t sharedBytes)
{
    std::vector<Allocation> targets;
    checkPointers(call, &targets);
    checkStructs(call);
    std::vector<std::vector<unsigned char>> before, forward;
    for (const Allocation& a : targets) {
        fillUnwritten(a, kPaddingByte, kGarbageByte);
        before.push_back(dataOf(a));
    }
    const std::vector<TextureRead> textureReads = texturesOfTargets(call, targets);

    // The reference is the fiber expansion in index order: threads as on the GPU, with real
    // barriers. A kernel in phases then runs its loop expansion forward, in reverse and shuffled;
    // any other kernel runs in reverse and shuffled order again on fibers.
    bool floatAtomics = false, phased = false;
    if (!runJob(call, grid, block, sharedBytes, RunMode{nullptr, false, true}, &floatAtomics,
                &phased))
        reportFault(overflowMessage(call, sharedBytes));
    for (const Allocation& a : targets) {
        checkUnwrittenIntact(call, a);
        forward.push_back(dataOf(a));
    }
    checkTexturesUnwritten(call, textureReads);

    const unsigned threads = block.x * block.y * block.z;
    std::vector<unsigned> reverse(threads), shuffled(threads);
    for (unsigned i = 0; i < threads; ++i) reverse[i] = threads - 1 - i;
    for (unsigned i = 0; i < threads; ++i) shuffled[i] = i;
    unsigned long long seed = 0x9E3779B97F4A7C15ull ^ threads;
    for (unsigned i = threads; i > 1; --i) {
        seed ^= seed << 13;
        seed ^= seed >> 7;
        seed ^= seed << 17;
        std::swap(shuffled[i - 1], shuffled[seed % i]);
    }
    const struct {
        const char* name;
        RunMode mode;
    } fiberVariants[] = {{"reverse thread order", {reverse.data(), true, true}},
                         {"shuffled thread order", {shuffled.data(), false, true}}},
      loopVariants[] = {
          {"loop expansion", {nullptr, false, false}},
          {"loop expansion in reverse thread order", {reverse.data(), true, false}},
          {"loop expansion in shuffled thread order", {shuffled.data(), false, false}}};
    // Runs from the arguments' first contents; the first target whose row data differs from the
    // reference run's (-1 when none does) and the offset of that difference.
    const auto runFrom = [&](RunMode mode, Fills fills, long long* at) {
        for (size_t i = 0; i < targets.size(); ++i) {
            restore(targets[i], before[i]);
            fillUnwritten(targets[i], fills.padding, fills.tail);
        }
        if (!runJob(call, grid, block, sharedBytes, mode, &floatAtomics, nullptr, fills))
            reportFault(overflowMessage(call, sharedBytes));
        for (size_t i = 0; i < targets.size(); ++i) {
            *at = firstDifference(forward[i], dataOf(targets[i]), floatAtomics);
            if (*at >= 0) return static_cast<long long>(i);
        }
        return -1ll;
    };
    // A result that changes: with the reference's fills again, a dependence on the threads' order;
    // otherwise a read of what no thread wrote, told apart by changing one fill at a time.
    const auto explain = [&](const char* name, RunMode mode, Fills fills, long long at) {
        long long again;
        if (runFrom(mode, kReferenceFills, &again) >= 0) {
            reportFault(std::string(call.name) + ": the " + name +
                        " gives another result than the forward order (byte " +
                        std::to_string(again) + " of the row data of an argument's allocation)");
            return;
        }
        const struct {
            Fills fills;
            const char* what;
        } causes[] = {
            {{fills.shared, kReferenceFills.padding, kReferenceFills.tail},
             "shared memory that no thread of the block wrote"},
            {{kReferenceFills.shared, fills.padding, kReferenceFills.tail},
             "the padding of a pitched allocation"},
            {{kReferenceFills.shared, kReferenceFills.padding, fills.tail},
             "past the end of an allocation"},
        };
        std::string found;
        for (const auto& c : causes) {
            long long ignored;
            if (runFrom(mode, c.fills, &ignored) >= 0)
                found += found.empty() ? c.what : std::string(", ") + c.what;
        }
        reportFault(std::string(call.name) +
                    ": the result depends on memory that no thread wrote: " + "the kernel reads " +
                    (found.empty() ? "memory that is not written" : found) + " (byte " +
                    std::to_string(at) +
                    " of the row data of an argument's allocation changes with its contents)");
    };
    size_t variant = 0;
    const auto runVariant = [&](const char* name, RunMode mode) {
        const Fills fills = kVariantFills[variant++];
        long long at;
        if (runFrom(mode, fills, &at) >= 0) explain(name, mode, fills, at);
    };
    if (phased) {
        for (const auto& v : loopVariants) runVariant(v.name, v.mode);
    } else {
        for (const auto& v : fiberVariants) runVariant(v.name, v.mode);
    }
    for (size_t i = 0; i < targets.size(); ++i) {
        restore(targets[i], forward[i]);
        fillUnwritten(targets[i], kPaddingByte, kGarbageByte);
    }
}

}  // namespace

std::atomic<bool> checkedFlag{flagFromEnvironment("KQ_GPU_CHECKED")};
std::atomic<bool> fiberExpansionFlag{false};
std::atomic<bool> asyncFlag{flagFromEnvironment("KQ_GPU_ASYNC")};

int workers()
{
    static const int n = workersFromEnvironment();
    return n;
}

bool checkedLaunches() { return checkedMode() || asyncMode(); }

void registerStaticShared(const char* begin, const char* end, void* (*anchor)())
{
    StaticSharedRegistry& r = staticShared();
    std::lock_guard<std::mutex> lock(r.mutex);
    for (const auto& s : r.sections) {
        if (s->begin == begin) {
            ++s->users;
            return;
        }
    }
    // The anchor's address first: it allocates the module's storage in this thread.
    char* a = static_cast<char*>(anchor());
    TlsOf tls{begin};
    dl_iterate_phdr(&findTls, &tls);
    if (tls.block == nullptr) return;  // not thread-local storage: nothing to refill
    auto s = std::make_shared<StaticSharedSection>();
    s->begin = begin;
    s->anchor = anchor;
    s->anchorToSection = (tls.block + (reinterpret_cast<uintptr_t>(begin) - tls.templateStart)) - a;
    s->users = 1;
    const size_t bytes = static_cast<size_t>(end - begin);
    size_t from = 0;
    for (size_t o = 0; o + kSharedGuardBytes <= bytes; o += alignof(uint64_t)) {
        if (std::memcmp(begin + o, KQGPU_SHARED_GUARD, kSharedGuardBytes) != 0) continue;
        if (o > from) s->variables.emplace_back(from, o - from);
        s->guards.push_back(o);
        from = o + kSharedGuardBytes;
        o = from - alignof(uint64_t);
    }
    if (bytes > from) s->variables.emplace_back(from, bytes - from);
    r.sections.push_back(std::move(s));
    r.generation.fetch_add(1, std::memory_order_release);
}

void unregisterStaticShared(const char* begin)
{
    StaticSharedRegistry& r = staticShared();
    std::lock_guard<std::mutex> lock(r.mutex);
    for (auto it = r.sections.begin(); it != r.sections.end(); ++it) {
        if ((*it)->begin != begin) continue;
        if (--(*it)->users == 0) {
            r.sections.erase(it);
            r.generation.fetch_add(1, std::memory_order_release);
        }
        return;
    }
}

void reportFault(const std::string& message)
{
    FaultLog& log = faultLog();
    std::lock_guard<std::mutex> lock(log.mutex);
    ++log.count;
    if (!log.record) {
        std::fprintf(stderr, "kq_gpu fault: %s\n", message.c_str());
        std::abort();
    }
    log.faults.push_back(message);
}

cudaError_t runLaunch(dim3 grid, dim3 block, size_t sharedBytes, const KernelCall& call)
{
    if (cudaError_t e = injectedLaunchFault()) return setError(e);
    if (!checkedMode()) {
        // As a GPU would: an out-of-range shared memory access is an illegal address.
        const bool fibers = fiberExpansionFlag.load(std::memory_order_relaxed);
        if (!runJob(call, grid, block, sharedBytes, RunMode{nullptr, false, fibers}, nullptr)) {
            std::fprintf(stderr, "kq_gpu: %s\n", overflowMessage(call, sharedBytes).c_str());
            return setError(cudaErrorIllegalAddress);
        }
        return cudaSuccess;
    }
    const unsigned long long faults = faultCount();
    checkedLaunch(call, grid, block, sharedBytes);
    return faultCount() != faults ? setError(cudaErrorLaunchFailure) : cudaSuccess;
}

void launchKernel(dim3 grid, dim3 block, size_t sharedBytes, cudaStream_t stream,
                  const KernelCall& call)
{
    if (enterContext() != cudaSuccess) return;
    if (cudaError_t e = validate(grid, block, sharedBytes)) {
        setError(e);
        return;
    }
    if (!validStream(stream)) {
        setError(cudaErrorInvalidResourceHandle);
        return;
    }
    if (asyncMode())
        enqueueLaunch(grid, block, sharedBytes, stream, call);
    else
        recordContextError(currentContext(), runLaunch(grid, block, sharedBytes, call));
}

namespace control {

void setChecked(bool on) { checkedFlag.store(on); }
void setFiberExpansion(bool on) { fiberExpansionFlag.store(on); }
bool checked() { return checkedMode(); }
void setRecordFaults(bool on)
{
    FaultLog& log = faultLog();
    std::lock_guard<std::mutex> lock(log.mutex);
    log.record = on;
}
std::vector<std::string> takeFaults()
{
    FaultLog& log = faultLog();
    std::lock_guard<std::mutex> lock(log.mutex);
    std::vector<std::string> out;
    out.swap(log.faults);
    return out;
}

}  // namespace control
}  // namespace kqgpu
