// The invoice register's hand-offs to the desktop through the real web view, offscreen: the
// page's calls reach Qt's clipboard, the system's opener and the native save dialog of the
// exports from the page-call threads, as the shell wires them.
#include <gtest/gtest.h>

#include <QClipboard>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QObject>
#include <QUrl>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "config/data_folders.h"
#include "integration/platform/bridge_window.h"
#include "integration/platform/dialog_user.h"
#include "platform/desktop_clipboard.h"
#include "platform/desktop_opener.h"
#include "services/storage/storage_service.h"
#include "services/verifactu/zip_entries.h"
#include "utils/json.h"
#include "utils/logging.h"
#include "utils/os_utils.h"

namespace nubelia::test {
namespace {

namespace fs = std::filesystem;

// Sends the register's calls from a real page and checks what comes out on the desktop side:
// clipboard text, opened file URLs, save dialogs, written zips and recorded events. The fixture
// puts the desktop clipboard and opener into the bridge and catches file URLs before a test body
// runs. Each test then goes through call(), which has the page make one call and hands back its
// answer. The export tests must make an issuer active first, and they set up a DialogUser before
// the call that opens the dialog.
constexpr const char* kIssuer = "B12345674";

// Stands in for the system's handlers: Qt hands every file URL here.
class FileUrlCatcher : public QObject {
  Q_OBJECT
 public:
  // Kept in order of arrival, so comparing the whole vector also catches a missing, repeated or
  // extra opening.
  std::vector<std::string> paths;
 public slots:
  // Qt finds this slot by the text "handle" given in SetUp. Renaming it or changing its parameter
  // still compiles, but the URLs would no longer arrive.
  void handle(const QUrl& url) { paths.push_back(url.toLocalFile().toStdString()); }
};

class RegisterPage : public NativeDialogPageTest {
 protected:
  void SetUp() override {
    NativeDialogPageTest::SetUp();
    page_.bridge().set_clipboard(std::make_shared<platform::DesktopClipboard>());
    page_.bridge().set_opener(std::make_shared<platform::DesktopOpener>());
    // From here on QDesktopServices::openUrl passes file URLs to catcher_ instead of starting a
    // program.
    QDesktopServices::setUrlHandler("file", &catcher_, "handle");
  }
  void TearDown() override {
    // The handler is registered for the whole process, so it is taken out while catcher_ still
    // exists and before another test can run into it.
    QDesktopServices::unsetUrlHandler("file");
    NativeDialogPageTest::TearDown();
  }

  // The page's answer to one call.
  Json call(const std::string& method, const Json& args = Json::array()) {
    // The page takes a list of [method, args] pairs. One pair is sent, such as
    // [["open_invoices_folder", []]], so the answer is at index 0.
    const Json answers = page_.run_calls(Json::array({Json::array({method, args})}));
    // Without this check a call that never resolved would be indexed as an array. The test is
    // marked failed and gets JSON null instead.
    if (!answers.is_array()) {
      ADD_FAILURE() << method << ": the page's call never resolved";
      return nullptr;
    }
    return answers[0];
  }
  // Saves the issuer straight into storage, then activates it through the page. The ASSERT needs a
  // void function, and on failure it leaves only this helper, not the calling test.
  void activate_issuer() {
    IssuerData d;
    d.nif = kIssuer;
    d.name = "Taller Ruiz";
    d.address = "Calle Sol 2";
    page_.bridge().storage()->issuers().save_issuer(d);
    ASSERT_EQ(call("set_active_issuer", {kIssuer})["ok"], true);
  }
  std::size_t events_of(const std::string& type) {
    return page_.bridge().storage()->events().get_events(kIssuer, type).size();
  }

  FileUrlCatcher catcher_;
};

TEST_F(RegisterPage, CopiedTextsReachTheClipboard) {
  // The number checks that a value which is not a string is copied as its decimal text.
  for (const Json& text : {Json("F1-2025/000007 ñ €"), Json(42)}) {
    EXPECT_EQ(call("copy_to_clipboard", Json::array({text})), (Json{{"ok", true}})) << text;
    const std::string expected = text.is_string() ? text.get<std::string>() : "42";
    EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), expected);
  }
}

