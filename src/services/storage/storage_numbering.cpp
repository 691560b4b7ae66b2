// Series numbering and the catalogue of declared series.
//
// A series is a free label. Each issuer numbers it on its own, its test (preproduction)
// records apart from its real ones, as AEAT keeps the two apart; a proposed number is
// derived from the stored rows and the numbers noted as used, and is not reserved.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>

#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>

#include "models/value_readers.h"
#include "services/storage/chain_rows.h"
#include "services/storage/invoice_table.h"
#include "services/storage/numbering_store.h"
#include "services/storage/store_error.h"
#include "utils/logging.h"
#include "utils/timezone.h"

namespace nubelia {
namespace {

using storage_detail::column_text;
using storage_detail::invoice_sql;
using storage_detail::kInvoicesTable;
using storage_detail::kSeriesRecordColumns;
using storage_detail::NumberingScope;
using storage_detail::pad_number;
using storage_detail::select_sql;
using storage_detail::SeriesHighest;

// Strips blanks at both ends and keeps inner ones: " A 1 " gives "A 1". Empty or all-blank text
// gives an empty string, which series_or_default, read_whole_number and register_invoice_series
// each test for.
std::string trim_blanks(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n\f\v");
  return text.substr(first, last - first + 1);
}

// The whole text as a decimal integer, blanks around and a sign allowed.
std::optional<long long> read_whole_number(const std::string& text) {
  const std::string t = trim_blanks(text);
  if (t.empty()) return std::nullopt;
  std::size_t i = (t[0] == '+' || t[0] == '-') ? 1 : 0;
  if (i == t.size()) return std::nullopt;
  // The digits are checked first because strtoll stops quietly at the first character it can't
  // read: "12A" would come back as 12 instead of being refused.
  for (std::size_t j = i; j < t.size(); ++j) {
    if (!std::isdigit(static_cast<unsigned char>(t[j]))) return std::nullopt;
  }
  // strtoll sets errno on overflow but never clears it, so a stale ERANGE from an earlier call
  // would make a good number look out of range.
  errno = 0;
  // Base 10 is given outright so that leading zeros don't matter: "000041" reads as 41, not as
  // octal.
  const long long value = std::strtoll(t.c_str(), nullptr, 10);
  if (errno == ERANGE) return std::nullopt;
  return value;
}

}  // namespace

namespace storage_detail {

namespace {

// A blank series falls back to type and year: type "F1" and year 2025 give "F1-2025". A series
// that is given is trimmed, and the year and type then play no part.
std::string series_or_default(int year, const std::string& invoice_type, const std::string& series) {
  std::string chosen = trim_blanks(series);
  if (chosen.empty()) chosen = invoice_type + "-" + std::to_string(year);
  return chosen;
}

// The number after the highest stored one, whose whole text decides: a number that is not
// a whole integer restarts the numbering at 1.
long long number_after(const std::optional<std::string>& highest) {
  // No stored row and an unreadable number both give 1, so the callers pass the result through
  // after_noted_numbers, which can still raise it.
  if (!highest) return 1;
  if (auto n = read_whole_number(*highest)) return *n + 1;
  return 1;
}

// Binds the series, then the scope's issuer and kind when there is one.
void bind_series_scope(SQLite::Statement& q, const std::string& series, const NumberingScope* scope) {
  // The positions are fixed, so each statement bound here must place its series first, then the
  // issuer, then the kind. Without a scope the statement must have the series placeholder alone,
  // as binding an index it lacks throws.
  q.bind(1, series);
  if (!scope) return;
  q.bind(2, scope->issuer_nif);
  q.bind(3, scope->test_records ? 1 : 0);
}

// Whether the file keeps the numbers of its verified chain ends (a file the start-up
// sequence of this version has run on; a split's check also reads files it has not).
bool keeps_tail_numbers(SQLite::Database& db) {
  SQLite::Statement q(db, "SELECT 1 FROM pragma_table_info('verified_chain_tails') WHERE name = 'invoice_number'");
  return q.executeStep();
}

// Never below the number of the record a verified chain end names: should that record be
// removed from outside, its number still never names another invoice.
long long after_kept_tails(SQLite::Database& db, const std::string& series, const NumberingScope* scope,
                           long long next) {
  // A file without the column has no tail numbers to compare, so the proposal stands as it came.
  if (!keeps_tail_numbers(db)) return next;
  std::string sql = "SELECT invoice_number FROM verified_chain_tails WHERE invoice_series = ?";
  if (scope) sql += " AND issuer_nif = ? AND test_records = ?";
  SQLite::Statement q(db, sql);
  bind_series_scope(q, series, scope);
  while (q.executeStep()) {
    if (q.getColumn(0).isNull()) continue;
    // The numbers are stored as text, so each is parsed here and one that isn't a whole integer is
    // passed over. With next at 5 and tails "000009" and "A7", the result is 10.
    if (const auto value = read_whole_number(q.getColumn(0).getString())) next = std::max(next, *value + 1);
  }
  return next;
}

// Never below a number that the table no longer holds: a split leaves records in an
// archive, and a deleted record's number stays used.
long long after_noted_numbers(SQLite::Database& db, const std::string& series, const NumberingScope* scope,
                              long long next) {
  // Rows with a null number_text hold ranges of plain numbers, of which the upper end counts. The
  // others hold a number as text, which can't be compared by size; number_noted looks those up.
  std::string sql =
      "SELECT MAX(last_number) FROM archived_invoice_numbers WHERE invoice_series = ? AND number_text IS NULL";
  // Rows noted without an issuer count for every issuer, just as series_highest also looks at
  // invoices that have none.
  if (scope) sql += " AND issuer_nif IN (?, '') AND test_records = ?";
  SQLite::Statement q(db, sql);
  bind_series_scope(q, series, scope);
  // MAX without GROUP BY gives one row even when nothing matches, with NULL in it, so the null
  // test is what detects an empty result. With next at 13 and a highest noted number of 20, next
  // becomes 21.
  if (q.executeStep() && !q.getColumn(0).isNull()) {
    next = std::max(next, static_cast<long long>(q.getColumn(0).getInt64()) + 1);
  }
  return after_kept_tails(db, series, scope, next);
}

}  // namespace

// The form without a scope counts the records of all issuers and both kinds together: the null
// scope leaves those conditions out of the noted and tail reads too.
NextInvoiceNumber next_invoice_number(SQLite::Database& db, int year, const std::string& invoice_type,
                                      const std::string& series) {
  const std::string chosen = series_or_default(year, invoice_type, series);
  SQLite::Statement q(db, storage_detail::kSeriesHighestNumberQuery);
  q.bind(1, chosen);
  std::optional<std::string> highest;
  // The row with the highest numeric value decides alone.
  if (q.executeStep()) highest = column_text(q.getColumn(0));
  return {chosen, pad_number(after_noted_numbers(db, chosen, nullptr, number_after(highest)))};
}

// Finds the highest row of a series for one issuer and kind, counting rows that name no issuer as
// well. It runs one query per form of the NIF and keeps the best; nullopt means no query found a
// row.
std::optional<SeriesHighest> series_highest(SQLite::Database& db, const std::string& series,
                                            const NumberingScope& scope) {
  std::optional<SeriesHighest> best;
  auto take = [&](SQLite::Statement& q) {
    if (!q.executeStep()) return;
    SeriesHighest row{column_text(q.getColumn(0)), q.getColumn(1).getInt64(), column_text(q.getColumn(2)),
                      column_text(q.getColumn(3))};
    // The strict comparison lets the earlier query win a tie, so the order of the list below
    // matters: the issuer's own row is preferred to one with an empty NIF, and that to one with a
    // null NIF.
    if (!best || row.value > best->value) best = std::move(row);
  };
  // An empty text and NULL are separate forms of "no issuer" and need separate reads, because an
  // SQL equality never matches NULL.
  std::vector<std::optional<std::string>> nifs = {std::string(), std::nullopt};
  if (!scope.issuer_nif.empty()) nifs.insert(nifs.begin(), scope.issuer_nif);
  // One seek per form of the NIF: the issuer's own, and none.
  for (const std::optional<std::string>& nif : nifs) {
    SQLite::Statement q(db, nif ? storage_detail::kIssuerSeriesHighestQuery.c_str()
                                : storage_detail::kUnownedSeriesHighestQuery.c_str());
    // The query for null NIFs has no issuer placeholder, so its series and kind move up one place:
    // 1 and 2 instead of 2 and 3.
    int index = 1;
    if (nif) q.bind(index++, *nif);
    q.bind(index++, series);
    q.bind(index, scope.test_records ? 1 : 0);
    take(q);
  }
  return best;
}

NextInvoiceNumber next_invoice_number(SQLite::Database& db, int year, const std::string& invoice_type,
                                      const std::string& series, const NumberingScope& scope) {
  const std::string chosen = series_or_default(year, invoice_type, series);
  const std::optional<SeriesHighest> highest = series_highest(db, chosen, scope);
  // The highest row is picked by its numeric value, but the next number comes from its whole text.
  // If the row valued 12 has the text "12A", counting starts again at 1, before the noted numbers
  // and tails are applied.
  const long long next = number_after(highest ? std::optional(highest->number) : std::nullopt);
  return {chosen, pad_number(after_noted_numbers(db, chosen, &scope, next))};
}

namespace {

// The day of a stored issue date: ISO (YYYY-MM-DD, a time may follow) as issued records
// hold it, or DD-MM-YYYY as an imported hash seed holds it; nullopt for anything else.
std::optional<date::year_month_day> stored_day(const std::string& text) {
  // Reads a fixed run of digits and refuses signs, blanks and runs past the end, so "2025- 3-09"
  // gives no month and the whole date is rejected.
  auto digits = [&](std::size_t from, std::size_t count) -> std::optional<int> {
    if (from + count > text.size()) return std::nullopt;
    int value = 0;
    for (std::size_t i = from; i < from + count; ++i) {
      if (!std::isdigit(static_cast<unsigned char>(text[i]))) return std::nullopt;
      value = value * 10 + (text[i] - '0');
    }
    return value;
  };
  std::optional<int> y, m, d;
  // The length is tested first so that the separator positions exist. "2025-03-09T10:00" and
  // "09-03-2025" both give 9 March 2025; any other layout leaves the three parts empty.
  if (text.size() >= 10 && text[4] == '-' && text[7] == '-') {
    y = digits(0, 4), m = digits(5, 2), d = digits(8, 2);
  } else if (text.size() == 10 && text[2] == '-' && text[5] == '-') {
    d = digits(0, 2), m = digits(3, 2), y = digits(6, 4);
  }
  if (!y || !m || !d) return std::nullopt;
  const date::year_month_day day{date::year{*y}, date::month{static_cast<unsigned>(*m)},
                                 date::day{static_cast<unsigned>(*d)}};
  // Digits in the right places may still name no real day, such as 2025-02-30; converting that to
  // sys_days later would not give a meaningful date.
  if (!day.ok()) return std::nullopt;
  return day;
}

std::string day_text(const date::year_month_day& day) { return date::format("%d-%m-%Y", day); }

}  // namespace

// Returns the text of an objection, or nullopt when there is none. The previous invoice is the one
// with the highest number, not the latest date. The series is used as given, with no default for a
// blank one, so the caller passes the final label.
std::optional<std::string> date_before_previous(SQLite::Database& db, const std::string& series,
                                                const NumberingScope& scope, const date::year_month_day& day) {
  const std::optional<SeriesHighest> previous = series_highest(db, series, scope);
  if (!previous) return std::nullopt;
  const std::optional<date::year_month_day> previous_day = stored_day(previous->issue_date);
  // An equal day is accepted: after an invoice of 10-03-2025, the 10th passes and the 9th is
  // refused. A stored date that can't be read gives nothing to compare with, so it raises no
  // objection.
  if (!previous_day || date::sys_days{day} >= date::sys_days{*previous_day}) return std::nullopt;
  const std::string named = previous->full_invoice_number.empty() ? previous->number : previous->full_invoice_number;
  return "FechaExpedicionFactura " + day_text(day) + " is before " + day_text(*previous_day) + ", the date of " +
         named + ", issued before it in the series " + series +
         ": a series is numbered in date order, so the invoice needs that date or a later one";
}

// Gives the value only when the text is exactly what pad_number writes for it. That decides
// whether number_noted searches the ranges or the texts, so a number padded differently is looked
// up as text and never matches a range.
std::optional<long long> six_digit_number(const std::string& number) {
  // Any 18 digits fit in a long long, so the stoll below can't throw for range; the digit check
  // rules out its other failure.
  if (number.empty() || number.size() > 18) return std::nullopt;
  for (char c : number) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
  }
  const long long value = std::stoll(number);
  if (pad_number(value) != number) return std::nullopt;
  return value;
}

// Tells whether a number is taken for this issuer, series and kind, looking in the invoices, then
// the noted numbers, then the chain ends, and stopping at the first hit. The noted and chain-end
// reads match the issuer exactly, so rows with an empty issuer don't count for a named one.
bool issuer_holds_number(SQLite::Database& db, const NumberingScope& scope, const std::string& series,
                         const std::string& number) {
  // Both reads take the issuer, series, number and kind of record, in that order.
  const auto holds = [&](const auto& sql) {
    SQLite::Statement q(db, sql);
    q.bind(1, scope.issuer_nif);
    q.bind(2, series);
    q.bind(3, number);
    q.bind(4, scope.test_records ? 1 : 0);
    return q.executeStep();
  };
  if (holds(storage_detail::kIssuerHoldsNumberQuery)) return true;
  if (number_noted(db, scope, series, number)) return true;
  // The record a verified chain end names, also once it is gone.
  if (!keeps_tail_numbers(db)) return false;
  return holds(
      "SELECT 1 FROM verified_chain_tails WHERE issuer_nif = ? AND invoice_series = ? AND "
      "invoice_number = ? AND test_records = ? LIMIT 1");
}

bool number_noted(SQLite::Database& db, const NumberingScope& scope, const std::string& series,
                  const std::string& number) {
  // The numbers the table no longer holds: archived by a split, or of deleted records.
  const std::optional<long long> value = six_digit_number(number);
  // Both statements keep the same four positions: the plain marks take 1 and 2, and the numbered
  // ones name 3 and 4, so only the type bound at 3 differs. "000015" is held by a range from 10 to
  // 20.
  SQLite::Statement noted(
      db, value ? "SELECT 1 FROM archived_invoice_numbers WHERE invoice_series = ? AND issuer_nif = ? "
                  "AND test_records = ?4 AND number_text IS NULL AND first_number <= ?3 AND last_number >= ?3 LIMIT 1"
                : "SELECT 1 FROM archived_invoice_numbers WHERE invoice_series = ? AND issuer_nif = ? "
                  "AND test_records = ?4 AND number_text = ?3 LIMIT 1");
  noted.bind(1, series);
  noted.bind(2, scope.issuer_nif);
  if (value)
    noted.bind(3, static_cast<int64_t>(*value));
  else
    noted.bind(3, number);
  // Position 4 is bound after 3 although it appears earlier in the SQL; the explicit numbers make
  // the order of appearance irrelevant.
  noted.bind(4, scope.test_records ? 1 : 0);
  return noted.executeStep();
}

}  // namespace storage_detail

