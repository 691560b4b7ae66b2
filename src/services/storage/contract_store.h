#pragma once
// Contracts: one row per PDF contract with its versions, status and status times.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "models/contract.h"
#include "services/storage/database.h"
#include "services/storage/storage_records.h"

namespace nubelia {

// What a status change of a contract also writes; an absent field stays as stored.
struct ContractStatusFields {
  std::optional<std::string> signed_pdf_path;
  std::optional<std::string> final_pdf_path;
  std::optional<std::string> notes;
};

class ContractStore {
 public:
  explicit ContractStore(Database db) : db_(std::move(db)) {}

  // A contract is read from the thirteen columns by the model's reader, in one place.

  // Inserts the contract's title, counterparty_name, counterparty_email, pdf_path (empty
  // when absent), signed_pdf_path, final_pdf_path, notes (null when absent) and status;
  // its id and time stamps are not taken from it. The new row id.
  std::int64_t save_contract(const Contract& contract) const;
  std::optional<Contract> get_contract(std::int64_t contract_id) const;
  std::vector<Contract> get_all_contracts() const;                                 // newest first
  std::vector<Contract> get_contracts_by_status(const std::string& status) const;  // newest first
  // Sets the status, stamps signed_at / sent_at / completed_at for "user_signed" / "sent"
  // / "fully_signed", then writes those of `files` that are given. False when no row has
  // the id.
  bool update_contract_status(std::int64_t contract_id, const std::string& status,
                              const ContractStatusFields& files = {}) const;
  bool delete_contract(std::int64_t contract_id) const;

 private:
  std::vector<Contract> list(const std::optional<std::string>& status) const;
  Database db_;
};

}  // namespace nubelia
