/*
 * Reads, writes and deletes the rows of the verified_chain_tails table, and tells whether the
 * record a row names has disappeared from the invoices. Both readers go through kept_tails, which
 * asks for the rows carrying the device and inode of the file now at the database's path.
 * keep_verified_chain_tail writes those two values into the row, so once another file takes that
 * path the old rows no longer match. The public functions turn SQLite exceptions into StoreError.
 */
#include "services/storage/verified_chain_tails.h"

#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>

#include "services/storage/invoice_table.h"
#include "services/storage/storage_records.h"
#include "services/storage/store_error.h"
#include "utils/file_names.h"
#include "utils/timezone.h"

namespace nubelia {
namespace {

constexpr const char* kTailColumns =
    "SELECT issuer_nif, row_id, hash_value, invoice_series, invoice_number, test_records FROM verified_chain_tails "
    "WHERE file_device = ? AND file_inode = ?";

// Keeps NULL apart from an empty text: vanished_chain_tail gives no verdict on a tail whose series
// or number is NULL.
std::optional<std::string> optional_text(const SQLite::Column& column) {
  if (column.isNull()) return std::nullopt;
  return column.getString();
}

// The tails kept for this very file, of one issuer when `issuer_nif` is given.
std::vector<VerifiedChainTail> kept_tails(const Database& database, const std::optional<std::string>& issuer_nif) {
  std::vector<VerifiedChainTail> out;
  const auto id = file_identity(database.path());
  // A file whose identity cannot be had answers like one without the table: no tails, and no
  // error.
  if (!id) return out;
  auto db = database.connect();
  if (!db.tableExists("verified_chain_tails")) return out;
  // The issuer is the third parameter and is bound below only when the filter is there; without it
  // the rows come in NIF order.
  SQLite::Statement q(db, std::string(kTailColumns) + (issuer_nif ? " AND issuer_nif = ?" : " ORDER BY issuer_nif"));
  q.bind(1, static_cast<std::int64_t>(id->device));
  q.bind(2, static_cast<std::int64_t>(id->inode));
  if (issuer_nif) q.bind(3, *issuer_nif);
  while (q.executeStep()) {
    out.push_back({q.getColumn(0).getString(), q.getColumn(1).getInt64(), q.getColumn(2).getString(),
                   optional_text(q.getColumn(3)), optional_text(q.getColumn(4)), q.getColumn(5).getInt() != 0});
  }
  return out;
}

}  // namespace

std::optional<VerifiedChainTail> read_verified_chain_tail(const Database& database, const std::string& issuer_nif) try {
  std::vector<VerifiedChainTail> tails = kept_tails(database, issuer_nif);
  if (tails.empty()) return std::nullopt;
  return std::move(tails.front());
} catch (const SQLite::Exception& e) {
  throw StoreError(e);
}

std::vector<VerifiedChainTail> read_verified_chain_tails(const Database& database) try {
  return kept_tails(database, std::nullopt);
} catch (const SQLite::Exception& e) {
  throw StoreError(e);
}

std::optional<VerifiedChainTail> vanished_chain_tail(const Database& database, const std::string& issuer_nif) try {
  std::optional<VerifiedChainTail> tail = read_verified_chain_tail(database, issuer_nif);
  if (!tail || !tail->invoice_series || !tail->invoice_number) return std::nullopt;
  auto db = database.connect();
  // Still there under its row (its fingerprint may have been written anew, as a re-chained
  // pending record's is: the whole check judges it), or under its fingerprint.
  SQLite::Statement stored(db, storage_detail::invoice_sql("SELECT 1 FROM invoices WHERE {id} = ? OR {hash_value} = ? "
                                                           "LIMIT 1"));
  stored.bind(1, tail->row_id);
  stored.bind(2, tail->hash_value);
  if (stored.executeStep()) return std::nullopt;
  // A deletion through the application notes the number it frees.
  if (storage_detail::number_noted(db, {issuer_nif, tail->test_records}, *tail->invoice_series, *tail->invoice_number))
    return std::nullopt;
  return tail;
} catch (const SQLite::Exception& e) {
  throw StoreError(e);
}

void keep_verified_chain_tail(const Database& database, const VerifiedChainTail& tail) try {
  const auto id = file_identity(database.path());
  if (!id) return;  // a file that cannot be named keeps nothing: no start makes a first pass on it
  database.in_transaction([&](Connection& db) {
    // The start-up sequence makes the table; a file it has not run on keeps nothing.
    if (!db.tableExists("verified_chain_tails")) return;
    // Series, number and kind come from the invoices row, not from `tail`. The LEFT JOIN from a
    // one-row SELECT yields a row even when no invoice has the id: series and number are then
    // NULL, and COALESCE turns the NULL comparison of the environment into 0. A plain SELECT from
    // invoices would insert nothing in that case.
    SQLite::Statement q(db,
                        "INSERT OR REPLACE INTO verified_chain_tails (issuer_nif, row_id, hash_value, "
                        "file_device, file_inode, verified_at, invoice_series, invoice_number, test_records) " +
                            storage_detail::invoice_sql("SELECT ?1, ?2, ?3, ?4, ?5, ?6, r.{invoice_series}, "
                                                        "r.{invoice_number}, COALESCE(r.{environment} = "
                                                        "'preproduction', 0) FROM (SELECT 1) "
                                                        "LEFT JOIN invoices AS r ON r.{id} = ?2"));
    q.bind(1, tail.issuer_nif);
    // Bound once and used twice: as the stored row_id and, as ?2 again, to find the invoice in the
    // join.
    q.bind(2, tail.row_id);
    q.bind(3, tail.hash_value);
    // SQLite integers are signed 64-bit. kept_tails casts in the same way, so an identity above
    // the signed range still matches itself.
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
  // Neither statement looks at device and inode, so tails that were verified in another file are
  // deleted too.
  SQLite::Statement q(db, issuer_nif.empty() ? "DELETE FROM verified_chain_tails"
                                             : "DELETE FROM verified_chain_tails WHERE issuer_nif = ?");
  if (!issuer_nif.empty()) q.bind(1, issuer_nif);
  q.exec();
} catch (const SQLite::Exception& e) {
  throw StoreError(e);
}

}  // namespace nubelia
