// The budget (quote) page methods through the dispatcher, JSON in and out, on a real store
// in a temporary data folder: the budget form, numbering and series, the list, editing in
// place, the documents, approval, deletion, conversion into invoices and the readiness
// checks.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>

#include "api/api_test_support.h"
#include "api/bridge_fixture.h"
#include "api/methods/budget_methods.h"
#include "api/serializers.h"
#include "config/data_folders.h"
#include "config/secure_config.h"
#include "services/budgets/budget_service.h"
#include "services/documents/recording_renderer.h"
#include "services/mail/email_service.h"
#include "services/storage/storage_service.h"
#include "support/test_support.h"
#include "utils/json.h"

namespace nubelia::test {
namespace {

namespace fs = std::filesystem;

// Compared as a whole with ==, so a refusal that gains or loses a member fails the tests that use
// it. An id that names no stored budget gets this answer from reading, approving, deleting,
// printing, opening and converting alike.
const Json kRefusedNotFound = {{"ok", false}, {"reason", "not_found"}};

// The lines of a form holding one line.
Json one_line(Json fields) { return Json::array({std::move(fields)}); }

// The machine's local date, as a budget without a readable date takes it.
std::string local_day() { return to_iso(DateTime::local_now()).substr(0, 10); }

// A budget form with one line; `changes` replace keys of the form.
Json form(Json changes = Json::object()) {
  // These defaults form an acceptable quote: 2 units at 100 with no VAT rate given, which takes 21
  // percent, so the base is 200, the VAT 42 and the total 242. Tests that check totals or the
  // number PRES-2026-0000001 depend on them.
  Json data = {{"series", "PRES-2026"},
               {"issue_date", "2026-03-09"},
               {"customer_name", "Cliente Uno"},
               {"customer_nif", "12345678Z"},
               {"customer_email", "cliente@example.org"},
               {"customer_address", "Avinguda del Port 3"},
               {"items", Json::array({{{"description", "Reforma"}, {"quantity", 2}, {"unit_price", 100}}})}};
  // A change replaces the whole value under its key; nothing is merged. Giving "items" therefore
  // drops the default line, and a one_line with only a price has neither description nor quantity.
  // Keys the form lacks, such as "id" or "irpf_rate", are added.
  for (auto it = changes.begin(); it != changes.end(); ++it) data[it.key()] = *it;
  return data;
}

// Adds to the recording page a renderer that keeps the HTML it is given, and helpers that go
// either through the page methods (save, saved) or straight to the database (column,
// budget_count), so a test can compare what was answered with what was stored.
class BudgetApi : public BridgePageTest {
 protected:
  // The base must run first, because it builds api_ and binds the page. A failed ASSERT here keeps
  // the test body from running, so tests may use budgets() without checking it again.
  void SetUp() override {
    BridgePageTest::SetUp();
    ASSERT_NE(api_->budgets(), nullptr);
  }
  Json save(const Json& data) { return call("save_budget", Json::array({data})); }
  // The stored budget of a form that must be accepted.
  Json saved(const Json& data) {
    // Uses EXPECT because an ASSERT cannot be used in a function that returns a value. After a
    // refusal the test goes on with an empty object, and the printed answer shows the reason.
    const Json answer = save(data);
    EXPECT_EQ(answer["ok"], true) << answer;
    return answer.value("budget", Json::object());
  }
  // A column of the stored budget as text ("" for NULL).
  std::string column(std::int64_t id, const std::string& name) {
    // A column name cannot be bound as a parameter, so it is joined into the statement and callers
    // pass fixed names; the id is bound. "<no row>" keeps a missing budget apart from a column
    // that is NULL.
    auto db = store().database().connect();
    SQLite::Statement q(db, "SELECT " + name + " FROM budgets WHERE id = ?");
    q.bind(1, id);
    return q.executeStep() ? q.getColumn(0).getString() : "<no row>";
  }
  // Counts the whole table, which works because each test starts on a fresh data folder.
  std::int64_t budget_count() {
    return store().database().connect().execAndGet("SELECT COUNT(*) FROM budgets").getInt64();
  }
  // The issuer profile that budget documents and conversions print.
  void set_issuer_profile() {
    // Tests look for this exact name, NIF and address in the printed quote and in the issued
    // invoice, so a change here has to be made in their expected text too.
    api_->secure_config()->set("issuer_profile",
                               {{"name", "Taller Ruiz S.L."}, {"nif", "B12345674"}, {"address", "Calle Mayor 1"}});
  }
  fs::path budgets_dir() const { return fs::path(api_->folders().data("budgets")); }

