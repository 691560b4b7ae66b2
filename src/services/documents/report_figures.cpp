#include "services/documents/report_figures.h"

#include <cmath>
#include <cstdio>

#include "utils/errors.h"
#include "utils/numbers.h"
#include "utils/timezone.h"

namespace nubelia {
namespace {

// "1234567" -> "1.234.567"
std::string group_thousands(const std::string& digits) {
  std::string out;
  const size_t n = digits.size();
  for (size_t i = 0; i < n; ++i) {
    if (i > 0 && (n - i) % 3 == 0) out += '.';
    out += digits[i];
  }
  return out;
}

double number_or_throw(const Json& value, const char* what) {
  if (!value.is_number()) throw InvalidValueError(std::string(what) + ": not a number: " + value.dump());
  return value.get<double>();
}

}  // namespace

const Json& ReportAmounts::invoice_lines(const Json& inv) {
  static const Json empty = Json::array();
  if (!inv.is_object()) throw InvalidValueError("An invoice must be a dictionary");
  auto it = inv.find("items");
  if (it == inv.end()) return empty;
  if (!it->is_array()) throw InvalidValueError("The invoice items must be a list");
  return *it;
}

namespace {

// The line value under `key`, 0 when the key is missing; nothing when it cannot be read.
std::optional<double> line_value(const Json& line, const char* key) {
  auto it = line.find(key);
  if (it == line.end()) return 0.0;
  return read_report_number(*it);
}

}  // namespace

std::optional<double> read_report_number(const Json& value) {
  if (value.is_number()) return value.get<double>();
  if (value.is_string()) return model_values::parse_float_text(value.get<std::string>());
  return std::nullopt;
}

std::string format_es_currency(double value) {
  if (!std::isfinite(value)) throw InvalidValueError("Cannot format a value that is not a finite number");
  std::string sign;
  if (value < 0) sign = "-";
  value = std::fabs(value);  // a negative zero prints without a sign
  double integer = std::trunc(value);
  double cents = std::nearbyint((value - integer) * 100.0);  // default mode: ties to even
  if (cents >= 100) {
    integer += 1;
    cents -= 100;
  }
  char buf[400];
  std::snprintf(buf, sizeof buf, "%.0f", integer);
  char cents_text[8];
  std::snprintf(cents_text, sizeof cents_text, "%02d", static_cast<int>(cents));
  return sign + group_thousands(buf) + "," + cents_text + " \xe2\x82\xac";
}

std::string format_es_currency(const Json& value) { return format_es_currency(number_or_throw(value, "Amount")); }

std::string format_es_number(double value, int decimals) {
  char buf[400];
  std::snprintf(buf, sizeof buf, "%.*f", decimals < 0 ? 0 : decimals, value);
  std::string text(buf);
  std::string sign;
  if (!text.empty() && text[0] == '-') {
    sign = "-";
    text.erase(0, 1);
  }
  auto point = text.find('.');
  std::string integer = text.substr(0, point);
  std::string fraction = point == std::string::npos ? "" : "," + text.substr(point + 1);
  if (!std::isfinite(value)) return sign + text;
  return sign + group_thousands(integer) + fraction;
}

std::string format_es_number(const Json& value, int decimals) {
  return format_es_number(number_or_throw(value, "Number"), decimals);
}

std::string format_es_date(const std::string& text) {
  auto parsed = parse_iso_datetime(text);
  if (!parsed) return text;
  const std::string iso = iso_date(parsed->local);  // YYYY-MM-DD
  return iso.substr(8, 2) + "/" + iso.substr(5, 2) + "/" + iso.substr(0, 4);
}

std::string format_es_date(const Json& value) {
  if (value.is_null()) return {};
  if (value.is_string()) return format_es_date(value.get<std::string>());
  return model_values::printed(value);
}

InvoiceFigures ReportAmounts::invoice_figures(const Json& inv, bool without_unreadable_rates, bool* unreadable_rates) {
  std::vector<InvoiceItem> items;
  double irpf_rate = 0.0;
  if (!inv.is_object()) throw InvalidValueError("An invoice must be a dictionary");
  const Json& lines = invoice_lines(inv);
  items.reserve(lines.size());
  for (const auto& line : lines) {
    if (!line.is_object()) throw InvalidValueError("An invoice line must be a dictionary");
    auto q = line_value(line, "quantity");
    auto p = line_value(line, "unit_price");
    auto r = line_value(line, "vat_rate");
    if (!q || !p) continue;
    if (!r && unreadable_rates) *unreadable_rates = true;
    if (!r && without_unreadable_rates) continue;
    InvoiceItem item;
    item.quantity = *q;
    item.unit_price = *p;
    item.vat_rate = r ? *r : 0.0;
    items.push_back(std::move(item));
  }
  if (auto it = inv.find("irpf_rate"); it != inv.end()) irpf_rate = read_report_number(*it).value_or(0.0);
  return compute_figures(items, irpf_rate);
}

double ReportAmounts::invoice_subtotal(const Json& inv) { return invoice_figures(inv).subtotal.to_double(); }

double ReportAmounts::invoice_vat(const Json& inv) { return invoice_figures(inv).total_vat.to_double(); }

double ReportAmounts::invoice_irpf(const Json& inv) { return invoice_figures(inv).irpf.to_double(); }

std::optional<double> ReportAmounts::stored_figure(const Json& inv, const char* key) {
  if (!inv.is_object()) throw InvalidValueError("An invoice must be a dictionary");
  auto it = inv.find(key);
  if (it == inv.end()) return std::nullopt;
  return read_report_number(*it);
}

ReportAmounts::Amounts ReportAmounts::stored_amounts(const Json& inv) {
  Amounts a;
  const auto base = stored_figure(inv, "subtotal");
  a.subtotal = base ? *base : invoice_subtotal(inv);
  const auto vat = stored_figure(inv, "total_vat");
  a.vat = vat ? *vat : invoice_vat(inv);
  const auto irpf = stored_figure(inv, "irpf_amount");
  a.irpf = irpf ? *irpf : invoice_irpf(inv);
  return a;
}

}  // namespace nubelia
