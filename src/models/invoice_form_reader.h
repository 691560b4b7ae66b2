#pragma once
// The invoice form as the page sends it, read into the invoice in one pass: each field is
// read once, both for the form's checks and for the invoice. What the record itself may
// hold (its number's characters, rates, amounts, dates) is the check, the same for
// every road; this reader only refuses what cannot be an invoice form.
#include <string>
#include <vector>

#include "models/invoice.h"
#include "utils/outcome.h"

namespace nubelia {

enum class FormFault {
  none,
  invalid_fields,  // fields missing or invalid: FormRefusal::fields names them
  malformed,       // the form, a party block, the type or a party's name or NIF is of the wrong kind
  unreadable,      // the checks pass but a value cannot be read into the invoice
};

struct FormRefusal {
  FormRefusal(FormFault fault = FormFault::none,  // NOLINT(google-explicit-constructor)
              std::vector<std::string> codes = {})
      : kind(fault), fields(std::move(codes)) {}
  FormFault kind;
  // With invalid_fields, in a fixed order: "<role>_name_required", "<role>_nif_required",
  // "invalid_<role>_nif" (issuer, then recipient but for a simplified invoice),
  // "invalid_invoice_type", "no_items", "invalid_invoice_series", "invalid_invoice_number"
  // or "invoice_number_required", "invalid_invoice_date".
  std::vector<std::string> fields;
  bool operator==(const FormRefusal&) const = default;
};

// The invoice the form describes. A refusal's text says what was wrong (for
// invalid_fields, the codes). Malformed wins over missing fields, and missing fields over
// an unreadable value. Stores, writes and logs nothing.
Outcome<Invoice, FormRefusal> read_invoice_form(const Json& form);

// The lines of an invoice as the form writes them (description, quantity, unit_price,
// vat_rate; a number, or text with a decimal comma or point), for every road that reads
// lines so written. Throws InvalidValueError for a list that is none, a line that is no
// object, or a number that cannot be read.
std::vector<InvoiceItem> read_invoice_lines(const Json& lines);

// Adds "<role>_name_required", "<role>_nif_required" or "invalid_<role>_nif" for a
// party's name and tax number as written (trimmed, not yet normalised).
void check_party(std::vector<std::string>& codes, const std::string& role, const std::string& name,
                 const std::string& nif);

}  // namespace nubelia
