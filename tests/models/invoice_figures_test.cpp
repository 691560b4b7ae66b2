// An invoice's figures: each line's amount rounded once to the cent, per rate the VAT on the
// sum of that rate's line amounts rounded once, and every total the sum of rounded parts.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "models/budget.h"
#include "models/invoice.h"

using namespace nubelia;

namespace {

// Cents of n / 100 rounded half away from zero, in integers.
std::int64_t cents_of_hundredths(std::int64_t n) { return n >= 0 ? (n + 50) / 100 : -((-n + 50) / 100); }

// Checks what must hold for any result, whatever the expected numbers of a case are, so a figure
// rounded on its own shows up here even if it looks plausible alone. The name only labels a
// failure.
void expect_invariants(const InvoiceFigures& f, const char* name) {
  // The IRPF is withheld from the total but left out of total_verifactu, so the two differ by
  // exactly f.irpf.
  EXPECT_EQ(f.subtotal + f.total_vat - f.irpf, f.total) << name;
  EXPECT_EQ(f.subtotal + f.total_vat, f.total_verifactu) << name;
  Money bases, vats;
  for (const TaxFigures& g : f.taxes) {
    // VAT comes from the group's rounded base, not from its lines: three lines of 0.05 at 21 %
    // give a base of 15 cents and 3.15, so 3 cents, of VAT.
    EXPECT_EQ(g.vat, g.base.percent(g.rate)) << name;
    bases += g.base;
    vats += g.vat;
  }
  EXPECT_EQ(bases, f.subtotal) << name;
  EXPECT_EQ(vats, f.total_vat) << name;
}

}  // namespace

// Expected figures are in cents. For 9.50 with IRPF 15, the VAT is 199.5 cents, rounded to 200,
// the IRPF 142.5, rounded to 143, and the total 950 + 200 - 143 = 1007. Prices such as 1.005 and
// 2.675 lie just below the written value as doubles, yet must round up to 101 and 268, so rounding
// has to follow the decimal digits.
TEST(InvoiceFigures, EachCaseAddsUpToItsTotalAndItsRectificationToTheOpposite) {
  const struct {
    const char* name;
    std::vector<InvoiceItem> items;
    double irpf;
    long long subtotal, vat, irpf_cents, total;
  } table[] = {
      {"3 x 3.335", {{.quantity = 3, .unit_price = 3.335}}, 0, 1001, 210, 0, 1211},
      {"1.005", {{.quantity = 1, .unit_price = 1.005}}, 0, 101, 21, 0, 122},
      {"0.015", {{.quantity = 1, .unit_price = 0.015}}, 0, 2, 0, 0, 2},
      {"3 x 0.005", {{.quantity = 3, .unit_price = 0.005}}, 0, 2, 0, 0, 2},
      {"9.50", {{.quantity = 1, .unit_price = 9.50}}, 0, 950, 200, 0, 1150},
      {"25.50", {{.quantity = 1, .unit_price = 25.50}}, 0, 2550, 536, 0, 3086},
      {"10.125", {{.quantity = 1, .unit_price = 10.125}}, 0, 1013, 213, 0, 1226},
      {"2.675", {{.quantity = 1, .unit_price = 2.675}}, 0, 268, 56, 0, 324},
      {"9.50 with IRPF 15", {{.quantity = 1, .unit_price = 9.50}}, 15, 950, 200, 143, 1007},
      {"VAT per rate, not per line: 3 lines of 0.05",
       {{.quantity = 1, .unit_price = 0.05}, {.quantity = 1, .unit_price = 0.05}, {.quantity = 1, .unit_price = 0.05}},
       0,
       15,
       3,
       0,
       18},
      {"two rates",
       {{.quantity = 2, .unit_price = 1.995}, {.quantity = 1, .unit_price = 10, .vat_rate = 10}},
       0,
       1399,
       184,
       0,
       1583},
      {"a negative line",
       {{.quantity = 1, .unit_price = 20}, {.quantity = -1, .unit_price = 9.50}},
       0,
       1050,
       221,
       0,
       1271},
      {"fractional quantity", {{.quantity = 1.5, .unit_price = 0.07}}, 0, 11, 2, 0, 13},
  };
  for (const auto& row : table) {
    const InvoiceFigures f = compute_figures(row.items, row.irpf);
    expect_invariants(f, row.name);
    EXPECT_EQ(f.subtotal.cents(), row.subtotal) << row.name;
    EXPECT_EQ(f.total_vat.cents(), row.vat) << row.name;
    EXPECT_EQ(f.irpf.cents(), row.irpf_cents) << row.name;
    EXPECT_EQ(f.total.cents(), row.total) << row.name;

    // The rectification negates each quantity: every figure is the opposite.
    std::vector<InvoiceItem> negated = row.items;
    // Holds only if halves round away from zero: 10.125 gives 1013 cents, so -10.125 must give
    // -1013, where rounding halves upwards would give -1012.
    for (InvoiceItem& item : negated) item.quantity = -item.quantity;
    const InvoiceFigures r = compute_figures(negated, row.irpf);
    expect_invariants(r, row.name);
    EXPECT_EQ(r.subtotal, -f.subtotal) << row.name;
    EXPECT_EQ(r.total_vat, -f.total_vat) << row.name;
    EXPECT_EQ(r.irpf, -f.irpf) << row.name;
    EXPECT_EQ(r.total, -f.total) << row.name;

    // The stored form and a quote of the same lines carry the same figures.
    Invoice invoice({.invoice_number = "1", .items = row.items, .irpf_rate = row.irpf});
    const Json d = invoice.to_dict();
    // The stored amounts are doubles in euros, so they are turned back into Money before the
    // comparison and not compared as floating point.
    EXPECT_EQ(Money::from_euros(d["subtotal"].get<double>()), f.subtotal) << row.name;
    EXPECT_EQ(Money::from_euros(d["total_vat"].get<double>()), f.total_vat) << row.name;
    EXPECT_EQ(Money::from_euros(d["irpf_amount"].get<double>()), f.irpf) << row.name;
    EXPECT_EQ(Money::from_euros(d["total_amount"].get<double>()), f.total) << row.name;
    EXPECT_EQ(Invoice::from_dict(d).figures().total, f.total) << row.name;
    const Budget budget{.budget_number = "0000001", .items = row.items, .irpf_rate = row.irpf};
    EXPECT_EQ(Money::from_euros(budget.to_dict()["total_amount"].get<double>()), f.total) << row.name;
  }
}

