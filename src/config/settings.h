#pragma once
// Fixed tables of the application: VAT rates, payment types, invoice types, rectification
// reasons and the translation table. All are built on first use and never change after.
// Tables with languages hold exactly "es", "en" and "ca".
#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace nubelia {

using ConfigTable = nlohmann::ordered_json;

// Relative paths kept for reference; live locations come from the data folders.
inline constexpr std::string_view OUTPUT_DIR = "data";
inline constexpr std::string_view DATABASE_PATH = "data/invoices.db";

// Rate code -> percentage, in the order "21", "10", "4", "0".
const ConfigTable& IVA_RATES();
// Payment code ("01".."05") -> language -> name.
const ConfigTable& PAYMENT_TYPES();
// Language -> invoice type code -> short label for forms.
const ConfigTable& INVOICE_TYPES_GUI();
// Language -> invoice type code -> long name printed on documents.
const ConfigTable& INVOICE_TYPES_PDF();
// Facturae reason code ("01".."16", "80".."85") -> language -> text.
const ConfigTable& RECTIFICATION_REASONS();
// Language ("es", "en", "ca", in that order) -> key -> text.
const ConfigTable& TRANSLATIONS();

// The language's translation table; a language the table lacks gives the Spanish one.
const ConfigTable& translations_for(std::string_view lang);
// One text of a language (Spanish table for an unknown language), or `fallback` when the
// key is missing there.
std::string translate(std::string_view lang, std::string_view key, std::string_view fallback = {});

// Replaces "{name}" by its value for each given name; other braces stay as they are.
std::string fill_placeholders(std::string_view text, const std::map<std::string, std::string>& values);

}  // namespace nubelia
