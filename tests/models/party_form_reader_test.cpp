// The master-data forms read into their records: which refusal a form with several faults
// gets, what throws, and what each field becomes.
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "models/party_form_reader.h"
#include "utils/errors.h"

namespace nubelia {
namespace {

// A NIF with the right check letter: 12345678 modulo 23 is 14, which stands for Z. The rows below
// use the same digits with an A as the bad NIF.
constexpr const char* kDni = "12345678Z";

// The reason a form is refused for; "" when it is read, "throws" when it throws.
template <class Record>
std::string answer(Outcome<Record, FormRefusal> (*reader)(const Json&), const Json& form) {
  // A reader can turn a form down in two ways: by returning a refusal that names its reasons, or
  // by throwing InvalidValueError for a value of the wrong kind. Both are folded into one text so
  // that a table row can expect either.
  try {
    const auto read = reader(form);
    if (read.ok()) return "";
    EXPECT_EQ(read.code().kind, FormFault::invalid_fields);
    // Only the first reason is compared, as the order of the checks is what the table pins.
    return read.code().fields.at(0);
  } catch (const InvalidValueError&) {
    return "throws";
  }
}

// Rows with two faults show which check runs first. An issuer is checked for its NIF and then its
// name, a customer for the name and then the NIF, a product for code, name, price and then stock,
// and an account for its IBAN before its label. Moving a check changes which reason is reported,
// and a value that throws must not hide a refusal that comes before it.
TEST(PartyFormReader, EachFormIsRefusedForItsFirstFault) {
  // Long enough to be refused as a name and free of other faults, so the reason can only be its
  // length.
  const std::string long_name(121, 'a');
  struct Case {
    const char* what;
    // The readers return different record types, so no single function pointer type fits them.
    // Each lambda hides its type behind the same signature, from a form to a reason.
    std::function<std::string(const Json&)> read;
    Json form;
    const char* reason;
  } cases[] = {
      {"issuer: no NIF before a bad name",
       [](const Json& f) { return answer(&read_issuer_form, f); },
       {{"name", long_name}, {"email", 5}},
       "nif_required"},
      {"issuer: a bad NIF before no name",
       [](const Json& f) { return answer(&read_issuer_form, f); },
       {{"nif", "12345678A"}},
       "invalid_nif"},
      {"issuer: no name", [](const Json& f) { return answer(&read_issuer_form, f); }, {{"nif", kDni}}, "name_required"},
      {"issuer: a name too long before a field of the wrong kind",
       [](const Json& f) { return answer(&read_issuer_form, f); },
       {{"nif", kDni}, {"name", long_name}, {"email", 5}},
       "name_too_long"},
      {"issuer: a line break in the name",
       [](const Json& f) { return answer(&read_issuer_form, f); },
       {{"nif", kDni}, {"name", "Ana\nRuiz"}},
       "name_control_character"},
      {"issuer: a rate of letters",
       [](const Json& f) { return answer(&read_issuer_form, f); },
       {{"nif", kDni}, {"name", "Ana"}, {"irpf_rate", "abc"}},
       "throws"},
      {"issuer: a regime key as a number",
       [](const Json& f) { return answer(&read_issuer_form, f); },
       {{"nif", kDni}, {"name", "Ana"}, {"default_clave_regimen", 1}},
       "throws"},
      {"customer: no name before a bad NIF",
       [](const Json& f) { return answer(&read_customer_form, f); },
       {{"nif", "bad"}, {"name", " "}},
       "name_required"},
      {"customer: a long name before a bad NIF",
       [](const Json& f) { return answer(&read_customer_form, f); },
       {{"nif", "bad"}, {"name", long_name}},
       "name_too_long"},
      {"customer: a bad NIF before a field of the wrong kind",
       [](const Json& f) { return answer(&read_customer_form, f); },
       {{"nif", "12345678A"}, {"name", "Ana"}, {"email", 5}},
       "invalid_nif"},
      {"customer: a NIF as a number",
       [](const Json& f) { return answer(&read_customer_form, f); },
       {{"nif", 7}, {"name", "Ana"}},
       "throws"},
      {"customer: without a NIF", [](const Json& f) { return answer(&read_customer_form, f); }, {{"name", "Ana"}}, ""},
      {"product: no code before no name",
       [](const Json& f) { return answer(&read_product_form, f); },
       {{"code", 0}, {"price", "x"}},
       "code_required"},
      {"product: no name before a bad price",
       [](const Json& f) { return answer(&read_product_form, f); },
       {{"code", "P"}, {"price", "x"}},
       "name_required"},
      {"product: a bad price before a stock of the wrong size",
       [](const Json& f) { return answer(&read_product_form, f); },
       {{"code", "P"}, {"name", "p"}, {"price", nullptr}, {"stock_quantity", 1e30}},
       "price_invalid"},
      {"product: a price of 13 whole digits",
       [](const Json& f) { return answer(&read_product_form, f); },
       {{"code", "P"}, {"name", "p"}, {"price", 1e12}},
       "amount_out_of_range"},
      {"product: a stock no whole number holds",
       [](const Json& f) { return answer(&read_product_form, f); },
       {{"code", "P"}, {"name", "p"}, {"stock_quantity", 1e30}},
       "throws"},
      {"account: no IBAN before a label of the wrong kind",
       [](const Json& f) { return answer(&read_bank_account_form, f); },
       {{"iban", "  "}, {"label", 5}},
       "iban_required"},
      {"account: a label of the wrong kind",
       [](const Json& f) { return answer(&read_bank_account_form, f); },
       {{"iban", "ES00"}, {"label", 5}},
       "throws"},
      {"a form as text", [](const Json& f) { return answer(&read_customer_form, f); }, "Ana", "throws"},
  };
  // The row's description is printed on a mismatch, since the reasons alone would not tell which
  // form failed.
  for (const auto& c : cases) EXPECT_EQ(c.read(c.form), c.reason) << c.what;
}

// Follows accepted forms into their records, where values are cleaned, converted or given
// defaults.
TEST(PartyFormReader, TheFieldsBecomeTheRecord) {
  // The NIF loses its blanks and hyphen and gets a capital letter, so " 1234-5678z " equals kDni.
  // The name and the rate are trimmed, and the number 1 counts as true for the manager flag.
  const auto issuer = read_issuer_form({{"nif", " 1234-5678z "},
                                        {"name", " Ana "},
                                        {"activity_type", "  "},
                                        {"irpf_rate", " 7.5 "},
                                        {"default_clave_regimen", "3"},
                                        {"is_manager", 1}});
  // Must hold before the record is reached through the arrow below; the message tells why the form
  // was refused.
  ASSERT_TRUE(issuer.ok()) << issuer.message();
  EXPECT_EQ(issuer->nif, kDni);
  EXPECT_EQ(issuer->name, "Ana");
  EXPECT_EQ(issuer->activity_type, "");  // blanks stay the empty text; only a missing one is a business
  EXPECT_EQ(issuer->irpf_rate, 7.5);
  EXPECT_EQ(issuer->default_clave_regimen, "3");  // the store writes its two-digit form
  EXPECT_TRUE(issuer->is_manager);
  // A rate of true is read as 1.0 here, whereas coerce_float treats a boolean as unreadable and
  // gives its fallback. The fields left out take their defaults.
  const auto plain = read_issuer_form({{"nif", kDni}, {"name", "Ana"}, {"irpf_rate", true}});
  EXPECT_EQ(plain->activity_type, "business");
  EXPECT_EQ(plain->irpf_rate, 1.0);
  EXPECT_EQ(plain->default_clave_regimen, "01");

  // An unreadable VAT rate falls back to 21 without a refusal, unlike an unreadable price. The
  // decimal comma is accepted in the price and in the stock, and the stock is cut toward zero:
  // "-2,5" becomes -2, not -3.
  const auto product = read_product_form(
      {{"code", "P"}, {"name", "p"}, {"price", "12,50"}, {"vat_rate", "abc"}, {"stock_quantity", "-2,5"}});
  ASSERT_TRUE(product.ok());
  // Compares the whole record, so the fields that the form did not send are checked too: the notes
  // become an empty text, while the stock switch and the threshold stay unset, which is distinct
  // from false or zero.
  EXPECT_EQ(product.value(), (ProductForm{.code = "P",
                                          .name = "p",
                                          .price = 12.5,
                                          .vat_rate = 21.0,
                                          .notes = "",
                                          .stock_enabled = std::nullopt,
                                          .stock_quantity = -2,
                                          .low_stock_threshold = std::nullopt}));

  // Only the outer blanks of the IBAN go; the one inside stays. The id is 0 because the form
  // carries none, and the other missing texts become empty.
  const auto account = read_bank_account_form({{"iban", " ES00 1 "}, {"issuer_nif", kDni}});
  ASSERT_TRUE(account.ok());
  EXPECT_EQ(account.value(), (BankAccount{.id = 0,
                                          .label = "",
                                          .bank_name = "",
                                          .iban = "ES00 1",
                                          .swift = "",
                                          .issuer_nif = kDni,
                                          .issuer_name = ""}));
}

}  // namespace
}  // namespace nubelia
