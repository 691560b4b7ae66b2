#pragma once
// The stored invoice records as the invoice and statistics stores hand them out: the
// columns of a row, typed, the invoice its stored document holds, read once by the model's
// reader, and the document as it was written (stored_as_written.h). The JSON forms the
// pages see are built at the page edge from these.
#include <array>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "models/invoice.h"
#include "services/storage/invoice_table.h"
#include "services/storage/stored_as_written.h"
#include "utils/json.h"

namespace SQLite {  // NOLINT(readability-identifier-naming): the SQLiteCpp library's own name
class Database;
class Statement;
}  // namespace SQLite

namespace nubelia {

// The one read of a stored document into the model: Invoice::from_dict, run once, when the
// invoice is first asked for (by any thread; the read is guarded), its invoice or its
// refusal kept.
class StoredInvoiceRead {
 public:
  // The invoice, or nullptr when the reader refused the document; never throws.
  const Invoice* read(const Json& document) const;
  // The invoice; throws what the reader threw.
  const Invoice& get(const Json& document) const;

 private:
  mutable std::once_flag once_;
  mutable std::optional<Invoice> invoice_;
  mutable std::exception_ptr refusal_;
};

// One row of the invoices table as the look-ups and listings read it. A text column that
// may be NULL stays absent (nullopt) where the pages tell NULL from empty. A listing reads
// only the leading columns (see kInvoiceListColumns): the later fields then stay unset.
// Its stored document is read two ways, both here: into the model (invoice()) and as it was
// written (as_written()).
struct StoredInvoiceRow {
  std::int64_t id = 0;
  std::optional<std::string> hash_value;
  std::string previous_hash;  // empty for NULL
  std::optional<std::string> aeat_status;
  std::optional<std::string> created_at;  // when the row was written
  std::optional<std::string> aeat_csv;
  std::optional<std::string> aeat_submitted_at;
  std::string pdf_path;  // empty for NULL
  std::optional<std::string> aeat_response;

  // The invoice the model's reader makes of the document, read once, when first asked for
  // (copies of the row share that read, so ask before taking the document away). A
  // document the reader refuses leaves the row listed and shown as stored: the refusal is
  // thrown here, where the invoice is asked for (std::logic_error for a row no store read).
  const Invoice& invoice() const;
  // The invoice, or nullptr when the reader refuses the document.
  const Invoice* readable_invoice() const;
  // What the document says as it was written (its own figures, the flat party keys of
  // older versions, values of any kind): a view that lives no longer than the row.
  StoredAsWritten as_written() const { return StoredAsWritten(document_); }
  // The stored invoice_data whole, decoded in its stored key order: for the answers that
  // hand the stored invoice over as it was written (its own totals, keys the model does
  // not hold, its key order), which the model's dictionary form would not give back.
  // Nothing reads it by key outside the store: readers take as_written() or invoice().
  const Json& written_document() const { return document_; }
  // The same, taken from the row (ask for invoice() first where it is wanted).
  Json take_written_document() && { return std::move(document_); }
  // Sets the document whose invoice the row hands out; what the stores call.
  void set_document(Json stored);

