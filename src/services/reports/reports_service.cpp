#include "services/reports/reports_service.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <map>
#include <string_view>
#include <unordered_map>

#include "services/recurring/recurring_records.h"
#include "services/recurring/recurring_schedule.h"
#include "services/reports/report_periods.h"
#include "services/storage/storage_service.h"
#include "services/storage/stored_as_written.h"
#include "utils/errors.h"
#include "utils/logging.h"
#include "utils/numbers.h"

namespace nubelia {
namespace {

Json array_of(const std::vector<StoredSpending>& rows) {
  Json out = Json::array();
  for (const StoredSpending& row : rows) out.push_back(row.to_dict());
  return out;
}

// An invoice as a report lists it: the stored document as it was written, with its row id,
// fingerprint and AEAT state set on it. The report's figures are read by the store's reader
// (StoredAsWritten), of the row before it is listed or of a listing, by the rules the report
// documents read the same listing by.
Json listed_invoice(StoredInvoiceRow&& row) {
  Json r = std::move(row).take_written_document();
  r["db_id"] = row.id;
  r["hash_value"] = row.hash_value ? Json(std::move(*row.hash_value)) : Json();
  r["aeat_status"] = row.aeat_status ? std::move(*row.aeat_status) : std::string("pending");
  return r;
}

bool empty_record(const Json& value) { return value.is_null() || (value.is_object() && value.empty()); }

std::shared_ptr<spdlog::logger> logger() { return get_logger("services.reports_service"); }

void log_failure(const std::string& what, const std::exception& e) {
  logger()->error("{}\n{}: {}", what, typeid(e).name(), e.what());
}

// The NIF of a report's issuer: text in every record the issuer store and report_issuer
// give, and empty for the record of no issuer.
std::string nif_of(const Json& issuer) {
  const auto it = issuer.find("nif");
  return it != issuer.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A stored value the template readers take as empty: absent, null or the empty text.
bool empty_value(const Json& record, const char* key) {
  auto it = record.find(key);
  return it == record.end() || it->is_null() || (it->is_string() && it->get<std::string>().empty());
}

// The occurrences of one template in the window, walked from its next generation date.
template <typename Step>
std::int64_t count_occurrences(const StoredRecurringTemplate& row, LocalDateTime window_start, LocalDateTime window_end,
                               Step&& step) {
  const Json& next = row.next_generation_date;
  if (!next.is_string() || next.get<std::string>().empty()) return 0;
  std::string text = next.get<std::string>().substr(0, 19);
  if (text.size() > 10 && text[10] == ' ') text[10] = 'T';
  auto parsed = parse_iso_datetime(text);
  if (!parsed) return 0;
  LocalDateTime current = parsed->local;
  std::int64_t count = 0;
  for (int i = 0; i < 400; ++i) {
    if (current > window_end) break;
    if (current >= window_start) ++count;
    const LocalDateTime following = step(current);
    if (following <= current) break;
    current = following;
  }
  return count;
}

// The month 1 to 12 of issue date text (see month_of_issue_date); 0 when it has none.
int month_of_issue_text(std::string_view text) {
  const auto first = text.find('-');
  if (first == std::string_view::npos) return 0;
  const auto second = text.find('-', first + 1);
  std::string_view part =
      text.substr(first + 1, second == std::string_view::npos ? std::string_view::npos : second - first - 1);
  constexpr std::string_view kBlanks = " \t\r\n\f\v";
  const auto begin = part.find_first_not_of(kBlanks);
  if (begin == std::string_view::npos) return 0;
  part = part.substr(begin, part.find_last_not_of(kBlanks) - begin + 1);
  int month = 0;
  auto [ptr, ec] = std::from_chars(part.data(), part.data() + part.size(), month);
  if (ec != std::errc() || ptr != part.data() + part.size() || month < 1 || month > 12) return 0;
  return month;
}

// The quarter 1 to 4 of issue date text; the first for a text without a month.
int quarter_of_issue_text(std::string_view text) {
  const int month = month_of_issue_text(text);
  return month == 0 ? 1 : quarter_of_month(month);
}

// The base and VAT of each VAT rate, highest rate first: the sums of the invoices' own
// per-rate figures.
class VatRows {
 public:
  void add(const TaxFigures& figures) {
    Row& row = rows_[figures.rate == 0 ? 0.0 : figures.rate];  // -0.0 and 0.0 are one key
    row.base += figures.base;
    row.vat += figures.vat;
  }
  Json to_json() const {
    Json out = Json::array();
    for (const auto& [rate, row] : rows_)
      out.push_back({{"vat_rate", rate}, {"tax_base", row.base.to_double()}, {"vat_amount", row.vat.to_double()}});
    return out;
  }

 private:
  struct Row {
    Money base;
    Money vat;
  };
  std::map<double, Row, std::greater<>> rows_;
};

// The amounts of one stored invoice as the record holds them (StoredAsWritten::recorded_amounts).
struct InvoiceReportFigures {
  double subtotal = 0.0;
  double vat = 0.0;
  double irpf_rate = 0.0;  // 0 when absent or unreadable
  double irpf = 0.0;
};

// The invoice's figures as the record holds them (`subtotal`, `total_vat`, `irpf_amount`; a
// figure the record lacks is made from its lines by the invoice's own function); with
// `vat_rows`, its per-rate figures, made by that function, go to the VAT breakdown too (lines
// whose rate cannot be read left out). The lines are walked only for the breakdown or for a
// figure the record lacks. Throws as report_lines does, and for a line that is not a
// dictionary.
InvoiceReportFigures figures_of(const StoredAsWritten& inv, VatRows* vat_rows) {
  const auto stored_base = inv.recorded_subtotal();
  const auto stored_vat = inv.recorded_total_vat();
  const auto stored_irpf = inv.recorded_irpf_amount();
  InvoiceReportFigures f;
  f.irpf_rate = inv.recorded_irpf_rate();
  if (!vat_rows && stored_base && stored_vat && stored_irpf) {
    static_cast<void>(inv.report_line_count());  // lines that are no list still fail
    f.subtotal = *stored_base;
    f.vat = *stored_vat;
    f.irpf = *stored_irpf;
    return f;
  }
  bool unreadable_rates = false;
  const InvoiceFigures made = inv.line_figures(false, &unreadable_rates);
  f.subtotal = stored_base ? *stored_base : made.subtotal.to_double();
  f.vat = stored_vat ? *stored_vat : made.total_vat.to_double();
  f.irpf = stored_irpf ? *stored_irpf : made.irpf.to_double();
  if (vat_rows)
    for (const TaxFigures& g : unreadable_rates ? inv.line_figures(true).taxes : made.taxes) vat_rows->add(g);
  return f;
}

// {income, withholdings}: running sums rounded after each addition.
class YearToDate {
 public:
  void add(const InvoiceReportFigures& f) {
    income_ = round2(income_ + f.subtotal);
    withholdings_ = round2(withholdings_ + f.irpf);
  }
  Json to_json() const { return Json{{"income", income_}, {"withholdings", withholdings_}}; }

 private:
  double income_ = 0.0, withholdings_ = 0.0;
};

// {total_base, total_withheld, invoice_count, total_invoices, pct_with_irpf}; an invoice
// withholds when its rate is above 0.
class IrpfSummary {
 public:
  void add(const InvoiceReportFigures& f) {
    ++total_;
    if (!(f.irpf_rate > 0)) return;
    base_ = round2(base_ + f.subtotal);
    withheld_ = round2(withheld_ + f.irpf);
    ++count_;
  }
  Json to_json() const {
    const double pct =
        total_ > 0 ? round_decimals(static_cast<double>(count_) / static_cast<double>(total_) * 100.0, 1) : 0.0;
    return Json{{"total_base", base_},
                {"total_withheld", withheld_},
                {"invoice_count", count_},
                {"total_invoices", total_},
                {"pct_with_irpf", pct}};
  }

 private:
  double base_ = 0.0, withheld_ = 0.0;
  std::int64_t count_ = 0, total_ = 0;
};

// Rows {nif, name, count, tax_base, vat_amount, irpf_amount, total} by the recipient's
// stored tax number; the name is the one of the client's first invoice.
class ClientRows {
 public:
  // The row of the invoice's client, opened at its first invoice. Throws for an invoice or
  // recipient that is not a dictionary, or a tax number that is a list or dictionary.
  std::size_t row_of(const StoredAsWritten& inv) {
    if (!inv.is_dictionary()) throw InvalidValueError("An invoice must be a dictionary");
    static const Json no_nif = "N/A";
    static const Json no_name = "Desconocido";
    // Only the record counts: an invoice without one is the unknown client's, whatever flat
    // keys it holds.
    const WrittenParty recipient = inv.recipient();
    if (recipient.record.present() && !recipient.record.is_dictionary())
      throw InvalidValueError("An invoice recipient must be a dictionary");
    const WrittenValue& nif = recipient.nif;
    if (nif.present() && !nif.is_single_value())
      throw InvalidValueError("A recipient tax number must be a single value");
    // Grouped as by the value's JSON text: a text stands for itself (its JSON text quotes and
    // escapes it, so two texts differ exactly when their JSON texts do), any other value by
    // its JSON text; the leading mark keeps the two kinds apart.
    const std::optional<std::string> text = nif.present() ? nif.text_value() : no_nif.get<std::string>();
    std::string key = text ? "s" + *text : "j" + nif.json_text();
    if (auto found = index_.find(key); found != index_.end()) return found->second;
    // A text that is not UTF-8 has no JSON text: it fails here, at its first invoice.
    if (nif.present() && text) static_cast<void>(nif.json_text());
    rows_.push_back(Row{nif.present() ? nif.shown_whole() : no_nif,
                        recipient.name.present() ? recipient.name.shown_whole() : no_name});
    index_.emplace(std::move(key), rows_.size() - 1);
    return rows_.size() - 1;
  }
  void add(std::size_t row_index, const InvoiceReportFigures& f) {
    Row& row = rows_[row_index];
    ++row.count;
    row.base = round2(row.base + f.subtotal);
    row.vat = round2(row.vat + f.vat);
    row.irpf = round2(row.irpf + f.irpf);
    row.total = round2(row.total + round2(f.subtotal + f.vat - f.irpf));
  }
  // Highest total first, ties in the order the clients first appeared.
  Json to_json() {
    std::stable_sort(rows_.begin(), rows_.end(), [](const Row& a, const Row& b) { return a.total > b.total; });
    Json out = Json::array();
    for (auto& row : rows_) {
      out.push_back({{"nif", std::move(row.nif)},
                     {"name", std::move(row.name)},
                     {"count", row.count},
                     {"tax_base", row.base},
                     {"vat_amount", row.vat},
                     {"irpf_amount", row.irpf},
                     {"total", row.total}});
    }
    rows_.clear();
    index_.clear();
    return out;
  }

 private:
  struct Row {
    Json nif;
    Json name;
    std::int64_t count = 0;
    double base = 0.0, vat = 0.0, irpf = 0.0, total = 0.0;
  };
  std::vector<Row> rows_;
  std::unordered_map<std::string, std::size_t> index_;  // by tax number, see row_of
};

// {count, subtotal, total_vat, total_irpf, total_amount}: running sums rounded after each
// addition, the total from the rounded sums.
class RunningTotals {
 public:
  void add(const InvoiceReportFigures& f) {
    ++count_;
    subtotal_ = round2(subtotal_ + f.subtotal);
    vat_ = round2(vat_ + f.vat);
    irpf_ = round2(irpf_ + f.irpf);
  }
  Json to_json() const {
    return Json{{"count", count_},
                {"subtotal", subtotal_},
                {"total_vat", vat_},
                {"total_irpf", irpf_},
                {"total_amount", round2(subtotal_ + vat_ - irpf_)}};
  }

 private:
  std::int64_t count_ = 0;
  double subtotal_ = 0.0, vat_ = 0.0, irpf_ = 0.0;
};

// The book's four quarters, keyed "1" to "4": the rows of each under `list_key`, in the
// order given, and their totals; `issue_date_of` reads a row's issue date (null for none).
template <typename IssueDate, typename Totals>
Json quarter_book(const Json& rows, const char* list_key, IssueDate&& issue_date_of, Totals&& totals) {
  std::array<Json, 4> lists{Json::array(), Json::array(), Json::array(), Json::array()};
  for (const auto& row : rows) {
    if (!row.is_object()) throw InvalidValueError("A register row must be a dictionary");
    lists[quarter_of_issue_date(issue_date_of(row)) - 1].push_back(row);
  }
  Json quarters = Json::object();
  for (int q = 0; q < 4; ++q) {
    Json sums = totals(lists[q]);
    quarters[std::to_string(q + 1)] = {{list_key, std::move(lists[q])}, {"totals", std::move(sums)}};
  }
  return quarters;
}

}  // namespace

double stored_amount(const Json& value) { return read_report_number(value).value_or(0.0); }

double round_decimals(double value, int decimals) {
  const std::string text = format_fixed(value, decimals);
  double out = 0.0;
  std::from_chars(text.data(), text.data() + text.size(), out);
  return out;
}

int month_of_issue_date(const Json& issue_date) {
  return issue_date.is_string() ? month_of_issue_text(issue_date.get_ref<const std::string&>()) : 0;
}

int quarter_of_issue_date(const Json& issue_date) {
  return issue_date.is_string() ? quarter_of_issue_text(issue_date.get_ref<const std::string&>()) : 1;
}

Json ReportsService::get_quarterly_report_data(int year, int quarter, const Json& issuer_info,
                                               const std::string& issuer_nif) const {
  Json invoices = Json::array();
  Json figures = get_quarterly_report_figures(year, quarter, issuer_info, issuer_nif,
                                              [&invoices](Json&& inv) { invoices.push_back(std::move(inv)); });
  Json out = Json::object();
  for (const char* key : {"issuer", "period"}) out[key] = std::move(figures[key]);
  // The list goes in last, under the place kept for it: a record's members are copied, not
  // moved, whenever the record grows, and the list would be copied with them.
  out["invoices"] = nullptr;
  for (const char* key : {"vat_breakdown", "irpf_summary", "client_breakdown", "ytd_accumulated", "totals"})
    out[key] = std::move(figures[key]);
  out["invoices"] = std::move(invoices);
  return out;
}

Json ReportsService::get_quarterly_report_figures(int year, int quarter, const Json& issuer_info,
                                                  const std::string& issuer_nif,
                                                  const std::function<void(Json&&)>& visit) const {
  const auto [start, end] = get_quarter_date_range(year, quarter);
  // One read serves both figures: the year so far ends with the quarter, so the quarter's
  // invoices are the rows of its months (the same rows, in the same order, as the store's
  // quarter read gives). Each row is folded into the sums as it is read, its lines walked
  // once, and let go: the year is never held whole.
  const auto months = quarter_months(quarter);
  YearToDate ytd;
  VatRows vat;
  IrpfSummary irpf;
  ClientRows clients;
  RunningTotals totals;
  auto rows = stores_.statistics.read_invoices_in_date_range(std::to_string(year) + "-01-01", iso_day(end), issuer_nif);
  while (auto row = rows.next()) {
    const StoredAsWritten inv = row->as_written();
    const int month = month_of_issue_text(inv.issue_date().text_value().value_or(std::string()));
    if (std::find(months.begin(), months.end(), month) == months.end()) {
      ytd.add(figures_of(inv, nullptr));
      continue;
    }
    const InvoiceReportFigures f = figures_of(inv, &vat);
    ytd.add(f);
    irpf.add(f);
    clients.add(clients.row_of(inv), f);
    totals.add(f);
    if (visit) visit(listed_invoice(std::move(*row)));
  }
  Json out = Json::object();
  out["issuer"] = empty_record(issuer_info) ? Json::object() : issuer_info;
  out["period"] = {{"year", year}, {"quarter", quarter}, {"start_date", iso_day(start)}, {"end_date", iso_day(end)}};
  out["vat_breakdown"] = vat.to_json();
  out["irpf_summary"] = irpf.to_json();
  out["client_breakdown"] = clients.to_json();
  out["ytd_accumulated"] = ytd.to_json();
  out["totals"] = totals.to_json();
  return out;
}

std::shared_ptr<const ReportsService> ReportsService::share(std::shared_ptr<const StorageService> storage,
                                                            std::shared_ptr<ActiveIssuer> active_issuer) {
  const StorageService& s = *storage;
  // The service reads through references to the stores: it keeps their owner alive.
  return std::shared_ptr<const ReportsService>(
      new ReportsService({s.statistics(), s.spendings(), s.recurring_invoices(), s.recurring_spendings(), &s.issuers()},
                         std::move(active_issuer)),
      [owner = std::move(storage)](const ReportsService* service) { delete service; });
}

Json ReportsService::report_issuer(const std::string& issuer_nif) const {
  std::string nif = issuer_nif;
  if (nif.empty() && active_issuer_) {
    try {
      nif = active_issuer_->active_nif();
    } catch (const std::exception&) {
      // No active issuer to be had: the next rule picks one.
      nif.clear();
    }
  }
  if (!nif.empty()) {
    try {
      if (stores_.issuers != nullptr)
        if (auto issuer = stores_.issuers->get_issuer(nif)) return issuer->to_dict();
    } catch (const std::exception& e) {
      log_failure("get_issuer('" + nif + "') failed", e);
    }
    return Json{{"nif", nif}, {"name", ""}};
  }
  try {
    if (stores_.issuers != nullptr) {
      auto all = stores_.issuers->get_all_issuers();
      if (!all.empty()) return all.front().to_dict();
    }
  } catch (const std::exception& e) {
    log_failure("get_all_issuers failed", e);
  }
  return Json::object();
}

Outcome<QuarterlyReport, ReportRefusal> ReportsService::quarterly_report(const QuarterRequest& request,
                                                                         QuarterUse use) const {
  QuarterlyReport report{request, report_issuer(request.issuer_nif), {}, {}};
  report.nif = nif_of(report.issuer);
  report.data = use == QuarterUse::document
                    ? get_quarterly_report_data(request.year, request.quarter, report.issuer, report.nif)
                    : get_quarterly_report_figures(request.year, request.quarter, report.issuer, report.nif);
  if (use != QuarterUse::preview && report.data["totals"]["count"].get<std::int64_t>() == 0)
    return {ReportRefusal::no_data, "There are no invoices in the period"};
  return report;
}

Json ReportsService::for_each_quarter_invoice(const QuarterlyReport& report,
                                              const std::function<void(Json&&)>& visit) const {
  return get_quarterly_report_figures(report.request.year, report.request.quarter, report.issuer, report.nif, visit);
}

Json ReportsService::aggregate_vat_breakdown(const Json& invoices) {
  VatRows rows;
  for (const auto& inv : invoices) figures_of(StoredAsWritten(inv), &rows);
  return rows.to_json();
}

Json ReportsService::aggregate_irpf_summary(const Json& invoices) {
  IrpfSummary summary;
  for (const auto& inv : invoices) {
    if (!inv.is_object()) throw InvalidValueError("An invoice must be a dictionary");
    summary.add(figures_of(StoredAsWritten(inv), nullptr));
  }
  return summary.to_json();
}

Json ReportsService::aggregate_client_breakdown(const Json& invoices) {
  ClientRows rows;
  for (const auto& listed : invoices) {
    const StoredAsWritten inv(listed);
    const std::size_t row = rows.row_of(inv);
    rows.add(row, figures_of(inv, nullptr));
  }
  return rows.to_json();
}

Json ReportsService::compute_totals(const Json& invoices) {
  RunningTotals totals;
  for (const auto& inv : invoices) totals.add(figures_of(StoredAsWritten(inv), nullptr));
  return totals.to_json();
}

Json ReportsService::get_ytd_accumulated(int year, int quarter, const std::string& issuer_nif) const {
  const auto last = get_quarter_date_range(year, quarter).second;
  YearToDate ytd;
  auto rows =
      stores_.statistics.read_invoices_in_date_range(std::to_string(year) + "-01-01", iso_day(last), issuer_nif);
  while (auto row = rows.next()) ytd.add(figures_of(row->as_written(), nullptr));
  return ytd.to_json();
}

Json ReportsService::get_register_data(int year, const Json& issuer_info, const std::string& issuer_nif) const {
  const std::string y = std::to_string(year);
  Json invoices = Json::array();
  for (auto& row : stores_.statistics.get_invoices_for_date_range(y + "-01-01", y + "-12-31", issuer_nif))
    invoices.push_back(listed_invoice(std::move(row)));
  Json out = Json::object();
  out["issuer"] = empty_record(issuer_info) ? Json::object() : issuer_info;
  out["year"] = year;
  const auto issue_date_of = [](const Json& inv) {
    return Json(StoredAsWritten(inv).issue_date().text_value().value_or(std::string()));
  };
  out["quarters"] = quarter_book(invoices, "invoices", issue_date_of, compute_totals);
  out["annual_totals"] = compute_totals(invoices);
  out["total_invoices"] = invoices.size();
  return out;
}

std::int64_t ReportsService::count_register_invoices(int year, const std::string& issuer_nif) const {
  const std::string y = std::to_string(year);
  return stores_.statistics.count_invoices_in_date_range(y + "-01-01", y + "-12-31", issuer_nif);
}

Json ReportsService::for_each_register_invoice(int year, const std::string& issuer_nif,
                                               const std::function<void(int, Json&&)>& visit) const {
  const std::string y = std::to_string(year);
  RunningTotals totals;
  auto rows = stores_.statistics.read_invoices_in_date_range(y + "-01-01", y + "-12-31", issuer_nif);
  while (auto row = rows.next()) {
    const StoredAsWritten inv = row->as_written();
    totals.add(figures_of(inv, nullptr));
    const int quarter = quarter_of_issue_text(inv.issue_date().text_value().value_or(std::string()));
    visit(quarter, listed_invoice(std::move(*row)));
  }
  return totals.to_json();
}

namespace {

// The expense figures folded one expense at a time, each sum rounded to cents as it grows.
class SpendingTotals {
 public:
  void add(const Json& s) {
    if (!s.is_object()) throw InvalidValueError("A spending must be a dictionary");
    const auto at = [&](const char* key) { return s.contains(key) ? stored_amount(s[key]) : 0.0; };
    subtotal_ = round2(subtotal_ + at("base"));
    const double vat = at("vat_amount");
    vat_total_ = round2(vat_total_ + vat);
    double share = 0.0;
    if (s.contains("deductible_vat_amount") && !s["deductible_vat_amount"].is_null()) {
      share = stored_amount(s["deductible_vat_amount"]);
    } else {
      const bool no_pct = !s.contains("vat_deductible_pct") || s["vat_deductible_pct"].is_null();
      share = vat * (no_pct ? 100.0 : stored_amount(s["vat_deductible_pct"])) / 100.0;
    }
    deductible_ = round2(deductible_ + share);
    irpf_ = round2(irpf_ + at("irpf_amount"));
    total_ = round2(total_ + at("total"));
    ++count_;
  }
  Json to_json() const {
    return Json{{"count", count_},         {"subtotal", subtotal_},
                {"total_vat", vat_total_}, {"deductible_vat", deductible_},
                {"total_irpf", irpf_},     {"total_amount", total_}};
  }

