// Kernel launches on the CPU device: GPU_LAUNCH(kernel, grid, block, sharedBytes, stream)(args)
// converts the arguments to the kernel's parameter types (as a call would), then hands the
// launch to the device, which validates the configuration and runs the blocks.
#pragma once

#ifndef KQGPU_RUNTIME_H
#error "gpu/cpu/launch.h is part of the CPU device: include gpu/runtime.h instead"
#endif

#include <cstddef>
#include <new>
#include <tuple>
#include <type_traits>
#include <utility>

#include "gpu/cpu/dialect.h"
#include "gpu/cpu/phases.h"
#include "gpu/cpu/types.h"

namespace kqgpu {

// A pointer or texture-object argument of a kernel, for the checks of a checked run and the
// resources a queued launch uses. Texture entries are the kernel's 64-bit integer arguments
// (cudaTextureObject_t), candidates that the device matches against its live texture objects.
struct PointerArg {
    const void* address;
    bool writable;
    bool texture;
    unsigned alignment;  // of the pointee type (1 for void and texture objects)
};

// The bytes of a struct parameter with a pointer list: a checked launch looks in them for device
// pointers that the list leaves out.
struct StructArg {
    size_t offset;  // in the parameters
    size_t bytes;
    const char* type;
};

// What the device needs to run one kernel with one set of arguments.
struct KernelCall {
    void (*runPlain)(void* params, BlockRun* run);  // runs the block's threads in turn
    void (*runThread)(void* params);                // runs the current thread (a fiber's body)
    void* params;
    const PointerArg* pointers;
    unsigned pointerCount;
    const StructArg* structs;
    unsigned structCount;
    const char* name;
    // A queued launch keeps a copy of the parameters: paramsBytes bytes (aligned as
    // std::max_align_t) that copyParams constructs; they need no destruction.
    size_t paramsBytes;
    void (*copyParams)(const void* from, void* to);
};

// Validates the configuration and runs the kernel: on an invalid one, records the error and
// returns without running anything.
void launchKernel(dim3 grid, dim3 block, size_t sharedBytes, cudaStream_t stream,
                  const KernelCall& call);

// True when launches are checked (KQ_GPU_CHECKED) or queued (KQ_GPU_ASYNC): the launcher then
// lists pointer and texture arguments.
bool checkedLaunches();

// The device buffers inside a struct parameter: GPU_DEVICE_POINTERS(Type, members...) beside the
// struct defines kqgpuDevicePointers(const Type&), found by argument-dependent lookup, which ties
// its pointer and texture-object members (arrays of them, and structs with a list of their own).
template <class T, class = void>
struct HasPointerList : std::false_type {
};
template <class T>
struct HasPointerList<T, std::void_t<decltype(kqgpuDevicePointers(std::declval<const T&>()))>>
    : std::true_type {
};

// Whether T may stand in a GPU_DEVICE_POINTERS list: a pointer, a texture object, an array of
// these, or a struct with a list of its own (GPU_NO_DEVICE_POINTERS is one). Anything else listed,
// such as a struct without a list, would hide the buffers it holds.
template <class T>
constexpr bool listableMember()
{
    if constexpr (std::is_pointer_v<T> || std::is_same_v<T, cudaTextureObject_t>)
        return true;
    else if constexpr (std::is_array_v<T>)
        return listableMember<std::remove_cv_t<std::remove_extent_t<T>>>();
    else
        return HasPointerList<T>::value;
}

template <class T>
constexpr unsigned pointerSlots();
template <class Member>
constexpr unsigned memberSlots()
{
    static_assert(
        listableMember<Member>(),
        "a member in GPU_DEVICE_POINTERS must be a pointer, a texture object, an array of "
        "them, or a struct with GPU_DEVICE_POINTERS or GPU_NO_DEVICE_POINTERS of its own");
    return pointerSlots<Member>();
}
template <class List, size_t... I>
constexpr unsigned listSlots(std::index_sequence<I...>)
{
    return (
        0u + ... +
        memberSlots<std::remove_cv_t<std::remove_reference_t<std::tuple_element_t<I, List>>>>());
}

// How many entries listPointer makes for a value of type T.
template <class T>
constexpr unsigned pointerSlots()
{
    if constexpr (std::is_pointer_v<T> || std::is_same_v<T, cudaTextureObject_t>) {
        return 1;
    } else if constexpr (std::is_array_v<T>) {
        return std::extent_v<T> * pointerSlots<std::remove_cv_t<std::remove_extent_t<T>>>();
    } else if constexpr (HasPointerList<T>::value) {
        using List = decltype(kqgpuDevicePointers(std::declval<const T&>()));
        return listSlots<List>(std::make_index_sequence<std::tuple_size_v<List>>{});
    } else {
        return 0;
    }
}

// The alignment a GPU requires of a pointer to T: that of T, or 1 where T has none (void,
// functions, incomplete types).
template <class T, class = void>
struct Alignment {
    static constexpr unsigned value = 1;
};
template <class T>
struct Alignment<T, std::enable_if_t<std::is_object_v<T> && !std::is_void_v<T>,
                                     std::void_t<decltype(sizeof(T))>>> {
    static constexpr unsigned value = alignof(T);
};
template <class T>
constexpr unsigned pointeeAlignment()
{
    return Alignment<std::remove_cv_t<T>>::value;
}

template <class T>
void listPointer(const T& value, PointerArg* out, unsigned& count)
{
    if constexpr (std::is_pointer_v<T>) {
        using Pointee = std::remove_pointer_t<T>;
        // A volatile pointee is a buffer like any other: only its address is listed.
        out[count++] = PointerArg{const_cast<const void*>(static_cast<const volatile void*>(value)),
                                  !std::is_const_v<Pointee>, false, pointeeAlignment<Pointee>()};
    } else if constexpr (std::is_same_v<T, cudaTextureObject_t>) {
        out[count++] = PointerArg{reinterpret_cast<const void*>(static_cast<uintptr_t>(value)),
                                  false, true, 1};
    } else if constexpr (std::is_array_v<T>) {
        for (const auto& element : value) listPointer(element, out, count);
    } else if constexpr (HasPointerList<T>::value) {
        std::apply([&](const auto&... member) { (listPointer(member, out, count), ...); },
                   kqgpuDevicePointers(value));
    } else {
        (void)value;
        (void)out;
        (void)count;
    }
}

// A struct parameter with a pointer list, whose bytes a checked launch searches for pointers the
// list leaves out.
template <class T>
void listStruct(const T& value, const void* params, StructArg* out, unsigned& count)
{
    if constexpr (HasPointerList<T>::value) {
        if constexpr (pointerSlots<T>() != 0) {
            const size_t offset = static_cast<size_t>(reinterpret_cast<const char*>(&value) -
                                                      static_cast<const char*>(params));
            out[count++] = StructArg{offset, sizeof(T), kqgpuDevicePointerType(value)};
            return;
        }
    }
    (void)value, (void)params, (void)out, (void)count;
}

// Whether the checked and asynchronous modes see every device buffer of a parameter of type T. A
// struct that could hold a pointer (aligned as one: a pointer member makes it so) must declare its
// device pointers with GPU_DEVICE_POINTERS, or that it has none with GPU_NO_DEVICE_POINTERS, so
// that a buffer passed inside a struct is never invisible to them. The vector types hold numbers.
template <class T, class... V>
constexpr bool isOneOf = (std::is_same_v<T, V> || ...);
template <class T>
constexpr bool parameterPointersKnown()
{
    if constexpr (std::is_class_v<T> && alignof(T) >= alignof(void*))
        return HasPointerList<T>::value ||
               isOneOf<T, short4, ushort4, int2, int4, uint2, uint4, float2, float4, longlong1,
                       longlong2, longlong3, longlong4, ulonglong1, ulonglong2, ulonglong3,
                       ulonglong4, double1, double2, double3, double4>;
    else
        return true;
}

template <class Sig, Sig F>
class Launcher;

template <class... P, void (*F)(P...)>
class Launcher<void (*)(P...), F> {
public:
    Launcher(dim3 grid, dim3 block, size_t sharedBytes, cudaStream_t stream, const char* name)
        : grid_(grid), block_(block), sharedBytes_(sharedBytes), stream_(stream), name_(name)
    {
    }

