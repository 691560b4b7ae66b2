// Imported hash seeds and the guarded deletion of records.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <SQLiteCpp/Transaction.h>

#include "services/storage/storage_records.h"
#include "storage_fixture.h"
#include "utils/errors.h"
#include "utils/json.h"

using namespace nubelia;
using namespace nubelia::test;

namespace {

// Checks how the store takes in hash seeds, lists and repairs them, and when it lets a record be
// deleted. The tests put rows in through the fixture's insert helpers or import_hash_seed, act
// through store.numbering() or store.invoices(), and read the result back with column and count.
// Refusals arrive as exceptions whose text is compared word for word, so rewording a message in
// the store fails these tests. The last two tests open a second connection on the same database
// path and delete from another thread, so that the delete meets competing writes.
class StorageSeeds : public StorageTest {
 protected:
  // Turns the result of an import into a string, so that a table of cases can compare it directly.
  // An accepted hash gives "<accepted>", which matches no expected message, and leaves its row
  // behind. Any other exception type escapes and fails the test.
  std::string refusal(const std::string& hash) {
    try {
      store.numbering().import_hash_seed("F1-2026", hash, "0010", "31-12-2025");
    } catch (const InvalidValueError& e) {
      return e.what();
    } catch (const StoreError& e) {
      // A stored fingerprint is the one refusal that comes from the rows themselves.
      EXPECT_EQ(e.code(), StoreErrorCode::constraint);
      return e.what();
    }
    return "<accepted>";
  }
};

}  // namespace

TEST_F(StorageSeeds, BadFingerprintsAreRefused) {
  // A well-formed 64-character fingerprint from which the bad ones are cut. The last three cases
  // are still 64 long (63 + 1), so they get past the length check and reach the hexadecimal one.
  const std::string good = fake_hash("x");
  struct Case {
    std::string hash;
    std::string message;
  } cases[] = {
      {good.substr(0, 63), "Invalid hash format. Expected 64 hex characters, got 63"},
      {"", "Invalid hash format. Expected 64 hex characters, got 0"},
      {good + "A", "Invalid hash format. Expected 64 hex characters, got 65"},
      {good.substr(0, 63) + "g", "Hash must be a valid hexadecimal string"},
      {good.substr(0, 63) + " ", "Hash must be a valid hexadecimal string"},
      {"-" + good.substr(1), "Hash must be a valid hexadecimal string"},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal(c.hash), c.message) << c.hash;
  // A refused import must not leave a partial row.
  EXPECT_EQ(count("SELECT COUNT(*) FROM invoices"), 0);
}

TEST_F(StorageSeeds, SeedRowIsStoredAsImported) {
  std::string lower = fake_hash("seed");
  // The cast to unsigned char is needed because std::tolower is undefined for negative char
  // values.
  for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  const auto id = store.numbering().import_hash_seed("F1-2026", lower, "0010", "31-12-2025", "", "");

  // The lower-case input comes back in the letter case fake_hash produces, so import normalises
  // case before storing.
  EXPECT_EQ(column(id, "hash_value"), fake_hash("seed"));
  // Series and number are joined with no separator and the leading zeros stay: "F1-2026" + "0010".
  EXPECT_EQ(column(id, "full_invoice_number"), "F1-20260010");
  EXPECT_EQ(column(id, "issue_date"), "31-12-2025");
  EXPECT_EQ(column(id, "invoice_type"), "SEED");
  EXPECT_EQ(column(id, "record_type"), "S0");
  EXPECT_EQ(column(id, "previous_hash"), "");
  EXPECT_EQ(column(id, "aeat_status"), "imported");
  EXPECT_EQ(column(id, "environment"), "local_compliance");
  EXPECT_EQ(column(id, "timezone_offset"), "01");
  EXPECT_EQ(column(id, "total_amount"), 0);
  EXPECT_TRUE(column(id, "due_date").is_null());
  const std::string stamp = column(id, "generation_timestamp").get<std::string>();
  EXPECT_EQ(stamp.size(), 26u) << stamp;  // YYYY-MM-DDTHH:MM:SS.ffffff
  const auto data = Json::parse(column(id, "invoice_data").get<std::string>());
  std::vector<std::string> keys;
  // Keys are collected in iteration order, so the comparison pins the order in which they were
  // written as well as their names.
  for (auto it = data.begin(); it != data.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"is_seed", "imported_from", "import_date", "original_invoice", "original_date"}));
  EXPECT_EQ(data["imported_from"], "external_software");
  EXPECT_EQ(data["original_invoice"], "0010");
  // Position 1 is right after the opening brace: the raw text must start with is_seed and have a
  // space after the colon. Parsing the JSON would hide both.
  EXPECT_EQ(column(id, "invoice_data").get<std::string>().find("\"is_seed\": true"), 1u);

  // Both spellings collide with the stored row, because the duplicate check works on the
  // normalised hash.
  EXPECT_EQ(refusal(lower), "This hash already exists in the database");
  EXPECT_EQ(refusal(fake_hash("seed")), "This hash already exists in the database");
}

