/*
 * Drives the bridge's core calls as the page would and checks both the JSON answer and what is
 * left behind: values in the settings store, figures read from the database and the event scripts
 * kept by the recording page. Callbacks for a finished backup, a database split or a queue status
 * change are invoked directly on api_, so no real backup or submission is needed. Steps inside one
 * test share a store and a page, so their order matters: later expectations rest on earlier calls.
 * The last two tests need no bridge and check the declaration's text functions on literals and
 * temporary files.
 */
#include <ctime>
#include <filesystem>

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include "api/api_test_support.h"
#include "api/app_api.h"
#include "api/bridge_fixture.h"
#include "api/methods/declaration_fields.h"
#include "config/data_folders.h"
#include "config/secure_config.h"
#include "config/verifactu_config.h"
#include "services/aeat/background_service.h"
#include "services/backup/backups.h"
#include "services/security/entry_password.h"
#include "services/storage/storage_service.h"
#include "support/test_support.h"
#include "utils/logging.h"
#include "utils/timezone.h"

namespace nubelia::api {
namespace {

using test::RecordingPage;

using AppApiCore = test::BridgePageTest;

TEST_F(AppApiCore, AppInfoAndTranslations) {
  auto info = call("get_app_info");
  std::vector<std::string> keys;
  for (auto it = info.begin(); it != info.end(); ++it) keys.push_back(it.key());
  // The expected order is not alphabetical, so this also holds the answer to the order in which
  // its fields are built.
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "language", "theme", "platform"}));
  EXPECT_EQ(info["language"], "es");
  EXPECT_EQ(info["theme"], "dark");
  EXPECT_EQ(info["platform"], "linux");
  // Writing straight to the settings, past set_theme, shows that the theme is read at each call
  // and not remembered from the first.
  api_->secure_config()->set("theme", "blue");
  EXPECT_EQ(call("get_app_info")["theme"], "blue");

  auto es = call("get_translations");
  ASSERT_TRUE(es.is_object());
  EXPECT_FALSE(es.empty());
  auto en = call("get_translations", {"en"});
  EXPECT_NE(en, es);
  // Codes are matched by exact case, so "EN" is as unknown as "fr". The language is still Spanish
  // here, so these two lines do not tell a fall-back to Spanish from one to the current language.
  EXPECT_EQ(call("get_translations", {"EN"}), es);
  EXPECT_EQ(call("get_translations", {"fr"}), es);
  call("set_language", {"ca"});
  // An empty code stands for the current language, which is why the language is switched to
  // Catalan first.
  EXPECT_EQ(call("get_translations", {""}), call("get_translations", {"ca"}));
}

TEST_F(AppApiCore, LanguageAndThemeAreSavedAndAnnounced) {
  // The refused calls come first so that the empty script list proves a refusal announces nothing.
  EXPECT_EQ(call("set_language", {"EN"}), (Json{{"ok", false}, {"error", "Unknown language: EN"}}));
  EXPECT_EQ(call("set_theme", {"Dark"}), (Json{{"ok", false}, {"error", "Unknown theme: Dark"}}));
  EXPECT_TRUE(page_->scripts().empty());
  EXPECT_EQ(call("set_language", {"ca"}), (Json{{"ok", true}, {"lang", "ca"}}));
  EXPECT_EQ(call("set_theme", {"light"}), (Json{{"ok", true}, {"theme", "light"}}));
  // The change must reach three places: the running bridge, the settings file's store and, further
  // down, the answer of get_app_info.
  EXPECT_EQ(api_->current_lang(), "ca");
  EXPECT_EQ(api_->secure_config()->get("language"), "ca");
  EXPECT_EQ(api_->secure_config()->get("theme"), "light");
  // Stops the test here on a wrong count, since the next lines index into the list.
  ASSERT_EQ(page_->scripts().size(), 2u);
  EXPECT_EQ(page_->scripts()[0], "window.pyEvents && window.pyEvents.emit(\"language:changed\", {\"lang\": \"ca\"});");
  EXPECT_EQ(page_->scripts()[1], "window.pyEvents && window.pyEvents.emit(\"theme:changed\", {\"theme\": \"light\"});");
  EXPECT_EQ(call("get_app_info")["language"], "ca");
}

