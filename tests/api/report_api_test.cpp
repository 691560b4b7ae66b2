// The report, register, page-file, link and update-notice page methods, called through the
// dispatcher as the page calls them, over a fresh data folder.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <SQLiteCpp/SQLiteCpp.h>

#include "api/methods/report_methods.h"
#include "bridge_fixture.h"
#include "config/data_folders.h"
#include "config/secure_config.h"
#include "services/documents/recording_renderer.h"
#include "services/reports/report_export_service.h"
#include "services/reports/reports_service.h"
#include "support/test_support.h"

namespace nubelia::test {
namespace {

namespace fs = std::filesystem;

// The parent folder must exist already, since an ofstream creates none. Size 0 leaves an empty
// file, and size 3 leaves "xxx", whose base64 form "eHh4" is what the read tests expect.
void write_bytes(const fs::path& path, std::size_t size) {
  std::ofstream out(path, std::ios::binary);
  out << std::string(size, 'x');
}

// Tests steer the page methods through two objects shared with the api: dialogs_ holds the
// scripted dialog answers and records what was asked, and renderer_ counts the PDF renderings. The
// rows they need are put straight into the store.
class ReportApi : public BridgeTest {
 protected:
  // The base class goes first, as the lines after it already use api_. One object serves as window
  // host and as file dialogs, so clearing its windows in a test is enough to make the methods act
  // as if no window were open.
  void SetUp() override {
    BridgeTest::SetUp();
    api_->set_window_host(dialogs_);
    api_->set_file_dialogs(dialogs_);
    fs::create_directories(data());
  }
  // Expected paths are compared with answered ones as text, so links in the temporary folder's own
  // path have to be resolved here. weakly_canonical also accepts a path whose last parts do not
  // exist yet.
  fs::path data() const { return fs::weakly_canonical(fs::path(api_->folders().data())); }
  fs::path reports() const { return fs::weakly_canonical(fs::path(api_->folders().data("reports"))); }
  // The arguments travel as JSON text, as the base fixture's call takes them. A braced list such
  // as {2025, 1, "B22222222"} becomes a JSON array, so its order is the order of the method's
  // parameters.
  Json call_with(const std::string& method, const Json& args) { return call(method, args.dump()); }

  // The order of the calls matters where no NIF is given and no issuer is active: the one saved
  // first is then the one reported on.
  void add_issuer(const std::string& nif, const std::string& name) {
    IssuerData d;
    d.nif = nif;
    d.name = name;
    store().issuers().save_issuer(d);
  }
  // Inserts the row directly, without the issuing path, so any date and number can be used and the
  // issuer need not be stored. The columns agree with the document's single line: 1 x 100 at 21%
  // gives 100, 21 and 121. The document itself carries no totals, so a reader of it has to work
  // them out from the line.
  void add_invoice(const std::string& issuer, const std::string& date, int number) {
    const Json data = {
        {"invoice_number", std::to_string(number)},
        {"full_invoice_number", "F-" + std::to_string(number)},
        {"issue_date", date},
        {"recipient", {{"name", "Cliente"}, {"nif", "12345678Z"}, {"address", ""}}},
        {"items", {{{"description", "Servicio"}, {"quantity", 1}, {"unit_price", 100}, {"vat_rate", 21}}}},
        {"irpf_rate", 0.0}};
    SQLite::Database db = store().database().connect();
    SQLite::Statement q(db,
                        "INSERT INTO invoices (invoice_number, issue_date, invoice_type, issuer_nif, hash_value, "
                        "invoice_data, subtotal, total_vat, total_amount) VALUES (?, ?, 'F1', ?, ?, ?, 100, 21, 121)");
    q.bind(1, std::to_string(number));
    q.bind(2, date);
    q.bind(3, issuer);
    // The issuer is part of the text, so invoice 1 of two issuers gets two different hashes.
    q.bind(4, "h" + issuer + std::to_string(number));
    q.bind(5, data.dump());
    q.exec();
  }
  // The figures add up, 10.0 + 2.1 = 12.1. The result of the save is dropped here; a spending that
  // was not stored would show up in the register test, whose received books for 2025 expect a
  // file.
  void add_spending(const std::string& date) {
    (void)store().spendings().save_spending(Spending::from_dict(
        {{"invoice_number", "P1"}, {"issue_date", date}, {"base", 10.0}, {"vat_amount", 2.1}, {"total", 12.1}}));
  }

