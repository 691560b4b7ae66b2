// The import screens' files, one operation a kind: the file is checked against the import
// ceilings before a row is stored, then read and stored (products, customers, accounts) or
// read and issued (invoices) as the file service and batch issuing do it.
#include "services/invoicing/file_imports.h"

#include <filesystem>

#include "config/secure_config.h"
#include "models/value_readers.h"
#include "services/imports/invoice_rows.h"
#include "services/imports/master_data.h"
#include "services/imports/tabular_reader.h"
#include "services/invoicing/current_issuer_provider.h"
#include "services/invoicing/default_issuer.h"
#include "utils/logging.h"

namespace nubelia {
namespace {

using imports::BatchInvoiceRows;
using imports::MasterDataImport;
using imports::TabularReader;

FileRefusal::Kind over_ceiling(const imports::ImportLimitError& e) {
  return e.reason() == "too_many_rows" ? FileRefusal::too_many_rows : FileRefusal::file_too_large;
}

// The file's data rows, read through once so that a file over a ceiling is refused whole.
// A file the reader cannot read counts 0 rows: its import reads it again and says why.
Outcome<std::int64_t, FileRefusal> checked_rows(const std::string& path) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return {FileRefusal{}, {}};
  try {
    return static_cast<std::int64_t>(TabularReader::count_import_rows(path));
  } catch (const imports::ImportLimitError& e) {
    return {FileRefusal{over_ceiling(e), {}}, e.what()};
  } catch (const std::exception&) {
    return std::int64_t{0};
  }
}

// Every row stored or refused of a products, customers or accounts import.
ImportedFile imported_rows(const imports::ImportResult& result, std::int64_t rows) {
  return ImportedFile{result.first, static_cast<std::int64_t>(result.second.size()), result.second, rows};
}

// An invoice file's answer: the invoices that failed to issue are skipped beside the rows
// the reader refused, each with its line after the file's own.
ImportedFile imported_invoices(const FileBatch& issued) {
  ImportedFile out{issued.batch.issued, issued.batch.failed + issued.refused_rows, issued.notices,
                   static_cast<std::int64_t>(issued.batch.results.size())};
  for (const BatchRow& row : issued.batch.results) {
    if (!row.outcome) out.errors.push_back("Invoice " + row.invoice_ref + ": " + row.outcome.message());
  }
  return out;
}

}  // namespace

FileImports::FileImports(FileImportStores stores, std::shared_ptr<InvoiceIssuing> invoices,
                         std::shared_ptr<const SecureConfig> config,
                         std::shared_ptr<CurrentIssuerProvider> active_issuer)
    : stores_(std::move(stores)),
      invoices_(std::move(invoices)),
      config_(std::move(config)),
      active_issuer_(std::move(active_issuer)) {}

Outcome<ImportedFile, FileRefusal> FileImports::import_file(ImportKind kind, const std::string& path,
                                                            const BatchRequest& request,
                                                            const ImportListener& listener) const {
  if (kind == ImportKind::invoices) {
    auto issued = issue_invoice_file(path, request, listener.batch);
    if (!issued) return {issued.code(), issued.message()};
    return imported_invoices(issued.value());
  }
  const auto rows = checked_rows(path);
  if (!rows) return {rows.code(), rows.message()};
  const std::int64_t total = rows.value();
  const imports::ImportProgressObserver progress = [&](std::int64_t read) {
    if (listener.rows_read) listener.rows_read(read, total);
  };
  if (kind == ImportKind::products) {
    return imported_rows(MasterDataImport::import_products(path, *stores_.products, true, progress), total);
  }
  if (kind == ImportKind::customers) {
    return imported_rows(MasterDataImport::import_customers(path, *stores_.customers, progress), total);
  }
  // The accounts belong to the active issuer, NIF and name from its one record; with no
  // issuer active they would belong to no one.
  const auto issuer = active_issuer_ ? active_issuer_->get_profile() : std::nullopt;
  const std::string nif = issuer ? issuer->nif : std::string();
  if (nif.empty()) return {FileRefusal{FileRefusal::no_issuer, {}}, {}};
  return imported_rows(MasterDataImport::import_banks(path, *stores_.bank_accounts, nif, issuer->name, progress),
                       total);
}

Outcome<InvoiceFile, FileRefusal> FileImports::read_invoice_file(const std::string& path) const {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return {FileRefusal{}, {}};
  InvoiceFile file;
  std::pair<Json, std::vector<std::string>> read;
  try {
    // The reader goes through the whole file under the ceilings before it reads a row.
    read = BatchInvoiceRows::parse_invoices_csv(path, &file.refused_rows, true);
  } catch (const imports::ImportLimitError& e) {
    return {FileRefusal{over_ceiling(e), {}}, e.what()};
  }
  auto& [invoices, notices] = read;
  if (invoices.empty()) {
    if (notices.empty()) return {FileRefusal{FileRefusal::no_rows, {}}, {}};
    return {FileRefusal{FileRefusal::parse_failed, std::move(notices)}, {}};
  }
  file.invoices = std::move(invoices);
  file.notices = std::move(notices);
  return file;
}

Outcome<FileBatch, FileRefusal> FileImports::issue_invoice_file(const std::string& path, const BatchRequest& request,
                                                                const BatchProgressObserver& progress) const {
  auto read = read_invoice_file(path);
  if (!read) return {read.code(), read.message()};
  InvoiceFile& file = read.value();
  try {
    auto issued = issue_invoices(read_batch_rows(file.invoices), request, progress);
    // The refused rows and the notices of the file stay with the answer, issued or not.
    if (!issued) return {FileRefusal{issued.code().kind, std::move(file.notices)}, issued.message()};
    return FileBatch{std::move(issued.value()), std::move(file.notices), file.refused_rows};
  } catch (const std::exception& e) {
    return {FileRefusal{FileRefusal::issue_failed, std::move(file.notices), std::current_exception()}, e.what()};
  }
}

Outcome<BatchResult, FileRefusal> FileImports::issue_invoices(std::vector<BatchInvoiceRow> rows,
                                                              const BatchRequest& request,
                                                              const BatchProgressObserver& progress) const {
  const auto issuer = resolve_default_issuer_object(*config_, *stores_.issuers);
  if (!issuer) return {FileRefusal{FileRefusal::no_issuer, {}}, {}};
  InvoiceBatchRequest batch{.rows = std::move(rows),
                            .language = request.language,
                            .send_email = request.send_email,
                            .series_override = request.series};
  try {
    if (active_issuer_) batch.irpf_rate = active_issuer_->get_irpf_rate();
  } catch (...) {
    log_swallowed(*get_logger("services.file_imports"), "Reading the IRPF rate for the batch");
  }
  if (progress) progress(0, static_cast<int>(batch.rows.size()), "");
  const Json logo = config_->get("last_logo_path", "");
  if (logo.is_string() && !logo.get<std::string>().empty()) batch.logo_path = logo.get<std::string>();
  return InvoiceBatch(*invoices_).issue(batch, request.system, *issuer, progress);
}

}  // namespace nubelia
