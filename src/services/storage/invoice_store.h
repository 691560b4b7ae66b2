#pragma once
// The issued invoice records: look-ups and lists, saving and the atomic chain append, the
// chain tail and its check, and the guarded removal of records.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "services/storage/database.h"
#include "services/storage/invoice_rows.h"
#include "services/storage/issuer_store.h"
#include "services/storage/record_transaction.h"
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

  // ---- saving invoice records (storage_invoices.cpp) ---------------------------------

  // Stores one record in the caller's mode (anything but the three modes is local
  // compliance), which is also set on the invoice; returns the new row id. The caller links
  // it (previous_hash) to a tail it read before; see append_invoice for the atomic form.
  std::int64_t save_invoice(Invoice& invoice, const std::string& mode, const std::string& hash_value,
                            const std::string& previous_hash = {}, const std::string& xml_content = {},
                            const std::string& docx_path = {}, const std::string& pdf_path = {},
                            const std::string& signed_xml = {}) const;

  // Why a step of an append refused; nothing of the append is stored.
  enum class AppendRefusal {
    duplicate_number,      // the issuer already holds the invoice's number in its series
    date_before_previous,  // dated before the invoice the series' numbering follows
    database_damaged,      // the file is damaged; a restore is the way back
  };
  template <class T>
  using AppendStep = Outcome<T, AppendRefusal>;

  // Appends a record to its issuer's chain as one write transaction: (optionally) draws
  // the invoice's number, reads the chain tail, lets `build` compute the fingerprint and
  // the record's texts for that tail, and inserts the row. Concurrent appends (threads or
  // processes) therefore never link to the same tail or share a number. `build` runs while
  // the database's write lock is held: keep it to the fingerprint and the record's XML.
  // Numbers are the issuer's own, its test (preproduction) records apart from its real
  // ones. Throws DuplicateNumberError, storing nothing, when the issuer already holds the
  // invoice's number in its series (a deleted record's number included), and
  // DateBeforePreviousError when the invoice is dated before the invoice the series'
  // numbering follows. The steps of Append, driven in one go; a caller that checks and
  // builds the record itself drives an Append instead.
  using ChainRecordBuilder = std::function<ChainedRecordTexts(Invoice& invoice, const ChainTail& tail)>;
  std::int64_t append_invoice(Invoice& invoice, const ChainRecordBuilder& build,
                              const AppendOptions& options = {}) const;
  // An append whose connection opens before its caller waits for its turn, and closes
  // after the caller has let the next one go (make it before the caller's lock). While
  // one append commits, the next thus already holds the file open: the committing
  // connection is not the last to close, so it does not empty the log inside the turn,
  // and issues side by side do not wait for that one after another. The tail is read when
  // the append reads it, under the write lock, as append_invoice does.
  class Appender {
   public:
    // append_invoice on this appender's connection.
    std::int64_t append(Invoice& invoice, const ChainRecordBuilder& build, const AppendOptions& options = {});

   private:
    friend class InvoiceStore;
    explicit Appender(const InvoiceStore& store);
    const InvoiceStore& store_;
    Connection db_;
  };
  Appender appender() const { return Appender(*this); }
  // The same, for a holder that keeps it over many appends (a batch's rows), or that drives
  // its appends itself: refused (database_damaged) for a file known to be damaged, before a
  // connection is opened to it.
  AppendStep<std::unique_ptr<Appender>> open_appender() const;

  // One append on an appender, driven by its caller step by step, each step answered with
  // a value: begin, read_tail, check_date, insert, then the caller's own writes on
  // transaction(), and commit. The caller checks the record and builds its texts between
  // read_tail and insert, under the write lock. A refusal is an answer, not a throw: the
  // caller returns, and the append, dropped before its commit, is rolled back (a drawn
  // number with it) and gives its turn to the next. Failures of the file itself (a full
  // disk, an I/O error) still throw StoreError. One Append at a time on an appender.
  class Append {
   public:
    explicit Append(Appender& appender);
    Append(const Append&) = delete;
    Append& operator=(const Append&) = delete;
    ~Append();

    // Waits for the file's turn and opens the write transaction. The mode the record is
    // stored in (anything but the three modes is local compliance) is set on the invoice.
    AppendStep<void> begin(Invoice& invoice, const std::string& environment);
    // (With `draw_number`) gives the invoice the next number of its series (the default
    // series of its type and issue year when it has none); refuses a number the issuer
    // already holds in its series (a deleted record's number included); answers the tail
    // of the record's own chain (a preproduction record never links into the real one).
    AppendStep<ChainTail> read_tail(Invoice& invoice, bool draw_number);
    // Refuses an invoice dated before the invoice its series' numbering follows; under the
    // same write lock as the insert, so two racing issues cannot both pass it.
    AppendStep<void> check_date(const Invoice& invoice);
    // Inserts the row, linked to the tail read; answers its id.
    AppendStep<std::int64_t> insert(const Invoice& invoice, const ChainedRecordTexts& texts);
    // The open transaction, for writes that belong with the record (after insert).
    const RecordTransaction& transaction() const;
    // Stores the record and what was written with it; answers the row id.
    AppendStep<std::int64_t> commit();

   private:
    template <class T, class Step>
    AppendStep<T> guarded(Step&& step);

    Appender& appender_;
    std::unique_lock<std::mutex> turn_;
    std::optional<SQLite::Transaction> tx_;
    std::string mode_;
    storage_detail::NumberingScope scope_;
    date::year_month_day issue_day_;
    ChainTail tail_;
    std::optional<RecordTransaction> written_;
  };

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
