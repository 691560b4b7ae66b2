#pragma once
// The master-data forms as the page sends them, each read into its record in one pass. The
// checks run in the order the fields are read, so a form with several faults is refused
// for the first. A value of the wrong kind where a text or a number belongs throws
// InvalidValueError naming the field, which the page answers as a failure (not as a
// refusal). Stores, writes and logs nothing.
#include <cstdint>
#include <optional>
#include <string>

#include "config/tax_rates.h"
#include "models/invoice_form_reader.h"
#include "models/master_data.h"

namespace nubelia {

// A product as its form gives it. A stock figure the form leaves out is nullopt: the stored
// one is kept, so a plain edit never zeroes a stock the movement ledger keeps.
struct ProductForm {
  std::string code;
  std::string name;
  double price = 0.0;
  double vat_rate = kDefaultVatRate;
  std::string notes;
  std::optional<std::int64_t> stock_enabled;
  std::optional<std::int64_t> stock_quantity;
  std::optional<std::int64_t> low_stock_threshold;

  friend bool operator==(const ProductForm&, const ProductForm&) = default;
};

// A refusal is FormFault::invalid_fields with one code, the page's reason:
//   issuer: "nif_required", "invalid_nif", "name_required", then a name fault;
//   customer: "name_required", a name fault, "invalid_nif";
//   product: "code_required", "name_required", "price_invalid", "amount_out_of_range";
//   bank account: "iban_required".
// A name fault is "name_too_long" or "name_control_character" (a name no record could
// carry); its text says what is wrong with the name.
// The issuer's NIF in its one stored form.
Outcome<RosterIssuer, FormRefusal> read_issuer_form(const Json& form);
// The customer's NIF in its one stored form, or empty; the id is left 0.
Outcome<Customer, FormRefusal> read_customer_form(const Json& form);
Outcome<ProductForm, FormRefusal> read_product_form(const Json& form);
// Every text is set; the id is left 0.
Outcome<BankAccount, FormRefusal> read_bank_account_form(const Json& form);

}  // namespace nubelia
