// Registration XML files of stored invoices (and where the page may have them written)
// and the hash-seed import, through the dispatcher on a real store in a temporary data
// folder.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <stdexcept>

#include "api/page_paths.h"
#include "api_test_support.h"
#include "bridge_fixture.h"
#include "services/invoicing/invoice_issuing.h"
#include "services/invoicing/issuing_fixture.h"
#include "services/storage/storage_service.h"
#include "utils/json.h"
#include "utils/os_utils.h"
#include "utils/text.h"

namespace nubelia::test {
namespace {

namespace fs = std::filesystem;

// Each test drives the page's methods through call() with a JSON argument list, then looks at the
// stored row and the written files directly through api_, so the answer and the side effect are
// checked separately.
class InvoiceXml : public BridgeTest {
 protected:
  void SetUp() override {
    BridgeTest::SetUp();
    // One object plays both the window host and the file dialogs, so a test can set the open
    // windows and the answer in one place and read back what was asked.
    dialogs_ = std::make_shared<ScriptedDialogs>();
    api_->set_window_host(dialogs_);
    api_->set_file_dialogs(dialogs_);
  }

  // The mode takes effect from the next call, so a test can issue an invoice in one mode and
  // handle the same row in another.
  void set_mode(const std::string& mode) { api_->secure_config()->set("verifactu_mode", mode); }

  // Issues an invoice (without a PDF) in the mode in force; answers its row id.
  std::int64_t issue(const std::string& number = "000001", const std::string& series = "F1-2025") {
    // A failed issue is only noted with EXPECT, since a function that returns a value cannot use
    // ASSERT. The caller then goes on with id 0.
    Invoice invoice = issuing_invoice("B12345674", number, series);
    auto result = api_->invoices()->create_invoice(invoice, api_->system_identity(), "es", false);
    EXPECT_TRUE(result.ok()) << result.message();
    return result ? result->invoice_id : 0;
  }
  // The fallback text keeps a missing row apart from a row whose XML is empty, which comes back as
  // "".
  std::string stored_xml(std::int64_t id) {
    return api_->storage()->submissions().get_invoice_xml(id).value_or("<no row>");
  }
  fs::path data() const { return data_.folder() / "data"; }
  // The stem is the series, a hyphen and the number: "F1-2025-000001" gives
  // Factura_F1-2025-000001.xml.
  fs::path aeat_copy(const std::string& stem) const {
    return api_->invoices()->aeat_xml_dir / ("Factura_" + stem + ".xml");
  }
  // A braced list at the call becomes a JSON array, so args({5, "x.xml"}) sends [5,"x.xml"].
  static std::string args(const Json& a) { return a.dump(); }

