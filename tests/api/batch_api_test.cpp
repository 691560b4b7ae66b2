// Batch issuing from a file through the dispatcher (JSON in and out): the file dialog, the
// preview, issuing with its "batch:progress" events, and the one-step import.
#include <SQLiteCpp/Database.h>

#include <gtest/gtest.h>

#include <functional>

#include "api/api_test_support.h"
#include "api/bridge_fixture.h"
#include "api/methods/batch_methods.h"
#include "services/documents/recording_renderer.h"
#include "services/imports/imports_test_support.h"
#include "services/imports/invoice_template.h"
#include "services/storage/storage_service.h"
#include "support/log_capture.h"
#include "support/record_fingerprint.h"
#include "support/test_support.h"
#include "utils/errors.h"
#include "utils/timezone.h"

namespace nubelia::api {
namespace {

namespace fs = std::filesystem;

// Takes batch files through the page's methods, from the open dialog to the stored invoices. The
// fixture scripts the dialog, records the PDF rendering and fixes the clock, and its helpers write
// a file and have it picked, since the preview refuses a path the dialog did not return. Preview
// rows go back unchanged into the issuing call, while the one-step import does both at once.
// Results are checked in the JSON answers, in the scripts sent to the page and in the database.
constexpr const char* kHeader =
    "Referencia factura;NIF destinatario;Nombre destinatario;Fecha emisión;Concepto;"
    "Cantidad;Precio unitario;% IVA;Forma de pago\n";

class BatchApi : public test::BridgePageTest {
 protected:
  void SetUp() override {
    // The base comes first, because it sets up the `api_` that the dialogs are handed to.
    BridgePageTest::SetUp();
    // One object plays both the window host and the file dialogs, so a test can script the windows
    // and the chosen files together.
    dialogs_ = std::make_shared<test::ScriptedDialogs>();
    api_->set_window_host(dialogs_);
    api_->set_file_dialogs(dialogs_);
    // 23:30 UTC on 4 March is already 5 March in Madrid.
    set_clock_for_tests(
        [] { return SysTime{date::sys_days{date::year{2025} / 3 / 4}} + std::chrono::minutes(23 * 60 + 30); });
  }
  void TearDown() override {
    // Takes the fixed clock away again so that it does not carry over into later tests.
    set_clock_for_tests({});
    BridgePageTest::TearDown();
  }
  // Without a stored issuer the issuing is refused with "no_issuer", so the tests that issue call
  // this first.
  void add_issuer() {
    IssuerData d;
    d.nif = "B12345674";
    d.name = "Taller Ruiz S.L.";
    d.address = "Calle Mayor 1";
    store().issuers().save_issuer(d);
  }
  // A batch file the user chose in the open dialog.
  std::string file(const std::string& body, const char* name = "lote.csv") {
    // The header is row 1 of the file, so the first line of `body` is reported as row 2.
    return picked(test::write_text_file(dir_ / name, kHeader + body));
  }
  // Sends the path through the dialog, which is what makes later calls accept it. The file need
  // not exist, so a missing one can be tested too.
  std::string picked(const std::string& path) {
    dialogs_->answer = Json::array({path});
    EXPECT_EQ(call("pick_invoice_csv_file")["ok"], true);
    return path;
  }
  std::int64_t stored_invoices() {
    return store().database().connect().execAndGet("SELECT COUNT(*) FROM invoices").getInt64();
  }

