// Block execution with fibers: barriers, warp collectives and their checks.
#include "scheduler.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "state.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#define KQGPU_ASAN 1
#else
#define KQGPU_ASAN 0
#endif

namespace bcd = boost::context::detail;

// The path from a barrier or warp function to the fiber switch is inlined into one frame: the
// less of each suspended fiber's stack a switch touches, the fewer cache lines it misses.
#define KQGPU_HOT inline __attribute__((always_inline))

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

namespace {
// The scheduler of the block that runs on this OS thread (null outside blocks).
__thread Scheduler* tlsRunning = nullptr;
}  // namespace

Scheduler& Scheduler::local() {
  thread_local std::unique_ptr<Scheduler> scheduler(new Scheduler);
  return *scheduler;
}

void Scheduler::prepare(unsigned count) {
  if (slots_.size() < count) slots_.resize(count);
  if (deposits_.size() < count * kDepth) deposits_.resize(count * kDepth);
  if (meetings_.size() < count) meetings_.resize(count);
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
  tlsRunning = this;
  call.runPlain(call.params, &run_);
  if (run_.fiberMode) {
    // The thread that began on this stack has returned; run the others to their end.
    exitThread(native_);
    while (live_ > 0) dispatch(kFinisher);
  }
  tlsRunning = nullptr;
  call_ = nullptr;
}

void Scheduler::enterFiberMode() {
  run_.fiberMode = true;
  // The thread on the worker's stack: from the order, or from threadIdx in index order.
  const dim3 n = blockDim;
  native_ = running_ =
      order_ != nullptr ? run_.current : threadIdx.x + n.x * (threadIdx.y + n.y * threadIdx.z);
  const unsigned p = positionOf(native_);
  for (unsigned w = 0; w < (count_ + 31) / 32; ++w)
    warps_[w].exited = warps_[w].meeting = warps_[w].floor = 0;
  for (unsigned i = 0; i < count_; ++i) {
    const unsigned t = at(i);
    Slot& s = slots_[t];
    s.state = i < p ? State::Exited : State::NotStarted;
    s.deposited = s.completed = 0;
    s.depositWaiters = s.completionWaiters = 0;
    s.waitsForRing = s.forced = s.meets = false;
    if (i < p) warps_[t / 32].exited |= 1u << (t % 32);
  }
  slots_[native_].state = State::Running;
  live_ = count_ - p;
  nativeBottom_ = nullptr;  // learnt again at the first switch: launches may come from any stack
  atBarrier_ = 0;
  barrierSum_ = 0;
}

void Scheduler::exitThread(unsigned thread) {
  Slot& s = slots_[thread];
  s.state = State::Exited;
  wake(thread & ~31u, &s.depositWaiters);
  wake(thread & ~31u, &s.completionWaiters);
  --live_;
  Warp& w = warps_[thread / 32];
  w.exited |= 1u << (thread % 32);
  if (atBarrier_ > 0 && atBarrier_ == live_) completeBarrier();
  for (unsigned m = w.meeting; m != 0; m &= m - 1)
    tryMeeting(thread / 32, static_cast<unsigned>(__builtin_ctz(m)), false);
}

