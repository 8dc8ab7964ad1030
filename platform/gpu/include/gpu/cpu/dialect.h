// The device dialect of the CPU device: CUDA's qualifiers, built-in indices, barriers, warp
// functions, atomics, conversions and intrinsics, as ordinary C++.
//
// A block's threads run one after another on a worker; `__shared__` variables are thread-local
// storage of the worker, so blocks that run at the same time on different workers do not share
// them. Warps are not run in lockstep: code must use __syncwarp and the *_sync functions.
#pragma once

#ifndef KQGPU_RUNTIME_H
#error "gpu/cpu/dialect.h is part of the CPU device: include gpu/runtime.h instead"
#endif

#include <math.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>

#include "gpu/cpu/types.h"

// ---- Qualifiers -----------------------------------------------------------------------------

#define __global__
#define __device__
#define __host__
#define __constant__
// `__shared__` variables are in the section "kqgpu_shared" of their module's thread-local storage,
// each followed by a guard (variables are laid out in reverse order of declaration, so the guard
// declared before a variable comes after it). Checked mode fills the section before a worker's
// first block, refills what that block wrote before each later one, and checks the guards.
// Variables of templates and inline functions have sections of their own.
#define KQGPU_SHARED_SECTION __attribute__((section("kqgpu_shared")))
#define KQGPU_SHARED_GUARD_ATTRIBUTES __attribute__((used, unused, aligned(8)))
#define KQGPU_SHARED_GUARD_NAME KQGPU_SHARED_CAT(kqgpuSharedGuard, __COUNTER__)
#define __shared__                                                                   \
    static __thread KQGPU_SHARED_SECTION KQGPU_SHARED_GUARD_ATTRIBUTES unsigned char \
        KQGPU_SHARED_GUARD_NAME[::kqgpu::kSharedGuardBytes] = KQGPU_SHARED_GUARD;    \
    static __thread KQGPU_SHARED_SECTION
#define KQGPU_SHARED_CAT_(a, b) a##b
#define KQGPU_SHARED_CAT(a, b) KQGPU_SHARED_CAT_(a, b)
#define KQGPU_SHARED_GUARD "kq_gpu: past a __shared__ array"
#define __forceinline__ inline __attribute__((always_inline))
#define __restrict__ __restrict
#define __launch_bounds__(...)

// ---- Built-in indices (set by the device for the thread that runs) --------------------------

extern __thread uint3 threadIdx;
extern __thread uint3 blockIdx;
extern __thread dim3 blockDim;
extern __thread dim3 gridDim;
static constexpr int warpSize = 32;

namespace kqgpu {

constexpr unsigned kSharedGuardBytes = 32;

// The static shared memory of a module: its section "kqgpu_shared" [begin, end) as the module's
// thread-local storage template, and a function that returns the address of one of the module's
// thread-local variables in the calling thread. Every translation unit of a module registers it;
// the first registration counts, the last unregistration removes it.
void registerStaticShared(const char* begin, const char* end, void* (*anchor)());
void unregisterStaticShared(const char* begin);

// The dynamic shared memory of the running block (exactly the launch's size, then a canary).
extern __thread void* dynamicSharedMemory;
// Set when a float atomic ran: a checked run then compares its orders with a float tolerance.
extern __thread bool floatAtomicUsed;

enum class WarpOp : unsigned char { Idx, Up, Down, Xor, Sync, Ballot, Any, All };

// The barrier of the block (`kind` 0: plain, 1: count, 2: and, 3: or of the predicates).
int blockBarrier(int kind, int predicate, const char* file, int line);

// The lane whose value a shuffle of `lane` reads (width a power of two up to 32), or `lane`
// itself when the source lies outside the range CUDA allows: up stays at or above the first lane
// of the lane's segment of `width` lanes, down and xor at or below its last (xor may read an
// earlier segment), idx wraps inside the segment.
inline int shuffleSourceLane(WarpOp op, int lane, int param, int width)
{
    const int first = lane & ~(width - 1), last = first + width - 1;
    switch (op) {
        case WarpOp::Idx:
            return first | (param & (width - 1));
        case WarpOp::Up: {
            const int j = lane - param;
            return j >= first && j <= lane ? j : lane;
        }
        case WarpOp::Down: {
            const int j = lane + param;
            return j >= lane && j <= last ? j : lane;
        }
        case WarpOp::Xor: {
            const int j = lane ^ param;
            return j >= 0 && j <= last ? j : lane;
        }
        default:
            return lane;
    }
}
// A warp collective: all lanes of `mask` meet, then each gets its result.
unsigned long long warpCollective(WarpOp op, unsigned mask, unsigned long long value, int param,
                                  int width, const char* file, int line);
unsigned activeMask();

template <class T>
inline unsigned long long toBits(T value)
{
    static_assert(std::is_trivially_copyable_v<T> && sizeof(T) <= 8, "4- or 8-byte value");
    unsigned long long bits = 0;
    std::memcpy(&bits, &value, sizeof(T));
    return bits;
}
template <class T>
inline T fromBits(unsigned long long bits)
{
    T value;
    std::memcpy(&value, &bits, sizeof(T));
    return value;
}

template <class T>
inline T* dynamicShared()
{
    return static_cast<T*>(dynamicSharedMemory);
}

}  // namespace kqgpu

