/*
 * Exercises SecureConfig, which keeps settings as JSON in one file and hands secrets to a
 * credential store when it has one. After a change the tests look at the places where the result
 * shows: the value in memory, the bytes of the file and the items of the credential store. A
 * second SecureConfig on the same file plays the part of the next program start. Failures are
 * provoked by a keyring that refuses or is locked, a file size limit, injected sync and rename
 * errors, a killed child process, and a disk that is full or read-only.
 */
#include "config/secure_config.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>
#include <map>
#include <thread>
#include <vector>

#include "support/app_data_support.h"
#include "support/io_faults.h"
#include "support/small_disk.h"
#include "support/test_support.h"
#include "utils/disk_space.h"

namespace nubelia {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::ScopedAppDataDir;
using test::write_file;

// Stands in for the desktop keyring, which unit tests must not touch.
class MemoryCredentialStore : public CredentialStore {
 public:
  // Keyed by settings file and secret name joined with a bar, as in path + "|smtp.password". It is
  // public so that tests can compare what was stored.
  std::map<std::string, std::string> items;
  // Makes store() fail while lookups and removals go on working, so a test can tell a refused save
  // from a keyring that cannot be read.
  bool refuse = false;
  bool locked = false;  // lookups fail as a locked keyring's do

  std::optional<std::string> load(const std::string& file, const std::string& name, std::string& error) override {
    if (locked) {
      error = "keyring is locked";
      return std::nullopt;
    }
    auto it = items.find(file + "|" + name);
    // A secret that was never stored gives no value and leaves the error untouched; a failed
    // lookup gives no value and sets it. SecureConfig can tell the two apart through the error
    // alone.
    if (it == items.end()) return std::nullopt;
    return it->second;
  }
  bool store(const std::string& file, const std::string& name, const std::string& secret, std::string& error) override {
    if (refuse) {
      error = "keyring is locked";
      return false;
    }
    items[file + "|" + name] = secret;
    return true;
  }
  bool remove(const std::string& file, const std::string& name, std::string&) override {
    // Removing a secret that is not there counts as success as well.
    items.erase(file + "|" + name);
    return true;
  }
};

// Limits the size of files this process may write while it lives, so that a longer text
// cannot be written (the write fails as on a full disk, for any user).
class FileSizeLimit {
 public:
  // The signal is ignored before the limit is lowered: by default SIGXFSZ ends the process,
  // whereas with the signal ignored the write returns an error that the code under test can
  // handle.
  explicit FileSizeLimit(rlim_t bytes) : old_handler_(::signal(SIGXFSZ, SIG_IGN)) {
    ::getrlimit(RLIMIT_FSIZE, &old_limit_);
    // Starts from the old limits so that the hard limit stays as it was. Lowering the soft limit
    // alone lets the destructor raise it again without special rights.
    rlimit small = old_limit_;
    small.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &small);
  }
  // The limit is lifted before the old signal handler returns, so no write can meet the small
  // limit while the signal would end the process.
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_limit_);
    ::signal(SIGXFSZ, old_handler_);
  }
  // A copy would put the old limit and handler back a second time, possibly in the middle of
  // another limit's life, so copying is ruled out.
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  sighandler_t old_handler_;
  rlimit old_limit_{};
};

class SecureConfigTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so each one has an application folder object of
  // its own. It is there before the test body creates its first SecureConfig.
  ScopedAppDataDir app;
  std::string file_text() const { return read_file(app.settings_file()); }
};

