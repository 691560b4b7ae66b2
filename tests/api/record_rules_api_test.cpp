// AEAT's rules for a record, checked before the record is chained, through every page road
// that issues: the invoice form, the batch, budget conversion, recurring generation and
// rectification. A refused record leaves the store, the chain and the files as they were,
// and the road's next valid issue goes through; every accepted record passes AEAT's
// published schemas (xmllint).
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <SQLiteCpp/Database.h>

#include <gtest/gtest.h>

#include "api/invoice_form_payload.h"
#include "api/issuing_page_fixture.h"
#include "config/data_folders.h"
#include "config/secure_config.h"
#include "services/storage/storage_service.h"
#include "support/test_support.h"
#include "utils/timezone.h"

namespace nubelia::api {
namespace {

namespace fs = std::filesystem;

// The issuer whose chain the snapshots read and the tests verify. A second tax id, B76543214,
// appears where another issuer, a third party or a supplier is needed.
constexpr const char* kIssuerNif = test::kIssuingNif;

// Repeats a piece of text, not a byte. repeat("ñ", 120) is 120 characters but 240 bytes in UTF-8,
// and the row that issues such a name shows that the limit counts characters.
std::string repeat(const std::string& text, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += text;
  return out;
}

using test::with;

// Builds a list of one item. With a quantity of 1 the price is also the line's base, so line(2900,
// 21) is an invoice of 2900 + 609 = 3509.00. Price and rate are Json so that a row can send a
// number or the text a user would type, such as "-0,5".
Json line(const Json& price, const Json& vat = 21) {
  return Json::array({{{"description", "Pieza"}, {"quantity", 1}, {"unit_price", price}, {"vat_rate", vat}}});
}

// The ways a test can issue. The first five are run with changes to one payload; rectify and
// cancel act on an invoice that must be issued first, and the main test checks them in a branch of
// their own.
enum class Road { form, batch, file, budget, recurring, rectify, cancel };

// The switch has no default, so a compiler that warns about unhandled enumerators can point out a
// road added without a name. The return after it covers the path the language still sees.
const char* road_name(Road road) {
  switch (road) {
    case Road::form: return "form";
    case Road::batch: return "batch";
    case Road::file: return "invoice file";
    case Road::budget: return "budget";
    case Road::recurring: return "recurring";
    case Road::rectify: return "rectification";
    case Road::cancel: return "cancellation";
  }
  return "?";
}

// What a road answered: the reason of a refusal, or the id of the invoice it issued.
struct RoadAnswer {
  std::string reason;  // empty when issued
  // Stays 0 on a refusal; the tests use it after checking that the reason is empty.
  std::int64_t invoice_id = 0;
  // The page's whole answer, printed when a check fails and searched for the words a refusal must
  // mention.
  Json answer;
};

// What must not change when a record is refused.
struct Snapshot {
  std::int64_t invoices = 0;
  // The hash the last stored record left. A record chained and then taken back badly would show
  // here even if the row count were the same.
  std::string tail;
  // The files below the invoices data folder. The CSV files that file_road writes go to a folder
  // beside it, so they do not count as a change.
  std::vector<std::string> files;
  Json state;  // the road's own rows (budgets, templates, series)
  // The defaulted comparison covers every member, so a field added to the snapshot joins the check
  // without further code.
  bool operator==(const Snapshot&) const = default;
};

// Fixture that makes the roads comparable. run() picks the helper for a road; the helper builds a
// valid payload, applies the row's changes, calls the page method and reduces that method's own
// form of answer to a RoadAnswer. Taking a snapshot() on either side of a run shows whether a
// refusal left something behind.
class RecordRulesApi : public test::IssuingPageTest {
 protected:
  Snapshot snapshot() {
    Snapshot s;
    s.invoices = scalar("SELECT COUNT(*) FROM invoices");
    s.tail = store().invoices().get_last_invoice_hash(kIssuerNif).previous_hash;
    s.files = test::files_below(api_->folders().data("invoices"));
    // Untouched drafts are left out of the budget query on purpose. budget_road saves a budget
    // before converting it, so a refused conversion leaves a new draft, which is expected. What
    // must not appear is a budget whose status or invoice links have moved.
    auto db = store().database().connect();
    // Budgets moved by a conversion, the templates' dates, the registered series.
    for (const char* sql :
         {"SELECT id, status, COALESCE(initial_invoice_id, 0), COALESCE(final_invoice_id, 0) FROM "
          "budgets WHERE status <> 'draft' OR initial_invoice_id IS NOT NULL OR final_invoice_id "
          "IS NOT NULL",
          "SELECT id, next_generation_date, COALESCE(last_generated_date, '') FROM recurring_invoices",
          "SELECT series, issuer_nif FROM invoice_series_catalog"}) {
      SQLite::Statement q(db, sql);
      while (q.executeStep()) {
        // Each row becomes a list of texts, so the three queries, which differ in their number of
        // columns, can share one array.
        Json row = Json::array();
        for (int i = 0; i < q.getColumnCount(); ++i) row.push_back(q.getColumn(i).getString());
        s.state.push_back(row);
      }
    }
    return s;
  }

  // Each road with the row's changes; `changes` of no members is the road's valid issue.
  RoadAnswer run(Road road, const Json& changes) {
    // The two roads that need an original share one helper, which is told the road so it can
    // choose between rectifying and cancelling.
    switch (road) {
      case Road::form: return form_road(changes);
      case Road::batch: return batch_road(changes);
      case Road::file: return file_road(changes);
      case Road::budget: return budget_road(changes);
      case Road::recurring: return recurring_road(changes);
      case Road::rectify:
      case Road::cancel: return rectify_road(road, changes);
    }
    return {};
  }

  // The changes are applied after the number is set, so a row that gives its own invoice_number
  // wins. A missing reason is read as "?", which matches no expected reason and so shows up as a
  // failed comparison instead of an exception.
  RoadAnswer form_road(const Json& changes) {
    const Json payload = with(test::invoice_form("A", std::to_string(++number_)), changes);
    const Json answer = call("create_invoice", Json::array({payload}));
    if (answer.value("ok", false)) return {"", answer["invoice_id"].get<std::int64_t>(), answer};
    return {answer.value("reason", "?"), 0, answer};
  }

  RoadAnswer batch_road(const Json& changes) {
    Json row = {{"invoice_ref", "L-" + std::to_string(++number_)},
                {"recipient_nif", "12345678Z"},
                {"recipient_name", "Cliente Uno"},
                {"items", line(100)}};
    std::string series;
    // The series is an argument of the batch call and not a field of the row, so it is lifted out
    // of the changes, and what remains is applied to the row.
    if (auto it = changes.find("series_override"); it != changes.end()) series = it->get<std::string>();
    Json rest = changes;
    rest.erase("series_override");
    row = with(row, rest);
    // An empty series leaves the choice to the system, which draws numbers in F1-2025 for these
    // rows.
    const Json answer = call("batch_create_invoices", Json::array({Json::array({row}), false, series}));
    const Json& result = answer["results"][0];
    // The batch reports each row on its own, under "success". The id is read from the table: the
    // row just issued is the newest invoice.
    if (result.value("success", false)) return {"", scalar("SELECT MAX(id) FROM invoices"), answer};
    return {result.value("reason", "?"), 0, answer};
  }

