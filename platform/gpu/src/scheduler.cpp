// Block execution with fibers: the plain loop, barriers, the switches between fibers and their
// annotations for the sanitizers. The warp functions are in warp.cpp.
#include "scheduler.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "sanitizers.h"
#include "state.h"

namespace bcd = boost::context::detail;

// The path from a barrier to the fiber switch is inlined into one frame: the less of each
// suspended fiber's stack a switch touches, the fewer cache lines it misses.
#define KQGPU_HOT inline __attribute__((always_inline))

// The built-in indices of the running thread, per OS thread.
__thread uint3 threadIdx;
__thread uint3 blockIdx;
__thread dim3 blockDim;
__thread dim3 gridDim;

namespace kqgpu {

__thread void* dynamicSharedMemory;
__thread bool floatAtomicUsed;

void fatal(const char* what)
{
    std::fprintf(stderr, "kq_gpu: %s\n", what);
    std::abort();
}

std::string where(const char* file, int line)
{
    return std::string(file ? file : "?") + ":" + std::to_string(line);
}

__thread Scheduler* tlsRunning = nullptr;
__thread BlockRun* tlsBlock = nullptr;

void phaseFault(const char* what, const char* file, int line)
{
    const Scheduler* s = tlsRunning;
    std::fprintf(stderr, "kq_gpu: %s%s%s at %s\n", s ? s->kernelName() : "", s ? ": " : "", what,
                 where(file, line).c_str());
    std::abort();
}

void checkPerThreadSize(unsigned slots, const char* file, int line)
{
    const dim3 n = blockDim;
    if (static_cast<unsigned long long>(n.x) * n.y * n.z > slots)
        phaseFault("per-thread storage smaller than the block", file, line);
}

Scheduler& Scheduler::local()
{
    thread_local std::unique_ptr<Scheduler> scheduler(new Scheduler);
    return *scheduler;
}

void Scheduler::prepare(unsigned count)
{
    if (slots_.size() < count) slots_.resize(count);
    if (deposits_.size() < count * kDepth) deposits_.resize(count * kDepth);
    if (meetings_.size() < count) meetings_.resize(count);
    if (identity_.size() < count) {
        const unsigned had = static_cast<unsigned>(identity_.size());
        identity_.resize(count);
        for (unsigned i = had; i < count; ++i) identity_[i] = i;
    }
    const unsigned warpCount = (count + 31) / 32;
    if (warps_.size() < warpCount) warps_.resize(warpCount);
    for (unsigned w = 0; w < warpCount; ++w) {
        const unsigned lanes = count - w * 32 >= 32 ? 32 : count - w * 32;
        warps_[w].existing = lanes == 32 ? 0xffffffffu : (1u << lanes) - 1;
    }
    const dim3 shape = blockDim;
    if (shape.x != indexShape_.x || shape.y != indexShape_.y || shape.z != indexShape_.z) {
        index_.resize(count);
        unsigned t = 0;
        for (unsigned z = 0; z < shape.z; ++z)
            for (unsigned y = 0; y < shape.y; ++y)
                for (unsigned x = 0; x < shape.x; ++x) index_[t++] = uint3{x, y, z};
        indexShape_ = shape;
    }
}

bool Scheduler::runBlock(const KernelCall& call, const unsigned* order, bool fiberExpansion)
{
    const unsigned count = blockDim.x * blockDim.y * blockDim.z;
    call_ = &call;
    count_ = count;
    prepare(count);
    custom_ = order != nullptr;
    order_ = custom_ ? order : identity_.data();
    if (custom_) {
        if (position_.size() < count) position_.resize(count);
        for (unsigned i = 0; i < count; ++i) position_[order[i]] = i;
    }
    run_ = BlockRun{0, count, order, false, fiberExpansion, false, false, false};
    tlsRunning = this;
    tlsBlock = &run_;
    threadIndex_ = &threadIdx;
    call.runPlain(call.params, &run_);
    if (run_.fiberMode) {
        // The thread that began on this stack has returned; run the others to their end.
        exitThread(native_);
        while (live_ > 0) dispatch(kFinisher);
    }
    tlsRunning = nullptr;
    call_ = nullptr;
    return run_.phased;
}

void Scheduler::enterFiberMode()
{
    run_.fiberMode = true;
    // The thread on the worker's stack: from the order, or from threadIdx in index order.
    const dim3 n = blockDim;
    native_ = running_ =
        custom_ ? run_.current : threadIdx.x + n.x * (threadIdx.y + n.y * threadIdx.z);
    const unsigned p = positionOf(native_);
    runningAt_ = p;
    for (unsigned w = 0; w < (count_ + 31) / 32; ++w)
        warps_[w].exited = warps_[w].meeting = warps_[w].floor = 0;
    for (unsigned i = 0; i < count_; ++i) {
        const unsigned t = at(i);
        Slot& s = slots_[t];
        const bool exited = i < p;  // ran to its end in the plain loop
        s.wakeAt = exited ? kNever : 0;
        s.state = exited ? State::Exited : State::NotStarted;
        s.ended = s.waitsForRing = s.forced = s.meets = false;
        s.deposited = s.completed = 0;
        s.depositWaiters = s.completionWaiters = 0;
        if (exited) warps_[t / 32].exited |= 1u << (t % 32);
    }
    slots_[native_].state = State::Running;
    slots_[native_].wakeAt = kNever;
    live_ = count_ - p;
    nativeBottom_ = nullptr;  // learnt again at the first switch: launches may come from any stack
    barriers_ = 0;
    atBarrier_ = 0;
    barrierSum_ = 0;
    barrierFile_ = nullptr;
    barrierMismatch_ = false;
}

void Scheduler::exitThread(unsigned thread)
{
    Slot& s = slots_[thread];
    s.state = State::Exited;
    s.wakeAt = kNever;
    --live_;
    Warp& w = warps_[thread / 32];
    w.exited |= 1u << (thread % 32);
    if (s.depositWaiters != 0) wake(thread & ~31u, &s.depositWaiters);
    if (s.completionWaiters != 0) wake(thread & ~31u, &s.completionWaiters);
    if (atBarrier_ > 0 && atBarrier_ == live_) completeBarrier();
    for (unsigned m = w.meeting; m != 0; m &= m - 1)
        tryMeeting(thread / 32, static_cast<unsigned>(__builtin_ctz(m)), false);
}

KQGPU_HOT int Scheduler::barrier(int kind, int predicate, const char* file, int line)
{
    if (!run_.fiberMode) enterFiberMode();
    if (run_.wholeBlock) phaseFault("a barrier in the loop expansion of a thread loop", file, line);
    if (checkedMode()) checkBarrierLine(file, line);
    ++atBarrier_;
    barrierSum_ += predicate != 0;
    if (atBarrier_ == live_) {
        completeBarrier();  // the last thread to come goes on without a switch
    } else {
        const unsigned self = running_;
        Slot& s = slots_[self];
        s.state = State::AtBarrier;
        s.wakeAt = barriers_ + 1;
        dispatch(self);
    }
    return kind == 1 ? votedSum_ : kind == 2 ? votedSum_ == voted_ : kind == 3 ? votedSum_ > 0 : 0;
}

void Scheduler::checkBarrierLine(const char* file, int line)
{
    if (barrierFile_ == nullptr) {
        barrierFile_ = file ? file : "?";
        barrierLine_ = line;
    } else if (!barrierMismatch_ &&
               (line != barrierLine_ || std::strcmp(file ? file : "?", barrierFile_) != 0)) {
        barrierMismatch_ = true;
        reportFault(std::string(call_->name) + ": one barrier reached at different lines: " +
                    where(barrierFile_, barrierLine_) + " and " + where(file, line));
    }
}

void Scheduler::completeBarrier()
{
    // The waiting threads become runnable together: their wakeAt is barriers_ + 1.
    votedSum_ = barrierSum_;
    voted_ = static_cast<int>(atBarrier_);
    ++barriers_;
    atBarrier_ = 0;
    barrierSum_ = 0;
    if (barrierFile_ != nullptr) reportExitedBeforeBarrier();
}

void Scheduler::reportExitedBeforeBarrier()
{
    if (checkedMode() && live_ < count_)
        reportFault(std::string(call_->name) + ": " + std::to_string(count_ - live_) +
                    " thread(s) of the block exited before the barrier at " +
                    where(barrierFile_, barrierLine_));
    barrierFile_ = nullptr;
    barrierMismatch_ = false;
}

void Scheduler::waitAtWarp(unsigned self)
{
    Slot& s = slots_[self];
    s.state = State::AtWarp;
    s.wakeAt = kNever;
    dispatch(self);
}

bool Scheduler::resolveDeadlock()
{
    // Every thread waits: the first warp function in line runs without the lanes that wait
    // elsewhere (at a barrier or at another warp function).
    // Waits for room in the deposits go first: they lose nothing.
    for (bool ring : {true, false}) {
        unsigned p = runningAt_;
        for (unsigned k = 0; k < count_; ++k) {
            if (++p == count_) p = 0;
            Slot& s = slots_[at(p)];
            if (s.state == State::AtWarp && s.waitsForRing == ring) {
                s.forced = true;
                makeReady(s);
                return true;
            }
        }
    }
    return false;
}

unsigned Scheduler::activeMask() const
{
    const unsigned w = running_ / 32;
    if (!run_.fiberMode) {
        const dim3 n = blockDim;
        return warps_[(threadIdx.x + n.x * (threadIdx.y + n.y * threadIdx.z)) / 32].existing;
    }
    return warps_[w].existing & ~warps_[w].exited;
}

KQGPU_HOT void Scheduler::dispatch(unsigned self)
{
    for (;;) {
        // The next thread in line that may run.
        const unsigned done = barriers_;
        unsigned p = runningAt_;
        for (unsigned k = count_; k != 0; --k) {
            if (++p == count_) p = 0;
            const unsigned t = at(p);
            if (slots_[t].wakeAt > done) continue;
            runningAt_ = p;
            if (t == self) {
                slots_[t].state = State::Running;
                slots_[t].wakeAt = kNever;
                return;
            }
            switchTo(t, self);
            return;
        }
        if (live_ == 0) {
            // The last fiber ended: back to the worker's stack, where runBlock goes on.
            if (self == kFinisher) return;
            Slot& from = slots_[running_];
#if KQGPU_ASAN
            __sanitizer_start_switch_fiber(nullptr, nativeBottom_, nativeSize_);
#endif
            bcd::jump_fcontext(finisher_.context, &from);
            fatal("a thread was resumed after the end of its block (internal error)");
        }
        if (!resolveDeadlock())
            fatal("the threads of a block wait for each other (internal error)");
    }
}

void Scheduler::stackOf(unsigned id, const void** bottom, size_t* size) const
{
    if (id == native_ || id == kFinisher) {
        *bottom = nativeBottom_;
        *size = nativeSize_;
    } else {
        stacks_.bounds(id, bottom, size);
    }
}

KQGPU_HOT void Scheduler::switchTo(unsigned next, unsigned self)
{
    Slot& n = slots_[next];
    if (n.state == State::NotStarted) {
        size_t usable = 0;
        void* top = stacks_.top(next, &usable);
        n.context = bcd::make_fcontext(top, usable, &Scheduler::fiberMain);
        n.fakeStack = nullptr;
    }
    n.state = State::Running;
    n.wakeAt = kNever;
    // A fiber that ended leaves as the running thread; anyone else is `self`.
    Slot& from = self == kNobody ? slots_[running_] : slotOf(self);
    running_ = next;
    *threadIndex_ = index_[next];
#if KQGPU_ASAN
    const void* bottom = nullptr;
    size_t size = 0;
    stackOf(next, &bottom, &size);
    __sanitizer_start_switch_fiber(from.ended ? nullptr : &from.fakeStack, bottom, size);
#endif
    const bcd::transfer_t back = bcd::jump_fcontext(n.context, &from);
    arrived(back, from.fakeStack);
}

KQGPU_HOT void Scheduler::arrived(bcd::transfer_t from, void* ownFakeStack)
{
    Slot& left = *static_cast<Slot*>(from.data);
    left.context = from.fctx;
#if KQGPU_ASAN
    const void* oldBottom = nullptr;
    size_t oldSize = 0;
    __sanitizer_finish_switch_fiber(ownFakeStack, &oldBottom, &oldSize);
    if (nativeBottom_ == nullptr && (&left == &slots_[native_] || &left == &finisher_)) {
        nativeBottom_ = oldBottom;
        nativeSize_ = oldSize;
    }
    if (left.ended) releaseStack(static_cast<unsigned>(&left - slots_.data()), from.fctx);
#else
    (void)ownFakeStack;
#endif
}

void Scheduler::releaseStack(unsigned thread, Context top)
{
#if KQGPU_ASAN
    // The frames of an ended fiber are abandoned, not returned from, so their redzones stay
    // poisoned; the next fiber on this pooled stack lays out other frames there. The switch saved
    // the fiber's registers at `top`, below its last frame.
    const void* bottom = nullptr;
    size_t size = 0;
    stacks_.bounds(thread, &bottom, &size);
    const char* low = static_cast<const char*>(bottom);
    const char* high = low + size;
    const char* from = static_cast<const char*>(top);
    if (from < low || from >= high) from = low;
    ASAN_UNPOISON_MEMORY_REGION(from, static_cast<size_t>(high - from));
#else
    (void)thread;
    (void)top;
#endif
}

void Scheduler::fiberMain(bcd::transfer_t from)
{
    Scheduler* s = tlsRunning;
    s->arrived(from, nullptr);
    s->call_->runThread(s->call_->params);
    const unsigned self = s->running_;
    s->slots_[self].ended = true;
    s->exitThread(self);
    s->dispatch(kNobody);
    fatal("an ended fiber was resumed (internal error)");
}

int blockBarrier(int kind, int predicate, const char* file, int line)
{
    Scheduler* s = tlsRunning;
    if (s == nullptr) fatal("__syncthreads called outside a kernel");
    return s->barrier(kind, predicate, file, line);
}

unsigned activeMask()
{
    Scheduler* s = tlsRunning;
    if (s == nullptr) fatal("__activemask called outside a kernel");
    return s->activeMask();
}

}  // namespace kqgpu
