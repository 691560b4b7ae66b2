// A restored backup or an imported file put in place of a store that went on without it,
// through the dispatcher: a copy of the store that issued on apart, and another issuer's
// store. What the replaced store held is named by what each record is, and its issuers
// keep issuing where they left off.
#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "api/invoice_form_payload.h"
#include "api/issuing_page_fixture.h"
#include "services/backup/backup_format.h"
#include "services/backup/backups.h"
#include "services/storage/database.h"
#include "services/storage/database_file.h"
#include "services/storage/storage_records.h"
#include "services/storage/storage_service.h"
#include "support/test_support.h"

namespace nubelia::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kOtherNif = "B76543214";
constexpr const char* kOtherPassword = "the other machine's password";

class ReplacedStoreApi : public IssuingPageTest {
 protected:
  void SetUp() override {
    IssuingPageTest::SetUp();
    set_clock_for_tests([this] { return now_; });
    ASSERT_EQ(call("set_active_issuer", Json::array({kIssuingNif}))["ok"], true);
  }

  fs::path live() { return fs::path(store().database().path()); }

  // Issues number `number` of series A through the page, a minute after the last one.
  void issue(int number, double unit_price = 100) {
    now_ += std::chrono::minutes(1);
    const Json answer = call(
        "create_invoice",
        Json::array({with(
            invoice_form("A", storage_detail::pad_number(number)),
            {{"invoice_date", "10/03/2025"},
             {"items", Json::array({{{"description", "Trabajo"}, {"quantity", 1}, {"unit_price", unit_price}}})}})}));
    ASSERT_EQ(answer["ok"], true) << answer.dump();
  }

  // The live store as it stands, in a file of its own.
  fs::path snapshot(const std::string& name) {
    const fs::path out = files_ / name;
    SQLite::Database db(live().string(), SQLite::OPEN_READONLY);
    db.exec("VACUUM INTO '" + out.string() + "'");
    return out;
  }

  // The store of another machine in the live file's place, as that machine would hold it:
  // nothing is carried over (no restore, no import).
  void put_in_place(const fs::path& file) {
    const std::string path = live().string();
    const ExclusiveAccess access = Database::lock_exclusive(path, std::chrono::seconds(10));
    fs::copy_file(file, path + ".swap", fs::copy_options::overwrite_existing);
    remove_database_side_files(path);
    fs::rename(path + ".swap", path);
    Database::forget_schema_state(path);
  }

  // A backup file of the store in `file`, sealed with another machine's password.
  fs::path backup_of(const fs::path& file) const {
    const fs::path out = files_ / (file.stem().string() + ".nbk");
    write_file(out, encrypt_backup_bytes(read_database_bytes(file.string()), kOtherPassword));
    return out;
  }

  // The restore's answer as the page would be told it.
  Json restore(const fs::path& backup, const std::optional<std::string>& password = std::nullopt) {
    const RestoreResult r = api_->backups().restore->restore_backup(backup.string(), password);
    if (!r.ok()) return Json{{"ok", false}, {"error", r.message()}};
    return Json{{"ok", true},
                {"replaced_store_lacks", r->replaced_store_lacks.to_dict()},
                {"carried_over", r->carried_over.to_dict()}};
  }

  std::string text_in(const fs::path& db, const std::string& sql) const {
    SQLite::Database d(db.string(), SQLite::OPEN_READONLY);
    return d.execAndGet(sql).getString();
  }

  SysTime now_ = SysTime{date::sys_days{date::year{2025} / 3 / 10}} + std::chrono::hours(10);
  TempDir files_;
};

// X holds A-000001..3; a copy of it issues A-000004..8 and is backed up (or saved); X issues
// its own A-000004 and takes the copy's store. The copy holds an A-000004 too, but not X's:
// the answer names X's as lacking, with the kept file that holds its document.
TEST_F(ReplacedStoreApi, AStoreThatWentOnApartNamesTheReplacedStoresOwnRecordUnderATakenNumber) {
  for (int n = 1; n <= 3; ++n) issue(n);
  const fs::path x = snapshot("x.db");
  for (int n = 4; n <= 8; ++n) issue(n);
  const fs::path y = snapshot("y.db");

  struct Way {
    const char* name;
    std::function<Json()> replace;
    std::function<fs::path(const Json&)> kept;  // the copy of the replaced store
  };
  const Way ways[] = {
      {"restore", [&] { return restore(backup_of(y), kOtherPassword); },
       [&](const Json&) {
         for (const auto& e : fs::directory_iterator(live().parent_path()))
           if (e.path().filename().string().rfind(live().filename().string() + ".pre_restore_", 0) == 0)
             return e.path();
         return fs::path();
       }},
      {"import", [&] { return call("import_database", Json::array({y.string()})); },
       [&](const Json& answer) { return live().parent_path() / answer["backup_name"].get<std::string>(); }},
  };
  for (const Way& way : ways) {
    SCOPED_TRACE(way.name);
    put_in_place(x);
    issue(4, 500);
    const std::string own = text_in(live(), "SELECT hash_value FROM invoices WHERE full_invoice_number = 'A-000004'");
    ASSERT_NE(own, text_in(y, "SELECT hash_value FROM invoices WHERE full_invoice_number = 'A-000004'"));

    const Json answer = way.replace();
    ASSERT_EQ(answer["ok"], true) << answer.dump();
    const fs::path kept = way.kept(answer);
    const Json& lacks = answer["replaced_store_lacks"];
    EXPECT_EQ(lacks["missing_invoices"], 1) << lacks.dump();
    EXPECT_EQ(lacks["invoices"], Json::array({{{"full_invoice_number", "A-000004"},
                                               {"issuer_nif", kIssuingNif},
                                               {"hash_value", own},
                                               {"number_taken", true}}}));
    EXPECT_EQ(lacks["kept_in"], kept.string());
    EXPECT_EQ(lacks["series"], Json::array());
    // The kept file holds the record whole; the store in place goes on after its own last.
    EXPECT_EQ(text_in(kept, "SELECT printf('%.2f', total_amount) FROM invoices WHERE hash_value = '" + own + "'"),
              "605.00");
    EXPECT_EQ(call("get_next_invoice_number", Json::array({"F1", 0, "A"}))["number"], "000009");
  }
}

