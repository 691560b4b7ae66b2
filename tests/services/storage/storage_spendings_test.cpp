// Spendings, recurring templates, and an older file upgraded with its business rows.
#include <gtest/gtest.h>

#include "services/storage/store_error.h"
#include "storage_fixture.h"
#include "utils/json.h"

using namespace nubelia;
using namespace nubelia::test;

namespace {

// Checks stored spendings and recurring templates by writing through the store and reading back
// either through it or by direct SQL on the same database. Direct SQL also plants what the tests
// need beforehand: NULL columns, backdated timestamps and broken JSON. Several checks name literal
// ids, so they count on each test starting with empty tables. The last test works the other way
// round: it builds an older file by hand, closes it, and only then opens it through the service to
// see that the rows survive the upgrade.
class SpendingTable : public StorageTest {
 protected:
  // A row as an older version or a hand edit may have left it: the given columns, the
  // other writable ones NULL.
  std::int64_t raw_spending(const Json& given) {
    // Every listed column is named in the insert, so the table's own DEFAULT values never apply. A
    // column left out of the given ones is stored as NULL, and whatever a read then shows in its
    // place comes from the reading code.
    Json columns = Json::object();
    for (const char* c : {"supplier_nif", "supplier_name", "invoice_number", "issue_date",         "due_date",
                          "concept",      "category",      "base",           "vat_rate",           "vat_amount",
                          "irpf_rate",    "irpf_amount",   "total",          "vat_deductible_pct", "currency",
                          "status",       "source",        "source_format",  "source_path",        "raw_xml",
                          "notes"}) {
      columns[c] = given.contains(c) ? given.at(c) : Json(nullptr);
    }
    return insert_into("spendings", columns);
  }
};

TEST_F(SpendingTable, ReadDefaultsAndDeductibleVat) {
  const auto& spendings = store.spendings();
  struct Row {
    Json vat_amount, pct;
    // The expected share is the VAT amount times the percentage: 21.0 at 50 gives 10.5. A missing
    // percentage counts as 100, while a stored 0 stays 0 and is not taken for missing. 0.25 at 50
    // is 0.125, an exact tie in binary, and must come out as 0.12, so a half is not simply rounded
    // up.
    double deductible;
  } rows[] = {{21.0, nullptr, 21.0}, {21.0, 50, 10.5}, {21.0, 0, 0.0}, {0.25, 50, 0.12}, {"", 50, 0.0}};
  for (const Row& row : rows) {
    const std::int64_t id = raw_spending({{"vat_amount", row.vat_amount}, {"vat_deductible_pct", row.pct}});
    const Json s = spendings.get_spending(id)->to_dict();
    EXPECT_DOUBLE_EQ(s["deductible_vat_amount"].get<double>(), row.deductible) << row.vat_amount << row.pct;
  }
  // The first row of the loop gave a VAT amount and nothing else, so each value checked below was
  // stored as NULL and is filled in on reading.
  const Json s = spendings.get_spending(1)->to_dict();
  EXPECT_EQ(s["vat_rate"], 0.0);
  EXPECT_EQ(s["currency"], "EUR");
  EXPECT_EQ(s["status"], "pending");
  EXPECT_EQ(s["source"], "manual");
  EXPECT_EQ(s["vat_deductible_pct"], 100.0);
  EXPECT_EQ(s["raw_xml"], "");
  // Names are collected in iteration order because position matters as well as number: the
  // computed amount must be the sixteenth of 25. A member added to the record or moved within it
  // changes these figures.
  std::vector<std::string> keys;
  for (auto it = s.begin(); it != s.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys.size(), 25u);
  EXPECT_EQ(keys[15], "deductible_vat_amount");
  EXPECT_FALSE(spendings.get_spending(999).has_value());
}

TEST_F(SpendingTable, UpdateRewritesTheRecordAndFailsForUnknownIds) {
  const auto& spendings = store.spendings();
  const auto id = spendings.save_spending(
      Spending({.supplier_nif = "B1", .source_path = "/in/f.xml", .raw_xml = "<Facturae/>", .notes = "n"}));
  ASSERT_TRUE(id);
  auto db = store.database().connect();
  // Backdating makes the later comparison reliable. SQLite's CURRENT_TIMESTAMP has a resolution of
  // one second, so a save and an edit within the same second could otherwise carry equal times.
  db.exec("UPDATE spendings SET created_at = '2000-01-01 00:00:00', updated_at = '2000-01-01 00:00:00'");
  // An edit is the stored record with its changes, as the expense service makes it.
  Spending edit = Spending::from_dict(spendings.get_spending(*id)->to_dict());
  edit.total = 12.5;
  // Emptying a text that was stored as "n" checks that an empty field overwrites the old value
  // instead of being read as "not given".
  edit.notes.clear();
  EXPECT_EQ(spendings.save_spending(edit), id);
  const Json s = spendings.get_spending(*id)->to_dict();
  EXPECT_EQ(s["total"], 12.5);
  EXPECT_EQ(s["notes"], "");
  // The edit did not touch these fields, so they come back only if both to_dict and from_dict
  // carry them.
  EXPECT_EQ(s["raw_xml"], "<Facturae/>");
  EXPECT_EQ(s["source_path"], "/in/f.xml");
  EXPECT_EQ(s["supplier_nif"], "B1");
  EXPECT_EQ(s["created_at"], "2000-01-01 00:00:00");
  EXPECT_NE(s["updated_at"], "2000-01-01 00:00:00");

  // An id without a row answers nullopt and must not fall back to an insert; the count of 1 below
  // confirms that nothing was added.
  EXPECT_EQ(spendings.save_spending(Spending({.total = 1, .id = 999})), std::nullopt);
  EXPECT_EQ(count("SELECT COUNT(*) FROM spendings"), 1);
  // No id and id 0 both mean a new record. Each gets an id above the first one instead of updating
  // a row.
  for (const std::optional<long long> insert_id : {std::optional<long long>(), std::optional<long long>(0)}) {
    const auto fresh = spendings.save_spending(Spending({.id = insert_id}));
    ASSERT_TRUE(fresh);
    EXPECT_GT(*fresh, *id);
  }
}

TEST_F(SpendingTable, ListFiltersAndOrder) {
  const auto& spendings = store.spendings();
  auto add = [&](const char* nif, const char* date, const char* status) {
    return *spendings.save_spending(Spending({.supplier_nif = nif, .issue_date = date, .status = status}));
  };
  const auto a = add("B1", "2026-03-01", "paid");
  const auto b = add("B1", "2026-03-02", "pending");
  const auto c = add("B2", "2026-03-01", "paid");
  // This row has the highest id and no date, which shows that its last place in the listing comes
  // from the missing date and not from the id.
  const auto undated = add("B1", "", "paid");
  auto ids = [](const std::vector<StoredSpending>& rows) {
    std::vector<std::int64_t> out;
    for (const auto& r : rows) out.push_back(r.id);
    return out;
  };
  using V = std::vector<std::int64_t>;
  // The later day comes first, and within 2026-03-01 the higher id does, so c stands before a.
  // Equal bounds still find that day, so both ends are included, and a date filter leaves the
  // undated row out. The limit cuts the sorted list: 2 keeps b and c.
  struct Row {
    const char* name;
    SpendingFilter filter;
    V expected;
  } rows[] = {
      {"all, latest first, undated last", {}, {b, c, a, undated}},
      {"one day", {.date_from = "2026-03-01", .date_to = "2026-03-01"}, {c, a}},
      {"paid of one supplier", {.status = "paid", .supplier_nif = "B1"}, {a, undated}},
      {"limit", {.limit = 2}, {b, c}},
      {"limit 0 is the default", {.limit = 0}, {b, c, a, undated}},
  };
  for (const Row& row : rows) EXPECT_EQ(ids(spendings.get_spendings(row.filter)), row.expected) << row.name;
}

TEST_F(SpendingTable, StatusAndDeleteWithPayments) {
  const auto& spendings = store.spendings();
  const std::int64_t id = *spendings.save_spending(Spending({.total = 5}));
  EXPECT_TRUE(spendings.update_spending_status(id, "pending"));
  // An update reports whether it found a row, so an unknown id gives false.
  EXPECT_FALSE(spendings.update_spending_status(999, "paid"));
  // Both payments carry the same source_id and differ in type alone. Ids of spendings and invoices
  // can coincide, so a delete that matched the id without the type would also remove the invoice's
  // payment.
  for (const char* type : {"spending", "invoice"}) {
    store.payments().save_payment(Payment({.source_type = type, .source_id = id, .direction = "out", .amount = 1}));
  }
  // This payment points at a spending that does not exist, for the last delete of the test.
  store.payments().save_payment(Payment({.source_type = "spending", .source_id = 999, .direction = "out"}));
  EXPECT_TRUE(spendings.delete_spending(id));
  EXPECT_FALSE(spendings.get_spending(id).has_value());
  EXPECT_EQ(count("SELECT COUNT(*) FROM payments WHERE source_type = 'spending' AND source_id = " + std::to_string(id)),
            0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM payments WHERE source_type = 'invoice'"), 1);
  // The answer is false because there is no such spending, yet its payment goes all the same: two
  // payments were left before this call, and one is left after it.
  EXPECT_FALSE(spendings.delete_spending(999));
  EXPECT_EQ(count("SELECT COUNT(*) FROM payments"), 1);
}

using RecurringTemplates = StorageTest;

TEST_F(RecurringTemplates, InvoiceTemplatesSaveUpdateDueAndHistory) {
  const auto& recurring = store.recurring_invoices();
  const Json data = {{"concept", "Cuota mensual €"}, {"lines", Json::array({1, 2})}};
  const std::int64_t id = recurring.save_recurring_invoice({.name = "b-monthly",
                                                            .party_nif = "B1",
                                                            .next_generation_date = "2026-03-10",
                                                            .last_generated_date = "2026-02-10",
                                                            .template_data = data});
  auto db = store.database().connect();
  // Compares the stored text itself, not the parsed value: non-ASCII characters are escaped, and a
  // space follows each colon and comma. A change of serializer settings would show up here even
  // though the data still parsed the same.
  EXPECT_EQ(db.execAndGet("SELECT template_data FROM recurring_invoices").getString(),
            "{\"concept\": \"Cuota mensual \\u20ac\", \"lines\": [1, 2]}");
  Json t = recurring.get_recurring_invoice(id)->to_dict();
  EXPECT_EQ(t["template_data"], data);
  EXPECT_EQ(t["is_active"], true);
  EXPECT_EQ(t["day_of_month"], 1);
  EXPECT_TRUE(t["custom_days"].is_null());
  EXPECT_TRUE(t["last_generated_date"].is_null());  // a new template has generated nothing

  // Set back so that the update below visibly moves the timestamp.
  db.exec("UPDATE recurring_invoices SET updated_at = '2000-01-01 00:00:00'");
  EXPECT_FALSE(recurring.update_recurring_invoice(999, {.name = "x"}));
  RecurringTemplateRecord whole = {.name = "b-monthly",
                                   .party_nif = "B1",
                                   .custom_days = Json::array({1, 15}),
                                   .next_generation_date = "2026-04-10",
                                   .last_generated_date = "2026-03-10",
                                   .template_data = {{"k", "ñ"}}};
  // Without a third argument the whole record is written, including last_generated_date, which the
  // first save ignored.
  EXPECT_TRUE(recurring.update_recurring_invoice(id, whole));
  t = recurring.get_recurring_invoice(id)->to_dict();
  EXPECT_EQ(t["last_generated_date"], "2026-03-10");
  EXPECT_EQ(t["next_generation_date"], "2026-04-10");
  EXPECT_EQ(t["custom_days"], "[1, 15]");  // a list is kept as its JSON text
  EXPECT_EQ(t["template_data"], (Json{{"k", "ñ"}}));
  EXPECT_NE(t["updated_at"], "2000-01-01 00:00:00");

  // The form's rewrite leaves what the schedule and the generation keep.
  RecurringTemplateRecord form = {
      .name = "b-monthly (2)", .party_nif = "B3", .day_of_month = 5, .next_generation_date = "2026-04-05"};
  // The form record sets neither custom_days nor last_generated_date, and both must keep their
  // stored values. Its template data is also unset but does belong to the form's fields, so that
  // is replaced by an empty object.
  EXPECT_TRUE(recurring.update_recurring_invoice(id, form, RecurringRewrite::form_fields));
  t = recurring.get_recurring_invoice(id)->to_dict();
  EXPECT_EQ(t["name"], "b-monthly (2)");
  // The record's party_nif appears as customer_nif for invoice templates; spending templates use
  // supplier_nif.
  EXPECT_EQ(t["customer_nif"], "B3");
  EXPECT_EQ(t["day_of_month"], 5);
  EXPECT_EQ(t["next_generation_date"], "2026-04-05");
  EXPECT_EQ(t["template_data"], Json::object());
  EXPECT_EQ(t["last_generated_date"], "2026-03-10");
  EXPECT_EQ(t["custom_days"], "[1, 15]");  // a list is kept as its JSON text
  whole.next_generation_date = "2026-04-10";
  // Puts the full record back, because the checks below need the name "b-monthly" and the date
  // 2026-04-10, which the form had changed.
  ASSERT_TRUE(recurring.update_recurring_invoice(id, whole));

  RecurringTemplateRecord yearly = {.name = "A-yearly",
                                    .party_nif = "B2",
                                    .schedule_type = "yearly",
                                    .next_generation_date = "2026-04-11",
                                    .is_active = false};
  const std::int64_t later = recurring.save_recurring_invoice(yearly);
  auto names = [](const std::vector<StoredRecurringTemplate>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.name);
    return out;
  };
  // The full list includes the paused template, and puts it first although it was saved second.
  EXPECT_EQ(names(recurring.get_all_recurring_invoices()), (std::vector<std::string>{"A-yearly", "b-monthly"}));
  // A template is due on its own date, so 2026-04-10 finds it and the day before finds nothing.
  EXPECT_EQ(names(recurring.get_due_recurring_invoices("2026-04-10")), (std::vector<std::string>{"b-monthly"}));
  EXPECT_TRUE(recurring.get_due_recurring_invoices("2026-04-09").empty());
  yearly.is_active = true;
  EXPECT_TRUE(recurring.update_recurring_invoice(later, yearly));
  // Once active, the yearly template is due as well. Here the earlier next date leads, 2026-04-10
  // before 2026-04-11, which is the reverse of the order in the full list.
  EXPECT_EQ(names(recurring.get_due_recurring_invoices("2026-12-31")),
            (std::vector<std::string>{"b-monthly", "A-yearly"}));

  const std::int64_t invoice = insert_record("B1", fake_hash("r1"), "");
  recurring.record_recurring_generation(id, invoice);
  // Only the first entry exists yet, so it alone is moved into the past. Two entries written
  // within the same second would not show that the newest comes first.
  db.exec("UPDATE recurring_invoice_history SET generated_at = '2026-01-01 00:00:00'");
  // No invoice has this id. The entry must still be listed, with its invoice number left empty, so
  // the history may not drop entries whose invoice is not found.
  recurring.record_recurring_generation(id, 4242);
  const auto history = recurring.get_recurring_history(id);
  ASSERT_EQ(history.size(), 2u);
  EXPECT_EQ(history[0].invoice_id, 4242);
  EXPECT_FALSE(history[0].invoice_number.has_value());
  EXPECT_EQ(history[1].invoice_number, "F1-2026-000001");
  EXPECT_TRUE(recurring.get_recurring_history(later).empty());

  EXPECT_TRUE(recurring.deactivate_recurring_invoice(id));
  // Pausing a paused template still answers true: the result tells that the template exists, not
  // that its state changed.
  EXPECT_TRUE(recurring.deactivate_recurring_invoice(id));
  EXPECT_FALSE(recurring.get_recurring_invoice(id)->is_active);
  EXPECT_EQ(recurring.get_recurring_history(id).size(), 2u);
  EXPECT_TRUE(recurring.delete_recurring_invoice(id));
  // Deleting a template takes its history along, while the invoice it generated stays.
  EXPECT_EQ(count("SELECT COUNT(*) FROM recurring_invoice_history"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM invoices"), 1);
  EXPECT_FALSE(recurring.delete_recurring_invoice(id));
  EXPECT_FALSE(recurring.get_recurring_invoice(id).has_value());
}

TEST_F(RecurringTemplates, SpendingTemplatesDefaultsAndPause) {
  const auto& recurring = store.recurring_spendings();
  const std::int64_t id = recurring.save_recurring_spending({.name = "rent", .next_generation_date = "2026-03-01"});
  Json t = recurring.get_recurring_spending(id)->to_dict();
  EXPECT_EQ(t["supplier_nif"], "");
  EXPECT_EQ(t["template_data"], Json::object());
  EXPECT_EQ(t["is_active"], true);
  EXPECT_TRUE(recurring.deactivate_recurring_spending(id));
  EXPECT_FALSE(recurring.deactivate_recurring_spending(id + 1));
  // The template's date is reached, so its being paused is the only thing keeping it out.
  EXPECT_TRUE(recurring.get_due_recurring_spendings("2026-03-01").empty());
  EXPECT_FALSE(recurring.get_all_recurring_spendings().at(0).is_active);
  auto db = store.database().connect();
  // Bypasses the save to leave a NULL supplier and a template without JSON; both must read as the
  // same defaults a new template has.
  db.exec("UPDATE recurring_spendings SET supplier_nif = NULL, template_data = ''");
  t = recurring.get_recurring_spending(id)->to_dict();
  EXPECT_EQ(t["supplier_nif"], "");
  EXPECT_EQ(t["template_data"], Json::object());
  EXPECT_TRUE(recurring.delete_recurring_spending(id));
  EXPECT_FALSE(recurring.delete_recurring_spending(id));
}

TEST_F(RecurringTemplates, BrokenTemplateIsSkippedAndLoggedInLists) {
  for (const char* table : {"recurring_invoices", "recurring_spendings"}) {
    SCOPED_TRACE(table);
    auto db = store.database().connect();
    const std::string party = std::string(table) == "recurring_invoices" ? "customer_nif" : "supplier_nif";
    // Direct SQL is used to store a template whose JSON does not parse. The three rows get ids 1
    // to 3 in an empty table, so id 2 is the broken one. The table and column names are joined
    // into the text because SQL parameters can stand for values only.
    db.exec(std::string("INSERT INTO ") + table + " (name, " + party +
            ", schedule_type, next_generation_date, template_data) VALUES "
            "('a', 'B', 'monthly', '2026-01-01', '{}'), ('b', 'B', 'monthly', '2026-01-01', '{broken'), "
            "('c', 'B', 'monthly', '2026-01-01', '{\"k\": 1}')");
    std::vector<StoredRecurringTemplate> all, due;
    if (party == "customer_nif") {
      all = store.recurring_invoices().get_all_recurring_invoices();
      due = store.recurring_invoices().get_due_recurring_invoices("2026-01-01");
      // Asked for by id, the broken template raises an error; only the lists pass over it.
      EXPECT_ANY_THROW(store.recurring_invoices().get_recurring_invoice(2));
    } else {
      all = store.recurring_spendings().get_all_recurring_spendings();
      due = store.recurring_spendings().get_due_recurring_spendings("2026-01-01");
      EXPECT_ANY_THROW(store.recurring_spendings().get_recurring_spending(2));
    }
    // Must stop the test on failure, since the next lines index into the list.
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].name, "a");
    // The second entry is "c": the broken row is left out and the one after it is still read.
    EXPECT_EQ(all[1].template_data, (Json{{"k", 1}}));
    EXPECT_EQ(due.size(), 2u);
  }
}

// Does not use the storage fixture, because the old file has to exist before any service opens it.
TEST(OlderBusinessTables, FileGainsColumnsIndexesAndPerSeriesNumbersKeepingRows) {
  TempDir dir;
  const std::string path = (dir / "old.db").string();
  {
    // The inner scope closes this connection before the service opens the file.
    SQLite::Database db(path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    // The old layout makes budget numbers unique across the whole table and has no payment method,
    // banking, stock or deductible percentage columns. The second budget is inserted and deleted
    // on purpose: AUTOINCREMENT then remembers 2 as the highest id used, although no row holds it.
    db.exec(R"(
      CREATE TABLE budgets (
        id INTEGER PRIMARY KEY AUTOINCREMENT, budget_number VARCHAR(64) UNIQUE NOT NULL,
        series VARCHAR(16), issue_date DATE NOT NULL, valid_until DATE, customer_nif VARCHAR(32),
        customer_name VARCHAR(255), customer_address TEXT, customer_email VARCHAR(255),
        items_json TEXT NOT NULL, subtotal REAL NOT NULL, iva_total REAL NOT NULL,
        irpf_rate REAL DEFAULT 0, irpf_total REAL DEFAULT 0, total_amount REAL NOT NULL,
        payment_terms TEXT, notes TEXT, status VARCHAR(24) DEFAULT 'draft', pdf_path VARCHAR(512),
        signed_pdf_path VARCHAR(512), initial_invoice_id INTEGER, final_invoice_id INTEGER,
        created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP, sent_at TIMESTAMP, approved_at TIMESTAMP);
      INSERT INTO budgets (budget_number, series, issue_date, items_json, subtotal, iva_total, total_amount,
                           status, initial_invoice_id, sent_at)
        VALUES ('0000001', 'PRES-2024', '2024-01-01', '[{"description": "Señal"}]', 10, 2.1, 12.1,
                'initial_sent', 3, '2024-01-02 10:00:00'),
               ('0000002', 'PRES-2024', '2024-01-03', '[]', 1, 0, 1, 'draft', NULL, NULL);
      DELETE FROM budgets WHERE budget_number = '0000002';
      CREATE INDEX idx_budget_status ON budgets(status);
      CREATE TABLE products (
        id INTEGER PRIMARY KEY AUTOINCREMENT, code TEXT UNIQUE NOT NULL, name TEXT NOT NULL,
        price DECIMAL(10,2) NOT NULL, vat_rate DECIMAL(5,2) DEFAULT 21.0, notes TEXT,
        created_at DATETIME DEFAULT CURRENT_TIMESTAMP, updated_at DATETIME DEFAULT CURRENT_TIMESTAMP);
      INSERT INTO products (code, name, price) VALUES ('P1', 'Widget', 9.5);
      CREATE TABLE spendings (
        id INTEGER PRIMARY KEY AUTOINCREMENT, supplier_nif TEXT DEFAULT '', supplier_name TEXT DEFAULT '',
        invoice_number TEXT DEFAULT '', issue_date DATE, due_date DATE, concept TEXT DEFAULT '',
        category TEXT DEFAULT '', base DECIMAL(12,2) DEFAULT 0, vat_rate DECIMAL(5,2) DEFAULT 21.0,
        vat_amount DECIMAL(12,2) DEFAULT 0, irpf_rate DECIMAL(5,2) DEFAULT 0,
        irpf_amount DECIMAL(12,2) DEFAULT 0, total DECIMAL(12,2) DEFAULT 0, currency TEXT DEFAULT 'EUR',
        status TEXT DEFAULT 'pending', source TEXT DEFAULT 'manual', source_format TEXT DEFAULT '',
        source_path TEXT DEFAULT '', raw_xml TEXT, notes TEXT,
        created_at DATETIME DEFAULT CURRENT_TIMESTAMP, updated_at DATETIME DEFAULT CURRENT_TIMESTAMP);
      INSERT INTO spendings (supplier_nif, vat_amount) VALUES ('A1', 21);
    )");
  }
  StorageService store(path);
  auto db = store.database().connect();
  // The first index was already in the old file and must still be there afterwards. The old file
  // had none of the others, and for some of them not even the table.
  for (const char* index : {"idx_budget_status", "idx_spendings_supplier", "idx_stockmov_product",
                            "idx_payments_source", "idx_contract_status"}) {
    SQLite::Statement q(db, "SELECT 1 FROM sqlite_master WHERE type = 'index' AND name = ?");
    q.bind(1, index);
    EXPECT_TRUE(q.executeStep()) << index;
  }
  const Budget budget = store.budgets().get_budget(1)->budget;
  ASSERT_EQ(budget.items.size(), 1u);
  EXPECT_EQ(budget.items[0].description, "Señal");
  EXPECT_EQ(budget.status, "initial_sent");
  EXPECT_EQ(budget.initial_invoice_id, 3);
  EXPECT_EQ(db.execAndGet("SELECT sent_at FROM budgets WHERE id = 1").getString(), "2024-01-02 10:00:00");
  // The old table had no such column, so this value is the default given to existing rows.
  EXPECT_EQ(budget.payment_method, "01");
  EXPECT_EQ(budget.banking, BankingInfo::from_dict(Json::object()));
  // Numbers now count per series, and the id counter does not reuse the deleted row's id.
  const std::int64_t other = store.budgets().save_budget(
      Budget::from_dict({{"budget_number", "0000001"}, {"series", "PRES-2025"}, {"issue_date", "2025-01-01"}}));
  // Saving 0000001 again works because it belongs to another series, which the old table-wide
  // constraint would have refused. The id must be 3: a counter restarted from the surviving row
  // would hand out 2.
  EXPECT_EQ(other, 3);
  // Within one series the number must still be unique.
  EXPECT_THROW(store.budgets().save_budget(Budget::from_dict(
                   {{"budget_number", "0000001"}, {"series", "PRES-2025"}, {"issue_date", "2025-01-01"}})),
               StoreError);

  // The product was stored before stock was kept, and must accept an adjustment after the upgrade.
  EXPECT_EQ(store.stock_ledger().adjust_stock("P1", 2), StockAdjusted(StockMove{2}));
  // The row has VAT of 21 and never had a percentage; it reads as fully deductible, so the whole
  // 21.0 counts.
  const Json spending = store.spendings().get_spending(1)->to_dict();
  EXPECT_EQ(spending["vat_deductible_pct"], 100.0);
  EXPECT_EQ(spending["deductible_vat_amount"], 21.0);
  // A second opening finds nothing left to do.
  Database::forget_schema_state(path);
  StorageService again(path);
  // The two are the old budget and the one saved for PRES-2025; the refused duplicate left no row,
  // and the second opening neither lost nor repeated any.
  EXPECT_EQ(again.budgets().list_budgets().size(), 2u);
}

}  // namespace
