// The data-import screen's page methods through the dispatcher (JSON in and out):
// download_csv_template and import_csv for the four kinds.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "api/bridge_fixture.h"
#include "config/data_folders.h"
#include "services/documents/recording_renderer.h"
#include "services/imports/imports_test_support.h"
#include "services/storage/storage_service.h"
#include "support/log_capture.h"
#include "support/test_support.h"
#include "utils/json.h"
#include "utils/text.h"

namespace nubelia::test {
namespace {

namespace fs = std::filesystem;

// Runs template downloads and file imports through the page's calls and checks the answers, the
// stored records and the events sent. Tests write a file, have a scripted dialog choose it and
// pass the same path to the import, because a path the page merely names is refused. Products and
// customers are stored directly, bank accounts need an active issuer, and invoice files go on to
// batch issuing. Template folders must lie inside the export folder or have been chosen in the
// folder dialog. The store and the chosen paths last through a test, so the order of its calls
// matters.
class CsvImportApi : public BridgePageTest {
 protected:
  // Saves an issuer in the store without making it the active one through the page. Tests that
  // need a particular active issuer call set_active_issuer afterwards.
  void add_issuer(const char* nif, const char* name) {
    IssuerData d;
    d.nif = nif;
    d.name = name;
    d.address = "Calle Mayor 1";
    store().issuers().save_issuer(d);
  }
  // A file the user chose in the open dialog.
  std::string file(const char* name, const std::string& text) { return picked(write_text_file(dir_ / name, text)); }
  // Has the open dialog answer this path, which marks it as chosen by the user. The file need not
  // exist, as the file_not_found case shows, and the same pick serves every kind of import. The
  // path is returned so the call can stand inside an argument list.
  std::string picked(const std::string& path) {
    api_->set_window_host(dialogs_);
    api_->set_file_dialogs(dialogs_);
    dialogs_->answer = Json::array({path});
    EXPECT_EQ(call("pick_invoice_csv_file")["ok"], true);
    return path;
  }
  // Holds exactly two keys, so comparing with it also proves that the refusal carries nothing
  // else.
  static Json refused(const char* reason) { return Json{{"ok", false}, {"reason", reason}}; }