  std::shared_ptr<ScriptedDialogs> dialogs_;
};

TEST_F(InvoiceXml, LocalModeKeepsTheSignedRecordAndOffersItsFolder) {
  // Issued before any set_mode, in the fixture's starting mode. What the row holds matters only as
  // the text that must still be there at the end.
  const auto id = issue();
  const std::string soap = stored_xml(id);

  for (const char* mode : {"local_compliance", "disabled"}) {
    set_mode(mode);
    // A stored id, an unknown id and a text that is no id all get the same answer, so the mode has
    // to be looked at before the argument.
    for (const Json& which : {Json(id), Json(987654), Json("not a number")}) {
      EXPECT_EQ(call("generate_invoice_xml", Json::array({which}).dump()),
                (Json{{"ok", false}, {"reason", "no_xml_in_local_mode"}}))
          << mode << " " << which;
    }
  }
  EXPECT_EQ(stored_xml(id), soap);

  const fs::path folder = data() / "invoices" / "local_xml";
  // Removing the folder first makes the call prove that it creates the folder, and does not merely
  // name it.
  fs::remove_all(folder);
  EXPECT_EQ(call("get_invoice_xml_folder"), (Json{{"ok", true}, {"path", folder.string()}}));
  EXPECT_TRUE(fs::is_directory(folder));

  // The copy the user asks for is the standalone record, made afresh; the row keeps its SOAP XML.
  const fs::path target = data() / "exports" / "mine.xml";
  // The blanks around the path are trimmed before use: the answer carries the bare path, and that
  // is where the file is read from below.
  EXPECT_EQ(call("save_invoice_xml", args({id, "  " + target.string() + " "})),
            (Json{{"ok", true}, {"path", target.string()}}));
  const std::string saved = read_file(target);
  EXPECT_NE(saved.find("RegistroAlta"), std::string::npos);
  EXPECT_EQ(saved.find("Envelope"), std::string::npos);
  // Searching backwards from position 0 can match only at the very start, so a result of 0 would
  // mean that the file begins with the mark.
  EXPECT_NE(saved.rfind("\xEF\xBB\xBF", 0), 0u) << "no byte-order mark";
  EXPECT_EQ(stored_xml(id), soap);
  EXPECT_EQ(dialogs_->asked, 0);
}

TEST_F(InvoiceXml, SubmittingModeRebuildsTheSameRecordFromTheStoredChain) {
  set_mode("preproduction");
  const auto first = issue("000001");
  const auto second = issue("000002");
  const std::string issued = stored_xml(second);
  // The comparison further down is worth something only if this record links to its predecessor.
  // Without these two checks a rebuild that lost the chain could pass unnoticed.
  ASSERT_NE(issued.find("RegistroAnterior"), std::string::npos);
  ASSERT_NE(issued.find("F1-2025-000001"), std::string::npos);

  // The row is spoilt and the file removed, so both must be written again for the checks below to
  // hold.
  api_->storage()->submissions().update_invoice_xml(second, "stale");
  fs::remove(aeat_copy("F1-2025-000002"));
  const auto answer = call("generate_invoice_xml", args({second}));
  EXPECT_EQ(answer, (Json{{"ok", true}, {"path", aeat_copy("F1-2025-000002").string()}}));
  // Same fingerprint, link and generation time stamp: the record made at issue, unchanged.
  EXPECT_EQ(stored_xml(second), issued);
  EXPECT_EQ(read_file(aeat_copy("F1-2025-000002")), issued);
  // The id may also come as text: "1" works like 1.
  EXPECT_EQ(call("generate_invoice_xml", args({std::to_string(first)}))["ok"], true);

  EXPECT_EQ(call("generate_invoice_xml", "[424242]"), (Json{{"ok", false}, {"reason", "not_found"}}));
  // A full invoice number is not an id. Only the keys are compared, which leaves the wording of
  // the error free to change.
  const auto bad = call("generate_invoice_xml", R"(["F1-2025-000002"])");
  EXPECT_EQ(keys_of(bad), (std::vector<std::string>{"ok", "error"}));
  // An unfamiliar mode name such as "sandbox" is answered like the submitting modes: the folder is
  // offered in the local modes only.
  for (const char* mode : {"preproduction", "production", "sandbox"}) {
    set_mode(mode);
    EXPECT_EQ(call("get_invoice_xml_folder"), (Json{{"ok", false}, {"reason", "not_local_mode"}})) << mode;
  }
}

TEST_F(InvoiceXml, CopyNamesComeFromTheCleanedFullNumber) {
  set_mode("production");
  struct Case {
    const char* name;
    Json data;  // stored invoice fields laid over the issued ones
    std::string stem;
  };
  // Series and number are joined by a hyphen, and each slash or backslash becomes an underscore:
  // "A/B" and "7\8" give A_B-7_8. Dots stay, but "../.." turns into ".._..", which is a plain file
  // name and no longer a way up. With both fields empty a fixed name stands in.
  const std::vector<Case> cases = {
      {"no series, no number", {{"invoice_series", ""}, {"invoice_number", ""}}, "SinNumero"},
      {"slashes", {{"invoice_series", "A/B"}, {"invoice_number", "7\\8"}}, "A_B-7_8"},
      {"climbing out", {{"invoice_series", "../.."}, {"invoice_number", "x"}}, ".._..-x"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // The counter gives 000091, 000092 and 000093, so the invoices do not clash when they are
    // issued.
    const auto id = issue("00009" + std::to_string(++n));
    // The fields change after issue, so the expected name can only come from the row as it stands
    // when the XML is generated.
    api_->storage()->submissions().update_invoice_data(id, c.data);
    EXPECT_EQ(call("generate_invoice_xml", args({id})), (Json{{"ok", true}, {"path", aeat_copy(c.stem).string()}}))
        << c.name;
    EXPECT_TRUE(fs::exists(aeat_copy(c.stem))) << c.name;
  }
  // Only the direct entries of the folder two levels above the XML folder are looked at, not what
  // lies deeper.
  for (const auto& entry : fs::directory_iterator(api_->invoices()->aeat_xml_dir.parent_path().parent_path()))
    EXPECT_NE(entry.path().extension(), ".xml") << "nothing written beside the data folder";
}

TEST_F(InvoiceXml, ALaterInvoiceWithTheSameNumberRewritesItsOwnCopy) {
  set_mode("production");
  const auto first = issue("000005");
  const auto second = issue("000006");
  // A second issuer numbered by hand: issuing gave it the stem "..._2" beside the first.
  api_->storage()->submissions().update_invoice_data(second, Json{{"invoice_number", "000005"}});
  // The copy's name follows the stored document path, not the number alone: a PDF ending in
  // "000005_2.pdf" gives an XML ending in "000005_2.xml". Going by the number would overwrite the
  // first invoice's copy, which is what the last checks guard against.
  api_->storage()->invoices().update_invoice_documents(
      second, "", (api_->invoices()->output_dir / "Factura_F1-2025-000005_2.pdf").string());
  const std::string first_copy = read_file(aeat_copy("F1-2025-000005"));

  EXPECT_EQ(call("generate_invoice_xml", args({second})),
            (Json{{"ok", true}, {"path", aeat_copy("F1-2025-000005_2").string()}}));
  EXPECT_EQ(read_file(aeat_copy("F1-2025-000005")), first_copy);
  EXPECT_EQ(stored_xml(first), first_copy);
}

TEST_F(InvoiceXml, ARecordAcceptedByAeatKeepsItsXml) {
  set_mode("production");
  const auto id = issue();
  const fs::path copy = aeat_copy("F1-2025-000001");
  for (const char* status : {"Correcto", "AceptadoConErrores", "AceptadoConErrores:2001"}) {
    api_->storage()->submissions().update_aeat_status(id, status);
    // Row and file get marker texts that no generator would produce, so any rewriting of either
    // one shows. They are set again for each status to keep the rounds independent.
    api_->storage()->submissions().update_invoice_xml(id, "as accepted");
    write_file(copy, "file as accepted");
    EXPECT_EQ(call("generate_invoice_xml", args({id})), (Json{{"ok", false}, {"reason", "aeat_accepted"}})) << status;
    EXPECT_EQ(stored_xml(id), "as accepted") << status;
    EXPECT_EQ(read_file(copy), "file as accepted") << status;
  }
  // The accepted states count as a whole word, optionally followed by a colon and a code:
  // "AceptadoConErrores:2001" is protected, while "Correctos" merely starts like an accepted state
  // and is rebuilt.
  for (const char* status : {"Rechazado:3000", "pending", "Correctos"}) {
    api_->storage()->submissions().update_aeat_status(id, status);
    EXPECT_EQ(call("generate_invoice_xml", args({id}))["ok"], true) << status;
    EXPECT_NE(stored_xml(id), "as accepted") << status;
  }
}

TEST_F(InvoiceXml, ACopyThatCannotBeWrittenStillStoresTheXml) {
  set_mode("production");
  const auto id = issue();
  const fs::path blocked = data_.folder() / "blocked";
  write_file(blocked, "a file where the folder should be");
  // An empty folder setting and a folder path taken by a file both make the copy impossible. The
  // call still answers ok, with an empty path to say that there is no file, because the row has
  // been updated.
  for (const fs::path& folder : {fs::path(), blocked}) {
    api_->invoices()->aeat_xml_dir = folder;
    api_->storage()->submissions().update_invoice_xml(id, "stale");
    EXPECT_EQ(call("generate_invoice_xml", args({id})), (Json{{"ok", true}, {"path", ""}})) << folder;
    EXPECT_NE(stored_xml(id).find("RegistroAlta"), std::string::npos) << folder;
  }
}

TEST_F(InvoiceXml, SaveAsksForATargetWhenNoneIsGiven) {
  set_mode("production");
  const auto id = issue("000007", "F1-2026");
  const std::string soap = stored_xml(id);
  const fs::path a = data_.folder() / "a.xml", b = data_.folder() / "b.xml";
  // An empty `written` means that the save must leave neither a.xml nor b.xml behind.
  struct Case {
    const char* name;
    std::vector<std::uint64_t> windows;
    Json answer;
    bool fail;
    Json expected;
    fs::path written;
  };
  // The dialog may answer with a text or with a list, of which the first entry counts. Null, an
  // empty text and an empty list all mean cancelled, whereas a missing window or a failing dialog
  // is reported as an error with its message.
  const std::vector<Case> cases = {
      {"text answer", {7, 9}, a.string(), false, {{"ok", true}, {"path", a.string()}}, a},
      {"first of a list",
       {7, 9},
       Json::array({b.string(), a.string()}),
       false,
       {{"ok", true}, {"path", b.string()}},
       b},
      {"cancelled: null", {7}, nullptr, false, {{"ok", false}, {"cancelled", true}}, {}},
      {"cancelled: empty text", {7}, "", false, {{"ok", false}, {"cancelled", true}}, {}},
      {"cancelled: empty list", {7}, Json::array(), false, {{"ok", false}, {"cancelled", true}}, {}},
      {"no window", {}, a.string(), false, {{"ok", false}, {"error", "no window"}}, {}},
      {"dialog fails", {7}, a.string(), true, {{"ok", false}, {"error", "dialog crashed"}}, {}},
  };
  for (const auto& c : cases) {
    dialogs_->windows = c.windows;
    dialogs_->answer = c.answer;
    dialogs_->fail = c.fail;
    // A destination of blanks counts as none, so both forms must lead to the dialog.
    for (const char* dest : {"", "   "}) {
      // Each save starts without the file: an export never replaces one.
      fs::remove(a);
      fs::remove(b);
      EXPECT_EQ(call("save_invoice_xml", args({id, dest})), c.expected) << c.name;
      if (!c.written.empty())
        EXPECT_EQ(read_file(c.written), soap) << c.name;
      else
        EXPECT_FALSE(fs::exists(a) || fs::exists(b)) << c.name;
    }
  }
  // The last case left the dialog failing, so its error here proves that leaving out the argument
  // asks for a target too.
  EXPECT_EQ(call("save_invoice_xml", args({id})), (Json{{"ok", false}, {"error", "dialog crashed"}})) << "left out";
  dialogs_->fail = false;
  dialogs_->answer = a.string();
  call("save_invoice_xml", args({id}));
  // With only window 7 open in the last case, the dialog belongs to that window. The suggested
  // name is the full number without the "Factura_" prefix of the automatic copies.
  EXPECT_EQ(dialogs_->asked_window, 7u);
  EXPECT_EQ(dialogs_->asked_types, (std::vector<std::string>{"XML files (*.xml)", "All files (*.*)"}));
  EXPECT_EQ(dialogs_->asked_name, "F1-2026-000007.xml");
  EXPECT_EQ(dialogs_->asked_directory, "");

  // Without a series the suggestion falls back to a fixed name, although the row still has its
  // number.
  api_->storage()->submissions().update_invoice_data(id, Json{{"invoice_series", ""}});
  call("save_invoice_xml", args({id}));
  EXPECT_EQ(dialogs_->asked_name, "invoice.xml");

  api_->set_file_dialogs(nullptr);
  EXPECT_EQ(call("save_invoice_xml", args({id}))["ok"], false);
}

TEST_F(InvoiceXml, SaveInASubmittingModeFillsAnEmptyRowFirst) {
  set_mode("preproduction");
  const auto id = issue();
  const std::string soap = stored_xml(id);
  // An empty row is filled before the target is asked for. The null answer below cancels the save,
  // yet the rebuilt XML stays in the row and equals the one made at issue.
  api_->storage()->submissions().update_invoice_xml(id, "");
  dialogs_->answer = nullptr;
  EXPECT_EQ(call("save_invoice_xml", args({id})), (Json{{"ok", false}, {"cancelled", true}}));
  EXPECT_EQ(stored_xml(id), soap) << "stored before the dialog, kept when it is cancelled";

  // A row that already holds text is exported as it is. The marker would be lost if saving rebuilt
  // the record each time.
  api_->storage()->submissions().update_invoice_xml(id, "<as stored/>");
  const fs::path target = data() / "exports" / "stored.xml";
  EXPECT_EQ(call("save_invoice_xml", args({id, target.string()}))["ok"], true);
  EXPECT_EQ(read_file(target), "<as stored/>");

  // An unknown id is refused in both kinds of mode, even with a usable destination.
  for (const char* mode : {"preproduction", "local_compliance"}) {
    set_mode(mode);
    EXPECT_EQ(call("save_invoice_xml", args({31337, target.string()})), (Json{{"ok", false}, {"reason", "not_found"}}));
  }
  // Only the very first save had no destination; the later ones must not have opened a dialog.
  EXPECT_EQ(dialogs_->asked, 1);
  // The missing parent folders are not created, and the failure comes back as an error text, not
  // as a reason code.
  EXPECT_EQ(keys_of(call("save_invoice_xml", args({id, (data() / "exports" / "no" / "such" / "x.xml").string()}))),
            (std::vector<std::string>{"ok", "error"}));
}

// Every entry under the folders, by path: its kind, size, change time and (for regular
// files) content; links are not followed and FIFOs are not opened.
std::map<std::string, std::string> snapshot(const std::vector<fs::path>& roots) {
  std::map<std::string, std::string> out;
  for (const auto& root : roots) {
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
      struct stat st {};
      // lstat describes a link itself and not its target. An entry that vanishes between listing
      // and lstat is skipped.
      if (::lstat(it->path().c_str(), &st) != 0) continue;
      // The store's shared index (beside a file in write-ahead-log mode) is SQLite's
      // memory of who reads: every reader touches it, so only its presence counts.
      if (it->path().string().ends_with(".db-shm")) {
        out[it->path().string()] = "shared index";
        continue;
      }
      // Size and time alone could miss a quick rewrite of equal length. The nanoseconds narrow
      // that gap, and the inode number shows a file that was replaced by another one with the same
      // content.
      std::string entry = std::to_string(st.st_mode) + ":" + std::to_string(st.st_size) + ":" +
                          std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + ":" +
                          std::to_string(st.st_ino);
      // Only regular files are read: opening a FIFO that has no writer would block the test.
      if (S_ISREG(st.st_mode)) entry += ":" + std::to_string(std::hash<std::string>{}(read_file(it->path())));
      if (S_ISLNK(st.st_mode)) entry += "->" + fs::read_symlink(it->path()).string();
      out[it->path().string()] = entry;
    }
  }
  return out;
}

// save_invoice_xml's destinations as the page names them: only a save-dialog answer or a
// file inside the export folders is written; never the database, its journal files or the
// settings file; never a link, FIFO or folder.
// The paths whose entries differ between two snapshots.
std::vector<std::string> changed(const std::map<std::string, std::string>& before,
                                 const std::map<std::string, std::string>& after) {
  std::vector<std::string> out;
  // The first pass finds removed and altered paths, the second finds new ones, so an altered path
  // is listed once.
  for (const auto& [path, entry] : before)
    if (auto it = after.find(path); it == after.end() || it->second != entry) out.push_back(path);
  for (const auto& [path, entry] : after)
    if (!before.count(path)) out.push_back(path);
  return out;
}

// Adds an issued invoice, ready export folders and a folder outside the application's own. Tests
// take a snapshot with everything(), try a destination and compare, so a stray write anywhere in
// these folders is noticed.
class PageDestination : public InvoiceXml {
 protected:
  void SetUp() override {
    InvoiceXml::SetUp();
    // The mode is set before issuing, so xml_ holds the production record that a successful save
    // must write byte for byte.
    set_mode("production");
    id_ = issue();
    xml_ = stored_xml(id_);
    fs::create_directories(exports());
    fs::create_directories(data() / "reports");
  }
  // Hides the base version and resolves links in the path, so that the expected paths match the
  // resolved ones even where the temporary folder is itself reached through a link.
  fs::path data() const { return fs::weakly_canonical(InvoiceXml::data()); }
  fs::path exports() const { return data() / "exports"; }
  fs::path database() const { return api_->storage()->database().path(); }
  Json save(const std::string& dest) { return call("save_invoice_xml", args({id_, dest})); }
  // The application folders and the outside folder, everything in them.
  std::map<std::string, std::string> everything() { return snapshot({data_.folder(), elsewhere_.path()}); }