TEST_F(RegisterPage, InvoicePdfAndFoldersOpenThroughTheSystemHandler) {
  const fs::path invoices = DataFolders::resolve().data("invoices");
  const fs::path pdf = invoices / "Factura_F1_2025_7.pdf";
  write_file(pdf, "%PDF-1.4");
  std::int64_t id = 0;
  {
    // The inner block closes the statement and the connection before the page's calls use the
    // database.
    auto db = page_.bridge().storage()->database().connect();
    SQLite::Statement q(db,
                        "INSERT INTO invoices (invoice_data, aeat_status, generation_timestamp, environment) "
                        "VALUES (?, 'Correcto', '2025-03-07T10:00:00+01:00', 'local')");
    // No stored path: found by its number, each "/" written "_".
    q.bind(1, Json{{"full_invoice_number", "F1/2025/7"}, {"invoice_number", "7"}}.dump());
    q.exec();
    id = db.getLastInsertRowid();
  }
  // The id goes in as a number here and as decimal text in the next call; both must find the same
  // row.
  EXPECT_EQ(call("open_invoice_pdf", {id}), (Json{{"ok", true}, {"path", pdf.string()}}));
  EXPECT_EQ(call("open_invoice_folder", {std::to_string(id)}), (Json{{"ok", true}, {"path", invoices.string()}}));
  EXPECT_EQ(call("open_invoices_folder"), (Json{{"ok", true}, {"path", DataFolders::resolve().data()}}));
  // One entry for each of the three calls, in call order: the PDF, its folder, then the data
  // folder itself.
  EXPECT_EQ(catcher_.paths, (std::vector<std::string>{pdf.string(), invoices.string(), DataFolders::resolve().data()}));
}

TEST_F(RegisterPage, YearlyExportAsksWhereInTheSaveDialog) {
  activate_issuer();
  TempDir dir;
  const fs::path chosen = dir / "inspeccion.zip";
  {
    // An empty choice plays the user who cancels, which must come back as cancelled and not as an
    // error.
    DialogUser user{std::string()};
    EXPECT_EQ(call("export_aeat_records", {2025}), (Json{{"ok", false}, {"cancelled", true}}));
    EXPECT_TRUE(user.save_mode);
    EXPECT_EQ(user.filters, (QStringList{"ZIP archive (*.zip)", "All files (*.*)"}));
    ASSERT_EQ(user.selected.size(), 1);
    EXPECT_EQ(fs::path(user.selected.front().toStdString()).filename(), "Nubelia_AEAT_2025_B12345674.zip");
  }
  // A cancelled export must leave no event; the finished one below then brings the count to
  // exactly one.
  EXPECT_EQ(events_of("EXPORTACION_REGISTROS_FACTURACION"), 0u);
  {
    // The user's choice may lie outside the data folder: it is the user's own answer.
    DialogUser user(chosen.string());
    // The year is text this time, a number above. The issuer has no invoices, so every count is 0,
    // yet the zip is still written.
    EXPECT_EQ(call("export_aeat_records", {"2025"}),
              (Json{{"ok", true},
                    {"path", chosen.string()},
                    {"invoices", 0},
                    {"per_trimester", {{"q1", 0}, {"q2", 0}, {"q3", 0}, {"q4", 0}}}}));
  }
  EXPECT_NO_THROW(read_zip(chosen));
  EXPECT_EQ(events_of("EXPORTACION_REGISTROS_FACTURACION"), 1u);
}

TEST_F(RegisterPage, EventLogExportProposesItsNameInTheReportsFolder) {
  activate_issuer();
  page_.bridge().event_log()->record_event("CAMBIO_CONFIG_OT", Json{{"n", 1}});
  TempDir dir;
  const fs::path chosen = dir / "eventos.zip";
  DialogUser user(chosen.string());
  const Json done = call("export_event_log");
  EXPECT_EQ(done["ok"], true) << done;
  EXPECT_EQ(done["path"], chosen.string());
  // A lower bound, since the log may hold more than the event recorded above.
  EXPECT_GE(done["events"].get<int>(), 1) << done;
  EXPECT_EQ(user.filters, (QStringList{"ZIP archive (*.zip)", "All files (*.*)"}));
  ASSERT_EQ(user.selected.size(), 1);
  // The dialog is offered a full path in the reports folder, although the user then picks another
  // place.
  EXPECT_EQ(fs::path(user.selected.front().toStdString()),
            fs::path(DataFolders::resolve().data("reports")) / "Nubelia_eventlog_B12345674.zip");
  EXPECT_FALSE(read_zip(chosen).empty());
  EXPECT_EQ(events_of("EXPORTACION_REGISTROS_EVENTOS"), 1u);
}

}  // namespace
}  // namespace nubelia::test

#include "register_page_test.moc"
