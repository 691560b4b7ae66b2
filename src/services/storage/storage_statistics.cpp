// Figures and listings of issued invoices for a calendar period: the dashboard's totals,
// the IRPF withheld, the quarterly report and the registers.
//
// A period is matched on the date part of issue_date (its first ten characters). Dates
// are stored bare ("2026-03-14") by the issuing path but as date-times by older or
// imported records ("2026-03-14T00:00:00", with or without an offset); comparing the whole
// text would drop the last day of a range, and SQLite's date functions would move a value
// with an offset to another day.
//
// A database failure here is logged and passed on: answering zeros would show a broken
// database as an empty period in reports and on the dashboard.
#include <algorithm>
#include <array>
#include <cstdio>
#include <deque>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>

#include "models/value_readers.h"
#include "services/storage/statistics_store.h"
#include "services/storage/store_error.h"
#include "services/storage/stored_as_written.h"
#include "utils/errors.h"
#include "utils/json.h"
#include "utils/logging.h"
#include "utils/numbers.h"
#include "utils/ordered_batches.h"
#include "utils/quarters.h"

namespace nubelia {
namespace {

using storage_detail::column_text;

using storage_detail::invoice_sql;

constexpr auto kYearIs = invoice_sql("strftime('%Y', substr({issue_date}, 1, 10)) = ?");
constexpr auto kMonthNumber = invoice_sql("CAST(strftime('%m', substr({issue_date}, 1, 10)) AS INTEGER)");
constexpr auto kNotSeed = invoice_sql("{invoice_type} NOT LIKE 'SEED%'");
constexpr auto kTotalsSelect = invoice_sql(
    "SELECT COUNT(*) as count, COALESCE(SUM({subtotal}), 0) as {subtotal}, "
    "COALESCE(SUM({total_vat}), 0) as vat, COALESCE(SUM({total_amount}), 0) as total FROM invoices");
constexpr auto kPeriodOrder = invoice_sql(" ORDER BY substr({issue_date}, 1, 10) ASC, {id} ASC");
constexpr auto kOfIssuer = invoice_sql(" AND {issuer_nif} = ?");
using storage_detail::kInPeriod;

// The current period is Madrid's, the clock the invoices are dated and numbered by.
date::year_month_day local_today() { return madrid_today(); }

int year_or_now(std::optional<int> year) { return year ? *year : int(local_today().year()); }

// The first day of months `first` to `last` of the year and the first day after them, as
// texts; a year without four digits or months outside 1 to 12 (no stored day is in them)
// give a range that holds no day.
std::pair<std::string, std::string> month_range(int year, int first, int last) {
  first = std::max(first, 1);
  last = std::min(last, 12);
  if (year < 1000 || year > 9999 || first > last) return {"", ""};
  const auto day_one = [](int y, int m) {
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02d-01", y, m);
    return std::string(text);
  };
  return {day_one(year, first), last == 12 ? day_one(year + 1, 1) : day_one(year, last + 1)};
}

// The year, or one month of it (a month of 0 or none: the whole year).
std::pair<std::string, std::string> year_month_range(int year, std::optional<int> month) {
  if (month && *month != 0) return month_range(year, *month, *month);
  return month_range(year, 1, 12);
}

std::string period_where() { return storage_detail::period_figures_where(); }

void bind_range(SQLite::Statement& q, const std::pair<std::string, std::string>& range, int first = 1) {
  q.bind(first, range.first);
  q.bind(first + 1, range.second);
}

template <typename F>
auto logged(const char* prefix, F&& body) -> decltype(body()) {
  try {
    return body();
  } catch (const std::runtime_error& e) {  // SQLite's failure, or the file would not open
    get_logger("services.storage_service")->error("{}{}", prefix, e.what());
    throw;
  }
}

// A SUM's value: whole while every amount added was whole (COALESCE makes none NULL).
SqlSum sum_of(const SQLite::Column& c) {
  if (c.isInteger()) return c.getInt64();
  return c.getDouble();
}

PeriodTotals read_totals(SQLite::Statement& q) {
  PeriodTotals t;
  if (!q.executeStep()) return t;
  t.count = q.getColumn(0).isNull() ? 0 : q.getColumn(0).getInt64();
  t.subtotal = q.getColumn(1).getDouble();
  t.vat = q.getColumn(2).getDouble();
  t.total = q.getColumn(3).getDouble();
  return t;
}

// A period row as read, its stored invoice not decoded yet.
struct PeriodRow {
  StoredInvoiceRow row;
  std::string data;
};

// The period listings' SELECT: the leading columns of the invoice row.
std::string period_select() {
  return storage_detail::select_columns(storage_detail::kInvoiceRowColumns, storage_detail::kInvoicePeriodColumns);
}

// Builds a record from parser events as Json::parse does (same values, members in the
// order they first appear, a repeated name keeping its first place and its last value),
// but fills each dictionary once its members are known: a dictionary that grows member by
// member copies every member it holds whenever it outgrows its room (the names are
// constant), nested lists and dictionaries included. The outermost dictionary is given
// room for `spare` more members.
class RecordBuilder {
 public:
  explicit RecordBuilder(std::size_t spare) : spare_(spare) {}