  // One row of an invoice file, its cells under their column keys (the changes' cells win;
  // "series_override" is the series the import is asked for), put in the import folder and
  // issued with import_invoice_csv.
  RoadAnswer file_road(const Json& changes) {
    // All the cells are text because they are going into a CSV file. A change must be text too,
    // since get<std::string>() throws on a number.
    Json cells = {{"invoice_ref", "F-" + std::to_string(++number_)},
                  {"recipient_nif", "12345678Z"},
                  {"recipient_name", "Cliente Uno"},
                  {"issue_date", "10/03/2025"},
                  {"item_description", "Horas"},
                  {"quantity", "1"},
                  {"unit_price", "100"},
                  {"vat_rate", "21"}};
    const std::string series = changes.value("series_override", "");
    for (const auto& [key, value] : changes.items()) {
      if (key != "series_override") cells[key] = value;
    }
    std::string header, row;
    // Header and row are built in one pass, so each value stays under its own key whatever order
    // the cells come in. The separator is a semicolon, which lets "1,5" stand unquoted; a value
    // that itself held a semicolon or a line break would shift the columns.
    for (const auto& [key, value] : cells.items()) {
      header += (header.empty() ? "" : ";") + key;
      row += (row.empty() ? "" : ";") + value.get<std::string>();
    }
    const fs::path folder = fs::path(api_->folders().data()) / "imports";
    fs::create_directories(folder);
    // The running number gives each import a file of its own, so no run reads an earlier run's
    // rows.
    const fs::path file = folder / ("rows_" + std::to_string(number_) + ".csv");
    test::write_file(file, header + "\n" + row + "\n");
    const Json answer = call("import_invoice_csv", Json::array({file.string(), false, series}));
    if (answer.value("generated", 0) == 1) return {"", scalar("SELECT MAX(id) FROM invoices"), answer};
    // A refusal can come at two levels: the file as a whole is refused with a reason at the top of
    // the answer, or the file is taken and the reason stands in the row's own result.
    if (answer.contains("reason")) return {answer["reason"].get<std::string>(), 0, answer};
    return {answer["results"][0].value("reason", "?"), 0, answer};
  }

  RoadAnswer budget_road(const Json& changes) {
    Json form = {
        {"series", "PRES"}, {"customer_name", "Cliente Uno"}, {"customer_nif", "12345678Z"}, {"items", line(100)}};
    // The invoice type belongs to the conversion and not to the budget, so it is taken out before
    // the budget is saved.
    const std::string type = changes.value("invoice_type", "F1");
    Json rest = changes;
    rest.erase("invoice_type");
    const Json saved = call("save_budget", Json::array({with(form, rest)}));
    // Some limits already stop the budget when it is saved. That reason is returned as the road's
    // answer, so a row need not say whether the save or the conversion refused.
    if (!saved.value("ok", false)) return {saved.value("reason", "?"), 0, saved};
    const Json id = saved["budget"]["id"];
    const Json answer = call("convert_budget_to_invoice", Json::array({id, "full", type, nullptr, nullptr, true}));
    if (answer.value("ok", false)) return {"", answer["invoice_id"].get<std::int64_t>(), answer};
    return {answer.value("reason", "?"), 0, answer};
  }

  // A template stored as another writer could store it (the save's own checks are the
  // other table's), then the run.
  RoadAnswer recurring_road(const Json& changes) {
    const std::string nif = changes.value("customer_nif", "12345678Z");
    // A name given by the row is written straight to the store. The page's save_customer refuses a
    // name of 121 characters, so going through it would never put that name in front of the run.
    if (auto name = changes.find("customer_name"); name != changes.end()) {
      store().customers().save_customer(nif, name->get<std::string>(), "Calle 1", "");
    }
    const Json data = with(Json{{"description", "Cuota"}, {"amount", 100}, {"vat_rate", 21}},
                           changes.value("template_data", Json::object()));
    // The date, 1 March 2025, lies before the tests' today of 10 March, so the template is due
    // when the run is called.
    const std::int64_t id = store().recurring_invoices().save_recurring_invoice(RecurringTemplateRecord{
        .name = "Cuota", .party_nif = nif, .next_generation_date = "2025-03-01", .template_data = data});
    const Json answer = call("generate_due_recurring");
    if (answer["generated"] == 1) return {"", scalar("SELECT MAX(id) FROM invoices"), answer};
    // One template was due, so a run that generated nothing is explained by its first failure. An
    // empty list gives "?", which no row expects.
    const std::string reason = answer["failures"].empty() ? "?" : answer["failures"][0].value("reason", "?");
    // The refused template is still due; it is taken away so the next run is the valid one's.
    EXPECT_EQ(store().recurring_invoices().get_recurring_invoice(id).value().next_generation_date, "2025-03-01");
    // Deleting it also brings the templates back to what the snapshot saw, since the snapshot
    // lists every template's dates.
    store().recurring_invoices().delete_recurring_invoice(id);
    return {reason, 0, answer};
  }

  // The original is issued from the form first (its changes under "original"), then
  // rectified with "type" or cancelled.
  RoadAnswer rectify_road(Road road, const Json& changes) {
    const RoadAnswer original = form_road(changes.value("original", Json::object()));
    // Checked with EXPECT because ASSERT cannot be used in a function that returns a value. If the
    // original is not issued the test is marked failed here, whatever the rest of the road then
    // answers.
    EXPECT_TRUE(original.reason.empty()) << original.answer;
    Json answer;
    if (road == Road::rectify) {
      answer = call("create_rectificative", Json::array({original.invoice_id, changes.value("type", "R1")}));
    } else {
      answer = call("cancel_invoice", Json::array({original.invoice_id}));
    }
    // A cancellation that goes through also adds a row to invoices, so in both cases the newest id
    // is the record just issued.
    if (answer.value("ok", false)) return {"", scalar("SELECT MAX(id) FROM invoices"), answer};
    return {answer.value("reason", "?"), 0, answer};
  }

