// Storing issued invoices: the saved row, the modes, the production binding, appends from
// many threads at once, and a refused step of an append.
#include <gtest/gtest.h>

#include <filesystem>
#include <latch>
#include <mutex>
#include <set>
#include <thread>

#include <SQLiteCpp/Exception.h>

#include "config/data_folders.h"
#include "config/secure_config.h"
#include "models/invoice.h"
#include "services/storage/file_health.h"
#include "storage_fixture.h"
#include "utils/json.h"

using namespace nubelia;
using namespace nubelia::test;

namespace {

class StorageInvoices : public StorageTest {
 protected:
  static Invoice make_invoice(const std::string& nif, const std::string& series = "F1-2026",
                              const std::string& number = "000001") {
    InvoiceFields f;
    f.invoice_series = series;
    f.invoice_number = number;
    f.issue_date = DateTime(LocalDateTime{date::local_days{date::year{2026} / 3 / 14}});
    f.issuer = Issuer{{.name = "Acme S.L.", .nif = nif}};
    f.recipient = Recipient{{.name = "Cliente Ñandú", .nif = "12345678Z"}};
    f.items = {InvoiceItem{.description = "Work", .quantity = 3, .unit_price = 10.005, .vat_rate = 21.0}};
    f.irpf_rate = 15.0;
    return Invoice(std::move(f));
  }

  // A stand-in fingerprint: SHA-256 of the link and the record's identity.
  static std::string fingerprint(const Invoice& inv, const std::string& previous) {
    return fake_hash(previous + "|" + inv.issuer->nif + "|" + inv.full_invoice_number());
  }
  // The record texts of an append: the stand-in fingerprint for the tail it links to.
  static ChainedRecordTexts linked_texts(Invoice& inv, const ChainTail& tail) {
    return ChainedRecordTexts{.hash_value = fingerprint(inv, tail.previous_hash)};
  }
  // The stored row's id; 0, failing the test, for a refused append.
  static std::int64_t row_of(const AppendStep<std::int64_t>& step) {
    if (step) return step.value();
    ADD_FAILURE() << "refused: " << step.message();
    return 0;
  }
  // The refusal of an append that should have refused; failing the test when it stored.
  static AppendRefusal refusal(const AppendStep<std::int64_t>& step) {
    if (step) ADD_FAILURE() << "stored as row " << step.value();
    return step.code();
  }
};

}  // namespace

TEST_F(StorageInvoices, SavedRowHoldsTheInvoiceAsStored) {
  Invoice inv = make_invoice("B1");
  inv.environment = "production";  // replaced by the caller's mode
  const auto id = store.invoices().save_invoice(inv, "local_compliance", fake_hash("a"), "", "<xml/>", "", "/p.pdf");

  EXPECT_EQ(inv.environment, "local_compliance");
  EXPECT_EQ(column(id, "environment"), "local_compliance");
  EXPECT_EQ(column(id, "aeat_status"), "Local");
  EXPECT_EQ(column(id, "full_invoice_number"), "F1-2026-000001");
  EXPECT_EQ(column(id, "issue_date"), "2026-03-14T00:00:00");
  EXPECT_TRUE(column(id, "due_date").is_null());
  EXPECT_EQ(column(id, "issuer_nif"), "B1");
  EXPECT_EQ(column(id, "recipient_name"), "Cliente Ñandú");
  EXPECT_EQ(column(id, "subtotal"), 30.02);  // 30.015 rounded from its binary value
  EXPECT_EQ(column(id, "total_vat"), 6.3);
  EXPECT_EQ(column(id, "total_amount"), 31.82);  // base plus VAT less IRPF
  EXPECT_EQ(column(id, "previous_hash"), "");
  EXPECT_EQ(column(id, "xml_content"), "<xml/>");
  EXPECT_EQ(column(id, "pdf_path"), "/p.pdf");
  EXPECT_TRUE(column(id, "signed_xml").is_null());
  EXPECT_EQ(column(id, "generation_timestamp"), to_iso(*inv.generation_timestamp));
  EXPECT_EQ(column(id, "timezone_offset"), inv.timezone_offset);

  const std::string data = column(id, "invoice_data").get<std::string>();
  EXPECT_EQ(data.rfind("{\"invoice_number\": \"000001\", ", 0), 0u) << data;
  EXPECT_NE(data.find("\\u00d1and\\u00fa"), std::string::npos);
  EXPECT_EQ(Json::parse(data), inv.to_dict());
  EXPECT_EQ(column(id, "irpf_withheld"), Json::parse(data)["irpf_amount"]);  // the figures' copy

  const auto view = store.invoices().get_invoice_by_id(id);
  ASSERT_TRUE(view);
  EXPECT_EQ(view->row.written_document()["environment"], "local_compliance");
}