KQGPU_HOT int Scheduler::barrier(int kind, int predicate, const char* file, int line) {
  if (!run_.fiberMode) enterFiberMode();
  const unsigned self = running_;
  Slot& s = slots_[self];
  s.state = State::AtBarrier;
  s.barrierKind = kind;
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
    s.barrierResult = s.barrierKind == 1   ? barrierSum_
                      : s.barrierKind == 2 ? (barrierSum_ == static_cast<int>(atBarrier_))
                      : s.barrierKind == 3 ? (barrierSum_ > 0)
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

KQGPU_HOT unsigned long long Scheduler::warp(WarpOp op, unsigned mask, unsigned long long value, int param,
                                   int width, const char* file, int line) {
  if (!run_.fiberMode) enterFiberMode();
  const unsigned self = running_;
  Slot& s = slots_[self];
  const unsigned k = s.deposited;
  if (checkedMode() && !(mask & (1u << (self % 32))))
    reportFault(std::string(call_->name) + ": lane " + std::to_string(self % 32) +
                " calls a warp function at " + where(file, line) + " without its bit in the mask");
  if (width < 1 || width > 32 || (width & (width - 1)) != 0) {
    if (checkedMode())
      reportFault(std::string(call_->name) + ": warp function at " + where(file, line) +
                  " with width " + std::to_string(width));
    width = 32;
  }
  const unsigned base = self & ~31u, bit = 1u << (self % 32);
  const unsigned existing = warps_[self / 32].existing;
  if ((mask & existing) != existing)
    return meet(self, Deposit{value, op, width, param, mask, line, file});
  unsigned blocker = 0;
  while (k >= kDepth && !s.forced && !ringFree(self, k, &blocker)) {
    slots_[base + blocker].completionWaiters |= bit;
    s.state = State::AtWarp;
    s.waitsForRing = true;
    dispatch(self);
  }
  s.waitsForRing = s.forced = false;
  deposit(self, k) = Deposit{value, op, width, param, mask, line, file};
  s.deposited = k + 1;
  wake(base, &s.depositWaiters);
  unsigned long long result = 0;
  while (warpResult(self, k, &result, &blocker) == Outcome::Wait) {
    slots_[base + blocker].depositWaiters |= bit;
    s.state = State::AtWarp;
    dispatch(self);
  }
  s.forced = false;
  s.completed = k + 1;
  wake(base, &s.completionWaiters);
  return result;
}

unsigned long long Scheduler::meet(unsigned thread, const Deposit& d) {
  Slot& s = slots_[thread];
  meetings_[thread] = d;
  s.meets = true;
  s.state = State::AtWarp;
  warps_[thread / 32].meeting |= 1u << (thread % 32);
  tryMeeting(thread / 32, thread % 32, false);
  while (s.meets) {
    dispatch(thread);
    if (s.forced && s.meets) tryMeeting(thread / 32, thread % 32, true);
  }
  s.state = State::Running;
  s.forced = false;
  return s.meetingResult;
}

void Scheduler::tryMeeting(unsigned w, unsigned anchor, bool force) {
  Warp& ws = warps_[w];
  const unsigned base = w * 32;
  const Deposit& a = meetings_[base + anchor];
  const unsigned need = (a.mask | (1u << anchor)) & ws.existing;
  if (!force && ((ws.meeting | ws.exited) & need) != need) return;
  const unsigned lanes = need & ws.meeting, missing = need & ~ws.meeting;
  if (checkedMode()) {
    if (missing != 0)
      reportFault(std::string(call_->name) + ": warp function at " + where(a.file, a.line) +
                  " of warp " + std::to_string(w) + " ran without lanes " + laneList(missing) +
                  " of its mask");
    for (unsigned m = lanes; m != 0; m &= m - 1) {
      const Deposit& d = meetings_[base + __builtin_ctz(m)];
      if (d.op != a.op || d.mask != a.mask ||
          (d.op != WarpOp::Sync && (d.line != a.line || std::strcmp(d.file, a.file) != 0))) {
        reportFault(std::string(call_->name) + ": lanes of warp " + std::to_string(w) +
                    " met at different warp functions: " + where(a.file, a.line) + " and " +
                    where(d.file, d.line));
        break;
      }
    }
  }
  unsigned ballot = 0;
  for (unsigned m = lanes; m != 0; m &= m - 1) {
    const unsigned l = static_cast<unsigned>(__builtin_ctz(m));
    if (meetings_[base + l].value != 0) ballot |= 1u << l;
  }
  for (unsigned m = lanes; m != 0; m &= m - 1) {
    const unsigned l = static_cast<unsigned>(__builtin_ctz(m));
    const Deposit& d = meetings_[base + l];
    const int segment = static_cast<int>(l) & ~(d.width - 1);
    int src = static_cast<int>(l);
    switch (d.op) {
      case WarpOp::Idx: src = segment + (d.param & (d.width - 1)); break;
      case WarpOp::Up: src = static_cast<int>(l) - d.param; break;
      case WarpOp::Down: src = static_cast<int>(l) + d.param; break;
      case WarpOp::Xor: src = static_cast<int>(l) ^ d.param; break;
      default: break;
    }
    if (src < segment || src >= segment + d.width || !(lanes & (1u << src))) src = static_cast<int>(l);
    Slot& s = slots_[base + l];
    switch (d.op) {
      case WarpOp::Ballot: s.meetingResult = ballot; break;
      case WarpOp::Any: s.meetingResult = ballot != 0; break;
      case WarpOp::All: s.meetingResult = (ballot & lanes) == lanes; break;
      case WarpOp::Sync: s.meetingResult = 0; break;
      default: s.meetingResult = meetings_[base + src].value; break;
    }
    s.meets = false;
    s.state = State::Ready;
  }
  ws.meeting &= ~lanes;
}

void Scheduler::wake(unsigned warpBase, unsigned* lanes) {
  for (unsigned m = *lanes; m != 0; m &= m - 1) {
    Slot& o = slots_[warpBase + static_cast<unsigned>(__builtin_ctz(m))];
    if (o.state == State::AtWarp) o.state = State::Ready;
  }
  *lanes = 0;
}

bool Scheduler::ringFree(unsigned thread, unsigned k, unsigned* blocker) {
  // The slot of deposit k - kDepth may be reused once every lane has its result. `floor` is a
  // lower bound of the lanes' completed counts (they only grow), recomputed when it is too low.
  Warp& w = warps_[thread / 32];
  if (k < w.floor + kDepth) return true;
  const unsigned base = thread & ~31u;
  unsigned lowest = ~0u;
  for (unsigned live = w.existing & ~w.exited; live != 0; live &= live - 1) {
    const unsigned l = static_cast<unsigned>(__builtin_ctz(live));
    if (slots_[base + l].completed < lowest) {
      lowest = slots_[base + l].completed;
      *blocker = l;
    }
  }
  w.floor = lowest;
  return k < lowest + kDepth;
}

Scheduler::Outcome Scheduler::warpResult(unsigned thread, unsigned k,
                                         unsigned long long* result, unsigned* blocker) {
  const Deposit& own = deposit(thread, k);
  const unsigned lane = thread % 32, base = thread - lane;
  const Warp& w = warps_[thread / 32];
  const bool force = slots_[thread].forced;
  // Whether lane l has come to its k-th warp function; `missing` collects those that never will.
  unsigned missing = 0;
  auto present = [&](unsigned l, bool* wait) {
    const Slot& other = slots_[base + l];
    if (other.deposited > k) return true;
    if (other.state == State::Exited || force) {
      missing |= 1u << l;
    } else if (!*wait) {
      *wait = true;
      *blocker = l;
    }
    return false;
  };
  bool wait = false;
  unsigned long long value = own.value;
  const int segment = static_cast<int>(lane) & ~(own.width - 1);
  unsigned ballot = 0, lanes = 0;
  const bool vote = own.op == WarpOp::Sync || own.op == WarpOp::Ballot ||
                    own.op == WarpOp::Any || own.op == WarpOp::All;
  // A checked run waits for the whole mask at shuffles too, to find lanes that never come.
  if (vote || checkedMode()) {
    const unsigned need = (own.mask | (1u << lane)) & w.existing;
    for (unsigned m = need; m != 0; m &= m - 1) {
      const unsigned l = static_cast<unsigned>(__builtin_ctz(m));
      if (!present(l, &wait)) continue;
      lanes |= 1u << l;
      if (deposit(base + l, k).value != 0) ballot |= 1u << l;
    }
    if (wait) return Outcome::Wait;
  }
  if (vote) {
    value = own.op == WarpOp::Ballot ? ballot
            : own.op == WarpOp::Any  ? (ballot != 0)
            : own.op == WarpOp::All  ? ((ballot & lanes) == lanes)
                                     : 0;
  } else {
    int src = static_cast<int>(lane);
    switch (own.op) {
      case WarpOp::Idx: src = segment + (own.param & (own.width - 1)); break;
      case WarpOp::Up: src = static_cast<int>(lane) - own.param; break;
      case WarpOp::Down: src = static_cast<int>(lane) + own.param; break;
      default: src = static_cast<int>(lane) ^ own.param; break;
    }
    // Lanes outside the segment, outside the mask or the block give the lane its own value.
    if (src >= segment && src < segment + own.width && src != static_cast<int>(lane) &&
        (own.mask & w.existing & (1u << src))) {
      if (present(static_cast<unsigned>(src), &wait)) {
        const Deposit& other = deposit(base + src, k);
        value = other.value;
        if (checkedMode() &&
            (other.op != own.op || other.mask != own.mask || other.line != own.line ||
             std::strcmp(other.file, own.file) != 0))
          reportFault(std::string(call_->name) + ": lanes of warp " +
                      std::to_string(thread / 32) + " met at different warp functions: " +
                      where(own.file, own.line) + " and " + where(other.file, other.line));
      }
      if (wait) return Outcome::Wait;
    }
  }
  if (missing != 0 && checkedMode())
    reportFault(std::string(call_->name) + ": warp function at " + where(own.file, own.line) +
                " of warp " + std::to_string(thread / 32) + " ran without lanes " +
                laneList(missing) + " of its mask");
  *result = value;
  return Outcome::Done;
}

bool Scheduler::resolveDeadlock() {
  // Every thread waits: the first warp function in line runs without the lanes that wait
  // elsewhere (at a barrier or at another warp function).
  // Waits for room in the deposits go first: they lose nothing.
  for (bool ring : {true, false}) {
    unsigned p = positionOf(running_);
    for (unsigned k = 0; k < count_; ++k) {
      if (++p == count_) p = 0;
      Slot& s = slots_[at(p)];
      if (s.state == State::AtWarp && s.waitsForRing == ring) {
        s.forced = true;
        s.state = State::Ready;
        return true;
      }
    }
  }
  return false;
}

unsigned Scheduler::activeMask() const {
  const unsigned w = running_ / 32;
  if (!run_.fiberMode) {
    const dim3 n = blockDim;
    return warps_[(threadIdx.x + n.x * (threadIdx.y + n.y * threadIdx.z)) / 32].existing;
  }
  return warps_[w].existing & ~warps_[w].exited;
}

KQGPU_HOT void Scheduler::dispatch(unsigned self) {
  for (;;) {
    const unsigned start = positionOf(running_);
    unsigned p = start;
    for (unsigned k = 0; k < count_; ++k) {
      if (++p == count_) p = 0;
      const unsigned t = at(p);
      if (!runnable(t)) continue;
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

KQGPU_HOT void Scheduler::switchTo(unsigned next, unsigned self) {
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

KQGPU_HOT void Scheduler::resumed(Context from, void* ownFakeStack) {
#if KQGPU_ASAN
  const void* oldBottom = nullptr;
  size_t oldSize = 0;
  __sanitizer_finish_switch_fiber(ownFakeStack, &oldBottom, &oldSize);
  if (nativeBottom_ == nullptr && (from_ == native_ || from_ == kFinisher)) {
    nativeBottom_ = oldBottom;
    nativeSize_ = oldSize;
  }
  if (from_ == kNobody) releaseStack(ended_, from);
#else
  (void)ownFakeStack;
#endif
  if (from_ == kFinisher)
    finisher_ = from;
  else if (from_ != kNobody)
    slots_[from_].context = from;
}

void Scheduler::releaseStack(unsigned thread, Context top) {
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

void Scheduler::fiberMain(bcd::transfer_t from) {
  Scheduler* s = static_cast<Scheduler*>(from.data);
  s->resumed(from.fctx, nullptr);
  s->call_->runThread(s->call_->params);
  s->ended_ = s->running_;
  s->exitThread(s->running_);
  s->dispatch(kNobody);
  fatal("an ended fiber was resumed (internal error)");
}

int blockBarrier(int kind, int predicate, const char* file, int line) {
  Scheduler* s = tlsRunning;
  if (s == nullptr) fatal("__syncthreads called outside a kernel");
  return s->barrier(kind, predicate, file, line);
}

unsigned long long warpCollective(WarpOp op, unsigned mask, unsigned long long value, int param,
                                  int width, const char* file, int line) {
  Scheduler* s = tlsRunning;
  if (s == nullptr) fatal("a warp function was called outside a kernel");
  return s->warp(op, mask, value, param, width, file, line);
}

unsigned activeMask() {
  Scheduler* s = tlsRunning;
  if (s == nullptr) fatal("__activemask called outside a kernel");
  return s->activeMask();
}

}  // namespace kqgpu
