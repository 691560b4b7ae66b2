// The settings screen through the dispatcher: certificate, VERI*FACTU mode with the
// production commitment, quarterly alert switches and the SMTP account.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>

#include <SQLiteCpp/Database.h>
#include <gtest/gtest.h>

#include "api/invoice_form_payload.h"
#include "api/methods/settings_methods.h"
#include "api_test_support.h"
#include "bridge_fixture.h"
#include "config/secure_config.h"
#include "models/value_readers.h"
#include "services/aeat/background_service.h"
#include "services/backup/backups.h"
#include "services/invoicing/issuer_repository.h"
#include "services/storage/issuer_store.h"
#include "support/io_faults.h"
#include "support/log_capture.h"
#include "support/test_certificates.h"
#include "utils/timezone.h"

namespace nubelia::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kNif = "B12345678";
constexpr const char* kOtherNif = "B12345674";
// The blanks at both ends matter: they show that saving keeps a password exactly as typed, while a
// path is trimmed. The log test searches for the "Cl4ve" part.
constexpr const char* kCertPassword = " Cl4ve del certificado ";

// Today's UTC date moved by `days`, as "YYYY-MM-DD".
std::string utc_day(int days) { return date::format("%F", date::floor<date::days>(system_now()) + date::days{days}); }

// Runs each settings method through the bridge as the page would, then checks the answer against
// the state behind it: the settings, the issuer table and the queue. Tests often write that state
// directly first, to reach situations that the methods themselves would refuse to create.
class SettingsApi : public BridgeTest {
 protected:
  // The bridge takes its arguments as JSON text, so the array is dumped first. A lone argument is
  // wrapped with Json::array by the callers, because a one-element brace list may be read as a
  // copy of that element instead of an array.
  Json call_json(const std::string& method, const Json& args = Json::array()) { return call(method, args.dump()); }
  SecureConfig& config() { return *api_->secure_config(); }
  const IssuerStore& issuers() { return store().issuers(); }

  // An issuer in the roster, made the active one when `active`.
  void add_issuer(const std::string& nif, bool active) {
    // The repository is built over the API's own storage and settings, so the methods under test
    // see the new issuer and the active choice at once.
    IssuerRepository repo(share_store(api_->storage(), &StorageService::issuers), api_->secure_config());
    auto added = repo.add({{"nif", nif}, {"name", "Taller " + nif}, {"address", "Calle Mayor 1"}});
    // A failed ASSERT returns from this helper only; the calling test runs on, without the issuer
    // it wanted.
    ASSERT_TRUE(added.ok()) << added.message();
    if (active) {
      ASSERT_TRUE(repo.set_active(nif));
    }
  }

  // A PKCS#12 file of a throw-away authority, protected by kCertPassword.
  fs::path certificate(const std::string& name, const CertSpec& spec = {}) {
    // The authority is made on first use, so tests without real certificates skip the key
    // generation. Later certificates of the same test come from the same authority.
    if (!pki_) pki_ = std::make_unique<TestPki>(certs_.path() / "pki");
    return pki_->make_p12(pki_->issue(name, spec), name + ".p12", kCertPassword);
  }

  // Declared before pki_, so it is destroyed after it: the authority works in a folder below this
  // one.
  TempDir certs_;
  std::unique_ptr<TestPki> pki_;
};

// ---- certificate --------------------------------------------------------------------------

// The certificate's path and password go to the settings file in one save: one rename
// onto the file when it works, and when its sync fails (EIO) neither the path nor the
// password changes, in memory or in the file. An issue signed with a password that does not
// open the saved certificate is still issued, and its answer warns that it was not signed.
TEST_F(SettingsApi, CertificatePathAndPasswordAreOneSaveAndAFailedSigningIsTold) {
  const std::string firma = certificate("firma").string();
  const std::string nuevo = certificate("nuevo").string();
  // The recorded events carry paths as text and are compared with ==, so the settings path is made
  // absolute and normalized first.
  const std::string settings_file = fs::absolute(config().get_config_path()).lexically_normal().string();
  {
    // The block limits the recorder to this one save, so the count below covers no other write.
    // Saving path and password separately would give two renames.
    test::IoFaults faults;
    ASSERT_EQ(call_json("save_certificate_config", {firma, kCertPassword}), (Json{{"ok", true}}));
    const auto events = faults.events();
    EXPECT_EQ(
        std::count_if(events.begin(), events.end(),
                      [&](const test::IoEvent& e) { return e.kind == test::IoEvent::rename && e.to == settings_file; }),
        1);
  }
  const std::string before = read_file(settings_file);
  {
    test::IoFaults faults;
    // The name with a leading dot and a further suffix belongs to the temporary file, not to the
    // settings file itself. Its sync comes before the rename, so a failure there must leave the
    // old file in place.
    faults.fail_sync([](const std::string& p) { return p.find("/.secure_config.json.") != std::string::npos; });
    const Json answer = call_json("save_certificate_config", {nuevo, "otra clave"});
    EXPECT_EQ(answer["ok"], false) << answer;
    EXPECT_EQ(answer["reason"], "settings_not_saved") << answer;
  }
  // The getters show the values in memory, and the comparison with `before` shows the file byte
  // for byte. Both are needed, since a save could fail on disk after changing the values in
  // memory.
  EXPECT_EQ(config().get_certificate_path(), firma);
  EXPECT_EQ(config().get_certificate_password(), kCertPassword);
  EXPECT_EQ(read_file(settings_file), before);

  // Saving does not try the password on the certificate: a pair that does not match is accepted,
  // and the mismatch shows only when an invoice is signed.
  ASSERT_EQ(call_json("save_certificate_config", {nuevo, "not its password"}), (Json{{"ok", true}}));
  const Json issued = call_json("create_invoice", Json::array({test::invoice_form("A", "0001")}));
  ASSERT_EQ(issued["ok"], true) << issued;
  // rfind with position 0 is a prefix test: it gives 0 only when the text starts there. A missing
  // warning reads as the empty string, so it fails the check without throwing.
  EXPECT_EQ(issued.value("warning", std::string()).rfind("Signing failed: the local record (XML) was not signed", 0),
            0u)
      << issued;
}

