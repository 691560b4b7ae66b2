// Budgets: numbering per series, the live-table insert, content edits, statuses and links.
#include <gtest/gtest.h>

#include <map>

#include "services/storage/store_error.h"
#include "storage_fixture.h"
#include "utils/json.h"

using namespace nubelia;
using namespace nubelia::test;

namespace {

// Checks the budget store on the fixture's database. Rows go in through save, which builds a
// Budget from JSON, and are read back either as the store's own results or through raw, which
// reads a single column by SQL. Comparing the two tells what is stored from what the model fills
// in on loading. Some tests first change rows or the table by SQL, to set up dates, unreadable
// values or a missing column. Within a test the rows stay from step to step, so loops over cases
// either empty the table or save a new budget for each case.
class BudgetTable : public StorageTest {
 protected:
  const BudgetStore& budgets() { return store.budgets(); }

  // Keys in `extra` are copied last, so they add to the three basic fields or replace them. The
  // store sees the result only after Budget::from_dict has parsed it.
  std::int64_t save(const std::string& series, const std::string& number, Json extra = Json::object()) {
    Json data = {{"budget_number", number}, {"series", series}, {"issue_date", "2026-03-01"}};
    for (auto it = extra.begin(); it != extra.end(); ++it) data[it.key()] = it.value();
    return budgets().save_budget(Budget::from_dict(data));
  }

