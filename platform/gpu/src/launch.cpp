// Kernel launches: configuration checks, the worker pool that runs the blocks, dynamic shared
// memory with its canary, and the runs of a checked launch.
#include <sched.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "gpu/cpu_device_control.h"
#include "sanitizers.h"
#include "scheduler.h"
#include "state.h"

namespace kqgpu {
namespace {

constexpr size_t kCanaryBytes = 64;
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

struct Job {
    const KernelCall* call;
    dim3 grid, block;
    size_t sharedBytes;
    const unsigned* order;
    bool reverseBlocks;
    bool fiberExpansion;  // kernels in phases run as fibers
    unsigned long long blocks;
    std::atomic<unsigned long long> next{0};
    std::atomic<bool> canaryBroken{false};
    std::atomic<bool> floatAtomics{false};
    std::atomic<bool> phased{false};
};

// The calling OS thread's dynamic shared memory: `bytes`, then the canary.
unsigned char* sharedBuffer(size_t bytes)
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
    const size_t need = bytes + kCanaryBytes;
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
    std::memset(buffer.data + bytes, kCanaryByte, kCanaryBytes);
#if KQGPU_ASAN
    ASAN_POISON_MEMORY_REGION(buffer.data + bytes, buffer.capacity - bytes);
#endif
    return buffer.data;
}

bool canaryIntact(const unsigned char* data, size_t bytes)
{
#if KQGPU_ASAN
    (void)data;
    (void)bytes;
    return true;  // the sanitizer reports the access itself
#else
    for (size_t i = 0; i < kCanaryBytes; ++i)
        if (data[bytes + i] != kCanaryByte) return false;
    return true;
#endif
}

void runBlocks(Job& job)
{
    blockDim = job.block;
    gridDim = job.grid;
    unsigned char* shared = sharedBuffer(job.sharedBytes);
    dynamicSharedMemory = shared;
    floatAtomicUsed = false;
    Scheduler& scheduler = Scheduler::local();
    const bool checked = checkedMode();
    const unsigned long long gx = job.grid.x, gxy = gx * job.grid.y;
    for (;;) {
        unsigned long long b = job.next.fetch_add(1, std::memory_order_relaxed);
        if (b >= job.blocks) break;
        if (job.reverseBlocks) b = job.blocks - 1 - b;
        blockIdx =
            uint3{static_cast<unsigned>(b % gx), static_cast<unsigned>((b / gx) % job.grid.y),
                  static_cast<unsigned>(b / gxy)};
        if (checked) std::memset(shared, kGarbageByte, job.sharedBytes);
        if (scheduler.runBlock(*job.call, job.order, job.fiberExpansion))
            job.phased.store(true, std::memory_order_relaxed);
        if (!canaryIntact(shared, job.sharedBytes)) {
            job.canaryBroken.store(true, std::memory_order_relaxed);
            std::memset(shared + job.sharedBytes, kCanaryByte, kCanaryBytes);
        }
    }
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

void checkPaddingIntact(const KernelCall& call, const Allocation& a)
{
#if !KQGPU_ASAN
    if (!a.pitched) return;
    bool broken = false;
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
    if (broken)
        reportFault(std::string(call.name) + ": the kernel wrote into the padding of a pitched " +
                    "allocation (row width " + std::to_string(a.width) + ", pitch " +
                    std::to_string(a.pitch) + "): a pitch taken as the width?");
#else
    (void)call;
    (void)a;
#endif
}

// How a checked run executes the blocks.
struct RunMode {
    const unsigned* order;  // thread order, or null
    bool reverseBlocks;
    bool fiberExpansion;
};

// Runs every block once; false when a block wrote past its dynamic shared memory. *phased is set
// when the kernel is written in phases.
bool runJob(const KernelCall& call, dim3 grid, dim3 block, size_t sharedBytes, RunMode mode,
            bool* floatAtomics, bool* phased = nullptr)
{
    Job job;
    job.call = &call;
    job.grid = grid;
    job.block = block;
    job.sharedBytes = sharedBytes;
    job.order = mode.order;
    job.reverseBlocks = mode.reverseBlocks;
    job.fiberExpansion = mode.fiberExpansion;
    job.blocks = static_cast<unsigned long long>(grid.x) * grid.y * grid.z;
    execute(job);
    if (floatAtomics != nullptr && job.floatAtomics) *floatAtomics = true;
    if (phased != nullptr && job.phased) *phased = true;
    return !job.canaryBroken;
}

std::string overflowMessage(const KernelCall& call, size_t sharedBytes)
{
    return std::string(call.name) + ": write past the end of the dynamic shared memory (" +
           std::to_string(sharedBytes) + " bytes)";
}

void checkedLaunch(const KernelCall& call, dim3 grid, dim3 block, size_t sharedBytes)
{
    std::vector<Allocation> targets;
    for (unsigned i = 0; i < call.pointerCount; ++i) {
        const PointerArg& p = call.pointers[i];
        if (p.address == nullptr || p.texture) continue;
        Allocation a;
        if (!findAllocation(p.address, 0, &a)) {
            reportFault(std::string(call.name) + ": pointer argument " + std::to_string(i + 1) +
                        " is not device memory");
            continue;
        }
        bool seen = false;
        for (const Allocation& t : targets) seen = seen || t.base == a.base;
        if (!seen) targets.push_back(a);
    }
    std::vector<std::vector<unsigned char>> before, forward;
    for (const Allocation& a : targets) before.push_back(dataOf(a));

    // The reference is the fiber expansion in index order: threads as on the GPU, with real
    // barriers. A kernel in phases then runs its loop expansion forward, in reverse and shuffled;
    // any other kernel runs in reverse and shuffled order again on fibers.
    bool floatAtomics = false, phased = false;
    if (!runJob(call, grid, block, sharedBytes, RunMode{nullptr, false, true}, &floatAtomics,
                &phased))
        reportFault(overflowMessage(call, sharedBytes));
    for (const Allocation& a : targets) {
        checkPaddingIntact(call, a);
        forward.push_back(dataOf(a));
    }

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
    const auto runVariant = [&](const char* name, RunMode mode) {
        for (size_t i = 0; i < targets.size(); ++i) restore(targets[i], before[i]);
        if (!runJob(call, grid, block, sharedBytes, mode, &floatAtomics))
            reportFault(overflowMessage(call, sharedBytes));
        for (size_t i = 0; i < targets.size(); ++i) {
            const long long at = firstDifference(forward[i], dataOf(targets[i]), floatAtomics);
            if (at >= 0)
                reportFault(std::string(call.name) + ": the " + name +
                            " gives another result than the forward order (byte " +
                            std::to_string(at) + " of the row data of an argument's allocation)");
        }
    };
    if (phased) {
        for (const auto& v : loopVariants) runVariant(v.name, v.mode);
    } else {
        for (const auto& v : fiberVariants) runVariant(v.name, v.mode);
    }
    for (size_t i = 0; i < targets.size(); ++i) restore(targets[i], forward[i]);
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
