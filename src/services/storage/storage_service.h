#pragma once
// The invoice record store: the one object that reads and writes the database file
// invoices.db. It keeps nothing but the file's path; every operation opens its own
// connection (waiting up to 5 s for another writer's lock) and closes it on return.
//
// The class grows by area; each area lives in its own storage_<area>.cpp file.
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include <SQLiteCpp/Database.h>

#include "utils/errors.h"

namespace SQLite {
class Statement;
}

namespace nubelia {

class Invoice;
class RegistroEvento;
class RegistroResumenEventos;

// A record handed out by the store: the stored JSON object, decoded in its stored key
// order, with further entries set from the row's columns.
using StoredRecord = nlohmann::ordered_json;

// One summary per invoice series (get_existing_series).
struct SeriesSummary {
  std::string series;
  std::string last_number;
  std::string last_hash;
  std::string last_invoice;
  std::string last_date;
  std::int64_t invoice_count = 0;
  StoredRecord to_dict() const;
};

// The tail an append links to: the fingerprint of the issuer's last record (empty for the
// first) and that record's decoded data.
struct ChainTail {
  std::string previous_hash;
  std::optional<StoredRecord> record;
};

// What the issuing side makes of an invoice once its place in the chain is known.
struct ChainedRecordTexts {
  std::string hash_value;
  std::string xml_content;
  std::string docx_path;
  std::string pdf_path;
  std::string signed_xml;
};

struct AppendOptions {
  // Give the invoice the next number of its series (the default series of its type and
  // issue year when it has none) inside the append.
  bool draw_number = false;
  // The mode the caller issues in; the setting verifactu_mode when absent.
  std::optional<std::string> environment;
};

// Figures of one period (get_statistics, get_quarterly_statistics); sums not rounded.
struct PeriodTotals {
  std::int64_t count = 0;
  double subtotal = 0.0;
  double vat = 0.0;
  double total = 0.0;
  StoredRecord to_dict() const;  // count, subtotal, vat, total
};

// IRPF withheld in a period and the number of invoices that withhold.
struct IrpfStatistics {
  double irpf_total = 0.0;  // rounded to two decimals
  std::int64_t irpf_invoice_count = 0;
  StoredRecord to_dict() const;
};

// The columns of one issuer row that save_issuer writes (commitment columns excluded).
struct IssuerData {
  std::string nif;
  std::string name;
  std::string address, email, phone, postal_code, town, province, notes;
  std::string activity_type = "business";
  double irpf_rate = 15.0;
  std::string default_clave_regimen = "01";
  bool is_manager = false;
};

// One product row as save_product writes it.
struct ProductData {
  std::string code;
  std::string name;
  std::optional<double> price;  // required: a missing price is refused by the table
  std::optional<double> vat_rate = 21.0;
  std::string notes;
  std::int64_t stock_enabled = 0;
  std::int64_t stock_quantity = 0;
  std::int64_t low_stock_threshold = 0;
};

// A deletion refused because a later record of the chain links to the record: only the
// newest record of an issuer's chain can go without breaking the chain.
class NotChainTailError : public InvalidValueError {
 public:
  using InvalidValueError::InvalidValueError;
};

class StorageService {
 public:
  // How long a statement waits for another connection's lock before failing busy.
  static constexpr int kBusyTimeoutMs = 5000;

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

  // An empty path means "invoices.db" in the application's data folder. The file's
  // folder is created, and the start-up sequence (missing tables, indexes and columns,
  // local records marked "Local") runs once per process and file: a later construction
  // skips it while the file at the path is the same one with the same schema. The
  // sequence writes, and so takes the write lock, only when something is missing.
  explicit StorageService(const std::string& db_path = {});

  const std::string& db_path() const { return db_path_; }

  // ---- connections and schema (storage_service.cpp, storage_schema.cpp) -------------

