// The issuer table, the production binding and its lifecycle log on a real database file.
#include <gtest/gtest.h>

#include "storage_fixture.h"
#include "utils/json.h"
#include "utils/timezone.h"

using namespace nubelia;
using namespace nubelia::test;

namespace {

// Reads and writes the issuers table directly, for columns and states that the store's own methods
// don't expose or produce.
class StorageIssuers : public StorageTest {
 protected:
  // The column name is joined into the SQL because a placeholder can only stand for a value; the
  // NIF is bound. A missing row gives a text, not null, so a check for a NULL column can't pass
  // just because the row isn't there.
  Json issuer_column(const std::string& nif, const std::string& name) {
    auto db = store.database().connect();
    SQLite::Statement q(db, "SELECT " + name + " FROM issuers WHERE nif = ?");
    q.bind(1, nif);
    if (!q.executeStep()) return "<no row>";
    return storage_detail::column_value(q.getColumn(0));
  }
  void exec(const std::string& sql) {
    auto db = store.database().connect();
    db.exec(sql);
  }
};

}  // namespace

// Only the NIF and the name are given, so every other value read back is a default. The keys are
// compared as a list, so their order counts as well as their names.
TEST_F(StorageIssuers, MinimalSaveStoresDefaultsAndReadsBackFifteenKeys) {
  const auto id = store.issuers().save_issuer({.nif = "B12345678", .name = "Acme"});
  auto r = store.issuers().get_issuer("B12345678");
  ASSERT_TRUE(r);
  std::vector<std::string> keys;
  const Json dict = r->to_dict();
  for (auto it = dict.begin(); it != dict.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "nif", "name", "address", "email", "phone", "postal_code", "town",
                                            "province", "notes", "activity_type", "irpf_rate", "default_clave_regimen",
                                            "is_manager", "created_at"}));
  EXPECT_EQ(r->id, id);
  EXPECT_EQ(r->address, "");
  EXPECT_EQ(r->activity_type, "business");
  EXPECT_EQ(r->irpf_rate, 15.0);
  EXPECT_EQ(r->default_clave_regimen, "01");
  EXPECT_EQ(r->is_manager, false);
  // "YYYY-MM-DD HH:MM:SS" is 19 characters: whole seconds, with no fraction or offset.
  EXPECT_EQ(r->created_at.size(), 19u);
  // The commitment isn't among the keys of to_dict, so it is read from its column.
  EXPECT_TRUE(issuer_column("B12345678", "verifactu_commitment").is_null());
}

TEST_F(StorageIssuers, SecondSaveRewritesTheRowAndKeepsIdCreationAndCommitment) {
  const auto id = store.issuers().save_issuer({.nif = "B1", .name = "Old", .email = "a@b.es", .irpf_rate = 7.0});
  store.issuers().set_issuer_commitment("B1", "production", "2026-12-31");
  // Two saves in one test can fall within the same second. Moving both times back to 2020 makes a
  // kept created_at and a renewed updated_at distinguishable without waiting.
  exec("UPDATE issuers SET created_at = '2020-01-01 00:00:00', updated_at = '2020-01-01 00:00:00'");

  // A save replaces the whole row instead of merging: the email and the 7.0 rate left out here go
  // back to "" and 15.0. The id, the creation time and the commitment survive.
  EXPECT_EQ(store.issuers().save_issuer({.nif = "B1", .name = "New"}), id);
  auto r = *store.issuers().get_issuer("B1");
  EXPECT_EQ(r.name, "New");
  EXPECT_EQ(r.email, "");
  EXPECT_EQ(r.irpf_rate, 15.0);
  EXPECT_EQ(r.created_at, "2020-01-01 00:00:00");
  EXPECT_NE(issuer_column("B1", "updated_at"), "2020-01-01 00:00:00");
  EXPECT_EQ(store.issuers().get_issuer_commitment("B1").commitment_until, "2026-12-31");
  EXPECT_EQ(store.issuers().get_issuer_count(), 1);
}