  // Raised on every use, refused or not, and shared by the helpers that need an invoice number,
  // row reference or file name. A valid issue after a refusal therefore cannot clash with the
  // refused one.
  int number_ = 0;
};

// One table for all the roads, run in order over one store. A refused row must leave the snapshot
// unchanged, and the same road must then issue a plain invoice; an accepted row must pass the
// schemas. Since the rows share their series, an accepted row limits the dates later ones may use,
// so a new row with an earlier date needs a series of its own.
TEST_F(RecordRulesApi, EveryRoadRefusesWhatAeatWouldRefuseAndIssuesTheRest) {
  // A line break followed by the text of a mail header: the name must be refused as it stands, not
  // stored with the break removed or kept.
  const std::string crlf_name = "José Ñúñez García\r\nBcc: intruso@evil.test";
  // The null takes the form's recipient away, which a simplified invoice may do without.
  // Rectifying one of these allows R5 but neither R1 nor R4.
  const Json no_recipient_f2 = {{"invoice_type", "F2"}, {"recipient", nullptr}};
  const Json tercero = {{"emitter_source", "tercero"}, {"tercero_name", "Gestoría Sur"}, {"tercero_nif", "B76543214"}};
  // Limits are tested from both sides where that is possible. A name of 120 passes and 121 does
  // not. A full number counts its hyphen: 29 + 1 + 30 = 60 characters pass, 30 + 1 + 30 = 61 do
  // not. A batch reference of 492 gives a description of exactly 500, so the text around it takes
  // 8. A simplified invoice passes at 3,000.00, VAT included, and is refused at 3,000.01.
  struct Row {
    const char* what;
    Road road;
    // Written in the road's own terms: "recipient" for the form, "recipient_nif" for the batch and
    // the file, "customer_nif" for budgets and templates. An empty object is the road's plain
    // valid issue.
    Json changes;
    // The reasons are the same codes on every road, with one exception in the table: a file row of
    // type R1 is stopped when the file is read, as "parse_failed", where a batch row gets
    // "invalid_invoice_type".
    const char* reason;  // nullptr: issued
    // An issued rectification's FechaOperacion: nullptr unchecked, "" none.
    const char* operation_date = nullptr;
    // Searched for in the whole answer as text. It makes sure the user is told which tax id, field
    // or earlier invoice is meant, and not just given a code.
    const char* mentions = nullptr;  // what the refusal's error names
  } rows[] = {
      // Texts the schema limits, and names that hold control characters.
      {"recipient name of 121", Road::form, {{"recipient", {{"name", repeat("n", 121)}}}}, "name_too_long"},
      {"recipient name of 120", Road::form, {{"recipient", {{"name", repeat("ñ", 120)}}}}, nullptr},
      {"issuer name of 134", Road::form, {{"issuer", {{"name", repeat("E", 134)}}}}, "name_too_long"},
      {"recipient name with a line break",
       Road::form,
       {{"recipient", {{"name", crlf_name}}}},
       "name_control_character"},
      {"batch recipient name of 121", Road::batch, {{"recipient_name", repeat("n", 121)}}, "name_too_long"},
      {"batch recipient name with a line break",
       Road::batch,
       {{"recipient_name", crlf_name}},
       "name_control_character"},
      {"third party name of 121", Road::form, with(tercero, {{"tercero_name", repeat("t", 121)}}), "name_too_long"},
      {"batch description over 500", Road::batch, {{"invoice_ref", repeat("r", 493)}}, "description_too_long"},
      {"batch description of 500", Road::batch, {{"invoice_ref", repeat("r", 492)}}, nullptr},
      {"budget customer name of 121", Road::budget, {{"customer_name", repeat("n", 121)}}, "name_too_long"},
      {"recurring customer name of 121",
       Road::recurring,
       {{"customer_nif", "87654321X"}, {"customer_name", repeat("n", 121)}},
       "name_too_long"},
      // Amounts.
      {"unit price 1e13", Road::form, {{"items", line(1e13)}}, "amount_out_of_range"},
      {"unit price 1e308", Road::form, {{"items", line(1e308)}}, "amount_out_of_range"},
      {"twelve whole digits", Road::form, {{"items", line("999999999999.99", 0)}}, nullptr},
      {"batch unit price 1e13", Road::batch, {{"items", line(1e13)}}, "amount_out_of_range"},
      {"recurring amount 1e13", Road::recurring, {{"template_data", {{"amount", 1e13}}}}, "amount_out_of_range"},
      {"IRPF 150", Road::form, {{"irpf_rate", 150}}, "invalid_irpf_rate"},
      {"IRPF -50", Road::form, {{"irpf_rate", -50}}, "invalid_irpf_rate"},
      {"IRPF 1e6", Road::form, {{"irpf_rate", 1e6}}, "invalid_irpf_rate"},
      {"IRPF 15", Road::form, {{"irpf_rate", 15}}, nullptr},
      {"budget IRPF 150", Road::budget, {{"irpf_rate", 150}}, "invalid_irpf_rate"},
      // VAT rates by the operation date.
      {"VAT 12", Road::form, {{"items", line(10, 12)}}, "invalid_vat_rate"},
      {"VAT 7", Road::form, {{"items", line(10, 7)}}, "invalid_vat_rate"},
      {"VAT 150", Road::form, {{"items", line(10, 150)}}, "invalid_vat_rate"},
      {"VAT -1", Road::form, {{"items", line(10, -1)}}, "invalid_vat_rate"},
      {"VAT -0,5 as text", Road::form, {{"items", line(10, "-0,5")}}, "invalid_vat_rate"},
      {"VAT 100", Road::form, {{"items", line(10, "100,00")}}, "invalid_vat_rate"},
      {"VAT 5 in 2025", Road::form, {{"items", line(10, 5)}}, "invalid_vat_rate"},
      {"VAT 7.5 in 2025", Road::form, {{"items", line(10, "7,5")}}, "invalid_vat_rate"},
      {"VAT 2 in 2025", Road::form, {{"items", line(10, 2)}}, "invalid_vat_rate"},
      // Dated before the form's other invoices: each in a series of its own (a series runs in
      // date order).
      {"VAT 7.5 in November 2024",
       Road::form,
       {{"items", line(10, 7.5)}, {"invoice_date", "15/11/2024"}, {"invoice_series", "N24"}},
       nullptr},
      {"VAT 2 in December 2024",
       Road::form,
       {{"items", line(10, 2)}, {"invoice_date", "31/12/2024"}, {"invoice_series", "D24"}},
       nullptr},
      {"VAT 4", Road::form, {{"items", line(10, 4)}}, nullptr},
      {"batch VAT 33.3", Road::batch, {{"items", line(10, 33.3)}}, "invalid_vat_rate"},
      {"batch VAT 12", Road::batch, {{"items", line(10, 12)}}, "invalid_vat_rate"},
      {"batch VAT 10", Road::batch, {{"items", line(10, 10)}}, nullptr},
      {"budget VAT 12", Road::budget, {{"items", line(10, 12)}}, "invalid_vat_rate"},
      {"recurring VAT 12", Road::recurring, {{"template_data", {{"vat_rate", 12}}}}, "invalid_vat_rate"},
      {"recurring VAT 10", Road::recurring, {{"template_data", {{"vat_rate", 10}}}}, nullptr},
      // Regime keys that forbid a taxed breakdown.
      {"regime 02", Road::form, {{"clave_regimen", "02"}}, "regime_key_not_allowed"},
      {"regime 04", Road::form, {{"clave_regimen", "04"}}, "regime_key_not_allowed"},
      {"regime 08", Road::form, {{"clave_regimen", "08"}}, "regime_key_not_allowed"},
      {"regime 10", Road::form, {{"clave_regimen", "10"}}, "regime_key_not_allowed"},
      {"regime 14", Road::form, {{"clave_regimen", "14"}}, "regime_key_not_allowed"},
      {"regime 11 at 10 %", Road::form, {{"clave_regimen", "11"}, {"items", line(10, 10)}}, "regime_key_not_allowed"},
      {"regime 11 at 21 %", Road::form, {{"clave_regimen", "11"}}, nullptr},
      {"batch regime 02", Road::batch, {{"clave_regimen", "02"}}, "regime_key_not_allowed"},
      // A row names no invoice it rectifies: it issues F1, F2 or F3 only, however its type
      // is given.
      {"batch row of type R1", Road::batch, {{"invoice_type", "R1"}}, "invalid_invoice_type"},
      {"batch row of type R5", Road::batch, {{"invoice_type", "R5"}}, "invalid_invoice_type"},
      {"batch in the series R1-2025", Road::batch, {{"series_override", "R1-2025"}}, "invalid_invoice_type"},
      {"batch row of type F2", Road::batch, {{"invoice_type", "F2"}}, nullptr},
      {"file row of type R1", Road::file, {{"invoice_type", "R1"}}, "parse_failed"},
      {"file in the series R4-2025", Road::file, {{"series_override", "R4-2025"}}, "invalid_invoice_type"},
      {"file row of 1.5 hours", Road::file, {{"quantity", "1,5"}, {"unit_price", "40"}}, nullptr},
      // A rectifying invoice names the invoice it rectifies: one that names none is refused
      // on every road that can build it (a rectification names its original, below).
      {"form of type R1",
       Road::form,
       {{"invoice_type", "R1"}},
       "rectified_invoice_required",
       nullptr,
       "FacturasRectificadas"},
      {"form of type R5", Road::form, {{"invoice_type", "R5"}}, "rectified_invoice_required"},
      {"budget converted as R1", Road::budget, {{"invoice_type", "R1"}}, "rectified_invoice_required"},
      {"budget converted as R5", Road::budget, {{"invoice_type", "R5"}}, "rectified_invoice_required"},
      // A template issued on the page's run is an F1, whatever type its data names.
      {"recurring template naming type R1", Road::recurring, {{"template_data", {{"invoice_type", "R1"}}}}, nullptr},
      // The parties' CIF check characters (B12345674 and B87654323 are the valid ones).
      {"issuer CIF with a wrong check digit",
       Road::form,
       {{"issuer", {{"nif", "B12345678"}}}},
       "invalid_issuer_nif",
       nullptr,
       "B12345678"},
      {"recipient CIF with a wrong check digit",
       Road::form,
       {{"recipient", {{"nif", "B87654321"}}}},
       "invalid_recipient_nif",
       nullptr,
       "B87654321"},
      {"recipient CIF", Road::form, {{"recipient", {{"nif", "B87654323"}}}}, nullptr},
      {"recipient CIF as typed", Road::form, {{"recipient", {{"nif", "b-8765432 3"}}}}, nullptr},
      {"batch recipient CIF with a wrong check digit",
       Road::batch,
       {{"recipient_nif", "B87654321"}},
       "invalid_recipient_nif"},
      {"batch recipient CIF", Road::batch, {{"recipient_nif", "B87654323"}}, nullptr},
      {"file recipient CIF with a wrong check digit",
       Road::file,
       {{"recipient_nif", "B87654321"}},
       "invalid_recipient_nif"},
      {"budget customer CIF with a wrong check digit",
       Road::budget,
       {{"customer_nif", "B87654321"}},
       "invalid_recipient_nif"},
      {"recurring customer CIF with a wrong check digit",
       Road::recurring,
       {{"customer_nif", "B87654321"}, {"customer_name", "Cliente Dos"}},
       "invalid_recipient_nif"},
      // Series and numbers.
      {"series with a quote", Road::form, {{"invoice_series", "Q\"X"}}, "invoice_number_characters"},
      {"series with <", Road::form, {{"invoice_series", "Q<X"}}, "invoice_number_characters"},
      {"series with =", Road::form, {{"invoice_series", "Q=X"}}, "invoice_number_characters"},
      {"series with an apostrophe", Road::form, {{"invoice_series", "Q'X"}}, "invoice_number_characters"},
      {"series with Ñ", Road::form, {{"invoice_series", "AÑO"}}, "invoice_number_characters"},
      {"series with a carriage return", Road::form, {{"invoice_series", "A\rB"}}, "invoice_number_characters"},
      {"number with a zero-width space", Road::form, {{"invoice_number", "0001\u200B"}}, "invoice_number_characters"},
      {"number in full-width digits",
       Road::form,
       {{"invoice_number", "\uFF10\uFF10\uFF11"}},
       "invoice_number_characters"},
      {"number with a trailing blank", Road::form, {{"invoice_number", "77 "}}, "invoice_number_blank_edge"},
      {"series with a leading blank", Road::form, {{"invoice_series", " A"}}, "invoice_number_blank_edge"},
      {"61 characters",
       Road::form,
       {{"invoice_series", repeat("S", 30)}, {"invoice_number", repeat("0", 30)}},
       "invoice_number_too_long"},
      {"61 characters without a series",
       Road::form,
       {{"invoice_series", ""}, {"invoice_number", repeat("0", 61)}},
       "invoice_number_too_long"},
      {"60 characters",
       Road::form,
       {{"invoice_series", repeat("S", 29)}, {"invoice_number", repeat("0", 30)}},
       nullptr},
      {"series with an ampersand", Road::form, {{"invoice_series", "A&B"}}, nullptr},
      {"batch in a registered series with <", Road::batch, {{"series_override", "Q<X"}}, "invoice_number_characters"},
      // Dates.
      {"tomorrow", Road::form, {{"invoice_date", "11/03/2025"}}, "invoice_date_in_future"},
      {"31/12/9999", Road::form, {{"invoice_date", "31/12/9999"}}, "invoice_date_in_future"},
      {"23/01/2028", Road::form, {{"invoice_date", "23/01/2028"}}, "invoice_date_in_future"},
      {"01/01/2024", Road::form, {{"invoice_date", "01/01/2024"}}, "invoice_date_too_early"},
      {"27/10/2024", Road::form, {{"invoice_date", "27/10/2024"}}, "invoice_date_too_early"},
      {"28/10/2024", Road::form, {{"invoice_date", "28/10/2024"}, {"invoice_series", "O24"}}, nullptr},
      {"today", Road::form, {{"invoice_date", "10/03/2025"}, {"invoice_series", "HOY"}}, nullptr},
      {"batch row dated 2028", Road::batch, {{"issue_date", "2028-01-23"}}, "invoice_date_in_future"},
      // Simplified invoices and rectifications.
      {"F2 of 3,000.01", Road::form, with(no_recipient_f2, {{"items", line(3000.01, 0)}}), "simplified_over_limit"},
      {"F2 of 3,509.00", Road::form, with(no_recipient_f2, {{"items", line(2900, 21)}}), "simplified_over_limit"},
      {"F2 of 3,000.00", Road::form, with(no_recipient_f2, {{"items", line(3000, 0)}}), nullptr},
      {"budget F2 of 3,509.00",
       Road::budget,
       {{"invoice_type", "F2"}, {"items", line(2900, 21)}},
       "simplified_over_limit"},
      {"budget F2 of 121.00", Road::budget, {{"invoice_type", "F2"}}, nullptr},
      {"R1 of an F2 without recipient",
       Road::rectify,
       {{"original", no_recipient_f2}, {"type", "R1"}},
       "rectification_type_not_allowed"},
      {"R4 of an F2 without recipient",
       Road::rectify,
       {{"original", no_recipient_f2}, {"type", "R4"}},
       "rectification_type_not_allowed"},
      {"R5 of an F1", Road::rectify, {{"type", "R5"}}, "rectification_type_not_allowed"},
      {"R5 of an F2 without recipient", Road::rectify, {{"original", no_recipient_f2}, {"type", "R5"}}, nullptr},
      {"R2 of an F1", Road::rectify, {{"type", "R2"}}, nullptr},
      {"cancelling an F2 without recipient", Road::cancel, {{"original", no_recipient_f2}}, nullptr},
      {"cancelling an F1", Road::cancel, Json::object(), nullptr, "07-03-2025"},
      {"R3 of an F1 of today",
       Road::rectify,
       {{"original", {{"invoice_series", "T25"}, {"invoice_date", "10/03/2025"}}}, {"type", "R3"}},
       nullptr,
       ""},
      // A rectifying line's rate is judged on the rectified invoice's date.
      {"R1 of a 7.5 % invoice of 31-12-2024",
       Road::rectify,
       {{"original", {{"invoice_series", "D24"}, {"invoice_date", "31/12/2024"}, {"items", line(10, 7.5)}}},
        {"type", "R1"}},
       nullptr,
       "31-12-2024"},
      {"cancelling a 2 % invoice of 31-12-2024",
       Road::cancel,
       {{"original", {{"invoice_series", "E24"}, {"invoice_date", "31/12/2024"}, {"items", line(10, 2)}}}},
       nullptr,
       "31-12-2024"},
      {"cancelling a 7.5 % F2 of 15-11-2024",
       Road::cancel,
       {{"original",
         with(no_recipient_f2, {{"invoice_series", "S24"}, {"invoice_date", "15/11/2024"}, {"items", line(10, 7.5)}})}},
       nullptr,
       "15-11-2024"},
      // Third parties and recipients.
      {"third party NIF with a wrong letter", Road::form, with(tercero, {{"tercero_nif", "B87654321"}}),
       "invalid_tercero_nif"},
      {"third party is the issuer", Road::form, with(tercero, {{"tercero_nif", kIssuerNif}}), "tercero_is_issuer"},
      {"third party without a name", Road::form, with(tercero, {{"tercero_name", nullptr}}), "tercero_required"},
      {"third party", Road::form, tercero, nullptr},
      {"third party NIF as typed", Road::form, with(tercero, {{"tercero_nif", "b-7654321 4"}}), nullptr},
      {"batch recipient NIF as typed", Road::batch, {{"recipient_nif", " 12345678-z "}}, nullptr},
      {"batch recipient NIF with a wrong letter",
       Road::batch,
       {{"recipient_nif", "12345678A"}},
       "invalid_recipient_nif"},
      {"batch without a recipient NIF", Road::batch, {{"recipient_nif", ""}}, "recipient_required"},
      // Each road's plain issue.
      {"form", Road::form, Json::object(), nullptr},
      {"batch", Road::batch, Json::object(), nullptr},
      {"invoice file", Road::file, Json::object(), nullptr},
      {"budget", Road::budget, Json::object(), nullptr},
      {"budget customer NIF as typed", Road::budget, {{"customer_nif", "12345678-z"}}, nullptr},
      {"recurring", Road::recurring, Json::object(), nullptr},
      // A series runs in date order: the form's series A holds invoices of 7 March, the
      // drawn F1-2025 the batch's, budgets' and templates' of today (10 March).
      {"dated before the series' previous invoice",
       Road::form,
       {{"invoice_date", "01/03/2025"}},
       "invoice_date_before_previous",
       nullptr,
       "the date of A-"},
      {"dated the day of the series' previous invoice", Road::form, {{"invoice_date", "07/03/2025"}}, nullptr},
      {"batch row dated before the series' previous invoice",
       Road::batch,
       {{"issue_date", "2025-03-09"}},
       "invoice_date_before_previous",
       nullptr,
       "10-03-2025, the date of F1-2025-"},
      {"batch row in a series of its own",
       Road::batch,
       {{"issue_date", "2025-03-09"}, {"series_override", "LOTE"}},
       nullptr},
      {"batch row dated before its series' previous invoice",
       Road::batch,
       {{"issue_date", "2025-03-08"}, {"series_override", "LOTE"}},
       "invoice_date_before_previous",
       nullptr,
       "09-03-2025, the date of LOTE-000001"},
      // Last: the form's later invoices are dated 7 March.
      {"dated after the series' previous invoice", Road::form, {{"invoice_date", "10/03/2025"}}, nullptr},
  };
  // Put in the catalogue directly, so the batch row that asks for this series is judged on its
  // characters even though the series is registered. It happens before the first snapshot because
  // the snapshot lists the catalogue.
  store().numbering().register_invoice_series("Q<X", kIssuerNif);
  for (const Row& row : rows) {
    const std::string what = std::string(row.what) + " (" + road_name(row.road) + ")";
    SCOPED_TRACE(what);
    // The original of a rectification is issued before the snapshot.
    if (row.road == Road::rectify || row.road == Road::cancel) {
      const Snapshot before = snapshot();
      const RoadAnswer answer = run(row.road, row.changes);
      if (row.reason) {
        EXPECT_EQ(answer.reason, row.reason) << answer.answer;
        // Only the count can be compared here. The original was issued between the two snapshots,
        // so the tail and the files have rightly changed; a second new row would mean that the
        // refused rectification had been stored.
        EXPECT_EQ(snapshot().invoices, before.invoices + 1) << "only the original is stored";
      } else {
        ASSERT_EQ(answer.reason, "") << answer.answer;
        expect_schema_valid(answer.invoice_id, what);
        // The operation date is checked when the row gives one. A rectification of an invoice of
        // an earlier day must carry that day, as with 07-03-2025, while empty text expects the
        // field to be absent because the original is of today.
        if (row.operation_date) expect_operation_date(answer.invoice_id, row.operation_date);
      }
      continue;
    }
    const Snapshot before = snapshot();
    const RoadAnswer answer = run(row.road, row.changes);
    if (!row.reason) {
      // ASSERT ends the whole table here, since later rows count on the invoices that earlier rows
      // leave in their series.
      ASSERT_EQ(answer.reason, "") << answer.answer;
      expect_schema_valid(answer.invoice_id, what);
      continue;
    }
    EXPECT_EQ(answer.reason, row.reason) << answer.answer;
    if (row.mentions) {
      EXPECT_NE(answer.answer.dump().find(row.mentions), std::string::npos) << answer.answer;
    }
    // Covers the invoice count, the chain's tail, the files and the road's own rows in one
    // comparison.
    EXPECT_EQ(snapshot(), before) << "nothing chained, stored or written";
    EXPECT_TRUE(store().invoices().verify_hash_chain(kIssuerNif));
    // The road's next valid issue goes through.
    const RoadAnswer next = run(row.road, Json::object());
    ASSERT_EQ(next.reason, "") << next.answer;
    expect_schema_valid(next.invoice_id, what + ", then a valid issue");
  }
  // Once more over everything the table issued, because the check inside the loop is reached by
  // refused rows alone.
  EXPECT_TRUE(store().invoices().verify_hash_chain(kIssuerNif));
}

// A number once issued never names another invoice: a deleted record's number stays used
// (its deletion's event names it), and the next number follows it; in local mode and in
// preproduction alike.
TEST_F(RecordRulesApi, ADeletedNumberIsNeverIssuedAgain) {
  // Each mode has a series of its own, so both passes can use numbers 000001 to 000003 without
  // meeting each other's records.
  struct Row {
    const char* mode;
    const char* series;
  } rows[] = {{"local_compliance", "D"}, {"preproduction", "PD"}};
  // The event log writes on the active issuer's chain.
  ASSERT_EQ(call("set_active_issuer", Json::array({kIssuerNif}))["ok"], true);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.mode);
    // Set before the pass issues anything, so all its records, the deletion and the proposal
    // belong to one mode.
    api_->secure_config()->set("verifactu_mode", row.mode);
    // The price is a parameter so that the second attempt at a number can be a different invoice
    // from the one deleted.
    const auto issue = [&](const std::string& number, const Json& price) {
      return call("create_invoice",
                  Json::array({with(test::invoice_form(row.series, number), {{"items", line(price)}})}));
    };
    ASSERT_EQ(issue("000001", 100)["ok"], true);
    const Json second = issue("000002", 20);
    ASSERT_EQ(second["ok"], true) << second;
    ASSERT_EQ(call("delete_invoice", Json::array({second["invoice_id"]})), (Json{{"ok", true}}));

