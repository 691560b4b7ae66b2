#pragma once
// Issuing one invoice: InvoiceIssuing chains it to its issuer's last record and stores it
// (the chain step, under the issuing lock), then writes its XML file and PDF and, in
// local-compliance mode, signs and e-mails it. Every invoice the system issues goes through
// these two steps: the create_* calls here run both; rectifying (InvoiceRectification,
// invoice_rectification.h) issues through create_rectifying_invoice, and batch issuing
// (InvoiceBatch, invoice_batch.h) runs the steps itself, one row after another. The PDF
// signature and the e-mails are the delivery's (InvoiceDelivery, invoice_delivery.h), an
// object of its own that the composition root builds beside issuing and gives it; issuing in
// turn is the delivery's remaker of a stored invoice's PDF.
//
// Once the record is stored and chained the invoice exists: whatever fails after that
// (XML copy, PDF, signature, e-mail, stock) is reported as a warning of a successful
// issue, never as a failure, since a retry would issue a second, chained invoice.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "models/invoice.h"
#include "models/verifactu.h"
#include "services/bookkeeping/stock_service.h"
#include "services/documents/document_service.h"
#include "services/formats/xml_service.h"
#include "services/invoicing/batch_rows.h"
#include "services/invoicing/invoice_delivery.h"
#include "services/invoicing/invoice_file_stem.h"
#include "services/invoicing/record_rules.h"
#include "services/storage/data_set_locks.h"
#include "services/storage/storage_service.h"
#include "services/verifactu/hash_service.h"
#include "services/verifactu/qr_service.h"
#include "services/verifactu/signing_failure_log.h"
#include "utils/disk_space.h"
#include "utils/json.h"
#include "utils/outcome.h"

namespace nubelia {

class DataFolders;
class DecryptedCertificateSlot;
class SecureConfig;

// Serialises issuing in the whole process: held from the chain-tail read until the new
// record is stored and its documents are written. Re-entrant, so a caller that must keep
// a drawn number unique until the invoice is stored may hold it around create_invoice.
// Lock order: this lock first, the event log's second. It knows the thread holding it, so
// the steps that must run under it can check that they do.
class IssuingLock {
 public:
  void lock();
  void unlock();
  bool held_by_this_thread() const;

 private:
  std::recursive_mutex mutex_;
  std::atomic<std::thread::id> holder_{};
  int depth_ = 0;  // guarded by mutex_
};
IssuingLock& issuing_lock();

// Why an issue was refused: the kind of failure and, for a record that would break one of
// AEAT's rules, which one.
struct IssueFailure {
  enum class Kind {
    none,
    creation_failed,   // the record could not be stored
    duplicate_number,  // the issuer already holds the number in that series
    database_damaged,  // the database file is damaged; a restore is the way back
    no_space,          // the disk holding the database is full
    record_rule,       // the record would break one of AEAT's rules (`rule` says which)
    facturae_invalid,  // an invoice to a public administration whose Facturae file FACe would refuse
  };
  using enum Kind;
  IssueFailure(Kind failure = none, RecordRule broken = RecordRule::none)  // NOLINT(google-explicit-constructor)
      : kind(failure), rule(broken) {}
  Kind kind;
  RecordRule rule;
  bool operator==(const IssueFailure&) const = default;
};

// The page's reason for a refused issue: "duplicate_number", "database_damaged", "no_space",
// "facturae_invalid", the broken rule's reason (record_rule_reason), or "creation_failed" for
// any other failure.
inline const char* issue_refusal_reason(const IssueFailure& failure) {
  switch (failure.kind) {
    case IssueFailure::duplicate_number: return "duplicate_number";
    case IssueFailure::facturae_invalid: return "facturae_invalid";
    case IssueFailure::database_damaged: return "database_damaged";
    case IssueFailure::no_space: return kNoSpace;
    case IssueFailure::record_rule: return record_rule_reason(failure.rule);
    default: return "creation_failed";
  }
}

// An invoice issued: its record is stored and chained. `pdf_path` is empty when no PDF was
// asked for or it could not be made.
struct IssuedInvoice {
  std::string message;
  std::string pdf_path;
  std::int64_t invoice_id = 0;
  std::string hash_value;
  std::string xml_path;  // the XML file written for the mode; empty when none
  // A local issue left unsigned, without a certificate or by a certificate that failed to
  // sign: names what was left unsigned (and why).
  std::optional<std::string> unsigned_warning;
  // A stored invoice whose stock was not (fully) lowered: names the lines left out.
  std::optional<std::string> stock_warning;
  // An invoice to a public administration whose Facturae file could not be written.
  std::optional<std::string> facturae_warning;
  bool operator==(const IssuedInvoice&) const = default;
};
// The invoice issued, or why nothing was stored.
using IssueResult = Outcome<IssuedInvoice, IssueFailure>;

// The invoice a rectifying invoice rectifies, as its record's rules see it: its type and
// whether it names a recipient with a name and a NIF.
struct RectifiedInvoice {
  std::string type;
  bool has_recipient = true;
};

// "DD-MM-YYYY" of a stored record's date text (ISO date or date-time); text in another
// form comes back unchanged.
std::string parse_date_to_ddmmyyyy(const std::string& date_str);

// The record stores issuing reads and writes: the chain, the issuer count of the system
// identity, and the customers' e-mail addresses; and the stock an issued invoice lowers.
struct InvoiceStores {
  std::shared_ptr<const InvoiceStore> invoices;
  std::shared_ptr<const IssuerStore> issuers;
  std::shared_ptr<const CustomerStore> customers;
  std::shared_ptr<InvoiceStock> stock;  // absent: issuing leaves stock alone
  // Shared by every caller on the same file: held file stems, the rectification lock.
  std::shared_ptr<DataSetLocks> locks;
  // The data set's decrypted certificate, for signing the records and PDFs; absent: each
  // signing decrypts the file.
  std::shared_ptr<DecryptedCertificateSlot> certificates;

