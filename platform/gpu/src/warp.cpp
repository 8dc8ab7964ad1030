// Warp functions of the CPU device: whole-warp functions matched by rank with a ring of
// deposits per lane, part-warp functions as meetings, and their checks.
#include <cstring>
#include <string>

#include "scheduler.h"
#include "state.h"

namespace kqgpu {
namespace {

// Turns a lane bitmask into its lane numbers in ascending order, joined by commas, for fault
// messages. For example, 0b1010 gives "1,3" and a zero mask gives an empty string.
std::string laneList(unsigned lanes)
{
    std::string s;
    for (unsigned l = 0; l < 32; ++l) {
        if (lanes & (1u << l)) s += (s.empty() ? "" : ",") + std::to_string(l);
    }
    return s;
}

}  // namespace

// Handles every warp function of a running lane. A call whose mask covers all existing lanes goes
// through the ring, where a lane's k-th such call is matched with each other lane's k-th by the
// count in `deposited`. Any other call goes to meet. The result is either a shuffled value or a
// vote outcome.
inline __attribute__((always_inline)) unsigned long long Scheduler::warp(WarpOp op, unsigned mask,
                                                                         unsigned long long value,
                                                                         int param, int width,
                                                                         const char* file, int line)
{
    if (!run_.fiberMode) enterFiberMode();
    if (run_.wholeBlock)
        phaseFault("a warp function in the loop expansion of a thread loop", file, line);
    const unsigned self = running_;
    Slot& s = slots_[self];
    const bool checked = checkedMode();
    // The width is checked only when it is not a power of two from 1 to 32, or in checked mode.
    // checkWarpCall then turns a bad width into 32: width 12 (12 & 11 = 8) becomes 32, while 16
    // (16 & 15 = 0) stays.
    if (width < 1 || width > 32 || (width & (width - 1)) != 0 || checked)
        width = checkWarpCall(self, mask, width, file, line);
    const unsigned lane = self % 32, base = self - lane;
    const Warp& w = warps_[self / 32];
    const unsigned existing = w.existing;
    // A mask that leaves out any existing lane makes this a part-warp call. With existing
    // 0xFFFFFFFF and mask 0x0000FFFF, the lanes meet instead of using the ring.
    if ((mask & existing) != existing)
        return meet(self, Deposit{value, op, width, param, mask, line, file});
    // k is this call's rank among the lane's ring calls and picks its place in the ring.
    const unsigned k = s.deposited;
    // The ring holds kDepth deposits per lane, so rank k reuses the place of rank k - kDepth. It
    // must wait until every live lane has completed that earlier rank, unless the lane was forced
    // on.
    if (k >= w.floor + kDepth && !s.forced) waitForRing(self, k);
    s.waitsForRing = s.forced = false;
    // Other lanes read only the value of a deposit, except in checked mode; the rest is for this
    // lane's own wait (awaitResult) and is written only when it waits.
    Deposit& own = deposit(self, k);
    own.value = value;
    // The count is raised only after the value is stored, because other lanes read deposit k as
    // soon as they see deposited > k.
    s.deposited = k + 1;
    // Wakes the lanes that registered in awaitResult because they were waiting for this lane's
    // deposit.
    if (s.depositWaiters != 0) wake(base, &s.depositWaiters);
    unsigned long long result = value;
    bool done = false;
    if (!checked && op <= WarpOp::Xor) {
        // A shuffle whose source lane has come needs no switch and no checks.
        const int l = static_cast<int>(lane);
        const int src = shuffleSourceLane(op, l, param, width);
        // A source equal to the lane itself, or outside the mask or the existing lanes, yields the
        // lane's own value without waiting.
        if (src == l || !(mask & existing & (1u << src))) {
            done = true;
        } else if (slots_[base + src].deposited > k) {
            result = deposit(base + src, k).value;
            done = true;
        }
    }
    if (!done) {
        // The whole deposit must be written before awaitResult, because warpResult reads its op,
        // mask, width and param, and in checked mode other lanes compare them.
        own = Deposit{value, op, width, param, mask, line, file};
        result = awaitResult(self, k);
    }
    // Raising completed lets ringFree advance the warp's floor. The lanes that waitForRing
    // registered with this lane are woken next.
    s.completed = k + 1;
    if (s.completionWaiters != 0) wake(base, &s.completionWaiters);
    return result;
}

// In checked mode, faults when the caller's own lane bit is missing from the mask. Returns the
// width when it is a power of two from 1 to 32; otherwise it faults in checked mode and returns 32
// in either mode.
int Scheduler::checkWarpCall(unsigned self, unsigned mask, int width, const char* file, int line)
{
    const bool checked = checkedMode();
    if (checked && !(mask & (1u << (self % 32))))
        reportFault(std::string(call_->name) + ": lane " + std::to_string(self % 32) +
                    " calls a warp function at " + where(file, line) +
                    " without its bit in the mask");
    if (width >= 1 && width <= 32 && (width & (width - 1)) == 0) return width;
    if (checked)
        reportFault(std::string(call_->name) + ": warp function at " + where(file, line) +
                    " with width " + std::to_string(width));
    return 32;
}

void Scheduler::waitForRing(unsigned self, unsigned k)
{
    Slot& s = slots_[self];
    const unsigned base = self & ~31u, bit = 1u << (self % 32);
    unsigned blocker = 0;
    // Each round registers this lane with the live lane of lowest completed count, so that lane's
    // next completion wakes it. A forced lane leaves the loop even though the ring is not free.
    while (!s.forced && !ringFree(self, k, &blocker)) {
        slots_[base + blocker].completionWaiters |= bit;
        s.waitsForRing = true;
        waitAtWarp(self);
    }
}

unsigned long long Scheduler::awaitResult(unsigned self, unsigned k)
{
    const unsigned base = self & ~31u, bit = 1u << (self % 32);
    unsigned long long result = 0;
    unsigned blocker = 0;
    // Each Wait names one lane that has not yet deposited rank k. Registering in that lane's
    // depositWaiters means its deposit in warp wakes this lane to try again.
    while (warpResult(self, k, &result, &blocker) == Outcome::Wait) {
        slots_[base + blocker].depositWaiters |= bit;
        waitAtWarp(self);
    }
    // Clears forced so that the next warp call waits normally.
    slots_[self].forced = false;
    return result;
}

// Parks the lane of a part-warp call. Its deposit goes into meetings_ and its bit into the warp's
// meeting set. The lane then waits until some tryMeeting clears meets and stores its result.
unsigned long long Scheduler::meet(unsigned thread, const Deposit& d)
{
    Slot& s = slots_[thread];
    meetings_[thread] = d;
    s.meets = true;
    s.state = State::AtWarp;
    warps_[thread / 32].meeting |= 1u << (thread % 32);
    // The arriving lane acts as anchor: if its arrival completes the lanes its mask needs, it
    // resolves the meeting itself.
    tryMeeting(thread / 32, thread % 32, false);
    while (s.meets) {
        waitAtWarp(thread);
        // A forced lane that is still waiting resolves the meeting with whichever lanes are
        // present, using its own deposit as anchor.
        if (s.forced && s.meets) tryMeeting(thread / 32, thread % 32, true);
    }
    // The meeting may have ended with this lane's own arrival, which made it ready.
    s.state = State::Running;
    s.wakeAt = kNever;
    s.forced = false;
    return s.meetingResult;
}

// Needed lanes are the anchor's mask within the existing lanes, plus the anchor itself. Without
// force, it returns until every needed lane has arrived or exited. It then gives each present lane
// a result from that lane's own op, makes it ready and clears its meeting bit.
void Scheduler::tryMeeting(unsigned w, unsigned anchor, bool force)
{
    Warp& ws = warps_[w];
    const unsigned base = w * 32;
    const Deposit& a = meetings_[base + anchor];
    const unsigned need = (a.mask | (1u << anchor)) & ws.existing;
    if (!force && ((ws.meeting | ws.exited) & need) != need) return;
    const unsigned lanes = need & ws.meeting, missing = need & ~ws.meeting;
    if (checkedMode()) {
        if (missing != 0)
            reportFault(std::string(call_->name) + ": warp function at " + where(a.file, a.line) +
                        " of warp " + std::to_string(w) + " ran without lanes " +
                        laneList(missing) + " of its mask");
        // Compares each present lane's deposit with the anchor's. Op and mask must match, and file
        // and line must match too except for Sync. Only the first mismatch is reported.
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
    // Sets bit l for each present lane with a nonzero value. With present lanes 0b0111 and values
    // 5, 0, 3, the ballot is 0b0101, so Any gives 1 and All gives 0.
    unsigned ballot = 0;
    for (unsigned m = lanes; m != 0; m &= m - 1) {
        const unsigned l = static_cast<unsigned>(__builtin_ctz(m));
        if (meetings_[base + l].value != 0) ballot |= 1u << l;
    }
    for (unsigned m = lanes; m != 0; m &= m - 1) {
        const unsigned l = static_cast<unsigned>(__builtin_ctz(m));
        const Deposit& d = meetings_[base + l];
        int src = shuffleSourceLane(d.op, static_cast<int>(l), d.param, d.width);
        // A shuffle source that did not take part, such as an exited or missing lane, gives the
        // lane its own value.
        if (!(lanes & (1u << src))) src = static_cast<int>(l);
        Slot& s = slots_[base + l];
        switch (d.op) {
            case WarpOp::Ballot:
                s.meetingResult = ballot;
                break;
            case WarpOp::Any:
                s.meetingResult = ballot != 0;
                break;
            case WarpOp::All:
                s.meetingResult = (ballot & lanes) == lanes;
                break;
            case WarpOp::Sync:
                s.meetingResult = 0;
                break;
            default:
                s.meetingResult = meetings_[base + src].value;
                break;
        }
        s.meets = false;
        makeReady(s);
    }
    ws.meeting &= ~lanes;
}

void Scheduler::wake(unsigned warpBase, unsigned* lanes)
{
    // Only lanes still parked at a warp function are made ready, and the whole mask is cleared
    // either way.
    for (unsigned m = *lanes; m != 0; m &= m - 1) {
        Slot& o = slots_[warpBase + static_cast<unsigned>(__builtin_ctz(m))];
        if (o.state == State::AtWarp) makeReady(o);
    }
    *lanes = 0;
}

bool Scheduler::ringFree(unsigned thread, unsigned k, unsigned* blocker)
{
    // The slot of deposit k - kDepth may be reused once every lane has its result. `floor` is a
    // lower bound of the lanes' completed counts (they only grow), recomputed when it is too low.
    Warp& w = warps_[thread / 32];
    // Skips the scan while rank k still lies below the last known floor plus kDepth.
    if (k < w.floor + kDepth) return true;
    const unsigned base = thread & ~31u;
    unsigned lowest = ~0u;
    // Finds the smallest completed count among live lanes (existing and not exited) and names the
    // first such lane as blocker. With completed counts 5, 7 and 9, the floor becomes 5, and rank
    // k may go ahead when k < 5 + kDepth.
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

// Tries to finish this lane's rank-k ring call from the other lanes' deposits. It returns Wait
// with one blocking lane named, or Done with the result stored.
Scheduler::Outcome Scheduler::warpResult(unsigned thread, unsigned k, unsigned long long* result,
                                         unsigned* blocker)
{
    const Deposit& own = deposit(thread, k);
    const unsigned lane = thread % 32, base = thread - lane;
    const Warp& w = warps_[thread / 32];
    const bool force = slots_[thread].forced;
    // Whether lane l has come to its k-th warp function; `missing` collects those that never will.
    unsigned missing = 0;
    auto present = [&](unsigned l, bool* wait) {
        const Slot& other = slots_[base + l];
        if (other.deposited > k) return true;
        // A lane that has exited is counted missing instead of being waited for; when this lane is
        // forced, so is any lane that has not deposited.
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
    unsigned ballot = 0, lanes = 0;
    const bool vote = own.op == WarpOp::Sync || own.op == WarpOp::Ballot || own.op == WarpOp::Any ||
                      own.op == WarpOp::All;
    // A checked run waits for the whole mask at shuffles too, to find lanes that never come.
    if (vote || checkedMode()) {
        // Votes, and every call in checked mode, need the whole mask within the existing lanes,
        // plus this lane.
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
        // Ballot gives the bits of present lanes whose values are nonzero; Any and All test those
        // bits; Sync gives 0.
        value = own.op == WarpOp::Ballot ? ballot
                : own.op == WarpOp::Any  ? (ballot != 0)
                : own.op == WarpOp::All  ? ((ballot & lanes) == lanes)
                                         : 0;
    } else {
        const int src = shuffleSourceLane(own.op, static_cast<int>(lane), own.param, own.width);
        // Sources out of range, outside the mask or the block give the lane its own value.
        if (src != static_cast<int>(lane) && (own.mask & w.existing & (1u << src))) {
            if (present(static_cast<unsigned>(src), &wait)) {
                const Deposit& other = deposit(base + src, k);
                value = other.value;
                if (checkedMode() &&
                    (other.op != own.op || other.mask != own.mask || other.line != own.line ||
                     std::strcmp(other.file, own.file) != 0))
                    reportFault(std::string(call_->name) + ": lanes of warp " +
                                std::to_string(thread / 32) +
                                " met at different warp functions: " + where(own.file, own.line) +
                                " and " + where(other.file, other.line));
            }
            if (wait) return Outcome::Wait;
        }
    }
    // Missing lanes are reported only once nothing is left to wait for, when the call finishes
    // without them.
    if (missing != 0 && checkedMode())
        reportFault(std::string(call_->name) + ": warp function at " + where(own.file, own.line) +
                    " of warp " + std::to_string(thread / 32) + " ran without lanes " +
                    laneList(missing) + " of its mask");
    *result = value;
    return Outcome::Done;
}

unsigned long long warpCollective(WarpOp op, unsigned mask, unsigned long long value, int param,
                                  int width, const char* file, int line)
{
    // tlsRunning is the scheduler running kernel code on this thread, so a call made with none
    // running is fatal.
    Scheduler* s = tlsRunning;
    if (s == nullptr) fatal("a warp function was called outside a kernel");
    return s->warp(op, mask, value, param, width, file, line);
}

}  // namespace kqgpu
