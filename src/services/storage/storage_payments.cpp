// The payments table.
#include "services/storage/payment_store.h"
#include "services/storage/store_error.h"

#include <sqlite3.h>

#include <SQLiteCpp/Statement.h>

#include "models/value_readers.h"
#include "services/storage/invoice_rows.h"
#include "services/storage/record_values.h"
#include "utils/json.h"
#include "utils/numbers.h"

namespace nubelia {
namespace {

using namespace storage_detail;

// The sum of a document's payments, the one rule of get_paid_total and the ledger.
constexpr const char* kPaidSum = "COALESCE(SUM(amount), 0)";

std::string paid_of(const char* source_type, const char* id_column) {
  return std::string("(SELECT ") + kPaidSum + " FROM payments WHERE source_type = '" + source_type +
         "' AND source_id = " + id_column + ")";
}

// An invoice's issue date as its ledger entry shows it, the expression its index holds. The
// ledger filters and orders on the columns the issuing path writes beside the document (the
// same values); a hash seed's columns name the record it continues, its document no date.
constexpr auto kInvoiceLedgerDay =
    invoice_sql("(CASE WHEN {invoice_type} = 'SEED' THEN '' ELSE COALESCE({issue_date}, '') END)");
constexpr const char* kSpendingLedgerDay = "COALESCE(issue_date, '')";

// A stored total as the ledger reads it: absent, null and the empty text count 0; text
// that is no number fails (the SQL function's error fails the statement).
double ledger_amount(sqlite3_value* value) {
  switch (sqlite3_value_type(value)) {
    case SQLITE_NULL: return 0.0;
    case SQLITE_INTEGER:
    case SQLITE_FLOAT: return sqlite3_value_double(value);
    default: {
      const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(value));
      const std::string stored = text ? text : "";
      return stored.empty() ? 0.0 : model_values::strict_float(Json(stored), "total");
    }
  }
}

std::string value_text(sqlite3_value* value) {
  const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(value));
  return text ? text : "";
}

template <typename F>
void answer(sqlite3_context* context, F&& body) {
  try {
    body();
  } catch (const std::exception& e) {
    sqlite3_result_error(context, e.what(), -1);
  }
}

// ledger_cents(total): the stored total as the entry shows it, rounded to cents.
void ledger_cents(sqlite3_context* context, int, sqlite3_value** args) {
  answer(context, [&] { sqlite3_result_double(context, round2(ledger_amount(args[0]))); });
}

// ledger_status(total, paid, due_date, today): the settlement rule the entries show.
void ledger_status(sqlite3_context* context, int, sqlite3_value** args) {
  answer(context, [&] {
    const std::string status = settlement_status(ledger_amount(args[0]), sqlite3_value_double(args[1]),
                                                 value_text(args[2]), value_text(args[3]));
    sqlite3_result_text(context, status.c_str(), static_cast<int>(status.size()), SQLITE_TRANSIENT);
  });
}

// The FROM and WHERE of one side: its date, tax id and status conditions on the side's
// own values, after its `base` condition (none when empty).
struct SideValues {
  const char* table;
  std::string base, day, total, paid, due, nif;
};

std::string ledger_from(const LedgerQuery& query, const SideValues& side) {
  std::vector<std::string> conditions;
  if (!side.base.empty()) conditions.push_back(side.base);
  if (!query.date_from.empty()) conditions.push_back(side.day + " >= :date_from");
  if (!query.date_to.empty()) conditions.push_back(side.day + " < :date_to_end");
  if (!query.nif.empty()) conditions.push_back("instr(COALESCE(" + side.nif + ", ''), :nif) > 0");
  if (!query.status.empty()) {
    conditions.push_back("ledger_status(" + side.total + ", " + side.paid + ", COALESCE(" + side.due +
                         ", ''), :today) = :status");
  }
  std::string sql = std::string(" FROM ") + side.table;
  for (std::size_t i = 0; i < conditions.size(); ++i) sql += (i == 0 ? " WHERE " : " AND ") + conditions[i];
  return sql;
}