  TempDir dir_;
  std::shared_ptr<ScriptedDialogs> dialogs_ = std::make_shared<ScriptedDialogs>();
  std::shared_ptr<RecordingRenderer> renderer_ = std::make_shared<RecordingRenderer>();
  // Hands the base fixture the recording renderer, so that issuing invoices in these tests goes
  // through it.
  std::shared_ptr<PdfRenderer> pdf_renderer() const override { return renderer_; }
};

TEST_F(CsvImportApi, RefusalsComeInTheirOrder) {
  const auto folder = (dir_ / "t").string();
  const auto existing = file("p.csv", "code,name\n");
  // Several rows are wrong in two ways to show which check comes first. An empty kind with a blank
  // folder gives unknown_kind, so the kind is checked before the target. The path p-copy.csv was
  // neither picked nor written and gives file_not_picked, so the pick is checked before existence.
  // The picked() call in the table runs while the table is built, before the loop makes its first
  // call.
  const struct {
    const char* method;
    Json args;
    Json answer;
  } rows[] = {
      {"download_csv_template", {"product", folder}, refused("unknown_kind")},
      {"download_csv_template", {"", "  "}, refused("unknown_kind")},
      {"download_csv_template", {nullptr, folder}, refused("unknown_kind")},
      {"download_csv_template", {"banks", "  "}, refused("no_target")},
      {"download_csv_template", {"banks", nullptr}, refused("no_target")},
      {"download_csv_template", {"banks", "plantillas"}, refused("destination_not_allowed")},
      {"import_csv", {"product", existing}, refused("unknown_kind")},
      {"import_csv", {3, existing}, refused("unknown_kind")},
      {"import_csv", {"Customers", " "}, refused("no_path")},
      {"import_csv", {"invoices", picked((dir_ / "none.csv").string())}, refused("file_not_found")},
      {"import_csv", {"products", (dir_ / "p-copy.csv").string()}, refused("file_not_picked")},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(call(row.method, row.args), row.answer) << row.method << row.args;
  }
  // The refused downloads named this folder, and none of them may have created it.
  EXPECT_FALSE(fs::exists(folder));
}

TEST_F(CsvImportApi, TemplatesAreWrittenIntoTheChosenFolder) {
  // Kinds are matched without regard to case or surrounding white space: "Invoices\t" must work
  // and come back as "invoices".
  const struct {
    const char* kind;
    const char* file;
  } rows[] = {{" Products ", "products_template.xlsx"},
              {"CUSTOMERS", "customers_template.xlsx"},
              {"banks", "banks_template.xlsx"},
              {"Invoices\t", "invoices_template.xlsx"}};
  // A folder inside the export folders that does not exist yet is made with its parents.
  const auto folder = fs::path(api_->folders().data("exports")) / "nuevo" / "plantillas";
  for (const auto& row : rows) {
    // The folder is padded with spaces as well, and the answered path must not contain them.
    const Json answer = call("download_csv_template", {row.kind, "  " + folder.string() + " "});
    const auto path = (folder / row.file).string();
    EXPECT_EQ(answer, (Json{{"ok", true}, {"path", path}, {"kind", strip_unicode(to_lower_ascii(row.kind))}}));
    // An .xlsx file is a ZIP archive, whose first two bytes are "PK". This catches a text file
    // written under that name.
    EXPECT_EQ(read_file(path).substr(0, 2), "PK") << row.file;
  }
  // An existing template is kept: the new one takes the next free name, and imports back
  // through the page.
  EXPECT_EQ(call("download_csv_template", {"products", folder.string()})["path"],
            (folder / "products_template_2.xlsx").string());
  // Even a template the page has just written is picked before it is imported. Its two sample rows
  // make the count 2.
  const Json imported = call("import_csv", {"products", picked((folder / "products_template_2.xlsx").string())});
  EXPECT_EQ(imported,
            (Json{{"ok", true}, {"kind", "products"}, {"imported", 2}, {"skipped", 0}, {"errors", Json::array()}}));
  // value_or avoids dereferencing an empty optional if the product was not stored.
  EXPECT_EQ(store().products().get_product("PROD001").value_or(Product{}).stock_quantity, 25);

  // The folder cannot be made (a file stands in the way), or the file cannot be written.
  const auto exports = fs::path(api_->folders().data("exports"));
  // A regular file can't have children, so creating "blocker/sub" fails in the file system
  // although the path lies inside the allowed folder.
  write_text_file(exports / "blocker", "x");
  const Json mkdir = call("download_csv_template", {"banks", (exports / "blocker" / "sub").string()});
  EXPECT_EQ(mkdir["ok"], false);
  // rfind with position 0 tests for a prefix. Only the fixed start is compared, because the rest
  // depends on the failure reported.
  EXPECT_EQ(mkdir["error"].get<std::string>().rfind("mkdir failed: ", 0), 0u) << mkdir;
  // A folder standing at the template's name is left alone: the template goes beside it.
  fs::create_directories(exports / "taken" / "banks_template.xlsx");
  EXPECT_EQ(call("download_csv_template", {"banks", (exports / "taken").string()})["path"],
            (exports / "taken" / "banks_template_2.xlsx").string());
  // The directory must still be one: the download may neither replace it nor write into it.
  EXPECT_TRUE(fs::is_directory(exports / "taken" / "banks_template.xlsx"));
}

TEST_F(CsvImportApi, TemplatesGoOnlyWhereTheUserChose) {
  const auto chosen = dir_ / "elegida";
  const auto exports = fs::path(api_->folders().data("exports"));
  fs::create_directories(dir_ / "elegida-otra");
  // Named by the page alone: refused, however it is written, and nothing is made.
  for (const fs::path& named : {chosen, chosen / "sub", dir_ / "elegida-otra", exports / ".." / "fuera"}) {
    EXPECT_EQ(call("download_csv_template", {"customers", named.string()}), refused("destination_not_allowed"))
        << named;
  }
  fs::create_directories(dir_ / "fuera");
  // The link itself lies inside the export folder while its target does not. The refusal therefore
  // depends on where the path really leads, and the target must stay empty.
  fs::create_directory_symlink(dir_ / "fuera", exports / "enlace");
  EXPECT_EQ(call("download_csv_template", {"customers", (exports / "enlace").string()}),
            refused("destination_not_allowed"));
  EXPECT_FALSE(fs::exists(chosen));
  EXPECT_TRUE(fs::is_empty(dir_ / "fuera"));

  // The same folder once the folder dialog answered it.
  auto dialogs = std::make_shared<ScriptedDialogs>();
  api_->set_file_dialogs(dialogs);
  api_->set_window_host(dialogs);
  // The folder is made only now, after the check that the refused calls did not create it.
  fs::create_directories(chosen);
  dialogs->answer = chosen.string();
  // From here on the very path refused above is accepted; the dialog's answer is what changed.
  // ASSERT stops the test here because the rest depends on that choice.
  ASSERT_EQ(call("pick_directory")["ok"], true);
  const Json answer = call("download_csv_template", {"customers", chosen.string()});
  EXPECT_EQ(answer,
            (Json{{"ok", true}, {"path", (chosen / "customers_template.xlsx").string()}, {"kind", "customers"}}));
  EXPECT_EQ(call("import_csv", {"customers", picked(answer["path"])})["imported"], 2);
}

TEST_F(CsvImportApi, MasterDataImportsAnswerCountsAndRowLines) {
  // Row numbers in the errors count the header as row 1. The line without a code is therefore row
  // 3 and the price of -1 is row 5, while A, B and D are imported.
  const auto products = file("p.csv", "code,name,price\nA,Uno,1\n,Sin código,1\nB,Dos,2\nC,Tres,-1\nD,Cuatro,4\n");
  const auto customers = file("c.csv", "nif,name,email\n12345678-z,Ana,ana@example.com\nX,Luis,\n");
  const struct {
    const char* kind;
    std::string path;
    Json answer;
  } rows[] = {
      {"products",
       products,
       {{"ok", true},
        {"kind", "products"},
        {"imported", 3},
        {"skipped", 2},
        {"errors", {"Row 3: Code is required", "Row 5: Price cannot be negative"}}}},
      {" customers",
       customers,
       {{"ok", true},
        {"kind", "customers"},
        {"imported", 1},
        {"skipped", 1},
        {"errors", {"Row 3: Invalid NIF 'X': NIF must be 9 characters, got 1"}}}},
  };
  for (const auto& row : rows) {
    const Json answer = call("import_csv", {row.kind, row.path});
    EXPECT_EQ(answer, row.answer);
    EXPECT_EQ(keys_of(answer), (std::vector<std::string>{"ok", "kind", "imported", "skipped", "errors"}));
  }
  // The file says "12345678-z", but the customer is found as "12345678Z": the hyphen is dropped
  // and the letter raised before storing.
  EXPECT_TRUE(store().customers().get_customer("12345678Z").has_value());

  // A folder passes the existence check and fails as the file it is not.
  const Json folder = call("import_csv", {"customers", picked(dir_.path().string())});
  // For master data an unreadable file is still an "ok" answer, with nothing imported, one skipped
  // and the reason among the errors.
  EXPECT_EQ(folder["ok"], true);
  EXPECT_EQ(folder["imported"], 0);
  EXPECT_EQ(folder["skipped"], 1);
  EXPECT_EQ(folder["errors"][0].get<std::string>().rfind("Error: ", 0), 0u) << folder;

  // A named pipe is refused by the reader rather than waited on, for every kind.
  const auto pipe = (dir_ / "pipe.csv").string();
  // Opening a pipe to read normally blocks until someone opens it to write. Nobody does here, so a
  // reader that lost its check would hang this test instead of failing it.
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  // One pick covers all three imports below, so importing doesn't use up the choice.
  picked(pipe);
  const Json not_regular = Json::array({"Error: Not a regular file: '" + pipe + "'"});
  for (const char* kind : {"products", "customers"}) {
    EXPECT_EQ(call("import_csv", {kind, pipe}),
              (Json{{"ok", true}, {"kind", kind}, {"imported", 0}, {"skipped", 1}, {"errors", not_regular}}));
  }
  // Invoices answer the same unreadable file with "ok" false and parse_failed, unlike the kinds
  // above, which count it as skipped.
  EXPECT_EQ(call("import_csv", {"invoices", pipe}),
            (Json{{"ok", false}, {"reason", "parse_failed"}, {"errors", not_regular}, {"kind", "invoices"}}));
}

TEST_F(CsvImportApi, UnexpectedFailuresAreLoggedWithTheKind) {
  // An object or a list where a path belongs gets past the kind check and fails afterwards. The
  // log line must name the cleaned kind, so " Products" appears as 'products'.
  const struct {
    const char* method;
    Json args;
    const char* logged;
  } rows[] = {
      {"import_csv", {" Products", Json{{"path", "x"}}}, "error - import_csv('products') failed"},
      {"download_csv_template", {"banks", Json::array({1})}, "error - download_csv_template('banks') failed"},
  };
  for (const auto& row : rows) {
    // A new capture for each row keeps the lines of one call apart from those of the next.
    LogCapture capture("api.app_api");
    const Json answer = call(row.method, row.args);
    // An unexpected failure carries "error", whereas a refusal carries "reason"; the page can tell
    // them apart by the key.
    EXPECT_EQ(keys_of(answer), (std::vector<std::string>{"ok", "error"})) << answer;
    EXPECT_EQ(answer["ok"], false);
    const auto lines = capture.lines();
    // Calling front() on an empty vector is undefined, so the row stops here if nothing was
    // logged.
    ASSERT_FALSE(lines.empty()) << row.method;
    EXPECT_EQ(lines.front().rfind(row.logged, 0), 0u) << lines.front();
  }
  // Refusals are answers, not failures: nothing is logged.
  LogCapture capture("api.app_api");
  EXPECT_EQ(call("import_csv", {"nada", "x"}), refused("unknown_kind"));
  EXPECT_TRUE(capture.lines().empty());
}

TEST_F(CsvImportApi, BankAccountsBelongToTheActiveIssuer) {
  // The IBAN is written in lower case and with spaces on purpose; it must be stored as
  // ES9121000418450200051332.
  const auto banks = file("b.csv", "label,iban\nPrincipal,es91 2100 0418 4502 0005 1332\n");
  // No issuer is active: nothing is stored for no one.
  EXPECT_EQ(call("import_csv", {"banks", banks}), refused("no_issuer"));
  EXPECT_TRUE(store().bank_accounts().get_all_bank_accounts().empty());

  // A profile record of another name stays out of it: NIF and name are the active issuer's.
  api_->secure_config()->set("issuer_profile", Json{{"nif", "B12345674"}, {"name", "Taller Ruiz S.L."}});
  // The profile names an issuer, but none is saved in the store yet, so the import is still
  // refused.
  EXPECT_EQ(call("import_csv", {"banks", banks}), refused("no_issuer"));
  add_issuer("B12345674", "Taller Ruiz S.L.");
  add_issuer("12345678Z", "Ana Ruiz");
  // With two issuers saved, the second is made active while the profile was set for the first. An
  // account filed by the profile would carry B12345674 and fail the checks below.
  ASSERT_EQ(call("set_active_issuer", {"12345678Z"})["ok"], true);
  EXPECT_EQ(call("import_csv", {"banks", banks}),
            (Json{{"ok", true}, {"kind", "banks"}, {"imported", 1}, {"skipped", 0}, {"errors", Json::array()}}));
  const auto accounts = store().bank_accounts().get_all_bank_accounts();
  ASSERT_EQ(accounts.size(), 1u);
  EXPECT_EQ(accounts[0].iban, "ES9121000418450200051332");
  EXPECT_EQ(accounts[0].issuer_nif, "12345678Z");
  EXPECT_EQ(accounts[0].issuer_name, "Ana Ruiz");
}

// Rows in the tests below must follow this column order, separated by semicolons. In
// "A;12345678Z;Uno;%s;S;1;10;21;01" the quantity is 1, the unit price 10 and the VAT rate 21.
constexpr const char* kInvoiceHeader =
    "Referencia factura;NIF destinatario;Nombre destinatario;Fecha emisión;Concepto;"
    "Cantidad;Precio unitario;% IVA;Forma de pago\n";

TEST_F(CsvImportApi, InvoiceFilesGoThroughBatchIssuing) {
  // With an issuer saved, the refusal below can come only from the file and not from no_issuer.
  add_issuer("B12345674", "Taller Ruiz S.L.");
  const std::string today = imports::madrid_today_text();
  // Turns year-month-day text into the day/month/year the file uses: the day is at position 8, the
  // month at 5 and the year at 0.
  const std::string day = today.substr(8, 2) + "/" + today.substr(5, 2) + "/" + today.substr(0, 4);
  // Every row refused: the batch reader's refusal, marked with the kind.
  const auto bad = file("bad.csv", std::string(kInvoiceHeader) + "A;12345678Z;Uno;" + day + ";S;0;10;21;01\n");
  const Json refused_file = call("import_csv", {"invoices", bad});
  EXPECT_EQ(refused_file["ok"], false);
  EXPECT_EQ(refused_file["reason"], "parse_failed");
  EXPECT_EQ(refused_file["kind"], "invoices");
  EXPECT_EQ(refused_file["errors"].size(), 1u) << refused_file;

  // One invoice issued; the other withheld for its refused row, which is listed and
  // counted as skipped.
  std::string body = kInvoiceHeader;
  for (const char* row : {"A;12345678Z;Uno;%s;S;1;10;21;01\n", "B;12345678Z;Dos;%s;S;1;10;21;01\n",
                          "B;12345678Z;Dos;%s;T;1;-10;21;01\n"}) {
    std::string line = row;
    // The "%s" is only a marker found and replaced in the string; no printf formatting takes
    // place.
    body += line.replace(line.find("%s"), 2, day);
  }
  // The data are rows 2 to 4. Invoice B has a good row 3 and a refused row 4, so only A is issued.
  // "skipped" counts the one refused row, although two error lines are given.
  const Json answer = call("import_csv", {"Invoices", file("mixed.csv", body)});
  EXPECT_EQ(
      answer,
      (Json{{"ok", true},
            {"kind", "invoices"},
            {"imported", 1},
            {"skipped", 1},
            {"errors", {"Row 4: Unit price cannot be negative", "Invoice B: not created because row 4 was refused"}}}));
}

TEST_F(CsvImportApi, InvoiceFilesAnswerAndTellTheirProgressAsBatchIssuingDoes) {
  const std::string today = imports::madrid_today_text();
  const std::string day = today.substr(8, 2) + "/" + today.substr(5, 2) + "/" + today.substr(0, 4);
  std::string body = kInvoiceHeader;
  for (const char* row : {"A;12345678Z;Uno;%s;S;1;10;21;01\n", "B;12345678Z;Dos;%s;S;1;10;21;01\n",
                          "C;12345678Z;Tres;%s;S;1;10;21;01\n", "C;12345678Z;Tres;%s;T;1;-10;21;01\n"}) {
    std::string line = row;
    body += line.replace(line.find("%s"), 2, day);
  }
  const auto path = file("lote.csv", body);
  const Json lines = {"Row 5: Unit price cannot be negative", "Invoice C: not created because row 5 was refused"};
  // Builds the expected script with the emitter's own function, so whole strings can be compared.
  // The total is 2 and not 3, because invoice C is withheld before issuing begins.
  const auto progress = [](int current, const char* ref) {
    return api::EventEmitter::event_script("batch:progress",
                                           {{"current", current}, {"total", 2}, {"invoice_ref", ref}});
  };
  // Progress starts at 0 with no reference, names each invoice as it is counted, and ends with a
  // "done" event. One invoice:created event then covers the whole batch instead of one per
  // invoice.
  const std::vector<std::string> issued_events = {
      progress(0, ""), progress(1, "A"), progress(2, "B"),
      api::EventEmitter::event_script("batch:progress",
                                      {{"current", 2}, {"total", 2}, {"invoice_ref", ""}, {"done", true}}),
      api::EventEmitter::event_script("invoice:created", {{"batch", true}, {"generated", 2}})};
  // The one-step import's own answer carries the batch's rows; only its frame is pinned here.
  const Json issued_frame = {{"ok", true}, {"generated", 2}, {"failed", 0}, {"results", nullptr}, {"errors", lines}};
  // The rows without an issuer must come first, because an issuer saved for a later row stays in
  // the store. The last two rows issue the same file twice, and the repeated references A and B
  // must not stop the second run.
  const struct {
    const char* method;
    Json args;
    bool with_issuer;
    Json answer;
  } rows[] = {
      {"import_csv",
       {"invoices", path},
       false,
       {{"ok", false}, {"reason", "no_issuer"}, {"errors", lines}, {"kind", "invoices"}}},
      {"import_invoice_csv", {path}, false, {{"ok", false}, {"reason", "no_issuer"}, {"errors", lines}}},
      {"import_csv",
       {"invoices", path},
       true,
       {{"ok", true}, {"kind", "invoices"}, {"imported", 2}, {"skipped", 1}, {"errors", lines}}},
      {"import_invoice_csv", {path}, true, issued_frame},
  };
  for (const auto& row : rows) {
    if (row.with_issuer && store().issuers().get_all_issuers().empty()) add_issuer("B12345674", "Taller Ruiz S.L.");
    // The page keeps the scripts of earlier calls too, so their number is noted and only later
    // ones are compared.
    const auto sent_before = page_->scripts().size();
    Json answer = call(row.method, row.args);
    // The row details are checked for their number and then set to null, which lets the rest of
    // the answer be compared with the fixed frame.
    if (answer.contains("results")) {
      EXPECT_EQ(answer["results"].size(), 2u) << answer;
      answer["results"] = nullptr;
    }
    EXPECT_EQ(answer, row.answer) << row.method;
    EXPECT_EQ(keys_of(answer), keys_of(row.answer)) << row.method;
    // The progress and created events this call sent (an import of invoices sends no
    // import:progress).
    std::vector<std::string> sent;
    // The scripts are held in one local variable so that begin() and end() belong to the same
    // container.
    const auto scripts = page_->scripts();
    for (auto it = scripts.begin() + static_cast<std::ptrdiff_t>(sent_before); it != scripts.end(); ++it) {
      for (const char* channel : {"batch:progress", "invoice:created", "import:progress"})
        if (it->find(channel) != std::string::npos) sent.push_back(*it);
    }
    // Without an issuer the list must be empty: the refusal comes before even the first progress
    // event is sent.
    EXPECT_EQ(sent, row.with_issuer ? issued_events : std::vector<std::string>{}) << row.method;
  }
}

}  // namespace
}  // namespace nubelia::test
