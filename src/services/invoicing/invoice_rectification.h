#pragma once
// Rectifying a stored invoice: a rectifying invoice that cancels it in full, at most one.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "services/invoicing/invoice_issuing.h"

namespace nubelia {

class InvoiceArchives;
class InvoiceStore;

// Why a rectifying invoice was not issued.
enum class RectifyRefusal {
  original_not_found,
  not_issued,                // the issue was refused or failed; the text says why
  already_rectified,         // the invoice is itself a rectifying invoice
  already_cancelled,         // a rectifying invoice already cancels it in full
  record_rule,               // the record would break one of AEAT's rules
  archived_record_tampered,  // the archived invoice no longer matches its fingerprint
};
// The refusal with the rule broken, when one was.
struct RectifyFailure {
  RectifyFailure(RectifyRefusal refusal = RectifyRefusal::not_issued,  // NOLINT(google-explicit-constructor)
                 RecordRule broken = RecordRule::none)
      : kind(refusal), rule(broken) {}
  RectifyRefusal kind;
  RecordRule rule;
  bool operator==(const RectifyFailure&) const = default;
};

// The rectifying invoice issued: its full number, the message, its PDF and the row
// the chain append stored it in.
struct RectifyingInvoice {
  std::string invoice_number;
  std::string message;
  std::string pdf_path;
  std::int64_t invoice_id = 0;
  bool operator==(const RectifyingInvoice&) const = default;
};
using RectifyResult = Outcome<RectifyingInvoice, RectifyFailure>;

// Issues the rectifying invoice that cancels a stored invoice in full, each line with its
// quantity negated, naming the invoice, through the issuing it is given. Refused for a
// rectifying invoice and for an invoice a rectifying invoice already cancels;
// rectifications of one data set run one at a time (its rectification lock), so two of the
// same invoice cannot both find none. The original is read once, by the caller or here,
// and its view handed on.
class InvoiceRectification {
 public:
  // `issuing` issues the rectifying invoices and names the stores the live checks read; it
  // outlives this object.
  explicit InvoiceRectification(InvoiceIssuing& issuing) : issuing_(issuing) {}

  // Why a stored invoice may not be rectified (none: it may), asked under the
  // rectification lock.
  using RectificationCheck = std::function<std::optional<RectifyResult>()>;

  // A rectifying invoice of type `rect_type` of the invoice stored in the live file as
  // `original`. Never throws.
  RectifyResult rectify(const StoredInvoiceView& original, const std::string& rect_type, const SystemInfo& system_info,
                        const std::string& language = "es");
  // The same for an invoice read elsewhere (an archive's), with the check that fits where
  // it is kept. The rectifying invoice goes into the live file's chain.
  RectifyResult rectify(const StoredInvoiceView& original, const std::string& rect_type,
                        const RectificationCheck& refusal, const SystemInfo& system_info,
                        const std::string& language = "es");
  // The same with the type chosen for the stored invoice: R5 for a simplified invoice, R1
  // for any other.
  RectifyResult cancel(const StoredInvoiceView& original, const SystemInfo& system_info,
                       const std::string& language = "es");
  // rectify and cancel of the live file's invoice with that row (original_not_found when
  // there is none).
  RectifyResult rectify(std::int64_t original_invoice_id, const std::string& rect_type, const SystemInfo& system_info,
                        const std::string& language = "es");
  RectifyResult cancel(std::int64_t invoice_id, const SystemInfo& system_info, const std::string& language = "es");

 private:
  // The live file's invoice with that row, or why there is none.
  Outcome<StoredInvoiceView, RectifyFailure> stored(std::int64_t invoice_id) const;

  InvoiceIssuing& issuing_;
};

// The rectifying type that cancels an invoice of `invoice_type` (surrounding blanks
// ignored): R5 for a simplified invoice (F2), R1 for any other.
std::string cancelling_type_for(const std::string& invoice_type);

// Why the stored invoice of `invoice_type` cannot be cancelled in full once more: it is a
// rectifying invoice itself, or a rectifying invoice already cancels it (a second one
// would cancel the amounts twice). Hold the data set's rectification lock
// (DataSetLocks) from this check until the
// rectifying invoice is stored.
std::optional<RectifyResult> rectification_refusal(const InvoiceStore& store, std::int64_t invoice_id,
                                                   const std::string& invoice_type);
// The same for an invoice kept in an archive: a rectifying invoice of it may be in the live
// file or in any archive. Throws when an archive cannot be read.
std::optional<RectifyResult> archived_rectification_refusal(const InvoiceStore& live, const InvoiceArchives& archives,
                                                            const StoredInvoiceView& original);

}  // namespace nubelia
