// Asynchronous mode: launches, copies and fills wait in a queue until a synchronising call runs
// them, in an order CUDA allows. Each queued operation follows the operations that CUDA orders
// before it: the earlier work of its stream; on the legacy default stream, the earlier work of
// every blocking stream of its context; on a blocking stream (the per-thread default stream is
// one), the earlier work of the legacy default stream; after a stream waits for an event, the
// work that the event's record captured. Operations that do not follow each other run in the
// order the test chooses (by default the newest first), so that a result read from another
// stream without a join is stale. Destroying a texture object that a queued launch reads is a
// fault.
#include <cstddef>
#include <functional>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "gpu/cpu_device_control.h"
#include "state.h"

namespace kqgpu {
namespace {

// The per-thread default stream of the calling thread: a key of its own for each OS thread.
cudaStream_t perThreadStream()
{
    thread_local char key;
    return reinterpret_cast<cudaStream_t>(&key);
}

// The queue's key of a stream: null for the legacy default stream (0 and cudaStreamLegacy).
cudaStream_t streamKey(cudaStream_t s)
{
    const uintptr_t v = reinterpret_cast<uintptr_t>(s);
    if (v <= 1) return nullptr;
    return v == 2 ? perThreadStream() : s;
}

struct Queued {
    CUcontext context;
    cudaStream_t stream;          // its key
    std::vector<uint64_t> after;  // the operations it follows
    // A launch (call.runPlain set), or other work: a copy or a fill (empty for an event's record
    // or a wait for an event, which only order).
    dim3 grid, block;
    size_t sharedBytes = 0;
    KernelCall call{};
    std::vector<std::max_align_t> params;
    std::vector<PointerArg> pointers;
    std::vector<StructArg> structs;
    std::vector<const void*> textures;  // live texture objects among the arguments
    std::function<void()> work;
    bool isLaunch() const { return call.runPlain != nullptr; }
};

struct Tail {
    uint64_t last;  // the stream's newest operation
    bool blocking;
};

struct Queue {
    std::mutex mutex;  // guards what follows
    uint64_t nextId = 1;
    std::map<uint64_t, Queued> pending;  // by id, which is the issue order
    // Taken out of `pending` by a run on some thread and not yet finished: as pending to every
    // other call (a record, a wait or a query of them is not complete).
    std::set<uint64_t> running;
    std::map<std::pair<CUcontext, cudaStream_t>, Tail> tails;
    control::QueueOrder order = control::QueueOrder::NewestFirst;
    unsigned long long seed = 0;
    std::mutex run;  // one thread runs queued work at a time
};

Queue& queue()
{
    static Queue* q = new Queue;
    return *q;
}

// Whether operation `id` has still to finish. Lock q.mutex.
bool unfinished(const Queue& q, uint64_t id)
{
    return q.pending.count(id) != 0 || q.running.count(id) != 0;
}

// The pending operations that new work on (context, stream) follows. Lock q.mutex.
std::vector<uint64_t> followedBy(Queue& q, CUcontext context, cudaStream_t stream, bool blocking)
{
    std::vector<uint64_t> after;
    for (auto it = q.tails.begin(); it != q.tails.end();) {
        if (!unfinished(q, it->second.last)) {
            it = q.tails.erase(it);  // that stream has nothing queued or running
            continue;
        }
        const auto& [ctx, other] = it->first;
        const bool same = ctx == context && other == stream;
        const bool joined = ctx == context && ((stream == nullptr && it->second.blocking) ||
                                               (blocking && other == nullptr));
        if (same || joined) after.push_back(it->second.last);
        ++it;
    }
    return after;
}

uint64_t enqueue(Queue& q, Queued op, bool blocking)
{
    const uint64_t id = q.nextId++;
    q.tails[{op.context, op.stream}] = Tail{id, blocking};
    q.pending.emplace(id, std::move(op));
    return id;
}

Queued opOn(cudaStream_t stream, Queue& q, bool* blocking)
{
    Queued op;
    op.context = currentContext();
    op.stream = streamKey(stream);
    *blocking = blockingStream(stream);
    op.after = followedBy(q, op.context, op.stream, *blocking);
    return op;
}

// A step of SplitMix64: the next state of `state`'s sequence, and a well-mixed value from it.
uint64_t mix(unsigned long long& state)
{
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// Runs the pending operations in `targets` and every pending one they follow, each after what
// it follows, the ready ones in the queue's order; returns the first error. Work that another
// thread is running is finished first: the run waits for it (q.run), so that everything taken out
// of `pending` before has finished when the batch starts. Without `wait`, a run that would have
// to wait for another thread's does nothing and answers cudaErrorNotReady.
cudaError_t runClosure(std::vector<uint64_t> targets, bool wait = true)
{
    Queue& q = queue();
    std::unique_lock<std::mutex> running(q.run, std::defer_lock);
    if (wait)
        running.lock();
    else if (!running.try_lock())
        return cudaErrorNotReady;
    std::map<uint64_t, Queued> batch;
    control::QueueOrder order;
    unsigned long long seed;
    {
        std::lock_guard<std::mutex> lock(q.mutex);
        while (!targets.empty()) {
            const uint64_t id = targets.back();
            targets.pop_back();
            auto it = q.pending.find(id);
            if (it == q.pending.end()) continue;
            targets.insert(targets.end(), it->second.after.begin(), it->second.after.end());
            batch.emplace(id, std::move(it->second));
            q.pending.erase(it);
            q.running.insert(id);
        }
        order = q.order;
        seed = q.seed;
        mix(q.seed);  // the next run shuffles otherwise
    }
    // Kahn's order over the batch: an operation is ready once what it follows has run.
    std::map<uint64_t, unsigned> waiting;
    std::map<uint64_t, std::vector<uint64_t>> followers;
    std::set<uint64_t> ready;
    for (const auto& [id, op] : batch) {
        unsigned n = 0;
        for (uint64_t a : op.after)
            if (batch.count(a) != 0) {
                ++n;
                followers[a].push_back(id);
            }
        if (n == 0)
            ready.insert(id);
        else
            waiting[id] = n;
    }
    cudaError_t first = cudaSuccess;
    while (!ready.empty()) {
        auto pick = ready.begin();
        if (order == control::QueueOrder::NewestFirst) {
            pick = std::prev(ready.end());
        } else if (order == control::QueueOrder::Seeded) {
            pick = std::next(ready.begin(), static_cast<long>(mix(seed) % ready.size()));
        }
        const uint64_t id = *pick;
        ready.erase(pick);
        Queued& op = batch.at(id);
        // Work of a context that an earlier fault left unusable does not run.
        cudaError_t e = contextError(op.context);
        if (e != cudaSuccess)
            setError(e);
        else if (op.isLaunch())
            recordContextError(op.context,
                               e = runLaunch(op.grid, op.block, op.sharedBytes, op.call));
        else if (op.work)
            op.work();
        if (first == cudaSuccess) first = e;
        {
            std::lock_guard<std::mutex> lock(q.mutex);
            q.running.erase(id);
        }
        for (uint64_t f : followers[id])
            if (--waiting[f] == 0) ready.insert(f);
    }
    return first;
}

}  // namespace

void enqueueLaunch(dim3 grid, dim3 block, size_t sharedBytes, cudaStream_t stream,
                   const KernelCall& call)
{
    std::vector<std::max_align_t> params((call.paramsBytes + sizeof(std::max_align_t) - 1) /
                                         sizeof(std::max_align_t));
    call.copyParams(call.params, params.data());
    std::vector<PointerArg> pointers(call.pointers, call.pointers + call.pointerCount);
    std::vector<const void*> textures;
    for (const PointerArg& p : pointers) {
        uintptr_t begin, end;
        if (p.texture && textureMemory(p.address, &begin, &end)) textures.push_back(p.address);
    }
    Queue& q = queue();
    std::lock_guard<std::mutex> lock(q.mutex);
    bool blocking;
    Queued op = opOn(stream, q, &blocking);
    op.grid = grid;
    op.block = block;
    op.sharedBytes = sharedBytes;
    op.params = std::move(params);
    op.pointers = std::move(pointers);
    op.structs.assign(call.structs, call.structs + call.structCount);
    op.textures = std::move(textures);
    op.call = call;
    op.call.params = op.params.data();
    op.call.pointers = op.pointers.data();
    op.call.structs = op.structs.data();
    enqueue(q, std::move(op), blocking);
}

void enqueueWork(cudaStream_t stream, std::function<void()> work)
{
    Queue& q = queue();
    std::lock_guard<std::mutex> lock(q.mutex);
    bool blocking;
    Queued op = opOn(stream, q, &blocking);
    op.work = std::move(work);
    enqueue(q, std::move(op), blocking);
}

uint64_t enqueueRecord(cudaStream_t stream)
{
    Queue& q = queue();
    std::lock_guard<std::mutex> lock(q.mutex);
    bool blocking;
    Queued op = opOn(stream, q, &blocking);
    if (op.after.empty()) return 0;  // nothing to capture: complete at once
    return enqueue(q, std::move(op), blocking);
}

void enqueueWait(cudaStream_t stream, uint64_t record)
{
    Queue& q = queue();
    std::lock_guard<std::mutex> lock(q.mutex);
    if (!unfinished(q, record)) return;  // already complete: nothing to wait for
    bool blocking;
    Queued op = opOn(stream, q, &blocking);
    op.after.push_back(record);
    enqueue(q, std::move(op), blocking);
}

bool recordPending(uint64_t record)
{
    Queue& q = queue();
    std::lock_guard<std::mutex> lock(q.mutex);
    return unfinished(q, record);
}

cudaError_t synchronizeRecord(uint64_t record, bool wait) { return runClosure({record}, wait); }

cudaError_t synchronizeStream(cudaStream_t stream, bool newWork, bool wait)
{
    std::vector<uint64_t> targets;
    {
        Queue& q = queue();
        std::lock_guard<std::mutex> lock(q.mutex);
        const CUcontext context = currentContext();
        const cudaStream_t key = streamKey(stream);
        if (newWork) {
            targets = followedBy(q, context, key, blockingStream(stream));
        } else {
            auto it = q.tails.find({context, key});
            if (it != q.tails.end()) targets.push_back(it->second.last);
        }
    }
    return runClosure(std::move(targets), wait);
}

bool streamPending(cudaStream_t stream)
{
    Queue& q = queue();
    std::lock_guard<std::mutex> lock(q.mutex);
    auto it = q.tails.find({currentContext(), streamKey(stream)});
    return it != q.tails.end() && unfinished(q, it->second.last);
}

cudaError_t synchronizeAll()
{
    std::vector<uint64_t> targets;
    {
        Queue& q = queue();
        std::lock_guard<std::mutex> lock(q.mutex);
        for (const auto& entry : q.pending) targets.push_back(entry.first);
    }
    return runClosure(std::move(targets));
}

bool textureUnused(const void* texture, const char* call)
{
    const char* user = nullptr;
    {
        Queue& q = queue();
        std::lock_guard<std::mutex> lock(q.mutex);
        for (const auto& entry : q.pending)
            for (const void* t : entry.second.textures)
                if (user == nullptr && t == texture) user = entry.second.call.name;
    }
    if (user == nullptr) return true;
    reportFault(std::string(call) + ": destroys a texture object that a queued launch of " + user +
                " still reads (launches run at the next synchronising call)");
    synchronizeAll();
    return false;
}

namespace control {

void setAsync(bool on)
{
    if (!on) synchronizeAll();
    asyncFlag.store(on);
}
bool async() { return asyncMode(); }
void setQueueOrder(QueueOrder order, unsigned long long seed)
{
    Queue& q = queue();
    std::lock_guard<std::mutex> lock(q.mutex);
    q.order = order;
    q.seed = seed;
}
size_t queuedLaunchCount()
{
    Queue& q = queue();
    std::lock_guard<std::mutex> lock(q.mutex);
    size_t n = 0;
    for (const auto& entry : q.pending) n += entry.second.isLaunch() ? 1 : 0;
    return n;
}
size_t queuedOperationCount()
{
    Queue& q = queue();
    std::lock_guard<std::mutex> lock(q.mutex);
    return q.pending.size();
}

}  // namespace control
}  // namespace kqgpu
