// The payments ledger: booking and refusing payments, the settlement status derived from
// them (and the expense's stored copy after saving and deleting), and the merged ledger
// with its filters, date edges and order.
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <optional>

#include "services/bookkeeping/bookkeeping_fixture.h"
#include "services/bookkeeping/payment_service.h"
#include "services/bookkeeping/spending_service.h"
#include "utils/numbers.h"

using namespace nubelia;
using namespace nubelia::test;

namespace {

// Both services are built over the one storage object the base fixture opened, so an expense saved
// through spendings can be paid through payments and then checked in the store directly.
// GoogleTest makes a new fixture for each test, which gives each a fresh database whose row ids
// start at 1; several tests below rely on that by writing ids as plain numbers.
struct PaymentServiceTest : BookkeepingTest {
  PaymentService payments{PaymentStores::of(storage)};
  SpendingService spendings = SpendingService::over(storage);

  // The given fields are copied over the default payload, so a caller names just what its test
  // depends on and may also replace the supplier name. The expense goes through the service, not
  // straight to the store, so the service's own checks apply to it.
  std::int64_t add_spending(const Json& fields) {
    Json payload = {{"supplier_name", "Suministros"}};
    for (const auto& [k, v] : fields.items()) payload[k] = v;
    return spendings.create_spending(payload).value().id;
  }
  // Reads the status column kept with the expense, not the one the ledger derives, so a test can
  // tell whether booking or deleting a payment refreshed that copy.
  std::string stored_status(std::int64_t spending_id) const {
    return storage->spendings().get_spending(spending_id).value().status;
  }
};

}  // namespace

// The rows fix which rule wins. A shortfall of 0.001 on 100 still counts as paid, while a missing
// cent does not. Money already received beats a past due date, so 40 of 100 is partial even when
// late. A total of zero or less is not paid by itself: it stays pending, turns overdue once its
// date has passed, and becomes partial when something is paid. The due day itself is not yet late,
// and a time after the date changes nothing.
TEST(SettlementStatus, DerivedFromTotalPaidAndDueDate) {
  // NaN compares false with every number, so a status chosen by comparisons alone could land in
  // any branch; the last row pins it to pending.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Row {
    double total, paid;
    const char* due;
    const char* expected;
  } rows[] = {
      {100, 100, "", "paid"},
      {100, 150, "", "paid"},
      {100, 99.999, "", "paid"},
      {100, 99.99, "", "partial"},
      {100, 40, "2026-01-01", "partial"},
      {0, 0, "2026-03-09", "overdue"},
      {0, 5, "", "partial"},
      {-50, 0, "", "pending"},
      {100, 0, "2026-03-10", "pending"},
      {100, 0, "2026-03-09", "overdue"},
      {100, 0, "2026-03-09T23:59:59", "overdue"},
      {100, 0, "2026-03-10T00:00:00", "pending"},
      {nan, 0, "", "pending"},
  };
  // Today is passed in as a fixed 2026-03-10, which keeps the rows around the due date independent
  // of the day the test runs.
  for (const Row& row : rows) {
    EXPECT_EQ(PaymentService::derive_status(row.total, row.paid, row.due, "2026-03-10"), row.expected)
        << row.total << " / " << row.paid << " / " << row.due;
  }
}

