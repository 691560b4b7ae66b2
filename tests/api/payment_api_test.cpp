// The payments, profit-and-loss and stock page methods, called through the dispatcher as
// the page calls them, on a real database file.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "api/methods/payment_methods.h"
#include "api/methods/report_methods.h"
#include "bridge_fixture.h"
#include "failed_calls.h"
#include "services/bookkeeping/payment_service.h"
#include "services/invoicing/issuer_profile_service.h"
#include "services/recurring/recurring_forecast.h"
#include "services/reports/reports_service.h"
#include "support/log_capture.h"
#include "utils/json.h"
#include "utils/timezone.h"

namespace nubelia::test {
namespace {

// Fixture for the payments, report and stock tests. Its helpers save through the same page methods
// the tests call, so an expense or product they leave behind has passed the save's own checks. Two
// forms of call are in use: call() takes its arguments as Json values, while the qualified
// BridgeTest::call takes them as JSON text, which lets a table spell out exactly what is sent,
// such as an empty list against a list holding null.
class PaymentApi : public BridgePageTest {
 protected:
  // The VAT rate is 0, so the expense's total equals its base and a test can reason in one figure:
  // 40 paid on a base of 100 is a partial payment. If the save is refused there is no id to read,
  // and at() throws, which ends the test here instead of letting it go on with a made-up id.
  std::int64_t add_expense(const std::string& issue_date, double base) {
    const Json answer = call("save_spending", Json::array({{{"supplier_nif", "B76543214"},
                                                            {"supplier_name", "Levante"},
                                                            {"issue_date", issue_date},
                                                            {"base", base},
                                                            {"vat_rate", 0}}}));
    return answer.at("id").get<std::int64_t>();
  }
  // The code is fixed as P1, the one the stock tests ask for. ASSERT_EQ needs a function returning
  // void, so the helper returns nothing; a failed save ends the helper and fails the test, but the
  // body of the calling test still runs on.
  void add_product(std::int64_t quantity) {
    ASSERT_EQ(call("save_product", Json::array({{{"code", "P1"},
                                                 {"name", "Broca"},
                                                 {"price", 2},
                                                 {"stock_enabled", true},
                                                 {"stock_quantity", quantity}}}))["ok"],
              true);
  }
  // Taken from the clock because the rows that leave out the year expect the current one; a year
  // written into the table would go stale.
  static int this_year() { return std::stoi(local_now_text("%Y")); }
};

}  // namespace

// One expense takes the whole table. The refused rows come before the two that are stored, and the
// count of 2 at the end shows that no refusal left a payment on the expense.
TEST_F(PaymentApi, RecordPaymentPassesTheSevenKeysWithTheirDefaults) {
  const std::int64_t expense = add_expense("2026-03-05", 100);
  // A null in place of the payload is answered as a payload without an amount, with a reason, and
  // not as a failed call with an error text.
  EXPECT_EQ(call("record_payment", Json::array({nullptr})), (Json{{"ok", false}, {"reason", "invalid_amount"}}));
  // Each row gives either the exact refusal or null. The id expense + 9 belongs to no expense,
  // since a single one was saved. The row for invoice 999 is wrong twice, in its amount and in its
  // document, and the reason it expects shows which is judged first. The two stored rows differ on
  // purpose: one sends text for id and amount and leaves out the rest, the other fills in
  // everything but the method.
  const struct {
    Json payload;
    Json answer;  // null: stored
  } rows[] = {
      {Json{{"source_type", "spending"}, {"source_id", expense}}, Json{{"ok", false}, {"reason", "invalid_amount"}}},
      {Json{{"source_type", "spending"}, {"source_id", expense}, {"amount", nullptr}},
       Json{{"ok", false}, {"reason", "invalid_amount"}}},
      {Json{{"source_type", "spending"}, {"source_id", expense + 9}, {"amount", 5}},
       Json{{"ok", false}, {"reason", "source_not_found"}}},
      // The amount is refused before the source type, and that before the document is looked up.
      {Json{{"source_type", "budget"}, {"source_id", expense}, {"amount", 1}},
       Json{{"ok", false}, {"reason", "invalid_source_type"}}},
      {Json{{"source_type", "invoice"}, {"source_id", 999}, {"amount", "0,001"}},
       Json{{"ok", false}, {"reason", "invalid_amount"}}},
      {Json{{"source_type", "spending"}, {"source_id", std::to_string(expense)}, {"amount", "30,5"}}, nullptr},
      {Json{{"source_type", "spending"},
            {"source_id", expense},
            {"amount", 20},
            {"payment_date", "2026-04-01"},
            {"method", nullptr},
            {"reference", "TR-1"},
            {"notes", "resto"}},
       nullptr},
  };
  for (const auto& row : rows) {
    const Json answer = call("record_payment", Json::array({row.payload}));
    if (row.answer.is_null()) {
      // The new id is not known beforehand, so a stored payment is checked by its members. They
      // are compared as a sequence: a missing, added or reordered member fails.
      EXPECT_EQ(keys_of(answer), (std::vector<std::string>{"ok", "id"})) << row.payload << answer;
    } else {
      EXPECT_EQ(answer, row.answer) << row.payload;
    }
  }
  const auto stored = store().payments().get_payments_for("spending", expense);
  ASSERT_EQ(stored.size(), 2u);
  // The payments are told apart by amount, so the test does not depend on the order the store
  // returns them in. The text "30,5" must have been read as 30.5, a figure a double holds exactly,
  // which is why == is enough.
  const Payment& by_hand = stored[0].amount == 30.5 ? stored[0] : stored[1];
  const Payment& full = stored[0].amount == 30.5 ? stored[1] : stored[0];
  // The first stored row sent no date, so it must carry today's.
  EXPECT_EQ(by_hand.payment_date, today_text());
  for (const std::string* text : {&by_hand.method, &by_hand.reference, &by_hand.notes}) EXPECT_EQ(*text, "");
  // Here the method was sent as null, and it must end up as the same empty text as a key that was
  // left out.
  EXPECT_EQ(full.method, "");
  EXPECT_EQ(full.reference, "TR-1");
  EXPECT_EQ(full.payment_date, "2026-04-01");
}

TEST_F(PaymentApi, LedgerHandsTheFiltersOnOrNoneWhenNotSet) {
  const std::int64_t expense = add_expense("2026-03-05", 100);
  call("record_payment", Json::array({{{"source_type", "spending"}, {"source_id", expense}, {"amount", 40}}}));
  // The first three argument lists set no filter in three ways: no argument, null and an empty
  // object. The fourth filters for the direction the expense has. All four must find the same
  // single entry.
  for (const char* args : {"[]", "[null]", "[{}]", R"([{"direction": "out"}])"}) {
    const Json answer = BridgeTest::call("get_payment_ledger", args);
    ASSERT_EQ(answer["rows"].size(), 1u) << args << answer;
    // 40 of 100 has been paid, so the entry is neither open nor settled.
    EXPECT_EQ(answer["rows"][0]["status"], "partial");
    EXPECT_EQ(answer["rows"][0]["direction"], "out");
  }
  // The one entry is an expense, so asking for income leaves nothing: rows must still be an array,
  // with a count of 0 beside it.
  const Json none = BridgeTest::call("get_payment_ledger", R"([{"direction": "in"}])");
  EXPECT_EQ(none["rows"], Json::array());
  EXPECT_EQ(none["total_count"], 0);
  EXPECT_EQ(none["has_more"], false);
}

// Without a page the ledger answers its first entries, as many as the first page holds,
// with the count, the sums and has_more a paged call gives: the whole ledger of a store
// below that size, and on a larger one the first page and word that more follow.
TEST_F(PaymentApi, LedgerWithoutAPageAnswersTheFirstPageWithItsCountAndSums) {
  // Read from the service, so the store the test builds follows the constant. The comparison with
  // a paged call further down divides it by 100, the rows of one page, and so needs it to be a
  // multiple of 100.
  constexpr std::int64_t kFirst = PaymentService::kLedgerFirstPageRows;
  // Odd rows issued in 2017, even ones in 2018; every third row's client has a tax id
  // holding "A7"; the first two invoices are paid.
  const auto grow_to = [this](std::int64_t from, std::int64_t to) {
    // One recursive statement writes all the rows, which spares thousands of calls to the page.
    // The counter starts at from + 1 and goes on while it is below to, so growing from 10000 to
    // 10001 adds exactly row 10001. Its first value is emitted without a test, so from must be
    // less than to. The date, total and tax id are written both in the columns and in
    // invoice_data, and the two must agree.
    store().database().connect().exec(
        "WITH RECURSIVE n(i) AS (SELECT " + std::to_string(from + 1) + " UNION ALL SELECT i + 1 FROM n WHERE i < " +
        std::to_string(to) +
        ") INSERT INTO invoices (invoice_series, invoice_number, full_invoice_number, issue_date, invoice_type, "
        "issuer_nif, recipient_nif, recipient_name, total_amount, hash_value, previous_hash, generation_timestamp, "
        "invoice_data) SELECT 'F1', i, 'F1-' || i, d, 'F1', 'B12345674', nif, 'Cliente', 10.0, 'H' || i, '', "
        "printf('2026-%09d', i), json_object('full_invoice_number', 'F1-' || i, 'issue_date', d, 'total_amount', "
        "10.0, 'recipient', json_object('name', 'Cliente', 'nif', nif)) FROM (SELECT i, CASE WHEN i % 2 = 1 THEN "
        "printf('2017-%02d-01', 1 + i % 12) ELSE printf('2018-%02d-01', 1 + i % 12) END AS d, "
        "CASE WHEN i % 3 = 0 THEN 'A7' || i ELSE 'B' || i END AS nif FROM n)");
  };
  // kept works out the expected count from the store's size. With 10001 invoices the odd ones,
  // issued in 2017, are (10001 + 1) / 2 = 5001, and every third one gives 10001 / 3 = 3333;
  // integer division does the rounding in both.
  const struct {
    const char* name;
    Json filters;
    std::function<std::int64_t(std::int64_t)> kept;  // of a store of n invoices
  } filters[] = {
      {"none", Json::object(), [](std::int64_t n) { return n; }},
      {"a year", {{"date_from", "2017-01-01"}, {"date_to", "2017-12-31"}}, [](std::int64_t n) { return (n + 1) / 2; }},
      {"paid", {{"status", "paid"}}, [](std::int64_t) { return 2; }},
      {"a tax id", {{"nif", "A7"}}, [](std::int64_t n) { return n / 3; }},
  };
  std::int64_t stored = 0;
  // A ledger that just fills the first page, and one entry more.
  for (const std::int64_t size : {kFirst, kFirst + 1}) {
    grow_to(stored, size);
    // The payments are recorded once, after the first growth, and stay for the second size, so the
    // paid filter finds 2 both times. Each pays the invoice's whole total of 10. Ids 1 and 2 are
    // the first rows of an empty table.
    if (stored == 0) {
      for (int id : {1, 2})
        call("record_payment", Json::array({{{"source_type", "invoice"}, {"source_id", id}, {"amount", 10}}}));
    }
    stored = size;
    for (const auto& filter : filters) {
      SCOPED_TRACE(std::string(filter.name) + " of " + std::to_string(size));
      const Json whole = call("get_payment_ledger", Json::array({filter.filters}));
      const std::int64_t kept = filter.kept(size);
      ASSERT_EQ(whole["total_count"], kept);
      // The unpaged answer is cut at kFirst, while total_count above still gives every match: at
      // kFirst + 1 entries without a filter, one is counted but not listed.
      ASSERT_EQ(whole["rows"].size(), static_cast<std::size_t>(std::min(kept, kFirst)));
      EXPECT_EQ(whole["has_more"], kept > kFirst);
      EXPECT_EQ(whole["page"], 1);
      EXPECT_EQ(whole["page_size"], kFirst);
      const Json first = call("get_payment_ledger", Json::array({filter.filters, 1}));
      EXPECT_EQ(first["sums"], whole["sums"]);
      EXPECT_EQ(first["total_count"], kept);
      EXPECT_EQ(first["has_more"], kept > 100);
      // The paged answer is the shorter one, so it sets the loop's bound: its entries must be the
      // opening entries of the unpaged answer, in the same order.
      for (std::size_t i = 0; i < first["rows"].size(); ++i) ASSERT_EQ(whole["rows"][i], first["rows"][i]) << i;
      // The last entry of the answer is the last of the hundredth paged page.
      if (kept >= kFirst) {
        // Asked for only when the first page is full. With fewer matches, such as the half that
        // falls in one year, this page would be empty and back() would have no element to give.
        const Json hundredth = call("get_payment_ledger", Json::array({filter.filters, kFirst / 100}));
        EXPECT_EQ(whole["rows"].back(), hundredth["rows"].back());
        EXPECT_EQ(hundredth["has_more"], kept > kFirst);
      }
    }
  }
}

TEST_F(PaymentApi, LedgerPageArgumentAnswersAPageWithItsCountAndSums) {
  // The day is written after a fixed 0, which makes a valid date for days 1 to 9.
  for (int day = 1; day <= 3; ++day) add_expense("2026-03-0" + std::to_string(day), 100);
  const Json page = call("get_payment_ledger", Json::array({nullptr, 1}));
  // Paged or not, filtered or not, the answer's members come in the same order.
  for (const Json& args : {Json::array(), Json::array({nullptr, 1}), Json::array({{{"direction", "out"}}}),
                           Json::array({{{"direction", "out"}}, 1})}) {
    EXPECT_EQ(keys_of(call("get_payment_ledger", args)),
              (std::vector<std::string>{"ok", "rows", "page", "page_size", "total_count", "has_more", "sums"}))
        << args;
  }
  EXPECT_EQ(page["rows"].size(), 3u);
  EXPECT_EQ(page["total_count"], 3);
  EXPECT_EQ(page["sums"]["out"]["count"], 3);
  EXPECT_EQ(page["sums"]["in"]["count"], 0);
  // A page past the last entry is a valid question with an empty answer, not a refusal.
  EXPECT_EQ(call("get_payment_ledger", Json::array({{{"direction", "out"}}, 2}))["rows"], Json::array());
  // A whole number outside the accepted range is refused with a reason. Text and a fraction are
  // not page numbers at all, so they come back as failures, even "1", which could be read as one.
  const struct {
    Json page;
    bool refused;  // false: a wrong type, answered as a failure
  } rows[] = {{0, true}, {-1, true}, {1'000'000'001, true}, {"1", false}, {1.5, false}};
  for (const auto& row : rows) {
    const Json answer = call("get_payment_ledger", Json::array({nullptr, row.page}));
    EXPECT_EQ(answer["ok"], false) << row.page;
    // Comparing two booleans checks both sorts of row in one line: the reason must be there for a
    // refusal and must be missing for a failure. contains() comes first because reading an absent
    // member of a const Json is not allowed.
    EXPECT_EQ(answer.contains("reason") && answer["reason"] == "invalid_page", row.refused) << answer;
  }
}

TEST_F(PaymentApi, ForecastListsTheActiveTemplates) {
  EXPECT_EQ(call("get_recurring_forecast"), (Json{{"ok", true}, {"rows", Json::array()}}));
  // The template gives a base of 500 and no VAT rate, and the forecast is expected to show 500 as
  // an outgoing amount on the template's next date.
  call("save_recurring_spending", Json::array({{{"name", "Alquiler"},
                                                {"supplier_nif", "B76543214"},
                                                {"next_generation_date", "2030-01-05"},
                                                {"template_data", {{"base", 500}}}}}));
  const Json rows = call("get_recurring_forecast")["rows"];
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["direction"], "out");
  EXPECT_EQ(rows[0]["next_date"], "2030-01-05");
  EXPECT_EQ(rows[0]["amount"], 500);
}

TEST_F(PaymentApi, ProfitAndLossReadsItsArguments) {
  // The three amounts make each period recognisable by its sum: 100 is March 2024, 50 is July, 150
  // is the whole of 2024 and 10 is the current year. A wrongly read year or month therefore shows
  // in the spending base.
  add_expense("2024-03-10", 100);
  add_expense("2024-07-01", 50);
  add_expense(std::to_string(this_year()) + "-01-02", 10);
  const Json now = this_year();
  // The table fixes how loosely arguments are read. Null, 0 and empty text mean "not given": the
  // current year, or no month. Numbers are cut, so 2024.9 and 7.8 are July 2024, and text is read
  // with blanks around it. The projection flag goes by truthiness: 1 and even "no" turn it on,
  // while 0 and empty text leave it off. Other text, month 13 and years outside the range are
  // failures.
  const struct {
    std::string args;
    Json year;  // null: a failure
    Json month;
    double spending_base;
    bool projection;
  } rows[] = {
      {"[]", now, nullptr, 10, false},
      {"[0]", now, nullptr, 10, false},
      {R"([""])", now, nullptr, 10, false},
      {"[null, null, false]", now, nullptr, 10, false},
      {R"(["2024", "3"])", 2024, 3, 100, false},
      {"[2024]", 2024, nullptr, 150, false},
      {R"([" 2024 ", 0])", 2024, nullptr, 150, false},
      {"[2024.9, 7.8]", 2024, 7, 50, false},
      {"[2024, null, 1]", 2024, nullptr, 150, true},
      {R"([2024, null, "no"])", 2024, nullptr, 150, true},
      {"[2024, null, 0]", 2024, nullptr, 150, false},
      {R"([2024, null, ""])", 2024, nullptr, 150, false},
      {R"(["abc"])", nullptr, nullptr, 0, false},
      {R"([2024, "marzo"])", nullptr, nullptr, 0, false},
      {"[2024, 13]", nullptr, nullptr, 0, false},
      {"[4294969320]", nullptr, nullptr, 0, false},  // 2024 once cut to 32 bits
      {"[-2024]", nullptr, nullptr, 0, false},
      {"[10000]", nullptr, nullptr, 0, false},
      {"[9999, 12]", 9999, 12, 0, false},
      {"[1]", 1, nullptr, 0, false},
  };
  for (const auto& row : rows) {
    // Opened anew for each row, so the last captured line belongs to this row's call and not to an
    // earlier failure.
    LogCapture log("api.app_api");
    const Json answer = BridgeTest::call("get_profit_and_loss", row.args);
    if (row.year.is_null()) {
      EXPECT_EQ(keys_of(answer), (std::vector<std::string>{"ok", "error"})) << row.args << answer;
      ASSERT_FALSE(log.lines().empty()) << row.args;
      EXPECT_EQ(log.lines().back().rfind("error - get_profit_and_loss failed", 0), 0u) << log.lines().back();
      continue;
    }
    std::vector<std::string> keys = {"ok",
                                     "year",
                                     "month",
                                     "income",
                                     "spending",
                                     "benefit_before_tax",
                                     "net_vat",
                                     "income_tax_rate",
                                     "income_tax_estimate",
                                     "benefit_after_tax"};
    // The projection member is added at the end, and only when it was asked for; otherwise it is
    // absent, not null.
    if (row.projection) keys.push_back("projection");
    EXPECT_EQ(keys_of(answer), keys) << row.args << answer;
    EXPECT_EQ(answer["year"], row.year) << row.args;
    EXPECT_EQ(answer["month"], row.month) << row.args;
    EXPECT_EQ(answer["spending"]["base"], row.spending_base) << row.args;
  }
}

TEST_F(PaymentApi, ProfitAndLossTakesTheIssuersIncomeTaxRateOrTwenty) {
  // 25 differs from the fallback of 20, so the answer shows which of the two was used.
  ASSERT_TRUE(api_->issuer_profiles()->save_fiscal_settings({{"income_tax_rate", 25.0}}));
  ASSERT_EQ(api_->issuer_profiles()->get_income_tax_rate(), 25.0);
  EXPECT_EQ(call("get_profit_and_loss", Json::array({2024}))["income_tax_rate"], 25.0);

  // The same methods over the same store, with a rate lookup that fails.
  api::MethodRegistry registry;
  // A second registry is filled with services over the fixture's own storage. What differs is the
  // last member, the rate lookup, which throws here, so the fallback can be seen without damaging
  // the stored settings.
  api::register_payment_methods(
      registry,
      {std::make_shared<RecurringForecast>(share_store(api_->storage(), &StorageService::recurring_invoices),
                                           share_store(api_->storage(), &StorageService::recurring_spendings)),
       ReportsService::share(api_->storage()), std::make_shared<PaymentService>(PaymentStores::of(api_->storage())),
       api_->stock(), []() -> double { throw std::runtime_error("no settings"); }});
  LogCapture log("api.app_api");
  const api::CallOutcome out = api::dispatch(registry, "get_profit_and_loss", Json::array({2024}));
  EXPECT_EQ(out.result["ok"], true) << out.result;
  EXPECT_EQ(out.result["income_tax_rate"], 20.0);
  // The failed lookup costs one log line and nothing more: the answer stays ok and is worked out
  // at 20 %.
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0].rfind("error - get_income_tax_rate failed; using 20%", 0), 0u) << log.lines()[0];
}