  Json take() { return std::move(root_); }

  bool null() { return value(Json(nullptr)); }
  bool boolean(bool v) { return value(Json(v)); }
  bool number_integer(Json::number_integer_t v) { return value(Json(v)); }
  bool number_unsigned(Json::number_unsigned_t v) { return value(Json(v)); }
  bool number_float(Json::number_float_t v, const Json::string_t&) { return value(Json(v)); }
  bool string(Json::string_t& v) { return value(Json(v)); }
  bool binary(Json::binary_t& v) { return value(Json(Json::binary_t(std::move(v)))); }
  bool start_object(std::size_t) {
    frames_.push_back(Frame{true, {}, {}, 0});
    return true;
  }
  bool key(Json::string_t& name) {
    auto& members = frames_.back().members;
    std::size_t at = 0;
    while (at < members.size() && members[at].first != name) ++at;
    if (at == members.size()) members.emplace_back(name, Json());
    frames_.back().pending = at;
    return true;
  }
  bool end_object() {
    Frame frame = std::move(frames_.back());
    frames_.pop_back();
    Json record = Json::object();
    Json::object_t filled;
    filled.reserve(frame.members.size() + (frames_.empty() ? spare_ : 0));
    for (auto& [name, member] : frame.members) filled.emplace_back(std::move(name), std::move(member));
    record.get_ref<Json::object_t&>().swap(filled);
    return value(std::move(record));
  }
  bool start_array(std::size_t) {
    frames_.push_back(Frame{false, {}, {}, 0});
    return true;
  }
  bool end_array() {
    Frame frame = std::move(frames_.back());
    frames_.pop_back();
    return value(Json(std::move(frame.items)));
  }
  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception& error) {
    throw error;
  }

 private:
  struct Frame {
    bool is_object;
    Json::array_t items;
    std::vector<std::pair<std::string, Json>> members;
    std::size_t pending;
  };

  bool value(Json v) {
    if (frames_.empty()) {
      root_ = std::move(v);
    } else if (Frame& top = frames_.back(); top.is_object) {
      top.members[top.pending].second = std::move(v);
    } else {
      top.items.push_back(std::move(v));
    }
    return true;
  }

