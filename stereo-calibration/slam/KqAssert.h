// Contract checks of the toolkit: always on (independent of NDEBUG). A violated condition prints
// its own text and stops the process.
#pragma once

#include <cstdio>
#include <cstdlib>

[[noreturn]] inline void kqAssertFailed(const char* condition, const char* file, int line)
{
    std::fprintf(stderr, "%s:%d: Assertion `%s' failed.\n", file, line, condition);
    std::fflush(stderr);
    std::abort();
}

#define KQ_ASSERT(condition) \
    ((condition) ? static_cast<void>(0) : kqAssertFailed(#condition, __FILE__, __LINE__))