#define GPU_DYNAMIC_SHARED(type, name) type* name = ::kqgpu::dynamicShared<type>()

// The linker's bounds of this module's section of static shared memory (null when it has none).
extern "C" char __start_kqgpu_shared[] __attribute__((weak, visibility("hidden")));
extern "C" char __stop_kqgpu_shared[] __attribute__((weak, visibility("hidden")));
namespace kqgpu {
namespace {
__thread char staticSharedAnchor;
[[maybe_unused]] void* staticSharedAnchorAddress() { return &staticSharedAnchor; }
struct StaticSharedModule {
    StaticSharedModule()
    {
        if (&__start_kqgpu_shared[0] != &__stop_kqgpu_shared[0])
            registerStaticShared(__start_kqgpu_shared, __stop_kqgpu_shared,
                                 &staticSharedAnchorAddress);
    }
    ~StaticSharedModule()
    {
        if (&__start_kqgpu_shared[0] != &__stop_kqgpu_shared[0])
            unregisterStaticShared(__start_kqgpu_shared);
    }
};
[[maybe_unused]] const StaticSharedModule staticSharedModule;
}  // namespace
}  // namespace kqgpu

// ---- Barriers and warp functions ------------------------------------------------------------

inline void __syncthreads(const char* file = __builtin_FILE(), int line = __builtin_LINE())
{
    kqgpu::blockBarrier(0, 0, file, line);
}
inline int __syncthreads_count(int predicate, const char* file = __builtin_FILE(),
                               int line = __builtin_LINE())
{
    return kqgpu::blockBarrier(1, predicate, file, line);
}
inline int __syncthreads_and(int predicate, const char* file = __builtin_FILE(),
                             int line = __builtin_LINE())
{
    return kqgpu::blockBarrier(2, predicate, file, line);
}
inline int __syncthreads_or(int predicate, const char* file = __builtin_FILE(),
                            int line = __builtin_LINE())
{
    return kqgpu::blockBarrier(3, predicate, file, line);
}
inline void __syncwarp(unsigned mask = 0xffffffffu, const char* file = __builtin_FILE(),
                       int line = __builtin_LINE())
{
    kqgpu::warpCollective(kqgpu::WarpOp::Sync, mask, 0, 0, warpSize, file, line);
}
inline unsigned __activemask() { return kqgpu::activeMask(); }

