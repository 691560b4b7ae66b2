/*
 * Computes invoice totals and carries invoices to and from stored dictionaries. Lines become
 * totals in compute_figures alone: it groups line amounts by VAT rate and regime key, rounds the
 * tax once per group and then adds the groups up. The total getters and the dictionary writer take
 * their amounts from it, so a changed line shows at the next call. Reading normalizes the coded
 * values, reads the parties and lines, and ends in the constructor, whose completion step fills an
 * absent time stamp, issuer, recipient or banking record.
 */
#include "models/invoice.h"

#include <algorithm>
#include <cctype>
#include <cmath>

#include "config/tax_rates.h"
#include "utils/errors.h"
#include "utils/invariant.h"
#include "utils/numbers.h"
#include "utils/text.h"

namespace nubelia {
namespace {

using namespace model_values;

std::string trim(std::string s) {
  // The casts matter: isspace is undefined for negative values, and bytes of UTF-8 text can be
  // negative as plain char.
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
  // The bound is 2^53, below which a double holds every whole number exactly, and it keeps the
  // cast within range. 3.0 is written as 3, while 2.5 stays 2.5.
  if (std::isfinite(q) && q == std::trunc(q) && std::fabs(q) < 9007199254740992.0) return static_cast<long long>(q);
  return q;
}

std::string code_value(const Json& value, const char* what, const char* def,
                       std::initializer_list<std::string_view> known) {
  // Three outcomes differ here: an empty value takes the default, a non-text value throws, and an
  // unknown text quietly takes the default. " Production " becomes "production", but "prod" as an
  // environment gives "local_compliance".
  if (!truthy(value)) return def;
  if (!value.is_string()) throw InvalidValueError(std::string("Invalid ") + what + ": " + value.dump());
  std::string v = to_lower_ascii(trim(value.get<std::string>()));
  return std::find(known.begin(), known.end(), v) != known.end() ? v : std::string(def);
}

const Json& empty_object() {
  // Static because nested() hands out a reference to it, which must outlive the call.
  static const Json empty = Json::object();
  return empty;
}

// The member under `key`; a missing one reads as an empty dictionary.
const Json& nested(const Json& d, const char* key) {
  const Json* v = find(d, key);
  // The reference points into `d` and is valid only as long as `d` is. A key present with null is
  // returned as null, not as the empty dictionary.
  return v ? *v : empty_object();
}

constexpr std::string_view kPaymentTypes = R"json({
  "01": {"es": "Transferencia Bancaria", "en": "Bank Transfer", "ca": "Transferència Bancària"},
  "02": {"es": "Efectivo", "en": "Cash", "ca": "Efectiu"},
  "03": {"es": "Tarjeta de Crédito", "en": "Credit Card", "ca": "Targeta de Crèdit"},
  "04": {"es": "Domiciliado", "en": "Direct Debit", "ca": "Domiciliat"},
  "05": {"es": "Plataforma Online", "en": "Online Platform", "ca": "Plataforma Online"}
})json";

}  // namespace

// Parsed once and never destroyed, so threads still running at exit can read it.
const Json& payment_types() {
  static const Json& t = *new Json(Json::parse(kPaymentTypes));
  return t;
}

// Sets just these four fields and leaves the rest of `f` alone, so it can run on a partly filled
// record.
void read_invoice_terms(const Json& d, InvoiceFields& f) {
  f.banking = BankingInfo::from_dict(nested(d, "banking"));
  f.invoice_type = text(d, "invoice_type", "F1");
  f.description = text(d, "description");
  f.payment_type = text(d, "payment_type", "01");
}

Json InvoiceItem::to_dict() const {
  Json d = Json::object();
  d["description"] = description;
  d["quantity"] = quantity_value(quantity);
  d["unit_price"] = unit_price;
  d["vat_rate"] = vat_rate;
  d["regime_code"] = regime_code;
  d["operation_type"] = operation_type;
  // This VAT is rounded for the single line and need not add up to the invoice's. Two lines of
  // 0.03 at 21% show 0.01 each, while the invoice taxes their sum, 0.06, and also gets 0.01.
  const Money base = amount(), tax = base.percent(vat_rate);
  d["sum_no_vat"] = base.to_double();
  d["vat_amount"] = tax.to_double();
  d["total_with_vat"] = (base + tax).to_double();
  return d;
}