TEST_F(AppApiCore, EntryPasswordSettings) {
  set_log_to_stderr(false);
  Json enabled = {{"ok", true}, {"allowed", true}, {"enabled", true}};
  Json disabled = {{"ok", true}, {"allowed", true}, {"enabled", false}};
  Json wrong = {{"ok", false}, {"reason", "wrong_current"}};
  Json too_short = {{"ok", false}, {"reason", "too_short"}, {"min_length", 4}};
  Json ok = {{"ok", true}};
  // The steps run in order on one store, each relying on the password left by the one before. " ab
  // " is four characters long yet too short, so surrounding blanks do not count towards the
  // minimum, although they are part of the password that is kept. Disabling when no password is
  // set succeeds whatever text is given.
  struct Step {
    const char* method;
    Json args;
    Json answer;
  } steps[] = {
      {"get_entry_password_status", Json::array(), disabled},
      {"disable_entry_password", {"whatever"}, ok},
      {"set_entry_password", {nullptr, " ab "}, too_short},
      {"set_entry_password", {nullptr, "  abcd  "}, ok},
      {"get_entry_password_status", Json::array(), enabled},
      {"set_entry_password", {"abcd", "efgh"}, wrong},  // stored with the spaces
      {"set_entry_password", {"wrong", "x"}, wrong},    // wrong current wins over too short
      {"set_entry_password", {"  abcd  ", "n3w-pass"}, ok},
      {"disable_entry_password", {"  abcd  "}, wrong},
      {"disable_entry_password", {"n3w-pass"}, ok},
      {"get_entry_password_status", Json::array(), disabled},
  };
  for (const auto& s : steps) EXPECT_EQ(call(s.method, s.args), s.answer) << s.method << " " << s.args.dump();
  // The default given here is not null, so a null answer means that disabling stored a null rather
  // than leaving a password record.
  EXPECT_TRUE(api_->secure_config()->get("entry_password", "absent").is_null());
  // The arguments have no defaults: a call without them is rejected.
  EXPECT_FALSE(api_->call("set_entry_password", Json::array({"abcd"})).resolved);
}

// Both records are written straight into the store, since the normal call would not produce them.
// No password could ever match such a record, so demanding the current one would lock the user out
// for good.
TEST_F(AppApiCore, ARecordThatCanNeverVerifyCanBeReplacedOrRemoved) {
  set_log_to_stderr(false);
  auto store = api_->secure_config();
  // With zero iterations the record counts as no password at all: the status is off and any text
  // disables it.
  store->set("entry_password", Json{{"salt", "00"}, {"hash", "00"}, {"iterations", 0}});
  EXPECT_EQ(call("get_entry_password_status")["enabled"], false);
  EXPECT_EQ(call("disable_entry_password", {"anything"}), (Json{{"ok", true}}));
  // This record has a salt that is not hexadecimal and no iteration count. A new password may
  // replace it with an empty current one, and verifying against the store proves that the new
  // record works.
  store->set("entry_password", Json{{"salt", "xyz"}, {"hash", "00"}});
  EXPECT_EQ(call("set_entry_password", {"", "abcd"}), (Json{{"ok", true}}));
  EXPECT_TRUE(entry_password::verify(store.get(), "abcd"));
}

TEST_F(AppApiCore, HardwareIdIsSixteenDigitsEveryTime) {
  auto id = call("get_hardware_id");
  ASSERT_TRUE(id.is_string());
  auto text = id.get<std::string>();
  // "N/A" is an accepted answer for the identifier, so the digit checks apply only to a real one.
  // The final comparison still holds for both: two calls must agree.
  if (text != "N/A") {
    EXPECT_EQ(text.size(), 16u);
    // With no leading zero the sixteen digits keep their length even if the text is read as a
    // number.
    EXPECT_NE(text[0], '0');
    EXPECT_EQ(text.find_first_not_of("0123456789"), std::string::npos);
  }
  EXPECT_EQ(call("get_hardware_id"), id);
}

