// A stored record's way from issuing to AEAT's answer: the pending lists and count, the
// answer written back, the XML replaced, the stored data corrected, the accepted anchor.
#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>

#include "models/value_readers.h"
#include "services/storage/invoice_table.h"
#include "services/storage/statistics_store.h"
#include "services/storage/store_error.h"
#include "services/storage/submission_store.h"
#include "utils/json.h"
#include "utils/json_text.h"
#include "utils/logging.h"

namespace nubelia {

using storage_detail::column_text;
using storage_detail::column_value;
using storage_detail::decode_record;
using storage_detail::invoice_sql;
using storage_detail::kChainRecordColumns;
using storage_detail::kChainRecordLeading;
using storage_detail::kInvoicesTable;
using storage_detail::kStatusRecordColumns;
using storage_detail::select_sql;

namespace storage_detail {

// Maps a JSON value to the nearest SQLite type at a 1-based parameter index. Integers are tested
// before numbers in general because is_number() is also true for them, and binding them as double
// would lose digits above 2^53. Booleans become 1 or 0, and an array or object is stored as its
// JSON text.
void bind_value(SQLite::Statement& q, int index, const Json& value) {
  if (value.is_null())
    q.bind(index);
  else if (value.is_boolean())
    q.bind(index, value.get<bool>() ? 1 : 0);
  else if (value.is_number_integer())
    q.bind(index, value.get<std::int64_t>());
  else if (value.is_number())
    q.bind(index, value.get<double>());
  else if (value.is_string())
    q.bind(index, value.get_ref<const std::string&>());
  else
    q.bind(index, dump_json(value));
}

// Reads the row the statement stands on, so the caller must have stepped it successfully first.
// Columns are taken by position, from the id at 0 to the issue date at 7, so the order of the
// selected columns and these indexes must change together.
std::optional<ChainedInvoiceRow> chain_record(SQLite::Statement& q) {
  const std::string data = column_text(q.getColumn(1));
  // A row without data has no document to decode, so it yields no record at all.
  if (data.empty()) return std::nullopt;
  ChainedInvoiceRow r;
  r.row.id = q.getColumn(0).getInt64();
  r.row.set_document(decode_row_document(data));
  // A NULL hash leaves hash_value as it was constructed instead of turning it into text.
  if (const SQLite::Column hash = q.getColumn(2); !hash.isNull()) r.row.hash_value = hash.getString();
  r.row.previous_hash = column_text(q.getColumn(3));
  r.generation_timestamp = column_value(q.getColumn(4));
  const std::string offset = column_text(q.getColumn(5));
  // Rows stored without an offset are read as "01".
  r.timezone_offset = offset.empty() ? std::string("01") : offset;
  r.full_invoice_number = column_value(q.getColumn(6));
  r.issue_date = column_text(q.getColumn(7));
  return r;
}

}  // namespace storage_detail

namespace {

// The rows of a statement that selected id, invoice_data, hash_value, aeat_status and
// aeat_csv; a row without data is left out.
std::vector<StoredInvoiceRow> read_status_records(SQLite::Statement& q) {
  const auto optional_text = [&q](int k) { return storage_detail::column_optional_text(q.getColumn(k)); };
  std::vector<StoredInvoiceRow> out;
  while (q.executeStep()) {
    const std::string data = column_text(q.getColumn(1));
    // Skipped rows make the list shorter than the number of rows matched, so its size is no row
    // count.
    if (data.empty()) continue;
    StoredInvoiceRow row;
    row.id = q.getColumn(0).getInt64();
    row.set_document(storage_detail::decode_row_document(data));
    row.hash_value = optional_text(2);
    row.aeat_status = optional_text(3);
    row.aeat_csv = optional_text(4);
    out.push_back(std::move(row));
  }
  return out;
}

}  // namespace

namespace storage_detail {

// Serves the methods that answer false instead of throwing. The prefix is joined directly to the
// message, so it must bring its own colon and space.
void print_failure(const char* prefix, const std::exception& e) {
  get_logger("services.storage_service")->error("{}{}", prefix, e.what());
}

}  // namespace storage_detail

// Replaces all four answer columns at once: a csv or response that is not given clears the stored
// one to NULL. Returns false when no record has the id.
bool SubmissionStore::update_aeat_status(std::int64_t invoice_id, const std::string& status,
                                         const std::optional<std::string>& csv,
                                         const std::optional<std::string>& response) const try {
  // Going back to "pending" means "not answered yet": no submission time.
  std::optional<std::string> submitted;
  if (status != "pending") submitted = to_iso(DateTime::local_now().local);

  auto db = db_.connect();
  static constexpr auto kAnswer =
      storage_detail::invoice_columns({"aeat_status", "aeat_csv", "aeat_response", "aeat_submitted_at"});
  SQLite::Statement q(db, storage_detail::invoice_update_sql(kAnswer) + invoice_sql(" WHERE {id} = ?"));
  q.bind(1, status);
  csv ? q.bind(2, *csv) : q.bind(2);
  response ? q.bind(3, *response) : q.bind(3);
  submitted ? q.bind(4, *submitted) : q.bind(4);
  q.bind(5, invoice_id);
  return q.exec() > 0;
} catch (const SQLite::Exception& e) {
  throw StoreError(e);
}

// Writes a batch of answers in one transaction, so a failure on one of them leaves none stored.
// All answered records share the one submission time taken at the start. An id that matches no
// record changes nothing and is not reported.
void SubmissionStore::store_answers(const std::vector<Answer>& answers) const try {
  if (answers.empty()) return;
  const std::string submitted = to_iso(DateTime::local_now().local);
  db_.in_transaction([&](SQLite::Database& db) {
    static constexpr auto kAnswer =
        storage_detail::invoice_columns({"aeat_status", "aeat_csv", "aeat_response", "aeat_submitted_at"});
    SQLite::Statement q(db, storage_detail::invoice_update_sql(kAnswer) + invoice_sql(" WHERE {id} = ?"));
    for (const Answer& answer : answers) {
      q.bind(1, answer.status);
      q.bind(2, answer.csv);
      q.bind(3, answer.response);
      // Bindings survive reset(), so a pending answer has to bind NULL here; otherwise parameter 4
      // would keep the time bound for the answer before it.
      if (answer.status != "pending")
        q.bind(4, submitted);
      else
        q.bind(4);
      q.bind(5, answer.invoice_id);
      q.exec();
      // SQLite refuses new bindings on a statement that has run and has not been reset, so the
      // next round depends on this.
      q.reset();
    }
  });
} catch (const SQLite::Exception& e) {
  throw StoreError(e);
}

// Notes the hash of each attempt on its record and reports, in the order given, whether the record
// exists and whether the same hash was already noted. If the column holds "A1", an attempt with
// "A1" gives true and true; one with "B2" gives true and false and leaves "B2" for the next call.
// Repeats within one batch see each other, since each note is written before the next read.
std::vector<SubmissionStore::AttemptNoted> SubmissionStore::note_attempts(const std::vector<Attempt>& attempts) const
    try {
  std::vector<AttemptNoted> noted;
  noted.reserve(attempts.size());
  if (attempts.empty()) return noted;
  db_.in_transaction([&](SQLite::Database& db) {
    SQLite::Statement read(db, invoice_sql("SELECT {aeat_attempt_hash} FROM invoices WHERE {id} = ?"));
    SQLite::Statement note(db, invoice_sql("UPDATE invoices SET {aeat_attempt_hash} = ? WHERE {id} = ?"));
    for (const Attempt& attempt : attempts) {
      read.bind(1, attempt.invoice_id);
      const bool stored = read.executeStep();
      // The comparison must come before the UPDATE below, which overwrites the old hash. Testing
      // stored first keeps getColumn from being called without a row, and an empty hash never
      // counts as a repeat.
      noted.push_back(
          {stored, stored && !attempt.hash_value.empty() && column_text(read.getColumn(0)) == attempt.hash_value});
      read.reset();
      note.bind(1, attempt.hash_value);
      note.bind(2, attempt.invoice_id);
      note.exec();
      note.reset();
    }
  });
  return noted;
} catch (const SQLite::Exception& e) {
  throw StoreError(e);
}

// Merges the given members into the stored document and rewrites it whole, with the mirrored
// columns in the same UPDATE. Null members are ignored, so this cannot clear a value:
// {"recipient_name": "X", "notes": null} changes the name in document and column and leaves notes
// alone. Returns false for an unknown id.
bool SubmissionStore::update_invoice_data(std::int64_t invoice_id, const Json& updates) const try {
  auto db = db_.connect();
  // The read and the rewrite under one write lock, so two corrections of one record never
  // build on the same old data.
  SQLite::Transaction tx(db, SQLite::TransactionBehavior::IMMEDIATE);
  Json data = Json::object();
  {
    SQLite::Statement read(db, invoice_sql("SELECT {invoice_data} FROM invoices WHERE {id} = ?"));
    read.bind(1, invoice_id);
    // Returning here destroys tx without a commit, which rolls it back and releases the write
    // lock.
    if (!read.executeStep()) return false;
    const std::string text = column_text(read.getColumn(0));
    // A record with no stored text starts from the empty object, so the updates become its whole
    // document.
    if (!text.empty()) data = decode_record(text);
  }
  for (auto it = updates.begin(); it != updates.end(); ++it) {
    if (!it.value().is_null()) data[it.key()] = it.value();
  }

  // Only fixed fragments reach the statement; the keys of `updates` never do.
  // The recipient's columns follow the document's members of the same names.
  static constexpr auto kMirrored = storage_detail::invoice_columns({"recipient_nif", "recipient_name"});
  // The order of this list is the order of the parameters: invoice_data first, then each mirrored
  // column as it is added. columns holds the values for the entries after the first, so the two
  // must grow together.
  std::vector<const char*> set{storage_detail::invoice_column("invoice_data")};
  std::vector<const Json*> columns;
  for (const char* key : kMirrored) {
    auto it = updates.find(key);
    if (it != updates.end() && !it->is_null()) {
      set.push_back(key);
      // Points into updates instead of copying; the caller's object outlives the statement that
      // reads it.
      columns.push_back(&*it);
    }
  }
  SQLite::Statement q(db, storage_detail::update_sql(kInvoicesTable, set) + invoice_sql(" WHERE {id} = ?"));
  int i = 1;
  q.bind(i++, dump_json(data));
  for (const auto* v : columns) storage_detail::bind_value(q, i++, *v);
  // i now stands just past the last column, which is the WHERE parameter: 2 with no mirrored
  // column, 4 with both.
  q.bind(i, invoice_id);
  const int changed = q.exec();
  // Runs on the same connection before the commit, so its change and the rewritten document are
  // stored together or not at all.
  storage_detail::fill_irpf_withheld(db, invoice_id);
  tx.commit();
  return changed > 0;
} catch (const SQLite::Exception& e) {
  throw StoreError(e);
}

// Latest generation timestamp first; the id settles ties, so records generated at the same instant
// keep a stable order.
std::vector<StoredInvoiceRow> SubmissionStore::get_invoices_by_status(const std::string& status) const try {
  auto db = db_.connect();
  SQLite::Statement q(db, select_sql(kInvoicesTable, kStatusRecordColumns) +
                              invoice_sql(" WHERE {aeat_status} = ? ORDER BY {generation_timestamp} DESC, {id} DESC"));
  q.bind(1, status);
  return read_status_records(q);
} catch (const SQLite::Exception& e) {
  throw StoreError(e);
}

// Without an environment, the pending records of every environment are returned in one list.
std::vector<StoredInvoiceRow> SubmissionStore::get_pending_invoices(const std::optional<std::string>& environment) const
    try {
  // Chain order (the row id, the order of appending): AEAT must receive each record after
  // the one it links to.
  auto db = db_.connect();
  std::string sql = select_sql(kInvoicesTable, kStatusRecordColumns) + invoice_sql(" WHERE {aeat_status} = 'pending' ");
  // The placeholder is added and bound under the same condition; a change to one test must be made
  // to the other, or the parameter count no longer fits.
  if (environment) sql += invoice_sql("AND {environment} = ? ");
  SQLite::Statement q(db, sql + invoice_sql("ORDER BY {id} ASC"));
  if (environment) q.bind(1, *environment);
  return read_status_records(q);
} catch (const SQLite::Exception& e) {
  throw StoreError(e);
}

// Finds the newest record, by creation time and then id, whose status is exactly 'Correcto'. An
// empty issuer_nif drops the filter and looks across all issuers. Only that one row is examined:
// if it holds no data, chain_record gives nullopt and no older record is tried.
std::optional<ChainedInvoiceRow> SubmissionStore::get_last_accepted_invoice(const std::string& issuer_nif) const try {
  std::string sql = select_sql(kInvoicesTable, kChainRecordColumns, kChainRecordLeading) +
                    invoice_sql(" WHERE {aeat_status} = 'Correcto' ");
  if (!issuer_nif.empty()) sql += invoice_sql("AND {issuer_nif} = ? ");
  sql += invoice_sql("ORDER BY {created_at} DESC, {id} DESC LIMIT 1");
  auto db = db_.connect();
  SQLite::Statement q(db, sql);
  if (!issuer_nif.empty()) q.bind(1, issuer_nif);
  if (!q.executeStep()) return std::nullopt;
  return storage_detail::chain_record(q);
} catch (const SQLite::Exception& e) {
  throw StoreError(e);
}

// Counts over all issuers and environments. Rows without stored data are included, so the figure
// can be higher than the length of get_pending_invoices, which leaves them out.
std::int64_t SubmissionStore::get_pending_count() const try {
  auto db = db_.connect();
  return db.execAndGet(invoice_sql("SELECT COUNT(*) FROM invoices WHERE {aeat_status} = 'pending'")).getInt64();
} catch (const SQLite::Exception& e) {
  throw StoreError(e);
}

// False means either that no record has the id or that the write failed; only the log tells the
// two apart. Callers that need a StoreError will not get one from this method.
bool SubmissionStore::update_invoice_xml(std::int64_t invoice_id, const std::string& xml_content) const {
  try {
    auto db = db_.connect();
    static constexpr auto kXml = storage_detail::invoice_columns({"xml_content"});
    SQLite::Statement q(db, storage_detail::invoice_update_sql(kXml) + invoice_sql(" WHERE {id} = ?"));
    q.bind(1, xml_content);
    q.bind(2, invoice_id);
    return q.exec() > 0;
  } catch (const std::runtime_error& e) {  // SQLite's failure, or the file would not open
    storage_detail::print_failure("Error updating invoice XML: ", e);
    return false;
  }
}

// nullopt means that the record does not exist. A record that is found gives a string even when
// its XML is empty, unlike get_pending_invoices_with_xml, which turns empty text into no value.
std::optional<std::string> SubmissionStore::get_invoice_xml(std::int64_t invoice_id) const try {
  auto db = db_.connect();
  SQLite::Statement q(db, invoice_sql("SELECT {xml_content} FROM invoices WHERE {id} = ?"));
  q.bind(1, invoice_id);
  if (!q.executeStep()) return std::nullopt;
  return storage_detail::column_text(q.getColumn(0));
} catch (const SQLite::Exception& e) {
  throw StoreError(e);
}

// Oldest creation time first. Pending records without a number or XML stay in the list with that
// value absent, so callers must check before using it.
std::vector<SubmissionStore::PendingXml> SubmissionStore::get_pending_invoices_with_xml() const try {
  auto db = db_.connect();
  SQLite::Statement q(db, invoice_sql("SELECT {id}, {full_invoice_number}, {xml_content} FROM invoices "
                                      "WHERE {aeat_status} = 'pending' ORDER BY {created_at} ASC"));
  // An empty column reads as no value.
  const auto set_text = [&q](int c) -> std::optional<std::string> {
    std::string text = column_text(q.getColumn(c));
    if (text.empty()) return std::nullopt;
    return text;
  };
  std::vector<PendingXml> out;
  while (q.executeStep()) out.push_back({q.getColumn(0).getInt64(), set_text(1), set_text(2)});
  return out;
} catch (const SQLite::Exception& e) {
  throw StoreError(e);
}

// Stamps the submission time whatever the status is, using SQLite's clock, which gives UTC. Like
// update_invoice_xml, it logs a failure and returns false instead of throwing.
bool SubmissionStore::update_invoice_status(std::int64_t invoice_id, const std::string& status, const std::string& csv,
                                            const std::string& response) const {
  try {
    auto db = db_.connect();
    SQLite::Statement q(db, invoice_sql("UPDATE invoices SET {aeat_status} = ?, {aeat_csv} = ?, {aeat_response} = ?, "
                                        "{aeat_submitted_at} = CURRENT_TIMESTAMP WHERE {id} = ?"));
    q.bind(1, status);
    q.bind(2, csv);
    q.bind(3, response);
    q.bind(4, invoice_id);
    return q.exec() > 0;
  } catch (const std::runtime_error& e) {  // SQLite's failure, or the file would not open
    storage_detail::print_failure("Error updating invoice status: ", e);
    return false;
  }
}

}  // namespace nubelia
