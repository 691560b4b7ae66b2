#pragma once
// What the record stores hand out and take: stored records, the named results of the
// chain and the statistics, and the row helpers the stores share.
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <date/date.h>
#include <nlohmann/json.hpp>

#include "config/tax_rates.h"
#include "models/master_data.h"
#include "services/storage/invoice_rows.h"
#include "services/storage/record_transaction.h"
#include "utils/errors.h"
#include "utils/json.h"

namespace SQLite {
class Statement;
}

namespace nubelia {

class Invoice;
class PreparedStatements;
class RegistroEvento;
class RegistroResumenEventos;

// A record handed out by the store: the stored JSON object, decoded in its stored key
// order, with further entries set from the row's columns.

// One summary per invoice series (get_existing_series).
struct SeriesSummary {
  std::string series;
  std::string last_number;
  std::string last_hash;
  std::string last_invoice;
  std::string last_date;
  std::int64_t invoice_count = 0;
  Json to_dict() const;
};

// The tail an append links to: the fingerprint of the issuer's last record (empty for the
// first), whether that record holds stored data, and its full number and issue date as
// stored texts (the data's, or the row's columns where the data lacks them; empty without
// data).
struct ChainTail {
  std::string previous_hash;
  bool has_record = false;
  std::string full_invoice_number;
  std::string issue_date;
  bool operator==(const ChainTail&) const = default;
};

// The number the next invoice of a series gets: the series (the type's default for the
// year when none was named) and the zero-padded number.
struct NextInvoiceNumber {
  std::string series;
  std::string number;
  bool operator==(const NextInvoiceNumber&) const = default;
};

// The tail of an issuer's event chain: the last row's fingerprint and id ("" and none
// while the chain is empty).
struct EventChainTail {
  std::string hash_value;
  std::optional<std::int64_t> id;
  bool operator==(const EventChainTail&) const = default;
};

// What the issuing side makes of an invoice once its place in the chain is known.
struct ChainedRecordTexts {
  std::string hash_value;
  std::string xml_content;
  std::string docx_path;
  std::string pdf_path;
  std::string signed_xml;
};

// Figures of one period (get_statistics, get_quarterly_statistics); sums not rounded.
struct PeriodTotals {
  std::int64_t count = 0;
  double subtotal = 0.0;
  double vat = 0.0;
  double total = 0.0;
  Json to_dict() const;  // count, subtotal, vat, total
};

// IRPF withheld in a period and the number of invoices that withhold.
struct IrpfStatistics {
  double irpf_total = 0.0;  // rounded to two decimals
  std::int64_t irpf_invoice_count = 0;
  Json to_dict() const;
};

// A sum as SQLite adds it up: whole while every amount added is whole, else a real. The
// dashboard shows it as it comes (0, not 0.0, for a period without invoices).
using SqlSum = std::variant<std::int64_t, double>;

// The invoices of type F of one period of the dashboard: how many, and their sums.
struct BillingFigures {
  std::int64_t invoice_count = 0;
  SqlSum subtotal = 0.0;
  SqlSum vat = 0.0;
  SqlSum total = 0.0;
  Json to_dict() const;  // invoice_count, subtotal, vat, total
};

// The dashboard's billing figures (get_billing_stats): the month's and the year's invoices
// of type F, the quarter's VAT payable (type F adds, type R takes away), the records
// waiting for AEAT, and the year and month the figures are of.
struct BillingStats {
  BillingFigures month;
  BillingFigures year;
  int quarter = 0;
  SqlSum vat_payable = std::int64_t{0};
  std::int64_t pending_aeat = 0;
  int period_year = 0;
  int period_month = 0;
  // month, year, quarter {number, vat_payable}, pending_aeat, period {year, month}
  Json to_dict() const;
};

// The columns of one issuer row that save_issuer writes (commitment columns excluded).
using IssuerData = RosterIssuer;

// One product row as save_product writes it.
struct ProductData {
  std::string code;
  std::string name;
  std::optional<double> price;  // required: a missing price is refused by the table
  std::optional<double> vat_rate = kDefaultVatRate;
  std::string notes;
  std::int64_t stock_enabled = 0;
  std::int64_t stock_quantity = 0;
  std::int64_t low_stock_threshold = 0;
};

// A deletion refused because a later record of the chain links to the record: only the
// newest record of an issuer's chain can go without breaking the chain.
class NotChainTailError : public InvalidValueError {
 public:
  using InvalidValueError::InvalidValueError;
};

// A deletion refused because the record was sent to AEAT and no answer to it was read (the
// reply was lost, or a sending is under way): AEAT may hold it as it holds an accepted one.
class AwaitingAeatAnswerError : public InvalidValueError {
 public:
  using InvalidValueError::InvalidValueError;
};

// The AEAT status is one of `states`, alone or followed by ":" and a code.
bool status_is_one_of(const std::string& status, std::initializer_list<std::string_view> states);
// Accepted by AEAT: "Correcto" or "AceptadoConErrores", alone or followed by ":" and a code.
bool is_accepted_status(const std::string& status);
// Sent to AEAT (`posted`: a sending of it is noted) with no answer read since: neither
// accepted nor refused ("Rechazado", alone or followed by ":" and a code). AEAT may hold it.
bool awaits_aeat_answer(const std::string& status, bool posted);

namespace storage_detail {
// Row values as stored: integer, real, text (blobs as text) or null.
Json column_value(const SQLite::Column& column);
// Text of a column; empty for NULL.
std::string column_text(const SQLite::Column& column);
// Text of a column; absent for NULL.
std::optional<std::string> column_optional_text(const SQLite::Column& column);
// Decodes invoice_data; throws nlohmann's parse error on text that is not JSON.
Json decode_record(const std::string& text);
// The chain tail on an open connection (see get_last_invoice_hash).
// Row id of the newest record of an issuer's chain (of the whole table for an empty NIF);
// nullopt when the chain is empty.
std::optional<std::int64_t> chain_tail_id(SQLite::Database& db, const std::string& issuer_nif);
// With `test_chain`, the tail of that one of the issuer's two chains (see in_test_chain).
ChainTail read_chain_tail(SQLite::Database& db, const std::string& issuer_nif,
                          std::optional<bool> test_chain = std::nullopt);
// Whether the issuer's records (every record, for an empty NIF) link each to the one
// before in its chain, the first to none (IssuerChainLinks). With `from_id` above 0, only the records from that row id
// on, the first of which may link to a record before them.
bool chain_links_hold(SQLite::Database& db, const std::string& issuer_nif, std::int64_t from_id = 0);
// The tail of the issuer's event chain on an open connection (see get_last_event_hash).
EventChainTail read_event_tail(SQLite::Database& db, const std::string& issuer_nif);
// The guarded delete on a connection that holds the write lock: false when no record has
// the fingerprint, InvalidValueError for a record AEAT accepted, AwaitingAeatAnswerError
// for one sent to AEAT whose answer was never read.
bool delete_unless_accepted(SQLite::Database& db, const std::string& hash_value);
// The mode a record is stored in: anything but the three modes (an older "disabled") is
// local compliance.
std::string stored_mode(const std::string& text);
// Inserts the invoices row of `invoice` in `mode`, linked to `previous_hash`, with its
// texts, on a connection inside a write transaction; answers the new row id.
std::int64_t insert_invoice_record(SQLite::Database& db, const Invoice& invoice, const std::string& mode,
                                   const std::string& previous_hash, const ChainedRecordTexts& texts);
// The next number of a series on an open connection (see get_next_invoice_number), over
// every record of the series.
NextInvoiceNumber next_invoice_number(SQLite::Database& db, int year, const std::string& invoice_type,
                                      const std::string& series);
// Whose numbering a number belongs to: one issuer's, either its real records (local and
// production) or its test records (preproduction), which AEAT keeps apart. Records that
// name no issuer (hash seeds imported before an issuer was named) count for every issuer.
struct NumberingScope {
  std::string issuer_nif;
  bool test_records = false;
};
// The next number of the series within the scope.
NextInvoiceNumber next_invoice_number(SQLite::Database& db, int year, const std::string& invoice_type,
                                      const std::string& series, const NumberingScope& scope);
// The stored record of the series within the scope that holds its highest number: the
// invoice the series' next number follows.
struct SeriesHighest {
  std::string number;
  long long value = 0;
  std::string full_invoice_number;
  std::string issue_date;  // as stored
};
std::optional<SeriesHighest> series_highest(SQLite::Database& db, const std::string& series,
                                            const NumberingScope& scope);
// Why `day` (the new invoice's day of issue) may not be used: it is before the day of
// issue of the invoice before it in the series within the scope. None when it may.
std::optional<std::string> date_before_previous(SQLite::Database& db, const std::string& series,
                                                const NumberingScope& scope, const date::year_month_day& day);
// Whether the issuer already holds that number in that series (exact texts, as stored),
// among the records of the scope's kind.
bool issuer_holds_number(SQLite::Database& db, const NumberingScope& scope, const std::string& series,
                         const std::string& number);
// Whether that number is noted as used though the invoices table no longer holds it
// (archived by a split, of a deleted record, of a replaced store), for the scope's issuer.
bool number_noted(SQLite::Database& db, const NumberingScope& scope, const std::string& series,
                  const std::string& number);
// Notes the numbers of `records` (a table or subquery with the invoices' id, issuer_nif,
// invoice_series, invoice_number and environment) that the invoices table does not hold as
// used (archived_invoice_numbers), merged with the runs of `noted` (a table laid out as
// archived_invoice_numbers; empty for none); inside the caller's transaction. Defined with
// the database split, whose archives are its first source; a deletion is the other.
void note_archived_numbers(SQLite::Database& db, const std::string& records, const std::string& noted,
                           bool none_noted = false);
// The value of a number written in the numbering's own form (six digits at least, zero-
// padded, as pad_number writes it); nullopt for any other text.
std::optional<long long> six_digit_number(const std::string& number);
// Zero-padded to six digits, keeping a sign and every further digit.
std::string pad_number(long long value);
// Binds a JSON value as SQLite holds it: null, integer, real, text; true/false as 1/0;
// containers as their JSON text.
void bind_value(SQLite::Statement& q, int index, const Json& value);
// The record of a row selected as (id, invoice_data, hash_value, previous_hash,
// generation_timestamp, timezone_offset, full_invoice_number, issue_date); nullopt when the
// row holds no data.
std::optional<ChainedInvoiceRow> chain_record(SQLite::Statement& q);
// A stock figure as the product table keeps it: null, false and 0 give 0, true 1, a
// fraction is cut toward zero; InvalidValueError for anything that is not a number.
std::int64_t stock_value(const Json& value);
// The id of the one row that `select_id` ("SELECT id FROM t WHERE key = ?") finds for
// `key`: the row an upsert just wrote, whether it inserted or updated.
std::int64_t upserted_row_id(SQLite::Database& db, const char* select_id, const std::string& key);
// The same with the look-up kept prepared in `sql`.
std::int64_t upserted_row_id(PreparedStatements& sql, const char* select_id, const std::string& key);
// A map as the event tables keep it: JSON on one line, ", " and ": " between items,
// characters outside ASCII as themselves; null as "{}". Throws std::invalid_argument for
// a value JSON cannot hold.
std::string event_json_text(const Json& map);
// The database failure line of the operations that answer a neutral result.
void print_failure(const char* prefix, const std::exception& e);
}  // namespace storage_detail

}  // namespace nubelia