InvoiceItem InvoiceItem::from_dict(const Json& d) {
  require_object(d, "invoice line");
  InvoiceItem item;
  item.description = text(d, "description");
  // An unreadable quantity counts as one unit, an unreadable price as zero, so a damaged line is
  // kept and does not stop the whole invoice from being read.
  item.quantity = line_number(find(d, "quantity"), 1, 1);
  item.unit_price = line_number(find(d, "unit_price"), 0.0, 0.0);
  item.vat_rate = line_number(find(d, "vat_rate"), kDefaultVatRate, kDefaultVatRate);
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
  // Nine digits at most keep the number within an int, so stoi cannot overflow. Leading zeros are
  // allowed: "007" passes and ends as "07", while "21" is rejected by the range check below.
  if (v.empty() || v.size() > 9 || !std::all_of(v.begin(), v.end(), [](unsigned char c) { return std::isdigit(c); }))
    return {};
  int n = std::stoi(v);
  if (n < 1 || n > 20) return {};
  return n < 10 ? "0" + std::to_string(n) : std::to_string(n);
}

Invoice::Invoice(InvoiceFields fields) : InvoiceFields(std::move(fields)) { complete(); }

void Invoice::complete() {
  // Stamp and offset are taken from the same clock reading so that they agree, across a clock
  // change too. When the caller gives a stamp, its offset is left as given.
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
  // Series "A" and number "12" give "A-12"; without a series the number stands alone, with no
  // dash.
  return series.empty() ? number : series + "-" + number;
}

std::string Invoice::full_invoice_number() const { return join_invoice_number(invoice_series, invoice_number); }

date::year_month_day Invoice::operation_day() const {
  const bool rectifying = invoice_type.starts_with("R");
  // An invoice type starting with "R" takes the day of the original invoice if that date is known;
  // otherwise the issue date counts. The time of day is dropped from the local time, with no zone
  // conversion.
  const LocalDateTime& day = rectifying && original_invoice_date ? original_invoice_date->local : issue_date.local;
  return date::year_month_day{date::floor<date::days>(day)};
}

std::optional<date::year_month_day> Invoice::stated_operation_day() const {
  const date::year_month_day operation = operation_day();
  // A day is stated only if it differs from the issue day. An "R1" issued on 2026-03-09 for an
  // original of 2026-02-01 gives 2026-02-01; an "F1" gives nullopt.
  if (operation == date::year_month_day{date::floor<date::days>(issue_date.local)}) return std::nullopt;
  return operation;
}

std::string resolve_regime_key(std::string_view invoice_key, std::string_view issuer_key, const InvoiceItem* item) {
  // The first key that is not blank wins, in the order invoice, issuer, line. A key on the invoice
  // therefore overrides those of its lines.
  for (std::string_view candidate : {invoice_key, issuer_key, item ? std::string_view(item->regime_code) : ""}) {
    std::string key = strip(candidate);
    // "1" becomes "01", so the two spellings fall into the same tax group.
    if (key.size() == 1 && std::isdigit(static_cast<unsigned char>(key[0]))) key = "0" + key;
    if (!key.empty()) return key;
  }
  return "01";
}