TEST_F(SettingsApi, CertificatePickerAsksForPkcs12FilesOnTheFirstWindow) {
  auto dialogs = std::make_shared<ScriptedDialogs>();
  api_->set_file_dialogs(dialogs);
  // With no window to attach to, the method must answer before it opens a dialog, which is why the
  // count of questions stays at 0.
  dialogs->windows.clear();
  api_->set_window_host(dialogs);
  EXPECT_EQ(call("pick_certificate_file"), (Json{{"ok", false}, {"reason", "no_window"}}));
  EXPECT_EQ(dialogs->asked, 0);

  dialogs->windows = {7, 9};
  // The dialog may answer with a list even when one file was asked for; the first entry is taken.
  // The next answer is a bare string, which is accepted too, and its leading blank is kept because
  // trimming is left to the save.
  dialogs->answer = Json::array({"/home/u/firma.p12", "/home/u/otra.pfx"});
  EXPECT_EQ(call("pick_certificate_file", R"(["Certificado"])"), (Json{{"ok", true}, {"path", "/home/u/firma.p12"}}));
  EXPECT_EQ(dialogs->asked_window, 7u);
  EXPECT_EQ(dialogs->asked_types, (std::vector<std::string>{"PKCS12 files (*.p12;*.pfx)"}));
  EXPECT_FALSE(dialogs->asked_multiple);
  EXPECT_EQ(dialogs->asked_directory, "");
  dialogs->answer = " /home/u/firma.pfx";
  EXPECT_EQ(call("pick_certificate_file"), (Json{{"ok", true}, {"path", " /home/u/firma.pfx"}}));
  // An empty list, a null and an empty string all mean that the user closed the dialog. They are
  // told apart from the failure below, which carries an error text and no "cancelled".
  for (Json cancelled : {Json::array(), Json(nullptr), Json("")}) {
    dialogs->answer = cancelled;
    EXPECT_EQ(call("pick_certificate_file"), (Json{{"ok", false}, {"cancelled", true}})) << cancelled;
  }
  dialogs->fail = true;
  EXPECT_EQ(call("pick_certificate_file"), (Json{{"ok", false}, {"error", "dialog crashed"}}));
}

TEST_F(SettingsApi, CertificateStatusShowsTheSavedPathAndWhetherSomethingIsThere) {
  const fs::path file = certs_ / "firma.p12";
  // One byte is enough, as the status looks only for an entry at the path and never opens it as a
  // certificate.
  write_file(file, "x");
  struct Row {
    std::optional<std::string> saved;
    Json visual;
    bool has_cert;
  };
  // The order matters: settings made by one row remain for the next, so the row with nothing saved
  // has to come first. Its null `visual` means that the switch is not written at all, and the
  // expected answer is then false.
  const Row rows[] = {
      {std::nullopt, nullptr, false},
      {file.string(), true, true},
      {(certs_ / "borrado.p12").string(), false, false},
      {certs_.path().string(), true, true},  // a folder is an entry too
  };
  for (const auto& row : rows) {
    if (row.saved) config().set_certificate_path(*row.saved);
    if (!row.visual.is_null()) config().set_pdf_visual_signature(row.visual);
    EXPECT_EQ(call("get_certificate_status"), (Json{{"ok", true},
                                                    {"has_cert", row.has_cert},
                                                    {"cert_path_display", row.saved.value_or("")},
                                                    {"has_visual_signature", row.visual == true}}))
        << row.saved.value_or("(nothing)");
  }
}

TEST_F(SettingsApi, SavingTheCertificateStoresBothAndHandsOnlyAFullPairToTheQueue) {
  // Starts before the first save, so the search at the end covers the log lines of every save in
  // this test, the refused ones included.
  LogCapture log("api.app_api");
  const std::string firma = certificate("firma").string();
  const std::string nuevo = certificate("nuevo").string();
  // Only the path loses its surrounding blanks. The password is expected back with its own, since
  // they are part of what opens the file.
  EXPECT_EQ(call_json("save_certificate_config", {"  " + firma + "  ", kCertPassword}), (Json{{"ok", true}}));
  EXPECT_EQ(config().get_certificate_path(), firma);
  EXPECT_EQ(config().get_certificate_password(), kCertPassword);
  EXPECT_EQ(api_->queue()->cert_path(), firma);
  EXPECT_TRUE(api_->queue()->certificate_configured());

  // An empty password clears the stored one; the queue goes on with the pair it had.
  EXPECT_EQ(call_json("save_certificate_config", {nuevo, ""}), (Json{{"ok", true}}));
  EXPECT_EQ(config().get_certificate_password(), "");
  EXPECT_EQ(api_->queue()->cert_path(), firma);
  // Null counts as empty for both values, so this clears the stored path as well. The queue still
  // holds the first pair afterwards, because an incomplete pair is not handed over.
  EXPECT_EQ(call_json("save_certificate_config", {nullptr, nullptr}), (Json{{"ok", true}}));
  EXPECT_EQ(config().get_certificate_path(), "");

  // A path with no certificate file there is refused and stores nothing.
  EXPECT_EQ(call_json("save_certificate_config", {"/certs/firma.p12", kCertPassword}),
            (Json{{"ok", false}, {"reason", "file_not_found"}, {"error", "/certs/firma.p12"}}));
  EXPECT_EQ(config().get_certificate_path(), "");
  EXPECT_EQ(api_->queue()->cert_path(), firma);

  // The path is good here, so the refusal can only come from the password being a number. It is
  // not turned into the text "1234".
  EXPECT_EQ(call_json("save_certificate_config", {firma, 1234})["ok"], false);
  for (const auto& line : log.lines()) EXPECT_EQ(line.find("Cl4ve"), std::string::npos) << line;
}

