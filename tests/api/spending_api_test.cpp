// The expense and recurring-expense page methods, called through the dispatcher as the
// page calls them, on a real database file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "bridge_fixture.h"
#include "failed_calls.h"
#include "support/log_capture.h"
#include "support/test_support.h"
#include "utils/json.h"

namespace nubelia::test {
namespace {

namespace fs = std::filesystem;

// Drives the expense methods through the base fixture's call(), with scripted file dialogs and a
// temporary directory beside it. Googletest builds a new fixture object per test, so the dialog
// script and the files of one test never reach the next.
class SpendingApi : public BridgePageTest {
 protected:
  // The base set-up comes first, since api_ belongs to the base. One scripted object serves as
  // window host and as file dialogs, so a test steers both the open windows and the dialog's
  // answer through dialogs_.
  void SetUp() override {
    BridgePageTest::SetUp();
    api_->set_window_host(dialogs_);
    api_->set_file_dialogs(dialogs_);
  }
  // Builds an expense that saves as it stands, then lays changes over it key by key: a known key
  // is replaced, a new one such as id is added. A default cannot be removed this way, so tests
  // that need a field left out write their own object.
  Json expense(Json changes = Json::object()) {
    Json data = {
        {"supplier_nif", "B76543214"}, {"supplier_name", "Levante"}, {"issue_date", "2026-03-05"}, {"base", 100}};
    for (auto it = changes.begin(); it != changes.end(); ++it) data[it.key()] = *it;
    return data;
  }
  // Both steps throw when they don't fit: at() if the answer has no id, get() if the id is text. A
  // failed save therefore ends the test here instead of passing on a made-up identifier. Answers
  // to updates sent with a text id cannot go through this helper.
  std::int64_t stored_id(const Json& answer) { return answer.at("id").get<std::int64_t>(); }
  // Counts through the unfiltered listing, so the number is what the page would see and not a
  // direct look at the table.
  size_t expenses() { return call("get_spendings")["rows"].size(); }
  // The dialog answers `path`; the page picks it.
  Json pick(const fs::path& path) {
    // The script keeps this answer after the call, so a later pick_xml_file gets the same path
    // until the test sets another. Import refuses a path that was not picked, which is why the
    // import tests come through here first.
    dialogs_->answer = Json::array({path.string()});
    return call("pick_xml_file");
  }