InvoiceFigures compute_figures(const std::vector<InvoiceItem>& items, double irpf_rate, std::string_view invoice_regime,
                               std::string_view issuer_regime) {
  InvoiceFigures f;
  f.line_amounts.reserve(items.size());
  for (const InvoiceItem& item : items) {
    const Money amount = item.amount();
    f.line_amounts.push_back(amount);
    std::string regime = resolve_regime_key(invoice_regime, issuer_regime, &item);
    // The search keeps the groups in the order their first line appears. Rates are compared
    // exactly, so even a tiny difference opens a group of its own.
    auto it = std::find_if(f.taxes.begin(), f.taxes.end(),
                           [&](const TaxFigures& g) { return g.rate == item.vat_rate && g.regime == regime; });
    if (it == f.taxes.end()) {
      f.taxes.push_back(TaxFigures{item.vat_rate, std::move(regime), Money{}, Money{}});
      // Adding a group can move the vector's storage, so the iterator is taken anew before use.
      it = f.taxes.end() - 1;
    }
    it->base += amount;
  }
  for (TaxFigures& g : f.taxes) {
    // Runs only after all lines are summed; taxing line by line would round several times and
    // break the second assertion below.
    g.vat = g.base.percent(g.rate);
    f.subtotal += g.base;
    f.total_vat += g.vat;
  }
  // A rate of zero or less withholds nothing. With lines of 10.00 and 20.00 at 21% and a rate of
  // 15, the subtotal is 30.00, VAT 6.30 and withholding 4.50, so the total before withholding is
  // 36.30 and the final total 31.80.
  if (irpf_rate > 0) f.irpf = f.subtotal.percent(irpf_rate);
  f.total_verifactu = f.subtotal + f.total_vat;
  f.total = f.total_verifactu - f.irpf;
  NUBELIA_ASSERT(f.subtotal + f.total_vat - f.irpf == f.total, "base + VAT - withholding is the total to the cent");
  NUBELIA_ASSERT(
      std::all_of(f.taxes.begin(), f.taxes.end(), [](const TaxFigures& g) { return g.vat == g.base.percent(g.rate); }),
      "each rate's VAT is its base x rate / 100 rounded once");
  return f;
}

std::vector<TaxFigures> taxes_by_rate(const std::vector<TaxFigures>& taxes) {
  std::vector<TaxFigures> out;
  for (const TaxFigures& g : taxes) {
    // Negative zero also equals 0, so this replaces it with plain zero, which prints without a
    // sign.
    const double rate = g.rate == 0 ? 0.0 : g.rate;
    auto it = std::find_if(out.begin(), out.end(), [&](const TaxFigures& o) { return o.rate == rate; });
    if (it == out.end()) it = out.insert(out.end(), TaxFigures{rate, {}, Money{}, Money{}});
    it->base += g.base;
    // The rounded VAT of each group is added, not worked out again from the merged base, so the
    // sum still matches the invoice's total VAT. Bases of 0.03 at 21% under two regimes give 0.02
    // here, where 0.06 taxed at once would give 0.01.
    it->vat += g.vat;
  }
  return out;
}

// Nothing is cached: each call goes through all lines again, so a caller needing several amounts
// should keep one result.
InvoiceFigures Invoice::figures() const {
  return compute_figures(items, irpf_rate, clave_regimen,
                         issuer ? std::string_view(issuer->default_clave_regimen) : "");
}

std::string Invoice::regime_key(const InvoiceItem* item) const {
  return resolve_regime_key(clave_regimen, issuer ? std::string_view(issuer->default_clave_regimen) : "", item);
}

double Invoice::subtotal() const { return figures().subtotal.to_double(); }

double Invoice::total_vat() const { return figures().total_vat.to_double(); }

double Invoice::irpf_amount() const { return figures().irpf.to_double(); }

double Invoice::total_amount_verifactu() const { return figures().total_verifactu.to_double(); }

