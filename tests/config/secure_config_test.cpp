#include "config/secure_config.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>
#include <thread>
#include <vector>

#include "support/app_data_support.h"
#include "support/test_support.h"

namespace nubelia {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::ScopedAppDataDir;
using test::write_file;

// Stands in for the desktop keyring, which unit tests must not touch.
class MemoryCredentialStore : public CredentialStore {
 public:
  std::map<std::string, std::string> items;
  bool refuse = false;

  std::optional<std::string> load(const std::string& file, const std::string& name, std::string&) override {
    auto it = items.find(file + "|" + name);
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
    items.erase(file + "|" + name);
    return true;
  }
};

class SecureConfigTest : public ::testing::Test {
 protected:
  ScopedAppDataDir app;
  std::string file_text() const { return read_file(app.settings_file()); }
};

TEST_F(SecureConfigTest, FileLayoutByteForByte) {
  SecureConfig cfg;
  Json profile = Json::object();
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
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Everything reads back unchanged, kinds of numbers included.
  SecureConfig again;
  EXPECT_EQ(again.get("issuer_profile"), profile);
  EXPECT_TRUE(again.get("irpf_rate").is_number_float());
  EXPECT_TRUE(again.get("port").is_number_integer());
  EXPECT_EQ(again.get("issuer_profile")["name"],
            "Pe\xc3\xb1"
            "a \"SL\"");
}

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

TEST_F(SecureConfigTest, UnreadableFileStartsEmptyWithError) {
  for (const char* bad : {"[1, 2, 3]", "not json at all", "{\"a\": 1"}) {
    write_file(app.settings_file(), bad);
    SecureConfig cfg;
    EXPECT_NE(cfg.get_last_error(), "") << bad;
    EXPECT_TRUE(cfg.get("a").is_null()) << bad;
    EXPECT_EQ(read_file(app.settings_file()), bad) << "left untouched until the next set";
    ASSERT_TRUE(cfg.set("language", "en"));
    EXPECT_EQ(file_text(), "{\n    \"language\": \"en\"\n}");
  }
}

TEST_F(SecureConfigTest, LoadErrorDoesNotQuoteTheFile) {
  write_file(app.settings_file(), "{\"certificate_password\": \"hunter2\" oops}");
  SecureConfig cfg("secure_config.json", nullptr);
  EXPECT_NE(cfg.get_last_error().find("not valid JSON"), std::string::npos);
  EXPECT_EQ(cfg.get_last_error().find("hunter2"), std::string::npos) << cfg.get_last_error();
}

TEST_F(SecureConfigTest, SetRewritesEvenWhenUnchanged) {
  SecureConfig cfg;
  ASSERT_TRUE(cfg.set("theme", "dark"));
  fs::remove(app.settings_file());
  EXPECT_TRUE(cfg.set("theme", "dark"));
  EXPECT_TRUE(fs::exists(app.settings_file()));
}

TEST_F(SecureConfigTest, StoredNullIsNotTheDefault) {
  SecureConfig cfg;
  ASSERT_TRUE(cfg.set("entry_password", nullptr));
  EXPECT_TRUE(cfg.get("entry_password", "fallback").is_null());
  SecureConfig again;
  EXPECT_TRUE(again.get("entry_password", "fallback").is_null());
}

TEST_F(SecureConfigTest, FileOrderAndUnknownKeysSurvive) {
  write_file(app.settings_file(), "{\"zeta\": 1, \"other_component\": {\"x\": [1.5]}, \"alpha\": \"a\"}");
  SecureConfig cfg;
  ASSERT_TRUE(cfg.set("alpha", "b"));
  ASSERT_TRUE(cfg.set("new_key", 2));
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
  EXPECT_EQ(cfg.get("language"), "en");

  fs::remove(app.folder() / "blocked");
  EXPECT_TRUE(cfg.set("theme", "light"));
  EXPECT_EQ(cfg.get_last_error(), error);
  EXPECT_EQ(read_file(app.folder() / "blocked" / "secure_config.json"),
            "{\n    \"language\": \"en\",\n    \"theme\": \"light\"\n}");
}

TEST_F(SecureConfigTest, FailedWriteLeavesOldFileIntact) {
  SecureConfig cfg;
  ASSERT_TRUE(cfg.set("language", "es"));
  const auto before = file_text();

  // Limit the size of files this process may write, so the new content cannot be written.
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  rlimit old_limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  rlimit small = old_limit;
  small.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  bool ok = cfg.set("issuer_name", std::string(500, 'x'));
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  ::signal(SIGXFSZ, old_handler);

  EXPECT_FALSE(ok);
  EXPECT_NE(cfg.get_last_error(), "");
  EXPECT_EQ(file_text(), before);
  EXPECT_EQ(cfg.get("issuer_name"), std::string(500, 'x'));
  for (const auto& entry : fs::directory_iterator(app.folder())) {
    EXPECT_EQ(entry.path().filename().string().rfind(".secure_config", 0), std::string::npos)
        << "temporary file left behind: " << entry.path();
  }
}

TEST_F(SecureConfigTest, ValueJsonCannotHoldFailsTheSave) {
  SecureConfig cfg;
  ASSERT_TRUE(cfg.set("language", "es"));
  const auto before = file_text();
  EXPECT_FALSE(cfg.set("rate", std::numeric_limits<double>::quiet_NaN()));
  EXPECT_FALSE(cfg.set("name", std::string("bad \xff utf-8")));
  EXPECT_NE(cfg.get_last_error(), "");
  EXPECT_EQ(file_text(), before);
}

TEST_F(SecureConfigTest, ConcurrentSetsAllReachTheFile) {
  auto cfg = get_secure_config();
  constexpr int kThreads = 8, kKeys = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int k = 0; k < kKeys; ++k) {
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

TEST_F(SecureConfigTest, OneStorePerProcess) {
  std::vector<std::shared_ptr<SecureConfig>> seen(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([&, i] { seen[i] = get_secure_config(); });
  for (auto& th : threads) th.join();
  for (const auto& s : seen) EXPECT_EQ(s.get(), seen[0].get());
}

TEST_F(SecureConfigTest, SmtpRecordAsStored) {
  SecureConfig cfg;
  Json smtp = {{"host", "mail.example.com"}, {"user", "ana"}, {"password", "pw"}};
  ASSERT_TRUE(cfg.set_smtp_config(smtp));
  EXPECT_EQ(cfg.get_smtp_config(), smtp);  // no port merged in
  EXPECT_TRUE(cfg.is_smtp_configured());
  smtp["password"] = "";
  ASSERT_TRUE(cfg.set_smtp_config(smtp));
  EXPECT_FALSE(cfg.is_smtp_configured());
  ASSERT_TRUE(cfg.set("smtp", "not a record"));
  EXPECT_EQ(cfg.get_smtp_config(), SecureConfig::default_smtp_config());
}

TEST_F(SecureConfigTest, CertificatePasswordEnvironmentOverride) {
  SecureConfig cfg;
  ASSERT_TRUE(cfg.set_certificate_password("stored"));
  ::setenv("CERT_PASSWORD", "", 1);
  EXPECT_EQ(cfg.get_certificate_password(), "stored");
  ::setenv("CERT_PASSWORD", "from-env", 1);
  EXPECT_EQ(cfg.get_certificate_password(), "from-env");
  ::unsetenv("CERT_PASSWORD");
  EXPECT_EQ(cfg.get_certificate_password(), "stored");
  EXPECT_EQ(cfg.get("certificate_password"), "stored") << "the environment value is never stored";
}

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
  EXPECT_EQ(file_text().find("new"), std::string::npos);

  const auto path = cfg.get_config_path();
  EXPECT_EQ(keyring->items[path + "|certificate_password"], "new");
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
  EXPECT_EQ(file_text(), "{}");
}

}  // namespace
}  // namespace nubelia

