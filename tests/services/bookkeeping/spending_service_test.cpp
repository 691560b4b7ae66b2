// Expenses: the checks of a new expense, edits that derive the amounts again, refusals of
// amounts that are not numbers, deleting with payments, and listing by date range.
#include <gtest/gtest.h>

#include <optional>

#include <limits>

#include "services/bookkeeping/bookkeeping_fixture.h"
#include "services/bookkeeping/spending_service.h"

using namespace nubelia;
using namespace nubelia::test;

namespace {

// The service shares the storage that count() and `storage->payments()` use, so tests can look at
// the rows behind it. The member is initialised while the fixture is being constructed, after its
// base: BookkeepingTest has to have `storage` ready by then, and filling it in SetUp() would be
// too late.
struct SpendingServiceTest : BookkeepingTest {
  SpendingService service{share_store(std::shared_ptr<const StorageService>(storage), &StorageService::spendings)};
};

}  // namespace

// Accepted rows follow total = base + VAT - IRPF: 200.00 at the default 21% and 15% IRPF gives 200
// + 42 - 30 = 212. The range check covers derived amounts too: 999999999999 fits with a zero rate,
// but adding 21% takes the total to 13 whole digits.
TEST_F(SpendingServiceTest, CreateChecksAndDerivedAmounts) {
  const double inf = std::numeric_limits<double>::infinity();
  // The three amounts are left at zero in refused rows and are not read there. A blank total or
  // VAT amount counts as not given, while one that cannot be read as a number is refused.
  struct Row {
    const char* name;
    Json payload;
    std::optional<SpendingRefusal> refused;  // none: stored
    double vat, irpf, total;
  } rows[] = {
      {"blank name, no NIF", {{"supplier_name", "   "}, {"base", 100}}, SpendingRefusal::supplier_required},
      {"neither supplier nor amount", Json::object(), SpendingRefusal::supplier_required},
      {"NIF alone, base derives the rest",
       {{"supplier_nif", "B76543214"}, {"base", 100}},
       std::nullopt,
       21.0,
       0.0,
       121.0},
      {"total alone", {{"supplier_name", "Luz"}, {"base", 0}, {"total", 121}}, std::nullopt, 0.0, 0.0, 121.0},
      {"VAT rounds half up from the binary value",
       {{"supplier_name", "A"}, {"base", 1.5}},
       std::nullopt,
       0.32,
       0.0,
       1.82},
      {"decimal comma and IRPF",
       {{"supplier_name", "A"}, {"base", "200,00"}, {"irpf_rate", "15"}},
       std::nullopt,
       42.0,
       30.0,
       212.0},
      {"negative base derives a negative total",
       {{"supplier_name", "A"}, {"base", -50}},
       SpendingRefusal::amount_required},
      {"zero base, no total", {{"supplier_name", "A"}, {"base", 0}}, SpendingRefusal::amount_required},
      {"NaN base", {{"supplier_name", "A"}, {"base", "nan"}}, SpendingRefusal::invalid_amount},
      {"infinite rate", {{"supplier_name", "A"}, {"base", 10}, {"vat_rate", "inf"}}, SpendingRefusal::invalid_amount},
      {"infinite IRPF rate",
       {{"supplier_name", "A"}, {"base", 10}, {"irpf_rate", "-infinity"}},
       SpendingRefusal::invalid_amount},
      {"infinite given total", {{"supplier_name", "A"}, {"base", 10}, {"total", inf}}, SpendingRefusal::invalid_amount},
      {"total with a thousands point",
       {{"supplier_name", "A"}, {"total", "1.000,50"}},
       SpendingRefusal::invalid_amount},
      {"total left blank is worked out as one not given",
       {{"supplier_name", "A"}, {"base", 10}, {"total", ""}, {"vat_amount", " "}},
       std::nullopt,
       2.1,
       0.0,
       12.1},
      {"total of 13 whole digits", {{"supplier_name", "A"}, {"total", 1e15}}, SpendingRefusal::amount_out_of_range},
      {"base rounding to 13 whole digits",
       {{"supplier_name", "A"}, {"base", 999999999999.995}, {"vat_rate", 0}},
       SpendingRefusal::amount_out_of_range},
      {"base of 12 whole digits whose derived total has 13",
       {{"supplier_name", "A"}, {"base", 999999999999.0}},
       SpendingRefusal::amount_out_of_range},
      {"base of 12 whole digits",
       {{"supplier_name", "A"}, {"base", 999999999999.0}, {"vat_rate", 0}},
       std::nullopt,
       0.0,
       0.0,
       999999999999.0},
  };
  for (const Row& row : rows) {
    // Counted anew for each row, since the accepted rows before it have added expenses.
    const std::int64_t before = count("SELECT COUNT(*) FROM spendings");
    const SpendingSaved r = service.create_spending(row.payload);
    if (row.refused) {
      EXPECT_FALSE(r) << row.name;
      EXPECT_EQ(r.code(), *row.refused) << row.name;
      // A refusal must come before anything is written, so the count has to stay the same.
      EXPECT_EQ(count("SELECT COUNT(*) FROM spendings"), before) << row.name;
      continue;
    }
    ASSERT_TRUE(r) << row.name << ": " << r.message();
    ASSERT_TRUE(r->spending) << row.name;
    const Json s = r->spending->to_dict();
    EXPECT_EQ(s["id"], r->id) << row.name;
    // Compared without a tolerance, so amounts must be stored rounded to cents: for a base of 1.50
    // the VAT is 0.315 before rounding and 0.32 is expected.
    EXPECT_EQ(s["vat_amount"].get<double>(), row.vat) << row.name;
    EXPECT_EQ(s["irpf_amount"].get<double>(), row.irpf) << row.name;
    EXPECT_EQ(s["total"].get<double>(), row.total) << row.name;
  }
}

