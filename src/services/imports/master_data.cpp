// Imports of products, customers and saved bank accounts, and the checks of their rows. An
// import stores its rows on one connection in one transaction, each row in a savepoint of
// its own: a row that fails is undone alone and listed, and the others are committed
// together at the end, also when a failure of the file ends the reading.
#include "services/imports/master_data.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <cmath>
#include <cstdio>
#include <set>

#include "config/tax_rates.h"
#include "models/record_limits.h"
#include "services/imports/import_layouts.h"
#include "services/imports/tabular_reader.h"
#include "services/imports/tax_number.h"
#include "services/storage/bank_account_store.h"
#include "services/storage/customer_store.h"
#include "services/storage/product_store.h"
#include "utils/text.h"
#include "utils/validators.h"

namespace nubelia::imports {
namespace {

std::string row_line(int row_num, const std::string& message) {
  return "Row " + std::to_string(row_num) + ": " + message;
}

// The shared frame of the three imports: rows numbered from 2, checked outside the row
// guard, stored inside it; a refused row or a failed store is one line and the import
// goes on; a failure of the file ends it with one closing line. The rows are stored in
// `batch`, committed in runs and at the end; a failure that ends a transaction (a full
// disk) or a failed commit ends the import: the count is then the rows committed before
// it, and one closing line says why.
template <class RowCheck, class StoreRow>
ImportResult import_rows(const std::string& path, const std::vector<std::string>& headers,
                         const ImportProgressObserver& progress, RowBatch& batch, RowCheck&& check, StoreRow&& store) {
  ImportResult result{0, {}};
  // Plain references, not a structured binding: the lambda below captures them.
  int& count = result.first;
  std::vector<std::string>& errors = result.second;
  int row_num = 1;
  std::string lost;
  TabularReader::iter_rows_reporting(
      path, headers, nullptr,
      [&](const TabularRow& row) {
        // Rows handled so far, from 0 before the first.
        if (progress && (row_num - 1) % MasterDataImport::kImportProgressStep == 0) progress(row_num - 1);
        ++row_num;
        if (const Check checked = check(row); !checked) {
          errors.push_back(row_line(row_num, checked.message()));
          return true;
        }
        try {
          store(row);
          ++count;
        } catch (const std::exception& e) {
          errors.push_back(row_line(row_num, e.what()));
          if (batch.lost()) {
            lost = e.what();
            return false;
          }
        }
        return true;
      },
      errors);
  if (lost.empty()) {
    try {
      batch.commit();
    } catch (const std::exception& e) {
      lost = e.what();
    }
  }
  if (!lost.empty()) {
    count = batch.committed();
    errors.push_back(count == 0 ? "Error: nothing of the file was stored: " + lost
                                : "Error: the import stopped after " + std::to_string(count) +
                                      " stored rows; the rest of the file was not stored: " + lost);
  }
  return result;
}

std::string upper_unicode(std::string_view text) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  u.toUpper(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

// A stock figure: the cell as a number cut toward zero.
std::int64_t stock_figure(const TabularRow& row, std::string_view key) {
  const double value = std::trunc(TabularReader::to_float(row_cell(row, key), 0.0));
  if (!std::isfinite(value) || std::fabs(value) >= 9.2e18) {
    throw InvalidNumberError("number out of range: '" + row_cell(row, key) + "'");
  }
  return static_cast<std::int64_t>(value);
}

// Six decimal places, the exact binary value to the nearest, read back.
double round6(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%.6f", value);
  return std::strtod(text, nullptr);
}

}  // namespace

// ---- row checks ---------------------------------------------------------------------------

Check MasterDataImport::validate_product_row(const TabularRow& row) {
  if (safe_str(row_cell(row, "code")).empty()) return {ImportRefusal::missing, "Code is required"};
  if (safe_str(row_cell(row, "name")).empty()) return {ImportRefusal::missing, "Name is required"};
  double price = 0.0;
  try {
    price = TabularReader::to_float(row_cell(row, "price"), 0.0);
  } catch (const InvalidNumberError&) {
    return {ImportRefusal::invalid, "Invalid price format"};
  }
  if (price < 0) return {ImportRefusal::invalid, "Price cannot be negative"};
  if (!record_amount_fits(price)) {
    return {ImportRefusal::invalid, "Price exceeds the 12 whole digits an invoice record can carry"};
  }
  if (!safe_str(row_cell(row, "vat_rate")).empty()) {
    double rate = 0.0;
    try {
      rate = TabularReader::to_float(row_cell(row, "vat_rate"), 0.0);
    } catch (const InvalidNumberError&) {
      return {ImportRefusal::invalid, "Invalid VAT rate format"};
    }
    if (rate < 0 || rate > 100) return {ImportRefusal::invalid, "VAT rate must be between 0 and 100"};
  }
  return {};
}

Check MasterDataImport::validate_customer_row(const TabularRow& row) {
  const std::string nif = safe_str(row_cell(row, "nif"));
  if (nif.empty()) return {ImportRefusal::missing, "NIF is required"};
  if (safe_str(row_cell(row, "name")).empty()) return {ImportRefusal::missing, "Name is required"};
  if (auto checked = TaxNumberCheck::validate_spanish_nif(nif); !checked) {
    return {ImportRefusal::invalid, "Invalid NIF '" + nif + "': " + checked.message()};
  }
  const std::string email = safe_str(row_cell(row, "email"));
  if (!email.empty() && email.find('@') == std::string::npos) return {ImportRefusal::invalid, "Invalid email format"};
  return {};
}

std::string MasterDataImport::normalise_iban(std::string_view raw) { return remove_chars(upper_unicode(raw), " -"); }

Check MasterDataImport::validate_bank_row(const TabularRow& row) {
  if (safe_str(row_cell(row, "label")).empty()) return {ImportRefusal::missing, "Label is required"};
  const std::string written = safe_str(row_cell(row, "iban"));
  if (written.empty()) return {ImportRefusal::missing, "IBAN is required"};
  const icu::UnicodeString iban = icu::UnicodeString::fromUTF8(normalise_iban(written));
  const int32_t length = iban.countChar32();
  if (length < 15 || length > 34) return {ImportRefusal::invalid, "Invalid IBAN length: " + written};
  int32_t position = 0;
  for (int32_t i = 0; i < iban.length(); ++position) {
    const UChar32 c = iban.char32At(i);
    i += U16_LENGTH(c);
    if (position < 2 ? !u_isalpha(c) : !u_isalnum(c))
      return {ImportRefusal::invalid, "Invalid IBAN format: " + written};
  }
  return {};
}

// ---- imports ------------------------------------------------------------------------------

ImportResult MasterDataImport::import_products(const std::string& csv_path, const ProductStore& products,
                                               bool allow_stock, const ImportProgressObserver& progress) {
  RowBatch batch = products.batch();
  return import_rows(
      csv_path, ImportLayouts::kProductsHeaders, progress, batch,
      [](const TabularRow& row) { return validate_product_row(row); },
      [&](const TabularRow& row) {
        ProductData product;
        product.code = safe_str(row_cell(row, "code"));
        product.name = safe_str(row_cell(row, "name"));
        product.notes = safe_str(row_cell(row, "notes"));
        double price = TabularReader::to_float(row_cell(row, "price"), 0.0);
        const double rate = TabularReader::to_float(row_cell(row, "vat_rate"), kDefaultVatRate);
        if (TabularReader::to_bool(row_cell(row, "vat_included"))) price = round6(price / (1 + rate / 100));
        product.price = price;
        product.vat_rate = rate;
        // Without stock, the stock cells are not even read: a file of another program may
        // hold anything there.
        if (allow_stock && TabularReader::to_bool(row_cell(row, "stock_enabled"))) {
          product.stock_enabled = 1;
          product.stock_quantity = stock_figure(row, "stock_quantity");
          product.low_stock_threshold = stock_figure(row, "low_stock_threshold");
        }
        products.save_product(batch, product);
      });
}

ImportResult MasterDataImport::import_customers(const std::string& csv_path, const CustomerStore& customers,
                                                const ImportProgressObserver& progress) {
  RowBatch batch = customers.batch();
  return import_rows(
      csv_path, ImportLayouts::kCustomersHeaders, progress, batch,
      [](const TabularRow& row) { return validate_customer_row(row); },
      [&](const TabularRow& row) {
        // The stored form of every NIF, so a customer typed "12345678-z" in a file is the
        // customer the invoice form saved as "12345678Z".
        customers.save_customer(batch, normalize_nif(row_cell(row, "nif")), safe_str(row_cell(row, "name")),
                                safe_str(row_cell(row, "address")), safe_str(row_cell(row, "email")),
                                safe_str(row_cell(row, "phone")), safe_str(row_cell(row, "notes")));
      });
}

ImportResult MasterDataImport::import_banks(const std::string& file_path, const BankAccountStore& accounts,
                                            const std::string& issuer_nif, const std::string& issuer_name,
                                            const ImportProgressObserver& progress) {
  if (safe_str(issuer_nif).empty()) return {0, {"Error: no issuer to import the bank accounts for"}};
  std::set<std::string> seen;
  RowBatch batch = accounts.batch();
  return import_rows(
      file_path, ImportLayouts::kBanksHeaders, progress, batch,
      [&](const TabularRow& row) -> Check {
        if (Check checked = validate_bank_row(row); !checked) return checked;
        const std::string iban = normalise_iban(safe_str(row_cell(row, "iban")));
        // Taken before the row is stored: a repeat is refused even when the first failed.
        if (!seen.insert(iban).second) return {ImportRefusal::duplicate, "Duplicate IBAN in file: " + iban};
        return {};
      },
      [&](const TabularRow& row) {
        accounts.save_bank_account(batch, safe_str(row_cell(row, "label")), safe_str(row_cell(row, "bank_name")),
                                   normalise_iban(safe_str(row_cell(row, "iban"))),
                                   upper_unicode(safe_str(row_cell(row, "swift"))), issuer_nif, issuer_name);
      });
}

}  // namespace nubelia::imports