    // Taken after the deletion, so the refused attempt is compared with a store in which the row
    // of 000002 is already gone.
    const Snapshot before = snapshot();
    // The price is 25 where the deleted invoice had 20. No stored invoice holds the number any
    // more, so the refusal has to rest on the number having been used.
    const Json again = issue("000002", 25);
    EXPECT_EQ(again.value("reason", ""), "duplicate_number") << again;
    EXPECT_EQ(snapshot(), before) << "nothing chained, stored or written";
    EXPECT_TRUE(store().invoices().verify_hash_chain(kIssuerNif));
    // The series goes on after the deleted number.
    const Json next = call("get_next_invoice_number", Json::array({"F1", 0, row.series}));
    EXPECT_EQ(next["number"], "000003") << next;
    const Json third = issue("000003", 25);
    ASSERT_EQ(third["ok"], true) << third;
    expect_schema_valid(third["invoice_id"].get<std::int64_t>(), row.mode);
  }
  // The event log (kept in local mode) names the deleted number.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM eventos WHERE event_type = 'CAMBIO_CONFIG_OT' "
                   "AND event_detail LIKE '%delete_invoice%' AND event_detail LIKE '%D-000002%'"),
            1);
}

// Numbers drawn by the system follow each issuer's own series, its test records apart from
// its real ones; numbers typed in and stored stay as they are.
TEST_F(RecordRulesApi, DrawnNumbersFollowEachIssuersSeriesTestRecordsApart) {
  const char* other_nif = "B76543214";
  // The other issuer's invoices in the default series of 2025, numbered by hand.
  for (const char* number : {"000001", "000002", "000003"}) {
    const Json answer = call("create_invoice", Json::array({test::invoice_form("F1-2025", number, other_nif)}));
    ASSERT_EQ(answer["ok"], true) << answer;
  }
  // The empty series makes the system draw both series and number. The result of the single row is
  // returned, with the number it was given.
  const auto batch_row = [&](const std::string& ref) {
    const Json row = {
        {"invoice_ref", ref}, {"recipient_nif", "12345678Z"}, {"recipient_name", "Cliente Uno"}, {"items", line(100)}};
    const Json answer = call("batch_create_invoices", Json::array({Json::array({row}), false, ""}));
    return answer["results"][0];
  };
  // The steps share one store, and each builds on those before it. The first two use up 000001 and
  // 000002 locally. Preproduction starts again from 000001, and production then goes on at 000003,
  // having skipped neither the local records nor counted the test ones.
  struct Step {
    const char* mode;
    const char* proposed;  // the page's proposal for the active issuer
    const char* issued;    // the batch row's drawn number
  } steps[] = {
      {"local_compliance", "000001", "F1-2025-000001"},  // not after the other issuer's 000003
      {"local_compliance", "000002", "F1-2025-000002"},
      {"preproduction", "000001", "F1-2025-000001"},  // test records are numbered apart
      {"preproduction", "000002", "F1-2025-000002"},
      {"production", "000003", "F1-2025-000003"},  // real records go on from the local ones
  };
  int ref = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(std::string(step.mode) + " " + step.issued);
    // A minute on for each issue (the clock stands still otherwise, and a test record would
    // repeat a real one's fingerprint).
    set_clock_for_tests([minute = ref] {
      return SysTime{date::sys_days{date::year{2025} / 3 / 10}} + std::chrono::hours(10) + std::chrono::minutes(minute);
    });
    api_->secure_config()->set("verifactu_mode", step.mode);
    // Asked before the row is issued, and the row must then get the same number: making a proposal
    // does not use the number up.
    const Json proposal = call("get_next_invoice_number", Json::array({"F1", 2025}));
    EXPECT_EQ(proposal, (Json{{"ok", true}, {"series", "F1-2025"}, {"number", step.proposed}}));
    const Json result = batch_row("N-" + std::to_string(++ref));
    ASSERT_EQ(result.value("success", false), true) << result;
    EXPECT_EQ(result["invoice_number"], step.issued);
    expect_schema_valid(scalar("SELECT MAX(id) FROM invoices"), step.issued);
  }
  // The other issuer's numbers stay as they were.
  EXPECT_EQ(text("SELECT group_concat(invoice_number, ',') FROM (SELECT invoice_number FROM invoices "
                 "WHERE issuer_nif = 'B76543214' ORDER BY id)"),
            "000001,000002,000003");
  EXPECT_TRUE(store().invoices().verify_hash_chain(kIssuerNif));
}

