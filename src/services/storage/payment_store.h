#pragma once
// Payments received for invoices and made for spendings; a document's settlement is
// derived from these rows by the payment service, never stored here.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "models/payment.h"
#include "services/storage/database.h"
#include "services/storage/storage_records.h"

namespace SQLite {
class Database;
class Statement;
}  // namespace SQLite

namespace nubelia {

// What the ledger keeps, decided while the store reads. Empty values filter nothing.
struct LedgerQuery {
  bool invoices = true;
  bool spendings = true;
  std::string date_from;  // the entry's issue date text must not sort before it
  std::string date_to;    // its first characters, as many as the bound has, must not sort after it
  std::string nif;        // a substring of the counterparty's tax id, case kept
  std::string status;     // one derived status (settlement_status, the entries' own rule)
  std::string today;      // the reference date of "overdue"
};

// One document of the ledger as the store reads it: an invoice's columns the ledger shows
// (a hash seed's columns name the record it continues, so its stored document's members
// instead), or the expense's columns; `paid` is the sum of its payments, unrounded.
struct LedgerRow {
  bool is_invoice = true;
  std::int64_t id = 0;
  std::string issue_date;  // the entry's issue date text ("" when missing)
  double paid = 0.0;
  // is_invoice: the values as texts (NULL or a missing member as "", a number in its
  // printed form) and the total as stored (null when missing).
  std::string number, recipient_name, recipient_nif, due_date;
  Json total;
  Json spending;  // otherwise: invoice_number, supplier_name, supplier_nif, issue_date, due_date, total
};

// The kept documents of one side: how many, and the sums of their totals and payments,
// each rounded to cents as its entry shows it.
struct LedgerSums {
  std::int64_t count = 0;
  double total = 0.0;
  double paid = 0.0;
};

class PaymentStore {
 public:
  // The select list of both listings, in the order row_to_payment reads.
  static constexpr const char* kPaymentCols =
      "id, source_type, source_id, direction, amount, payment_date, method, reference, notes, created_at";

  explicit PaymentStore(Database db) : db_(std::move(db)) {}

  // Appends one payment, its amount rounded to cents; its id and time stamp are not taken
  // from it. The new row id.
  std::int64_t save_payment(const Payment& payment) const;
  // Oldest payment date first, then in saving order.
  std::vector<Payment> get_payments_for(const std::string& source_type, std::int64_t source_id) const;
  // Unrounded sum of the document's payments; 0.0 when there are none.
  double get_paid_total(const std::string& source_type, std::int64_t source_id) const;
  // Newest payment date first; empty filters select everything, a limit of 0 means 1000.
  std::vector<Payment> get_all_payments(const std::string& source_type = {}, const std::string& direction = {},
                                        std::int64_t limit = 1000) const;
  std::optional<Payment> get_payment(std::int64_t payment_id) const;
  bool delete_payment(std::int64_t payment_id) const;
  // A row selected as kPaymentCols, completed as the model completes a payment: amount 0.0
  // and the four texts empty for null.
  static Payment row_to_payment(SQLite::Statement& row);

  // The ledger's documents one by one, newest issue date text first (an expense before an
  // invoice of the same text; invoices then by generation time and id, expenses by id, both
  // newest first), read on one connection: each side walks its index in this order, so a
  // page costs the rows up to it, never a sort of the store. Rows without stored data are
  // not listed. A total that is text but no number fails the read.
  class LedgerReader {
   public:
    LedgerReader(const Database& database, const LedgerQuery& query);
    ~LedgerReader();
    LedgerReader(const LedgerReader&) = delete;
    LedgerReader& operator=(const LedgerReader&) = delete;
    // Passes over the first `entries` rows, before the first next(): each side's listing
    // starts after its rows among them, which are not read.
    void pass_over(std::int64_t entries);
    // The next row in the ledger's order; false when both sides are done.
    bool next(LedgerRow& row);
    // The kept documents of each side, whatever is read.
    LedgerSums invoice_sums();
    LedgerSums spending_sums();

   private:
    struct Side;
    LedgerQuery query_;
    Connection db_;
    std::unique_ptr<Side> invoices_;
    std::unique_ptr<Side> spendings_;
  };
  LedgerReader ledger(const LedgerQuery& query) const { return LedgerReader(db_, query); }

 private:
  Database db_;
};

namespace storage_detail {

// The statements of one side of the ledger (invoices or expenses): its rows in the
// ledger's order, and its count and sums; their values bound by bind_ledger, on a
// connection that has the ledger's SQL functions.
// The listing binds :skip, the rows it passes over; the days' statement lists each row's day
// alone, in the same order.
// `ledger_rows_indexed`: the file has the index over the invoices the ledger lists
// (has_ledger_rows_index); an older store gets it from its start-up thread.
std::string ledger_listing_sql(const LedgerQuery& query, bool invoice_side, bool ledger_rows_indexed = true);
std::string ledger_days_sql(const LedgerQuery& query, bool invoice_side, bool ledger_rows_indexed = true);
std::string ledger_totals_sql(const LedgerQuery& query, bool invoice_side, bool ledger_rows_indexed = true);
bool has_ledger_rows_index(SQLite::Database& db);
void bind_ledger(SQLite::Statement& q, const LedgerQuery& query);
void add_ledger_functions(SQLite::Database& db);

}  // namespace storage_detail
}  // namespace nubelia
