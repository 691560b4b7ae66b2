// The reads and writes of the page's party and product forms.
#include "services/invoicing/party_records.h"

#include <stdexcept>

#include "services/invoicing/default_issuer.h"
#include "services/storage/bank_account_store.h"
#include "services/storage/customer_store.h"
#include "services/storage/invoice_store.h"
#include "services/storage/issuer_store.h"
#include "services/storage/numbering_store.h"
#include "services/storage/product_store.h"

namespace nubelia {

// Passes the page's reads and writes of parties, products, bank accounts and series on to six
// shared stores. The constructor moves the set in and throws unless all six are present, which is
// why the methods dereference them without a test. Apart from those pointers the object holds no
// state, so nothing read is kept between calls. Mostly a call goes straight through; save_product,
// save_bank_account and default_issuer_nif also fill in values that are absent.
PartyRecords::PartyRecords(PartyStores stores) : stores_(std::move(stores)) {
  if (!stores_.issuers || !stores_.customers || !stores_.products || !stores_.bank_accounts || !stores_.numbering ||
      !stores_.invoices) {
    throw std::invalid_argument(
        "the party records need the issuer, customer, product, bank, numbering and invoice stores");
  }
}

std::int64_t PartyRecords::save_issuer(const RosterIssuer& issuer) const {
  return stores_.issuers->save_issuer(issuer);
}

// The fields go by position, so their order here must follow the parameters of
// CustomerStore::save_customer.
std::int64_t PartyRecords::save_customer(const Customer& c) const {
  return stores_.customers->save_customer(c.nif, c.name, c.address, c.email, c.phone, c.notes);
}

// Looks the product up by the form's code before writing, because the store is handed a full set
// of figures each time. A code with no stored row has nothing to keep, so its omitted figures
// start at 0.
std::int64_t PartyRecords::save_product(const ProductForm& form) const {
  // A key the form leaves out keeps the stored stock figure: a plain edit of a product must
  // not zero its stock or stop its tracking behind the movement ledger's back.
  const std::optional<Product> stored = stores_.products->get_product(form.code);
  // Tests whether the figure was given, not its value: with 12 in stock, a form without the
  // quantity writes 12 and a form with 0 writes 0. The member pointer lets one lambda serve all
  // three figures.
  auto kept = [&](const std::optional<std::int64_t>& given, std::int64_t Product::*figure) {
    return given ? *given : stored ? (*stored).*figure : std::int64_t{0};
  };
  // Only the three stock figures fall back to the stored row; name, price, VAT rate and notes go
  // as the form holds them.
  return stores_.products->save_product(
      {.code = form.code,
       .name = form.name,
       .price = form.price,
       .vat_rate = form.vat_rate,
       .notes = form.notes,
       .stock_enabled = kept(form.stock_enabled, &Product::stock_enabled),
       .stock_quantity = kept(form.stock_quantity, &Product::stock_quantity),
       .low_stock_threshold = kept(form.low_stock_threshold, &Product::low_stock_threshold)});
}

// Absent label, bank name, IBAN and SWIFT are handed over as empty texts. No row id goes along, so
// the store decides from these values whether a row is updated.
std::int64_t PartyRecords::save_bank_account(const BankAccount& a) const {
  return stores_.bank_accounts->save_bank_account(a.label.value_or(""), a.bank_name.value_or(""), a.iban.value_or(""),
                                                  a.swift.value_or(""), a.issuer_nif, a.issuer_name);
}

bool PartyRecords::delete_customer(const std::string& nif) const { return stores_.customers->delete_customer(nif); }

bool PartyRecords::delete_product(const std::string& code) const { return stores_.products->delete_product(code); }

bool PartyRecords::delete_bank_account(std::int64_t account_id) const {
  return stores_.bank_accounts->delete_bank_account(account_id);
}

bool PartyRecords::register_invoice_series(const std::string& series, const std::string& issuer_nif) const {
  return stores_.numbering->register_invoice_series(series, issuer_nif);
}

std::vector<StoredIssuer> PartyRecords::issuers() const { return stores_.issuers->get_all_issuers(); }

std::vector<Customer> PartyRecords::customers() const { return stores_.customers->get_all_customers(); }

std::optional<Customer> PartyRecords::customer(const std::string& nif) const {
  return stores_.customers->get_customer(nif);
}

std::optional<Customer> PartyRecords::customer_by_name(const std::string& name) const {
  return stores_.customers->get_customer_by_name(name);
}

std::vector<Product> PartyRecords::products() const { return stores_.products->get_all_products(); }

std::vector<BankAccount> PartyRecords::bank_accounts() const { return stores_.bank_accounts->get_all_bank_accounts(); }

// Asks the invoice store and not the roster, so the answer does not depend on what issuers()
// lists.
std::vector<std::pair<std::string, std::string>> PartyRecords::issuers_on_invoices() const {
  return stores_.invoices->get_issuers_with_invoices();
}

NextInvoiceNumber PartyRecords::next_invoice_number(std::optional<int> year, const std::string& invoice_type,
                                                    const std::string& series, const std::string& issuer_nif,
                                                    bool test_records) const {
  return stores_.numbering->get_next_invoice_number(year, invoice_type, series, issuer_nif, test_records);
}

std::vector<std::string> PartyRecords::invoice_series(const std::string& issuer_nif) const {
  return stores_.numbering->get_invoice_series(issuer_nif);
}

// Resolves anew on each call from the settings and the roster. An issuer found with an empty NIF
// gives the same answer as no issuer at all.
std::string PartyRecords::default_issuer_nif(const SecureConfig& config) const {
  const std::optional<Issuer> issuer = resolve_default_issuer_object(config, *stores_.issuers);
  return issuer ? issuer->nif : std::string();
}

}  // namespace nubelia
