// The chain check each start runs, over a real data folder in local mode: an issuer's invoices
// issued through the page, the store file then changed from outside the application between
// two starts (with SQLite's own tool, or a copy written back over it). Every such change is
// reported by the next start, on the event chain (the detection entry) and in the answer of
// the page's own check, whether it lies before the record the last sound check ended on,
// after it, or in the kept record of that end itself.
#include <gtest/gtest.h>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "api/bridge_fixture.h"
#include "api/invoice_form_payload.h"
#include "config/secure_config.h"
#include "services/invoicing/issuer_repository.h"
#include "services/maintenance/database_manager.h"
#include "services/storage/database.h"
#include "services/storage/storage_service.h"
#include "support/log_capture.h"
#include "utils/json.h"

namespace nubelia::api {
namespace {

namespace fs = std::filesystem;

constexpr const char* kNif = "B12345674";
constexpr const char* kDetected = "DETECCION_ANOMALIA_FACTURACION";

std::string replaced(const std::string& text, const std::string& pattern, const std::string& by) {
  const std::string out = std::regex_replace(text, std::regex(pattern), by, std::regex_constants::format_first_only);
  EXPECT_NE(out, text) << pattern;
  return out;
}

struct FileId {
  std::int64_t device = 0, inode = 0;
};

FileId file_id(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return {static_cast<std::int64_t>(st.st_dev), static_cast<std::int64_t>(st.st_ino)};
}

class StartChainCheckApi : public test::BridgeTest {
 protected:
  void SetUp() override {
    BridgeTest::SetUp();
    api_->secure_config()->set("verifactu_mode", "local_compliance");
    IssuerRepository issuers(share_store(api_->storage(), &StorageService::issuers), api_->secure_config());
    ASSERT_TRUE(issuers.add({{"nif", kNif}, {"name", "Taller Ruiz S.L."}, {"address", "Calle Mayor 1"}}).ok());
    ASSERT_TRUE(issuers.set_active(kNif));
    path_ = store().database().path();
  }

  // A new process's start on the folder: a new bridge object reads the settings and the
  // file afresh, then runs what the start-up thread runs after the start-up entry.
  Json start() {
    stop();
    api_ = std::make_unique<AppApi>(nullptr, OutsidePeers::loopback(), data_.folders());
    return api_->verify_integrity_chains_at_start()["facturacion"];
  }
  // The application ended: no connection of this process is left on the file.
  void stop() {
    api_.reset();
    Database::release_file(path_);
    Database::forget_schema_state(path_);
  }
  std::size_t detections() { return StorageService(path_).events().get_events(kNif, kDetected).size(); }
  std::vector<std::int64_t> record_ids() {
    SQLite::Database db(path_, SQLite::OPEN_READONLY);
    SQLite::Statement q(db, "SELECT id FROM invoices ORDER BY id");
    std::vector<std::int64_t> ids;
    while (q.executeStep()) ids.push_back(q.getColumn(0).getInt64());
    return ids;
  }