  // The default file: the data folder joined with "invoices.db".
  static std::string resolve_db_path();
  // A new connection on db_path with the busy wait; the caller owns and closes it.
  SQLite::Database get_connection() const;
  // Runs the start-up sequence on the file now, whether or not it ran before.
  void init_database() const;
  // Makes the next construction on that path run the start-up sequence again. A file put
  // in place at the path is normally noticed on its own (other file, other schema); code
  // that replaces the file (restore, import) may call this to be sure.
  static void forget_schema_state(const std::string& db_path);

  // ---- invoice views with status (storage_lookups.cpp) -------------------------------

  std::optional<StoredRecord> get_invoice_with_status(std::int64_t invoice_id) const;
  std::vector<StoredRecord> get_invoices_by_status(const std::string& status) const;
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

  // ---- issuer binding to production (storage_commitment.cpp) -------------------------

  // {commitment, commitment_until, ended_at}; all null for an empty or unknown NIF.
  StoredRecord get_issuer_commitment(const std::string& nif) const;
  // A row that has to be created takes `issuer_name` (the issuer of the invoice that binds
  // it), so the roster never gains a nameless issuer.
  void set_issuer_commitment(const std::string& nif, const std::optional<std::string>& commitment,
                             const std::optional<std::string>& commitment_until = std::nullopt,
                             const std::string& issuer_name = {}) const;
  // Ends the binding: commitment emptied, `ended_at` (UTC now when empty) stamped, the end
  // date kept. Creates no row.
  void clear_issuer_commitment(const std::string& nif, const std::optional<std::string>& ended_at = std::nullopt) const;
  // Returns the new row id; 0 (nothing written) for an empty NIF or action.
  std::int64_t log_verifactu_lifecycle(const std::string& issuer_nif, const std::string& action,
                                       const std::string& reason = {}) const;
  // {id, issuer_nif, action, timestamp, reason}, newest first; every issuer's for "".
  std::vector<StoredRecord> list_verifactu_lifecycle(const std::string& issuer_nif = {}) const;

  // ---- issuers (storage_issuers.cpp) -------------------------------------------------
  //
  // NIFs are matched exactly as passed; callers store them in normalize_nif form.
  // An issuer record has the keys id, nif, name, address, email, phone, postal_code, town,
  // province, notes, activity_type, irpf_rate, default_clave_regimen, is_manager, created_at.

  // Upsert by NIF; the row id after the call. Keeps id, created_at and the commitment.
  std::int64_t save_issuer(const IssuerData& issuer) const;
  std::vector<StoredRecord> get_all_issuers() const;  // oldest first
  std::optional<StoredRecord> get_issuer(const std::string& nif) const;
  // Makes this issuer the only Manager, in one transaction; false for an unknown NIF.
  bool set_issuer_manager(const std::string& nif) const;
  std::optional<StoredRecord> get_manager_issuer() const;  // the lowest id carrying the flag
  std::int64_t get_issuer_count() const;
  std::int64_t count_invoices_by_issuer(const std::string& nif) const;
  bool delete_issuer(const std::string& nif) const;

  // ---- customers (storage_customers.cpp) ---------------------------------------------
  //
  // A customer record has the keys id, nif, name, address, email, phone, notes.

  // Upsert by NIF; the row id after the call. A customer without a NIF can only be saved
  // while no other NIF-less customer (by name) is stored: InvalidValueError otherwise.
  std::int64_t save_customer(const std::string& nif, const std::string& name, const std::string& address = {},
                             const std::string& email = {}, const std::string& phone = {},
                             const std::string& notes = {}) const;
  std::optional<StoredRecord> get_customer(const std::string& nif) const;
  std::optional<StoredRecord> get_customer_by_name(const std::string& name) const;
  std::vector<StoredRecord> get_all_customers() const;  // by name
  bool delete_customer(const std::string& nif) const;
  // {invoice_count, total_amount} over the invoices naming the NIF as recipient.
  StoredRecord get_customer_invoice_stats(const std::string& nif) const;

