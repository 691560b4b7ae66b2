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

#include "api/bridge_fixture.h"
#include "api/invoice_form_payload.h"
#include "config/data_folders.h"
#include "config/secure_config.h"
#include "services/documents/recording_renderer.h"
#include "services/storage/storage_service.h"
#include "support/test_support.h"
#include "utils/timezone.h"

namespace nubelia::api {
namespace {

namespace fs = std::filesystem;

constexpr const char* kIssuerNif = "B12345674";

std::string repeat(const std::string& text, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += text;
  return out;
}

using test::with;

Json line(const Json& price, const Json& vat = 21) {
  return Json::array({{{"description", "Pieza"}, {"quantity", 1}, {"unit_price", price}, {"vat_rate", vat}}});
}

enum class Road { form, batch, budget, recurring, rectify, cancel };

const char* road_name(Road road) {
  switch (road) {
    case Road::form: return "form";
    case Road::batch: return "batch";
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
  std::int64_t invoice_id = 0;
  Json answer;
};

// What must not change when a record is refused.
struct Snapshot {
  std::int64_t invoices = 0;
  std::string tail;
  std::vector<std::string> files;
  Json state;  // the road's own rows (budgets, templates, series)
  bool operator==(const Snapshot&) const = default;
};

class RecordRulesApi : public test::BridgePageTest {
 protected:
  void SetUp() override {
    BridgePageTest::SetUp();
    // 10:00 UTC on 10 March 2025: "today" for every road (the form is dated 7 March).
    set_clock_for_tests([] { return SysTime{date::sys_days{date::year{2025} / 3 / 10}} + std::chrono::hours(10); });
    IssuerData d;
    d.nif = kIssuerNif;
    d.name = "Taller Ruiz S.L.";
    d.address = "Calle Mayor 1";
    store().issuers().save_issuer(d);
    api_->secure_config()->set("issuer_profile",
                               {{"name", "Taller Ruiz S.L."}, {"nif", kIssuerNif}, {"address", "Calle Mayor 1"}});
    store().customers().save_customer("12345678Z", "Cliente Uno", "Calle Mayor 1", "uno@example.com");
  }
  void TearDown() override {
    set_clock_for_tests({});
    BridgePageTest::TearDown();
  }

  std::int64_t scalar(const std::string& sql) { return store().database().connect().execAndGet(sql).getInt64(); }
  std::string text(const std::string& sql) { return store().database().connect().execAndGet(sql).getString(); }

  Snapshot snapshot() {
    Snapshot s;
    s.invoices = scalar("SELECT COUNT(*) FROM invoices");
    s.tail = store().invoices().get_last_invoice_hash(kIssuerNif).previous_hash;
    s.files = test::files_below(api_->folders().data("invoices"));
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
        Json row = Json::array();
        for (int i = 0; i < q.getColumnCount(); ++i) row.push_back(q.getColumn(i).getString());
        s.state.push_back(row);
      }
    }
    return s;
  }

  // Each road with the row's changes; `changes` of no members is the road's valid issue.
  RoadAnswer run(Road road, const Json& changes) {
    switch (road) {
      case Road::form: return form_road(changes);
      case Road::batch: return batch_road(changes);
      case Road::budget: return budget_road(changes);
      case Road::recurring: return recurring_road(changes);
      case Road::rectify:
      case Road::cancel: return rectify_road(road, changes);
    }
    return {};
  }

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
    if (auto it = changes.find("series_override"); it != changes.end()) series = it->get<std::string>();
    Json rest = changes;
    rest.erase("series_override");
    row = with(row, rest);
    const Json answer = call("batch_create_invoices", Json::array({Json::array({row}), false, series}));
    const Json& result = answer["results"][0];
    if (result.value("success", false)) return {"", scalar("SELECT MAX(id) FROM invoices"), answer};
    return {result.value("reason", "?"), 0, answer};
  }

