#pragma once

#include <source_location>

// QUILLMERE_DCHECK(condition) and QUILLMERE_DCHECK(condition, "what it means"): an invariant the
// code relies on, checked in development and test builds (QUILLMERE_DEBUG_CHECKS, on unless the
// build is a release) and compiled away in release builds. A failed check logs the condition and
// where it failed as a fault, then aborts: it marks a bug, never an expected outcome, which is
// returned or thrown as usual.
#if QUILLMERE_DEBUG_CHECKS
#define QUILLMERE_DCHECK(condition, ...)                                                                               \
    ((condition)                                                                                                       \
         ? static_cast<void>(0)                                                                                        \
         : ::quillmere::detail::checkFailed(#condition, std::source_location::current() __VA_OPT__(, ) __VA_ARGS__))
#else
#define QUILLMERE_DCHECK(condition, ...) static_cast<void>(sizeof(!(condition)))
#endif

namespace quillmere::detail {

[[noreturn]] void checkFailed(const char* condition, const std::source_location& where, const char* meaning = nullptr);

}  // namespace quillmere::detail
