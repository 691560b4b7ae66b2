/*
 * Pins down how a single invoice line computes its amounts and how it passes through its
 * dictionary form. Description, quantity, price, rate and codes are the line's state; the three
 * amounts are derived from them, written by to_dict and ignored by from_dict. Reading is lenient
 * with single values, which fall back to defaults, but strict about the container, which must be
 * an object. Amounts are compared exactly, since each is expected to be the double nearest to its
 * cents.
 */
#include <gtest/gtest.h>

#include "model_test_support.h"
#include "models/invoice.h"
#include "utils/errors.h"

using namespace nubelia;

// The VAT is taken from the amount already rounded: 1.815 becomes 1.82, and 21 % of that is
// 0.3822, so 0.38. Halves go up in size, as 12.5 gives 2.625 and then 2.63.
TEST(InvoiceItemTest, AmountsAreRoundedOnceInDecimal) {
  InvoiceItem item{.description = "x", .quantity = 1, .unit_price = 1.815};
  EXPECT_EQ(item.sum_no_vat(), 1.82);
  EXPECT_EQ(item.vat_amount(), 0.38);
  EXPECT_EQ(InvoiceItem({.quantity = 1, .unit_price = 12.5}).vat_amount(), 2.63);
  InvoiceItem neg{.quantity = -2, .unit_price = 10.0};
  EXPECT_EQ(neg.sum_no_vat(), -20.0);
  EXPECT_EQ(neg.vat_amount(), -4.2);
  EXPECT_EQ(neg.total_with_vat(), -24.2);
}

TEST(InvoiceItemTest, DictionaryKeysInOrder) {
  InvoiceItem item{.description = "Horas", .quantity = 3, .unit_price = 19.99};
  Json d = item.to_dict();
  EXPECT_EQ(nubelia::test::keys_of(d),
            (std::vector<std::string>{"description", "quantity", "unit_price", "vat_rate", "regime_code",
                                      "operation_type", "sum_no_vat", "vat_amount", "total_with_vat"}));
  // Compares the text itself, so key order and number format matter: a whole quantity is written
  // as 3 but a whole rate as 21.0. The VAT is 21 % of 59.97, or 12.5937, rounded to 12.59.
  EXPECT_EQ(d.dump(), R"({"description":"Horas","quantity":3,"unit_price":19.99,"vat_rate":21.0,"regime_code":"01",)"
                      R"("operation_type":"S1","sum_no_vat":59.97,"vat_amount":12.59,"total_with_vat":72.56})");
}

TEST(InvoiceItemTest, FromEmptyDictionaryTakesDefaults) {
  InvoiceItem item = InvoiceItem::from_dict(Json::object());
  EXPECT_EQ(item, (InvoiceItem{.description = "",
                               .quantity = 1,
                               .unit_price = 0.0,
                               .vat_rate = 21.0,
                               .regime_code = "01",
                               .operation_type = "S1"}));
  EXPECT_EQ(item.total_with_vat(), 0.0);
}

// Unlike the form reader, which refuses such values, this reading replaces them by the field's
// default: "1.234,56" gives a price of 0. A rate of 0 is a real value and must not turn into 21.
TEST(InvoiceItemTest, NumbersReadTolerantly) {
  struct Case {
    const char* key;
    Json value;
    double expected;
  } cases[] = {
      // Quantities keep their fraction, so a stored invoice reads back with its amounts.
      {"quantity", "3", 3},          {"quantity", 2.5, 2.5},          {"quantity", "2.5", 2.5},
      {"quantity", "12,50", 12.5},   {"quantity", " 7 ", 7},          {"quantity", -1.5, -1.5},
      {"quantity", nullptr, 1},      {"quantity", "abc", 1},          {"quantity", "", 1},
      {"quantity", "nan", 1},        {"quantity", Json::array(), 1},  {"unit_price", "12.50", 12.5},
      {"unit_price", "12,50", 12.5}, {"unit_price", "1.234,56", 0.0}, {"unit_price", nullptr, 0.0},
      {"unit_price", "1e2", 100.0},  {"vat_rate", "abc", 21.0},       {"vat_rate", 0, 0.0},
      {"vat_rate", nullptr, 21.0},   {"vat_rate", "10", 10.0},
  };
  for (auto& c : cases) {
    InvoiceItem item = InvoiceItem::from_dict(Json{{c.key, c.value}});
    // Picks the field that the key names; the last branch takes vat_rate for granted.
    double got = std::string(c.key) == "quantity"     ? item.quantity
                 : std::string(c.key) == "unit_price" ? item.unit_price
                                                      : item.vat_rate;
    EXPECT_EQ(got, c.expected) << c.key << " = " << c.value.dump();
  }
}

// Needs every digit of a double to survive the text: 0.1 + 0.2 is not the same double as 0.3, and
// equality is exact.
TEST(InvoiceItemTest, RoundTripKeepsEveryField) {
  std::vector<InvoiceItem> items = {
      {.description = "Consultoría", .quantity = 1.5, .unit_price = 80.0, .vat_rate = 21.0},
      {.description = "Abono",
       .quantity = -3,
       .unit_price = 19.99,
       .vat_rate = 10.0,
       .regime_code = "02",
       .operation_type = "S2"},
      {.description = "x", .quantity = 2, .unit_price = 0.1 + 0.2, .vat_rate = 4.0},
  };
  for (const auto& item : items) {
    Json d = item.to_dict();
    EXPECT_EQ(InvoiceItem::from_dict(d), item) << d.dump();
    // The stored text itself reads back the same way.
    EXPECT_EQ(InvoiceItem::from_dict(Json::parse(d.dump())), item);
  }
  EXPECT_EQ(items[0].to_dict()["quantity"].dump(), "1.5");
}

TEST(InvoiceItemTest, UnknownAndDerivedKeysAreIgnored) {
  Json d{{"description", "a"}, {"quantity", 2}, {"unit_price", 10}, {"sum_no_vat", 999}, {"extra", true}};
  InvoiceItem item = InvoiceItem::from_dict(d);
  // 2 x 10 from the line's own fields, not the 999 in the dictionary.
  EXPECT_EQ(item.sum_no_vat(), 20.0);
  EXPECT_EQ(item.to_dict().size(), 9u);
}

TEST(InvoiceItemTest, NullTextsAndNonDictionaries) {
  InvoiceItem item = InvoiceItem::from_dict(Json{{"description", nullptr}, {"regime_code", 3}});
  EXPECT_EQ(item.description, "");
  // A numeric code becomes text without padding here.
  EXPECT_EQ(item.regime_code, "3");
  EXPECT_THROW(InvoiceItem::from_dict(Json::array()), InvalidValueError);
  EXPECT_THROW(InvoiceItem::from_dict(Json(nullptr)), InvalidValueError);
}
