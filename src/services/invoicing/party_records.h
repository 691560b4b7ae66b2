#pragma once
// The parties and products an invoice names, as the page edits them: issuers of the
// roster, customers, products, saved bank accounts and the invoice series. The caller has
// checked the fields; these are the writes, and the customer reads of the pickers.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "services/storage/storage_records.h"

namespace nubelia {

class BankAccountStore;
class CustomerStore;
class IssuerStore;
class NumberingStore;
class ProductStore;

struct CustomerFields {
  std::string nif;  // in its one stored form, or empty
  std::string name, address, email, phone, notes;
};

struct BankAccountFields {
  std::string label, bank_name, iban, swift, issuer_nif, issuer_name;
};

struct PartyStores {
  std::shared_ptr<const IssuerStore> issuers;
  std::shared_ptr<const CustomerStore> customers;
  std::shared_ptr<const ProductStore> products;
  std::shared_ptr<const BankAccountStore> bank_accounts;
  std::shared_ptr<const NumberingStore> numbering;
};

class PartyRecords {
 public:
  // std::invalid_argument when a store is missing.
  explicit PartyRecords(PartyStores stores);

  // Each save answers the row id; an existing row of the same key is updated.
  std::int64_t save_issuer(const IssuerData& issuer) const;
  std::int64_t save_customer(const CustomerFields& customer) const;
  std::int64_t save_product(const ProductData& product) const;
  std::int64_t save_bank_account(const BankAccountFields& account) const;
  // Each delete answers whether a row went.
  bool delete_customer(const std::string& nif) const;
  bool delete_product(const std::string& code) const;
  bool delete_bank_account(std::int64_t account_id) const;
  // The series of the issuer (all issuers' for an empty NIF); false when it was not stored.
  bool register_invoice_series(const std::string& series, const std::string& issuer_nif) const;

  // Customer records as stored (keys id, nif, name, address, email, phone, notes).
  std::vector<Json> all_customers() const;  // by name
  std::optional<Json> customer(const std::string& nif) const;
  std::optional<Json> customer_by_name(const std::string& name) const;

 private:
  PartyStores stores_;
};

}  // namespace nubelia
