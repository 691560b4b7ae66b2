#pragma once
// The payments ledger: cash received against issued invoices ("in") and paid against
// expenses ("out"), and the settlement status of each document, derived on every read
// from its payment rows, total and due date. The only stored copy of a status is the
// expense's own column, refreshed whenever its payments change; "overdue" is never stored.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "services/storage/invoice_store.h"
#include "services/storage/payment_store.h"
#include "services/storage/spending_store.h"
#include "utils/json.h"
#include "utils/outcome.h"

namespace nubelia {

class StorageService;

// The stores the ledger reads and writes.
struct PaymentStores {
  std::shared_ptr<const PaymentStore> payments;
  std::shared_ptr<const SpendingStore> spendings;
  std::shared_ptr<const InvoiceStore> invoices;

  static PaymentStores of(const std::shared_ptr<const StorageService>& storage);
};

// Why a payment was not booked.
enum class PaymentRefusal {
  invalid_amount,       // not a number, or not above zero once rounded
  amount_out_of_range,  // over the 12 whole digits an invoice's amounts have
  invalid_source_type,  // neither "invoice" nor "spending"
  source_not_found,     // no such document
};
// The stored payment's id.
using PaymentBooked = Outcome<std::int64_t, PaymentRefusal>;

class PaymentService {
 public:
  // std::invalid_argument when a store is missing.
  explicit PaymentService(PaymentStores stores);

  // Books one payment against an invoice ("invoice", its row id) or an expense
  // ("spending", its id). The amount is read as every road reads one
  // (form_values::decimal): a number, or text with a decimal point or comma; the id a
  // whole number or its text; an empty date is today's. The refusals are tested in the
  // order of PaymentRefusal; nothing is stored then.
  PaymentBooked record_payment(const std::string& source_type, const Json& source_id, const Json& amount,
                               const std::string& payment_date = {}, const std::string& method = {},
                               const std::string& reference = {}, const std::string& notes = {}) const;
  // Oldest payment date first.
  std::vector<Payment> get_payments_for(const std::string& source_type, std::int64_t source_id) const;
  // Whether a row went. An expense's stored status follows at once.
  bool delete_payment(std::int64_t payment_id) const;

  // The settlement rule (settlement_status, models/payment.h).
  static std::string derive_status(double total, double paid, const std::string& due_date = {},
                                   const std::string& today = {});

  // Issued invoices and expenses as twelve-key entries, newest issue date first
  // (spendings before invoices of the same text). Filter keys: status ("all" or empty:
  // any), direction ("in", "out" or empty), date_from and date_to (inclusive, by the
  // date part of the entry's issue date), nif (a substring of the counterparty's) and
  // today (the reference date for "overdue").
  // Every entry, read in this order from the stores' indexes (nothing is capped).
  std::vector<Json> get_ledger(const Json& filters = nullptr) const;
  // One page of the same list (page 1 first; the caller checks page >= 1 and a positive
  // size): {rows, page, page_size, total_count, has_more, sums}, has_more telling whether
  // kept entries follow the page, sums holding "in" and "out", each {count, total, paid,
  // outstanding} over every kept entry of that side (the entries' cent-rounded totals and
  // paid sums added up; outstanding their difference). A page past the end has no rows.
  static constexpr std::int64_t kLedgerPageRows = 100;
  // The page a ledger asked for without a page number holds: the whole ledger of a small
  // store, and on a large one an answer of a few megabytes (an entry is about 270 bytes).
  static constexpr std::int64_t kLedgerFirstPageRows = 10'000;
  Json get_ledger_page(const Json& filters, std::int64_t page, std::int64_t page_size = kLedgerPageRows) const;

  // Writes the expense's status from its payments ("paid", "partial" or "pending");
  // nothing when the expense is gone.
  void sync_spending_status(std::int64_t spending_id) const;

 private:
  static Json spending_entry(std::int64_t id, const Json& spending, double paid, const std::string& today);
  static Json ledger_entry(const LedgerRow& row, const std::string& today);

  PaymentStores stores_;
};

}  // namespace nubelia
