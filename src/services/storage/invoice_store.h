#pragma once
// The issued invoice records: look-ups and lists, saving, the session of the chain append
// (chain_append.h), the chain tail and its check, and the guarded removal of records.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "services/storage/chain_append.h"
#include "services/storage/database.h"
#include "services/storage/invoice_rows.h"
#include "services/storage/issuer_store.h"
#include "services/storage/row_cursor.h"
#include "services/storage/storage_records.h"
#include "utils/outcome.h"

namespace nubelia {

class Invoice;

class InvoiceStore {
 public:
  explicit InvoiceStore(Database db) : db_(std::move(db)) {}

  // The database file this store writes.
  const std::string& path() const { return db_.path(); }

  // ---- invoice views with status (storage_lookups.cpp) -------------------------------

  // Every column of the row (kInvoiceRowColumns) and the record its previous_hash names;
  // nullopt when no row has the id or the row holds no data.
  std::optional<StoredInvoiceView> get_invoice_with_status(std::int64_t invoice_id) const;
  // The newest rows first (by generation time stamp, then id), with the list's leading
  // columns (kInvoiceListColumns), of one environment and one issuer (by the issuer_nif
  // column) when given; rows without data are left out. A limit of kEveryRow lists them
  // all. Every filter reads an index in this order: a page costs its rows and the offset.
  static constexpr int kEveryRow = -1;  // SQLite reads a negative LIMIT as none
  std::vector<StoredInvoiceRow> get_all_invoices(int limit = 100, int offset = 0,
                                                 const std::optional<std::string>& environment = std::nullopt,
                                                 const std::string& issuer_nif = {}) const;
  // How many rows that listing selects (rows without data counted too, as its offset
  // counts them).
  std::int64_t count_listed_invoices(const std::optional<std::string>& environment,
                                     const std::string& issuer_nif) const;
  // The same rows one at a time as they are read, on one connection.
  RowCursor<StoredInvoiceRow> read_invoices(int limit, int offset, const std::optional<std::string>& environment,
                                            const std::string& issuer_nif) const;
  std::optional<StoredInvoiceView> get_invoice_by_id(std::int64_t invoice_id) const;
  // The row's id and document only.
  std::optional<StoredInvoiceRow> get_invoice_by_hash(const std::string& hash_value) const;
  std::optional<StoredInvoiceRow> get_invoice_by_number(const std::string& invoice_number,
                                                        const std::string& invoice_series = {}) const;
  // The issuer's records of the year (by the date part of the issue date), seed rows left
  // out, by issue date then id; none for an empty NIF.
  std::vector<InvoiceExportRow> get_invoices_for_export(int year, const std::string& issuer_nif) const;
  std::vector<int> get_years_with_invoices(const std::string& issuer_nif = {}) const;
  // The series and full number of the issuer's most recently generated invoice.
  struct LastNumber {
    std::string series;
    std::string full_number;
  };
  std::optional<LastNumber> get_last_number(const std::string& issuer_nif) const;
  std::vector<std::pair<std::string, std::string>> get_issuers_with_invoices() const;
  // Deletes the newest record of its issuer's chain (of the whole table for a record
  // without issuer) unless AEAT accepted it or may hold it; false when no row has the id.
  // Throws NotChainTailError for any other record, InvalidValueError for an accepted one,
  // AwaitingAeatAnswerError for one sent to AEAT whose answer was never read. The deleted
  // record's number stays used: it is noted as the splits note archived ones.
  bool delete_invoice_by_id(std::int64_t invoice_id) const;
  // Deletes the record with that fingerprint unless AEAT accepted it (InvalidValueError) or
  // may hold it (AwaitingAeatAnswerError), its number noted as used.
  bool delete_invoice(const std::string& hash_value) const;
  // The row id of a stored rectifying invoice (type R...) of the same issuer that names
  // this row's series and number as the invoice it rectifies; nullopt when none does.
  std::optional<std::int64_t> get_rectifying_invoice_of(std::int64_t invoice_id) const;
  // The same for an invoice named by its issuer, series and number (one kept in an archive).
  std::optional<std::int64_t> get_rectifying_invoice_of_number(const std::string& issuer_nif, const std::string& series,
                                                               const std::string& number) const;
  int purge_invoices_older_than(int years = 4) const;

  // ---- saving invoice records (storage_invoices.cpp; the append: chain_append.cpp) -----

  // Stores one record in the caller's mode (anything but the three modes is local
  // compliance), which is also set on the invoice; returns the new row id. The caller links
  // it (previous_hash) to a tail it read before; see ChainAppend for the atomic form.
  std::int64_t save_invoice(Invoice& invoice, const std::string& mode, const std::string& hash_value,
                            const std::string& previous_hash = {}, const std::string& xml_content = {},
                            const std::string& docx_path = {}, const std::string& pdf_path = {},
                            const std::string& signed_xml = {}) const;

  // The session issuing's appends are made on (ChainAppend, chain_append.h, where the
  // whole write is): refused (database_damaged) for a file known to be damaged, before a
  // connection is opened to it. A batch keeps one over its rows.
  AppendStep<std::unique_ptr<ChainAppend::Session>> open_append_session() const;

  // Sets the document paths of a stored record (its HTML copy and PDF) once they are
  // written; the chain columns are never touched. False when no row has that id.
  bool update_invoice_documents(std::int64_t invoice_id, const std::string& docx_path,
                                const std::string& pdf_path) const;

  // ---- chain tail and chain check (storage_chain.cpp) --------------------------------

  // The tail of an issuer's chain (of the whole table for an empty NIF): its fingerprint
  // and its decoded invoice data; ("", nullopt) when there is no record.
  ChainTail get_last_invoice_hash(const std::string& issuer_nif = {}) const;
  bool is_top_of_chain(std::int64_t invoice_id, const std::string& issuer_nif) const;
  bool verify_hash_chain(const std::string& issuer_nif = {}) const;

 private:
  Database db_;
};

}  // namespace nubelia
