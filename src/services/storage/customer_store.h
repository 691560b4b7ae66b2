#pragma once
// The customers: one row per NIF.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "models/master_data.h"
#include "services/storage/database.h"
#include "services/storage/storage_records.h"

namespace nubelia {

class CustomerStore {
 public:
  explicit CustomerStore(Database db) : db_(std::move(db)) {}

  // ---- customers (storage_customers.cpp) ---------------------------------------------

  // Upsert by NIF; the row id after the call. A customer without a NIF can only be saved
  // while no other NIF-less customer (by name) is stored: InvalidValueError otherwise.
  std::int64_t save_customer(const std::string& nif, const std::string& name, const std::string& address = {},
                             const std::string& email = {}, const std::string& phone = {},
                             const std::string& notes = {}) const;
  // The same as one row of a batch on this store (see batch()).
  std::int64_t save_customer(RowBatch& rows, const std::string& nif, const std::string& name,
                             const std::string& address, const std::string& email, const std::string& phone,
                             const std::string& notes) const;
  // A batch of saves in one transaction (imports).
  RowBatch batch() const { return RowBatch(db_); }
  std::optional<Customer> get_customer(const std::string& nif) const;
  std::optional<Customer> get_customer_by_name(const std::string& name) const;
  std::vector<Customer> get_all_customers() const;  // by name
  bool delete_customer(const std::string& nif) const;
  // Over the invoices naming the NIF as recipient.
  struct InvoiceStats {
    std::int64_t invoice_count = 0;
    double total_amount = 0.0;
    friend bool operator==(const InvoiceStats&, const InvoiceStats&) = default;
  };
  InvoiceStats get_customer_invoice_stats(const std::string& nif) const;

 private:
  Database db_;
};

}  // namespace nubelia
