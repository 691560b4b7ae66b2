// The writes of the page's party and product forms.
#include "services/invoicing/party_records.h"

#include <stdexcept>

#include "services/storage/bank_account_store.h"
#include "services/storage/customer_store.h"
#include "services/storage/issuer_store.h"
#include "services/storage/numbering_store.h"
#include "services/storage/product_store.h"

namespace nubelia {

PartyRecords::PartyRecords(PartyStores stores) : stores_(std::move(stores)) {
  if (!stores_.issuers || !stores_.customers || !stores_.products || !stores_.bank_accounts || !stores_.numbering)
    throw std::invalid_argument("the party records need the issuer, customer, product, bank and numbering stores");
}

std::int64_t PartyRecords::save_issuer(const IssuerData& issuer) const { return stores_.issuers->save_issuer(issuer); }

std::int64_t PartyRecords::save_customer(const CustomerFields& c) const {
  return stores_.customers->save_customer(c.nif, c.name, c.address, c.email, c.phone, c.notes);
}

std::int64_t PartyRecords::save_product(const ProductData& product) const {
  return stores_.products->save_product(product);
}

std::int64_t PartyRecords::save_bank_account(const BankAccountFields& a) const {
  return stores_.bank_accounts->save_bank_account(a.label, a.bank_name, a.iban, a.swift, a.issuer_nif, a.issuer_name);
}

bool PartyRecords::delete_customer(const std::string& nif) const { return stores_.customers->delete_customer(nif); }

bool PartyRecords::delete_product(const std::string& code) const { return stores_.products->delete_product(code); }

bool PartyRecords::delete_bank_account(std::int64_t account_id) const {
  return stores_.bank_accounts->delete_bank_account(account_id);
}

bool PartyRecords::register_invoice_series(const std::string& series, const std::string& issuer_nif) const {
  return stores_.numbering->register_invoice_series(series, issuer_nif);
}

std::vector<Json> PartyRecords::all_customers() const { return stores_.customers->get_all_customers(); }

std::optional<Json> PartyRecords::customer(const std::string& nif) const {
  return stores_.customers->get_customer(nif);
}

std::optional<Json> PartyRecords::customer_by_name(const std::string& name) const {
  return stores_.customers->get_customer_by_name(name);
}

}  // namespace nubelia
