// A budget's PDF signed with the user's certificate, and mailed to the customer.
#include <unistd.h>
#include <atomic>

#include "services/budgets/budget_document.h"
#include "services/budgets/budget_service.h"
#include "services/mail/email_service.h"
#include "services/signing/signature_service.h"
#include "utils/atomic_file.h"
#include "utils/logging.h"

namespace nubelia {
namespace fs = std::filesystem;

namespace {

auto logger() { return get_logger("services.budget_service"); }

bool file_exists(const std::string& path) {
  std::error_code ec;
  return !path.empty() && fs::is_regular_file(path, ec);
}

// A fresh name beside `target` for the signer to write into; the signed file takes the
// target's place only once it is complete.
fs::path temporary_beside(const fs::path& target) {
  static std::atomic<unsigned> counter{0};
  return target.parent_path() / ("." + target.filename().string() + "." + std::to_string(::getpid()) + "-" +
                                 std::to_string(++counter) + ".part");
}

}  // namespace

BudgetFile BudgetService::sign_budget_pdf(std::int64_t budget_id) {
  if (!signature_) return {BudgetError::no_signer, "Signature service not configured"};
  const auto stored = storage_.get_budget(budget_id);
  if (!stored) return {BudgetError::not_found, "Budget not found"};
  const std::string pdf_path = stored->budget.pdf_path.value_or("");
  if (!file_exists(pdf_path)) return {BudgetError::no_pdf, "Budget PDF not generated yet"};
  const std::string output = signed_pdf_path_of(pdf_path);
  const fs::path temporary = temporary_beside(output);
  const auto signed_pdf = signature_->sign_pdf(pdf_path, temporary.string(), "Firma de presupuesto", "Spain",
                                               std::nullopt, signature_->visible_signature());
  std::error_code ec;
  if (!signed_pdf) {
    fs::remove(temporary, ec);
    return {BudgetError::signing_failed, signed_pdf.message()};
  }
  try {
    rename_into_place(temporary, output);
  } catch (const std::exception& e) {
    fs::remove(temporary, ec);
    logger()->error("The signed PDF of budget {} could not be put in place: {}", budget_id, e.what());
    return {BudgetError::signing_failed, std::string("Error signing PDF: ") + e.what()};
  }
  storage_.set_signed_pdf_path(budget_id, output);
  return output;
}

BudgetSent BudgetService::send_budget_email(std::int64_t budget_id, const std::string& to_email,
                                            const std::string& language) {
  const std::shared_ptr<EmailService> mailer = email();
  if (!mailer) return {BudgetError::no_mailer, "Email service not configured"};
  const auto stored = storage_.get_budget(budget_id);
  if (!stored) return {BudgetError::not_found, "Budget not found"};
  const Budget& budget = stored->budget;
  // The signed copy when there is one; a recorded signed copy that has gone is not
  // silently replaced by the unsigned PDF.
  const std::string signed_path = budget.signed_pdf_path.value_or("");
  const std::string attachment = signed_path.empty() ? budget.pdf_path.value_or("") : signed_path;
  if (!file_exists(attachment)) return {BudgetError::no_pdf, "Budget PDF not available"};
  const std::string number = budget.budget_number.value_or("");
  const std::string customer = budget.customer_name.value_or("");
  const BudgetMailTexts texts = budget_mail_texts(language, number, customer);
  const EmailResult sent = [&]() -> EmailResult {
    try {
      return mailer->send_invoice(to_email, customer, number, attachment, texts.subject, texts.body, language);
    } catch (const std::exception& e) {
      return {EmailRefusal::failed, std::string("Error sending email: ") + e.what()};
    }
  }();
  if (!sent) return {BudgetError::send_failed, sent.message()};
  // The mail has gone out: a failure to record it must not read as a failed send, or a
  // retry would mail the customer again.
  try {
    storage_.record_budget_sent(budget_id);
  } catch (const std::exception& e) {
    logger()->warn("Budget {} mailed but not marked as sent: {}", budget_id, e.what());
    return sent.value() + ". Warning: the budget could not be marked as sent (" + e.what() + ")";
  }
  return sent.value();
}

}  // namespace nubelia
