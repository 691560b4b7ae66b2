#pragma once
// Fixed tables of the application: VAT rates, invoice types, rectification reasons and the
// translation table (the payment codes and their names are the invoice's own, in
// models/invoice.h). All are built on first use and never change after.
// Tables with languages hold exactly "es", "en" and "ca".
#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>
#include "utils/json.h"

namespace nubelia {

// Relative paths kept for reference; live locations come from the data folders.
inline constexpr std::string_view kOutputDir = "data";
inline constexpr std::string_view kDatabasePath = "data/invoices.db";

// Rate code -> percentage: the rates in force on any day (config/tax_rates.h), highest first.
const Json& iva_rates();
// Language -> invoice type code -> short label for forms.
const Json& invoice_types_gui();
// Language -> invoice type code -> long name printed on documents.
const Json& invoice_types_pdf();
// Facturae reason code ("01".."16", "80".."85") -> language -> text.
const Json& rectification_reasons();
// Language ("es", "en", "ca", in that order) -> key -> text.
const Json& translation_table();

// The language's translation table; a language the table lacks gives the Spanish one.
const Json& translations_for(std::string_view lang);
// One text of a language (Spanish table for an unknown language), or `fallback` when the
// key is missing there.
std::string translate(std::string_view lang, std::string_view key, std::string_view fallback = {});

// Replaces "{name}" by its value for each given name; other braces stay as they are.
std::string fill_placeholders(std::string_view text, const std::map<std::string, std::string>& values);

}  // namespace nubelia
