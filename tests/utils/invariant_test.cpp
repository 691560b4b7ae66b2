#include "utils/invariant.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The builds that run the tests (Debug, CI, sanitizers) check the invariants; a release
// build leaves them out, and this test with them.
TEST(InvariantDeathTest, ABrokenInvariantStopsTheProgramSayingWhereAndWhy) {
#if !defined(NDEBUG) || defined(NUBELIA_ASSERTS)
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string empty;
  NUBELIA_ASSERT(empty.empty(), "an invariant that holds");
  EXPECT_DEATH(NUBELIA_ASSERT(!empty.empty(), "a text is given"),
               "invariant_test\\.cpp:[0-9]+: invariant broken: a text is given \\(!empty\\.empty\\(\\)\\)");
#else
  GTEST_SKIP() << "invariants are not checked in this build";
#endif
}

}  // namespace