  // Shared with api_, so changes a test makes after SetUp still steer the dialogs. The initialiser
  // runs when the fixture is built, before SetUp hands the pointer on.
  std::shared_ptr<ScriptedDialogs> dialogs_ = std::make_shared<ScriptedDialogs>();
  TempDir files_;
};

}  // namespace

TEST_F(SpendingApi, SaveCreatesOrUpdatesByTheId) {
  // A null argument is answered like an expense with no fields, by the reason for the missing
  // supplier, and not as a failed call.
  EXPECT_EQ(call("save_spending", Json::array({nullptr})), (Json{{"ok", false}, {"reason", "supplier_required"}}));
  // Zero, empty text and null all mean that there is no identifier yet, so the three saves must
  // create three rows.
  for (const Json& id : {Json(0), Json(""), Json(nullptr)}) {
    const Json created = call("save_spending", Json::array({expense({{"id", id}})}));
    EXPECT_EQ(created["ok"], true) << id;
    EXPECT_EQ(created["spending"]["supplier_name"], "Levante") << id;
  }
  ASSERT_EQ(expenses(), 3u);
  // This fourth expense has no id key at all and is the one updated below, once by text and once
  // by number.
  const std::int64_t id = stored_id(call("save_spending", Json::array({expense()})));
  // The answer carries the identifier as the page sent it, a text as a text.
  const Json updated =
      call("save_spending", Json::array({expense({{"id", std::to_string(id)}, {"concept", "Brocas"}})}));
  EXPECT_EQ(updated["ok"], true) << updated;
  EXPECT_EQ(updated["id"], std::to_string(id));
  EXPECT_EQ(updated["spending"]["id"], id);
  EXPECT_EQ(updated["spending"]["concept"], "Brocas");
  // Only the id and the base are sent. The total is worked out anew with the stored 21% rate, 200
  // + 42 = 242, and the concept from the previous update stays, so fields left out of an update
  // keep their stored values.
  const Json by_number = call("save_spending", Json::array({{{"id", id}, {"base", 200}}}));
  EXPECT_EQ(by_number["id"], id);
  EXPECT_EQ(by_number["spending"]["total"], 242.0) << by_number;
  EXPECT_EQ(by_number["spending"]["concept"], "Brocas");
  // An unknown identifier is refused and does not fall back to creating a row.
  EXPECT_EQ(call("save_spending", Json::array({expense({{"id", id + 100}})})),
            (Json{{"ok", false}, {"reason", "not_found"}}));
  // Four creating saves, two updates and one refusal leave four rows.
  EXPECT_EQ(expenses(), 4u);
}

TEST_F(SpendingApi, EachRowIsListedWithItsFiguresAsTheRowHoldsThem) {
  // A whole figure is held as a whole number, text that reads as no number as that text.
  ASSERT_EQ(call("save_spending", Json::array({expense({{"vat_rate", 21}})}))["ok"], true);
  ASSERT_EQ(
      call("save_spending",
           Json::array({expense({{"issue_date", "2026-03-04"}, {"base", 10.5}, {"vat_deductible_pct", 50}})}))["ok"],
      true);
  // The raw insert puts in values such as an empty base and a total of n/a, and leaves the unnamed
  // columns to their defaults. The listing shows the empty status as pending and the NULL source
  // as manual. The UPDATE has no WHERE, so it pins the timestamps of all three rows, without which
  // the exact texts below could not match.
  store().database().connect().exec(
      "INSERT INTO spendings (supplier_name, issue_date, base, vat_amount, total, status, source, raw_xml) "
      "VALUES ('Suelto', NULL, '', '', 'n/a', '', NULL, NULL);"
      "UPDATE spendings SET created_at = '2026-01-02 03:04:05', updated_at = '2026-01-02 03:04:06'");
  const Json rows = call("get_spendings")["rows"];
  ASSERT_EQ(rows.size(), 3u);
  // Compared as dumped text because that also fixes key order and number form: JSON equality would
  // take 21 and 21.0 as the same. In the second row, 21% of 10.5 is 2.205, held as 2.21, so the
  // total is 12.71; half of 2.21 is 1.105, shown as 1.1. In the third, the empty VAT amount gives
  // a deductible amount of 0.0.
  const std::string expected[] = {
      R"({"id":1,"supplier_nif":"B76543214","supplier_name":"Levante","invoice_number":"","issue_date":"2026-03-05",)"
      R"("due_date":"","concept":"","category":"","base":100,"vat_rate":21,"vat_amount":21,"irpf_rate":0,)"
      R"("irpf_amount":0,"total":121,"vat_deductible_pct":100,"deductible_vat_amount":21.0,"currency":"EUR",)"
      R"("status":"pending","source":"manual","source_format":"","source_path":"","raw_xml":"","notes":"",)"
      R"("created_at":"2026-01-02 03:04:05","updated_at":"2026-01-02 03:04:06"})",
      R"({"id":2,"supplier_nif":"B76543214","supplier_name":"Levante","invoice_number":"","issue_date":"2026-03-04",)"
      R"("due_date":"","concept":"","category":"","base":10.5,"vat_rate":21,"vat_amount":2.21,"irpf_rate":0,)"
      R"("irpf_amount":0,"total":12.71,"vat_deductible_pct":50,"deductible_vat_amount":1.1,"currency":"EUR",)"
      R"("status":"pending","source":"manual","source_format":"","source_path":"","raw_xml":"","notes":"",)"
      R"("created_at":"2026-01-02 03:04:05","updated_at":"2026-01-02 03:04:06"})",
      R"({"id":3,"supplier_nif":"","supplier_name":"Suelto","invoice_number":"","issue_date":"","due_date":"",)"
      R"("concept":"","category":"","base":"","vat_rate":21,"vat_amount":"","irpf_rate":0,"irpf_amount":0,)"
      R"("total":"n/a","vat_deductible_pct":100,"deductible_vat_amount":0.0,"currency":"EUR","status":"pending",)"
      R"("source":"manual","source_format":"","source_path":"","raw_xml":"","notes":"",)"
      R"("created_at":"2026-01-02 03:04:05","updated_at":"2026-01-02 03:04:06"})",
  };
  // Rows are matched by position, so the order counts too: the later date comes first and the
  // undated row last.
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(rows[i].dump(), expected[i]) << i;
}

TEST_F(SpendingApi, ListHandsTheFiltersOnOrNoneWhenNotSet) {
  // The two expenses differ in status and in supplier, so each filter below matches exactly one of
  // them and an ignored filter would show up as two rows.
  call("save_spending", Json::array({expense({{"status", "paid"}})}));
  call("save_spending", Json::array({expense({{"supplier_nif", "A11111111"}})}));
  // The arguments are raw JSON text. No argument, null, an empty object and false all have to list
  // both rows.
  const struct {
    std::string args;
    size_t rows;
  } rows[] = {
      {"[]", 2},
      {"[null]", 2},
      {"[{}]", 2},
      {"[false]", 2},
      {R"([{"status": "paid"}])", 1},
      {R"([{"supplier_nif": "A11111111"}])", 1},
  };
  for (const auto& row : rows) {
    // The qualified name reaches the base call that takes the argument list as text, so the
    // literal arrives as written.
    const Json answer = BridgeTest::call("get_spendings", row.args);
    EXPECT_EQ(answer["ok"], true) << row.args;
    EXPECT_EQ(answer["rows"].size(), row.rows) << row.args;
  }
  // A bare text is no filter object, so the call fails, yet the answer still has a rows key beside
  // the error.
  const Json bad = BridgeTest::call("get_spendings", R"(["paid"])");
  EXPECT_EQ(keys_of(bad), (std::vector<std::string>{"ok", "rows", "error"}));
}

TEST_F(SpendingApi, DeleteTakesANumericIdentifier) {
  const std::int64_t id = stored_id(call("save_spending", Json::array({expense()})));
  // The identifier may come as text with blanks around it; a successful delete still carries a
  // reason, an empty one.
  EXPECT_EQ(call("delete_spending", Json::array({" " + std::to_string(id) + " "})),
            (Json{{"ok", true}, {"reason", ""}}));
  // The same identifier, now as a number, finds no row because the first delete removed it.
  EXPECT_EQ(call("delete_spending", Json::array({id})), (Json{{"ok", false}, {"reason", "not_found"}}));
  // The capture has to exist before the failing call, or its log line would be missed.
  LogCapture log("api.app_api");
  const Json bad = call("delete_spending", Json::array({"abc"}));
  EXPECT_EQ(bad["ok"], false);
  // A malformed identifier is a failed call and answers with error, whereas a well-formed one
  // without a row is a normal refusal and answers with reason.
  EXPECT_TRUE(bad.contains("error") && !bad.contains("reason")) << bad;
  ASSERT_FALSE(log.lines().empty());
  // rfind with position 0 can match only at the start, so this is a prefix test; the detail after
  // it is left open.
  EXPECT_EQ(log.lines().front().rfind("error - delete_spending failed", 0), 0u) << log.lines().front();
}

TEST_F(SpendingApi, PickXmlFileAnswersEachFormOfTheDialog) {
  // The dialog may answer a list, a single text or null. From a list the first path is taken;
  // null, an empty list and an empty text all count as cancelled.
  const struct {
    Json answer;
    Json expected;
  } rows[] = {
      {Json::array({"/home/u/a.xml", "/home/u/b.xml"}), Json{{"ok", true}, {"path", "/home/u/a.xml"}}},
      {Json("/home/u/c.xml"), Json{{"ok", true}, {"path", "/home/u/c.xml"}}},
      {Json(nullptr), Json{{"ok", false}, {"cancelled", true}}},
      {Json::array(), Json{{"ok", false}, {"cancelled", true}}},
      {Json(""), Json{{"ok", false}, {"cancelled", true}}},
  };
  for (const auto& row : rows) {
    dialogs_->answer = row.answer;
    EXPECT_EQ(call("pick_xml_file"), row.expected) << row.answer;
    // The optional argument must not change the answer.
    EXPECT_EQ(call("pick_xml_file", Json::array({"Elige una factura"})), row.expected) << row.answer;
  }
  EXPECT_EQ(dialogs_->asked_window, 7u);
  EXPECT_FALSE(dialogs_->asked_multiple);
  EXPECT_EQ(dialogs_->asked_types, (std::vector<std::string>{"XML files (*.xml)", "All files (*.*)"}));

  // With no window the call has to stop before the dialog opens; the unchanged counter proves
  // that, which the answer alone would not.
  const int asked = dialogs_->asked;
  dialogs_->windows.clear();
  EXPECT_EQ(call("pick_xml_file"), (Json{{"ok", false}, {"reason", "no_window"}}));
  EXPECT_EQ(dialogs_->asked, asked);
  // The window has to be back before the failure is switched on, or the call would end at
  // no_window and never reach the failing dialog.
  dialogs_->windows = {7};
  dialogs_->fail = true;
  const Json failed = call("pick_xml_file");
  EXPECT_EQ(failed, (Json{{"ok", false}, {"error", "dialog crashed"}}));
}

// The preview carries the file's whole text to the page, so only a regular XML file that
// the user chose in the open dialog is read; nothing is stored either way.
TEST_F(SpendingApi, ImportReadsOnlyARegularXmlFileThePagePicked) {
  // The regular files are all copies of one valid invoice, so a refusal comes from the name or the
  // missing pick and not from the content.
  const fs::path sample = fixture("received_invoices/facturae_received.xml");
  // The upper-case extension shows that the XML check ignores case.
  const fs::path upper = files_ / "RECIBIDA.XML";
  fs::copy_file(sample, upper);
  const fs::path not_picked = files_ / "other.xml";
  fs::copy_file(sample, not_picked);
  const fs::path text_file = files_ / "recibida.txt";
  fs::copy_file(sample, text_file);
  const fs::path folder = files_ / "folder.xml";
  fs::create_directory(folder);
  // The link has an XML name but leads to a device that never ends, so a check on the name alone
  // would let the read run on without limit.
  const fs::path device = files_ / "device.xml";
  fs::create_symlink("/dev/zero", device);
  // Opening a pipe for reading normally blocks until a writer appears. None does here, so the file
  // type has to be checked before the open, or the test would hang.
  const fs::path fifo = files_ / "pipe.xml";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // One stored expense gives the count at the end a value other than zero to hold.
  call("save_spending", Json::array({expense()}));

  const struct {
    fs::path path;
    bool picked;
    std::string reason;  // empty: the preview
  } rows[] = {
      {upper, true, ""},
      {not_picked, false, "file_error: not a file picked in the open dialog: " + not_picked.string()},
      {text_file, true, "file_error: not an XML file: " + text_file.string()},
      {folder, true, "file_error: not a regular file: " + folder.string()},
      {device, true, "file_error: not a regular file: " + device.string()},
      {fifo, true, "file_error: not a regular file: " + fifo.string()},
      {files_ / "gone.xml", true, "file_error: not a regular file: " + (files_ / "gone.xml").string()},
  };
  for (const auto& row : rows) {
    // Picking does not look at the file: the folder, the pipe and even the path that does not
    // exist are picked with success, and the refusal comes at import.
    if (row.picked) {
      ASSERT_EQ(pick(row.path)["ok"], true);
    }
    const Json answer = call("import_spending_xml", Json::array({row.path.string()}));
    if (row.reason.empty()) {
      EXPECT_EQ(answer["ok"], true) << answer;
      EXPECT_EQ(answer["format"], "facturae");
      EXPECT_EQ(answer["spending_preview"]["supplier_nif"], "B76543214");
      EXPECT_EQ(answer["spending_preview"]["source_path"], row.path.string());
    } else {
      EXPECT_EQ(answer, (Json{{"ok", false}, {"reason", row.reason}})) << row.path;
    }
  }
  // A picked path is matched as the dialog wrote it.
  EXPECT_EQ(call("import_spending_xml", Json::array({(files_ / "." / "RECIBIDA.XML").string()}))["ok"], false);
  // A number is not a path at all, so the answer is a failed call with error and not a refusal
  // with reason.
  const Json not_text = call("import_spending_xml", Json::array({42}));
  EXPECT_TRUE(not_text.contains("error")) << not_text;
  EXPECT_EQ(expenses(), 1u);
}

// What the file holds decides the answer, which the import service gives; the files are
// parsed with no DTD and no entities, so a document that declares them is refused whole
// and nothing of a file it names reaches the preview. Nothing is stored in any case.
TEST_F(SpendingApi, ImportAnswersWhatTheFileHoldsAndStoresNothing) {
  const fs::path secret = files_ / "secret.txt";
  write_file(secret, "clave-privada-1234");
  std::string xxe = read_file(fixture("received_invoices/xxe_local_file.xml"));
  // The placeholder is 13 characters long. If the fixture lost it, find would give npos and
  // replace would throw, so the test cannot go on with a document that names no file.
  xxe.replace(xxe.find("@SECRET_FILE@"), 13, secret.string());
  const std::string namespace_attr =
      "xmlns:sum1=\"https://www2.agenciatributaria.gob.es/static_files/common/internet/dep/aplicaciones/es/aeat/"
      "tike/cont/ws/SuministroInformacion.xsd\"";
  // A trailing space in expected marks a prefix, as in "malformed_xml: ", so no expected text may
  // be empty. The latin1 literal is split after \xF1 because the next letter, a, would otherwise
  // be read as a further hex digit. The huge file is 3,145,728 blanks, which would not parse
  // either, but the answer must name its size.
  const struct {
    std::string name;
    std::string text;
    std::string expected;  // the format, or the reason (a prefix for those with a detail)
  } rows[] = {
      {"facturae.xml", read_file(fixture("received_invoices/facturae_received.xml")), "facturae"},
      {"registro.xml", read_file(fixture("received_invoices/verifactu_registro_alta.xml")), "verifactu"},
      {"malformed.xml", read_file(fixture("received_invoices/malformed.xml")), "malformed_xml: "},
      {"laughs.xml", read_file(fixture("received_invoices/billion_laughs.xml")), "doctype_not_allowed"},
      {"xxe.xml", xxe, "doctype_not_allowed"},
      {"other.xml", "<?xml version=\"1.0\"?><pedido><total>10</total></pedido>", "unrecognised_format"},
      {"nobody.xml",
       "<sum1:RegistroAlta " + namespace_attr + "><sum1:ImporteTotal>10</sum1:ImporteTotal></sum1:RegistroAlta>",
       "no_supplier_in_xml"},
      {"latin1.xml",
       "<sum1:RegistroAlta " + namespace_attr +
           ">Espa\xF1"
           "a</sum1:RegistroAlta>",
       "invalid_utf8"},
      {"huge.xml", std::string(3 * 1024 * 1024, ' '), "file_too_large"},
  };
  for (const auto& row : rows) {
    const fs::path path = files_ / row.name;
    write_file(path, row.text);
    ASSERT_EQ(pick(path)["ok"], true);
    const Json answer = call("import_spending_xml", Json::array({path.string()}));
    // Searches the whole answer, and before the branch below, so the check covers previews and
    // refusals alike.
    EXPECT_EQ(answer.dump().find("clave-privada"), std::string::npos) << row.name;
    if (answer["ok"] == true) {
      EXPECT_EQ(keys_of(answer), (std::vector<std::string>{"ok", "format", "spending_preview"})) << row.name;
      EXPECT_EQ(answer["format"], row.expected) << row.name;
      EXPECT_EQ(answer["spending_preview"]["supplier_nif"], "B76543214") << row.name;
      continue;
    }
    // A fatal check, because converting a missing or non-text reason to a string on the next line
    // would throw.
    ASSERT_TRUE(answer["reason"].is_string()) << row.name << answer;
    const std::string reason = answer["reason"];
    if (row.expected.back() == ' ') {
      EXPECT_EQ(reason.rfind(row.expected, 0), 0u) << row.name << ": " << reason;
    } else {
      EXPECT_EQ(reason, row.expected) << row.name;
    }
  }
  // Still zero although the first two rows gave full previews.
  EXPECT_EQ(expenses(), 0u);

  // The confirmed preview comes back as a new expense.
  ASSERT_EQ(pick(files_ / "facturae.xml")["ok"], true);
  const Json preview = call("import_spending_xml", Json::array({(files_ / "facturae.xml").string()}));
  // The preview goes back unchanged, so its keys have to be ones that save_spending accepts, and
  // the save has to treat it as new.
  const Json saved = call("save_spending", Json::array({preview["spending_preview"]}));
  ASSERT_EQ(saved["ok"], true) << saved;
  EXPECT_EQ(saved["spending"]["source_format"], "facturae");
  EXPECT_EQ(expenses(), 1u);
}

TEST_F(SpendingApi, ABadArgumentIsAFailureLoggedUnderTheMethodsName) {
  // A real expense is stored first so that the last line can show that the failed calls left it in
  // place.
  const std::int64_t id = stored_id(call("save_spending", Json::array({expense()})));
  // The call to pick_xml_file in the table has no bad argument; it fails through this switch.
  dialogs_->fail = true;
  // The lambda lends the fixture's call to the shared checker. The last value of a row is true
  // just for the listing, whose failed answer still carries rows. An identifier such as "1.5"
  // fails as well: text must read as a whole number.
  expect_failed_calls([this](const std::string& method, const Json& args) { return call(method, args); },
                      {
                          {"get_spendings", Json::array({Json::array({1})}), true},
                          {"save_spending", Json::array({"gasto"}), false},
                          {"save_spending", Json::array({{{"id", "siete"}, {"base", 5}}}), false},
                          {"delete_spending", Json::array({"1.5"}), false},
                          {"import_spending_xml", Json::array({nullptr}), false},
                          {"pick_xml_file", Json::array(), false},
                          {"save_recurring_spending", Json::array({Json::array({"x"})}), false},
                          {"save_recurring_spending", Json::array({{{"id", "uno"}, {"name", "x"}}}), false},
                          {"delete_recurring_spending", Json::array({Json::object()}), false},
                      });
  EXPECT_EQ(call("get_spendings")["rows"][0]["id"], id);
}

TEST_F(SpendingApi, RecurringTemplatesAreSavedListedAndDeleted) {
  EXPECT_EQ(call("get_recurring_spendings"), (Json{{"ok", true}, {"rows", Json::array()}}));
  const Json created = call("save_recurring_spending", Json::array({{{"name", "Alquiler"},
                                                                     {"supplier_nif", "B76543214"},
                                                                     {"day_of_month", 5},
                                                                     {"next_generation_date", "2030-01-05"}}}));
  ASSERT_EQ(created["ok"], true) << created;
  const std::int64_t id = stored_id(created);
  // The identifier comes back as text because it was sent as text, the same rule as for expenses,
  // but the answer does not carry the saved template.
  EXPECT_EQ(call("save_recurring_spending", Json::array({{{"id", std::to_string(id)},
                                                          {"name", "Local"},
                                                          {"supplier_nif", "B76543214"},
                                                          {"next_generation_date", "2030-02-05"}}})),
            (Json{{"ok", true}, {"id", std::to_string(id)}}));
  // An unknown template is refused with its id echoed and no reason, unlike an expense, which
  // answers not_found. The single row below shows that nothing was created.
  EXPECT_EQ(call("save_recurring_spending", Json::array({{{"id", id + 50}, {"name", "Nada"}}})),
            (Json{{"ok", false}, {"id", id + 50}}));
  const Json listed = call("get_recurring_spendings")["rows"];
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["name"], "Local");

