/*
 * Maps each fiber stack as its own anonymous region with an inaccessible guard page at its low
 * end. The pool grows only when top() asks for an index past its end, and it unmaps every region
 * when it is destroyed. grow records each region, its top address and its usable size. bounds
 * reports that same usable range to the sanitizers. In Valgrind builds each stack is registered
 * with Valgrind when it is made and deregistered at destruction.
 */
#include "stack_pool.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "sanitizers.h"

namespace kqgpu {
namespace {

#if KQGPU_ASAN
constexpr size_t kStackBytes = 256 * 1024;  // instrumented frames are larger
#else
constexpr size_t kStackBytes = 64 * 1024;
#endif

size_t pageBytes()
{
    static const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    return page;
}

// Stack tops move down in 64-byte steps that repeat every 61 stacks, from 0 to 3840 bytes: stack 1
// gets 64, stack 60 gets 3840, and stack 61 gets 0 again.
size_t topOffset(unsigned i) { return (i % 61) * 64; }

}  // namespace

StackPool::~StackPool()
{
    for (Stack& s : stacks_) {
#if KQGPU_VALGRIND
        VALGRIND_STACK_DEREGISTER(s.valgrindId);
#endif
        munmap(s.region, s.regionBytes);
    }
}

void StackPool::grow(size_t count)
{
    while (stacks_.size() < count) {
        // One guard page plus the stack: with 4096-byte pages and no AddressSanitizer, 65536 +
        // 4096 = 69632 bytes.
        const size_t bytes = kStackBytes + pageBytes();
        void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
        if (p == MAP_FAILED) {
            std::fprintf(stderr, "kq_gpu: no memory for a fiber stack\n");
            std::abort();
        }
        mprotect(p, pageBytes(), PROT_NONE);
        Stack s{static_cast<char*>(p), bytes, 0};
#if KQGPU_VALGRIND
        s.valgrindId = VALGRIND_STACK_REGISTER(s.region + pageBytes(), s.region + bytes);
#endif
        const unsigned i = static_cast<unsigned>(stacks_.size());
        stacks_.push_back(s);
        // The top is lowered by the offset and the usable size shrinks by the same amount, so the
        // usable range always starts just above the guard page.
        tops_.push_back(s.region + s.regionBytes - topOffset(i));
        usable_.push_back(kStackBytes - topOffset(i));
    }
}

void StackPool::bounds(unsigned i, const void** bottom, size_t* size) const
{
    const Stack& s = stacks_[i];
    *bottom = s.region + pageBytes();
    *size = kStackBytes - topOffset(i);
}

}  // namespace kqgpu
