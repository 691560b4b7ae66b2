#pragma once
// The answer of an operation that may refuse: on success the value (none for a void
// operation), on refusal a code the caller branches on and the text meant for the user.
// Callers decide by the code, never by the wording of the text. [[nodiscard]]: an answer
// left unread is a refusal nobody saw. In the checked builds (Debug, CI and the sanitizer
// builds: NUBELIA_CHECKED_OUTCOMES) an answer destroyed before anyone asked its state
// (ok(), the bool test, code(), message(), value(), ->, ==, or discard() where the answer
// is of no use) aborts the program, naming it, and so does one replaced by an assignment
// before it was read. A move hands the duty to read it on (the one moved from counts as
// read); a copy is a second answer to read, and the one copied keeps its own duty.
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "utils/invariant.h"

namespace nubelia {

namespace detail {

#if defined(NUBELIA_CHECKED_OUTCOMES)
// Whether an Outcome's state was asked; destroyed unasked, it aborts.
class OutcomeRead {
 public:
  OutcomeRead() = default;
  OutcomeRead(const OutcomeRead& other) : read_(other.read_) {}
  OutcomeRead(OutcomeRead&& other) noexcept : read_(other.read_) { other.read_ = true; }
  // The answer replaced must have been read: it goes as if destroyed.
  OutcomeRead& operator=(const OutcomeRead& other) {
    if (this == &other) return *this;
    if (!read_) invariant_broken("read", "an Outcome was replaced without being read", __FILE__, __LINE__);
    read_ = other.read_;
    return *this;
  }
  OutcomeRead& operator=(OutcomeRead&& other) noexcept {
    if (this == &other) return *this;
    if (!read_) invariant_broken("read", "an Outcome was replaced without being read", __FILE__, __LINE__);
    read_ = other.read_;
    other.read_ = true;
    return *this;
  }
  ~OutcomeRead() {
    if (!read_) invariant_broken("read", "an Outcome was destroyed without being read", __FILE__, __LINE__);
  }
  void mark() const { read_ = true; }

 private:
  mutable bool read_ = false;
};
#else
struct OutcomeRead {
  void mark() const {}
};
#endif

}  // namespace detail

template <class T, class Code>
class [[nodiscard]] Outcome {
 public:
  // Done, with the value.
  Outcome(T value) : state_(std::move(value)) {}  // NOLINT(google-explicit-constructor): `return value;`
  // Refused, with the reason and the user-facing text.
  Outcome(Code code, std::string message) : state_(Refusal{code, std::move(message)}) {}

  bool ok() const {
    read_.mark();
    return std::holds_alternative<T>(state_);
  }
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
    read_.mark();
    return std::get<T>(std::move(state_));
  }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  // The caller has no use for the answer (a best-effort step whose failure is noted
  // elsewhere): said so, it counts as read.
  void discard() const { read_.mark(); }

  bool operator==(const Outcome& other) const {
    read_.mark();
    other.read_.mark();
    return state_ == other.state_;
  }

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
  detail::OutcomeRead read_;
};

// An operation that only says done or refused.
template <class Code>
class [[nodiscard]] Outcome<void, Code> {
 public:
  // Done.
  Outcome() = default;
  // Refused, with the reason and the user-facing text.
  Outcome(Code code, std::string message) : code_(code), message_(std::move(message)) {}

  bool ok() const {
    read_.mark();
    return !code_.has_value();
  }
  explicit operator bool() const { return ok(); }
  // The refusal's code; only meaningful when !ok().
  Code code() const {
    read_.mark();
    return code_.value_or(Code{});
  }
  // Empty when done.
  const std::string& message() const {
    read_.mark();
    return message_;
  }
  // As for the valued form: the answer is of no use to the caller.
  void discard() const { read_.mark(); }

  bool operator==(const Outcome& other) const {
    read_.mark();
    other.read_.mark();
    return code_ == other.code_ && message_ == other.message_;
  }

 private:
  std::optional<Code> code_;
  std::string message_;
  detail::OutcomeRead read_;
};

}  // namespace nubelia