// A payload that carries the id of a stored expense must add a new row and leave the stored one
// alone.
TEST_F(SpendingServiceTest, CreateIgnoresTheGivenId) {
  const std::int64_t first = service.create_spending({{"supplier_name", "A"}, {"base", 10}}).value().id;
  const SpendingSaved r = service.create_spending({{"id", first}, {"supplier_name", "B"}, {"base", 20}});
  ASSERT_TRUE(r);
  EXPECT_NE(r->id, first);
  // A different id is not proof enough; the first expense is read back to show that it still
  // belongs to A.
  EXPECT_EQ(service.get_spending(first).value().supplier_name, "A");
}

// An edit is laid over the stored expense and the amounts are worked out again. A base of 200
// gives VAT 42, IRPF 30 and total 212, so the old total of 106 does not linger; a total given in
// the same edit, such as 250, is kept. An unknown status becomes "pending" instead of keeping the
// old one, and both supplier fields may be emptied, which a new expense does not allow.
TEST_F(SpendingServiceTest, UpdateMergesAndDerivesAgain) {
  struct Row {
    const char* name;
    Json edit;
    std::optional<SpendingRefusal> refused;  // none: stored
    double vat, irpf, total;
    const char* status;
  } rows[] = {
      {"new base", {{"base", 200}}, std::nullopt, 42.0, 30.0, 212.0, "partial"},
      {"new base and a total of its own", {{"base", 200}, {"total", 250}}, std::nullopt, 42.0, 30.0, 250.0, "partial"},
      {"null total is derived", {{"total", nullptr}}, std::nullopt, 21.0, 15.0, 106.0, "partial"},
      {"status paid", {{"status", "paid"}}, std::nullopt, 21.0, 15.0, 106.0, "paid"},
      {"unknown status", {{"status", "settled"}}, std::nullopt, 21.0, 15.0, 106.0, "pending"},
      {"both supplier fields emptied",
       {{"supplier_name", ""}, {"supplier_nif", ""}},
       std::nullopt,
       21.0,
       15.0,
       106.0,
       "partial"},
      {"NaN base", {{"base", "NaN"}}, SpendingRefusal::invalid_amount},
      {"infinite VAT amount", {{"vat_amount", "inf"}}, SpendingRefusal::invalid_amount},
      {"total with a thousands comma", {{"total", "1,000.50"}}, SpendingRefusal::invalid_amount},
      {"base of 1e15", {{"base", 1e15}}, SpendingRefusal::amount_out_of_range},
  };
  for (const Row& row : rows) {
    // A fresh expense for each row, so edits do not build on one another. With no VAT rate given
    // it starts at VAT 21, IRPF 15 and total 100 + 21 - 15 = 106.
    const SavedSpending created =
        service
            .create_spending(
                {{"supplier_name", "Taller"}, {"base", 100}, {"irpf_rate", 15}, {"total", 106}, {"status", "partial"}})
            .value();
    const std::int64_t id = created.id;
    const SpendingSaved r = service.update_spending(id, row.edit);
    // Read back after the edit whether or not it was refused, as both branches below need what is
    // stored.
    const Json stored = service.get_spending(id).value().to_dict();
    if (row.refused) {
      EXPECT_FALSE(r) << row.name;
      EXPECT_EQ(r.code(), *row.refused) << row.name;
      // The whole record is compared, so a refused edit may not leave even one merged field
      // behind.
      EXPECT_EQ(stored, created.spending.value().to_dict()) << row.name;
      continue;
    }
    ASSERT_TRUE(r) << row.name << ": " << r.message();
    EXPECT_EQ(r->id, id) << row.name;
    // What the update returns must be the stored record itself, not the payload or a half-merged
    // copy.
    EXPECT_EQ(r->spending.value().to_dict(), stored) << row.name;
    EXPECT_EQ(stored["vat_amount"].get<double>(), row.vat) << row.name;
    EXPECT_EQ(stored["irpf_amount"].get<double>(), row.irpf) << row.name;
    EXPECT_EQ(stored["total"].get<double>(), row.total) << row.name;
    EXPECT_EQ(stored["status"], row.status) << row.name;
    EXPECT_EQ(stored["created_at"], created.spending.value().to_dict()["created_at"]) << row.name;
  }
  // The loop adds one expense per row, far from 9999, so no row has this id.
  EXPECT_EQ(service.update_spending(9999, {{"base", 1}}).code(), SpendingRefusal::not_found);
  EXPECT_FALSE(service.get_spending(9999));
}

