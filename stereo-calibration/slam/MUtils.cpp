/*
 * Holds the SIMD flag in a relaxed atomic; MCheckCpu stores 1 and Memms does nothing.
 */
#include "MUtils.h"

std::atomic<int> WithMmxSseUse{0};

int MWithMmxSseUse() { return WithMmxSseUse.load(std::memory_order_relaxed); }

int MSetWithMmxSseUse(int value)
{
    WithMmxSseUse.store(value, std::memory_order_relaxed);
    return value;
}

void MCheckCpu() { MSetWithMmxSseUse(1); }

void Memms() {}