  std::string path_;
};

// What sqlite3 does to the file: statements on a connection of its own.
void edit(const std::string& path, const std::string& sql) {
  SQLite::Database db(path, SQLite::OPEN_READWRITE);
  db.exec(sql);
}

std::string column_text(const std::string& path, std::int64_t id, const std::string& column) {
  SQLite::Database db(path, SQLite::OPEN_READONLY);
  SQLite::Statement q(db, "SELECT " + column + " FROM invoices WHERE id = ?");
  q.bind(1, id);
  EXPECT_TRUE(q.executeStep());
  return q.getColumn(0).getString();
}

void set_text(const std::string& path, std::int64_t id, const std::string& column, const std::string& value) {
  SQLite::Database db(path, SQLite::OPEN_READWRITE);
  SQLite::Statement q(db, "UPDATE invoices SET " + column + " = ? WHERE id = ?");
  q.bind(1, value);
  q.bind(2, id);
  EXPECT_EQ(q.exec(), 1);
}

// The record's unit price 100 made 10, in its stored fields and in every column and figure
// that follows from it, as a careful hand would.
void lower_price(const std::string& path, std::int64_t id) {
  std::string data = column_text(path, id, "invoice_data");
  data = replaced(data, R"("unit_price": ?100(\.0)?)", R"("unit_price": 10.0)");
  data = replaced(data, R"("subtotal": [-0-9.eE]+)", R"("subtotal": 20.0)");
  data = replaced(data, R"("total_vat": [-0-9.eE]+)", R"("total_vat": 4.2)");
  set_text(path, id, "invoice_data", data);
  edit(path,
       "UPDATE invoices SET subtotal = 20, total_vat = 4.2, total_amount = 24.2 WHERE id = " + std::to_string(id));
}

TEST_F(StartChainCheckApi, EveryTamperingBetweenTwoStartsIsReportedByTheNextStart) {
  for (const char* number : {"0001", "0002", "0003", "0004"}) {
    const auto out = api_->call("create_invoice", Json::array({test::invoice_form("A", number, kNif)}));
    ASSERT_TRUE(out.resolved && out.result.value("ok", false)) << out.result.dump();
  }
  const std::vector<std::int64_t> ids = record_ids();
  ASSERT_EQ(ids.size(), 4u);
  ASSERT_EQ(start()["valid"], true);  // keeps the chain's end, the newest record
  stop();
  const fs::path sound = path_ + ".sound";
  fs::copy_file(path_, sound);
  const std::string elsewhere = path_ + ".elsewhere";
  const std::string row = std::to_string(ids[1]);

  struct Case {
    const char* what;
    std::function<void()> tamper;
    std::string fault;  // the first fault the start logs
  } cases[] = {
      {"an old record's fingerprint", [&] { set_text(path_, ids[0], "hash_value", std::string(64, 'A')); },
       "fingerprint fault at row " + std::to_string(ids[0])},
      {"an old record's unit price, in its columns and its document", [&] { lower_price(path_, ids[1]); },
       "fingerprint fault at row " + row},
      {"the kept record's unit price", [&] { lower_price(path_, ids[3]); },
       "fingerprint fault at row " + std::to_string(ids[3])},
      {"an old record's submission record removed",
       [&] { edit(path_, "UPDATE invoices SET xml_content = NULL WHERE id = " + row); }, "record fault at row " + row},
      {"an old record's local record removed",
       [&] { edit(path_, "UPDATE invoices SET signed_xml = NULL WHERE id = " + row); }, "record fault at row " + row},
      {"an old record's IRPF figure",
       [&] {
         set_text(path_, ids[1], "invoice_data",
                  replaced(column_text(path_, ids[1], "invoice_data"), R"("irpf_amount": [-0-9.eE]+)",
                           R"("irpf_amount": 360.0)"));
       },
       "amounts fault at row " + row},
      {"an old record's unit price, under a forged kept end",
       [&] {
         lower_price(path_, ids[1]);
         const FileId id = file_id(path_);
         edit(path_, "DELETE FROM verified_chain_tails");
         edit(path_,
              "INSERT INTO verified_chain_tails (issuer_nif, row_id, hash_value, file_device, file_inode, "
              "verified_at) VALUES ('" +
                  std::string(kNif) + "', " + std::to_string(ids[3]) + ", '" +
                  column_text(path_, ids[3], "hash_value") + "', " + std::to_string(id.device) + ", " +
                  std::to_string(id.inode) + ", '2026-01-01T00:00:00')");
       },
       "fingerprint fault at row " + row},
      {"a copy edited elsewhere written back over the file",
       [&] {
         const FileId before = file_id(path_);
         fs::copy_file(path_, elsewhere, fs::copy_options::overwrite_existing);
         lower_price(elsewhere, ids[1]);
         fs::copy_file(elsewhere, path_, fs::copy_options::overwrite_existing);  // as cp does: the same inode
         const FileId after = file_id(path_);
         EXPECT_EQ(after.device, before.device);
         EXPECT_EQ(after.inode, before.inode);
       },
       "fingerprint fault at row " + row},
      {"a forged link on the issuer's other chain right after the kept end",
       [&] {
         edit(path_,
              "INSERT INTO invoices (issuer_nif, full_invoice_number, invoice_type, hash_value, previous_hash, "
              "invoice_data, environment) VALUES ('" +
                  std::string(kNif) + "', 'T-1', 'F1', '" + std::string(64, 'C') + "', '" + std::string(64, 'D') +
                  "', '{\"is_seed\": true}', 'preproduction')");
       },
       "link fault at row " + std::to_string(ids[3] + 1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    stop();
    fs::copy_file(sound, path_, fs::copy_options::overwrite_existing);
    ASSERT_EQ(start()["valid"], true);
    const std::size_t before = detections();
    stop();
    c.tamper();

    test::LogCapture log("services.event_log_service");
    const Json at_start = start();
    EXPECT_EQ(at_start["ok"], true) << at_start.dump();
    EXPECT_EQ(at_start["valid"], false) << at_start.dump();
    EXPECT_EQ(detections(), before + 1);
    // One summary of the chain, then its faults.
    const std::vector<std::string> lines = log.lines();
    if (lines.size() < 2) {
      ADD_FAILURE() << "no fault logged";
      continue;
    }
    EXPECT_EQ(lines[0].rfind("error - invoice chain of " + std::string(kNif) + ": ", 0), 0u) << lines[0];
    EXPECT_EQ(lines[1], "error - invoice chain of " + std::string(kNif) + ": " + c.fault);
    // The page's own check finds the same.
    auto page = api_->call("verify_integrity_chains", Json::array());
    ASSERT_TRUE(page.resolved) << page.error;
    EXPECT_EQ(page.result["facturacion"]["valid"], false) << page.result.dump();
    EXPECT_EQ(detections(), before + 2);
  }
}

// What else the store's register holds: a second issuer's chain, whichever issuer is active,
// and the records a split left in its archive. A store of two issuers, split, with records of
// both issued after the split; each tampering, made on the closed store between two starts,
// is reported by the next start on the chain of the issuer whose record it was, and the
// newest record deleted from outside is reported too, its number never drawn again.
TEST_F(StartChainCheckApi, EveryIssuersChainAndTheArchivesAreCheckedAtEachStart) {
  constexpr const char* kOther = "B76543214";
  const auto set_active = [&](const char* nif) {
    IssuerRepository issuers(share_store(api_->storage(), &StorageService::issuers), api_->secure_config());
    ASSERT_TRUE(issuers.set_active(nif));
  };
  const auto issue = [&](const char* nif, const char* number) {
    const auto out = api_->call("create_invoice", Json::array({test::invoice_form("A", number, nif)}));
    ASSERT_TRUE(out.resolved && out.result.value("ok", false)) << out.result.dump();
  };
  {
    IssuerRepository issuers(share_store(api_->storage(), &StorageService::issuers), api_->secure_config());
    ASSERT_TRUE(issuers.add({{"nif", kOther}, {"name", "Talleres Norte S.L."}, {"address", "Calle Real 2"}}).ok());
  }
  for (const char* number : {"000001", "000002", "000003"}) issue(kNif, number);
  set_active(kOther);
  for (const char* number : {"000001", "000002"}) issue(kOther, number);
  set_active(kNif);
  const Json split = api_->database_manager()->check_and_split_if_needed({}, true);
  ASSERT_EQ(split.value("split_performed", false), true) << split;
  std::vector<fs::path> archives;
  for (const auto& e : fs::directory_iterator(fs::path(path_).parent_path()))
    if (e.path().filename().string().starts_with("invoices_archive_")) archives.push_back(e.path());
  ASSERT_EQ(archives.size(), 1u);
  const fs::path archive = archives.front();
  for (const char* number : {"000004", "000005"}) issue(kNif, number);
  set_active(kOther);
  for (const char* number : {"000003", "000004"}) issue(kOther, number);
  set_active(kNif);

  const auto id_of = [](const std::string& file, const char* nif, const char* number) {
    SQLite::Database db(file, SQLite::OPEN_READONLY);
    SQLite::Statement q(db,
                        "SELECT id FROM invoices WHERE issuer_nif = ? AND invoice_number = ? AND invoice_type = 'F1'");
    q.bind(1, nif);
    q.bind(2, number);
    EXPECT_TRUE(q.executeStep()) << nif << " " << number;
    return q.getColumn(0).getInt64();
  };
  const std::int64_t other_third = id_of(path_, kOther, "000003");
  const std::int64_t newest = id_of(path_, kNif, "000005");
  const std::int64_t archived_second = id_of(archive.string(), kNif, "000002");
  const std::string archived_id = archive.filename().string() + ":" + std::to_string(archived_second);

  Json sound_start = start();
  ASSERT_EQ(sound_start["valid"], true) << sound_start.dump();
  ASSERT_EQ(sound_start["issuers"].size(), 2u) << sound_start.dump();
  stop();
  const fs::path sound = path_ + ".sound", sound_archive = archive.string() + ".sound";
  fs::copy_file(path_, sound);
  fs::copy_file(archive, sound_archive);
  const auto detections_of = [&](const char* nif) {
    return StorageService(path_).events().get_events(nif, kDetected).size();
  };

  struct Case {
    const char* what;
    std::function<void()> tamper;
    const char* broken;  // the issuer whose chain the start finds broken
  } cases[] = {
      {"the other issuer's record's fingerprint, while the first is active",
       [&] { set_text(path_, other_third, "hash_value", std::string(64, 'A')); }, kOther},
      {"an archived record's unit price, in its columns and its document",
       [&] { lower_price(archive.string(), archived_second); }, kNif},
      {"an archived record deleted under the seed that carries its chain on",
       [&] {
         SQLite::Database db(archive.string(), SQLite::OPEN_READWRITE);
         db.exec("DELETE FROM invoices WHERE issuer_nif = '" + std::string(kOther) +
                 "' AND id = (SELECT MAX(id) FROM invoices WHERE issuer_nif = '" + kOther + "')");
       },
       kOther},
      {"the newest record deleted from outside",
       [&] { edit(path_, "DELETE FROM invoices WHERE id = " + std::to_string(newest)); }, kNif},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    stop();
    fs::copy_file(sound, path_, fs::copy_options::overwrite_existing);
    fs::copy_file(sound_archive, archive, fs::copy_options::overwrite_existing);
    ASSERT_EQ(start()["valid"], true);
    const char* other = std::string(c.broken) == kNif ? kOther : kNif;
    const std::size_t broken_before = detections_of(c.broken), other_before = detections_of(other);
    stop();
    c.tamper();

    const Json at_start = start();
    EXPECT_EQ(at_start["valid"], false) << at_start.dump();
    for (const Json& issuer : at_start["issuers"])
      EXPECT_EQ(issuer["valid"], issuer["issuer_nif"] != c.broken) << at_start.dump();
    EXPECT_EQ(detections_of(c.broken), broken_before + 1);
    EXPECT_EQ(detections_of(other), other_before);
    // And at every later start, while the store stays as it is.
    EXPECT_EQ(start()["valid"], false);
    EXPECT_EQ(detections_of(c.broken), broken_before + 2);
  }

  // The record deleted from outside: its number is never drawn again, nor issued.
  auto next = api_->call("get_next_invoice_number", Json::array({"F1", 0, "A"}));
  ASSERT_TRUE(next.resolved) << next.error;
  EXPECT_EQ(next.result["number"], "000006") << next.result.dump();
  auto again = api_->call("create_invoice", Json::array({test::invoice_form("A", "000005", kNif)}));
  ASSERT_TRUE(again.resolved) << again.error;
  EXPECT_EQ(again.result["reason"], "duplicate_number") << again.result.dump();
  // The page's check answers for the active issuer, and finds the record gone too.
  auto page = api_->call("verify_integrity_chains", Json::array());
  ASSERT_TRUE(page.resolved) << page.error;
  EXPECT_EQ(page.result["facturacion"]["valid"], false) << page.result.dump();
  EXPECT_EQ(page.result["facturacion"]["issuer_nif"], kNif);

  // A rectification or a cancellation of the forged archived record is refused, reported,
  // and adds nothing to the live file.
  stop();
  fs::copy_file(sound, path_, fs::copy_options::overwrite_existing);
  fs::copy_file(sound_archive, archive, fs::copy_options::overwrite_existing);
  lower_price(archive.string(), archived_second);
  start();
  const std::vector<std::int64_t> rows = record_ids();
  for (const char* method : {"create_rectificative", "cancel_invoice"}) {
    SCOPED_TRACE(method);
    const std::size_t before = detections_of(kNif);
    const Json args =
        std::string(method) == "cancel_invoice" ? Json::array({archived_id}) : Json::array({archived_id, "R1"});
    auto refused = api_->call(method, args);
    ASSERT_TRUE(refused.resolved) << refused.error;
    EXPECT_EQ(refused.result["ok"], false) << refused.result.dump();
    EXPECT_EQ(refused.result["reason"], "archived_record_tampered") << refused.result.dump();
    EXPECT_EQ(detections_of(kNif), before + 1);
    EXPECT_EQ(record_ids(), rows);
  }
  // A sound archived record is still rectified.
  stop();
  fs::copy_file(sound_archive, archive, fs::copy_options::overwrite_existing);
  start();
  auto cancelled = api_->call("cancel_invoice", Json::array({archived_id}));
  ASSERT_TRUE(cancelled.resolved) << cancelled.error;
  EXPECT_EQ(cancelled.result["ok"], true) << cancelled.result.dump();
}

}  // namespace
}  // namespace nubelia::api