// Compares the file as one text, which fixes the indent, the key order, the number forms and the
// escapes together. Characters beyond ASCII are written as escapes, and one beyond 16 bits as a
// surrogate pair: U+1F600 becomes d83d followed by de00. No newline follows the last brace.
TEST_F(SecureConfigTest, FileLayoutByteForByte) {
  SecureConfig cfg;
  Json profile = Json::object();
  // The literal is split after the two bytes of the letter because a hex escape swallows each hex
  // digit that follows, and the "a" of the name is one.
  profile["name"] =
      "Pe\xc3\xb1"
      "a \"SL\"";
  profile["smile"] = "\xf0\x9f\x98\x80";
  profile["tags"] = Json::array({1, "a\\b\n"});
  profile["empty"] = Json::object();
  profile["none"] = Json::array();
  ASSERT_TRUE(cfg.set("language", "en"));
  ASSERT_TRUE(cfg.set("port", 587));
  ASSERT_TRUE(cfg.set("irpf_rate", 15.0));
  ASSERT_TRUE(cfg.set("tiny", 0.00001));
  ASSERT_TRUE(cfg.set("entry_password", nullptr));
  ASSERT_TRUE(cfg.set("on", true));
  ASSERT_TRUE(cfg.set("issuer_profile", profile));
  ASSERT_TRUE(cfg.set("language", "ca"));  // keeps its first place

  const std::string expected =
      "{\n"
      "    \"language\": \"ca\",\n"
      "    \"port\": 587,\n"
      "    \"irpf_rate\": 15.0,\n"
      "    \"tiny\": 1e-05,\n"
      "    \"entry_password\": null,\n"
      "    \"on\": true,\n"
      "    \"issuer_profile\": {\n"
      "        \"name\": \"Pe\\u00f1a \\\"SL\\\"\",\n"
      "        \"smile\": \"\\ud83d\\ude00\",\n"
      "        \"tags\": [\n"
      "            1,\n"
      "            \"a\\\\b\\n\"\n"
      "        ],\n"
      "        \"empty\": {},\n"
      "        \"none\": []\n"
      "    }\n"
      "}";
  EXPECT_EQ(file_text(), expected);

  struct stat st {};
  ASSERT_EQ(::stat(app.settings_file().c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: 0600 lets the owner read and
  // write and gives the group and others nothing.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Everything reads back unchanged, kinds of numbers included.
  SecureConfig again;
  EXPECT_EQ(again.get("issuer_profile"), profile);
  // 15.0 is written with its decimal part, so it comes back as a floating-point number; written as
  // 15 it would return as an integer.
  EXPECT_TRUE(again.get("irpf_rate").is_number_float());
  EXPECT_TRUE(again.get("port").is_number_integer());
  EXPECT_EQ(again.get("issuer_profile")["name"],
            "Pe\xc3\xb1"
            "a \"SL\"");
}

// Reading falls back to the caller's default or to the built-in record without storing either, so
// a program that merely looks at its settings creates no file.
TEST_F(SecureConfigTest, FirstStartGivesDefaultsAndWritesNothing) {
  SecureConfig cfg;
  EXPECT_EQ(cfg.get("language", "es"), "es");
  EXPECT_TRUE(cfg.get("missing").is_null());
  EXPECT_EQ(cfg.get_smtp_config(), SecureConfig::default_smtp_config());
  EXPECT_EQ(cfg.get_smtp_config()["port"], 587);
  EXPECT_EQ(cfg.get_smtp_config()["use_tls"], true);
  auto backup = cfg.get_backup_settings();
  EXPECT_EQ(backup["enabled"], true);
  EXPECT_EQ(backup["idle_minutes"], 30);
  EXPECT_TRUE(backup["last_backup"].is_null());
  EXPECT_FALSE(cfg.is_smtp_configured());
  EXPECT_FALSE(cfg.is_backup_configured());
  EXPECT_FALSE(cfg.get_pdf_visual_signature());
  EXPECT_EQ(cfg.get_certificate_path(), "");
  EXPECT_EQ(cfg.get_last_error(), "");
  EXPECT_EQ(cfg.get_config_path(), app.settings_file().string());
  EXPECT_FALSE(fs::exists(app.settings_file()));
}

// A settings file that cannot be read is moved aside whole before anything can replace it;
// the start names where it went, and the secrets it may have held count as unreadable
// until they are set again.
TEST_F(SecureConfigTest, UnreadableFileIsKeptAsideBeforeAnythingReplacesIt) {
  const std::string whole = R"({"active_issuer_nif": "B12345674", "backup_password": "0123abcd"})";
  struct Row {
    const char* what;
    std::string text;
  };
  // The first text starts well and breaks off halfway. "[1, 2, 3]" is valid JSON but not an
  // object, and still counts as unreadable. The binary row states its length because its first
  // byte is zero, which would otherwise end the text at once.
  const std::vector<Row> rows = {{"cut short", whole.substr(0, whole.size() / 2)},
                                 {"not JSON", "not json at all"},
                                 {"a list", "[1, 2, 3]"},
                                 {"empty", ""},
                                 {"binary", std::string("\0\xff{", 3)}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    write_file(app.settings_file(), row.text);
    SecureConfig cfg("secure_config.json", nullptr);
    const auto problem = cfg.load_problem();
    ASSERT_TRUE(problem);
    EXPECT_NE(problem->reason, "");
    // An ASSERT, since the lines below use the name as a path.
    ASSERT_NE(problem->kept_as, "");
    EXPECT_EQ(fs::path(problem->kept_as).parent_path(), app.folder());
    EXPECT_NE(cfg.get_last_error().find(problem->kept_as), std::string::npos) << cfg.get_last_error();
    EXPECT_EQ(read_file(problem->kept_as), row.text);
    EXPECT_FALSE(fs::exists(app.settings_file()));
    EXPECT_TRUE(cfg.get("active_issuer_nif").is_null());
    // This holds for "[1, 2, 3]" too, where no password appears: the file could not be read as
    // settings, so a missing secret cannot be told from a lost one.
    EXPECT_TRUE(cfg.secret_unreadable("backup_password"));

    ASSERT_TRUE(cfg.set("language", "en"));
    EXPECT_EQ(file_text(), "{\n    \"language\": \"en\"\n}");
    EXPECT_EQ(read_file(problem->kept_as), row.text) << "the kept copy is never written over";
    EXPECT_FALSE(SecureConfig("secure_config.json", nullptr).load_problem());
    ASSERT_TRUE(cfg.set("backup_password", "fresh"));
    EXPECT_FALSE(cfg.secret_unreadable("backup_password"));
    // The kept copy stays in the folder, so the following rows run with earlier copies already
    // lying beside the settings file.
    fs::remove(app.settings_file());
  }
}

// Secrets the credential store holds survive a damaged file; one it fails to answer for
// counts as unreadable, not as never set.
// A settings file that is a symbolic link (kept elsewhere by the user) is written where the
// link points: the link stays a link and the settings stay in one file. A link that cannot
// be followed is not replaced by a file of its own: the save is refused and says why.
TEST_F(SecureConfigTest, ALinkedSettingsFileIsWrittenThroughItsLink) {
  struct Row {
    const char* what;
    std::function<fs::path(const fs::path& elsewhere)> link;  // makes the link, answers the real file
    bool saved;
  };
  const fs::path link = app.settings_file();
  const std::vector<Row> rows = {
      {"absolute link",
       [&](const fs::path& elsewhere) {
         write_file(elsewhere / "mine.json", R"({"language": "es"})");
         fs::create_symlink(elsewhere / "mine.json", link);
         return elsewhere / "mine.json";
       },
       true},
      {"relative link through a second link",
       [&](const fs::path& elsewhere) {
         write_file(elsewhere / "mine.json", R"({"language": "es"})");
         // A relative target is resolved from the folder that holds the link, so this names the
         // file beside hop.json whatever the working directory is.
         fs::create_symlink("mine.json", elsewhere / "hop.json");
         fs::create_symlink(fs::relative(elsewhere / "hop.json", link.parent_path()), link);
         return elsewhere / "mine.json";
       },
       true},
      {"link to a file not made yet",
       [&](const fs::path& elsewhere) {
         // The link names a file that does not exist, so the save has to create it at the far end.
         fs::create_symlink(elsewhere / "new.json", link);
         return elsewhere / "new.json";
       },
       true},
      {"a loop of links",
       [&](const fs::path& elsewhere) {
         // a.json leads to b.json and back again, so following the link never reaches a file. The
         // row answers an empty path, which the loop below does not use because nothing is
         // expected to be saved.
         fs::create_symlink(elsewhere / "b.json", elsewhere / "a.json");
         fs::create_symlink(elsewhere / "a.json", elsewhere / "b.json");
         fs::create_symlink(elsewhere / "a.json", link);
         return fs::path();
       },
       false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    test::TempDir dir;
    const fs::path real = row.link(dir.path());
    SecureConfig cfg("secure_config.json", nullptr);
    // Without a credential store the password goes into the file, so finding its text there shows
    // which file was really written.
    EXPECT_EQ(cfg.set("certificate_password", "s3cret"), row.saved) << cfg.get_last_error();
    EXPECT_TRUE(fs::is_symlink(link)) << "the link was replaced";
    if (row.saved) {
      EXPECT_NE(read_file(real).find("s3cret"), std::string::npos);
      // status() follows links, so this is the mode of the file itself: saving narrows it to owner
      // read and write even when the file was there before.
      EXPECT_EQ(fs::status(real).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
      SecureConfig again("secure_config.json", nullptr);
      EXPECT_EQ(again.get("certificate_password"), "s3cret");
      if (fs::exists(real.parent_path() / "hop.json")) {
        EXPECT_TRUE(fs::is_symlink(real.parent_path() / "hop.json"));
      }
    } else {
      EXPECT_NE(cfg.get_last_error().find(link.string()), std::string::npos) << cfg.get_last_error();
    }
    // Nothing was left beside the link or the file it names.
    for (const auto& folder : {link.parent_path(), dir.path()}) {
      // Work files carry the name of the file they replace with a dot in front and a further
      // suffix, so both the link's name and the real file's name are searched for.
      for (const auto& entry : fs::directory_iterator(folder)) {
        EXPECT_EQ(entry.path().filename().string().find(".secure_config.json."), std::string::npos) << entry.path();
        EXPECT_EQ(entry.path().filename().string().find(".mine.json."), std::string::npos) << entry.path();
      }
    }
    // This removes the link and not the file it names. If it stayed, create_symlink() in the next
    // row would throw because the name is taken.
    fs::remove(link);
  }
}

// A linked settings file that cannot be read is moved aside beside the file it names, and
// the next save goes through the link again: the settings never end up in two places.
TEST_F(SecureConfigTest, AnUnreadableLinkedFileIsKeptAsideWhereItLies) {
  test::TempDir dir;
  const fs::path real = dir / "mine.json";
  write_file(real, "not json");
  fs::create_symlink(real, app.settings_file());
  SecureConfig cfg("secure_config.json", nullptr);
  const auto problem = cfg.load_problem();
  ASSERT_TRUE(problem);
  EXPECT_EQ(fs::path(problem->kept_as).parent_path(), dir.path());
  EXPECT_EQ(read_file(problem->kept_as), "not json");
  // The unreadable file has been moved away, so the link now points at nothing and this save
  // creates the file anew behind it.
  ASSERT_TRUE(cfg.set("language", "en")) << cfg.get_last_error();
  EXPECT_TRUE(fs::is_symlink(app.settings_file()));
  EXPECT_EQ(read_file(real), "{\n    \"language\": \"en\"\n}");
  fs::remove(app.settings_file());
}

TEST_F(SecureConfigTest, SecretsOfTheCredentialStoreOutliveADamagedFile) {
  // Shared by the three SecureConfig objects below, so the secrets outlast the one that stored
  // them, as they would in a real keyring between two program starts.
  auto keyring = std::make_shared<MemoryCredentialStore>();
  {
    SecureConfig cfg("secure_config.json", keyring);
    ASSERT_TRUE(cfg.set("backup_password", "account-key"));
    ASSERT_TRUE(cfg.set("theme", "light"));
  }
  // Cuts the file off after a key. The backup password is not lost with it, because it went to the
  // credential store when it was set.
  write_file(app.settings_file(), "{\"theme\": ");
  SecureConfig damaged("secure_config.json", keyring);
  EXPECT_TRUE(damaged.load_problem());
  EXPECT_EQ(damaged.get_backup_password(), "account-key");
  EXPECT_FALSE(damaged.secret_unreadable("backup_password"));
  // The credential store answered that it has no such secret, but an older file may have kept it
  // in plain form, so it counts as unreadable rather than as not set.
  EXPECT_TRUE(damaged.secret_unreadable("certificate_password")) << "the lost file may have held it";

  keyring->locked = true;
  SecureConfig blind("secure_config.json", keyring);
  // The load above moved the damaged file aside, so this start finds no settings file and has
  // nothing to report. What makes the password unreadable here is the locked keyring.
  EXPECT_FALSE(blind.load_problem());
  EXPECT_EQ(blind.get_backup_password(), "");
  EXPECT_TRUE(blind.secret_unreadable("backup_password"));
  // A lookup that fails must not cost the stored secret.
  EXPECT_EQ(keyring->items.size(), 1u);
}

TEST_F(SecureConfigTest, LoadErrorDoesNotQuoteTheFile) {
  // The syntax error comes right after the password, so a message that quoted the text around the
  // error would show it.
  write_file(app.settings_file(), "{\"certificate_password\": \"hunter2\" oops}");
  SecureConfig cfg("secure_config.json", nullptr);
  EXPECT_NE(cfg.get_last_error().find("not valid JSON"), std::string::npos);
  EXPECT_EQ(cfg.get_last_error().find("hunter2"), std::string::npos) << cfg.get_last_error();
}

TEST_F(SecureConfigTest, SetRewritesEvenWhenUnchanged) {
  SecureConfig cfg;
  ASSERT_TRUE(cfg.set("theme", "dark"));
  // Taking the file away makes the second save visible: if set() skipped an equal value, the file
  // would stay missing.
  fs::remove(app.settings_file());
  EXPECT_TRUE(cfg.set("theme", "dark"));
  EXPECT_TRUE(fs::exists(app.settings_file()));
}

TEST_F(SecureConfigTest, StoredNullIsNotTheDefault) {
  SecureConfig cfg;
  ASSERT_TRUE(cfg.set("entry_password", nullptr));
  // The default stands in for a key that is absent. A key stored as null is present, so its null
  // is returned, also after a reload.
  EXPECT_TRUE(cfg.get("entry_password", "fallback").is_null());
  SecureConfig again;
  EXPECT_TRUE(again.get("entry_password", "fallback").is_null());
}

TEST_F(SecureConfigTest, FileOrderAndUnknownKeysSurvive) {
  write_file(app.settings_file(), "{\"zeta\": 1, \"other_component\": {\"x\": [1.5]}, \"alpha\": \"a\"}");
  SecureConfig cfg;
  ASSERT_TRUE(cfg.set("alpha", "b"));
  ASSERT_TRUE(cfg.set("new_key", 2));
  // The one-line file is laid out anew with four spaces, but the keys keep their places: alpha
  // stays third with its new value and new_key goes to the end.
  EXPECT_EQ(file_text(),
            "{\n    \"zeta\": 1,\n    \"other_component\": {\n        \"x\": [\n"
            "            1.5\n        ]\n    },\n    \"alpha\": \"b\",\n    \"new_key\": 2\n}");
}

TEST_F(SecureConfigTest, FailedSaveKeepsValueAndErrorSurvivesLaterSuccess) {
  // A regular file where the settings folder should be makes the save fail.
  write_file(app.folder() / "blocked", "x");
  SecureConfig cfg("blocked/secure_config.json", nullptr);
  EXPECT_FALSE(cfg.set("language", "en"));
  const auto error = cfg.get_last_error();
  EXPECT_NE(error.find("blocked"), std::string::npos) << error;
  // Unlike set_saved(), set() keeps the new value in memory when the save fails. The next save
  // that works then writes it too, which is why "language" is in the file below beside "theme".
  EXPECT_EQ(cfg.get("language"), "en");

  fs::remove(app.folder() / "blocked");
  EXPECT_TRUE(cfg.set("theme", "light"));
  // A later success does not clear the last error, so a caller must go by the returned value to
  // know whether its own save worked.
  EXPECT_EQ(cfg.get_last_error(), error);
  EXPECT_EQ(read_file(app.folder() / "blocked" / "secure_config.json"),
            "{\n    \"language\": \"en\",\n    \"theme\": \"light\"\n}");
}

TEST_F(SecureConfigTest, FailedWriteLeavesOldFileIntact) {
  SecureConfig cfg;
  ASSERT_TRUE(cfg.set("language", "es"));
  const auto before = file_text();

  bool ok = false;
  {
    // The present file takes 24 bytes and fits, while a value of 500 letters does not. The limit
    // ends with this block, before the checks, so nothing else is written under it.
    FileSizeLimit limit(64);
    ok = cfg.set("issuer_name", std::string(500, 'x'));
  }

  EXPECT_FALSE(ok);
  EXPECT_NE(cfg.get_last_error(), "");
  EXPECT_EQ(file_text(), before);
  EXPECT_EQ(cfg.get("issuer_name"), std::string(500, 'x'));
  for (const auto& entry : fs::directory_iterator(app.folder())) {
    // rfind() with position 0 tests whether the name starts with the text. The settings file has
    // no leading dot and does not match, whereas a work file would.
    EXPECT_EQ(entry.path().filename().string().rfind(".secure_config", 0), std::string::npos)
        << "temporary file left behind: " << entry.path();
  }
}

TEST_F(SecureConfigTest, ValueJsonCannotHoldFailsTheSave) {
  SecureConfig cfg;
  ASSERT_TRUE(cfg.set("language", "es"));
  const auto before = file_text();
  // Neither value has a JSON form: NaN is not a JSON number, and the byte 0xff cannot occur in
  // UTF-8. The save is refused instead of putting something else in the file.
  EXPECT_FALSE(cfg.set("rate", std::numeric_limits<double>::quiet_NaN()));
  EXPECT_FALSE(cfg.set("name", std::string("bad \xff utf-8")));
  EXPECT_NE(cfg.get_last_error(), "");
  EXPECT_EQ(file_text(), before);
}

TEST_F(SecureConfigTest, ConcurrentSetsAllReachTheFile) {
  auto cfg = std::make_shared<SecureConfig>();
  constexpr int kThreads = 8, kKeys = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int k = 0; k < kKeys; ++k) {
        // The keys differ between threads and the value tells where it came from: thread 3 stores
        // 307 under k3_7. A save that overwrote another thread's change would leave fewer than 200
        // keys.
        EXPECT_TRUE(cfg->set("k" + std::to_string(t) + "_" + std::to_string(k), t * 100 + k));
      }
    });
  }
  for (auto& th : threads) th.join();
  auto on_disk = Json::parse(file_text());
  EXPECT_EQ(on_disk.size(), static_cast<size_t>(kThreads * kKeys));
  for (int t = 0; t < kThreads; ++t) {
    for (int k = 0; k < kKeys; ++k) {
      EXPECT_EQ(on_disk["k" + std::to_string(t) + "_" + std::to_string(k)], t * 100 + k);
    }
  }
}