// Surrounding blanks are dropped before a single digit is padded, so " 3 " becomes "03", and a
// text of blanks alone counts as empty and becomes "01". Longer texts such as "007" and "A1" are
// stored as given.
TEST_F(StorageIssuers, RegimeKeyIsPaddedOrDefaultedAndOtherwiseKept) {
  const std::pair<const char*, const char*> cases[] = {{"7", "07"},  {" 3 ", "03"}, {"", "01"},     {"   ", "01"},
                                                       {"12", "12"}, {"99", "99"},  {"007", "007"}, {"A1", "A1"}};
  int n = 0;
  for (const auto& [given, stored] : cases) {
    // A new NIF for each case, so each one tests a first insert and not a rewrite of the row
    // before it.
    const std::string nif = "N" + std::to_string(++n);
    store.issuers().save_issuer({.nif = nif, .name = "x", .default_clave_regimen = given});
    EXPECT_EQ(store.issuers().get_issuer(nif)->default_clave_regimen, stored) << "'" << given << "'";
  }
}

TEST_F(StorageIssuers, ReadDefaultsForNullAndEmptyColumns) {
  // Plain SQL, because save_issuer would fill in the defaults itself and leave nothing for the
  // read to do.
  exec(
      "INSERT INTO issuers (nif, name, address, activity_type, irpf_rate, default_clave_regimen, is_manager) "
      "VALUES ('N1', 'n', NULL, '', NULL, NULL, 0), ('N2', 'n', 'Calle', 'professional', 0, '', 3)");
  auto n1 = *store.issuers().get_issuer("N1");
  EXPECT_EQ(n1.address, "");
  EXPECT_EQ(n1.activity_type, "business");
  EXPECT_EQ(n1.irpf_rate, 15.0);
  EXPECT_EQ(n1.default_clave_regimen, "01");
  auto n2 = *store.issuers().get_issuer("N2");
  // A stored 0 is a real rate, not a missing one: only NULL reads as 15.0.
  EXPECT_EQ(n2.irpf_rate, 0.0);
  // The rate was inserted as the integer 0, yet must reach the JSON as a float.
  EXPECT_TRUE(n2.to_dict()["irpf_rate"].is_number_float());
  // The flag was stored as 3: a nonzero value reads as true.
  EXPECT_EQ(n2.is_manager, true);
  EXPECT_FALSE(store.issuers().get_issuer("n1"));  // exact match: case counts
}

TEST_F(StorageIssuers, ListIsOldestFirstThenById) {
  EXPECT_TRUE(store.issuers().get_all_issuers().empty());
  store.issuers().save_issuer({.nif = "C", .name = "c"});
  store.issuers().save_issuer({.nif = "A", .name = "a"});
  store.issuers().save_issuer({.nif = "B", .name = "b"});
  // B, saved last, becomes the oldest. C and A may share a creation second, and then the id
  // decides, which puts C first because it was saved first.
  exec("UPDATE issuers SET created_at = '2020-01-01 00:00:00' WHERE nif = 'B'");
  std::vector<std::string> order;
  for (const auto& r : store.issuers().get_all_issuers()) order.push_back(r.nif);
  EXPECT_EQ(order, (std::vector<std::string>{"B", "C", "A"}));
}