  // Here too an unknown identifier gives a bare ok of false, neither a reason nor an error.
  EXPECT_EQ(call("delete_recurring_spending", Json::array({id + 50})), (Json{{"ok", false}}));
  EXPECT_EQ(call("delete_recurring_spending", Json::array({std::to_string(id)})), (Json{{"ok", true}}));
  EXPECT_EQ(call("get_recurring_spendings")["rows"], Json::array());
}

TEST_F(SpendingApi, GenerationCountsEachDueTemplateAndGoesPastFailures) {
  const Json nothing = call("generate_due_recurring_spendings");
  EXPECT_EQ(nothing, (Json{{"ok", true}, {"generated", 0}, {"errors", 0}, {"failures", Json::array()}}));
  EXPECT_EQ(keys_of(nothing), (std::vector<std::string>{"ok", "generated", "errors", "failures"}));
  // Both templates fell due in 2000. The first holds a VAT rate that is no number and is named
  // Roto, the second is sound and named Cuota; the name is chosen by whether vat_rate is present.
  for (const Json& data : {Json{{"base", 50}, {"vat_rate", "diez"}}, Json{{"base", 80}}}) {
    call("save_recurring_spending", Json::array({{{"name", data.contains("vat_rate") ? "Roto" : "Cuota"},
                                                  {"supplier_nif", "B76543214"},
                                                  {"next_generation_date", "2000-01-05"},
                                                  {"template_data", data}}}));
  }
  const Json run = call("generate_due_recurring_spendings");
  // One expense from the sound template although its date lies decades back: a run does not make
  // up for each period missed.
  EXPECT_EQ(run["generated"], 1) << run;
  EXPECT_EQ(run["errors"], 1);
  ASSERT_EQ(run["failures"].size(), 1u);
  // The failure text has to name the template, so that the user can tell which one to correct.
  EXPECT_NE(run["failures"][0].get<std::string>().find("Roto"), std::string::npos) << run;
  const Json rows = call("get_spendings")["rows"];
  ASSERT_EQ(rows.size(), 1u);
  // The base of 80 shows that the row came from the sound template and that the broken one left
  // nothing behind.
  EXPECT_EQ(rows[0]["base"], 80.0);
}

