// The spendings table.
#include "services/storage/spending_store.h"
#include "services/storage/store_error.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>

#include <SQLiteCpp/Statement.h>

#include "models/value_readers.h"
#include "services/storage/record_values.h"
#include "utils/json.h"

namespace nubelia {
namespace {

using namespace storage_detail;

// Columns 1 to 21 of the table: the only ones written from a record.
const char* const kWritable[] = {
    "supplier_nif", "supplier_name", "invoice_number", "issue_date",    "due_date",    "concept", "category",
    "base",         "vat_rate",      "vat_amount",     "irpf_rate",     "irpf_amount", "total",   "vat_deductible_pct",
    "currency",     "status",        "source",         "source_format", "source_path", "raw_xml", "notes"};

// A text column's value; `fallback` for NULL and for the empty text.
std::string text_or(const SQLite::Column& column, const char* fallback) {
  std::string text = column_text(column);
  return text.empty() ? std::string(fallback) : text;
}

// A numeric column's value as held; `fallback` for NULL.
NumericCell numeric_cell(const SQLite::Column& column, NumericCell fallback) {
  // SQLite types each value and not the column, so a figure may be held as an integer, a real or a
  // text. The held form is kept, so that 21 does not turn into 21.0 on its way out.
  if (column.isNull()) return fallback;
  if (column.isInteger()) return column.getInt64();
  if (column.isFloat()) return column.getDouble();
  return column.getString();
}

// To two decimals as the text form does: the exact binary value to the nearest
// hundredth, an exact half to even.
double round2(double value) {
  char buf[64];
  // For example 0.125, an exact half, gives 0.12, and 2.675, whose binary value lies just below
  // the half, gives 2.67. Both calls use the same locale, so the decimal point written is the one
  // read back.
  std::snprintf(buf, sizeof buf, "%.2f", value);
  return std::strtod(buf, nullptr);
}

// The id of an update, or nullopt for an insert.
// The writable columns' values of a spending, in kWritable's order: its stored form.
std::vector<Json> writable_values(const Spending& spending) {
  const Json row = spending.to_dict();
  std::vector<Json> values;
  // Each name in kWritable must be a key of the spending's to_dict, as the value is looked up by
  // column name.
  for (const char* c : kWritable) values.push_back(row.at(c));
  return values;
}

}  // namespace

// Keeps the held type: an integer, a real and a text each become the JSON value of that kind.
Json cell_json(const NumericCell& cell) {
  return std::visit([](const auto& value) { return Json(value); }, cell);
}

// The cell as a number for arithmetic. An empty text counts as 0, another text is read by
// number_value with the caller's label, and the numeric forms are taken directly.
double cell_number(const NumericCell& cell, const std::string& what) {
  if (const auto* text = std::get_if<std::string>(&cell)) return text->empty() ? 0.0 : number_value(Json(*text), what);
  if (const auto* whole = std::get_if<std::int64_t>(&cell)) return static_cast<double>(*whole);
  return std::get<double>(cell);
}

// The stored row with its figures in the form the table holds them, plus the derived deductible
// VAT, which is no column of its own.
Json StoredSpending::to_dict() const {
  Json d = Json::object();
  d["id"] = id;
  d["supplier_nif"] = supplier_nif;
  d["supplier_name"] = supplier_name;
  d["invoice_number"] = invoice_number;
  d["issue_date"] = cell_json(issue_date);
  d["due_date"] = cell_json(due_date);
  // The member ends in an underscore because concept is a keyword in C++20; the key keeps the
  // plain name.
  d["concept"] = concept_;
  d["category"] = category;
  d["base"] = cell_json(base);
  d["vat_rate"] = cell_json(vat_rate);
  d["vat_amount"] = cell_json(vat_amount);
  d["irpf_rate"] = cell_json(irpf_rate);
  d["irpf_amount"] = cell_json(irpf_amount);
  d["total"] = cell_json(total);
  d["vat_deductible_pct"] = cell_json(vat_deductible_pct);
  d["deductible_vat_amount"] = deductible_vat_amount;
  d["currency"] = currency;
  d["status"] = status;
  d["source"] = source;
  d["source_format"] = source_format;
  d["source_path"] = source_path;
  d["raw_xml"] = raw_xml;
  d["notes"] = notes;
  // The two times can be null here, while the other texts are empty strings when they have no
  // value.
  d["created_at"] = model_values::text_or_null(created_at);
  d["updated_at"] = model_values::text_or_null(updated_at);
  return d;
}

// Reads the row the statement stands on, so the caller must have stepped to one. Columns go by
// position: 0 is the id, 1 to 21 follow kWritable, and 22 and 23 are the two times. kSpendingCols
// must keep that order.
StoredSpending SpendingStore::row_to_spending(SQLite::Statement& row) try {
  StoredSpending s;
  s.id = row.getColumn(0).getInt64();
  s.supplier_nif = column_text(row.getColumn(1));
  s.supplier_name = column_text(row.getColumn(2));
  s.invoice_number = column_text(row.getColumn(3));
  // An empty date text is the default itself.
  s.issue_date = numeric_cell(row.getColumn(4), std::string());
  s.due_date = numeric_cell(row.getColumn(5), std::string());
  s.concept_ = column_text(row.getColumn(6));
  s.category = column_text(row.getColumn(7));
  // In column order from 8 (base) to 13 (total); swapping two entries would silently swap their
  // figures.
  NumericCell* figures[] = {&s.base, &s.vat_rate, &s.vat_amount, &s.irpf_rate, &s.irpf_amount, &s.total};
  for (int i = 0; i < 6; ++i) *figures[i] = numeric_cell(row.getColumn(8 + i), 0.0);
  // NULL means fully deductible, while a stored 0 stays 0 and makes nothing deductible.
  s.vat_deductible_pct = numeric_cell(row.getColumn(14), 100.0);
  // Worked out on each read from the stored figures: a VAT amount of 21.00 at 50 percent gives
  // 10.50.
  s.deductible_vat_amount =
      round2(cell_number(s.vat_amount, "VAT value") * cell_number(s.vat_deductible_pct, "VAT value") / 100.0);
  s.currency = text_or(row.getColumn(15), "EUR");
  s.status = text_or(row.getColumn(16), "pending");
  s.source = text_or(row.getColumn(17), "manual");
  s.source_format = column_text(row.getColumn(18));
  s.source_path = column_text(row.getColumn(19));
  s.raw_xml = column_text(row.getColumn(20));
  s.notes = column_text(row.getColumn(21));
  s.created_at = column_optional_text(row.getColumn(22));
  s.updated_at = column_optional_text(row.getColumn(23));
  return s;
} catch (const SQLite::Exception& e) {
  throw StoreError(e);
}

// Inserts a spending without an id and updates one that has it. The result is the row's id, or
// nullopt when the update found no such row; it does not fall back to an insert.
std::optional<std::int64_t> SpendingStore::save_spending(const Spending& spending) const try {
  if (!spending.id || *spending.id == 0) {
    return db_.in_transaction(
        [&](SQLite::Database& db) -> std::optional<std::int64_t> { return insert_spending(db, spending); });
  }
  const std::int64_t id = *spending.id;
  // Each column adds a trailing comma, which the updated_at assignment after the loop completes.
  // Only the fixed names of kWritable enter the SQL text; the values are bound.
  std::string sets;
  for (const char* c : kWritable) sets += std::string(c) + " = ?, ";
  sets += "updated_at = CURRENT_TIMESTAMP";
  // Taken before the transaction starts, so a spending that cannot be converted fails without
  // opening one.
  const std::vector<Json> values = writable_values(spending);
  return db_.in_transaction([&](SQLite::Database& db) -> std::optional<std::int64_t> {
    SQLite::Statement q(db, "UPDATE spendings SET " + sets + " WHERE id = ?");
    int i = 1;
    for (const Json& v : values) bind_value(q, i++, v);
    // After the 21 values i stands at 22, the place of the id in the WHERE clause.
    q.bind(i, id);
    if (q.exec() == 0) return std::nullopt;
    return id;
  });
} catch (const SQLite::Exception& e) {
  throw StoreError(e);
}

// Runs on the caller's connection and opens no transaction itself, so a caller can join it with
// other writes, as save_spending does. The spending's own id is ignored, and the two time columns
// are left to the table.
std::int64_t SpendingStore::insert_spending(SQLite::Database& db, const Spending& spending) try {
  std::string names, marks;
  for (const char* c : kWritable) {
    // Names and marks grow in the same loop, so there is one mark for each column; the first entry
    // gets no comma.
    names += names.empty() ? c : std::string(", ") + c;
    marks += marks.empty() ? "?" : ", ?";
  }
  SQLite::Statement q(db, "INSERT INTO spendings (" + names + ") VALUES (" + marks + ")");
  int i = 1;
  for (const Json& v : writable_values(spending)) bind_value(q, i++, v);
  q.exec();
  return db.getLastInsertRowid();
} catch (const SQLite::Exception& e) {
  throw StoreError(e);
}

std::optional<StoredSpending> SpendingStore::get_spending(std::int64_t spending_id) const try {
  auto db = db_.connect();
  SQLite::Statement q(db, std::string("SELECT ") + kSpendingCols + " FROM spendings WHERE id = ?");
  q.bind(1, spending_id);
  if (!q.executeStep()) return std::nullopt;
  return row_to_spending(q);
} catch (const SQLite::Exception& e) {
  throw StoreError(e);
}

// Gathers the whole result of read_spendings in memory, in the same order and under the same
// limit.
std::vector<StoredSpending> SpendingStore::get_spendings(const SpendingFilter& filter) const {
  std::vector<StoredSpending> rows;
  auto cursor = read_spendings(filter);
  while (auto row = cursor.next()) rows.push_back(std::move(*row));
  return rows;
}

namespace {

// The source behind the cursor of read_spendings. It owns its connection and statement, so rows
// can still be read after that method has returned.
class SpendingRows : public RowCursor<StoredSpending>::Source {
 public:
  SpendingRows(const Database& database, const std::string& sql) : db_(database.connect()), q_(db_, sql) {}
  SQLite::Statement& statement() { return q_; }
  std::optional<StoredSpending> next() override {
    if (!q_.executeStep()) return std::nullopt;
    return SpendingStore::row_to_spending(q_);
  }