TEST_F(SettingsApi, CertificateTestAnswersLocalFaultsInOrderBeforeAnyNetwork) {
  const fs::path good = certificate("good");
  const fs::path damaged = certs_ / "damaged.p12";
  write_file(damaged, "not a PKCS#12 file");
  config().set_certificate_password(kCertPassword);  // never used in place of the page's
  std::atomic<int> probes{0};
  // The callable is the connection probe. It counts its calls and answers false, so a pair that
  // passes the local checks ends as "offline" and the test needs no network.
  api_->set_certificate_test_route({{}, [&] {
                                      ++probes;
                                      return false;
                                    }});
  struct Row {
    Json path, password;
    Json expected;
    int probes;
  };
  // The rows follow the order of the checks: blank path, blank password, missing file, wrong
  // password, then the probe. The second row has two faults, a blank path and a wrong password,
  // and must report the path. The count is 1 only in the last row, where everything local is
  // right.
  const Row rows[] = {
      {"", kCertPassword, {{"ok", false}, {"reason", "no_cert"}}, 0},
      {"   ", "wrong", {{"ok", false}, {"reason", "no_cert"}}, 0},
      {good.string(), "", {{"ok", false}, {"reason", "no_password"}}, 0},
      {" " + (certs_ / "gone.p12").string() + " ",
       kCertPassword,
       {{"ok", false}, {"reason", "file_not_found"}, {"error", (certs_ / "gone.p12").string()}},
       0},
      {good.string(), "wrong password", {{"ok", false}, {"reason", "invalid_password"}}, 0},
      {good.string(), kCertPassword, {{"ok", false}, {"reason", "offline"}}, 1},
  };
  for (const auto& row : rows) {
    probes = 0;
    EXPECT_EQ(call_json("test_certificate", {row.path, row.password}), row.expected) << row.path;
    EXPECT_EQ(probes, row.probes) << row.path;
  }
  // A file that cannot be parsed must not be reported as a wrong password, so it has no "reason".
  // Only the start of the error is fixed here; what follows it may vary.
  const Json broken = call_json("test_certificate", {damaged.string(), kCertPassword});
  EXPECT_EQ(broken["ok"], false);
  EXPECT_FALSE(broken.contains("reason"));
  EXPECT_EQ(broken["error"].get<std::string>().rfind("Failed to load certificate: ", 0), 0u) << broken;
}

TEST_F(SettingsApi, OnlyTheSavedCertificateIsEverPickedUp) {
  // A certificate lying in the working folder is not the user's choice.
  const fs::path previous = fs::current_path();
  TempDir work;
  fs::create_directories(work / "customer_certificates");
  write_file(work / "customer_certificates" / "ajeno.p12", "x");
  // The working folder belongs to the whole process, so it is put back at the end. The checks
  // between use EXPECT, which goes on after a failure and so still reaches that line.
  fs::current_path(work.path());
  const fs::path saved = certs_ / "elegido.p12";
  write_file(saved, "x");

  EXPECT_EQ(api_->find_certificate_path(), "");
  config().set_certificate_path(saved.string());
  config().set_certificate_password("guardada");
  EXPECT_EQ(api_->find_certificate_path(), saved.string());
  // With the file gone, the search answers empty although the path is still stored.
  // certificate_credentials does not look at the disk and goes on returning that path.
  fs::remove(saved);
  EXPECT_EQ(api_->find_certificate_path(), "");
  // The signer still gets the saved path, and CERT_PASSWORD wins over the stored password.
  EXPECT_EQ(api_->certificate_credentials(), std::make_pair(saved.string(), std::string("guardada")));
  ::setenv("CERT_PASSWORD", "del entorno", 1);
  EXPECT_EQ(api_->certificate_credentials().second, "del entorno");
  ::unsetenv("CERT_PASSWORD");
  // Must run before `work` is destroyed, or the process would be left in a deleted folder.
  fs::current_path(previous);
}

TEST_F(SettingsApi, VisibleSignatureSwitchStoresTheTruthOfItsArgument) {
  // The argument is judged by truthiness and stored as a real boolean: 1 and "si" become true,
  // while null, 0 and "" become false. The raw argument never reaches the settings.
  for (const auto& [given, stored] : std::vector<std::pair<Json, bool>>{
           {true, true}, {nullptr, false}, {1, true}, {0, false}, {"si", true}, {"", false}}) {
    EXPECT_EQ(call_json("set_visual_signature", Json::array({given})), (Json{{"ok", true}})) << given;
    EXPECT_EQ(config().get("pdf_visual_signature"), Json(stored)) << given;
  }
}

// ---- VERI*FACTU mode ----------------------------------------------------------------------