  // ---- saved bank accounts (storage_bank_accounts.cpp) --------------------------------
  //
  // One account per (iban, issuer_nif), texts exactly as given. An account record has the
  // keys id, label, bank_name, iban, swift, issuer_nif, issuer_name.

  // Updates the account of the pair or inserts one; its row id.
  std::int64_t save_bank_account(const std::string& label, const std::string& bank_name, const std::string& iban,
                                 const std::string& swift = {}, const std::string& issuer_nif = {},
                                 const std::string& issuer_name = {}) const;
  std::vector<StoredRecord> get_all_bank_accounts() const;  // by issuer_nif, then label
  bool delete_bank_account(std::int64_t account_id) const;

  // ---- products (storage_products.cpp) -----------------------------------------------
  //
  // A product record has the keys id, code, name, price, vat_rate, notes, stock_enabled,
  // stock_quantity, low_stock_threshold (get_product_by_name adds description = name).

  // Upsert by code; the row id after the call.
  std::int64_t save_product(const ProductData& product) const;
  std::optional<StoredRecord> get_product(const std::string& code) const;
  std::optional<StoredRecord> get_product_by_name(const std::string& name) const;
  std::vector<StoredRecord> get_all_products() const;  // by name
  // Code or name containing the query (LIKE, unescaped), by name.
  std::vector<StoredRecord> search_products(const std::string& query) const;
  bool delete_product(const std::string& code) const;

  // ---- chain tail and chain check (storage_chain.cpp) --------------------------------

  // The tail of an issuer's chain (of the whole table for an empty NIF): its fingerprint
  // and its decoded invoice data; ("", nullopt) when there is no record.
  std::pair<std::string, std::optional<StoredRecord>> get_last_invoice_hash(
      const std::string& issuer_nif = {}) const;
  bool is_top_of_chain(std::int64_t invoice_id, const std::string& issuer_nif) const;
  bool verify_hash_chain(const std::string& issuer_nif = {}) const;

  // ---- series numbering and catalogue (storage_numbering.cpp) ------------------------

  std::pair<std::string, std::string> get_next_invoice_number(std::optional<int> year = std::nullopt,
                                                              const std::string& invoice_type = "F1",
                                                              const std::string& series = {}) const;
  std::string get_next_number_for_series(const std::string& series) const;
  std::pair<std::string, std::optional<StoredRecord>> get_last_hash_for_series(
      const std::string& series) const;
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

  // ---- AEAT submission state (storage_submission.cpp) --------------------------------

  // Stores AEAT's answer; the submission time is the local clock's, cleared for "pending".
  bool update_aeat_status(std::int64_t invoice_id, const std::string& status,
                          const std::optional<std::string>& csv = std::nullopt,
                          const std::optional<std::string>& response = std::nullopt) const;
  // Shallow merge of `updates` into the stored data (null entries ignored); the
  // fingerprint columns are never touched.
  bool update_invoice_data(std::int64_t invoice_id, const StoredRecord& updates) const;
  // Pending records of one mode (of all modes without one), newest first.
  std::vector<StoredRecord> get_pending_invoices(
      const std::optional<std::string>& environment = std::nullopt) const;
  // The issuer's newest record AEAT accepted ("Correcto"), the anchor of a re-chaining.
  std::optional<StoredRecord> get_last_accepted_invoice(const std::string& issuer_nif = {}) const;
  std::int64_t get_pending_count() const;
  // Catch database failures: one line on standard output, then false.
  bool update_invoice_xml(std::int64_t invoice_id, const std::string& xml_content) const;
  // The row's stored submission XML (empty when it has none); nullopt when there is no row.
  std::optional<std::string> get_invoice_xml(std::int64_t invoice_id) const;
  std::vector<StoredRecord> get_pending_invoices_with_xml() const;
  bool update_invoice_status(std::int64_t invoice_id, const std::string& status,
                             const std::string& csv = {}, const std::string& response = {}) const;

