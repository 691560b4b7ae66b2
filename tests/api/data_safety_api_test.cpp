// Issuing through the page's own calls against a real data folder when the database file is
// split or damaged: a number the issuer holds in an archive is refused as in the live file,
// also with issues racing a split; a damaged file is found by the start-up check, told to
// the page, and issuing refuses with that reason. After each case every invoice answered as
// issued is in the live file or an archive, and every chain verifies with its fingerprints
// recomputed.
#include <gtest/gtest.h>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "api/bridge_fixture.h"
#include "api/invoice_form_payload.h"
#include "services/documents/recording_renderer.h"
#include "services/maintenance/database_manager.h"
#include "services/storage/database.h"
#include "services/storage/database_file.h"
#include "services/storage/file_health.h"
#include "services/verifactu/invoice_chain_check.h"
#include "support/log_capture.h"
#include "utils/json.h"

namespace nubelia::api {
namespace {

namespace fs = std::filesystem;

constexpr const char* kIssuerNif = "B12345674";
constexpr const char* kOtherNif = "A58818501";

Json form(const std::string& number, const std::string& nif = kIssuerNif, const std::string& series = "A") {
  return test::invoice_form(series, number, nif);
}

// One issue through the page and its expected answer.
struct IssueCase {
  const char* what;
  Json payload;
  const char* reason;  // nullptr: issued
};

// One issued record as a file of the store holds it.
struct HeldRecord {
  std::string nif, series, number, hash;
};

class DataSafetyApi : public test::BridgePageTest {
 protected:
  // An issue through the page's call; one answered as issued is remembered by the
  // fingerprint's start that the answer names.
  Json issue(const Json& payload) {
    auto out = api_->call("create_invoice", Json::array({payload}));
    EXPECT_TRUE(out.resolved) << out.error;
    if (out.result.value("ok", false)) {
      std::lock_guard guard(answered_lock_);
      answered_.insert(out.result["hash_short"].get<std::string>());
    }
    return out.result;
  }
  std::string db_path() { return store().database().path(); }
  Json split() { return DatabaseManager(db_path()).check_and_split_if_needed({}, true); }

  // The issued (non-seed) records of the live file and of every archive beside it.
  std::vector<HeldRecord> held_records() {
    std::vector<fs::path> files{db_path()};
    for (const auto& e : fs::directory_iterator(fs::path(db_path()).parent_path())) {
      const std::string name = e.path().filename().string();
      if (name.rfind("invoices_archive_", 0) == 0 && e.path().extension() == ".db") files.push_back(e.path());
    }
    std::vector<HeldRecord> out;
    for (const fs::path& file : files) {
      SQLite::Database db(file.string(), SQLite::OPEN_READONLY);
      SQLite::Statement q(db,
                          "SELECT issuer_nif, invoice_series, invoice_number, hash_value FROM invoices "
                          "WHERE invoice_type != 'SEED'");
      while (q.executeStep()) {
        out.push_back({q.getColumn(0).getString(), q.getColumn(1).getString(), q.getColumn(2).getString(),
                       q.getColumn(3).getString()});
      }
    }
    return out;
  }

  // Every invoice answered as issued is held somewhere, no issuer holds a number twice
  // across the files, and the live file's chains verify with their fingerprints recomputed.
  void expect_store_sound() {
    std::map<std::string, std::set<std::string>> hashes_by_number;
    std::set<std::string> held;
    for (const HeldRecord& r : held_records()) {
      hashes_by_number[r.nif + "|" + r.series + "|" + r.number].insert(r.hash);
      held.insert(r.hash.substr(0, 16));
    }
    for (const auto& [number, hashes] : hashes_by_number) EXPECT_EQ(hashes.size(), 1u) << number << " issued twice";
    for (const std::string& hash : answered_) EXPECT_TRUE(held.contains(hash)) << hash << " answered but not held";
    const ChainCheckReport report = check_invoice_chains(store().database());
    EXPECT_TRUE(report.valid()) << report.faults.size() << " faults, first at row "
                                << (report.faults.empty() ? 0 : report.faults.front().row_id);
  }