  TempDir elsewhere_;
  std::int64_t id_ = 0;
  std::string xml_;
};

TEST_F(PageDestination, RefusedDestinationsLeaveEveryFileAsItWas) {
  // The journal files exist only while SQLite writes (a stray one would be taken for a
  // crashed transaction): they are refused by name.
  fs::create_symlink(database(), exports() / "link.xml");
  fs::create_symlink(data_.settings_file(), exports() / "settings.xml");
  ASSERT_EQ(::mkfifo((exports() / "fifo.xml").c_str(), 0600), 0);
  fs::create_directories(exports() / "folder.xml");
  // A hard link is a regular file inside an allowed folder with a harmless name. Only comparing
  // the file's identity, not its path, tells that it is the settings file.
  fs::create_hard_link(data_.settings_file(), exports() / "hard.xml");
  const std::string db = database().string();
  struct Case {
    const char* name;
    std::string dest;
    const char* reason;
  };
  // The reasons also fix the order of the checks. The database reached through ".." lies outside
  // the export folders, yet it is reported as protected and not as a forbidden place.
  // "folder.xml/.." resolves to the export folder itself and is refused as a folder.
  const std::vector<Case> cases = {
      {"the database", db, "protected_file"},
      {"its journal, not there", db + "-journal", "protected_file"},
      {"its write-ahead log, not there", db + "-wal", "protected_file"},
      {"its shared memory, not there", db + "-shm", "protected_file"},
      {"the settings file", data_.settings_file().string(), "protected_file"},
      {"the database by way of ..", (exports() / ".." / "invoices.db").string(), "protected_file"},
      {"the settings file by a hard link", (exports() / "hard.xml").string(), "protected_file"},
      {"a link to the database", (exports() / "link.xml").string(), "not_a_regular_file"},
      {"a link to the settings file", (exports() / "settings.xml").string(), "not_a_regular_file"},
      {"a FIFO", (exports() / "fifo.xml").string(), "not_a_regular_file"},
      {"a folder", (exports() / "folder.xml").string(), "not_a_regular_file"},
      {"the export folder by ..", (exports() / "folder.xml" / "..").string(), "not_a_regular_file"},
      {"outside the data folder", (elsewhere_ / "copy.xml").string(), "destination_not_allowed"},
      {"beside the settings file", (data_.folder() / "copy.xml").string(), "destination_not_allowed"},
      {"the data folder itself", (data() / "copy.xml").string(), "destination_not_allowed"},
      {"out of the export folder by ..", (exports() / ".." / "copy.xml").string(), "destination_not_allowed"},
      {"a system file", "/etc/nubelia-test.xml", "destination_not_allowed"},
      {"relative", "exports/copy.xml", "unresolvable_path"},
  };
  const auto before = everything();
  for (const auto& c : cases) {
    // Opening a FIFO for writing waits for a reader, so a destination opened without checking its
    // kind could hang the test run.
    HangWatchdog watchdog(c.name);
    EXPECT_EQ(save(c.dest), (Json{{"ok", false}, {"reason", c.reason}})) << c.name;
    // The snapshot from before the loop serves all cases, so a change made by any of them stays
    // visible.
    EXPECT_EQ(changed(before, everything()), std::vector<std::string>{}) << c.name;
  }
  // Checked separately, since the snapshots do not cover /etc.
  EXPECT_FALSE(fs::exists("/etc/nubelia-test.xml"));
  EXPECT_EQ(dialogs_->asked, 0);
}

TEST_F(PageDestination, ExportFoldersAndDialogAnswersAreWrittenThroughARename) {
  // An existing file is never replaced: the export takes the next free name, written beside
  // it and renamed into place, so the old file (and a second name of it) keeps its bytes.
  const fs::path target = exports() / "F1.xml";
  const fs::path next = exports() / "F1_2.xml";
  write_file(target, "old");
  // Writing into the old file in place would change the bytes under both names, so the second name
  // shows that the old file was left alone.
  fs::create_hard_link(target, elsewhere_ / "old-name");
  EXPECT_EQ(save("  " + target.string() + " "), (Json{{"ok", true}, {"path", next.string()}}));
  EXPECT_EQ(read_file(next), xml_);
  EXPECT_EQ(read_file(target), "old");
  EXPECT_EQ(read_file(elsewhere_ / "old-name"), "old");
  std::vector<fs::path> left;
  for (const auto& entry : fs::directory_iterator(exports())) left.push_back(entry.path());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<fs::path>{target, next})) << "no temporary file is left behind";