TEST_F(StorageSeeds, KnownFingerprintOfAnIssuedInvoiceIsRefused) {
  // An ordinary record, not a seed: the duplicate check covers the whole table.
  insert_record("B1", fake_hash("issued"), "");
  EXPECT_EQ(refusal(fake_hash("issued")), "This hash already exists in the database");
}

TEST_F(StorageSeeds, SeedsAreListedNewestFirst) {
  EXPECT_TRUE(store.numbering().get_seed_records().empty());
  store.numbering().import_hash_seed("A", fake_hash("1"), "1", "01-01-2025", "B1");
  const auto second = store.numbering().import_hash_seed("B", fake_hash("2"), "2", "02-01-2025");
  // Added last and for the same issuer as the first seed, yet the list must still hold two
  // entries, since it leaves out records that are not seeds.
  insert_record("B1", fake_hash("issued"), "");
  const auto seeds = store.numbering().get_seed_records();
  ASSERT_EQ(seeds.size(), 2u);
  EXPECT_EQ(seeds[0].to_dict(), (Json{{"id", second},
                                      {"series", "B"},
                                      {"full_number", "B2"},
                                      {"issuer_nif", ""},
                                      {"hash", fake_hash("2")},
                                      {"date", "02-01-2025"}}));
  EXPECT_EQ(seeds[1].issuer_nif, "B1");
}

TEST_F(StorageSeeds, RepairAttributesOnlySeedsWithoutATaxNumber) {
  // Written straight into the table to get a NULL issuer. The next row has an empty string
  // instead, and the repair must treat both as missing.
  const auto missing = insert_row({{"invoice_type", "SEED"}, {"hash_value", "S1"}, {"issuer_nif", nullptr}});
  const auto empty = store.numbering().import_hash_seed("A", fake_hash("2"), "1", "d", "");
  const auto target = store.numbering().import_hash_seed("A", fake_hash("3"), "1", "d", "B1");
  const auto other = store.numbering().import_hash_seed("A", fake_hash("4"), "1", "d", "B2");
  // Its issuer is empty too, but it is not a seed, so the repair must pass it by.
  const auto invoice = insert_record("", fake_hash("invoice"), "");

  // Two rows change, the NULL one and the empty one. The second call finds nothing left to fill
  // and returns 0, so repeating the repair is harmless.
  EXPECT_EQ(store.numbering().repair_seed_nif("B1"), 2);
  EXPECT_EQ(store.numbering().repair_seed_nif("B1"), 0);
  EXPECT_EQ(column(missing, "issuer_nif"), "B1");
  EXPECT_EQ(column(empty, "issuer_nif"), "B1");
  EXPECT_EQ(column(target, "issuer_nif"), "B1");
  EXPECT_EQ(column(other, "issuer_nif"), "B2");  // another issuer's chain stays whole
  EXPECT_EQ(column(invoice, "issuer_nif"), "");
}

