// A store put in another's place takes over what the replaced one had issued beyond it:
// numbers, both invoice chains' tails, the event chain and the production binding, on real
// files, and only where the replaced store had gone further.
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "services/storage/split_files.h"
#include "services/storage/storage_fixture.h"
#include "services/storage/storage_records.h"

using namespace nubelia;
using namespace nubelia::test;

namespace {

// An invoice row as issuing leaves it, in one of the issuer's chains.
struct Row {
  std::string nif;
  std::string number;  // of series A
  std::string hash;
  std::string previous;
  std::string environment = "production";
  std::string stamp = "2026-03-14T10:00:00+01:00";
};

void add(StorageService& store, const Row& r) {
  auto db = store.database().connect();
  SQLite::Statement q(db,
                      "INSERT INTO invoices (invoice_series, invoice_number, full_invoice_number, issue_date, "
                      "invoice_type, issuer_nif, hash_value, previous_hash, generation_timestamp, environment, "
                      "aeat_status, invoice_data) VALUES ('A', ?, ?, '2026-03-14', 'F1', ?, ?, ?, ?, ?, 'Correcto', "
                      "'{}')");
  q.bind(1, r.number);
  q.bind(2, "A-" + r.number);
  q.bind(3, r.nif);
  q.bind(4, fake_hash(r.hash));
  q.bind(5, r.previous.empty() ? std::string() : fake_hash(r.previous));
  q.bind(6, r.stamp);
  q.bind(7, r.environment);
  q.exec();
}

void add_event(StorageService& store, const std::string& nif, const std::string& hash, const std::string& previous) {
  auto db = store.database().connect();
  SQLite::Statement q(db,
                      "INSERT INTO eventos (issuer_nif, event_type, hash_value, previous_hash, generation_timestamp) "
                      "VALUES (?, 'INICIO', ?, ?, '2026-03-14T10:00:00')");
  q.bind(1, nif);
  q.bind(2, fake_hash(hash));
  q.bind(3, previous.empty() ? std::string() : fake_hash(previous));
  q.exec();
}

}  // namespace

class ReplacedStoreCarryTest : public StorageTest {
 protected:
  // Each case's copy has a file of its own: a store's connections are kept by path.
  std::string restored_path;
  int copies_ = 0;
  // The replaced store as it is now, copied to a new `restored_path`.
  void copy_now() {
    restored_path = (dir / ("restored_" + std::to_string(++copies_) + ".db")).string();
    auto db = store.database().connect();
    db.exec("VACUUM INTO '" + restored_path + "'");
  }
};

