/*
 * Checks how a payment is completed, read from a dictionary and written back. Direct construction
 * and from_dict both fill in a missing direction from the source type and round the amount to
 * cents, so a record obeys the same rules however it was made. Reading is lenient with single
 * fields, where an unreadable value becomes a default, but a dictionary of the wrong kind throws.
 * Writing gives a fixed list of keys that reads back to an equal payment.
 */
#include "models/payment.h"

#include <gtest/gtest.h>

#include "model_test_support.h"
#include "utils/errors.h"

using namespace nubelia;
using nubelia::test::keys_of;

// Null is read like an empty dictionary, but an array is refused. The unset id and creation time
// are written as null, the other missing texts as "".
TEST(PaymentTest, FromEmptyDictionaryTakesDefaults) {
  for (const Json& d : {Json::object(), Json(nullptr)}) {
    Payment p = Payment::from_dict(d);
    EXPECT_EQ(p, Payment(PaymentFields{.direction = "in"})) << d.dump();
    EXPECT_EQ(p.to_dict().dump(), R"({"id":null,"source_type":"invoice","source_id":0,"direction":"in","amount":0.0,)"
                                  R"("payment_date":"","method":"","reference":"","notes":"","created_at":null})");
  }
  EXPECT_THROW(Payment::from_dict(Json::array()), InvalidValueError);
}

// The source type is settled first and the direction follows from it: "credit" is unknown and
// becomes "invoice", whose default is "in". Matching is exact, so "Spending" is an invoice as
// well. A valid direction wins over the default, as in a spending that is "in".
TEST(PaymentTest, SourceTypeAndDirection) {
  struct Case {
    Json source_type, direction;
    const char* expected_source;
    const char* expected_direction;
  } cases[] = {
      {"spending", nullptr, "spending", "out"},
      {"invoice", nullptr, "invoice", "in"},
      {"Spending", nullptr, "invoice", "in"},
      {"credit", "", "invoice", "in"},
      {"credit", "out", "invoice", "out"},
      {"spending", "in", "spending", "in"},
      {"spending", "OUT", "spending", "out"},
      {nullptr, "sideways", "invoice", "in"},
      {0, false, "invoice", "in"},
  };
  for (const auto& c : cases) {
    Payment p = Payment::from_dict(Json{{"source_type", c.source_type}, {"direction", c.direction}});
    EXPECT_EQ(p.source_type, c.expected_source) << c.source_type.dump() << " " << c.direction.dump();
    EXPECT_EQ(p.direction, c.expected_direction) << c.source_type.dump() << " " << c.direction.dump();
  }
  // Built directly, the same completion runs.
  EXPECT_EQ(Payment({.source_type = "spending"}).direction, "out");
}

// Halves are rounded away from zero by their decimal value. The double for 1.005 lies slightly
// below it, yet the result must be 1.01, and 0.125, an exact tie, gives 0.13. A text with both
// separators, such as "1.234,56", is unreadable and gives 0.
TEST(PaymentTest, AmountIsReadAndRoundedToCents) {
  struct Case {
    Json value;
    double expected;
  } cases[] = {
      {"12,5", 12.5}, {"1.234,56", 0.0}, {"abc", 0.0}, {"", 0.0},      {nullptr, 0.0}, {10.005, 10.01},
      {1.005, 1.01},  {"-3.333", -3.33}, {7, 7.0},     {"1e2", 100.0}, {true, 0.0},    {" 0,125 ", 0.13},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Payment::from_dict(Json{{"amount", c.value}}).amount, c.expected) << c.value.dump();
  // The constructor rounds too, not just the reader.
  EXPECT_EQ(Payment({.amount = 2.675}).amount, 2.68);
}

// Numbers are cut toward zero, so -42.9 gives -42, but a text must be a whole number as it stands:
// "42.0" gives 0. So does 1e300, which no long long can hold.
TEST(PaymentTest, SourceIdBecomesAWholeNumber) {
  struct Case {
    Json value;
    long long expected;
  } cases[] = {
      {"42", 42},   {" 42 ", 42}, {"-7", -7}, {"+8", 8},  {"42.0", 0}, {42.9, 42}, {-42.9, -42},
      {nullptr, 0}, {"", 0},      {"4 2", 0}, {"abc", 0}, {true, 0},   {1e300, 0}, {"+-1", 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Payment::from_dict(Json{{"source_id", c.value}}).source_id, c.expected) << c.value.dump();
}

// Zero, false and null count as missing and give an empty text, while other numbers are kept as
// their digits.
TEST(PaymentTest, TextsWhereEmptyCountsAsMissing) {
  Payment p = Payment::from_dict(
      Json{{"payment_date", 0}, {"method", 12}, {"reference", false}, {"notes", nullptr}, {"created_at", 5}});
  EXPECT_EQ(p.payment_date, "");
  EXPECT_EQ(p.method, "12");
  EXPECT_EQ(p.reference, "");
  EXPECT_EQ(p.notes, "");
  EXPECT_EQ(p.created_at, "5");
}

TEST(PaymentTest, RoundTrip) {
  // The second payment goes out for an invoice, against the default for its source, and has a
  // negative amount; reading must keep both as given.
  const Payment payments[] = {
      Payment({.source_type = "spending",
               .source_id = 15,
               .amount = 121.0,
               .payment_date = "2025-03-14",
               .method = "transfer",
               .reference = "TR-0099",
               .notes = "second instalment",
               .id = 3,
               .created_at = "2025-03-14 10:00:00"}),
      Payment({.source_id = 1, .direction = "out", .amount = -50.5}),
      Payment(),
  };
  for (const auto& p : payments) {
    Json d = p.to_dict();
    EXPECT_EQ(keys_of(d), (std::vector<std::string>{"id", "source_type", "source_id", "direction", "amount",
                                                    "payment_date", "method", "reference", "notes", "created_at"}));
    Payment back = Payment::from_dict(d);
    EXPECT_EQ(back, p) << d.dump();
    EXPECT_EQ(back.to_dict(), d);
  }
}
