#pragma once
// The record store of invoices.db: one Database (path, connections, schema) and one store
// per table family over it. Callers that use one family take that store; the aggregate
// serves the callers that use many.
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
#include "services/storage/invoice_store.h"
#include "services/storage/numbering_store.h"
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
};

}  // namespace nubelia
