#pragma once
// Files the user picked on the import screens: products, customers and bank accounts go
// into their stores, invoice rows through batch issuing. Each is one operation that checks
// the file against the import ceilings, reads it and stores or issues what it holds, so the
// page asks once and shapes the answer.
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "models/verifactu.h"
#include "services/invoicing/invoice_batch.h"
#include "services/invoicing/invoice_issuing.h"
#include "utils/json.h"
#include "utils/outcome.h"

namespace nubelia {

class BankAccountStore;
class CurrentIssuerProvider;
class CustomerStore;
class IssuerStore;
class ProductStore;
class SecureConfig;

enum class ImportKind { products, customers, banks, invoices };

// Why a file was not imported, or its invoices not issued.
struct FileRefusal {
  enum Kind {
    file_not_found,
    file_too_large,  // over the bytes ceiling; the text names it
    too_many_rows,   // over the rows ceiling; the text names it
    parse_failed,    // no invoice of the file could be read; the notices say why
    no_rows,         // nothing to issue
    no_issuer,       // no issuer to issue for, or to own the accounts
    issue_failed,    // the issuing stopped on a failure; the text says which
  };
  Kind kind = file_not_found;
  // What the reader said of an invoice file (refused rows, dates moved), where it got that far.
  std::vector<std::string> notices;
  // With issue_failed: what stopped the issuing, for the caller to log with its type.
  std::exception_ptr failure;
  bool operator==(const FileRefusal&) const = default;
};

// What a batch is issued with besides its rows.
struct BatchRequest {
  const SystemInfo& system;
  std::string language = "es";
  bool send_email = false;
  std::string series;  // every row's series when not empty
};

// The invoices of a file as read: one mapping per invoice, the reader's lines, and how many
// rows it refused (each has its line).
struct InvoiceFile {
  Json invoices = Json::array();
  std::vector<std::string> notices;
  int refused_rows = 0;
};

// An invoice file issued: the batch, and the file's lines and refused rows.
struct FileBatch {
  BatchResult batch;
  std::vector<std::string> notices;
  int refused_rows = 0;
};

// An import of any kind: rows stored or invoices issued, those left out and the lines that
// say why, in the order they arose. `rows` is the data rows of the file (products,
// customers, accounts) or the invoices handed to the batch.
struct ImportedFile {
  std::int64_t imported = 0;
  std::int64_t skipped = 0;
  std::vector<std::string> errors;
  std::int64_t rows = 0;
  bool operator==(const ImportedFile&) const = default;
};

// The observers of an import's progress (the page's progress events): `rows_read(rows,
// total)` told by products, customers and accounts every few rows; `batch` as batch issuing
// tells it, from (0, count, "") on.
struct ImportListener {
  std::function<void(std::int64_t rows, std::int64_t total)> rows_read;
  BatchProgressObserver batch;
};

struct FileImportStores {
  std::shared_ptr<const ProductStore> products;
  std::shared_ptr<const CustomerStore> customers;
  std::shared_ptr<const BankAccountStore> bank_accounts;
  std::shared_ptr<const IssuerStore> issuers;
};

class FileImports {
 public:
  // `active_issuer` owns imported accounts and gives a batch its IRPF rate; `config` names
  // the default issuer and the logo of a batch.
  FileImports(FileImportStores stores, std::shared_ptr<InvoiceIssuing> invoices,
              std::shared_ptr<const SecureConfig> config, std::shared_ptr<CurrentIssuerProvider> active_issuer);

  // Imports the file of `kind`. Refused in this order: file_not_found, the ceilings
  // (file_too_large, too_many_rows), then for accounts no_issuer, for invoices as
  // issue_invoice_file. Rows refused or not stored are lines of the answer, not refusals.
  Outcome<ImportedFile, FileRefusal> import_file(ImportKind kind, const std::string& path, const BatchRequest& request,
                                                 const ImportListener& listener) const;

  // Checks the file and reads its invoices: file_not_found, the ceilings, then parse_failed
  // (nothing read, with the reader's lines) or no_rows (an empty file).
  Outcome<InvoiceFile, FileRefusal> read_invoice_file(const std::string& path) const;

  // read_invoice_file, then issue_invoices; a failure of the issuing is issue_failed with
  // the file's lines and the failure itself (logged by the caller), the rows issued before
  // it staying issued.
  Outcome<FileBatch, FileRefusal> issue_invoice_file(const std::string& path, const BatchRequest& request,
                                                     const BatchProgressObserver& progress) const;

  // Issues the rows for the default issuer (no_issuer without one), with the active
  // issuer's IRPF rate and the last logo, telling `progress` (0, count, "") first. Throws as
  // InvoiceBatch::issue does.
  Outcome<BatchResult, FileRefusal> issue_invoices(std::vector<BatchInvoiceRow> rows, const BatchRequest& request,
                                                   const BatchProgressObserver& progress) const;

 private:
  FileImportStores stores_;
  std::shared_ptr<InvoiceIssuing> invoices_;
  std::shared_ptr<const SecureConfig> config_;
  std::shared_ptr<CurrentIssuerProvider> active_issuer_;
};

}  // namespace nubelia
