#pragma once
// Whether a connection holds the database's write lock, that is, is inside a write
// transaction: what a step that must run inside its caller's transaction relies on.
#include <SQLiteCpp/Database.h>
#include <sqlite3.h>

namespace nubelia::storage_detail {

inline bool holds_write_lock(SQLite::Database& db) {
  return sqlite3_txn_state(db.getHandle(), "main") == SQLITE_TXN_WRITE;
}

}  // namespace nubelia::storage_detail