// The handler wraps the whole body, so a SQLite failure while getting the connection, preparing or
// reading leaves as a StoreError; other exceptions pass unchanged.
NextInvoiceNumber NumberingStore::get_next_invoice_number(std::optional<int> year, const std::string& invoice_type,
                                                          const std::string& series) const try {
  // Invoices are Spanish records: the current year is Madrid's.
  const int y = year ? *year : madrid_year();
  auto db = db_.pooled();
  return storage_detail::next_invoice_number(db, y, invoice_type, series);
} catch (const SQLite::Exception& e) {
  throw StoreError(e);
}

NextInvoiceNumber NumberingStore::get_next_invoice_number(std::optional<int> year, const std::string& invoice_type,
                                                          const std::string& series, const std::string& issuer_nif,
                                                          bool test_records) const try {
  const int y = year ? *year : madrid_year();
  auto db = db_.pooled();
  // Without an issuer there is no one's numbering to follow: every record counts.
  if (issuer_nif.empty()) return storage_detail::next_invoice_number(db, y, invoice_type, series);
  return storage_detail::next_invoice_number(db, y, invoice_type, series, {issuer_nif, test_records});
} catch (const SQLite::Exception& e) {
  throw StoreError(e);
}

// Counts from the invoices table alone, for all issuers and kinds together. The SQL cast reads
// leading digits, so "12A" counts as 12 here and gives 13, where number_after would give 1.
std::string NumberingStore::get_next_number_for_series(const std::string& series) const try {
  auto db = db_.pooled();
  SQLite::Statement q(
      db, invoice_sql("SELECT MAX(CAST({invoice_number} AS INTEGER)) FROM invoices WHERE {invoice_series} = ?"));
  q.bind(1, series);
  long long next = 1;
  // An unused series, or one whose numbers are all null, makes MAX return NULL, and the first
  // number stays 1.
  if (q.executeStep() && !q.getColumn(0).isNull()) {
    const long long max = q.getColumn(0).getInt64();
    if (max != 0) next = max + 1;
  }
  return pad_number(next);
} catch (const SQLite::Exception& e) {
  throw StoreError(e);
}