// The rows also fix the order of the checks: the amount is judged first, then the source type,
// then whether the source exists. An empty form fails all three and reports the amount. Rounding
// to cents comes before the limits, so 0.004 becomes 0 and is refused, 0.005 becomes 0.01 and is
// booked, and 999999999999.995 becomes 1000000000000.00, one digit too long.
TEST_F(PaymentServiceTest, BookingAndRefusals) {
  const std::int64_t invoice = add_invoice({{"full_invoice_number", "F1-1"}, {"total_amount", 121.0}});
  const std::int64_t spending = add_spending({{"total", 80}});
  struct Row {
    const char* name;
    const char* type;
    // Held as Json so that a row can pass a number, a number written as text, or text that is no
    // id. Invoices and expenses are numbered separately, so an expense id may equal an invoice id;
    // the last row adds 100 to get a number that no invoice here has.
    Json id;
    // Also Json, since amounts arrive as numbers or as typed text: "12,50" is read as 12.5, but
    // "1.000,50", with a thousands point, is refused.
    Json amount;
    std::optional<PaymentRefusal> refused;  // none: booked
    // Refused rows leave this and the direction out, which makes them 0 and a null pointer; the
    // loop moves on before reading either.
    double stored;
    const char* direction;
  } rows[] = {
      {"invoice, decimal comma", "invoice", invoice, "12,50", std::nullopt, 12.5, "in"},
      {"expense, id as text", "spending", std::to_string(spending), 30, std::nullopt, 30.0, "out"},
      {"rounded to cents", "invoice", invoice, 0.005, std::nullopt, 0.01, "in"},
      {"zero", "invoice", invoice, 0, PaymentRefusal::invalid_amount},
      {"negative", "invoice", invoice, -5, PaymentRefusal::invalid_amount},
      {"rounds to zero", "invoice", invoice, 0.004, PaymentRefusal::invalid_amount},
      {"not a number", "invoice", invoice, "doce", PaymentRefusal::invalid_amount},
      {"NaN", "invoice", invoice, "nan", PaymentRefusal::invalid_amount},
      {"infinite", "spending", spending, "inf", PaymentRefusal::invalid_amount},
      {"thousands with a point", "invoice", invoice, "1.000,50", PaymentRefusal::invalid_amount},
      {"13 whole digits", "invoice", invoice, 1e15, PaymentRefusal::amount_out_of_range},
      {"13 whole digits once rounded", "spending", spending, 999999999999.995, PaymentRefusal::amount_out_of_range},
      {"empty form: the amount is refused first", "", 0, 0, PaymentRefusal::invalid_amount},
      {"source type in capitals", "SPENDING", spending, 10, PaymentRefusal::invalid_source_type},
      {"unknown source type", "budget", invoice, 10, PaymentRefusal::invalid_source_type},
      {"no such invoice", "invoice", 9999, 10, PaymentRefusal::source_not_found},
      {"no such expense", "spending", 9999, 10, PaymentRefusal::source_not_found},
      {"unreadable id", "spending", "abc", 10, PaymentRefusal::source_not_found},
      {"an expense id is no invoice", "invoice", spending + 100, 10, PaymentRefusal::source_not_found},
  };
  for (const Row& row : rows) {
    // Counted again for each row because the booked rows add payments as the table runs; a refusal
    // has to leave the number as it was just before.
    const std::int64_t before = count("SELECT COUNT(*) FROM payments");
    const PaymentBooked r =
        payments.record_payment(row.type, row.id, row.amount, "2026-03-01", "transfer", "REF", "note");
    if (row.refused) {
      EXPECT_FALSE(r) << row.name;
      EXPECT_EQ(r.code(), *row.refused) << row.name;
      EXPECT_EQ(count("SELECT COUNT(*) FROM payments"), before) << row.name;
      // Skips the checks on a stored payment: a refusal has no id to look up, and the row's
      // direction is null here.
      continue;
    }
    ASSERT_TRUE(r) << row.name << ": " << r.message();
    // The payment is read back from the store, so the rounded amount and the direction are checked
    // as saved. The direction is never passed in: it follows from the source type, "in" for an
    // invoice and "out" for an expense.
    const auto stored = storage->payments().get_payment(r.value()).value();
    EXPECT_EQ(stored.amount, row.stored) << row.name;
    EXPECT_EQ(stored.direction, row.direction) << row.name;
    EXPECT_EQ(stored.payment_date, "2026-03-01") << row.name;
  }
}

TEST_F(PaymentServiceTest, EmptyDateIsToday) {
  const std::int64_t invoice = add_invoice({{"total_amount", 10.0}});
  // The date argument is left out altogether, so this covers the default of the call, which must
  // end up stored as today's date and not as an empty text.
  ASSERT_TRUE(payments.record_payment("invoice", invoice, 5));
  EXPECT_EQ(payments.get_payments_for("invoice", invoice).at(0).payment_date, today_text());
}

