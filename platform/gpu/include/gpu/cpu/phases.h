// The CPU device's side of the phase convention (gpu/phases.h): the block being run, the loop
// over its threads, per-thread storage and the checks of the convention's rules.
//
// A kernel written in phases runs in one of two expansions of the same source:
//  - the loop expansion (every launch): the kernel body is called once per block, each thread
//    loop runs the block's threads in turn, a barrier between two loops is the end of the first;
//  - the fiber expansion (checked mode): the body is called once per thread as any kernel, a
//    thread loop runs its body once for the thread that runs, barriers are real barriers.
#pragma once

#ifndef KQGPU_RUNTIME_H
#error "gpu/cpu/phases.h is part of the CPU device: include gpu/runtime.h instead"
#endif

#include "gpu/cpu/dialect.h"
#include "gpu/cpu/types.h"

namespace kqgpu {

// One block being executed on a worker. The kernel's plain loop reads `fiberMode` and
// `wholeBlock` after each thread: once a thread has reached a barrier or a warp function, the rest
// of the block runs as fibers under the device's scheduler; once a kernel in phases has run its
// loop expansion, the block is done.
struct BlockRun {
    unsigned current;          // with `order`: the linear index of the thread that runs
    unsigned threadCount;      // threads of the block
    const unsigned* order;     // thread order of a checked run, or null for 0, 1, 2, ...
    volatile bool fiberMode;   // set by the first barrier or warp function of the block
    bool fiberExpansion;       // kernels in phases run as fibers (a checked run's reference)
    bool phased;               // the kernel declared its phases (GPU_PHASES)
    volatile bool wholeBlock;  // the body ran once for the whole block (loop expansion)
    bool inThreadLoop;         // a thread loop of the loop expansion is running
};

// The block that runs on this OS thread.
extern __thread BlockRun* tlsBlock;

// A fault of the phase convention (a barrier or a warp operation inside a thread loop, a loop
// left by break or return, per-thread storage too small): prints it and aborts.
[[noreturn]] void phaseFault(const char* what, const char* file, int line);

// GPU_PHASES(): the loop expansion runs the body once for the whole block.
inline void beginPhases()
{
    BlockRun* r = tlsBlock;
    r->phased = true;
    if (!r->fiberExpansion) r->wholeBlock = true;
}

// True when the running block executes the loop expansion (a thread loop visits every thread).
inline bool loopExpansion()
{
    const BlockRun* r = tlsBlock;
    return r->wholeBlock && !r->fiberMode;
}

// What the body of a thread loop sees of the thread it runs for: its built-in indices (copies,
// so that the body reads no thread-local storage) and its slot in per-thread storage.
struct ThreadView {
    uint3 thread;
    uint3 block;
    dim3 shape;
    unsigned slot;
};

class ThreadLoop {
public:
    ThreadLoop(const char* file, int line) : file_(file), line_(line)
    {
        run_ = tlsBlock;
        index_ = &threadIdx;
        view_.block = blockIdx;
        view_.shape = blockDim;
        if (!run_->wholeBlock || run_->fiberMode) {
            // Fiber expansion, or an unconverted kernel already on fibers: this thread only.
            if (!run_->phased && !run_->fiberMode)
                phaseFault("a thread loop in a kernel without GPU_PHASES()", file, line);
            view_.thread = *index_;
            view_.slot = 0;
            count_ = 1;
            return;
        }
        if (run_->inThreadLoop) phaseFault("a thread loop inside a thread loop", file, line);
        run_->inThreadLoop = true;
        loop_ = true;
        order_ = run_->order;
        count_ = run_->threadCount;
        view_.thread = uint3{0, 0, 0};
        view_.slot = 0;
        if (order_ != nullptr) place(order_[0]);
        *index_ = view_.thread;
    }
    ~ThreadLoop()
    {
        if (i_ < count_) phaseFault("a thread loop left by break or return", file_, line_);
        if (loop_) run_->inThreadLoop = false;
    }
    ThreadLoop(const ThreadLoop&) = delete;
    ThreadLoop& operator=(const ThreadLoop&) = delete;

    bool more() const { return i_ < count_; }
    void next()
    {
        if (++i_ >= count_ || !loop_) return;
        if (order_ != nullptr) {
            place(order_[i_]);
        } else {
            ++view_.slot;
            if (++view_.thread.x == view_.shape.x) {
                view_.thread.x = 0;
                if (++view_.thread.y == view_.shape.y) {
                    view_.thread.y = 0;
                    ++view_.thread.z;
                }
            }
        }
        *index_ = view_.thread;  // for helpers of the body that read threadIdx
    }
    const ThreadView& view() const { return view_; }

private:
    void place(unsigned t)
    {
        const unsigned nx = view_.shape.x, ny = view_.shape.y;
        view_.thread = uint3{t % nx, (t / nx) % ny, t / (nx * ny)};
        view_.slot = t;
    }

    BlockRun* run_;
    uint3* index_;
    ThreadView view_;
    unsigned i_ = 0;
    unsigned count_ = 0;
    const unsigned* order_ = nullptr;
    bool loop_ = false;
    const char* file_;
    int line_;
};

// A barrier between two thread loops: nothing in the loop expansion, __syncthreads otherwise.
inline void phaseBarrier(const char* file, int line)
{
    const BlockRun* r = tlsBlock;
    if (r->inThreadLoop) phaseFault("GPU_BARRIER() inside a thread loop", file, line);
    if (r->wholeBlock && !r->fiberMode) return;
    __syncthreads(file, line);
}

// Checks that per-thread storage of kThreads slots serves the running block.
void checkPerThreadSize(unsigned slots, const char* file, int line);

}  // namespace kqgpu

namespace gpu {

// A value per thread of the block that lives across barriers: kThreads slots in the loop
// expansion, one value in the fiber expansion. Read and written inside thread loops only, through
// GPU_MINE(name).
template <class T, unsigned kThreads>
class PerThread {
public:
    explicit PerThread(const char* file = __builtin_FILE(), int line = __builtin_LINE())
    {
        ::kqgpu::checkPerThreadSize(kThreads, file, line);
    }
    T& operator[](unsigned slot) { return values_[slot]; }
    const T& operator[](unsigned slot) const { return values_[slot]; }

private:
    T values_[kThreads];
};

}  // namespace gpu

#define GPU_PHASES() ::kqgpu::beginPhases()
#define GPU_BARRIER() ::kqgpu::phaseBarrier(__FILE__, __LINE__)
// The body sees threadIdx, blockIdx and blockDim as local copies; `continue` ends the body for
// the thread that runs.
#define GPU_THREAD_LOOP                                                                   \
    for (::kqgpu::ThreadLoop kqLoop_(__FILE__, __LINE__); kqLoop_.more(); kqLoop_.next()) \
        if (const ::kqgpu::ThreadView& kqView_ = kqLoop_.view(); true)                    \
            if ([[maybe_unused]] const uint3 threadIdx = kqView_.thread; true)            \
                if ([[maybe_unused]] const uint3 blockIdx = kqView_.block; true)          \
                    if ([[maybe_unused]] const dim3 blockDim = kqView_.shape; true)
#define GPU_MINE(name) (name)[kqView_.slot]
