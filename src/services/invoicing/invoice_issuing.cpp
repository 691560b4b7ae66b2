// Issuing one invoice: the chain append, the XML file of the mode, the documents, the
// local signature and e-mail, and the optional follow-up steps.
#include "services/invoicing/invoice_issuing.h"

#include <future>
#include <mutex>
#include <stdexcept>
#include <system_error>

#include "config/data_folders.h"
#include "config/secure_config.h"
#include "config/settings_keys.h"
#include "config/verifactu_config.h"
#include "services/invoicing/facturae_file.h"
#include "services/invoicing/invoice_delivery.h"
#include "services/invoicing/production_binding.h"
#include "services/signing/certificate_service.h"
#include "services/storage/file_health.h"
#include "utils/atomic_file.h"
#include "utils/disk_space.h"
#include "utils/formatters.h"
#include "utils/invariant.h"
#include "utils/json.h"
#include "utils/logging.h"
#include "utils/text.h"

namespace nubelia {
namespace fs = std::filesystem;

namespace {

auto logger() { return get_logger("services.invoice_service"); }

constexpr const char* kFirstInvoiceWarning =
    "\n\n⚠️ IMPORTANT: This is marked as the FIRST invoice (PrimerRegistro=S). If you have previously submitted "
    "invoices to AEAT with this system, use 'Import Hash' in the Database tab to import the last hash and "
    "continue the chain.";

// The mode of one issuing, read once; unreadable settings count as local compliance.
std::string read_mode(const SecureConfig& config) {
  try {
    return settings::verifactu_mode(config);
  } catch (...) {
    log_swallowed(*logger(), "Reading the VERI*FACTU mode");
    return "local_compliance";
  }
}

bool is_submitting(const std::string& mode) { return mode == "preproduction" || mode == "production"; }

// Whether the three files named after `stem` are all free in every folder.
bool stem_free_on_disk(const std::string& stem, const std::vector<fs::path>& folders) {
  for (const fs::path& folder : folders) {
    for (const char* ext : {".xml", ".pdf", ".html"}) {
      std::error_code ec;
      if (fs::exists(folder / ("Factura_" + stem + ext), ec)) return false;
    }
  }
  return true;
}

// The invoice stays issued and chained; the user learns that nothing of it carries a
// signature until a certificate is configured.
std::string unsigned_issue_warning(bool with_pdf) {
  return std::string("No certificate configured: the local record (XML)") + (with_pdf ? " and the PDF were" : " was") +
         " not signed. Configure a certificate to sign the next invoices.";
}

// A configured certificate that did not sign: the invoice stays issued, and the user
// learns what was left unsigned and why, before more invoices go out the same way.
std::optional<std::string> failed_signing_warning(const std::string& xml_error, const std::string& pdf_error) {
  if (xml_error.empty() && pdf_error.empty()) return std::nullopt;
  std::string what;
  if (!xml_error.empty() && !pdf_error.empty()) {
    what = xml_error == pdf_error
               ? "the local record (XML) and the PDF were not signed: " + xml_error
               : "the local record (XML) was not signed: " + xml_error + "; the PDF was not signed: " + pdf_error;
  } else if (!xml_error.empty()) {
    what = "the local record (XML) was not signed: " + xml_error;
  } else {
    what = "the PDF was not signed: " + pdf_error;
  }
  return "Signing failed: " + what + ". Check the certificate and its password in the settings.";
}

// Lowers the stock of the invoice's products once the invoice is stored. The sale
// stands whatever happens here; a line left out is logged and named in the answer,
// since the stock is then off until corrected by hand.
std::optional<std::string> lower_stock(InvoiceStock& stock, const Invoice& invoice) {
  const std::string number = invoice.full_invoice_number();
  std::string missed;
  try {
    for (const StockStepLine& line : stock.apply_invoice(invoice, number)) {
      if (line.adjusted) continue;
      missed += (missed.empty() ? "" : "; ") + line.code + ": " + refusal_name(line.adjusted.code());
    }
  } catch (const std::exception& e) {
    missed += (missed.empty() ? "" : "; ") + std::string(e.what()) + " (later lines not applied)";
  }
  if (missed.empty()) return std::nullopt;
  const std::string warning = "Stock not updated for invoice " + number + ": " + missed;
  logger()->warn(warning + " (invoice still saved)");
  return warning;
}

}  // namespace

void IssuingLock::lock() {
  mutex_.lock();
  if (depth_++ == 0) holder_.store(std::this_thread::get_id());
}

void IssuingLock::unlock() {
  if (--depth_ == 0) holder_.store(std::thread::id());
  mutex_.unlock();
}

bool IssuingLock::held_by_this_thread() const { return holder_.load() == std::this_thread::get_id(); }

IssuingLock& issuing_lock() {
  static IssuingLock lock;
  return lock;
}

std::string parse_date_to_ddmmyyyy(const std::string& date_str) {
  if (date_str.empty()) return {};
  const size_t dash = date_str.find('-');
  if (dash == 2) return date_str;
  std::optional<LocalDateTime> day;
  if (const size_t t = date_str.find('T'); t != std::string::npos) {
    day = parse_date(date_str.substr(0, t), "%Y-%m-%d");
  } else if (dash == 4) {
    day = parse_date(date_str, "%Y-%m-%d");
  }
  return day ? format_date(day, "%d-%m-%Y") : date_str;
}

InvoiceStores InvoiceStores::of(const std::shared_ptr<const StorageService>& storage) {
  return {share_store(storage, &StorageService::invoices),
          share_store(storage, &StorageService::issuers),
          share_store(storage, &StorageService::customers),
          std::make_shared<StockService>(StockStores::of(storage)),
          share_data_set_locks(storage),
          DecryptedCertificateSlot::of_data_set(storage->database().path())};
}

InvoiceIssuing::InvoiceIssuing(InvoiceStores given, const std::string& output,
                               std::shared_ptr<const SecureConfig> settings, std::shared_ptr<PdfRenderer> renderer,
                               std::shared_ptr<const InvoiceDelivery> delivery)
    : stores(std::move(given)),
      settings_(std::move(settings)),
      delivery_(std::move(delivery)),
      stock_service_(stores.stock) {
  // The local records are signed with the data set's kept certificate.
  xml_service = XmlService(nullptr, stores.certificates);
  // Issuing into another file than the caller's would start a second chain there.
  if (!stores.invoices || !stores.issuers || !stores.customers) {
    throw std::invalid_argument("issuing needs the invoice, issuer and customer stores");
  }
  if (!stores.locks) throw std::invalid_argument("issuing needs the locks of its data set");
  if (!settings_) throw std::invalid_argument("issuing needs the settings store");
  if (!delivery_) throw std::invalid_argument("issuing needs the delivery of its invoices");
  const std::string mode = read_mode(*settings_);
  if (mode != "disabled") {
    qr_service = std::make_shared<QrService>(mode != "preproduction", setting_reader(settings_, "verifactu_mode"));
  }
  document_service =
      std::make_shared<DocumentService>(qr_service, std::move(renderer), DocumentSettings::of(settings_));
  if (output.empty()) throw std::invalid_argument("issuing needs the folder of its documents");
  output_dir = output;
  fs::create_directories(output_dir);
  local_xml_dir = output_dir / "local_xml";
  aeat_xml_dir = output_dir / "aeat_xml";
  std::error_code ignored;
  fs::create_directories(local_xml_dir, ignored);
  fs::create_directories(aeat_xml_dir, ignored);
  // The delivery finds an issued invoice's PDF where this service writes it.
  if (!fs::equivalent(delivery_->invoices_folder(), output_dir, ignored)) {
    throw std::invalid_argument("issuing and its delivery must share the invoices folder");
  }
}

void InvoiceIssuing::set_event_log_service(std::shared_ptr<SigningFailureLog> log) {
  std::lock_guard guard(wiring_mutex_);
  event_log_service_ = std::move(log);
}

void InvoiceIssuing::set_stock_service(std::shared_ptr<InvoiceStock> stock) {
  std::lock_guard guard(wiring_mutex_);
  stock_service_ = std::move(stock);
}

std::shared_ptr<SigningFailureLog> InvoiceIssuing::event_log_service() const {
  std::lock_guard guard(wiring_mutex_);
  return event_log_service_;
}

std::shared_ptr<InvoiceStock> InvoiceIssuing::stock_service() const {
  std::lock_guard guard(wiring_mutex_);
  return stock_service_;
}

std::string InvoiceIssuing::get_last_invoice_hash(const std::string& issuer_nif) const {
  return stores.invoices->get_last_invoice_hash(issuer_nif).previous_hash;
}

bool InvoiceIssuing::verify_chain_integrity(const std::string& issuer_nif) const {
  return stores.invoices->verify_hash_chain(issuer_nif);
}

IssueResult InvoiceIssuing::create_invoice(Invoice& invoice, const SystemInfo& system_info, const std::string& language,
                                           bool generate_pdf, bool auto_email, const RecordStep& with_record) {
  return issue(invoice, system_info, {language, generate_pdf, auto_email, false, with_record});
}

IssueResult InvoiceIssuing::create_form_invoice(Invoice& invoice, const SystemInfo& system_info,
                                                const std::string& language, const DataFolders& folders,
                                                const RecordStep& with_record) {
  // Delivered as its Facturae file: refused before anything else when FACe would refuse it.
  if (std::string fault = public_facturae_fault(invoice); !fault.empty()) {
    return {IssueFailure::facturae_invalid, std::move(fault)};
  }
  IssueResult issued = create_invoice(invoice, system_info, language, true, true, with_record);
  if (issued) issued->facturae_warning = write_public_facturae_file(invoice, folders.data("facturae"));
  return issued;
}

IssueResult InvoiceIssuing::create_numbered_invoice(Invoice& invoice, const SystemInfo& system_info,
                                                    const std::string& language, const RecordStep& with_record) {
  return issue(invoice, system_info, {language, true, true, true, with_record});
}

IssueResult InvoiceIssuing::create_rectifying_invoice(Invoice& invoice, const SystemInfo& system_info,
                                                      const std::string& language, const RectifiedInvoice& rectified) {
  IssueOptions options{language, true, true, true};
  options.rectified_type = rectified.type;
  options.rectified_has_recipient = rectified.has_recipient;
  return issue(invoice, system_info, options);
}

InvoiceIssuing::IssueDraft::~IssueDraft() { release_stem(); }

// Three files named after the stem must all be free: an earlier invoice with the same
// full number (another issuer numbered by hand) keeps its files, and the new one takes
// the stem with "_2", "_3", ... appended. The files appear only after the issuing lock is
// released, so until then the stem is held for the data set: a name another issue holds
// is taken, and one held here is looked for on disk only while held (its former holder
// let it go after writing its files, so they are there to be seen).
void InvoiceIssuing::IssueDraft::take_stem(const std::string& wanted, const std::vector<fs::path>& folders) {
  release_stem();
  for (int n = 1;; ++n) {
    const std::string candidate = n == 1 ? wanted : wanted + "_" + std::to_string(n);
    if (!stems_.try_hold(candidate)) continue;
    bool free = false;
    try {
      free = stem_free_on_disk(candidate, folders);
    } catch (...) {
      stems_.release(candidate);
      throw;
    }
    if (free) {
      stem = candidate;
      held_stem_ = candidate;
      return;
    }
    stems_.release(candidate);
  }
}

void InvoiceIssuing::IssueDraft::release_stem() {
  if (!held_stem_.empty()) stems_.release(held_stem_);
  held_stem_.clear();
}

IssueResult InvoiceIssuing::issue(Invoice& invoice, const SystemInfo& system_info, const IssueOptions& options) {
  IssueDraft draft(stores.locks->invoice_file_stems);
  if (Outcome<void, IssueFailure> chained = chain_record(invoice, system_info, options, draft); !chained) {
    return {chained.code(), chained.message()};
  }
  return complete_issue(invoice, options, draft);
}

Outcome<void, IssueFailure> InvoiceIssuing::refusal(IssueFailure failure, const std::exception& e) const {
  const fs::path folder = stores.invoices ? fs::absolute(stores.invoices->path()).parent_path() : fs::path();
  if (is_no_space(e, folder)) failure = IssueFailure::no_space;
  return {failure, "Error creating invoice: " + failure_text(e, folder)};
}

SystemInfo InvoiceIssuing::system_info_now(const SystemInfo& given) const {
  // Issuers are added while the application runs: each record states the roster as it is
  // now (a failed count reads as one issuer).
  SystemInfo system_info = given;
  try {
    system_info.indicador_multiples_ot =
        get_system_usage_flags(stores.issuers->get_issuer_count()).indicador_multiples_ot;
  } catch (const std::exception&) {
    system_info.indicador_multiples_ot = false;
  }
  return system_info;
}

Outcome<void, IssueFailure> InvoiceIssuing::append_refusal(AppendRefusal refused, const std::string& message) const {
  switch (refused) {
    case AppendRefusal::date_before_previous:
      return {IssueFailure(IssueFailure::record_rule, RecordRule::invoice_date_before_previous), message};
    case AppendRefusal::duplicate_number: return refusal(IssueFailure::duplicate_number, std::runtime_error(message));
    case AppendRefusal::database_damaged: break;
  }
  return refusal(IssueFailure::database_damaged, std::runtime_error(message));
}

Outcome<void, IssueFailure> InvoiceIssuing::chain_record(Invoice& invoice, const SystemInfo& given_system_info,
                                                         const IssueOptions& options, IssueDraft& draft,
                                                         ChainAppend::Session* kept_session) {
  const SystemInfo system_info = system_info_now(given_system_info);
  // The mode is read once and serves every step of this issuing, the stored row included.
  draft.mode = read_mode(*settings_);
  draft.local = draft.mode == "local_compliance";
  const bool local = draft.local;

  try {
    // Its connection opens before the lock and closes after it (made first, so undone
    // last): the close that empties the log is not paid while other issues wait.
    std::unique_ptr<ChainAppend::Session> own_session;
    if (!kept_session) {
      auto opened = stores.invoices->open_append_session();
      if (!opened) return append_refusal(opened.code(), opened.message());
      own_session = std::move(opened).value();
    }
    ChainAppend::Session& session = kept_session ? *kept_session : *own_session;
    // The lock covers the chain append and the choice of the file names only; the files,
    // the PDF and its signature are written after it, so issues run side by side there.
    std::unique_lock lock(issuing_lock());
    std::optional<SignCredentials> credentials;
    if (local) credentials = signing_credentials_in(*settings_);
    draft.no_certificate = local && !credentials;
    // Tail, time stamp, fingerprint, XML texts, document paths and insert run in one
    // database write transaction: a crash leaves the whole record or none, and the time
    // stamp taken right before the fingerprint keeps chain order and links in agreement.
    // A refusal returns at once: a step the store refused has rolled the append back (a
    // drawn number with it), and one of issuing's own drops it uncommitted, which rolls it
    // back, before the lock is let go.
    ChainAppend append(session);
    if (const auto begun = append.begin(invoice, draft.mode); !begun)
      return append_refusal(begun.code(), begun.message());
    const auto read = append.read_tail(invoice, options.draw_number);
    if (!read) return append_refusal(read.code(), read.message());
    const ChainTail& tail = read.value();
    NUBELIA_ASSERT(issuing_lock().held_by_this_thread(), "a record is built on its chain tail under the issuing lock");
    const ZonedDateTime now = now_madrid();
    // Checked on the record as it will be written: its number is drawn by now, and the
    // day of generation is the time stamp's.
    const RecordContext context{date::year_month_day{date::floor<date::days>(now.local)}, options.rectified_type,
                                options.rectified_has_recipient};
    if (const Outcome<void, RecordRule> rules = check_record(invoice, context); !rules) {
      return {IssueFailure(IssueFailure::record_rule, rules.code()), rules.message()};
    }
    if (const auto dated = append.check_date(invoice); !dated) return append_refusal(dated.code(), dated.message());
    draft.previous_hash = tail.previous_hash;
    std::string previous_number, previous_date;
    if (!tail.previous_hash.empty() && tail.has_record) {
      previous_number = tail.full_invoice_number;
      previous_date = parse_date_to_ddmmyyyy(tail.issue_date);
    }
    invoice.generation_timestamp = DateTime(now);
    invoice.timezone_offset = madrid_offset_string(now);
    const std::string hash = hash_service.generate_invoice_hash(invoice, tail.previous_hash);
    draft.result.hash_value = hash;
    const VerifactuRecord record(
        {invoice, hash, tail.previous_hash, previous_number, previous_date, invoice.generation_timestamp, system_info});
    draft.soap_xml = xml_service.generate_invoice_xml(record).xml;
    draft.signed_xml.clear();
    draft.signing_error.clear();
    if (local) {
      try {
        SignedXml local_record = xml_service.generate_invoice_xml(record, false, true, credentials, true);
        draft.signed_xml = local_record.xml;
        // Without a certificate the record stays unsigned (the XML service warns); a
        // configured certificate that does not sign is a signing failure.
        if (credentials && !local_record.is_signed) draft.signing_error = local_record.error;
      } catch (const std::exception& e) {
        draft.signing_error = e.what();
      }
      if (credentials) draft.xml_signing_error = draft.signing_error;
    }
    // The number is drawn in this transaction: the file names follow it, and the
    // document paths are stored with the record rather than by a second commit.
    draft.stem = invoice_file_stem(invoice.full_invoice_number());
    try {
      draft.take_stem(draft.stem, {output_dir, local_xml_dir, aeat_xml_dir});
    } catch (...) {
      log_swallowed(*logger(), "Finding a free file name for " + draft.stem);
    }
    ChainedRecordTexts texts{hash, draft.soap_xml, {}, {}, draft.signed_xml};
    if (options.generate_pdf) {
      draft.pdf_path = (output_dir / ("Factura_" + draft.stem + ".pdf")).string();
      draft.html_path = (output_dir / ("Factura_" + draft.stem + ".html")).string();
      texts.docx_path = draft.html_path;
      texts.pdf_path = draft.pdf_path;
    }
    const auto inserted = append.insert(invoice, texts);
    if (!inserted) return append_refusal(inserted.code(), inserted.message());
    // The writes that belong with the record (the caller's own, its issuer's production
    // commitment), on the record's transaction: both are stored or neither.
    if (options.with_record) options.with_record(append.transaction());
    bind_if_first_production(*stores.issuers, invoice, append.transaction());
    const auto committed = append.commit();
    if (!committed) return append_refusal(committed.code(), committed.message());
    draft.result.invoice_id = committed.value();
  } catch (const std::exception& e) {
    return refusal(IssueFailure::creation_failed, e);
  }
  return {};
}

IssuedInvoice InvoiceIssuing::complete_issue(Invoice& invoice, const IssueOptions& options, IssueDraft& draft) {
  // Stored and chained: from here on the invoice exists, and nothing below may fail it.
  // The XML file is written and synced on a thread of its own while the PDF is made; its
  // outcome joins the answer once the PDF step is over.
  std::future<std::optional<std::string>> xml_write = start_record_file(draft);
  if (options.generate_pdf) {
    make_documents(invoice, options, draft, xml_write);
  }
  join_record_file(draft, xml_write);
  draft.release_stem();
  const std::string email_status = follow_up(invoice, options, draft);
  return answer(options, draft, email_status);
}

std::future<std::optional<std::string>> InvoiceIssuing::start_record_file(IssueDraft& draft) const {
  const bool local = draft.local;
  if (local && draft.signed_xml.empty()) {
    logger()->warn("Could not auto-save signed XML to disk: " + draft.signing_error);
    return {};
  }
  if (!local && !is_submitting(draft.mode)) return {};
  draft.xml_file = (local ? local_xml_dir : aeat_xml_dir) / ("Factura_" + draft.stem + ".xml");
  return std::async(std::launch::async, [&draft, local] {
    try {
      write_file_atomically(draft.xml_file, local ? draft.signed_xml : draft.soap_xml, 0644);
      return std::optional<std::string>();
    } catch (const std::exception& e) {
      return std::optional<std::string>(e.what());
    }
  });
}

void InvoiceIssuing::join_record_file(IssueDraft& draft, std::future<std::optional<std::string>>& xml_write) const {
  if (!xml_write.valid()) return;
  const std::optional<std::string> failure = xml_write.get();
  if (!failure) {
    draft.result.xml_path = draft.xml_file.string();
    return;
  }
  const std::string& what = *failure;
  if (draft.local) {
    logger()->warn("Could not auto-save signed XML to disk: " + what);
    if (draft.signing_error.empty()) draft.signing_error = what;
  } else {
    logger()->warn("Could not save AEAT XML to disk: " + what);
  }
  draft.warnings.push_back("XML file not saved: " + what);
}

void InvoiceIssuing::make_documents(const Invoice& invoice, const IssueOptions& options, IssueDraft& draft,
                                    std::future<std::optional<std::string>>& xml_write) const {
  try {
    const InvoiceDelivery::SigningFinish signing(*delivery_, &draft.pdf_signing_error);
    document_service->generate_invoice_pdf(invoice, draft.pdf_path, options.language, "",
                                           draft.local ? &signing : nullptr);
  } catch (const std::exception& e) {
    draft.pdf_failed = true;
    draft.pdf_error = e.what();
  } catch (...) {
    draft.pdf_failed = true;
    log_swallowed(*logger(), "PDF generation");
  }
  join_record_file(draft, xml_write);
  // The record names its PDF from the start; one that was not made is unnamed again.
  if (draft.pdf_failed) {
    try {
      stores.invoices->update_invoice_documents(draft.result.invoice_id, draft.html_path, "");
    } catch (const std::exception& e) {
      logger()->warn(std::string("Could not store the document paths of the invoice: ") + e.what());
      draft.warnings.push_back(std::string("Document paths not stored: ") + e.what());
    }
  }
}

std::string InvoiceIssuing::follow_up(const Invoice& invoice, const IssueOptions& options, IssueDraft& draft) const {
  // Follow-up steps: each guarded, logged, never fatal. The e-mail leaves only now that
  // the record is stored, and a slow server holds up no issuing.
  if (!draft.signing_error.empty()) {
    if (auto log = event_log_service()) {
      try {
        log->record_signing_failure("invoice_xml:" + invoice.full_invoice_number(), draft.signing_error).discard();
      } catch (const std::exception& e) {
        logger()->error(std::string("record_signing_failure failed: ") + e.what());
      }
    }
  }
  std::string email_status;
  if (draft.local && options.generate_pdf && !draft.pdf_failed && options.auto_email) {
    email_status = email_local_invoice_if_smtp(invoice, draft.pdf_path, draft.result.xml_path, options.language);
  }
  if (auto stock = stock_service()) {
    draft.result.stock_warning = lower_stock(*stock, invoice);
    if (draft.result.stock_warning) draft.warnings.push_back(*draft.result.stock_warning);
  }
  return email_status;
}

IssuedInvoice InvoiceIssuing::answer(const IssueOptions& options, IssueDraft& draft, const std::string& email_status) {
  IssuedInvoice& result = draft.result;
  result.pdf_path = draft.pdf_failed ? std::string() : draft.pdf_path;
  result.message = "Invoice generated successfully!\nHTML: " + draft.html_path + "\nPDF: " + result.pdf_path +
                   "\nHash: " + result.hash_value.substr(0, 16) + "...";
  if (draft.pdf_failed) {
    result.message += "\n⚠️ Invoice created but PDF conversion failed:\n" + draft.pdf_error +
                      "\n\nHTML saved to: " + draft.html_path + "\nThe PDF can be made again from the stored invoice.";
  }
  if (draft.no_certificate) {
    result.unsigned_warning = unsigned_issue_warning(options.generate_pdf && !draft.pdf_failed);
  } else {
    result.unsigned_warning =
        failed_signing_warning(draft.xml_signing_error, draft.pdf_failed ? std::string() : draft.pdf_signing_error);
  }
  if (result.unsigned_warning) {
    logger()->warn(*result.unsigned_warning);
    draft.warnings.push_back(*result.unsigned_warning);
  }
  for (const std::string& warning : draft.warnings) result.message += "\n⚠️ " + warning;
  result.message += email_status;
  if (draft.previous_hash.empty()) result.message += kFirstInvoiceWarning;
  return result;
}

std::string InvoiceIssuing::customer_email(const std::string& nif) const {
  const std::optional<Customer> customer = stores.customers->get_customer(nif);
  return customer ? strip(customer->email) : std::string();
}

std::string InvoiceIssuing::email_local_invoice_if_smtp(const Invoice& invoice, const std::string& pdf_path,
                                                        const std::string& xml_path,
                                                        const std::string& language) const {
  try {
    if (!delivery_->configured()) return {};
    InvoiceLetter letter{{}, {}, invoice.full_invoice_number(), pdf_path, xml_path, language};
    std::string nif;
    if (invoice.recipient) {
      letter.to_email = strip(invoice.recipient->email.value_or(""));
      letter.recipient_name = invoice.recipient->name;
      nif = invoice.recipient->nif;
    }
    if (letter.to_email.empty() && !nif.empty()) {
      try {
        letter.to_email = customer_email(nif);
      } catch (...) {
        log_swallowed(*logger(), "Looking up the customer's e-mail address");
        letter.to_email.clear();
      }
    }
    if (letter.to_email.empty()) return "\nEmail not sent: recipient has no email";
    const DeliveryResult mailed = delivery_->send(letter);
    if (!mailed) return "\nEmail not sent: " + mailed.message();
    const EmailResult& sent = mailed->sent;
    return sent ? "\nEmail sent to " + letter.to_email : "\nEmail not sent: " + sent.message();
  } catch (const std::exception& e) {
    return std::string("\nEmail not sent (internal error): ") + e.what();
  }
}

PdfRemakeResult InvoiceIssuing::remake_pdf(std::int64_t invoice_id, const std::string& language) const {
  try {
    const std::optional<StoredInvoiceView> view = stores.invoices->get_invoice_by_id(invoice_id);
    if (!view) return {PdfRemakeRefusal::not_found, "Invoice not found"};
    // Only an issued record (chained, with its fingerprint) has a document to make again.
    if (view->row.hash_value.value_or("").empty()) return {PdfRemakeRefusal::not_found, "Invoice not issued"};
    const Invoice& invoice = view->row.invoice();
    // Only a name in the invoices folder is written over: a path stored elsewhere (an
    // imported database's) is never a place this writes to.
    fs::path pdf = output_dir / ("Factura_" + invoice_file_stem(invoice.full_invoice_number()) + ".pdf");
    const fs::path stored(strip(view->row.pdf_path));
    std::error_code ec;
    if (!stored.empty() && stored.extension() == ".pdf" && fs::equivalent(stored.parent_path(), output_dir, ec)) {
      pdf = stored;
    }
    const bool local = read_mode(*settings_) == "local_compliance";
    const InvoiceDelivery::SigningFinish signing(*delivery_, nullptr);
    document_service->generate_invoice_pdf(invoice, pdf.string(), language, "", local ? &signing : nullptr);
    stores.invoices->update_invoice_documents(invoice_id, DocumentService::html_copy_path(pdf.string()), pdf.string());
    logger()->warn("The PDF of invoice {} was missing or empty; made again at {}", invoice.full_invoice_number(),
                   pdf.string());
    return pdf.string();
  } catch (const std::exception& e) {
    logger()->error("Making the PDF of invoice {} again failed: {}", invoice_id, e.what());
    return {PdfRemakeRefusal::failed, std::string("The PDF could not be made again: ") + e.what()};
  }
}

}  // namespace nubelia