TEST_F(StorageSeeds, DeletionIsRefusedOnlyForAcceptedRecords) {
  // The status counts as accepted when it equals an accepted word or has a colon right after it:
  // "Correcto:x" is refused, while "Correctos" and "correcto" are not.
  struct Case {
    Json status;
    bool refused;
  } cases[] = {
      {"Correcto", true},
      {"AceptadoConErrores", true},
      {"AceptadoConErrores:1100", true},
      {"Correcto:x", true},
      {"Correctos", false},
      {"correcto", false},
      {"", false},
      {nullptr, false},
      {"Local", false},
      {"imported", false},
      {"Rechazado:4102", false},
      {"pending", false},
      {"Unknown", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string hash = fake_hash("d" + std::to_string(n++));
    const auto id = insert_row({{"hash_value", hash}, {"aeat_status", c.status}, {"invoice_data", "{}"}});
    // Refused cases go through the id and deletable ones through the fingerprint.
    if (c.refused) {
      try {
        store.invoices().delete_invoice_by_id(id);
        ADD_FAILURE() << "deleted " << c.status;
      } catch (const InvalidValueError& e) {
        // The message quotes the full status, suffix included. Reading it as a string works
        // because no refused case has a null status.
        EXPECT_EQ(std::string(e.what()), "Cannot delete invoice with status '" + c.status.get<std::string>() +
                                             "'. This invoice has been accepted by AEAT.");
      }
      EXPECT_EQ(column(id, "hash_value"), hash);
    } else {
      EXPECT_TRUE(store.invoices().delete_invoice(hash)) << c.status;
      EXPECT_EQ(column(id, "hash_value"), "<no row>");
    }
  }
}

// A record whose sending to AEAT is noted (aeat_attempt_hash) and whose answer was never read
// may be held by AEAT: it stays, on both roads of the deletion, until AEAT refuses it.
TEST_F(StorageSeeds, DeletionIsRefusedForARecordSentWhoseAnswerWasNeverRead) {
  // What the delete did: removed the row, refused for want of an answer, or refused because AEAT
  // accepted the record.
  enum Outcome { deleted, unanswered, accepted };
  struct Case {
    Json status;
    bool posted;
    Outcome outcome;
  } cases[] = {
      {"pending", true, unanswered},
      {"", true, unanswered},
      {nullptr, true, unanswered},
      {"Unknown", true, unanswered},
      {"Rechazados", true, unanswered},
      {"Correcto", true, accepted},
      {"AceptadoConErrores:2000", true, accepted},
      {"Rechazado:4102", true, deleted},
      {"Rechazado", true, deleted},
      {"pending", false, deleted},
      {nullptr, false, deleted},
  };
  int n = 0;
  for (const bool by_id : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.status.dump() + (c.posted ? " posted" : "") + (by_id ? " by id" : " by fingerprint"));
      // The counter runs on across both passes, because rows kept in the first are still in the
      // table during the second.
      const std::string hash = fake_hash("u" + std::to_string(n++));
      const auto id = insert_row({{"hash_value", hash},
                                  {"aeat_status", c.status},
                                  {"aeat_attempt_hash", c.posted ? Json(hash) : Json(nullptr)},
                                  {"environment", "preproduction"},
                                  {"invoice_data", "{}"}});
      Outcome outcome = deleted;
      try {
        EXPECT_TRUE(by_id ? store.invoices().delete_invoice_by_id(id) : store.invoices().delete_invoice(hash));
      } catch (const AwaitingAeatAnswerError& e) {
        outcome = unanswered;
        // A null or empty status is shown as "pending"; "Unknown" and "Rechazados" are shown as
        // they stand.
        const std::string shown =
            c.status.is_string() && !c.status.get<std::string>().empty() ? c.status.get<std::string>() : "pending";
        EXPECT_EQ(std::string(e.what()), "Cannot delete invoice with status '" + shown +
                                             "'. It was sent to AEAT and no answer was read: AEAT may hold it.");
      } catch (const InvalidValueError&) {
        outcome = accepted;
      }
      EXPECT_EQ(outcome, c.outcome);
      EXPECT_EQ(column(id, "hash_value"), c.outcome == deleted ? "<no row>" : hash);
    }
  }
}

TEST_F(StorageSeeds, DeletionOfAnUnknownFingerprintOrIdDeletesNothing) {
  const std::string hash = fake_hash("kept");
  insert_record("B1", hash, "");
  std::string lower = hash;
  for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  // Deletion compares the fingerprint exactly as given, unlike import, which normalises case
  // first.
  EXPECT_FALSE(store.invoices().delete_invoice(lower));
  EXPECT_FALSE(store.invoices().delete_invoice(fake_hash("other")));
  EXPECT_FALSE(store.invoices().delete_invoice_by_id(999));
  EXPECT_EQ(count("SELECT COUNT(*) FROM invoices"), 1);
}