double Invoice::total_amount() const { return figures().total.to_double(); }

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
  // Unlike the due date, an absent original date leaves its key out instead of writing null.
  if (original_invoice_date) d["original_invoice_date"] = to_iso(*original_invoice_date);
  d["rectification_reason"] = rectification_reason;
  d["logo_path"] = text_or_null(logo_path);
  d["irpf_rate"] = irpf_rate;
  d["recipient_type"] = text_or_null(recipient_type);
  // One result serves all the amounts below, so they belong together and the lines are computed
  // once.
  const InvoiceFigures figures = this->figures();
  d["irpf_amount"] = figures.irpf.to_double();
  d["facturae_data"] = facturae_data ? facturae_data->to_dict() : Json(nullptr);
  d["emitter_source"] = emitter_source;
  d["tercero_name"] = text_or_null(tercero_name);
  d["tercero_nif"] = text_or_null(tercero_nif);
  d["environment"] = environment;
  d["clave_regimen"] = clave_regimen;
  // Computed once more from the lines: the stored totals are never read back.
  d["subtotal"] = figures.subtotal.to_double();
  d["total_vat"] = figures.total_vat.to_double();
  d["total_amount"] = figures.total.to_double();
  return d;
}

Invoice Invoice::from_dict(const Json& d) {
  require_object(d, "invoice");
  auto missing_or = [&](const char* key) -> const Json& {
    // Static because the lambda returns a reference, which must not point to a local.
    static const Json null_value;
    const Json* v = find(d, key);
    return v ? *v : null_value;
  };
  auto no_empty_text = [&](const char* key) -> std::optional<std::string> {
    const Json* v = find(d, key);
    // Missing, null and empty text all read as absent; a value of another kind is kept as its
    // printed text.
    if (!v || v->is_null() || (v->is_string() && v->get_ref<const std::string&>().empty())) return std::nullopt;
    return printed(*v);
  };

  InvoiceFields f;
  f.invoice_series = text(d, "invoice_series");
  f.emitter_source = normalize_emitter_source(missing_or("emitter_source"));
  f.environment = normalize_environment(missing_or("environment"));
  f.clave_regimen = normalize_clave_regimen(missing_or("clave_regimen"));

  f.invoice_number = text(d, "invoice_number");
  // The fallback to the current time keeps the result filled, which the dereference relies on.
  f.issue_date = *safe_parse_date(missing_or("issue_date"), DateTime::local_now());
  f.due_date = safe_parse_date(missing_or("due_date"));
  f.issuer = Issuer::from_dict(nested(d, "issuer"));
  f.recipient = Recipient::from_dict(nested(d, "recipient"));
  if (const Json* items = find(d, "items")) {
    // A missing key leaves the invoice without lines, but a key holding anything other than a
    // list, null included, throws.
    if (!items->is_array()) throw InvalidValueError("Invalid invoice lines: " + items->dump());
    for (const auto& line : *items) f.items.push_back(InvoiceItem::from_dict(line));
  }
  read_invoice_terms(d, f);
  f.record_type = text(d, "record_type", "S0");
  f.generation_timestamp = safe_parse_date(missing_or("generation_timestamp"));
  // This value lasts only if the time stamp above could be read; otherwise complete() replaces
  // both.
  f.timezone_offset = text(d, "timezone_offset", "01");
  f.original_invoice_series = text(d, "original_invoice_series");
  f.original_invoice_number = text(d, "original_invoice_number");
  f.original_invoice_date = safe_parse_date(missing_or("original_invoice_date"));
  f.rectification_reason = text(d, "rectification_reason");
  f.logo_path = opt_text(d, "logo_path");
  if (const Json* rate = find(d, "irpf_rate")) f.irpf_rate = strict_float(*rate, "irpf_rate");
  // Null has to be caught first, because text() would turn it into the empty text and the absence
  // would be lost.
  if (const Json* kind = find(d, "recipient_type"); kind && kind->is_null()) {
    f.recipient_type = std::nullopt;
  } else {
    f.recipient_type = text(d, "recipient_type", kRecipientCompany);
  }
  // Null or an empty dictionary leaves the data absent, and the writer then puts null.
  if (const Json* fd = find(d, "facturae_data"); fd && truthy(*fd)) f.facturae_data = FacturaeData::from_dict(*fd);
  f.tercero_name = no_empty_text("tercero_name");
  f.tercero_nif = no_empty_text("tercero_nif");
  return Invoice(std::move(f));
}

}  // namespace nubelia
