#pragma once
// The saved bank accounts: one per IBAN and issuer.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "models/master_data.h"
#include "services/storage/database.h"
#include "services/storage/storage_records.h"

namespace nubelia {

class BankAccountStore {
 public:
  explicit BankAccountStore(Database db) : db_(std::move(db)) {}

  // ---- saved bank accounts (storage_bank_accounts.cpp) --------------------------------
  //
  // One account per (iban, issuer_nif), texts exactly as given.

  // Updates the account of the pair or inserts one; its row id.
  std::int64_t save_bank_account(const std::string& label, const std::string& bank_name, const std::string& iban,
                                 const std::string& swift = {}, const std::string& issuer_nif = {},
                                 const std::string& issuer_name = {}) const;
  // The same as one row of a batch on this store (see batch()).
  std::int64_t save_bank_account(RowBatch& rows, const std::string& label, const std::string& bank_name,
                                 const std::string& iban, const std::string& swift, const std::string& issuer_nif,
                                 const std::string& issuer_name) const;
  // A batch of saves in one transaction (imports).
  RowBatch batch() const { return RowBatch(db_); }
  std::vector<BankAccount> get_all_bank_accounts() const;  // by issuer_nif, then label
  bool delete_bank_account(std::int64_t account_id) const;

 private:
  Database db_;
};

}  // namespace nubelia
