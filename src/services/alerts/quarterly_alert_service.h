#pragma once
// The fiscal-closing alerts of a day: the running quarter is about to close, the filing
// deadline of the quarterly returns (303 and 130) is near, the year's invoice numbering
// has gaps, records still wait for submission to AEAT. The service only produces data;
// whoever shows an alert builds its text from the kind and the parameters.
//
// Every kind can be switched off ("quarterly_alert_<kind>", on when absent) and every alert
// dismissed ("quarterly_alert_dismissed_<dismissal id>"). A dated alert's dismissal names
// its deadline; an undated one names what it reports (its gaps, its waiting records), so a
// dismissal hides that alert as it stands and a new gap or a new waiting record shows again.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <date/date.h>

#include "services/storage/invoice_rows.h"
#include "utils/json.h"
#include "utils/quarters.h"
#include "utils/timezone.h"

namespace nubelia {

class SecureConfig;
class StatisticsStore;
class SubmissionStore;

inline constexpr const char* kAlertQuarterEnd = "quarter_end";
inline constexpr const char* kAlertFilingDeadline = "filing_deadline";
inline constexpr const char* kAlertMissingGaps = "missing_gaps";
inline constexpr const char* kAlertPendingVerifactu = "pending_verifactu";

struct Alert {
  std::string kind;
  std::string severity;                          // "info", "warning" or "urgent"
  Json params = Json::object();                  // what the kind's message shows
  std::optional<date::year_month_day> deadline;  // the day a dated alert counts down to
  std::string subject;                           // an undated alert's fingerprint of what it reports

  // kind + "_" + the deadline as an ISO date, else the subject, else "once".
  std::string dismissal_id() const;
  friend bool operator==(const Alert&, const Alert&) = default;
};

// A check that could not run: a failure is reported, never read as "nothing to show".
struct AlertCheckFailure {
  std::string kind;
  std::string message;
  friend bool operator==(const AlertCheckFailure&, const AlertCheckFailure&) = default;
};

struct AlertReport {
  std::vector<Alert> alerts;  // in kind order, at most one per kind
  std::vector<AlertCheckFailure> failures;
};

// 20 April, 20 July, 20 October, and 30 January of the following year for quarter 4;
// throws InvalidValueError for a quarter outside 1 to 4.
date::year_month_day filing_deadline(int year, int quarter);

// The gaps of the year's invoice numbering, per series in the order the series first
// appear: {preview, count, subject}; nullopt when no series has a gap. `records` are
// stored invoice documents, or the rows holding them (invoice_series, invoice_number); numbers that are not whole
// decimal numbers are left out. The work is bounded by the number of records, not by the
// span between numbers.
struct NumberingGaps {
  std::string preview;
  std::uint64_t count = 0;
  std::string subject;
};
std::optional<NumberingGaps> numbering_gaps(const std::vector<Json>& records);
std::optional<NumberingGaps> numbering_gaps(const std::vector<StoredInvoiceRow>& rows);

// The date and time now; a provider may answer a day (midnight). Only the day counts.
using AlertClock = std::function<LocalDateTime()>;

// The two stores the alerts read: the year's invoices for the numbering gaps and the
// records waiting for AEAT.
struct AlertStores {
  const StatisticsStore& statistics;
  const SubmissionStore& submissions;
};

class QuarterlyAlertService {
 public:
  // The stores must outlive the service; without `config` every flag reads as unreadable
  // and nothing can be written; without `now` the wall clock of Madrid, where the filing
  // deadlines fall.
  explicit QuarterlyAlertService(AlertStores stores, std::shared_ptr<SecureConfig> config = nullptr,
                                 AlertClock now = {});

  // The enabled, undismissed alerts of today (taken once from the clock); an empty
  // `issuer_nif` looks at the numbering of every issuer. A failing clock is not caught.
  AlertReport check_alerts(const std::string& issuer_nif = {}) const;
  // The same for a given day. A check that fails is logged and listed in `failures`; the
  // other checks still run.
  AlertReport check_alerts(date::year_month_day today, const std::string& issuer_nif = {}) const;

  // Today's date by the clock, its time of day dropped.
  date::year_month_day today() const;

  // Stores the dismissal of the alert with that id; never throws (a failure is logged).
  void mark_dismissed(const std::string& alert_id) const;

  static std::optional<Alert> check_quarter_end(date::year_month_day today);
  static std::optional<Alert> check_filing_deadline(date::year_month_day today);
  // Both read the database; its failures reach the caller.
  std::optional<Alert> check_missing_gaps(date::year_month_day today, const std::string& issuer_nif) const;
  std::optional<Alert> check_pending_verifactu() const;

 private:
  std::shared_ptr<SecureConfig> config() const;
  bool is_enabled(const char* kind) const;
  bool is_dismissed(const std::string& alert_id) const;

  AlertStores stores_;
  AlertClock now_;
  std::shared_ptr<SecureConfig> config_;
};

}  // namespace nubelia