  // The column name is joined into the SQL because a name can't be bound as a parameter, so pass
  // only fixed column names. A missing row gives the text "<no row>" rather than null, so an
  // is_null check fails on it instead of passing by accident.
  Json raw(std::int64_t id, const std::string& column) {
    auto db = store.database().connect();
    SQLite::Statement q(db, "SELECT " + column + " FROM budgets WHERE id = ?");
    q.bind(1, id);
    if (!q.executeStep()) return "<no row>";
    return storage_detail::column_value(q.getColumn(0));
  }
};

// The number comes from the leading integer of the stored text, plus one, padded with zeros to at
// least seven digits: "12-b" counts as 12 and gives 0000013, "ABC" counts as 0 and gives 0000001,
// and 9999999 grows to the eight digits of 10000000.
TEST_F(BudgetTable, NextNumberCountsOnlyItsOwnSeries) {
  struct Row {
    const char* name;
    std::vector<std::pair<std::string, std::string>> stored;  // (series, number)
    std::string series;
    std::string next;
  } rows[] = {
      {"empty series list", {}, "PRES-2026", "0000001"},
      {"after nine", {{"PRES-2026", "0000009"}}, "PRES-2026", "0000010"},
      {"eight digits in full", {{"PRES-2026", "9999999"}}, "PRES-2026", "10000000"},
      {"hand-typed number counts", {{"PRES-2026", "0000002"}, {"PRES-2026", "41"}}, "PRES-2026", "0000042"},
      {"text without a leading integer is 0", {{"PRES-2026", "ABC"}}, "PRES-2026", "0000001"},
      {"leading digits of a text", {{"PRES-2026", "12-b"}}, "PRES-2026", "0000013"},
      {"other series and no series do not count", {{"PRES-2025", "0000050"}, {"", "0000070"}}, "PRES-2026", "0000001"},
      {"empty series counts its own", {{"", "0000070"}, {"X", "0000090"}}, "", "0000071"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto db = store.database().connect();
    // Most cases use PRES-2026, so rows left from the case before would raise the next number.
    db.exec("DELETE FROM budgets");
    for (const auto& [series, number] : row.stored) save(series, number);
    EXPECT_EQ(budgets().get_next_budget_number(row.series), row.next);
  }
}

TEST_F(BudgetTable, NumberIsUniqueWithinItsSeriesOnly) {
  // The customer name marks this row, so the later check can tell that the refused duplicate did
  // not overwrite it.
  const std::int64_t a = save("PRES-2026", "0000001", {{"customer_name", "First"}});
  // A higher id shows that a new row was inserted and the existing 0000001 was not updated.
  EXPECT_GT(save("PRES-2025", "0000001"), a);
  EXPECT_GT(save("", "0000001"), a);
  EXPECT_THROW(save("PRES-2026", "0000001", {{"customer_name", "Second"}}), StoreError);
  EXPECT_EQ(raw(a, "customer_name"), "First");
  EXPECT_EQ(count("SELECT COUNT(*) FROM budgets"), 3);
}

TEST_F(BudgetTable, SaveFillsDefaultsKeepsUtf8AndIgnoresForeignKeys) {
  Budget given;
  given.budget_number = "0000001";
  given.series.reset();
  given.issue_date = *safe_parse_date("2026-03-01");
  given.items = {InvoiceItem::from_dict(
      {{"description", "Diseño 10 €"}, {"quantity", 1}, {"unit_price", 100.5}, {"vat_rate", 0}})};
  // The id, the signed PDF path and the invoice link are set here only to show that saving takes
  // none of them: the table gives the id, and the other two stay unset until a status update or a
  // link writes them.
  given.id = 999;
  given.signed_pdf_path = "/x.pdf";
  given.initial_invoice_id = 5;
  const std::int64_t id = budgets().save_budget(given);
  EXPECT_NE(id, 999);
  EXPECT_NE(raw(id, "items_json").get<std::string>().find("\"description\": \"Diseño 10 €\""), std::string::npos);
  EXPECT_EQ(raw(id, "banking_json"), R"({"bank_name": "", "iban": "", "swift": ""})");
  EXPECT_TRUE(raw(id, "pdf_path").is_null());
  EXPECT_TRUE(raw(id, "series").is_null());
  // 19 characters is the length of a stamp to the second, such as 2026-01-01 10:00:00.
  EXPECT_EQ(raw(id, "created_at").get<std::string>().size(), 19u);
  const StoredBudget stored = *budgets().get_budget(id);
  const Budget& budget = stored.budget;
  EXPECT_EQ(budget.id, id);
  ASSERT_EQ(budget.items.size(), 1u);
  EXPECT_EQ(budget.items[0].description, "Diseño 10 €");
  EXPECT_EQ(budget.banking, BankingInfo::from_dict(Json::object()));
  EXPECT_EQ(budget.series, std::nullopt);
  EXPECT_FALSE(budget.valid_until.has_value());
  EXPECT_EQ(budget.payment_method, "01");
  EXPECT_EQ(budget.status, "draft");
  EXPECT_FALSE(budget.pdf_path.has_value());
  // One unit at 100.5 with 0 % VAT makes subtotal and total equal.
  EXPECT_DOUBLE_EQ(stored.subtotal, 100.5);
  EXPECT_DOUBLE_EQ(stored.total_amount, 100.5);
  EXPECT_FALSE(budget.signed_pdf_path.has_value());
  EXPECT_FALSE(budget.initial_invoice_id.has_value());
}

TEST_F(BudgetTable, SaveRefusesABudgetWithoutANumberBeforeWriting) {
  Budget unnumbered;
  // The number is absent here, not empty; the row count then shows that the refusal left nothing
  // behind.
  unnumbered.budget_number.reset();
  EXPECT_THROW(budgets().save_budget(unnumbered), StoreError);
  EXPECT_EQ(count("SELECT COUNT(*) FROM budgets"), 0);
}

TEST_F(BudgetTable, UndecodableJsonColumnsGiveEmptyDefaults) {
  const std::int64_t id = save("", "1");
  auto db = store.database().connect();
  db.exec("UPDATE budgets SET items_json = 'not json', banking_json = NULL");
  const Budget budget = budgets().get_budget(id)->budget;
  EXPECT_TRUE(budget.items.empty());
  // Loading gives an empty item list but doesn't repair the column, which keeps its unreadable
  // text.
  EXPECT_EQ(raw(id, "items_json"), "not json");
  EXPECT_EQ(budget.banking, BankingInfo::from_dict(Json::object()));
  EXPECT_FALSE(budgets().get_budget(id + 1).has_value());
}

TEST_F(BudgetTable, SeriesListAndStatusFilter) {
  save("", "1");
  save("A", "1", {{"status", "sent"}});
  save("PRES-2025", "1");
  save("PRES-2026", "1", {{"status", "sent"}});
  // Names come in descending text order, so PRES-2026 precedes PRES-2025 and A, and the budget
  // with an empty series adds no entry.
  EXPECT_EQ(budgets().get_budget_series(), (std::vector<std::string>{"PRES-2026", "PRES-2025", "A"}));
  EXPECT_EQ(budgets().list_budgets().size(), 4u);
  // An empty status means no filter, the same as giving none.
  EXPECT_EQ(budgets().list_budgets("").size(), 4u);
  const auto sent = budgets().list_budgets("sent");
  ASSERT_EQ(sent.size(), 2u);
  for (const ListedBudget& row : sent) EXPECT_EQ(row.status, "sent") << row.series;
}

TEST_F(BudgetTable, ListIsNewestFirst) {
  const std::int64_t older = save("", "1");
  const std::int64_t newer = save("", "2");
  auto db = store.database().connect();
  // Stamps go only to the second, so two saves in a row could share one; setting them a month
  // apart makes the order certain.
  db.exec("UPDATE budgets SET created_at = '2026-01-01 10:00:00' WHERE id = " + std::to_string(older));
  db.exec("UPDATE budgets SET created_at = '2026-02-01 10:00:00' WHERE id = " + std::to_string(newer));
  const auto rows = budgets().list_budgets();
  EXPECT_EQ(rows[0].id, newer);
  EXPECT_EQ(rows[1].id, older);
}

TEST_F(BudgetTable, StatusUpdatesStampTheirColumn) {
  // The two draft rows differ only in the path: without one the column stays null, while an empty
  // path is stored as an empty text.
  struct Row {
    const char* status;
    std::optional<std::string> path;
    bool sent_stamped, approved_stamped;
    Json signed_path;
  } rows[] = {
      {"approved", std::nullopt, false, true, nullptr},
      {"sent", "/b/p_signed.pdf", true, false, "/b/p_signed.pdf"},
      {"draft", std::nullopt, false, false, nullptr},
      {"draft", "", false, false, ""},
  };
  int number = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.status);
    // A new budget per case keeps the stamps and path of one case out of the next, and the counter
    // keeps numbers unique within series S.
    const std::int64_t id = save("S", std::to_string(++number));
    EXPECT_TRUE(budgets().update_budget_status(id, row.status, row.path));
    EXPECT_EQ(raw(id, "status"), row.status);
    EXPECT_EQ(!raw(id, "sent_at").is_null(), row.sent_stamped);
    EXPECT_EQ(!raw(id, "approved_at").is_null(), row.approved_stamped);
    EXPECT_EQ(raw(id, "signed_pdf_path"), row.signed_path);
  }
  EXPECT_FALSE(budgets().update_budget_status(9999, "sent"));
}