// The callbacks receive hand-made results, so the paths need not exist. Seven calls are made and
// six scripts expected, because the split size that is not a number sends nothing.
TEST_F(AppApiCore, BackupAndSplitCallbacksSendTheirEvents) {
  set_log_to_stderr(false);
  BackupMade made;
  made.local_path = "/b/nubelia_backup_20250314_102233.nbk";
  made.filename = "nubelia_backup_20250314_102233.nbk";
  made.size_bytes = 1234;
  made.timestamp = "20250314_102233";
  api_->on_backup_complete(made);
  auto settings = api_->secure_config()->get("backup_settings");
  EXPECT_EQ(settings["last_backup"], "20250314_102233");
  // This test has set neither of these values, so recording the time of a backup must leave a full
  // settings mapping and not last_backup alone.
  EXPECT_EQ(settings["enabled"], true);
  EXPECT_EQ(settings["idle_minutes"], 30);

  // An upload that failed: the notice names why, with no id.
  BackupMade refused_upload = made;
  refused_upload.timestamp = "20250314_112233";
  refused_upload.upload_tried = true;
  refused_upload.upload_error = "HTTP 503";
  api_->on_backup_complete(refused_upload);
  // The local copy exists even though its upload failed, so its time is recorded all the same. The
  // changed time stamp is what tells this record from the first.
  EXPECT_EQ(api_->secure_config()->get("backup_settings")["last_backup"], "20250314_112233");

  // Text in place of the mapping makes the time impossible to record, which must not cost the page
  // its notice.
  api_->secure_config()->set("backup_settings", "not a mapping");
  BackupMade unrecorded = made;
  unrecorded.timestamp = "x";
  api_->on_backup_complete(unrecorded);  // recording fails, event still sent
  api_->on_db_split_required(51);
  // A null size is announced as 0.0, and the whole number 51 above as 51.0, so the page gets a
  // decimal number in both cases.
  api_->on_db_split_required(nullptr);
  api_->on_db_split_required("not a size");  // nothing sent
  api_->on_db_split_complete(Json{{"split_performed", true}, {"seed_invoice", "N/A"}});

  auto script = [](const char* channel, const char* payload) {
    return std::string("window.pyEvents && window.pyEvents.emit(\"") + channel + "\", " + payload + ");";
  };
  std::vector<std::string> expected = {
      script("backup:complete",
             "{\"success\": true, \"local_path\": \"/b/nubelia_backup_20250314_102233.nbk\", \"filename\": "
             "\"nubelia_backup_20250314_102233.nbk\", \"size_bytes\": 1234, \"timestamp\": \"20250314_102233\", "
             "\"uploaded\": false}"),
      script("backup:complete",
             "{\"success\": true, \"local_path\": \"/b/nubelia_backup_20250314_102233.nbk\", \"filename\": "
             "\"nubelia_backup_20250314_102233.nbk\", \"size_bytes\": 1234, \"timestamp\": \"20250314_112233\", "
             "\"uploaded\": false, \"upload_error\": \"HTTP 503\", \"backup_id\": null}"),
      script("backup:complete",
             "{\"success\": true, \"local_path\": \"/b/nubelia_backup_20250314_102233.nbk\", \"filename\": "
             "\"nubelia_backup_20250314_102233.nbk\", \"size_bytes\": 1234, \"timestamp\": \"x\", "
             "\"uploaded\": false}"),
      script("db:split:start", "{\"current_size_mb\": 51.0}"),
      script("db:split:start", "{\"current_size_mb\": 0.0}"),
      script("db:split:done", "{\"split_performed\": true, \"seed_invoice\": \"N/A\"}"),
  };
  // Comparing the whole list checks the order of the events and that no extra one was sent.
  EXPECT_EQ(page_->scripts(), expected);
}

TEST_F(AppApiCore, InvoiceTemplate) {
  Json options = {"default", "modern", "elegant"};
  EXPECT_EQ(call("get_invoice_template"),
            (Json{{"ok", true}, {"template", "default"}, {"allowed", true}, {"options", options}}));
  EXPECT_EQ(call("set_invoice_template", {"Modern"}), (Json{{"ok", false}, {"error", "Unknown template: Modern"}}));
  EXPECT_EQ(call("set_invoice_template", {"modern"}), (Json{{"ok", true}, {"template", "modern"}}));
  EXPECT_EQ(call("get_invoice_template")["template"], "modern");
  // A stored name outside the offered options, which set_invoice_template would refuse, is read
  // back as the default instead of being passed to the page.
  api_->secure_config()->set("invoice_template", "classic");
  EXPECT_EQ(call("get_invoice_template")["template"], "default");
}