ChainTail NumberingStore::get_last_hash_for_series(const std::string& series) const try {
  auto db = db_.connect();
  // The order is numeric, since as text "9" would sort above "10". Rows with equal numbers are
  // settled by the larger id.
  SQLite::Statement q(db,
                      select_sql(kInvoicesTable, kSeriesRecordColumns) +
                          invoice_sql(" WHERE {invoice_series} = ? ORDER BY CAST({invoice_number} AS INTEGER) DESC, "
                                      "{id} DESC LIMIT 1"));
  q.bind(1, series);
  if (!q.executeStep()) return {};
  // The two columns go through a JSON object because stored_text looks its value up by field name.
  Json row = Json::object();
  row["full_invoice_number"] = storage_detail::column_value(q.getColumn(1));
  row["issue_date"] = storage_detail::column_value(q.getColumn(2));
  std::string number = model_values::stored_text(row, "full_invoice_number");
  std::string issued = model_values::stored_text(row, "issue_date");
  return {column_text(q.getColumn(0)), true, std::move(number), std::move(issued)};
} catch (const SQLite::Exception& e) {
  throw StoreError(e);
}

// Lists the series found in invoices together with the declared ones. UNION drops duplicates, so a
// series both used and declared appears once, and the final ORDER BY sorts the joined list as
// text, descending: "F1-2025" comes before "F1-2024".
std::vector<std::string> NumberingStore::get_invoice_series(const std::string& issuer_nif) const try {
  auto db = db_.connect();
  std::vector<std::string> out;
  if (!issuer_nif.empty()) {
    // A catalogue entry with an empty issuer is offered to every issuer, while invoices must carry
    // this one's NIF.
    SQLite::Statement q(
        db, invoice_sql("SELECT DISTINCT {invoice_series} FROM invoices "
                        "WHERE {invoice_series} IS NOT NULL AND {invoice_series} != '' AND {issuer_nif} = ? ") +
                "UNION SELECT DISTINCT series FROM invoice_series_catalog "
                "WHERE series IS NOT NULL AND series != '' AND (issuer_nif = ? OR issuer_nif = '') "
                "ORDER BY 1 DESC");
    q.bind(1, issuer_nif);
    // Each plain mark is a parameter of its own, so the same NIF is bound once per half of the
    // union.
    q.bind(2, issuer_nif);
    while (q.executeStep()) out.push_back(column_text(q.getColumn(0)));
  } else {
    SQLite::Statement q(db, invoice_sql("SELECT DISTINCT {invoice_series} FROM invoices "
                                        "WHERE {invoice_series} IS NOT NULL AND {invoice_series} != '' ") +
                                "UNION SELECT DISTINCT series FROM invoice_series_catalog "
                                "WHERE series IS NOT NULL AND series != '' ORDER BY 1 DESC");
    while (q.executeStep()) out.push_back(column_text(q.getColumn(0)));
  }
  return out;
} catch (const SQLite::Exception& e) {
  throw StoreError(e);
}