 private:
  Connection db_;
  SQLite::Statement q_;  // after db_: goes first
};

}  // namespace

// Prepares and binds the query and returns a cursor; rows are read one at a time as the caller
// asks for them. Errors raised while preparing or binding become a StoreError here.
RowCursor<StoredSpending> SpendingStore::read_spendings(const SpendingFilter& filter) const try {
  // Fixed condition texts with named values. The upper bound compares the date part of
  // a stored date-time, so "up to 2026-03-01" keeps that day's "2026-03-01T10:00".
  struct Condition {
    const char* text;
    const char* name;
    // Points into the caller's filter and is used only until the values are bound, within this
    // call.
    const std::string* value;
  };
  // Dates compare as text, which works for year-first dates. The upper bound also takes a shorter
  // prefix: "2026-03" cuts "2026-03-15" to "2026-03" and so keeps the whole month.
  const Condition conditions[] = {{"status = :status", ":status", &filter.status},
                                  {"supplier_nif = :supplier_nif", ":supplier_nif", &filter.supplier_nif},
                                  {"issue_date >= :date_from", ":date_from", &filter.date_from},
                                  {"substr(issue_date, 1, length(:date_to)) <= :date_to", ":date_to", &filter.date_to},
                                  {"source_format = :source_format", ":source_format", &filter.source_format}};
  std::string where;
  for (const Condition& c : conditions) {
    // An empty value means no condition, so a filter cannot ask for rows whose field is empty.
    if (c.value->empty()) continue;
    where += where.empty() ? std::string("WHERE ") + c.text : std::string(" AND ") + c.text;
  }
  // The id settles the order of spendings with the same date, so that a limited list is cut at a
  // definite place.
  auto rows = std::make_unique<SpendingRows>(db_, std::string("SELECT ") + kSpendingCols + " FROM spendings " + where +
                                                      " ORDER BY issue_date DESC, id DESC LIMIT :limit");
  SQLite::Statement& q = rows->statement();
  for (const Condition& c : conditions) {
    // The same test as when the text was built: binding a name that the SQL does not contain is an
    // error.
    if (!c.value->empty()) q.bind(c.name, *c.value);
  }
  // A limit of 0 stands for 500 rows. A negative one is passed on, and SQLite reads that as no
  // limit.
  q.bind(":limit", filter.limit == 0 ? std::int64_t{500} : filter.limit);
  return RowCursor<StoredSpending>(std::move(rows));
} catch (const SQLite::Exception& e) {
  throw StoreError(e);
}

// Changes the status and the update time alone. The status text is stored unchecked, and false
// means that no spending has this id.
bool SpendingStore::update_spending_status(std::int64_t spending_id, const std::string& status) const try {
  return db_.in_transaction([&](SQLite::Database& db) {
    SQLite::Statement q(db, "UPDATE spendings SET status = ?, updated_at = CURRENT_TIMESTAMP WHERE id = ?");
    q.bind(1, status);
    q.bind(2, spending_id);
    return q.exec() > 0;
  });
} catch (const SQLite::Exception& e) {
  throw StoreError(e);
}

// Removes a spending and its payments in one transaction, so a failure between the two statements
// cannot leave one without the other.
bool SpendingStore::delete_spending(std::int64_t spending_id) const try {
  return db_.in_transaction([&](SQLite::Database& db) {
    // The source type is needed beside the id, since a payment of an invoice can carry the same
    // source id.
    SQLite::Statement payments(db, "DELETE FROM payments WHERE source_type = 'spending' AND source_id = ?");
    payments.bind(1, spending_id);
    payments.exec();
    SQLite::Statement q(db, "DELETE FROM spendings WHERE id = ?");
    q.bind(1, spending_id);
    // The result speaks of the spending row alone; payments removed above do not count.
    return q.exec() > 0;
  });
} catch (const SQLite::Exception& e) {
  throw StoreError(e);
}

}  // namespace nubelia