  std::size_t spare_;
  std::vector<Frame> frames_;
  Json root_;
};

// The stored invoice of a row, or nullopt for a row whose data is missing or not JSON
// (such rows are left out of the figures; `why` then says which). Data that is JSON but no
// record is an error. The record has room for the row fields the listings add.
std::optional<Json> decode_period_row(const std::string& text, std::string* why = nullptr) {
  if (text.empty()) {
    if (why) *why = "no stored invoice data";
    return std::nullopt;
  }
  RecordBuilder builder(3);
  try {
    Json::sax_parse(text, &builder);
  } catch (const nlohmann::json::parse_error& e) {
    if (why) *why = std::string("stored invoice data is not JSON: ") + e.what();
    return std::nullopt;
  }
  Json r = builder.take();
  if (!r.is_object()) throw InvalidValueError("Stored invoice data is not a record");
  return r;
}

// The rows with their stored invoices decoded, in their order, an AEAT state missing or
// empty taken as "pending". A row left out is logged, so a figure short of an invoice can
// be traced to its row.
void decode_period_rows(std::vector<PeriodRow>& rows, std::vector<StoredInvoiceRow>& out) {
  for (auto& [row, data] : rows) {
    std::string why;
    std::optional<Json> r = decode_period_row(data, &why);
    if (!r) {
      get_logger("services.storage_service")->warn("Invoice row {} left out of the report: {}", row.id, why);
      continue;
    }
    row.set_document(std::move(*r));
    if (!row.aeat_status || row.aeat_status->empty()) row.aeat_status = "pending";
    out.push_back(std::move(row));
  }
}

// Decoding the stored JSON costs several times what reading the rows does, so a long
// listing is decoded by a few tasks while the rows are still being read, its records taken
// back in the order they were read. A batch goes at kDecodeBatch rows or once its stored
// texts reach kDecodeBatchBytes, whichever comes first: about five batches are held at a
// time (one gathered, one per task, one being taken), and a decoded record takes several
// times its text, so that bounds the memory a listing holds whatever its length or its
// records' size.
constexpr std::size_t kDecodeBatch = 512;
constexpr std::size_t kDecodeBatchBytes = std::size_t{1} << 20;
constexpr std::size_t kDecodeTasks = 3;

// Each batch decoded on a task, kept in order for next().
class DecodedPeriodBatches : public BatchSteps<PeriodRow, std::vector<StoredInvoiceRow>> {
 public:
  explicit DecodedPeriodBatches(std::deque<std::vector<StoredInvoiceRow>>& parts) : parts_(parts) {}
  std::vector<StoredInvoiceRow> work(std::vector<PeriodRow>&& rows) const override {
    std::vector<StoredInvoiceRow> part;
    part.reserve(rows.size());
    decode_period_rows(rows, part);
    return part;
  }
  void take(std::vector<StoredInvoiceRow>&& part) override { parts_.push_back(std::move(part)); }

 private:
  std::deque<std::vector<StoredInvoiceRow>>& parts_;
};

// The rows of a period statement in the order they were read, decoded one batch at a time:
// only a few batches are ever held, however long the period.
class PeriodRecords {
 public:
  explicit PeriodRecords(SQLite::Statement& q)
      : q_(q), decoded_(parts_), batches_(kDecodeBatch, kDecodeTasks, decoded_) {}
  PeriodRecords(const PeriodRecords&) = delete;
  PeriodRecords& operator=(const PeriodRecords&) = delete;

  std::optional<StoredInvoiceRow> next() {
    while (true) {
      if (!parts_.empty()) {
        std::vector<StoredInvoiceRow>& part = parts_.front();
        if (taken_ < part.size()) return std::move(part[taken_++]);
        parts_.pop_front();
        taken_ = 0;
      } else if (read_all_) {
        return std::nullopt;
      } else if (q_.executeStep()) {
        PeriodRow read;
        read.row = storage_detail::read_invoice_columns(q_, read.data);
        const std::size_t text = read.data.size();
        batches_.add(std::move(read));
        gathered_bytes_ = batches_.gathered() == 0 ? 0 : gathered_bytes_ + text;
        if (gathered_bytes_ >= kDecodeBatchBytes) {
          batches_.send();
          gathered_bytes_ = 0;
        }
      } else {
        read_all_ = true;
        batches_.finish();
      }
    }
  }

