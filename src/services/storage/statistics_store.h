#pragma once
// Invoice statistics and period queries (read only).
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "services/storage/database.h"
#include "services/storage/invoice_rows.h"
#include "services/storage/row_cursor.h"
#include "services/storage/storage_records.h"

namespace SQLite {
class Database;
}  // namespace SQLite

namespace nubelia {

class StatisticsStore {
 public:
  explicit StatisticsStore(Database db) : db_(std::move(db)) {}

  // ---- invoice statistics and period queries (storage_statistics.cpp) ----------------
  //
  // Every issuer, environment and status; hash seeds never count. A period is matched on
  // the date part of issue_date, whatever time follows it. Database failures are logged
  // and reach the caller. Without a year (a month), the local clock's is taken.

  PeriodTotals get_statistics(std::optional<int> year = std::nullopt, std::optional<int> month = std::nullopt) const;
  PeriodTotals get_quarterly_statistics(std::optional<int> year = std::nullopt, int quarter = 1) const;
  IrpfStatistics get_irpf_statistics(std::optional<int> year = std::nullopt,
                                     std::optional<int> month = std::nullopt) const;
  // Period rows (kInvoicePeriodColumns of the invoice row, the AEAT state "pending" when
  // none is stored), ordered by issue date, then id; rows whose data is missing or not JSON
  // are left out. The reports and alerts read a period's figures and numbers as stored
  // (the document); the invoice is read only where a caller asks for it.
  std::vector<StoredInvoiceRow> get_invoices_for_quarter(int year, int quarter,
                                                         const std::string& issuer_nif = {}) const;
  // Both days included; the bounds are taken by their date part.
  std::vector<StoredInvoiceRow> get_invoices_for_date_range(const std::string& start_date, const std::string& end_date,
                                                            const std::string& issuer_nif = {}) const;
  // The same rows one by one as they are read and decoded, so that a long period is never
  // held whole. Dropping the cursor ends the read.
  RowCursor<StoredInvoiceRow> read_invoices_in_date_range(const std::string& start_date, const std::string& end_date,
                                                          const std::string& issuer_nif) const;
  // How many rows get_invoices_for_date_range would give, data left unread (a row whose
  // data is not JSON counts here though the listing leaves it out).
  std::int64_t count_invoices_in_date_range(const std::string& start_date, const std::string& end_date,
                                            const std::string& issuer_nif = {}) const;
  // The dashboard's billing figures, amounts as the database sums them.
  BillingStats get_billing_stats(std::optional<int> year = std::nullopt, std::optional<int> month = std::nullopt) const;

 private:
  Database db_;
};

namespace storage_detail {

// A run of calendar months as a range of the day of issue (its first day, then the first
// day after it: two values), the expression idx_invoice_issue_day holds, so the figures
// read the period's rows, not the store's. Only a day written YYYY-MM-DD with a month 01
// to 12 and a day 01 to 31 counts, as SQLite's calendar reading of it did.
inline constexpr auto kInPeriod = invoice_sql(
    "substr({issue_date}, 1, 10) >= ? AND substr({issue_date}, 1, 10) < ? "
    "AND substr({issue_date}, 1, 10) GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]' "
    "AND substr({issue_date}, 6, 2) BETWEEN '01' AND '12' AND substr({issue_date}, 9, 2) BETWEEN '01' AND '31'");
// The IRPF member of each stored invoice: the JSON kind of the record (null when it holds
// no JSON), the member's kind (null when absent), its value, and the whole record where
// the member is no number (the store's reader then decides, StoredAsWritten::recorded_irpf).
inline constexpr auto kPeriodIrpfSelect = invoice_sql(
    "SELECT CASE WHEN json_valid({invoice_data}) THEN json_type({invoice_data}) END, "
    "CASE WHEN json_valid({invoice_data}) THEN json_type({invoice_data}, '$.irpf_amount') END, "
    "CASE WHEN json_valid({invoice_data}) THEN json_extract({invoice_data}, '$.irpf_amount') END, "
    "CASE WHEN json_valid({invoice_data}) AND COALESCE(json_type({invoice_data}, '$.irpf_amount'), '') "
    "NOT IN ('integer', 'real') THEN {invoice_data} END FROM invoices");
// What a stored invoice adds to the IRPF figures, worked out by SQLite from its JSON as the
// store's reader reads it (StoredAsWritten::recorded_irpf): 0 for a row without data or
// whose data is not JSON (left out); the member's number when it is one; 0 for a record
// without the member whose rate makes no withholding (absent, null, a number not above 0,
// or a kind that does not read); NULL when only the stored document can say (a member that
// is text or of another kind, a missing member beside a rate its lines may withhold at,
// data that is JSON but no record).
inline constexpr auto kIrpfWithheld = invoice_sql(
    "(CASE WHEN COALESCE(json_valid({invoice_data}), 0) = 0 THEN 0 "
    "WHEN json_type({invoice_data}) <> 'object' THEN NULL "
    "WHEN json_type({invoice_data}, '$.irpf_amount') IN ('integer', 'real') "
    "THEN json_extract({invoice_data}, '$.irpf_amount') "
    "WHEN json_type({invoice_data}, '$.irpf_amount') IS NOT NULL THEN NULL "
    "WHEN COALESCE(json_type({invoice_data}, '$.irpf_rate'), 'null') IN ('null', 'true', 'false', 'object', 'array') "
    "THEN 0 "
    "WHEN json_type({invoice_data}, '$.irpf_rate') IN ('integer', 'real') "
    "AND json_extract({invoice_data}, '$.irpf_rate') <= 0 THEN 0 END)");
// Writes irpf_withheld, the stored copy of that figure, from each row's stored invoice (a
// WHERE may follow). A row whose copy is NULL, never written or only its document can say,
// sends the figures of its period to the documents.
inline std::string irpf_withheld_fill_sql() {
  return invoice_sql("UPDATE invoices SET {irpf_withheld} = ") + kIrpfWithheld;
}
// Writes the copy of one row from its stored invoice, on the writer's connection (inside its
// transaction): a rewrite of an invoice's data calls it after writing (a new record's
// insert writes the copy itself, from the figures it stores).
void fill_irpf_withheld(SQLite::Database& db, std::int64_t invoice_id);
// The period condition of the dashboard's figures, seeds left out.
inline std::string period_figures_where() {
  return " WHERE " + kInPeriod + invoice_sql(" AND {invoice_type} NOT LIKE 'SEED%'");
}
// The copies of a period's rows that may add to the IRPF figures (NULL: the document
// decides), in the order they are added up, read off idx_invoice_irpf_day.
inline std::string period_irpf_amounts_sql() {
  return invoice_sql("SELECT {irpf_withheld} FROM invoices") + period_figures_where() +
         invoice_sql(" AND {irpf_withheld} IS NOT 0 ORDER BY substr({issue_date}, 1, 10), {id}");
}
// The same where a row's copy is missing worked out from its stored invoice as the copy is
// (kIrpfWithheld): a store whose copies an upgrade is still writing adds up its periods
// without decoding their documents. NULL still means the document decides.
inline std::string period_irpf_worked_out_sql() {
  return invoice_sql("SELECT COALESCE({irpf_withheld}, ") + kIrpfWithheld + ") FROM invoices" + period_figures_where() +
         invoice_sql(" AND {irpf_withheld} IS NOT 0 ORDER BY substr({issue_date}, 1, 10), {id}");
}

}  // namespace storage_detail
}  // namespace nubelia