  test::TempDir dir_;
  std::shared_ptr<test::ScriptedDialogs> dialogs_;
  // Made together with the fixture and not in SetUp, so it is ready if the base's SetUp asks for
  // the renderer.
  std::shared_ptr<test::RecordingRenderer> renderer_ = std::make_shared<test::RecordingRenderer>();
  std::shared_ptr<PdfRenderer> pdf_renderer() const override { return renderer_; }
};

TEST_F(BatchApi, TheDialogOffersTabularFilesOnTheMainWindow) {
  // Two files chosen, one answered: the first is taken.
  dialogs_->answer = Json::array({"/tmp/a.xlsx", "/tmp/b.csv"});
  EXPECT_EQ(call("pick_invoice_csv_file", Json::array({"Elige"})), (Json{{"ok", true}, {"path", "/tmp/a.xlsx"}}));
  EXPECT_EQ(dialogs_->asked_window, 7u);
  EXPECT_EQ(dialogs_->asked_types, std::vector<std::string>{"Tabular files (*.csv;*.xlsx)"});
  // An empty choice means the user closed the dialog, which is answered as cancelled and not as an
  // error.
  dialogs_->answer = Json::array();
  EXPECT_EQ(call("pick_invoice_csv_file"), (Json{{"ok", false}, {"cancelled", true}}));
  dialogs_->fail = true;
  EXPECT_EQ(call("pick_invoice_csv_file"), (Json{{"ok", false}, {"error", "dialog crashed"}}));
  // The dialog is still set to fail, yet the answer is about the window: a window is looked for
  // before the dialog opens.
  dialogs_->windows.clear();
  EXPECT_EQ(call("pick_invoice_csv_file"), (Json{{"ok", false}, {"error", "no window"}}));
}

TEST_F(BatchApi, PreviewRefusalsCarryTheirReasonsAndLines) {
  EXPECT_EQ(call("parse_invoice_csv", Json::array({"   "})), (Json{{"ok", false}, {"reason", "no_path"}}));
  EXPECT_EQ(call("parse_invoice_csv", Json::array({nullptr})), (Json{{"ok", false}, {"reason", "no_path"}}));
  // This file does not exist either, but the answer is that it was not picked, so that check comes
  // first.
  EXPECT_EQ(call("parse_invoice_csv", Json::array({(dir_ / "otro.csv").string()})),
            (Json{{"ok", false}, {"reason", "file_not_picked"}}));
  EXPECT_EQ(call("parse_invoice_csv", Json::array({picked((dir_ / "none.csv").string())})),
            (Json{{"ok", false}, {"reason", "file_not_found"}}));
  // A file with a header and nothing else.
  EXPECT_EQ(call("parse_invoice_csv", Json::array({file("")})), (Json{{"ok", false}, {"reason", "no_rows"}}));
  // The sixth field is the quantity, here 0, and the error names row 2 because the header counts
  // as row 1.
  EXPECT_EQ(call("parse_invoice_csv", Json::array({file("A;12345678Z;C;05/03/2025;S;0;1;21;01\n")})),
            (Json{{"ok", false}, {"reason", "parse_failed"}, {"errors", {"Row 2: Quantity must be greater than 0"}}}));
  // A folder passes as picked and as existing and fails only when it is read, so its error starts
  // with "Error: " and has no row number.
  const auto folder = call("parse_invoice_csv", Json::array({picked(dir_.path().string())}));
  EXPECT_EQ(folder["reason"], "parse_failed");
  ASSERT_EQ(folder["errors"].size(), 1u);
  EXPECT_EQ(folder["errors"][0].get<std::string>().rfind("Error: ", 0), 0u);
  EXPECT_EQ(call("batch_create_invoices", Json::array({Json::array()})), (Json{{"ok", false}, {"reason", "no_rows"}}));
  // No issuer has been added in this test, so even a list with a row in it is refused.
  EXPECT_EQ(call("batch_create_invoices", Json::array({Json::array({{{"invoice_ref", "A"}}})})),
            (Json{{"ok", false}, {"reason", "no_issuer"}}));
  // Refused calls send no progress, so the page has no bar to close.
  EXPECT_TRUE(scripts_with("batch:progress").empty());
}

TEST_F(BatchApi, FiveInvoicesArePreviewedThenIssuedWithProgressEvents) {
  add_issuer();
  std::string body;
  for (int i = 1; i <= 5; ++i) {
    const std::string ref = "L" + std::to_string(i);
    // Comes to 2 * 10.50 = 21.00 plus 21% (4.41) = 25.41. Odd invoices get a second line of 5.00
    // plus 10% = 5.50, which makes 30.91.
    body += ref + ";12345678Z;Cliente " + ref + ";05/03/2025;Servicio;2;10,50;21;01\n";
    if (i % 2) body += ref + ";12345678Z;Cliente " + ref + ";05/03/2025;Extra;1;5;10;01 - Efectivo\n";
  }
  // The spaces around the path are trimmed before it is looked up among the picked files.
  const auto preview = call("parse_invoice_csv", Json::array({" " + file(body) + " "}));
  ASSERT_EQ(preview["ok"], true) << preview.dump();
  // Eight lines make five invoices: lines with the same reference are joined into one.
  EXPECT_EQ(preview["count"], 5);
  EXPECT_EQ(preview["errors"], Json::array());
  EXPECT_EQ(preview["rows"][0]["issue_date"], "2025-03-05T00:00:00");
  EXPECT_EQ(preview["rows"][0]["total"], 30.91);

  // The series is trimmed as well, as the number F1-2025-000005 below shows.
  const auto answer = call("batch_create_invoices", Json::array({preview["rows"], false, " F1-2025 "}));
  ASSERT_EQ(answer["ok"], true) << answer.dump();
  EXPECT_EQ(answer["generated"], 5);
  EXPECT_EQ(answer["failed"], 0);
  ASSERT_EQ(answer["results"].size(), 5u);
  EXPECT_EQ(answer["results"][4]["invoice_number"], "F1-2025-000005");
  EXPECT_EQ(answer["results"][0]["total"], 30.91);

  // Seven events in this order: one at 0 before the first invoice, one after each of the five, and
  // a closing one marked done.
  std::vector<std::string> expected;
  expected.push_back(EventEmitter::event_script("batch:progress", {{"current", 0}, {"total", 5}, {"invoice_ref", ""}}));
  for (int i = 1; i <= 5; ++i) {
    expected.push_back(EventEmitter::event_script(
        "batch:progress", {{"current", i}, {"total", 5}, {"invoice_ref", "L" + std::to_string(i)}}));
  }
  expected.push_back(EventEmitter::event_script("batch:progress",
                                                {{"current", 5}, {"total", 5}, {"invoice_ref", ""}, {"done", true}}));
  EXPECT_EQ(scripts_with("batch:progress"), expected);
  // The whole batch sends a single event with its count, not one per invoice.
  EXPECT_EQ(scripts_with("invoice:created"), std::vector<std::string>{EventEmitter::event_script(
                                                 "invoice:created", {{"batch", true}, {"generated", 5}})});

  // Each issued invoice passes the outside checks: its record's fingerprint rebuilt from its
  // own XML, the chain of the issuer unbroken, and lines as in the file.
  EXPECT_EQ(stored_invoices(), 5);
  EXPECT_TRUE(store().invoices().verify_hash_chain("B12345674"));
  auto db = store().database().connect();
  // Ordered by id so that `n` matches the file's order and its parity tells which total to expect.
  SQLite::Statement q(db, "SELECT id, full_invoice_number, total_amount FROM invoices ORDER BY id");
  int n = 0;
  while (q.executeStep()) {
    ++n;
    // A missing XML becomes an empty text and stops the test on the next line, before anything is
    // read from it.
    const auto xml = store().submissions().get_invoice_xml(q.getColumn(0).getInt64()).value_or("");
    ASSERT_FALSE(xml.empty());
    const auto both = test::fingerprint_from_xml(xml);
    // The two fingerprints come joined by "|", and the halves must be the same.
    EXPECT_EQ(both.substr(0, both.find('|')), both.substr(both.find('|') + 1)) << q.getColumn(1).getString();
    EXPECT_EQ(test::element(xml, "FechaExpedicionFactura"), "05-03-2025");
    EXPECT_NEAR(q.getColumn(2).getDouble(), n % 2 ? 30.91 : 25.41, 1e-9);
  }
}

TEST_F(BatchApi, EachRowAnswersWhatWasIssuedOrWhyNot) {
  add_issuer();
  // Held numbers that send the series' next number back to one the issuer holds.
  store().database().connect().exec(
      "INSERT INTO invoices (invoice_series, invoice_number, full_invoice_number, issuer_nif) VALUES "
      "('A-2025', '000001', 'A-2025-000001', 'B12345674'), ('A-2025', '7x', 'A-2025-7x', 'B12345674')");
  const Json good = {{"invoice_ref", "A"},
                     {"recipient_name", "Uno"},
                     {"recipient_nif", "12345678Z"},
                     {"total", 12.1},
                     {"items", {{{"description", "S"}, {"quantity", 1}, {"unit_price", 10}, {"vat_rate", 21}}}}};
  Json undated = good;
  undated["invoice_ref"] = "B";
  undated["issue_date"] = "31/02/2025";
  // Names the series prepared above, so the next number collides with one already held.
  const Json duplicate = call("batch_create_invoices", Json::array({Json::array({good}), false, "A-2025"}));
  // Compared as text so that the order of the keys counts too. The error is copied from the answer
  // here and checked separately below.
  EXPECT_EQ(duplicate["results"].dump(), Json::array({{{"invoice_ref", "A"},
                                                       {"success", false},
                                                       {"error", duplicate["results"][0]["error"]},
                                                       {"reason", "duplicate_number"}}})
                                             .dump());
  EXPECT_NE(duplicate["results"][0]["error"].get<std::string>().find("already holds"), std::string::npos);

  // Without a series the numbers fall under F1 and the current year in Madrid, which the fixed
  // clock makes 2025.
  const Json answer = call("batch_create_invoices", Json::array({Json::array({good, undated})}));
  // One refused row does not turn the whole answer into a failure, and the good row before it is
  // still issued.
  ASSERT_EQ(answer["ok"], true) << answer.dump();
  const std::string series = "F1-" + std::to_string(madrid_year());
  const std::string pdf = answer["results"][0]["pdf_path"];
  EXPECT_NE(pdf.find("Factura_" + series + "-000001.pdf"), std::string::npos) << pdf;
  // The total is 10 plus 21% = 12.10. Row 2 here is the second entry of the list sent in, since
  // there is no header to count. The unreadable date carries an error but no `reason`, unlike the
  // duplicate number.
  EXPECT_EQ(
      answer["results"].dump(),
      Json::array(
          {{{"invoice_ref", "A"},
            {"success", true},
            {"invoice_number", series + "-000001"},
            {"pdf_path", pdf},
            {"total", 12.1},
            {"email_sent", false},
            {"email_error", ""}},
           {{"invoice_ref", "B"}, {"success", false}, {"error", "Row 2: the issue date '31/02/2025' cannot be read"}}})
          .dump());
}

TEST_F(BatchApi, OneStepImportKeepsTheRefusedRowsAndNoticesInItsAnswer) {
  add_issuer();
  // The negative price is on the third row of the file and belongs to invoice A, so A is dropped
  // whole, its good line included. B is dated the day before the fixed clock's date in Madrid.
  const auto path = file(
      "A;12345678Z;Uno;05/03/2025;S;1;10;21;01\n"
      "A;12345678Z;Uno;05/03/2025;S;1;-10;21;01\n"
      "B;12345678Z;Dos;04/03/2025;S;1;10;21;01\n");
  const auto answer = call("import_invoice_csv", Json::array({path}));
  ASSERT_EQ(answer["ok"], true) << answer.dump();
  EXPECT_EQ(answer["generated"], 1);
  EXPECT_EQ(answer["results"][0]["invoice_ref"], "B");
  // Refused rows, dropped invoices and changed dates share one list, so a non-empty `errors` does
  // not mean that nothing was issued.
  EXPECT_EQ(answer["errors"],
            (Json{"Row 3: Unit price cannot be negative", "Invoice A: not created because row 3 was refused",
                  "Invoice B: Issue date 04/03/2025 changed to today (05/03/2025) - AEAT requires "
                  "today's date"}));
  // Only B was stored.
  EXPECT_EQ(stored_invoices(), 1);
  EXPECT_EQ(call("import_invoice_csv", Json::array({picked((dir_ / "none.csv").string())})),
            (Json{{"ok", false}, {"reason", "file_not_found"}}));
}

TEST_F(BatchApi, TheTemplateWorkbookImportsInOneStep) {
  add_issuer();
  const auto path = (dir_ / "plantilla.xlsx").string();
  ASSERT_TRUE(imports::InvoiceTemplate::create_invoices_template(path));
  const auto answer = call("import_invoice_csv", Json::array({picked(path)}));
  ASSERT_EQ(answer["ok"], true) << answer.dump();
  // The example rows that the template ships with make two invoices, and they must import without
  // a single notice.
  EXPECT_EQ(answer["generated"], 2);
  EXPECT_EQ(answer["errors"], Json::array());
}

// A failure the services hand on is logged at the page edge, on the bridge's logger as the
// method's failure with its type, and not a second time (or without its type) by the service.
TEST_F(BatchApi, FailuresOfTheServicesAreLoggedOnTheBridgeWithTheirType) {
  // Each row runs a call that fails and names the one log line expected on the bridge, the error
  // type in it, and the service logger that must stay silent.
  const struct {
    const char* what;
    std::function<Json()> run;
    Json answer;  // the answer without its error text
    const char* logged;
    const char* type;
    const char* service_logger;
  } rows[] = {
      {"a store failure while importing a chain seed",
       [this] {
         // Renaming the table makes the next query on it fail inside the store. The other row does
         // not use the store, so nothing has to be renamed back.
         store().database().connect().exec("ALTER TABLE invoices RENAME TO invoices_away");
         return call("import_hash_seed", Json::array({"F1-2026", std::string(64, 'a'), "1", "31-12-2025"}));
       },
       Json{{"ok", false}, {"reason", "storage_error"}}, "import_hash_seed failed", "StoreError",
       "services.chain_seeds"},
      {"the issuing of a file stopped by a failure",
       [] {
         // Builds the refusal by hand, with the original exception inside, because the logged type
         // is taken from that exception.
         return file_refusal_answer(FileRefusal{FileRefusal::issue_failed,
                                                {"Row 3: refused"},
                                                std::make_exception_ptr(InvalidValueError("the issuing stopped"))},
                                    "the issuing stopped", true);
       },
       Json{{"ok", false}, {"errors", Json::array({"Row 3: refused"})}}, "batch_create_invoices failed",
       "InvalidValueError", "services.file_imports"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // Both captures start before the call, so that no line is missed.
    test::LogCapture bridge("api.app_api");
    test::LogCapture service(row.service_logger);
    Json answer = row.run();
    // The wording is left open: the text only has to be there, and it is then removed so the rest
    // can be compared exactly.
    EXPECT_FALSE(answer.value("error", "").empty()) << answer.dump();
    answer.erase("error");
    EXPECT_EQ(answer, row.answer);
    const auto lines = bridge.lines();
    ASSERT_EQ(lines.size(), 1u);
    // The line must begin with the method's failure and a line break; the type is looked for in
    // the whole text.
    EXPECT_EQ(lines[0].rfind(std::string("error - ") + row.logged + "\n", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find(row.type), std::string::npos) << lines[0];
    // The message on the right is evaluated only when the check fails, so `front()` is not called
    // on an empty list.
    EXPECT_TRUE(service.lines().empty()) << service.lines().front();
  }
}

}  // namespace
}  // namespace nubelia::api
