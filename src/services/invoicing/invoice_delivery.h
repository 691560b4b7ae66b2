#pragma once
// E-mailing issued invoices. Every road that mails an invoice (the page's send, the mail
// after AEAT accepts a record, a locally kept invoice as it is issued, a batch row) sends
// through InvoiceDelivery, so all of them send from the one stored mail account over the one
// trust the composition root names, and the roads from a stored invoice find its PDF by one
// rule.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "services/documents/pdf_renderer.h"
#include "services/mail/email_service.h"
#include "services/storage/invoice_rows.h"
#include "utils/json.h"
#include "utils/outcome.h"

namespace nubelia {

class DecryptedCertificateSlot;
class InvoiceStore;
class SecureConfig;

// Why the PDF of a stored invoice was not made again.
enum class PdfRemakeRefusal {
  not_found,  // no issued invoice has that id
  failed,     // the text says why
};
using PdfRemakeResult = Outcome<std::string, PdfRemakeRefusal>;

// Makes the PDF of a stored invoice again, printed and signed as its issue would make it.
// Issuing implements it; the delivery and the register ask it for a PDF that is gone or
// empty.
class InvoicePdfRemaker {
 public:
  virtual ~InvoicePdfRemaker() = default;
  // The path written, in `language`; not_found for an id of no issued invoice. Never throws.
  virtual PdfRemakeResult remake_pdf(std::int64_t invoice_id, const std::string& language) const = 0;
};

// Where an issued invoice's PDF is: the path its row records when a file with content is
// there, else the file named after its stored number's file stem in `invoices_folder` (the data folder's
// "invoices" folder: "Factura_<stem>.pdf"), else "<stem>.pdf" in the folder that holds it
// (the data folder, where older versions wrote it). The stem is one file name, so a number
// never leads outside those folders. Empty when none exists (an empty file, what a power
// cut can leave, counts as none).
std::string resolve_invoice_pdf_path(const StoredInvoiceRow& invoice, const std::filesystem::path& invoices_folder);

// The invoice's PDF as resolve_invoice_pdf_path finds it, else made again in `language` by
// `remaker` (when given) from the stored invoice: `remade` says so. Empty when none could be
// had; `failure` then names why the remake failed.
struct InvoicePdf {
  std::string path;
  bool remade = false;
  std::string failure;
};
InvoicePdf invoice_pdf_or_remade(const StoredInvoiceRow& invoice, const InvoicePdfRemaker* remaker,
                                 const std::string& language, const std::filesystem::path& invoices_folder);

// Why no invoice e-mail went to the mail server.
enum class DeliveryRefusal {
  smtp_not_configured,  // the stored account lacks a host, a user or a password
  not_found,            // no stored invoice has that id
  no_address,           // no address given, and the invoice's recipient has none
  pdf_not_found,        // no PDF with content and none made again; the text: why a remake failed
};

// An invoice e-mail that went to the mail server, and the server's answer.
struct InvoiceMail {
  std::string invoice_number;
  std::string to_email;
  bool pdf_remade = false;  // the PDF was made again for this mail
  EmailResult sent;         // "Email sent to …", or the mail service's refusal
};
using DeliveryResult = Outcome<InvoiceMail, DeliveryRefusal>;

// An invoice e-mail whose parts the caller holds already: an invoice it has just issued.
struct InvoiceLetter {
  std::string to_email;
  std::string recipient_name;
  std::string invoice_number;
  std::string pdf_path;     // sent as given: the PDF the issue made
  std::string record_file;  // the XML record, attached too when it is a file ("": none)
  std::string language = "es";
};

// Built by the composition root beside the issuing it signs and mails for: issuing is given
// this object, and this object is given issuing as the remaker of its PDFs.
class InvoiceDelivery {
 public:
  // `invoices_folder` is where issuing writes the PDFs; `certificates`, the data set's
  // decrypted certificate, signs them (absent: each signing decrypts the file). Throws
  // std::invalid_argument without the store or the settings.
  InvoiceDelivery(std::shared_ptr<const InvoiceStore> invoices, std::shared_ptr<const SecureConfig> settings,
                  std::filesystem::path invoices_folder, std::shared_ptr<DecryptedCertificateSlot> certificates);

  // How the mails reach the SMTP server (the authority they trust), read at each sending;
  // the default options until the composition root names its own.
  void set_transport(std::shared_ptr<const SmtpTransportSetting> transport);
  // Who makes a stored invoice's PDF again when it is gone or empty; none until the
  // composition root names it (a missing PDF then stays missing). Held weakly: issuing
  // holds this object, so this one keeps no issuing alive, and a remaker gone by the time
  // a mail is sent counts as none.
  void set_pdf_remaker(std::weak_ptr<const InvoicePdfRemaker> remaker);
  // The folder the PDFs of stored invoices are looked for in.
  const std::filesystem::path& invoices_folder() const { return invoices_folder_; }

  // Whether the stored account has a host, a user and a password.
  bool configured() const;
  // The stored account when it has them; none otherwise. Throws InvalidValueError when it
  // cannot be read (a port that is no whole number).
  std::optional<SmtpConfig> account() const;

  // The stored invoice `invoice_id`, with its PDF (found or made again), to `to` when it is
  // not empty, else to its recipient's address; in `language` (the default subject and
  // body of the mail service). Refusals in this order: smtp_not_configured, not_found,
  // no_address, pdf_not_found. Throws when the store or the settings cannot be read.
  DeliveryResult send(std::int64_t invoice_id, const std::string& to, const std::string& language) const;

  // An invoice just issued, with the files its issue made. Refuses smtp_not_configured
  // only. Throws when the settings cannot be read.
  DeliveryResult send(const InvoiceLetter& letter) const;

  // The PAdES signature of a locally kept invoice's PDF, best-effort. `failure`, when
  // given, is set to why a configured certificate did not sign the PDF.
  bool pades_sign_pdf_in_place(const std::string& pdf_path, std::string* failure = nullptr) const;
  // Signs `source` into `signed_path` (not synced; `source` stays). False without a
  // certificate, or when the signature failed (`failure` then says why).
  bool pades_sign_pdf_into(const std::string& source, const std::string& signed_path,
                           std::string* failure = nullptr) const;
  // How a local invoice's PDF is put in place: the rendered file signed into a file beside
  // the target, which alone is synced and renamed in (the rendered one when unsigned), so
  // one sync serves the print and its signature. `failure`, when given, is set to why a
  // configured certificate did not sign it. Lives no longer than the delivery.
  class SigningFinish : public PdfFinish {
   public:
    SigningFinish(const InvoiceDelivery& delivery, std::string* failure) : delivery_(delivery), failure_(failure) {}
    void finish(const std::filesystem::path& rendered, const std::filesystem::path& target) const override;

   private:
    const InvoiceDelivery& delivery_;
    std::string* failure_;
  };
  static void cleanup_pades_temp(const std::string& temp_path);

 private:
  // The one place the account and the trust of an invoice e-mail are chosen.
  EmailResult post(const InvoiceLetter& letter) const;

  std::shared_ptr<const InvoiceStore> invoices_;
  std::shared_ptr<const SecureConfig> settings_;
  std::filesystem::path invoices_folder_;
  std::shared_ptr<DecryptedCertificateSlot> certificates_;
  mutable std::mutex wiring_mutex_;
  std::shared_ptr<const SmtpTransportSetting> transport_;  // guarded by wiring_mutex_
  std::weak_ptr<const InvoicePdfRemaker> remaker_;         // guarded by wiring_mutex_
};

}  // namespace nubelia