// Per case, rows go into the replaced store before the copy (`common`), then into the
// replaced store only (`replaced`) and into the restored copy only (`restored`).
TEST_F(ReplacedStoreCarryTest, EachChainGoesOnWhereTheReplacedStoreWentFurther) {
  const std::string nif = "B11111111";
  struct Case {
    const char* name;
    std::vector<Row> common, replaced, restored;
    Json chains;                    // the answer's "chains"
    std::string next;               // the series' next number afterwards
    std::vector<std::string> held;  // numbers the issuer holds afterwards
    std::string real_tail;          // the real chain's tail hash label afterwards ("" none)
    std::string test_tail;          // the preproduction chain's
  };
  const std::vector<Case> cases = {
      {"an older copy: the chain goes on after the replaced tail",
       {{nif, "000001", "h1", ""}, {nif, "000002", "h2", "h1"}},
       {{nif, "000003", "h3", "h2"}},
       {},
       Json::array({{{"issuer_nif", nif}, {"chain", "invoices"}, {"goes_on_after", "A-000003"}}}),
       "000004",
       {"000001", "000002", "000003"},
       "h3",
       ""},
      {"a newer copy: nothing goes back",
       {{nif, "000001", "h1", ""}},
       {},
       {{nif, "000002", "h2", "h1"}},
       Json::array(),
       "000003",
       {"000001", "000002"},
       "h2",
       ""},
      {"a copy without the issuer's records",
       {},
       {{nif, "000001", "h1", ""}, {nif, "000002", "h2", "h1"}},
       {},
       Json::array({{{"issuer_nif", nif}, {"chain", "invoices"}, {"goes_on_after", "A-000002"}}}),
       "000003",
       {"000001", "000002"},
       "h2",
       ""},
      {"each chain apart: only the preproduction one had gone on",
       {{nif, "000001", "h1", ""}, {nif, "000002", "t1", "", "preproduction"}},
       {{nif, "000003", "t2", "t1", "preproduction"}},
       {},
       Json::array({{{"issuer_nif", nif}, {"chain", "preproduction_invoices"}, {"goes_on_after", "A-000003"}}}),
       "000004",
       {"000003"},
       "h1",
       "t2"},
      {"two histories: the later tail goes on",
       {{nif, "000001", "h1", ""}},
       {{nif, "000002", "old", "h1", "production", "2026-03-15T10:00:00+01:00"}},
       {{nif, "000002", "new", "h1", "production", "2026-03-14T11:00:00+01:00"}},
       Json::array({{{"issuer_nif", nif}, {"chain", "invoices"}, {"goes_on_after", "A-000002"}}}),
       "000003",
       {"000002"},
       "old",
       ""},
      {"two histories: a later restored tail stays",
       {{nif, "000001", "h1", ""}},
       {{nif, "000002", "old", "h1", "production", "2026-03-14T11:00:00+01:00"}},
       {{nif, "000003", "new", "h1", "production", "2026-03-15T10:00:00+01:00"}},
       Json::array(),
       "000004",
       {"000002", "000003"},
       "new",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      auto db = store.database().connect();
      db.exec("DELETE FROM invoices");
      db.exec("DELETE FROM archived_invoice_numbers");
    }
    for (const Row& r : c.common) add(store, r);
    copy_now();
    for (const Row& r : c.replaced) add(store, r);
    StorageService restored(restored_path);
    for (const Row& r : c.restored) add(restored, r);

    const ReplacedStoreCarry carried = carry_replaced_store(path, restored_path, "database_restore");
    EXPECT_EQ(carried.to_dict()["chains"], c.chains);
    EXPECT_EQ(restored.numbering().get_next_invoice_number(2026, "F1", "A").number, c.next);
    auto db = restored.database().connect();
    // Held among the issuer's real records or its test ones, each numbered apart.
    for (const std::string& number : c.held)
      EXPECT_TRUE(storage_detail::issuer_holds_number(db, storage_detail::NumberingScope{nif, false}, "A", number) ||
                  storage_detail::issuer_holds_number(db, storage_detail::NumberingScope{nif, true}, "A", number))
          << number;
    EXPECT_TRUE(restored.invoices().verify_hash_chain(nif));
    for (const auto& [test_chain, label] : {std::pair{false, c.real_tail}, std::pair{true, c.test_tail}}) {
      const ChainTail tail = storage_detail::read_chain_tail(db, nif, test_chain);
      EXPECT_EQ(tail.previous_hash, label.empty() ? std::string() : fake_hash(label)) << test_chain;
    }
    // Carrying again finds nothing further.
    EXPECT_TRUE(carry_replaced_store(path, restored_path, "database_restore").to_dict()["chains"].empty());
  }
}

