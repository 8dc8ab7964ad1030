// Fiber stacks of one worker: 64 KiB each, a guard page below, made on first use and kept.
#pragma once

#include <cstddef>
#include <vector>

namespace kqgpu {

class StackPool {
public:
    StackPool() = default;
    StackPool(const StackPool&) = delete;
    StackPool& operator=(const StackPool&) = delete;
    ~StackPool();

    // Top (highest address) and usable size of stack i. Stack tops are offset by a multiple of
    // 64 bytes that differs between neighbours, so that the same frame in different fibers does
    // not fall into the same cache set.
    void* top(unsigned i, size_t* usable)
    {
        if (i >= tops_.size()) grow(i + 1);
        *usable = usable_[i];
        return tops_[i];
    }
    // Lowest usable address and size of stack i (for the sanitizers).
    void bounds(unsigned i, const void** bottom, size_t* size) const;

private:
    struct Stack {
        char* region;  // guard page, then the stack
        size_t regionBytes;
        unsigned valgrindId;
    };
    void grow(size_t count);

    std::vector<Stack> stacks_;
    std::vector<void*> tops_;
    std::vector<size_t> usable_;
};

}  // namespace kqgpu
