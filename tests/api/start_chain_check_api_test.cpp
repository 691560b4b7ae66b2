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

}  // namespace
}  // namespace nubelia::api