// The stored status is checked after each step, so it has to move both ways: 40 of 100 is partial,
// 100 of 100 is paid, back to 40 is partial, and back to 0 is pending. Deleting a payment that is
// already gone returns false and leaves the status alone.
TEST_F(PaymentServiceTest, ExpenseStatusFollowsSavesAndDeletes) {
  const std::int64_t expense = add_spending({{"total", 100}});
  // Stored by hand: the service refuses an expense without an amount.
  const std::int64_t free_expense =
      *storage->spendings().save_spending(Spending::from_dict({{"supplier_name", "Regalo"}, {"total", 0}}));
  struct Step {
    const char* name;
    // The action is kept as a function so that it runs inside the loop, just before its check, and
    // not while the table is being built.
    std::function<void()> act;
    const char* expected;
  };
  // The steps capture these by reference: the booking steps fill them and the later deletions read
  // them. The steps therefore depend on their order, and both variables must be declared before
  // the table.
  std::int64_t first = 0, second = 0;
  const Step steps[] = {
      {"40 of 100", [&] { first = payments.record_payment("spending", expense, 40).value(); }, "partial"},
      {"60 more", [&] { second = payments.record_payment("spending", expense, "60").value(); }, "paid"},
      {"the 60 taken back", [&] { EXPECT_TRUE(payments.delete_payment(second)); }, "partial"},
      {"the 40 taken back", [&] { EXPECT_TRUE(payments.delete_payment(first)); }, "pending"},
      {"deleting again", [&] { EXPECT_FALSE(payments.delete_payment(first)); }, "pending"},
  };
  for (const Step& step : steps) {
    step.act();
    EXPECT_EQ(stored_status(expense), step.expected) << step.name;
  }
  // An invoice payment leaves expenses alone.
  const std::int64_t invoice = add_invoice({{"total_amount", 5.0}});
  // This settles the invoice in full, 5 of 5, so a status written to the wrong side would show on
  // the expense as something other than pending.
  ASSERT_TRUE(payments.record_payment("invoice", invoice, 5));
  EXPECT_EQ(stored_status(free_expense), "pending");
  // With a total of 0, a payment of 10 covers more than is owed, yet the result is partial: the
  // same rule as the row with total 0 and 5 paid in the status table above.
  ASSERT_TRUE(payments.record_payment("spending", free_expense, 10));
  EXPECT_EQ(stored_status(free_expense), "partial");
}

// Entries are ordered by issue date, newest first, with undated ones at the end. The two invoices
// carry tax ids that differ only in the case of the first letter, which the tax id filter must
// tell apart.
TEST_F(PaymentServiceTest, LedgerEntriesFiltersAndOrder) {
  const std::int64_t inv_day = add_invoice({{"full_invoice_number", "F1-000007"},
                                            {"issue_date", "2026-03-10T00:00:00"},
                                            {"due_date", "2026-03-20T00:00:00"},
                                            {"recipient", {{"name", "Cliente Uno"}, {"nif", "B12345678"}}},
                                            {"total_amount", 100.0}});
  const std::int64_t inv_early = add_invoice({{"full_invoice_number", "F1-000006"},
                                              {"issue_date", "2026-03-01T09:00:00"},
                                              {"due_date", "2026-03-05T00:00:00"},
                                              {"recipient", {{"name", "Otro"}, {"nif", "b12345678"}}},
                                              {"total_amount", 50.0}});
  const std::int64_t seed = add_invoice({{"imported_hash", "X"}});
  const std::int64_t exp_day = add_spending(
      {{"invoice_number", "P-1"}, {"issue_date", "2026-03-10"}, {"supplier_nif", "A11111111"}, {"total", 80}});
  const std::int64_t exp_undated = add_spending({{"invoice_number", "P-2"}, {"due_date", "2026-03-15"}, {"total", 10}});
  ASSERT_TRUE(payments.record_payment("invoice", inv_day, 150));
  ASSERT_TRUE(payments.record_payment("spending", exp_day, 20));

  // Passing today makes the early invoice, due on 2026-03-05, overdue whenever the test runs.
  const std::vector<Json> all = payments.get_ledger({{"today", "2026-03-10"}});
  ASSERT_EQ(all.size(), 5u);
  // The whole entry is compared, so an added or renamed member fails here. Paying 150 on 100
  // leaves an outstanding of -50: an overpayment is shown as a negative figure and not cut to
  // zero. The dates keep the time they were stored with.
  EXPECT_EQ(all[0], (Json{{"source_type", "invoice"},
                          {"source_id", inv_day},
                          {"direction", "in"},
                          {"number", "F1-000007"},
                          {"counterparty_name", "Cliente Uno"},
                          {"counterparty_nif", "B12345678"},
                          {"issue_date", "2026-03-10T00:00:00"},
                          {"due_date", "2026-03-20T00:00:00"},
                          {"total", 100.0},
                          {"paid", 150.0},
                          {"outstanding", -50.0},
                          {"status", "paid"}}));
  EXPECT_EQ(all[1]["source_id"], exp_day);
  EXPECT_EQ(all[1]["status"], "partial");
  EXPECT_EQ(all[2]["source_id"], inv_early);
  EXPECT_EQ(all[2]["status"], "overdue");
  // Undated entries come last, the expense before the seed row (which holds no invoice).
  EXPECT_EQ(all[3]["source_id"], exp_undated);
  EXPECT_EQ(all[4]["source_id"], seed);
  // What the document lacks is shown as empty text or 0.0, not as null, so readers of the ledger
  // can rely on the type of these members.
  EXPECT_EQ(all[4]["number"], "");
  EXPECT_EQ(all[4]["status"], "pending");
  EXPECT_EQ(all[4]["total"], 0.0);

  // Takes the filters by value, so adding the default today leaves the table row unchanged; a row
  // that brings its own today keeps it.
  auto ids = [&](Json filters) {
    if (!filters.contains("today")) filters["today"] = "2026-03-10";
    std::vector<std::int64_t> out;
    for (const Json& e : payments.get_ledger(filters)) out.push_back(e["source_id"]);
    return out;
  };
  using V = std::vector<std::int64_t>;
  // In these rows a date bound covers everything that begins with it: "2026-03-10" as the upper
  // end keeps an invoice stored as "2026-03-10T00:00:00", which plain text comparison would place
  // after it, and "2026-03" covers the month. A lower bound drops undated entries, while an upper
  // bound alone keeps them. "all" switches the status filter off but matches no direction.
  struct Row {
    const char* name;
    Json filters;
    V expected;
  } rows[] = {
      {"date_to includes that day's invoices",
       {{"date_to", "2026-03-10"}},
       {inv_day, exp_day, inv_early, exp_undated, seed}},
      {"date_from on that day", {{"date_from", "2026-03-10"}}, {inv_day, exp_day}},
      {"one day", {{"date_from", "2026-03-10"}, {"date_to", "2026-03-10"}}, {inv_day, exp_day}},
      {"up to the day before", {{"date_to", "2026-03-09"}}, {inv_early, exp_undated, seed}},
      {"a month", {{"date_from", "2026-03"}, {"date_to", "2026-03"}}, {inv_day, exp_day, inv_early}},
      {"direction in", {{"direction", "in"}}, {inv_day, inv_early, seed}},
      {"direction out", {{"direction", "out"}}, {exp_day, exp_undated}},
      {"direction all selects nothing", {{"direction", "all"}}, {}},
      {"status all", {{"status", "all"}}, {inv_day, exp_day, inv_early, exp_undated, seed}},
      {"status overdue", {{"status", "overdue"}}, {inv_early}},
      {"nif substring, case kept", {{"nif", "B12"}}, {inv_day}},
      {"overdue decided by the given today",
       {{"status", "overdue"}, {"today", "2026-03-21"}},
       {inv_early, exp_undated}},
  };
  // The lists are compared in order, so each row checks that filtering keeps the ledger's sequence
  // as well as its members.
  for (const Row& row : rows) EXPECT_EQ(ids(row.filters), row.expected) << row.name;
}

