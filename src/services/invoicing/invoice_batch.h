#pragma once
// Batch issuing: the rows of an imported file, issued through the issuing they are given
// one after another in file order.
#include <functional>
#include <string>
#include <vector>

#include "services/invoicing/batch_rows.h"
#include "services/invoicing/invoice_issuing.h"
#include "utils/json.h"
#include "utils/outcome.h"

namespace nubelia {

// A row of a batch that was issued: its number, its PDF (empty when none was made), the
// row's own total as it came, and how its e-mail went.
struct BatchInvoice {
  std::string invoice_number;
  std::string pdf_path;
  Json total;
  bool email_sent = false;
  std::string email_error;
  bool operator==(const BatchInvoice&) const = default;
};

// One row's outcome. A row that was refused says why: the issue's failure, or
// creation_failed for a row that could not be read or issued.
struct BatchRow {
  std::string invoice_ref;
  Outcome<BatchInvoice, IssueFailure> outcome{IssueFailure::creation_failed, {}};
};

// The outcome of a batch: counts and one row per row of the file, in row order.
struct BatchResult {
  int issued = 0;
  int failed = 0;
  std::vector<BatchRow> results;
};

// The observer of a batch's progress (the page's progress events): told each row's place as
// its issue starts. It only hears; nothing of the batch depends on it.
using BatchProgressObserver = std::function<void(int position, int total, const std::string& label)>;

class InvoiceBatch {
 public:
  // `issuing` issues the rows; it outlives this object.
  explicit InvoiceBatch(InvoiceIssuing& issuing) : issuing_(issuing) {}

  // Issues the request's rows one after another; a row that does not read is refused at its
  // place. Throws only at a row that is no record (rows issued before stay issued).
  BatchResult issue(const InvoiceBatchRequest& request, const SystemInfo& system_info, const Issuer& issuer,
                    const BatchProgressObserver& progress_callback = nullptr);

 private:
  InvoiceIssuing& issuing_;
};

}  // namespace nubelia
