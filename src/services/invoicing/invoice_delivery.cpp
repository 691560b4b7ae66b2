// The one sender of invoice e-mails, with the rule by which a stored invoice's PDF is found;
// and the PAdES signature of a locally kept invoice's PDF, made into a temporary copy and
// moved over the PDF in one rename, best-effort and never stopping an issue.
#include "services/invoicing/invoice_delivery.h"

#include <stdexcept>
#include <system_error>
#include <typeinfo>

#include "config/data_folders.h"
#include "config/secure_config.h"
#include "models/value_readers.h"
#include "services/invoicing/invoice_file_stem.h"
#include "services/mail/email_service.h"
#include "services/signing/certificate_service.h"
#include "services/signing/signature_service.h"
#include "services/storage/invoice_store.h"
#include "utils/atomic_file.h"
#include "utils/logging.h"
#include "utils/text.h"

namespace nubelia {
namespace fs = std::filesystem;

namespace {
auto logger() { return get_logger("services.invoice_service"); }
}  // namespace

// ---- the PDF of a stored invoice ----------------------------------------------------------

namespace {

// The number as written: the full number when set, else the number.
std::string invoice_number_of(const StoredAsWritten& written) {
  std::string number = written.full_invoice_number().shown();
  return number.empty() ? written.invoice_number().shown() : number;
}

// A file with something in it: a power cut before its sync leaves a PDF of 0 bytes.
bool has_content(const fs::path& path) {
  // file_size answers an error with the largest unsigned value, which would pass as content; the
  // last test of `ec` turns that into false.
  std::error_code ec;
  return fs::is_regular_file(path, ec) && fs::file_size(path, ec) > 0 && !ec;
}

}  // namespace

// The recorded path wins only while it leads to a file with content; otherwise the names are
// rebuilt from the number. "A/12" is looked for as "Factura_A_12.pdf" in `invoices_folder`, then
// as "A_12.pdf" in its parent.
std::string resolve_invoice_pdf_path(const StoredInvoiceRow& invoice, const fs::path& invoices_folder) {
  const std::string stored = strip(invoice.pdf_path);
  if (!stored.empty() && has_content(stored)) return stored;
  try {
    // The number as stored: a record's file was named after it, whatever the model reads.
    const std::string number = invoice_number_of(invoice.as_written());
    // A path given to the system ends at its first NUL, so a number holding one could match the
    // file of a shorter number.
    if (number.empty() || number.find('\0') != std::string::npos) return {};
    const std::string stem = invoice_file_stem(number);
    for (const fs::path& candidate :
         {invoices_folder / ("Factura_" + stem + ".pdf"), invoices_folder.parent_path() / (stem + ".pdf")}) {
      if (has_content(candidate)) return candidate.string();
    }
  } catch (const std::exception& e) {
    // A number that cannot be read counts as no PDF found, which leaves the caller free to have it
    // made again.
    logger()->debug("invoice PDF path reconstruction failed\n{}: {}", typeid(e).name(), e.what());
  }
  return {};
}

// The remaker is asked only when no file with content was found. A null `remaker` makes this a
// plain lookup, with an empty path and no failure text when nothing is there.
InvoicePdf invoice_pdf_or_remade(const StoredInvoiceRow& invoice, const InvoicePdfRemaker* remaker,
                                 const std::string& language, const fs::path& invoices_folder) {
  InvoicePdf out;
  out.path = resolve_invoice_pdf_path(invoice, invoices_folder);
  if (!out.path.empty() || !remaker) return out;
  const PdfRemakeResult made = remaker->remake_pdf(invoice.id, language);
  if (!made) {
    // Only `failed` carries a reason on; not_found leaves `failure` empty, so an empty path with
    // no text is a possible answer.
    if (made.code() == PdfRemakeRefusal::failed) out.failure = made.message();
    return out;
  }
  out.path = made.value();
  out.remade = true;
  return out;
}

// ---- the one sender -----------------------------------------------------------------------

InvoiceDelivery::InvoiceDelivery(std::shared_ptr<const InvoiceStore> invoices,
                                 std::shared_ptr<const SecureConfig> settings, std::filesystem::path invoices_folder,
                                 std::shared_ptr<DecryptedCertificateSlot> certificates)
    : invoices_(std::move(invoices)),
      settings_(std::move(settings)),
      invoices_folder_(std::move(invoices_folder)),
      certificates_(std::move(certificates)) {
  // The members are tested because the parameters have been moved from by now. The certificate
  // slot may be null and is not checked.
  if (!invoices_ || !settings_) throw std::invalid_argument("invoice e-mail needs the invoice store and the settings");
}

// The mutex lets the wiring change while other threads send: a mail under way keeps the setting it
// has copied, and the next one takes the new.
void InvoiceDelivery::set_transport(std::shared_ptr<const SmtpTransportSetting> transport) {
  std::lock_guard guard(wiring_mutex_);
  transport_ = std::move(transport);
}

void InvoiceDelivery::set_pdf_remaker(std::weak_ptr<const InvoicePdfRemaker> remaker) {
  std::lock_guard guard(wiring_mutex_);
  remaker_ = std::move(remaker);
}

bool InvoiceDelivery::configured() const { return settings_->is_smtp_configured(); }

// The check comes first so that an incomplete account gives nullopt and is never parsed.
std::optional<SmtpConfig> InvoiceDelivery::account() const {
  if (!configured()) return std::nullopt;
  return SmtpConfig::from_dict(settings_->get_smtp_config());
}

// Each refusal returns before the next, costlier step, so a PDF is made again only once the
// account, the invoice and an address are known to be there.
DeliveryResult InvoiceDelivery::send(std::int64_t invoice_id, const std::string& to,
                                     const std::string& language) const {
  if (!configured()) return {DeliveryRefusal::smtp_not_configured, "SMTP configuration is incomplete"};
  const std::optional<StoredInvoiceView> view = invoices_->get_invoice_by_id(invoice_id);
  if (!view) return {DeliveryRefusal::not_found, "Invoice not found"};
  const StoredAsWritten written = view->row.as_written();
  const WrittenParty recipient = written.recipient();
  InvoiceLetter letter{to, strip(recipient.shown_name()), invoice_number_of(written), {}, {}, language};
  // An address given by the caller is used as it stands; only an empty one is replaced by the
  // recipient's stored address.
  if (letter.to_email.empty()) letter.to_email = strip(recipient.shown_email());
  if (letter.to_email.empty()) return {DeliveryRefusal::no_address, "The invoice's recipient has no e-mail address"};
  std::shared_ptr<const InvoicePdfRemaker> remaker;  // kept for the remake, should one be due
  {
    // The mutex is held just long enough to turn the weak pointer into a shared one. The remake
    // then runs unlocked, so it holds up neither the setters nor other mails, and the shared
    // pointer keeps the remaker alive until it is done.
    std::lock_guard guard(wiring_mutex_);
    remaker = remaker_.lock();
  }
  const InvoicePdf pdf = invoice_pdf_or_remade(view->row, remaker.get(), language, invoices_folder_);
  if (pdf.path.empty()) return {DeliveryRefusal::pdf_not_found, pdf.failure};
  letter.pdf_path = pdf.path;
  // A refusal by the mail service travels inside `sent`, not as a DeliveryRefusal: callers have to
  // look at both to know whether the mail went.
  return InvoiceMail{letter.invoice_number, letter.to_email, pdf.remade, post(letter)};
}

// Takes the letter's parts as they are: nothing is looked up in the store and no PDF is made
// again, hence the fixed false.
DeliveryResult InvoiceDelivery::send(const InvoiceLetter& letter) const {
  if (!configured()) return {DeliveryRefusal::smtp_not_configured, "SMTP configuration is incomplete"};
  return InvoiceMail{letter.invoice_number, letter.to_email, false, post(letter)};
}

// Account and transport are read afresh for each mail, so changed settings apply from the next one
// on. Both `send` overloads check configured() before coming here.
EmailResult InvoiceDelivery::post(const InvoiceLetter& letter) const {
  std::shared_ptr<const SmtpTransportSetting> setting;
  {
    // Only the pointer is copied under the lock; reading the options and the sending itself happen
    // outside it.
    std::lock_guard guard(wiring_mutex_);
    setting = transport_;
  }
  const SmtpTransportOptions transport = setting ? setting->get() : SmtpTransportOptions{};
  const EmailService mailer(account(), transport);
  std::optional<std::vector<std::string>> extra;
  std::error_code ec;
  // A record path that is empty or leads to no file is left out without an error, and the mail
  // goes with the PDF alone.
  if (!letter.record_file.empty() && fs::is_regular_file(letter.record_file, ec)) {
    extra = std::vector<std::string>{letter.record_file};
  }
  return mailer.send_invoice(letter.to_email, letter.recipient_name, letter.invoice_number, letter.pdf_path,
                             std::nullopt, std::nullopt, letter.language, extra);
}

// ---- the PAdES signature of a local invoice's PDF ----------------------------------------

void InvoiceDelivery::cleanup_pades_temp(const std::string& temp_path) {
  if (temp_path.empty()) return;
  std::error_code ignored;
  // Only a regular file is removed, and errors are dropped, so this can be called whether or not
  // the signer got as far as writing its output.
  if (fs::is_regular_file(temp_path, ignored)) fs::remove(temp_path, ignored);
}

// False has two meanings that `failure` tells apart: it stays untouched when no certificate is
// configured, and is set when a configured one did not sign. On each failure after the signer has
// run, the partial output is removed first.
bool InvoiceDelivery::pades_sign_pdf_into(const std::string& source, const std::string& signed_path,
                                          std::string* failure) const {
  const auto failed = [failure](const std::string& why) {
    if (failure) *failure = why;
    return false;
  };
  // Reading the settings lies inside the try as well, so an error there becomes an unsigned PDF
  // with a reason instead of stopping the issue.
  try {
    const auto& settings = settings_;
    const std::string cert_path = settings->get_certificate_path();
    const std::string cert_password = settings->get_certificate_password();
    if (cert_path.empty() || cert_password.empty()) {
      logger()->info("PAdES sign skipped: no certificate configured");
      return false;
    }
    // The signer is given the address of `certificates`, so this object is declared first and
    // thereby destroyed after it.
    CertificateService certificates(certificates_);
    SignatureService signer(&certificates, std::make_pair(cert_path, cert_password));
    // Never onto the input's own path: the signer reads the input while writing the output.
    const auto signed_pdf = signer.sign_pdf(source, signed_path, "Firma de factura", "Spain", std::nullopt,
                                            settings->get_pdf_visual_signature());
    if (!signed_pdf) {
      logger()->info("PAdES sign skipped: " + signed_pdf.message());
      cleanup_pades_temp(signed_path);
      return failed(signed_pdf.message());
    }
    std::error_code ec;
    // The signer's success is not enough: the output must exist and have content before it may
    // replace a PDF. The final `ec` is needed because a failed file_size is not 0.
    if (!fs::is_regular_file(signed_path, ec) || fs::file_size(signed_path, ec) == 0 || ec) {
      logger()->warn("PAdES temp file empty or missing — keeping unsigned PDF");
      cleanup_pades_temp(signed_path);
      return failed("the signed PDF came out empty");
    }
    return true;
  } catch (const std::exception& e) {
    logger()->warn(std::string("PAdES sign error (continuing unsigned): ") + e.what());
    cleanup_pades_temp(signed_path);
    return failed(e.what());
  }
}

// Signs into "<pdf>.pades_tmp" beside the PDF and then renames that over it, so the PDF is not
// written to while the signer reads it. A failed signature leaves the unsigned PDF where it was.
bool InvoiceDelivery::pades_sign_pdf_in_place(const std::string& pdf_path, std::string* failure) const {
  std::error_code ec;
  // A missing PDF gives false without a `failure` text, the same answer as having no certificate.
  if (pdf_path.empty() || !fs::exists(pdf_path, ec)) return false;
  const std::string temp_path = pdf_path + ".pades_tmp";
  if (!pades_sign_pdf_into(pdf_path, temp_path, failure)) return false;
  try {
    rename_into_place(temp_path, pdf_path);
    return true;
  } catch (const std::exception& e) {
    logger()->warn(std::string("PAdES signed PDF not put in place (continuing unsigned): ") + e.what());
    cleanup_pades_temp(temp_path);
    if (failure) *failure = e.what();
    return false;
  }
}

// Exactly one file is moved to `target`: the signed one, or the rendered one when signing gave
// false. After a signature the rendered file is still at its own path, for the caller to deal
// with.
void InvoiceDelivery::SigningFinish::finish(const fs::path& rendered, const fs::path& target) const {
  const std::string signed_path = target.string() + ".pades_tmp";
  if (!delivery_.pades_sign_pdf_into(rendered.string(), signed_path, failure_)) {
    rename_into_place(rendered, target);
    return;
  }
  try {
    rename_into_place(signed_path, target);
  } catch (...) {
    // The signed copy is removed, but the error goes on to the caller, unlike in
    // pades_sign_pdf_in_place, which turns it into false.
    cleanup_pades_temp(signed_path);
    throw;
  }
}

}  // namespace nubelia