TEST_F(PaymentServiceTest, EmptyBooksGiveAnEmptyLedger) { EXPECT_TRUE(payments.get_ledger().empty()); }

// The unpaged ledger serves as the reference: for each filter, the pages joined together must
// equal it, and the sums on each page must equal sums added up here from its entries.
TEST_F(PaymentServiceTest, LedgerPagesAreTheWholeListInSlicesWithItsSums) {
  add_invoice({{"full_invoice_number", "F1-1"}, {"issue_date", "2026-03-10T00:00:00"}, {"total_amount", 100.0}});
  // The total of 33.335 is not a whole number of cents, so it shows whether figures are added as
  // they are and rounded once at the end. The two payments, 20 and 13.34, make 33.34 and settle
  // it.
  const std::int64_t paid_invoice = add_invoice({{"full_invoice_number", "F1-2"},
                                                 {"issue_date", "2026-03-02T00:00:00"},
                                                 {"recipient", {{"nif", "B12345678"}}},
                                                 {"total_amount", 33.335}});
  add_invoice({{"full_invoice_number", "F1-3"},
               {"issue_date", "2026-02-01T00:00:00"},
               {"due_date", "2026-02-15T00:00:00"},
               {"total_amount", 10.0}});
  add_invoice({{"imported_hash", "X"}});
  const std::int64_t expense = add_spending({{"issue_date", "2026-03-02"}, {"total", 80}});
  add_spending({{"issue_date", "2026-01-20"}, {"supplier_nif", "B12999999"}, {"total", 12.5}});
  add_spending({{"total", 5}});
  ASSERT_TRUE(payments.record_payment("invoice", paid_invoice, 20));
  ASSERT_TRUE(payments.record_payment("invoice", paid_invoice, 13.34));
  ASSERT_TRUE(payments.record_payment("spending", expense, 30.005));

  const Json filter_rows[] = {
      Json::object(),
      {{"direction", "in"}},
      {{"direction", "out"}},
      {{"direction", "sideways"}},
      {{"date_from", "2026-02"}, {"date_to", "2026-03-02"}},
      {{"nif", "B12"}},
      {{"status", "overdue"}, {"today", "2026-03-01"}},
      {{"status", "pending"}, {"today", "2026-03-01"}},
      {{"status", "partial"}},
      {{"status", "paid"}, {"nif", "B1234"}},
  };
  for (Json filters : filter_rows) {
    if (!filters.contains("today")) filters["today"] = "2026-03-10";
    SCOPED_TRACE(filters.dump());
    const std::vector<Json> whole = payments.get_ledger(filters);
    // Both sides start at zero so that a filter that selects one direction, or none as with
    // "sideways", still has figures to compare: a page reports both sides even when one is empty.
    Json expected_sums = {{"in", {{"count", 0}, {"total", 0.0}, {"paid", 0.0}}},
                          {"out", {{"count", 0}, {"total", 0.0}, {"paid", 0.0}}}};
    for (const Json& e : whole) {
      Json& side = expected_sums[e["direction"].get<std::string>()];
      side["count"] = side["count"].get<int>() + 1;
      side["total"] = side["total"].get<double>() + e["total"].get<double>();
      side["paid"] = side["paid"].get<double>() + e["paid"].get<double>();
    }
    std::vector<Json> paged;
    // There are seven entries at most, so pages of two end with the fourth and the fifth is empty.
    // That page must still carry the full count and sums, since they describe the filter's whole
    // result and not the rows shown.
    for (std::int64_t page = 1; page <= 5; ++page) {
      const Json answer = payments.get_ledger_page(filters, page, 2);
      EXPECT_EQ(answer["page"], page);
      EXPECT_EQ(answer["page_size"], 2);
      EXPECT_EQ(answer["total_count"], whole.size());
      EXPECT_LE(answer["rows"].size(), 2u);
      for (const char* side : {"in", "out"}) {
        const Json& sums = answer["sums"][side];
        EXPECT_EQ(sums["count"], expected_sums[side]["count"]) << side;
        EXPECT_DOUBLE_EQ(sums["total"].get<double>(), round2(expected_sums[side]["total"].get<double>())) << side;
        EXPECT_DOUBLE_EQ(sums["paid"].get<double>(), round2(expected_sums[side]["paid"].get<double>())) << side;
        // Outstanding is taken from the rounded total and the rounded paid amount and then rounded
        // again, so the three figures on a page agree with each other to the cent.
        EXPECT_DOUBLE_EQ(sums["outstanding"].get<double>(),
                         round2(sums["total"].get<double>() - sums["paid"].get<double>()))
            << side;
      }
      for (const Json& e : answer["rows"]) paged.push_back(e);
    }
    // Equality with the whole list means that no entry is lost, repeated or moved where one page
    // ends and the next begins.
    EXPECT_EQ(paged, whole);
  }
}

