/*
 * Computes a quote's figures and converts the quote to and from its stored dictionary. Totals are
 * derived from the lines and the IRPF rate whenever they are asked for, so the stored ones are
 * output only and reading rebuilds them from the lines. Reading starts from a default Budget and
 * overwrites its fields key by key.
 */
#include "models/budget.h"

#include "utils/errors.h"
#include "utils/numbers.h"

namespace nubelia {
using namespace model_values;

std::string Budget::full_budget_number() const {
  std::string number = budget_number.value_or("");
  // Series "A" and number "0000001" give "A-0000001"; while the number is absent the result is
  // "A-".
  return series && !series->empty() ? *series + "-" + number : number;
}

// Nothing is cached, so a change to the lines or the rate shows at the next call, and each
// single-total method repeats the whole computation.
InvoiceFigures Budget::figures() const { return compute_figures(items, irpf_rate); }

double Budget::subtotal() const { return figures().subtotal.to_double(); }

double Budget::iva_total() const { return figures().total_vat.to_double(); }

double Budget::irpf_total() const { return figures().irpf.to_double(); }

double Budget::total_amount() const { return figures().total.to_double(); }

Json Budget::to_dict() const {
  Json d = Json::object();
  d["id"] = int_or_null(id);
  d["budget_number"] = text_or_null(budget_number);
  d["series"] = text_or_null(series);
  d["issue_date"] = to_iso(issue_date);
  d["valid_until"] = iso_or_null(valid_until);
  d["customer_nif"] = text_or_null(customer_nif);
  d["customer_name"] = text_or_null(customer_name);
  d["customer_address"] = text_or_null(customer_address);
  d["customer_email"] = text_or_null(customer_email);
  Json lines = Json::array();
  for (const auto& item : items) lines.push_back(item.to_dict());
  d["items"] = std::move(lines);
  // Absent bank details are written as three empty texts, so a quote without them does not compare
  // equal after a round trip.
  d["banking"] = banking.value_or(BankingInfo{}).to_dict();
  // Computed once for all four totals; "this->" is needed because the local variable hides the
  // method's name.
  const InvoiceFigures figures = this->figures();
  d["subtotal"] = figures.subtotal.to_double();
  d["iva_total"] = figures.total_vat.to_double();
  d["irpf_rate"] = irpf_rate;
  d["irpf_total"] = figures.irpf.to_double();
  d["total_amount"] = figures.total.to_double();
  d["payment_method"] = text_or_null(payment_method);
  d["payment_terms"] = text_or_null(payment_terms);
  d["notes"] = text_or_null(notes);
  d["status"] = text_or_null(status);
  d["pdf_path"] = text_or_null(pdf_path);
  d["signed_pdf_path"] = text_or_null(signed_pdf_path);
  d["initial_invoice_id"] = int_or_null(initial_invoice_id);
  d["final_invoice_id"] = int_or_null(final_invoice_id);
  return d;
}

Budget Budget::from_dict(const Json& d) {
  require_object(d, "budget");
  // Static because the lambda returns a reference to it for missing keys; it has to outlive the
  // lambda's call.
  static const Json null_value;
  auto value = [&](const char* key) -> const Json& {
    const Json* v = find(d, key);
    return v ? *v : null_value;
  };

  Budget b;
  b.id = opt_int(d, "id");
  // The last argument stands in for a missing key only; a stored null stays absent.
  b.budget_number = nullable_text(d, "budget_number", "");
  b.series = nullable_text(d, "series", "");
  // The dereference relies on the fallback date being returned when none can be read; valid_until
  // passes no fallback and may stay absent.
  b.issue_date = *safe_parse_date(value("issue_date"), DateTime::local_now());
  b.valid_until = safe_parse_date(value("valid_until"));
  b.customer_nif = nullable_text(d, "customer_nif", "");
  b.customer_name = nullable_text(d, "customer_name", "");
  b.customer_address = nullable_text(d, "customer_address", "");
  b.customer_email = nullable_text(d, "customer_email", "");
  if (const Json* items = find(d, "items")) {
    if (!items->is_array()) throw InvalidValueError("Invalid budget lines: " + items->dump());
    for (const auto& line : *items) b.items.push_back(InvoiceItem::from_dict(line));
  }
  // A budget read back always has bank details, empty ones when none were stored.
  const Json& banking = value("banking");
  // BankingInfo::from_dict throws on anything but a dictionary, so a missing or null value is
  // swapped for an empty one first.
  b.banking = BankingInfo::from_dict(truthy(banking) ? banking : Json::object());
  // A missing rate keeps the default 0.0, while a present one must be a number: reading it as 0
  // would silently change the total.
  if (const Json* rate = find(d, "irpf_rate")) b.irpf_rate = strict_float(*rate, "irpf_rate");
  b.payment_method = nullable_text(d, "payment_method", "01");
  b.payment_terms = nullable_text(d, "payment_terms", "");
  b.notes = nullable_text(d, "notes", "");
  b.status = nullable_text(d, "status", "draft");
  b.pdf_path = opt_text(d, "pdf_path");
  b.signed_pdf_path = opt_text(d, "signed_pdf_path");
  b.initial_invoice_id = opt_int(d, "initial_invoice_id");
  b.final_invoice_id = opt_int(d, "final_invoice_id");
  return b;
}

}  // namespace nubelia