 private:
  Json document_;
  std::shared_ptr<const StoredInvoiceRead> read_;
};

// The detail view of one stored invoice: its row and the number and date (day first) of
// the record its previous_hash names, empty when none does.
struct StoredInvoiceView {
  StoredInvoiceRow row;
  std::string previous_invoice_number;
  std::string previous_invoice_date;
};

// A stored record with the columns a re-chaining reads beside its row (id, document and
// invoice, hash_value, previous_hash): the time stamp, offset, full number and issue date
// as the columns hold them, which is what its fingerprint was made with, whatever the
// document says.
struct ChainedInvoiceRow {
  StoredInvoiceRow row;
  Json generation_timestamp;               // the column's value (null or text)
  std::string timezone_offset;             // "01" for NULL or empty
  Json full_invoice_number;                // the column's value
  std::string issue_date;                  // the column's text, empty for NULL
  std::optional<std::string> xml_content;  // the stored XML, where the listing reads it
};

// One record of the yearly inspection export, with the columns the archive writes. The
// archive writes a NULL text column as an empty one, so the texts hold "" for NULL. The
// amounts and the issue date sit in columns of numeric affinity (DECIMAL, DATE), where
// SQLite keeps number-like text as a whole or decimal number: they keep the stored value
// (null, integer, real or text), which the register formats as it finds it.
struct InvoiceExportRow {
  std::int64_t id = 0;
  std::string invoice_series;
  std::string invoice_number;
  std::string full_invoice_number;
  Json issue_date;
  std::string issuer_nif;
  std::string issuer_name;
  std::string recipient_nif;
  std::string recipient_name;
  Json subtotal;
  Json total_vat;
  Json total_amount;
  std::string hash_value;
  std::string previous_hash;
  std::string invoice_data;  // the stored text, not decoded
  std::string xml_content;
  std::string signed_xml;
  std::string environment;
  std::string aeat_status;
  std::string aeat_csv;
};

namespace storage_detail {

// The columns of a StoredInvoiceRow, in the order read_invoice_columns takes them: every
// SELECT of such rows takes this list, whole or its leading part.
inline constexpr std::array<const char*, 10> kInvoiceRowColumns =
    invoice_columns({"id", "invoice_data", "hash_value", "aeat_status", "previous_hash", "created_at", "aeat_csv",
                     "aeat_submitted_at", "pdf_path", "aeat_response"});
// The leading part a period listing reads (a report reads every invoice of the year).
inline constexpr std::size_t kInvoicePeriodColumns = 4;
// The leading part the register list reads: the detail columns (the AEAT answer may be
// long) are left out of long lists.
inline constexpr std::size_t kInvoiceListColumns = 6;

// The columns of an InvoiceExportRow, in the order read_invoice_export_columns takes them.
inline constexpr std::array<const char*, 20> kInvoiceExportColumns =
    invoice_columns({"id",          "invoice_series", "invoice_number", "full_invoice_number", "issue_date",
                     "issuer_nif",  "issuer_name",    "recipient_nif",  "recipient_name",      "subtotal",
                     "total_vat",   "total_amount",   "hash_value",     "previous_hash",       "invoice_data",
                     "xml_content", "signed_xml",     "environment",    "aeat_status",         "aeat_csv"});

// The register list: the list's columns of one page (LIMIT ? OFFSET ? last), of one
// issuer's records (its value first) and of one environment, newest generated first (or,
// to read a page from the list's far end, oldest first).
std::string invoice_list_sql(bool by_environment, bool by_issuer, bool oldest_first = false);
// The number of rows the list selects with the same filters (bound the same way).
std::string invoice_list_count_sql(bool by_environment, bool by_issuer);

// Every issuer NIF of the invoices, with the issuer name and time stamp of its newest
// invoice (hash seeds left out); an issuer whose rows are all seeds is not among them.
inline constexpr auto kIssuersWithInvoicesSql = invoice_sql(
    "SELECT n.{issuer_nif}, i.{issuer_name}, i.{generation_timestamp} "
    "FROM (SELECT DISTINCT {issuer_nif} FROM invoices INDEXED BY idx_issuer "
    "WHERE {issuer_nif} IS NOT NULL AND {issuer_nif} != '') AS n "
    "JOIN invoices AS i ON i.{id} = (SELECT {id} FROM invoices INDEXED BY idx_invoice_issuer_generated "
    "WHERE {issuer_nif} = n.{issuer_nif} AND {invoice_type} NOT LIKE 'SEED%' "
    "ORDER BY {generation_timestamp} DESC, {id} DESC LIMIT 1)");
// The same text where a plain string is wanted (the plan checks, the benchmarks).
inline constexpr const char* kIssuersWithInvoicesQuery = kIssuersWithInvoicesSql.c_str();

// "SELECT a, b, c FROM invoices" of the first `count` names of `columns`.
std::string select_columns(std::span<const char* const> columns, std::size_t count);

// The columns of the current row of a statement that selected kInvoiceRowColumns (whole or
// its leading part); the document is left null and its stored text handed back in `data`.
StoredInvoiceRow read_invoice_columns(SQLite::Statement& q, std::string& data);
// Every column of the row with that id and the record its previous_hash names, on a
// connection to any file of the store's schema (the live one or an archive); nullopt when no
// row has the id or the row holds no data.
std::optional<StoredInvoiceView> read_invoice_view(SQLite::Database& db, std::int64_t invoice_id);
// The id of the first rectifying invoice (type R...) of the issuer that names `series` and
// `number` as the invoice it rectifies; nullopt when none does.
std::optional<std::int64_t> find_rectifying_invoice(SQLite::Database& db, const std::string& issuer_nif,
                                                    const std::string& series, const std::string& number);
// The current row of a statement that selected kInvoiceExportColumns.
InvoiceExportRow read_invoice_export_columns(SQLite::Statement& q);
// The stored document of a look-up: a null one is an empty record; one that is no record
// fails as setting a row field on it does (nlohmann's type_error). Text that is not JSON
// throws nlohmann's parse error.
Json decode_row_document(const std::string& text);

}  // namespace storage_detail
}  // namespace nubelia
