// Asynchronous mode: launches wait in a queue until a synchronising call runs them, in the order
// CUDA gives them. A launch on a stream follows the stream's earlier work; a launch on the
// legacy default stream also follows the earlier work of every blocking stream of its context,
// and a launch on a blocking stream the earlier work of the legacy default stream. Freeing memory
// or destroying a texture object that a queued launch still uses is a fault.
#include <cstddef>
#include <deque>
#include <set>
#include <utility>
#include <vector>

#include "state.h"

namespace kqgpu {
namespace {

// The legacy default stream: 0, cudaStreamLegacy (1) and the per-thread default stream (2).
cudaStream_t streamKey(cudaStream_t s) { return reinterpret_cast<uintptr_t>(s) <= 2 ? nullptr : s; }

struct Queued {
    CUcontext context;
    cudaStream_t stream;  // null: the context's legacy default stream
    bool blocking;
    dim3 grid, block;
    size_t sharedBytes;
    KernelCall call;
    std::vector<std::max_align_t> params;
    std::vector<PointerArg> pointers;
    std::vector<const void*> textures;  // live texture objects among the arguments
    std::vector<std::pair<uintptr_t, uintptr_t>> texels;  // the memory those textures read
};

struct Queue {
    std::mutex mutex;  // guards ops
    std::deque<Queued> ops;
    std::mutex run;  // one thread runs queued work at a time, in queue order
};

Queue& queue()
{
    static Queue* q = new Queue;
    return *q;
}

// The queued work that must run, found from the newest queued launch back: the work of one
// stream, or what new work on it would wait for, and what that work waits for. Once a stream is
// needed, all its earlier work is.
class Needed {
public:
    Needed(CUcontext context, cudaStream_t stream, bool blocking, bool newWork)
    {
        if (newWork)
            add(context, stream, blocking);
        else
            streams_.insert({context, stream});
    }

    bool take(const Queued& op)
    {
        const bool needed = streams_.count({op.context, op.stream}) != 0 ||
                            (op.blocking && op.stream != nullptr && blockingOf_.count(op.context));
        if (needed) add(op.context, op.stream, op.blocking);
        return needed;
    }

private:
    void add(CUcontext context, cudaStream_t stream, bool blocking)
    {
        streams_.insert({context, stream});
        if (stream == nullptr)
            blockingOf_.insert(context);
        else if (blocking)
            streams_.insert({context, nullptr});
    }

    std::set<std::pair<CUcontext, cudaStream_t>> streams_;
    std::set<CUcontext> blockingOf_;  // contexts whose blocking streams are all needed
};

// Runs the queued launches `select` picks (every one when it is null); the first error.
template <class Select>
cudaError_t runQueued(Select select)
{
    Queue& q = queue();
    std::lock_guard<std::mutex> running(q.run);
    std::vector<Queued> batch;
    {
        std::lock_guard<std::mutex> lock(q.mutex);
        std::vector<bool> picked(q.ops.size());
        for (size_t i = q.ops.size(); i-- > 0;) picked[i] = select(q.ops[i]);
        std::deque<Queued> rest;
        for (size_t i = 0; i < q.ops.size(); ++i)
            (picked[i] ? batch.emplace_back(std::move(q.ops[i]))
                       : rest.emplace_back(std::move(q.ops[i])));
        q.ops.swap(rest);
    }
    cudaError_t first = cudaSuccess;
    for (const Queued& op : batch) {
        const cudaError_t e = runLaunch(op.grid, op.block, op.sharedBytes, op.call);
        if (first == cudaSuccess) first = e;
    }
    return first;
}

// The kernel name of the first queued launch that uses(op) says is using a resource, or null.
template <class Uses>
const char* queuedUser(Uses uses)
{
    Queue& q = queue();
    std::lock_guard<std::mutex> lock(q.mutex);
    for (const Queued& op : q.ops)
        if (uses(op)) return op.call.name;
    return nullptr;
}

bool reportInUse(const char* user, const char* call, const char* what)
{
    if (user == nullptr) return true;
    reportFault(std::string(call) + ": " + what + " that a queued launch of " + user +
                " still uses (launches run at the next synchronising call)");
    synchronizeAll();
    return false;
}

}  // namespace

void enqueueLaunch(dim3 grid, dim3 block, size_t sharedBytes, cudaStream_t stream,
                   const KernelCall& call)
{
    Queued op;
    op.context = currentContext();
    op.stream = streamKey(stream);
    op.blocking = blockingStream(stream);
    op.grid = grid;
    op.block = block;
    op.sharedBytes = sharedBytes;
    op.params.resize((call.paramsBytes + sizeof(std::max_align_t) - 1) / sizeof(std::max_align_t));
    call.copyParams(call.params, op.params.data());
    op.pointers.assign(call.pointers, call.pointers + call.pointerCount);
    for (const PointerArg& p : op.pointers) {
        uintptr_t begin, end;
        if (p.texture && textureMemory(p.address, &begin, &end)) {
            op.textures.push_back(p.address);
            op.texels.emplace_back(begin, end);
        }
    }
    op.call = call;
    op.call.params = op.params.data();
    op.call.pointers = op.pointers.data();
    Queue& q = queue();
    std::lock_guard<std::mutex> lock(q.mutex);
    q.ops.push_back(std::move(op));
}

cudaError_t synchronizeStream(cudaStream_t stream, bool newWork)
{
    Needed needed(currentContext(), streamKey(stream), blockingStream(stream), newWork);
    return runQueued([&](const Queued& op) { return needed.take(op); });
}

cudaError_t synchronizeAll()
{
    return runQueued([](const Queued&) { return true; });
}

bool memoryUnused(uintptr_t begin, uintptr_t end, const char* call)
{
    const auto inside = [&](uintptr_t a) { return a >= begin && a < end; };
    const char* user = queuedUser([&](const Queued& op) {
        for (const PointerArg& p : op.pointers)
            if (!p.texture && inside(reinterpret_cast<uintptr_t>(p.address))) return true;
        for (const auto& t : op.texels)
            if (t.first < end && begin < t.second) return true;
        return false;
    });
    return reportInUse(user, call, "frees memory");
}

bool textureUnused(const void* texture, const char* call)
{
    const char* user = queuedUser([&](const Queued& op) {
        for (const void* t : op.textures)
            if (t == texture) return true;
        return false;
    });
    return reportInUse(user, call, "destroys a texture object");
}

namespace control {

void setAsync(bool on)
{
    if (!on) synchronizeAll();
    asyncFlag.store(on);
}
bool async() { return asyncMode(); }
size_t queuedLaunchCount()
{
    Queue& q = queue();
    std::lock_guard<std::mutex> lock(q.mutex);
    return q.ops.size();
}

}  // namespace control
}  // namespace kqgpu