// The next record of a carried chain links to the replaced tail, under its number and date,
// as AEAT's chain ends there; the numbers in between are refused, and the answer says so.
TEST_F(ReplacedStoreCarryTest, TheNextRecordLinksToTheReplacedTailAndTheNumbersStayUsed) {
  const std::string nif = "B22222222";
  add(store, {nif, "000001", "h1", ""});
  copy_now();
  for (int n = 2; n <= 5; ++n)
    add(store, {nif, "00000" + std::to_string(n), "h" + std::to_string(n), "h" + std::to_string(n - 1)});
  StorageService restored(restored_path);

  const ReplacedStoreCarry carried = carry_replaced_store(path, restored_path, "database_import");
  EXPECT_EQ(carried.to_dict()["series"],
            Json::array({{{"issuer_nif", nif}, {"series", "A"}, {"goes_on_after", "A-000005"}}}));
  EXPECT_NE(carried.text().find("series A of B22222222 after A-000005"), std::string::npos) << carried.text();
  auto db = restored.database().connect();
  for (const char* number : {"000002", "000003", "000004", "000005"})
    EXPECT_TRUE(storage_detail::issuer_holds_number(db, storage_detail::NumberingScope{nif}, "A", number)) << number;
  EXPECT_FALSE(storage_detail::issuer_holds_number(db, storage_detail::NumberingScope{nif}, "A", "000006"));
  EXPECT_FALSE(storage_detail::issuer_holds_number(db, storage_detail::NumberingScope{"B99999999"}, "A", "000003"));
  const ChainTail tail = storage_detail::read_chain_tail(db, nif, false);
  EXPECT_EQ(tail.previous_hash, fake_hash("h5"));
  EXPECT_EQ(tail.full_invoice_number, "A-000005");
  EXPECT_EQ(tail.issue_date, "2026-03-14");
  // The seed says where it comes from and is never sent.
  SQLite::Statement seed(db,
                         "SELECT invoice_type, aeat_status, json_extract(invoice_data, '$.imported_from'), "
                         "previous_hash FROM invoices ORDER BY id DESC LIMIT 1");
  ASSERT_TRUE(seed.executeStep());
  EXPECT_EQ(seed.getColumn(0).getString(), "SEED");
  EXPECT_EQ(seed.getColumn(1).getString(), "imported");
  EXPECT_EQ(seed.getColumn(2).getString(), "database_import");
  EXPECT_EQ(seed.getColumn(3).getString(), fake_hash("h1"));
  // The replaced file is left byte for byte as it was.
  EXPECT_EQ(store.invoices().get_last_invoice_hash(nif).previous_hash, fake_hash("h5"));
}

TEST_F(ReplacedStoreCarryTest, TheEventChainGoesOnWithTheEventsTheReplacedStoreHeldBeyond) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> common, replaced, restored;  // hash, previous
    Json chains;
    std::vector<std::string> hashes;  // the issuer's events afterwards, in order
  };
  const std::string nif = "B33333333";
  const Json carried_row =
      Json::array({{{"issuer_nif", nif}, {"chain", "events"}, {"goes_on_after", "INICIO 2026-03-14T10:00:00"}}});
  const std::vector<Case> cases = {
      {"an older copy", {{"e1", ""}}, {{"e2", "e1"}, {"e3", "e2"}}, {}, carried_row, {"e1", "e2", "e3"}},
      {"a copy without the issuer's events", {}, {{"e1", ""}, {"e2", "e1"}}, {}, carried_row, {"e1", "e2"}},
      {"a newer copy", {{"e1", ""}}, {}, {{"e2", "e1"}}, Json::array(), {"e1", "e2"}},
      {"two histories: the copy's own stays",
       {{"e1", ""}},
       {{"e2", "e1"}},
       {{"x2", "e1"}},
       Json::array(),
       {"e1", "x2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      auto db = store.database().connect();
      db.exec("DELETE FROM eventos");
    }
    for (const auto& [h, p] : c.common) add_event(store, nif, h, p);
    copy_now();
    for (const auto& [h, p] : c.replaced) add_event(store, nif, h, p);
    StorageService restored(restored_path);
    for (const auto& [h, p] : c.restored) add_event(restored, nif, h, p);

    EXPECT_EQ(carry_replaced_store(path, restored_path, "database_restore").to_dict()["chains"], c.chains);
    std::vector<std::string> hashes;
    auto db = restored.database().connect();
    SQLite::Statement q(db, "SELECT hash_value FROM eventos WHERE issuer_nif = ? ORDER BY id");
    q.bind(1, nif);
    while (q.executeStep()) hashes.push_back(q.getColumn(0).getString());
    std::vector<std::string> expected;
    for (const auto& h : c.hashes) expected.push_back(fake_hash(h));
    EXPECT_EQ(hashes, expected);
    EXPECT_TRUE(restored.events().verify_event_chain(nif));
  }
}

