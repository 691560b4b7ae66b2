/*
 * Checks the amounts, defaults and dictionary form of a spending. VAT, IRPF and total are derived
 * from the base and the rates when they are missing, and kept, rounded to cents, when they are
 * given; the deductible VAT is computed from the VAT amount and a percentage held between 0 and
 * 100. Because writing stores the resulting amounts, reading them back takes them as given and
 * does not derive them again. That is what keeps a total that disagrees with its parts unchanged
 * through a round trip.
 */
#include "models/spending.h"

#include <gtest/gtest.h>

#include <cmath>

#include "model_test_support.h"
#include "utils/errors.h"

using namespace nubelia;
using nubelia::test::keys_of;

// Null again stands for an empty dictionary and an array is refused. With a base of 0 the derived
// amounts are 0 as well, so the record equals one that was given zeros explicitly. The VAT rate
// still defaults to 21 and the deductible share to 100.
TEST(SpendingTest, FromEmptyDictionaryTakesDefaults) {
  for (const Json& d : {Json::object(), Json(nullptr)}) {
    Spending s = Spending::from_dict(d);
    EXPECT_EQ(s, Spending(SpendingFields{.vat_amount = 0.0, .irpf_amount = 0.0, .total = 0.0})) << d.dump();
    EXPECT_EQ(s.deductible_vat_amount(), 0.0);
    EXPECT_EQ(s.to_dict().dump(),
              R"({"id":null,"supplier_nif":"","supplier_name":"","invoice_number":"","issue_date":"",)"
              R"("due_date":"","concept":"","category":"","base":0.0,"vat_rate":21.0,"vat_amount":0.0,)"
              R"("irpf_rate":0.0,"irpf_amount":0.0,"total":0.0,"vat_deductible_pct":100.0,)"
              R"("deductible_vat_amount":0.0,"currency":"EUR","status":"pending","source":"manual",)"
              R"("source_format":"","source_path":"","raw_xml":"","notes":"","created_at":null,"updated_at":null})");
  }
  EXPECT_THROW(Spending::from_dict(Json::array({1})), InvalidValueError);
}

// The total is base plus VAT minus IRPF, using the rounded parts: 100 + 21 - 15 = 106, and for a
// base of 1.5 the VAT of 0.315 becomes 0.32 and the total 1.82. Only a missing or null amount is
// derived. An empty text counts as a given zero, which for a base of 100 yields a total of 0. The
// VAT rate follows another rule: null, empty or unreadable all mean 21, and only a real zero stays
// zero.
TEST(SpendingTest, AmountsDerivedOrGiven) {
  struct Case {
    const char* name;
    Json input;
    double vat_amount, irpf_amount, total;
  } cases[] = {
      {"derived with IRPF", {{"base", 100}, {"vat_rate", 21}, {"irpf_rate", 15}}, 21.0, 15.0, 106.0},
      {"6.9993 rounds to 7.0", {{"base", 33.33}}, 7.0, 0.0, 40.33},
      {"total adds the rounded VAT", {{"base", 1.5}}, 0.32, 0.0, 1.82},
      {"3.5 at 21 %: 0.735 rounds up", {{"base", 3.5}}, 0.74, 0.0, 4.24},
      {"base with a decimal comma", {{"base", "49,99"}}, 10.5, 0.0, 60.49},
      {"given VAT amount kept", {{"base", 100}, {"vat_amount", 20.99}}, 20.99, 0.0, 120.99},
      {"null amounts derived",
       {{"base", 100}, {"vat_amount", nullptr}, {"irpf_amount", nullptr}, {"total", nullptr}, {"irpf_rate", 1}},
       21.0,
       1.0,
       120.0},
      {"zero amounts stay zero",
       {{"base", 100}, {"vat_amount", 0}, {"irpf_amount", "0"}, {"total", 0.0}},
       0.0,
       0.0,
       0.0},
      {"empty texts give zero, not the derived amounts",
       {{"base", 100}, {"vat_amount", ""}, {"irpf_amount", ""}, {"total", ""}, {"irpf_rate", 15}},
       0.0,
       0.0,
       0.0},
      {"given total kept though it disagrees", {{"base", 100}, {"total", "99,999"}}, 21.0, 0.0, 100.0},
      {"given amounts rounded", {{"vat_amount", 2.675}, {"irpf_amount", 1.005}}, 2.68, 1.01, 1.67},
      {"VAT rate zero stays zero", {{"base", 100}, {"vat_rate", 0}}, 0.0, 0.0, 100.0},
      {"null VAT rate is 21", {{"base", 100}, {"vat_rate", nullptr}}, 21.0, 0.0, 121.0},
      {"empty VAT rate is 21", {{"base", 100}, {"vat_rate", ""}}, 21.0, 0.0, 121.0},
      {"unreadable VAT rate is 21", {{"base", 100}, {"vat_rate", "veintiuno"}}, 21.0, 0.0, 121.0},
      {"unreadable base is 0", {{"base", "1.234,56"}}, 0.0, 0.0, 0.0},
  };
  for (const auto& c : cases) {
    // The row with given amounts and no base shows the order of steps: 2.675 and 1.005 are rounded
    // to 2.68 and 1.01 first, and the total is derived from those as 1.67.
    Spending s = Spending::from_dict(c.input);
    EXPECT_EQ(s.vat_amount, c.vat_amount) << c.name;
    EXPECT_EQ(s.irpf_amount, c.irpf_amount) << c.name;
    EXPECT_EQ(s.total, c.total) << c.name;
  }
  // The amounts above show the defaulted rate only through its effect; here the fields themselves
  // must hold the value that was used.
  EXPECT_EQ(Spending::from_dict(Json{{"vat_rate", ""}}).vat_rate, 21.0);
  EXPECT_EQ(Spending::from_dict(Json{{"base", "49,99"}}).base, 49.99);
}