  static InvoiceStores of(const std::shared_ptr<const StorageService>& storage);
};

class InvoiceIssuing : public InvoicePdfRemaker {
 public:
  // The stores are the caller's (std::invalid_argument when one but the stock is missing);
  // `output_dir`, the "invoices" data folder, is named (std::invalid_argument for an empty
  // one). `settings` gives the mode and the certificate, read at each use. `renderer` prints
  // the PDFs (none: every PDF fails, the records are still stored). `delivery` signs the
  // PDFs of local issues and mails them; it looks for PDFs in `output_dir`
  // (std::invalid_argument without one, or for one looking elsewhere). Throws when the
  // documents folder cannot be created.
  InvoiceIssuing(InvoiceStores stores, const std::string& output_dir, std::shared_ptr<const SecureConfig> settings,
                 std::shared_ptr<PdfRenderer> renderer, std::shared_ptr<const InvoiceDelivery> delivery);

  // Issues the invoice (its number, issuer and lines set). The generation time stamp is
  // taken here, inside the lock, right before the fingerprint, so chain order and links
  // agree. `with_record`, when given, is stored in the record's own transaction (a throw
  // from it refuses the issue as creation_failed, storing nothing). Never throws.
  IssueResult create_invoice(Invoice& invoice, const SystemInfo& system_info, const std::string& language = "es",
                             bool generate_pdf = true, bool auto_email = true, const RecordStep& with_record = {});

  // The issue of an invoice the user filled in, PDF and e-mail included: an invoice to a
  // public administration is refused before it is chained (facturae_invalid, the fault as
  // its message) when its Facturae file could not be written as FACe takes it, and once
  // issued that file is written into the "facturae" folder of `folders` (made then; its
  // failure is facturae_warning).
  IssueResult create_form_invoice(Invoice& invoice, const SystemInfo& system_info, const std::string& language,
                                  const DataFolders& folders, const RecordStep& with_record = {});

  // The same for an invoice built from other data: it takes the next number of its series
  // (the type's of the issue year when it names none), drawn inside the chain append, so
  // no other issue can take that number in between.
  // `with_record` as for create_invoice.
  IssueResult create_numbered_invoice(Invoice& invoice, const SystemInfo& system_info,
                                      const std::string& language = "es", const RecordStep& with_record = {});

  // The issue of a rectifying invoice of `rectified`, PDF and e-mail included: its number
  // drawn as create_numbered_invoice's. Rectifying (InvoiceRectification) builds it.
  IssueResult create_rectifying_invoice(Invoice& invoice, const SystemInfo& system_info, const std::string& language,
                                        const RectifiedInvoice& rectified);

  // Makes the PDF of the stored invoice again, where the register or a mail found none or
  // an empty one (a power cut, a deleted file): printed and signed as its issue would, in
  // the invoices folder under its stored name there (else "Factura_<stem>.pdf"), and its
  // paths stored with the record. The path written.
  PdfRemakeResult remake_pdf(std::int64_t invoice_id, const std::string& language) const override;

  std::string get_last_invoice_hash(const std::string& issuer_nif = {}) const;
  bool verify_chain_integrity(const std::string& issuer_nif = {}) const;

  // The e-mail of a locally kept invoice, best-effort (its PDF is signed by the delivery).
  // "" without SMTP; otherwise a status line beginning with "\n". Never throws.
  std::string email_local_invoice_if_smtp(const Invoice& invoice, const std::string& pdf_path,
                                          const std::string& xml_path, const std::string& language = "es") const;

  // Set once by the bridge after construction; issuing runs without them while empty
  // (the stock starts as the one of the stores).
  void set_event_log_service(std::shared_ptr<SigningFailureLog> log);
  void set_stock_service(std::shared_ptr<InvoiceStock> stock);
  std::shared_ptr<SigningFailureLog> event_log_service() const;
  std::shared_ptr<InvoiceStock> stock_service() const;
  // The delivery this issuing signs and mails through, as given; it lives as long as this
  // service. A batch mails its rows through it.
  const InvoiceDelivery& delivery() const { return *delivery_; }