TEST_F(SecureConfigTest, SmtpRecordAsStored) {
  SecureConfig cfg;
  Json smtp = {{"host", "mail.example.com"}, {"user", "ana"}, {"password", "pw"}};
  ASSERT_TRUE(cfg.set_smtp_config(smtp));
  EXPECT_EQ(cfg.get_smtp_config(), smtp);  // no port merged in
  EXPECT_TRUE(cfg.is_smtp_configured());
  // The record is still there and still returned, but an empty password means that mail is not set
  // up.
  smtp["password"] = "";
  ASSERT_TRUE(cfg.set_smtp_config(smtp));
  EXPECT_FALSE(cfg.is_smtp_configured());
  // A value that is not a record is passed over as if nothing were stored, so callers can read
  // fields without checking the type first.
  ASSERT_TRUE(cfg.set("smtp", "not a record"));
  EXPECT_EQ(cfg.get_smtp_config(), SecureConfig::default_smtp_config());
}

TEST_F(SecureConfigTest, CertificatePasswordEnvironmentOverride) {
  SecureConfig cfg;
  ASSERT_TRUE(cfg.set_certificate_password("stored"));
  ::setenv("CERT_PASSWORD", "", 1);
  // An empty variable counts as not set, so the stored password is used.
  EXPECT_EQ(cfg.get_certificate_password(), "stored");
  ::setenv("CERT_PASSWORD", "from-env", 1);
  EXPECT_EQ(cfg.get_certificate_password(), "from-env");
  ::unsetenv("CERT_PASSWORD");
  EXPECT_EQ(cfg.get_certificate_password(), "stored");
  // get() reads the stored value without looking at the environment, so it shows that the override
  // did not replace it.
  EXPECT_EQ(cfg.get("certificate_password"), "stored") << "the environment value is never stored";
}

