// The CSV exports of products and customers: every stored row in the layout its import
// reads, written beside the target and renamed over it.
#include "services/imports/master_export.h"

#include <cmath>
#include <cstdio>
#include <variant>

#include "services/imports/import_layouts.h"
#include "services/imports/tabular_reader.h"
#include "services/imports/template_writing.h"
#include "services/storage/customer_store.h"
#include "services/storage/product_store.h"

namespace nubelia::imports {
namespace {

// A stored number as the export writes it: whole numbers without a fraction, others as
// the shortest text that reads back the same.
// A stored price or rate as the file shows it: a whole figure without a point (10), a
// fraction in its shortest form (12.5), a text as it is, null as nothing.
std::string figure_field(const StoredFigure& figure) {
  if (const auto* whole = std::get_if<std::int64_t>(&figure)) return std::to_string(*whole);
  if (const auto* text = std::get_if<std::string>(&figure)) return *text;
  const auto* real = std::get_if<double>(&figure);
  if (!real) return {};
  const double number = *real;
  if (std::isfinite(number) && number == std::trunc(number) && std::fabs(number) < 1e15) {
    char text[32];
    std::snprintf(text, sizeof text, "%.0f", number);
    return text;
  }
  return float_text(number);
}

}  // namespace

CheckedText MasterDataExport::export_products(const std::string& output_path, const ProductStore& products) {
  try {
    const auto records = products.get_all_products();
    std::vector<std::vector<std::string>> lines = {ImportLayouts::kProductsHeaders};
    for (const Product& p : records) {
      // Stock settings stay out of the file: an import of it stores every product untracked.
      lines.push_back({p.code, p.name, figure_field(p.price), figure_field(p.vat_rate), "", "", "", "", p.notes});
    }
    write_csv_file(output_path, lines, false);
    return "Exported " + std::to_string(records.size()) + " products";
  } catch (const std::exception& e) {
    return {ImportRefusal::write_failed, e.what()};
  }
}

CheckedText MasterDataExport::export_customers(const std::string& output_path, const CustomerStore& customers) {
  try {
    const auto records = customers.get_all_customers();
    std::vector<std::vector<std::string>> lines = {ImportLayouts::kCustomersHeaders};
    // In the order of kCustomersHeaders.
    for (const Customer& c : records) lines.push_back({c.nif, c.name, c.address, c.email, c.phone, c.notes});
    write_csv_file(output_path, lines, false);
    return "Exported " + std::to_string(records.size()) + " customers";
  } catch (const std::exception& e) {
    return {ImportRefusal::write_failed, e.what()};
  }
}

}  // namespace nubelia::imports
