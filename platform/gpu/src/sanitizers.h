// The memory checkers that the library cooperates with: KQGPU_ASAN is 1 in an AddressSanitizer
// build, KQGPU_VALGRIND is 1 where valgrind's client requests are available (they do nothing
// outside valgrind). The interfaces of those that are there are included.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#define KQGPU_ASAN 1
#else
#define KQGPU_ASAN 0
#endif

#if defined(__has_include)
#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#define KQGPU_VALGRIND 1
#endif
#endif
#ifndef KQGPU_VALGRIND
#define KQGPU_VALGRIND 0
#endif
