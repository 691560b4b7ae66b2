// Page methods of issuing an invoice from the form (create_invoice, generate_and_send_invoice),
// the form's checks and the build of the invoice.
#include <algorithm>
#include <cmath>

#include "api/invoice_form.h"
#include "api/methods/issuing_methods.h"
#include "api/page_answers.h"
#include "api/page_events.h"
#include "api/page_values.h"
#include "api/serializers.h"
#include "config/settings_keys.h"
#include "services/aeat/submit_after_issue.h"
#include "services/invoicing/facturae_file.h"
#include "services/invoicing/invoice_checks.h"
#include "services/invoicing/invoice_service.h"
#include "utils/disk_space.h"
#include "utils/errors.h"
#include "utils/formatters.h"
#include "utils/logging.h"
#include "utils/numbers.h"
#include "utils/text.h"
#include "utils/timezone.h"
#include "utils/validators.h"

namespace nubelia::api {
namespace {

using model_values::printed;
using model_values::truthy;

// A top-level value of the form; null and empty values count as missing.
const Json* form_value(const Json& payload, const char* key) {
  auto it = payload.find(key);
  return it == payload.end() || !truthy(*it) ? nullptr : &*it;
}

// A series or number of the form as sent: "" when missing or null; nullopt when it is not
// text (true, a number or a list would otherwise be stored as their printed form).
std::optional<std::string> form_id_text(const Json& payload, const char* key) {
  auto it = payload.find(key);
  if (it == payload.end() || it->is_null()) return std::string();
  if (!it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::string form_id(const Json& payload, const char* key) {
  auto text = form_id_text(payload, key);
  if (!text) throw InvalidValueError(std::string(key) + " must be text, not " + payload.at(key).dump());
  return *text;
}

// A top-level text of the form as sent: "" when missing or empty.
std::string form_text(const Json& payload, const char* key) {
  const Json* v = form_value(payload, key);
  return v ? printed(*v) : std::string();
}

// A nested block of the form (a party, the bank details): {} when missing or empty.
Json form_block(const Json& payload, const char* key) {
  const Json* v = form_value(payload, key);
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

// A date field of the form: "" when missing or empty; anything but text throws.
std::string date_text(const Json& payload, const char* key) {
  const Json* v = form_value(payload, key);
  if (!v) return {};
  if (!v->is_string()) throw InvalidValueError(std::string(key) + " must be text, not " + v->dump());
  return strip_unicode(v->get<std::string>());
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

// Yes when the form gives an issue date as text that names no day; a missing or blank date
// is today's, and one that is not text is refused by the build.
bool issue_date_unreadable(const Json& payload) {
  const Json* v = form_value(payload, "invoice_date");
  if (!v || !v->is_string()) return false;
  const std::string text = strip_unicode(v->get<std::string>());
  return !text.empty() && !form_date(text);
}

// The issue date of the form. Without one the invoice is dated now on the Spanish clock,
// the clock of its record's time stamp, whatever zone this machine is set to; a date given
// but unreadable is refused, never replaced by today.
DateTime form_issue_date(const Json& payload) {
  const std::string text = date_text(payload, "invoice_date");
  if (text.empty()) return DateTime(now_madrid().local);
  if (auto day = form_date(text)) return *day;
  throw InvalidValueError("invoice_date cannot be read: " + text);
}

template <class Party>
Party form_party(const Json& payload, const char* key) {
  const Json block = form_block(payload, key);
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

// A line's number as the form writes it: a number, or text with a decimal comma or point;
// `missing` when the line has none, nullopt when it cannot be read.
std::optional<double> read_line_number(const Json& line, const char* key, double missing) {
  auto it = line.find(key);
  if (it == line.end()) return missing;
  std::string text = printed(*it);
  std::replace(text.begin(), text.end(), ',', '.');
  const auto value = parse_number(text, false);
  if (!value || !std::isfinite(*value)) return std::nullopt;
  return value;
}

double line_number(const Json& line, const char* key, double missing) {
  const auto value = read_line_number(line, key, missing);
  if (!value) throw InvalidValueError(std::string("Invalid ") + key + ": " + line.at(key).dump());
  return *value;
}

constexpr double kDefaultVatRate = 21.0;

std::vector<InvoiceItem> form_lines(const Json& payload) {
  std::vector<InvoiceItem> items;
  const Json* lines = form_value(payload, "items");
  if (!lines) return items;
  if (!lines->is_array()) throw InvalidValueError("items must be a list, not " + lines->dump());
  for (const auto& line : *lines) {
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
std::string form_payment_type(const Json& payload) {
  const std::string code = strip_unicode(form_text(payload, "payment_type"));
  return code.empty() ? std::string("01") : utf8_prefix(code, 2);
}

// Percent withheld: a number, or text with a decimal point.
double form_irpf_rate(const Json& payload) {
  const Json* v = form_value(payload, "irpf_rate");
  if (!v) return 0.0;
  if (v->is_number()) return v->get<double>();
  const auto rate = v->is_string() ? parse_number(v->get<std::string>(), false) : std::nullopt;
  if (!rate || !std::isfinite(*rate)) throw InvalidValueError("Invalid irpf_rate: " + v->dump());
  return *rate;
}

std::optional<FacturaeData> form_facturae(const Json& payload) {
  const Json* v = form_value(payload, "facturae_data");
  if (!v) return std::nullopt;
  try {
    return FacturaeData::from_dict(*v);
  } catch (const std::exception&) {
    return std::nullopt;  // not an object: the invoice simply has no Facturae data
  }
}

std::string form_emitter_source(const Json& payload) {
  const std::string source = to_lower_ascii(strip_unicode(form_text(payload, "emitter_source")));
  return model_values::one_of(source, kEmitterSources) ? source : std::string("normal");
}

std::optional<std::string> form_optional_text(const Json& payload, const char* key, bool upper) {
  std::string text = strip_unicode(form_text(payload, key));
  if (upper) text = to_upper_ascii(text);
  return text.empty() ? std::nullopt : std::optional<std::string>(text);
}

// "1" and "01 Régimen general" give "01"; only keys 1 to 20 are kept.
std::string form_clave_regimen(const Json& payload) {
  const std::string text = strip_unicode(form_text(payload, "clave_regimen"));
  const auto space = std::find_if(text.begin(), text.end(), [](char c) { return is_space_char(c); });
  return normalize_clave_regimen(Json(std::string(text.begin(), space)));
}

// The first 16 characters of a stored row's fingerprint; "" when it cannot be read.
// The queue's pass after an issue, as the answer's "submit" tells it.
Json post_emit_submit(const SecureConfig& config, BackgroundService* queue) {
  try {
    switch (submit_after_issue(settings::verifactu_mode(config), queue)) {
      case SubmitAfterIssue::left_queued: return Json{{"ok", true}, {"attempted", false}, {"queued", true}};
      case SubmitAfterIssue::started: return Json{{"ok", true}, {"attempted", true}, {"queued", false}};
      case SubmitAfterIssue::trigger_failed:
        return Json{{"ok", false}, {"attempted", true}, {"queued", true}, {"reason", "trigger_failed"}};
      case SubmitAfterIssue::no_certificate:
        return Json{{"ok", false}, {"attempted", true}, {"queued", true}, {"reason", "no_certificate"}};
    }
    throw std::logic_error("unknown submission answer");
  } catch (const std::exception& e) {
    return Json{{"ok", false}, {"error", e.what()}};
  }
}

// The refusal of a form that failed its checks: the most telling code, then all of them.
Json validation_refusal(const std::vector<std::string>& codes) {
  Json answer = refusal(invoice_check_reason(codes));
  answer["errors"] = codes;
  return answer;
}

}  // namespace

// ---- the form ------------------------------------------------------------------------------

std::string form_invoice_type(const Json& payload) {
  const Json* v = form_value(payload, "invoice_type");
  if (v && !v->is_string()) throw InvalidValueError("invoice_type must be text, not " + v->dump());
  const std::string type = v ? to_upper_ascii(strip_unicode(v->get<std::string>())) : std::string();
  return type.empty() ? std::string("F1") : type;
}

std::vector<std::string> validate_invoice_payload(const Json& payload) {
  if (!payload.is_object()) throw InvalidValueError("the invoice form must be an object");
  std::vector<std::string> codes;
  const Json issuer = form_block(payload, "issuer");
  check_party(codes, "issuer", party_field(issuer, "name"), party_field(issuer, "nif"));

  const std::string type = form_invoice_type(payload);
  if (!model_values::one_of(type, kInvoiceTypes)) codes.push_back("invalid_invoice_type");
  // A simplified invoice may leave the recipient out.
  if (type != "F2") {
    const Json recipient = form_block(payload, "recipient");
    check_party(codes, "recipient", party_field(recipient, "name"), party_field(recipient, "nif"));
  }
  if (!form_value(payload, "items")) codes.push_back("no_items");

  const auto series = form_id_text(payload, "invoice_series");
  const auto number = form_id_text(payload, "invoice_number");
  if (!series) codes.push_back("invalid_invoice_series");
  if (!number)
    codes.push_back("invalid_invoice_number");
  else if (strip_unicode(*number).empty())
    codes.push_back("invoice_number_required");
  // What the record may hold (its number's characters and length, the rates, amounts and
  // dates) is checked by the issue itself, the same for every road.
  if (issue_date_unreadable(payload)) codes.push_back("invalid_invoice_date");
  return codes;
}

std::optional<Invoice> build_invoice_from_payload(const Json& payload) {
  try {
    if (!payload.is_object()) throw InvalidValueError("the invoice form must be an object");
    InvoiceFields f;
    f.invoice_number = form_id(payload, "invoice_number");
    f.invoice_series = form_id(payload, "invoice_series");
    f.invoice_type = form_invoice_type(payload);
    f.issue_date = form_issue_date(payload);
    f.due_date = form_date(date_text(payload, "due_date"));
    f.issuer = form_party<Issuer>(payload, "issuer");
    f.recipient = form_party<Recipient>(payload, "recipient");
    f.items = form_lines(payload);
    f.banking = BankingInfo::from_dict(form_block(payload, "banking"));
    f.payment_type = form_payment_type(payload);
    f.logo_path = form_text(payload, "logo_path");
    f.irpf_rate = form_irpf_rate(payload);
    if (auto kind = payload.find("recipient_type"); kind != payload.end()) {
      f.recipient_type = kind->is_null() ? std::nullopt : std::optional<std::string>(printed(*kind));
    }
    f.facturae_data = form_facturae(payload);
    f.emitter_source = form_emitter_source(payload);
    f.tercero_name = form_optional_text(payload, "tercero_name", false);
    // In its one stored form, as the parties' NIFs: the record carries it as written.
    if (auto tercero_nif = form_optional_text(payload, "tercero_nif", true))
      f.tercero_nif = normalize_nif(*tercero_nif);
    f.clave_regimen = form_clave_regimen(payload);
    return Invoice(std::move(f));
  } catch (const std::exception& e) {
    log_failure("_build_invoice_from_payload failed", e);
    return std::nullopt;
  }
}

// ---- issuing -------------------------------------------------------------------------------

Json issue_form_invoice(const IssuingContext& ctx, const Json& raw, bool send_after, const RecordStep& with_record) {
  const Json payload = page_payload(raw);
  const auto codes = validate_invoice_payload(payload);
  if (!codes.empty()) return validation_refusal(codes);
  auto invoice = build_invoice_from_payload(payload);
  if (!invoice) return refusal("build_failed");
  // An invoice to a public administration is delivered as its Facturae file: refused before
  // it is chained when that file could not be written as FACe takes it.
  if (const std::string fault = public_facturae_fault(*invoice); !fault.empty()) {
    return Json{{"ok", false}, {"reason", "facturae_invalid"}, {"error", fault}};
  }

  const IssueResult issued =
      ctx.invoices->create_invoice(*invoice, ctx.system, ctx.bridge.current_lang(), true, true, with_record);
  if (!issued.success) {
    return Json{
        {"ok", false}, {"reason", issue_refusal_reason(issued.failure, issued.rule)}, {"error", issued.message}};
  }

  const std::optional<std::string> facturae_warning =
      write_public_facturae_file(*invoice, ctx.bridge.folders().data("facturae"));
  // The service knows the row it stored; looking among the newest rows could name
  // another issuer's invoice with the same number. Its fingerprint is the one the row holds.
  const std::optional<std::int64_t> id =
      issued.invoice_id > 0 ? std::optional<std::int64_t>(issued.invoice_id) : std::nullopt;
  const std::string hash_short = issued.hash_value.substr(0, 16);
  const std::string number = invoice->full_invoice_number();

  Json answer = {{"ok", true},
                 {"invoice_id", id ? Json(*id) : Json(nullptr)},
                 {"invoice_number", number},
                 {"pdf_path", issued.pdf_path.value_or("")},
                 {"hash_short", hash_short},
                 {"message", issued.message}};
  if (issued.unsigned_warning) answer["warning"] = *issued.unsigned_warning;
  if (facturae_warning) answer["facturae_warning"] = *facturae_warning;
  if (send_after) answer["submit"] = post_emit_submit(*ctx.config, ctx.queue.get());
  try {
    if (auto page = ctx.bridge.emitter()) {
      page->emit(events::kInvoiceCreated,
                 events::invoice_created(id, number, invoice->issuer ? invoice->issuer->nif : std::string()));
    }
  } catch (const std::exception&) {
    // The page learns of the invoice from the answer as well.
    log_swallowed(*bridge_log(), "invoice:created emit");
  }
  return to_jsonable(answer);
}

void register_issuing_methods(MethodRegistry& r, const IssuingContext& ctx) {
  // The form is read by the method itself: a missing or empty form is an empty one, and a
  // form that is not an object is answered like any other failure of the issue.
  const Json neutral = {{"reason", "creation_failed"}};
  r.add("create_invoice", {loose("payload")}, neutral,
        [ctx](const Args& a) { return issue_form_invoice(ctx, a[0], false); });
  r.add("generate_and_send_invoice", {loose("payload")}, neutral,
        [ctx](const Args& a) { return issue_form_invoice(ctx, a[0], true); });
}

}  // namespace nubelia::api