// A payment points at its expense through `source_type` and `source_id`. It is saved straight
// through the store, and since it is the one payment this test makes, an empty table shows that it
// went with the expense.
TEST_F(SpendingServiceTest, DeleteTakesThePaymentsAlong) {
  const std::int64_t id = service.create_spending({{"supplier_name", "A"}, {"total", 50}}).value().id;
  storage->payments().save_payment(
      Payment({.source_type = "spending", .source_id = id, .direction = "out", .amount = 5}));
  EXPECT_TRUE(service.delete_spending(id));
  EXPECT_EQ(count("SELECT COUNT(*) FROM payments"), 0);
  // Deleting an id that is already gone reports false.
  EXPECT_FALSE(service.delete_spending(id));
}

TEST_F(SpendingServiceTest, ListByStatusAndInclusiveDates) {
  auto add = [&](const char* date, const char* status) {
    return service.create_spending({{"supplier_name", "A"}, {"base", 1}, {"issue_date", date}, {"status", status}})
        .value()
        .id;
  };
  // Three neighbouring days, with the middle one stored both with and without a time, so a bound
  // that is off by a day or cuts off the time shows up.
  const auto before = add("2026-02-28", "paid");
  const auto day = add("2026-03-01", "pending");
  const auto day_with_time = add("2026-03-01T18:30:00", "paid");
  const auto after = add("2026-03-02", "pending");
  // Keeps the order of the listing, so each comparison checks the sorting, newest first, as well
  // as the filter.
  auto ids = [&](const Json& filters) {
    std::vector<std::int64_t> out;
    for (const auto& row : service.list_spendings(filters)) out.push_back(row.id);
    return out;
  };
  using V = std::vector<std::int64_t>;
  // As plain text "2026-03-01T18:30:00" sorts after "2026-03-01", which is why it is listed first
  // and why an upper bound must compare the day part alone to include it. The limit may be given
  // as text, and 0 means the default and not an empty list.
  struct Row {
    const char* name;
    Json filters;
    V expected;
  } rows[] = {
      {"no filters", nullptr, {after, day_with_time, day, before}},
      {"limit 0 is the default", {{"limit", 0}}, {after, day_with_time, day, before}},
      {"limit", {{"limit", "2"}}, {after, day_with_time}},
      {"one day, a stored time included",
       {{"date_from", "2026-03-01"}, {"date_to", "2026-03-01"}},
       {day_with_time, day}},
      {"up to the day before", {{"date_to", "2026-02-28"}}, {before}},
      {"from the day after", {{"date_from", "2026-03-02"}}, {after}},
      {"status", {{"status", "paid"}}, {day_with_time, before}},
      {"unknown keys ignored", {{"supplier", "x"}}, {after, day_with_time, day, before}},
  };
  for (const Row& row : rows) EXPECT_EQ(ids(row.filters), row.expected) << row.name;
}
