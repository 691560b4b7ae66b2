#pragma once
// Report figures shared by the tax-report documents and exports: Spanish number, amount and
// date texts, and the amounts of one stored invoice recomputed from its lines.
#include <optional>
#include <string>

#include "models/invoice.h"

#include "models/value_readers.h"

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

class ReportAmounts {
 public:
  // Base, VAT and IRPF withholding of a stored invoice dictionary, made from its `items`
  // and `irpf_rate` by the one figures function (invoice_figures), so they are the figures
  // the invoice was stored with. `items` that is not a list, or a line that is not a
  // dictionary, throws InvalidValueError.
  static double invoice_subtotal(const Json& inv);
  static double invoice_vat(const Json& inv);
  static double invoice_irpf(const Json& inv);
  // The figures made from the stored lines as an invoice makes them (compute_figures); a
  // line whose quantity or price cannot be read counts as nothing, an unreadable rate as 0
  // (or, `without_unreadable_rates`, the line as nothing: the VAT breakdown leaves it out).
  // `unreadable_rates`, when given, is set when a line's rate could not be read.
  static InvoiceFigures invoice_figures(const Json& inv, bool without_unreadable_rates = false,
                                        bool* unreadable_rates = nullptr);
  // The invoice's `items`, empty when absent; throws InvalidValueError when the invoice is
  // not a dictionary or `items` not a list.
  static const Json& invoice_lines(const Json& inv);

  struct Amounts {
    double subtotal = 0.0;
    double vat = 0.0;
    double irpf = 0.0;
  };
  // The base, VAT and withholding a stored invoice holds (its `subtotal`, `total_vat` and
  // `irpf_amount`, as stored): the reports add up the figures of the records, never
  // figures worked out again from the lines. A figure the record lacks, or holds in a form
  // that does not read, comes from the lines by the rules above.
  static Amounts stored_amounts(const Json& inv);
  // One stored figure of the invoice, when it holds one that reads.
  static std::optional<double> stored_figure(const Json& inv, const char* key);
};

// A stored figure read as a number: a number as it is, text with a decimal point (blanks
// around allowed); anything else gives nothing.
std::optional<double> read_report_number(const Json& value);

}  // namespace nubelia
