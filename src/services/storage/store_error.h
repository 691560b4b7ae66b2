#pragma once
// The one failure type that leaves the record store: a SQLite failure turned into a code
// callers can branch on, with SQLite's own message kept as what() for the logs.
#include <stdexcept>
#include <string>

namespace SQLite {  // NOLINT(readability-identifier-naming): the library's own namespace
class Exception;
}

namespace nubelia {

enum class StoreErrorCode {
  other,
  busy,        // another connection holds the lock past the busy wait
  constraint,  // a uniqueness or NOT NULL rule refused the row
  corrupt,     // the file is damaged or not a database at all
  io,          // the file could not be opened, read or written
};

class StoreError : public std::runtime_error {
 public:
  StoreError(StoreErrorCode code, const std::string& message) : std::runtime_error(message), code_(code) {}
  // Keeps SQLite's message; the code comes from its primary result code.
  explicit StoreError(const SQLite::Exception& e);

  StoreErrorCode code() const { return code_; }

 private:
  StoreErrorCode code_;
};

}  // namespace nubelia
