// The VERI*FACTU mode rules on a real store and settings file: which changes go through,
// what production's commitment refuses, and that changes running at once leave the mode
// and the binding agreeing.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "config/secure_config.h"
#include "models/value_readers.h"
#include "services/storage/storage_service.h"
#include "services/verifactu_mode/verifactu_mode_service.h"
#include "support/app_data_support.h"
#include "utils/timezone.h"

using namespace nubelia;
using namespace nubelia::test;

namespace {

constexpr const char* kNif = "B12345678";

// Counts from the current UTC day: 0 is today and -1 yesterday, written as YYYY-MM-DD. Dates
// relative to now keep the commitment cases valid on whatever day the tests run.
std::string utc_day(int days) { return date::format("%F", date::floor<date::days>(system_now()) + date::days{days}); }

// Gives each test its own folder, database, settings and mode service. Members are built in the
// order declared, so the folder exists before the store opens its file there, and it is destroyed
// last, after the store.
struct ModeServiceTest : ::testing::Test {
  ScopedAppDataDir app;
  std::shared_ptr<StorageService> store = std::make_shared<StorageService>((app.folder() / "invoices.db").string());
  std::shared_ptr<SecureConfig> config = std::make_shared<SecureConfig>();
  // The service asks for the active issuer through a lambda that reads this member, so assigning
  // to it takes effect on the next call.
  std::string active = kNif;
  VerifactuModeService modes{config,
                             share_store(std::shared_ptr<const StorageService>(store), &StorageService::issuers),
                             share_data_set_locks(store), nullptr, [this] { return active; }};

  // The issuer is saved first so that the commitment calls in the tests have a stored issuer to
  // act on.
  void SetUp() override {
    IssuerData issuer;
    issuer.nif = kNif;
    issuer.name = "Taller Uno";
    store->issuers().save_issuer(issuer);
  }
  // Turns an absent commitment into JSON null, which lets the tests compare it directly with a
  // row's value or with nullptr.
  Json commitment() const {
    return model_values::text_or_null(store->issuers().get_issuer_commitment(kNif).commitment);
  }
};

}  // namespace

TEST_F(ModeServiceTest, ChangesAndTheCommitmentsRefusals) {
  // The end date counts as bound: a commitment until today still refuses the exit, and one until
  // yesterday allows it. An end date that cannot be read refuses too. With no active issuer,
  // leaving production depends on whether some issuer is bound.
  const struct {
    const char* name;
    const char* stored;
    Json commitment;  // of the active issuer; null for none
    Json until;
    std::string active;
    const char* target;
    ModeChangeCode code;
    const char* mode_after;
    std::string until_answered;
  } rows[] = {
      {"unknown mode", "local_compliance", nullptr, nullptr, kNif, "sandbox", ModeChangeCode::invalid_mode,
       "local_compliance", ""},
      {"same mode", "preproduction", nullptr, nullptr, kNif, "preproduction", ModeChangeCode::unchanged,
       "preproduction", ""},
      {"legacy disabled is local", "disabled", nullptr, nullptr, kNif, "local_compliance", ModeChangeCode::unchanged,
       "disabled", ""},
      {"production only by confirming", "preproduction", nullptr, nullptr, kNif, "production",
       ModeChangeCode::requires_commitment_confirmation, "preproduction", ""},
      {"bound until today", "production", "production", utc_day(0), kNif, "local_compliance",
       ModeChangeCode::commitment_active, "production", utc_day(0)},
      {"binding ran out", "production", "production", utc_day(-1), kNif, "preproduction", ModeChangeCode::changed,
       "preproduction", ""},
      {"end date unreadable", "production", "production", "31/12/2099", kNif, "local_compliance",
       ModeChangeCode::commitment_unreadable, "production", "31/12/2099"},
      {"no active issuer, one bound", "production", "production", nullptr, "", "local_compliance",
       ModeChangeCode::no_active_issuer, "production", ""},
      {"no active issuer, none bound", "production", nullptr, nullptr, "", "local_compliance", ModeChangeCode::changed,
       "local_compliance", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The rows share one store, so the binding left by the row before is removed first.
    store->issuers().clear_issuer_commitment(kNif);
    if (!row.commitment.is_null()) {
      store->issuers().set_issuer_commitment(
          kNif, row.commitment.get<std::string>(),
          row.until.is_null() ? std::nullopt : std::optional(row.until.get<std::string>()));
    }
    // Written straight to the settings, past the service's rules, so that a row can start from
    // production or from the legacy value.
    config->set("verifactu_mode", row.stored);
    active = row.active;
    const ModeChange change = modes.change(row.target);
    EXPECT_EQ(change.code, row.code);
    EXPECT_EQ(change.commitment_until, row.until_answered);
    // For the legacy row this stays "disabled": an unchanged answer does not rewrite the setting,
    // whereas current() does, as the next test shows.
    EXPECT_EQ(config->get("verifactu_mode"), row.mode_after);
    // A refused exit keeps the binding; a granted one ends it.
    if (row.code == ModeChangeCode::changed && std::string(row.stored) == "production" && !row.active.empty()) {
      EXPECT_EQ(commitment(), nullptr);
    } else {
      // Covers refusals, unchanged modes and the exit with nobody bound, where the expected
      // commitment is null from the start.
      EXPECT_EQ(commitment(), row.commitment);
    }
  }
}

TEST_F(ModeServiceTest, ConfirmingBindsTheActiveIssuerAndTheViewShowsIt) {
  config->set("verifactu_mode", "disabled");
  // Reading the current mode has a side effect: the legacy value is replaced in the settings. The
  // next line depends on this call having run.
  EXPECT_EQ(modes.current().mode, "local_compliance");
  EXPECT_EQ(config->get("verifactu_mode"), "local_compliance");  // rewritten for every reader
  EXPECT_FALSE(modes.current().active_issuer_committed);
  const ModeChange confirmed = modes.confirm_production();
  EXPECT_EQ(confirmed.code, ModeChangeCode::changed);
  EXPECT_EQ(confirmed.nif, kNif);
  EXPECT_EQ(config->get("verifactu_mode"), "production");
  EXPECT_EQ(commitment(), "production");
  // The view is read again after confirming, because it is a snapshot and does not follow later
  // changes.
  const ModeView view = modes.current();
  EXPECT_EQ(view.mode, "production");
  EXPECT_EQ(view.active_issuer_nif, kNif);
  EXPECT_TRUE(view.active_issuer_committed);
}

// A confirmation and an exit at once: whichever comes second, the mode and the binding
// agree afterwards (an exit that read the binding before the confirmation wrote it must not
// then clear the new one and leave production).
TEST_F(ModeServiceTest, OverlappingChangesLeaveTheModeAndTheBindingAgreeing) {
  // The threads may run in either order, so the race is repeated 20 times to give different
  // interleavings a chance.
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    // A binding that ended yesterday lets the exit through, so both changes are able to succeed
    // and really compete.
    store->issuers().set_issuer_commitment(kNif, "production", utc_day(-1));
    config->set("verifactu_mode", "production");
    {
      // Both threads are joined when the block closes, so the checks after it see the finished
      // state.
      std::jthread exit([&] { modes.change("local_compliance"); });
      std::jthread confirm([&] { modes.confirm_production(); });
    }
    const bool production = config->get("verifactu_mode") == "production";
    // If the exit comes last, both sides are false: local mode with no binding. If the
    // confirmation comes last, both are true.
    EXPECT_EQ(production, commitment() == "production");
  }
}
