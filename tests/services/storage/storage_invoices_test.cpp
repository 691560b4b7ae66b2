// Storing issued invoices: the saved row, the modes, the production binding, and appends
// from many threads at once.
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
  const auto second = store.invoices().append_invoice(appended, linked_texts, {.environment = "preproduction"});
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
  const auto id =
      store.invoices().append_invoice(inv,
                                      [&](Invoice& i, const ChainTail& tail) {
                                        seen_previous = tail.previous_hash;
                                        EXPECT_TRUE(tail.has_record);
                                        EXPECT_EQ(tail.full_invoice_number, "F1-20260041");
                                        return ChainedRecordTexts{.hash_value = fingerprint(i, tail.previous_hash)};
                                      },
                                      {.draw_number = true, .environment = "production"});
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
    auto first = store.invoices().appender();
    auto second = store.invoices().appender();
    Invoice a = make_invoice("B1", "F1-2026", "000001");
    const auto id_a = second.append(a, linked_texts);
    Invoice b = make_invoice("B1", "F1-2026", "000002");
    const auto id_b = store.invoices().append_invoice(b, linked_texts);
    Invoice c = make_invoice("B1", "F1-2026", "000003");
    const auto id_c = first.append(c, linked_texts);
    EXPECT_EQ(column(id_a, "previous_hash"), "");
    EXPECT_EQ(column(id_b, "previous_hash"), column(id_a, "hash_value"));
    EXPECT_EQ(column(id_c, "previous_hash"), column(id_b, "hash_value"));
    EXPECT_EQ(tail_hash(), column(id_c, "hash_value"));
    // One appender serves one append at a time, and a refused one leaves it usable.
    Invoice again = make_invoice("B1", "F1-2026", "000003");
    EXPECT_THROW(first.append(again, linked_texts), DuplicateNumberError);
    Invoice d = make_invoice("B1", "F1-2026", "000004");
    EXPECT_EQ(column(first.append(d, linked_texts), "previous_hash"), column(id_c, "hash_value"));
  }
  EXPECT_TRUE(store.invoices().verify_hash_chain("B1"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM invoices"), 4);
  EXPECT_EQ(std::filesystem::file_size(path + "-wal"), 0u);
}

TEST_F(StorageInvoices, AFailedAppendStoresNothingAndUsesNoNumber) {
  Invoice inv = make_invoice("B1", "", "");
  EXPECT_THROW(store.invoices().append_invoice(
                   inv, [](Invoice&, const ChainTail&) -> ChainedRecordTexts { throw std::runtime_error("no key"); },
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
          own.invoices().append_invoice(inv,
                                        [](Invoice& i, const ChainTail& tail) {
                                          return ChainedRecordTexts{.hash_value = fingerprint(i, tail.previous_hash)};
                                        },
                                        {.draw_number = true});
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
  store.invoices().append_invoice(first, linked_texts);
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
    if (c.stored) {
      EXPECT_NO_THROW(store.invoices().append_invoice(inv, linked_texts, {.environment = c.environment}));
      continue;
    }
    try {
      store.invoices().append_invoice(inv, linked_texts, {.environment = c.environment});
      ADD_FAILURE() << "stored";
    } catch (const DateBeforePreviousError& e) {
      // It names the invoice before it and that invoice's date.
      const std::string text = e.what();
      EXPECT_NE(text.find(std::string(c.series) == "A" ? "A-0000" : "S0010"), std::string::npos) << text;
      EXPECT_NE(text.find(std::string(c.series) == "A" ? "-03-2026, the date of" : "20-03-2026"), std::string::npos)
          << text;
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM invoices"), rows);
    EXPECT_EQ(store.invoices().get_last_invoice_hash(c.nif).previous_hash, before.previous_hash);
  }
  EXPECT_TRUE(store.invoices().verify_hash_chain("B1"));
}

TEST_F(StorageInvoices, AnIssuerHoldsEachNumberOfASeriesOnce) {
  const auto append = [&](StorageService& on, Invoice inv) { return on.invoices().append_invoice(inv, linked_texts); };
  const auto first = append(store, make_invoice("B1", "F1-2026", "000001"));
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
      EXPECT_NO_THROW(append(store, make_invoice(c.nif, c.series, c.number)));
    } else {
      EXPECT_THROW(append(store, make_invoice(c.nif, c.series, c.number)), DuplicateNumberError);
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
        try {
          own.invoices().append_invoice(inv, linked_texts);
          ++stored;
        } catch (const DuplicateNumberError&) {
          ++refused;
        }
      });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(stored.load(), 1) << number;
    EXPECT_EQ(refused.load(), 1) << number;
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM invoices"), 5);
  EXPECT_TRUE(store.invoices().verify_hash_chain("B1"));
}
