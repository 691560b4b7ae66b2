#pragma once
// Exception types of our own. The text of a UserError is meant for the user as it stands.
#include <stdexcept>
#include <string>

namespace nubelia {

// Bad input or a refused operation; what() is the user-facing text.
class UserError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// An invalid value handed to an operation (the store's refusals, parsing).
class InvalidValueError : public UserError {
 public:
  using UserError::UserError;
};

// Nothing exists at a path the operation needs.
class FileNotFoundError : public UserError {
 public:
  using UserError::UserError;
};

}  // namespace nubelia
