#pragma once
// Declared beside the event log that implements it, so the roads above (rectifying an
// archived record) can report a forged record without the log depending on them.
#include <string>

namespace nubelia {

// What a road needs of the event log when it meets a record that no longer matches its
// fingerprint: the detection event on the record's issuer's event chain and the page's
// integrity alarm, as the chain check writes them. Implementations catch their own failures.
class InvoiceAnomalyLog {
 public:
  virtual ~InvoiceAnomalyLog() = default;
  virtual void report_invoice_anomaly(const std::string& issuer_nif) = 0;
};

}  // namespace nubelia