  // A path containing ".." is fine as long as it resolves to a place inside an export folder:
  // reports/2026/../r.xml becomes reports/r.xml.
  const fs::path report = data() / "reports" / "2026" / "..";
  fs::create_directories(data() / "reports" / "2026");
  EXPECT_EQ(save((report / "r.xml").string())["ok"], true);
  EXPECT_EQ(read_file(data() / "reports" / "r.xml"), xml_);

  // What the dialog answered is honoured when the page names it again, exactly.
  const fs::path chosen = elsewhere_ / "chosen.xml";
  dialogs_->answer = chosen.string();
  EXPECT_EQ(save(""), (Json{{"ok", true}, {"path", chosen.string()}}));
  // The file is removed so that the later save finds the name free. Otherwise it would move on to
  // the next free name and the expected path would differ.
  fs::remove(chosen);
  const auto before = everything();
  // The remembered answer is compared as text: "./chosen.xml" means the same file but was not what
  // the dialog returned, so it is refused, as is a neighbour in the same folder.
  EXPECT_EQ(save((elsewhere_ / "." / "chosen.xml").string()),
            (Json{{"ok", false}, {"reason", "destination_not_allowed"}}));
  EXPECT_EQ(save((elsewhere_ / "other.xml").string()), (Json{{"ok", false}, {"reason", "destination_not_allowed"}}));
  EXPECT_EQ(changed(before, everything()), std::vector<std::string>{});
  EXPECT_EQ(save(chosen.string()), (Json{{"ok", true}, {"path", chosen.string()}}));
  EXPECT_EQ(read_file(chosen), xml_);
  // The last save went to the chosen path without a second question.
  EXPECT_EQ(dialogs_->asked, 1);
}

