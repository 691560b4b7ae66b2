#pragma once
// The backups over a record store in a temporary folder, with its own clock,
// passwords and upload switch, and helpers to fill the database.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "services/backup/backup_hooks.h"
#include "services/backup/backups.h"
#include "services/storage/storage_service.h"
#include "support/test_support.h"

namespace nubelia::test {

// A wall clock the test moves by hand.
class FakeClock {
 public:
  std::chrono::system_clock::time_point now() const { return std::chrono::system_clock::time_point(ticks_.load()); }
  void set(std::chrono::system_clock::time_point t) { ticks_ = t.time_since_epoch(); }
  void advance(std::chrono::system_clock::duration d) { ticks_ = ticks_.load() + d; }

 private:
  std::atomic<std::chrono::system_clock::duration> ticks_{std::chrono::system_clock::now().time_since_epoch()};
};

class BackupTest : public ::testing::Test {
 protected:
  TempDir dir;
  std::string db_path = (dir / "data" / "invoices.db").string();
  std::string backup_dir = (dir / "backups").string();
  std::shared_ptr<StorageService> store = std::make_shared<StorageService>(db_path);
  FakeClock clock;
  std::shared_ptr<std::optional<std::string>> custom = std::make_shared<std::optional<std::string>>();
  std::shared_ptr<std::atomic<bool>> uploads = std::make_shared<std::atomic<bool>>(false);

  BackupHooks hooks() {
    BackupHooks h;
    auto c = custom;
    auto u = uploads;
    h.settings = backup_settings([c] { return *c; }, [u] { return u->load(); });
    h.clock = [this] { return clock.now(); };
    h.idle_poll = std::chrono::milliseconds(5);
    return h;
  }
  Backups make_backups(BackupHooks h) {
    return Backups::make(db_path, "account-key", "https://127.0.0.1:9/", backup_dir, std::move(h));
  }

  // An issuer with a chain of `n` invoice records and one event.
  void add_chain(const std::string& nif, int n) {
    auto db = store->database().connect();
    db.exec("INSERT OR IGNORE INTO issuers (nif, name) VALUES ('" + nif + "', 'Issuer " + nif + "')");
    std::string previous;
    for (int i = 1; i <= n; ++i) {
      // Unique per issuer and position, shaped like a fingerprint.
      std::string hash = nif + std::to_string(100 + i);
      hash.resize(64, 'A');
      SQLite::Statement q(db,
                          "INSERT INTO invoices (invoice_series, invoice_number, full_invoice_number, issue_date, "
                          "invoice_type, issuer_nif, hash_value, previous_hash, generation_timestamp, invoice_data) "
                          "VALUES ('F', ?, ?, '2026-03-14', 'F1', ?, ?, ?, ?, '{}')");
      const std::string number = std::to_string(100000 + i);
      q.bind(1, number);
      q.bind(2, "F-" + number);
      q.bind(3, nif);
      q.bind(4, hash);
      q.bind(5, previous);
      q.bind(6, "2026-03-14T10:00:0" + std::to_string(i % 10) + "+01:00");
      q.exec();
      previous = hash;
    }
  }
  // The invoices the store holds; seed rows (a chain's tail carried from another file) left out.
  std::int64_t invoice_count() {
    auto db = store->database().connect();
    return db.execAndGet("SELECT COUNT(*) FROM invoices WHERE invoice_type IS NOT 'SEED'").getInt64();
  }
};

}  // namespace nubelia::test
