#pragma once
// The record store of invoices.db: one Database (path, connections, schema) and one store
// per table family over it. Callers that use one family take that store; the aggregate
// serves the callers that use many.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "services/storage/bank_account_store.h"
#include "services/storage/budget_store.h"
#include "services/storage/contract_store.h"
#include "services/storage/customer_store.h"
#include "services/storage/database.h"
#include "services/storage/event_row_store.h"
#include "services/storage/invoice_store.h"
#include "services/storage/issuer_store.h"
#include "services/storage/numbering_store.h"
#include "services/storage/payment_store.h"
#include "services/storage/product_store.h"
#include "services/storage/recurring_invoice_store.h"
#include "services/storage/recurring_spending_store.h"
#include "services/storage/spending_store.h"
#include "services/storage/statistics_store.h"
#include "services/storage/stock_ledger_store.h"
#include "services/storage/storage_records.h"
#include "services/storage/store_error.h"
#include "services/storage/submission_store.h"
#include "services/storage/uptime_snapshot_store.h"

namespace nubelia {

class Invoice;

class StorageService {
 public:
  // Select lists of the business-document tables, in the order their row readers expect.
  static constexpr const char* kSpendingCols = SpendingStore::kSpendingCols;
  static constexpr const char* kRecurringSpendingCols = RecurringSpendingStore::kRecurringSpendingCols;
  static constexpr const char* kPaymentCols = PaymentStore::kPaymentCols;

  // The stores over the file at `db_path` (see Database).
  explicit StorageService(const std::string& db_path);

  // The file, for code that reads it directly (tests, maintenance): path() and connect().
  const Database& database() const { return db_; }

  const CustomerStore& customers() const { return customers_; }
  const ProductStore& products() const { return products_; }
  const BankAccountStore& bank_accounts() const { return bank_accounts_; }
  const EventRowStore& events() const { return events_; }
  const UptimeSnapshotStore& uptime() const { return uptime_; }
  const StatisticsStore& statistics() const { return statistics_; }
  const SubmissionStore& submissions() const { return submissions_; }
  const IssuerStore& issuers() const { return issuers_; }
  const InvoiceStore& invoices() const { return invoices_; }
  const NumberingStore& numbering() const { return numbering_; }
  const BudgetStore& budgets() const { return budgets_; }
  const ContractStore& contracts() const { return contracts_; }
  const StockLedgerStore& stock_ledger() const { return stock_ledger_; }
  const PaymentStore& payments() const { return payments_; }
  const RecurringInvoiceStore& recurring_invoices() const { return recurring_invoices_; }
  const SpendingStore& spendings() const { return spendings_; }
  const RecurringSpendingStore& recurring_spendings() const { return recurring_spendings_; }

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
  InvoiceStore invoices_;
  NumberingStore numbering_;
  BudgetStore budgets_;
  ContractStore contracts_;
  StockLedgerStore stock_ledger_;
  PaymentStore payments_;
  RecurringInvoiceStore recurring_invoices_;
  SpendingStore spendings_;
  RecurringSpendingStore recurring_spendings_;
};

// One store of a shared aggregate as a pointer of its own, e.g.
// share_store(storage, &StorageService::invoices). The aggregate owns the store; the
// pointer keeps the aggregate alive, so a service holding it cannot outlive its store.
template <typename Store>
std::shared_ptr<const Store> share_store(const std::shared_ptr<const StorageService>& owner,
                                         const Store& (StorageService::*pick)() const) {
  return std::shared_ptr<const Store>(owner, &((*owner).*pick)());
}

// What every caller on the aggregate's file shares (Database::data_set_locks), for the
// services built over its stores.
std::shared_ptr<DataSetLocks> share_data_set_locks(const std::shared_ptr<const StorageService>& owner);

}  // namespace nubelia
