// Rectifying, cancelling, deleting and re-exporting stored invoices.
#include "services/invoicing/stored_invoice_actions.h"

#include <filesystem>
#include <stdexcept>

#include "config/secure_config.h"
#include "config/settings_keys.h"
#include "services/formats/xml_service.h"
#include "services/invoicing/invoice_rectification.h"
#include "services/storage/invoice_archives.h"
#include "services/storage/invoice_store.h"
#include "services/storage/submission_store.h"
#include "services/verifactu/archive_chain_check.h"
#include "services/verifactu/invoice_anomaly_log.h"
#include "utils/atomic_file.h"
#include "utils/logging.h"
#include "utils/text.h"

namespace nubelia {
namespace {

namespace fs = std::filesystem;

auto logger() { return get_logger("services.stored_invoice_actions"); }

// AEAT accepted the record: one of the accepted states, alone or followed by ":" and a code.
bool blocks_deletion(const std::string& status) {
  return status_is_one_of(status, {"Correcto", "AceptadoConErrores", "Correct", "Accepted"});
}

// The record as it was chained: the stored fingerprint, link and time stamp, so nothing is
// hashed again; the system identity is today's.
VerifactuRecord rebuilt_record(const StoredInvoiceView& view, const SystemInfo& system) {
  // The row is read into a local copy so that it can be moved into the record below.
  Invoice invoice = view.row.invoice();
  // Copied out before the record is built: the initializers run in the order written, so by the
  // time the time stamp is set the invoice has already been moved away.
  auto stamp = invoice.generation_timestamp;
  return VerifactuRecord(VerifactuRecordFields{
      .invoice = std::move(invoice),
      .hash_value = view.row.hash_value.value_or(""),
      .previous_hash = view.row.previous_hash,
      .previous_invoice_number = view.previous_invoice_number,
      .previous_invoice_date = view.previous_invoice_date,
      .generation_timestamp = stamp,
      .system_info = system,
  });
}

// True for one or more ASCII digits. The empty text counts as no number, so a caller can append
// what passed without checking for emptiness.
bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// The stem of the row's files. Issuing gives a later invoice with an already used full
// number the stem with "_2", "_3", ...; its PDF name shows which one, so the rebuilt copy
// replaces this invoice's file and not another's.
std::string row_file_stem(const Invoice& invoice, const StoredInvoiceRow& row) {
  // The plain stem, before any suffix, comes from the full invoice number. It is also the answer
  // whenever the PDF name doesn't match the pattern below, an empty pdf_path included.
  std::string stem = invoice_file_stem(invoice.full_invoice_number());
  const std::string pdf = fs::path(row.pdf_path).filename().string();
  const std::string prefix = "Factura_" + stem + "_";
  // The name must hold the prefix, at least one character and the four of ".pdf". With stem "A-7"
  // the prefix "Factura_A-7_" has 12 characters, so "Factura_A-7_2.pdf" with its 17 passes the
  // test 17 > 16, while "Factura_A-7.pdf" with 15 doesn't.
  if (pdf.size() > prefix.size() + 4 && pdf.compare(0, prefix.size(), prefix) == 0 &&
      pdf.compare(pdf.size() - 4, 4, ".pdf") == 0) {
    // What stands between prefix and extension: for "Factura_A-7_2.pdf" that is 17 - 12 - 4 = 1
    // character, "2", and the stem becomes "A-7_2".
    const std::string n = pdf.substr(prefix.size(), pdf.size() - prefix.size() - 4);
    // A tail with anything but digits belongs to some other name, so the stem stays plain and no
    // made-up suffix reaches the XML file name.
    if (all_digits(n)) stem += "_" + n;
  }
  return stem;
}

// A cancellation's answer: the new invoice's number and the row its append stored, or why
// there is none ("Failed" when the issue failed without a word).
CancelResult cancelled(const RectifyResult& result) {
  // The refusal code passes through unchanged, so a caller can treat a failed cancellation like a
  // failed rectification. Only the wording of a silent not_issued is filled in.
  if (!result) {
    const bool unexplained = result.code().kind == RectifyRefusal::not_issued && result.message().empty();
    return {result.code(), unexplained ? "Failed" : result.message()};
  }
  const std::string number = strip(result->invoice_number);
  return CancellingInvoice{number, result->invoice_id};
}

// Both parts are needed: series "A" and number "7" give "A-7.xml", but a number without a series
// falls back to the fixed name rather than one that starts with a hyphen.
std::string suggested_xml_name(const StoredAsWritten& written) {
  const std::string series = written.invoice_series().text(), number = written.invoice_number().text();
  return !series.empty() && !number.empty() ? series + "-" + number + ".xml" : "invoice.xml";
}

}  // namespace

// rectification_ is built from the member invoices_, not from the parameter, which has been moved
// from by then. This relies on invoices_ being declared before rectification_ in the class, since
// members are initialized in declaration order.
StoredInvoiceActions::StoredInvoiceActions(std::shared_ptr<const InvoiceStore> records,
                                           std::shared_ptr<const SubmissionStore> submissions,
                                           std::shared_ptr<InvoiceIssuing> invoices, std::shared_ptr<XmlService> xml,
                                           std::shared_ptr<const SecureConfig> settings,
                                           std::shared_ptr<const InvoiceArchives> archives,
                                           std::shared_ptr<InvoiceAnomalyLog> anomalies)
    : records_(std::move(records)),
      submissions_(std::move(submissions)),
      invoices_(std::move(invoices)),
      rectification_(invoices_ ? std::make_unique<InvoiceRectification>(*invoices_) : nullptr),
      xml_(std::move(xml)),
      settings_(std::move(settings)),
      archives_(std::move(archives)),
      anomalies_(std::move(anomalies)) {
  // invoices_, archives_ and anomalies_ are left out on purpose: they may be null, and the methods
  // that use them test for it or rely on an earlier test.
  if (!records_ || !submissions_ || !xml_ || !settings_)
    throw std::invalid_argument("the stored invoice actions need their stores, XML service and settings");
}

// Loads the stored view and leaves the issuing to InvoiceRectification. An unknown id is reported
// before a missing invoice service, so original_not_found holds whether or not rectification is
// available.
RectifyResult StoredInvoiceActions::rectify_invoice(std::int64_t invoice_id, const std::string& rect_type,
                                                    const SystemInfo& system, const std::string& language) {
  const std::optional<StoredInvoiceView> original = records_->get_invoice_by_id(invoice_id);
  if (!original) return {RectifyRefusal::original_not_found, "Original invoice not found"};
  if (!rectification_) return {RectifyRefusal::not_issued, "the invoice service is not available"};
  return rectification_->rectify(*original, rect_type, system, language);
}

// Follows the same steps as rectify_invoice, but lets InvoiceRectification::cancel pick the type
// and reshapes the answer through cancelled().
CancelResult StoredInvoiceActions::cancel_invoice(std::int64_t invoice_id, const SystemInfo& system,
                                                  const std::string& language) {
  const std::optional<StoredInvoiceView> original = records_->get_invoice_by_id(invoice_id);
  if (!original) return {RectifyRefusal::original_not_found, "Original invoice not found"};
  if (!rectification_) return {RectifyRefusal::not_issued, "the invoice service is not available"};
  return cancelled(rectification_->cancel(*original, system, language));
}

// Reads the archived invoice, checks it against its fingerprint, then rectifies it. Standard
// exceptions on the way, such as one from reading the archive, come back as not_issued with their
// text instead of reaching the caller.
RectifyResult StoredInvoiceActions::rectify_archived_invoice(const ArchivedInvoiceId& invoice,
                                                             const std::string& rect_type, const SystemInfo& system,
                                                             const std::string& language) {
  try {
    // Without archives no invoice can be found, so a null archives_ ends in original_not_found on
    // the next line. Everything after that line may therefore dereference archives_.
    const auto original = archives_ ? archives_->invoice(invoice) : std::nullopt;
    if (!original) return {RectifyRefusal::original_not_found, "Original invoice not found"};
    if (!rectification_) return {RectifyRefusal::not_issued, "the invoice service is not available"};
    // Checked after it was read: a record changed meanwhile is refused all the same.
    if (auto refused = tampered_archive_refusal(invoice, *original)) return std::move(*refused);
    // The callback hands rectify a further check of this original against the live records and the
    // archives. It captures by reference, so it must not be kept beyond this call, where
    // `original` ends.
    return rectification_->rectify(
        *original, rect_type, [&] { return archived_rectification_refusal(*records_, *archives_, *original); }, system,
        language);
  } catch (const std::exception& e) {
    return {RectifyRefusal::not_issued, e.what()};
  }
}

// Gives nothing when the record still matches, which lets the caller go on. Otherwise the fault is
// logged, reported and turned into a refusal here, so the caller has only to return it.
std::optional<RectifyResult> StoredInvoiceActions::tampered_archive_refusal(const ArchivedInvoiceId& invoice,
                                                                            const StoredInvoiceView& original) const {
  // archives_ is used without a test because the caller has already read `original` through it.
  const std::optional<ChainFaultKind> fault = archived_record_fault(archives_->folder(), invoice.archive, invoice.id);
  if (!fault) return std::nullopt;
  const std::string nif = original.row.as_written().issuer().nif.string();
  logger()->error("The archived invoice {} of {} no longer matches its fingerprint ({} fault): not rectified",
                  invoice.text(), nif, to_string(*fault));
  // The report is made per issuer NIF, not per invoice, and is skipped when no anomaly log was
  // given; the error line above is written either way.
  if (anomalies_) anomalies_->report_invoice_anomaly(nif);
  return RectifyResult{RectifyRefusal::archived_record_tampered,
                       "The archived invoice " + invoice.text() +
                           " no longer matches its fingerprint: it was changed after it was issued, so nothing is "
                           "built on it"};
}

// Reads the archived invoice once just to learn its type, then hands over to
// rectify_archived_invoice, which reads it again and does the fingerprint check. The type is thus
// taken from an unchecked record, but nothing is issued before the check.
CancelResult StoredInvoiceActions::cancel_archived_invoice(const ArchivedInvoiceId& invoice, const SystemInfo& system,
                                                           const std::string& language) {
  std::string type;
  try {
    const auto original = archives_ ? archives_->invoice(invoice) : std::nullopt;
    if (!original) return {RectifyRefusal::original_not_found, "Original invoice not found"};
    type = original->row.as_written().invoice_type().text();
  } catch (const std::exception& e) {
    return {RectifyRefusal::not_issued, e.what()};
  }
  return cancelled(rectify_archived_invoice(invoice, cancelling_type_for(type), system, language));
}

// The invoice is read in full before it is removed, because the answer needs its number, NIF and
// fingerprint after the row is gone. The status is tested first, so an accepted record never gets
// as far as the store's delete.
DeleteResult StoredInvoiceActions::delete_invoice(std::int64_t invoice_id) const {
  const auto stored = records_->get_invoice_by_id(invoice_id);
  if (!stored) return {DeleteRefusal::not_found, "Invoice not found"};
  const StoredInvoiceRow& row = stored->row;
  const std::string status = row.aeat_status.value_or("");
  if (blocks_deletion(status)) return {DeleteRefusal::aeat_accepted, "AEAT accepted the invoice; it cannot be deleted"};
  bool deleted = false;
  // The store enforces the chain rules itself and signals them by exception. These two are
  // expected outcomes and become refusals; other exceptions go on to the caller.
  try {
    deleted = records_->delete_invoice_by_id(invoice_id);
  } catch (const NotChainTailError& e) {
    return {DeleteRefusal::not_chain_tail, e.what()};
  } catch (const AwaitingAeatAnswerError& e) {
    return {DeleteRefusal::aeat_unanswered, e.what()};
  }
  if (!deleted) return {DeleteRefusal::storage_error, "The invoice was not deleted"};
  const StoredAsWritten written = row.as_written();
  return DeletedInvoice{
      .id = invoice_id,
      .full_invoice_number = written.full_invoice_number().string(),
      .issuer_nif = written.issuer().nif.string(),
      .hash_value = row.hash_value.value_or(""),
      .aeat_status = status,
  };
}

// Reads the setting anew on each call, so a changed mode counts from the next action without
// building this object again.
bool StoredInvoiceActions::local_mode() const {
  return settings::is_local_mode(settings_->get(settings::kVerifactuMode, settings::kDefaultVerifactuMode));
}

RegenerateResult StoredInvoiceActions::regenerate_record_xml(std::int64_t invoice_id, const SystemInfo& system) const {
  if (local_mode()) return {RecordXmlRefusal::local_mode, "Local compliance keeps no AEAT XML"};
  const auto stored = records_->get_invoice_by_id(invoice_id);
  if (!stored) return {RecordXmlRefusal::not_found, "Invoice not found"};
  // What AEAT accepted is the record on file; a rebuild (possibly under a newer system
  // identity) must not take its place.
  if (is_accepted_status(stored->row.aeat_status.value_or("")))
    return {RecordXmlRefusal::aeat_accepted, "AEAT accepted the record on file"};

  // Built once and used twice: for the XML and, through its invoice, for the file name.
  const VerifactuRecord record = rebuilt_record(*stored, system);
  const std::string xml = xml_->generate_invoice_xml(record).xml;
  // Stored before the file is tried, so a full disk or a missing permission costs only the file:
  // the call still succeeds, with an empty path.
  submissions_->update_invoice_xml(invoice_id, xml);

  std::string written;
  try {
    // Without the invoice service there is no folder, and the empty path skips the file without
    // counting as an error.
    const fs::path folder = invoices_ ? invoices_->aeat_xml_dir : fs::path();
    if (!folder.empty()) {
      fs::create_directories(folder);
      const fs::path path = folder / ("Factura_" + row_file_stem(record.invoice, stored->row) + ".xml");
      write_file_atomically(path, xml, 0644);
      written = path.string();
    }
  } catch (const std::exception& e) {
    logger()->warn("generate_invoice_xml: disk write failed: {}", e.what());
    written.clear();
  }
  return written;
}

RecordXmlCopyResult StoredInvoiceActions::record_xml_copy(std::int64_t invoice_id, const SystemInfo& system) const {
  const auto stored = records_->get_invoice_by_id(invoice_id);
  if (!stored) return {RecordXmlRefusal::not_found, "Invoice not found"};
  std::string xml;
  if (local_mode()) {
    xml = xml_->generate_invoice_xml(rebuilt_record(*stored, system), false, true, std::nullopt, true).xml;
  } else {
    // Text already stored is returned as it is, so an accepted record is never rebuilt while its
    // XML is on file. A missing and an empty XML are treated alike.
    xml = submissions_->get_invoice_xml(invoice_id).value_or("");
    if (xml.empty()) {
      xml = xml_->generate_invoice_xml(rebuilt_record(*stored, system)).xml;
      // Saved at once so that the next copy returns this same text, even if the system identity
      // passed in has changed by then.
      submissions_->update_invoice_xml(invoice_id, xml);
    }
  }
  return RecordXmlCopy{std::move(xml), suggested_xml_name(stored->row.as_written())};
}

}  // namespace nubelia