    // The parameters have the kernel's own types, so arguments convert exactly as in a call.
    void operator()(P... args) const
    {
        static_assert((parameterPointersKnown<P>() && ...),
                      "a struct parameter that can hold a pointer needs GPU_DEVICE_POINTERS or "
                      "GPU_NO_DEVICE_POINTERS beside its declaration");
        Params params(args...);
        PointerArg pointers[(0u + ... + pointerSlots<P>()) + 1];
        StructArg structs[(0u + ... + (HasPointerList<P>::value ? 1u : 0u)) + 1];
        unsigned pointerCount = 0, structCount = 0;
        if (checkedLaunches()) {
            std::apply(
                [&](const auto&... p) {
                    (listPointer(p, pointers, pointerCount), ...);
                    (listStruct(p, &params, structs, structCount), ...);
                },
                params);
        }
        KernelCall call{&runPlain, &runThread,  &params, pointers,       pointerCount,
                        structs,   structCount, name_,   sizeof(Params), &copy};
        launchKernel(grid_, block_, sharedBytes_, stream_, call);
    }

private:
    using Params = std::tuple<P...>;

    // Flattened, so that the kernel is inlined into the loop over the block's threads.
    __attribute__((flatten)) static void runPlain(void* raw, BlockRun* run)
    {
        // A local copy: the kernel's stores cannot alias it, so its values stay in registers.
        Params params(*static_cast<const Params*>(raw));
        const unsigned nx = blockDim.x, ny = blockDim.y, nz = blockDim.z;
        if (run->order != nullptr) {
            for (unsigned i = 0; i < run->threadCount; ++i) {
                const unsigned t = run->order[i];
                threadIdx = uint3{t % nx, (t / nx) % ny, t / (nx * ny)};
                run->current = t;
                std::apply(F, params);
                if (run->fiberMode || run->wholeBlock) return;
            }
            return;
        }
        for (unsigned z = 0; z < nz; ++z) {
            threadIdx.z = z;
            for (unsigned y = 0; y < ny; ++y) {
                threadIdx.y = y;
                for (unsigned x = 0; x < nx; ++x) {
                    threadIdx.x = x;
                    std::apply(F, params);
                    if (run->fiberMode || run->wholeBlock) return;
                }
            }
        }
    }

