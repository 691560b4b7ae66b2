#include "models/invoice.h"

#include <algorithm>
#include <cctype>
#include <cmath>

#include "utils/errors.h"
#include "utils/numbers.h"
#include "utils/text.h"

namespace nubelia {
namespace {

using namespace model_values;

std::string trim(std::string s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

// A line's number: numbers as they are, text in decimal notation (point or comma);
// anything else, or a value that is not finite, gives the fallback.
double line_number(const Json* v, double missing, double rejected) {
  if (!v) return missing;
  std::optional<double> out;
  if (v->is_number())
    out = v->get<double>();
  else if (v->is_string())
    out = parse_number(v->get_ref<const std::string&>());
  if (!out || !std::isfinite(*out)) return rejected;
  return *out;
}

// A whole quantity is written as an integer, a fractional one as it is.
Json quantity_value(double q) {
  if (std::isfinite(q) && q == std::trunc(q) && std::fabs(q) < 9007199254740992.0) return static_cast<long long>(q);
  return q;
}

std::string code_value(const Json& value, const char* what, const char* def,
                       std::initializer_list<std::string_view> known) {
  if (!truthy(value)) return def;
  if (!value.is_string()) throw InvalidValueError(std::string("Invalid ") + what + ": " + value.dump());
  std::string v = to_lower_ascii(trim(value.get<std::string>()));
  return std::find(known.begin(), known.end(), v) != known.end() ? v : std::string(def);
}

const Json& empty_object() {
  static const Json empty = Json::object();
  return empty;
}

}  // namespace

Json InvoiceItem::to_dict() const {
  Json d = Json::object();
  d["description"] = description;
  d["quantity"] = quantity_value(quantity);
  d["unit_price"] = unit_price;
  d["vat_rate"] = vat_rate;
  d["regime_code"] = regime_code;
  d["operation_type"] = operation_type;
  d["sum_no_vat"] = round2(sum_no_vat());
  d["vat_amount"] = round2(vat_amount());
  d["total_with_vat"] = round2(total_with_vat());
  return d;
}

InvoiceItem InvoiceItem::from_dict(const Json& d) {
  require_object(d, "invoice line");
  InvoiceItem item;
  item.description = text(d, "description");
  item.quantity = line_number(find(d, "quantity"), 1, 1);
  item.unit_price = line_number(find(d, "unit_price"), 0.0, 0.0);
  item.vat_rate = line_number(find(d, "vat_rate"), 21.0, 21.0);
  item.regime_code = text(d, "regime_code", "01");
  item.operation_type = text(d, "operation_type", "S1");
  return item;
}

std::string normalize_emitter_source(const Json& value) {
  return code_value(value, "emitter source", "normal", {"normal", "tercero", "destinatario"});
}

std::string normalize_environment(const Json& value) {
  return code_value(value, "environment", "local_compliance", {"local_compliance", "preproduction", "production"});
}

std::string normalize_clave_regimen(const Json& value) {
  if (!truthy(value)) return {};
  std::string v = trim(printed(value));
  if (v.empty() || v.size() > 9 || !std::all_of(v.begin(), v.end(), [](unsigned char c) { return std::isdigit(c); }))
    return {};
  int n = std::stoi(v);
  if (n < 1 || n > 20) return {};
  return n < 10 ? "0" + std::to_string(n) : std::to_string(n);
}

Invoice::Invoice(InvoiceFields fields) : InvoiceFields(std::move(fields)) { complete(); }

void Invoice::complete() {
  if (!generation_timestamp) {
    ZonedDateTime now = now_madrid();
    generation_timestamp = DateTime(now);
    timezone_offset = madrid_offset_string(now);
  }
  if (!issuer) issuer = Issuer{};
  if (!recipient) recipient = Recipient{};
  if (!banking) banking = BankingInfo{};
}

std::string join_invoice_number(const std::string& series, const std::string& number) {
  return series.empty() ? number : series + "-" + number;
}

std::string Invoice::full_invoice_number() const { return join_invoice_number(invoice_series, invoice_number); }

double lines_sum_no_vat(const std::vector<InvoiceItem>& items) {
  CompensatedSum s;
  for (const auto& item : items) s.add(item.sum_no_vat());
  return s.value();
}

double lines_vat_amount(const std::vector<InvoiceItem>& items) {
  CompensatedSum s;
  for (const auto& item : items) s.add(item.vat_amount());
  return s.value();
}

// The rate is divided first, as on the lines, so the last bit matches the printed amounts.
double irpf_withholding(double base, double irpf_rate) { return irpf_rate > 0 ? base * (irpf_rate / 100.0) : 0.0; }

double Invoice::subtotal() const { return lines_sum_no_vat(items); }

double Invoice::total_vat() const { return lines_vat_amount(items); }

double Invoice::irpf_amount() const { return irpf_withholding(subtotal(), irpf_rate); }

double Invoice::total_amount_verifactu() const { return subtotal() + total_vat(); }

double Invoice::total_amount() const { return (subtotal() + total_vat()) - irpf_amount(); }

Json Invoice::to_dict() const {
  Json d = Json::object();
  d["invoice_number"] = invoice_number;
  d["invoice_series"] = invoice_series;
  d["full_invoice_number"] = full_invoice_number();
  d["issue_date"] = to_iso(issue_date);
  d["due_date"] = iso_or_null(due_date);
  d["issuer"] = issuer ? issuer->to_dict() : Json::object();
  d["recipient"] = recipient ? recipient->to_dict() : Json::object();
  Json lines = Json::array();
  for (const auto& item : items) lines.push_back(item.to_dict());
  d["items"] = std::move(lines);
  d["banking"] = banking ? banking->to_dict() : Json::object();
  d["invoice_type"] = invoice_type;
  d["record_type"] = record_type;
  d["description"] = description;
  d["generation_timestamp"] = iso_or_null(generation_timestamp);
  d["timezone_offset"] = timezone_offset;
  d["payment_type"] = payment_type;
  d["original_invoice_series"] = original_invoice_series;
  d["original_invoice_number"] = original_invoice_number;
  if (original_invoice_date) d["original_invoice_date"] = to_iso(*original_invoice_date);
  d["rectification_reason"] = rectification_reason;
  d["logo_path"] = text_or_null(logo_path);
  d["irpf_rate"] = irpf_rate;
  d["recipient_type"] = text_or_null(recipient_type);
  d["irpf_amount"] = round2(irpf_amount());
  d["facturae_data"] = facturae_data ? facturae_data->to_dict() : Json(nullptr);
  d["emitter_source"] = emitter_source;
  d["tercero_name"] = text_or_null(tercero_name);
  d["tercero_nif"] = text_or_null(tercero_nif);
  d["environment"] = environment;
  d["clave_regimen"] = clave_regimen;
  // Computed once more from the lines: the stored totals are never read back.
  d["subtotal"] = round2(subtotal());
  d["total_vat"] = round2(total_vat());
  d["total_amount"] = round2(total_amount());
  return d;
}

Invoice Invoice::from_dict(const Json& d) {
  require_object(d, "invoice");
  auto nested = [&](const char* key) -> const Json& {
    const Json* v = find(d, key);
    return v ? *v : empty_object();
  };
  auto missing_or = [&](const char* key) -> const Json& {
    static const Json null_value;
    const Json* v = find(d, key);
    return v ? *v : null_value;
  };
  auto no_empty_text = [&](const char* key) -> std::optional<std::string> {
    const Json* v = find(d, key);
    if (!v || v->is_null() || (v->is_string() && v->get_ref<const std::string&>().empty())) return std::nullopt;
    return printed(*v);
  };

  InvoiceFields f;
  f.invoice_series = text(d, "invoice_series");
  f.emitter_source = normalize_emitter_source(missing_or("emitter_source"));
  f.environment = normalize_environment(missing_or("environment"));
  f.clave_regimen = normalize_clave_regimen(missing_or("clave_regimen"));

  f.invoice_number = text(d, "invoice_number");
  f.issue_date = *safe_parse_date(missing_or("issue_date"), DateTime::local_now());
  f.due_date = safe_parse_date(missing_or("due_date"));
  f.issuer = Issuer::from_dict(nested("issuer"));
  f.recipient = Recipient::from_dict(nested("recipient"));
  if (const Json* items = find(d, "items")) {
    if (!items->is_array()) throw InvalidValueError("Invalid invoice lines: " + items->dump());
    for (const auto& line : *items) f.items.push_back(InvoiceItem::from_dict(line));
  }
  f.banking = BankingInfo::from_dict(nested("banking"));
  f.invoice_type = text(d, "invoice_type", "F1");
  f.record_type = text(d, "record_type", "S0");
  f.description = text(d, "description");
  f.generation_timestamp = safe_parse_date(missing_or("generation_timestamp"));
  f.timezone_offset = text(d, "timezone_offset", "01");
  f.payment_type = text(d, "payment_type", "01");
  f.original_invoice_series = text(d, "original_invoice_series");
  f.original_invoice_number = text(d, "original_invoice_number");
  f.original_invoice_date = safe_parse_date(missing_or("original_invoice_date"));
  f.rectification_reason = text(d, "rectification_reason");
  f.logo_path = opt_text(d, "logo_path");
  if (const Json* rate = find(d, "irpf_rate")) f.irpf_rate = strict_float(*rate, "irpf_rate");
  if (const Json* kind = find(d, "recipient_type"); kind && kind->is_null()) {
    f.recipient_type = std::nullopt;
  } else {
    f.recipient_type = text(d, "recipient_type", kRecipientCompany);
  }
  if (const Json* fd = find(d, "facturae_data"); fd && truthy(*fd)) f.facturae_data = FacturaeData::from_dict(*fd);
  f.tercero_name = no_empty_text("tercero_name");
  f.tercero_nif = no_empty_text("tercero_nif");
  return Invoice(std::move(f));
}

}  // namespace nubelia
