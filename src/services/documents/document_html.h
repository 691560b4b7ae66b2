#pragma once
// Text pieces shared by the invoice layouts (internal to the document service).
#include <string>
#include <string_view>
#include <vector>

#include "models/invoice.h"
#include "services/documents/document_service.h"

namespace nubelia::document_html {

// &, <, > and " as character references.
std::string esc(std::string_view text);
// "1234.50 €", minus sign kept.
std::string money(double amount);
// A VAT rate as it is: 21 -> "21", 10.5 -> "10.5".
std::string rate_text(double rate);
// The IRPF withholding as it changes the total: -150.00 € for 150 withheld; a negative
// withholding (rectifying invoice) adds to the total and prints without a sign.
std::string withholding_money(double irpf_amount);
// The IRPF rate as the nearest whole number, ties to even (14.5 -> 14).
std::string rounded_rate(double rate);
// Day/month/year of the issue date.
std::string issue_day(const Invoice& invoice, const char* pattern = "%d/%m/%Y");
// Base64, standard alphabet with padding, one line.
std::string base64(const unsigned char* data, size_t size);
// The invoice type caption; throws InvalidValueError for a language without table.
std::string invoice_type_caption(const Invoice& invoice, const std::string& language);
// Data-protection footer: short text for "F2", else the long text with the issuer's data.
std::string gdpr_text(const Invoice& invoice, const std::string& language);
// Translation of `key` in `language`, or `fallback` when the table lacks it.
std::string text_or(const std::string& language, const char* key, const char* fallback);
// (rate, (base, vat)) per rate in ascending rate order; one 21 % row of zeros when the
// invoice has no lines and `zero_row_when_empty` is set.
// (rate, (base, VAT)) of the invoice's figures, each rate once in the order it is first met.
std::vector<std::pair<double, std::pair<double, double>>> vat_by_rate(const Invoice& invoice);
std::vector<std::pair<double, std::pair<double, double>>> vat_rows(const Invoice& invoice, bool zero_row_when_empty);
// The printed side, in millimetres, of a QR image drawn with `module_pixels` per module
// whose symbol (the image without its light border) is to print `symbol_mm` square.
double qr_image_side_mm(const QrImage& image, int module_pixels, double symbol_mm);
// The other invoice an F3/R invoice refers to: "series-number", or the number alone.
std::string reference_of_original(const Invoice& invoice);

}  // namespace nubelia::document_html
