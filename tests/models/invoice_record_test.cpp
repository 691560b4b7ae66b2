/*
 * Checks what an invoice record fills in for itself when it is built, and how its totals follow
 * from its lines. Construction completes missing dates, parties and offset from the clock and
 * defaults, while given values are mostly kept. Totals are computed from the current lines, so
 * lines added later count. The tests that depend on the time put a FixedClock in place before they
 * build the invoice.
 */
#include <gtest/gtest.h>

#include "model_test_support.h"
#include "models/invoice.h"

using namespace nubelia;
using nubelia::test::FixedClock;
using nubelia::test::local;
using nubelia::test::utc;

TEST(InvoiceRecordTest, BuiltFromNumberAloneIsCompleted) {
  FixedClock clock(utc(2025, 1, 15, 9, 30, 0, 250));
  Invoice inv({.invoice_number = "000001"});
  EXPECT_EQ(inv.full_invoice_number(), "000001");
  EXPECT_EQ(inv.issue_date, DateTime{local(2025, 1, 15, 9, 30, 0, 250)});  // TZ=UTC in the tests
  ASSERT_TRUE(inv.generation_timestamp);
  // January in Madrid is one hour ahead of UTC, so 09:30 becomes 10:30+01:00, with the 250
  // microseconds kept.
  EXPECT_EQ(to_iso(*inv.generation_timestamp), "2025-01-15T10:30:00.000250+01:00");
  EXPECT_EQ(inv.timezone_offset, "01");
  EXPECT_EQ(inv.issuer, (Issuer{{.name = "", .address = "", .nif = ""}}));
  EXPECT_EQ(inv.recipient, (Recipient{{.name = "", .address = "", .nif = ""}}));
  EXPECT_EQ(inv.banking, BankingInfo{});
  EXPECT_EQ(inv.facturae_data, std::nullopt);
  EXPECT_TRUE(inv.items.empty());
  EXPECT_EQ(inv.subtotal(), 0.0);
  EXPECT_EQ(inv.total_vat(), 0.0);
  EXPECT_EQ(inv.irpf_amount(), 0.0);
  EXPECT_EQ(inv.total_amount_verifactu(), 0.0);
  EXPECT_EQ(inv.total_amount(), 0.0);
  EXPECT_FALSE(inv.irpf_applies());
}

TEST(InvoiceRecordTest, GenerationOffsetFollowsTheSeasonOnlyWhenStamped) {
  {
    FixedClock clock(utc(2025, 7, 1, 8, 0));
    // The given "01" is overwritten, because the record stamps the time itself and the offset has
    // to match that summer stamp.
    Invoice summer({.invoice_number = "1", .timezone_offset = "01"});
    EXPECT_EQ(summer.timezone_offset, "02");
    EXPECT_EQ(to_iso(*summer.generation_timestamp), "2025-07-01T10:00:00+02:00");
  }
  // A given time stamp keeps the given (or default) offset text, even in summer.
  Invoice given(
      {.invoice_number = "1", .generation_timestamp = DateTime{local(2025, 7, 1, 10), std::chrono::seconds(7200)}});
  EXPECT_EQ(given.timezone_offset, "01");
  EXPECT_EQ(to_iso(*given.generation_timestamp), "2025-07-01T10:00:00+02:00");
}

// Only an empty series drops the dash; a single blank counts as a series.
TEST(InvoiceRecordTest, FullNumber) {
  struct Case {
    const char* series;
    const char* expected;
  } cases[] = {{"F1-2026", "F1-2026-000001"}, {"", "000001"}, {" ", " -000001"}};
  for (auto& c : cases)
    EXPECT_EQ(Invoice({.invoice_number = "000001", .invoice_series = c.series}).full_invoice_number(), c.expected);
}

// Adding 0.1 ten times as doubles gives slightly less than 1, so the sum has to be made in cents.
TEST(InvoiceRecordTest, TenTenthLinesSumToExactlyOne) {
  Invoice inv({.invoice_number = "1"});
  for (int i = 0; i < 10; ++i) inv.items.push_back({.description = "x", .quantity = 1, .unit_price = 0.1});
  EXPECT_EQ(inv.subtotal(), 1.0);
}

TEST(InvoiceRecordTest, IrpfOnlyForPositiveRates) {
  for (double rate : {0.0, -15.0}) {
    Invoice inv({.invoice_number = "1", .items = {{.quantity = 1, .unit_price = 100.0}}, .irpf_rate = rate});
    EXPECT_FALSE(inv.irpf_applies());
    EXPECT_EQ(inv.irpf_amount(), 0.0);
    EXPECT_EQ(inv.total_amount(), inv.total_amount_verifactu());
  }
}

// The withheld part is negative too, so subtracting it brings the total nearer to zero: -120 -
// 25.2 + 18 = -127.2.
TEST(InvoiceRecordTest, RectifyingInvoiceWithNegativeLines) {
  Invoice inv({.invoice_number = "1",
               .items = {{.quantity = -1, .unit_price = 100.0}, {.quantity = -2, .unit_price = 10.0}},
               .invoice_type = "R1",
               .irpf_rate = 15.0});
  EXPECT_EQ(inv.subtotal(), -120.0);
  EXPECT_EQ(inv.total_vat(), -25.2);
  EXPECT_EQ(inv.irpf_amount(), -18.0);
  EXPECT_EQ(inv.total_amount(), -127.2);
  EXPECT_EQ(inv.total_amount_verifactu(), -145.2);
}

// An issuer made of empty texts still counts as given and is not replaced by the default one.
TEST(InvoiceRecordTest, GivenEmptyPartiesAreKept) {
  Issuer empty_issuer{{.name = "", .address = "", .nif = "", .country_code = ""}, ""};
  Invoice inv({.invoice_number = "1", .issuer = empty_issuer});
  EXPECT_EQ(inv.issuer, empty_issuer);
}
