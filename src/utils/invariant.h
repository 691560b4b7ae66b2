#pragma once
// NUBELIA_ASSERT(condition, why): an invariant the code relies on and the caller cannot
// break through input (a lock held, a transaction open, a value already range-checked).
// Checked where assert() is (no NDEBUG: the Debug and CI builds) and in the sanitizer
// builds (NUBELIA_ASSERTS, set by the build for them): a broken one prints where and why
// and aborts, so a test run stops at the fault rather than at its consequences. Elsewhere
// the condition is not evaluated.

namespace nubelia::detail {

[[noreturn]] void invariant_broken(const char* condition, const char* why, const char* file, int line) noexcept;

}  // namespace nubelia::detail

#if !defined(NDEBUG) || defined(NUBELIA_ASSERTS)
#define NUBELIA_ASSERT(condition, why) \
  ((condition) ? static_cast<void>(0) : ::nubelia::detail::invariant_broken(#condition, why, __FILE__, __LINE__))
#else
#define NUBELIA_ASSERT(condition, why) static_cast<void>(sizeof((condition) ? 1 : 0))
#endif
