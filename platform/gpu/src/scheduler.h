// The threads of one block on one worker: a plain loop until the first barrier or warp
// function, then fibers (Boost.Context fcontext) switched directly from one to the next.
#pragma once

#include <boost/context/detail/fcontext.hpp>
#include <vector>

#include "gpu/runtime.h"
#include "stack_pool.h"

namespace kqgpu {

class Scheduler {
public:
    // The scheduler of the calling OS thread.
    static Scheduler& local();

    // Runs every thread of the current block (blockIdx, blockDim set) in `order` (null: in index
    // order), a kernel in phases in its fiber or loop expansion. Returns when all threads have
    // exited; true when the kernel is written in phases.
    bool runBlock(const KernelCall& call, const unsigned* order, bool fiberExpansion);

    int barrier(int kind, int predicate, const char* file, int line);
    unsigned long long warp(WarpOp op, unsigned mask, unsigned long long value, int param,
                            int width, const char* file, int line);
    unsigned activeMask() const;
    bool inBlock() const { return call_ != nullptr; }
    const char* kernelName() const { return call_ ? call_->name : ""; }

private:
    using Context = boost::context::detail::fcontext_t;
    enum class State : unsigned char { NotStarted, Ready, Running, AtBarrier, AtWarp, Exited };
    static constexpr unsigned kFinisher = 0xffffffffu;  // the worker's stack once its thread ended
    static constexpr unsigned kNobody = 0xfffffffeu;    // a fiber that ended
    static constexpr unsigned kNever = 0xffffffffu;     // `wakeAt` of a thread that cannot run

    struct alignas(64) Slot {
        // The thread may run once barriers_ >= wakeAt: 0 when it has not started or was woken,
        // the number of the barrier it waits for plus one at a barrier, kNever otherwise.
        unsigned wakeAt;
        State state;
        bool ended;               // its fiber ended (its stack is left to the next fiber)
        bool waitsForRing;        // at a warp function, for room in its deposits
        bool forced;              // a warp function that runs without the lanes that did not come
        Context context;          // its registers while it is suspended
        void* fakeStack;          // AddressSanitizer's fake stack of a suspended fiber
        unsigned deposited;       // warp functions entered (their values deposited)
        unsigned completed;       // warp functions whose result the thread has
        unsigned depositWaiters;  // lanes of the warp to wake at this lane's next deposit
        unsigned completionWaiters;  // lanes to wake when this lane completes a warp function
        bool meets;                  // waits at a warp function of part of the warp
        unsigned long long meetingResult;
    };
    // Warp functions whose mask names the whole warp are matched by their rank among the
    // lane's whole-warp functions (a correct kernel runs them in the same order in every lane):
    // what a lane brings to its k-th one is deposited, and the lane goes on as soon as the
    // values it reads are there (shuffles) or all lanes have come (votes, __syncwarp), up to
    // kDepth of them ahead of the slowest lane. Warp functions of part of the warp are meetings:
    // the lanes of the mask wait until all of them are there.
    static constexpr unsigned kDepth = 8;
    struct Deposit {
        unsigned long long value;
        WarpOp op;
        int width;
        int param;
        unsigned mask;
        int line;
        const char* file;
    };
    struct Warp {
        unsigned existing;  // lanes that exist in this warp
        unsigned exited;
        unsigned meeting;  // lanes waiting at a warp function of part of the warp
        unsigned floor;    // no lane has completed fewer whole-warp functions
    };
    enum class Outcome { Done, Wait };

    static void fiberMain(boost::context::detail::transfer_t from);

