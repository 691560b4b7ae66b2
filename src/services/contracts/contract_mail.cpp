// Mailing a contract to its counterparty: the signed PDF for signature, or the fully
// signed one back.
#include "services/contracts/contract_service.h"

#include "services/mail/email_service.h"
#include "utils/logging.h"

namespace nubelia {
namespace fs = std::filesystem;

namespace {

// A name or title missing from the row becomes an empty string rather than a refusal: without a
// name the greeting reads "Estimado/a ,", and without a title the quotes stand empty.
std::string default_body(const Contract& c, bool send_back) {
  const std::string name = c.counterparty_name.value_or(""), title = c.title.value_or("");
  if (send_back)
    return "Estimado/a " + name + ",\n\nAdjunto el contrato \"" + title +
           "\" firmado por ambas partes.\n\nEste documento está completamente firmado digitalmente.\n\n"
           "Saludos cordiales.";
  return "Estimado/a " + name + ",\n\nAdjunto el contrato \"" + title +
         "\" firmado digitalmente para su revisión y firma.\n\n"
         "Por favor, firme el documento y devuélvalo a esta dirección de correo.\n\nSaludos cordiales.";
}

// An empty string counts as no text, just like nullopt, so both take the fallback; a text made
// only of blanks is used as it is.
std::string page_text_or(const std::optional<std::string>& page_text, std::string fallback) {
  return page_text && !page_text->empty() ? *page_text : fallback;
}

}  // namespace

ContractResult ContractService::send_contract(long long contract_id, const std::optional<std::string>& email_subject,
                                              const std::optional<std::string>& email_body) {
  return mail(contract_id, false, email_subject, email_body);
}

ContractResult ContractService::send_back_contract(long long contract_id,
                                                   const std::optional<std::string>& email_subject,
                                                   const std::optional<std::string>& email_body) {
  return mail(contract_id, true, email_subject, email_body);
}

// Both public mail methods end here and differ only in `send_back`, which picks the status test,
// the attachment, the default texts and whether the status is recorded afterwards. The checks run
// before anything is mailed, so a refusal from them leaves the contract untouched.
ContractResult ContractService::mail(long long contract_id, bool send_back,
                                     const std::optional<std::string>& email_subject,
                                     const std::optional<std::string>& email_body) {
  // The local pointer keeps this mail service alive for the whole call, even if set_email() swaps
  // in another one meanwhile.
  const std::shared_ptr<EmailService> mailer = email();
  if (!mailer) return {ContractRefusal::no_mailer, "Email service not configured"};
  const auto row = storage_.get_contract(contract_id);
  if (!row) return {ContractRefusal::not_found, "Contract not found"};
  const Contract& c = *row;
  if (send_back ? !c.can_send_back() : !c.can_send())
    return {ContractRefusal::wrong_status, std::string(send_back ? "Contract cannot be sent back in current status: "
                                                                 : "Contract cannot be sent in current status: ") +
                                               c.status_display()};
  // A send-back prefers the final PDF and takes the signed one when no final path is recorded. A
  // first mailing uses the signed PDF even if a final one exists.
  const std::string attachment =
      send_back && c.final_pdf_path && !c.final_pdf_path->empty() ? *c.final_pdf_path : c.signed_pdf_path.value_or("");
  // With the error code, a path that cannot be looked up counts as missing instead of throwing.
  std::error_code ec;
  if (attachment.empty() || !fs::exists(attachment, ec)) return {ContractRefusal::pdf_missing, "Signed PDF not found"};
  const std::string title = c.title.value_or(""), to = c.counterparty_email.value_or("");
  const std::string subject =
      page_text_or(email_subject, (send_back ? "Contrato firmado: " : "Contrato para firma: ") + title);
  const std::string body = page_text_or(email_body, default_body(c, send_back));
  // A refusal and an exception from the mail service both become send_failed, and neither touches
  // the stored status.
  try {
    const EmailResult sent =
        mailer->send_invoice(to, c.counterparty_name.value_or(""), title, attachment, subject, body);
    if (!sent) return {ContractRefusal::send_failed, sent.message()};
    // A send-back leaves here, before the update below, so the contract keeps the status it had
    // instead of going back to "sent".
    if (send_back) return "Contract sent back to " + to;
  } catch (const std::exception& e) {
    return {ContractRefusal::send_failed, std::string("Error sending email: ") + e.what()};
  }
  // The mail has gone out: a failure to record it must not read as a failed send, or a
  // retry would mail the counterparty again.
  try {
    storage_.update_contract_status(contract_id, "sent");
  } catch (const std::exception& e) {
    get_logger("services.contracts")
        ->warn("Contract {} mailed but its status was not updated: {}", contract_id, e.what());
    return "Contract sent to " + to + ". Warning: the contract's status could not be updated (" + e.what() +
           "); do not send it again.";
  }
  return "Contract sent to " + to;
}

}  // namespace nubelia
