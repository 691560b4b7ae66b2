#pragma once
// The invoice form as the page sends it: the checks it must pass before an invoice is
// built from it, and the build itself.
#include <optional>
#include <string>
#include <vector>

#include "api/serializers.h"
#include "models/invoice.h"

namespace nubelia::api {

// The codes of the form's missing or invalid fields, in a fixed order; empty when the
// invoice may be built. Besides the parties, the type and the lines: a series or number
// that is not text, an empty number, a NumSerieFactura over AEAT's 60 characters, an issue
// date given as text but unreadable, a line's VAT rate outside 0 to 100. Throws
// InvalidValueError for a form that is not an object, a party block that is not an object,
// or a type, name or tax number that is not text.
std::vector<std::string> validate_invoice_payload(const Json& payload);

// The invoice type of a form: trimmed and upper-cased, "F1" when the form names none.
// Throws InvalidValueError when the value is not text.
std::string form_invoice_type(const Json& payload);

// The invoice the form describes; nullopt (and one error log line) when it cannot be
// built, among others for a series or number that is not text, an issue date given but
// unreadable or a VAT rate outside 0 to 100. Stores and writes nothing.
std::optional<Invoice> build_invoice_from_payload(const Json& payload);

}  // namespace nubelia::api
