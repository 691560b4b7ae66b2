#include "services/maintenance/database_export.h"

#include <cmath>
#include <stdexcept>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>

#include "models/master_data.h"
#include "models/value_readers.h"
#include "services/imports/template_writing.h"
#include "services/storage/customer_store.h"
#include "services/storage/invoice_store.h"
#include "services/storage/product_store.h"
#include "utils/atomic_file.h"
#include "utils/disk_space.h"
#include "utils/numbers.h"
#include "utils/timezone.h"

namespace nubelia {
namespace {

namespace fs = std::filesystem;

const std::vector<std::string> kInvoiceColumns = {"db_id",         "invoice_series", "invoice_number", "invoice_type",
                                                  "issue_date",    "issuer_name",    "issuer_nif",     "recipient_name",
                                                  "recipient_nif", "subtotal",       "vat_total",      "total",
                                                  "aeat_status",   "hash_value",     "created_at"};
const std::vector<std::string> kProductColumns = {"id", "code", "name", "description", "price", "vat_rate", "unit"};
const std::vector<std::string> kCustomerColumns = {"id",          "name",    "nif",   "address", "city",
                                                   "postal_code", "country", "email", "phone"};

// A value as its CSV field: texts as they are, whole numbers in decimal, other numbers in
// their shortest text that reads back the same (a whole value keeps its ".0").
std::string field_text(const Json& value) {
  if (value.is_null()) return {};
  if (value.is_string()) return value.get<std::string>();
  if (value.is_number_integer()) return value.dump();
  if (value.is_number_float()) {
    const double number = value.get<double>();
    std::string text = shortest_double_text(number);
    if (std::isfinite(number) && text.find_first_of(".e") == std::string::npos) text += ".0";
    return text;
  }
  if (value.is_boolean()) return value.get<bool>() ? "True" : "False";
  return value.dump();
}

std::vector<std::string> record_fields(const std::vector<std::string>& columns, const Json& record) {
  std::vector<std::string> row;
  row.reserve(columns.size());
  for (const auto& column : columns) row.push_back(record.is_object() ? field_text(record.value(column, Json())) : "");
  return row;
}

// A figure as the value it was stored as: integer, real, text, or none.
Json figure_value(const StoredFigure& figure) {
  return std::visit(
      [](const auto& value) -> Json {
        if constexpr (std::is_same_v<std::decay_t<decltype(value)>, std::monostate>) {
          return nullptr;
        } else {
          return value;
        }
      },
      figure);
}

// The export's columns of a product and of a customer; the columns a row lacks stay empty.
Json product_record(const Product& product) {
  return {{"id", product.id},
          {"code", product.code},
          {"name", product.name},
          {"price", figure_value(product.price)},
          {"vat_rate", figure_value(product.vat_rate)}};
}

Json customer_record(const Customer& customer) {
  return {{"id", customer.id},           {"name", customer.name},   {"nif", customer.nif},
          {"address", customer.address}, {"email", customer.email}, {"phone", customer.phone}};
}

// The party's name and NIF as stored in its record, each "" when the party is not a record
// or lacks the key (the flat keys of older documents are not taken).
void fill_party(Json& row, const WrittenParty& party, const std::string& prefix) {
  // The record's members, missing when it is no dictionary, print as "" when missing.
  row[prefix + "_name"] = party.name.printed_or();
  row[prefix + "_nif"] = party.nif.printed_or();
}

// One stored invoice as the export's row: the stored document's values as written, the
// parties' names and NIFs flat, the amounts under the export's names and the time the row
// was written.
Json invoice_export_row(const StoredInvoiceRow& stored) {
  using model_values::text_or_null;
  const StoredAsWritten written = stored.as_written();
  Json row = Json::object();
  row["db_id"] = stored.id;
  // Each value in its printed form, as the file shows it ("" when missing or null).
  row["invoice_series"] = written.invoice_series().printed_or();
  row["invoice_number"] = written.invoice_number().printed_or();
  row["invoice_type"] = written.invoice_type().printed_or();
  row["issue_date"] = written.issue_date().printed_or();
  fill_party(row, written.issuer(), "issuer");
  fill_party(row, written.recipient(), "recipient");
  row["subtotal"] = written.subtotal().printed_or();
  row["vat_total"] = written.total_vat().printed_or();
  row["total"] = written.total_amount().printed_or();
  // A row whose status was never set is still waiting to be sent.
  row["aeat_status"] = stored.aeat_status ? Json(*stored.aeat_status) : Json("pending");
  row["hash_value"] = text_or_null(stored.hash_value);
  row["created_at"] = text_or_null(stored.created_at);
  return row;
}

void write_records(const fs::path& target, const std::vector<std::string>& columns, const std::vector<Json>& records) {
  imports::write_csv_file(
      target,
      [&](const imports::CsvLine& line) {
        line(columns);
        for (const auto& record : records) line(record_fields(columns, record));
      },
      false);
}

}  // namespace

DatabaseExporter::DatabaseExporter(std::shared_ptr<const InvoiceStore> invoices,
                                   std::shared_ptr<const ProductStore> products,
                                   std::shared_ptr<const CustomerStore> customers)
    : invoices_(std::move(invoices)), products_(std::move(products)), customers_(std::move(customers)) {
  if (!invoices_ || !products_ || !customers_) throw std::invalid_argument("DatabaseExporter needs every store");
}

ExportOutcome DatabaseExporter::write_csv_files(const fs::path& folder) const {
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) {
    fs::create_directories(folder, ec);
    if (ec && !fs::is_directory(folder)) return {ExportRefusal::folder_not_made, "mkdir failed: " + ec.message()};
  }
  const std::string stamp = local_now_text("%Y%m%d_%H%M%S");
  DatabaseExport done;
  const auto write_kind = [&](const std::string& kind, const std::vector<std::string>& columns,
                              const std::vector<Json>& records) {
    if (records.empty()) return;
    const fs::path written = write_under_free_name(
        folder / (kind + "_" + stamp + ".csv"), [&](const fs::path& file) { write_records(file, columns, records); });
    done.files.push_back(written.filename().string());
  };
  try {
    std::size_t written = 0;
    const fs::path invoices_file =
        write_under_free_name(folder / ("invoices_" + stamp + ".csv"), [&](const fs::path& file) {
          imports::write_csv_file(
              file,
              [&](const imports::CsvLine& line) {
                line(kInvoiceColumns);
                auto stored = invoices_->read_invoices(InvoiceStore::kEveryRow, 0, std::nullopt, {});
                while (auto row = stored.next()) {
                  line(record_fields(kInvoiceColumns, invoice_export_row(*row)));
                  ++written;
                }
              },
              false);
        });
    // A store without invoices gets no invoices file.
    if (written == 0) {
      fs::remove(invoices_file);
    } else {
      done.files.push_back(invoices_file.filename().string());
    }
    write_kind("products", kProductColumns, dict_rows(products_->get_all_products(), &product_record));
    write_kind("customers", kCustomerColumns, dict_rows(customers_->get_all_customers(), &customer_record));
  } catch (const std::exception& e) {
    if (is_no_space(e, folder)) return {ExportRefusal::no_space, e.what()};
    throw;
  }
  return done;
}

}  // namespace nubelia
