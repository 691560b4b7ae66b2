#pragma once
// The answer of an operation that may refuse: on refusal, a code the caller branches on and
// the text meant for the user. Callers decide by the code, never by the wording of the text.
#include <optional>
#include <string>
#include <utility>

namespace nubelia {

template <class Code>
class [[nodiscard]] Outcome {
 public:
  // Done.
  Outcome() = default;
  // Refused, with the reason and the user-facing text.
  Outcome(Code code, std::string message) : code_(code), message_(std::move(message)) {}

  bool ok() const { return !code_.has_value(); }
  explicit operator bool() const { return ok(); }
  // The refusal's code; only meaningful when !ok().
  Code code() const { return code_.value_or(Code{}); }
  // Empty when done.
  const std::string& message() const { return message_; }

  bool operator==(const Outcome&) const = default;

 private:
  std::optional<Code> code_;
  std::string message_;
};

}  // namespace nubelia
