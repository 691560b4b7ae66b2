#pragma once
// The figures of the tax reports, read afresh from the database on every call: the
// quarterly billing report of an issuer with its breakdowns, the books of issued and
// received invoices of a year, and profit and loss with the projection of the recurring
// templates. Database failures reach the caller: a report is never built from a read that
// failed, so a broken database never shows as a quarter of zero figures.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "services/documents/report_figures.h"
#include "services/storage/active_issuer.h"
#include "services/storage/recurring_invoice_store.h"
#include "services/storage/recurring_spending_store.h"
#include "services/storage/spending_store.h"
#include "services/storage/statistics_store.h"
#include "utils/json.h"
#include "utils/outcome.h"

namespace nubelia {

class IssuerStore;
class StorageService;

// The stores the reports read; they must outlive the service.
struct ReportStores {
  const StatisticsStore& statistics;
  const SpendingStore& spendings;
  const RecurringInvoiceStore& recurring_invoices;
  const RecurringSpendingStore& recurring_spendings;
  // The issuers a report may be for; without them a report names only the NIF asked for.
  const IssuerStore* issuers = nullptr;
};

// The quarter a report is asked for, as the page names it.
struct QuarterRequest {
  int year = 0;
  int quarter = 0;
  std::string issuer_nif;  // empty: the active issuer's, else the oldest stored issuer
};

// What a quarterly report is read for. A preview shows an empty quarter as zeros; a file
// of an empty quarter is refused. Only the printed document lists the invoices: the
// spreadsheets read them again, row by row (ReportsService::for_each_quarter_invoice).
enum class QuarterUse { preview, document, spreadsheet };

enum class ReportRefusal {
  no_data,  // the period holds no invoice
};

// A quarterly report of the issuer the service chose.
struct QuarterlyReport {
  QuarterRequest request;  // as asked
  // The issuer's stored record; {nif, name ""} for a NIF no issuer is stored under, and
  // empty when there is no issuer at all.
  Json issuer;
  std::string nif;  // the issuer's NIF, empty when there is none
  // The report's record (see get_quarterly_report_data); `invoices` only for a document.
  Json data;
};

// A stored amount of an expense: a number, or text with a decimal point; anything else
// (null, empty text, a decimal comma, a list) counts 0.
double stored_amount(const Json& value);

// The value rounded to `decimals` decimals from its exact binary value, ties to even.
double round_decimals(double value, int decimals);

// The quarter of a stored issue date ("2024-03-31T00:00:00" is 1): the month is the
// second "-"-separated part; a date without a readable month 1 to 12 belongs to quarter 1.
int quarter_of_issue_date(const Json& issue_date);
// The month 1 to 12 of a stored issue date by the same reading; 0 when it has none.
int month_of_issue_date(const Json& issue_date);

// An invoice's figures, client and issue date are read by the store's reader
// (StoredAsWritten: of a stored row, or of a listing the page sent), by the rules the report
// documents read them by (ReportAmounts forwards to the same reader).
class ReportsService {
 public:
  // `active_issuer` answers the active issuer's NIF ("" when none; when it throws, the
  // report takes the oldest stored issuer).
  explicit ReportsService(ReportStores stores, std::shared_ptr<ActiveIssuer> active_issuer = {})
      : stores_(stores), active_issuer_(std::move(active_issuer)) {}
  // The service over the stores of `storage`, keeping them alive as long as it lives.
  static std::shared_ptr<const ReportsService> share(std::shared_ptr<const StorageService> storage,
                                                     std::shared_ptr<ActiveIssuer> active_issuer = {});

  // The issuer a report is for: the one stored under `issuer_nif`, else (when it is empty)
  // the active issuer, else the oldest stored issuer. A NIF no issuer is stored under is
  // honoured as {nif, name ""}; with no issuer at all, an empty record. A failed issuer
  // read is logged and taken as no issuer stored.
  Json report_issuer(const std::string& issuer_nif) const;
  // The quarterly report of the issuer the request names (see report_issuer), read in one
  // pass; a file (`use` other than preview) of a quarter without invoices is refused.
  // Database failures and a quarter outside 1 to 4 throw.
  Outcome<QuarterlyReport, ReportRefusal> quarterly_report(const QuarterRequest& request, QuarterUse use) const;
  // Each invoice of the report's quarter to `visit`, in the list's order, as it is read;
  // answers the report's record without `invoices`.
  Json for_each_quarter_invoice(const QuarterlyReport& report, const std::function<void(Json&&)>& visit) const;