    void prepare(unsigned count);
    unsigned at(unsigned position) const { return order_[position]; }
    unsigned positionOf(unsigned thread) const { return custom_ ? position_[thread] : thread; }
    void enterFiberMode();
    void exitThread(unsigned thread);
    void completeBarrier();
    __attribute__((noinline, cold)) void checkBarrierLine(const char* file, int line);
    __attribute__((noinline, cold)) void reportExitedBeforeBarrier();
    static void makeReady(Slot& s)
    {
        s.state = State::Ready;
        s.wakeAt = 0;
    }
    // Leaves the running thread `self` waiting at a warp function until a lane wakes it.
    void waitAtWarp(unsigned self);
    Deposit& deposit(unsigned thread, unsigned k)
    {
        return deposits_[thread * kDepth + k % kDepth];
    }
    // The checks of a warp function's mask and width (reported in checked mode); returns the
    // width to use.
    __attribute__((noinline, cold)) int checkWarpCall(unsigned self, unsigned mask, int width,
                                                      const char* file, int line);
    // Waits until `self` may deposit its k-th value (or is forced to go on).
    __attribute__((noinline)) void waitForRing(unsigned self, unsigned k);
    // Waits for the result of the k-th warp function of `self`.
    __attribute__((noinline)) unsigned long long awaitResult(unsigned self, unsigned k);
    // True when `thread` may deposit its k-th value; else *blocker is a lane to wait for.
    bool ringFree(unsigned thread, unsigned k, unsigned* blocker);
    // The result of `thread`'s k-th warp function, or Wait with *blocker, a lane that has not
    // come yet.
    Outcome warpResult(unsigned thread, unsigned k, unsigned long long* result, unsigned* blocker);
    void wake(unsigned warpBase, unsigned* lanes);
    __attribute__((noinline)) unsigned long long meet(unsigned thread, const Deposit& d);
    void tryMeeting(unsigned warp, unsigned lane, bool force);
    bool resolveDeadlock();
    // Leaves `self` (a waiting thread, the finisher, or a fiber that ended) for the next thread
    // that can run; returns when `self` is resumed.
    void dispatch(unsigned self);
    void switchTo(unsigned next, unsigned self);
    Slot& slotOf(unsigned id) { return id == kFinisher ? finisher_ : slots_[id]; }
    // On the stack of a thread that was just resumed: saves the registers of the one that left.
    void arrived(boost::context::detail::transfer_t from, void* ownFakeStack);
    void stackOf(unsigned id, const void** bottom, size_t* size) const;
    // Clears the sanitizer's poisoning left on the stack of `thread`, whose fiber ended with its
    // registers saved at `top`.
    void releaseStack(unsigned thread, Context top);

    const KernelCall* call_ = nullptr;
    const unsigned* order_ = nullptr;  // positions to threads: a checked run's order or identity_
    bool custom_ = false;              // order_ is a checked run's
    BlockRun run_{};
    unsigned count_ = 0;
    unsigned live_ = 0;
    unsigned running_ = 0;
    unsigned runningAt_ = 0;  // position of running_ in order_
    unsigned native_ = 0;     // the thread that started on the worker's own stack
    // Barriers: barriers_ counts those completed in this block; the one being gathered has
    // atBarrier_ threads whose predicates sum to barrierSum_. A completed barrier's votes stay in
    // votedSum_ / voted_ until the next completes (every waiting thread reads them before that).
    unsigned barriers_ = 0;
    unsigned atBarrier_ = 0;
    int barrierSum_ = 0;
    int votedSum_ = 0;
    int voted_ = 0;
    const char* barrierFile_ = nullptr;  // checked mode: where the first thread reached it
    int barrierLine_ = 0;
    bool barrierMismatch_ = false;
    Slot finisher_{};
    uint3* threadIndex_ = nullptr;  // this OS thread's threadIdx
    const void* nativeBottom_ = nullptr;
    size_t nativeSize_ = 0;
    std::vector<Slot> slots_;
    std::vector<Warp> warps_;
    std::vector<Deposit> deposits_;
    std::vector<Deposit> meetings_;  // per thread
    std::vector<unsigned> identity_;
    std::vector<unsigned> position_;
    std::vector<uint3> index_;  // threadIdx of each linear thread
    dim3 indexShape_{0, 0, 0};
    StackPool stacks_;
};

// The scheduler of the block that runs on this OS thread (null outside blocks).
extern __thread Scheduler* tlsRunning;

}  // namespace kqgpu
