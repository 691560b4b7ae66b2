#pragma once
// The record store of invoices.db: one Database (path, connections, schema) and one store
// per table family over it. Callers that use one family take that store; the aggregate
// serves the callers that use many.
//
// The invoice tables (views, saving, chain, numbering, seeds) are still served here, each
// area in its own storage_<area>.cpp file.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "services/storage/database.h"
#include "services/storage/customer_store.h"
#include "services/storage/product_store.h"
#include "services/storage/bank_account_store.h"
#include "services/storage/event_row_store.h"
#include "services/storage/uptime_snapshot_store.h"
#include "services/storage/statistics_store.h"
#include "services/storage/issuer_store.h"
#include "services/storage/submission_store.h"
#include "services/storage/storage_records.h"

namespace nubelia {

class Invoice;

class StorageService {
 public:
  // Select lists of the business-document tables, in the order their row readers expect.
  static constexpr const char* SPENDING_COLS =
      "id, supplier_nif, supplier_name, invoice_number, issue_date, due_date, concept, category, base, "
      "vat_rate, vat_amount, irpf_rate, irpf_amount, total, vat_deductible_pct, currency, status, source, "
      "source_format, source_path, raw_xml, notes, created_at, updated_at";
  static constexpr const char* RECURRING_SPENDING_COLS =
      "id, name, supplier_nif, schedule_type, custom_days, day_of_month, next_generation_date, "
      "last_generated_date, is_active, template_data, created_at, updated_at";
  static constexpr const char* PAYMENT_COLS =
      "id, source_type, source_id, direction, amount, payment_date, method, reference, notes, created_at";

  // An empty path means "invoices.db" in the application's data folder (see Database).
  explicit StorageService(const std::string& db_path = {});

  const Database& database() const { return db_; }
  const std::string& db_path() const { return db_.path(); }
  // A new connection on db_path with the busy wait; the caller owns and closes it.
  SQLite::Database get_connection() const { return db_.connect(); }

  const CustomerStore& customers() const { return customers_; }
  const ProductStore& products() const { return products_; }
  const BankAccountStore& bank_accounts() const { return bank_accounts_; }
  const EventRowStore& events() const { return events_; }
  const UptimeSnapshotStore& uptime() const { return uptime_; }
  const StatisticsStore& statistics() const { return statistics_; }
  const SubmissionStore& submissions() const { return submissions_; }
  const IssuerStore& issuers() const { return issuers_; }

  // ---- invoice views with status (storage_lookups.cpp) -------------------------------

  std::optional<StoredRecord> get_invoice_with_status(std::int64_t invoice_id) const;
  std::vector<StoredRecord> get_all_invoices(int limit = 100, int offset = 0,
                                             const std::optional<std::string>& environment = std::nullopt) const;
  std::optional<StoredRecord> get_invoice_by_id(std::int64_t invoice_id) const;
  std::optional<StoredRecord> get_invoice_by_hash(const std::string& hash_value) const;
  std::optional<StoredRecord> get_invoice_by_number(const std::string& invoice_number,
                                                    const std::string& invoice_series = {}) const;
  std::vector<StoredRecord> get_invoices_for_export(int year, const std::string& issuer_nif) const;
  std::vector<int> get_years_with_invoices(const std::string& issuer_nif = {}) const;
  std::vector<std::pair<std::string, std::string>> get_issuers_with_invoices() const;
  // Deletes the newest record of its issuer's chain (of the whole table for a record
  // without issuer) unless AEAT accepted it; false when no row has the id. Throws
  // NotChainTailError for any other record, InvalidValueError for an accepted one.
  bool delete_invoice_by_id(std::int64_t invoice_id) const;
  // The row id of a stored rectifying invoice (type R...) of the same issuer that names
  // this row's series and number as the invoice it rectifies; nullopt when none does.
  std::optional<std::int64_t> get_rectifying_invoice_of(std::int64_t invoice_id) const;
  int purge_invoices_older_than(int years = 4) const;
  // ---- saving invoice records (storage_invoices.cpp) ---------------------------------

  // Stores one record in the mode in force (the setting verifactu_mode), which is also set
  // on the invoice; returns the new row id. The caller links it (previous_hash) to a tail
  // it read before; see append_invoice for the atomic form.
  std::int64_t save_invoice(Invoice& invoice, const std::string& hash_value, const std::string& previous_hash = {},
                            const std::string& xml_content = {}, const std::string& docx_path = {},
                            const std::string& pdf_path = {}, const std::string& signed_xml = {}) const;

  // Appends a record to its issuer's chain as one write transaction: (optionally) draws
  // the invoice's number, reads the chain tail, lets `build` compute the fingerprint and
  // the record's texts for that tail, and inserts the row. Concurrent appends (threads or
  // processes) therefore never link to the same tail or share a number. `build` runs while
  // the database's write lock is held: keep it to the fingerprint and the record's XML.
  using ChainRecordBuilder = std::function<ChainedRecordTexts(Invoice& invoice, const ChainTail& tail)>;
  std::int64_t append_invoice(Invoice& invoice, const ChainRecordBuilder& build,
                              const AppendOptions& options = {}) const;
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
  // ---- series numbering and catalogue (storage_numbering.cpp) ------------------------

  std::pair<std::string, std::string> get_next_invoice_number(std::optional<int> year = std::nullopt,
                                                              const std::string& invoice_type = "F1",
                                                              const std::string& series = {}) const;
  std::string get_next_number_for_series(const std::string& series) const;
  ChainTail get_last_hash_for_series(const std::string& series) const;
  std::vector<std::string> get_invoice_series(const std::string& issuer_nif = {}) const;
  bool register_invoice_series(const std::string& series, const std::string& issuer_nif = {}) const;
  std::vector<SeriesSummary> get_existing_series() const;
  // ---- hash seeds and guarded deletion (storage_seeds.cpp) ---------------------------

  std::int64_t import_hash_seed(const std::string& series, const std::string& previous_hash,
                                const std::string& previous_invoice_number,
                                const std::string& previous_invoice_date,
                                const std::string& issuer_nif = {},
                                const std::string& issuer_name = {}) const;
  // Newest first; keys id, series, full_number, issuer_nif, hash, date (values as stored).
  std::vector<StoredRecord> get_seed_records() const;
  int repair_seed_nif(const std::string& target_nif) const;
  // Deletes the record with that fingerprint unless AEAT accepted it (InvalidValueError).
  bool delete_invoice(const std::string& hash_value) const;
 private:
  Database db_;
  CustomerStore customers_;
  ProductStore products_;
  BankAccountStore bank_accounts_;
  EventRowStore events_;
  UptimeSnapshotStore uptime_;
  StatisticsStore statistics_;
  SubmissionStore submissions_;
  IssuerStore issuers_;
};

}  // namespace nubelia