// The invoices the ledger lists are the rows with a stored document; the index over exactly
// those rows answers that test, so no row's document (most of its bytes) is read for it.
// Until an older store's start-up thread has built it, the index over every row in the same
// order is read instead: the same rows, in the same order (the sums add up alike).
SideValues invoice_values(bool ledger_rows_indexed) {
  return {ledger_rows_indexed ? "invoices INDEXED BY idx_invoice_ledger_rows"
                              : "invoices INDEXED BY idx_invoice_ledger_day",
          invoice_sql("{invoice_data} <> ''").c_str(),
          kInvoiceLedgerDay.c_str(),
          invoice_column("total_amount"),
          paid_of("invoice", invoice_sql("invoices.{id}")),
          invoice_column("due_date"),
          invoice_column("recipient_nif")};
}

SideValues spending_values() {
  return {"spendings",   "", kSpendingLedgerDay, "total", paid_of("spending", "spendings.id"), "due_date",
          "supplier_nif"};
}

// The invoice columns an entry shows, in the order take() reads them.
constexpr auto kInvoiceEntryColumns =
    invoice_sql("{full_invoice_number}, {due_date}, {total_amount}, {recipient_name}, {recipient_nif}");

// A column's value as the entry shows a text of the stored document: NULL as "", a text as
// it stands, a number in its printed form.
std::string entry_text(const SQLite::Column& column) {
  if (column.isNull()) return {};
  if (column.isText()) return column.getString();
  return model_values::stored_text(column_value(column));
}

std::vector<Payment> payment_rows(SQLite::Statement& q) {
  std::vector<Payment> rows;
  while (q.executeStep()) rows.push_back(PaymentStore::row_to_payment(q));
  return rows;
}

}  // namespace

Payment PaymentStore::row_to_payment(SQLite::Statement& row) try {
  return Payment({
      .source_type = column_text(row.getColumn(1)),
      .source_id = row.getColumn(2).getInt64(),
      .direction = column_text(row.getColumn(3)),
      .amount = row.getColumn(4).isNull() ? 0.0 : row.getColumn(4).getDouble(),
      .payment_date = column_text(row.getColumn(5)),
      .method = column_text(row.getColumn(6)),
      .reference = column_text(row.getColumn(7)),
      .notes = column_text(row.getColumn(8)),
      .id = row.getColumn(0).getInt64(),
      .created_at = column_optional_text(row.getColumn(9)),
  });
} catch (const SQLite::Exception& e) {
  throw StoreError(e);
}

std::int64_t PaymentStore::save_payment(const Payment& payment) const try {
  return db_.in_transaction([&](SQLite::Database& db) {
    SQLite::Statement q(db,
                        "INSERT INTO payments (source_type, source_id, direction, amount, payment_date, method, "
                        "reference, notes) VALUES (?, ?, ?, ?, ?, ?, ?, ?)");
    q.bind(1, payment.source_type);
    q.bind(2, static_cast<std::int64_t>(payment.source_id));
    q.bind(3, payment.direction);
    q.bind(4, round2(payment.amount));
    int i = 5;
    for (const std::string* text : {&payment.payment_date, &payment.method, &payment.reference, &payment.notes})
      q.bind(i++, *text);
    q.exec();
    return db.getLastInsertRowid();
  });
} catch (const SQLite::Exception& e) {
  throw StoreError(e);
}

std::vector<Payment> PaymentStore::get_payments_for(const std::string& source_type, std::int64_t source_id) const try {
  auto db = db_.connect();
  SQLite::Statement q(db, std::string("SELECT ") + kPaymentCols +
                              " FROM payments WHERE source_type = ? AND source_id = ? "
                              "ORDER BY payment_date ASC, id ASC");
  q.bind(1, source_type);
  q.bind(2, source_id);
  return payment_rows(q);
} catch (const SQLite::Exception& e) {
  throw StoreError(e);
}