// The store binds no issuer to production: that is the issuing service's rule.
TEST_F(StorageInvoices, ModeDecidesEnvironmentAndStatusAndBindsNoIssuer) {
  struct Case {
    const char* mode;
    const char* env;
    const char* status;
  } cases[] = {
      {"local_compliance", "local_compliance", "Local"}, {"preproduction", "preproduction", "pending"},
      {"production", "production", "pending"},           {"disabled", "local_compliance", "Local"},
      {"Production", "local_compliance", "Local"},       {"42", "local_compliance", "Local"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string nif = "N" + std::to_string(n++);
    Invoice inv = make_invoice(nif);
    const auto id = store.invoices().save_invoice(inv, c.mode, fake_hash(nif), "", "", "", "", "<signed/>");
    EXPECT_EQ(column(id, "environment"), c.env) << c.mode;
    EXPECT_EQ(inv.environment, c.env) << c.mode;
    EXPECT_EQ(column(id, "aeat_status"), c.status) << c.mode;
    EXPECT_EQ(column(id, "signed_xml"), "<signed/>");
    EXPECT_TRUE(store.issuers().get_issuer_commitment(nif).commitment_until.has_value() == false) << c.mode;
  }
}

// The mode is the caller's: a settings file that says otherwise changes nothing stored.
TEST_F(StorageInvoices, TheStoredModeIsTheCallersWhateverTheSettingsSay) {
  TempDir app;
  set_app_data_dir_override(app.path());
  const bool written = SecureConfig().set("verifactu_mode", "production");
  Invoice saved = make_invoice("B1");
  const auto first = store.invoices().save_invoice(saved, "local_compliance", fake_hash("1"));
  Invoice appended = make_invoice("B1", "F1-2026", "000002");
  const auto second = row_of(append_record(store, appended, linked_texts, {.environment = "preproduction"}));
  set_app_data_dir_override(std::nullopt);
  ASSERT_TRUE(written);
  EXPECT_EQ(column(first, "environment"), "local_compliance");
  EXPECT_EQ(column(second, "environment"), "preproduction");
  EXPECT_TRUE(store.issuers().get_issuer_commitment("B1").commitment_until.has_value() == false);
}

TEST_F(StorageInvoices, AKnownFingerprintIsRefusedAndNothingIsStored) {
  Invoice a = make_invoice("B1");
  store.invoices().save_invoice(a, "local_compliance", fake_hash("same"));
  Invoice b = make_invoice("B1", "F1-2026", "000002");
  try {
    (void)store.invoices().save_invoice(b, "local_compliance", fake_hash("same"), fake_hash("same"));
    ADD_FAILURE() << "a second record with a stored fingerprint was saved";
  } catch (const StoreError& e) {
    EXPECT_EQ(e.code(), StoreErrorCode::constraint) << e.what();
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM invoices"), 1);
}

TEST_F(StorageInvoices, AppendLinksToTheTailAndDrawsTheNumber) {
  store.numbering().import_hash_seed("F1-2026", fake_hash("seed"), "0041", "31-12-2025", "B1");
  Invoice inv = make_invoice("B1", "F1-2026", "");
  std::string seen_previous;
  const auto id = row_of(append_record(store, inv,
                                       [&](Invoice& i, const ChainTail& tail) {
                                         seen_previous = tail.previous_hash;
                                         EXPECT_TRUE(tail.has_record);
                                         EXPECT_EQ(tail.full_invoice_number, "F1-20260041");
                                         return ChainedRecordTexts{.hash_value = fingerprint(i, tail.previous_hash)};
                                       },
                                       {.draw_number = true, .environment = "production"}));
  EXPECT_EQ(seen_previous, fake_hash("seed"));
  EXPECT_EQ(inv.invoice_number, "000042");
  EXPECT_EQ(inv.environment, "production");
  EXPECT_EQ(column(id, "invoice_number"), "000042");
  EXPECT_EQ(column(id, "previous_hash"), fake_hash("seed"));
  EXPECT_EQ(column(id, "aeat_status"), "pending");
  EXPECT_TRUE(store.invoices().verify_hash_chain("B1"));
}

// Appends whose connections opened before the others committed: each still links to
// the tail as it is when its turn comes, never to the one there was when it opened, and
// the log is emptied once the last of them closes.
TEST_F(StorageInvoices, AnAppendOpenedEarlyLinksToTheTailOfItsTurn) {
  const auto tail_hash = [&] { return store.invoices().get_last_invoice_hash("B1").previous_hash; };
  {
    auto first = store.invoices().open_append_session();
    auto second = store.invoices().open_append_session();
    ASSERT_TRUE(first.ok() && second.ok());
    Invoice a = make_invoice("B1", "F1-2026", "000001");
    const auto id_a = row_of(append_record(store, a, linked_texts, {.session = second->get()}));
    Invoice b = make_invoice("B1", "F1-2026", "000002");
    const auto id_b = row_of(append_record(store, b, linked_texts));
    Invoice c = make_invoice("B1", "F1-2026", "000003");
    const auto id_c = row_of(append_record(store, c, linked_texts, {.session = first->get()}));
    EXPECT_EQ(column(id_a, "previous_hash"), "");
    EXPECT_EQ(column(id_b, "previous_hash"), column(id_a, "hash_value"));
    EXPECT_EQ(column(id_c, "previous_hash"), column(id_b, "hash_value"));
    EXPECT_EQ(tail_hash(), column(id_c, "hash_value"));
    // One session serves one append at a time, and a refused one leaves it usable.
    Invoice again = make_invoice("B1", "F1-2026", "000003");
    EXPECT_EQ(refusal(append_record(store, again, linked_texts, {.session = first->get()})),
              AppendRefusal::duplicate_number);
    Invoice d = make_invoice("B1", "F1-2026", "000004");
    EXPECT_EQ(column(row_of(append_record(store, d, linked_texts, {.session = first->get()})), "previous_hash"),
              column(id_c, "hash_value"));
  }
  EXPECT_TRUE(store.invoices().verify_hash_chain("B1"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM invoices"), 4);
  EXPECT_EQ(std::filesystem::file_size(path + "-wal"), 0u);
}

TEST_F(StorageInvoices, AFailedAppendStoresNothingAndUsesNoNumber) {
  Invoice inv = make_invoice("B1", "", "");
  EXPECT_THROW(
      (void)append_record(store, inv,
                          [](Invoice&, const ChainTail&) -> ChainedRecordTexts { throw std::runtime_error("no key"); },
                          {.draw_number = true}),
      std::runtime_error);
  EXPECT_EQ(count("SELECT COUNT(*) FROM invoices"), 0);
  EXPECT_EQ(store.numbering().get_next_invoice_number(2026, "F1", "").number, "000001");
}

TEST_F(StorageInvoices, ConcurrentAppendsGiveOneUnbrokenChainWithUniqueNumbers) {
  constexpr int kThreads = 8;
  constexpr int kEach = 15;
  const std::vector<std::string> issuers = {"B1", "B2"};
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  std::mutex reasons_mutex;
  std::string reasons;  // what each failed append said, so a failure shows its cause
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      StorageService own(path);  // a store object of its own, as each service keeps one
      for (int k = 0; k < kEach; ++k) {
        try {
          Invoice inv = make_invoice(issuers[(t + k) % 2], (t % 2) ? "R1-2026" : "", "");
          const AppendStep<std::int64_t> appended = append_record(own, inv, linked_texts, {.draw_number = true});
          if (!appended) throw std::runtime_error(appended.message());
        } catch (const std::exception& e) {
          ++failures;
          std::lock_guard lock(reasons_mutex);
          reasons += std::string(e.what()) + "\n";
        } catch (...) {
          ++failures;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  ASSERT_EQ(failures.load(), 0) << reasons;
  EXPECT_EQ(count("SELECT COUNT(*) FROM invoices"), kThreads * kEach);

  for (const auto& nif : issuers) {
    EXPECT_TRUE(store.invoices().verify_hash_chain(nif)) << nif;
    // Each record's fingerprint is the one computed for the tail it was linked to.
    auto db = store.database().connect();
    SQLite::Statement q(db,
                        "SELECT hash_value, previous_hash, full_invoice_number FROM invoices "
                        "WHERE issuer_nif = ? ORDER BY id");
    q.bind(1, nif);
    while (q.executeStep()) {
      EXPECT_EQ(q.getColumn(0).getString(),
                fake_hash(q.getColumn(1).getString() + "|" + nif + "|" + q.getColumn(2).getString()));
    }
  }
  // Each issuer numbers each series on its own: 1..n without gaps or repeats.
  auto db = store.database().connect();
  SQLite::Statement q(db, "SELECT invoice_series || ' ' || issuer_nif, invoice_number FROM invoices");
  std::map<std::string, std::set<std::string>> numbers;
  std::map<std::string, int> rows;
  while (q.executeStep()) {
    numbers[q.getColumn(0).getString()].insert(q.getColumn(1).getString());
    ++rows[q.getColumn(0).getString()];
  }
  ASSERT_EQ(numbers.size(), 4u);
  for (const auto& [series, held] : numbers) {
    SCOPED_TRACE(series);
    EXPECT_EQ(held.size(), static_cast<std::size_t>(rows[series]));
    EXPECT_EQ(*held.rbegin(), storage_detail::pad_number(rows[series]));
  }
}

TEST_F(StorageInvoices, ASeriesRunsInDateOrder) {
  // The issuer's series holds A-000001 of 7 March 2026 (and a seed of another series).
  const auto on = [](int month, int day) {
    return DateTime(LocalDateTime{date::local_days{date::year{2026} / month / day}});
  };
  Invoice first = make_invoice("B1", "A", "000001");
  first.issue_date = on(3, 7);
  row_of(append_record(store, first, linked_texts));
  insert_row({{"invoice_series", "S"},
              {"invoice_number", "0010"},
              {"full_invoice_number", "S0010"},
              {"issue_date", "20-03-2026"},  // as a hash seed holds it
              {"invoice_type", "SEED"},
              {"issuer_nif", ""},
              {"hash_value", fake_hash("seed")}});
  struct Case {
    const char* what;
    const char* nif;
    const char* series;
    int month, day;
    const char* environment;
    bool stored;
  } cases[] = {
      {"before the previous one", "B1", "A", 1, 1, "local_compliance", false},
      {"the day before", "B1", "A", 3, 6, "production", false},
      {"the same day", "B1", "A", 3, 7, "local_compliance", true},
      {"another issuer's series", "B2", "A", 1, 1, "local_compliance", true},
      {"the issuer's test records", "B1", "A", 1, 1, "preproduction", true},
      {"before a seed of the series", "B1", "S", 3, 19, "local_compliance", false},
      {"the seed's day", "B1", "S", 3, 20, "local_compliance", true},
      {"a later day", "B1", "A", 3, 14, "local_compliance", true},
      {"before the later one", "B1", "A", 3, 10, "local_compliance", false},
  };
  int number = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Invoice inv = make_invoice(c.nif, c.series, storage_detail::pad_number(++number));
    inv.issue_date = on(c.month, c.day);
    const std::int64_t rows = count("SELECT COUNT(*) FROM invoices");
    const ChainTail before = store.invoices().get_last_invoice_hash(c.nif);
    const AppendStep<std::int64_t> appended = append_record(store, inv, linked_texts, {.environment = c.environment});
    if (c.stored) {
      EXPECT_TRUE(appended.ok()) << appended.message();
      continue;
    }
    EXPECT_EQ(refusal(appended), AppendRefusal::date_before_previous);
    // It names the invoice before it and that invoice's date.
    const std::string text = appended.message();
    EXPECT_NE(text.find(std::string(c.series) == "A" ? "A-0000" : "S0010"), std::string::npos) << text;
    EXPECT_NE(text.find(std::string(c.series) == "A" ? "-03-2026, the date of" : "20-03-2026"), std::string::npos)
        << text;
    EXPECT_EQ(count("SELECT COUNT(*) FROM invoices"), rows);
    EXPECT_EQ(store.invoices().get_last_invoice_hash(c.nif).previous_hash, before.previous_hash);
  }
  EXPECT_TRUE(store.invoices().verify_hash_chain("B1"));
}

TEST_F(StorageInvoices, AnIssuerHoldsEachNumberOfASeriesOnce) {
  const auto append = [&](StorageService& on, Invoice inv) { return append_record(on, inv, linked_texts); };
  const auto first = row_of(append(store, make_invoice("B1", "F1-2026", "000001")));
  struct Case {
    const char* nif;
    const char* series;
    const char* number;
    bool stored;
  } cases[] = {
      {"B1", "F1-2026", "000001", false},  // the same issuer, series and number
      {"B2", "F1-2026", "000001", true},   // another issuer numbers on its own
      {"B1", "F1-2027", "000001", true},   // another series of the same issuer
      {"B1", "F1-2026", "1", true},        // another number text
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.nif) + " " + c.series + "-" + c.number);
    const ChainTail before = store.invoices().get_last_invoice_hash(c.nif);
    const std::int64_t rows = count("SELECT COUNT(*) FROM invoices");
    if (c.stored) {
      row_of(append(store, make_invoice(c.nif, c.series, c.number)));
    } else {
      EXPECT_EQ(refusal(append(store, make_invoice(c.nif, c.series, c.number))), AppendRefusal::duplicate_number);
      EXPECT_EQ(count("SELECT COUNT(*) FROM invoices"), rows);
      EXPECT_EQ(store.invoices().get_last_invoice_hash(c.nif).previous_hash, before.previous_hash);
    }
  }
  EXPECT_TRUE(store.invoices().verify_hash_chain("B1"));
  EXPECT_EQ(column(first, "invoice_number"), "000001");
}

TEST_F(StorageInvoices, TwoAppendsRacingForOneNumberStoreOnlyOne) {
  // Each thread has its own store object and connections: only the write transaction
  // stands between them.
  for (int round = 1; round <= 5; ++round) {
    const std::string number = "00000" + std::to_string(round);
    std::latch start(2);
    std::atomic<int> stored{0}, refused{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t) {
      threads.emplace_back([&] {
        StorageService own(path);
        Invoice inv = make_invoice("B1", "F1-2026", number);
        start.arrive_and_wait();
        const AppendStep<std::int64_t> appended = append_record(own, inv, linked_texts);
        if (appended.ok())
          ++stored;
        else if (appended.code() == AppendRefusal::duplicate_number)
          ++refused;
      });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(stored.load(), 1) << number;
    EXPECT_EQ(refused.load(), 1) << number;
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM invoices"), 5);
  EXPECT_TRUE(store.invoices().verify_hash_chain("B1"));
}

// A refused step ends its append at once, as an SQLite backup's error does: the transaction
// is rolled back (a drawn number with it), the turn is free for the next append while the
// refused one is still held, and every later step answers the same refusal.
TEST_F(StorageInvoices, ARefusedStepAnswersEveryLaterStepTheSame) {
  Invoice held = make_invoice("B1", "F1-2026", "000002");
  row_of(append_record(store, held, linked_texts));
  const auto on = [](int day) { return DateTime(LocalDateTime{date::local_days{date::year{2026} / 3 / day}}); };
  enum class At { begin, read_tail, check_date };
  struct Case {
    const char* what;
    At at;
    const char* number;  // empty: drawn
    int day;
    bool damaged;
    AppendRefusal code;
    const char* message;
  };
  const Case cases[] = {
      {"a file noted damaged while the append waited", At::begin, "000003", 14, true, AppendRefusal::database_damaged,
       "The database file is damaged (page 7 is broken). Restore the newest backup (Backups, Restore) or import a sound "
       "copy of the database; until then no invoice can be issued."},
      {"a number the issuer holds", At::read_tail, "000002", 14, false, AppendRefusal::duplicate_number,
       "The issuer B1 already holds the invoice number F1-2026-000002 in the series F1-2026"},
      {"a drawn number dated before the invoice before it", At::check_date, "", 1, false,
       AppendRefusal::date_before_previous,
       "FechaExpedicionFactura 01-03-2026 is before 14-03-2026, the date of F1-2026-000002, issued before it in the "
       "series F1-2026: a series is numbered in date order, so the invoice needs that date or a later one"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A damaged file stays damaged for the process: that case has a file of its own.
    StorageService damaged((dir / "damaged.db").string());
    const StorageService& on_store = c.damaged ? damaged : store;
    const std::string file = on_store.invoices().path();
    const std::int64_t rows = count("SELECT COUNT(*) FROM invoices");
    auto session = on_store.invoices().open_append_session();
    ASSERT_TRUE(session.ok());
    if (c.damaged) note_database_damage(file, "page 7 is broken");
    Invoice inv = make_invoice("B1", "F1-2026", c.number);
    inv.issue_date = on(c.day);
    ChainAppend append(*session.value());
    std::vector<std::pair<AppendRefusal, std::string>> answers;
    const auto answered = [&answers](const auto& step) {
      if (step.ok()) return;
      answers.emplace_back(step.code(), step.message());
    };
    answered(append.begin(inv, "local_compliance"));
    if (c.at != At::begin) {
      ASSERT_TRUE(answers.empty()) << answers.front().second;
    }
    answered(append.read_tail(inv, std::string(c.number).empty()));
    answered(append.check_date(inv));
    answered(append.insert(inv, linked_texts(inv, {})));
    answered(append.commit());
    answered(append.begin(inv, "local_compliance"));
    // Every step from the refused one on: begin, read_tail, check_date, insert, commit, and
    // a begin again.
    const std::size_t refused_steps = 6 - static_cast<std::size_t>(c.at);
    ASSERT_EQ(answers.size(), refused_steps);
    for (const auto& [code, message] : answers) {
      EXPECT_EQ(code, c.code);
      EXPECT_EQ(message, c.message);
    }
    // Its turn and the write lock are free while it is still held, and nothing of it is kept.
    std::unique_lock turn(Database::append_queue(file), std::try_to_lock);
    ASSERT_TRUE(turn.owns_lock());
    turn.unlock();
    auto other = on_store.database().connect();
    other.exec("BEGIN IMMEDIATE");
    other.exec("ROLLBACK");
    EXPECT_EQ(count("SELECT COUNT(*) FROM invoices"), rows);
    EXPECT_EQ(store.numbering().get_next_invoice_number(2026, "F1", "F1-2026", "B1", false).number, "000003");
  }
}
