#pragma once
// The parties and products an invoice names, as the page edits them: issuers of the
// roster, customers, products, saved bank accounts and the invoice series. The forms are
// read and checked by their readers (models/party_form_reader.h); these are the reads and
// writes.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "models/master_data.h"
#include "models/party_form_reader.h"
#include "services/storage/issuer_store.h"
#include "services/storage/storage_records.h"
#include "utils/json.h"

namespace nubelia {

class BankAccountStore;
class CustomerStore;
class InvoiceStore;
class NumberingStore;
class ProductStore;
class SecureConfig;

struct PartyStores {
  std::shared_ptr<const IssuerStore> issuers;
  std::shared_ptr<const CustomerStore> customers;
  std::shared_ptr<const ProductStore> products;
  std::shared_ptr<const BankAccountStore> bank_accounts;
  std::shared_ptr<const NumberingStore> numbering;
  std::shared_ptr<const InvoiceStore> invoices;  // the issuers found on invoices
};

class PartyRecords {
 public:
  // std::invalid_argument when a store is missing.
  explicit PartyRecords(PartyStores stores);

  // Each save answers the row id; an existing row of the same key is updated.
  std::int64_t save_issuer(const RosterIssuer& issuer) const;
  std::int64_t save_customer(const Customer& customer) const;
  // A stock figure the form leaves out keeps the stored product's (0 for a new product).
  std::int64_t save_product(const ProductForm& product) const;
  std::int64_t save_bank_account(const BankAccount& account) const;
  // Each delete answers whether a row went.
  bool delete_customer(const std::string& nif) const;
  bool delete_product(const std::string& code) const;
  bool delete_bank_account(std::int64_t account_id) const;
  // The series of the issuer (all issuers' for an empty NIF); false when it was not stored.
  bool register_invoice_series(const std::string& series, const std::string& issuer_nif) const;

  // The lists, in the stores' orders: issuers oldest first, customers and products by name,
  // accounts by issuer and label.
  std::vector<StoredIssuer> issuers() const;
  std::vector<Customer> customers() const;
  // One customer by NIF or by name (the first stored); none when there is none.
  std::optional<Customer> customer(const std::string& nif) const;
  std::optional<Customer> customer_by_name(const std::string& name) const;
  std::vector<Product> products() const;
  std::vector<BankAccount> bank_accounts() const;
  // (NIF, name) of each issuer named on a stored invoice, as stored.
  std::vector<std::pair<std::string, std::string>> issuers_on_invoices() const;
  // The issuer's next number of the series among its test or its real records (see
  // NumberingStore::get_next_invoice_number).
  NextInvoiceNumber next_invoice_number(std::optional<int> year, const std::string& invoice_type,
                                        const std::string& series, const std::string& issuer_nif,
                                        bool test_records) const;
  std::vector<std::string> invoice_series(const std::string& issuer_nif) const;
  // The NIF of the issuer a flow that names none issues for (resolve_default_issuer); empty
  // when there is none.
  std::string default_issuer_nif(const SecureConfig& config) const;

 private:
  PartyStores stores_;
};

}  // namespace nubelia
