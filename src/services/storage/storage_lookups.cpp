// Stored invoices read back: views with their AEAT state, the paged list, look-ups,
// the rows of the yearly export, and the removal of records.
#include <algorithm>
#include <cstdio>
#include <memory>
#include <optional>
#include <vector>

#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>

#include "services/storage/database_file.h"
#include "services/storage/invoice_store.h"
#include "services/storage/store_error.h"
#include "services/storage/write_lock.h"
#include "utils/invariant.h"
#include "utils/timezone.h"

namespace nubelia {
namespace {

using storage_detail::column_text;
using storage_detail::decode_row_document;
using storage_detail::invoice_sql;
using storage_detail::kInvoiceExportColumns;
using storage_detail::kInvoiceListColumns;
using storage_detail::kInvoiceRowColumns;
using storage_detail::read_invoice_columns;
using storage_detail::select_columns;

// A year-first date ("2025-03-01", "2025-3-1", "2025-03-01T10:15:00") is handed out
// day-first ("01-03-2025"); anything that does not read so stays as stored.
std::string day_first_date(const std::string& d) {
  const auto dash = d.find('-');
  if (d.empty() || dash == std::string::npos || dash != 4) return d;
  const std::string part = d.substr(0, d.find('T'));
  int y = 0, m = 0, day = 0, used = 0;
  if (std::sscanf(part.c_str(), "%4d-%2d-%2d%n", &y, &m, &day, &used) != 3 || used != static_cast<int>(part.size())) {
    return d;
  }
  // Each field must be digits only (no sign, no blank that sscanf would skip).
  for (char c : part) {
    if (c != '-' && (c < '0' || c > '9')) return d;
  }
  const date::year_month_day ymd{date::year{y}, date::month{static_cast<unsigned>(m)},
                                 date::day{static_cast<unsigned>(day)}};
  if (!ymd.ok()) return d;
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d-%02d-%04d", day, m, y);
  return buf;
}

}  // namespace

bool status_is_one_of(const std::string& status, std::initializer_list<std::string_view> states) {
  for (const std::string_view state : states) {
    if (status.starts_with(state) && (status.size() == state.size() || status[state.size()] == ':')) return true;
  }
  return false;
}

bool is_accepted_status(const std::string& status) {
  return status_is_one_of(status, {"Correcto", "AceptadoConErrores"});
}

bool awaits_aeat_answer(const std::string& status, bool posted) {
  return posted && !is_accepted_status(status) && !status_is_one_of(status, {"Rechazado"});
}

std::optional<StoredInvoiceView> InvoiceStore::get_invoice_with_status(std::int64_t invoice_id) const try {
  auto db = db_.connect();
  return storage_detail::read_invoice_view(db, invoice_id);
} catch (const SQLite::Exception& e) {
  throw StoreError(e);
}

std::optional<StoredInvoiceView> InvoiceStore::get_invoice_by_id(std::int64_t invoice_id) const try {
  return get_invoice_with_status(invoice_id);
} catch (const SQLite::Exception& e) {
  throw StoreError(e);
}

std::vector<StoredInvoiceRow> InvoiceStore::get_all_invoices(int limit, int offset,
                                                             const std::optional<std::string>& environment,
                                                             const std::string& issuer_nif) const {
  std::vector<StoredInvoiceRow> out;
  auto cursor = read_invoices(limit, offset, environment, issuer_nif);
  while (auto row = cursor.next()) out.push_back(std::move(*row));
  return out;
}

// Binds the register list's filters (issuer first, then environment, as given); answers the
// index of the next value.
static int bind_list_filters(SQLite::Statement& q, const std::optional<std::string>& environment,
                             const std::string& issuer_nif) {
  int i = 1;
  if (!issuer_nif.empty()) q.bind(i++, issuer_nif);
  if (environment && !environment->empty()) q.bind(i++, *environment);
  return i;
}

namespace {

// The rows a page of the newest-first list reads: `limit` of them after `offset`, or the
// same rows counted from the oldest end and read oldest first, when that end is nearer.
// Only the whole list is read so, placed by the kept row count (one row to read); a
// filtered list would have to count its rows first.
struct ListWindow {
  bool oldest_first = false;
  std::int64_t limit = 0;
  std::int64_t offset = 0;
};

ListWindow list_window(SQLite::Database& db, int limit, int offset, bool filtered) {
  const ListWindow as_asked{false, limit, offset};
  if (filtered || limit < 0 || offset <= 0) return as_asked;
  const auto rows = kept_invoice_row_count(db);
  if (!rows) return as_asked;
  const std::int64_t end = std::min<std::int64_t>(*rows, std::int64_t{offset} + limit);
  if (end <= offset) return {false, 0, offset};  // past the end
  if (*rows - end >= offset) return as_asked;
  return {true, end - offset, *rows - end};
}

// The list's rows on one connection, in one read transaction: the reading thread's kept
// one, as a page is read again and again (opening a connection costs as much as the read).
class InvoiceListRows : public RowCursor<StoredInvoiceRow>::Source {
 public:
  InvoiceListRows(const Database& database, int limit, int offset, const std::optional<std::string>& environment,
                  const std::string& issuer_nif)
      : db_(database.pooled()),
        // The count and the page see one state of the file: a record issued between them
        // would shift the page.
        snapshot_(db_, SQLite::TransactionBehavior::DEFERRED),
        window_(list_window(db_, limit, offset, (environment && !environment->empty()) || !issuer_nif.empty())),
        q_(db_, storage_detail::invoice_list_sql(environment && !environment->empty(), !issuer_nif.empty(),
                                                 window_.oldest_first)) {
    int i = bind_list_filters(q_, environment, issuer_nif);
    q_.bind(i++, window_.limit);
    q_.bind(i++, window_.offset);
  }

