// Finishing a locally kept invoice: the PAdES signature of its PDF, made into a temporary
// copy and moved over the PDF in one rename, and its e-mail to the recipient. Both are
// best-effort and never stop an issue.
#include "config/secure_config.h"
#include "services/invoicing/invoice_service.h"
#include "services/mail/email_service.h"
#include "services/signing/certificate_service.h"
#include "services/signing/signature_service.h"
#include "utils/atomic_file.h"
#include "utils/logging.h"
#include "utils/text.h"

namespace nubelia {
namespace fs = std::filesystem;

namespace {
auto logger() { return get_logger("services.invoice_service"); }
}  // namespace

void InvoiceService::cleanup_pades_temp(const std::string& temp_path) {
  if (temp_path.empty()) return;
  std::error_code ignored;
  if (fs::is_regular_file(temp_path, ignored)) fs::remove(temp_path, ignored);
}

bool InvoiceService::pades_sign_pdf_into(const std::string& source, const std::string& signed_path,
                                         std::string* failure) const {
  const auto failed = [failure](const std::string& why) {
    if (failure) *failure = why;
    return false;
  };
  try {
    const auto& settings = settings_;
    const std::string cert_path = settings->get_certificate_path();
    const std::string cert_password = settings->get_certificate_password();
    if (cert_path.empty() || cert_password.empty()) {
      logger()->info("PAdES sign skipped: no certificate configured");
      return false;
    }
    CertificateService certificates;
    SignatureService signer(&certificates,
                            [cert_path, cert_password] { return std::make_pair(cert_path, cert_password); });
    // Never onto the input's own path: the signer reads the input while writing the output.
    const auto signed_pdf = signer.sign_pdf(source, signed_path, "Firma de factura", "Spain", std::nullopt,
                                            settings->get_pdf_visual_signature());
    if (!signed_pdf) {
      logger()->info("PAdES sign skipped: " + signed_pdf.message());
      cleanup_pades_temp(signed_path);
      return failed(signed_pdf.message());
    }
    std::error_code ec;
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

bool InvoiceService::pades_sign_pdf_in_place(const std::string& pdf_path, std::string* failure) const {
  std::error_code ec;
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

PdfFinish InvoiceService::signing_finish(std::string* failure) const {
  return [this, failure](const fs::path& rendered, const fs::path& target) {
    const std::string signed_path = target.string() + ".pades_tmp";
    if (!pades_sign_pdf_into(rendered.string(), signed_path, failure)) {
      rename_into_place(rendered, target);
      return;
    }
    try {
      rename_into_place(signed_path, target);
    } catch (...) {
      cleanup_pades_temp(signed_path);
      throw;
    }
  };
}

std::string InvoiceService::customer_email(const std::string& nif) const {
  const std::optional<Json> customer = stores.customers->get_customer(nif);
  if (!customer) return {};
  auto email = customer->find("email");
  return email != customer->end() && email->is_string() ? strip(email->get<std::string>()) : std::string();
}

std::string InvoiceService::email_local_invoice_if_smtp(const Invoice& invoice, const std::string& pdf_path,
                                                        const std::string& xml_path,
                                                        const std::string& language) const {
  try {
    const auto& settings = settings_;
    if (!settings->is_smtp_configured()) return {};
    std::string address, name, nif;
    if (invoice.recipient) {
      address = strip(invoice.recipient->email.value_or(""));
      name = invoice.recipient->name;
      nif = invoice.recipient->nif;
    }
    if (address.empty() && !nif.empty()) {
      try {
        address = customer_email(nif);
      } catch (...) {
        log_swallowed(*logger(), "Looking up the customer's e-mail address");
        address.clear();
      }
    }
    if (address.empty()) return "\nEmail not sent: recipient has no email";
    const EmailService mailer(SmtpConfig::from_dict(settings->get_smtp_config()));
    std::optional<std::vector<std::string>> extra;
    std::error_code ec;
    if (!xml_path.empty() && fs::is_regular_file(xml_path, ec)) extra = std::vector<std::string>{xml_path};
    const EmailResult sent = mailer.send_invoice(address, name, invoice.full_invoice_number(), pdf_path, std::nullopt,
                                                 std::nullopt, language, extra);
    return sent ? "\nEmail sent to " + address : "\nEmail not sent: " + sent.message();
  } catch (const std::exception& e) {
    return std::string("\nEmail not sent (internal error): ") + e.what();
  }
}

}  // namespace nubelia
