// The quote form read into its budget.
#include "models/budget_form_reader.h"

#include <charconv>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "config/secure_config.h"
#include "config/tax_rates.h"
#include "models/form_values.h"
#include "models/record_limits.h"
#include "models/value_readers.h"
#include "utils/errors.h"
#include "utils/formatters.h"
#include "utils/text.h"
#include "utils/timezone.h"
#include "utils/validators.h"

namespace nubelia {
namespace {

using form_values::member_text;

using Read = Outcome<BudgetForm, FormRefusal>;

Read refused(const char* code, std::string message) {
  return Read(FormRefusal(FormFault::invalid_fields, {code}), std::move(message));
}

bool absent(const Json* value) {
  return value == nullptr || value->is_null() || (value->is_string() && strip(value->get<std::string>()).empty());
}

// A whole number written as digits with an optional sign.
std::optional<long long> whole_text(const std::string& given) {
  std::string text = strip(given);
  if (!text.empty() && text.front() == '+') text.erase(0, 1);
  long long value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// A number of a line: `fallback` when not given (missing or null); otherwise read as every
// road reads an amount, nullopt when it cannot be. A quantity keeps its decimals (1.5
// hours), as the invoice's lines do.
std::optional<double> line_number(const Json* value, double fallback) {
  if (value == nullptr || value->is_null()) return fallback;
  return form_values::decimal(*value);
}

// The lines of the form; nullopt when a value of one cannot be read. A line that is no
// record is a failure of the call.
std::optional<std::vector<InvoiceItem>> form_lines(const Json& items) {
  std::vector<InvoiceItem> lines;
  for (const Json& line : items) {
    if (!line.is_object()) throw InvalidValueError("A budget line must be a record");
    InvoiceItem item;
    const Json* description = model_values::find(line, "description");
    if (description != nullptr && !description->is_null()) {
      item.description =
          strip(description->is_string() ? description->get<std::string>() : model_values::printed(*description));
    }
    const auto quantity = line_number(model_values::find(line, "quantity"), 1.0);
    const auto price = line_number(model_values::find(line, "unit_price"), 0.0);
    const auto vat = line_number(model_values::find(line, "vat_rate"), kDefaultVatRate);
    // A line of no units is a mistake, not one unit.
    if (!quantity || *quantity == 0.0 || !price || !vat) return std::nullopt;
    item.quantity = *quantity;
    item.unit_price = *price;
    item.vat_rate = *vat;
    lines.push_back(std::move(item));
  }
  return lines;
}

// The IRPF rate: 0 when not given (an empty text too, as the invoice form has it); a
// number, or a text with a decimal point or comma.
std::optional<double> form_irpf(const Json* value) {
  if (absent(value)) return 0.0;
  return form_values::decimal(*value);
}

// The budget an edit names: nullopt for a new budget (not given, or 0); invalid for a
// value that is no whole number.
struct FormId {
  std::optional<std::int64_t> id;
  bool invalid = false;
};

FormId form_id(const Json* value) {
  if (absent(value) || (value->is_number() && value->get<double>() == 0.0)) return {};
  if (value->is_number_integer()) return {value->get<std::int64_t>()};
  if (value->is_number_float()) {
    const double number = value->get<double>();
    if (number != std::trunc(number) || std::fabs(number) > 9.0e15) return {std::nullopt, true};
    return {static_cast<std::int64_t>(number)};
  }
  if (value->is_string()) {
    if (auto whole = whole_text(value->get<std::string>())) return *whole == 0 ? FormId{} : FormId{*whole};
  }
  return {std::nullopt, true};
}

std::optional<std::string> optional_text(const Json& map, const char* key) {
  std::string text = member_text(map, key);
  if (text.empty()) return std::nullopt;
  return text;
}

}  // namespace

std::optional<DateTime> read_budget_date(const Json& raw) {
  if (!truth_value(raw)) return std::nullopt;
  const std::string text = strip(raw.is_string() ? raw.get<std::string>() : model_values::printed(raw));
  for (const char* form : {"%Y-%m-%d", "%d/%m/%Y", "%Y-%m-%dT%H:%M:%S"}) {
    if (auto read = parse_date(text, form)) return DateTime(*read);
  }
  if (auto read = parse_iso_datetime(text)) return DateTime(read->local, read->offset);
  return std::nullopt;
}

Read read_budget_form(const Json& raw, const date::year_month_day& today) {
  const Json data = form_values::form(raw);
  const std::string customer_name = member_text(data, "customer_name");
  if (customer_name.empty()) return refused("customer_required", "the form names no customer");
  if (const Outcome<void, NameFault> fits = check_name_fits("customer_name", customer_name); !fits) {
    return refused(fits.code() == NameFault::too_long ? "name_too_long" : "name_control_character", fits.message());
  }
  const Json* items = model_values::find(data, "items");
  if (items == nullptr || !items->is_array() || items->empty())
    return refused("items_required", "the form has no lines");
  const std::string nif = member_text(data, "customer_nif");
  const std::string email = member_text(data, "customer_email");
  if (!nif.empty() && !validate_nif(nif)) return refused("invalid_nif", "the customer's NIF fails its check");
  if (!email.empty() && !validate_email(email)) return refused("invalid_email", "the customer's e-mail is no address");

  BudgetForm form;
  Budget& budget = form.budget;
  budget.issue_date = read_budget_date(data.value("issue_date", Json(nullptr))).value_or(DateTime::local_now());
  budget.valid_until = read_budget_date(data.value("valid_until", Json(nullptr)));
  auto lines = form_lines(*items);
  if (!lines) return refused("items_required", "a line's figure cannot be read");
  for (const InvoiceItem& line : *lines) {
    if (!vat_rate_in_force(line.vat_rate, today))
      return refused("invalid_vat_rate", "a line's VAT rate is not in force");
    if (!record_line_fits(line)) return refused("amount_out_of_range", "a line's amount is out of range");
  }
  const auto irpf = form_irpf(model_values::find(data, "irpf_rate"));
  if (!irpf || !std::isfinite(*irpf) || *irpf < 0.0 || *irpf > 100.0) {
    return refused("invalid_irpf_rate", "the IRPF rate is not a percentage");
  }
  const FormId id = form_id(model_values::find(data, "id"));
  if (id.invalid) return refused("invalid_id", "the budget's id is no whole number");
  form.id = id.id;

  budget.series = member_text(data, "series");
  budget.budget_number = member_text(data, "budget_number");
  const Json banking = form_values::form(data.value("banking", Json(nullptr)));
  budget.customer_nif = nif;
  budget.customer_name = customer_name;
  budget.customer_address = member_text(data, "customer_address");
  budget.customer_email = email;
  budget.items = std::move(*lines);
  budget.irpf_rate = *irpf;
  const std::string payment_method = member_text(data, "payment_method");
  budget.payment_method = payment_method.empty() ? "01" : payment_method;
  budget.payment_terms = member_text(data, "payment_terms");
  budget.notes = member_text(data, "notes");
  budget.banking =
      BankingInfo{optional_text(banking, "bank_name"), optional_text(banking, "iban"), optional_text(banking, "swift")};
  return form;
}

}  // namespace nubelia