TEST_F(PageDestination, ADialogAnswerIsStillNeverTheDatabaseOrALink) {
  fs::create_symlink(database(), elsewhere_ / "link.xml");
  const auto before = everything();
  for (const fs::path& answer : {database(), data_.settings_file(), elsewhere_ / "link.xml"}) {
    dialogs_->answer = answer.string();
    // Choosing a file in the dialog lifts the folder rule only. Each target is tried as a dialog
    // answer and then named by the page, so having been answered once must not open the way
    // either.
    EXPECT_EQ(save("")["ok"], false) << answer;
    EXPECT_EQ(save(answer.string())["ok"], false) << answer;
  }
  EXPECT_EQ(changed(before, everything()), std::vector<std::string>{});
}

TEST(SaveDialogAnswers, KeepsTheLatestAnswersOnly) {
  api::SaveDialogAnswers answers;
  answers.remember("");
  EXPECT_FALSE(answers.contains(""));
  // The loop runs up to and including kKept, which is one answer more than fits, so the oldest,
  // "/a/0", drops out.
  for (std::size_t i = 0; i <= api::SaveDialogAnswers::kKept; ++i) answers.remember("/a/" + std::to_string(i));
  EXPECT_FALSE(answers.contains("/a/0"));
  EXPECT_TRUE(answers.contains("/a/1"));
  EXPECT_TRUE(answers.contains("/a/" + std::to_string(api::SaveDialogAnswers::kKept)));
  answers.remember("/a/1");  // noted again: newest now, so it outlives the others
  // Adds kKept - 1 answers, just enough to push out all but the newest. If kKept were 3, the list
  // 1, 2, 3 becomes 2, 3, 1 when "/a/1" is noted again, and two more answers leave "/a/1", "/b/0"
  // and "/b/1".
  for (std::size_t i = 0; i + 1 < api::SaveDialogAnswers::kKept; ++i) answers.remember("/b/" + std::to_string(i));
  EXPECT_TRUE(answers.contains("/a/1"));
  EXPECT_FALSE(answers.contains("/a/2"));
}