TEST_F(PaymentApi, AdjustStockConvertsTheDeltaAndPassesTheNote) {
  add_product(10);
  EXPECT_EQ(call("get_stock_movements", Json::array({"P1"})), (Json{{"ok", true}, {"rows", Json::array()}}));
  // The rows build on each other, so their order matters: 10 - 3 = 7, then 2.9 is cut to 2 and
  // gives 9, then " +1 " gives 10. A fraction is cut when sent as a number but fails when sent as
  // text.
  const struct {
    Json args;
    Json answer;  // null: a failure
  } rows[] = {
      {Json::array({"P1", "-3"}), Json{{"ok", true}, {"balance_after", 7}}},
      {Json::array({"P1", 2.9, "recuento"}), Json{{"ok", true}, {"balance_after", 9}}},
      {Json::array({"P1", " +1 "}), Json{{"ok", true}, {"balance_after", 10}}},
      {Json::array({"P1", "2.5"}), nullptr},
      {Json::array({"P1", nullptr}), nullptr},
      {Json::array({"NOPE", 1}), Json{{"ok", false}, {"reason", "product_not_found"}}},
  };
  for (const auto& row : rows) {
    const Json answer = call("adjust_stock", row.args);
    if (row.answer.is_null()) {
      EXPECT_EQ(keys_of(answer), (std::vector<std::string>{"ok", "error"})) << row.args << answer;
    } else {
      EXPECT_EQ(answer, row.answer) << row.args;
    }
  }
  const Json movements = call("get_stock_movements", Json::array({"P1"}))["rows"];
  // Three of the six calls were stored; the two failures and the unknown product left no movement.
  // The list runs from newest to oldest, so the +1 comes first.
  ASSERT_EQ(movements.size(), 3u);
  EXPECT_EQ(movements[0]["quantity_change"], 1);
  EXPECT_EQ(movements[0]["reason"], "manual");
  EXPECT_EQ(movements[1]["quantity_change"], 2);
  // The note follows "manual:" in the reason, and without a note the reason is plain "manual".
  EXPECT_EQ(movements[1]["reason"], "manual:recuento");
  EXPECT_EQ(movements[2]["quantity_change"], -3);
  EXPECT_EQ(call("get_stock_movements", Json::array({"NOPE"}))["rows"], Json::array());
}