 private:
  SQLite::Statement& q_;
  std::deque<std::vector<StoredInvoiceRow>> parts_;  // decoded, in order, the front one partly taken
  std::size_t taken_ = 0;
  std::size_t gathered_bytes_ = 0;  // the stored texts of the batch being gathered
  bool read_all_ = false;
  DecodedPeriodBatches decoded_;
  OrderedBatches<PeriodRow, std::vector<StoredInvoiceRow>> batches_;
};

std::vector<StoredInvoiceRow> read_period_records(SQLite::Statement& q) {
  std::vector<StoredInvoiceRow> out;
  PeriodRecords records(q);
  while (auto row = records.next()) out.push_back(std::move(*row));
  return out;
}

// A period's rows on a connection of their own.
class PeriodRows : public RowCursor<StoredInvoiceRow>::Source {
 public:
  PeriodRows(const Database& database, const std::string& sql, const char* failure)
      : failure_(failure), db_(database.connect()), q_(db_, sql), records_(q_) {}
  SQLite::Statement& statement() { return q_; }
  std::optional<StoredInvoiceRow> next() override {
    return logged(failure_, [&] { return records_.next(); });
  }

 private:
  const char* failure_;
  Connection db_;
  SQLite::Statement q_;
  PeriodRecords records_;  // last: its decoding tasks are waited for first
};

// The rows of a date range: both bounds by their date part, so a bound given with a time
// still covers its whole day.
std::string date_range_where(const std::string& issuer_nif) {
  std::string sql =
      invoice_sql(" WHERE substr({issue_date}, 1, 10) BETWEEN substr(?, 1, 10) AND substr(?, 1, 10) AND ") + kNotSeed;
  if (!issuer_nif.empty()) sql += kOfIssuer;
  return sql;
}

void bind_date_range(SQLite::Statement& q, const std::string& start_date, const std::string& end_date,
                     const std::string& issuer_nif) {
  q.bind(1, start_date);
  q.bind(2, end_date);
  if (!issuer_nif.empty()) q.bind(3, issuer_nif);
}

// The IRPF figures of a period read out of each stored invoice (SQLite's JSON reader is
// many times faster than decoding the whole record here); the kinds say what it held. A
// member that is no number leaves the figure to the store's reader, which decodes that
// record alone.
IrpfStatistics irpf_from_documents(SQLite::Database& db, const std::pair<std::string, std::string>& range) {
  SQLite::Statement q(db, std::string(storage_detail::kPeriodIrpfSelect) + period_where());
  bind_range(q, range);
  double total = 0.0;
  std::int64_t count = 0;
  while (q.executeStep()) {
    if (q.getColumn(0).isNull()) continue;  // no stored data, or not JSON: left out
    if (q.getColumn(0).getString() != "object") throw InvalidValueError("Stored invoice data is not a record");
    const SQLite::Column kind = q.getColumn(1);
    std::optional<double> amount;
    if (!kind.isNull() && (kind.getString() == "integer" || kind.getString() == "real"))
      amount = q.getColumn(2).getDouble();
    else if (!kind.isNull() && kind.getString() == "text")
      amount = read_report_number(Json(q.getColumn(2).getString()));
    if (!amount) amount = StoredAsWritten(storage_detail::decode_record(q.getColumn(3).getString())).recorded_irpf();
    if (*amount > 0) {
      total += *amount;
      ++count;
    }
  }
  return IrpfStatistics{round2(total), count};
}

}  // namespace

Json PeriodTotals::to_dict() const {
  Json out = Json::object();
  out["count"] = count;
  out["subtotal"] = subtotal;
  out["vat"] = vat;
  out["total"] = total;
  return out;
}

namespace {
Json sum_value(const SqlSum& sum) {
  return std::visit([](auto v) { return Json(v); }, sum);
}
}  // namespace

Json BillingFigures::to_dict() const {
  Json out = Json::object();
  out["invoice_count"] = invoice_count;
  out["subtotal"] = sum_value(subtotal);
  out["vat"] = sum_value(vat);
  out["total"] = sum_value(total);
  return out;
}

Json BillingStats::to_dict() const {
  Json out = Json::object();
  out["month"] = month.to_dict();
  out["year"] = year.to_dict();
  out["quarter"] = {{"number", quarter}, {"vat_payable", sum_value(vat_payable)}};
  out["pending_aeat"] = pending_aeat;
  out["period"] = {{"year", period_year}, {"month", period_month}};
  return out;
}

