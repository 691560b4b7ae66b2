// The master-data forms read into their records.
#include "models/party_form_reader.h"

#include <cmath>
#include <utility>

#include "config/tax_rates.h"
#include "models/form_values.h"
#include "models/record_limits.h"
#include "models/value_readers.h"
#include "utils/errors.h"
#include "utils/numbers.h"
#include "utils/validators.h"

namespace nubelia {
namespace {

using form_values::member_text;
using model_values::truthy;

FormRefusal refused(const char* code) { return FormRefusal(FormFault::invalid_fields, {code}); }

// A name the form must give and a record must be able to carry.
std::optional<Outcome<void, FormRefusal>> name_refusal(const std::string& name) {
  // Tested apart because check_name_fits accepts an empty name: it holds no control character and
  // has length 0.
  if (name.empty()) return Outcome<void, FormRefusal>(refused("name_required"), "the form gives no name");
  const Outcome<void, NameFault> fits = check_name_fits("name", name);
  // The sense turns round here: an empty result means the name may stand, and callers leave with a
  // refusal when they get a value.
  if (fits) return std::nullopt;
  return Outcome<void, FormRefusal>(
      refused(fits.code() == NameFault::too_long ? "name_too_long" : "name_control_character"), fits.message());
}

// A member the form leaves out, or gives as null, false, 0 or "".
const Json* given(const Json& form, const char* key) {
  auto it = form.find(key);
  return it == form.end() || !truthy(*it) ? nullptr : &*it;
}

// Reads the rate in steps: nothing given is 15, a number is taken as it is, and a text is parsed.
// A list or a dictionary, like a text that does not parse, ends in the throw.
double irpf_rate_of(const Json& form) {
  const Json* rate = given(form, "irpf_rate");
  if (!rate) return 15.0;
  // Only true gets this far, since given() drops false. Without this line it would end in the
  // throw below, as it is neither a number nor a text.
  if (rate->is_boolean()) return 1.0;
  if (rate->is_number()) return rate->get<double>();
  auto v = rate->is_string() ? parse_number(rate->get<std::string>(), false) : std::nullopt;
  if (!v) throw InvalidValueError("irpf_rate is not a number: " + rate->dump());
  return *v;
}

std::string regime_key_of(const Json& form) {
  const Json* regime = given(form, "default_clave_regimen");
  if (!regime) return "01";
  // A number is not turned into text here, so 1 throws while "1" is kept as given.
  if (!regime->is_string()) throw InvalidValueError("default_clave_regimen must be text, not " + regime->dump());
  return regime->get<std::string>();
}

// A stock figure the form gives: a decimal cut to a whole number; a flag or anything that
// is no number counts as 0.
std::int64_t stock_figure(const Json& value) {
  auto v = value.is_boolean() ? std::nullopt : form_values::decimal(value);
  // NaN is caught before whole(), as no whole number stands for it.
  if (!v || std::isnan(*v)) return 0;
  return form_values::whole(Json(*v));
}

}  // namespace

Outcome<RosterIssuer, FormRefusal> read_issuer_form(const Json& raw) {
  const Json form = form_values::form(raw);
  RosterIssuer issuer;
  // One stored form of a NIF everywhere, so one issuer keeps one chain.
  issuer.nif = normalize_nif(member_text(form, "nif"));
  // Emptiness and validity are both tested on the normalised text, the same one that is stored, so
  // a NIF that normalises to nothing counts as missing.
  if (issuer.nif.empty()) return {refused("nif_required"), "the form gives no NIF"};
  if (!validate_nif(issuer.nif)) return {refused("invalid_nif"), "the NIF is not a valid tax number"};
  issuer.name = member_text(form, "name");
  // The refusal is built anew from its code and message because name_refusal returns an outcome
  // without a value, a different type from this reader's.
  if (auto r = name_refusal(issuer.name)) return {r->code(), r->message()};
  issuer.address = member_text(form, "address");
  issuer.email = member_text(form, "email");
  issuer.phone = member_text(form, "phone");
  issuer.postal_code = member_text(form, "postal_code");
  issuer.town = member_text(form, "town");
  issuer.province = member_text(form, "province");
  issuer.notes = member_text(form, "notes");
  // An empty activity type is a business; a text of blanks is kept as the empty text.
  const Json* activity = given(form, "activity_type");
  issuer.activity_type = activity ? form_values::text(*activity) : "business";
  issuer.irpf_rate = irpf_rate_of(form);
  issuer.default_clave_regimen = regime_key_of(form);
  // given() returns a pointer only for a truthy value, so whether it returns one is the flag
  // itself.
  issuer.is_manager = given(form, "is_manager") != nullptr;
  return issuer;
}

// The name is checked before the NIF, the reverse of the issuer form, which decides the code a
// form with both faults gets. A customer may have no NIF, an issuer may not.
Outcome<Customer, FormRefusal> read_customer_form(const Json& raw) {
  const Json form = form_values::form(raw);
  Customer customer;
  customer.name = member_text(form, "name");
  if (auto r = name_refusal(customer.name)) return {r->code(), r->message()};
  const std::string nif = member_text(form, "nif");
  // An empty NIF skips the check. A given one is validated as the form sent it and normalised only
  // once accepted.
  if (!nif.empty() && !validate_nif(nif)) return {refused("invalid_nif"), "the NIF is not a valid tax number"};
  // One stored form of a NIF, as for issuers.
  customer.nif = normalize_nif(nif);
  customer.address = member_text(form, "address");
  customer.email = member_text(form, "email");
  customer.phone = member_text(form, "phone");
  customer.notes = member_text(form, "notes");
  return customer;
}

// Code, name and price can each refuse the form; the VAT rate and the stock figures cannot, as
// they fall back to a default, to 0 or to staying unset.
Outcome<ProductForm, FormRefusal> read_product_form(const Json& raw) {
  const Json form = form_values::form(raw);
  ProductForm product;
  product.code = member_text(form, "code");
  if (product.code.empty()) return {refused("code_required"), "the form gives no code"};
  product.name = member_text(form, "name");
  if (product.name.empty()) return {refused("name_required"), "the form gives no name"};
  auto price = form.find("price");
  // A missing price counts as 0.0, but one that is there and cannot be read leaves the optional
  // empty and is refused below.
  const std::optional<double> given_price = price == form.end() ? 0.0 : form_values::decimal(*price);
  if (!given_price) return {refused("price_invalid"), "the price is no number"};
  // A price no invoice record could carry (over 12 whole digits) is no price.
  if (!record_amount_fits(*given_price)) return {refused("amount_out_of_range"), "the price has over 12 whole digits"};
  product.price = *given_price;
  auto vat = form.find("vat_rate");
  // Two fallbacks meet here: a rate left out and a rate that cannot be read both give the default.
  product.vat_rate = vat == form.end() ? kDefaultVatRate : form_values::decimal(*vat).value_or(kDefaultVatRate);
  product.notes = member_text(form, "notes");
  // The key is looked up directly and not through given(), which would treat false as left out. A
  // false must store 0 and switch stock off; only a missing key leaves the member unset.
  if (auto enabled = form.find("stock_enabled"); enabled != form.end())
    product.stock_enabled = truthy(*enabled) ? 1 : 0;
  // Each pair ties a key to the address of its member, so writing through the pointer fills the
  // product although the pairs are copies. A form with a quantity of 0 sets 0; a form without the
  // key leaves nullopt.
  for (auto [key, figure] : {std::pair{"stock_quantity", &product.stock_quantity},
                             std::pair{"low_stock_threshold", &product.low_stock_threshold}}) {
    if (auto it = form.find(key); it != form.end()) *figure = stock_figure(*it);
  }
  return product;
}

Outcome<BankAccount, FormRefusal> read_bank_account_form(const Json& raw) {
  const Json form = form_values::form(raw);
  BankAccount account;
  account.iban = member_text(form, "iban");
  // The optional was set just above, so it has a value to look into. Emptiness is the only test
  // made here; the form of the IBAN is not looked at.
  if (account.iban->empty()) return {refused("iban_required"), "the form gives no IBAN"};
  account.label = member_text(form, "label");
  account.bank_name = member_text(form, "bank_name");
  account.swift = member_text(form, "swift");
  account.issuer_nif = member_text(form, "issuer_nif");
  account.issuer_name = member_text(form, "issuer_name");
  return account;
}

}  // namespace nubelia