TEST_F(SettingsApi, ReadingTheModeResolvesTheLegacyValueAndReportsTheBinding) {
  // Reading has a side effect: "disabled" is answered as "local_compliance" and that value is also
  // written back, as the check on the stored setting shows. The unknown text used further down is
  // returned unchanged.
  config().set("verifactu_mode", "disabled");
  EXPECT_EQ(
      call("get_verifactu_mode"),
      (Json{
          {"ok", true}, {"mode", "local_compliance"}, {"active_issuer_nif", ""}, {"active_issuer_committed", false}}));
  EXPECT_EQ(config().get("verifactu_mode"), "local_compliance");
  add_issuer(kNif, true);
  // The end date lies 30 days back, yet the issuer is still reported as committed. A binding
  // counts here until it is ended, not until its date passes.
  issuers().set_issuer_commitment(kNif, "production", utc_day(-30));
  config().set("verifactu_mode", "modo raro");
  EXPECT_EQ(
      call("get_verifactu_mode"),
      (Json{{"ok", true}, {"mode", "modo raro"}, {"active_issuer_nif", kNif}, {"active_issuer_committed", true}}));
}

TEST_F(SettingsApi, ModeChangesFollowTheCommitment) {
  // In `other_bound` the issuer exists and can carry a binding, but none is active, so the method
  // cannot tell whose commitment applies.
  enum class Issuers { none, active, other_bound };
  struct Row {
    const char* name;
    Json stored;
    Issuers roster;
    // A null commitment means that none is written. A null `until` beside a commitment means a
    // binding without an end date yet.
    Json commitment, until;  // of the issuer in the roster
    Json target;
    Json expected;
    const char* mode_after;
  };
  // Read once, so that the stored end date and the one expected in the answer are the same text.
  const std::string today = utc_day(0);
  // Entering production is not done by this method. It answers with what a confirmation needs and
  // leaves the mode alone; the confirm call makes the change.
  const Json refused_entry = {
      {"ok", false},
      {"reason", "requires_commitment_confirmation"},
      {"confirmation_payload",
       {{"active_issuer_nif", kNif}, {"current_mode", "preproduction"}, {"target_mode", "production"}}}};
  // The end date itself still binds: with today as the date, leaving is refused, and with
  // yesterday it is allowed. A binding without an end date can be left, but one whose date cannot
  // be read keeps production. In the "legacy value" row the target equals the resolved mode, so
  // nothing is written and the file keeps "disabled", unlike after a read.
  const Row rows[] = {
      {"case differs",
       "local_compliance",
       Issuers::none,
       nullptr,
       nullptr,
       "Production",
       {{"ok", false}, {"reason", "invalid_mode"}},
       "local_compliance"},
      {"empty",
       "local_compliance",
       Issuers::none,
       nullptr,
       nullptr,
       "",
       {{"ok", false}, {"reason", "invalid_mode"}},
       "local_compliance"},
      {"null",
       "local_compliance",
       Issuers::none,
       nullptr,
       nullptr,
       nullptr,
       {{"ok", false}, {"reason", "invalid_mode"}},
       "local_compliance"},
      {"legacy value",
       "disabled",
       Issuers::none,
       nullptr,
       nullptr,
       "local_compliance",
       {{"ok", true}, {"mode", "local_compliance"}, {"unchanged", true}},
       "disabled"},
      {"blanks trimmed",
       "local_compliance",
       Issuers::none,
       nullptr,
       nullptr,
       " preproduction ",
       {{"ok", true}, {"mode", "preproduction"}},
       "preproduction"},
      {"entering production", "preproduction", Issuers::active, nullptr, nullptr, "production", refused_entry,
       "preproduction"},
      {"end date today",
       "production",
       Issuers::active,
       "production",
       today,
       "local_compliance",
       {{"ok", false}, {"reason", "commitment_active"}, {"commitment_until", today}},
       "production"},
      {"end date passed",
       "production",
       Issuers::active,
       "production",
       utc_day(-1),
       "preproduction",
       {{"ok", true}, {"mode", "preproduction"}},
       "preproduction"},
      {"bound, still open",
       "production",
       Issuers::active,
       "production",
       nullptr,
       "local_compliance",
       {{"ok", true}, {"mode", "local_compliance"}},
       "local_compliance"},
      {"unreadable end date",
       "production",
       Issuers::active,
       "production",
       "31/12/2099",
       "local_compliance",
       {{"ok", false}, {"reason", "commitment_unreadable"}, {"commitment_until", "31/12/2099"}},
       "production"},
      {"no active issuer, another bound",
       "production",
       Issuers::other_bound,
       "production",
       nullptr,
       "local_compliance",
       {{"ok", false}, {"reason", "no_active_issuer"}},
       "production"},
      {"no issuer at all",
       "production",
       Issuers::none,
       nullptr,
       nullptr,
       "local_compliance",
       {{"ok", true}, {"mode", "local_compliance"}},
       "local_compliance"},
  };
  for (const auto& row : rows) {
    // A fresh roster for each row; the lifecycle log keeps what earlier rows wrote.
    config().set("active_issuer_nif", "");
    // Also runs before any issuer exists, so deleting an absent one has to be harmless. The
    // setting is emptied first, so it never names a deleted issuer.
    issuers().delete_issuer(kNif);
    if (row.roster != Issuers::none) add_issuer(kNif, row.roster == Issuers::active);
    // The row needs an issuer in the roster and none active, so the setting is emptied whatever
    // the add left in it.
    if (row.roster == Issuers::other_bound) config().set("active_issuer_nif", "");
    if (!row.commitment.is_null()) {
      issuers().set_issuer_commitment(kNif, row.commitment.get<std::string>(),
                                      row.until.is_null() ? std::nullopt : std::optional(row.until.get<std::string>()));
    }
    // Counted after the setup, so only entries written by the mode change itself can make a
    // difference.
    const size_t entries_before = issuers().list_verifactu_lifecycle(kNif).size();
    // Written straight to the settings: going through the method would apply the very rules under
    // test, and could not enter production.
    config().set("verifactu_mode", row.stored);
    EXPECT_EQ(call_json("set_verifactu_mode", Json::array({row.target})), row.expected) << row.name;
    EXPECT_EQ(config().get("verifactu_mode"), row.mode_after) << row.name;
    const auto lifecycle = issuers().list_verifactu_lifecycle(kNif);
    // Leaving production ends a binding only when there is an active issuer. In the "no issuer at
    // all" row `left` is true, but there is nothing to end, so the log must not grow.
    const bool left = row.expected["ok"] == true && row.stored == "production";
    if (left && row.roster == Issuers::active) {
      // The binding ends: entry written, commitment emptied, exit stamped, end date kept.
      const IssuerCommitment after = issuers().get_issuer_commitment(kNif);
      EXPECT_FALSE(after.commitment) << row.name;
      EXPECT_EQ(model_values::text_or_null(after.commitment_until), row.until) << row.name;
      EXPECT_TRUE(after.ended_at) << row.name;
      // ASSERT, because the next two lines index the list and must not run on an empty one.
      ASSERT_EQ(lifecycle.size(), entries_before + 1) << row.name;
      EXPECT_EQ(lifecycle[0].action, "ended");
      EXPECT_EQ(lifecycle[0].reason, "user reverted from production");
    } else {
      EXPECT_EQ(lifecycle.size(), entries_before) << row.name;
    }
  }
}