TEST_F(AppApiCore, DashboardPeriodsAndEmptyFigures) {
  std::time_t t = std::time(nullptr);
  std::tm local{};
  localtime_r(&t, &local);
  // The current period is Madrid's; only the generation time stamp is the machine's.
  const date::year_month_day madrid = madrid_today();
  // Only the year and month are filled in, in the form std::tm uses: years from 1900 and months
  // from 0. March 2026 is held as 126 and 2, and the expectations below turn it back into 2026,
  // month 3 and quarter 2 / 3 + 1 = 1.
  std::tm now{};
  now.tm_year = static_cast<int>(madrid.year()) - 1900;
  now.tm_mon = static_cast<int>(static_cast<unsigned>(madrid.month())) - 1;
  Json zero = {{"count", 0}, {"subtotal", 0.0}, {"vat", 0.0}, {"total", 0.0}};
  Json no_irpf = {{"irpf_total", 0.0}, {"irpf_invoice_count", 0}};
  auto stats = call("get_dashboard_stats");
  std::vector<std::string> keys;
  for (auto it = stats.begin(); it != stats.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"year", "month", "quarter", "month_stats", "year_stats", "irpf_month",
                                            "irpf_year", "quarter_vat", "pending_count", "generated_at"}));
  EXPECT_EQ(stats["year"], now.tm_year + 1900);
  EXPECT_EQ(stats["month"], now.tm_mon + 1);
  EXPECT_EQ(stats["quarter"], now.tm_mon / 3 + 1);
  EXPECT_EQ(stats["month_stats"], zero);
  EXPECT_EQ(stats["year_stats"], zero);
  EXPECT_EQ(stats["irpf_month"], no_irpf);
  EXPECT_EQ(stats["quarter_vat"], 0.0);
  EXPECT_EQ(stats["pending_count"], 0);
  char prefix[16];
  std::strftime(prefix, sizeof prefix, "%Y-%m-%dT", &local);
  // Only the date part is compared, as the time of day moves on between the two readings.
  EXPECT_EQ(stats["generated_at"].get<std::string>().rfind(prefix, 0), 0u);

  // A missing or null argument falls back to the current period, and so does month 0. Without a
  // quarter it follows from the month, so 11 gives 4 and 5 gives 2. A quarter that is given is
  // answered as it stands, even when it does not contain the month (2 with 3) or is no real
  // quarter (7).
  struct Case {
    Json args;
    int year, month, quarter;
  } cases[] = {
      {{2024}, 2024, now.tm_mon + 1, now.tm_mon / 3 + 1},
      {{2024, 11}, 2024, 11, 4},
      {{2024, 0}, 2024, now.tm_mon + 1, now.tm_mon / 3 + 1},
      {{2024, 2, 3}, 2024, 2, 3},
      {{2024, 2, 7}, 2024, 2, 7},
      {{nullptr, 5, nullptr}, now.tm_year + 1900, 5, 2},
  };
  for (const auto& c : cases) {
    auto out = call("get_dashboard_stats", c.args);
    EXPECT_EQ(out["year"], c.year) << c.args.dump();
    EXPECT_EQ(out["month"], c.month) << c.args.dump();
    EXPECT_EQ(out["quarter"], c.quarter) << c.args.dump();
  }
  // A year sent as text is refused, not converted.
  EXPECT_EQ(call("get_dashboard_stats", {"2024"})["reason"], "invalid_argument");
}