template <class T>
inline T __shfl_sync(unsigned mask, T var, int srcLane, int width = warpSize,
                     const char* file = __builtin_FILE(), int line = __builtin_LINE())
{
    return kqgpu::fromBits<T>(kqgpu::warpCollective(kqgpu::WarpOp::Idx, mask, kqgpu::toBits(var),
                                                    srcLane, width, file, line));
}
template <class T>
inline T __shfl_up_sync(unsigned mask, T var, unsigned delta, int width = warpSize,
                        const char* file = __builtin_FILE(), int line = __builtin_LINE())
{
    return kqgpu::fromBits<T>(kqgpu::warpCollective(kqgpu::WarpOp::Up, mask, kqgpu::toBits(var),
                                                    static_cast<int>(delta), width, file, line));
}
template <class T>
inline T __shfl_down_sync(unsigned mask, T var, unsigned delta, int width = warpSize,
                          const char* file = __builtin_FILE(), int line = __builtin_LINE())
{
    return kqgpu::fromBits<T>(kqgpu::warpCollective(kqgpu::WarpOp::Down, mask, kqgpu::toBits(var),
                                                    static_cast<int>(delta), width, file, line));
}
template <class T>
inline T __shfl_xor_sync(unsigned mask, T var, int laneMask, int width = warpSize,
                         const char* file = __builtin_FILE(), int line = __builtin_LINE())
{
    return kqgpu::fromBits<T>(kqgpu::warpCollective(kqgpu::WarpOp::Xor, mask, kqgpu::toBits(var),
                                                    laneMask, width, file, line));
}
inline unsigned __ballot_sync(unsigned mask, int predicate, const char* file = __builtin_FILE(),
                              int line = __builtin_LINE())
{
    return static_cast<unsigned>(kqgpu::warpCollective(kqgpu::WarpOp::Ballot, mask, predicate != 0,
                                                       0, warpSize, file, line));
}
inline int __any_sync(unsigned mask, int predicate, const char* file = __builtin_FILE(),
                      int line = __builtin_LINE())
{
    return static_cast<int>(
        kqgpu::warpCollective(kqgpu::WarpOp::Any, mask, predicate != 0, 0, warpSize, file, line));
}
inline int __all_sync(unsigned mask, int predicate, const char* file = __builtin_FILE(),
                      int line = __builtin_LINE())
{
    return static_cast<int>(
        kqgpu::warpCollective(kqgpu::WarpOp::All, mask, predicate != 0, 0, warpSize, file, line));
}

inline void __threadfence() { __atomic_thread_fence(__ATOMIC_SEQ_CST); }
inline void __threadfence_block() { __atomic_signal_fence(__ATOMIC_SEQ_CST); }

// ---- Atomics (relaxed, as on the GPU) -------------------------------------------------------

#define KQGPU_INTEGER_ATOMICS(T)                                                                \
    inline T atomicAdd(T* a, T v) { return __atomic_fetch_add(a, v, __ATOMIC_RELAXED); }        \
    inline T atomicSub(T* a, T v) { return __atomic_fetch_sub(a, v, __ATOMIC_RELAXED); }        \
    inline T atomicExch(T* a, T v) { return __atomic_exchange_n(a, v, __ATOMIC_RELAXED); }      \
    inline T atomicAnd(T* a, T v) { return __atomic_fetch_and(a, v, __ATOMIC_RELAXED); }        \
    inline T atomicOr(T* a, T v) { return __atomic_fetch_or(a, v, __ATOMIC_RELAXED); }          \
    inline T atomicXor(T* a, T v) { return __atomic_fetch_xor(a, v, __ATOMIC_RELAXED); }        \
    inline T atomicCAS(T* a, T compare, T v)                                                    \
    {                                                                                           \
        __atomic_compare_exchange_n(a, &compare, v, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED); \
        return compare;                                                                         \
    }                                                                                           \
    inline T atomicMin(T* a, T v)                                                               \
    {                                                                                           \
        T old = __atomic_load_n(a, __ATOMIC_RELAXED);                                           \
        while (v < old && !__atomic_compare_exchange_n(a, &old, v, true, __ATOMIC_RELAXED,      \
                                                       __ATOMIC_RELAXED)) {                     \
        }                                                                                       \
        return old;                                                                             \
    }                                                                                           \
    inline T atomicMax(T* a, T v)                                                               \
    {                                                                                           \
        T old = __atomic_load_n(a, __ATOMIC_RELAXED);                                           \
        while (v > old && !__atomic_compare_exchange_n(a, &old, v, true, __ATOMIC_RELAXED,      \
                                                       __ATOMIC_RELAXED)) {                     \
        }                                                                                       \
        return old;                                                                             \
    }

KQGPU_INTEGER_ATOMICS(int)
KQGPU_INTEGER_ATOMICS(unsigned int)
KQGPU_INTEGER_ATOMICS(unsigned long long)
KQGPU_INTEGER_ATOMICS(long long)
#undef KQGPU_INTEGER_ATOMICS

namespace kqgpu {
template <class T, class Op>
inline T floatAtomic(T* a, Op op)
{
    floatAtomicUsed = true;
    T old;
    __atomic_load(a, &old, __ATOMIC_RELAXED);
    T desired;
    do {
        desired = op(old);
    } while (
        !__atomic_compare_exchange(a, &old, &desired, true, __ATOMIC_RELAXED, __ATOMIC_RELAXED));
    return old;
}
}  // namespace kqgpu