// The end date is a UTC day: half an hour into 1 January in Madrid is still 31 December.
TEST_F(SettingsApi, TheEndDateIsComparedWithTheUtcDay) {
  add_issuer(kNif, true);
  using std::chrono::minutes;
  // Midnight UTC at the start of 2027. Minus 30 minutes gives 23:30 UTC on 31 December, which is
  // 00:30 on 1 January in Madrid, and the binding still holds. Plus 30 minutes gives 00:30 UTC on
  // 1 January, and it no longer does.
  const auto new_year = date::sys_days{date::year{2027} / 1 / 1};
  const std::pair<SysTime, Json> rows[] = {
      {new_year - minutes(30), {{"ok", false}, {"reason", "commitment_active"}, {"commitment_until", "2026-12-31"}}},
      {new_year + minutes(30), {{"ok", true}, {"mode", "local_compliance"}}},
  };
  for (const auto& [now, expected] : rows) {
    set_clock_for_tests([now] { return now; });
    // Both values are written again in each round, because a successful change ends the binding
    // and leaves production.
    issuers().set_issuer_commitment(kNif, "production", "2026-12-31");
    config().set("verifactu_mode", "production");
    EXPECT_EQ(call_json("set_verifactu_mode", Json::array({"local_compliance"})), expected);
  }
  // The test clock would outlive this test, so it is taken out again here.
  set_clock_for_tests({});
}

TEST_F(SettingsApi, ConfirmingBindsTheActiveIssuerAndNeverShortensABinding) {
  EXPECT_EQ(call("confirm_verifactu_production_commitment"),
            (Json{{"ok", true}, {"mode", "production"}, {"reason", "no_active_issuer"}}));
  // Confirming without an active issuer still switches the mode, but it binds nobody and creates
  // no issuer. The "reason" in the answer tells the page so.
  EXPECT_EQ(issuers().get_issuer_count(), 0);
  EXPECT_EQ(config().get("verifactu_mode"), "production");

  add_issuer(kNif, true);
  const Json bound = {{"ok", true}, {"mode", "production"}, {"committed_nif", kNif}};
  EXPECT_EQ(call("confirm_verifactu_production_commitment"), bound);
  EXPECT_EQ(issuers().get_issuer_commitment(kNif).commitment, "production");
  // Confirming leaves the binding open. The end date comes later, with an invoice issued in
  // production.
  EXPECT_FALSE(issuers().get_issuer_commitment(kNif).commitment_until);

  // The first production invoice set the end date: confirming again keeps it.
  const std::string until = utc_day(200);
  issuers().set_issuer_commitment(kNif, "production", until);
  EXPECT_EQ(call("confirm_verifactu_production_commitment"), bound);
  EXPECT_EQ(issuers().get_issuer_commitment(kNif).commitment_until, until);
  EXPECT_EQ(call_json("set_verifactu_mode", Json::array({"local_compliance"}))["reason"], "commitment_active");

  // After an ended binding a new confirmation starts an open one.
  issuers().set_issuer_commitment(kNif, "production", utc_day(-1));
  // The date has passed, so leaving is allowed and ends the binding. The old date stays in the
  // record then, and it is the next confirmation that has to drop it.
  EXPECT_EQ(call_json("set_verifactu_mode", Json::array({"local_compliance"})),
            (Json{{"ok", true}, {"mode", "local_compliance"}}));
  EXPECT_EQ(call("confirm_verifactu_production_commitment"), bound);
  EXPECT_FALSE(issuers().get_issuer_commitment(kNif).commitment_until);

  // Confirming over a stored binding: an end date is dropped only once it has passed, so
  // the next production invoice can set the new one; one that cannot be read stays.
  struct Row {
    Json commitment, until, until_after;
  };
  // Today's date is kept and yesterday's is dropped, matching the rule for leaving the mode.
  // "31/12/2020" stays although its year is long gone, because it is not in the stored form and so
  // cannot be judged. An empty text counts as no date. The stored commitment does not matter: with
  // a null one, a future date is kept and a past one dropped all the same.
  const Row rows[] = {
      {"production", utc_day(0), utc_day(0)},     {"production", utc_day(-1), nullptr},
      {"production", "31/12/2020", "31/12/2020"}, {nullptr, utc_day(30), utc_day(30)},
      {nullptr, utc_day(-30), nullptr},           {"production", "", nullptr},
  };
  for (const auto& row : rows) {
    issuers().set_issuer_commitment(
        kNif, row.commitment.is_null() ? std::nullopt : std::optional(row.commitment.get<std::string>()),
        std::optional(row.until.get<std::string>()));
    EXPECT_EQ(call("confirm_verifactu_production_commitment"), bound) << row.until;
    const IssuerCommitment after = issuers().get_issuer_commitment(kNif);
    EXPECT_EQ(after.commitment, "production") << row.until;
    EXPECT_EQ(model_values::text_or_null(after.commitment_until), row.until_after) << row.until;
  }
}