// Store Y (only issuer B76543214, A-000001..5) restored or imported into store X (B12345674,
// A-000001..3): X's issuer stays in the roster and active, and its series goes on at
// A-000004, its own.
TEST_F(ReplacedStoreApi, AnotherIssuersStoreKeepsTheActiveIssuerAndItsNumbering) {
  const fs::path y = files_ / "y.db";
  {
    StorageService other(y.string());
    IssuerData d;
    d.nif = kOtherNif;
    d.name = "Otra Empresa S.L.";
    d.address = "Calle Real 3";
    other.issuers().save_issuer(d);
    auto db = other.database().connect();
    std::string previous;
    for (int n = 1; n <= 5; ++n) {
      const std::string number = storage_detail::pad_number(n);
      std::string hash = std::string(kOtherNif) + number;
      hash.resize(64, 'F');
      SQLite::Statement q(db,
                          "INSERT INTO invoices (invoice_series, invoice_number, full_invoice_number, issue_date, "
                          "invoice_type, issuer_nif, hash_value, previous_hash, generation_timestamp, invoice_data) "
                          "VALUES ('A', ?, ?, '2025-03-01', 'F1', ?, ?, ?, ?, '{}')");
      q.bind(1, number);
      q.bind(2, "A-" + number);
      q.bind(3, kOtherNif);
      q.bind(4, hash);
      q.bind(5, previous);
      q.bind(6, "2025-03-01T10:00:0" + std::to_string(n) + "+01:00");
      q.exec();
      previous = hash;
    }
  }
  const fs::path y_image = files_ / "y_image.db";
  SQLite::Database(y.string(), SQLite::OPEN_READONLY).exec("VACUUM INTO '" + y_image.string() + "'");
  for (int n = 1; n <= 3; ++n) issue(n);
  const fs::path x = snapshot("x.db");

  struct Way {
    const char* name;
    std::function<Json()> replace;
  };
  const Way ways[] = {
      {"import", [&] { return call("import_database", Json::array({y_image.string()})); }},
      {"restore", [&] { return restore(backup_of(y_image), kOtherPassword); }},
  };
  for (const Way& way : ways) {
    SCOPED_TRACE(way.name);
    put_in_place(x);
    const Json answer = way.replace();
    ASSERT_EQ(answer["ok"], true) << answer.dump();
    EXPECT_EQ(answer["carried_over"]["issuers"],
              Json::array({{{"issuer_nif", kIssuingNif}, {"name", "Taller Ruiz S.L."}}}));
    EXPECT_EQ(answer["carried_over"]["series"],
              Json::array({{{"issuer_nif", kIssuingNif}, {"series", "A"}, {"goes_on_after", "A-000003"}}}));
    EXPECT_EQ(answer["replaced_store_lacks"]["missing_invoices"], 3);

    EXPECT_EQ(call("get_issuer_options")["active_nif"], kIssuingNif);
    const Json roster = call("get_all_issuers");
    ASSERT_EQ(roster["rows"].size(), 2u) << roster.dump();
    EXPECT_EQ(call("get_next_invoice_number", Json::array({"F1", 0, "A"})),
              (Json{{"ok", true}, {"series", "A"}, {"number", "000004"}}));
    issue(4);
    EXPECT_EQ(text_in(live(),
                      "SELECT count(*) FROM invoices WHERE full_invoice_number = 'A-000004' AND "
                      "invoice_type = 'F1' AND issuer_nif = '" +
                          std::string(kIssuingNif) + "'"),
              "1");
    // The other issuer's own series is untouched.
    EXPECT_EQ(text_in(live(), "SELECT count(*) FROM invoices WHERE issuer_nif = '" + std::string(kOtherNif) + "'"),
              "5");
  }
}

}  // namespace
}  // namespace nubelia::test
