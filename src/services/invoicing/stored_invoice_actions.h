#pragma once
// What may be done to an invoice already stored: rectify or cancel it with a rectifying
// invoice, delete it while the chain allows, and build its AEAT XML again from the record
// as it was chained. Each answers an Outcome; the page shapes it.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "models/verifactu.h"
#include "services/invoicing/invoice_issuing.h"
#include "services/invoicing/invoice_rectification.h"
#include "utils/outcome.h"

namespace nubelia {

class InvoiceAnomalyLog;
class InvoiceArchives;
class InvoiceStore;
class SecureConfig;
struct ArchivedInvoiceId;
class SubmissionStore;
class XmlService;

// The rectifying invoice that cancels a stored one: its full number and, when it can be
// found again by that number, its row.
struct CancellingInvoice {
  std::string invoice_number;
  std::optional<std::int64_t> invoice_id;
  bool operator==(const CancellingInvoice&) const = default;
};
using CancelResult = Outcome<CancellingInvoice, RectifyFailure>;

// Why a stored invoice was not deleted.
enum class DeleteRefusal {
  not_found,
  aeat_accepted,    // AEAT accepted the record: it stays
  aeat_unanswered,  // sent to AEAT, no answer read: AEAT may hold it, so it stays
  not_chain_tail,   // a later record is chained to it
  storage_error,    // the store removed nothing
};
// What was deleted, for the event log.
struct DeletedInvoice {
  std::int64_t id = 0;
  std::string full_invoice_number;
  std::string issuer_nif;
  std::string hash_value;
  std::string aeat_status;
  bool operator==(const DeletedInvoice&) const = default;
};
using DeleteResult = Outcome<DeletedInvoice, DeleteRefusal>;

// Why a stored invoice's AEAT XML was not built again.
enum class RecordXmlRefusal {
  local_mode,  // local compliance keeps no AEAT XML
  not_found,
  aeat_accepted,  // the accepted record on file stays as it is
};
// The path of the XML file written; empty when none was (no folder, or the disk refused).
using RegenerateResult = Outcome<std::string, RecordXmlRefusal>;

// A stored invoice's XML as a copy for the user: the text and the name the save dialog
// proposes ("<series>-<number>.xml", else "invoice.xml").
struct RecordXmlCopy {
  std::string xml;
  std::string suggested_name;
  bool operator==(const RecordXmlCopy&) const = default;
};
using RecordXmlCopyResult = Outcome<RecordXmlCopy, RecordXmlRefusal>;

class StoredInvoiceActions {
 public:
  // `invoices` issues the rectifying invoices and names the AEAT XML folder (none: no
  // rectification and no XML file on disk). `settings` gives the mode at each use.
  // `archives` reads the invoices a database split left in its archives (none: no archived
  // invoice is found). `anomalies` takes the report of an archived invoice found forged
  // (none: it is only logged).
  StoredInvoiceActions(std::shared_ptr<const InvoiceStore> records, std::shared_ptr<const SubmissionStore> submissions,
                       std::shared_ptr<InvoiceIssuing> invoices, std::shared_ptr<XmlService> xml,
                       std::shared_ptr<const SecureConfig> settings,
                       std::shared_ptr<const InvoiceArchives> archives = nullptr,
                       std::shared_ptr<InvoiceAnomalyLog> anomalies = nullptr);

  // A rectifying invoice of `rect_type` (R1..R5, checked by the caller) that cancels the
  // stored invoice in full.
  RectifyResult rectify_invoice(std::int64_t invoice_id, const std::string& rect_type, const SystemInfo& system,
                                const std::string& language);
  // The same with the type chosen for the invoice (R5 for a simplified one, else R1).
  CancelResult cancel_invoice(std::int64_t invoice_id, const SystemInfo& system, const std::string& language);
  // The same for an invoice kept in an archive; the rectifying invoice goes into the live
  // file's chain. The archived invoice is first checked against its own fingerprint: one
  // whose figures, fields or records no longer give it is refused (archived_record_tampered)
  // and reported as the chain check reports a broken chain.
  RectifyResult rectify_archived_invoice(const ArchivedInvoiceId& invoice, const std::string& rect_type,
                                         const SystemInfo& system, const std::string& language);
  CancelResult cancel_archived_invoice(const ArchivedInvoiceId& invoice, const SystemInfo& system,
                                       const std::string& language);
  // Deletes the stored invoice unless AEAT accepted it or a later record is chained to it.
  DeleteResult delete_invoice(std::int64_t invoice_id) const;

  // Whether the mode keeps records locally, where no AEAT XML is kept.
  bool local_mode() const;
  // Builds the record's AEAT XML again (fingerprint, link and time stamp as chained; the
  // system identity of today), stores it with the record and writes its file in the AEAT
  // XML folder. A failed file write is logged and leaves the path empty.
  RegenerateResult regenerate_record_xml(std::int64_t invoice_id, const SystemInfo& system) const;
  // The XML a copy of the record holds: in local mode the standalone record, else the
  // stored AEAT XML (built and stored first when there is none).
  RecordXmlCopyResult record_xml_copy(std::int64_t invoice_id, const SystemInfo& system) const;

 private:
  std::shared_ptr<const InvoiceStore> records_;
  std::shared_ptr<const SubmissionStore> submissions_;
  std::shared_ptr<InvoiceIssuing> invoices_;
  std::unique_ptr<InvoiceRectification> rectification_;  // absent without `invoices`
  std::shared_ptr<XmlService> xml_;
  std::shared_ptr<const SecureConfig> settings_;
  std::shared_ptr<const InvoiceArchives> archives_;
  std::shared_ptr<InvoiceAnomalyLog> anomalies_;

  // The refusal of an archived invoice that no longer matches its fingerprint, reported.
  std::optional<RectifyResult> tampered_archive_refusal(const ArchivedInvoiceId& invoice,
                                                        const StoredInvoiceView& original) const;
};

}  // namespace nubelia
