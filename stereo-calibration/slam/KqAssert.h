// Contract checks of the toolkit: always on (independent of NDEBUG). A violated condition prints
// its text and stops the process.
#pragma once

#include <cstdio>
#include <cstdlib>

[[noreturn]] inline void kqAssertFailed(const char* condition, const char* file, int line)
{
    std::fprintf(stderr, "%s:%d: Assertion `%s' failed.\n", file, line, condition);
    std::fflush(stderr);
    std::abort();
}

// Checks condition and reports the given text when it fails. The text is the condition as its
// readers know it, independent of how the source is formatted.
#define KQ_ASSERT_TEXT(condition, text) \
    ((condition) ? static_cast<void>(0) : kqAssertFailed(text, __FILE__, __LINE__))

#define KQ_ASSERT(condition) KQ_ASSERT_TEXT(condition, #condition)