// Zero, an empty text, null and an empty list count as false and the other values as true. The
// words "no" and "false" are therefore true, since a text is judged by being empty or not. The
// setter turns the value into a boolean before storing it, while set() stores it as given.
TEST_F(SecureConfigTest, VisualSignatureTruthValues) {
  SecureConfig cfg;
  struct Case {
    Json stored;
    bool expected;
  };
  const std::vector<Case> cases = {
      {0, false}, {0.0, false}, {"", false},     {nullptr, false}, {Json::array(), false},
      {1, true},  {"no", true}, {"false", true}, {true, true},     {Json::object({{"a", 1}}), true}};
  for (const auto& c : cases) {
    ASSERT_TRUE(cfg.set("pdf_visual_signature", c.stored));
    EXPECT_EQ(cfg.get_pdf_visual_signature(), c.expected) << c.stored.dump();
    ASSERT_TRUE(cfg.set_pdf_visual_signature(c.stored));
    EXPECT_EQ(cfg.get("pdf_visual_signature"), Json(c.expected)) << c.stored.dump();
  }
}

// set() takes a value of any type, so the typed getters have to cope: a number or a list where
// text belongs reads as an empty text, and a text where a record belongs reads as the default
// record.
TEST_F(SecureConfigTest, TypedAccessorsIgnoreValuesOfAnotherType) {
  SecureConfig cfg;
  ASSERT_TRUE(cfg.set("certificate_path", 12));
  ASSERT_TRUE(cfg.set("backup_password", Json::array()));
  ASSERT_TRUE(cfg.set("backup_settings", "x"));
  EXPECT_EQ(cfg.get_certificate_path(), "");
  EXPECT_EQ(cfg.get_backup_password(), "");
  EXPECT_EQ(cfg.get_backup_settings(), SecureConfig::default_backup_settings());
  ASSERT_TRUE(cfg.set_backup_password("b"));
  EXPECT_TRUE(cfg.is_backup_configured());
}

