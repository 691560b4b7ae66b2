/*
 * Serves the fixed lookup tables of the application (VAT rates, invoice type labels, rectification
 * reasons, interface texts) as JSON and turns a language and key into display text. Each table is
 * built on the first call of its accessor and then shared by reference for the rest of the
 * process, so no set-up call is needed and callers on several threads read the same object. A text
 * lookup goes from translate() through translations_for() to translation_table();
 * fill_placeholders() is a separate step that the caller applies to the resulting text.
 */
#include "config/settings.h"

#include "config/tax_rates.h"

namespace nubelia::embedded {
// A const at namespace scope is private to its source file unless declared extern, so the
// definition must be extern too or the link fails.
extern const std::string_view kTranslationsJson;
}

namespace nubelia {
namespace {

// The small code tables; the translation table is compiled in from resources/i18n.
constexpr std::string_view kInvoiceTypesGui = R"json({
  "es": {"F1": "F1 Ordinaria", "F2": "F2 Simplificada", "F3": "F3 Sustitutiva",
         "R1": "R1 Rectificativa por error", "R2": "R2 Concurso de Acreedores",
         "R3": "R3 Créditos Incobrables", "R4": "R4 Resto de causas",
         "R5": "R5 Rectificativa simplificada"},
  "en": {"F1": "F1 Standard", "F2": "F2 Simplified", "F3": "F3 Substitute",
         "R1": "R1 Rectification - Error", "R2": "R2 Creditors Bankruptcy",
         "R3": "R3 Bad Debts", "R4": "R4 Other Reasons",
         "R5": "R5 Simplified Rectification"},
  "ca": {"F1": "F1 Ordinària", "F2": "F2 Simplificada", "F3": "F3 Substitutiva",
         "R1": "R1 Rectificativa per error", "R2": "R2 Concurs de Creditors",
         "R3": "R3 Crèdits Incobrables", "R4": "R4 Resta de causes",
         "R5": "R5 Rectificativa simplificada"}
})json";

// Keyed by language, then by invoice type code, like the table above. Both hold the same eight
// codes in each of the three languages, so a new code or language has to be added to both.
constexpr std::string_view kInvoiceTypesPdf = R"json({
  "es": {"F1": "Factura Ordinaria", "F2": "Factura Simplificada", "F3": "Factura Sustitutiva",
         "R1": "Factura Rectificativa (R1)",
         "R2": "Factura Rectificativa Concurso de Acreedores (R2)",
         "R3": "Factura Rectificativa Créditos Incobrables (R3)",
         "R4": "Factura Rectificativa Resto de causas (R4)",
         "R5": "Factura Rectificativa de Factura simplificada (R5)"},
  "en": {"F1": "Standard Invoice", "F2": "Simplified Invoice", "F3": "Substitute Invoice",
         "R1": "Rectification Invoice (R1)",
         "R2": "Rectification Invoice - Creditors Bankruptcy (R2)",
         "R3": "Rectification Invoice - Bad Debts (R3)",
         "R4": "Rectification Invoice - Other Reasons (R4)",
         "R5": "Simplified Invoice Rectification (R5)"},
  "ca": {"F1": "Factura Ordinària", "F2": "Factura Simplificada", "F3": "Factura Substitutiva",
         "R1": "Factura Rectificativa (R1)",
         "R2": "Factura Rectificativa Concurs de Creditors (R2)",
         "R3": "Factura Rectificativa Crèdits Incobrables (R3)",
         "R4": "Factura Rectificativa Resta de causes (R4)",
         "R5": "Factura Rectificativa de Factura simplificada (R5)"}
})json";