TEST_F(AppApiCore, DashboardFiguresAcrossYearsMonthsAndQuarters) {
  int serial = 0;
  // Inserts the row directly with SQL, so the test can choose dates, statuses and environments
  // freely. The total is the subtotal plus VAT less IRPF, so the first row comes to 100 + 21 - 15
  // = 106.
  auto add = [&](const std::string& date, const std::string& type, double subtotal, double vat, double irpf,
                 const std::string& status, const std::string& env) {
    ++serial;
    // The IRPF amount has no column in the insert below, so it reaches the store only through this
    // JSON, which must agree with the columns on the other figures.
    Json data = {{"invoice_number", std::to_string(serial)},
                 {"issue_date", date},
                 {"invoice_type", type},
                 {"subtotal", subtotal},
                 {"total_vat", vat},
                 {"total_amount", subtotal + vat - irpf},
                 {"irpf_amount", irpf},
                 {"environment", env}};
    auto db = api_->storage()->database().connect();
    SQLite::Statement q(db,
                        "INSERT INTO invoices (invoice_number, issue_date, invoice_type, issuer_nif, subtotal, "
                        "total_vat, total_amount, hash_value, environment, aeat_status, invoice_data) "
                        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    q.bind(1, std::to_string(serial));
    q.bind(2, date);
    q.bind(3, type);
    // Odd and even rows belong to different issuers, and the expected sums cover both.
    q.bind(4, serial % 2 ? "B11111111" : "A22222222");
    q.bind(5, subtotal);
    q.bind(6, vat);
    q.bind(7, subtotal + vat - irpf);
    // Sixty-three zeros and a one-digit serial make a distinct text of 64 characters, the length
    // of a SHA-256 in hexadecimal. A tenth row would make it 65.
    q.bind(8, std::string(63, '0') + std::to_string(serial));
    q.bind(9, env);
    q.bind(10, status);
    q.bind(11, data.dump());
    q.exec();
  };
  // Each row tests one rule: the SEED row lies in March but must stay out of the sums, the 2024
  // row must stay out of the 2025 figures, and the three environments are all counted.
  add("2025-03-10", "F1", 100, 21, 15, "Correcto", "production");
  add("2025-03-28", "F2", 10, 2.1, 0, "pending", "preproduction");
  add("2025-03-05", "SEED", 999, 99, 0, "Correcto", "production");
  add("2025-05-20", "F1", 200, 42, 30, "pending", "production");
  add("2025-11-02", "F1", 1000, 210, 0, "Correcto", "local_compliance");
  add("2024-03-10", "F1", 5000, 1050, 0, "Correcto", "production");

  auto march = call("get_dashboard_stats", {2025, 3});
  EXPECT_EQ(march["quarter"], 1);
  // Rows one and two give 100 + 10 = 110, VAT 21 + 2.1 = 23.1 and total 106 + 12.1 = 118.1.
  // Counting the SEED row would make the count 3.
  EXPECT_EQ(march["month_stats"], (Json{{"count", 2}, {"subtotal", 110.0}, {"vat", 23.1}, {"total", 118.1}}));
  EXPECT_EQ(march["year_stats"]["count"], 4);
  EXPECT_DOUBLE_EQ(march["year_stats"]["subtotal"].get<double>(), 1310.0);
  EXPECT_EQ(march["irpf_month"], (Json{{"irpf_total", 15.0}, {"irpf_invoice_count", 1}}));
  // The year's IRPF is 15 + 30 = 45 from two invoices; those with no IRPF add nothing to the
  // invoice count.
  EXPECT_EQ(march["irpf_year"], (Json{{"irpf_total", 45.0}, {"irpf_invoice_count", 2}}));
  EXPECT_DOUBLE_EQ(march["quarter_vat"].get<double>(), 23.1);
  // The pending count is not tied to the month asked for: one of the two pending rows is from May.
  EXPECT_EQ(march["pending_count"], 2);

  // Month and quarter are chosen independently: the month figures come from May while the VAT is
  // that of November's invoice, in the fourth quarter.
  auto may_q4 = call("get_dashboard_stats", {2025, 5, 4});
  EXPECT_EQ(may_q4["month_stats"]["count"], 1);
  EXPECT_DOUBLE_EQ(may_q4["quarter_vat"].get<double>(), 210.0);
  auto old = call("get_dashboard_stats", {2024, 3});
  EXPECT_EQ(old["year_stats"]["count"], 1);
  EXPECT_EQ(old["irpf_year"]["irpf_invoice_count"], 0);
}

TEST_F(AppApiCore, QueueControlWithoutACertificate) {
  set_log_to_stderr(false);
  Json idle = {{"pending_count", 0},
               {"service_running", false},
               {"last_error", ""},
               {"time_until_next", 0},
               {"next_submission_time", nullptr}};
  // Queue status can be read without a certificate; only starting the service or sending now is
  // refused, and each refusal names the reason.
  EXPECT_EQ(call("get_queue_status"), idle);
  EXPECT_EQ(call("toggle_background_service"), (Json{{"ok", false}, {"running", false}, {"reason", "no_certificate"}}));
  EXPECT_EQ(call("trigger_queue_now"), (Json{{"ok", false}, {"reason", "no_certificate"}}));
  EXPECT_FALSE(api_->queue()->is_running());
  EXPECT_TRUE(page_->scripts().empty());  // nothing started, nothing announced

  // The callback is called directly, as the service never started. Its event carries the status
  // and details given here, followed by the same five fields that get_queue_status answers.
  api_->on_background_status_change("stopped", Json::object());
  ASSERT_EQ(page_->scripts().size(), 1u);
  EXPECT_EQ(page_->scripts()[0],
            "window.pyEvents && window.pyEvents.emit(\"queue:status\", {\"status\": \"stopped\", \"details\": {}, "
            "\"pending_count\": 0, \"service_running\": false, \"last_error\": \"\", \"time_until_next\": 0, "
            "\"next_submission_time\": null});");
}

// A repeated shutdown must do no harm, and the page's own shutdown call, here the third, still
// gets a null answer.
TEST_F(AppApiCore, ShutdownRunsOnce) {
  api_->shutdown();
  api_->shutdown();
  EXPECT_FALSE(api_->queue()->is_running());
  EXPECT_EQ(call("shutdown"), Json(nullptr));
}

TEST_F(AppApiCore, TheResponsibleDeclarationIsShippedInEachLanguageAndNamesTheProducer) {
  // The expected names come from the same settings that fill the text, so a change of producer or
  // version needs no change here.
  const Json identity = verifactu_settings(kFallbackInstallationNumber);
  // Unlike get_translations, this call accepts a code in capitals: "EN" answers the English text
  // and reports "en". An unknown language gets the Spanish one and reports "es", so the page can
  // tell which text it received.
  struct Case {
    Json lang;
    const char* answered_lang;
    const char* heading;
  } cases[] = {
      {"es", "es", "DECLARACIÓN RESPONSABLE DEL SISTEMA INFORMÁTICO DE FACTURACIÓN\n"},
      {"EN", "en", "RESPONSIBLE DECLARATION OF THE INVOICING COMPUTER SYSTEM\n"},
      {"ca", "ca", "DECLARACIÓ RESPONSABLE DEL SISTEMA INFORMÀTIC DE FACTURACIÓ\n"},
      {"fr", "fr", "DECLARACIÓN RESPONSABLE DEL SISTEMA INFORMÁTICO DE FACTURACIÓN\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lang.dump());
    const Json answer = call("get_responsible_declaration", Json::array({c.lang}));
    ASSERT_EQ(answer["ok"], true) << answer.dump();
    EXPECT_EQ(answer["lang"], c.answered_lang);
    const std::string text = answer["text"];
    // Searching from position 0 only makes this a test that the text starts with the heading.
    EXPECT_EQ(text.rfind(c.heading, 0), 0u) << text.substr(0, 80);
    for (const char* key : {"producer_name", "producer_nif", "system_name", "version"}) {
      EXPECT_NE(text.find(identity[key].get<std::string>()), std::string::npos) << key;
    }
    EXPECT_NE(text.find("1007/2023"), std::string::npos);
    EXPECT_NE(text.find("HAC/1177/2024"), std::string::npos);
    EXPECT_EQ(text.find("{{"), std::string::npos) << "a mark was left unfilled";
  }
}

TEST(DeclarationText, MarksAreFilledFromTheIdentityAndEverythingElseStays) {
  const Json identity = {{"producer_name", "Soluciones Ñ S.L."},
                         {"producer_nif", "B99999999"},
                         {"version", 7},
                         {"installation_number", "42"}};
  // Being in the identity is not enough for a mark to be filled: installation_number has a value
  // there and still stays as written. A number such as version 7 is written as plain text, and a
  // mark that is never closed is kept unchanged.
  const std::pair<const char*, const char*> cases[] = {
      {"{{producer_name}} ({{producer_nif}})", "Soluciones Ñ S.L. (B99999999)"},
      {"v{{version}}.", "v7."},
      {"{{installation_number}} {{unknown}} {{system_id}}", "{{installation_number}} {{unknown}} {{system_id}}"},
      {"open {{producer_name", "open {{producer_name"},
      {"", ""},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(fill_declaration_fields(text, identity), expected) << text;
}

TEST(DeclarationText, LineEndsBecomeLineFeedsAndInvalidUtf8Fails) {
  test::TempDir dir;
  // The sample mixes a Windows line end with a lone carriage return, and both must become one line
  // feed. The byte order mark at the start and the blanks before the last line end must survive.
  test::write_file(dir / "crlf.txt", "\xEF\xBB\xBFL\xC3\xADnea 1\r\nl\xC3\xADnea 2\rend  \n");
  EXPECT_EQ(read_declaration_text((dir / "crlf.txt").string()), "\xEF\xBB\xBFL\xC3\xADnea 1\nl\xC3\xADnea 2\nend  \n");
  // In UTF-8 the byte ED opens a three-byte sequence, but plain letters follow it here, so the
  // file must be refused rather than shown with damaged characters.
  test::write_file(dir / "latin1.txt", "L\xEDnea");
  EXPECT_THROW(read_declaration_text((dir / "latin1.txt").string()), std::runtime_error);
}

}  // namespace
}  // namespace nubelia::api
