#pragma once
// The answer of an operation that may refuse: on success the value (none for a void
// operation), on refusal a code the caller branches on and the text meant for the user.
// Callers decide by the code, never by the wording of the text. [[nodiscard]]: an answer
// left unread is a refusal nobody saw.
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "utils/invariant.h"

namespace nubelia {

template <class T, class Code>
class [[nodiscard]] Outcome {
 public:
  // Done, with the value.
  Outcome(T value) : state_(std::move(value)) {}  // NOLINT(google-explicit-constructor): `return value;`
  // Refused, with the reason and the user-facing text.
  Outcome(Code code, std::string message) : state_(Refusal{code, std::move(message)}) {}

  bool ok() const { return std::holds_alternative<T>(state_); }
  explicit operator bool() const { return ok(); }
  // The refusal's code; only meaningful when !ok().
  Code code() const { return ok() ? Code{} : std::get<Refusal>(state_).code; }
  // Empty when done.
  const std::string& message() const { return ok() ? empty_text() : std::get<Refusal>(state_).message; }

  // The value; only when ok().
  T& value() & {
    NUBELIA_ASSERT(ok(), "the value of a refused outcome");
    return std::get<T>(state_);
  }
  const T& value() const& {
    NUBELIA_ASSERT(ok(), "the value of a refused outcome");
    return std::get<T>(state_);
  }
  T&& value() && {
    NUBELIA_ASSERT(ok(), "the value of a refused outcome");
    return std::get<T>(std::move(state_));
  }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  bool operator==(const Outcome&) const = default;

 private:
  struct Refusal {
    Code code;
    std::string message;
    bool operator==(const Refusal&) const = default;
  };
  static const std::string& empty_text() {
    static const std::string empty;
    return empty;
  }
  std::variant<T, Refusal> state_;
};

// An operation that only says done or refused.
template <class Code>
class [[nodiscard]] Outcome<void, Code> {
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