Json IrpfStatistics::to_dict() const {
  Json out = Json::object();
  out["irpf_total"] = irpf_total;
  out["irpf_invoice_count"] = irpf_invoice_count;
  return out;
}

namespace {
// The dashboard's totals of a range of days; a failure is logged under `failure`.
PeriodTotals period_totals(const Database& database, const char* failure,
                           const std::pair<std::string, std::string>& range) try {
  return logged(failure, [&] {
    auto db = database.connect();
    SQLite::Statement q(db, std::string(kTotalsSelect) + period_where());
    bind_range(q, range);
    return read_totals(q);
  });
} catch (const SQLite::Exception& e) {
  throw StoreError(e);
}
}  // namespace

PeriodTotals StatisticsStore::get_statistics(std::optional<int> year, std::optional<int> month) const {
  return period_totals(db_, "Error getting statistics: ", year_month_range(year_or_now(year), month));
}

PeriodTotals StatisticsStore::get_quarterly_statistics(std::optional<int> year, int quarter) const {
  const auto months = quarter_months(quarter);
  return period_totals(db_,
                       "Error getting quarterly statistics: ", month_range(year_or_now(year), months[0], months[2]));
}

void storage_detail::fill_irpf_withheld(SQLite::Database& db, std::int64_t invoice_id) {
  SQLite::Statement q(db, irpf_withheld_fill_sql() + invoice_sql(" WHERE {id} = ?"));
  q.bind(1, invoice_id);
  q.exec();
}

IrpfStatistics StatisticsStore::get_irpf_statistics(std::optional<int> year, std::optional<int> month) const try {
  const auto range = year_month_range(year_or_now(year), month);
  return logged("Error getting IRPF statistics: ", [&] {
    auto db = db_.connect();
    // The stored copies, added up in the order the documents' amounts were; nullopt when a
    // row gives none.
    const auto added_up = [&](const std::string& sql) -> std::optional<IrpfStatistics> {
      SQLite::Statement amounts(db, sql);
      bind_range(amounts, range);
      double total = 0.0;
      std::int64_t count = 0;
      while (amounts.executeStep()) {
        if (amounts.getColumn(0).isNull()) return std::nullopt;
        // Invoices without withholding and rectifying ones with a negative base add nothing.
        if (const double amount = amounts.getColumn(0).getDouble(); amount > 0) {
          total += amount;
          ++count;
        }
      }
      return IrpfStatistics{round2(total), count};
    };
    if (auto copies = added_up(storage_detail::period_irpf_amounts_sql())) return *copies;
    // A copy is missing: those not yet written by an upgrade are worked out as they will be
    // (and the upgrade writes this period's next); a row whose document alone can say (or
    // refuse) sends the period to its documents.
    db_.fill_days_first(range.first, range.second);
    if (auto worked_out = added_up(storage_detail::period_irpf_worked_out_sql())) return *worked_out;
    return irpf_from_documents(db, range);
  });
} catch (const SQLite::Exception& e) {
  throw StoreError(e);
}

std::vector<StoredInvoiceRow> StatisticsStore::get_invoices_for_quarter(int year, int quarter,
                                                                        const std::string& issuer_nif) const try {
  const auto months = quarter_months(quarter);
  return logged("Error getting invoices for quarter: ", [&] {
    std::string sql = period_select() + " WHERE " + kYearIs + " AND " + kMonthNumber + " IN (?, ?, ?) AND " + kNotSeed;
    if (!issuer_nif.empty()) sql += kOfIssuer;
    sql += kPeriodOrder;
    auto db = db_.connect();
    SQLite::Statement q(db, sql);
    q.bind(1, std::to_string(year));
    for (int k = 0; k < 3; ++k) q.bind(2 + k, months[k]);
    if (!issuer_nif.empty()) q.bind(5, issuer_nif);
    return read_period_records(q);
  });
} catch (const SQLite::Exception& e) {
  throw StoreError(e);
}