// The binding a production invoice set is the issuer's commitment until the year's end: a
// restore or an import of a store from before it keeps it, the answer names it, and the
// mode still cannot leave production.
TEST_F(SettingsApi, TheProductionBindingOutlastsARestoreAndAnImportOfAnEarlierStore) {
  add_issuer(kOtherNif, true);
  const auto backups = api_->backups();
  ASSERT_TRUE(backups);
  // Both copies are taken before the confirmation, so they hold the issuer without any binding.
  // Putting one back as it is would erase the commitment.
  const BackupResult earlier = backups.maker->force_backup(false);
  ASSERT_TRUE(earlier.ok()) << earlier.message();
  const fs::path copy = certs_.path() / "earlier.db";
  {
    SQLite::Database db(store().database().path(), SQLite::OPEN_READONLY);
    // VACUUM INTO writes a complete single-file snapshot, including changes still in the
    // write-ahead log, which a plain copy of the main file could miss.
    db.exec("VACUUM INTO '" + copy.string() + "'");
  }
  ASSERT_EQ(call_json("confirm_verifactu_production_commitment")["committed_nif"], kOtherNif);
  const std::string today = date::format("%d/%m/%Y", date::floor<date::days>(system_now()));
  // This invoice, issued in production and dated today, is what sets the end date. With the
  // confirmation alone the binding would be open, and the mode could be left.
  const Json issued =
      call_json("create_invoice", Json::array({with(test::invoice_form("P", "000001"), {{"invoice_date", today}})}));
  ASSERT_EQ(issued["ok"], true) << issued;
  // The year starts at index 6 of "DD/MM/YYYY": "14/03/2025" gives "2025", hence "2025-12-31".
  const std::string until = today.substr(6) + "-12-31";
  ASSERT_EQ(issuers().get_issuer_commitment(kOtherNif).commitment_until, until);
  const Json named =
      Json::array({{{"issuer_nif", kOtherNif}, {"commitment", "production"}, {"commitment_until", until}}});

  struct Way {
    const char* name;
    std::function<Json()> replace;  // the answer's "carried_over"
  };
  // Both ways run one after the other on the same store. The import therefore starts from what the
  // restore left, which works only if the restore really carried the binding over.
  const Way ways[] = {
      {"restore",
       [&] {
         const RestoreResult r = backups.restore->restore_backup(earlier->local_path);
         EXPECT_TRUE(r.ok()) << r.message();
         // On failure an empty Json is returned, so the result is not dereferenced and the
         // comparison with `named` fails as well.
         return r.ok() ? r->carried_over.to_dict() : Json();
       }},
      {"import",
       [&] {
         const Json answer = call_json("import_database", Json::array({copy.string()}));
         EXPECT_EQ(answer["ok"], true) << answer;
         return answer["carried_over"];
       }},
  };
  for (const Way& way : ways) {
    SCOPED_TRACE(way.name);
    EXPECT_EQ(way.replace()["production_bindings"], named);
    EXPECT_EQ(issuers().get_issuer_commitment(kOtherNif).commitment, "production");
    EXPECT_EQ(call_json("set_verifactu_mode", Json::array({"local_compliance"})),
              (Json{{"ok", false}, {"reason", "commitment_active"}, {"commitment_until", until}}));
    EXPECT_EQ(config().get("verifactu_mode"), "production");
  }
}

TEST_F(SettingsApi, AFailedWriteIsNeverAnsweredOk) {
  add_issuer(kNif, true);
  // The commitment cannot be written: the mode stays.
  {
    SQLite::Database db(store().database().path(), SQLite::OPEN_READWRITE);
    // The trigger is stored in the database file, so it also stops updates made through the API's
    // own connection. The issuer has to be added before it exists.
    db.exec("CREATE TRIGGER no_binding BEFORE UPDATE ON issuers BEGIN SELECT RAISE(ABORT, 'read only'); END");
  }
  EXPECT_EQ(call("confirm_verifactu_production_commitment"),
            (Json{{"ok", false}, {"error", "commitment_write_failed"}}));
  // The mode was never set in this test, so the given default comes back. That shows the order of
  // the confirmation: the commitment first, and the mode only once that is stored.
  EXPECT_EQ(config().get("verifactu_mode", "local_compliance"), "local_compliance");

  // The settings file cannot be written: the mode change is a failure and nothing reads it.
  fs::remove(data_.settings_file());
  // A folder under the settings file's name makes the replacing rename fail. Unlike removed write
  // permissions, this also works when the tests run as root.
  fs::create_directories(data_.settings_file());
  EXPECT_EQ(call_json("set_verifactu_mode", Json::array({"preproduction"})),
            (Json{{"ok", false}, {"error", "mode_write_failed"}}));
  // The answer comes from memory, so this proves that the failed change was taken back there and
  // not merely missed on disk.
  EXPECT_EQ(call("get_verifactu_mode")["mode"], "local_compliance");
  fs::remove(data_.settings_file());
}