  std::optional<StoredInvoiceRow> next() override {
    if (!window_.oldest_first) {
      if (auto row = read_row()) return row;
      end_read();
      return std::nullopt;
    }
    // Read oldest first, handed out newest first: the whole window is read before its
    // first row goes.
    if (!read_) {
      while (auto row = read_row()) oldest_first_.push_back(std::move(*row));
      end_read();
    }
    if (oldest_first_.empty()) return std::nullopt;
    StoredInvoiceRow row = std::move(oldest_first_.back());
    oldest_first_.pop_back();
    return row;
  }

 private:
  // The next row that holds data, its document decoded.
  std::optional<StoredInvoiceRow> read_row() {
    while (q_.executeStep()) {
      StoredInvoiceRow row = read_invoice_columns(q_, data_);
      if (data_.empty()) continue;
      row.set_document(decode_row_document(data_));
      return row;
    }
    return std::nullopt;
  }

  void end_read() {
    read_ = true;
    q_.reset();
    snapshot_.commit();
  }

  PooledConnection db_;
  SQLite::Transaction snapshot_;
  ListWindow window_;
  SQLite::Statement q_;  // after snapshot_: goes first
  std::string data_;
  bool read_ = false;
  std::vector<StoredInvoiceRow> oldest_first_;
};

}  // namespace

RowCursor<StoredInvoiceRow> InvoiceStore::read_invoices(int limit, int offset,
                                                        const std::optional<std::string>& environment,
                                                        const std::string& issuer_nif) const try {
  return RowCursor<StoredInvoiceRow>(std::make_unique<InvoiceListRows>(db_, limit, offset, environment, issuer_nif));
} catch (const SQLite::Exception& e) {
  throw StoreError(e);
}

std::int64_t InvoiceStore::count_listed_invoices(const std::optional<std::string>& environment,
                                                 const std::string& issuer_nif) const try {
  auto db = db_.connect();
  const bool by_environment = environment && !environment->empty();
  if (!by_environment && issuer_nif.empty()) {
    if (const auto rows = kept_invoice_row_count(db)) return *rows;
  }
  SQLite::Statement q(db, storage_detail::invoice_list_count_sql(by_environment, !issuer_nif.empty()));
  bind_list_filters(q, environment, issuer_nif);
  q.executeStep();
  return q.getColumn(0).getInt64();
} catch (const SQLite::Exception& e) {
  throw StoreError(e);
}

// The first row a look-up's WHERE (with its texts bound) finds, with its id and document
// decoded by `decode`: nullopt when none does or the row holds no data.
static std::optional<StoredInvoiceRow> first_row(const Database& database, const char* where,
                                                 std::initializer_list<std::string_view> values,
                                                 Json (*decode)(const std::string&)) {
  auto db = database.connect();
  SQLite::Statement q(db, select_columns(kInvoiceRowColumns, 2) + " " + where);
  int i = 1;
  for (const std::string_view value : values) q.bind(i++, std::string(value));
  if (!q.executeStep()) return std::nullopt;
  std::string data;
  StoredInvoiceRow row = read_invoice_columns(q, data);
  if (data.empty()) return std::nullopt;
  row.set_document(decode(data));
  return row;
}

std::optional<StoredInvoiceRow> InvoiceStore::get_invoice_by_hash(const std::string& hash_value) const try {
  // The document as stored, whatever JSON it holds.
  return first_row(db_, invoice_sql("WHERE {hash_value} = ?"), {hash_value}, storage_detail::decode_record);
} catch (const SQLite::Exception& e) {
  throw StoreError(e);
}

std::optional<StoredInvoiceRow> InvoiceStore::get_invoice_by_number(const std::string& invoice_number,
                                                                    const std::string& invoice_series) const try {
  return first_row(db_, invoice_sql("WHERE {invoice_number} = ? AND {invoice_series} = ? ORDER BY {id} LIMIT 1"),
                   {invoice_number, invoice_series}, decode_row_document);
} catch (const SQLite::Exception& e) {
  throw StoreError(e);
}

std::vector<InvoiceExportRow> InvoiceStore::get_invoices_for_export(int year, const std::string& issuer_nif) const try {
  if (issuer_nif.empty()) return {};
  // The year of the date part: SQLite's date functions would move a value stored with an
  // offset ("2026-01-01T00:30:00+01:00") into the UTC day, and so into another year.
  const std::string sql = select_columns(kInvoiceExportColumns, kInvoiceExportColumns.size()) +
                          invoice_sql(
                              " WHERE {issuer_nif} = ? AND strftime('%Y', substr({issue_date}, 1, 10)) = ? "
                              "AND {invoice_type} NOT LIKE 'SEED%' ORDER BY {issue_date} ASC, {id} ASC");
  auto db = db_.connect();
  SQLite::Statement q(db, sql);
  q.bind(1, issuer_nif);
  q.bind(2, std::to_string(year));
  std::vector<InvoiceExportRow> out;
  while (q.executeStep()) out.push_back(storage_detail::read_invoice_export_columns(q));
  return out;
} catch (const SQLite::Exception& e) {
  throw StoreError(e);
}

std::optional<InvoiceStore::LastNumber> InvoiceStore::get_last_number(const std::string& issuer_nif) const try {
  auto db = db_.connect();
  SQLite::Statement q(db,
                      invoice_sql("SELECT {invoice_series}, {full_invoice_number} FROM invoices WHERE {issuer_nif} = ? "
                                  "ORDER BY {generation_timestamp} DESC, {id} DESC LIMIT 1"));
  q.bind(1, issuer_nif);
  if (!q.executeStep()) return std::nullopt;
  return LastNumber{storage_detail::column_text(q.getColumn(0)), storage_detail::column_text(q.getColumn(1))};
} catch (const SQLite::Exception& e) {
  throw StoreError(e);
}

std::vector<int> InvoiceStore::get_years_with_invoices(const std::string& issuer_nif) const try {
  std::string sql(invoice_sql(
      "SELECT DISTINCT CAST(strftime('%Y', substr({issue_date}, 1, 10)) AS INTEGER) AS y FROM invoices WHERE "));
  if (!issuer_nif.empty()) sql += invoice_sql("{issuer_nif} = ? AND ");
  sql += invoice_sql("{issue_date} IS NOT NULL AND {invoice_type} NOT LIKE 'SEED%' ORDER BY y DESC");
  auto db = db_.connect();
  SQLite::Statement q(db, sql);
  if (!issuer_nif.empty()) q.bind(1, issuer_nif);
  std::vector<int> out;
  while (q.executeStep()) {
    if (!q.getColumn(0).isNull()) out.push_back(q.getColumn(0).getInt());
  }
  return out;
} catch (const SQLite::Exception& e) {
  throw StoreError(e);
}

std::vector<std::pair<std::string, std::string>> InvoiceStore::get_issuers_with_invoices() const try {
  auto db = db_.connect();
  // The distinct NIFs off their index, then each issuer's newest invoice (hash seeds are no
  // invoices) by one seek on its index in generation order: the cost is the issuers', not
  // the store's. An issuer whose rows are all seeds has no newest invoice and is left out.
  SQLite::Statement q(db, storage_detail::kIssuersWithInvoicesQuery);
  struct IssuerNewest {
    std::string nif, name;
    std::optional<std::string> newest;
  };
  std::vector<IssuerNewest> issuers;
  while (q.executeStep()) {
    const SQLite::Column newest = q.getColumn(2);
    issuers.push_back({column_text(q.getColumn(0)), column_text(q.getColumn(1)),
                       newest.isNull() ? std::nullopt : std::optional(newest.getString())});
  }
  // The latest first; an issuer without time stamps last; ties in NIF order.
  std::stable_sort(issuers.begin(), issuers.end(),
                   [](const IssuerNewest& a, const IssuerNewest& b) { return a.newest > b.newest; });
  std::vector<std::pair<std::string, std::string>> out;
  out.reserve(issuers.size());
  for (IssuerNewest& issuer : issuers) out.emplace_back(std::move(issuer.nif), std::move(issuer.name));
  return out;
} catch (const SQLite::Exception& e) {
  throw StoreError(e);
}

bool InvoiceStore::delete_invoice_by_id(std::int64_t invoice_id) const try {
  auto db = db_.connect();
  // One write transaction from finding the fingerprint to the delete, like delete_invoice.
  SQLite::Transaction tx(db, SQLite::TransactionBehavior::IMMEDIATE);
  std::string hash, issuer_nif;
  {
    SQLite::Statement q(db, invoice_sql("SELECT {hash_value}, {issuer_nif} FROM invoices WHERE {id} = ?"));
    q.bind(1, invoice_id);
    if (!q.executeStep()) return false;
    hash = column_text(q.getColumn(0));
    issuer_nif = column_text(q.getColumn(1));
  }
  // Removing a record that a later one links to would break the chain for good: only the
  // newest record of its issuer's chain (the whole table's, as issuing reads the tail of a
  // record without issuer) may go, and only while nothing names its fingerprint.
  {
    bool newest = storage_detail::chain_tail_id(db, issuer_nif) == invoice_id;
    if (newest && !hash.empty()) {
      SQLite::Statement link(db, invoice_sql("SELECT 1 FROM invoices WHERE {previous_hash} = ? AND {id} <> ? LIMIT 1"));
      link.bind(1, hash);
      link.bind(2, invoice_id);
      newest = !link.executeStep();
    }
    if (!newest) {
      throw NotChainTailError(
          "Only the newest invoice of an issuer's chain can be deleted: a later record is "
          "chained to this one.");
    }
  }
  const bool deleted = storage_detail::delete_unless_accepted(db, hash);
  tx.commit();
  return deleted;
} catch (const SQLite::Exception& e) {
  throw StoreError(e);
}

std::optional<std::int64_t> InvoiceStore::get_rectifying_invoice_of(std::int64_t invoice_id) const try {
  auto db = db_.connect();
  // Rows whose data is not JSON are passed over (json_extract would fail the query).
  SQLite::Statement q(
      db, invoice_sql("SELECT r.{id} FROM invoices r JOIN invoices o ON o.{id} = ? "
                      "WHERE r.{id} <> o.{id} AND r.{invoice_type} LIKE 'R%' "
                      "AND COALESCE(r.{issuer_nif}, '') = COALESCE(o.{issuer_nif}, '') "
                      "AND CASE WHEN json_valid(r.{invoice_data}) THEN "
                      "json_extract(r.{invoice_data}, '$.original_invoice_series') = o.{invoice_series} "
                      "AND json_extract(r.{invoice_data}, '$.original_invoice_number') = o.{invoice_number} "
                      "ELSE 0 END "
                      "ORDER BY r.{id} LIMIT 1"));
  q.bind(1, invoice_id);
  if (!q.executeStep()) return std::nullopt;
  return q.getColumn(0).getInt64();
} catch (const SQLite::Exception& e) {
  throw StoreError(e);
}

std::optional<std::int64_t> InvoiceStore::get_rectifying_invoice_of_number(const std::string& issuer_nif,
                                                                           const std::string& series,
                                                                           const std::string& number) const try {
  auto db = db_.connect();
  return storage_detail::find_rectifying_invoice(db, issuer_nif, series, number);
} catch (const SQLite::Exception& e) {
  throw StoreError(e);
}

int InvoiceStore::purge_invoices_older_than(int years) const try {
  // Midnight UTC of the same calendar date `years` back; 29 February falls back to the
  // 28th in a year without it.
  const auto today = date::year_month_day(date::floor<date::days>(system_now()));
  auto cutoff = today - date::years(years);
  if (!cutoff.ok()) cutoff = cutoff.year() / cutoff.month() / date::last;
  const std::string text = date::format("%Y-%m-%d", date::sys_days(cutoff)) + " 00:00:00";
  auto db = db_.connect();
  SQLite::Statement q(db, invoice_sql("DELETE FROM invoices WHERE {created_at} < ?"));
  q.bind(1, text);
  return q.exec();
} catch (const SQLite::Exception& e) {
  throw StoreError(e);
}

namespace storage_detail {

std::optional<StoredInvoiceView> read_invoice_view(SQLite::Database& db, std::int64_t invoice_id) {
  SQLite::Statement q(db,
                      select_columns(kInvoiceRowColumns, kInvoiceRowColumns.size()) + invoice_sql(" WHERE {id} = ?"));
  q.bind(1, invoice_id);
  if (!q.executeStep()) return std::nullopt;
  std::string data;
  StoredInvoiceView view{read_invoice_columns(q, data), {}, {}};
  if (data.empty()) return std::nullopt;
  view.row.set_document(decode_row_document(data));
  q.reset();

  if (const std::string& previous = view.row.previous_hash; !previous.empty()) {
    SQLite::Statement p(db,
                        invoice_sql("SELECT {full_invoice_number}, {issue_date} FROM invoices WHERE {hash_value} = ?"));
    p.bind(1, previous);
    if (p.executeStep()) {
      view.previous_invoice_number = column_text(p.getColumn(0));
      view.previous_invoice_date = day_first_date(column_text(p.getColumn(1)));
    }
  }
  return view;
}

std::optional<std::int64_t> find_rectifying_invoice(SQLite::Database& db, const std::string& issuer_nif,
                                                    const std::string& series, const std::string& number) {
  // Rows whose data is not JSON are passed over (json_extract would fail the query).
  SQLite::Statement q(db, invoice_sql("SELECT {id} FROM invoices WHERE {invoice_type} LIKE 'R%' "
                                      "AND COALESCE({issuer_nif}, '') = ? AND CASE WHEN json_valid({invoice_data}) "
                                      "THEN json_extract({invoice_data}, '$.original_invoice_series') = ? "
                                      "AND json_extract({invoice_data}, '$.original_invoice_number') = ? "
                                      "ELSE 0 END ORDER BY {id} LIMIT 1"));
  q.bind(1, issuer_nif);
  q.bind(2, series);
  q.bind(3, number);
  if (!q.executeStep()) return std::nullopt;
  return q.getColumn(0).getInt64();
}

// The list's filters after "FROM invoices".
static std::string invoice_list_filter(bool by_environment, bool by_issuer) {
  std::string sql;
  // Each filter has its index in the list's order (the rows then come without a sort).
  if (by_issuer) sql += invoice_sql(" INDEXED BY idx_invoice_issuer_generated WHERE {issuer_nif} = ?");
  if (by_environment) sql += by_issuer ? " AND " : " WHERE ";
  if (by_environment) sql += invoice_sql("{environment} = ?");
  return sql;
}

std::string invoice_list_sql(bool by_environment, bool by_issuer, bool oldest_first) {
  return select_columns(kInvoiceRowColumns, kInvoiceListColumns) + invoice_list_filter(by_environment, by_issuer) +
         (oldest_first ? invoice_sql(" ORDER BY {generation_timestamp} ASC, {id} ASC LIMIT ? OFFSET ?")
                       : invoice_sql(" ORDER BY {generation_timestamp} DESC, {id} DESC LIMIT ? OFFSET ?"));
}

std::string invoice_list_count_sql(bool by_environment, bool by_issuer) {
  return "SELECT COUNT(*) FROM invoices" + invoice_list_filter(by_environment, by_issuer);
}

}  // namespace storage_detail

namespace storage_detail {

bool delete_unless_accepted(SQLite::Database& db, const std::string& hash_value) {
  NUBELIA_ASSERT(holds_write_lock(db), "the status is read and the record deleted under one write lock");
  SQLite::Statement q(
      db, invoice_sql("SELECT {id}, {aeat_status}, {aeat_attempt_hash} FROM invoices WHERE {hash_value} = ?"));
  q.bind(1, hash_value);
  if (!q.executeStep()) return false;
  std::string status = column_text(q.getColumn(1));
  if (status.empty()) status = "pending";
  const bool posted = !column_text(q.getColumn(2)).empty();
  q.reset();
  if (is_accepted_status(status)) {
    throw InvalidValueError("Cannot delete invoice with status '" + status +
                            "'. This invoice has been accepted by AEAT.");
  }
  if (awaits_aeat_answer(status, posted)) {
    throw AwaitingAeatAnswerError("Cannot delete invoice with status '" + status +
                                  "'. It was sent to AEAT and no answer was read: AEAT may hold it.");
  }
  // A number once issued never names another invoice: the deleted records' numbers stay
  // used, noted as a split notes the numbers it leaves in an archive.
  db.exec(
      invoice_sql("CREATE TEMP TABLE IF NOT EXISTS deleted_records AS SELECT {id}, {issuer_nif}, "
                  "{invoice_series}, {invoice_number}, {environment} FROM main.invoices WHERE 0"));
  db.exec("DELETE FROM temp.deleted_records");
  SQLite::Statement keep(db, invoice_sql("INSERT INTO temp.deleted_records SELECT {id}, {issuer_nif}, "
                                         "{invoice_series}, {invoice_number}, {environment} FROM main.invoices "
                                         "WHERE {hash_value} = ?"));
  keep.bind(1, hash_value);
  keep.exec();
  SQLite::Statement del(db, invoice_sql("DELETE FROM main.invoices WHERE {hash_value} = ?"));
  del.bind(1, hash_value);
  const bool deleted = del.exec() > 0;
  note_archived_numbers(db, "temp.deleted_records", "");
  db.exec("DELETE FROM temp.deleted_records");
  return deleted;
}

}  // namespace storage_detail

bool InvoiceStore::delete_invoice(const std::string& hash_value) const try {
  auto db = db_.connect();
  // Reading the status and deleting hold the write lock together: a status update of the
  // submission queue cannot slip in between and have an accepted record deleted.
  SQLite::Transaction tx(db, SQLite::TransactionBehavior::IMMEDIATE);
  const bool deleted = storage_detail::delete_unless_accepted(db, hash_value);
  tx.commit();
  return deleted;
} catch (const SQLite::Exception& e) {
  throw StoreError(e);
}

}  // namespace nubelia
