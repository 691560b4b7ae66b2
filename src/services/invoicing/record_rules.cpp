// AEAT's rules for a registration record, checked before the record is chained.
#include "services/invoicing/record_rules.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>

#include "config/tax_rates.h"
#include "models/invoice.h"
#include "services/formats/xml_service.h"
#include "services/invoicing/invoice_checks.h"
#include "services/verifactu/hash_service.h"
#include "utils/text.h"
#include "utils/validators.h"

namespace nubelia {
namespace {

using Refusal = Outcome<void, RecordRule>;

// Inclusive lower bound: an invoice of 28 October 2024 passes and one of the 27th is refused. The
// message in check_dates spells the day out, so both change together.
constexpr date::year_month_day kFirstRecordDay{date::year{2024}, date::month{10}, date::day{28}};

// Rates are doubles, so they are compared with a tolerance instead of ==. NaN equals nothing here,
// not even itself.
bool same_rate(double a, double b) { return std::fabs(a - b) < 1e-9; }

// AEAT 1130: what NumSerieFactura may hold.
bool id_character_allowed(char ch) {
  // The cast puts the bytes of a non-ASCII character at 128 to 255 whether or not char is signed,
  // so the upper bound refuses them.
  const auto c = static_cast<unsigned char>(ch);
  // A space (32) is allowed inside the identifier; DEL (127) is not. Spaces at the ends are left
  // to blank_at_edge.
  if (c < 32 || c > 126) return false;
  return ch != '"' && ch != '\'' && ch != '<' && ch != '>' && ch != '=';
}

// The empty test comes first because front() and back() on an empty string are undefined. An empty
// series therefore passes.
bool blank_at_edge(const std::string& text) { return !text.empty() && (text.front() == ' ' || text.back() == ' '); }

// Builds the refusal only; check_amount decides. NaN and infinities are worded separately so that
// format_amount gets finite values alone.
Refusal amount_refusal(const std::string& field, double value) {
  const std::string shown = std::isfinite(value) ? HashService::format_amount(value) : std::string("not a number");
  return {RecordRule::amount_out_of_range,
          field + " would be " + shown + ": AEAT's schema allows at most 12 whole digits and 2 decimals"};
}

std::optional<Refusal> check_amount(const std::string& field, double value) {
  if (!record_amount_fits(value)) return amount_refusal(field, value);
  return std::nullopt;
}

// True for F1, F3 and R1 to R4. F2 and R5 are left out, so check_parties does not ask them for a
// recipient's name or NIF.
bool names_recipient(const std::string& type) {
  return type == "F1" || type == "F3" || (type.size() == 2 && type[0] == 'R' && type[1] >= '1' && type[1] <= '4');
}

// A Spanish NIF as the record writes it: valid with its check character (a CIF's computed
// too, as AEAT identifies every party it is sent), and in its one stored form (AEAT's schema
// takes exactly nine characters, no blanks or hyphens).
bool written_nif_valid(const std::string& nif) { return nif == normalize_nif(nif) && validate_nif_control(nif); }

// A rectifying invoice names the invoice it rectifies (FacturasRectificadas): its number and
// its issue date, without which the record names none.
std::optional<Refusal> check_rectified(const Invoice& invoice) {
  const std::string& type = invoice.invoice_type;
  // The prefix is enough to spot a rectifying type, since check_record has already limited the
  // type to the known list.
  if (!type.starts_with('R')) return std::nullopt;
  // A number made of blanks counts as none. The message then says "none" even if a date is
  // present; it speaks of the missing date only when the number is there.
  const bool numbered = !strip(invoice.original_invoice_number).empty();
  if (numbered && invoice.original_invoice_date) return std::nullopt;
  return Refusal{RecordRule::rectified_invoice_required,
                 "FacturasRectificadas: a rectifying invoice (" + type +
                     ") names the invoice it rectifies by its number and issue date; this one names " +
                     (numbered ? "no issue date of it" : "none")};
}

std::string day_text(const date::year_month_day& d) { return HashService::format_date(d); }

// Checks the number alone for presence, since a series may be empty, then the joined text for
// characters and length. The first broken rule is the one reported.
std::optional<Refusal> check_number(const Invoice& invoice) {
  const std::string& series = invoice.invoice_series;
  const std::string& number = invoice.invoice_number;
  if (strip(number).empty()) {
    return Refusal{RecordRule::invoice_number_required, "NumSerieFactura: the invoice has no number"};
  }
  // Characters and length are judged on the joined text, so whatever the join puts between series
  // and number counts too.
  const std::string full = join_invoice_number(series, number);
  if (!std::all_of(full.begin(), full.end(), id_character_allowed)) {
    return Refusal{RecordRule::invoice_number_characters,
                   "NumSerieFactura (series and number) may hold printable ASCII characters only, none of \" ' < > = "
                   "(AEAT rule 1130)"};
  }
  // Each part is tested by itself: a blank that ends the series would lie in the middle of the
  // joined text and go unnoticed there.
  if (blank_at_edge(series) || blank_at_edge(number)) {
    return Refusal{RecordRule::invoice_number_blank_edge,
                   "NumSerieFactura: the series or the number begins or ends with a blank, which AEAT's fingerprint "
                   "drops, so it would name another invoice"};
  }
  // The limit itself still passes. The message writes 60 out, so it must follow the constant if
  // that changes.
  if (utf8_length(full) > kMaxInvoiceIdLength) {
    return Refusal{RecordRule::invoice_number_too_long, "NumSerieFactura has " + std::to_string(utf8_length(full)) +
                                                            " characters; AEAT's schema allows at most 60"};
  }
  return std::nullopt;
}

// Turns the outcome of check_party_name into the optional form used by these helpers, where
// nullopt means that the rule holds.
std::optional<Refusal> check_name(const std::string& field, const std::string& name) {
  if (Refusal r = check_party_name(field, name); !r) return r;
  return std::nullopt;
}

// Goes through issuer, rectification type, recipient and third party in that order. It
// dereferences issuer and recipient untested, so check_record must have refused an invoice lacking
// either before calling it.
std::optional<Refusal> check_parties(const Invoice& invoice, const RecordContext& context) {
  const Issuer& issuer = *invoice.issuer;
  if (auto r = check_name("NombreRazonEmisor (issuer name)", issuer.name)) return r;
  if (!written_nif_valid(issuer.nif)) {
    return Refusal{RecordRule::issuer_nif_invalid,
                   "IDEmisorFactura: the issuer's NIF '" + issuer.nif + "' is not a valid tax number"};
  }
  const std::string& type = invoice.invoice_type;
  // Without a known original both type rules are skipped. With one, R5 on an F1 is refused, R5 on
  // an F2 passes, and R1 on an original without recipient is refused.
  if (context.rectified_type) {
    const bool r5 = type == "R5";
    if (r5 && (*context.rectified_type == "F1" || *context.rectified_type == "F3")) {
      return Refusal{RecordRule::rectification_type_not_allowed,
                     "TipoFactura R5 rectifies a simplified invoice only; an " + *context.rectified_type +
                         " is rectified with R1 to R4 (AEAT rule 1189)"};
    }
    // rectified_has_recipient is true by default, so a caller that leaves it unset does not
    // trigger this refusal.
    if (!r5 && !context.rectified_has_recipient) {
      return Refusal{RecordRule::rectification_type_not_allowed,
                     "TipoFactura " + type +
                         " needs Destinatarios, and the rectified invoice names no recipient: use R5 "
                         "(AEAT rule 1189)"};
    }
  }
  if (names_recipient(type)) {
    const Recipient& recipient = *invoice.recipient;
    if (strip(recipient.name).empty() || strip(recipient.nif).empty()) {
      return Refusal{RecordRule::recipient_required,
                     "Destinatarios: a " + type + " names its recipient with a name and a NIF (AEAT rule 1189)"};
    }
    if (auto r = check_name("NombreRazon (recipient name)", recipient.name)) return r;
    if (!written_nif_valid(recipient.nif)) {
      return Refusal{RecordRule::recipient_nif_invalid,
                     "Destinatarios NIF: '" + recipient.nif + "' is not a valid tax number"};
    }
  }
  // Case and surrounding blanks do not matter here, so " Tercero " also brings in the third-party
  // rules.
  if (to_lower_ascii(strip(invoice.emitter_source)) == "tercero") {
    const std::string name = strip(invoice.tercero_name.value_or(""));
    const std::string nif = strip(invoice.tercero_nif.value_or(""));
    if (name.empty() || nif.empty()) {
      return Refusal{RecordRule::tercero_required,
                     "Tercero: an invoice issued by a third party names it with a name and a NIF (AEAT rule 1186)"};
    }
    // The dereference holds because a non-empty stripped name means the optional has a value. The
    // unstripped text is what gets checked.
    if (auto r = check_name("Tercero NombreRazon (third party name)", *invoice.tercero_name)) return r;
    if (!written_nif_valid(nif)) {
      return Refusal{RecordRule::tercero_nif_invalid,
                     "Tercero NIF: '" + nif + "' is not a valid tax number (AEAT rule 1188)"};
    }
    // The NIF has just passed written_nif_valid, so it is in its one stored form and a plain text
    // comparison is enough.
    if (nif == to_upper_ascii(strip(issuer.nif))) {
      return Refusal{RecordRule::tercero_is_issuer,
                     "Tercero NIF: the third party cannot be the issuer itself (AEAT rule 1109)"};
    }
  }
  return std::nullopt;
}

// Compares whole days: flooring drops the time, so an invoice dated 23:30 today is not in the
// future. Both today and the first allowed day pass.
std::optional<Refusal> check_dates(const Invoice& invoice, const RecordContext& context) {
  const date::year_month_day issued{date::floor<date::days>(invoice.issue_date.local)};
  if (date::sys_days{issued} > date::sys_days{context.today}) {
    return Refusal{RecordRule::invoice_date_in_future, "FechaExpedicionFactura " + day_text(issued) +
                                                           " is after the day the record is generated (" +
                                                           day_text(context.today) + ") (AEAT rule 1112)"};
  }
  if (date::sys_days{issued} < date::sys_days{kFirstRecordDay}) {
    return Refusal{RecordRule::invoice_date_too_early, "FechaExpedicionFactura " + day_text(issued) +
                                                           " is before 28-10-2024, the first day of these records"};
  }
  return std::nullopt;
}

// Judges each line's rate, regime key and amounts, then the sums, the invoice totals, the IRPF
// rate and the F2 limit. Line numbers in messages count from 1.
std::optional<Refusal> check_lines(const Invoice& invoice) {
  if (invoice.items.empty()) return Refusal{RecordRule::no_items, "Desglose: the invoice has no lines"};
  // A rectifying line's rate is judged on the day of the operation it corrects (AEAT 15.1).
  const date::year_month_day operation = invoice.operation_day();
  // These add up magnitudes, not signed amounts. Lines of 600,000,000,000 and -600,000,000,000 net
  // to 0 but give 1,200,000,000,000 here, 13 whole digits, and are refused.
  double base_sum = 0.0;
  double vat_sum = 0.0;
  for (std::size_t i = 0; i < invoice.items.size(); ++i) {
    const InvoiceItem& item = invoice.items[i];
    const std::string line = "line " + std::to_string(i + 1);
    if (!vat_rate_in_force(item.vat_rate, operation)) {
      return Refusal{RecordRule::vat_rate_not_allowed,
                     "TipoImpositivo of " + line + ": " +
                         (std::isfinite(item.vat_rate) ? HashService::format_amount(item.vat_rate) : "not a number") +
                         " % is not a VAT rate in force on " + day_text(operation) + " (" +
                         joined_vat_rates(true, ", ", " or ") + "; " + dated_vat_rates_text() +
                         ") (AEAT rules 1124, 1194)"};
    }
    const std::string key = XmlService::resolve_clave_regimen(invoice, &item);
    static constexpr std::array<std::string_view, 5> kUntaxedKeys = {"02", "04", "08", "10", "14"};
    const bool untaxed_key = std::find(kUntaxedKeys.begin(), kUntaxedKeys.end(), key) != kUntaxedKeys.end();
    // The listed keys are refused at any rate, while key 11 is refused only when the line's rate
    // differs from kDefaultVatRate.
    if (untaxed_key || (key == "11" && !same_rate(item.vat_rate, kDefaultVatRate))) {
      return Refusal{RecordRule::regime_key_not_allowed,
                     "ClaveRegimen " + key + " of " + line +
                         ": this application records only operations taxed at a rate (S1), which this key does not "
                         "allow" +
                         (key == "11" ? " at a rate other than " + vat_rate_text(kDefaultVatRate) + " %" : "") +
                         " (AEAT rules 15.6.1-15.6.9)"};
    }
    // The line's figures are made in whole cents, which hold neither a price that is no
    // number nor one far beyond the record's 12 digits: such a line is refused on its
    // unrounded product before its figures are made.
    if (auto r = check_amount("BaseImponibleOimporteNoSujeto of " + line, item.quantity * item.unit_price)) return r;
    // Checked again after the product, because this is the line's own computed base, the figure
    // that enters the sums.
    if (auto r = check_amount("BaseImponibleOimporteNoSujeto of " + line, item.sum_no_vat())) return r;
    if (auto r = check_amount("CuotaRepercutida of " + line, item.vat_amount())) return r;
    base_sum += std::fabs(item.sum_no_vat());
    vat_sum += std::fabs(item.vat_amount());
  }
  // Every breakdown group is a sum of lines, so bounding the lines' magnitudes bounds it.
  if (auto r = check_amount("BaseImponibleOimporteNoSujeto (sum of the lines)", base_sum)) return r;
  if (auto r = check_amount("CuotaRepercutida (sum of the lines)", vat_sum)) return r;
  // The totals come from the invoice's own methods and not from the sums above, so they are
  // bounded separately.
  if (auto r = check_amount("CuotaTotal", invoice.total_vat())) return r;
  if (auto r = check_amount("ImporteTotal", invoice.total_amount_verifactu())) return r;
  // The finite test is needed because NaN compares false with both bounds and would slip through.
  // 0 and 100 themselves are accepted.
  if (!std::isfinite(invoice.irpf_rate) || invoice.irpf_rate < 0.0 || invoice.irpf_rate > 100.0) {
    return Refusal{RecordRule::irpf_rate_invalid, "irpf_rate must be between 0 and 100 %"};
  }
  // The limit is applied to the number read back from the total's text, so the check and the
  // message judge the same figure: 3000.00 passes, 3000.01 does not. Other types have no such
  // limit here.
  if (invoice.invoice_type == "F2" && std::strtod(HashService::importe_total_text(invoice).c_str(), nullptr) > 3000.0) {
    return Refusal{RecordRule::simplified_over_limit,
                   "ImporteTotal " + HashService::importe_total_text(invoice) +
                       ": a simplified invoice (F2) may total at most 3,000.00 euros of bases and quotas (AEAT rule "
                       "15.8)"};
  }
  return std::nullopt;
}

}  // namespace

// Translates the fault code of check_name_fits and keeps its message. Whatever is not too_long is
// reported as a control character, so a further NameFault would need its own case here.
Outcome<void, RecordRule> check_party_name(std::string_view field, std::string_view name) {
  const Outcome<void, NameFault> fits = check_name_fits(field, name);
  if (fits) return {};
  return {fits.code() == NameFault::too_long ? RecordRule::name_too_long : RecordRule::name_control_character,
          fits.message()};
}

// Runs the checks in a fixed order and returns the first refusal, so a record with several faults
// reports one at a time. It only reads the invoice and the context. The order matters: the type
// comes first because later checks branch on it, and the test for missing parties must precede
// check_parties, which dereferences them.
Outcome<void, RecordRule> check_record(const Invoice& invoice, const RecordContext& context) {
  if (!model_values::one_of(invoice.invoice_type, kInvoiceTypes)) {
    return {RecordRule::invalid_invoice_type, "TipoFactura '" + invoice.invoice_type + "' is not an AEAT invoice type"};
  }
  if (auto r = check_rectified(invoice)) return std::move(*r);
  // Both objects must exist for every type, even an F2; whether the recipient's name and NIF may
  // be blank is settled in check_parties.
  if (!invoice.issuer || !invoice.recipient) {
    return {RecordRule::recipient_required, "The invoice lacks its issuer or recipient"};
  }
  if (auto r = check_number(invoice)) return std::move(*r);
  if (auto r = check_dates(invoice, context)) return std::move(*r);
  if (auto r = check_parties(invoice, context)) return std::move(*r);
  const std::string description = invoice.description;
  if (has_control_character(description, true)) {
    return {RecordRule::description_control_character,
            "DescripcionOperacion holds a control character other than a line break or a tab"};
  }
  // Counts characters, not bytes: 500 times "ñ" is 1,000 bytes in UTF-8 and still fits, while a
  // 501st character is refused.
  if (const std::size_t length = utf8_length(description); length > kMaxDescriptionLength) {
    return {RecordRule::description_too_long,
            "DescripcionOperacion has " + std::to_string(length) + " characters; AEAT's schema allows at most 500"};
  }
  if (auto r = check_lines(invoice)) return std::move(*r);
  return {};
}

// Five reasons differ from their enumerator, such as vat_rate_not_allowed giving
// "invalid_vat_rate", so the text cannot be derived from the name. The switch has no default,
// which lets compilers that warn on unhandled enumerators point out a new rule without a reason.
const char* record_rule_reason(RecordRule rule) {
  switch (rule) {
    case RecordRule::none: break;
    case RecordRule::invalid_invoice_type: return "invalid_invoice_type";
    case RecordRule::rectified_invoice_required: return "rectified_invoice_required";
    case RecordRule::invoice_number_required: return "invoice_number_required";
    case RecordRule::invoice_number_characters: return "invoice_number_characters";
    case RecordRule::invoice_number_blank_edge: return "invoice_number_blank_edge";
    case RecordRule::invoice_number_too_long: return "invoice_number_too_long";
    case RecordRule::name_too_long: return "name_too_long";
    case RecordRule::name_control_character: return "name_control_character";
    case RecordRule::description_too_long: return "description_too_long";
    case RecordRule::description_control_character: return "description_control_character";
    case RecordRule::issuer_nif_invalid: return "invalid_issuer_nif";
    case RecordRule::recipient_required: return "recipient_required";
    case RecordRule::recipient_nif_invalid: return "invalid_recipient_nif";
    case RecordRule::no_items: return "no_items";
    case RecordRule::amount_out_of_range: return "amount_out_of_range";
    case RecordRule::irpf_rate_invalid: return "invalid_irpf_rate";
    case RecordRule::vat_rate_not_allowed: return "invalid_vat_rate";
    case RecordRule::regime_key_not_allowed: return "regime_key_not_allowed";
    case RecordRule::invoice_date_in_future: return "invoice_date_in_future";
    case RecordRule::invoice_date_too_early: return "invoice_date_too_early";
    // check_record does not return this rule; it is listed for the chain append, which compares
    // dates within a series.
    case RecordRule::invoice_date_before_previous: return "invoice_date_before_previous";
    case RecordRule::simplified_over_limit: return "simplified_over_limit";
    case RecordRule::rectification_type_not_allowed: return "rectification_type_not_allowed";
    case RecordRule::tercero_required: return "tercero_required";
    case RecordRule::tercero_nif_invalid: return "invalid_tercero_nif";
    case RecordRule::tercero_is_issuer: return "tercero_is_issuer";
  }
  // Reached for none, which breaks out of the switch, and for a value outside the enumerators.
  return "creation_failed";
}

}  // namespace nubelia
