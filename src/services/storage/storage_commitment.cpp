// An issuer's binding to the production environment and the log of its start and end.
#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>

#include "services/storage/issuer_store.h"
#include "services/storage/record_transaction.h"
#include "services/storage/store_error.h"
#include "utils/invariant.h"
#include "utils/timezone.h"

namespace nubelia {
namespace {

using storage_detail::column_value;

// An unset value is stored as NULL, but an empty string as an empty text, which has_commitment_end
// counts as an end.
void bind_optional(SQLite::Statement& q, int index, const std::optional<std::string>& value) {
  if (value)
    q.bind(index, *value);
  else
    q.bind(index);
}

// UTC now as ISO text without a zone, microseconds only when not zero.
std::string utc_now_text() { return to_iso(LocalDateTime{system_now().time_since_epoch()}); }

// Sets both commitment columns whatever they held, so an unset argument clears the stored value.
// The name is used only when the row is new: on a conflict the stored name stays, and so does
// `verifactu_ended_at`.
void write_commitment(SQLite::Database& db, const std::string& nif, const std::optional<std::string>& commitment,
                      const std::optional<std::string>& commitment_until, const std::string& issuer_name) {
  SQLite::Statement q(db,
                      "INSERT INTO issuers (nif, name, verifactu_commitment, verifactu_commitment_until, updated_at) "
                      "VALUES (?, ?, ?, ?, CURRENT_TIMESTAMP) "
                      "ON CONFLICT(nif) DO UPDATE SET verifactu_commitment = excluded.verifactu_commitment, "
                      "verifactu_commitment_until = excluded.verifactu_commitment_until, "
                      "updated_at = excluded.updated_at");
  q.bind(1, nif);
  q.bind(2, issuer_name);
  bind_optional(q, 3, commitment);
  bind_optional(q, 4, commitment_until);
  q.exec();
}

// Adds one entry stamped with the current UTC time and returns its row id. The id is kept per
// connection, so it has to be asked of the same `db` that made the insert.
std::int64_t write_lifecycle(SQLite::Database& db, const std::string& issuer_nif, const std::string& action,
                             const std::string& reason) {
  SQLite::Statement q(db,
                      "INSERT INTO verifactu_lifecycle_log (issuer_nif, action, timestamp, reason) "
                      "VALUES (?, ?, ?, ?)");
  q.bind(1, issuer_nif);
  q.bind(2, action);
  q.bind(3, utc_now_text());
  q.bind(4, reason);
  q.exec();
  return db.getLastInsertRowid();
}

}  // namespace

// An empty NIF, an unknown issuer and an issuer whose three columns are NULL all give the same
// result, with every field unset.
IssuerCommitment IssuerStore::get_issuer_commitment(const std::string& nif) const try {
  IssuerCommitment out;
  if (nif.empty()) return out;
  auto db = db_.connect();
  SQLite::Statement q(db,
                      "SELECT verifactu_commitment, verifactu_commitment_until, verifactu_ended_at "
                      "FROM issuers WHERE nif = ?");
  q.bind(1, nif);
  if (q.executeStep()) {
    out.commitment = storage_detail::column_optional_text(q.getColumn(0));
    out.commitment_until = storage_detail::column_optional_text(q.getColumn(1));
    out.ended_at = storage_detail::column_optional_text(q.getColumn(2));
  }
  return out;
} catch (const SQLite::Exception& e) {
  throw StoreError(e);
}

// Replaces the commitment and its end date together, and adds no entry to the lifecycle log. An
// empty NIF is ignored without an error.
void IssuerStore::set_issuer_commitment(const std::string& nif, const std::optional<std::string>& commitment,
                                        const std::optional<std::string>& commitment_until,
                                        const std::string& issuer_name) const try {
  if (nif.empty()) return;
  auto db = db_.connect();
  write_commitment(db, nif, commitment, commitment_until, issuer_name);
} catch (const SQLite::Exception& e) {
  throw StoreError(e);
}

// Marks the issuer as bound to production while keeping an end date that has not passed: one equal
// to today or later stays, yesterday's becomes NULL. An issuer not yet stored gets a row with an
// empty name and no end date.
void IssuerStore::confirm_production_commitment(const std::string& nif) const try {
  if (nif.empty()) return;
  auto db = db_.connect();
  // One statement, so an end date set meanwhile by a stored invoice is read and kept in the
  // same step (the SET expressions see the row as it was). "YYYY-MM-DD" texts compare as
  // dates; any other text is kept, since it cannot be shown to have passed.
  SQLite::Statement q(db,
                      "INSERT INTO issuers (nif, name, verifactu_commitment, verifactu_commitment_until, updated_at) "
                      "VALUES (?1, '', 'production', NULL, CURRENT_TIMESTAMP) "
                      "ON CONFLICT(nif) DO UPDATE SET verifactu_commitment_until = CASE "
                      "WHEN issuers.verifactu_commitment_until IS NULL OR issuers.verifactu_commitment_until = '' "
                      "THEN NULL "
                      "WHEN issuers.verifactu_commitment_until NOT GLOB "
                      "'[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]' "
                      "OR issuers.verifactu_commitment_until >= ?2 THEN issuers.verifactu_commitment_until "
                      "ELSE NULL END, verifactu_commitment = 'production', updated_at = excluded.updated_at");
  q.bind(1, nif);
  // The day is the UTC one, and %F pads it to the same ten characters the GLOB pattern demands,
  // without which the text comparison would not follow the calendar.
  q.bind(2, date::format("%F", date::floor<date::days>(system_now())));
  q.exec();
} catch (const SQLite::Exception& e) {
  throw StoreError(e);
}

// The end date is not looked at, so an issuer whose date has passed is still listed until its
// commitment is cleared or changed.
std::vector<std::string> IssuerStore::production_bound_nifs() const try {
  auto db = db_.connect();
  SQLite::Statement q(db, "SELECT nif FROM issuers WHERE verifactu_commitment = 'production' ORDER BY nif");
  std::vector<std::string> nifs;
  while (q.executeStep()) nifs.push_back(q.getColumn(0).getString());
  return nifs;
} catch (const SQLite::Exception& e) {
  throw StoreError(e);
}

// A plain UPDATE, so an issuer that is not stored stays absent and no error is raised.
// `verifactu_commitment_until` is left alone, and has_commitment_end goes on answering from it.
void IssuerStore::clear_issuer_commitment(const std::string& nif, const std::optional<std::string>& ended_at) const
    try {
  if (nif.empty()) return;
  auto db = db_.connect();
  SQLite::Statement q(db,
                      "UPDATE issuers SET verifactu_commitment = NULL, verifactu_ended_at = ?, "
                      "updated_at = CURRENT_TIMESTAMP WHERE nif = ?");
  // An unset and an empty `ended_at` both mean now.
  q.bind(1, ended_at && !ended_at->empty() ? *ended_at : utc_now_text());
  q.bind(2, nif);
  q.exec();
} catch (const SQLite::Exception& e) {
  throw StoreError(e);
}

// Returns the new entry's row id, or 0 when the issuer or the action is empty and nothing was
// written; the reason may be empty.
std::int64_t IssuerStore::log_verifactu_lifecycle(const std::string& issuer_nif, const std::string& action,
                                                  const std::string& reason) const try {
  if (issuer_nif.empty() || action.empty()) return 0;
  auto db = db_.connect();
  return write_lifecycle(db, issuer_nif, action, reason);
} catch (const SQLite::Exception& e) {
  throw StoreError(e);
}

bool IssuerStore::has_commitment_end(const RecordTransaction& tx, const std::string& nif) const try {
  // Asked on the transaction's own connection, so it sees what that transaction has written but
  // not yet committed. An issuer without a row has no end.
  SQLite::Statement q(tx.connection(), "SELECT verifactu_commitment_until IS NOT NULL FROM issuers WHERE nif = ?");
  q.bind(1, nif);
  return q.executeStep() && q.getColumn(0).getInt() != 0;
} catch (const SQLite::Exception& e) {
  throw StoreError(e);
}

// Writes the commitment and its "started" entry as one step inside the caller's transaction:
// either both stay or neither does. An end date already stored is overwritten by `binding.until`.
void IssuerStore::bind_to_production(const RecordTransaction& tx, const ProductionBinding& binding) const try {
  NUBELIA_ASSERT(!binding.nif.empty(), "a binding names its issuer");
  SQLite::Database& db = tx.connection();
  // Its own savepoint: a binding that fails takes nothing of itself along, and leaves the
  // record's transaction as it was.
  db.exec("SAVEPOINT production_binding");
  try {
    write_commitment(db, binding.nif, std::string("production"), binding.until, binding.issuer_name);
    write_lifecycle(db, binding.nif, "started", binding.reason);
  } catch (...) {
    db.exec("ROLLBACK TO production_binding");
    // ROLLBACK TO undoes the writes but leaves the savepoint open, so it still has to be released
    // before the error goes on.
    db.exec("RELEASE production_binding");
    throw;
  }
  // Releasing inside an outer transaction commits nothing yet: the binding lasts only if the
  // record's transaction commits.
  db.exec("RELEASE production_binding");
} catch (const SQLite::Exception& e) {
  throw StoreError(e);
}

// Newest entries come first, and the higher id goes first when two share a timestamp. An empty NIF
// lists the entries of all issuers.
std::vector<LifecycleEntry> IssuerStore::list_verifactu_lifecycle(const std::string& issuer_nif) const try {
  auto db = db_.connect();
  const std::string filter = issuer_nif.empty() ? "" : "WHERE issuer_nif = ? ";
  SQLite::Statement q(db, "SELECT id, issuer_nif, action, timestamp, reason FROM verifactu_lifecycle_log " + filter +
                              "ORDER BY timestamp DESC, id DESC");
  // The placeholder exists only when the filter was added, so this test must match the one that
  // builds it.
  if (!issuer_nif.empty()) q.bind(1, issuer_nif);
  std::vector<LifecycleEntry> rows;
  while (q.executeStep()) {
    // Filled by position, so the SELECT list and the order of LifecycleEntry's fields have to
    // agree. Only the reason keeps NULL apart from an empty text.
    rows.push_back({q.getColumn(0).getInt64(), storage_detail::column_text(q.getColumn(1)),
                    storage_detail::column_text(q.getColumn(2)), storage_detail::column_text(q.getColumn(3)),
                    storage_detail::column_optional_text(q.getColumn(4))});
  }
  return rows;
} catch (const SQLite::Exception& e) {
  throw StoreError(e);
}

}  // namespace nubelia