// A binding held in the replaced store (its commitment, or an end date not passed yet)
// holds in the new one at least as long; a weaker or ended one changes nothing.
TEST_F(ReplacedStoreCarryTest, AProductionBindingHoldsAtLeastAsLongAsInTheReplacedStore) {
  const std::string nif = "B44444444";
  const std::string past = "2020-12-31", future = "2099-12-31", nearer = "2098-12-31";
  struct Side {
    bool row = true;
    std::optional<std::string> commitment, until;
  };
  struct Case {
    const char* name;
    Side replaced, restored;
    std::optional<std::string> commitment, until;  // in the new store afterwards
    bool named;                                    // in the answer
  };
  const std::string prod = "production";
  const std::vector<Case> cases = {
      {"bound until a date, the copy unbound", {true, prod, future}, {true, {}, {}}, prod, future, true},
      {"bound until a date, the copy bound open", {true, prod, future}, {true, prod, {}}, prod, future, true},
      {"bound open, the copy's binding ran out", {true, prod, {}}, {true, {}, past}, prod, {}, true},
      {"a later end date wins", {true, prod, future}, {true, prod, nearer}, prod, future, true},
      {"an earlier end date changes nothing", {true, prod, nearer}, {true, prod, future}, prod, future, false},
      {"an end date not passed binds by itself", {true, {}, future}, {true, {}, {}}, {}, future, true},
      {"an ended binding changes nothing", {true, {}, past}, {true, prod, {}}, prod, {}, false},
      {"the copy lacks the issuer", {true, prod, future}, {false, {}, {}}, prod, future, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      auto db = store.database().connect();
      db.exec("DELETE FROM issuers");
    }
    copy_now();
    StorageService restored(restored_path);
    for (const auto& [side, target] : {std::pair{&c.replaced, &store}, std::pair{&c.restored, &restored}}) {
      if (side->row) target->issuers().set_issuer_commitment(nif, side->commitment, side->until, "Taller");
    }
    const ReplacedStoreCarry carried = carry_replaced_store(path, restored_path, "database_restore");
    const IssuerCommitment after = restored.issuers().get_issuer_commitment(nif);
    EXPECT_EQ(after.commitment, c.commitment);
    EXPECT_EQ(after.commitment_until, c.until);
    if (c.named) {
      EXPECT_EQ(carried.to_dict()["production_bindings"],
                Json::array({{{"issuer_nif", nif},
                              {"commitment", c.commitment ? Json(*c.commitment) : Json()},
                              {"commitment_until", c.until ? Json(*c.until) : Json()}}}));
      EXPECT_NE(carried.text().find("production binding of " + nif), std::string::npos) << carried.text();
    } else {
      EXPECT_TRUE(carried.to_dict()["production_bindings"].empty());
    }
  }
}

// Every issuer's profile the new store lacks is carried whole, once; one it holds stays its
// own; and the new store's Manager stays the only one.
TEST_F(ReplacedStoreCarryTest, TheIssuersTheNewStoreLacksKeepTheirProfiles) {
  IssuerData gone;
  gone.nif = "B12345674";
  gone.name = "Taller Ruiz S.L.";
  gone.address = "Calle Mayor 1";
  gone.activity_type = "professional";
  gone.irpf_rate = 7.0;
  gone.default_clave_regimen = "03";
  IssuerData kept = gone;
  kept.nif = "B76543214";
  kept.name = "Otra Empresa S.L.";
  struct Case {
    const char* name;
    bool replaced_manager;  // the carried issuer is the replaced store's Manager
    bool restored_manager;  // the new store's own issuer is its Manager
    bool carried_manager;   // the carried issuer is the Manager afterwards
  };
  const Case cases[] = {
      {"no Manager anywhere", false, false, false},
      {"the replaced store's Manager, the new store has none", true, false, true},
      {"the replaced store's Manager, the new store has its own", true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      auto db = store.database().connect();
      db.exec("DELETE FROM issuers");
    }
    IssuerData own = kept;
    own.name = "Otra Empresa (replaced store's profile)";
    store.issuers().save_issuer(own);
    copy_now();
    StorageService restored(restored_path);
    restored.issuers().save_issuer(kept);
    if (c.restored_manager) {
      ASSERT_TRUE(restored.issuers().set_issuer_manager(kept.nif));
    }
    store.issuers().save_issuer(gone);
    if (c.replaced_manager) {
      ASSERT_TRUE(store.issuers().set_issuer_manager(gone.nif));
    }

    const ReplacedStoreCarry carried = carry_replaced_store(path, restored_path, "database_import");
    EXPECT_EQ(carried.to_dict()["issuers"], Json::array({{{"issuer_nif", gone.nif}, {"name", gone.name}}}));
    EXPECT_NE(carried.text().find("issuer profile of B12345674"), std::string::npos) << carried.text();
    const auto profile = restored.issuers().get_issuer(gone.nif);
    ASSERT_TRUE(profile);
    IssuerData expected = gone;
    expected.is_manager = c.carried_manager;
    EXPECT_EQ(static_cast<const RosterIssuer&>(*profile), expected);
    EXPECT_EQ(restored.issuers().get_issuer(kept.nif)->name, kept.name);
    const auto manager = restored.issuers().get_manager_issuer();
    EXPECT_EQ(manager ? manager->nif : std::string(),
              c.carried_manager ? gone.nif : (c.restored_manager ? kept.nif : std::string()));
    // Once carried, nothing is carried again.
    EXPECT_TRUE(carry_replaced_store(path, restored_path, "database_import").to_dict()["issuers"].empty());
    EXPECT_EQ(restored.issuers().get_issuer_count(), 2);
  }
}

