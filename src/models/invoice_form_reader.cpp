// The invoice form read into the invoice. Two kinds of fault are told apart as the form is
// read: a value of the wrong kind where the checks look (the form refuses at once), and a
// value the invoice cannot take (kept until the checks are done, since a missing field is
// the more useful answer).
#include "models/invoice_form_reader.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <optional>
#include <utility>

#include "config/tax_rates.h"
#include "models/form_values.h"
#include "models/value_readers.h"
#include "utils/errors.h"
#include "utils/formatters.h"
#include "utils/numbers.h"
#include "utils/text.h"
#include "utils/timezone.h"
#include "utils/validators.h"

namespace nubelia {
namespace {

using model_values::printed;
using model_values::truthy;

// A top-level value of the form; null and empty values count as missing.
const Json* form_value(const Json& form, const char* key) {
  auto it = form.find(key);
  return it == form.end() || !truthy(*it) ? nullptr : &*it;
}

// A series or number of the form as sent: "" when missing or null; nullopt when it is not
// text (true, a number or a list would otherwise be stored as their printed form).
std::optional<std::string> form_id_text(const Json& form, const char* key) {
  auto it = form.find(key);
  if (it == form.end() || it->is_null()) return std::string();
  if (!it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// A top-level text of the form as sent: "" when missing or empty.
std::string form_text(const Json& form, const char* key) {
  const Json* v = form_value(form, key);
  return v ? printed(*v) : std::string();
}

// A nested block of the form (a party, the bank details): {} when missing or empty.
Json form_block(const Json& form, const char* key) {
  const Json* v = form_value(form, key);
  if (!v) return Json::object();
  if (!v->is_object()) throw InvalidValueError(std::string(key) + " must be an object, not " + v->dump());
  return *v;
}

// A party's name or tax number, trimmed: "" when missing or null; anything but text throws.
std::string party_field(const Json& block, const char* key) {
  auto it = block.find(key);
  if (it == block.end() || it->is_null()) return {};
  if (!it->is_string()) throw InvalidValueError(std::string(key) + " must be text, not " + it->dump());
  return strip_unicode(it->get<std::string>());
}

// The invoice type: trimmed and upper-cased, "F1" when the form names none.
std::string form_invoice_type(const Json& form) {
  const Json* v = form_value(form, "invoice_type");
  if (v && !v->is_string()) throw InvalidValueError("invoice_type must be text, not " + v->dump());
  const std::string type = v ? to_upper_ascii(strip_unicode(v->get<std::string>())) : std::string();
  return type.empty() ? std::string("F1") : type;
}

// Day, month and year with slashes or hyphens, or year, month and day; the first form that
// reads the whole text wins. Midnight of that day; nullopt when no form fits.
std::optional<DateTime> form_date(const std::string& text) {
  if (text.empty()) return std::nullopt;
  for (const char* pattern : {"%d/%m/%Y", "%d-%m-%Y", "%Y-%m-%d"}) {
    if (auto day = parse_date(text, pattern)) return DateTime(*day);
  }
  return std::nullopt;
}

// A date field of the form: "" when missing or empty; anything but text throws.
std::string date_text(const Json& form, const char* key) {
  const Json* v = form_value(form, key);
  if (!v) return {};
  if (!v->is_string()) throw InvalidValueError(std::string(key) + " must be text, not " + v->dump());
  return strip_unicode(v->get<std::string>());
}

// Yes when the form gives an issue date as text that names no day; a missing or blank date
// is today's, and one that is not text cannot be read into the invoice.
bool issue_date_unreadable(const Json& form) {
  const Json* v = form_value(form, "invoice_date");
  if (!v || !v->is_string()) return false;
  const std::string text = strip_unicode(v->get<std::string>());
  return !text.empty() && !form_date(text);
}

// The issue date. Without one the invoice is dated now on the Spanish clock, the clock of
// its record's time stamp, whatever zone this machine is set to; a date given but
// unreadable is refused, never replaced by today.
DateTime form_issue_date(const Json& form) {
  const std::string text = date_text(form, "invoice_date");
  if (text.empty()) return DateTime(now_madrid().local);
  if (auto day = form_date(text)) return *day;
  throw InvalidValueError("invoice_date cannot be read: " + text);
}

template <class Party>
Party form_party(const Json& block) {
  Party p;
  p.name = model_values::text(block, "name");
  // The tax number in its one stored form (the form accepts "b-1234567 4"): the record
  // chain of an issuer is kept under its NIF, and AEAT takes it in this form only.
  p.nif = normalize_nif(model_values::text(block, "nif"));
  p.address = model_values::text(block, "address");
  p.email = model_values::nullable_text(block, "email", std::string());
  p.phone = model_values::nullable_text(block, "phone", std::string());
  p.postal_code = model_values::opt_text(block, "postal_code");
  p.town = model_values::opt_text(block, "town");
  p.province = model_values::opt_text(block, "province");
  return p;
}

// A line's number as the form writes it (form_values::decimal); `missing` when the line
// has none.
double line_number(const Json& line, const char* key, double missing) {
  auto it = line.find(key);
  if (it == line.end()) return missing;
  const auto value = form_values::decimal(*it);
  if (!value) throw InvalidValueError(std::string("Invalid ") + key + ": " + it->dump());
  return *value;
}

std::vector<InvoiceItem> form_lines(const Json& lines) {
  if (!lines.is_array()) throw InvalidValueError("items must be a list, not " + lines.dump());
  std::vector<InvoiceItem> items;
  for (const auto& line : lines) {
    if (!line.is_object()) throw InvalidValueError("an invoice line must be an object, not " + line.dump());
    InvoiceItem item;
    item.quantity = line_number(line, "quantity", 1);
    item.unit_price = line_number(line, "unit_price", 0.0);
    // Whether the rate is one AEAT accepts on the invoice's date is the issue's check.
    item.vat_rate = line_number(line, "vat_rate", kDefaultVatRate);
    item.description = model_values::text(line, "description");
    items.push_back(std::move(item));
  }
  return items;
}

// A code followed by its label ("04 Domiciliación") keeps its first two characters.
std::string form_payment_type(const Json& form) {
  const std::string code = strip_unicode(form_text(form, "payment_type"));
  return code.empty() ? std::string("01") : utf8_prefix(code, 2);
}

// Percent withheld: a number, or text with a decimal point.
double form_irpf_rate(const Json& form) {
  const Json* v = form_value(form, "irpf_rate");
  if (!v) return 0.0;
  if (v->is_number()) return v->get<double>();
  const auto rate = v->is_string() ? parse_number(v->get<std::string>(), false) : std::nullopt;
  if (!rate || !std::isfinite(*rate)) throw InvalidValueError("Invalid irpf_rate: " + v->dump());
  return *rate;
}

std::optional<FacturaeData> form_facturae(const Json& form) {
  const Json* v = form_value(form, "facturae_data");
  if (!v) return std::nullopt;
  try {
    return FacturaeData::from_dict(*v);
  } catch (const std::exception&) {
    return std::nullopt;  // not an object: the invoice simply has no Facturae data
  }
}

std::string form_emitter_source(const Json& form) {
  const std::string source = to_lower_ascii(strip_unicode(form_text(form, "emitter_source")));
  return model_values::one_of(source, kEmitterSources) ? source : std::string("normal");
}

std::optional<std::string> form_optional_text(const Json& form, const char* key, bool upper) {
  std::string text = strip_unicode(form_text(form, key));
  if (upper) text = to_upper_ascii(text);
  return text.empty() ? std::nullopt : std::optional<std::string>(text);
}

// "1" and "01 Régimen general" give "01"; only keys 1 to 20 are kept.
std::string form_clave_regimen(const Json& form) {
  const std::string text = strip_unicode(form_text(form, "clave_regimen"));
  const auto space = std::find_if(text.begin(), text.end(), [](char c) { return is_space_char(c); });
  return normalize_clave_regimen(Json(std::string(text.begin(), space)));
}

std::string joined(const std::vector<std::string>& codes) {
  std::string out;
  for (const std::string& code : codes) out += (out.empty() ? "" : ", ") + code;
  return out;
}

// The pass over one form (an object): the checks' codes as they are found, and the first
// value the invoice could not take; after that one, the rest are left unread.
Outcome<Invoice, FormRefusal> read_fields(const Json& form) {
  std::vector<std::string> codes;
  std::optional<std::string> unreadable;
  const auto fill = [&unreadable](auto&& step) {
    if (unreadable) return;
    try {
      step();
    } catch (const std::exception& e) {
      unreadable = e.what();
    }
  };

  InvoiceFields f;
  const Json issuer = form_block(form, "issuer");
  check_party(codes, "issuer", party_field(issuer, "name"), party_field(issuer, "nif"));
  fill([&] { f.issuer = form_party<Issuer>(issuer); });

  f.invoice_type = form_invoice_type(form);
  if (!model_values::one_of(f.invoice_type, kInvoiceTypes)) codes.push_back("invalid_invoice_type");
  // A simplified invoice may leave the recipient out.
  if (f.invoice_type != "F2") {
    const Json recipient = form_block(form, "recipient");
    check_party(codes, "recipient", party_field(recipient, "name"), party_field(recipient, "nif"));
    fill([&] { f.recipient = form_party<Recipient>(recipient); });
  } else {
    fill([&] { f.recipient = form_party<Recipient>(form_block(form, "recipient")); });
  }

  const Json* lines = form_value(form, "items");
  if (!lines) codes.push_back("no_items");
  fill([&] {
    if (lines) f.items = form_lines(*lines);
  });

  const auto series = form_id_text(form, "invoice_series");
  const auto number = form_id_text(form, "invoice_number");
  if (!series) codes.push_back("invalid_invoice_series");
  if (!number)
    codes.push_back("invalid_invoice_number");
  else if (strip_unicode(*number).empty())
    codes.push_back("invoice_number_required");
  f.invoice_series = series.value_or("");
  f.invoice_number = number.value_or("");

  if (issue_date_unreadable(form)) codes.push_back("invalid_invoice_date");
  fill([&] { f.issue_date = form_issue_date(form); });
  fill([&] { f.due_date = form_date(date_text(form, "due_date")); });
  fill([&] { f.banking = BankingInfo::from_dict(form_block(form, "banking")); });
  fill([&] { f.payment_type = form_payment_type(form); });
  fill([&] { f.logo_path = form_text(form, "logo_path"); });
  fill([&] { f.irpf_rate = form_irpf_rate(form); });
  fill([&] {
    if (auto kind = form.find("recipient_type"); kind != form.end()) {
      f.recipient_type = kind->is_null() ? std::nullopt : std::optional<std::string>(printed(*kind));
    }
  });
  fill([&] { f.facturae_data = form_facturae(form); });
  fill([&] { f.emitter_source = form_emitter_source(form); });
  fill([&] { f.tercero_name = form_optional_text(form, "tercero_name", false); });
  fill([&] {
    // In its one stored form, as the parties' NIFs: the record carries it as written.
    if (auto tercero_nif = form_optional_text(form, "tercero_nif", true)) f.tercero_nif = normalize_nif(*tercero_nif);
  });
  fill([&] { f.clave_regimen = form_clave_regimen(form); });

  if (!codes.empty()) return {FormRefusal(FormFault::invalid_fields, codes), joined(codes)};
  if (unreadable) return {FormFault::unreadable, *unreadable};
  try {
    return Invoice(std::move(f));
  } catch (const std::exception& e) {
    return {FormFault::unreadable, e.what()};
  }
}

}  // namespace

void check_party(std::vector<std::string>& codes, const std::string& role, const std::string& name,
                 const std::string& nif) {
  if (name.empty()) codes.push_back(role + "_name_required");
  if (nif.empty())
    codes.push_back(role + "_nif_required");
  else if (!validate_nif(nif))
    codes.push_back("invalid_" + role + "_nif");
}

std::vector<InvoiceItem> read_invoice_lines(const Json& lines) { return form_lines(lines); }

Outcome<Invoice, FormRefusal> read_invoice_form(const Json& form) {
  try {
    if (!form.is_object()) throw InvalidValueError("the invoice form must be an object");
    return read_fields(form);
  } catch (const std::exception& e) {
    return {FormFault::malformed, e.what()};
  }
}

}  // namespace nubelia