inline float atomicAdd(float* a, float v)
{
    return kqgpu::floatAtomic(a, [v](float old) { return old + v; });
}
inline double atomicAdd(double* a, double v)
{
    return kqgpu::floatAtomic(a, [v](double old) { return old + v; });
}
inline float atomicExch(float* a, float v)
{
    float old;
    __atomic_exchange(a, &v, &old, __ATOMIC_RELAXED);
    return old;
}
inline unsigned int atomicInc(unsigned int* a, unsigned int limit)
{
    unsigned old = __atomic_load_n(a, __ATOMIC_RELAXED);
    while (!__atomic_compare_exchange_n(a, &old, old >= limit ? 0u : old + 1u, true,
                                        __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
    }
    return old;
}
inline unsigned int atomicDec(unsigned int* a, unsigned int limit)
{
    unsigned old = __atomic_load_n(a, __ATOMIC_RELAXED);
    while (!__atomic_compare_exchange_n(a, &old, (old == 0 || old > limit) ? limit : old - 1u, true,
                                        __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
    }
    return old;
}

// ---- Bit casts and bit operations -----------------------------------------------------------

inline int __float_as_int(float x) { return kqgpu::fromBits<int>(kqgpu::toBits(x)); }
inline unsigned int __float_as_uint(float x) { return kqgpu::fromBits<unsigned>(kqgpu::toBits(x)); }
inline float __int_as_float(int x) { return kqgpu::fromBits<float>(kqgpu::toBits(x)); }
inline float __uint_as_float(unsigned int x) { return kqgpu::fromBits<float>(kqgpu::toBits(x)); }
inline long long __double_as_longlong(double x)
{
    return kqgpu::fromBits<long long>(kqgpu::toBits(x));
}
inline double __longlong_as_double(long long x)
{
    return kqgpu::fromBits<double>(kqgpu::toBits(x));
}

inline int __popc(unsigned int x) { return __builtin_popcount(x); }
inline int __popcll(unsigned long long x) { return __builtin_popcountll(x); }
inline int __clz(int x) { return x == 0 ? 32 : __builtin_clz(static_cast<unsigned>(x)); }
inline int __clzll(long long x)
{
    return x == 0 ? 64 : __builtin_clzll(static_cast<unsigned long long>(x));
}
inline int __ffs(int x) { return __builtin_ffs(x); }
inline int __ffsll(long long x) { return __builtin_ffsll(x); }
inline unsigned int __brev(unsigned int x)
{
    x = ((x >> 1) & 0x55555555u) | ((x & 0x55555555u) << 1);
    x = ((x >> 2) & 0x33333333u) | ((x & 0x33333333u) << 2);
    x = ((x >> 4) & 0x0f0f0f0fu) | ((x & 0x0f0f0f0fu) << 4);
    return __builtin_bswap32(x);
}
inline int __mul24(int a, int b)
{
    return static_cast<int>(static_cast<int64_t>((a << 8) >> 8) * ((b << 8) >> 8));
}
inline unsigned int __umul24(unsigned int a, unsigned int b)
{
    return (a & 0xffffffu) * (b & 0xffffffu);
}
inline int __mulhi(int a, int b) { return static_cast<int>((static_cast<int64_t>(a) * b) >> 32); }
inline unsigned int __umulhi(unsigned int a, unsigned int b)
{
    return static_cast<unsigned>((static_cast<uint64_t>(a) * b) >> 32);
}

// ---- Conversions: rounding as named, saturating, NaN gives 0 (as on the GPU) ----------------

namespace kqgpu {
template <class I>
inline I saturate(double rounded)
{
    if (std::isnan(rounded)) return 0;
    if (rounded <= static_cast<double>(std::numeric_limits<I>::min()))
        return std::numeric_limits<I>::min();
    if (rounded >= static_cast<double>(std::numeric_limits<I>::max()))
        return std::numeric_limits<I>::max();
    return static_cast<I>(rounded);
}
}  // namespace kqgpu

#define KQGPU_CONVERSIONS(name, I)                                                              \
    inline I __float2##name##_rn(float x)                                                       \
    {                                                                                           \
        return kqgpu::saturate<I>(std::nearbyint((double)x));                                   \
    }                                                                                           \
    inline I __float2##name##_rz(float x) { return kqgpu::saturate<I>(std::trunc((double)x)); } \
    inline I __float2##name##_rd(float x) { return kqgpu::saturate<I>(std::floor((double)x)); } \
    inline I __float2##name##_ru(float x) { return kqgpu::saturate<I>(std::ceil((double)x)); }  \
    inline I __double2##name##_rn(double x) { return kqgpu::saturate<I>(std::nearbyint(x)); }   \
    inline I __double2##name##_rz(double x) { return kqgpu::saturate<I>(std::trunc(x)); }       \
    inline I __double2##name##_rd(double x) { return kqgpu::saturate<I>(std::floor(x)); }       \
    inline I __double2##name##_ru(double x) { return kqgpu::saturate<I>(std::ceil(x)); }

KQGPU_CONVERSIONS(int, int)
KQGPU_CONVERSIONS(uint, unsigned int)
KQGPU_CONVERSIONS(ll, long long)
KQGPU_CONVERSIONS(ull, unsigned long long)
#undef KQGPU_CONVERSIONS

inline float __int2float_rn(int x) { return static_cast<float>(x); }
inline float __uint2float_rn(unsigned int x) { return static_cast<float>(x); }
inline float __saturatef(float x) { return x > 0.0f ? (x < 1.0f ? x : 1.0f) : 0.0f; }

// ---- Single-precision intrinsics (the exact functions stand in for the fast ones) -----------

inline float __fdividef(float x, float y) { return x / y; }
inline float __expf(float x) { return expf(x); }
inline float __logf(float x) { return logf(x); }
inline float __powf(float x, float y) { return powf(x, y); }
inline float __sinf(float x) { return sinf(x); }
inline float __cosf(float x) { return cosf(x); }
inline float __fsqrt_rn(float x) { return sqrtf(x); }
inline float __frcp_rn(float x) { return 1.0f / x; }
inline float __fadd_rn(float a, float b) { return a + b; }
inline float __fmul_rn(float a, float b) { return a * b; }
inline float __fmaf_rn(float a, float b, float c) { return fmaf(a, b, c); }
inline float rsqrtf(float x) { return 1.0f / sqrtf(x); }
template <class T>
inline T __ldg(const T* p)
{
    return *p;
}

// ---- min and max of device code -------------------------------------------------------------

namespace kqgpu {
// fminf and fmaxf with the C library's results, inlined: the ordered case is one minss/maxss
// (which returns the second operand on equal values, as the library does for -0 and +0); a NaN
// operand goes to the library.
inline __attribute__((always_inline)) float minf(float x, float y)
{
    if (__builtin_expect(__builtin_isunordered(x, y), 0)) return ::fminf(x, y);
    return x < y ? x : y;
}
inline __attribute__((always_inline)) float maxf(float x, float y)
{
    if (__builtin_expect(__builtin_isunordered(x, y), 0)) return ::fmaxf(x, y);
    return x > y ? x : y;
}
}  // namespace kqgpu

// Device code calls fminf and fmaxf unqualified; these stand for the library's.
#define fminf(x, y) ::kqgpu::minf(x, y)
#define fmaxf(x, y) ::kqgpu::maxf(x, y)

inline int min(int a, int b) { return a < b ? a : b; }
inline int max(int a, int b) { return a > b ? a : b; }
inline unsigned int min(unsigned int a, unsigned int b) { return a < b ? a : b; }
inline unsigned int max(unsigned int a, unsigned int b) { return a > b ? a : b; }
inline unsigned int min(int a, unsigned int b) { return min(static_cast<unsigned>(a), b); }
inline unsigned int max(int a, unsigned int b) { return max(static_cast<unsigned>(a), b); }
inline unsigned int min(unsigned int a, int b) { return min(a, static_cast<unsigned>(b)); }
inline unsigned int max(unsigned int a, int b) { return max(a, static_cast<unsigned>(b)); }
inline long long min(long long a, long long b) { return a < b ? a : b; }
inline long long max(long long a, long long b) { return a > b ? a : b; }
inline unsigned long long min(unsigned long long a, unsigned long long b) { return a < b ? a : b; }
inline unsigned long long max(unsigned long long a, unsigned long long b) { return a > b ? a : b; }
inline float min(float a, float b) { return fminf(a, b); }
inline float max(float a, float b) { return fmaxf(a, b); }
inline double min(double a, double b) { return fmin(a, b); }
inline double max(double a, double b) { return fmax(a, b); }
inline double min(float a, double b) { return fmin(a, b); }
inline double max(float a, double b) { return fmax(a, b); }
inline double min(double a, float b) { return fmin(a, b); }
inline double max(double a, float b) { return fmax(a, b); }