// The group key is the pair of rate and regime, so two lines at 21 % with regimes "01" and "3"
// stay apart and three lines make three groups. The one-digit "3" is padded to "03" in the group.
TEST(InvoiceFigures, GroupsByRateAndRegimeKeyInOrderOfFirstAppearance) {
  std::vector<InvoiceItem> items = {{.quantity = 1, .unit_price = 0.05, .vat_rate = 21, .regime_code = "01"},
                                    {.quantity = 1, .unit_price = 0.05, .vat_rate = 10, .regime_code = "01"},
                                    {.quantity = 1, .unit_price = 0.05, .vat_rate = 21, .regime_code = "3"}};
  const InvoiceFigures by_line_keys = compute_figures(items, 0);
  ASSERT_EQ(by_line_keys.taxes.size(), 3u);
  EXPECT_EQ(by_line_keys.taxes[2].regime, "03");
  // The invoice's own key puts both 21 % lines in one group.
  const InvoiceFigures by_invoice_key = compute_figures(items, 0, "02");
  ASSERT_EQ(by_invoice_key.taxes.size(), 2u);
  // Index 0 is the 21 % group because its rate comes first in the list: 5 + 5 = 10 cents of base,
  // 2.1 cents of VAT, rounded to 2.
  EXPECT_EQ(by_invoice_key.taxes[0].base.cents(), 10);
  EXPECT_EQ(by_invoice_key.taxes[0].vat.cents(), 2);
}

// Prices 0.01 .. 200.00, quantities 1, 2, 3, 7 and the usual rates, each against integer
// arithmetic on the same digits.
TEST(InvoiceFigures, MatchTheIntegerComputationOverPricesQuantitiesAndRates) {
  const int quantities[] = {1, 2, 3, 7};
  const int rates[] = {4, 5, 7, 10, 21};
  for (std::int64_t price_cents = 1; price_cents <= 20000; ++price_cents) {
    const double price = static_cast<double>(price_cents) / 100.0;
    for (int q : quantities) {
      for (int r : rates) {
        // The casts are needed because an int variable may not narrow to double inside braces.
        const std::vector<InvoiceItem> items = {{.quantity = double(q), .unit_price = price, .vat_rate = double(r)}};
        const InvoiceFigures f = compute_figures(items, 15);
        // Exact without rounding, since the price is a whole number of cents and the quantity an
        // integer. Only the VAT and the IRPF can have a fraction of a cent.
        const std::int64_t base = q * price_cents;
        // Cents times a percentage are hundredths of a cent: 950 * 21 = 19950 becomes 200.
        const std::int64_t vat = cents_of_hundredths(base * r);
        const std::int64_t irpf = cents_of_hundredths(base * 15);
        // ASSERT ends the test at the first mismatch, as the loops cover 20000 * 4 * 5 = 400000
        // combinations and one fault could otherwise print as many failures.
        ASSERT_EQ(f.subtotal.cents(), base) << q << " x " << price;
        ASSERT_EQ(f.total_vat.cents(), vat) << q << " x " << price << " @ " << r;
        ASSERT_EQ(f.irpf.cents(), irpf) << q << " x " << price;
        ASSERT_EQ(f.total.cents(), base + vat - irpf) << q << " x " << price << " @ " << r;
      }
    }
  }
}
