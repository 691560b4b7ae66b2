#pragma once
// Reading a received electronic invoice (a Facturae 3.2.2 file or a VERI*FACTU
// RegistroAlta record) into the preview of an expense. It only reads: the page shows the
// preview, the user corrects it and saves it as an ordinary expense. For a received
// invoice the document's issuer is the supplier.
//
// The files come from outside: the text is capped in size, must be UTF-8, and is parsed
// with no network, no DTD and no entity expansion; a DOCTYPE is refused outright.
#include <cstddef>
#include <string>
#include <vector>

#include "models/spending.h"
#include "utils/json.h"
#include "utils/outcome.h"

namespace nubelia {

// Detection hints, tested as plain substrings of the raw text: the domain of the
// Facturae 3.2.2 namespace, and the AEAT schema whose namespace qualifies the records.
inline constexpr const char* kFacturaeHint = "facturae.gob.es";
inline constexpr const char* kVerifactuHint = "SuministroInformacion";

// The largest received document read. Its text travels back with the preview through the
// page's argument cap, and a real invoice is a small fraction of it.
inline constexpr std::size_t kMaxReceivedXmlBytes = 2 * 1024 * 1024;

// "DD-MM-YYYY" as "YYYY-MM-DD" (parts moved, not checked); any other text trimmed and
// otherwise unchanged.
std::string ddmmyyyy_to_iso(const std::string& value);

// Why a received document gave no preview.
enum class SpendingImportRefusal {
  file_too_large,
  invalid_utf8,
  unrecognised_format,
  doctype_not_allowed,
  malformed_xml,  // the text says what the parser found
  parse_failed,   // the text says why
  no_supplier_in_xml,
  file_error,  // the system's message
};
// The expense a received document describes, with what the page should look at before it
// is saved: "amount_out_of_range" (an amount past twelve whole digits, which no invoice
// holds and the save refuses),
// "totals_mismatch" (the stated total is not base + VAT - withholding, to the cent) and
// "invalid_supplier_nif".
struct SpendingPreview {
  std::string format;  // "facturae" or "verifactu"
  Spending spending;
  std::vector<std::string> warnings;
};
using SpendingImport = Outcome<SpendingPreview, SpendingImportRefusal>;

class SpendingImportService {
 public:
  // "facturae", "verifactu" or "unknown"; never fails.
  std::string detect_format(const std::string& xml_text) const;
  // The expense the document describes. Throw XmlDoctypeError or XmlSyntaxError when
  // the text is refused by the parser.
  Spending parse_facturae(const std::string& xml_text) const;
  Spending parse_verifactu(const std::string& xml_text) const;

  // The preview, or the first refusal in the order of SpendingImportRefusal (file_error
  // aside).
  SpendingImport import_text(const std::string& xml_text, const std::string& source_path = {}) const;
  // The file's text (CR LF and lone CR read as LF) through import_text, with its path as
  // the source; file_error when it cannot be read or is not a regular file.
  SpendingImport import_path(const std::string& path) const;
};

}  // namespace nubelia