TEST_F(StorageIssuers, ManagerFlagIsMadeUniqueOnlyBySetIssuerManager) {
  store.issuers().save_issuer({.nif = "A", .name = "a", .is_manager = true});
  store.issuers().save_issuer({.nif = "B", .name = "b", .is_manager = true});
  // Saving a manager doesn't clear the flag of another, so two can coexist; the lookup then
  // returns A, the first one saved.
  EXPECT_EQ(count("SELECT COUNT(*) FROM issuers WHERE is_manager = 1"), 2);
  EXPECT_EQ(store.issuers().get_manager_issuer()->nif, "A");

  // An unknown NIF must leave the flags alone. Clearing them all before finding out that the
  // issuer doesn't exist would leave no manager, and the count of 2 would fail.
  EXPECT_FALSE(store.issuers().set_issuer_manager("Z"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM issuers WHERE is_manager = 1"), 2);
  EXPECT_TRUE(store.issuers().set_issuer_manager("B"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM issuers WHERE is_manager = 1"), 1);
  EXPECT_EQ(store.issuers().get_manager_issuer()->nif, "B");
}

TEST_F(StorageIssuers, InvoiceCountIncludesSeedsAndDeleteLeavesRecords) {
  store.issuers().save_issuer({.nif = "B1", .name = "b"});
  insert_record("B1", fake_hash("1"), "");
  store.numbering().import_hash_seed("S", fake_hash("seed"), "S-1", "01-01-2026", "B1", "b");
  // One chained record and one seed make 2.
  EXPECT_EQ(store.issuers().count_invoices_by_issuer("B1"), 2);
  EXPECT_EQ(store.issuers().count_invoices_by_issuer("Z"), 0);
  EXPECT_FALSE(store.issuers().delete_issuer("Z"));
  EXPECT_TRUE(store.issuers().delete_issuer("B1"));
  EXPECT_FALSE(store.issuers().get_issuer("B1"));
  // Deleting removes the issuer's row alone; the chained record and the seed both stay.
  EXPECT_EQ(count("SELECT COUNT(*) FROM invoices"), 2);
}

// ---- production binding ----------------------------------------------------------------

TEST_F(StorageIssuers, CommitmentOfEmptyOrUnknownNifIsAllNullAndWritesNothing) {
  const IssuerCommitment none;
  EXPECT_EQ(store.issuers().get_issuer_commitment(""), none);
  EXPECT_EQ(store.issuers().get_issuer_commitment("B1"), none);
  // An empty NIF must not create a row, unlike an unknown one, for which set_issuer_commitment
  // does. Clearing never creates one, so the table is still empty at the end.
  store.issuers().set_issuer_commitment("", "production");
  store.issuers().clear_issuer_commitment("");
  store.issuers().clear_issuer_commitment("B1");
  EXPECT_EQ(store.issuers().get_issuer_count(), 0);
}

TEST_F(StorageIssuers, CommitmentForAnUnknownNifCreatesANamedRowWithDefaults) {
  // The last argument names the row that has to be created; the remaining columns take the same
  // defaults as a minimal save.
  store.issuers().set_issuer_commitment("B9", "production", std::nullopt, "Nueve S.L.");
  auto r = *store.issuers().get_issuer("B9");
  EXPECT_EQ(r.name, "Nueve S.L.");
  EXPECT_EQ(r.activity_type, "business");
  EXPECT_EQ(r.irpf_rate, 15.0);
  EXPECT_EQ(r.default_clave_regimen, "01");
  EXPECT_EQ(r.is_manager, false);
  EXPECT_EQ(store.issuers().get_issuer_count(), 1);
  // A later save completes the row and keeps the commitment.
  store.issuers().save_issuer({.nif = "B9", .name = "Nueve", .address = "Calle 9"});
  EXPECT_EQ(store.issuers().get_issuer_commitment("B9").commitment, "production");
}

// Confirmed -> Bound by the first production invoice of a year -> refused/ended after the
// year end -> a new confirmation empties the end date and keeps the end time.
TEST_F(StorageIssuers, CommitmentStateMachineOverAYearEnd) {
  store.issuers().save_issuer({.nif = "B1", .name = "b"});
  store.issuers().set_issuer_commitment("B1", "production");  // Confirmed
  // The fields are, in order, the commitment, its end date and the time it ended.
  EXPECT_EQ(store.issuers().get_issuer_commitment("B1"), (IssuerCommitment{"production", std::nullopt, std::nullopt}));

  store.issuers().set_issuer_commitment("B1", "production", "2026-12-31");  // Bound
  store.issuers().log_verifactu_lifecycle("B1", "started", "first production invoice (commitment until 2026-12-31)");

  // Logging and clearing are separate calls: neither setting nor clearing a commitment adds a log
  // entry, which is why the log holds exactly two at the end.
  store.issuers().log_verifactu_lifecycle("B1", "ended", "user reverted from production");
  store.issuers().clear_issuer_commitment("B1", "2027-01-02T09:00:00");  // Ended
  // Clearing empties the commitment only. The end date of the finished period stays, next to the
  // end time passed in.
  EXPECT_EQ(store.issuers().get_issuer_commitment("B1"),
            (IssuerCommitment{std::nullopt, "2026-12-31", "2027-01-02T09:00:00"}));

  // Leaving out the end date writes null over 2026-12-31 instead of keeping it, while the earlier
  // end time is left untouched.
  store.issuers().set_issuer_commitment("B1", "production");  // Confirmed again
  EXPECT_EQ(store.issuers().get_issuer_commitment("B1"),
            (IssuerCommitment{"production", std::nullopt, "2027-01-02T09:00:00"}));

  const auto log = store.issuers().list_verifactu_lifecycle("B1");
  ASSERT_EQ(log.size(), 2u);
  // The two entries were logged back to back; the later one must come first even if their times
  // are equal.
  EXPECT_EQ(log[0].action, "ended");
  EXPECT_EQ(log[1].action, "started");
}

TEST_F(StorageIssuers, ClearWithoutAnEndTimeStampsUtcNow) {
  store.issuers().save_issuer({.nif = "B1", .name = "b"});
  store.issuers().set_issuer_commitment("B1", "production", "2026-12-31");
  store.issuers().clear_issuer_commitment("B1");
  const auto c = store.issuers().get_issuer_commitment("B1");
  EXPECT_FALSE(c.commitment);
  EXPECT_EQ(c.commitment_until, "2026-12-31");
  ASSERT_TRUE(c.ended_at);
  // The time depends on the clock, so the test asks only that it is present and parses as an ISO
  // date and time.
  EXPECT_TRUE(parse_iso_datetime(*c.ended_at));
}

TEST_F(StorageIssuers, LifecycleLogSkipsEmptyInputsAndListsNewestFirst) {
  // 0 stands for "nothing logged"; the count below confirms that no row was written.
  EXPECT_EQ(store.issuers().log_verifactu_lifecycle("", "started"), 0);
  EXPECT_EQ(store.issuers().log_verifactu_lifecycle("B1", ""), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM verifactu_lifecycle_log"), 0);

  const auto a = store.issuers().log_verifactu_lifecycle("B1", "started");
  // Inserted directly to fix the times: x and y are equal, and z is one microsecond later. As
  // text, the whole-second time is a prefix of z's, so it compares lower, and newest first gives
  // z, then y before x by the higher id.
  exec(
      "INSERT INTO verifactu_lifecycle_log (issuer_nif, action, timestamp, reason) VALUES "
      "('B2', 'x', '2026-01-01T10:00:00', ''), ('B2', 'y', '2026-01-01T10:00:00', ''), "
      "('B2', 'z', '2026-01-01T10:00:00.000001', '')");
  EXPECT_GT(a, 0);
  const auto b1 = store.issuers().list_verifactu_lifecycle("B1");
  ASSERT_EQ(b1.size(), 1u);
  // The reason was left out of the call and reads back as an empty text.
  EXPECT_EQ(b1[0].reason, "");
  std::vector<std::string> actions;
  for (const auto& r : store.issuers().list_verifactu_lifecycle("B2")) actions.push_back(r.action);
  // A whole-second time sorts before a later one of the same second; equal times by id.
  EXPECT_EQ(actions, (std::vector<std::string>{"z", "y", "x"}));
  // Without a NIF the list covers all issuers: one entry of B1 and three of B2.
  EXPECT_EQ(store.issuers().list_verifactu_lifecycle().size(), 4u);
}