// The submission queue's writes that keep a record (AEAT's acceptance, the noting of a
// sending) take the write lock the delete reads under: one in flight when the delete
// starts is seen by it.
TEST_F(StorageSeeds, AQueueWriteInFlightIsSeenByTheDelete) {
  const struct {
    const char* write;
    const char* status;  // the status left
  } cases[] = {
      {"UPDATE invoices SET aeat_status = 'Correcto' WHERE id = ", "Correcto"},
      {"UPDATE invoices SET aeat_attempt_hash = hash_value WHERE id = ", "pending"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.write);
    const std::string hash = fake_hash("racing" + std::to_string(n++));
    const auto id = insert_row({{"hash_value", hash}, {"aeat_status", "pending"}});

    SQLite::Database queue(path, SQLite::OPEN_READWRITE);
    // IMMEDIATE takes the write lock at once, before the deleting thread exists, so the delete
    // always starts behind this write.
    SQLite::Transaction tx(queue, SQLite::TransactionBehavior::IMMEDIATE);
    queue.exec(c.write + std::to_string(id));

    std::atomic<int> outcome{0};  // 1 deleted, 2 refused, 3 other
    std::thread deleter([&] {
      try {
        outcome = store.invoices().delete_invoice(hash) ? 1 : 3;
      } catch (const InvalidValueError&) {
        outcome = 2;
      } catch (...) {
        outcome = 3;
      }
    });
    // Give the delete time to read the status it would act on.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Must precede the join: the delete waits for this lock, and joining first would leave each
    // side waiting for the other. A delete that had read the status before getting the lock would
    // have seen the old row and removed it.
    tx.commit();
    deleter.join();

    EXPECT_EQ(outcome.load(), 2);
    // In the second case the status is still "pending", so the refusal rests on the noted sending
    // alone.
    EXPECT_EQ(column(id, "aeat_status"), c.status);
  }
}

TEST_F(StorageSeeds, ConcurrentStatusUpdatesNeverLoseAnAcceptedRecord) {
  constexpr int kRows = 60;
  std::vector<std::string> hashes;
  for (int i = 0; i < kRows; ++i) {
    hashes.push_back(fake_hash("row" + std::to_string(i)));
    insert_row({{"hash_value", hashes.back()}, {"aeat_status", "pending"}});
  }
  // Written only by the queue thread and read after both joins, so it needs no lock.
  std::vector<int> accepted(kRows, 0);
  std::thread queue([&] {
    // With the busy timeout, an update that finds the database locked waits for the deleter
    // instead of failing at once.
    SQLite::Database db(path, SQLite::OPEN_READWRITE, Database::kBusyTimeoutMs);
    for (int i = 0; i < kRows; ++i) {
      SQLite::Statement q(db, "UPDATE invoices SET aeat_status = 'Correcto' WHERE hash_value = ?");
      q.bind(1, hashes[i]);
      // exec returns the number of rows changed: 1 if the record was still there, 0 if the delete
      // came first.
      accepted[i] = q.exec();
    }
  });
  std::thread deleter([&] {
    // Both threads walk the rows in the same order, which makes them likely to meet on the same
    // record.
    for (int i = 0; i < kRows; ++i) {
      try {
        store.invoices().delete_invoice(hashes[i]);
      } catch (const InvalidValueError&) {
      }
    }
  });
  queue.join();
  deleter.join();
  for (int i = 0; i < kRows; ++i) {
    auto db = store.database().connect();
    SQLite::Statement q(db, "SELECT COUNT(*) FROM invoices WHERE hash_value = ?");
    q.bind(1, hashes[i]);
    q.executeStep();
    // A record the queue marked accepted is still there.
    if (accepted[i]) {
      // Rows with 0 are not checked, since deleting a record that was still pending is allowed.
      EXPECT_EQ(q.getColumn(0).getInt(), 1) << i;
    }
  }
}