class RevealPath : public BridgeTest {
 protected:
  void SetUp() override {
    BridgeTest::SetUp();
    // The recording opener takes the place of the desktop, so a test can see which folder would
    // have been shown and can make opening fail.
    api_->set_opener(opener_);
    fs::create_directories(data());
  }
  void TearDown() override { BridgeTest::TearDown(); }
  fs::path data() const { return fs::weakly_canonical(data_.folder() / "data"); }
  // The value is wrapped in an array as it is, so null and numbers also reach the method as its
  // single argument.
  Json reveal(const Json& path) { return call("reveal_path_in_os", Json::array({path}).dump()); }

  std::shared_ptr<RecordingOpener> opener_ = std::make_shared<RecordingOpener>();
};

TEST_F(RevealPath, OnlyFoldersInsideTheDataFolderAreShown) {
  TempDir elsewhere;
  fs::create_symlink(elsewhere.path(), data() / "link_out");
  // The name begins with the data folder's own name, so a plain text prefix test would wrongly
  // take it for something inside.
  fs::create_directories(data_.folder() / "data2");
  write_file(data() / "invoices" / "Factura_1.pdf", "%PDF");
  const Json refused_outside = {{"ok", false}, {"reason", "outside_data_dir"}};
  struct Case {
    const char* name;
    Json path;
    Json expected;
  };
  // An accepted path comes back trimmed, resolved and without a trailing slash, and a missing
  // folder inside the data folder is created. Refused paths carry a reason, while a path inside
  // that is a file is reported as an opening error.
  const std::vector<Case> cases = {
      {"null", nullptr, {{"ok", false}, {"reason", "no_path"}}},
      {"blanks", " \t ", {{"ok", false}, {"reason", "no_path"}}},
      {"the data folder", data().string() + "/", {{"ok", true}, {"path", data().string()}}},
      {"invoices, padded",
       "  " + (data() / "invoices").string() + " ",
       {{"ok", true}, {"path", (data() / "invoices").string()}}},
      {"missing, created",
       (data() / "reports" / "2026").string(),
       {{"ok", true}, {"path", (data() / "reports" / "2026").string()}}},
      {"dot-dot inside",
       (data() / "x" / ".." / "budgets").string(),
       {{"ok", true}, {"path", (data() / "budgets").string()}}},
      {"dot-dot out", (data() / ".." / "..").string(), refused_outside},
      {"link leading out", (data() / "link_out").string(), refused_outside},
      {"below a link leading out", (data() / "link_out" / "sub").string(), refused_outside},
      {"sibling with the name as prefix", (data_.folder() / "data2").string(), refused_outside},
      {"system folder", "/etc", refused_outside},
      {"relative", "data", refused_outside},
      {"a file", (data() / "invoices" / "Factura_1.pdf").string(), {{"ok", false}, {"error", "open_failed"}}},
  };
  for (const auto& c : cases) {
    opener_->opened.clear();
    EXPECT_EQ(reveal(c.path), c.expected) << c.name;
    if (c.expected["ok"] == true) {
      // The opener must receive the resolved path from the answer, not the text the page sent.
      EXPECT_EQ(opener_->opened, std::vector<std::string>{c.expected["path"]}) << c.name;
      EXPECT_TRUE(fs::is_directory(c.expected["path"].get<std::string>())) << c.name;
    } else {
      EXPECT_TRUE(opener_->opened.empty()) << c.name;
    }
  }
  // Creating the folder before checking it would have made "sub" through the link, outside the
  // data folder.
  EXPECT_FALSE(fs::exists(elsewhere / "sub"));

  // An allowed folder still gives an error when the opener reports failure, the same one as for a
  // file.
  opener_->answer = false;
  EXPECT_EQ(reveal(data().string()), (Json{{"ok", false}, {"error", "open_failed"}}));
  EXPECT_EQ(keys_of(reveal(42)), (std::vector<std::string>{"ok", "error"}));
}