double PaymentStore::get_paid_total(const std::string& source_type, std::int64_t source_id) const try {
  auto db = db_.connect();
  SQLite::Statement q(db, std::string("SELECT ") + kPaidSum + " FROM payments WHERE source_type = ? AND source_id = ?");
  q.bind(1, source_type);
  q.bind(2, source_id);
  q.executeStep();
  return q.getColumn(0).isNull() ? 0.0 : q.getColumn(0).getDouble();
} catch (const SQLite::Exception& e) {
  throw StoreError(e);
}

std::vector<Payment> PaymentStore::get_all_payments(const std::string& source_type, const std::string& direction,
                                                    std::int64_t limit) const try {
  std::string where;
  std::vector<std::string> values;
  // Only these fixed condition texts enter the statement; values are bound.
  if (!source_type.empty()) {
    where = "source_type = ?";
    values.push_back(source_type);
  }
  if (!direction.empty()) {
    where += where.empty() ? "direction = ?" : " AND direction = ?";
    values.push_back(direction);
  }
  auto db = db_.connect();
  SQLite::Statement q(db, std::string("SELECT ") + kPaymentCols + " FROM payments " +
                              (where.empty() ? "" : "WHERE " + where + " ") +
                              "ORDER BY payment_date DESC, id DESC LIMIT ?");
  int i = 1;
  for (const std::string& v : values) q.bind(i++, v);
  q.bind(i, limit == 0 ? std::int64_t{1000} : limit);
  return payment_rows(q);
} catch (const SQLite::Exception& e) {
  throw StoreError(e);
}

std::optional<Payment> PaymentStore::get_payment(std::int64_t payment_id) const try {
  auto db = db_.connect();
  SQLite::Statement q(db, std::string("SELECT ") + kPaymentCols + " FROM payments WHERE id = ?");
  q.bind(1, payment_id);
  if (!q.executeStep()) return std::nullopt;
  return row_to_payment(q);
} catch (const SQLite::Exception& e) {
  throw StoreError(e);
}

bool PaymentStore::delete_payment(std::int64_t payment_id) const try {
  return delete_by_id(db_, "payments", payment_id);
} catch (const SQLite::Exception& e) {
  throw StoreError(e);
}

namespace storage_detail {

// " ORDER BY" and the side's order, newest first.
std::string ledger_order(const SideValues& side, bool invoice_side) {
  const std::string order =
      invoice_side ? std::string(invoice_sql(" DESC, {generation_timestamp} DESC, {id} DESC")) : " DESC, id DESC";
  return " ORDER BY " + side.day + order;
}

std::string ledger_listing_sql(const LedgerQuery& query, bool invoice_side, bool ledger_rows_indexed) {
  const SideValues side = invoice_side ? invoice_values(ledger_rows_indexed) : spending_values();
  // An invoice's entry reads the columns the issuing path writes beside its document; a
  // hash seed's columns name the record it continues, so its entry reads its document.
  const std::string columns =
      invoice_side ? kInvoiceEntryColumns + invoice_sql(", CASE WHEN {invoice_type} = 'SEED' THEN {invoice_data} END")
                   : "invoice_number, supplier_name, supplier_nif, issue_date, due_date, total";
  // The rows passed over by OFFSET are not read: their columns are not made and, where the
  // filters are the index's, their table rows not opened.
  return "SELECT " + side.day + ", id, " + columns + ", " + side.paid + ledger_from(query, side) +
         ledger_order(side, invoice_side) + " LIMIT -1 OFFSET :skip";
}

std::string ledger_days_sql(const LedgerQuery& query, bool invoice_side, bool ledger_rows_indexed) {
  const SideValues side = invoice_side ? invoice_values(ledger_rows_indexed) : spending_values();
  return "SELECT " + side.day + ledger_from(query, side) + ledger_order(side, invoice_side);
}

std::string ledger_totals_sql(const LedgerQuery& query, bool invoice_side, bool ledger_rows_indexed) {
  const SideValues side = invoice_side ? invoice_values(ledger_rows_indexed) : spending_values();
  return "SELECT COUNT(*), TOTAL(ledger_cents(" + side.total + ")), TOTAL(ledger_cents(" + side.paid + "))" +
         ledger_from(query, side);
}

bool has_ledger_rows_index(SQLite::Database& db) {
  SQLite::Statement q(db, "SELECT 1 FROM sqlite_master WHERE type = 'index' AND name = 'idx_invoice_ledger_rows'");
  return q.executeStep();
}

void bind_ledger(SQLite::Statement& q, const LedgerQuery& query) {
  if (!query.date_from.empty()) q.bind(":date_from", query.date_from);
  // Every text whose first characters, as many as the bound has, do not sort after the
  // bound sorts before the bound followed by a byte no UTF-8 text holds.
  if (!query.date_to.empty()) q.bind(":date_to_end", query.date_to + "\xFF");
  if (!query.nif.empty()) q.bind(":nif", query.nif);
  if (!query.status.empty()) {
    q.bind(":today", query.today);
    q.bind(":status", query.status);
  }
}

void add_ledger_functions(SQLite::Database& db) {
  db.createFunction("ledger_status", 4, true, nullptr, ledger_status);
  db.createFunction("ledger_cents", 1, true, nullptr, ledger_cents);
}

}  // namespace storage_detail