// The ledger lists every invoice of a store far above the hundred thousand the ledger once
// read: the oldest ones, their year's filter and the sums of the whole store.
TEST_F(PaymentServiceTest, LedgerAboveAHundredThousandInvoicesListsEveryOne) {
  // With 100 rows a page this gives 1000 full pages and one of 50, so the last page holds exactly
  // the 50 oldest invoices.
  constexpr int kInvoices = 100'050;
  constexpr int kOldest = 50;  // generated first, issued in 2010
  // One recursive statement creates all rows, since adding them one at a time would be slow.
  // Dates, tax id and total are written both to the columns and to the stored document, which must
  // agree. The generation time is padded with zeros to nine digits so that its text order follows
  // i; invoices of one issue date are sorted by it.
  storage->database().connect().exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(kInvoices) +
      ") INSERT INTO invoices (invoice_series, invoice_number, full_invoice_number, issue_date, invoice_type, "
      "issuer_nif, recipient_nif, total_amount, hash_value, previous_hash, generation_timestamp, invoice_data) "
      "SELECT 'F1', i, 'F1-' || i, d, 'F1', 'B12345674', nif, 10.0, 'H' || i, '', printf('2026-%09d', i), "
      "json_object('full_invoice_number', 'F1-' || i, 'issue_date', d, 'total_amount', 10.0, "
      "'recipient', json_object('name', 'Cliente', 'nif', nif)) FROM (SELECT i, "
      "CASE WHEN i <= " +
      std::to_string(kOldest) +
      " THEN '2010-06-01T10:00:00' ELSE printf('%04d-%02d-01T10:00:00', 2015 + i % 10, 1 + i % 12) END AS d, "
      "CASE WHEN i % 10000 = 0 THEN 'A' || i ELSE 'B12345678' END AS nif FROM n)");
  // Ids 1 and 2 are the first rows of the fresh table. One is paid in full, 10 of 10, and the
  // other in part, 4 of 10, which gives the sum of 14 checked below.
  ASSERT_TRUE(payments.record_payment("invoice", 1, 10));
  ASSERT_TRUE(payments.record_payment("invoice", 2, 4));

  const Json all = payments.get_ledger_page({{"today", "2026-03-10"}}, 1);
  EXPECT_EQ(all["total_count"], kInvoices);
  EXPECT_EQ(all["rows"].size(), 100u);
  EXPECT_EQ(all["sums"]["in"], (Json{{"count", kInvoices},
                                     {"total", 10.0 * kInvoices},
                                     {"paid", 14.0},
                                     {"outstanding", 10.0 * kInvoices - 14.0}}));
  // The last page holds the oldest issue dates: the invoices of 2010, newest generated first.
  const Json last = payments.get_ledger_page({{"today", "2026-03-10"}}, (kInvoices + 99) / 100);
  // The page number is a division rounded up: (100050 + 99) / 100 is 1001 in whole numbers, and 50
  // rows are left for it.
  ASSERT_EQ(last["rows"].size(), 50u);
  EXPECT_EQ(last["rows"][0]["source_id"], kOldest);
  EXPECT_EQ(last["rows"][49]["source_id"], 1);

  const std::vector<Json> year = payments.get_ledger({{"date_from", "2010"}, {"date_to", "2010"}});
  ASSERT_EQ(year.size(), static_cast<std::size_t>(kOldest));
  EXPECT_EQ(year.back()["number"], "F1-1");
  EXPECT_EQ(year.back()["status"], "paid");
  // The list runs from invoice 50 down to invoice 1, so index 48 is invoice 2, the one paid in
  // part.
  EXPECT_EQ(year[kOldest - 2]["status"], "partial");

  // The counts follow from the generator. The 100,000 rows after the oldest 50 spread evenly over
  // ten years, 10,000 each. March 2017 needs i % 10 = 2 and i % 12 = 2, so i = 62, 122 and so on
  // up to 100022, which is 1667 rows. Every ten-thousandth invoice has a tax id with an "A", which
  // makes ten.
  const struct {
    const char* name;
    Json filters;
    std::int64_t count;
  } rows[] = {
      {"a year", {{"date_from", "2017-01-01"}, {"date_to", "2017-12-31"}}, 10'000},
      {"a month", {{"date_from", "2017-03"}, {"date_to", "2017-03"}}, 1667},
      {"paid", {{"status", "paid"}}, 1},
      {"partial in 2010", {{"status", "partial"}, {"date_to", "2010-12-31"}}, 1},
      {"a tax id", {{"nif", "A"}}, 10},
      {"nothing", {{"date_from", "2030"}}, 0},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(payments.get_ledger_page(row.filters, 1)["total_count"], row.count) << row.name;
  }
}