// The lifecycle entries of the replaced store are kept once, whatever the order of carries.
TEST_F(ReplacedStoreCarryTest, TheLifecycleLogKeepsEveryEntryOnce) {
  const std::string nif = "B55555555";
  store.issuers().log_verifactu_lifecycle(nif, "started", "first production invoice");
  copy_now();
  store.issuers().log_verifactu_lifecycle(nif, "ended", "user reverted from production");
  StorageService restored(restored_path);
  carry_replaced_store(path, restored_path, "database_restore");
  carry_replaced_store(path, restored_path, "database_restore");
  const auto entries = restored.issuers().list_verifactu_lifecycle(nif);
  ASSERT_EQ(entries.size(), 2u);
}

// The numbers the replaced store had noted from a split's archives stay used too, and its
// archives stay listed as read; a second carry notes nothing twice.
// The numbers the replaced store notes, whether it tells test records apart or (a file of a
// version before that) not: then they are real ones.
TEST(ReplacedStoreCarry, TheReplacedStoresArchivedNumbersStayUsed) {
  struct Case {
    const char* what;
    bool older_layout;
  } cases[] = {{"today's layout", false}, {"noted before test records were told apart", true}};
  const std::string nif = "B66666666";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string replaced_path = (dir / "invoices.db").string();
    const std::string restored_path = (dir / "restored.db").string();
    {
      StorageService replaced(replaced_path);
      auto db = replaced.database().connect();
      db.exec("VACUUM INTO '" + restored_path + "'");
      db.exec(
          "INSERT INTO archived_invoice_numbers (issuer_nif, invoice_series, first_number, last_number, "
          "number_text) VALUES ('" +
          nif + "', 'A', 1, 10, NULL), ('" + nif + "', 'A', 0, 0, 'X-1')");
      db.exec("INSERT INTO noted_archives (archive_name) VALUES ('invoices_archive_20260101_000000.db')");
      if (c.older_layout) db.exec("ALTER TABLE archived_invoice_numbers DROP COLUMN test_records");
    }
    Database::release_file(replaced_path);
    StorageService restored(restored_path);
    const auto noted_rows = [&] {
      return restored.database().connect().execAndGet("SELECT COUNT(*) FROM archived_invoice_numbers").getInt64();
    };
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(round);
      carry_replaced_store(replaced_path, restored_path, "database_restore");
      auto db = restored.database().connect();
      for (const char* number : {"000001", "000010", "X-1"})
        EXPECT_TRUE(storage_detail::issuer_holds_number(db, storage_detail::NumberingScope{nif}, "A", number))
            << number;
      EXPECT_FALSE(storage_detail::issuer_holds_number(db, storage_detail::NumberingScope{nif}, "A", "000011"));
      EXPECT_EQ(restored.numbering().get_next_invoice_number(2026, "F1", "A").number, "000011");
      EXPECT_EQ(noted_rows(), 2);
      EXPECT_EQ(noted_archive_names(restored.database()), std::set<std::string>{"invoices_archive_20260101_000000.db"});
    }
  }
}