TEST_F(SecureConfigTest, WithoutCredentialStoreSecretsStayInTheOwnerOnlyFile) {
  SecureConfig cfg("secure_config.json", nullptr);
  ASSERT_TRUE(cfg.set_certificate_password("s3cret"));
  auto on_disk = Json::parse(file_text());
  EXPECT_EQ(on_disk["certificate_password"], "s3cret");
}

// Starts from a file that holds three secrets in plain form. They are read from there as long as
// nobody sets them; setting one moves it to the credential store and drops it from the file. The
// third is left alone on purpose and must still be in the file at the end of the first part.
TEST_F(SecureConfigTest, SecretsMoveToTheCredentialStoreOnChange) {
  write_file(app.settings_file(),
             "{\"certificate_password\": \"old\", \"smtp\": {\"host\": \"h\", \"user\": \"u\", "
             "\"password\": \"smtp-old\", \"port\": 25}, \"backup_custom_password\": \"bk\"}");
  auto keyring = std::make_shared<MemoryCredentialStore>();
  SecureConfig cfg("secure_config.json", keyring);
  EXPECT_EQ(cfg.get_certificate_password(), "old");
  EXPECT_TRUE(cfg.is_smtp_configured());

  ASSERT_TRUE(cfg.set_certificate_password("new"));
  ASSERT_TRUE(
      cfg.set_smtp_config({{"host", "h"}, {"port", 587}, {"user", "u"}, {"password", "smtp-new"}, {"use_tls", true}}));
  auto on_disk = Json::parse(file_text());
  EXPECT_FALSE(on_disk.contains("certificate_password"));
  EXPECT_FALSE(on_disk["smtp"].contains("password"));
  EXPECT_EQ(on_disk["backup_custom_password"], "bk") << "unchanged secrets stay until changed";
  // One search covers both changed secrets, because "smtp-new" contains "new".
  EXPECT_EQ(file_text().find("new"), std::string::npos);

  const auto path = cfg.get_config_path();
  EXPECT_EQ(keyring->items[path + "|certificate_password"], "new");
  // A secret inside a record is named by its path, so the password field of smtp is stored as
  // smtp.password while the rest of the record stays in the file.
  EXPECT_EQ(keyring->items[path + "|smtp.password"], "smtp-new");

  SecureConfig again("secure_config.json", keyring);
  EXPECT_EQ(again.get_certificate_password(), "new");
  EXPECT_EQ(again.get_smtp_config(), cfg.get_smtp_config()) << "password back beside the user";
  EXPECT_EQ(again.get("backup_custom_password"), "bk");

  // A switched-off secret (null) is plain data.
  ASSERT_TRUE(again.set("backup_custom_password", nullptr));
  EXPECT_TRUE(Json::parse(file_text())["backup_custom_password"].is_null());
  EXPECT_FALSE(keyring->items.count(path + "|backup_custom_password"));
}