// Pages of a ledger whose entries tie: expenses and invoices of the same day, invoices of
// the same day and generation time, rows with no date, no generation time or no stored
// document. Each answer's entries (side and id) and its count and sums are the ones the
// ledger has always given; a page is the same whichever way the store reaches it.
TEST_F(PaymentServiceTest, LedgerPagesKeepTheirEntriesOnTiesGapsAndFilters) {
  const auto invoice_on = [&](const std::string& day, const std::string& nif, double total) {
    return add_invoice({{"issue_date", day}, {"recipient", {{"nif", nif}}}, {"total_amount", total}});
  };
  std::vector<std::int64_t> paid;
  for (int i = 0; i < 12; ++i) {
    // The month repeats every three rows and the day every four, so the twelve invoices get twelve
    // different dates from January 10 to March 13, in an order unlike that of their ids. For i = 3
    // the date is 2026-01-13.
    const std::string day = "2026-0" + std::to_string(1 + i % 3) + "-1" + std::to_string(i % 4) + "T00:00:00";
    paid.push_back(invoice_on(day, i % 2 ? "B12345678" : "A87654321", 10.0 + i));
  }
  add_invoice({{"imported_hash", "X"}});
  invoice_on("", "B12345678", 7.0);
  auto db = storage->database().connect();
  // Same day and generation time as another row; no generation time; no stored document.
  db.exec(
      "UPDATE invoices SET generation_timestamp = (SELECT generation_timestamp FROM invoices WHERE id = 1) "
      "WHERE id IN (5, 9)");
  // Invoice 6 keeps its place by issue date, so a missing generation time must neither drop it nor
  // move it.
  db.exec("UPDATE invoices SET generation_timestamp = NULL WHERE id = 6");
  // Invoices 3 and 8 leave the ledger once their document is empty or NULL. That makes 12 of the
  // 14 invoices and, with five expenses, 17 entries; the invoice total is 186 + 7 - 12 - 17 = 164.
  db.exec("UPDATE invoices SET invoice_data = '' WHERE id = 3");
  db.exec("UPDATE invoices SET invoice_data = NULL WHERE id = 8");
  // Expense 2 has exactly the date text of invoice 2 and comes before it. Expense 1 has the day of
  // invoice 1 but no time, so its shorter text sorts lower and the invoice comes first.
  for (const char* day : {"2026-01-10", "2026-02-11T00:00:00", "2026-03-12T00:00:00", "2025-12-31"})
    add_spending({{"issue_date", day}, {"supplier_nif", "B12999999"}, {"total", 5}});
  add_spending({{"total", 3}});
  ASSERT_TRUE(payments.record_payment("invoice", paid[0], 10));
  ASSERT_TRUE(payments.record_payment("invoice", paid[3], 5));
  ASSERT_TRUE(payments.record_payment("spending", 2, 5));

  // Shortens each row to the first letter of its source type and its id, as in "i12 s3", so that a
  // page's content and order can be compared as one text.
  const auto entries = [](const Json& answer) {
    std::string out;
    for (const Json& e : answer["rows"]) {
      out += (out.empty() ? "" : " ") + e["source_type"].get<std::string>().substr(0, 1) +
             std::to_string(e["source_id"].get<std::int64_t>());
    }
    return out;
  };
  const struct {
    const char* name;
    Json filters;
    std::int64_t page;
    std::int64_t page_size;
    const char* entries;
    // Total count, then count, total, paid and outstanding for each side, and "more" when further
    // pages follow. The figures are printed by the Json dump, so a count reads 12 and an amount
    // 164.0, and a change of number type would fail as well.
    const char* sums;
  } rows[] = {
      {"first page", Json::object(), 1, 4, "i12 s3 i6 i9", "17, in 12 164.0 15.0 149.0, out 5 23.0 5.0 18.0, more"},
      {"a deep page", Json::object(), 3, 4, "i4 i7 i10 i1", "17, in 12 164.0 15.0 149.0, out 5 23.0 5.0 18.0, more"},
      {"the last page", Json::object(), 5, 4, "i13", "17, in 12 164.0 15.0 149.0, out 5 23.0 5.0 18.0"},
      {"past the last page", Json::object(), 6, 4, "", "17, in 12 164.0 15.0 149.0, out 5 23.0 5.0 18.0"},
      {"unpaged", Json::object(), 1, 10'000, "i12 s3 i6 i9 i11 s2 i2 i5 i4 i7 i10 i1 s1 s4 s5 i14 i13",
       "17, in 12 164.0 15.0 149.0, out 5 23.0 5.0 18.0"},
      {"a page across a tie", Json::object(), 2, 3, "i9 i11 s2",
       "17, in 12 164.0 15.0 149.0, out 5 23.0 5.0 18.0, more"},
      {"invoices, deep",
       {{"direction", "in"}},
       3,
       3,
       "i4 i7 i10",
       "12, in 12 164.0 15.0 149.0, out 0 0.0 0.0 0.0, more"},
      {"invoices, last", {{"direction", "in"}}, 4, 3, "i1 i14 i13", "12, in 12 164.0 15.0 149.0, out 0 0.0 0.0 0.0"},
      {"expenses, deep", {{"direction", "out"}}, 2, 2, "s1 s4", "5, in 0 0.0 0.0 0.0, out 5 23.0 5.0 18.0, more"},
      {"a date range, deep",
       {{"date_from", "2026-01-11"}, {"date_to", "2026-03"}},
       2,
       3,
       "i9 i11 s2",
       "11, in 9 147.0 5.0 142.0, out 2 10.0 5.0 5.0, more"},
      {"a date range, last",
       {{"date_from", "2026-01-11"}, {"date_to", "2026-03"}},
       4,
       3,
       "i7 i10",
       "11, in 9 147.0 5.0 142.0, out 2 10.0 5.0 5.0"},
      {"a tax id, deep", {{"nif", "B12"}}, 2, 3, "s2 i2 i4", "10, in 6 86.0 5.0 81.0, out 4 20.0 5.0 15.0, more"},
      {"a status, deep",
       {{"status", "pending"}},
       3,
       3,
       "i5 i7 i10",
       "14, in 10 141.0 0.0 141.0, out 4 18.0 0.0 18.0, more"},
      {"a status and a tax id",
       {{"status", "partial"}, {"nif", "B12"}},
       1,
       3,
       "i4",
       "1, in 1 13.0 5.0 8.0, out 0 0.0 0.0 0.0"},
      {"a range and a status, last",
       {{"date_to", "2026-02"}, {"status", "pending"}},
       5,
       2,
       "i14 i13",
       "10, in 7 87.0 0.0 87.0, out 3 13.0 0.0 13.0"},
  };
  for (const auto& row : rows) {
    Json filters = row.filters;
    filters["today"] = "2026-03-10";
    const Json answer = payments.get_ledger_page(filters, row.page, row.page_size);
    EXPECT_EQ(entries(answer), row.entries) << row.name;
    std::string sums = answer["total_count"].dump();
    for (const char* side : {"in", "out"}) {
      sums += std::string(", ") + side;
      for (const char* figure : {"count", "total", "paid", "outstanding"})
        sums += " " + answer["sums"][side][figure].dump();
    }
    // Present only when entries remain after this page: page 5 of the full list holds the 17th
    // entry and has no "more", and neither has the empty page 6.
    if (answer["has_more"].get<bool>()) sums += ", more";
    EXPECT_EQ(sums, row.sums) << row.name;
  }
}

