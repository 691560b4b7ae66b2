#include "services/storage/verified_chain_tails.h"

#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>

#include "services/storage/store_error.h"
#include "utils/file_names.h"
#include "utils/timezone.h"

namespace nubelia {
std::optional<VerifiedChainTail> read_verified_chain_tail(const Database& database, const std::string& issuer_nif) try {
  const auto id = file_identity(database.path());
  if (!id) return std::nullopt;
  auto db = database.connect();
  if (!db.tableExists("verified_chain_tails")) return std::nullopt;
  SQLite::Statement q(db,
                      "SELECT row_id, hash_value FROM verified_chain_tails WHERE issuer_nif = ? AND file_device = ? "
                      "AND file_inode = ?");
  q.bind(1, issuer_nif);
  q.bind(2, static_cast<std::int64_t>(id->device));
  q.bind(3, static_cast<std::int64_t>(id->inode));
  if (!q.executeStep()) return std::nullopt;
  return VerifiedChainTail{issuer_nif, q.getColumn(0).getInt64(), q.getColumn(1).getString()};
} catch (const SQLite::Exception& e) {
  throw StoreError(e);
}

void keep_verified_chain_tail(const Database& database, const VerifiedChainTail& tail) try {
  const auto id = file_identity(database.path());
  if (!id) return;  // a file that cannot be named keeps nothing: no start makes a first pass on it
  database.in_transaction([&](Connection& db) {
    // The start-up sequence makes the table; a file it has not run on keeps nothing.
    if (!db.tableExists("verified_chain_tails")) return;
    SQLite::Statement q(db,
                        "INSERT OR REPLACE INTO verified_chain_tails (issuer_nif, row_id, hash_value, file_device, "
                        "file_inode, verified_at) VALUES (?, ?, ?, ?, ?, ?)");
    q.bind(1, tail.issuer_nif);
    q.bind(2, tail.row_id);
    q.bind(3, tail.hash_value);
    q.bind(4, static_cast<std::int64_t>(id->device));
    q.bind(5, static_cast<std::int64_t>(id->inode));
    q.bind(6, to_iso(now_madrid()));
    q.exec();
  });
} catch (const SQLite::Exception& e) {
  throw StoreError(e);
}

void forget_verified_chain_tails(const Database& database, const std::string& issuer_nif) try {
  auto db = database.connect();
  if (!db.tableExists("verified_chain_tails")) return;
  SQLite::Statement q(db, issuer_nif.empty() ? "DELETE FROM verified_chain_tails"
                                             : "DELETE FROM verified_chain_tails WHERE issuer_nif = ?");
  if (!issuer_nif.empty()) q.bind(1, issuer_nif);
  q.exec();
} catch (const SQLite::Exception& e) {
  throw StoreError(e);
}

}  // namespace nubelia