  // ---- pending chain and hash rewrite (storage_rewrite.cpp) --------------------------

  // The issuer's pending records (all issuers' for an empty NIF), oldest first, with
  // their chain columns and stored XML.
  std::vector<StoredRecord> get_pending_invoice_chain(const std::string& issuer_nif = {}) const;
  // Entries {id, generation_timestamp, hash_value, previous_hash}, all stored in one
  // transaction, pending records only. False (and nothing stored) on a database failure;
  // InvalidValueError (nothing stored) for an entry without a time stamp or fingerprint.
  bool bulk_update_invoice_hashes(const std::vector<StoredRecord>& updates) const;

  // ---- event chain rows (storage_events.cpp) -----------------------------------------
  //
  // The event log's chain per issuer in the table eventos. The store computes no
  // fingerprint and takes no lock: the event log serialises tail read and append.
  // Event rows have the thirteen columns as keys, event_detail and system_info decoded
  // (an empty map when the column does not decode).

  // The tail's fingerprint and row id (of all issuers for an empty NIF); ("", nullopt)
  // when there is none. The tail is the row appended last.
  std::pair<std::string, std::optional<std::int64_t>> get_last_event_hash(const std::string& issuer_nif = {}) const;
  // Stores one row as the record holds it; returns its id. Fails (nothing stored) for a
  // fingerprint already in the table or a detail JSON cannot hold.
  std::int64_t save_event(const RegistroEvento& record, const std::string& signed_xml = {}) const;
  // Newest first by time stamp text; empty filters are left out, the dates compare as text
  // and include both bounds. A limit that is not positive means 500.
  std::vector<StoredRecord> get_events(const std::string& issuer_nif = {}, const std::string& event_type = {},
                                       const std::string& date_from = {}, const std::string& date_to = {},
                                       std::int64_t limit = 500) const;
  std::int64_t count_events(const std::string& issuer_nif = {}, const std::string& event_type = {},
                            const std::string& date_from = {}, const std::string& date_to = {}) const;
  // The row appended last (of all issuers for an empty NIF).
  std::optional<StoredRecord> get_last_event_row(const std::string& issuer_nif = {}) const;
  // Whether every link holds; with an empty NIF each issuer's chain is checked on its own.
  bool verify_event_chain(const std::string& issuer_nif = {}) const;

  // ---- uptime bookkeeping and summary snapshots (storage_uptime.cpp) -----------------

  // The issuer's uptime row {id, issuer_nif, kind, accumulated_seconds, last_tick_iso,
  // created_at} (the newest one when there are more), or nullopt before the first tick.
  std::optional<StoredRecord> get_uptime_bookkeeping(const std::string& issuer_nif) const;
  // Updates the issuer's uptime row or creates it; fractions of a second are cut off.
  void upsert_uptime_bookkeeping(const std::string& issuer_nif, double accumulated_seconds,
                                 const std::string& last_tick_iso) const;
  // One snapshot row of kind "summary_<reason>"; returns its id.
  std::int64_t save_summary_snapshot(const RegistroResumenEventos& record) const;

  // ---- invoice statistics and period queries (storage_statistics.cpp) ----------------
  //
  // Every issuer, environment and status; hash seeds never count. A period is matched on
  // the date part of issue_date, whatever time follows it. Database failures are logged
  // and reach the caller. Without a year (a month), the local clock's is taken.