// Returns true also when the insert is ignored because the entry exists, so repeating a call does
// no harm. False means a blank series or a failure, which is logged here rather than thrown as a
// StoreError.
bool NumberingStore::register_invoice_series(const std::string& series, const std::string& issuer_nif) const {
  const std::string s = trim_blanks(series);
  if (s.empty()) return false;
  // A blank NIF is stored as the empty text, the form get_invoice_series reads as shared by all
  // issuers.
  const std::string nif = trim_blanks(issuer_nif);
  try {
    auto db = db_.connect();
    SQLite::Statement q(db, "INSERT OR IGNORE INTO invoice_series_catalog (series, issuer_nif) VALUES (?, ?)");
    q.bind(1, s);
    q.bind(2, nif);
    q.exec();
    return true;
  } catch (const std::runtime_error& e) {  // SQLite's failure, or the file would not open
    get_logger("services.storage_service")->warn("Registering series {} failed: {}", s, e.what());
    return false;
  }
}

// Works in two passes: one grouped query finds each series' highest number and count, across
// issuers and kinds, then one prepared statement fetches the hash, number and date of a record
// holding that number.
std::vector<SeriesSummary> NumberingStore::get_existing_series() const try {
  auto db = db_.connect();
  std::vector<SeriesSummary> out;
  struct Group {
    std::string series;
    std::optional<long long> last_num;
    long long count;
  };
  std::vector<Group> groups;
  {
    SQLite::Statement q(db, invoice_sql("SELECT {invoice_series}, MAX(CAST({invoice_number} AS INTEGER)) as last_num, "
                                        "COUNT(*) as invoice_count FROM invoices "
                                        "WHERE {invoice_series} IS NOT NULL AND {invoice_series} != '' "
                                        "GROUP BY {invoice_series} ORDER BY {invoice_series} DESC"));
    while (q.executeStep()) {
      Group g{column_text(q.getColumn(0)), std::nullopt, q.getColumn(2).getInt64()};
      // MAX is NULL when no row of the series has a number; keeping that apart from 0 decides what
      // is bound in the second pass.
      if (!q.getColumn(1).isNull()) g.last_num = q.getColumn(1).getInt64();
      groups.push_back(std::move(g));
    }
  }
  SQLite::Statement row(
      db, select_sql(kInvoicesTable, kSeriesRecordColumns) +
              invoice_sql(" WHERE {invoice_series} = ? AND CAST({invoice_number} AS INTEGER) = ? LIMIT 1"));
  for (const Group& g : groups) {
    SeriesSummary s;
    s.series = g.series;
    s.last_number = (g.last_num && *g.last_num != 0) ? pad_number(*g.last_num) : "000000";
    s.invoice_count = g.count;
    // The statement is reused for each series, and SQLite refuses new bindings on one that has
    // been stepped until it is reset.
    row.reset();
    row.clearBindings();
    row.bind(1, g.series);
    // Without a highest number NULL is bound, which equals nothing in SQL, so no row is found and
    // the last hash, invoice and date keep their defaults.
    if (g.last_num)
      row.bind(2, static_cast<int64_t>(*g.last_num));
    else
      row.bind(2);
    if (row.executeStep()) {
      s.last_hash = column_text(row.getColumn(0));
      s.last_invoice = column_text(row.getColumn(1));
      s.last_date = column_text(row.getColumn(2));
    }
    out.push_back(std::move(s));
  }
  return out;
} catch (const SQLite::Exception& e) {
  throw StoreError(e);
}

}  // namespace nubelia