  // Created with the fixture object, before SetUp runs, so both can be handed over as soon as the
  // api is built.
  std::shared_ptr<ScriptedDialogs> dialogs_ = std::make_shared<ScriptedDialogs>();
  std::shared_ptr<RecordingRenderer> renderer_ = std::make_shared<RecordingRenderer>();
  std::shared_ptr<PdfRenderer> pdf_renderer() const override { return renderer_; }
};

// Looks at the registered parameter lists without calling the methods. Arguments are passed by
// position, so a swapped pair or a changed default would alter what an existing call means.
TEST_F(ReportApi, MethodsTakeTheirParametersInOrderWithTheirDefaults) {
  // Marks a parameter that has no default, so that required and optional ones fit in the same
  // table and a default that appears or vanishes makes the comparison fail.
  const Json absent = "<required>";
  const struct {
    const char* method;
    std::vector<std::pair<const char*, Json>> params;
  } rows[] = {
      {"get_quarterly_report_data", {{"year", absent}, {"quarter", absent}, {"issuer_nif", ""}}},
      {"generate_report_pdf", {{"year", absent}, {"quarter", absent}, {"issuer_nif", ""}, {"dest_path", ""}}},
      {"export_report_csv", {{"year", absent}, {"quarter", absent}, {"issuer_nif", ""}, {"dest_path", ""}}},
      {"export_report_xlsx", {{"year", absent}, {"quarter", absent}, {"issuer_nif", ""}, {"dest_path", ""}}},
      {"open_reports_folder", {}},
      {"export_register_csv", {{"year", absent}, {"issuer_nif", ""}, {"dest_path", ""}}},
      {"generate_register_pdf", {{"year", absent}, {"issuer_nif", ""}, {"dest_path", ""}}},
      {"export_received_register_csv", {{"year", absent}, {"issuer_nif", ""}, {"dest_path", ""}}},
      {"generate_received_register_pdf", {{"year", absent}, {"issuer_nif", ""}, {"dest_path", ""}}},
      {"read_file_base64", {{"path", absent}}},
      {"save_text_file", {{"content", absent}, {"default_filename", ""}}},
      {"open_external_url", {{"url", absent}}},
      {"get_app_update_info", {}},
      {"dismiss_app_update", {{"version", ""}}},
      {"open_app_update_url", {{"url", absent}}},
  };
  for (const auto& row : rows) {
    const api::MethodSpec* spec = api_->registry().find(row.method);
    // Has to stop the test, because spec is dereferenced just below.
    ASSERT_NE(spec, nullptr) << row.method;
    std::vector<std::pair<std::string, Json>> got, want;
    for (const auto& p : spec->params) got.emplace_back(p.name, p.default_value.value_or(absent));
    for (const auto& [name, default_value] : row.params) want.emplace_back(name, default_value);
    // Whole lists are compared, so a parameter too many, one missing or two in another order fails
    // as well as a wrong name or default.
    EXPECT_EQ(got, want) << row.method;
  }
}

// Both issuers have an invoice number 1 in the same quarter, so a report that mixed them would
// count 2 and a subtotal of 200.
TEST_F(ReportApi, PreviewSummarisesTheQuarterOfTheResolvedIssuer) {
  add_issuer("B11111111", "Primera S.L.");
  add_issuer("B22222222", "Segunda S.L.");
  add_invoice("B22222222", "2025-02-10", 1);
  add_invoice("B11111111", "2025-02-11", 1);

  // The blanks around the NIF are deliberate: the issuer must be found, and answered, without
  // them.
  const Json preview = call_with("get_quarterly_report_data", {2025, 1, " B22222222 "});
  EXPECT_EQ(keys_of(preview), (std::vector<std::string>{"ok", "period", "issuer", "totals", "vat_breakdown",
                                                        "irpf_summary", "client_count"}));
  EXPECT_EQ(preview["issuer"], Json({{"nif", "B22222222"}, {"name", "Segunda S.L."}}));
  EXPECT_EQ(preview["period"]["start_date"], "2025-01-01");
  EXPECT_EQ(preview["totals"]["count"], 1);
  EXPECT_EQ(preview["totals"]["subtotal"], 100.0);
  EXPECT_EQ(preview["client_count"], 1);
  // One invoice was counted and its irpf_rate is 0.0, so none of the 1 carries a withholding and
  // the percentage is 0.
  EXPECT_EQ(preview["irpf_summary"],
            Json({{"total_invoices", 1}, {"invoice_count", 0}, {"pct_with_irpf", 0}, {"total_withheld", 0}}));

  // Without a NIF and without an active issuer: the oldest stored one.
  EXPECT_EQ(call_with("get_quarterly_report_data", {"2025", "1"})["issuer"]["nif"], "B11111111");
  // A NIF under which no issuer is stored is honoured with an empty name.
  const Json unknown = call_with("get_quarterly_report_data", {2025, 1, "X0000000T"});
  EXPECT_EQ(unknown["issuer"], Json({{"nif", "X0000000T"}, {"name", ""}}));
  // Json treats 0 and 0.0 as equal, so this comparison says nothing about the kind of number. The
  // test that compares the dumped text does.
  EXPECT_EQ(unknown["totals"],
            Json({{"count", 0}, {"subtotal", 0}, {"total_vat", 0}, {"total_irpf", 0}, {"total_amount", 0}}));
  EXPECT_EQ(unknown["vat_breakdown"], Json::array());

  // A year that is no number has to come back as an ordinary failed answer with an error text; the
  // wording is left open.
  const Json bad = call_with("get_quarterly_report_data", {"dos mil", 1});
  EXPECT_EQ(bad["ok"], false);
  EXPECT_TRUE(bad.contains("error"));
}

// The preview's whole text: its keys in order and each value's kind (a zero figure is the
// whole number 0, a figure read from the lines or as stored a real).
TEST_F(ReportApi, PreviewAnswerKeepsEveryKeyAndKind) {
  // This is the single stored issuer, so the second row below, which passes no NIF, resolves to it
  // as well.
  add_issuer("B11111111", "Primera S.L.");
  add_invoice("B11111111", "2025-02-10", 1);
  SQLite::Database db = store().database().connect();
  // A withholding invoice whose document carries its own figures, whole numbers as stored.
  SQLite::Statement q(db,
                      "INSERT INTO invoices (invoice_number, issue_date, invoice_type, issuer_nif, hash_value, "
                      "invoice_data, subtotal, total_vat, total_amount) VALUES ('2', '2025-03-01', 'F1', "
                      "'B11111111', 'h2', ?, 200, 42, 212)");
  // The figures agree with each other: 2 x 100 = 200, 21% of it is 42, 15% of it is 30, and 200 +
  // 42 - 30 = 212. Together with the first invoice that makes 300 + 63 - 30 = 333 for the quarter,
  // one withholding invoice in two (50%) and two clients, as the NIFs differ.
  q.bind(1, Json{{"invoice_number", "2"},
                 {"issue_date", "2025-03-01"},
                 {"recipient", {{"name", "Otro"}, {"nif", "B33333333"}}},
                 {"items", {{{"description", "Obra"}, {"quantity", 2}, {"unit_price", 100}, {"vat_rate", 21}}}},
                 {"irpf_rate", 15},
                 {"subtotal", 200},
                 {"total_vat", 42},
                 {"irpf_amount", 30}}
                .dump());
  q.exec();
  const struct {
    Json args;
    // Kept as text because a parsed Json would accept 300 for 300.0 and would not show a change in
    // the order of the keys.
    const char* answer;
  } rows[] = {
      {{2025, 1, "B11111111"},
       R"({"ok":true,"period":{"year":2025,"quarter":1,"start_date":"2025-01-01","end_date":"2025-03-31"},)"
       R"("issuer":{"nif":"B11111111","name":"Primera S.L."},)"
       R"("totals":{"count":2,"subtotal":300.0,"total_vat":63.0,"total_irpf":30.0,"total_amount":333.0},)"
       R"("vat_breakdown":[{"vat_rate":21.0,"tax_base":300.0,"vat_amount":63.0}],)"
       R"("irpf_summary":{"total_invoices":2,"invoice_count":1,"pct_with_irpf":50.0,"total_withheld":30.0},)"
       R"("client_count":2})"},
      {{2025, 2},
       R"({"ok":true,"period":{"year":2025,"quarter":2,"start_date":"2025-04-01","end_date":"2025-06-30"},)"
       R"("issuer":{"nif":"B11111111","name":"Primera S.L."},)"
       R"("totals":{"count":0,"subtotal":0,"total_vat":0,"total_irpf":0,"total_amount":0},)"
       R"("vat_breakdown":[],"irpf_summary":{"total_invoices":0,"invoice_count":0,"pct_with_irpf":0,)"
       R"("total_withheld":0},"client_count":0})"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(call_with("get_quarterly_report_data", row.args).dump(), row.answer) << row.args;
  }
}

// The invoice is dated in May, so the second quarter has data and the first has none. The rows for
// quarter 1 must answer no_data without opening a dialog, even when a good destination is given.
TEST_F(ReportApi, QuarterlyFilesByDialogOrCheckedDestination) {
  add_invoice("B11111111", "2025-05-10", 1);
  const std::string dest = (reports() / "mine.csv").string();
  // Beside the data folder and not created beforehand, so its absence at the end proves that
  // neither the direct destination nor the link to it was written.
  const std::string outside = (data().parent_path() / "elsewhere.csv").string();
  const std::string database = store().database().path();
  const struct {
    const char* method;
    Json args;
    // An array here is just a sign that the dialog is to answer; the loop puts the real paths in.
    // nullptr stands for a dialog closed without a choice, or for a row that should not ask at
    // all.
    Json dialog_answer;
    Json answer;          // "path" "<dialog>" stands for the dialog's path
    const char* offered;  // the name the dialog offered; "" when no dialog may open
  } rows[] = {
      {"generate_report_pdf", {2025, 1, "B11111111"}, nullptr, {{"ok", false}, {"reason", "no_data"}}, ""},
      {"export_report_csv", {2025, 1, "", dest}, nullptr, {{"ok", false}, {"reason", "no_data"}}, ""},
      {"export_report_xlsx",
       {2025, "02", " B11111111 "},
       nullptr,
       {{"ok", false}, {"cancelled", true}},
       "Nubelia_Export_Q2_2025_B11111111.xlsx"},
      {"generate_report_pdf",
       {2025, 2, "B11111111"},
       Json::array({"<dialog>", "/tmp/other.pdf"}),
       {{"ok", true}, {"path", "<dialog>"}},
       "Nubelia_Report_Q2_2025_B11111111.pdf"},
      {"export_report_csv", {2025, 2, "B11111111", dest}, nullptr, {{"ok", true}, {"path", dest}}, ""},
      {"export_report_csv",
       {2025, 2, "B11111111", outside},
       nullptr,
       {{"ok", false}, {"reason", "destination_not_allowed"}},
       ""},
      {"export_report_xlsx",
       {2025, 2, "B11111111", database},
       nullptr,
       {{"ok", false}, {"reason", "protected_file"}},
       ""},
      {"export_report_csv",
       {2025, 2, "B11111111", "relative.csv"},
       nullptr,
       {{"ok", false}, {"reason", "unresolvable_path"}},
       ""},
      // ".." out of the reports folder, a sibling folder sharing its name's start, a link.
      {"export_report_csv",
       {2025, 2, "B11111111", (reports() / ".." / "out.csv").string()},
       nullptr,
       {{"ok", false}, {"reason", "destination_not_allowed"}},
       ""},
      {"export_report_csv",
       {2025, 2, "B11111111", (data() / "reports2" / "x.csv").string()},
       nullptr,
       {{"ok", false}, {"reason", "destination_not_allowed"}},
       ""},
      {"generate_report_pdf",
       {2025, 2, "B11111111", (reports() / "link.pdf").string()},
       nullptr,
       {{"ok", false}, {"reason", "not_a_regular_file"}},
       ""},
  };
  fs::create_directories(data() / "reports2");
  // The link has to be there before the rows run. Its target does not exist, so an export that
  // followed it would create the file outside the reports folder.
  fs::create_symlink(outside, reports() / "link.pdf");
  const std::string chosen = (reports() / "chosen.pdf").string();
  for (const auto& row : rows) {
    // The dialog object is shared by all rows, so count and name are cleared to make the checks
    // below speak of this row alone.
    dialogs_->asked = 0;
    dialogs_->asked_name.clear();
    // Two paths are answered, and the expected result is the first: a dialog may return a list, of
    // which a save uses one entry.
    dialogs_->answer = row.dialog_answer.is_array() ? Json::array({chosen, "/tmp/other.pdf"}) : Json(nullptr);
    Json expected = row.answer;
    // The table is built before the chosen path is known, so the marker is swapped here. Rows
    // without a "path" yield "" and stay as they are.
    if (expected.value("path", "") == "<dialog>") expected["path"] = chosen;
    EXPECT_EQ(call_with(row.method, row.args), expected) << row.method << " " << row.args;
    // An empty offered name means that no dialog may open: its first character is the terminating
    // NUL, which gives an expected count of 0.
    EXPECT_EQ(dialogs_->asked, *row.offered ? 1 : 0) << row.method << " " << row.args;
    EXPECT_EQ(dialogs_->asked_name, row.offered) << row.method;
  }
  // The folder is not cleared in the loop, so this is what the last opened dialog was given, that
  // of the PDF row.
  EXPECT_EQ(dialogs_->asked_directory, reports().string());
  EXPECT_TRUE(fs::exists(chosen));
  EXPECT_TRUE(fs::exists(dest));
  // A refusal must also leave nothing behind, so the places the refused rows aimed at are looked
  // at on disk as well.
  EXPECT_FALSE(fs::exists(outside));
  EXPECT_FALSE(fs::exists(data() / "out.csv"));
  EXPECT_FALSE(fs::exists(data() / "reports2" / "x.csv"));
  // Three rows ask for a PDF, but one has no data and one is refused for its link, so a single
  // rendering remains.
  EXPECT_EQ(renderer_->calls, 1);

  // An existing file is never replaced, nor written through another name of it: the export
  // takes the next free name.
  const fs::path kept = data().parent_path() / "kept.csv";
  write_bytes(kept, 4);
  // Both names lead to the same bytes on disk. Opening shared.csv for writing would empty kept.csv
  // too, which is why both are read back after the export.
  fs::create_hard_link(kept, reports() / "shared.csv");
  const std::string shared = (reports() / "shared.csv").string();
  const std::string beside = (reports() / "shared_2.csv").string();
  EXPECT_EQ(call_with("export_report_csv", {2025, 2, "B11111111", shared}), Json({{"ok", true}, {"path", beside}}));
  EXPECT_EQ(read_file(kept.string()), "xxxx");
  EXPECT_EQ(read_file(shared), "xxxx");
  // "Cliente" is the recipient's name from add_invoice, so the file beside holds the exported
  // invoice and is not just an empty file under a free name.
  EXPECT_NE(read_file(beside).find("Cliente"), std::string::npos);

  // No window: cancelled, nothing written.
  dialogs_->windows.clear();
  // The quarter has data, so the answer is cancelled and not no_data. save_text_file answers the
  // same situation with an error instead.
  EXPECT_EQ(call_with("export_report_csv", {2025, 2}), Json({{"ok", false}, {"cancelled", true}}));
}

// Picking a folder in the dialog widens where exports may go. The same destination is tried before
// and after the pick, so the difference in the answer comes from the pick alone.
TEST_F(ReportApi, DestinationsInsideAFolderPickedInTheDialog) {
  add_invoice("B11111111", "2024-03-01", 1);
  const fs::path picked = data().parent_path() / "picked";
  // Its name begins with that of the picked folder. A check that compared the paths as plain text
  // would take picked2/libro.csv for a file inside picked.
  const fs::path sibling = data().parent_path() / "picked2";
  fs::create_directories(picked / "sub");
  fs::create_directories(sibling);
  const std::string inside = (picked / "sub" / "libro.csv").string();
  const Json refused = {{"ok", false}, {"reason", "destination_not_allowed"}};
  EXPECT_EQ(call_with("export_register_csv", {2024, "", inside}), refused);  // not picked yet

  dialogs_->answer = picked.string();
  // Stops the test on failure, since the rows below expect the folder to have been picked.
  ASSERT_EQ(call("pick_directory")["ok"], true);
  const struct {
    std::string dest;
    Json answer;
  } rows[] = {
      {inside, {{"ok", true}, {"path", inside}}},
      {(sibling / "libro.csv").string(), refused},
      {(picked / ".." / "picked2" / "x.csv").string(), refused},
      {(picked / ".." / "out.csv").string(), refused},
  };
  // The rows with ".." start inside the picked folder but resolve to picked2/x.csv and to out.csv
  // beside it, so the decision must rest on the resolved path.
  for (const auto& row : rows) {
    EXPECT_EQ(call_with("export_register_csv", {2024, "", row.dest}), row.answer) << row.dest;
  }
  EXPECT_TRUE(fs::exists(inside));
  EXPECT_TRUE(fs::is_empty(sibling));
}

// Issued invoices exist for 2024 alone and received ones for 2025 alone. A book that read the
// wrong table would therefore answer no_data where a file is expected, or the reverse.
TEST_F(ReportApi, RegisterBooksByIssuedAndReceivedCounts) {
  add_invoice("B11111111", "2024-03-01", 1);
  add_spending("2025-06-01");
  const struct {
    const char* method;
    // The first row shows the order of the checks: its relative destination is not complained
    // about, because the year without data is answered first. The last row likewise gets no_data
    // although its destination is the reports folder itself.
    Json args;
    Json answer;
    const char* file;  // written below the reports folder; "" for none
  } rows[] = {
      {"export_register_csv", {2025, "", "x.csv"}, {{"ok", false}, {"reason", "no_data"}}, ""},
      {"generate_register_pdf", {2025}, {{"ok", false}, {"reason", "no_data"}}, ""},
      {"export_received_register_csv", {"2025", "", "<dest>"}, {{"ok", true}, {"path", "<dest>"}}, "r.csv"},
      {"generate_received_register_pdf", {2025, "", "<dest>"}, {{"ok", true}, {"path", "<dest>"}}, "r.pdf"},
      {"export_register_csv", {2024, "B11111111", "<dest>"}, {{"ok", true}, {"path", "<dest>"}}, "i.csv"},
      {"generate_register_pdf", {2024, "B11111111", "<dest>"}, {{"ok", true}, {"path", "<dest>"}}, "i.pdf"},
      {"export_received_register_csv", {2024, "", "<dest>"}, {{"ok", false}, {"reason", "no_data"}}, ""},
  };
  for (const auto& row : rows) {
    const std::string dest = (reports() / row.file).string();
    Json args = row.args, expected = row.answer;
    // The size is tested first because some rows have a single argument, and [] on a changeable
    // Json array would add the missing elements instead of failing.
    if (args.size() == 3 && args[2] == "<dest>") args[2] = dest;
    if (expected.contains("path")) expected["path"] = dest;
    EXPECT_EQ(call_with(row.method, args), expected) << row.method << " " << row.args;
    if (*row.file) {
      EXPECT_TRUE(fs::exists(dest)) << row.file;
    }
  }
  // Every row either has no data or names its destination, so no dialog had a reason to open.
  EXPECT_EQ(dialogs_->asked, 0);

  dialogs_->answer = nullptr;
  EXPECT_EQ(call_with("generate_received_register_pdf", {2025}), Json({{"ok", false}, {"cancelled", true}}));
  // No NIF was passed and no issuer is stored, and the offered name then carries the text NIF in
  // that place.
  EXPECT_EQ(dialogs_->asked_name, "Nubelia_LibroRecibidas_2025_NIF.pdf");
  EXPECT_EQ(dialogs_->asked_types, (std::vector<std::string>{"PDF files (*.pdf)", "All files (*.*)"}));

  // As with the quarterly preview, a year that cannot be read gives a failed answer with an error
  // text.
  const Json bad = call_with("export_register_csv", {"abc"});
  EXPECT_EQ(bad["ok"], false);
  EXPECT_TRUE(bad.contains("error"));
}

// Covers the folders a file may be read from, the size limit, and other names under which the
// store or the settings could be reached. Hard links matter most here: their path lies inside an
// allowed folder and resolving it changes nothing, so the file itself has to be recognised.
TEST_F(ReportApi, ReadFileServesOnlyAllowedFilesAndNeverTheStores) {
  const fs::path contracts = fs::weakly_canonical(fs::path(api_->folders().data("contracts")));
  write_bytes(contracts / "c.pdf", 3);
  // 5 x 1024 x 1024 = 5242880 bytes is still served and one byte more is too_large, so the limit
  // is inclusive.
  write_bytes(contracts / "edge.pdf", 5242880);
  write_bytes(contracts / "over.pdf", 5242881);
  write_bytes(contracts / "empty", 0);
  const fs::path outside_dir = data().parent_path() / "outside";
  // The data folder's path with a "2" after it: a neighbour that a plain comparison of the path's
  // beginning would count as inside.
  const fs::path sibling = fs::path(data().string() + "2");
  fs::create_directories(outside_dir);
  fs::create_directories(sibling);
  write_bytes(outside_dir / "secret.pdf", 3);
  write_bytes(sibling / "x.pdf", 3);
  fs::create_symlink(outside_dir / "secret.pdf", contracts / "link.pdf");
  // Needs the database file to exist already, and both names on the same file system.
  fs::create_hard_link(store().database().path(), contracts / "db-copy.pdf");
  fs::create_symlink(store().database().path(), contracts / "db-link.pdf");
  // A relative path is taken from the working folder.
  const std::string relative = fs::relative(contracts / "c.pdf", fs::current_path()).string();
  // Another name of the settings file inside the data folder is still the settings file.
  ASSERT_TRUE(api_->secure_config()->set("language", "es"));
  // Comes after the set call above, which writes the settings file; a hard link cannot be made to
  // a file that is not there.
  fs::create_hard_link(api_->secure_config()->get_config_path(), contracts / "settings.json");

  const struct {
    // A std::string and not a C string, because the last row holds a NUL in the middle; the length
    // 3 given there keeps the "b" after it.
    std::string path;
    // Refusals differ: not_allowed is about the place or the identity of the file, while not_found
    // covers a missing file and also a folder inside an allowed place. The type follows the name,
    // so "empty", which has no extension, is served as application/octet-stream.
    Json answer;
  } rows[] = {
      {(contracts / "c.pdf").string(), {{"ok", true}, {"mime", "application/pdf"}, {"data", "eHh4"}, {"size", 3}}},
      {(contracts / ".." / "contracts" / "c.pdf").string(),
       {{"ok", true}, {"mime", "application/pdf"}, {"data", "eHh4"}, {"size", 3}}},
      {(contracts / "empty").string(), {{"ok", true}, {"mime", "application/octet-stream"}, {"data", ""}, {"size", 0}}},
      {(contracts / ".." / ".." / "outside" / "secret.pdf").string(), {{"ok", false}, {"reason", "not_allowed"}}},
      {(contracts / "link.pdf").string(), {{"ok", false}, {"reason", "not_allowed"}}},
      {(sibling / "x.pdf").string(), {{"ok", false}, {"reason", "not_allowed"}}},
      {store().database().path(), {{"ok", false}, {"reason", "not_allowed"}}},
      {store().database().path() + "-journal", {{"ok", false}, {"reason", "not_allowed"}}},
      {(contracts / "db-copy.pdf").string(), {{"ok", false}, {"reason", "not_allowed"}}},
      {(contracts / "db-link.pdf").string(), {{"ok", false}, {"reason", "not_allowed"}}},
      {store().database().path() + "-wal", {{"ok", false}, {"reason", "not_allowed"}}},
      {api_->secure_config()->get_config_path(), {{"ok", false}, {"reason", "not_allowed"}}},
      {relative, {{"ok", true}, {"mime", "application/pdf"}, {"data", "eHh4"}, {"size", 3}}},
      {"contracts/c.pdf", {{"ok", false}, {"reason", "not_allowed"}}},
      {(contracts / "settings.json").string(), {{"ok", false}, {"reason", "not_allowed"}}},
      {contracts.string(), {{"ok", false}, {"reason", "not_found"}}},
      {(contracts / "missing.pdf").string(), {{"ok", false}, {"reason", "not_found"}}},
      {(contracts / "over.pdf").string(), {{"ok", false}, {"reason", "too_large"}, {"size", 5242881}}},
      {std::string("a\0b", 3), {{"ok", false}, {"reason", "not_allowed"}}},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(call_with("read_file_base64", {row.path}), row.answer) << row.path;
  }
  // Checked apart from the table by its sizes, which spares a literal of several million
  // characters.
  const Json edge = call_with("read_file_base64", {(contracts / "edge.pdf").string()});
  EXPECT_EQ(edge["size"], 5242880);
  // Base64 turns 3 bytes into 4 characters. 5242880 / 3 is 1747626 with 2 bytes left, so 6990504
  // characters are followed by one padded group of 4, 6990508 in all.
  EXPECT_EQ(edge["data"].get<std::string>().size(), 5242880u / 3 * 4 + 4);
  EXPECT_EQ(call_with("read_file_base64", {nullptr}), Json({{"ok", false}, {"reason", "not_allowed"}}));
}

// Unlike the exports, this method takes no destination from the page: the path comes from the
// dialog, and that answer is checked too.
TEST_F(ReportApi, SavedTextGoesWhereTheDialogAnswered) {
  // A dialog answer inside the application's own folders is refused; its exports are not.
  fs::create_directories(data() / "exports");
  const std::string chosen = (data() / "exports" / "stats.txt").string();
  dialogs_->answer = Json::array({chosen});
  // No file name is passed, so the offered one is the default export.txt. The text has an accent
  // and a line break, and both must reach the file unchanged.
  EXPECT_EQ(call_with("save_text_file", {"línea 1\nlínea 2"}), Json({{"ok", true}, {"path", chosen}}));
  EXPECT_EQ(dialogs_->asked_name, "export.txt");
  EXPECT_EQ(dialogs_->asked_directory, "");
  EXPECT_EQ(dialogs_->asked_types, (std::vector<std::string>{"Text files (*.txt)", "All files (*.*)"}));
  EXPECT_EQ(read_file(chosen), "línea 1\nlínea 2");

  // A plain string this time, where the first answer was an array: both forms of a dialog's answer
  // are understood.
  dialogs_->answer = store().database().path();
  EXPECT_EQ(call_with("save_text_file", {"x", "a.txt"}), Json({{"ok", false}, {"reason", "protected_file"}}));
  // An empty path counts as a closed dialog, not as a destination to be refused.
  dialogs_->answer = "";
  EXPECT_EQ(call_with("save_text_file", {"x", "a.txt"}), Json({{"ok", false}, {"cancelled", true}}));
  EXPECT_EQ(dialogs_->asked_name, "a.txt");
  // A dialog that fails gives an error answer with its message, so the page can tell it from a
  // cancelled one.
  dialogs_->fail = true;
  EXPECT_EQ(call_with("save_text_file", {"x"}), Json({{"ok", false}, {"error", "dialog crashed"}}));
  // The dialog is still set to fail, yet the answer is "no window": the window is looked for
  // before the dialog is asked.
  dialogs_->windows.clear();
  EXPECT_EQ(call_with("save_text_file", {"x"}), Json({{"ok", false}, {"error", "no window"}}));
}

TEST_F(ReportApi, LinksOpenOnlyWithTheAllowedSchemes) {
  auto opener = std::make_shared<RecordingOpener>();
  // Must be in place before the first call, so that accepted links end up in the recording opener,
  // where they can be compared.
  OpenerScope scope(api_->bridge_state(), opener);
  const struct {
    const char* method;
    // A Json value, so that null can be passed as well. Both methods share the checks on host and
    // characters but differ on an empty link: the update method answers "empty url", the other an
    // unsupported empty scheme. In the row with a NUL, the length 25 is 20 characters up to the
    // slash, the NUL and "evil".
    Json url;
    Json answer;
  } rows[] = {
      {"open_external_url", "HTTPS://Example.com/a?b#c", {{"ok", true}}},
      {"open_external_url", "http://example.com", {{"ok", true}}},
      {"open_external_url", "mailto:a@example.com", {{"ok", false}, {"error", "unsupported scheme: 'mailto'"}}},
      {"open_external_url", "file:///etc/passwd", {{"ok", false}, {"error", "unsupported scheme: 'file'"}}},
      {"open_external_url", "", {{"ok", false}, {"error", "unsupported scheme: ''"}}},
      {"open_external_url", "//example.com/x", {{"ok", false}, {"error", "unsupported scheme: ''"}}},
      {"open_external_url", "http:example.com", {{"ok", false}, {"error", "missing host"}}},
      {"open_external_url", "https:///path", {{"ok", false}, {"error", "missing host"}}},
      {"open_external_url", "http://[::1/x", {{"ok", false}, {"error", "invalid url"}}},
      {"open_app_update_url", "", {{"ok", false}, {"error", "empty url"}}},
      {"open_app_update_url", nullptr, {{"ok", false}, {"error", "empty url"}}},
      {"open_app_update_url", "ms-windows-store://pdp/?productid=9N", {{"ok", true}}},
      // One check for both: a link names a host and holds no white space or control
      // character (a newline or NUL after the host would reach the opener).
      {"open_app_update_url", "ms-windows-store:pdp", {{"ok", false}, {"error", "missing host"}}},
      {"open_app_update_url", "https:only-path", {{"ok", false}, {"error", "missing host"}}},
      {"open_app_update_url", "https:evil", {{"ok", false}, {"error", "missing host"}}},
      {"open_app_update_url", "http://", {{"ok", false}, {"error", "missing host"}}},
      {"open_external_url", "http://", {{"ok", false}, {"error", "missing host"}}},
      {"open_external_url", "https://user@:443/", {{"ok", false}, {"error", "missing host"}}},
      {"open_external_url", "https://example.com\nevil", {{"ok", false}, {"error", "invalid url"}}},
      {"open_external_url", std::string("https://example.com/\0evil", 25), {{"ok", false}, {"error", "invalid url"}}},
      {"open_external_url", "https://example.com/a b", {{"ok", false}, {"error", "invalid url"}}},
      {"open_external_url",
       "https://example.com/" + std::string(100000, 'a'),
       {{"ok", false}, {"error", "invalid url"}}},
      {"open_app_update_url", "https://example.com\r\nevil", {{"ok", false}, {"error", "invalid url"}}},
      {"open_app_update_url", "https://example.com/\x7f", {{"ok", false}, {"error", "invalid url"}}},
      {"open_app_update_url", "ftp://example.com/f", {{"ok", false}, {"error", "unsupported scheme: 'ftp'"}}},
      {"open_app_update_url", "http://]x", {{"ok", false}, {"error", "invalid url"}}},
  };
  std::vector<std::string> opened;
  for (const auto& row : rows) {
    // The array is spelled out because row.url is a Json already, and braces around a single Json
    // could be taken as a copy of it instead of a list of one.
    EXPECT_EQ(call_with(row.method, Json::array({row.url})), row.answer) << row.method << " " << row.url;
    if (row.answer["ok"] == true) opened.push_back(row.url);
  }
  // Equal lists also prove that no refused link reached the opener and that accepted ones were
  // opened once, in order.
  EXPECT_EQ(opener->urls, opened);  // handed on unchanged, capitals included

  // An accepted link is not yet a success: the opener's own refusal has to show in the answer.
  opener->answer = false;
  EXPECT_EQ(call_with("open_external_url", {"https://example.com"})["ok"], false);
  // An exception from the opener must come back as an ordinary answer carrying its message, not
  // escape the call.
  opener->fail = true;
  EXPECT_EQ(call_with("open_app_update_url", {"https://example.com"}), Json({{"ok", false}, {"error", "no browser"}}));
}

// With no source of update news the notice still answers with its full set of keys, so the page
// can read them without checking.
TEST_F(ReportApi, UpdateNoticeWithoutSourceSaysNoUpdate) {
  EXPECT_EQ(call("get_app_update_info").dump(),
            R"({"ok":true,"update_available":false,"latest_version":"","store_url":"","dismissed_version":""})");
  const struct {
    Json args;
    // The value is stored as text: 7 becomes "7", while false and a left-out argument become "".
    // As the rows run on the same settings, the third also proves that an empty version clears the
    // "7" stored before it.
    const char* stored;
  } rows[] = {{Json::array({"2.1.0"}), "2.1.0"},
              {Json::array({7}), "7"},
              {Json::array(), ""},
              {Json::array({false}), ""},
              {Json::array({"3.0"}), "3.0"}};
  for (const auto& row : rows) {
    EXPECT_EQ(call_with("dismiss_app_update", row.args), Json({{"ok", true}})) << row.args;
    EXPECT_EQ(call("get_app_update_info")["dismissed_version"], row.stored) << row.args;
  }
  // Read through a second SecureConfig object, so the last dismissal is not merely held in the
  // memory of the api's own one.
  EXPECT_EQ(SecureConfig("secure_config.json", nullptr).get("update_banner_dismissed_for"), "3.0");

  // A settings file that cannot be written: the dismissal is answered as failed.
  const fs::path settings = api_->secure_config()->get_config_path();
  // The file must go first, as a folder cannot be created over it. The folder then blocks the
  // write by its kind, which does not depend on the rights of the user running the test.
  fs::remove(settings);
  fs::create_directory(settings);
  EXPECT_EQ(call_with("dismiss_app_update", {"4.0"}), Json({{"ok", false}}));
}

TEST_F(ReportApi, UpdateNoticeReadsWhatTheSourceHolds) {
  // Set before the rows so that each answer, also the one after a failing source, has to carry a
  // dismissed version that comes from the settings and not from the source.
  api_->secure_config()->set("update_banner_dismissed_for", "1.0");
  const struct {
    // No record and an empty record give the same answer. Missing fields become "", and
    // update_available is judged by truth value: "yes" counts as true and 0 as false.
    std::optional<Json> record;
    const char* answer;
  } rows[] = {
      {std::nullopt,
       R"({"ok":true,"update_available":false,"latest_version":"","store_url":"","dismissed_version":"1.0"})"},
      {Json::object(),
       R"({"ok":true,"update_available":false,"latest_version":"","store_url":"","dismissed_version":"1.0"})"},
      {Json{{"update_available", true}},
       R"({"ok":true,"update_available":true,"latest_version":"","store_url":"","dismissed_version":"1.0"})"},
      {Json{{"update_available", "yes"}, {"latest_version", "2.0"}, {"store_url", "https://s/x"}},
       R"({"ok":true,"update_available":true,"latest_version":"2.0","store_url":"https://s/x","dismissed_version":"1.0"})"},
      {Json{{"update_available", 0}, {"latest_version", "2.0"}},
       R"({"ok":true,"update_available":false,"latest_version":"2.0","store_url":"","dismissed_version":"1.0"})"},
  };
  for (const auto& row : rows) {
    // A new registry per row, because the source is bound when the methods are registered. The
    // rest of what they need is borrowed from the fixture's api, so just the source differs.
    api::MethodRegistry registry;
    const std::optional<Json> record = row.record;
    api::register_report_methods(
        registry,
        {ReportsService::share(api_->storage()), std::make_shared<const ReportExportService>(),
         api_->storage()->database().path(), api_->secure_config(), api_->bridge_state(), [record] { return record; }});
    // Goes to the dispatcher directly: call would use the api's own registry, which does not know
    // this row's source.
    EXPECT_EQ(api::dispatch(registry, "get_app_update_info", Json::array()).result.dump(), row.answer);
  }
  // The source throws here. The answer keeps all its keys with ok false, and the dismissed version
  // is still filled in, as it does not depend on the source.
  api::MethodRegistry failing;
  api::register_report_methods(failing,
                               {ReportsService::share(api_->storage()), std::make_shared<const ReportExportService>(),
                                api_->storage()->database().path(), api_->secure_config(), api_->bridge_state(),
                                []() -> std::optional<Json> { throw std::runtime_error("offline"); }});
  EXPECT_EQ(api::dispatch(failing, "get_app_update_info", Json::array()).result.dump(),
            R"({"ok":false,"update_available":false,"latest_version":"","store_url":"","dismissed_version":"1.0"})");
}

// The path is answered whether or not the folder opened, and ok alone tells the two apart. It is
// compared with the folder as the api spells it, not with the resolved form from reports().
TEST_F(ReportApi, ReportsFolderAnswersWhetherItOpened) {
  auto opener = std::make_shared<RecordingOpener>();
  OpenerScope scope(api_->bridge_state(), opener);
  EXPECT_EQ(call("open_reports_folder"), Json({{"ok", true}, {"path", api_->folders().data("reports")}}));
  opener->answer = false;
  EXPECT_EQ(call("open_reports_folder"), Json({{"ok", false}, {"path", api_->folders().data("reports")}}));
}

}  // namespace
}  // namespace nubelia::test
