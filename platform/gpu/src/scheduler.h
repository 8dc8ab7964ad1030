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
  // order). Returns when all threads have exited.
  void runBlock(const KernelCall& call, const unsigned* order);

  int barrier(int kind, int predicate, const char* file, int line);
  unsigned long long warp(WarpOp op, unsigned mask, unsigned long long value, int param,
                          int width, const char* file, int line);
  unsigned activeMask() const;
  bool inBlock() const { return call_ != nullptr; }

 private:
  using Context = boost::context::detail::fcontext_t;
  enum class State : unsigned char { NotStarted, Ready, Running, AtBarrier, AtWarp, Exited };
  static constexpr unsigned kFinisher = 0xffffffffu;  // the worker's stack once its thread ended
  static constexpr unsigned kNobody = 0xfffffffeu;    // a fiber that ended

  struct Slot {
    Context context;
    void* fakeStack;  // AddressSanitizer's fake stack of a suspended fiber
    State state;
    bool waitsForRing;  // at a warp function, for room in its deposits
    bool forced;        // a warp function that runs without the lanes that did not come
    int barrierKind;
    int line;
    const char* file;
    int barrierResult;
    unsigned deposited;  // warp functions entered (their values deposited)
    unsigned completed;  // warp functions whose result the thread has
  };
  // What a lane brings to its k-th warp function. A lane goes on as soon as the values it
  // reads are there (shuffles), or all lanes of the mask have come (votes, __syncwarp); it may
  // be up to kDepth warp functions ahead of the slowest lane of its warp.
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
  };
  enum class Outcome { Done, Wait };

  static void fiberMain(boost::context::detail::transfer_t from);

  void prepare(unsigned count);
  unsigned at(unsigned position) const { return order_ ? order_[position] : position; }
  unsigned positionOf(unsigned thread) const { return order_ ? position_[thread] : thread; }
  void enterFiberMode();
  void exitThread(unsigned thread);
  void completeBarrier();
  Deposit& deposit(unsigned thread, unsigned k) {
    return deposits_[thread * kDepth + k % kDepth];
  }
  bool ringFree(unsigned thread, unsigned k) const;
  // The result of `thread`'s k-th warp function, or Wait while a lane it needs has not come.
  // `probe`: only tell whether it would wait.
  Outcome warpResult(unsigned thread, unsigned k, bool probe, unsigned long long* result);
  bool runnable(unsigned thread);
  bool resolveDeadlock();
  // Leaves `self` (a waiting thread, the finisher, or a fiber that ended) for the next thread
  // that can run; returns when `self` is resumed.
  void dispatch(unsigned self);
  void switchTo(unsigned next, unsigned self);
  void resumed(Context from, void* ownFakeStack);
  void stackOf(unsigned id, const void** bottom, size_t* size) const;

  const KernelCall* call_ = nullptr;
  const unsigned* order_ = nullptr;
  BlockRun run_{};
  unsigned count_ = 0;
  unsigned live_ = 0;
  unsigned atBarrier_ = 0;
  int barrierSum_ = 0;
  unsigned running_ = 0;
  unsigned native_ = 0;  // the thread that started on the worker's own stack
  unsigned from_ = kNobody;
  Context finisher_ = nullptr;
  const void* nativeBottom_ = nullptr;
  size_t nativeSize_ = 0;
  void* finisherFakeStack_ = nullptr;
  std::vector<Slot> slots_;
  std::vector<Warp> warps_;
  std::vector<Deposit> deposits_;
  std::vector<unsigned> position_;
  std::vector<uint3> index_;  // threadIdx of each linear thread
  dim3 indexShape_{0, 0, 0};
  StackPool stacks_;
};

}  // namespace kqgpu