  RoadAnswer budget_road(const Json& changes) {
    Json form = {
        {"series", "PRES"}, {"customer_name", "Cliente Uno"}, {"customer_nif", "12345678Z"}, {"items", line(100)}};
    const std::string type = changes.value("invoice_type", "F1");
    Json rest = changes;
    rest.erase("invoice_type");
    const Json saved = call("save_budget", Json::array({with(form, rest)}));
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
    if (auto name = changes.find("customer_name"); name != changes.end()) {
      store().customers().save_customer(nif, name->get<std::string>(), "Calle 1", "");
    }
    const Json data = with(Json{{"description", "Cuota"}, {"amount", 100}, {"vat_rate", 21}},
                           changes.value("template_data", Json::object()));
    const std::int64_t id =
        store().recurring_invoices().save_recurring_invoice(Json{{"name", "Cuota"},
                                                                 {"customer_nif", nif},
                                                                 {"schedule_type", "monthly"},
                                                                 {"day_of_month", 1},
                                                                 {"next_generation_date", "2025-03-01"},
                                                                 {"template_data", data}});
    const Json answer = call("generate_due_recurring");
    if (answer["generated"] == 1) return {"", scalar("SELECT MAX(id) FROM invoices"), answer};
    const std::string reason = answer["failures"].empty() ? "?" : answer["failures"][0].value("reason", "?");
    // The refused template is still due; it is taken away so the next run is the valid one's.
    EXPECT_EQ(store().recurring_invoices().get_recurring_invoice(id).value().next_generation_date, "2025-03-01");
    store().recurring_invoices().delete_recurring_invoice(id);
    return {reason, 0, answer};
  }

  // The original is issued from the form first (its changes under "original"), then
  // rectified with "type" or cancelled.
  RoadAnswer rectify_road(Road road, const Json& changes) {
    const RoadAnswer original = form_road(changes.value("original", Json::object()));
    EXPECT_TRUE(original.reason.empty()) << original.answer;
    Json answer;
    if (road == Road::rectify) {
      answer = call("create_rectificative", Json::array({original.invoice_id, changes.value("type", "R1")}));
    } else {
      answer = call("cancel_invoice", Json::array({original.invoice_id}));
    }
    if (answer.value("ok", false)) return {"", scalar("SELECT MAX(id) FROM invoices"), answer};
    return {answer.value("reason", "?"), 0, answer};
  }

  // Both texts of the stored record (the submission and the local record) against AEAT's
  // schemas.
  void expect_schema_valid(std::int64_t invoice_id, const std::string& what) {
    const auto schemas = test::aeat_schema_dir();
    NUBELIA_NEEDS(schemas, "the published AEAT schemas",
                  "put them in ../shared/schemas beside the checkout or name their folder in NUBELIA_SCHEMA_DIR");
    auto db = store().database().connect();
    SQLite::Statement q(db, "SELECT xml_content, signed_xml FROM invoices WHERE id = ?");
    q.bind(1, invoice_id);
    ASSERT_TRUE(q.executeStep()) << what;
    for (int column : {0, 1}) {
      const std::string xml = q.getColumn(column).getString();
      if (xml.empty()) continue;
      const fs::path file =
          dir_.path() / ("record_" + std::to_string(invoice_id) + "_" + std::to_string(column) + ".xml");
      test::write_file(file, xml);
      const test::ProcessResult lint = test::run_process(
          {"xmllint", "--noout", "--nonet", "--schema", (*schemas / "aeat" / "all.xsd").string(), file.string()});
      EXPECT_EQ(lint.exit_code, 0) << what << " column " << column << "\n" << lint.err << xml;
    }
  }

  int number_ = 0;
  test::TempDir dir_;
  std::shared_ptr<test::RecordingRenderer> renderer_ = std::make_shared<test::RecordingRenderer>();
  std::shared_ptr<PdfRenderer> pdf_renderer() const override { return renderer_; }
};