// Nested the other way round from the invoice type tables: the reason code comes first, then the
// language. The codes are text with their leading zero, so "01" is found and "1" is not, and they
// jump from "16" to "80".
constexpr std::string_view kRectificationReasons = R"json({
  "01": {"es": "Número de la factura", "en": "Invoice number", "ca": "Número de la factura"},
  "02": {"es": "Serie de la factura", "en": "Invoice series", "ca": "Sèrie de la factura"},
  "03": {"es": "Fecha expedición", "en": "Issue date", "ca": "Data d'expedició"},
  "04": {"es": "Nombre y apellidos/Razón Social-Emisor", "en": "Name/Business name-Issuer",
         "ca": "Nom i cognoms/Raó Social-Emissor"},
  "05": {"es": "Nombre y apellidos/Razón Social-Receptor", "en": "Name/Business name-Recipient",
         "ca": "Nom i cognoms/Raó Social-Destinatari"},
  "06": {"es": "Identificación fiscal Emisor/obligado", "en": "Tax ID Issuer",
         "ca": "Identificació fiscal Emissor/obligat"},
  "07": {"es": "Identificación fiscal Receptor", "en": "Tax ID Recipient",
         "ca": "Identificació fiscal Destinatari"},
  "08": {"es": "Domicilio Emisor/Obligado", "en": "Address Issuer", "ca": "Domicili Emissor/Obligat"},
  "09": {"es": "Domicilio Receptor", "en": "Address Recipient", "ca": "Domicili Destinatari"},
  "10": {"es": "Detalle Operación", "en": "Operation details", "ca": "Detall Operació"},
  "11": {"es": "Porcentaje impositivo a aplicar", "en": "Tax rate to apply",
         "ca": "Percentatge impositiu a aplicar"},
  "12": {"es": "Cuota tributaria a aplicar", "en": "Tax amount to apply",
         "ca": "Quota tributària a aplicar"},
  "13": {"es": "Fecha/Periodo a aplicar", "en": "Date/Period to apply", "ca": "Data/Període a aplicar"},
  "14": {"es": "Clase de factura", "en": "Invoice class", "ca": "Classe de factura"},
  "15": {"es": "Literales legales", "en": "Legal text", "ca": "Literals legals"},
  "16": {"es": "Base imponible", "en": "Tax base", "ca": "Base imposable"},
  "80": {"es": "Cálculo de cuotas repercutidas", "en": "Calculation of passed-on fees",
         "ca": "Càlcul de quotes repercutides"},
  "81": {"es": "Cálculo de cuotas retenidas", "en": "Calculation of withheld fees",
         "ca": "Càlcul de quotes retingudes"},
  "82": {"es": "Base imponible modificada por devolución de envases/embalajes",
         "en": "Tax base modified by container/packaging return",
         "ca": "Base imposable modificada per devolució d'envasos/embalatges"},
  "83": {"es": "Base imponible modificada por descuentos y bonificaciones",
         "en": "Tax base modified by discounts",
         "ca": "Base imposable modificada per descomptes i bonificacions"},
  "84": {"es": "Base imponible modificada por resolución firme, judicial o administrativa",
         "en": "Tax base modified by final resolution",
         "ca": "Base imposable modificada per resolució ferma, judicial o administrativa"},
  "85": {"es": "Base imponible modificada cuotas repercutidas no satisfechas. Auto de declaración de concurso",
         "en": "Tax base modified unsatisfied fees. Bankruptcy declaration",
         "ca": "Base imposable modificada quotes repercutides no satisfetes. Acte de declaració de concurs"}
})json";

// Parsed once (function-local statics are thread-safe) and never destroyed, so daemon
// threads still running at exit can read them. A broken table throws to the first reader.
const Json& parsed(std::string_view text) { return *new Json(Json::parse(text)); }

}  // namespace

const Json& iva_rates() {
  // The lambda runs once and the reference binds to the heap object it returns. If building
  // throws, the static stays unset and the next call starts again.
  static const Json& t = *[] {
    auto* rates = new Json(Json::object());
    // The rate's text is the key and the number itself the value; two rates with the same text
    // would share one entry, the later one winning.
    for (const double rate : kVatRatesInForce) (*rates)[vat_rate_text(rate)] = rate;
    return rates;
  }();
  return t;
}
const Json& invoice_types_gui() {
  static const Json& t = parsed(kInvoiceTypesGui);
  return t;
}
const Json& invoice_types_pdf() {
  static const Json& t = parsed(kInvoiceTypesPdf);
  return t;
}
const Json& rectification_reasons() {
  static const Json& t = parsed(kRectificationReasons);
  return t;
}
const Json& translation_table() {
  static const Json& t = parsed(embedded::kTranslationsJson);
  return t;
}

// The language must match a key exactly, as no case folding or region stripping is done. Any other
// value gets the Spanish table, and at() throws if that is absent too.
const Json& translations_for(std::string_view lang) {
  const Json& all = translation_table();
  auto it = all.find(std::string(lang));
  return it != all.end() ? *it : all.at("es");
}

// The language falls back as a whole, not key by key: a key absent from a language that does exist
// gives `fallback`, not the Spanish text. The key is looked up as one name, never as a path into
// nested records.
std::string translate(std::string_view lang, std::string_view key, std::string_view fallback) {
  const Json& table = translations_for(lang);
  auto it = table.find(std::string(key));
  if (it == table.end() || !it->is_string()) return std::string(fallback);
  return it->get<std::string>();
}

// Works in one pass from left to right, and inserted values are not scanned again, so a value
// containing braces appears as it is. With name = Ana, "Hola {name} {x}" gives "Hola Ana {x}": an
// unknown name stays visible.
std::string fill_placeholders(std::string_view text, const std::map<std::string, std::string>& values) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '{') {
      // Takes the nearest closing brace. In "{{name}}" the first try looks up "{name", fails and
      // copies one brace; the next finds "name", giving "{Ana}".
      size_t close = text.find('}', i + 1);
      if (close != std::string_view::npos) {
        auto it = values.find(std::string(text.substr(i + 1, close - i - 1)));
        if (it != values.end()) {
          out += it->second;
          i = close + 1;
          continue;
        }
      }
    }
    // Only one byte is copied, so the scan resumes just after an unmatched brace. UTF-8 text
    // survives this, since no byte of a multi-byte character equals a brace.
    out += text[i++];
  }
  return out;
}

}  // namespace nubelia