  HashService hash_service;
  std::shared_ptr<const QrService> qr_service;  // absent in the legacy "disabled" mode
  std::shared_ptr<DocumentService> document_service;
  XmlService xml_service;
  InvoiceStores stores;
  std::filesystem::path output_dir;
  std::filesystem::path local_xml_dir;
  std::filesystem::path aeat_xml_dir;

 private:
  // Batch issuing chains its rows here and completes each on a task of its own.
  friend class InvoiceBatch;

  struct IssueOptions {
    std::string language = "es";
    bool generate_pdf = true;
    bool auto_email = true;
    bool draw_number = false;  // number the invoice in its series inside the chain append
    RecordStep with_record;
    // A rectifying invoice: the type of the invoice it rectifies and whether that one names
    // a recipient with a NIF.
    std::optional<std::string> rectified_type;
    bool rectified_has_recipient = true;
  };
  // One issue between its steps: what the chain step stored and the later steps need.
  // Holds its file stem from the chain step until the issue is over, so no other issue of
  // this process takes the same file names meanwhile.
  struct IssueDraft {
    explicit IssueDraft(HeldNames& stems) : stems_(stems) {}
    IssueDraft(const IssueDraft&) = delete;
    IssueDraft& operator=(const IssueDraft&) = delete;
    ~IssueDraft();
    // Takes the first candidate of `wanted` that is neither on disk nor held as `stem`.
    void take_stem(const std::string& wanted, const std::vector<std::filesystem::path>& folders);
    void release_stem();

    std::string mode;
    bool local = false;
    bool no_certificate = false;  // a local issue without a certificate signs nothing
    IssuedInvoice result;         // the stored record's id and fingerprint, then the rest
    std::string previous_hash, soap_xml, signed_xml;
    std::string signing_error;  // why the local record is not signed, or not on disk
    // Why a configured certificate did not sign the local record, or the PDF.
    std::string xml_signing_error, pdf_signing_error;
    std::string stem, html_path, pdf_path, pdf_error;
    std::filesystem::path xml_file;
    bool pdf_failed = false;
    std::vector<std::string> warnings;

   private:
    HeldNames& stems_;
    std::string held_stem_;
  };
  // Chain step, then complete_issue.
  IssueResult issue(Invoice& invoice, const SystemInfo& system_info, const IssueOptions& options);
  // The chain step, under the issuing lock: the record built on its chain tail, its file
  // names chosen and the record stored in one transaction. Refused when nothing was stored.
  // A batch passes the append session it keeps over its rows: one connection for them all,
  // rather than one opened, and its log emptied into the file, for each row.
  Outcome<void, IssueFailure> chain_record(Invoice& invoice, const SystemInfo& system_info, const IssueOptions& options,
                                           IssueDraft& draft, ChainAppend::Session* session = nullptr);
  // Everything after the record is stored, outside the lock: the XML file, the PDF and its
  // signature, the follow-up steps and the answer. Never fails the issue.
  IssuedInvoice complete_issue(Invoice& invoice, const IssueOptions& options, IssueDraft& draft);
  Outcome<void, IssueFailure> refusal(IssueFailure failure, const std::exception& e) const;
  // The issue's refusal for a refused step of the chain append.
  Outcome<void, IssueFailure> append_refusal(AppendRefusal refused, const std::string& message) const;
  // The system identity of a record issued now.
  SystemInfo system_info_now(const SystemInfo& given) const;
  // The XML file of the mode, written on a thread of its own; no future when none is due.
  std::future<std::optional<std::string>> start_record_file(IssueDraft& draft) const;
  // Waits for the XML file and puts its outcome into the draft; once.
  void join_record_file(IssueDraft& draft, std::future<std::optional<std::string>>& xml_write) const;
  // The PDF, its signature, and the record's document paths when it was not made.
  void make_documents(const Invoice& invoice, const IssueOptions& options, IssueDraft& draft,
                      std::future<std::optional<std::string>>& xml_write) const;
  // The signing-failure entry, the e-mail and the stock; the e-mail status line.
  std::string follow_up(const Invoice& invoice, const IssueOptions& options, IssueDraft& draft) const;
  static IssuedInvoice answer(const IssueOptions& options, IssueDraft& draft, const std::string& email_status);
  // The stored e-mail address of the customer with that tax number; empty when none.
  std::string customer_email(const std::string& nif) const;

  std::shared_ptr<const SecureConfig> settings_;
  std::shared_ptr<const InvoiceDelivery> delivery_;
  mutable std::mutex wiring_mutex_;
  std::shared_ptr<SigningFailureLog> event_log_service_;
  std::shared_ptr<InvoiceStock> stock_service_;
};

}  // namespace nubelia
