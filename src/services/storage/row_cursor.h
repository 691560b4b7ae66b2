#pragma once
// Rows read from the store one at a time, for the caller to loop over:
// `while (auto row = cursor.next()) { ... }`. The cursor owns what the read needs (its
// connection, statement and read transaction) and lets it all go once the last row is
// given or a read fails; a cursor dropped early just ends the read.
#include <memory>
#include <optional>
#include <utility>

#include <SQLiteCpp/Exception.h>

#include "services/storage/store_error.h"

namespace nubelia {

template <typename Row>
class RowCursor {
 public:
  // What a cursor reads from; `next` answers nullopt after the last row.
  class Source {
   public:
    virtual ~Source() = default;
    virtual std::optional<Row> next() = 0;
  };

  explicit RowCursor(std::unique_ptr<Source> source) : source_(std::move(source)) {}

  // The next row, or nullopt when none is left. A database failure is a StoreError.
  std::optional<Row> next() {
    if (!source_) return std::nullopt;
    try {
      std::optional<Row> row = source_->next();
      if (!row) source_.reset();
      return row;
    } catch (const SQLite::Exception& e) {
      source_.reset();
      throw StoreError(e);
    } catch (...) {
      source_.reset();
      throw;
    }
  }

 private:
  std::unique_ptr<Source> source_;
};

}  // namespace nubelia
