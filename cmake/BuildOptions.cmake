# Compiler settings every target of ours shares: warnings, sanitizers and the CI build type.

# Warnings are errors in CI (the CI script sets CI=true), so a warning cannot land unseen.
if(DEFINED ENV{CI} AND "$ENV{CI}" STREQUAL "true")
  set(nubelia_ci_default ON)
else()
  set(nubelia_ci_default OFF)
endif()
option(NUBELIA_WARNINGS_AS_ERRORS "Treat compiler warnings as errors" ${nubelia_ci_default})

set(NUBELIA_WARNINGS
  -Wall -Wextra -Wshadow -Wold-style-cast -Wnon-virtual-dtor -Woverloaded-virtual -Wformat=2)
# Designated initializers that leave members to their defaults are the intended idiom for
# our value records (`Invoice{.number = "7"}`), which -Wextra would report field by field.
list(APPEND NUBELIA_WARNINGS -Wno-missing-field-initializers)
# g++ 12 reports a false out-of-bounds or overlapping memcpy for `std::string(text) + "literal"`
# once inlined at -O2 (GCC bugs 105651 and 105329, fixed in 13); the warning is about its own
# library code.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  list(APPEND NUBELIA_WARNINGS -Wno-array-bounds -Wno-stringop-overflow -Wno-restrict)
endif()

# Applied to each of our targets. Third-party headers do not count: they come from imported
# targets, whose include folders CMake passes as -isystem.
function(nubelia_warnings target)
  target_compile_options(${target} PRIVATE ${NUBELIA_WARNINGS})
  if(NUBELIA_WARNINGS_AS_ERRORS)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# -DNUBELIA_SANITIZE=address,undefined builds and links everything with those sanitizers.
# Global, so every target (and every shared precompiled header) gets the same flags.
set(NUBELIA_SANITIZE "" CACHE STRING "Sanitizers to build with, e.g. address,undefined")
if(NUBELIA_SANITIZE)
  set(nubelia_sanitize_flags -fsanitize=${NUBELIA_SANITIZE} -fno-omit-frame-pointer)
  if(NUBELIA_SANITIZE MATCHES "undefined")
    list(APPEND nubelia_sanitize_flags -fno-sanitize-recover=undefined)
  endif()
  add_compile_options(${nubelia_sanitize_flags})
  add_link_options(${nubelia_sanitize_flags})
endif()

# Build type "CI": the tests are built and run, never debugged, so no debug information keeps
# the compile short. It optimises as the default build type (RelWithDebInfo, -O2) does, so
# what links only at one level of inlining (a template used where its definition cannot be
# seen) fails in CI as it would for a user. Assertions stay on. Set without the cache, so an
# older build folder cannot keep other flags.
set(CMAKE_CXX_FLAGS_CI "-O2")
set(CMAKE_C_FLAGS_CI "-O2")
set(CMAKE_EXE_LINKER_FLAGS_CI "" CACHE STRING "Linker flags of the CI build type")
set(CMAKE_SHARED_LINKER_FLAGS_CI "" CACHE STRING "Linker flags of the CI build type")
set(CMAKE_STATIC_LINKER_FLAGS_CI "" CACHE STRING "Linker flags of the CI build type")
mark_as_advanced(CMAKE_CXX_FLAGS_CI CMAKE_C_FLAGS_CI CMAKE_EXE_LINKER_FLAGS_CI
  CMAKE_SHARED_LINKER_FLAGS_CI CMAKE_STATIC_LINKER_FLAGS_CI)

# NUBELIA_ASSERT (utils/invariant.h) checks where assert() does (Debug and CI: no NDEBUG)
# and in every sanitizer build, whatever its build type. Global, like the sanitizer flags,
# so every target and every shared precompiled header sees the same definition.
if(NUBELIA_SANITIZE)
  add_compile_definitions(NUBELIA_ASSERTS=1)
endif()

# An Outcome (utils/outcome.h) destroyed without its state read aborts in the checked builds:
# Debug, CI and every sanitizer build. Global for the same reason as NUBELIA_ASSERTS.
if(NUBELIA_SANITIZE OR CMAKE_BUILD_TYPE MATCHES "^(Debug|CI)$")
  add_compile_definitions(NUBELIA_CHECKED_OUTCOMES=1)
endif()