TEST_F(SecureConfigTest, RefusedSecretIsKeptInMemoryOnly) {
  auto keyring = std::make_shared<MemoryCredentialStore>();
  keyring->refuse = true;
  SecureConfig cfg("secure_config.json", keyring);
  EXPECT_FALSE(cfg.set_backup_password("pw"));
  EXPECT_NE(cfg.get_last_error().find("locked"), std::string::npos);
  EXPECT_EQ(cfg.get_backup_password(), "pw");
  // The file is still written, but without the secret: a refusal does not make it fall back to
  // plain text on disk. The password therefore lasts as long as this object and is gone after a
  // restart.
  EXPECT_EQ(file_text(), "{}");
}

}  // namespace
}  // namespace nubelia

namespace nubelia {
namespace {

// update() has to read, change and save the record as one step. With a get() followed by a set(),
// two threads could start from the same record and the later save would drop the other's field.
TEST_F(SecureConfigTest, ConcurrentUpdatesOfOneRecordKeepEveryField) {
  auto cfg = std::make_shared<SecureConfig>();
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int k = 0; k < 10; ++k) {
        // The field names do not repeat across threads: thread 3 with k = 7 writes f37, and
        // together they run from f0 to f79.
        EXPECT_TRUE(cfg->update(
            "backup_settings", [&](Json& rec) { rec["f" + std::to_string(t * 10 + k)] = k; },
            SecureConfig::default_backup_settings()));
      }
    });
  }
  for (auto& th : threads) th.join();
  auto rec = Json::parse(file_text())["backup_settings"];
  // The four default fields come from the last argument of update(), which is the starting record
  // while none is stored; the 80 are 8 threads with 10 fields each.
  EXPECT_EQ(rec.size(), 4u + 80u);
  EXPECT_EQ(rec["idle_minutes"], 30);
}

TEST_F(SecureConfigTest, UpdateThatThrowsChangesNothing) {
  SecureConfig cfg;
  ASSERT_TRUE(cfg.set("fiscal_settings", {{"irpf_rate", 7.0}}));
  // The callback changes the record first and throws afterwards, so the test would fail if it
  // worked directly on the stored record. The exception reaches the caller.
  EXPECT_THROW(cfg.update("fiscal_settings",
                          [](Json& rec) {
                            rec["irpf_rate"] = 1.0;
                            throw std::runtime_error("bad rate");
                          }),
               std::runtime_error);
  EXPECT_EQ(cfg.get("fiscal_settings")["irpf_rate"], 7.0);
}

