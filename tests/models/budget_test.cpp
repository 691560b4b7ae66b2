/*
 * Checks how a quote is turned into its dictionary and back, and how its totals are worked out.
 * Totals are computed from the lines and the IRPF rate whenever they are asked for; the dictionary
 * carries them outwards, but reading ignores them. Reading is strict about rates, lines and bank
 * details, where a wrong shape throws, and lenient about dates, which fall back or become absent.
 * Tests that touch the present moment freeze the clock first, because a missing issue date becomes
 * the current time.
 */
#include "models/budget.h"

#include <gtest/gtest.h>

#include "model_test_support.h"
#include "utils/errors.h"

using namespace nubelia;
using nubelia::test::FixedClock;
using nubelia::test::keys_of;
using nubelia::test::local;
using nubelia::test::LogCapture;
using nubelia::test::utc;

namespace {

// A budget with a value for each key of the dictionary, so that a field lost on the way shows. The
// creation, sending and approval times are left unset, because to_dict does not write them.
Budget full_budget() {
  return Budget{.budget_number = "0000007",
                .series = "P",
                .issue_date = DateTime{local(2025, 3, 14, 9, 30, 5, 123456)},
                .valid_until = DateTime{local(2025, 4, 14), std::chrono::seconds(7200)},
                .customer_nif = "B12345678",
                .customer_name = "Cliente SL",
                .customer_address = "Calle Mayor 1, Madrid",
                .customer_email = "cliente@example.com",
                .items = {{.description = "Horas", .quantity = 1.5, .unit_price = 40.0},
                          {.description = "Licencia", .quantity = 2, .unit_price = 19.99, .vat_rate = 10.0}},
                .banking = BankingInfo{"Banco", "ES9121000418450200051332", "CAIXESBBXXX"},
                .irpf_rate = 15.0,
                .payment_method = "02",
                .payment_terms = "30 días",
                .notes = "Gracias",
                .status = "initial_sent",
                .pdf_path = "/tmp/P-0000007.pdf",
                .signed_pdf_path = "/tmp/P-0000007_signed.pdf",
                .initial_invoice_id = 12,
                .final_invoice_id = 13,
                .id = 4};
}

}  // namespace

// The order of the keys is compared as well as their names, so adding, removing or moving one
// fails here.
TEST(BudgetTest, DictionaryHasTwentyFourKeysInOrder) {
  Json d = full_budget().to_dict();
  EXPECT_EQ(keys_of(d), (std::vector<std::string>{"id",
                                                  "budget_number",
                                                  "series",
                                                  "issue_date",
                                                  "valid_until",
                                                  "customer_nif",
                                                  "customer_name",
                                                  "customer_address",
                                                  "customer_email",
                                                  "items",
                                                  "banking",
                                                  "subtotal",
                                                  "iva_total",
                                                  "irpf_rate",
                                                  "irpf_total",
                                                  "total_amount",
                                                  "payment_method",
                                                  "payment_terms",
                                                  "notes",
                                                  "status",
                                                  "pdf_path",
                                                  "signed_pdf_path",
                                                  "initial_invoice_id",
                                                  "final_invoice_id"}));
  EXPECT_EQ(d["issue_date"], "2025-03-14T09:30:05.123456");
  // The offset of 7200 seconds is written as +02:00, while the issue date above, which was given
  // no offset, is written without one. Midnight is spelled out in full.
  EXPECT_EQ(d["valid_until"], "2025-04-14T00:00:00+02:00");
  EXPECT_EQ(d["items"].size(), 2u);
  EXPECT_EQ(d["items"][0], full_budget().items[0].to_dict());
  EXPECT_EQ(d["banking"]["iban"], "ES9121000418450200051332");
}

TEST(BudgetTest, MinimalBudgetWritesNullsAndDefaultBankDetails) {
  Budget b{.budget_number = "0000001", .issue_date = DateTime{local(2025, 1, 2)}};
  // Comparing the dumped text fixes more than the values: 0.0 must stay a decimal and not become
  // 0, absent paths and ids must be null, and absent bank details become an object of three empty
  // strings.
  EXPECT_EQ(b.to_dict().dump(),
            R"({"id":null,"budget_number":"0000001","series":"","issue_date":"2025-01-02T00:00:00",)"
            R"("valid_until":null,"customer_nif":"","customer_name":"","customer_address":"",)"
            R"("customer_email":"","items":[],"banking":{"bank_name":"","iban":"","swift":""},)"
            R"("subtotal":0.0,"iva_total":0.0,"irpf_rate":0.0,"irpf_total":0.0,"total_amount":0.0,)"
            R"("payment_method":"01","payment_terms":"","notes":"","status":"draft","pdf_path":null,)"
            R"("signed_pdf_path":null,"initial_invoice_id":null,"final_invoice_id":null})");
}