  // Built with the fixture object, before SetUp runs. The base asks for pdf_renderer() in SetUp
  // and not in its constructor, so the override below is the one called and this member is ready
  // by then. Tests keep hold of it to read last_html.
  std::shared_ptr<RecordingRenderer> renderer_ = std::make_shared<RecordingRenderer>();
  std::shared_ptr<PdfRenderer> pdf_renderer() const override { return renderer_; }
};

// Each row breaks one thing in a good form, except the first, which breaks two to fix the order of
// the checks: a blank name is reported before missing lines. A line whose quantity, price or VAT
// rate cannot be used gives the same reason as a form with no lines.
TEST_F(BudgetApi, FormsThatFailTheirChecksAreRefusedAndStoreNothing) {
  const struct {
    const char* what;
    // Sent as it stands, so a row may also pass something that is not a form: null is answered
    // like a form without a customer.
    Json payload;
    const char* reason;
  } rows[] = {
      {"blank name, no lines", form({{"customer_name", "  "}, {"items", Json::array()}}), "customer_required"},
      {"null form", nullptr, "customer_required"},
      {"no lines", form({{"items", Json::array()}}), "items_required"},
      {"wrong check letter", form({{"customer_nif", "12345678A"}}), "invalid_nif"},
      {"address without domain", form({{"customer_email", "cliente@example"}}), "invalid_email"},
      {"quantity with a thousands mark", form({{"items", one_line({{"quantity", "1.000,5"}})}}), "items_required"},
      {"price with a thousands mark", form({{"items", one_line({{"unit_price", "1,000.50"}})}}), "items_required"},
      {"price NaN", form({{"items", one_line({{"unit_price", "NaN"}})}}), "items_required"},
      {"price as empty text", form({{"items", one_line({{"unit_price", ""}})}}), "items_required"},
      {"quantity 0", form({{"items", one_line({{"quantity", 0}})}}), "items_required"},
      {"quantity 0 as text", form({{"items", one_line({{"quantity", "0"}})}}), "items_required"},
      {"quantity 0.0 as text", form({{"items", one_line({{"quantity", "0,0"}})}}), "items_required"},
      {"VAT rate of letters", form({{"items", one_line({{"vat_rate", "diez"}})}}), "items_required"},
      {"IRPF rate of letters", form({{"irpf_rate", "quince"}}), "invalid_irpf_rate"},
      {"IRPF rate with a thousands mark", form({{"irpf_rate", "1.234,5"}}), "invalid_irpf_rate"},
      {"id of letters", form({{"id", "abc"}}), "invalid_id"},
      {"id with a fraction", form({{"id", 2.5}}), "invalid_id"},
      {"id as a flag", form({{"id", true}}), "invalid_id"},
  };
  for (const auto& row : rows) {
    // The whole answer is compared, so a refusal carries its reason and nothing else, neither a
    // message nor a half-built budget.
    EXPECT_EQ(save(row.payload), (Json{{"ok", false}, {"reason", row.reason}})) << row.what;
  }
  // A value of the wrong kind where text is expected is a failure of the call.
  for (const Json& payload :
       {form({{"customer_name", 5}}), form({{"banking", "ES91"}}), form({{"items", Json::array({"x"})}})}) {
    // Such a failure has "error" where a refused form has "reason", which lets the page tell the
    // two apart. Only the member names are fixed here, not the text of the error.
    const Json answer = save(payload);
    EXPECT_EQ(keys_of(answer), (std::vector<std::string>{"ok", "error"})) << answer;
  }
  // Checked after both groups, so it covers the refused forms as well as the failed calls.
  EXPECT_EQ(budget_count(), 0);
}

// The amounts follow from the three lines: 2.9 x 10.5 = 30.45, 3 x 1 = 3 and 1 x 100 = 100 make
// the subtotal 133.45. Only the last line bears VAT, 21. IRPF at 15.5 percent of the subtotal is
// 20.68, so the total is 133.45 + 21 - 20.68 = 133.77.
TEST_F(BudgetApi, TheFormIsReadIntoTheStoredBudget) {
  const Json budget = saved(
      form({{"customer_nif", " 12345678z "},
            {"irpf_rate", "15,5"},
            {"valid_until", ""},
            {"payment_method", " "},
            {"banking", {{"bank_name", " Banco "}, {"iban", " "}}},
            {"items", Json::array({Json{{"description", 7}, {"quantity", 2.9}, {"unit_price", "10,5"}, {"vat_rate", 0}},
                                   Json{{"quantity", "3"}, {"unit_price", 1}, {"vat_rate", "0"}},
                                   Json{{"description", " Mano de obra "}, {"unit_price", 100}}})}}));
  // A zero rate, as a number or as text, stays zero and is not taken for a missing one; only the
  // third line, which gives no rate, gets 21. That line gives no quantity either and gets 1.
  const struct {
    std::size_t line;
    double quantity;
    double vat_rate;
  } lines[] = {{0, 2.9, 0}, {1, 3, 0}, {2, 1, 21}};
  for (const auto& line : lines) {
    EXPECT_EQ(budget["items"][line.line]["quantity"], line.quantity) << line.line;
    EXPECT_EQ(budget["items"][line.line]["vat_rate"], line.vat_rate) << line.line;
  }
  // A description given as a number is kept as its text, unlike a customer name given as a number,
  // which fails the call.
  EXPECT_EQ(budget["items"][0]["description"], "7");
  EXPECT_EQ(budget["items"][2]["description"], "Mano de obra");
  EXPECT_EQ(budget["customer_nif"], "12345678z");  // as typed
  EXPECT_EQ(budget["irpf_rate"], 15.5);
  EXPECT_EQ(budget["subtotal"], 133.45);
  EXPECT_EQ(budget["iva_total"], 21.0);
  EXPECT_EQ(budget["total_amount"], 133.77);
  EXPECT_EQ(budget["valid_until"], nullptr);
  // A blank method falls back to "01", while a blank valid_until is stored as null and a blank
  // IBAN as an empty string. The three kinds of blank are not interchangeable.
  EXPECT_EQ(budget["payment_method"], "01");
  EXPECT_EQ(budget["banking"], (Json{{"bank_name", "Banco"}, {"iban", ""}, {"swift", ""}}));
  // The form gave no number, so the first one of its series is assigned, padded to seven digits.
  // The full number joins series and number with a dash.
  EXPECT_EQ(budget["budget_number"], "0000001");
  EXPECT_EQ(budget["full_budget_number"], "PRES-2026-0000001");
  EXPECT_EQ(budget["status"], "draft");
  // Reading the budget back must give exactly what saving answered, so the save answer cannot show
  // values that the store does not hold.
  EXPECT_EQ(call("get_budget", Json::array({budget["id"]}))["budget"], budget);
}

// The day comes first in 9/3/2026, which is 9 March. A fraction of a second is widened to six
// digits, so .5 becomes .500000, and an offset is kept as given. Month 13 and null both fall back
// to today for the issue date.
TEST_F(BudgetApi, FormDatesAreReadInEachAcceptedForm) {
  const std::string today = local_day();
  const struct {
    Json given;
    std::string issue_date;  // a prefix of the stored text
  } rows[] = {
      {"2026-03-09", "2026-03-09T00:00:00"},
      {"9/3/2026", "2026-03-09T00:00:00"},
      {"2026-03-09T10:15:00", "2026-03-09T10:15:00"},
      {"2026-03-09 10:15:00.5+01:00", "2026-03-09T10:15:00.500000+01:00"},
      {"2026-13-01", today},
      {nullptr, today},
  };
  for (const auto& row : rows) {
    // The same value goes into both dates, so one save exercises both fields. No number is given,
    // so the repeated saves in series D do not collide.
    const Json budget = saved(form({{"issue_date", row.given}, {"valid_until", row.given}, {"series", "D"}}));
    // rfind with position 0 finds the text only at the start. For the fallback only the day is
    // known in advance, so a prefix is compared and the time of day is left open.
    EXPECT_EQ(budget["issue_date"].get<std::string>().rfind(row.issue_date, 0), 0u) << row.given << budget;
    // The two fields are held to the same result only where the date could be read. For the
    // fallback rows nothing is required of valid_until.
    if (row.issue_date != today) {
      EXPECT_EQ(budget["valid_until"], budget["issue_date"]) << row.given;
    }
  }
}

// The next number is one above the highest in the same series. B holds 9 and " 12 ", which is read
// without its spaces, so 13 follows; the empty series holds 4, so null, read as that series, gives
// 5.
TEST_F(BudgetApi, NumbersFollowTheirOwnSeries) {
  EXPECT_EQ(saved(form())["budget_number"], "0000001");
  EXPECT_EQ(saved(form())["budget_number"], "0000002");
  EXPECT_EQ(saved(form({{"series", "OTRA"}}))["budget_number"], "0000001");
  saved(form({{"series", "B"}, {"budget_number", "0000009"}}));
  saved(form({{"series", "B"}, {"budget_number", " 12 "}}));
  saved(form({{"series", ""}, {"budget_number", "0000004"}}));
  const struct {
    Json series;
    const char* number;
  } rows[] = {
      {"B", "0000013"}, {" B ", "0000013"}, {"PRES-2026", "0000003"}, {"NUEVA", "0000001"}, {nullptr, "0000005"}};
  // "B" and " B " are asked one after the other and both get 0000013, so asking for a number does
  // not use it up.
  for (const auto& row : rows) {
    EXPECT_EQ(call("get_next_budget_number", Json::array({row.series})), (Json{{"ok", true}, {"number", row.number}}))
        << row.series;
  }
  // The default series already holds 0000001. The clash is caught by the database's own unique
  // constraint, and its text reaches the page in "message".
  const Json dup = save(form({{"budget_number", "0000001"}}));
  EXPECT_EQ(dup["reason"], "insert_failed");
  EXPECT_NE(dup["message"].get<std::string>().find("UNIQUE"), std::string::npos) << dup;
  const Json series = call("get_budget_series");
  // The budget saved with an empty series adds no entry to the options.
  EXPECT_EQ(series["series"], (Json{"PRES-2026", "OTRA", "B"}));
  // Only the first five characters are compared, so the check does not depend on the rest of the
  // default series.
  EXPECT_EQ(series["default"].get<std::string>().substr(0, 5), "PRES-");
}

TEST_F(BudgetApi, SeriesOptionsWithoutBudgetsHoldTheDefault) {
  const Json answer = call("get_budget_series");
  // Nine characters are the five of "PRES-" and four more. With no budgets stored, this default is
  // the only option offered.
  ASSERT_EQ(answer["default"].get<std::string>().size(), 9u) << answer;
  EXPECT_EQ(answer["series"], Json::array({answer["default"]}));
}

TEST_F(BudgetApi, EditingKeepsTheBudgetItsStatusAndItsFiles) {
  const Json first = saved(form());
  const Json id = first["id"];
  // The paths are written straight to the store, with no files behind them. The edit has to carry
  // them over as stored text, whether or not the files exist.
  ASSERT_TRUE(store().budgets().set_pdf_path(id.get<std::int64_t>(), "/x/presupuesto.pdf"));
  ASSERT_TRUE(store().budgets().set_signed_pdf_path(id.get<std::int64_t>(), "/x/presupuesto_signed.pdf"));
  ASSERT_EQ(call("mark_budget_approved", Json::array({id}))["budget"]["status"], "approved");
  // Read from the table because the budget answers carry neither created_at nor approved_at; a
  // stamp rewritten by an edit would not show in them.
  const auto stamps = [&] {
    std::vector<std::string> kept;
    for (const char* name : {"created_at", "approved_at", "status"})
      kept.push_back(column(id.get<std::int64_t>(), name));
    return kept;
  };
  const std::vector<std::string> before = stamps();

  // The id is accepted as a number or as its digits. The second pass saves number 0000042 onto the
  // budget that already holds it, so a budget must not clash with itself.
  for (const Json& given : {id, Json(std::to_string(id.get<std::int64_t>()))}) {
    // The form says nothing about status or files, so the values checked below can only come from
    // the stored row. An edit that wrote a whole new row from the form would lose them.
    const Json edited = saved(form({{"id", given}, {"customer_name", "Cliente Dos"}, {"budget_number", "0000042"}}));
    EXPECT_EQ(edited["id"], id);
    EXPECT_EQ(edited["customer_name"], "Cliente Dos");
    EXPECT_EQ(edited["budget_number"], "0000042");
    EXPECT_EQ(edited["status"], "approved");
    EXPECT_EQ(edited["pdf_path"], "/x/presupuesto.pdf");
    EXPECT_EQ(edited["signed_pdf_path"], "/x/presupuesto_signed.pdf");
  }
  EXPECT_EQ(stamps(), before);
  EXPECT_EQ(budget_count(), 1);

  // A budget deleted meanwhile: the form is kept as a new budget.
  const Json recreated = saved(form({{"id", 999}}));
  // The id in the form is not reused for the new budget; the store gives its own. A caller has to
  // go on with the id in the answer.
  EXPECT_NE(recreated["id"], 999);
  EXPECT_EQ(budget_count(), 2);
  // An edit to a number its series already holds is refused; the budget stays as it was.
  const Json clash = save(form({{"id", recreated["id"]}, {"budget_number", "0000042"}}));
  EXPECT_EQ(clash["reason"], "insert_failed") << clash;
  // Comparing the whole budget, and not just its number, shows that the refused update left no
  // other field changed.
  EXPECT_EQ(call("get_budget", Json::array({recreated["id"]}))["budget"], recreated);
}

TEST_F(BudgetApi, ListRowsAndFilters) {
  const Json a = saved(form({{"valid_until", "2026-04-09"}}));
  // An empty series makes the full number just the number, with no leading dash.
  const Json b = saved(form({{"series", ""}}));
  call("mark_budget_approved", Json::array({b["id"]}));
  const Json all = call("list_budgets");
  ASSERT_EQ(all["rows"].size(), 2u) << all;
  Json row;
  // Looked up by id, so these checks do not depend on how the list is sorted.
  for (const Json& r : all["rows"]) {
    if (r["id"] == a["id"]) row = r;
  }
  EXPECT_EQ(keys_of(row), (std::vector<std::string>{"id", "budget_number", "series", "full_budget_number", "issue_date",
                                                    "valid_until", "customer_name", "total_amount", "status",
                                                    "created_at", "initial_invoice_id", "final_invoice_id"}));
  EXPECT_EQ(row["full_budget_number"], "PRES-2026-0000001");
  // The list cuts the issue date to its day but gives valid_until as stored, with its time. The
  // page receives two different forms in one row.
  EXPECT_EQ(row["issue_date"], "2026-03-09");
  EXPECT_EQ(row["valid_until"], "2026-04-09T00:00:00");
  EXPECT_EQ(row["total_amount"], 242.0);
  const Json approved = call("list_budgets", Json::array({"approved"}));
  ASSERT_EQ(approved["rows"].size(), 1u);
  EXPECT_EQ(approved["rows"][0]["full_budget_number"], "0000001");
  // A status that no budget has gives an empty list with ok true; it is not a refusal.
  EXPECT_EQ(call("list_budgets", Json::array({"converted"})), (Json{{"ok", true}, {"rows", Json::array()}}));
}

// Rows as older files and loose column types hold them: the list and the detail answers
// keep each value in the form it has always had (null or "", whole or real, text as stored).
TEST_F(BudgetApi, StoredRowsReachTheListAndTheDetailInTheirOwnForms) {
  // One unit of 100 at 21 percent, shared by two rows, so the detail shows 121 before any IRPF.
  const char* const items = R"([{"description": "Obra", "quantity": 1, "unit_price": 100, "vat_rate": 21}])";
  // List and detail read the same row differently. The list takes the stored total, so '12,5'
  // gives 12.5 and 'n/a' gives 0. The detail adds up the lines again: no lines give 0, and 100 +
  // 21 - 15 gives 106. A NULL status is "draft" in the list and null in the detail.
  const struct {
    const char* what;
    // The order must match the column list of the INSERT below; a value moved here lands in
    // another column.
    std::string values;  // of the columns named below, as SQL
    // A list row is given even where the detail fails, as with the NULL IRPF rate: one unreadable
    // budget does not take the others off the list.
    const char* listed;  // the list row, as the page receives it
    // Both texts hold fixed ids from 1 to 4, so the order of the rows in this table is part of the
    // expected result.
    const char* detail;  // the get_budget answer, as the page receives it
  } rows[] = {
      {"as the form stores it",
       "'0000003', 'PRES-2026', '2026-03-09T10:30:00', '2026-04-09T00:00:00', 'Cliente', '" + std::string(items) +
           "', '{\"bank_name\": \"Banco\"}', 100, 21, 0, 121, 'sent', NULL, NULL, '2026-03-09 10:31:00', "
           "'/q/a.pdf', '12345678Z', 'c@example.org', 'Calle 1', '01', '30 dias', 'nota'",
       R"({"id": 1, "budget_number": "0000003", "series": "PRES-2026", )"
       R"("full_budget_number": "PRES-2026-0000003", "issue_date": "2026-03-09", )"
       R"("valid_until": "2026-04-09T00:00:00", "customer_name": "Cliente", "total_amount": 121.0, )"
       R"("status": "sent", "created_at": "2026-03-09 10:31:00", "initial_invoice_id": null, )"
       R"("final_invoice_id": null})",
       R"({"ok": true, "budget": {"id": 1, "budget_number": "0000003", "series": "PRES-2026", )"
       R"("issue_date": "2026-03-09T10:30:00", "valid_until": "2026-04-09T00:00:00", )"
       R"("customer_nif": "12345678Z", "customer_name": "Cliente", "customer_address": "Calle 1", )"
       R"("customer_email": "c@example.org", "items": [{"description": "Obra", "quantity": 1, )"
       R"("unit_price": 100.0, "vat_rate": 21.0, "regime_code": "01", "operation_type": "S1", )"
       R"("sum_no_vat": 100.0, "vat_amount": 21.0, "total_with_vat": 121.0}], )"
       R"("banking": {"bank_name": "Banco", "iban": "", "swift": ""}, "subtotal": 100.0, )"
       R"("iva_total": 21.0, "irpf_rate": 0.0, "irpf_total": 0.0, "total_amount": 121.0, )"
       R"("payment_method": "01", "payment_terms": "30 dias", "notes": "nota", "status": "sent", )"
       R"("pdf_path": "/q/a.pdf", "signed_pdf_path": null, "initial_invoice_id": null, )"
       R"("final_invoice_id": null, "full_budget_number": "PRES-2026-0000003"}})"},
      {"nulls of an older file",
       "' 0000004 ', NULL, '2026-03-10', NULL, NULL, '[]', NULL, 0, 0, 0, '12,5', NULL, 5, NULL, NULL, NULL, "
       "NULL, NULL, NULL, NULL, NULL, NULL",
       R"({"id": 2, "budget_number": "0000004", "series": "", "full_budget_number": "0000004", )"
       R"("issue_date": "2026-03-10", "valid_until": "", "customer_name": "", "total_amount": 12.5, )"
       R"("status": "draft", "created_at": "", "initial_invoice_id": 5, "final_invoice_id": null})",
       R"({"ok": true, "budget": {"id": 2, "budget_number": " 0000004 ", "series": null, )"
       R"("issue_date": "2026-03-10T00:00:00", "valid_until": null, "customer_nif": null, )"
       R"("customer_name": null, "customer_address": null, "customer_email": null, "items": [], )"
       R"("banking": {"bank_name": "", "iban": "", "swift": ""}, "subtotal": 0.0, "iva_total": 0.0, )"
       R"("irpf_rate": 0.0, "irpf_total": 0.0, "total_amount": 0.0, "payment_method": null, )"
       R"("payment_terms": null, "notes": null, "status": null, "pdf_path": null, )"
       R"("signed_pdf_path": null, "initial_invoice_id": 5, "final_invoice_id": null, )"
       R"("full_budget_number": " 0000004 "}})"},
      {"an IRPF rate the reader refuses",
       "'0000006', 'B', '2026-03-12', NULL, 'Tercero', '[]', '{}', 0, 0, NULL, 0, 'draft', NULL, NULL, "
       "'2026-03-12 09:00:00', '', '', '', '', '01', '', ''",
       R"({"id": 3, "budget_number": "0000006", "series": "B", "full_budget_number": "B-0000006", )"
       R"("issue_date": "2026-03-12", "valid_until": "", "customer_name": "Tercero", "total_amount": 0.0, )"
       R"("status": "draft", "created_at": "2026-03-12 09:00:00", "initial_invoice_id": null, )"
       R"("final_invoice_id": null})",
       R"({"ok": false, "error": "Invalid number for irpf_rate: None"})"},
      {"numbers kept by loose columns",
       "'0000005', '', '2026-03-11', 20260411, 'Otro', '" + std::string(items) +
           "', '', 100, 21, 15, 'n/a', '', 8, 9, 1700000000, '', '', '', '', '02', '', ''",
       R"({"id": 4, "budget_number": "0000005", "series": "", "full_budget_number": "0000005", )"
       R"("issue_date": "2026-03-11", "valid_until": "20260411", "customer_name": "Otro", )"
       R"("total_amount": 0.0, "status": "draft", "created_at": "1700000000", "initial_invoice_id": 8, )"
       R"("final_invoice_id": 9})",
       R"({"ok": true, "budget": {"id": 4, "budget_number": "0000005", "series": "", )"
       R"("issue_date": "2026-03-11T00:00:00", "valid_until": null, "customer_nif": "", )"
       R"("customer_name": "Otro", "customer_address": "", "customer_email": "", )"
       R"("items": [{"description": "Obra", "quantity": 1, "unit_price": 100.0, "vat_rate": 21.0, )"
       R"("regime_code": "01", "operation_type": "S1", "sum_no_vat": 100.0, "vat_amount": 21.0, )"
       R"("total_with_vat": 121.0}], "banking": {"bank_name": "", "iban": "", "swift": ""}, )"
       R"("subtotal": 100.0, "iva_total": 21.0, "irpf_rate": 15.0, "irpf_total": 15.0, )"
       R"("total_amount": 106.0, "payment_method": "02", "payment_terms": "", "notes": "", "status": "", )"
       R"("pdf_path": "", "signed_pdf_path": null, "initial_invoice_id": 8, "final_invoice_id": 9, )"
       R"("full_budget_number": "0000005"}})"},
  };
  std::vector<std::int64_t> ids;
  for (const auto& row : rows) {
    // Written with SQL because save_budget would tidy these values first: spaces, NULLs and text
    // in number columns would not reach the table as an older file holds them.
    store().database().connect().exec(
        "INSERT INTO budgets (budget_number, series, issue_date, valid_until, customer_name, items_json, "
        "banking_json, subtotal, iva_total, irpf_rate, total_amount, status, initial_invoice_id, final_invoice_id, "
        "created_at, pdf_path, customer_nif, customer_email, customer_address, payment_method, payment_terms, notes) "
        "VALUES (" +
        row.values + ")");
    // Ids grow with each insert, so the highest is the row just written.
    ids.push_back(store().database().connect().execAndGet("SELECT MAX(id) FROM budgets").getInt64());
  }
  const Json listed = call("list_budgets");
  ASSERT_EQ(listed["rows"].size(), std::size(rows)) << listed;
  // Newest stamp first: text sorts above numbers, and NULL last.
  std::vector<Json> order;
  for (const Json& r : listed["rows"]) order.push_back(r["id"]);
  // By created_at: 12 March, 9 March, then the number 1700000000, then NULL. SQLite sorts by the
  // kind of value before the value itself.
  EXPECT_EQ(order, (std::vector<Json>{ids[2], ids[0], ids[3], ids[1]}));
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    Json row;
    for (const Json& r : listed["rows"]) {
      if (r["id"] == ids[i]) row = r;
    }
    // The texts are compared, not the Json values, because 121 and 121.0 are equal as Json. The
    // text also fixes the order of the members.
    EXPECT_EQ(api::page_json(row), rows[i].listed) << rows[i].what;
    EXPECT_EQ(api::page_json(call("get_budget", Json::array({ids[i]}))), rows[i].detail) << rows[i].what;
  }
}

TEST_F(BudgetApi, IdentifiersOfStoredBudgets) {
  const Json id = saved(form())["id"];
  const std::string text_id = std::to_string(id.get<std::int64_t>());
  EXPECT_EQ(call("get_budget", Json::array({text_id}))["budget"]["id"], id);
  // An unknown id is a refusal with a reason, while text that is not a whole number is a failure
  // with an error. The saved budget is not touched by this loop, so the deletion below still finds
  // it.
  for (const char* method : {"get_budget", "mark_budget_approved", "delete_budget", "generate_budget_pdf"}) {
    EXPECT_EQ(call(method, Json::array({999})), kRefusedNotFound) << method;
    const Json letters = call(method, Json::array({"1a"}));
    EXPECT_EQ(keys_of(letters), (std::vector<std::string>{"ok", "error"})) << method << letters;
  }
  EXPECT_EQ(call("delete_budget", Json::array({text_id})), (Json{{"ok", true}}));
  EXPECT_EQ(call("get_budget", Json::array({id})), kRefusedNotFound);
}

TEST_F(BudgetApi, OpeningTheQuoteOpensOnlyFilesOfTheBudgetsFolder) {
  // Records the paths it is asked to open, so the test can tell which files would have been shown
  // without starting a viewer.
  auto opener = std::make_shared<RecordingOpener>();
  OpenerScope scope(api_->bridge_state(), opener);
  TempDir elsewhere;
  write_file(elsewhere / "ajeno.pdf", "%PDF-1.4");
  write_file(budgets_dir() / "presupuesto_A.pdf", "%PDF-1.4");
  const std::string inside = (budgets_dir() / "presupuesto_A.pdf").string();
  // This file is never written. Its row shows that a recorded signed copy comes before the plain
  // quote, and that a missing one is reported and not replaced by the quote, though that one
  // exists.
  const std::string gone = (budgets_dir() / "presupuesto_A_signed.pdf").string();
  const std::string outside = (elsewhere / "ajeno.pdf").string();
  // As text this path begins with the budgets folder, but the ".." takes it to the parent. No file
  // exists there, and still the answer is path_not_allowed and not missing: the place is judged
  // before the file is looked for.
  const std::string climbing = (budgets_dir() / ".." / "presupuesto_A.pdf").string();
  const struct {
    const char* what;
    Json paths;  // pdf_path, signed_pdf_path
    Json answer;
  } rows[] = {
      {"no paths", {"", ""}, {{"ok", false}, {"reason", "no_pdf"}}},
      {"blank paths", {" ", ""}, {{"ok", false}, {"reason", "no_pdf"}}},
      {"signed copy gone", {inside, gone}, {{"ok", false}, {"reason", "missing_or_failed"}, {"path", gone}}},
      {"plain quote", {inside, ""}, {{"ok", true}, {"path", inside}}},
      {"outside", {"", outside}, {{"ok", false}, {"reason", "path_not_allowed"}, {"path", outside}}},
      {"climbing out", {climbing, ""}, {{"ok", false}, {"reason", "path_not_allowed"}, {"path", climbing}}},
  };
  const std::int64_t id = saved(form())["id"].get<std::int64_t>();
  for (const auto& row : rows) {
    // One budget serves all rows, so both paths are written every time; otherwise a path from the
    // row before would remain.
    ASSERT_TRUE(store().budgets().set_pdf_path(id, row.paths[0].get<std::string>()));
    ASSERT_TRUE(store().budgets().set_signed_pdf_path(id, row.paths[1].get<std::string>()));
    EXPECT_EQ(call("open_budget_pdf", Json::array({id})), row.answer) << row.what;
  }
  // Of the six rows only the plain quote reaches the opener. This is checked before the folder is
  // opened, so that call cannot add to the list.
  EXPECT_EQ(opener->opened, (std::vector<std::string>{inside}));
  EXPECT_EQ(call("open_budget_pdf", Json::array({999})), kRefusedNotFound);
  const Json folder = call("open_budgets_folder");
  EXPECT_EQ(folder, (Json{{"ok", true}, {"path", budgets_dir().string()}}));
}

TEST_F(BudgetApi, TheQuotePdfIsRenderedWithTheIssuerAndRecorded) {
  set_issuer_profile();
  const std::int64_t id = saved(form())["id"].get<std::int64_t>();
  const Json answer = call("generate_budget_pdf", Json::array({id}));
  ASSERT_EQ(answer["ok"], true) << answer;
  // The file name is built from the full number, so budgets with the same number in different
  // series get different files.
  EXPECT_EQ(answer["path"], (budgets_dir() / "presupuesto_PRES-2026-0000001.pdf").string());
  EXPECT_EQ(answer["budget"]["pdf_path"], answer["path"]);
  // The recording renderer keeps the HTML it was given, so the issuer is looked for there and not
  // in the PDF.
  EXPECT_NE(renderer_->last_html.find("Taller Ruiz S.L."), std::string::npos);
  // No certificate is configured: the signer's own text comes back.
  const Json signing = call("sign_budget_pdf", Json::array({id}));
  EXPECT_EQ(keys_of(signing), (std::vector<std::string>{"ok", "message"})) << signing;
  EXPECT_EQ(signing["ok"], false);
}

// The quote's "De" block and the invoice converted from it name one issuer: the saved
// profile, else the issuer registered and made active the way the issuing form does it.
// Each row adds to what the rows before it set up.
TEST_F(BudgetApi, TheQuoteAndItsInvoicesNameTheSameIssuer) {
  // The first row shows a difference between the two uses: a quote may be printed with an empty
  // issuer, but an invoice is not issued without one. The third shows that a profile without a NIF
  // is passed over whole; its name and address do not mix with the active issuer.
  const struct {
    const char* what;
    std::function<void()> set_up;
    // Runs to the closing tag, so an extra line or a leftover break in the block fails the match
    // too.
    const char* from_block;  // the quote's issuer block
    const char* issuer_nif;  // of the converted invoice; empty: refused, no issuer
  } rows[] = {
      {"nothing saved", [] {}, "<b>De</b><br><b></b><br>NIF: <br></div>", ""},
      {"active issuer, no profile",
       [&] {
         ASSERT_EQ(call("save_issuer",
                        Json::array({Json{
                            {"nif", "B76543214"}, {"name", "Obras Norte S.L."}, {"address", "Calle Sur 2"}}}))["ok"],
                   true);
         ASSERT_EQ(call("set_active_issuer", Json::array({"B76543214"}))["ok"], true);
       },
       "<b>De</b><br><b>Obras Norte S.L.</b><br>NIF: B76543214<br>Calle Sur 2</div>", "B76543214"},
      {"profile without a NIF",
       [&] {
         api_->secure_config()->set("issuer_profile", {{"name", "Nombre suelto"}, {"address", "Plaza 1"}});
       },
       "<b>De</b><br><b>Obras Norte S.L.</b><br>NIF: B76543214<br>Calle Sur 2</div>", "B76543214"},
      {"full profile", [&] { set_issuer_profile(); },
       "<b>De</b><br><b>Taller Ruiz S.L.</b><br>NIF: B12345674<br>Calle Mayor 1</div>", "B12345674"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    row.set_up();
    // A new budget for each row, because one that has been converted cannot be converted again.
    const Json id = saved(form())["id"];
    ASSERT_EQ(call("generate_budget_pdf", Json::array({id}))["ok"], true);
    EXPECT_NE(renderer_->last_html.find(row.from_block), std::string::npos) << renderer_->last_html;
    const Json converted = call("convert_budget_to_invoice", Json::array({id}));
    if (*row.issuer_nif == '\0') {
      EXPECT_EQ(converted["ok"], false) << converted;
      continue;
    }
    ASSERT_EQ(converted["ok"], true) << converted;
    // Read from the invoices table, as the conversion answer does not say which issuer was used.
    EXPECT_EQ(store()
                  .database()
                  .connect()
                  .execAndGet("SELECT issuer_nif FROM invoices WHERE id = " +
                              std::to_string(converted["invoice_id"].get<std::int64_t>()))
                  .getString(),
              row.issuer_nif);
  }
}

// Approval moves a budget only up to "approved": one that has been invoiced keeps its
// status and the page is told why.
TEST_F(BudgetApi, ApprovingAnInvoicedBudgetIsRefused) {
  // Approving twice is accepted and changes nothing the page sees. The last three statuses come
  // after an invoice; letting them fall back to "approved" would lose the mark that one was
  // issued.
  const struct {
    const char* status;
    bool approved;
  } rows[] = {{"draft", true},         {"sent", true},        {"approved", true},
              {"initial_sent", false}, {"final_sent", false}, {"converted", false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.status);
    const std::int64_t id = saved(form())["id"].get<std::int64_t>();
    // Set directly in the store, so each status is reached without an issuer or a real conversion.
    store().budgets().update_budget_status(id, row.status);
    const Json answer = call("mark_budget_approved", Json::array({id}));
    if (row.approved) {
      EXPECT_EQ(keys_of(answer), (std::vector<std::string>{"ok", "budget"})) << answer;
      EXPECT_EQ(answer["ok"], true);
      EXPECT_EQ(answer["budget"]["status"], "approved");
    } else {
      // The refusal also carries the budget, so the page can show its present status without
      // another call.
      EXPECT_EQ(keys_of(answer), (std::vector<std::string>{"ok", "reason", "message", "budget"})) << answer;
      EXPECT_EQ(answer["reason"], "budget_converted");
      EXPECT_EQ(answer["message"],
                std::string("Budget already invoiced (status ") + row.status + "); it cannot be approved again");
      EXPECT_EQ(answer["budget"]["status"], row.status);
    }
    // The stored status is read as well, since an answer could be right while the row was changed.
    EXPECT_EQ(store().budgets().get_budget(id)->budget.status, row.approved ? "approved" : row.status);
  }
  EXPECT_EQ(call("mark_budget_approved", Json::array({999})), kRefusedNotFound);
}

TEST_F(BudgetApi, MailingNeedsAMailerAndAnAddress) {
  const std::int64_t with_address = saved(form())["id"].get<std::int64_t>();
  const std::int64_t without = saved(form({{"customer_email", ""}}))["id"].get<std::int64_t>();
  // The missing mailer is reported even for an id that does not exist, so that check comes before
  // the budget is looked up.
  EXPECT_EQ(call("send_budget_email", Json::array({999, ""})), (Json{{"ok", false}, {"reason", "email_unavailable"}}));
  // No row below gets as far as sending, so nothing has to listen at this address.
  api_->budgets()->set_email(std::make_shared<EmailService>(SmtpConfig("127.0.0.1", 9, "u", "p")));
  // With no usable address in the call, the budget is read to find the customer's, so 999 gives
  // not_found. With an address the call goes on to the service, which answers 999 with its own
  // message. Spaces count as no address.
  const struct {
    Json args;
    Json answer;
  } rows[] = {
      {Json::array({without, "   "}), {{"ok", false}, {"reason", "email_required"}}},
      {Json::array({without}), {{"ok", false}, {"reason", "email_required"}}},
      {Json::array({999, nullptr}), kRefusedNotFound},
      {Json::array({999, "otro@example.org"}), {{"ok", false}, {"message", "Budget not found"}}},
      // The quote was never printed: the service refuses before anything is sent.
      {Json::array({with_address}), {{"ok", false}, {"message", "Budget PDF not available"}}},
  };
  for (const auto& row : rows) EXPECT_EQ(call("send_budget_email", row.args), row.answer) << row.args;
}

TEST_F(BudgetApi, SimplifiedInvoicesOverTheLimitNeedTheUsersConfirmation) {
  // VAT is 0 and the quantity is left to its default of 1, so the price is also the total and the
  // limit can be met to the cent.
  const auto budget_of = [&](double price) {
    return saved(form({{"items", one_line({{"unit_price", price}, {"vat_rate", 0}})}}))["id"];
  };
  const Json at_limit = budget_of(400.0), over = budget_of(400.01), large = budget_of(1000.0);
  // The refusal tells the page both the limit and the budget's total, which each row adds below.
  const Json over_limit = {{"ok", false}, {"reason", "f2_over_limit"}, {"limit", 400.0}};
  // The limit itself passes and 400.01 does not. For a deposit the whole budget counts: 10 percent
  // of 1000 would be 100, yet the refusal names 1000. Only "F2" in capitals is held to the limit;
  // "f2" goes on to the service like any other type.
  const struct {
    const char* what;
    Json args;
    // Empty when the limit must not stop the conversion.
    std::optional<double> refused_total;
  } rows[] = {
      {"over, unconfirmed", Json::array({over, "full", "F2"}), 400.01},
      {"deposit of a large budget", Json::array({large, "initial", "F2", 10, nullptr, false}), 1000.0},
      {"at the limit", Json::array({at_limit, "full", "F2"}), std::nullopt},
      {"over, confirmed", Json::array({over, "full", "F2", nullptr, nullptr, true}), std::nullopt},
      {"type in lower case", Json::array({over, "full", "f2"}), std::nullopt},
      {"full invoice", Json::array({over}), std::nullopt},
  };
  // No issuer is set up, so no row issues an invoice, and the same budget can be used in several
  // of them.
  for (const auto& row : rows) {
    const Json answer = call("convert_budget_to_invoice", row.args);
    if (row.refused_total) {
      Json expected = over_limit;
      expected["total"] = *row.refused_total;
      EXPECT_EQ(answer, expected) << row.what;
    } else {
      // No issuer is set up: the service's own refusal, never the limit.
      EXPECT_EQ(keys_of(answer), (std::vector<std::string>{"ok", "message"})) << row.what << answer;
    }
  }
  EXPECT_EQ(call("convert_budget_to_invoice", Json::array({999})), kRefusedNotFound);
}

TEST_F(BudgetApi, ConversionIssuesTheInvoicesAndLinksThem) {
  // Without an issuer both conversions below would be refused.
  set_issuer_profile();
  const Json budget = saved(form());
  const Json id = budget["id"];

  const Json deposit = call("convert_budget_to_invoice", Json::array({id, "initial", "F1", 10}));
  ASSERT_EQ(deposit["ok"], true) << deposit;
  EXPECT_EQ(keys_of(deposit), (std::vector<std::string>{"ok", "invoice_id", "message", "budget"}));
  EXPECT_EQ(deposit["budget"]["status"], "initial_sent");
  // The deposit and the closing invoice are linked in separate members, so the second conversion
  // leaves the first link readable.
  EXPECT_EQ(deposit["budget"]["initial_invoice_id"], deposit["invoice_id"]);
  // Once an invoice is issued from it, the budget's content is that invoice's basis.
  const Json edit = save(form({{"id", id}, {"customer_name", "Otro"}}));
  // The lock begins with the deposit, before the closing invoice exists; otherwise the two
  // invoices could be drawn from different contents.
  EXPECT_EQ(edit["ok"], false);
  EXPECT_EQ(edit["reason"], "budget_converted") << edit;

  const Json closing = call("convert_budget_to_invoice", Json::array({id, "final"}));
  ASSERT_EQ(closing["ok"], true) << closing;
  EXPECT_EQ(closing["budget"]["status"], "final_sent");
  EXPECT_EQ(closing["budget"]["final_invoice_id"], closing["invoice_id"]);
  // The name is still the first one, so the refused edit left nothing behind for the closing
  // invoice to pick up.
  EXPECT_EQ(closing["budget"]["customer_name"], "Cliente Uno");

  const Json again = call("convert_budget_to_invoice", Json::array({id}));
  EXPECT_EQ(keys_of(again), (std::vector<std::string>{"ok", "message"})) << again;
  // The deposit and the closing invoice. The third attempt, which asks for no kind, was refused
  // and added none.
  EXPECT_EQ(store().database().connect().execAndGet("SELECT COUNT(*) FROM invoices").getInt64(), 2);

  // The answers carry the invoices: a conversion sends the page no "invoice:created", which
  // is the invoice form's.
  for (const std::string& script : page_->scripts()) {
    EXPECT_EQ(script.find("\"invoice:created\""), std::string::npos) << script;
  }
}

TEST_F(BudgetApi, ReadinessChecksReportWhatIsMissing) {
  TempDir certs;
  // The content is not a real certificate. The last row still counts as ready, so these checks
  // look at whether the file is there and do not open it.
  write_file(certs / "cert.p12", "p12");
  const std::string cert = (certs / "cert.p12").string();
  // The two checks answer different questions. Local mode is ready with nothing set, yet
  // cert_configured is false there. In the other modes the missing parts are listed, path first,
  // and a folder counts as a missing path.
  const struct {
    const char* what;
    // Sent back exactly as set, so the Spanish and English spellings of a mode both come through
    // unchanged.
    const char* mode;
    std::string path;
    const char* password;  // set as the environment's CERT_PASSWORD when not null
    Json aeat;
    bool configured;
  } rows[] = {
      {"local, nothing set",
       "local_compliance",
       "",
       nullptr,
       {{"ok", true}, {"ready", true}, {"mode", "local_compliance"}, {"missing", Json::array()}},
       false},
      {"production, file gone",
       "production",
       (certs / "gone.p12").string(),
       nullptr,
       {{"ok", true}, {"ready", false}, {"mode", "production"}, {"missing", {"path", "password"}}},
       false},
      {"preproduction, a folder",
       "preproduccion",
       certs.path().string(),
       "clave",
       {{"ok", true}, {"ready", false}, {"mode", "preproduccion"}, {"missing", Json::array({"path"})}},
       false},
      {"production, password from the environment",
       "produccion",
       cert,
       "clave",
       {{"ok", true}, {"ready", true}, {"mode", "produccion"}, {"missing", Json::array()}},
       true},
  };
  for (const auto& row : rows) {
    api_->secure_config()->set("verifactu_mode", row.mode);
    api_->secure_config()->set_certificate_path(row.path);
    if (row.password) {
      // The environment belongs to the whole process, so every row sets or clears the variable; a
      // password left from the row before would hide that one is missing.
      setenv("CERT_PASSWORD", row.password, 1);
    } else {
      unsetenv("CERT_PASSWORD");
    }
    EXPECT_EQ(call("precheck_budget_aeat"), row.aeat) << row.what;
    EXPECT_EQ(call("precheck_invoice_cert"),
              (Json{{"ok", true}, {"mode", row.mode}, {"cert_configured", row.configured}}))
        << row.what;
  }
  // The last row leaves the password set, and later tests in the same process would see it.
  unsetenv("CERT_PASSWORD");
}

// Without the services the family answers from what it has, and a check that cannot run
// answers its failure, never "ready".
TEST(BudgetMethodsWithoutServices, AnswerUnavailableOrTheirFailure) {
  api::MethodRegistry registry;
  TempDir dir;
  api::BridgeState bridge{DataFolders::moved_to(dir.path())};
  // Registers the family on a registry of its own with all three services null, so the calls below
  // go through dispatch without an AppApi.
  api::register_budget_methods(registry, {nullptr, nullptr, nullptr, SystemInfo{}, bridge});
  const Json unavailable = {{"ok", false}, {"reason", "service_unavailable"}};
  // Ids such as "x" would fail if they were read, so their rows show that the missing service is
  // reported first. The list also carries empty rows, so a page that walks them needs no special
  // case.
  const struct {
    const char* method;
    Json args;
    Json answer;
  } rows[] = {
      {"list_budgets", Json::array(), {{"ok", false}, {"reason", "service_unavailable"}, {"rows", Json::array()}}},
      {"get_budget", Json::array({1}), unavailable},
      {"save_budget", Json::array({Json::object()}), unavailable},
      {"open_budget_pdf", Json::array({"x"}), unavailable},
      {"convert_budget_to_invoice", Json::array({"x"}), unavailable},
      {"send_budget_email", Json::array({"x"}), unavailable},
      {"sign_budget_pdf", Json::array({"x"}), unavailable},
      {"generate_budget_pdf", Json::array({1}), unavailable},
      {"mark_budget_approved", Json::array({1}), unavailable},
      {"delete_budget", Json::array({1}), unavailable},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(api::dispatch(registry, row.method, row.args).result, row.answer) << row.method;
  }
  // The prechecks fail differently from the rest: they report an error and still carry their own
  // flag, set to false. A page that reads only "ready" or "cert_configured" is not misled.
  const Json aeat = api::dispatch(registry, "precheck_budget_aeat", Json::array()).result;
  EXPECT_EQ(aeat["ok"], false);
  EXPECT_EQ(aeat["ready"], false);
  EXPECT_TRUE(aeat.contains("error")) << aeat;
  const Json cert = api::dispatch(registry, "precheck_invoice_cert", Json::array()).result;
  EXPECT_EQ(cert["ok"], false);
  EXPECT_EQ(cert["cert_configured"], false);
  EXPECT_TRUE(cert.contains("error")) << cert;
}

}  // namespace
}  // namespace nubelia::test