  PeriodTotals get_statistics(std::optional<int> year = std::nullopt,
                              std::optional<int> month = std::nullopt) const;
  PeriodTotals get_quarterly_statistics(std::optional<int> year = std::nullopt, int quarter = 1) const;
  IrpfStatistics get_irpf_statistics(std::optional<int> year = std::nullopt,
                                     std::optional<int> month = std::nullopt) const;
  // Period records: the stored invoice with db_id, hash_value and aeat_status; ordered by
  // issue date, then id.
  std::vector<StoredRecord> get_invoices_for_quarter(int year, int quarter,
                                                     const std::string& issuer_nif = {}) const;
  // Both days included; the bounds are taken by their date part.
  std::vector<StoredRecord> get_invoices_for_date_range(const std::string& start_date,
                                                        const std::string& end_date,
                                                        const std::string& issuer_nif = {}) const;
  // Keys month, year, quarter, pending_aeat, period (amounts as the database sums them).
  StoredRecord get_billing_stats(std::optional<int> year = std::nullopt,
                                 std::optional<int> month = std::nullopt) const;

 private:
  std::string db_path_;
};

// The AEAT status is one of `states`, alone or followed by ":" and a code.
bool status_is_one_of(const std::string& status, std::initializer_list<std::string_view> states);
// Accepted by AEAT: "Correcto" or "AceptadoConErrores", alone or followed by ":" and a code.
bool is_accepted_status(const std::string& status);

namespace storage_detail {
// Row values as stored: integer, real, text (blobs as text) or null.
nlohmann::ordered_json column_value(const SQLite::Column& column);
// Text of a column; empty for NULL.
std::string column_text(const SQLite::Column& column);
// Decodes invoice_data; throws nlohmann's parse error on text that is not JSON.
StoredRecord decode_record(const std::string& text);
// The chain tail on an open connection (see get_last_invoice_hash).
// Row id of the newest record of an issuer's chain (of the whole table for an empty NIF);
// nullopt when the chain is empty.
std::optional<std::int64_t> chain_tail_id(SQLite::Database& db, const std::string& issuer_nif);
std::pair<std::string, std::optional<StoredRecord>> read_chain_tail(SQLite::Database& db,
                                                                    const std::string& issuer_nif);
// The guarded delete on a connection that holds the write lock: false when no record has
// the fingerprint, InvalidValueError for a record AEAT accepted.
bool delete_unless_accepted(SQLite::Database& db, const std::string& hash_value);
// The next number of a series on an open connection (see get_next_invoice_number).
std::pair<std::string, std::string> next_invoice_number(SQLite::Database& db, int year,
                                                        const std::string& invoice_type,
                                                        const std::string& series);
// Zero-padded to six digits, keeping a sign and every further digit.
std::string pad_number(long long value);
// Binds a JSON value as SQLite holds it: null, integer, real, text; true/false as 1/0;
// containers as their JSON text.
void bind_value(SQLite::Statement& q, int index, const nlohmann::ordered_json& value);
// The stored invoice of a row selected as (id, invoice_data, hash_value, previous_hash,
// generation_timestamp, timezone_offset, full_invoice_number, issue_date) with those
// columns set on it; nullopt when the row holds no data.
std::optional<StoredRecord> chain_record(SQLite::Statement& q);
// Rows selected as (id, invoice_data, hash_value, aeat_status, aeat_csv) as stored
// records with those columns set; rows without data are left out.
std::vector<StoredRecord> read_status_records(SQLite::Statement& q);
// A stock figure as the product table keeps it: null, false and 0 give 0, true 1, a
// fraction is cut toward zero; InvalidValueError for anything that is not a number.
std::int64_t stock_value(const nlohmann::ordered_json& value);
// The id of the one row that `select_id` ("SELECT id FROM t WHERE key = ?") finds for
// `key`: the row an upsert just wrote, whether it inserted or updated.
std::int64_t upserted_row_id(SQLite::Database& db, const char* select_id, const std::string& key);
// A map as the event tables keep it: JSON on one line, ", " and ": " between items,
// characters outside ASCII as themselves; null as "{}". Throws std::invalid_argument for
// a value JSON cannot hold.
std::string event_json_text(const nlohmann::ordered_json& map);
// The database failure line of the operations that answer a neutral result.
void print_failure(const char* prefix, const std::exception& e);
}  // namespace storage_detail

}  // namespace nubelia