// set_saved() keeps nothing that did not reach the file: the value in memory, the file and
// the secret in the credential store all stay what they were, and the error says why.
TEST_F(SecureConfigTest, SetSavedKeepsNothingThatWasNotSaved) {
  auto keyring = std::make_shared<MemoryCredentialStore>();
  SecureConfig cfg("secure_config.json", keyring);
  const Json smtp = {{"host", "smtp.example.com"}, {"user", "ana"}, {"password", "old"}};
  ASSERT_TRUE(cfg.set_saved("smtp", smtp));
  ASSERT_TRUE(cfg.set_saved("backup_password", "old-key"));
  ASSERT_TRUE(cfg.set_saved("theme", "dark"));
  const std::string before = file_text();
  // A copy, taken after the three saves, so that later changes to the keyring show up against it.
  const auto secrets_before = keyring->items;
  struct Row {
    const char* key;
    Json value;
    // Null stands for a key that is still absent, since get() without a default answers null for
    // it.
    Json kept;  // what the store holds afterwards
    bool keyring_refuses;
  };
  // The file cannot grow; a secret that leaves the file as it was fails in the keyring.
  const std::vector<Row> rows = {
      {"theme", std::string(200, 'l'), "dark", false},
      {"smtp",
       {{"host", "smtp.example.com"}, {"user", "ana"}, {"password", "new"}, {"pad", std::string(200, 'x')}},
       smtp,
       false},
      {"backup_password", "new-key", "old-key", true},
      {"never_set", std::string(200, 'n'), nullptr, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.key);
    bool saved = true;
    keyring->refuse = row.keyring_refuses;
    {
      // The limit is the present size, so a text of the same length fits and a longer one does
      // not: theme growing from 4 to 200 letters is 196 bytes too many. The block ends before the
      // file is read back and compared.
      FileSizeLimit limit(before.size());
      saved = cfg.set_saved(row.key, row.value);
    }
    keyring->refuse = false;
    EXPECT_FALSE(saved);
    EXPECT_NE(cfg.get_last_error(), "");
    EXPECT_EQ(cfg.get(row.key), row.kept);
    EXPECT_EQ(file_text(), before);
    // In the smtp row the keyring accepts the new password but the file cannot be saved, so "old"
    // must be in the keyring afterwards, whichever of the two was written first.
    EXPECT_EQ(keyring->items, secrets_before);
  }
  EXPECT_EQ(cfg.get_backup_password(), "old-key");
}