TEST_F(BudgetTable, LinksAnswerWhetherStoredAndConvertWhenComplete) {
  const std::int64_t two_step = save("PRES-2026", "0000001");
  // An initial invoice alone leaves the budget a draft; the final one completes the pair and
  // converts it. A full invoice converts at once and is kept in final_invoice_id.
  EXPECT_TRUE(budgets().link_budget_to_invoice(two_step, 11, "initial"));
  EXPECT_EQ(raw(two_step, "status"), "draft");
  EXPECT_TRUE(budgets().link_budget_to_invoice(two_step, 12, "final"));
  EXPECT_EQ(raw(two_step, "status"), "converted");

  const std::int64_t whole = save("", "0000007");
  EXPECT_TRUE(budgets().link_budget_to_invoice(whole, 20, "full"));
  EXPECT_EQ(raw(whole, "status"), "converted");
  EXPECT_EQ(raw(whole, "final_invoice_id"), 20);

  const std::int64_t untouched = save("", "0000008");
  // A kind other than initial, final or full is answered with false and writes no link.
  EXPECT_FALSE(budgets().link_budget_to_invoice(untouched, 30, "deposit"));
  EXPECT_FALSE(budgets().link_budget_to_invoice(untouched, 30, "initial; DROP TABLE budgets"));
  EXPECT_TRUE(raw(untouched, "initial_invoice_id").is_null());
  EXPECT_FALSE(budgets().link_budget_to_invoice(9999, 30, "full"));

  // The map goes from invoice id to the budget's label and the kind of link. The label joins
  // series and number with a hyphen, or is the number alone when the series is empty. Invoice 20
  // is reported as full although it shares its column with final links.
  const auto map = budgets().get_invoice_budget_map();
  using Entry = std::pair<std::string, std::string>;
  EXPECT_EQ(map, (std::map<std::int64_t, Entry>{{11, {"PRES-2026-0000001", "initial"}},
                                                {12, {"PRES-2026-0000001", "final"}},
                                                {20, {"0000007", "full"}}}));
}

