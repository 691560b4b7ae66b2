#pragma once
// Report figures shared by the tax-report documents and exports: Spanish number, amount and
// date texts, and the amounts of one stored invoice recomputed from its lines (the rules
// are the store's reader's, StoredAsWritten; these take an invoice dictionary).
#include <optional>
#include <string>

#include "models/invoice.h"
#include "models/value_readers.h"
#include "services/storage/stored_as_written.h"

namespace nubelia {

// "1.234,50 €": sign, integer part grouped by ".", "," and the cents (ties to even, a
// carry of 100 cents going into the integer part). Throws InvalidValueError for a value
// that is not a finite number.
std::string format_es_currency(double value);
std::string format_es_currency(const Json& value);

// "1.234,57": printf's fixed form with `decimals` digits (ties to even), "." between
// groups of three and "," as the decimal sign; a negative zero keeps its sign. Throws
// InvalidValueError for a value that is not a number.
std::string format_es_number(double value, int decimals = 2);
std::string format_es_number(const Json& value, int decimals = 2);

// "31/03/2024" for ISO date or date-time text; other text comes back unchanged, a number
// as its plain text, nothing as the empty text.
std::string format_es_date(const std::string& text);
std::string format_es_date(const Json& value);
// The same of a stored invoice's value, a missing one as nothing.
std::string format_es_date(const WrittenValue& value);

// The report figures of a stored invoice dictionary, read by the store's reader
// (StoredAsWritten), for the callers that hold the dictionary.
class ReportAmounts {
 public:
  // Base, VAT and IRPF withholding made from the invoice's `items` and `irpf_rate` by the
  // one figures function (StoredAsWritten::line_figures), so they are the figures the
  // invoice was stored with. `items` that is not a list, or a line that is not a
  // dictionary, throws InvalidValueError.
  static double invoice_subtotal(const Json& inv);
  static double invoice_vat(const Json& inv);
  static double invoice_irpf(const Json& inv);

  using Amounts = WrittenAmounts;
  // StoredAsWritten::recorded_amounts: the figures the record holds, those it lacks made
  // from its lines.
  static Amounts stored_amounts(const Json& inv);
};

}  // namespace nubelia
