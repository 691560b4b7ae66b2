// Turning a stored budget into an invoice issued through the ordinary issuing road: one
// full invoice, or a deposit ("initial") invoice and a final one that deducts it.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "services/budgets/budget_service.h"
#include "services/budgets/budget_status.h"
#include "services/invoicing/invoice_issuing.h"
#include "utils/logging.h"
#include "utils/numbers.h"
#include "utils/text.h"
#include "utils/validators.h"

namespace nubelia {
using namespace model_values;

namespace {

auto logger() { return get_logger("services.budget_service"); }

constexpr const char* kDeductionText = "Descuento señal (factura inicial)";

bool has_invoice(const std::optional<long long>& link) { return link.value_or(0) != 0; }

// A budget is invoiced once: after a full or final invoice nothing more, and after a
// deposit only the final invoice.
std::optional<std::string> status_refusal(const Budget& budget, const std::string& mode) {
  const std::string status = budget.status.value_or("");
  if (has_invoice(budget.final_invoice_id) || budget_status_rank(status) >= budget_status_rank("converted")) {
    return "Budget already converted (status " + status + "); it cannot be converted again";
  }
  if (mode != "final" && (has_invoice(budget.initial_invoice_id) || status == "initial_sent")) {
    return "Budget already has a deposit invoice; invoice the rest with mode='final'";
  }
  return std::nullopt;
}

std::string whole_percent(double value) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.0f", value);
  return buf;
}

// The base of a list of lines per VAT rate, regime and operation type, in the order each
// first appears: AEAT reads an invoice's VAT by these, so a deposit or its deduction keeps
// them as the budget has them.
struct RateBase {
  double rate;
  std::string regime, operation;
  Money base;
};

std::vector<RateBase> bases_by_rate(const std::vector<InvoiceItem>& items) {
  std::vector<RateBase> groups;
  for (const InvoiceItem& item : items) {
    auto it = std::find_if(groups.begin(), groups.end(), [&](const RateBase& g) {
      return g.rate == item.vat_rate && g.regime == item.regime_code && g.operation == item.operation_type;
    });
    if (it == groups.end())
      it = groups.insert(groups.end(), RateBase{item.vat_rate, item.regime_code, item.operation_type, Money{}});
    it->base += item.amount();
  }
  return groups;
}

InvoiceItem line_of(const RateBase& group, std::string description, double base) {
  InvoiceItem line{std::move(description), 1, base, group.rate};
  line.regime_code = group.regime;
  line.operation_type = group.operation;
  return line;
}

// Whole cents of `total_cents` shared in proportion to `weights` (largest remainder), so
// that the shares add up to the total exactly.
std::vector<long long> shared_cents(long long total_cents, const std::vector<double>& weights) {
  double sum = 0;
  for (double w : weights) sum += w;
  std::vector<long long> cents(weights.size(), 0);
  if (sum == 0) return cents;
  std::vector<std::pair<double, size_t>> remainders;
  long long given = 0;
  for (size_t i = 0; i < weights.size(); ++i) {
    const double exact = static_cast<double>(total_cents) * weights[i] / sum;
    cents[i] = static_cast<long long>(std::floor(exact));
    given += cents[i];
    remainders.emplace_back(exact - static_cast<double>(cents[i]), i);
  }
  std::stable_sort(remainders.begin(), remainders.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  for (size_t k = 0; given < total_cents && k < remainders.size(); ++k, ++given) ++cents[remainders[k].second];
  return cents;
}

// The deposit lines: a share of the budget that keeps the budget's proportion of base, VAT
// and IRPF, one line per VAT rate of the budget, each that rate's share of the deposit base.
Outcome<std::vector<InvoiceItem>, BudgetError> deposit_lines(const StoredBudget& stored, const std::string& number,
                                                             const ConversionRequest& request) {
  const double total = stored.total_amount;
  const double base = stored.subtotal;
  if (base <= 0) return {BudgetError::deposit_invalid, "Budget has no billable amount"};
  double deposit = 0, shown = 0;
  if (request.deposit_pct && *request.deposit_pct > 0) {
    deposit = Money::from_euros(total).percent(*request.deposit_pct).to_double();
    shown = *request.deposit_pct;
  } else if (request.deposit_amount && *request.deposit_amount > 0) {
    deposit = round2(*request.deposit_amount);
    if (total <= 0) return {BudgetError::deposit_invalid, "Budget total is zero"};
    shown = deposit / total * 100.0;
  } else {
    return {BudgetError::deposit_invalid, "Provide deposit_pct or deposit_amount"};
  }
  if (deposit >= total) return {BudgetError::deposit_invalid, "Deposit cannot be >= total; use 'full' instead"};
  const double deposit_base = round2(base * (deposit / total));
  const std::vector<RateBase> groups = bases_by_rate(stored.budget.items);
  std::vector<double> weights;
  for (const RateBase& group : groups) weights.push_back(group.base.to_double());
  const std::vector<long long> cents = shared_cents(std::llround(deposit_base * 100.0), weights);
  const std::string description = "Señal presupuesto " + number + " (" + whole_percent(shown) + "%)";
  std::vector<InvoiceItem> lines;
  for (size_t i = 0; i < groups.size(); ++i) {
    if (cents[i] != 0) lines.push_back(line_of(groups[i], description, static_cast<double>(cents[i]) / 100.0));
  }
  if (lines.empty()) return {BudgetError::deposit_invalid, "Budget has no billable amount"};
  return lines;
}

std::string payment_type_of(const Budget& budget) {
  const std::string code = strip(budget.payment_method.value_or("")).substr(0, 2);
  return code.empty() ? "01" : code;
}

}  // namespace

BudgetResult BudgetService::validate_for_conversion(const Budget& budget, const std::string& invoice_type) {
  const std::string nif = strip(budget.customer_nif.value_or(""));
  const std::string email = strip(budget.customer_email.value_or(""));
  if (invoice_type == "F1" && nif.empty()) {
    return {BudgetError::customer_nif_required,
            "F1 invoices require the customer's NIF. Fill it in the budget form or use F2 (ticket)."};
  }
  if (!nif.empty() && !validate_nif(nif)) {
    return {BudgetError::customer_nif_invalid, "Customer NIF '" + nif + "' is not valid (checksum/format mismatch)."};
  }
  if (!email.empty() && !validate_email(email))
    return {BudgetError::customer_email_invalid, "Customer email '" + email + "' is not valid."};
  return {};
}

Outcome<Issuer, BudgetError> BudgetService::invoice_issuer(const Json& issuer_data) const {
  const bool named = issuer_data.is_object() &&
                     (!strip(text(issuer_data, "name")).empty() || !strip(text(issuer_data, "nif")).empty());
  Issuer issuer;
  if (named) {
    issuer.name = strip(text(issuer_data, "name"));
    issuer.nif = text(issuer_data, "nif");
    issuer.address = text(issuer_data, "address");
  } else {
    std::optional<Issuer> active;
    try {
      active = active_issuer_();
    } catch (const std::exception& e) {
      logger()->error("Reading the active issuer failed: {}", e.what());
      return {BudgetError::no_issuer, std::string("The active issuer cannot be read: ") + e.what()};
    }
    if (!active) return {BudgetError::no_issuer, "No issuer for the invoice: none was given and no issuer is active"};
    issuer = *active;
  }
  // The checks of the invoice form: the chain of an issuer is kept under its NIF in its
  // one stored form.
  issuer.nif = normalize_nif(issuer.nif);
  if (strip(issuer.name).empty()) return {BudgetError::issuer_invalid, "Issuer name is required"};
  if (issuer.nif.empty()) return {BudgetError::issuer_invalid, "Issuer NIF is required"};
  if (!validate_nif(issuer.nif)) {
    return {BudgetError::issuer_invalid, "Issuer NIF '" + issuer.nif + "' is not valid (checksum/format mismatch)."};
  }
  return issuer;
}

Outcome<std::vector<InvoiceItem>, BudgetError> BudgetService::deposit_deduction(std::int64_t deposit_id) const {
  const std::string refused = "The deposit invoice (id " + std::to_string(deposit_id) + ") cannot be read";
  const std::string nothing_issued = "; the final invoice was not issued, so the deposit is not charged twice";
  try {
    const std::optional<StoredInvoiceView> stored = invoice_->stores.invoices->get_invoice_by_id(deposit_id);
    if (!stored) return {BudgetError::deposit_unreadable, refused + nothing_issued};
    // One deduction line per VAT rate of the deposit invoice, so that the deposit and the
    // final invoice together charge exactly the budget's VAT.
    std::vector<InvoiceItem> lines;
    for (const RateBase& group : bases_by_rate(stored->row.invoice().items)) {
      if (group.base != Money{}) lines.push_back(line_of(group, kDeductionText, (-group.base).to_double()));
    }
    if (lines.empty())
      return {BudgetError::deposit_unreadable, refused + ": it has no amount to deduct" + nothing_issued};
    return lines;
  } catch (const std::exception& e) {
    logger()->error("Reading deposit invoice {} failed: {}", deposit_id, e.what());
    return {BudgetError::deposit_unreadable, refused + " (" + e.what() + ")" + nothing_issued};
  }
}

BudgetConversion BudgetService::convert_to_invoice(std::int64_t budget_id, const ConversionRequest& request,
                                                   const SystemInfo& system_info) {
  const auto refuse = [](std::string message) { return BudgetConversion{std::nullopt, std::move(message), {}}; };
  if (!invoice_) return refuse("Invoice service not configured");
  std::lock_guard lock(status_mutex_);
  const std::optional<StoredBudget> stored = storage_.get_budget(budget_id);
  if (!stored) return refuse("Budget not found");
  const Budget& budget = stored->budget;
  if (auto why = status_refusal(budget, request.mode)) return refuse(*why);
  if (const auto valid = validate_for_conversion(budget, request.invoice_type); !valid) return refuse(valid.message());
  const Outcome<Issuer, BudgetError> issuer = invoice_issuer(request.issuer_data);
  if (!issuer) return refuse(issuer.message());

  const std::string number = budget.budget_number.value_or("");
  std::vector<InvoiceItem> lines;
  std::string description, slot, status;
  if (request.mode == "full") {
    lines = budget.items;
    description = "Factura de presupuesto " + number;
    slot = "full";
    status = "converted";
  } else if (request.mode == "initial") {
    auto deposit = deposit_lines(*stored, number, request);
    if (!deposit) return refuse(deposit.message());
    lines = std::move(deposit).value();
    description = "Pago inicial presupuesto " + number;
    slot = "initial";
    status = "initial_sent";
  } else if (request.mode == "final") {
    const long long deposit_id = budget.initial_invoice_id.value_or(0);
    if (deposit_id == 0) {
      return refuse("No initial invoice recorded; use mode='full' or create an initial invoice first");
    }
    const auto deduction = deposit_deduction(deposit_id);
    if (!deduction) return refuse(deduction.message());
    lines = budget.items;
    lines.insert(lines.end(), deduction->begin(), deduction->end());
    description = "Factura final presupuesto " + number;
    slot = "final";
    status = "final_sent";
  } else {
    return refuse("Unknown mode: " + request.mode);
  }

  InvoiceFields f;
  f.invoice_type = request.invoice_type;
  // The type's series of the current Spanish year; the number is drawn when it is stored.
  f.invoice_series = request.invoice_type + "-" + std::to_string(madrid_year());
  f.issue_date = DateTime(now_madrid().local);
  f.issuer = issuer.value();
  Recipient recipient;
  recipient.name = budget.customer_name.value_or("");
  // In its one stored form: the quote keeps the NIF as it was typed.
  recipient.nif = normalize_nif(budget.customer_nif.value_or(""));
  recipient.address = budget.customer_address.value_or("");
  f.recipient = recipient;
  f.items = std::move(lines);
  f.banking = budget.banking.value_or(BankingInfo::from_dict(Json::object()));
  f.payment_type = payment_type_of(budget);
  f.description = description;
  f.irpf_rate = budget.irpf_rate;
  if (const std::string logo =
          text(request.issuer_data.is_object() ? request.issuer_data : Json::object(), "logo_path");
      !logo.empty()) {
    f.logo_path = logo;
  }
  Invoice invoice(f);

  // The budget's link and status are stored in the invoice's own transaction: either both
  // the invoice and the budget's move are stored, or neither, so a retry can never issue a
  // second invoice for a conversion that happened.
  const IssueResult issued = invoice_->create_numbered_invoice(
      invoice, system_info, request.language,
      [&](const RecordTransaction& tx) { BudgetStore::record_conversion(tx, budget_id, slot, status); });
  if (!issued) {
    BudgetConversion refused = refuse(issued.message());
    refused.rule = issued.code().rule;
    return refused;
  }

  // Stored and chained: the conversion has happened. What fails from here on is reported
  // beside the success, never as a failure, or a retry would issue a second invoice.
  BudgetConversion done{issued->invoice_id, "", {}};
  const std::string full_number = invoice.full_invoice_number();
  if (issued->pdf_path.empty()) {
    done.warnings.push_back("Invoice " + full_number +
                            " was issued but its PDF could not be produced; it can be made again from the "
                            "stored invoice");
  }
  if (issued->unsigned_warning) done.warnings.push_back(*issued->unsigned_warning);
  for (const std::string& warning : done.warnings) logger()->warn("Budget {}: {}", budget_id, warning);
  return done;
}

}  // namespace nubelia
