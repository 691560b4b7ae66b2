// An issuer's first production record binds it to production until the end of the
// invoice's year, in the record's own transaction.
#include "services/invoicing/production_binding.h"
#include "models/value_readers.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "services/invoicing/issuing_fixture.h"
#include "utils/json.h"

using namespace nubelia;
using namespace nubelia::test;

namespace {

constexpr const char* kNif = "B12345674";

struct ProductionBindingTest : IssuingTest {
  // Issues one invoice of the year in the mode; the new row's id, 0 when the issue failed.
  std::int64_t issue(const std::string& mode, int year, const std::string& number, const RecordStep& with = {}) {
    set_setting("verifactu_mode", mode);
    Invoice invoice = issuing_invoice(kNif, number, "F1-" + std::to_string(year));
    invoice.issue_date = DateTime(LocalDateTime{date::local_days{date::year{year} / 3 / 7}});
    const IssueResult r = service->create_invoice(invoice, issuing_system(), "es", false, false, with);
    return r ? r->invoice_id : 0;
  }
  Json commitment_until() const {
    return model_values::text_or_null(store->issuers().get_issuer_commitment(kNif).commitment_until);
  }
  // The lifecycle log's starts, "action: reason", oldest first.
  std::vector<std::string> starts() const {
    std::vector<std::string> found;
    for (const LifecycleEntry& row : store->issuers().list_verifactu_lifecycle(kNif)) {
      found.insert(found.begin(), row.action + ": " + row.reason.value_or(""));
    }
    return found;
  }
};

const std::string kStarted2025 = "started: first production invoice (commitment until 2025-12-31)";

}  // namespace

TEST_F(ProductionBindingTest, OnlyTheFirstProductionRecordBindsItsIssuerUntilTheEndOfItsYear) {
  struct Row {
    const char* name;
    std::vector<std::pair<const char*, int>> issues;  // mode and year, in order
    Json until;
    std::vector<std::string> starts;
  };
  const Row rows[] = {
      {"a local record", {{"local_compliance", 2025}}, nullptr, {}},
      {"a preproduction record", {{"preproduction", 2025}}, nullptr, {}},
      {"a record of an older version's mode, stored as local", {{"disabled", 2025}}, nullptr, {}},
      {"the first production record", {{"production", 2025}}, "2025-12-31", {kStarted2025}},
      {"a later production record of the next year",
       {{"production", 2025}, {"production", 2026}},
       "2025-12-31",
       {kStarted2025}},
      {"production after preproduction", {{"preproduction", 2025}, {"production", 2025}}, "2025-12-31", {kStarted2025}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    store = std::make_shared<StorageService>((app.folder() / (std::string(row.name) + ".db")).string());
    service = issuing_service(renderer);
    int n = 0;
    for (const auto& [mode, year] : row.issues) ASSERT_NE(issue(mode, year, "00000" + std::to_string(++n)), 0);
    EXPECT_EQ(commitment_until(), row.until);
    EXPECT_EQ(starts(), row.starts);
  }
  // The binding enters the issuer in the roster under its invoice name, never nameless.
  EXPECT_EQ(store->issuers().get_issuer(kNif).value_or(StoredIssuer{}).name, "Taller Ruiz S.L.");
}

TEST_F(ProductionBindingTest, AnIssuerWithABindingEndKeepsIt) {
  store->issuers().set_issuer_commitment(kNif, "production", "2030-12-31", "Taller Ruiz S.L.");
  ASSERT_NE(issue("production", 2025, "000001"), 0);
  EXPECT_EQ(commitment_until(), "2030-12-31");
  EXPECT_TRUE(starts().empty());
}

// The binding is written with the record: a step of the record that fails stores neither,
// and a binding that fails leaves the record stored with no part of the binding.
TEST_F(ProductionBindingTest, TheBindingIsStoredWithItsRecordAndItsFailureKeepsTheRecord) {
  const RecordStep failing = [](const RecordTransaction&) { throw std::runtime_error("budget link refused"); };
  EXPECT_EQ(issue("production", 2025, "000001", failing), 0);
  EXPECT_EQ(count_rows(), 0);
  EXPECT_TRUE(commitment_until().is_null());

  store->database().connect().exec("DROP TABLE verifactu_lifecycle_log");
  const std::int64_t id = issue("production", 2025, "000001");
  ASSERT_NE(id, 0);
  EXPECT_EQ(count_rows(), 1);
  EXPECT_EQ(column(id, "environment"), "production");
  EXPECT_TRUE(commitment_until().is_null());
}

// The binding writes on the record's own connection, inside its transaction: it stands or
// falls with it.
TEST_F(ProductionBindingTest, TheStepCommitsAndRollsBackWithTheRecordsTransaction) {
  for (const bool commit : {true, false}) {
    SCOPED_TRACE(commit ? "committed" : "rolled back");
    store = std::make_shared<StorageService>((app.folder() / (commit ? "c.db" : "r.db")).string());
    Invoice invoice = issuing_invoice(kNif);
    invoice.environment = "production";
    auto db = store->database().connect();
    db.exec("BEGIN IMMEDIATE");
    db.exec("INSERT INTO invoices (issuer_nif) VALUES ('B12345674')");
    bind_if_first_production(store->issuers(), invoice, RecordTransaction(db, db.getLastInsertRowid()));
    db.exec(commit ? "COMMIT" : "ROLLBACK");
    EXPECT_EQ(commitment_until(), commit ? Json("2025-12-31") : Json());
    EXPECT_EQ(starts(), commit ? std::vector<std::string>{kStarted2025} : std::vector<std::string>{});
  }
}