// Several keys in one save: when the save cannot complete (the sync of the work file or
// the rename onto the settings file fails with EIO, or the credential store refuses the
// secret) none of them is kept, in memory, in the file or in the credential store; when it
// completes, one rename puts them all in the file.
TEST_F(SecureConfigTest, SeveralKeysAreSavedWholeOrNotAtAll) {
  auto keyring = std::make_shared<MemoryCredentialStore>();
  SecureConfig cfg("secure_config.json", keyring);
  // The secret goes to the credential store and the other two values go to the file, so one save
  // has to change both places or neither.
  const Json old_values = {{"certificate_path", "/certs/old.p12"}, {"certificate_password", "old"}, {"theme", "dark"}};
  ASSERT_TRUE(cfg.set_all_saved(old_values));
  const Json new_values = {{"certificate_path", "/certs/new.p12"}, {"certificate_password", "new"}, {"theme", "light"}};
  const std::string before = file_text();
  const auto secrets_before = keyring->items;
  const std::string file = app.settings_file().string();
  struct Row {
    const char* what;
    // Arms the fault on the object that the loop creates for its row. The last row arms none,
    // because its failure comes from the keyring.
    std::function<void(test::IoFaults&)> fault;
    bool keyring_refuses;
  };
  const std::vector<Row> rows = {
      {"sync of the work file",
       [](test::IoFaults& f) {
         // The work file's name has a suffix that differs from the settings file's, so it is
         // recognised by the part in front; the rename is matched by its fixed target name
         // instead.
         f.fail_sync([](const std::string& p) { return p.find("/.secure_config.json.") != std::string::npos; });
       },
       false},
      {"rename onto the settings file",
       [&](test::IoFaults& f) { f.fail_rename(test::ends_with("/secure_config.json")); }, false},
      {"credential store", [](test::IoFaults&) {}, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    bool saved = true;
    {
      // The faults end with this block, so the checks below and the next row run on undisturbed
      // file calls.
      test::IoFaults faults;
      row.fault(faults);
      keyring->refuse = row.keyring_refuses;
      saved = cfg.set_all_saved(new_values);
      keyring->refuse = false;
    }
    EXPECT_FALSE(saved);
    EXPECT_NE(cfg.get_last_error(), "");
    for (const auto& [key, value] : old_values.items()) EXPECT_EQ(cfg.get(key), value) << key;
    EXPECT_EQ(file_text(), before);
    EXPECT_EQ(keyring->items, secrets_before);
  }
  // No fault is armed this time; the object serves to record the file operations of the save.
  test::IoFaults faults;
  ASSERT_TRUE(cfg.set_all_saved(new_values));
  const auto events = faults.events();
  // Counts the renames that end on the settings file. Three separate saves would give 3, and
  // between them a reader could meet a mixture of old and new values.
  EXPECT_EQ(std::count_if(events.begin(), events.end(),
                          [&](const test::IoEvent& e) { return e.kind == test::IoEvent::rename && e.to == file; }),
            1);
  SecureConfig reread("secure_config.json", keyring);
  for (const auto& [key, value] : new_values.items()) EXPECT_EQ(reread.get(key), value) << key;
  // Keys can be taken from an object alone, so a list is a mistake of the caller and is thrown,
  // not reported as a failed save.
  EXPECT_THROW((void)cfg.set_all_saved(Json::array()), std::invalid_argument);
}

// A process killed at any moment of a save of two keys leaves them as one save wrote
// them: a certificate path is never read back with another save's password.
TEST_F(SecureConfigTest, AKilledSaveNeverPairsOneSavesPathWithAnothersPassword) {
  // Counts the trials that found a saved pair. Without it the test would also pass if each child
  // were killed before its first save.
  int pairs_seen = 0;
  for (int trial = 0; trial < 16; ++trial) {
    SCOPED_TRACE(trial);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child stays in this loop until it is killed, so it never returns into GoogleTest. It
    // uses no credential store, which puts both values in the file.
    if (child == 0) {
      SecureConfig cfg("secure_config.json", nullptr);
      for (int i = 0;; ++i) {
        // Path and password carry the same number, which changes with each save: the fourth save
        // of trial 2 uses 200003. A mixture of two saves would therefore show as two different
        // numbers.
        const std::string n = std::to_string(trial * 100000 + i);
        (void)cfg.set_all_saved(Json{{"certificate_path", "/certs/" + n + ".p12"}, {"certificate_password", n}});
      }
    }
    // Killed after a different amount of work each time, most often in the middle of a save.
    ::usleep(static_cast<useconds_t>(2000 + trial * 1500));
    ::kill(child, SIGKILL);
    int status = 0;
    // Waits until the child is gone, so nothing writes to the file while it is read; the next
    // check makes sure that the signal ended it. The delay before the signal grows from 2 ms in
    // trial 0 to 24.5 ms in trial 15.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
    const SecureConfig reread("secure_config.json", nullptr);
    ASSERT_FALSE(reread.load_problem()) << reread.load_problem()->reason;
    const std::string path = reread.get_certificate_path();
    const Json password = reread.get("certificate_password");
    // The folder is kept between trials, so an empty path means that no save has completed so far.
    // The password must then be missing as well.
    if (path.empty()) {
      EXPECT_TRUE(password.is_null()) << password;
      continue;
    }
    ++pairs_seen;
    EXPECT_EQ(path, "/certs/" + password.get<std::string>() + ".p12");
  }
  EXPECT_GT(pairs_seen, 0);
}

// On a real full or read-only disk: the write fails, says why (a full disk by the one
// message with its folder), and keeps nothing; the file stays whole.
TEST_F(SecureConfigTest, FullOrReadOnlyDiskKeepsTheFileAndSaysWhy) {
  test::SmallDisk disk(app.folder() / "disk", 4 << 20);
  // Where the small disk cannot be mounted, the test is skipped with the reason instead of
  // failing.
  if (!disk.mounted()) GTEST_SKIP() << disk.why_not();
  set_app_data_dir_override(disk.folder());
  struct Row {
    const char* what;
    std::function<void()> fault;
    std::function<void()> mend;
    std::string error;
  };
  const std::vector<Row> rows = {
      {"full", [&] { disk.fill(); }, [&] { disk.drain(); }, no_space_message(disk.folder())},
      {"read-only", [&] { disk.set_read_only(true); }, [&] { disk.set_read_only(false); }, "Read-only file system"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    SecureConfig cfg("secure_config.json", nullptr);
    // Puts a known file on the disk before the fault, so that there is something to keep. The
    // fault of the row before must be mended by then, because this save has to succeed.
    ASSERT_TRUE(cfg.set_saved("theme", "dark"));
    const std::string before = read_file(disk.folder() / "secure_config.json");
    row.fault();
    EXPECT_FALSE(cfg.set_saved("theme", "light"));
    EXPECT_NE(cfg.get_last_error().find(row.error), std::string::npos) << cfg.get_last_error();
    EXPECT_EQ(cfg.get("theme"), "dark");
    row.mend();
    EXPECT_EQ(read_file(disk.folder() / "secure_config.json"), before);
    // A new object reads the value from the disk, which shows that the file is still usable and
    // not just equal in memory.
    EXPECT_EQ(SecureConfig("secure_config.json", nullptr).get("theme"), "dark");
  }
}

// A damaged file that cannot be moved aside (its disk is read-only) is never written over,
// not even once the disk takes writes again.
TEST_F(SecureConfigTest, DamagedFileThatCannotBeMovedIsNeverWrittenOver) {
  test::SmallDisk disk(app.folder() / "disk", 4 << 20);
  if (!disk.mounted()) GTEST_SKIP() << disk.why_not();
  set_app_data_dir_override(disk.folder());
  const std::string damaged = "{\"active_issuer_nif\": \"B1234";
  write_file(disk.folder() / "secure_config.json", damaged);
  // Set before the SecureConfig is created, because it is the load in the constructor that tries
  // to move the damaged file aside.
  disk.set_read_only(true);
  SecureConfig cfg("secure_config.json", nullptr);
  // The disk takes writes again from here on, so the refused save below is due to what the load
  // remembered and not to the disk.
  disk.set_read_only(false);
  const auto problem = cfg.load_problem();
  ASSERT_TRUE(problem);
  // An empty name says that no copy was made, so the settings file itself is the one place where
  // the damaged text still exists.
  EXPECT_EQ(problem->kept_as, "");
  EXPECT_FALSE(cfg.set("language", "en"));
  EXPECT_NE(cfg.get_last_error().find("not written over"), std::string::npos) << cfg.get_last_error();
  EXPECT_EQ(read_file(disk.folder() / "secure_config.json"), damaged);
}

}  // namespace
}  // namespace nubelia