TEST_F(RevealPath, AllowListIsTheDataFolderAndItsDocumentFolders) {
  std::vector<std::string> expected;
  // The empty name stands for the data folder itself. The lists are compared element by element,
  // so the order counts too.
  for (const char* name : {"", "contracts", "archives", "reports", "invoices", "budgets"})
    expected.push_back((name[0] ? data() / name : data()).string());
  EXPECT_EQ(api::read_file_allowlist_roots(api_->folders()), expected);
  EXPECT_TRUE(fs::is_directory(data() / "archives"));
}

class HashSeed : public BridgeTest {
 protected:
  Json seed(const Json& series, const Json& hash, const Json& number = "000123", const Json& date = "31-12-2025") {
    return call("import_hash_seed", Json::array({series, hash, number, date}).dump());
  }
  // 64 hexadecimal digits, in lower case so that the change to upper case on storing can be seen.
  const std::string hash_ = std::string(32, 'a') + std::string(32, '7');
};

TEST_F(HashSeed, ChecksEachArgumentInOrder) {
  const Json series_bad = {{"ok", false}, {"reason", "invalid_series"}};
  const Json hash_bad = {{"ok", false}, {"reason", "invalid_hash"}};
  const Json date_bad = {{"ok", false}, {"reason", "invalid_date"}};
  struct Case {
    const char* name;
    Json series, hash, number, date;
    Json expected;
  };
  // A series is upper-case letters, optional digits, a hyphen and a four-digit year. The pairs of
  // bad values fix the order of the checks: series before hash, and date before number, although
  // the number comes earlier among the arguments. Null counts as an empty series, but a number is
  // not turned into text.
  const std::vector<Case> cases = {
      {"lower-case series", "f1-2026", hash_, "1", "01-01-2026", series_bad},
      {"two-digit year", "F1-26", hash_, "1", "01-01-2026", series_bad},
      {"underscore", "F1_2026", hash_, "1", "01-01-2026", series_bad},
      {"no letters", "2026", hash_, "1", "01-01-2026", series_bad},
      {"five-digit year", "F1-20260", hash_, "1", "01-01-2026", series_bad},
      {"digits before letters", "1F-2026", hash_, "1", "01-01-2026", series_bad},
      {"empty series", nullptr, hash_, "1", "01-01-2026", series_bad},
      {"bad series before bad hash", "f1", "xyz", "", "", series_bad},
      {"63 characters", "F1-2026", hash_.substr(1), "1", "01-01-2026", hash_bad},
      {"65 characters", "F1-2026", hash_ + "a", "1", "01-01-2026", hash_bad},
      {"not hex", "F1-2026", "g" + hash_.substr(1), "1", "01-01-2026", hash_bad},
      {"0x prefix", "F1-2026", "0x" + hash_.substr(2), "1", "01-01-2026", hash_bad},
      {"day-first, one digit", "F1-2026", hash_, "1", "1-1-2026", date_bad},
      {"slashes", "F1-2026", hash_, "1", "01/01/2026", date_bad},
      {"year first", "F1-2026", hash_, "1", "2026-01-01", date_bad},
      {"bad date before empty number", "F1-2026", hash_, "", "x", date_bad},
      {"number of blanks", "F1-2026", hash_, "   ", "01-01-2026", {{"ok", false}, {"reason", "invalid_number"}}},
      {"series not text",
       2026,
       hash_,
       "1",
       "01-01-2026",
       {{"ok", false}, {"reason", "storage_error"}, {"error", "expected text, got 2026"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(seed(c.series, c.hash, c.number, c.date), c.expected) << c.name;
  // A refused seed must leave no record behind.
  EXPECT_TRUE(api_->storage()->numbering().get_seed_records().empty());
}

TEST_F(HashSeed, StoresTheSeedOnceAndInUpperCase) {
  // All four values are trimmed, line breaks included. Only the form of the date is checked, not
  // the calendar, so the 31st of February is stored as given.
  EXPECT_EQ(seed("  F1-2026 ", " " + hash_ + "\n", " 000123 ", " 31-02-2026 "), (Json{{"ok", true}}));
  auto seeds = api_->storage()->numbering().get_seed_records();
  ASSERT_EQ(seeds.size(), 1u);
  EXPECT_EQ(seeds[0].series, "F1-2026");
  EXPECT_EQ(seeds[0].hash, to_upper_ascii(hash_));
  EXPECT_EQ(seeds[0].date, "31-02-2026");
  // The call names no issuer, so the record has none.
  EXPECT_EQ(seeds[0].issuer_nif, "");
  EXPECT_EQ(seed("F-2026", std::string(64, 'C'))["ok"], true);
  EXPECT_EQ(seed("FAC12-2026", std::string(64, 'd'))["ok"], true);

  const Json seeded = {{"ok", false}, {"reason", "series_already_seeded"}};
  // Either match is enough to refuse: the series alone, or the fingerprint alone. The second case
  // works in any letter case because fingerprints are stored in upper case.
  EXPECT_EQ(seed("F1-2026", std::string(64, 'e')), seeded) << "same series";
  EXPECT_EQ(seed("G1-2026", to_upper_ascii(hash_)), seeded) << "same fingerprint, other case, new series";

  // A series that ordinary invoices already use counts as well.
  Invoice invoice = issuing_invoice("B12345674", "000001", "H1-2025");
  ASSERT_TRUE(api_->invoices()->create_invoice(invoice, api_->system_identity(), "es", false).ok());
  EXPECT_EQ(seed("H1-2025", std::string(64, 'f')), seeded);
  // F1-2026, F-2026 and FAC12-2026 were stored; the refused calls added nothing.
  EXPECT_EQ(api_->storage()->numbering().get_seed_records().size(), 3u);
}

TEST_F(InvoiceXml, WrittenRecordsFollowTheAeatSchemas) {
  auto schemas = aeat_schema_dir();
  NUBELIA_NEEDS(schemas, "the published AEAT and Facturae schemas",
                "put them in ../shared/schemas beside the checkout or name their folder in NUBELIA_SCHEMA_DIR");
  // A missing xmllint fails the test, so that an unchecked record cannot pass for a valid one.
  if (!which("xmllint")) FAIL() << "the xmllint command is needed to validate against the schemas";
  set_mode("production");
  // Issued first so that the invoice under test has a predecessor, which puts the link to the
  // previous record under the schema check too.
  issue("000001");
  const auto id = issue("000002");
  ASSERT_EQ(call("generate_invoice_xml", args({id}))["ok"], true);
  // The change of mode makes the save write the standalone record, so the same invoice is
  // validated in both its forms.
  set_mode("local_compliance");
  const fs::path local = data() / "exports" / "local.xml";
  ASSERT_EQ(call("save_invoice_xml", args({id, local.string()}))["ok"], true);
  for (const fs::path& file : {aeat_copy("F1-2025-000002"), local}) {
    // The --nonet option keeps xmllint from fetching schemas over the network, so the result
    // depends on the local folder alone. A document that does not validate gives a non-zero exit
    // code.
    auto r = run_process(
        {"xmllint", "--noout", "--nonet", "--schema", (*schemas / "aeat" / "all.xsd").string(), file.string()});
    EXPECT_EQ(r.exit_code, 0) << file << "\n" << r.err << r.out;
  }
}

}  // namespace
}  // namespace nubelia::test
