#include "utils/invariant.h"

#include <cstdio>
#include <cstdlib>

namespace nubelia::detail {

void invariant_broken(const char* condition, const char* why, const char* file, int line) noexcept {
  // stderr, not the log: the logger may be the thing in a broken state.
  std::fprintf(stderr, "%s:%d: invariant broken: %s (%s)\n", file, line, why, condition);
  std::fflush(stderr);
  std::abort();
}

}  // namespace nubelia::detail
