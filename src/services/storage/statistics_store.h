#pragma once
// Invoice statistics and period queries (read only).
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "services/storage/database.h"
#include "services/storage/invoice_rows.h"
#include "services/storage/storage_records.h"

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
  // The same rows handed to `visit` one by one as they are read and decoded, so that a
  // long period is never held whole. An exception from `visit` ends the read.
  void for_each_invoice_in_date_range(const std::string& start_date, const std::string& end_date,
                                      const std::string& issuer_nif,
                                      const std::function<void(StoredInvoiceRow&&)>& visit) const;
  // How many rows get_invoices_for_date_range would give, data left unread (a row whose
  // data is not JSON counts here though the listing leaves it out).
  std::int64_t count_invoices_in_date_range(const std::string& start_date, const std::string& end_date,
                                            const std::string& issuer_nif = {}) const;
  // Keys month, year, quarter, pending_aeat, period (amounts as the database sums them).
  Json get_billing_stats(std::optional<int> year = std::nullopt, std::optional<int> month = std::nullopt) const;

 private:
  Database db_;
};

namespace storage_detail {

// A run of calendar months as a range of the day of issue (its first day, then the first
// day after it: two values), the expression idx_invoice_issue_day holds, so the figures
// read the period's rows, not the store's. Only a day written YYYY-MM-DD with a month 01
// to 12 and a day 01 to 31 counts, as SQLite's calendar reading of it did.
inline constexpr const char* kInPeriod =
    "substr(issue_date, 1, 10) >= ? AND substr(issue_date, 1, 10) < ? "
    "AND substr(issue_date, 1, 10) GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]' "
    "AND substr(issue_date, 6, 2) BETWEEN '01' AND '12' AND substr(issue_date, 9, 2) BETWEEN '01' AND '31'";
// The IRPF member of each stored invoice: the JSON kind of the record (null when it holds
// no JSON), the member's kind (null when absent) and its value.
inline constexpr const char* kPeriodIrpfSelect =
    "SELECT CASE WHEN json_valid(invoice_data) THEN json_type(invoice_data) END, "
    "CASE WHEN json_valid(invoice_data) THEN json_type(invoice_data, '$.irpf_amount') END, "
    "CASE WHEN json_valid(invoice_data) THEN json_extract(invoice_data, '$.irpf_amount') END FROM invoices";
// The period condition of the dashboard's figures, seeds left out.
inline std::string period_figures_where() {
  return std::string(" WHERE ") + kInPeriod + " AND invoice_type NOT LIKE 'SEED%'";
}

}  // namespace storage_detail
}  // namespace nubelia
