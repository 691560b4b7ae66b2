// The worked amount examples of the records, as one table: each amount is rounded once to
// the cent in decimal, an exact half away from zero, and a total is the sum of its parts.
#include <gtest/gtest.h>

#include <functional>

#include "models/budget.h"
#include "models/invoice.h"
#include "models/spending.h"
#include "utils/numbers.h"

using namespace nubelia;

namespace {

// One row of the table. The dictionary is built by a function, so the records are made when the
// loop reaches the row, and expected names just the keys that the row is about.
struct Worked {
  const char* name;
  std::function<Json()> dict;
  std::vector<std::pair<const char*, double>> expected;
};

// The rate defaults to 21, so rows that pass two numbers are worked at 21 %.
Json line(double q, double price, double rate = 21.0) {
  return InvoiceItem{.description = "x", .quantity = q, .unit_price = price, .vat_rate = rate}.to_dict();
}

Json invoice(std::vector<InvoiceItem> items, double irpf) {
  return Invoice({.invoice_number = "1", .items = std::move(items), .irpf_rate = irpf}).to_dict();
}

Json budget(std::vector<InvoiceItem> items, double irpf) {
  return Budget{.budget_number = "0000001", .items = std::move(items), .irpf_rate = irpf}.to_dict();
}

Json spending(double base, double irpf_rate = 0.0) {
  return Spending({.base = base, .irpf_rate = irpf_rate}).to_dict();
}

}  // namespace

TEST(WorkedAmounts, RoundedEachFromItsExactValue) {
  // 3 x 19.99 gives 59.97, its VAT of 12.5937 becomes 12.59, and the total is 72.56. The base of
  // 12.5 has a VAT of exactly 2.625, which goes up to 2.63. As a double, 1.005 lies just under its
  // written value, so rounding the binary number would give 1.00 where 1.01 is expected.
  const std::vector<Worked> table = {
      {"line 3 x 19.99",
       [] { return line(3, 19.99); },
       {{"sum_no_vat", 59.97}, {"vat_amount", 12.59}, {"total_with_vat", 72.56}}},
      {"line base 12.5: exact halves away from zero",
       [] { return line(1, 12.5); },
       {{"sum_no_vat", 12.5}, {"vat_amount", 2.63}, {"total_with_vat", 15.13}}},
      {"line 1.005 is read as written",
       [] { return line(1, 1.005); },
       {{"sum_no_vat", 1.01}, {"vat_amount", 0.21}, {"total_with_vat", 1.22}}},
      {"negative line rounds symmetrically",
       [] { return line(-1, 0.125, 0.0); },
       {{"sum_no_vat", -0.13}, {"vat_amount", 0.0}, {"total_with_vat", -0.13}}},
      {"invoice 3 x 19.99 + 100.00, IRPF 15",
       [] {
         return invoice({{.quantity = 3, .unit_price = 19.99}, {.quantity = 1, .unit_price = 100.0}}, 15.0);
       },
       {{"subtotal", 159.97}, {"total_vat", 33.59}, {"irpf_amount", 24.0}, {"total_amount", 169.56}}},
      {"invoice 100.00 at 21 %, IRPF 15",
       [] { return invoice({{.quantity = 1, .unit_price = 100.0}}, 15.0); },
       {{"subtotal", 100.0}, {"total_vat", 21.0}, {"irpf_amount", 15.0}, {"total_amount", 106.0}}},
      {"budget without lines",
       [] { return budget({}, 15.0); },
       {{"subtotal", 0.0}, {"iva_total", 0.0}, {"irpf_total", 0.0}, {"total_amount", 0.0}}},
      {"budget 1.5 at 21 %: the total is base plus the rounded VAT",
       [] { return budget({{.quantity = 1, .unit_price = 1.5}}, 0.0); },
       {{"subtotal", 1.5}, {"iva_total", 0.32}, {"irpf_total", 0.0}, {"total_amount", 1.82}}},
      {"budget 1.5 with IRPF 15: the total is the sum of the rounded parts",
       [] { return budget({{.quantity = 1, .unit_price = 1.5}}, 15.0); },
       {{"subtotal", 1.5}, {"iva_total", 0.32}, {"irpf_total", 0.23}, {"total_amount", 1.59}}},
      {"spending 100 at 21 %, IRPF 15",
       [] { return spending(100.0, 15.0); },
       {{"vat_amount", 21.0}, {"irpf_amount", 15.0}, {"total", 106.0}}},
      {"spending 33.33: VAT 6.9993", [] { return spending(33.33); }, {{"vat_amount", 7.0}, {"total", 40.33}}},
      {"spending 1.5: the total adds the rounded VAT",
       [] { return spending(1.5); },
       {{"vat_amount", 0.32}, {"total", 1.82}}},
      {"spending 3.5: VAT 0.735 rounds up", [] { return spending(3.5); }, {{"vat_amount", 0.74}, {"total", 4.24}}},
  };
  // The dictionary amounts must equal the literals exactly, with no tolerance, so a trace of
  // binary addition left in a total fails. A missing key makes at() throw instead of comparing
  // against nothing.
  for (const auto& w : table) {
    Json d = w.dict();
    for (const auto& [key, value] : w.expected) EXPECT_EQ(d.at(key).get<double>(), value) << w.name << ": " << key;
  }
}

// VAT is summed before it is rounded: 12.5937 + 21 = 33.5937, so 33.59. IRPF is 15 % of 159.97,
// 23.9955, so 24.00. The verifactu total leaves IRPF out, 159.97 + 33.59 = 193.56, while the
// invoice total takes it off and gives 169.56.
TEST(WorkedAmounts, InvoiceTotalsAreSumsOfRoundedParts) {
  Invoice inv({.invoice_number = "1",
               .items = {{.quantity = 3, .unit_price = 19.99}, {.quantity = 1, .unit_price = 100.0}},
               .irpf_rate = 15.0});
  EXPECT_EQ(inv.subtotal(), 159.97);
  EXPECT_EQ(inv.total_vat(), 33.59);
  EXPECT_TRUE(inv.irpf_applies());
  EXPECT_EQ(inv.irpf_amount(), 24.0);
  EXPECT_EQ(inv.total_amount_verifactu(), 193.56);
  EXPECT_EQ(inv.total_amount(), 169.56);
}
