#pragma once
// Yearly inspection export: one fiscal year of an issuer's invoice records as a ZIP for
// AEAT inspectors, with each record's XML and stored data in trimester folders, a CSV
// register of the year (Excel-friendly: BOM, ";" and decimal commas) and a manifest.
#include <array>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "services/storage/invoice_store.h"
#include "services/verifactu/export_archive.h"
#include "utils/json.h"

namespace nubelia {

struct AeatExportResult {
  int invoices = 0;
  std::map<int, int> per_trimester{{1, 0}, {2, 0}, {3, 0}, {4, 0}};
  int skipped_no_xml = 0;
  int year = 0;
  std::string issuer_nif;
  std::string path;

  Json to_dict() const;
};

class AeatExportService {
 public:
  static constexpr std::array<const char*, 15> kCsvHeader = {
      "Trimestre", "Serie", "Numero", "Fecha",       "NIF Emisor", "Nombre Emisor", "NIF Receptor", "Nombre Receptor",
      "Subtotal",  "IVA",   "Total",  "Estado AEAT", "CSV AEAT",   "Hash",          "Hash Anterior"};

  explicit AeatExportService(InvoiceStore invoices);

  // Years with records of the issuer other than seed rows, newest first.
  std::vector<int> available_years(const std::string& issuer_nif) const;

  // Writes the archive at dest_zip (replacing a file there, creating missing folders).
  // Every failure is thrown; a failure while writing leaves the entries written so far.
  AeatExportResult export_year(int year, const std::string& issuer_nif, const std::filesystem::path& dest_zip) const;

  // Read only; the export never changes a record.
  InvoiceStore invoices;
};

// 1..4 for months 1..12; 1 for anything else.
int trimester_for(int month);
// Two decimals with a decimal comma, sign kept ("-12,50"); "" for null or "";
// text that is no number comes back as it is.
std::string format_decimal_es(const Json& value);
// Month of "YYYY-MM-DD[T...]" or "DD-MM-YYYY" (the second "-" piece); 1 when unreadable.
int parse_month(const Json& issue_date);

}  // namespace nubelia
