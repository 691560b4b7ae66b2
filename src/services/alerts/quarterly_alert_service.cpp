/*
 * Works out the alerts of one day by running its checks in a fixed order, two from the calendar
 * alone and two from the stores. check_alerts skips a switched-off kind before any work, turns an
 * exception of a check into a failure entry, and drops an alert whose dismissal id is stored. The
 * deadline or subject set by each check feeds that id, so the hashes built here decide whether an
 * earlier dismissal still matches. Settings that cannot be read count as enabled and not
 * dismissed, so a settings fault shows alerts rather than hiding them.
 */
#include "services/alerts/quarterly_alert_service.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <functional>
#include <limits>
#include <map>

#include "config/secure_config.h"
#include "config/settings_keys.h"
#include "services/storage/statistics_store.h"
#include "services/storage/submission_store.h"
#include "utils/digest.h"
#include "utils/errors.h"
#include "utils/invariant.h"
#include "utils/logging.h"
#include "utils/text.h"

namespace nubelia {
namespace {

auto& alert_log() {
  static auto logger = get_logger("services.quarterly_alert_service");
  return logger;
}

// The text serves both as part of a dismissal id and as a bound of the yearly query, so changing
// its form would orphan stored dismissals.
std::string iso(date::year_month_day day) {
  char text[16];
  std::snprintf(text, sizeof text, "%04d-%02u-%02u", static_cast<int>(day.year()), static_cast<unsigned>(day.month()),
                static_cast<unsigned>(day.day()));
  return text;
}

std::string day_month_year(date::year_month_day day) {
  char text[16];
  std::snprintf(text, sizeof text, "%02u/%02u/%04d", static_cast<unsigned>(day.day()),
                static_cast<unsigned>(day.month()), static_cast<int>(day.year()));
  return text;
}

// Subtracts serial day numbers, so month lengths and leap years come out right; negative when `to`
// is the earlier day.
long days_between(date::year_month_day from, date::year_month_day to) {
  return (date::sys_days(to) - date::sys_days(from)).count();
}

// A countdown alert of the last week before `deadline`: `close` from 3 days left on.
std::optional<Alert> countdown(const char* kind, date::year_month_day today, date::year_month_day deadline, int quarter,
                               int year, const char* far, const char* close) {
  const long days = days_between(today, deadline);
  // Both ends count. For a deadline of 20 April the alert starts on 13 April (7 days, `far`),
  // turns to `close` on 17 April (3 days), still shows on the 20th (0) and is gone on the 21st
  // (-1).
  if (days < 0 || days > 7) return std::nullopt;
  Alert alert{kind, days <= 3 ? close : far, Json::object(), deadline, {}};
  alert.params["days"] = days;
  alert.params["quarter"] = quarter;
  alert.params["year"] = year;
  alert.params["date"] = day_month_year(deadline);
  return alert;
}

// A stored invoice number read as a whole decimal number: blanks around it, a sign and
// leading zeros are accepted; "F-7", "7/2025" and "7.0" are not numbers.
std::optional<std::int64_t> invoice_number_of(const WrittenValue& number) {
  if (const auto whole = number.whole_number()) return whole;
  const std::optional<std::string> stored = number.text_value();
  if (!stored) return std::nullopt;
  std::string text = strip(*stored);
  // std::from_chars takes a minus sign but no plus, so one plus is removed here; "++5" still has
  // one left and is refused below.
  if (!text.empty() && text.front() == '+') text.erase(0, 1);
  if (text.empty() || text.front() == '+') return std::nullopt;
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Parsing must reach the end of the text, otherwise "7/2025" would read as 7. A number too large
  // for 64 bits ends in an error and is left out as well.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The numbers strictly between a and b (a < b), as an unsigned count that cannot overflow.
std::uint64_t missing_between(std::int64_t a, std::int64_t b) {
  // Needs a < b: 3 and 7 give 3 (4, 5 and 6), but two equal numbers would wrap round to the
  // largest count.
  return static_cast<std::uint64_t>(b) - static_cast<std::uint64_t>(a) - 1;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  // Compared by subtraction because a + b itself would wrap; a total past the limit stays at the
  // maximum instead of turning small.
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

}  // namespace

std::string Alert::dismissal_id() const {
  if (deadline) return kind + "_" + iso(*deadline);
  return kind + "_" + (subject.empty() ? std::string("once") : subject);
}

date::year_month_day filing_deadline(int year, int quarter) {
  switch (quarter) {
    case 1: return date::year{year} / 4 / 20;
    case 2: return date::year{year} / 7 / 20;
    case 3: return date::year{year} / 10 / 20;
    case 4: return date::year{year + 1} / 1 / 30;
    default: throw InvalidValueError("no filing deadline for quarter " + std::to_string(quarter));
  }
}

namespace {

// Groups the numbers by series and compares sorted neighbours. A series "A" holding 1, 2, 5 and 9
// lacks 2 + 3 = 5 numbers: its preview is "A: #3,4,6..." and its ranges are "3-4,6-8,". Numbers
// below a series' lowest one are not counted as missing.
std::optional<NumberingGaps> gaps_among(const std::vector<StoredAsWritten>& records) {
  // The map iterates by series name; this list keeps the order of first appearance for the preview
  // and the hashed listing.
  std::vector<std::string> order;
  std::map<std::string, std::vector<std::int64_t>> by_series;
  for (const StoredAsWritten& record : records) {
    const auto number = invoice_number_of(record.invoice_number());
    if (!number) continue;
    const std::string series = record.invoice_series().text();
    auto [it, added] = by_series.try_emplace(series);
    if (added) order.push_back(series);
    it->second.push_back(*number);
  }

  NumberingGaps gaps;
  std::string listing;  // every gap as ranges, the subject's source
  for (const auto& series : order) {
    auto& numbers = by_series[series];
    std::sort(numbers.begin(), numbers.end());
    // Duplicates must go before the walk, since missing_between would wrap on an equal pair.
    numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
    std::vector<std::int64_t> first_missing;
    std::uint64_t series_count = 0;
    std::string ranges;
    for (size_t i = 1; i < numbers.size(); ++i) {
      const std::uint64_t missing = missing_between(numbers[i - 1], numbers[i]);
      if (missing == 0) continue;
      series_count = saturating_add(series_count, missing);
      // At most four numbers are collected per series, so a gap of millions costs no more than a
      // small one.
      for (std::int64_t n = numbers[i - 1] + 1; n < numbers[i] && first_missing.size() < 4; ++n) {
        first_missing.push_back(n);
      }
      // Writes just the two ends of a gap, so the text grows with the gaps and not with their
      // width; a lone missing 4 reads "4-4,".
      ranges += std::to_string(numbers[i - 1] + 1) + "-" + std::to_string(numbers[i] - 1) + ",";
    }
    if (series_count == 0) continue;
    std::string entry = (series.empty() ? std::string("-") : series) + ": #";
    for (size_t i = 0; i < first_missing.size() && i < 3; ++i)
      entry += (i ? "," : "") + std::to_string(first_missing[i]);
    if (series_count > 3) entry += "...";
    gaps.preview += (gaps.preview.empty() ? "" : "; ") + entry;
    gaps.count = saturating_add(gaps.count, series_count);
    listing += series + "\n" + ranges + "\n";
  }
  if (gaps.count == 0) return std::nullopt;
  // Hashes the full ranges and not the shortened preview, so a change past the three numbers shown
  // also gives a new subject and the alert returns after a dismissal.
  gaps.subject = sha256_hex(listing).substr(0, 16);
  return gaps;
}

}  // namespace

std::optional<NumberingGaps> numbering_gaps(const std::vector<Json>& records) {
  std::vector<StoredAsWritten> documents;
  documents.reserve(records.size());
  for (const Json& record : records) documents.emplace_back(record);
  return gaps_among(documents);
}

std::optional<NumberingGaps> numbering_gaps(const std::vector<StoredInvoiceRow>& rows) {
  std::vector<StoredAsWritten> documents;
  documents.reserve(rows.size());
  for (const StoredInvoiceRow& row : rows) documents.push_back(row.as_written());
  return gaps_among(documents);
}

QuarterlyAlertService::QuarterlyAlertService(AlertStores stores, std::shared_ptr<SecureConfig> config, AlertClock now)
    : stores_(stores), now_(std::move(now)), config_(std::move(config)) {}

date::year_month_day QuarterlyAlertService::today() const {
  const LocalDateTime now = now_ ? now_() : now_madrid().local;
  // Floors to whole days, so 23:59 still belongs to the day it is in.
  return date::year_month_day{date::floor<date::days>(now)};
}

AlertReport QuarterlyAlertService::check_alerts(const std::string& issuer_nif) const {
  return check_alerts(today(), issuer_nif);
}

// Turns a missing store into an exception, so that the flag and dismissal methods handle it in the
// same catch as a failed read or write.
std::shared_ptr<SecureConfig> QuarterlyAlertService::config() const {
  if (!config_) throw std::runtime_error("the settings store is not available");
  return config_;
}

bool QuarterlyAlertService::is_enabled(const char* kind) const {
  try {
    return settings::quarterly_alert_enabled(*config(), kind);
  } catch (const std::exception& e) {
    alert_log()->debug("Could not read alert flag {}: {}", kind, e.what());
    return true;
  }
}

bool QuarterlyAlertService::is_dismissed(const std::string& alert_id) const {
  try {
    return truth_value(config()->get(settings::quarterly_alert_dismissal_key(alert_id), false));
  } catch (const std::exception&) {
    return false;
  }
}

void QuarterlyAlertService::mark_dismissed(const std::string& alert_id) const {
  try {
    // A file that could not be written keeps the dismissal in memory for this run.
    if (!config()->set(settings::quarterly_alert_dismissal_key(alert_id), true)) {
      alert_log()->debug("Alert dismissal kept in memory only: {}", config()->get_last_error());
    }
  } catch (const std::exception& e) {
    alert_log()->debug("Could not persist alert dismissal: {}", e.what());
  }
}

std::optional<Alert> QuarterlyAlertService::check_quarter_end(date::year_month_day today) {
  const int year = static_cast<int>(today.year());
  const int quarter = quarter_of_month(static_cast<int>(static_cast<unsigned>(today.month())));
  return countdown(kAlertQuarterEnd, today, quarter_end_date(year, quarter), quarter, year, "info", "warning");
}

std::optional<Alert> QuarterlyAlertService::check_filing_deadline(date::year_month_day today) {
  // The returns of the quarter that closed last: the running quarter's deadline lies at
  // least 20 days after its end.
  int year = static_cast<int>(today.year());
  // From January to March this gives 0, meaning quarter 4 of the year before. On 25 January 2025
  // it becomes quarter 4 of 2024, due 30 January 2025: 5 days left, a "warning".
  int quarter = quarter_of_month(static_cast<int>(static_cast<unsigned>(today.month()))) - 1;
  if (quarter == 0) {
    quarter = 4;
    --year;
  }
  return countdown(kAlertFilingDeadline, today, filing_deadline(year, quarter), quarter, year, "warning", "urgent");
}

std::optional<Alert> QuarterlyAlertService::check_missing_gaps(date::year_month_day today,
                                                               const std::string& issuer_nif) const {
  const int year = static_cast<int>(today.year());
  // Asks for the calendar year of `today`, so from 1 January on the gaps of the past year are no
  // longer reported.
  const auto records = stores_.statistics.get_invoices_for_date_range(iso(date::year{year} / 1 / 1),
                                                                      iso(date::year{year} / 12 / 31), issuer_nif);
  const auto gaps = numbering_gaps(records);
  if (!gaps) return std::nullopt;
  Alert alert{kAlertMissingGaps, "warning", Json::object(), std::nullopt, gaps->subject};
  alert.params["preview"] = gaps->preview;
  alert.params["count"] = gaps->count;
  return alert;
}

// Takes no issuer, so its count does not follow the `issuer_nif` given to check_alerts.
std::optional<Alert> QuarterlyAlertService::check_pending_verifactu() const {
  const auto pending = stores_.submissions.get_pending_invoices();
  if (pending.empty()) return std::nullopt;
  std::vector<std::int64_t> ids;
  for (const StoredInvoiceRow& record : pending) ids.push_back(record.id);
  // Sorted so that the same waiting records give the same subject in whatever order the store
  // returns them.
  std::sort(ids.begin(), ids.end());
  std::string listing;
  // The comma keeps different sets apart: 1 and 12 give "1,12,", while 11 and 2 give "2,11,".
  for (auto id : ids) listing += std::to_string(id) + ",";
  // Five waiting records are still "info", six are a "warning".
  Alert alert{kAlertPendingVerifactu, pending.size() > 5 ? "warning" : "info", Json::object(), std::nullopt,
              sha256_hex(listing).substr(0, 16)};
  alert.params["count"] = pending.size();
  return alert;
}

AlertReport QuarterlyAlertService::check_alerts(date::year_month_day today, const std::string& issuer_nif) const {
  using Check = std::function<std::optional<Alert>()>;
  // The order here is the order of the report. The lambdas hold references to the parameters, so
  // they must not outlive this call.
  const std::pair<const char*, Check> checks[] = {
      {kAlertQuarterEnd, [&] { return check_quarter_end(today); }},
      {kAlertFilingDeadline, [&] { return check_filing_deadline(today); }},
      {kAlertMissingGaps, [&] { return check_missing_gaps(today, issuer_nif); }},
      {kAlertPendingVerifactu, [&] { return check_pending_verifactu(); }},
  };
  AlertReport report;
  for (const auto& [kind, check] : checks) {
    // Asked before the check runs, so a switched-off kind reads no invoices and cannot add a
    // failure.
    if (!is_enabled(kind)) continue;
    std::optional<Alert> alert;
    try {
      alert = check();
    } catch (const std::exception& e) {
      // Not "no alert": a check that could not look is reported as such.
      alert_log()->warn("Alert check {} failed: {}", kind, e.what());
      report.failures.push_back({kind, e.what()});
      continue;
    }
    // Comes after the check because the id needs the deadline or subject the check has just worked
    // out.
    if (alert && !is_dismissed(alert->dismissal_id())) report.alerts.push_back(std::move(*alert));
  }
  return report;
}

}  // namespace nubelia