    // Kernel parameters are plain values, as CUDA copies them to the device byte for byte.
    static_assert(std::is_trivially_destructible_v<Params> &&
                      alignof(Params) <= alignof(std::max_align_t),
                  "kernel parameters must be plain values");
    static void copy(const void* from, void* to)
    {
        ::new (to) Params(*static_cast<const Params*>(from));
    }

    __attribute__((flatten)) static void runThread(void* raw)
    {
        std::apply(F, *static_cast<Params*>(raw));
    }

    dim3 grid_;
    dim3 block_;
    size_t sharedBytes_;
    cudaStream_t stream_;
    const char* name_;
};

}  // namespace kqgpu

#define GPU_LAUNCH(kernel, grid, block, sharedBytes, stream) \
    ::kqgpu::Launcher<decltype(&kernel), &kernel>((grid), (block), (sharedBytes), (stream), #kernel)

// GPU_DEVICE_POINTERS(Type, member, ...): the pointer and texture-object members of a struct that
// kernels take as a parameter (up to 16; see kqgpu::listPointer). Write it at namespace scope next
// to the struct, with a semicolon after it.
#define GPU_DEVICE_POINTERS(Type, ...)                                                        \
    [[maybe_unused]] inline auto kqgpuDevicePointers(const Type& value)                       \
    {                                                                                         \
        return std::tie(KQGPU_MEMBERS(value, __VA_ARGS__));                                   \
    }                                                                                         \
    [[maybe_unused]] inline const char* kqgpuDevicePointerType(const Type&) { return #Type; } \
    static_assert(true, "")
// GPU_NO_DEVICE_POINTERS(Type): a struct that kernels take as a parameter holds no device pointer
// or texture object.
#define GPU_NO_DEVICE_POINTERS(Type)                                                     \
    [[maybe_unused]] inline std::tuple<> kqgpuDevicePointers(const Type&) { return {}; } \
    static_assert(true, "")
#define KQGPU_CAT_(a, b) a##b
#define KQGPU_CAT(a, b) KQGPU_CAT_(a, b)
#define KQGPU_COUNT_(_1, _2, _3, _4, _5, _6, _7, _8, _9, _10, _11, _12, _13, _14, _15, _16, n, \
                     ...)                                                                      \
    n
#define KQGPU_COUNT(...) \
    KQGPU_COUNT_(__VA_ARGS__, 16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0)
#define KQGPU_MEMBERS(v, ...) KQGPU_CAT(KQGPU_M, KQGPU_COUNT(__VA_ARGS__))(v, __VA_ARGS__)
#define KQGPU_M1(v, m) v.m
#define KQGPU_M2(v, m, ...) v.m, KQGPU_M1(v, __VA_ARGS__)
#define KQGPU_M3(v, m, ...) v.m, KQGPU_M2(v, __VA_ARGS__)
#define KQGPU_M4(v, m, ...) v.m, KQGPU_M3(v, __VA_ARGS__)
#define KQGPU_M5(v, m, ...) v.m, KQGPU_M4(v, __VA_ARGS__)
#define KQGPU_M6(v, m, ...) v.m, KQGPU_M5(v, __VA_ARGS__)
#define KQGPU_M7(v, m, ...) v.m, KQGPU_M6(v, __VA_ARGS__)
#define KQGPU_M8(v, m, ...) v.m, KQGPU_M7(v, __VA_ARGS__)
#define KQGPU_M9(v, m, ...) v.m, KQGPU_M8(v, __VA_ARGS__)
#define KQGPU_M10(v, m, ...) v.m, KQGPU_M9(v, __VA_ARGS__)
#define KQGPU_M11(v, m, ...) v.m, KQGPU_M10(v, __VA_ARGS__)
#define KQGPU_M12(v, m, ...) v.m, KQGPU_M11(v, __VA_ARGS__)
#define KQGPU_M13(v, m, ...) v.m, KQGPU_M12(v, __VA_ARGS__)
#define KQGPU_M14(v, m, ...) v.m, KQGPU_M13(v, __VA_ARGS__)
#define KQGPU_M15(v, m, ...) v.m, KQGPU_M14(v, __VA_ARGS__)
#define KQGPU_M16(v, m, ...) v.m, KQGPU_M15(v, __VA_ARGS__)
