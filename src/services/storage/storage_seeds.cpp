// Hash seeds (the last fingerprint and number of another invoicing application, so an
// issuer's chain and numbering go on from it).
#include <cctype>

#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>

#include "models/value_readers.h"
#include "services/storage/invoice_table.h"
#include "services/storage/numbering_store.h"
#include "services/storage/store_error.h"
#include "utils/errors.h"
#include "utils/json.h"
#include "utils/json_text.h"
#include "utils/timezone.h"

namespace nubelia {
namespace {

using storage_detail::column_text;
using storage_detail::column_value;

// Local wall-clock time to the microsecond, without an offset ("%S" of a microsecond
// time point carries its six fractional digits).
std::string local_stamp_micros() { return date::format("%Y-%m-%dT%H:%M:%S", now_madrid().local); }

}  // namespace

// Imports the last fingerprint of another application as an invoice row of type SEED and returns
// the new row's id. The fingerprint is checked and upper-cased before any connection is opened, so
// a malformed one leaves the database untouched. Neither the series nor the issuer is checked
// here.
std::int64_t NumberingStore::import_hash_seed(const std::string& series, const std::string& previous_hash,
                                              const std::string& previous_invoice_number,
                                              const std::string& previous_invoice_date, const std::string& issuer_nif,
                                              const std::string& issuer_name) const try {
  if (previous_hash.size() != 64) {
    throw InvalidValueError("Invalid hash format. Expected 64 hex characters, got " +
                            std::to_string(previous_hash.size()));
  }
  // One letter case for the look-up and the stored value: "ab..." and "AB..." are the same
  // fingerprint, and without this the second import would pass the duplicate test.
  std::string upper;
  upper.reserve(64);
  for (char c : previous_hash) {
    // The cast matters: the character functions are undefined for a negative char, which a byte
    // above 127 can be.
    if (!std::isxdigit(static_cast<unsigned char>(c))) {
      throw InvalidValueError("Hash must be a valid hexadecimal string");
    }
    upper.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  }

  Json seed = Json::object();
  seed["is_seed"] = true;
  seed["imported_from"] = "external_software";
  seed["import_date"] = local_stamp_micros();
  seed["original_invoice"] = previous_invoice_number;
  seed["original_date"] = previous_invoice_date;

  auto db = db_.connect();
  // The look-up and the insert hold the write lock together, so two imports of one
  // fingerprint cannot both pass the look-up.
  SQLite::Transaction tx(db, SQLite::TransactionBehavior::IMMEDIATE);
  {
    // The look-up covers the fingerprints of every issuer and of ordinary invoices too, not only
    // of seeds. Its block ends the statement before the insert begins, and throwing here rolls the
    // open transaction back.
    SQLite::Statement q(db, storage_detail::invoice_sql("SELECT {id} FROM invoices WHERE {hash_value} = ?"));
    q.bind(1, upper);
    if (q.executeStep()) throw StoreError(StoreErrorCode::constraint, "This hash already exists in the database");
  }
  // The binds below follow this list by position, 17 columns and 17 values. A column added or
  // moved here needs its bind at the same place, or values land in the wrong columns.
  static constexpr auto kSeedColumns = storage_detail::invoice_columns(
      {"invoice_series", "invoice_number", "full_invoice_number", "issue_date", "invoice_type", "record_type",
       "issuer_nif", "issuer_name", "subtotal", "total_vat", "total_amount", "hash_value", "previous_hash",
       "generation_timestamp", "timezone_offset", "invoice_data", "aeat_status"});
  SQLite::Statement ins(db, storage_detail::insert_sql(storage_detail::kInvoicesTable, kSeedColumns));
  int i = 1;
  ins.bind(i++, series);
  ins.bind(i++, previous_invoice_number);
  // The full number is the series directly followed by the number: series "A" and number "000123"
  // give "A000123".
  ins.bind(i++, series + previous_invoice_number);
  ins.bind(i++, previous_invoice_date);
  // The type is what get_seed_records and repair_seed_nif select on.
  ins.bind(i++, "SEED");
  ins.bind(i++, "S0");
  ins.bind(i++, issuer_nif);
  ins.bind(i++, issuer_name);
  // The three amounts are zero, so the seed adds nothing to a sum over invoices.
  ins.bind(i++, 0.0);
  ins.bind(i++, 0.0);
  ins.bind(i++, 0.0);
  ins.bind(i++, upper);
  // A seed names no predecessor, since the record before it was made in the other application.
  ins.bind(i++, "");
  ins.bind(i++, local_stamp_micros());
  ins.bind(i++, "01");
  ins.bind(i++, dump_json(seed));
  ins.bind(i++, "imported");
  ins.exec();
  // Read on the inserting connection, as the last row id belongs to a connection and not to the
  // file.
  const std::int64_t id = db.getLastInsertRowid();
  tx.commit();
  return id;
} catch (const SQLite::Exception& e) {
  throw StoreError(e);
}

// Lists every seed row, the highest id first. Rows written by a database split have the same type
// and so appear here too; a number holder among them has a NULL fingerprint, which stays an absent
// value.
std::vector<SeedRecord> NumberingStore::get_seed_records() const try {
  auto db = db_.connect();
  SQLite::Statement q(
      db, storage_detail::invoice_sql(
              "SELECT {id}, {invoice_series}, {full_invoice_number}, {issuer_nif}, {hash_value}, {issue_date} "
              "FROM invoices WHERE {invoice_type} = 'SEED' ORDER BY {id} DESC"));
  // The index is the place in the SELECT list above, so the two must change together.
  const auto text = [&q](int i) { return storage_detail::column_optional_text(q.getColumn(i)); };
  std::vector<SeedRecord> out;
  while (q.executeStep()) {
    out.push_back({q.getColumn(0).getInt64(), text(1), text(2), text(3), text(4), column_value(q.getColumn(5))});
  }
  return out;
} catch (const SQLite::Exception& e) {
  throw StoreError(e);
}

// Absent texts become JSON null rather than an empty string, while the date goes out as it was
// read.
Json SeedRecord::to_dict() const {
  using model_values::text_or_null;
  Json r = Json::object();
  r["id"] = id;
  r["series"] = text_or_null(series);
  r["full_number"] = text_or_null(full_number);
  r["issuer_nif"] = text_or_null(issuer_nif);
  r["hash"] = text_or_null(hash);
  r["date"] = date;
  return r;
}

// Returns how many seeds were given the number. Once a non-empty number is set, a second call
// finds nothing left to change and returns 0.
int NumberingStore::repair_seed_nif(const std::string& target_nif) const try {
  // Only seeds that carry no tax number are attributed: a seed of another issuer belongs
  // to that issuer's chain, and moving it would break it.
  auto db = db_.connect();
  static constexpr auto kIssuer = storage_detail::invoice_columns({"issuer_nif"});
  SQLite::Statement q(db, storage_detail::invoice_update_sql(kIssuer) +
                              storage_detail::invoice_sql(
                                  " WHERE {invoice_type} = 'SEED' AND ({issuer_nif} IS NULL OR {issuer_nif} = '')"));
  q.bind(1, target_nif);
  return q.exec();
} catch (const SQLite::Exception& e) {
  throw StoreError(e);
}

}  // namespace nubelia