  // Each case issued in turn, answered as expected, the store sound after each.
  void expect_issues(const std::vector<IssueCase>& cases) {
    for (const IssueCase& c : cases) {
      SCOPED_TRACE(c.what);
      const Json answer = issue(c.payload);
      if (c.reason) {
        EXPECT_EQ(answer["ok"], false) << answer.dump();
        EXPECT_EQ(answer["reason"], c.reason) << answer.dump();
      } else {
        EXPECT_EQ(answer["ok"], true) << answer.dump();
      }
      expect_store_sound();
    }
  }

  // The application started again on the same data folder, after `between` has run on
  // the closed store's file.
  template <typename Between>
  void start_again(Between&& between) {
    const std::string path = db_path();
    api_.reset();
    between(path);
    Database::forget_schema_state(path);
    api_ = std::make_unique<AppApi>(pdf_renderer(), nubelia::api::OutsidePeers::loopback(), DataFolders::resolve());
    api_->bind_emitter(std::make_shared<EventEmitter>(page_));
  }

  std::mutex answered_lock_;
  std::set<std::string> answered_;
  std::shared_ptr<test::RecordingRenderer> renderer_ = std::make_shared<test::RecordingRenderer>();
  std::shared_ptr<PdfRenderer> pdf_renderer() const override { return renderer_; }
};

TEST_F(DataSafetyApi, ANumberHeldOnlyInAnArchiveIsRefusedAfterASplit) {
  for (const char* number : {"000001", "000002", "000003", "000004", "7"}) {
    ASSERT_EQ(issue(form(number))["ok"], true) << number;
  }
  ASSERT_EQ(issue(form("000001", kIssuerNif, "OLD"))["ok"], true);
  ASSERT_EQ(split()["split_performed"], true);
  ASSERT_EQ(split()["split_performed"], true);  // a second split keeps what the first noted

  expect_issues({
      {"a number below the last, archived", form("000003"), "duplicate_number"},
      {"the first number, archived", form("000001"), "duplicate_number"},
      {"the last number, carried as the chain's seed", form("7"), "duplicate_number"},
      {"the last six-digit number", form("000004"), "duplicate_number"},
      {"a number of another series' archive", form("000001", kIssuerNif, "OLD"), "duplicate_number"},
      {"another issuer's use of the number", form("000003", kOtherNif), nullptr},
      {"the next number", form("000008"), nullptr},
      {"the same text in another form", form("3"), nullptr},
  });
  // The series goes on after the highest number ever issued in it, in any file.
  EXPECT_EQ(store().numbering().get_next_invoice_number(2025, "F1", "A").number, "000009");
  EXPECT_EQ(store().numbering().get_next_invoice_number(2025, "F1", "OLD").number, "000002");
}

std::string file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write_bytes(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A store split by an earlier version: its fresh file noted no archived number, and a split
// older still kept no series' last number either (only each issuer's chain seed). The next
// start reads each archive once and notes its numbers; an archive it cannot read is logged
// and skipped, left as it is, and read at a later start.
TEST_F(DataSafetyApi, ArchivesOfAnEarlierVersionsSplitsAreReadOnceAtStart) {
  for (const char* number : {"000001", "000002", "000003"}) ASSERT_EQ(issue(form(number))["ok"], true);
  ASSERT_EQ(issue(form("000001", kIssuerNif, "OLD"))["ok"], true);
  ASSERT_EQ(issue(form("7", kIssuerNif, "OLD"))["ok"], true);
  ASSERT_EQ(split()["split_performed"], true);
  for (const char* number : {"000004", "000005"}) ASSERT_EQ(issue(form(number))["ok"], true);
  ASSERT_EQ(split()["split_performed"], true);
  std::vector<fs::path> archives;
  for (const auto& e : fs::directory_iterator(fs::path(db_path()).parent_path()))
    if (e.path().filename().string().rfind("invoices_archive_", 0) == 0) archives.push_back(e.path());
  std::sort(archives.begin(), archives.end());
  ASSERT_EQ(archives.size(), 2u);
  const fs::path first_archive = archives[0];  // holds A 1-3 and OLD's numbers alone

  // What an earlier version's split leaves: no noted numbers or archives, no number holders.
  // The first archive is damaged as well.
  const std::string sound_archive = file_bytes(first_archive);
  std::string damaged_archive = sound_archive;
  damaged_archive.replace(0, 16, "not a database..");
  {
    SCOPED_TRACE("second archive read, the damaged one skipped");
    test::LogCapture log("services.database_manager");
    start_again([&](const std::string& path) {
      SQLite::Database db(path, SQLite::OPEN_READWRITE);
      db.exec("DROP TABLE archived_invoice_numbers");
      db.exec("DROP TABLE noted_archives");
      ASSERT_GT(db.exec("DELETE FROM invoices WHERE invoice_type = 'SEED' AND "
                        "json_extract(invoice_data, '$.holds_series_number') = 1"),
                0);
      write_bytes(first_archive, damaged_archive);
      // Such a file is still one that an import or a restore takes.
      EXPECT_NO_THROW(check_application_database(path, "The earlier version's store"));
    });
    bool told = false, noted = false;
    for (const std::string& line : log.lines()) {
      told = told || (line.rfind("warning - ", 0) == 0 && line.find(first_archive.string()) != std::string::npos);
      noted = noted || (line.find("Noted the invoice numbers") != std::string::npos &&
                        line.find(archives[1].string()) != std::string::npos);
    }
    EXPECT_TRUE(told) << "no warning names " << first_archive;
    EXPECT_TRUE(noted);
    // The start went on; the damaged archive is as it was, with nothing beside it.
    EXPECT_FALSE(call("get_app_info").contains("database"));
    EXPECT_EQ(file_bytes(first_archive), damaged_archive);
    for (const char* side : {"-wal", "-shm", "-journal"}) EXPECT_FALSE(fs::exists(first_archive.string() + side));
    const Json refused = issue(form("000004"));
    EXPECT_EQ(refused["reason"], "duplicate_number") << refused.dump();
  }
  // The archive put back whole: the next start reads it, and only it.
  write_bytes(first_archive, sound_archive);
  {
    test::LogCapture log("services.database_manager");
    start_again([](const std::string&) {});
    std::vector<std::string> noted;
    for (const std::string& line : log.lines())
      if (line.find("Noted the invoice numbers") != std::string::npos) noted.push_back(line);
    ASSERT_EQ(noted.size(), 1u);
    EXPECT_NE(noted[0].find(first_archive.string()), std::string::npos) << noted[0];
  }
  {
    test::LogCapture log("services.database_manager");
    start_again([](const std::string&) {});
    EXPECT_EQ(log.lines(), std::vector<std::string>{}) << "an archive was read twice";
  }
  EXPECT_EQ(file_bytes(first_archive), sound_archive);
  EXPECT_NO_THROW(check_application_database(db_path(), "The store"));

  expect_issues({
      {"a number only the first archive holds", form("000001"), "duplicate_number"},
      {"a number both archives hold", form("000003"), "duplicate_number"},
      {"a number of the second archive", form("000004"), "duplicate_number"},
      {"the live file's chain seed", form("000005"), "duplicate_number"},
      {"a series only the first archive holds", form("000001", kIssuerNif, "OLD"), "duplicate_number"},
      {"a number in another form, first archive", form("7", kIssuerNif, "OLD"), "duplicate_number"},
      {"another issuer's use of the number", form("000002", kOtherNif), nullptr},
      {"the same text in another form", form("2"), nullptr},
  });
  // The page's next numbers go on past the highest archived ones, and are issued.
  for (const char* series : {"A", "OLD"}) {
    SCOPED_TRACE(series);
    const Json next = call("get_next_invoice_number", Json::array({"F1", 2025, series}));
    EXPECT_EQ(next["number"], std::string(series) == "A" ? "000006" : "000002") << next.dump();
    EXPECT_EQ(issue(form(next["number"].get<std::string>(), kIssuerNif, series))["ok"], true);
  }
  expect_store_sound();
}

// The page's own flow (ask the next number, then issue it) on several threads, with splits
// made alongside: no issuer's number is held twice across the live file and the archives.
TEST_F(DataSafetyApi, IssuesRacingSplitsNeverHoldANumberTwice) {
  constexpr int kThreads = 8;
  constexpr int kIssuesEach = 6;
  std::atomic<bool> issuing{true};
  std::atomic<int> splits{0};
  std::thread splitter([&] {
    while (issuing) {
      if (split().value("split_performed", false)) ++splits;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  std::vector<std::thread> issuers;
  std::atomic<int> issued{0};
  for (int t = 0; t < kThreads; ++t) {
    issuers.emplace_back([&] {
      for (int k = 0; k < kIssuesEach; ++k) {
        const auto next = api_->call("get_next_invoice_number", Json::array({"F1", 2025, "A"}));
        if (!next.resolved) continue;
        if (issue(form(next.result["number"].get<std::string>()))["ok"] == true) ++issued;
      }
    });
  }
  for (auto& t : issuers) t.join();
  issuing = false;
  splitter.join();
  EXPECT_GT(splits.load(), 0);
  EXPECT_GT(issued.load(), 0);
  expect_store_sound();
}

// Folds the write-ahead log into the file, so that the file alone holds every record.
void settle(const std::string& path) {
  SQLite::Database db(path, SQLite::OPEN_READWRITE);
  db.exec("PRAGMA wal_checkpoint(TRUNCATE)");
}

// Changes on disk the byte `skip` places after the first `pattern` in the file, to `to`;
// false when the pattern is not there.
bool change_byte_after(const std::string& path, const std::string& pattern, std::size_t skip, char to) {
  std::ifstream in(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::size_t at = bytes.find(pattern);
  if (at == std::string::npos) return false;
  std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
  file.seekp(static_cast<std::streamoff>(at + pattern.size() + skip));
  file.write(&to, 1);
  return true;
}

// A digit changed on disk inside a stored AEAT record (the submission text or the local
// record) is found by the chain check, with its row, while the record's other copies and
// its columns are untouched.
TEST_F(DataSafetyApi, ADigitChangedInAStoredRecordOnDiskIsAFaultOfThatRecord) {
  struct Case {
    const char* what;
    const char* pattern;
    std::size_t skip;
    char to;
  } cases[] = {
      {"total", "ImporteTotal>", 0, '9'},
      {"VAT", "CuotaTotal>", 1, '0'},
      {"fingerprint", "<sum1:Huella>", 0, 'g'},
  };
  for (const char* number : {"000001", "000002", "000003"}) ASSERT_EQ(issue(form(number))["ok"], true);
  settle(db_path());
  const fs::path sound_copy = fs::path(db_path()).parent_path() / "sound.db";
  fs::copy_file(db_path(), sound_copy);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::copy_file(sound_copy, db_path(), fs::copy_options::overwrite_existing);
    ASSERT_TRUE(check_invoice_chains(store().database()).valid());
    ASSERT_TRUE(change_byte_after(db_path(), c.pattern, c.skip, c.to));
    const ChainCheckReport report = check_invoice_chains(store().database());
    ASSERT_EQ(report.faults.size(), 1u);
    EXPECT_EQ(report.faults.front().kind, ChainFaultKind::record);
    EXPECT_EQ(report.records, 3);
  }
}

// The page of the unique index on the fingerprints, read from the file's own catalogue.
std::int64_t fingerprint_index_page(const std::string& path) {
  SQLite::Database db(path, SQLite::OPEN_READONLY);
  SQLite::Statement q(db,
                      "SELECT rootpage FROM sqlite_master WHERE type = 'index' AND tbl_name = 'invoices' "
                      "AND name LIKE 'sqlite_autoindex_invoices_%'");
  EXPECT_TRUE(q.executeStep());
  return q.getColumn(0).getInt64();
}

// Changes one byte of the index page on disk, after the log has been folded into the file.
void damage_fingerprint_index(const std::string& path, int offset_in_page) {
  settle(path);
  std::int64_t page_size = 0;
  {
    SQLite::Database db(path, SQLite::OPEN_READONLY);
    page_size = db.execAndGet("PRAGMA page_size").getInt64();
  }
  const std::int64_t at = (fingerprint_index_page(path) - 1) * page_size + offset_in_page;
  std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
  file.seekg(at);
  char byte = 0;
  file.read(&byte, 1);
  file.seekp(at);
  byte = static_cast<char>(byte ^ 0x5a);
  file.write(&byte, 1);
}

TEST_F(DataSafetyApi, ADamagedIndexIsToldAtStartUpAndIssuingRefusesWithThatReason) {
  for (const char* number : {"000001", "000002", "000003"}) ASSERT_EQ(issue(form(number))["ok"], true);
  ASSERT_EQ(api_->check_database_file()["valid"], true);
  ASSERT_EQ(call("get_app_info").contains("database"), false);
  settle(db_path());
  const fs::path sound_copy = fs::path(db_path()).parent_path() / "sound.db";
  fs::copy_file(db_path(), sound_copy);

  struct Case {
    const char* what;
    int offset;  // in the index page
    bool checked_first;
  } cases[] = {
      {"page header, start-up check first", 3, true},
      {"page header, no check before the issue", 3, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The sound file put back in place, as a restore does: a new file starts sound.
    const fs::path staged = db_path() + ".staged";
    fs::copy_file(sound_copy, staged, fs::copy_options::overwrite_existing);
    fs::rename(staged, db_path());
    ASSERT_FALSE(database_damage(db_path()).has_value());
    const std::size_t scripts_before = page_->scripts().size();

    damage_fingerprint_index(db_path(), c.offset);
    if (c.checked_first) {
      const Json checked = api_->check_database_file();
      EXPECT_EQ(checked["valid"], false) << checked.dump();
      bool told = false;
      for (std::size_t i = scripts_before; i < page_->scripts().size(); ++i)
        told = told || page_->scripts()[i].find("db:damaged") != std::string::npos;
      EXPECT_TRUE(told);
      const Json info = call("get_app_info");
      EXPECT_EQ(info["database"]["reason"], "database_damaged") << info.dump();
      EXPECT_NE(info["database"]["message"].get<std::string>().find("Restore"), std::string::npos);
    }
    // Every issue from now on is refused with the reason, the first one included when no
    // check ran before it.
    for (const char* number : {"000004", "000005"}) {
      const Json answer = issue(form(number));
      EXPECT_EQ(answer["ok"], false) << answer.dump();
      EXPECT_EQ(answer["reason"], "database_damaged") << answer.dump();
    }
    // What was issued before the damage is all there and verifies.
    std::set<std::string> held;
    {
      SQLite::Database db(db_path(), SQLite::OPEN_READONLY);
      SQLite::Statement q(db, "SELECT hash_value FROM invoices NOT INDEXED");
      while (q.executeStep()) held.insert(q.getColumn(0).getString().substr(0, 16));
    }
    for (const std::string& hash : answered_) EXPECT_TRUE(held.contains(hash)) << hash;
    EXPECT_TRUE(check_invoice_chains(store().database()).valid());
  }
}

}  // namespace
}  // namespace nubelia::api
