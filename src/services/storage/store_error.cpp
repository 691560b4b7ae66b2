/*
 * Sorts SQLite result codes into the few StoreErrorCode kinds that callers branch on.
 */
#include "services/storage/store_error.h"

#include <sqlite3.h>

#include <SQLiteCpp/Exception.h>

namespace nubelia {
namespace {

StoreErrorCode code_of(int result_code) {
  // The low byte is the primary code: the extended SQLITE_BUSY_SNAPSHOT, 517, becomes 5,
  // SQLITE_BUSY.
  switch (result_code & 0xff) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED: return StoreErrorCode::busy;
    case SQLITE_CONSTRAINT: return StoreErrorCode::constraint;
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB: return StoreErrorCode::corrupt;
    case SQLITE_IOERR:
    case SQLITE_CANTOPEN:
    case SQLITE_FULL:
    case SQLITE_READONLY:
    case SQLITE_PERM: return StoreErrorCode::io;
    default: return StoreErrorCode::other;
  }
}

}  // namespace

// SQLite's own result codes are never negative, so a negative one skips the table.
StoreError::StoreError(const SQLite::Exception& e)
    : std::runtime_error(e.what()), code_(e.getErrorCode() < 0 ? StoreErrorCode::other : code_of(e.getErrorCode())) {}

}  // namespace nubelia