namespace nubelia {
namespace {

TEST_F(SecureConfigTest, ConcurrentUpdatesOfOneRecordKeepEveryField) {
  auto cfg = get_secure_config();
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int k = 0; k < 10; ++k) {
        EXPECT_TRUE(cfg->update(
            "backup_settings", [&](Json& rec) { rec["f" + std::to_string(t * 10 + k)] = k; },
            SecureConfig::default_backup_settings()));
      }
    });
  }
  for (auto& th : threads) th.join();
  auto rec = Json::parse(file_text())["backup_settings"];
  EXPECT_EQ(rec.size(), 4u + 80u);
  EXPECT_EQ(rec["idle_minutes"], 30);
}

TEST_F(SecureConfigTest, UpdateThatThrowsChangesNothing) {
  SecureConfig cfg;
  ASSERT_TRUE(cfg.set("fiscal_settings", {{"irpf_rate", 7.0}}));
  EXPECT_THROW(cfg.update("fiscal_settings",
                          [](Json& rec) {
                            rec["irpf_rate"] = 1.0;
                            throw std::runtime_error("bad rate");
                          }),
               std::runtime_error);
  EXPECT_EQ(cfg.get("fiscal_settings")["irpf_rate"], 7.0);
}

}  // namespace
}  // namespace nubelia