TEST(BudgetTest, TotalsAreTheSumsOfRoundedParts) {
  // With one line of 1.5 at the default 21 %, the VAT of 0.315 becomes 0.32 and 15 % of IRPF,
  // 0.225, becomes 0.23, so the total is 1.5 + 0.32 - 0.23 = 1.59. A negative IRPF rate withholds
  // nothing. Adding 0.1 ten times in doubles gives 0.9999999999999999, yet the subtotal must be
  // exactly 1.0.
  struct Case {
    std::vector<InvoiceItem> items;
    double irpf_rate;
    double subtotal, iva, irpf, total;
  } cases[] = {
      {{}, 15.0, 0.0, 0.0, 0.0, 0.0},
      {{{.quantity = 1, .unit_price = 1.5}}, 0.0, 1.5, 0.32, 0.0, 1.82},
      {{{.quantity = 1, .unit_price = 1.5}}, 15.0, 1.5, 0.32, 0.23, 1.59},
      {{{.quantity = 1, .unit_price = 1.5}}, -5.0, 1.5, 0.32, 0.0, 1.82},
      {std::vector<InvoiceItem>(10, InvoiceItem{.quantity = 1, .unit_price = 0.1, .vat_rate = 0.0}), 0.0, 1.0, 0.0, 0.0,
       1.0},
  };
  for (const auto& c : cases) {
    Budget b{.budget_number = "1", .items = c.items, .irpf_rate = c.irpf_rate};
    EXPECT_EQ(b.subtotal(), c.subtotal);
    // VAT and total may differ from the literal by the last bits of a double, which
    // EXPECT_DOUBLE_EQ tolerates; subtotal and IRPF are compared exactly.
    EXPECT_DOUBLE_EQ(b.iva_total(), c.iva);
    EXPECT_EQ(b.irpf_total(), c.irpf);
    EXPECT_DOUBLE_EQ(b.total_amount(), c.total);
  }
}

TEST(BudgetTest, FullNumber) {
  // An empty series and an absent one must both give the bare number, without a leading dash.
  struct Case {
    std::optional<std::string> series;
    const char* expected;
  } cases[] = {{"", "0000003"}, {std::nullopt, "0000003"}, {"P", "P-0000003"}, {"2025", "2025-0000003"}};
  for (const auto& c : cases)
    EXPECT_EQ((Budget{.budget_number = "0000003", .series = c.series}).full_budget_number(), c.expected);
}

TEST(BudgetTest, FromEmptyDictionaryTakesDefaults) {
  // The missing issue date is filled with the current time, and the expected budget below asks for
  // it again; the two agree only because the clock stands still.
  FixedClock clock(utc(2025, 6, 1, 8, 15, 30, 250));
  Budget b = Budget::from_dict(Json::object());
  Budget expected{.budget_number = "", .issue_date = DateTime::local_now(), .banking = BankingInfo{}};
  EXPECT_EQ(b, expected);
  EXPECT_FALSE(b.valid_until);
  EXPECT_TRUE(b.banking);
  // An empty object is a valid budget, but null in place of the object is refused.
  EXPECT_THROW(Budget::from_dict(Json(nullptr)), InvalidValueError);
}

TEST(BudgetTest, NullKeysGiveAbsentValues) {
  // A null key is not a missing one: a missing series reads as an empty text and a missing status
  // as "draft", while null leaves both absent. Bank details are the exception, since null gives an
  // empty record there.
  Budget b = Budget::from_dict(Json{{"budget_number", "0000009"},
                                    {"series", nullptr},
                                    {"customer_name", nullptr},
                                    {"status", nullptr},
                                    {"banking", nullptr},
                                    {"id", nullptr}});
  EXPECT_EQ(b.series, std::nullopt);
  EXPECT_EQ(b.full_budget_number(), "0000009");
  EXPECT_EQ(b.customer_name, std::nullopt);
  EXPECT_EQ(b.status, std::nullopt);
  EXPECT_EQ(b.banking, BankingInfo{});
  Json d = b.to_dict();
  EXPECT_TRUE(d["series"].is_null());
  EXPECT_TRUE(d["customer_name"].is_null());
  // Absent values are written as null again, so they survive the round trip without turning into
  // defaults.
  EXPECT_EQ(Budget::from_dict(d), b);
}