std::vector<StoredInvoiceRow> StatisticsStore::get_invoices_for_date_range(const std::string& start_date,
                                                                           const std::string& end_date,
                                                                           const std::string& issuer_nif) const {
  std::vector<StoredInvoiceRow> out;
  auto cursor = read_invoices_in_date_range(start_date, end_date, issuer_nif);
  while (auto row = cursor.next()) out.push_back(std::move(*row));
  return out;
}

RowCursor<StoredInvoiceRow> StatisticsStore::read_invoices_in_date_range(const std::string& start_date,
                                                                         const std::string& end_date,
                                                                         const std::string& issuer_nif) const try {
  constexpr const char* kFailure = "Error getting invoices for date range: ";
  return logged(kFailure, [&] {
    auto rows =
        std::make_unique<PeriodRows>(db_, period_select() + date_range_where(issuer_nif) + kPeriodOrder, kFailure);
    bind_date_range(rows->statement(), start_date, end_date, issuer_nif);
    return RowCursor<StoredInvoiceRow>(std::move(rows));
  });
} catch (const SQLite::Exception& e) {
  throw StoreError(e);
}

std::int64_t StatisticsStore::count_invoices_in_date_range(const std::string& start_date, const std::string& end_date,
                                                           const std::string& issuer_nif) const try {
  return logged("Error counting invoices for date range: ", [&] {
    auto db = db_.connect();
    SQLite::Statement q(db, "SELECT COUNT(*) FROM invoices" + date_range_where(issuer_nif));
    bind_date_range(q, start_date, end_date, issuer_nif);
    q.executeStep();
    return q.getColumn(0).getInt64();
  });
} catch (const SQLite::Exception& e) {
  throw StoreError(e);
}

BillingStats StatisticsStore::get_billing_stats(std::optional<int> year, std::optional<int> month) const try {
  BillingStats out;
  out.period_year = year_or_now(year);
  out.period_month = month ? *month : int(unsigned(local_today().month()));
  const int y = out.period_year;
  const int m = out.period_month;
  // A month outside 1 to 12 counts on from January: month 0 lands in quarter 0.
  out.quarter = quarter_counting_on(m);
  const int first_month = first_month_of_quarter(out.quarter);
  auto db = db_.connect();
  auto figures = [&](bool by_month) {
    SQLite::Statement q(db, invoice_sql("SELECT COUNT(*), COALESCE(SUM({subtotal}), 0), COALESCE(SUM({total_vat}), 0), "
                                        "COALESCE(SUM({total_amount}), 0) FROM invoices WHERE ") +
                                kInPeriod + invoice_sql(" AND {invoice_type} LIKE 'F%'"));
    bind_range(q, by_month ? month_range(y, m, m) : month_range(y, 1, 12));
    BillingFigures f;
    if (q.executeStep()) {
      f.invoice_count = q.getColumn(0).getInt64();
      f.subtotal = sum_of(q.getColumn(1));
      f.vat = sum_of(q.getColumn(2));
      f.total = sum_of(q.getColumn(3));
    }
    return f;
  };
  out.month = figures(true);
  out.year = figures(false);

  SQLite::Statement vat(db, invoice_sql("SELECT COALESCE(SUM(CASE WHEN {invoice_type} LIKE 'F%' THEN {total_vat} "
                                        "WHEN {invoice_type} LIKE 'R%' THEN -{total_vat} ELSE 0 END), 0) "
                                        "FROM invoices WHERE ") +
                                kInPeriod);
  bind_range(vat, month_range(y, first_month, first_month + 2));
  if (vat.executeStep()) out.vat_payable = sum_of(vat.getColumn(0));

  out.pending_aeat =
      db.execAndGet(
            invoice_sql("SELECT COUNT(*) FROM invoices WHERE {aeat_status} = 'pending' OR {aeat_status} IS NULL"))
          .getInt64();
  return out;
} catch (const SQLite::Exception& e) {
  throw StoreError(e);
}

}  // namespace nubelia