// A hash seed's entry is read from its stored document (its columns name the record it
// continues): each member as the entry shows it, whatever kind of value it holds.
TEST_F(PaymentServiceTest, HashSeedEntriesShowTheirStoredDocument) {
  struct Row {
    const char* what;
    Json document;
    // Zero means that no payment is booked, because the service refuses an amount of zero.
    double payment;
    Json expected;  // number, counterparty name and nif, issue and due date, total, paid, status
  } rows[] = {
      {"nothing but the fingerprint", {{"imported_hash", "X"}}, 0, {"", "", "", "", "", 0.0, 0.0, "pending"}},
      {"every member as text",
       {{"full_invoice_number", "F1-9"},
        {"recipient", {{"name", "Ana"}, {"nif", "B12345678"}}},
        {"issue_date", "2026-02-01"},
        {"due_date", "2026-02-10"},
        {"total_amount", 121.5}},
       0,
       {"F1-9", "Ana", "B12345678", "2026-02-01", "2026-02-10", 121.5, 0.0, "overdue"}},
      {"numbers where texts were, a total in text, a recipient that is no record",
       {{"full_invoice_number", 42}, {"recipient", "Ana"}, {"issue_date", 20260201}, {"total_amount", "80.25"}},
       10,
       {"42", "", "", "20260201", "", 80.25, 10.0, "partial"}},
      {"a recipient record of numbers, an empty total",
       {{"recipient", {{"name", 7}, {"nif", 1.5}}}, {"total_amount", ""}, {"due_date", nullptr}},
       0,
       {"", "7", "1.5", "", "", 0.0, 0.0, "pending"}},
      {"a null total, a payment against it",
       {{"full_invoice_number", nullptr}, {"total_amount", nullptr}},
       5,
       {"", "", "", "", "", 0.0, 5.0, "partial"}},
  };
  // The seeds pile up in one database, so each entry is looked up by its id and not by its
  // position.
  for (const Row& row : rows) {
    const std::int64_t id = add_invoice(row.document, "SEED");
    if (row.payment > 0) {
      ASSERT_TRUE(payments.record_payment("invoice", id, row.payment)) << row.what;
    }
    std::optional<Json> entry;
    for (const Json& e : payments.get_ledger({{"today", "2026-03-10"}, {"direction", "in"}})) {
      if (e["source_id"] == id) entry = e;
    }
    ASSERT_TRUE(entry) << row.what;
    const Json& x = row.expected;
    // The members are put in an array in the order of the expected row. Json comparison also tells
    // text from number, so 42 in the document has to come out as "42" and the total "80.25" as
    // 80.25.
    EXPECT_EQ(
        (Json{(*entry)["number"], (*entry)["counterparty_name"], (*entry)["counterparty_nif"], (*entry)["issue_date"],
              (*entry)["due_date"], (*entry)["total"], (*entry)["paid"], (*entry)["status"]}),
        x)
        << row.what;
  }
  // A total that is text but no number fails the read rather than showing a damaged row.
  add_invoice({{"total_amount", "abc"}}, "SEED");
  // One damaged row makes the whole read throw, even though the earlier seeds are readable. It is
  // added last because every later read of this database that includes it would fail too.
  EXPECT_ANY_THROW(static_cast<void>(payments.get_ledger({{"today", "2026-03-10"}})));
}
