// The issuers: one row per NIF with its contact details, fiscal settings and the Manager
// flag. Validation, the active issuer and the delete guards belong to the issuer repository.
#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>

#include "services/storage/issuer_store.h"
#include "services/storage/issuer_table.h"
#include "services/storage/store_error.h"
#include "utils/json.h"
#include "utils/numbers.h"
#include "utils/text.h"

namespace nubelia {
namespace {

using storage_detail::column_text;

// The columns of an issuer record, in the order the roster's reader takes them.
constexpr auto kIssuerRecordColumns = storage_detail::issuer_columns(
    {"id", "nif", "name", "address", "email", "phone", "postal_code", "town", "province", "notes", "activity_type",
     "irpf_rate", "default_clave_regimen", "is_manager", "created_at"});
// Callers append their WHERE or ORDER BY straight to this text, which is why it ends in a space.
// It is built on the first call and shared afterwards. Its columns stand in the order of
// kIssuerRecordColumns, and issuer_record reads them by position.
const std::string& issuer_select() {
  static const std::string sql = storage_detail::select_sql(storage_detail::kIssuersTable, kIssuerRecordColumns) + " ";
  return sql;
}

std::string text_or(const SQLite::Column& c, const char* fallback) {
  std::string t = column_text(c);
  return t.empty() ? fallback : t;
}

// A real number; 15.0 only for null. A text column that holds no number is kept as text, so
// the readers that need a rate fall back on their own.
void read_rate(const SQLite::Column& c, StoredIssuer& row) {
  // Returning here leaves irpf_rate at the value a new StoredIssuer starts with.
  if (c.isNull()) return;
  if (c.isInteger() || c.isFloat()) {
    row.irpf_rate = c.getDouble();
    return;
  }
  // A rate stored as text still counts when parse_number can read it.
  const std::string text = c.getString();
  if (auto v = parse_number(text)) {
    row.irpf_rate = *v;
    return;
  }
  // irpf_rate keeps its initial value here, and to_dict hands out this text in its place.
  row.unread_rate = text;
}

// The indexes follow kIssuerRecordColumns, so a column added or moved there has to be renumbered
// here. The statement must already stand on a row.
StoredIssuer issuer_record(SQLite::Statement& q) {
  StoredIssuer row;
  row.id = q.getColumn(0).getInt64();
  // These nine pointers match columns 1 to 9, from nif to notes. Swapping two of them would swap
  // the fields without any error, as all are texts.
  std::string* texts[] = {&row.nif,         &row.name, &row.address,  &row.email, &row.phone,
                          &row.postal_code, &row.town, &row.province, &row.notes};
  int i = 1;
  for (std::string* text : texts) *text = column_text(q.getColumn(i++));
  row.activity_type = text_or(q.getColumn(10), "business");
  read_rate(q.getColumn(11), row);
  row.default_clave_regimen = text_or(q.getColumn(12), "01");
  // A null flag reads as not being the Manager, and any number other than 0 as being it.
  row.is_manager = !q.getColumn(13).isNull() && q.getColumn(13).getInt64() != 0;
  row.created_at = column_text(q.getColumn(14));
  return row;
}

// A lone digit gains its leading zero and an empty code is the general regime; the range
// check is the repository's.
std::string stored_regime_key(const std::string& raw) {
  // Blanks go first, so " 5 " becomes "5" and then "05", while "12" stays as it is. A text of
  // blanks alone is not empty before the strip but is after it, hence the second check for the
  // default.
  std::string key = strip(raw.empty() ? "01" : raw);
  if (key.size() == 1 && key[0] >= '0' && key[0] <= '9') key = "0" + key;
  return key.empty() ? "01" : key;
}

// Takes a statement with its values bound and not yet stepped, and reads at most one row. The row
// is copied out, so the caller's statement may end right after.
std::optional<StoredIssuer> one_issuer(SQLite::Statement& q) {
  if (!q.executeStep()) return std::nullopt;
  return issuer_record(q);
}

}  // namespace

// The keys are the column names. irpf_rate is normally a number but becomes a string when the
// stored text could not be read as one, so a reader of this object has to accept both.
Json StoredIssuer::to_dict() const {
  return {{"id", id},
          {"nif", nif},
          {"name", name},
          {"address", address},
          {"email", email},
          {"phone", phone},
          {"postal_code", postal_code},
          {"town", town},
          {"province", province},
          {"notes", notes},
          {"activity_type", activity_type},
          {"irpf_rate", unread_rate ? Json(*unread_rate) : Json(irpf_rate)},
          {"default_clave_regimen", default_clave_regimen},
          {"is_manager", is_manager},
          {"created_at", created_at}};
}

// Inserts the issuer or, when the NIF is already stored, overwrites its other fields, and answers
// the row's id in both cases. An update leaves id and created_at alone, as the SET list names
// neither. The upsert relies on a uniqueness constraint on nif; SQLite rejects the ON CONFLICT
// clause without one.
std::int64_t IssuerStore::save_issuer(const IssuerData& issuer) const try {
  auto db = db_.connect();
  // The write and the reading of its id belong to one transaction. An exception before the commit
  // rolls the write back.
  SQLite::Transaction tx(db);
  SQLite::Statement q(db,
                      "INSERT INTO issuers (nif, name, address, email, phone, postal_code, town, province, notes, "
                      "activity_type, irpf_rate, default_clave_regimen, is_manager, updated_at) "
                      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, CURRENT_TIMESTAMP) "
                      "ON CONFLICT(nif) DO UPDATE SET name = excluded.name, address = excluded.address, "
                      "email = excluded.email, phone = excluded.phone, postal_code = excluded.postal_code, "
                      "town = excluded.town, province = excluded.province, notes = excluded.notes, "
                      "activity_type = excluded.activity_type, irpf_rate = excluded.irpf_rate, "
                      "default_clave_regimen = excluded.default_clave_regimen, is_manager = excluded.is_manager, "
                      "updated_at = CURRENT_TIMESTAMP");
  int i = 1;
  // Parameters 1 to 10, in the order of the INSERT's column list. The rate, the regime key and the
  // flag follow as 11 to 13, and updated_at is filled in by the SQL itself.
  for (const std::string* v :
       {&issuer.nif, &issuer.name, &issuer.address, &issuer.email, &issuer.phone, &issuer.postal_code, &issuer.town,
        &issuer.province, &issuer.notes, &issuer.activity_type}) {
    q.bind(i++, *v);
  }
  q.bind(i++, issuer.irpf_rate);
  q.bind(i++, stored_regime_key(issuer.default_clave_regimen));
  q.bind(i++, issuer.is_manager ? 1 : 0);
  q.exec();
  // last_insert_rowid is not set by the update branch of an upsert.
  const std::int64_t row_id = storage_detail::upserted_row_id(db, "SELECT id FROM issuers WHERE nif = ?", issuer.nif);
  tx.commit();
  return row_id;
} catch (const SQLite::Exception& e) {
  throw StoreError(e);
}