// Whatever stops the commitment from being read keeps the mode in production.
TEST_F(SettingsApi, AnUnreadableCommitmentKeepsProduction) {
  add_issuer(kNif, true);
  config().set("verifactu_mode", "production");
  // The file no longer holds a database: neither the active issuer nor any binding can be read.
  const fs::path db = store().database().path();
  // Left in place, the write-ahead log could still supply good pages for the damaged file, and the
  // binding might then be read after all.
  for (const char* suffix : {"-wal", "-shm"}) fs::remove(db.string() + suffix);
  write_file(db, std::string(8192, 'x'));
  // An issuer that cannot be looked up must not pass for "no issuer at all", which would let the
  // mode change. With no date read, the answer has no "commitment_until".
  EXPECT_EQ(call_json("set_verifactu_mode", Json::array({"local_compliance"})),
            (Json{{"ok", false}, {"reason", "commitment_unreadable"}}));
  EXPECT_EQ(config().get("verifactu_mode"), "production");
}

TEST_F(SettingsApi, TheQueueRunsInTheSubmittingModesOnly) {
  auto queue = api_->queue();
  EXPECT_EQ(call_json("set_verifactu_mode", Json::array({"preproduction"}))["ok"], true);
  EXPECT_FALSE(queue->is_running());  // no certificate: nothing starts
  EXPECT_EQ(call_json("set_verifactu_mode", Json::array({"local_compliance"}))["ok"], true);
  // Saved while the mode is local, so the start seen afterwards comes from the mode change.
  // ASSERT, because without a certificate the next checks would mean nothing.
  ASSERT_EQ(call_json("save_certificate_config", {certificate("firma").string(), kCertPassword})["ok"], true);
  EXPECT_EQ(call_json("set_verifactu_mode", Json::array({"preproduction"}))["ok"], true);
  EXPECT_TRUE(queue->is_running());
  EXPECT_EQ(call_json("set_verifactu_mode", Json::array({"local_compliance"}))["ok"], true);
  EXPECT_FALSE(queue->is_running());
}

// ---- quarterly alerts ---------------------------------------------------------------------

TEST_F(SettingsApi, AlertSwitchesAreOptOut) {
  // With nothing stored every kind is on, so an alert is silenced only by an explicit choice.
  const Json all_on = {{"ok", true},
                       {"quarter_end", true},
                       {"filing_deadline", true},
                       {"missing_gaps", true},
                       {"pending_verifactu", true}};
  EXPECT_EQ(call("get_alert_settings"), all_on);
  EXPECT_EQ(call_json("set_alert_setting", {"quarter_end", false}),
            (Json{{"ok", true}, {"kind", "quarter_end"}, {"enabled", false}}));
  // The kind is trimmed before it is looked up, and 1 is stored as true. The settings key is the
  // kind with "quarterly_alert_" in front.
  EXPECT_EQ(call_json("set_alert_setting", {" missing_gaps ", 1}),
            (Json{{"ok", true}, {"kind", "missing_gaps"}, {"enabled", true}}));
  EXPECT_EQ(config().get("quarterly_alert_missing_gaps"), true);
  config().set("quarterly_alert_filing_deadline", "no");  // written by hand: a non-empty text is on
  Json expected = all_on;
  expected["quarter_end"] = false;
  EXPECT_EQ(call("get_alert_settings"), expected);

  // Kinds are matched with their exact case, and a null is treated as an unknown one. The later
  // read confirms that these refusals changed no switch.
  for (const Json& kind : {Json("Quarter_End"), Json(""), Json(nullptr)}) {
    EXPECT_EQ(call_json("set_alert_setting", {kind, true}), (Json{{"ok", false}, {"reason", "unknown_kind"}})) << kind;
  }
  EXPECT_EQ(call("get_alert_settings"), expected);
  EXPECT_EQ(call_json("set_alert_setting", {Json::array({"quarter_end"}), true})["ok"], false);
}

// ---- SMTP ---------------------------------------------------------------------------------

TEST_F(SettingsApi, SmtpCardShowsTheStoredAccountWithoutItsPassword) {
  const Json empty_card = {{"ok", true},       {"host", ""},      {"port", 587},     {"user", ""},
                           {"from_email", ""}, {"from_name", ""}, {"use_tls", true}, {"has_password", false}};
  EXPECT_EQ(call("get_smtp_config"), empty_card);
  // A stored 0 or null is no usable port and is shown as 587. The password is searched for in the
  // whole dumped card, so it may not appear under another key either.
  for (const Json& port : {Json(0), Json(nullptr)}) {
    config().set_smtp_config({{"host", "smtp.example.com"}, {"port", port}, {"password", "S3creta"}});
    const Json card = call("get_smtp_config");
    EXPECT_EQ(card["port"], 587) << port;
    EXPECT_EQ(card["has_password"], true);
    EXPECT_EQ(card.dump().find("S3creta"), std::string::npos);
  }
}