TEST_F(SpendingApi, AFailingStoreIsAnsweredAndLoggedPerMethod) {
  // Dropping both tables makes the store itself fail, so the calls below can use well-formed
  // arguments and still have to end in an error.
  store().database().connect().exec("DROP TABLE spendings; DROP TABLE recurring_spendings");
  // The last value is true for the two listings and false for the calls that change data.
  expect_failed_calls([this](const std::string& method, const Json& args) { return call(method, args); },
                      {
                          {"get_spendings", Json::array(), true},
                          {"get_recurring_spendings", Json::array(), true},
                          {"delete_spending", Json::array({1}), false},
                          {"save_recurring_spending", Json::array({{{"name", "x"}}}), false},
                          {"delete_recurring_spending", Json::array({1}), false},
                          {"generate_due_recurring_spendings", Json::array(), false},
                      });
  // The expense service answers its own failed write.
  const Json saved = call("save_spending", Json::array({{{"supplier_nif", "B76543214"}, {"base", 1}}}));
  // This failure arrives as a reason with a fixed prefix and not as error; the text after the
  // prefix comes from the failed write and is not compared.
  EXPECT_EQ(saved["reason"].get<std::string>().rfind("save_failed: ", 0), 0u) << saved;
}

}  // namespace nubelia::test