std::vector<StoredIssuer> IssuerStore::get_all_issuers() const try {
  auto db = db_.pooled();
  // The id settles the order of issuers with the same created_at.
  SQLite::Statement q(db, issuer_select() + "ORDER BY created_at ASC, id ASC");
  std::vector<StoredIssuer> rows;
  while (q.executeStep()) rows.push_back(issuer_record(q));
  return rows;
} catch (const SQLite::Exception& e) {
  throw StoreError(e);
}

std::optional<StoredIssuer> IssuerStore::get_issuer(const std::string& nif) const try {
  auto db = db_.pooled();
  SQLite::Statement q(db, issuer_select() + "WHERE nif = ?");
  q.bind(1, nif);
  return one_issuer(q);
} catch (const SQLite::Exception& e) {
  throw StoreError(e);
}

// Makes this issuer the one Manager and takes the flag from all others. An unknown NIF answers
// false and changes nothing, since the transaction then ends without a commit.
bool IssuerStore::set_issuer_manager(const std::string& nif) const try {
  auto db = db_.connect();
  // The write lock is taken before the look-up. Otherwise another connection could delete the
  // issuer after it was found, and the updates would clear every flag and raise none.
  SQLite::Transaction tx(db, SQLite::TransactionBehavior::IMMEDIATE);
  SQLite::Statement found(db, "SELECT 1 FROM issuers WHERE nif = ?");
  found.bind(1, nif);
  if (!found.executeStep()) return false;
  found.reset();
  // Clearing and raising are committed together, so other connections do not see the state in
  // between, with no Manager.
  SQLite::Statement clear(db, "UPDATE issuers SET is_manager = 0 WHERE nif != ?");
  clear.bind(1, nif);
  clear.exec();
  SQLite::Statement raise(db, "UPDATE issuers SET is_manager = 1 WHERE nif = ?");
  raise.bind(1, nif);
  raise.exec();
  tx.commit();
  return true;
} catch (const SQLite::Exception& e) {
  throw StoreError(e);
}

std::optional<StoredIssuer> IssuerStore::get_manager_issuer() const try {
  auto db = db_.pooled();
  // Should several rows carry the flag, the one with the lowest id is answered.
  SQLite::Statement q(db, issuer_select() + "WHERE is_manager = 1 ORDER BY id ASC LIMIT 1");
  return one_issuer(q);
} catch (const SQLite::Exception& e) {
  throw StoreError(e);
}

std::int64_t IssuerStore::get_issuer_count() const try {
  auto db = db_.pooled();
  return db->execAndGet("SELECT COUNT(*) FROM issuers").getInt64();
} catch (const SQLite::Exception& e) {
  throw StoreError(e);
}

std::int64_t IssuerStore::count_invoices_by_issuer(const std::string& nif) const try {
  auto db = db_.connect();
  SQLite::Statement q(db, storage_detail::invoice_sql("SELECT COUNT(*) FROM invoices WHERE {issuer_nif} = ?"));
  q.bind(1, nif);
  // COUNT(*) without grouping yields exactly one row, 0 included, so the result of the step needs
  // no check.
  q.executeStep();
  return q.getColumn(0).getInt64();
} catch (const SQLite::Exception& e) {
  throw StoreError(e);
}

bool IssuerStore::delete_issuer(const std::string& nif) const try {
  auto db = db_.connect();
  SQLite::Statement q(db, "DELETE FROM issuers WHERE nif = ?");
  q.bind(1, nif);
  // exec answers the number of rows removed, so an unknown NIF gives false. The issuer's invoices
  // are not looked at here.
  return q.exec() > 0;
} catch (const SQLite::Exception& e) {
  throw StoreError(e);
}

}  // namespace nubelia
