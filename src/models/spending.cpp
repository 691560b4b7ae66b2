/*
 * Turns expense data into complete records, deriving the amounts that are missing and only
 * rounding those that are given. from_dict reads a dictionary into plain fields, keeping a missing
 * amount apart from a zero, and hands them to the constructor, where complete() does the deriving.
 * The VAT amount, IRPF amount and total are therefore set after construction, though the public
 * fields let a caller clear them later. The other methods read the record and leave it unchanged.
 */
#include "models/spending.h"

#include <algorithm>
#include <cmath>

#include "config/tax_rates.h"
#include "models/record_limits.h"
#include "utils/numbers.h"

namespace nubelia {
namespace {

using namespace model_values;

}  // namespace

Spending::Spending(SpendingFields fields) : SpendingFields(std::move(fields)) { complete(); }

// The VAT and IRPF amounts must be set before the total, which reads both. A base of 100 at 21 %
// VAT and 15 % IRPF gives 21, 15 and a total of 106. The base itself keeps its decimals here.
void Spending::complete() {
  // Multiplied before dividing: the order fixes the last bit, and with it the rare
  // rounding case (1.5 at 21 % gives 0.32).
  vat_amount = round2(vat_amount ? *vat_amount : base * vat_rate / 100);
  irpf_amount = round2(irpf_amount ? *irpf_amount : base * irpf_rate / 100);
  // A given total is kept even when it disagrees with the other amounts.
  total = round2(total ? *total : base + *vat_amount - *irpf_amount);
  // NaN needs its own test because clamp would hand it back unchanged. Otherwise 150 becomes 100
  // and -5 becomes 0.
  vat_deductible_pct = std::isnan(vat_deductible_pct) ? 0.0 : std::clamp(vat_deductible_pct, 0.0, 100.0);
  if (!one_of(status, kSpendingStatus)) status = "pending";
}

// With 21.00 of VAT and a share of 50 the result is 10.50. An amount cleared after construction
// counts as 0.
double Spending::deductible_vat_amount() const { return round2(vat_amount.value_or(0.0) * vat_deductible_pct / 100); }

bool Spending::amounts_fit() const {
  // An absent amount counts as 0 and fits. The limit applies to the size without the sign, so a
  // credit is held to it too, and NaN or infinity fails.
  for (double v : {base, vat_amount.value_or(0.0), irpf_amount.value_or(0.0), total.value_or(0.0)}) {
    if (!record_amount_fits(v)) return false;
  }
  return true;
}

Json Spending::to_dict() const {
  // An absent amount is written as null, not 0, so that from_dict derives it again.
  auto amount = [](const std::optional<double>& v) { return v ? Json(round2(*v)) : Json(nullptr); };
  Json d = Json::object();
  d["id"] = int_or_null(id);
  d["supplier_nif"] = supplier_nif;
  d["supplier_name"] = supplier_name;
  d["invoice_number"] = invoice_number;
  d["issue_date"] = issue_date;
  d["due_date"] = due_date;
  d["concept"] = concept_;
  d["category"] = category;
  d["base"] = round2(base);
  d["vat_rate"] = vat_rate;
  d["vat_amount"] = amount(vat_amount);
  d["irpf_rate"] = irpf_rate;
  d["irpf_amount"] = amount(irpf_amount);
  d["total"] = amount(total);
  d["vat_deductible_pct"] = round2(vat_deductible_pct);
  // Written for readers of the dictionary only: from_dict does not take this key and the figure is
  // worked out afresh from the VAT amount and the share.
  d["deductible_vat_amount"] = deductible_vat_amount();
  d["currency"] = currency;
  d["status"] = status;
  d["source"] = source;
  d["source_format"] = source_format;
  d["source_path"] = source_path;
  d["raw_xml"] = raw_xml;
  d["notes"] = notes;
  d["created_at"] = text_or_null(created_at);
  d["updated_at"] = text_or_null(updated_at);
  return d;
}

Spending Spending::from_dict(const Json& d) {
  if (d.is_null()) return Spending();
  require_object(d, "spending");
  static const Json null_value;
  // A missing key is passed on as null, so coerce_float takes the fallback for it. The static null
  // gives both branches something lasting to refer to, without a copy.
  auto number = [&](const char* key, double fallback) {
    const Json* v = find(d, key);
    return coerce_float(v ? *v : null_value, fallback);
  };
  // Missing or null: derived at construction; any other value is read, "" giving 0.0.
  auto given = [&](const char* key) -> std::optional<double> {
    const Json* v = find(d, key);
    if (!v || v->is_null()) return std::nullopt;
    // A zero counts as given. With a base of 100 at 21 % and no IRPF, a VAT amount of 0 stays 0
    // and the total is 100, where null would give 21 and 121.
    return coerce_float(*v, 0.0);
  };
  // The named initialisers must keep the order in which SpendingFields declares its members, or
  // this does not compile; a new field goes in the same place in both.
  return Spending({
      .supplier_nif = text_or_default(d, "supplier_nif", ""),
      .supplier_name = text_or_default(d, "supplier_name", ""),
      .invoice_number = text_or_default(d, "invoice_number", ""),
      .issue_date = text_or_default(d, "issue_date", ""),
      .due_date = text_or_default(d, "due_date", ""),
      .concept_ = text_or_default(d, "concept", ""),
      .category = text_or_default(d, "category", ""),
      .base = number("base", 0.0),
      .vat_rate = number("vat_rate", kDefaultVatRate),
      .vat_amount = given("vat_amount"),
      .irpf_rate = number("irpf_rate", 0.0),
      .irpf_amount = given("irpf_amount"),
      .total = given("total"),
      .vat_deductible_pct = number("vat_deductible_pct", 100.0),
      .currency = text_or_default(d, "currency", "EUR"),
      .status = text_or_default(d, "status", "pending"),
      .source = text_or_default(d, "source", "manual"),
      .source_format = text_or_default(d, "source_format", ""),
      .source_path = text_or_default(d, "source_path", ""),
      .raw_xml = text_or_default(d, "raw_xml", ""),
      .notes = text_or_default(d, "notes", ""),
      .id = opt_int(d, "id"),
      .created_at = opt_text(d, "created_at"),
      .updated_at = opt_text(d, "updated_at"),
  });
}

}  // namespace nubelia
