// The record's transaction handed to the writes that belong with the record.
#include "services/storage/record_transaction.h"

#include "services/storage/write_lock.h"
#include "utils/invariant.h"

namespace nubelia {

RecordTransaction::RecordTransaction(SQLite::Database& db, std::int64_t record_id) : db_(db), record_id_(record_id) {
  NUBELIA_ASSERT(storage_detail::holds_write_lock(db_), "a record step runs inside its record's write transaction");
  NUBELIA_ASSERT(record_id_ > 0, "a record step follows the record's insert");
}

SQLite::Database& RecordTransaction::connection() const {
  NUBELIA_ASSERT(storage_detail::holds_write_lock(db_), "a record step runs inside its record's write transaction");
  return db_;
}

}  // namespace nubelia