TEST(BudgetTest, IrpfRateAndLinesAreReadStrictly) {
  // Numbers are accepted as text too, even with spaces around them. Null, words and arrays are
  // refused for the rate, and so are lines that are not an array of objects. An empty object of
  // bank details is fine and leaves the rate at its default of 0.
  struct Case {
    Json input;
    std::optional<double> irpf_rate;  // absent: the reading fails
  } cases[] = {
      {{{"irpf_rate", "15"}}, 15.0},
      {{{"irpf_rate", 7}}, 7.0},
      {{{"irpf_rate", " 7.5 "}}, 7.5},
      {{{"irpf_rate", nullptr}}, std::nullopt},
      {{{"irpf_rate", "quince"}}, std::nullopt},
      {{{"irpf_rate", Json::array({15})}}, std::nullopt},
      {{{"items", nullptr}}, std::nullopt},
      {{{"items", "[]"}}, std::nullopt},
      {{{"items", Json::array({1})}}, std::nullopt},
      {{{"banking", "Banco"}}, std::nullopt},
      {{{"banking", Json::object()}}, 0.0},
  };
  for (const auto& c : cases) {
    if (c.irpf_rate) {
      EXPECT_EQ(Budget::from_dict(c.input).irpf_rate, *c.irpf_rate) << c.input.dump();
    } else {
      EXPECT_THROW(Budget::from_dict(c.input), InvalidValueError) << c.input.dump();
    }
  }
}

TEST(BudgetTest, StoredTotalsAreNeverReadBack) {
  // The budget has no lines, so its totals are 0 whatever the stored 999 says; only the rate is
  // taken from the input.
  Budget b = Budget::from_dict(Json{{"subtotal", 999}, {"total_amount", 999}, {"irpf_rate", 15}});
  EXPECT_EQ(b.subtotal(), 0.0);
  EXPECT_EQ(b.to_dict()["total_amount"], 0.0);
}

TEST(BudgetTest, DatesReadTolerantly) {
  FixedClock clock(utc(2025, 6, 1, 8, 15, 30));
  // The warning is listened for under the invoice model's logger, which is where the date reading
  // reports.
  LogCapture log("models.invoice");
  Budget bad = Budget::from_dict(Json{{"issue_date", "2025-13-01"}, {"valid_until", ""}});
  EXPECT_EQ(bad.issue_date, DateTime::local_now());
  EXPECT_EQ(bad.valid_until, std::nullopt);
  // Two dates were unusable but only one line is logged: month 13 is a fault worth a warning,
  // while an empty end date simply means there is none.
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0], "warning - Invalid date in database: '2025-13-01', using fallback");

  Budget good = Budget::from_dict(Json{{"issue_date", "2025-03-14 10:00:00"}, {"valid_until", "2025-04-01"}});
  EXPECT_EQ(good.issue_date, DateTime{local(2025, 3, 14, 10)});
  EXPECT_EQ(good.valid_until, DateTime{local(2025, 4, 1)});
  // An unreadable end date becomes absent; unlike the issue date, it does not fall back to the
  // present moment.
  Budget unreadable_end = Budget::from_dict(Json{{"valid_until", "01/04/2025"}});
  EXPECT_EQ(unreadable_end.valid_until, std::nullopt);
}

TEST(BudgetTest, RoundTrip) {
  Budget with_times = full_budget();
  with_times.created_at = DateTime{local(2025, 3, 14, 9)};
  with_times.sent_at = DateTime{local(2025, 3, 15, 9)};
  with_times.approved_at = DateTime{local(2025, 3, 16, 9)};
  // One microsecond after midnight checks that the smallest fraction of a second survives being
  // written and read.
  Budget no_banking{.budget_number = "0000002", .issue_date = DateTime{local(2025, 1, 1, 0, 0, 0, 1)}};
  no_banking.items = {{.description = "Kit", .quantity = 3, .unit_price = 0.1}};
  struct Case {
    const char* name;
    Budget budget;
  } cases[] = {{"full", full_budget()}, {"time stamps set", with_times}, {"no bank details", no_banking}};
  for (const auto& c : cases) {
    Json d = c.budget.to_dict();
    Budget back = Budget::from_dict(d);
    Budget expected = c.budget;
    // The three time stamps are not in the dictionary, so they cannot come back and are cleared
    // from what is expected.
    expected.created_at = expected.sent_at = expected.approved_at = std::nullopt;
    // Absent bank details are written as empty strings and therefore return as an empty record,
    // not as absent.
    if (!expected.banking) expected.banking = BankingInfo{};
    EXPECT_EQ(back, expected) << c.name;
    // Writing the result again must give the same dictionary, so repeated saving and loading
    // changes nothing further.
    EXPECT_EQ(back.to_dict(), d) << c.name;
  }
}