TEST_F(PaymentApi, AMovementIsListedWithItsKeysInOrderAndItsNulls) {
  add_product(10);
  EXPECT_EQ(call("adjust_stock", Json::array({"P1", 2, "recuento"})).dump(), R"({"ok":true,"balance_after":12})");
  // Recorded straight in the store, without reason, source or balance, to get a movement the
  // page's own method would not write. It takes id 2, after the adjustment above, and the update
  // that follows relies on those ids.
  store().stock_ledger().record_stock_movement("P1", -1);
  store().database().connect().exec(
      "UPDATE stock_movements SET reason = NULL, created_at = '2026-01-02 03:04:05' WHERE id = 1;"
      "UPDATE stock_movements SET created_at = NULL WHERE id = 2");
  const Json rows = call("get_stock_movements", Json::array({"P1"}))["rows"];
  ASSERT_EQ(rows.size(), 2u);
  // Comparing the dumped text fixes the order of the keys as well as their values. It also fixes
  // how gaps are shown: a missing reason or source is empty text, while a missing balance or date
  // is null.
  EXPECT_EQ(rows[0].dump(),
            R"({"id":2,"product_code":"P1","quantity_change":-1,"reason":"","source_type":"","source_id":"",)"
            R"("balance_after":null,"created_at":null})");
  EXPECT_EQ(rows[1].dump(),
            R"({"id":1,"product_code":"P1","quantity_change":2,"reason":"","source_type":"manual","source_id":"",)"
            R"("balance_after":12,"created_at":"2026-01-02 03:04:05"})");
}