TEST_F(SettingsApi, SavingTheSmtpCardStoresTheWholeRecord) {
  struct Row {
    Json port;
    Json stored_port;
  };
  // A number 0 counts as not given and becomes 587, but the text "0" is not empty, so it is parsed
  // and stored as 0. Text that is no number falls back to 587, and 465.9 loses its fraction.
  const Row rows[] = {{"abc", 587}, {nullptr, 587}, {0, 587}, {"2525", 2525}, {465.9, 465}, {"0", 0}};
  for (const auto& row : rows) {
    // The card has no password and no "use_tls", and the stored record is completed with "" and
    // true. The unknown "extra" is dropped.
    const Json card = {{"host", " smtp.example.com "},   {"port", row.port},      {"user", "yo@example.com"},
                       {"from_email", "yo@example.com"}, {"from_name", "Taller"}, {"extra", 1}};
    EXPECT_EQ(call_json("save_smtp_config", Json::array({card})), (Json{{"ok", true}, {"has_password", false}}))
        << row.port;
    EXPECT_EQ(config().get_smtp_config(), (Json{{"host", "smtp.example.com"},
                                                {"port", row.stored_port},
                                                {"user", "yo@example.com"},
                                                {"password", ""},
                                                {"use_tls", true},
                                                {"from_email", "yo@example.com"},
                                                {"from_name", "Taller"}}))
        << row.port;
  }
  EXPECT_EQ(call("get_smtp_config")["port"], 587);  // a stored 0 reads as the default
  // The inner array is the argument itself: a list in place of a card is refused, not read as an
  // empty card.
  EXPECT_EQ(call_json("save_smtp_config", Json::array({Json::array({1})}))["ok"], false);
}

TEST_F(SettingsApi, SmtpCardWithALineBreakInAHeaderTextIsRefused) {
  const Json saved = {{"host", "smtp.example.com"}, {"port", 587},     {"user", "yo@example.com"},
                      {"password", "pw"},           {"use_tls", true}, {"from_email", "yo@example.com"},
                      {"from_name", "Taller"}};
  config().set_smtp_config(saved);
  struct Row {
    const char* field;
    const char* value;
  };
  // These fields can end up in mail headers, where a line break would begin a new header. CRLF, a
  // single LF and a single CR are all covered, as each can be taken for a line end.
  const Row rows[] = {{"from_name", "Taller\r\nBcc: otro@example.com"},
                      {"from_name", "Taller\nX: y"},
                      {"from_email", "yo@example.com\rBcc: otro@example.com"},
                      {"user", "yo@example.com\r\nX: y"}};
  for (const auto& row : rows) {
    // Each card is a copy of the valid account with one field changed, so the refusal can only be
    // due to that field.
    Json card = saved;
    card[row.field] = row.value;
    EXPECT_EQ(call_json("save_smtp_config", Json::array({card})),
              (Json{{"ok", false}, {"reason", "line_break_in_header"}}))
        << row.field;
    EXPECT_EQ(config().get_smtp_config(), saved) << row.field;  // nothing kept
  }
}

TEST_F(SettingsApi, TheStoredSmtpPasswordStaysWithItsAccount) {
  const Json account = {{"host", "smtp.example.com"}, {"user", "yo@example.com"}};
  struct Row {
    const char* name;
    Json card;  // laid over `account`
    bool has_password;
    std::string stored;
  };
  // The rows build on each other, since each save starts from the password the previous one left.
  // A blank password keeps "N3w-pw", and so does the same host in capitals. After it is cleared it
  // has to be typed again, or the last row would have nothing to lose when the host changes.
  const Row rows[] = {
      {"new password, trimmed", {{"password", " N3w-pw "}}, true, "N3w-pw"},
      {"blank keeps it", {{"password", "   "}}, true, "N3w-pw"},
      {"host in other case keeps it", {{"host", "SMTP.example.com"}}, true, "N3w-pw"},
      {"cleared on request", {{"clear_password", true}}, false, ""},
      {"typed again", {{"password", "N3w-pw"}}, true, "N3w-pw"},
      {"another host drops it", {{"host", "mail.elsewhere.net"}}, false, ""},
  };
  for (const auto& row : rows) {
    Json card = account;
    card.update(row.card);
    EXPECT_EQ(call_json("save_smtp_config", Json::array({card})),
              (Json{{"ok", true}, {"has_password", row.has_password}}))
        << row.name;
    EXPECT_EQ(config().get_smtp_config()["password"], row.stored) << row.name;
  }
}

TEST_F(SettingsApi, SmtpTestRefusesAnIncompleteCardWithoutConnecting) {
  // A complete account is stored on purpose: the cards below must be judged by what they contain,
  // not filled up from it.
  config().set_smtp_config({{"host", "127.0.0.1"}, {"port", 1}, {"user", "yo@example.com"}, {"password", "S3creta"}});
  const Json incomplete = {{"ok", false}, {"reason", "incomplete"}};
  // The first card lacks everything and the second has a port of 0. The last two each differ from
  // the stored account in one field, the host or the user, so they are left without a password and
  // count as incomplete.
  const Json cards[] = {
      Json::object(),
      {{"host", "127.0.0.1"}, {"user", "yo@example.com"}, {"port", "0"}},
      // The stored password is not sent to another host or user.
      {{"host", "smtp.elsewhere.net"}, {"user", "yo@example.com"}},
      {{"host", "127.0.0.1"}, {"user", "otro@example.com"}},
  };
  for (const auto& card : cards) EXPECT_EQ(call_json("test_smtp", Json::array({card})), incomplete) << card;
  // A string in place of a card is refused as well, but only "ok" is checked, as this is not the
  // "incomplete" case.
  EXPECT_EQ(call_json("test_smtp", Json::array({"not a card"}))["ok"], false);
  EXPECT_EQ(config().get_smtp_config()["port"], 1);  // nothing stored by a test
}

}  // namespace
}  // namespace nubelia::test