TEST_F(RecordRulesApi, EveryRoadRefusesWhatAeatWouldRefuseAndIssuesTheRest) {
  const std::string crlf_name = "José Ñúñez García\r\nBcc: intruso@evil.test";
  const Json no_recipient_f2 = {{"invoice_type", "F2"}, {"recipient", nullptr}};
  const Json tercero = {{"emitter_source", "tercero"}, {"tercero_name", "Gestoría Sur"}, {"tercero_nif", "B76543214"}};
  struct Row {
    const char* what;
    Road road;
    Json changes;
    const char* reason;              // nullptr: issued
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
      {"cancelling an F1", Road::cancel, Json::object(), nullptr},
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
      {"budget", Road::budget, Json::object(), nullptr},
      {"budget customer NIF as typed", Road::budget, {{"customer_nif", "12345678-z"}}, nullptr},
      {"recurring", Road::recurring, Json::object(), nullptr},
      // A series runs in date order: the form's series A holds invoices of 7 March, the
      // drawn F1-2025 the batch's, budgets' and templates' of today (10 March).
      {"dated before the series' previous invoice",
       Road::form,
       {{"invoice_date", "01/03/2025"}},
       "invoice_date_before_previous",
       "the date of A-"},
      {"dated the day of the series' previous invoice", Road::form, {{"invoice_date", "07/03/2025"}}, nullptr},
      {"batch row dated before the series' previous invoice",
       Road::batch,
       {{"issue_date", "2025-03-09"}},
       "invoice_date_before_previous",
       "10-03-2025, the date of F1-2025-"},
      {"batch row in a series of its own",
       Road::batch,
       {{"issue_date", "2025-03-09"}, {"series_override", "LOTE"}},
       nullptr},
      {"batch row dated before its series' previous invoice",
       Road::batch,
       {{"issue_date", "2025-03-08"}, {"series_override", "LOTE"}},
       "invoice_date_before_previous",
       "09-03-2025, the date of LOTE-000001"},
      // Last: the form's later invoices are dated 7 March.
      {"dated after the series' previous invoice", Road::form, {{"invoice_date", "10/03/2025"}}, nullptr},
  };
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
        EXPECT_EQ(snapshot().invoices, before.invoices + 1) << "only the original is stored";
      } else {
        ASSERT_EQ(answer.reason, "") << answer.answer;
        expect_schema_valid(answer.invoice_id, what);
      }
      continue;
    }
    const Snapshot before = snapshot();
    const RoadAnswer answer = run(row.road, row.changes);
    if (!row.reason) {
      ASSERT_EQ(answer.reason, "") << answer.answer;
      expect_schema_valid(answer.invoice_id, what);
      continue;
    }
    EXPECT_EQ(answer.reason, row.reason) << answer.answer;
    if (row.mentions) {
      EXPECT_NE(answer.answer.dump().find(row.mentions), std::string::npos) << answer.answer;
    }
    EXPECT_EQ(snapshot(), before) << "nothing chained, stored or written";
    EXPECT_TRUE(store().invoices().verify_hash_chain(kIssuerNif));
    // The road's next valid issue goes through.
    const RoadAnswer next = run(row.road, Json::object());
    ASSERT_EQ(next.reason, "") << next.answer;
    expect_schema_valid(next.invoice_id, what + ", then a valid issue");
  }
  EXPECT_TRUE(store().invoices().verify_hash_chain(kIssuerNif));
}

// A number once issued never names another invoice: a deleted record's number stays used
// (its deletion's event names it), and the next number follows it; in local mode and in
// preproduction alike.
TEST_F(RecordRulesApi, ADeletedNumberIsNeverIssuedAgain) {
  struct Row {
    const char* mode;
    const char* series;
  } rows[] = {{"local_compliance", "D"}, {"preproduction", "PD"}};
  // The event log writes on the active issuer's chain.
  ASSERT_EQ(call("set_active_issuer", Json::array({kIssuerNif}))["ok"], true);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.mode);
    api_->secure_config()->set("verifactu_mode", row.mode);
    const auto issue = [&](const std::string& number, const Json& price) {
      return call("create_invoice",
                  Json::array({with(test::invoice_form(row.series, number), {{"items", line(price)}})}));
    };
    ASSERT_EQ(issue("000001", 100)["ok"], true);
    const Json second = issue("000002", 20);
    ASSERT_EQ(second["ok"], true) << second;
    ASSERT_EQ(call("delete_invoice", Json::array({second["invoice_id"]})), (Json{{"ok", true}}));

    const Snapshot before = snapshot();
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
  const auto batch_row = [&](const std::string& ref) {
    const Json row = {
        {"invoice_ref", ref}, {"recipient_nif", "12345678Z"}, {"recipient_name", "Cliente Uno"}, {"items", line(100)}};
    const Json answer = call("batch_create_invoices", Json::array({Json::array({row}), false, ""}));
    return answer["results"][0];
  };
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
  const std::string crlf_name = "José Ñúñez García\r\nBcc: intruso@evil.test";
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
    const Json answer = call(row.method, Json::array({row.payload}));
    if (row.reason) {
      EXPECT_EQ(answer["ok"], false) << row.what << answer;
      EXPECT_EQ(answer.value("reason", ""), row.reason) << row.what << answer;
    } else {
      EXPECT_EQ(answer["ok"], true) << row.what << answer;
    }
  }
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM spendings"), 2);
  EXPECT_EQ(text("SELECT supplier_nif FROM spendings WHERE supplier_nif <> '' LIMIT 1"), "B76543214");
}

}  // namespace
}  // namespace nubelia::api
