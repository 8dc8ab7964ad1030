// Block execution with fibers: barriers, warp collectives and their checks.
#include "scheduler.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "state.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
#define KQGPU_ASAN 1
#else
#define KQGPU_ASAN 0
#endif

namespace bcd = boost::context::detail;

// The built-in indices of the running thread, per OS thread.
__thread uint3 threadIdx;
__thread uint3 blockIdx;
__thread dim3 blockDim;
__thread dim3 gridDim;

namespace kqgpu {

__thread void* dynamicSharedMemory;
__thread bool floatAtomicUsed;

namespace {

[[noreturn]] void fatal(const char* what) {
  std::fprintf(stderr, "kq_gpu: %s\n", what);
  std::abort();
}

std::string where(const char* file, int line) {
  return std::string(file ? file : "?") + ":" + std::to_string(line);
}

std::string laneList(unsigned lanes) {
  std::string s;
  for (unsigned l = 0; l < 32; ++l) {
    if (lanes & (1u << l)) s += (s.empty() ? "" : ",") + std::to_string(l);
  }
  return s;
}

}  // namespace

Scheduler& Scheduler::local() {
  thread_local std::unique_ptr<Scheduler> scheduler(new Scheduler);
  return *scheduler;
}

void Scheduler::prepare(unsigned count) {
  if (slots_.size() < count) slots_.resize(count);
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

void Scheduler::runBlock(const KernelCall& call, const unsigned* order) {
  const unsigned count = blockDim.x * blockDim.y * blockDim.z;
  call_ = &call;
  order_ = order;
  count_ = count;
  prepare(count);
  if (order != nullptr) {
    if (position_.size() < count) position_.resize(count);
    for (unsigned i = 0; i < count; ++i) position_[order[i]] = i;
  }
  run_ = BlockRun{0, count, order, false};
  call.runPlain(call.params, &run_);
  if (run_.fiberMode) {
    // The thread that began on this stack has returned; run the others to their end.
    exitThread(native_);
    while (live_ > 0) dispatch(kFinisher);
  }
  call_ = nullptr;
}

void Scheduler::enterFiberMode() {
  run_.fiberMode = true;
  native_ = running_ = run_.current;
  const unsigned p = positionOf(native_);
  for (unsigned w = 0; w < (count_ + 31) / 32; ++w) warps_[w].arrived = warps_[w].exited = 0;
  for (unsigned i = 0; i < count_; ++i) {
    const unsigned t = at(i);
    slots_[t].state = i < p ? State::Exited : State::NotStarted;
    if (i < p) warps_[t / 32].exited |= 1u << (t % 32);
  }
  slots_[native_].state = State::Running;
  live_ = count_ - p;
  atBarrier_ = 0;
  barrierSum_ = 0;
}

void Scheduler::exitThread(unsigned thread) {
  slots_[thread].state = State::Exited;
  --live_;
  Warp& w = warps_[thread / 32];
  w.exited |= 1u << (thread % 32);
  if (atBarrier_ > 0 && atBarrier_ == live_) completeBarrier();
  for (unsigned waiting = w.arrived; waiting != 0; waiting &= waiting - 1) {
    tryCompleteWarp(thread / 32, static_cast<unsigned>(__builtin_ctz(waiting)));
  }
}

int Scheduler::barrier(int kind, int predicate, const char* file, int line) {
  if (!run_.fiberMode) enterFiberMode();
  const unsigned self = running_;
  Slot& s = slots_[self];
  s.state = State::AtBarrier;
  s.param = kind;
  s.file = file;
  s.line = line;
  ++atBarrier_;
  barrierSum_ += predicate != 0;
  if (atBarrier_ == live_) completeBarrier();
  if (s.state == State::Ready)
    s.state = State::Running;
  else
    dispatch(self);
  return s.barrierResult;
}

void Scheduler::completeBarrier() {
  const bool checked = checkedMode();
  const Slot* first = nullptr;
  std::string mismatch;
  for (unsigned t = 0; t < count_; ++t) {
    Slot& s = slots_[t];
    if (s.state != State::AtBarrier) continue;
    if (checked) {
      if (first == nullptr) {
        first = &s;
      } else if (mismatch.empty() &&
                 (s.line != first->line || std::strcmp(s.file, first->file) != 0)) {
        mismatch = where(first->file, first->line) + " and " + where(s.file, s.line);
      }
    }
    s.barrierResult = s.param == 1   ? barrierSum_
                      : s.param == 2 ? (barrierSum_ == static_cast<int>(atBarrier_))
                      : s.param == 3 ? (barrierSum_ > 0)
                                     : 0;
    s.state = State::Ready;
  }
  if (checked && first != nullptr) {
    if (!mismatch.empty())
      reportFault(std::string(call_->name) + ": one barrier reached at different lines: " +
                  mismatch);
    if (live_ < count_)
      reportFault(std::string(call_->name) + ": " + std::to_string(count_ - live_) +
                  " thread(s) of the block exited before the barrier at " +
                  where(first->file, first->line));
  }
  atBarrier_ = 0;
  barrierSum_ = 0;
}

unsigned long long Scheduler::warp(WarpOp op, unsigned mask, unsigned long long value, int param,
                                   int width, const char* file, int line) {
  if (!run_.fiberMode) enterFiberMode();
  const unsigned self = running_;
  const unsigned lane = self % 32, w = self / 32;
  Slot& s = slots_[self];
  s.state = State::AtWarp;
  s.op = op;
  s.mask = mask;
  s.value = value;
  s.param = param;
  s.width = width;
  s.file = file;
  s.line = line;
  if (checkedMode() && !(mask & (1u << lane)))
    reportFault(std::string(call_->name) + ": lane " + std::to_string(lane) +
                " calls a warp function at " + where(file, line) + " without its bit in the mask");
  warps_[w].arrived |= 1u << lane;
  tryCompleteWarp(w, lane);
  if (s.state == State::Ready)
    s.state = State::Running;
  else
    dispatch(self);
  return s.result;
}

void Scheduler::tryCompleteWarp(unsigned w, unsigned anchor) {
  Warp& ws = warps_[w];
  const Slot& a = slots_[w * 32 + anchor];
  if (a.state != State::AtWarp) return;
  const unsigned need = (a.mask | (1u << anchor)) & ws.existing;
  if (((ws.arrived | ws.exited) & need) != need) return;
  completeWarp(w, need & ws.arrived, need & ~ws.arrived);
}

void Scheduler::completeWarp(unsigned w, unsigned lanes, unsigned missing) {
  Slot* lane0 = &slots_[w * 32];
  if (checkedMode()) {
    const Slot& first = lane0[__builtin_ctz(lanes)];
    if (missing != 0)
      reportFault(std::string(call_->name) + ": warp function at " +
                  where(first.file, first.line) + " of warp " + std::to_string(w) +
                  " ran without lanes " + laneList(missing) + " of its mask");
    for (unsigned l = 0; l < 32; ++l) {
      if (!(lanes & (1u << l))) continue;
      const Slot& s = lane0[l];
      if (s.op != first.op || s.mask != first.mask ||
          (s.op != WarpOp::Sync && (s.line != first.line || std::strcmp(s.file, first.file)))) {
        reportFault(std::string(call_->name) + ": lanes of warp " + std::to_string(w) +
                    " met at different warp functions: " + where(first.file, first.line) +
                    " and " + where(s.file, s.line));
        break;
      }
    }
  }
  unsigned ballot = 0;
  for (unsigned l = 0; l < 32; ++l)
    if ((lanes & (1u << l)) && lane0[l].value != 0) ballot |= 1u << l;
  for (unsigned l = 0; l < 32; ++l) {
    if (!(lanes & (1u << l))) continue;
    Slot& s = lane0[l];
    int width = s.width;
    if (width < 1 || width > 32 || (width & (width - 1)) != 0) {
      if (checkedMode())
        reportFault(std::string(call_->name) + ": warp function at " + where(s.file, s.line) +
                    " with width " + std::to_string(width));
      width = 32;
    }
    const int segment = static_cast<int>(l) & ~(width - 1);
    int src = static_cast<int>(l);
    switch (s.op) {
      case WarpOp::Idx: src = segment + (s.param & (width - 1)); break;
      case WarpOp::Up: src = static_cast<int>(l) - s.param; break;
      case WarpOp::Down: src = static_cast<int>(l) + s.param; break;
      case WarpOp::Xor: src = static_cast<int>(l) ^ s.param; break;
      default: break;
    }
    // Lanes outside the segment, or not taking part, give the lane its own value.
    if (src < segment || src >= segment + width || !(lanes & (1u << src))) src = static_cast<int>(l);
    switch (s.op) {
      case WarpOp::Ballot: s.result = ballot; break;
      case WarpOp::Any: s.result = ballot != 0; break;
      case WarpOp::All: s.result = (ballot & lanes) == lanes; break;
      case WarpOp::Sync: s.result = 0; break;
      default: s.result = lane0[src].value; break;
    }
    s.state = State::Ready;
  }
  warps_[w].arrived &= ~lanes;
}

bool Scheduler::resolveDeadlock() {
  // Every thread waits: warp functions whose lanes will not come (they wait at a barrier or
  // elsewhere) run with the lanes present.
  bool progress = false;
  for (unsigned w = 0; w < (count_ + 31) / 32; ++w) {
    Warp& ws = warps_[w];
    while (ws.arrived != 0) {
      const unsigned anchor = static_cast<unsigned>(__builtin_ctz(ws.arrived));
      const unsigned need = (slots_[w * 32 + anchor].mask | (1u << anchor)) & ws.existing;
      completeWarp(w, (need & ws.arrived) | (1u << anchor), need & ~ws.arrived);
      progress = true;
    }
  }
  return progress;
}

unsigned Scheduler::activeMask() const {
  const unsigned w = running_ / 32;
  if (!run_.fiberMode) return warps_[run_.current / 32].existing;
  return warps_[w].existing & ~warps_[w].exited;
}

void Scheduler::dispatch(unsigned self) {
  for (;;) {
    const unsigned start = positionOf(running_);
    unsigned p = start;
    for (unsigned k = 0; k < count_; ++k) {
      if (++p == count_) p = 0;
      const unsigned t = at(p);
      const State st = slots_[t].state;
      if (st != State::NotStarted && st != State::Ready) continue;
      if (t == self) {
        slots_[t].state = State::Running;
        running_ = t;
        return;
      }
      switchTo(t, self);
      return;
    }
    if (live_ == 0) {
      if (self == kFinisher) return;
      from_ = self;
#if KQGPU_ASAN
      __sanitizer_start_switch_fiber(self == kNobody ? nullptr : &slots_[self].fakeStack,
                                     nativeBottom_, nativeSize_);
#endif
      bcd::jump_fcontext(finisher_, this);
      fatal("a thread was resumed after the end of its block (internal error)");
    }
    if (!resolveDeadlock()) fatal("the threads of a block wait for each other (internal error)");
  }
}

void Scheduler::stackOf(unsigned id, const void** bottom, size_t* size) const {
  if (id == native_ || id == kFinisher) {
    *bottom = nativeBottom_;
    *size = nativeSize_;
  } else {
    stacks_.bounds(id, bottom, size);
  }
}

void Scheduler::switchTo(unsigned next, unsigned self) {
  Slot& s = slots_[next];
  if (s.state == State::NotStarted) {
    size_t usable = 0;
    void* top = stacks_.top(next, &usable);
    s.context = bcd::make_fcontext(top, usable, &Scheduler::fiberMain);
    s.fakeStack = nullptr;
  }
  s.state = State::Running;
  running_ = next;
  threadIdx = index_[next];
  from_ = self;
#if KQGPU_ASAN
  const void* bottom = nullptr;
  size_t size = 0;
  stackOf(next, &bottom, &size);
  void** save = self == kNobody    ? nullptr
                : self == kFinisher ? &finisherFakeStack_
                                    : &slots_[self].fakeStack;
  __sanitizer_start_switch_fiber(save, bottom, size);
#endif
  bcd::transfer_t t = bcd::jump_fcontext(s.context, this);
  resumed(t.fctx, self == kFinisher ? finisherFakeStack_ : slots_[self].fakeStack);
}

void Scheduler::resumed(Context from, void* ownFakeStack) {
#if KQGPU_ASAN
  const void* oldBottom = nullptr;
  size_t oldSize = 0;
  __sanitizer_finish_switch_fiber(ownFakeStack, &oldBottom, &oldSize);
  if (nativeBottom_ == nullptr && (from_ == native_ || from_ == kFinisher)) {
    nativeBottom_ = oldBottom;
    nativeSize_ = oldSize;
  }
#else
  (void)ownFakeStack;
#endif
  if (from_ == kFinisher)
    finisher_ = from;
  else if (from_ != kNobody)
    slots_[from_].context = from;
}

void Scheduler::fiberMain(bcd::transfer_t from) {
  Scheduler* s = static_cast<Scheduler*>(from.data);
  s->resumed(from.fctx, nullptr);
  s->call_->runThread(s->call_->params);
  s->exitThread(s->running_);
  s->dispatch(kNobody);
  fatal("an ended fiber was resumed (internal error)");
}

int blockBarrier(int kind, int predicate, const char* file, int line) {
  Scheduler& s = Scheduler::local();
  if (!s.inBlock()) fatal("__syncthreads called outside a kernel");
  return s.barrier(kind, predicate, file, line);
}

unsigned long long warpCollective(WarpOp op, unsigned mask, unsigned long long value, int param,
                                  int width, const char* file, int line) {
  Scheduler& s = Scheduler::local();
  if (!s.inBlock()) fatal("a warp function was called outside a kernel");
  return s.warp(op, mask, value, param, width, file, line);
}

unsigned activeMask() {
  Scheduler& s = Scheduler::local();
  if (!s.inBlock()) fatal("__activemask called outside a kernel");
  return s.activeMask();
}

}  // namespace kqgpu