// Values outside the range are pulled to its nearest end: 150 gives 100 and -5 gives 0. An
// unreadable text such as "mitad" falls back to 100, but "nan" reads as a number and ends as 0.
// The share is rounded to cents: 50.5 % of 21.0 is 10.605, which gives 10.61.
TEST(SpendingTest, DeductibleShare) {
  struct Case {
    Json pct;
    double expected_pct;
    double deductible;  // of a VAT amount of 21.0
  } cases[] = {
      {150, 100.0, 21.0},     {-5, 0.0, 0.0},    {"50,5", 50.5, 10.61}, {"mitad", 100.0, 21.0},
      {nullptr, 100.0, 21.0}, {"nan", 0.0, 0.0}, {50, 50.0, 10.5},      {"", 100.0, 21.0},
  };
  for (const auto& c : cases) {
    Spending s = Spending::from_dict(Json{{"vat_amount", 21.0}, {"vat_deductible_pct", c.pct}});
    EXPECT_EQ(s.vat_deductible_pct, c.expected_pct) << c.pct.dump();
    EXPECT_EQ(s.deductible_vat_amount(), c.deductible) << c.pct.dump();
    // The dictionary carries the computed share next to the percentage, so the two must agree.
    EXPECT_EQ(s.to_dict()["deductible_vat_amount"], c.deductible) << c.pct.dump();
  }
  // A NaN given directly to the constructor ends at 0 too, so the rule does not depend on reading
  // from a dictionary.
  EXPECT_EQ(Spending({.vat_amount = 21.0, .vat_deductible_pct = NAN}).vat_deductible_pct, 0.0);
}

// A status must match exactly: capitals, a trailing blank, an unknown word or a number all give
// "pending".
TEST(SpendingTest, StatusAndTexts) {
  struct Case {
    Json status;
    const char* expected;
  } cases[] = {{"PAID", "pending"}, {"cancelled", "pending"}, {"overdue", "overdue"}, {"partial", "partial"},
               {"", "pending"},     {nullptr, "pending"},     {"paid ", "pending"},   {1, "pending"}};
  for (const auto& c : cases)
    EXPECT_EQ(Spending::from_dict(Json{{"status", c.status}}).status, c.expected) << c.status.dump();

  // An empty currency takes its default, while other empty values become empty texts: 0 as a
  // supplier NIF gives "", but 12 as an invoice number is kept as "12". The source is kept as
  // given.
  Spending s = Spending::from_dict(Json{{"source", "email"},
                                        {"source_format", "pdf"},
                                        {"currency", ""},
                                        {"supplier_nif", 0},
                                        {"invoice_number", 12},
                                        {"concept", false},
                                        {"notes", nullptr},
                                        {"created_at", "2025-03-14 10:00:00"}});
  EXPECT_EQ(s.source, "email");
  EXPECT_EQ(s.source_format, "pdf");
  EXPECT_EQ(s.currency, "EUR");
  EXPECT_EQ(s.supplier_nif, "");
  EXPECT_EQ(s.invoice_number, "12");
  // The field has a trailing underscore because concept is a keyword since C++20; the dictionary
  // key is plain "concept".
  EXPECT_EQ(s.concept_, "");
  EXPECT_EQ(s.notes, "");
  EXPECT_EQ(s.created_at, "2025-03-14 10:00:00");
  // A missing timestamp stays unset rather than becoming an empty text, so it can be written as
  // null.
  EXPECT_EQ(s.updated_at, std::nullopt);
}

TEST(SpendingTest, RoundTrip) {
  // The first record leaves its amounts to be derived: VAT 10.5, IRPF 7.5 and a total of 52.99.
  // The second gives a total of 2.0 where 1.82 would be derived, so it would change if reading
  // worked the total out again.
  const Spending spendings[] = {
      Spending({.supplier_nif = "B87654321",
                .supplier_name = "Proveedor SA",
                .invoice_number = "F-2025-118",
                .issue_date = "2025-03-01",
                .due_date = "2025-03-31",
                .concept_ = "Alojamiento web",
                .category = "Servicios",
                .base = 49.99,
                .irpf_rate = 15.0,
                .vat_deductible_pct = 50.0,
                .status = "partial",
                .source = "import",
                .source_format = "facturae",
                .source_path = "/tmp/f.xsig",
                .raw_xml = "<Facturae/>",
                .notes = "anual",
                .id = 8,
                .created_at = "2025-03-02 09:00:00",
                .updated_at = "2025-03-05 09:00:00"}),
      Spending({.base = 1.5, .total = 2.0}),
      Spending(),
  };
  for (const auto& s : spendings) {
    Json d = s.to_dict();
    EXPECT_EQ(keys_of(d), (std::vector<std::string>{"id",
                                                    "supplier_nif",
                                                    "supplier_name",
                                                    "invoice_number",
                                                    "issue_date",
                                                    "due_date",
                                                    "concept",
                                                    "category",
                                                    "base",
                                                    "vat_rate",
                                                    "vat_amount",
                                                    "irpf_rate",
                                                    "irpf_amount",
                                                    "total",
                                                    "vat_deductible_pct",
                                                    "deductible_vat_amount",
                                                    "currency",
                                                    "status",
                                                    "source",
                                                    "source_format",
                                                    "source_path",
                                                    "raw_xml",
                                                    "notes",
                                                    "created_at",
                                                    "updated_at"}));
    Spending back = Spending::from_dict(d);
    // Equality is exact even for the doubles, as the dictionary holds the already rounded values
    // and rounding them once more must not move them.
    EXPECT_EQ(back, s) << d.dump();
    EXPECT_EQ(back.to_dict(), d);
  }
}
