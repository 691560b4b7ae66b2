// The import layouts: the column keys of products, customers and bank accounts (their
// files carry the keys themselves), and the batch-invoice layout with its Spanish labels,
// header aliases, coded values and the option texts the template offers.
#include "services/imports/import_layouts.h"

#include "config/tax_rates.h"
#include "models/invoice.h"
#include "services/imports/tabular_reader.h"

namespace nubelia::imports {

// Fixed tables that describe what an import file may contain, for the readers and the row checks
// to look up. The batch-invoice columns are written once, and the key list and Spanish header list
// are drawn from them by position. The alias table is built from those two lists plus extra
// spellings, and leads from a normalised header back to a column key. The coded values are what
// the row checks compare against, while the option texts pair such codes with a description. The
// order of definitions matters, because the derived lists read the column table while the program
// starts.
const std::vector<std::string> ImportLayouts::kProductsHeaders = {
    "code", "name", "price", "vat_rate", "vat_included", "stock_enabled", "stock_quantity", "low_stock_threshold",
    "notes"};

const std::vector<std::string> ImportLayouts::kCustomersHeaders = {"nif", "name", "address", "email", "phone", "notes"};

const std::vector<std::string> ImportLayouts::kBanksHeaders = {"label", "bank_name", "iban", "swift"};

// The order here sets the order of both derived header lists. The "@" format is the spreadsheet
// text format, which keeps NIFs, dates and codes as typed, so "01" does not turn into 1.
const std::vector<InvoiceColumn> ImportLayouts::kInvoiceColumns = {
    {"invoice_ref", "Referencia factura", 16, "@"},     {"recipient_nif", "NIF destinatario", 15, "@"},
    {"recipient_name", "Nombre destinatario", 28, ""},  {"recipient_address", "Dirección destinatario", 34, ""},
    {"issue_date", "Fecha emisión", 14, "@"},           {"due_date", "Fecha vencimiento", 14, "@"},
    {"invoice_type", "Tipo de factura", 22, "@"},       {"payment_type", "Forma de pago", 24, "@"},
    {"item_description", "Concepto", 32, ""},           {"quantity", "Cantidad", 10, ""},
    {"unit_price", "Precio unitario", 14, "0.00"},      {"vat_rate", "% IVA", 8, ""},
    {"shipping_channel", "Canal de envío", 24, "@"},    {"recipient_type", "Tipo de destinatario", 20, "@"},
    {"clave_regimen", "Clave de régimen IVA", 22, "@"}, {"recipient_email", "Email destinatario", 28, "@"},
};

namespace {

// Takes a pointer to the member to copy, so one loop serves both keys and labels. Column order is
// kept, so index i means the same column in either result.
std::vector<std::string> column_texts(std::string InvoiceColumn::*text) {
  std::vector<std::string> out;
  for (const InvoiceColumn& column : ImportLayouts::kInvoiceColumns) out.push_back(column.*text);
  return out;
}

}  // namespace

// Both lists must stay below kInvoiceColumns: objects in one source file are initialised in the
// order they are defined, and higher up they would read a vector not yet constructed.
const std::vector<std::string> ImportLayouts::kInvoicesHeaders = column_texts(&InvoiceColumn::key);
const std::vector<std::string> ImportLayouts::kInvoicesHeadersEs = column_texts(&InvoiceColumn::label);

// Kept in lower case, because validate_invoice_row lower-cases a cell before looking it up here.
const std::array<std::string_view, 2> ImportLayouts::kShippingChannelValues = {"private", "public"};
const std::array<std::string_view, 2> ImportLayouts::kRecipientTypeValues = {"company", "individual"};

// Builds "01" to "20", padded to two digits so that they equal what two_digit_code returns: 7
// becomes "07".
const std::vector<std::string> ImportLayouts::kClaveRegimenValues = [] {
  std::vector<std::string> codes;
  for (int i = 1; i <= 20; ++i) codes.push_back((i < 10 ? "0" : "") + std::to_string(i));
  return codes;
}();

// The table is built on the first call and then shared by reference.
const HeaderAliases& ImportLayouts::invoice_header_aliases() {
  static const HeaderAliases aliases = [] {
    HeaderAliases table;
    for (const std::string& key : kInvoicesHeaders) table[norm_header(key)] = key;
    // Label i belongs to key i, which holds because both lists come from the same columns.
    for (size_t i = 0; i < kInvoicesHeadersEs.size(); ++i)
      table[norm_header(kInvoicesHeadersEs[i])] = kInvoicesHeaders[i];
    static const std::vector<std::pair<std::string, std::vector<std::string>>> further = {
        {"invoice_ref", {"Nº factura", "Numero factura", "Referencia"}},
        {"recipient_nif", {"NIF", "CIF"}},
        {"recipient_name", {"Nombre", "Razón social"}},
        {"recipient_address", {"Dirección"}},
        {"issue_date", {"Fecha"}},
        {"invoice_type", {"Tipo factura"}},
        {"payment_type", {"Tipo de pago", "Forma pago"}},
        {"item_description", {"Descripción", "Concepto / descripción"}},
        {"unit_price", {"Importe unitario", "Precio"}},
        {"vat_rate", {"IVA", "IVA %", "Tipo IVA"}},
        {"recipient_type", {"Tipo destinatario"}},
        {"clave_regimen", {"Clave régimen", "Clave de régimen", "ClaveRegimen"}},
        {"recipient_email", {"Email", "Correo", "Correo electrónico"}},
    };
    // Plain assignment means a later spelling replaces an earlier one that normalises to the same
    // text. The key must match one in kInvoiceColumns, or the header would lead to a column that
    // does not exist.
    for (const auto& [key, labels] : further) {
      for (const std::string& label : labels) table[norm_header(label)] = key;
    }
    return table;
  }();
  return aliases;
}

namespace {
// The payment codes as the invoice reads them, each with its Spanish name ("02 - Efectivo").
std::vector<std::string> payment_type_texts() {
  std::vector<std::string> out;
  for (const auto& [code, names] : payment_types().items())
    out.push_back(code + " - " + names.at("es").get<std::string>());
  return out;
}
}  // namespace

// The lists are filled on the first call and kept, so the returned reference stays valid between
// calls.
const std::vector<std::pair<std::string, std::vector<std::string>>>& ImportLayouts::xlsx_dropdowns() {
  static const std::vector<std::pair<std::string, std::vector<std::string>>> lists = {
      {"invoice_type", {"F1 - Factura completa", "F2 - Factura simplificada", "F3 - Factura sustitutiva"}},
      {"payment_type", payment_type_texts()},
      {"vat_rate", vat_rate_texts()},
      {"shipping_channel", {"private - Cliente particular", "public - Administración pública"}},
      {"recipient_type", {"company - Empresa", "individual - Particular"}},
  };
  return lists;
}

// The leading codes follow kClaveRegimenValues one for one. The reserved codes 12, 13 and 16 are
// offered here and are accepted by the row check as well.
const std::vector<std::string>& ImportLayouts::xlsx_clave_regimen_options() {
  static const std::vector<std::string> options = {
      "01 - Régimen general",
      "02 - Exportación",
      "03 - Bienes usados, objetos de arte, antigüedades y de colección",
      "04 - Oro de inversión",
      "05 - Agencias de viajes",
      "06 - Grupo de entidades en IVA (nivel avanzado)",
      "07 - Criterio de caja",
      "08 - Operaciones sujetas a IPSI / IGIC",
      "09 - Agencias de viajes (mediación en nombre y por cuenta ajena)",
      "10 - Cobros por cuenta de terceros (honorarios profesionales, etc.)",
      "11 - Arrendamiento de local de negocio",
      "12 - (reservado)",
      "13 - (reservado)",
      "14 - IVA pendiente de devengo: certificaciones de obra a Admón. Pública",
      "15 - IVA pendiente de devengo: operaciones de tracto sucesivo",
      "16 - (reservado)",
      "17 - Régimen OSS / IOSS",
      "18 - Recargo de equivalencia",
      "19 - Régimen especial de agricultura, ganadería y pesca (REAGYP)",
      "20 - Régimen simplificado",
  };
  return options;
}

}  // namespace nubelia::imports