 private:
  double subtotal_ = 0.0, vat_total_ = 0.0, deductible_ = 0.0, irpf_ = 0.0, total_ = 0.0;
  std::int64_t count_ = 0;
};

}  // namespace

Json ReportsService::compute_spending_totals(const Json& spendings) {
  SpendingTotals totals;
  for (const auto& s : spendings) totals.add(s);
  return totals.to_json();
}

Json ReportsService::get_received_register_data(int year, const Json& recipient_info) const {
  const std::string y = std::to_string(year);
  SpendingFilter filter;
  filter.date_from = y + "-01-01";
  filter.date_to = y + "-12-31";
  filter.limit = SpendingFilter::kNoLimit;
  Json spendings = array_of(stores_.spendings.get_spendings(filter));
  Json out = Json::object();
  out["recipient"] = empty_record(recipient_info) ? Json::object() : recipient_info;
  out["year"] = year;
  const auto issue_date_of = [](const Json& s) { return s.contains("issue_date") ? s["issue_date"] : Json(); };
  out["quarters"] = quarter_book(spendings, "spendings", issue_date_of, compute_spending_totals);
  out["annual_totals"] = compute_spending_totals(spendings);
  out["total_spendings"] = spendings.size();
  return out;
}

std::pair<std::string, std::string> ReportsService::period_bounds(int year, std::optional<int> month) {
  const std::string y = std::to_string(year);
  if (!month || *month == 0) return {y + "-01-01", y + "-12-31"};
  if (*month < 1 || *month > 12) throw InvalidValueError("month must be in 1..12");
  if (year < 1 || year > 9999) throw InvalidValueError("year " + y + " is out of range");
  const date::year_month ym{date::year{year}, date::month(static_cast<unsigned>(*month))};
  return {iso_day(ym / date::day{1}), iso_day(date::year_month_day{ym / date::last})};
}

double ReportsService::recurring_invoice_base(const Json& template_data) {
  if (!template_data.is_object()) return 0.0;
  auto items = template_data.find("items");
  if (items != template_data.end() && items->is_array()) {
    double sum = 0.0;
    for (const auto& line : *items) {
      if (!line.is_object()) throw InvalidValueError("A template line must be a dictionary");
      std::optional<double> quantity = !line.contains("quantity")      ? 1.0
                                       : empty_value(line, "quantity") ? 0.0
                                                                       : read_report_number(line["quantity"]);
      std::optional<double> price = empty_value(line, "unit_price") ? 0.0 : read_report_number(line["unit_price"]);
      if (quantity && price) sum += *quantity * *price;
    }
    return round2(sum);
  }
  if (empty_value(template_data, "amount")) return 0.0;
  return round2(stored_amount(template_data["amount"]));
}

Json ReportsService::project_recurring(const std::string& first_day, const std::string& last_day) const {
  Json zero = {{"income_base", 0.0}, {"spending_base", 0.0}, {"income_count", 0}, {"spending_count", 0}};
  const auto first_date = parse_iso_day(first_day), last_date = parse_iso_day(last_day);
  if (!first_date || !last_date) return zero;
  const LocalDateTime start{date::local_days{*first_date}}, end{date::local_days{*last_date}};
  double income = 0.0, spending = 0.0;
  std::int64_t income_count = 0, spending_count = 0;
  for (const auto& row : stores_.recurring_invoices.get_all_recurring_invoices()) {
    if (!row.is_active) continue;
    const RecurringInvoice recurring = RecurringInvoice::from_stored(row);
    const double base = recurring_invoice_base(recurring.template_data);
    const auto n =
        count_occurrences(row, start, end, [&](LocalDateTime at) { return recurring.calculate_next_date(at); });
    income += base * static_cast<double>(n);
    income_count += n;
  }
  for (const auto& row : stores_.recurring_spendings.get_all_recurring_spendings()) {
    if (!row.is_active) continue;
    const RecurringSpending recurring = RecurringSpending::from_stored(row);
    const Json& data = recurring.template_data;
    const double base = data.is_object() && !empty_value(data, "base") ? stored_amount(data["base"]) : 0.0;
    const auto n =
        count_occurrences(row, start, end, [&](LocalDateTime at) { return recurring.calculate_next_date(at); });
    spending += base * static_cast<double>(n);
    spending_count += n;
  }
  return Json{{"income_base", round2(income)},
              {"spending_base", round2(spending)},
              {"income_count", income_count},
              {"spending_count", spending_count}};
}

Json ReportsService::get_profit_and_loss(int year, std::optional<int> month, const Json& income_tax_rate,
                                         bool include_projection) const {
  const auto [first, last] = period_bounds(year, month);
  const std::optional<int> stats_month = month && *month != 0 ? month : std::nullopt;
  const PeriodTotals stats = stores_.statistics.get_statistics(year, stats_month);
  SpendingFilter filter;
  filter.date_from = first;
  filter.date_to = last;
  filter.limit = SpendingFilter::kNoLimit;
  // The period's expenses are folded as they are read: none is held, however many.
  SpendingTotals folded;
  auto spendings = stores_.spendings.read_spendings(filter);
  while (auto spending = spendings.next()) folded.add(spending->to_dict());
  const Json spending_totals = folded.to_json();

  const double income_base = round2(stats.subtotal);
  const double output_vat = round2(stats.vat);
  const double before_tax = round2(income_base - spending_totals["subtotal"].get<double>());
  const double net_vat = round2(output_vat - spending_totals["deductible_vat"].get<double>());
  const double rate = std::max(0.0, read_report_number(income_tax_rate).value_or(0.0));
  const double estimate = round2(std::max(0.0, before_tax) * rate / 100.0);

  Json out = Json::object();
  out["year"] = year;
  out["month"] = month ? Json(*month) : Json(nullptr);
  out["income"] = {
      {"count", stats.count}, {"base", income_base}, {"output_vat", output_vat}, {"total", round2(stats.total)}};
  out["spending"] = {{"count", spending_totals["count"]},
                     {"base", spending_totals["subtotal"]},
                     {"input_vat", spending_totals["total_vat"]},
                     {"input_vat_deductible", spending_totals["deductible_vat"]},
                     {"total", spending_totals["total_amount"]}};
  out["benefit_before_tax"] = before_tax;
  out["net_vat"] = net_vat;
  out["income_tax_rate"] = round2(rate);
  out["income_tax_estimate"] = estimate;
  out["benefit_after_tax"] = round2(before_tax - estimate);
  if (include_projection) {
    Json projection = project_recurring(first, last);
    const double projected =
        round2(before_tax + projection["income_base"].get<double>() - projection["spending_base"].get<double>());
    const double projected_tax = round2(std::max(0.0, projected) * rate / 100.0);
    projection["benefit_before_tax"] = projected;
    projection["benefit_after_tax"] = round2(projected - projected_tax);
    out["projection"] = std::move(projection);
  }
  return out;
}

}  // namespace nubelia