namespace {

// A statement of one side in the ledger's order, read a row ahead; its first column is the
// entry's day.
struct LedgerWalk {
  LedgerWalk(SQLite::Database& db, const std::string& sql, const LedgerQuery& query) : rows(db, sql) {
    storage_detail::bind_ledger(rows, query);
  }
  void advance() {
    has = rows.executeStep();
    if (has) day = storage_detail::column_text(rows.getColumn(0));
  }
  SQLite::Statement rows;
  bool has = false;
  std::string day;
};

// The walk that holds the next entry of the ledger, descending by (issue date text, source
// type): an expense wins a tie ("spending" sorts after "invoice"); null when both are done.
LedgerWalk* next_walk(LedgerWalk* invoices, LedgerWalk* spendings) {
  const bool invoice = invoices && invoices->has;
  const bool spending = spendings && spendings->has;
  if (spending && (!invoice || spendings->day >= invoices->day)) return spendings;
  return invoice ? invoices : nullptr;
}

}  // namespace

// One side of the ledger: its listing from the entry it starts at, and its sums.
struct PaymentStore::LedgerReader::Side {
  Side(SQLite::Database& db, const LedgerQuery& query, bool invoice_side)
      : invoice(invoice_side),
        indexed(invoice_side && storage_detail::has_ledger_rows_index(db)),
        walk(db, storage_detail::ledger_listing_sql(query, invoice_side, indexed), query),
        sums(db, storage_detail::ledger_totals_sql(query, invoice_side, indexed)) {
    storage_detail::bind_ledger(sums, query);
    start_at(0);
  }

  // The listing read again from its entry `first` on (0 the newest).
  void start_at(std::int64_t first) {
    walk.rows.reset();
    walk.rows.bind(":skip", first);
    walk.advance();
  }

  void take(LedgerRow& row) {
    SQLite::Statement& rows = walk.rows;
    row = LedgerRow{};
    row.is_invoice = invoice;
    row.issue_date = walk.day;
    row.id = rows.getColumn(1).getInt64();
    if (invoice) {
      const SQLite::Column seed = rows.getColumn(7);
      if (seed.isNull()) {
        row.number = entry_text(rows.getColumn(2));
        row.due_date = entry_text(rows.getColumn(3));
        row.total = column_value(rows.getColumn(4));
        row.recipient_name = entry_text(rows.getColumn(5));
        row.recipient_nif = entry_text(rows.getColumn(6));
      } else {
        take_seed(row, storage_detail::decode_row_document(storage_detail::column_text(seed)));
      }
      row.paid = rows.getColumn(8).getDouble();
    } else {
      row.spending = Json::object();
      const char* names[] = {"invoice_number", "supplier_name", "supplier_nif", "issue_date", "due_date"};
      for (int i = 0; i < 5; ++i) row.spending[names[i]] = storage_detail::column_text(rows.getColumn(2 + i));
      row.spending["total"] = storage_detail::column_value(rows.getColumn(7));
      row.paid = rows.getColumn(8).getDouble();
    }
  }