// What is saved to be issued later is held to the same limits when it is saved.
TEST_F(RecordRulesApi, SavesRefuseWhatNoRecordCouldCarry) {
  // The same kind of name the issuing test refuses, here at the point where a customer is saved.
  const std::string crlf_name = "José Ñúñez García\r\nBcc: intruso@evil.test";
  // Each row names its page method, because a limit belongs to the value and not to one form. The
  // rows run on one store, and for the expenses what they leave is counted at the end.
  struct Row {
    const char* what;
    const char* method;
    Json payload;
    const char* reason;  // nullptr: saved
  } rows[] = {
      {"customer name of 121", "save_customer", {{"name", repeat("n", 121)}, {"nif", "12345678Z"}}, "name_too_long"},
      {"customer name with a line break", "save_customer", {{"name", crlf_name}}, "name_control_character"},
      {"customer name of 120", "save_customer", {{"name", repeat("ñ", 120)}}, nullptr},
      {"issuer name of 134", "save_issuer", {{"name", repeat("E", 134)}, {"nif", "B76543214"}}, "name_too_long"},
      {"issuer name with a tab",
       "save_issuer",
       {{"name", "Obras\tNorte"}, {"nif", "B76543214"}},
       "name_control_character"},
      {"profile name of 121",
       "save_issuer_profile",
       {{"name", repeat("p", 121)}, {"nif", kIssuerNif}, {"address", "Calle 1"}},
       "name_too_long"},
      {"product price 1e308",
       "save_product",
       {{"code", "P1"}, {"name", "Pieza"}, {"price", 1e308}},
       "amount_out_of_range"},
      {"product price 1e13",
       "save_product",
       {{"code", "P1"}, {"name", "Pieza"}, {"price", "1e13"}},
       "amount_out_of_range"},
      {"product price of 12 whole digits",
       "save_product",
       {{"code", "P1"}, {"name", "Pieza"}, {"price", 999999999999.99}},
       nullptr},
      {"supplier NIF XXXX",
       "save_spending",
       {{"supplier_name", "Proveedor"}, {"supplier_nif", "XXXX"}, {"base", 10}},
       "invalid_nif"},
      {"supplier NIF in full-width",
       "save_spending",
       {{"supplier_name", "Proveedor"},
        {"supplier_nif", "\uFF22\uFF17\uFF16\uFF15\uFF14\uFF13\uFF12\uFF11\uFF14"},
        {"base", 10}},
       "invalid_nif"},
      {"supplier NIF with a zero-width space",
       "save_spending",
       {{"supplier_name", "Proveedor"}, {"supplier_nif", "B7654\u200B3214"}, {"base", 10}},
       "invalid_nif"},
      {"supplier without a NIF", "save_spending", {{"supplier_name", "Proveedor"}, {"base", 10}}, nullptr},
      {"supplier NIF",
       "save_spending",
       {{"supplier_name", "Proveedor"}, {"supplier_nif", "b-7654321 4"}, {"base", 10}},
       nullptr},
      {"recurring VAT 12",
       "save_recurring",
       {{"name", "Cuota"}, {"customer_nif", "12345678Z"}, {"template_data", {{"amount", 10}, {"vat_rate", 12}}}},
       "invalid_vat_rate"},
      {"recurring VAT 7.5 after 2024",
       "save_recurring",
       {{"name", "Cuota"}, {"customer_nif", "12345678Z"}, {"template_data", {{"amount", 10}, {"vat_rate", 7.5}}}},
       "invalid_vat_rate"},
      {"recurring amount 1e13",
       "save_recurring",
       {{"name", "Cuota"}, {"customer_nif", "12345678Z"}, {"template_data", {{"amount", 1e13}}}},
       "amount_out_of_range"},
      {"recurring VAT 10",
       "save_recurring",
       {{"name", "Cuota"}, {"customer_nif", "12345678Z"}, {"template_data", {{"amount", 10}, {"vat_rate", 10}}}},
       nullptr},
  };
  for (const Row& row : rows) {
    // These go through the page's own saves, unlike recurring_road above, which writes its
    // template straight to the store to get past them.
    const Json answer = call(row.method, Json::array({row.payload}));
    if (row.reason) {
      EXPECT_EQ(answer["ok"], false) << row.what << answer;
      EXPECT_EQ(answer.value("reason", ""), row.reason) << row.what << answer;
    } else {
      EXPECT_EQ(answer["ok"], true) << row.what << answer;
    }
  }
  // The two accepted expenses, one without a tax id and one with a valid id. The three refused
  // ones must have left no row.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM spendings"), 2);
  // It was typed as "b-7654321 4" and is stored in its plain form: upper case, without hyphen or
  // blank.
  EXPECT_EQ(text("SELECT supplier_nif FROM spendings WHERE supplier_nif <> '' LIMIT 1"), "B76543214");
}