  // Keys issuer, period {year, quarter, start_date, end_date}, invoices, vat_breakdown,
  // irpf_summary, client_breakdown, ytd_accumulated {income, withholdings}, totals. An
  // empty issuer_nif takes every issuer; issuer_info only fills `issuer`.
  Json get_quarterly_report_data(int year, int quarter, const Json& issuer_info = nullptr,
                                 const std::string& issuer_nif = {}) const;
  // The same record without `invoices`, folded row by row as the year so far is read: each
  // invoice of the quarter goes to `visit` (when given) in the list's order as it is read,
  // so the year is never held whole.
  Json get_quarterly_report_figures(int year, int quarter, const Json& issuer_info, const std::string& issuer_nif,
                                    const std::function<void(Json&&)>& visit = {}) const;

  // Rows {vat_rate, tax_base, vat_amount}, highest rate first, summed line by line.
  static Json aggregate_vat_breakdown(const Json& invoices);
  // {total_base, total_withheld, invoice_count, total_invoices, pct_with_irpf}.
  static Json aggregate_irpf_summary(const Json& invoices);
  // Rows {nif, name, count, tax_base, vat_amount, irpf_amount, total}, highest total
  // first, ties in the order the clients first appear.
  static Json aggregate_client_breakdown(const Json& invoices);
  // {count, subtotal, total_vat, total_irpf, total_amount}.
  static Json compute_totals(const Json& invoices);
  // {income, withholdings} from 1 January to the quarter's last day.
  Json get_ytd_accumulated(int year, int quarter, const std::string& issuer_nif = {}) const;

  // {issuer, year, quarters {"1".."4": {invoices, totals}}, annual_totals, total_invoices}.
  Json get_register_data(int year, const Json& issuer_info = nullptr, const std::string& issuer_nif = {}) const;
  // The year's invoices of the register, one by one as they are read (issue date, then id),
  // each with its quarter 1 to 4; answers the `annual_totals` get_register_data gives.
  Json for_each_register_invoice(int year, const std::string& issuer_nif,
                                 const std::function<void(int quarter, Json&& invoice)>& visit) const;
  // How many rows the year's register reads (rows whose data is not JSON included).
  std::int64_t count_register_invoices(int year, const std::string& issuer_nif = {}) const;
  // {count, subtotal, total_vat, deductible_vat, total_irpf, total_amount}.
  static Json compute_spending_totals(const Json& spendings);
  // {recipient, year, quarters {"1".."4": {spendings, totals}}, annual_totals,
  // total_spendings}; every expense, whichever issuer is active.
  Json get_received_register_data(int year, const Json& recipient_info = nullptr) const;

  // First and last day of the year, or of the month when one (1 to 12) is given; a month
  // outside 1 to 12 throws InvalidValueError.
  static std::pair<std::string, std::string> period_bounds(int year, std::optional<int> month);
  // The base of one occurrence of a recurring invoice template.
  static double recurring_invoice_base(const Json& template_data);
  // {income_base, spending_base, income_count, spending_count}: the occurrences of the
  // active templates not generated yet that fall from first_day to last_day.
  Json project_recurring(const std::string& first_day, const std::string& last_day) const;
  // Keys year, month, income, spending, benefit_before_tax, net_vat, income_tax_rate,
  // income_tax_estimate, benefit_after_tax and, when asked for, projection.
  Json get_profit_and_loss(int year, std::optional<int> month = std::nullopt, const Json& income_tax_rate = 20.0,
                           bool include_projection = false) const;

 private:
  ReportStores stores_;
  std::shared_ptr<ActiveIssuer> active_issuer_;
};

}  // namespace nubelia