  // A hash seed's entry values, read from its stored document as the columns are read.
  static void take_seed(LedgerRow& row, const Json& document) {
    const StoredAsWritten seed(document);
    const WrittenParty recipient = seed.recipient();
    row.number = seed.full_invoice_number().text();
    row.issue_date = seed.issue_date().text();
    row.due_date = seed.due_date().text();
    const Json* total = model_values::find(document, "total_amount");
    row.total = total != nullptr ? *total : Json();
    // Only the record names the client (its members are missing when it is no dictionary).
    row.recipient_name = recipient.name.text();
    row.recipient_nif = recipient.nif.text();
  }

  LedgerSums read_sums() {
    LedgerSums out;
    if (!sums.executeStep()) return out;
    out.count = sums.getColumn(0).getInt64();
    out.total = sums.getColumn(1).getDouble();
    out.paid = sums.getColumn(2).getDouble();
    sums.reset();
    return out;
  }

  bool invoice;
  bool indexed;  // the invoices' side reads the index over the rows it lists
  LedgerWalk walk;
  SQLite::Statement sums;
};

PaymentStore::LedgerReader::LedgerReader(const Database& database, const LedgerQuery& query) try
    : query_(query), db_(database.connect()) {
  storage_detail::add_ledger_functions(db_);
  if (query_.invoices) invoices_ = std::make_unique<Side>(db_, query_, true);
  if (query_.spendings) spendings_ = std::make_unique<Side>(db_, query_, false);
} catch (const SQLite::Exception& e) {
  throw StoreError(e);
}

PaymentStore::LedgerReader::~LedgerReader() = default;

void PaymentStore::LedgerReader::pass_over(std::int64_t entries) try {
  if (entries <= 0) return;
  const bool invoice = invoices_ && invoices_->walk.has;
  const bool spending = spendings_ && spendings_->walk.has;
  if (!invoice && !spending) return;
  // With one side left, the entries passed over are all its own; with both, the days alone
  // are merged to find how many each side gives.
  std::int64_t from_invoices = invoice ? entries : 0;
  std::int64_t from_spendings = invoice ? 0 : entries;
  if (invoice && spending) {
    from_invoices = 0;
    from_spendings = 0;
    LedgerWalk invoice_days(db_, storage_detail::ledger_days_sql(query_, true, invoices_->indexed), query_);
    LedgerWalk spending_days(db_, storage_detail::ledger_days_sql(query_, false), query_);
    invoice_days.advance();
    spending_days.advance();
    for (std::int64_t n = 0; n < entries; ++n) {
      LedgerWalk* next = next_walk(&invoice_days, &spending_days);
      if (!next) break;
      ++(next == &spending_days ? from_spendings : from_invoices);
      next->advance();
    }
  }
  if (from_invoices > 0) invoices_->start_at(from_invoices);
  if (from_spendings > 0) spendings_->start_at(from_spendings);
} catch (const SQLite::Exception& e) {
  throw StoreError(e);
}

bool PaymentStore::LedgerReader::next(LedgerRow& row) try {
  LedgerWalk* next = next_walk(invoices_ ? &invoices_->walk : nullptr, spendings_ ? &spendings_->walk : nullptr);
  if (!next) return false;
  (invoices_ && next == &invoices_->walk ? *invoices_ : *spendings_).take(row);
  next->advance();
  return true;
} catch (const SQLite::Exception& e) {
  throw StoreError(e);
}

LedgerSums PaymentStore::LedgerReader::invoice_sums() try {
  return invoices_ ? invoices_->read_sums() : LedgerSums{};
} catch (const SQLite::Exception& e) {
  throw StoreError(e);
}

LedgerSums PaymentStore::LedgerReader::spending_sums() try {
  return spendings_ ? spendings_->read_sums() : LedgerSums{};
} catch (const SQLite::Exception& e) {
  throw StoreError(e);
}

}  // namespace nubelia
