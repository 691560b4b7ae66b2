// The budget service object: its folder, storing and reading quotes, approval and the
// quote's PDF.
#include "services/budgets/budget_service.h"

#include "services/budgets/budget_document.h"
#include "services/budgets/budget_status.h"
#include "services/documents/pdf_renderer.h"
#include "services/invoicing/current_issuer_provider.h"
#include "utils/logging.h"

namespace nubelia {
namespace fs = std::filesystem;

namespace {

auto logger() { return get_logger("services.budget_service"); }

// What counts is whether the folder is there afterwards, not what create_directories reported. A
// path that names an ordinary file fails that test and takes the fallback, and so does one whose
// check throws.
fs::path budgets_folder(const fs::path& given) {
  try {
    fs::path folder = given;
    std::error_code ec;
    fs::create_directories(folder, ec);  // a folder that cannot be made takes the fallback below
    if (fs::is_directory(folder)) return folder;
    logger()->warn("Budgets folder {} unavailable; using {}", folder.string(), BudgetService::kFallbackBudgetsDir);
  } catch (const std::exception& e) {
    logger()->warn("Data folder unavailable ({}); using {}", e.what(), BudgetService::kFallbackBudgetsDir);
  }
  fs::path fallback = BudgetService::kFallbackBudgetsDir;
  // This form throws on failure, as there is no further folder to try; the exception leaves the
  // constructor.
  fs::create_directories(fallback);
  return fallback;
}

}  // namespace

// The returned function shares ownership of the provider, which must not be null, and asks it anew
// on each call, so a change of the active issuer takes effect without rebuilding the service.
BudgetService::ActiveIssuer BudgetService::roster_active_issuer(std::shared_ptr<CurrentIssuerProvider> provider) {
  return [provider = std::move(provider)]() -> std::optional<Issuer> {
    const auto row = provider->get_profile();
    if (!row) return std::nullopt;
    Issuer issuer;
    issuer.name = row->name;
    issuer.nif = row->nif;
    issuer.address = row->address;
    return issuer;
  };
}

// An empty active_issuer is replaced by a function that answers nullopt, because calling an empty
// std::function would throw. The signature service is held as a plain pointer and not owned, so it
// must outlive this object.
BudgetService::BudgetService(BudgetStore storage, const std::filesystem::path& folder,
                             std::shared_ptr<PdfRenderer> renderer, SignatureService* signature,
                             std::shared_ptr<EmailService> email, std::shared_ptr<InvoiceIssuing> invoice,
                             ActiveIssuer active_issuer)
    : storage_(std::move(storage)),
      renderer_(std::move(renderer)),
      signature_(signature),
      invoice_(std::move(invoice)),
      active_issuer_(active_issuer ? std::move(active_issuer) : ActiveIssuer([] { return std::optional<Issuer>(); })),
      budgets_dir_(budgets_folder(folder)),
      email_(std::move(email)) {}

void BudgetService::set_email(std::shared_ptr<EmailService> email) {
  std::lock_guard lock(email_mutex_);
  email_ = std::move(email);
}

// Returns a copy of the pointer, so a mailing under way keeps its service alive when set_email
// swaps in another.
std::shared_ptr<EmailService> BudgetService::email() const {
  std::lock_guard lock(email_mutex_);
  return email_;
}

namespace {

// Why a budget cannot be stored as it is, or nullopt.
std::optional<std::string> content_refusal(const Budget& budget) {
  // An absent text and an empty one are refused alike; the first failing check gives the message.
  if (budget.budget_number.value_or("").empty()) return "Budget number is required";
  if (budget.customer_name.value_or("").empty()) return "Customer name is required";
  if (budget.items.empty()) return "At least one item is required";
  return std::nullopt;
}

}  // namespace

BudgetCreated BudgetService::create_budget(Budget budget) {
  if (auto refused = content_refusal(budget)) return {BudgetError::incomplete, *refused};
  try {
    // The budget was taken by value, so the new id goes into this copy, which is then handed back
    // as the stored budget.
    budget.id = storage_.save_budget(budget);
    return budget;
  } catch (const std::exception& e) {
    logger()->error("save_budget failed: {}", e.what());
    return {BudgetError::not_stored, e.what()};
  }
}

BudgetUpdated BudgetService::update_budget(std::int64_t budget_id, const Budget& budget) {
  using Outcome = BudgetUpdated::Outcome;
  // Needs nothing from the store, so a budget with missing content is turned away before the lock
  // is taken.
  if (auto refused = content_refusal(budget)) return {Outcome::failed, std::nullopt, *refused};
  try {
    // Conversions and approvals hold this lock while they check and change the status.
    std::lock_guard lock(status_mutex_);
    // The store itself decides whether the budget may be edited; only the updated outcome leaves
    // the switch and goes on to the read below.
    switch (storage_.edit_budget(budget_id, budget)) {
      case BudgetEditOutcome::not_found: return {Outcome::not_found, std::nullopt, "Budget not found"};
      case BudgetEditOutcome::invoiced:
        return {Outcome::invoiced, std::nullopt, "Budget already invoiced; it cannot be edited"};
      case BudgetEditOutcome::updated: break;
    }
  } catch (const std::exception& e) {
    logger()->error("update_budget failed: {}", e.what());
    return {Outcome::failed, std::nullopt, e.what()};
  }
  // Reads the budget back, so the caller sees it as stored. The lock is released by now and the
  // try block has ended, so an error of this read reaches the caller.
  return {Outcome::updated, get_budget(budget_id), ""};
}

std::optional<Budget> BudgetService::get_budget(std::int64_t budget_id) const {
  std::optional<StoredBudget> stored = storage_.get_budget(budget_id);
  if (!stored) return std::nullopt;
  return std::move(stored->budget);
}

std::vector<ListedBudget> BudgetService::list_budgets(const std::optional<std::string>& status) const {
  return storage_.list_budgets(status);
}

bool BudgetService::delete_budget(std::int64_t budget_id) const { return storage_.delete_budget(budget_id); }

BudgetResult BudgetService::mark_approved(std::int64_t budget_id) {
  // Held from the read to the write, so no conversion can change the status between the check and
  // the update.
  std::lock_guard lock(status_mutex_);
  const auto stored = storage_.get_budget(budget_id);
  if (!stored) return {BudgetError::not_found, "Budget not found"};
  const std::string status = stored->budget.status.value_or("");
  // Approved has rank 2, so a budget at initial_sent (3) is refused, while one at sent (1) passes.
  // One already approved passes too, as 2 is not above 2, and is written again. An absent status
  // ranks 0.
  if (budget_status_rank(status) > budget_status_rank("approved")) {
    return {BudgetError::already_invoiced,
            "Budget already invoiced (status " + status + "); it cannot be approved again"};
  }
  storage_.update_budget_status(budget_id, "approved");
  return {};
}

BudgetFile BudgetService::generate_pdf(const Budget& budget, const std::string& language, const Json& issuer_data) {
  try {
    // Anything but an object, such as the default null, becomes an empty object, which leaves out
    // the issuer block and the logo.
    const std::string html =
        render_budget_html(budget, language, issuer_data.is_object() ? issuer_data : Json::object());
    const std::string path = (budgets_dir_ / budget_pdf_name(budget)).string();
    generate_pdf_from_html(renderer_, html, path);
    // Recorded only after the file is written, so a failed print leaves the stored path as it was.
    // A budget with no id, or id 0, has no row to update and just gets its file.
    if (budget.id && *budget.id != 0) storage_.set_pdf_path(*budget.id, path);
    return path;
  } catch (const std::exception& e) {
    logger()->error("generate_pdf failed: {}", e.what());
    return {BudgetError::pdf_failed, e.what()};
  }
}

}  // namespace nubelia