TEST_F(PaymentApi, ABadArgumentIsAFailureLoggedUnderTheMethodsName) {
  // P1 exists, so the bad adjustments below fail on their delta and not for want of a product.
  add_product(4);
  expect_failed_calls([this](const std::string& method, const Json& args) { return call(method, args); },
                      {
                          {"get_payment_ledger", Json::array({"pending"}), true},
                          {"record_payment", Json::array({Json::array({1})}), false},
                          {"get_profit_and_loss", Json::array({2024, "3.5"}), false},
                          {"get_profit_and_loss", Json::array({Json::array({2024})}), false},
                          {"get_stock_movements", Json::array({nullptr}), true},
                          {"get_stock_movements", Json::array({{{"code", "P1"}}}), true},
                          {"adjust_stock", Json::array({"P1", "2.5"}), false},
                          {"adjust_stock", Json::array({"P1", Json::array({1})}), false},
                      });
  // None of them changed the stock.
  EXPECT_EQ(call("get_stock_movements", Json::array({"P1"}))["rows"], Json::array());
}

TEST_F(PaymentApi, AFailingStoreIsAnsweredAndLoggedPerMethod) {
  // Without its tables the store's SQL throws, so each method has to turn an exception from below
  // into an answer and a log entry. P1 need not exist here, since the products table itself is
  // gone.
  store().database().connect().exec(
      "DROP TABLE payments; DROP TABLE spendings; DROP TABLE recurring_spendings; "
      "DROP TABLE stock_movements; DROP TABLE products");
  expect_failed_calls([this](const std::string& method, const Json& args) { return call(method, args); },
                      {
                          {"get_payment_ledger", Json::array(), true},
                          {"get_recurring_forecast", Json::array(), true},
                          {"get_stock_movements", Json::array({"P1"}), true},
                          {"get_profit_and_loss", Json::array({2024}), false},
                          {"adjust_stock", Json::array({"P1", 1}), false},
                      });
}

}  // namespace nubelia::test