TEST_F(BudgetTable, InvoiceMapOfAnUnreadableTableIsEmpty) {
  save("", "1");
  auto db = store.database().connect();
  // Without the table the query fails, and the answer is an empty map instead of an exception.
  db.exec("DROP TABLE budgets");
  EXPECT_TRUE(budgets().get_invoice_budget_map().empty());
}

TEST_F(BudgetTable, EditKeepsLinksStatusStampsAndSignedPdf) {
  const std::int64_t id = save("PRES-2026", "0000001", {{"customer_name", "Old"}, {"notes", "keep"}});
  ASSERT_TRUE(budgets().update_budget_status(id, "sent", "/b/signed.pdf"));
  ASSERT_TRUE(budgets().link_budget_to_invoice(id, 11, "initial"));
  const auto column_of = [&](const char* column) { return raw(id, column); };
  std::map<std::string, Json> before;
  // Notes are editable content; they stay equal here because the edit below passes the same text
  // again.
  for (const char* kept : {"id", "status", "sent_at", "signed_pdf_path", "initial_invoice_id", "created_at", "notes"}) {
    before[kept] = column_of(kept);
  }

  // The edit carries status draft and a null initial link on purpose: the row must still be sent
  // and linked to invoice 11 afterwards.
  EXPECT_TRUE(budgets().update_budget(
      id, Budget::from_dict({{"budget_number", "0000001"},
                             {"series", "PRES-2026"},
                             {"customer_name", "Nuevo Señor"},
                             {"items", Json::array({{{"description", "ñ"}, {"unit_price", 50}, {"vat_rate", 0}}})},
                             {"status", "draft"},
                             {"notes", "keep"},
                             {"initial_invoice_id", nullptr}})));
  const StoredBudget after = *budgets().get_budget(id);
  EXPECT_EQ(after.budget.customer_name, "Nuevo Señor");
  EXPECT_NE(raw(id, "items_json").get<std::string>().find("\"description\": \"ñ\""), std::string::npos);
  // The item names no quantity, so a total of 50 also shows that one unit is assumed.
  EXPECT_DOUBLE_EQ(after.total_amount, 50.0);
  for (const auto& [kept, value] : before) EXPECT_EQ(column_of(kept.c_str()), value) << kept;
  EXPECT_FALSE(budgets().update_budget(9999, Budget{}));

  // A number taken in the series is refused and the row stays as it was.
  const std::int64_t other = save("PRES-2026", "0000002");
  // A taken number throws, unlike an unknown id, which is answered with false.
  EXPECT_THROW(
      budgets().update_budget(
          other, Budget::from_dict({{"budget_number", "0000001"}, {"series", "PRES-2026"}, {"notes", "lost"}})),
      StoreError);
  EXPECT_EQ(raw(other, "budget_number"), "0000002");
  // The notes came in the same refused update, so their old value shows that no part of it was
  // written.
  EXPECT_EQ(raw(other, "notes"), "");
}

TEST_F(BudgetTable, SaveFollowsAnOlderTableWithoutTheAddedColumns) {
  auto db = store.database().connect();
  // The columns go before the save, which must then insert only into those the table has; the
  // given 02 and ES00 are dropped without an error.
  db.exec("ALTER TABLE budgets DROP COLUMN payment_method");
  db.exec("ALTER TABLE budgets DROP COLUMN banking_json");
  const std::int64_t id = save("", "1", {{"payment_method", "02"}, {"banking", {{"iban", "ES00"}}}});
  const Budget budget = budgets().get_budget(id)->budget;
  EXPECT_EQ(budget.payment_method, "01");  // the model's default for a column the file lacks
  EXPECT_EQ(budget.banking, BankingInfo::from_dict(Json::object()));
}

TEST_F(BudgetTable, DeleteAnswersWhetherARowWent) {
  const std::int64_t id = save("", "1");
  EXPECT_TRUE(budgets().delete_budget(id));
  // The row is already gone, so deleting the same id again answers false and doesn't throw.
  EXPECT_FALSE(budgets().delete_budget(id));
}

}  // namespace