// A fractional quantity (1.5 hours) is issued as given on every road, its line made from
// it: 1.5 x 40.00 is a base of 60.00 and 12.60 of VAT at 21 %, never 2 x 40.00.
TEST_F(RecordRulesApi, QuantitiesKeepTheirDecimalsOnEveryRoad) {
  // The quantity is sent once as a number and once, below, as text with a decimal comma. Both must
  // give the same figures on every road that takes items.
  const Json hours = Json::array({{{"description", "Horas"}, {"quantity", 1.5}, {"unit_price", 40}, {"vat_rate", 21}}});
  const Json hours_as_text =
      Json::array({{{"description", "Horas"}, {"quantity", "1,5"}, {"unit_price", "40"}, {"vat_rate", 21}}});
  const struct {
    const char* what;
    Road road;
    Json changes;
  } rows[] = {
      {"the form", Road::form, {{"items", hours}}},
      {"the form, as text", Road::form, {{"items", hours_as_text}}},
      {"a batch row", Road::batch, {{"items", hours}}},
      {"a batch row, as text", Road::batch, {{"items", hours_as_text}}},
      {"a quote converted", Road::budget, {{"items", hours}}},
      {"a quote converted, as text", Road::budget, {{"items", hours_as_text}}},
      {"the invoice file", Road::file, {{"quantity", "1,5"}, {"unit_price", "40"}}},
      {"the invoice file, with a point", Road::file, {{"quantity", "1.5"}, {"unit_price", "40"}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // A quote goes through two steps, the save and the conversion, and the quantity must survive
    // both.
    const RoadAnswer issued = run(row.road, row.changes);
    ASSERT_EQ(issued.reason, "") << issued.answer;
    auto db = store().database().connect();
    // The figures are read from the stored row and not from the answer, since the stored row is
    // what the issued record has to agree with.
    SQLite::Statement q(db, "SELECT subtotal, total_vat, invoice_data FROM invoices WHERE id = ?");
    q.bind(1, issued.invoice_id);
    ASSERT_TRUE(q.executeStep());
    EXPECT_DOUBLE_EQ(q.getColumn(0).getDouble(), 60.0);
    EXPECT_DOUBLE_EQ(q.getColumn(1).getDouble(), 12.6);
    // Compared with the number 1.5, so a quantity kept as the text "1,5" would fail even though
    // the sums were right.
    EXPECT_EQ(Json::parse(q.getColumn(2).getString())["items"][0]["quantity"], 1.5);
    expect_schema_valid(issued.invoice_id, row.what);
  }
  // The file's preview shows the quantity the invoice will carry.
  const fs::path folder = fs::path(api_->folders().data()) / "imports";
  fs::create_directories(folder);
  const fs::path file = folder / "preview.csv";
  // The point of the semicolons shows here: the quantity "1,5" holds a comma and still fills a
  // single column.
  test::write_file(file,
                   "invoice_ref;recipient_nif;recipient_name;issue_date;item_description;quantity;unit_price;vat_rate\n"
                   "P-1;12345678Z;Cliente Uno;10/03/2025;Horas;1,5;40;21\n");
  const Json preview = call("parse_invoice_csv", Json::array({file.string()}));
  ASSERT_EQ(preview["ok"], true) << preview;
  EXPECT_EQ(preview["rows"][0]["items"][0]["quantity"], 1.5);
  EXPECT_EQ(preview["rows"][0]["subtotal"], 60.0);
}

// Every road that takes an amount from the page reads it one way and holds what it stores
// to the 12 whole digits of a record: a text no reading can be sure of ("1.000,50" is a
// thousand or one) is refused, never stored as 0.00 or as some other sum; an amount past
// the digits is "amount_out_of_range" on every road. A refusal leaves the store as it was.
TEST_F(RecordRulesApi, EveryRoadReadsAnAmountOneWay) {
  // What an input is, apart from how a road answers it. The test sends every input down every road
  // and looks up the expected outcome by kind, so a new input or a new road is one more entry and
  // not a new set of cases.
  enum class Kind { unreadable, blank, too_large, negative, good };
  const struct Input {
    const char* what;
    // Kept as Json so that text, number and flag reach the road as different types: "1e15" and
    // 1e15 are separate entries, and true must not be taken for 1. 999999999999.995 has 12 whole
    // digits but becomes 1000000000000.00 at two decimals, so the limit has to be tested after
    // rounding.
    Json value;
    Kind kind;
  } inputs[] = {
      {"thousands with a point", "1.000,50", Kind::unreadable},
      {"thousands with a comma", "1,000.50", Kind::unreadable},
      {"NaN", "NaN", Kind::unreadable},
      {"infinity", "inf", Kind::unreadable},
      {"empty text", "", Kind::blank},
      {"a flag", true, Kind::unreadable},
      {"1e15 as text", "1e15", Kind::too_large},
      {"1e15", 1e15, Kind::too_large},
      {"1e300", 1e300, Kind::too_large},
      {"999,999,999,999.995, 13 whole digits once rounded", 999999999999.995, Kind::too_large},
      {"-5", -5, Kind::negative},
      {"12,50", "12,50", Kind::good},
      {"12.5", 12.5, Kind::good},
  };
  // A stored expense to pay and to edit.
  const Json expense = call("save_spending", Json::array({{{"supplier_name", "Proveedor"}, {"base", 100}}}));
  // Base 100 with no rate given. The checks on blank fields below expect a VAT of 21 and a total
  // of 121 for such an expense.
  ASSERT_EQ(expense["ok"], true) << expense;
  const std::int64_t expense_id = expense["id"].get<std::int64_t>();
  // Success becomes empty text, so one string comparison covers both outcomes.
  const auto reason_of = [](const Json& answer) {
    return answer.value("ok", false) ? std::string() : answer.value("reason", "?");
  };
  // Reads the one figure the road's own query selects, on a fresh connection.
  const auto last = [this](const std::string& sql) { return store().database().connect().execAndGet(sql).getDouble(); };
  const auto spending = [&](const Json& payload) {
    return reason_of(call("save_spending", Json::array({with({{"supplier_name", "Proveedor"}}, payload)})));
  };
  struct AmountRoad {
    const char* name;
    // Sends the amount in an otherwise valid payload, so that a refusal can be put down to the
    // amount.
    std::function<std::string(const Json&)> send;  // the reason, or "" when stored
    std::string stored;                            // SQL of the figure stored last
    // The roads differ in how they name a text they cannot read, while an amount that is too large
    // has the same reason on all of them, so that one is not listed here.
    const char* unreadable;
    const char* negative;  // nullptr: a negative amount is stored as it is
    // A blank field: nullptr where it cannot be read (as `unreadable`); an expense's field
    // left blank is one not given, which the expense defaults or works out ("" when that is
    // stored, else the reason its figures then give).
    const char* blank = nullptr;
  };
  // The line has a quantity of 1, so the subtotal is the price that was sent.
  const std::string last_invoice = "SELECT subtotal FROM invoices ORDER BY id DESC LIMIT 1";
  // The tail of a query whose column each expense road puts in front. Those roads add an expense
  // on each success, so the newest row is the one just saved.
  const std::string last_spending = " FROM spendings ORDER BY id DESC LIMIT 1";
  const AmountRoad roads[] = {
      {"create_invoice, a line's price",
       [&](const Json& amount) {
         const Json form = with(test::invoice_form("A", std::to_string(++number_)), {{"items", line(amount)}});
         return reason_of(call("create_invoice", Json::array({form})));
       },
       last_invoice, "build_failed", nullptr},
      {"batch_create_invoices, a row's price",
       [&](const Json& amount) {
         const Json row = {{"invoice_ref", "L-" + std::to_string(++number_)},
                           {"recipient_nif", "12345678Z"},
                           {"recipient_name", "Cliente Uno"},
                           {"items", line(amount)}};
         const Json answer = call("batch_create_invoices", Json::array({Json::array({row}), false, ""}));
         const Json& result = answer["results"][0];
         if (result.value("success", false)) return std::string();
         // A row that cannot be read fails with an error naming the field, not a reason.
         const std::string error = result.value("error", "");
         // The error of an unreadable row goes on after the field's name. Reducing it to a fixed
         // text gives the table something to compare, and any other failure still shows its own
         // reason.
         return error.starts_with("Invalid unit_price: ") ? std::string("Invalid unit_price")
                                                          : result.value("reason", "?");
       },
       last_invoice, "Invalid unit_price", nullptr},
      {"save_budget, a line's price",
       [&](const Json& amount) {
         return reason_of(call("save_budget", Json::array({{{"series", "PRES"},
                                                            {"customer_name", "Cliente Uno"},
                                                            {"customer_nif", "12345678Z"},
                                                            {"items", line(amount)}}})));
       },
       "SELECT subtotal FROM budgets ORDER BY id DESC LIMIT 1", "items_required", nullptr},
      {"save_recurring, the template's amount",
       [&](const Json& amount) {
         return reason_of(call("save_recurring", Json::array({{{"name", "Cuota " + std::to_string(++number_)},
                                                               {"customer_nif", "12345678Z"},
                                                               {"template_data", {{"amount", amount}}}}})));
       },
       "SELECT json_extract(template_data, '$.amount') FROM recurring_invoices ORDER BY id DESC LIMIT 1",
       "amount_invalid", "amount_invalid"},
      {"save_product, the price",
       [&](const Json& amount) {
         // Each call uses a new code, so a stored price is a new row, which the query finds by its
         // rowid.
         return reason_of(
             call("save_product",
                  Json::array({{{"code", "P" + std::to_string(++number_)}, {"name", "Pieza"}, {"price", amount}}})));
       },
       "SELECT price FROM products ORDER BY rowid DESC LIMIT 1", "price_invalid", nullptr},
      {"record_payment, the amount",
       [&](const Json& amount) {
         return reason_of(
             call("record_payment",
                  Json::array({{{"source_type", "spending"}, {"source_id", expense_id}, {"amount", amount}}})));
       },
       "SELECT amount FROM payments ORDER BY id DESC LIMIT 1", "invalid_amount", "invalid_amount"},
      {"save_spending, the total",
       [&](const Json& amount) {
         return spending({{"total", amount}});
       },
       "SELECT total" + last_spending, "invalid_amount", "amount_required", "amount_required"},
      {"save_spending, the base",
       [&](const Json& amount) {
         // The rate is 0 so that VAT plays no part in the expense's figures and the base alone is
         // on trial.
         return spending({{"base", amount}, {"vat_rate", 0}});
       },
       "SELECT base" + last_spending, "invalid_amount", "amount_required", "amount_required"},
      {"save_spending, the VAT",
       [&](const Json& amount) {
         // The base stays at 100 while the VAT amount is varied. Left blank, it is worked out from
         // that base and comes to 21.
         return spending({{"base", 100}, {"vat_amount", amount}});
       },
       "SELECT vat_amount" + last_spending, "invalid_amount", nullptr, ""},
      {"save_spending of a stored expense, the total",
       [&](const Json& amount) {
         // Sends the id of the stored expense, so the save edits that row. Its query therefore
         // names the id instead of taking the newest row.
         return spending({{"id", expense_id}, {"total", amount}});
       },
       "SELECT total FROM spendings WHERE id = " + std::to_string(expense_id), "invalid_amount", nullptr, ""},
  };
  // Every row of the tables an amount reaches, and the chain's tail.
  const auto rows_of = [this] {
    // Stricter than snapshot(): it takes every column of every row, drafts included, because here
    // a refusal happens at the save itself and must not leave even a draft. The table name in
    // front keeps equal rows of two tables apart.
    std::vector<std::string> rows{store().invoices().get_last_invoice_hash(kIssuerNif).previous_hash};
    auto db = store().database().connect();
    for (const char* table : {"invoices", "budgets", "recurring_invoices", "products", "payments", "spendings"}) {
      SQLite::Statement q(db, std::string("SELECT * FROM ") + table);
      while (q.executeStep()) {
        std::string row = table;
        for (int i = 0; i < q.getColumnCount(); ++i) row += "|" + q.getColumn(i).getString();
        rows.push_back(row);
      }
    }
    return rows;
  };
  for (const AmountRoad& road : roads) {
    for (const Input& input : inputs) {
      SCOPED_TRACE(std::string(road.name) + ", " + input.what + ": " + input.value.dump());
      // Taken again for each input, since the good amounts before it have added rows.
      const std::vector<std::string> before = rows_of();
      const std::string reason = road.send(input.value);
      // Null means that the amount is to be stored; empty text, possible for a blank field, means
      // stored with a figure that is worked out.
      const char* expected = nullptr;
      switch (input.kind) {
        case Kind::unreadable: expected = road.unreadable; break;
        // A road that says nothing about blanks treats an empty field as text it cannot read.
        case Kind::blank: expected = road.blank ? road.blank : road.unreadable; break;
        case Kind::too_large: expected = "amount_out_of_range"; break;
        case Kind::negative: expected = road.negative; break;
        case Kind::good: break;
      }
      // The first character is tested because expected is a plain pointer, and == would compare
      // addresses instead of text.
      if (input.kind == Kind::blank && expected && *expected == '\0') {
        // Worked out as if not sent: the VAT of the base, the total of base and VAT.
        EXPECT_EQ(reason, "");
        // For a base of 100 the VAT is 21 and the total 100 + 21 = 121. The road's own query tells
        // which of the two it reads.
        EXPECT_DOUBLE_EQ(last(road.stored), road.stored.find("vat_amount") != std::string::npos ? 21.0 : 121.0);
        continue;
      }
      if (expected) {
        EXPECT_EQ(reason, expected);
        // The full contents are compared, so an existing row altered by a refused edit would be
        // noticed as well as a new one.
        EXPECT_EQ(rows_of(), before) << "nothing stored";
        continue;
      }
      EXPECT_EQ(reason, "");
      // Without a stored amount the query would return the figure of an earlier input, so nothing
      // more is compared.
      if (!reason.empty()) continue;
      // "12,50" and 12.5 must both be stored as 12.5. The negative amount arrives here only on
      // roads that accept one, and keeps its sign.
      EXPECT_DOUBLE_EQ(last(road.stored), input.kind == Kind::good ? 12.5 : -5.0);
    }
  }
  // Invoices were issued between the refusals, so the chain is checked once over all of them.
  EXPECT_TRUE(store().invoices().verify_hash_chain(kIssuerNif));
}

}  // namespace
}  // namespace nubelia::api
