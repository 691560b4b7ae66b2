#pragma once
// An outcome whose value is the text for the user, read as (done, text): the value when
// done, the refusal's text otherwise. Lets a table of cases hold one expected text.
#include <string>
#include <utility>

#include "utils/outcome.h"

namespace nubelia::test {

template <class Code>
std::pair<bool, std::string> said(const Outcome<std::string, Code>& outcome) {
  return {outcome.ok(), outcome.ok() ? outcome.value() : outcome.message()};
}

}  // namespace nubelia::test
