// The issuer profile and the fiscal settings in the settings store of a fresh data folder.
#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include "config/secure_config.h"
#include "services/invoicing/issuer_profile_service.h"
#include "services/storage/storage_service.h"
#include "support/app_data_support.h"
#include "utils/errors.h"
#include "utils/json.h"
#include "utils/timezone.h"

using namespace nubelia;
using namespace nubelia::test;

namespace {

// Drives the profile service against real settings and a real database, and checks both what it
// answers and what it leaves stored. Profile data passes through validation and normalisation into
// one settings record; fiscal settings live under a separate key and are merged on each save.
// Invoice rows matter in two ways: they lock the stored NIF, and the newest one supplies the last
// issuer. The tests insert those rows with plain SQL, so no issuing is involved.
class IssuerProfile : public ::testing::Test {
 protected:
  // Declared first because the store's path is built from its folder; members are also destroyed
  // in reverse order, so the folder outlives the store.
  ScopedAppDataDir app;
  std::shared_ptr<StorageService> store = std::make_shared<StorageService>((app.folder() / "invoices.db").string());
  std::shared_ptr<SecureConfig> settings = std::make_shared<SecureConfig>();
  IssuerProfileService service{settings, share_store(store, &StorageService::issuers),
                               share_store(store, &StorageService::invoices)};
  int rows = 0;

  // A complete, valid form unless extra says otherwise: keys in extra replace the defaults, so
  // {"name", "Otra"} takes the place of "Ana".
  static Json form(const std::string& nif, Json extra = Json::object()) {
    Json d = {{"nif", nif}, {"name", "Ana"}, {"address", "Calle 1"}};
    for (auto it = extra.begin(); it != extra.end(); ++it) d[it.key()] = it.value();
    return d;
  }
  // Reads the settings record directly, so a test sees what was written and not what the service
  // makes of it.
  Json stored() { return settings->get(IssuerProfileService::kProfileKey); }
  // Text is written as it stands, which lets a test store a document that is not JSON; other
  // values are dumped as JSON. The padded seconds keep the timestamps in order as text: row 9 gets
  // 10:00:09 and row 10 gets 10:00:10. That holds up to 59 rows in one test.
  void invoice_of(const std::string& nif, const Json& data) {
    auto db = store->database().connect();
    SQLite::Statement q(db,
                        "INSERT INTO invoices (issuer_nif, hash_value, generation_timestamp, invoice_data) "
                        "VALUES (?, ?, ?, ?)");
    ++rows;  // each row newer than the one before
    q.bind(1, nif);
    q.bind(2, "H" + std::to_string(rows));
    q.bind(3, "2026-01-01T10:00:" + std::string(rows < 10 ? "0" : "") + std::to_string(rows) + "+01:00");
    q.bind(4, data.is_string() ? data.get<std::string>() : data.dump());
    q.exec();
  }
};

using Saved = Outcome<void, IssuerProfileError>;
// A save that went through (made at each use: an answer is read once, where it is compared).
Saved saved_ok() { return {}; }

}  // namespace

TEST_F(IssuerProfile, NothingStored) {
  EXPECT_FALSE(service.has_profile());
  EXPECT_FALSE(service.get_profile());
  EXPECT_FALSE(service.get_profile_as_issuer());
  // An update does not create a profile; with none stored it answers false.
  EXPECT_FALSE(service.update_editable_fields({{"name", "x"}}));
  EXPECT_EQ(service.change_nif("12345678Z"), Saved(IssuerProfileError::no_profile, "No profile exists"));
  // The number is checked before the profile is looked up, so a bad NIF is named even when there
  // is no profile to change. Likewise " - " has nothing left once normalised and counts as
  // missing.
  EXPECT_EQ(service.change_nif("12345678A"), Saved(IssuerProfileError::invalid_nif, "Invalid NIF checksum: 12345678A"));
  EXPECT_EQ(service.change_nif(" - "), Saved(IssuerProfileError::nif_required, "NIF is required"));
}

TEST_F(IssuerProfile, SaveRefusalsInOrder) {
  // Each case passes the checks before its own, which fixes their order: NIF present, NIF valid,
  // name, address. The refusal quotes the NIF trimmed but otherwise as typed, so " 12345678-a "
  // appears as "12345678-a".
  const struct {
    Json data;
    Saved refusal;
  } cases[] = {
      {Json(), {IssuerProfileError::nif_required, "NIF is required"}},
      {{{"nif", false}}, {IssuerProfileError::nif_required, "NIF is required"}},
      {{{"nif", " 12345678-a "}}, {IssuerProfileError::invalid_nif, "Invalid NIF checksum: 12345678-a"}},
      {{{"nif", "12345678Z"}, {"name", " "}}, {IssuerProfileError::name_required, "Name is required"}},
      {{{"nif", "12345678Z"}, {"name", "Ana"}}, {IssuerProfileError::address_required, "Address is required"}},
  };
  for (const auto& [data, refusal] : cases) EXPECT_EQ(service.save_profile(data), refusal) << data;
  EXPECT_TRUE(stored().is_null());
  // A value of the wrong type is an exception, not a refusal: a number as NIF or a list as the
  // whole form throws, while false above merely counts as missing.
  EXPECT_THROW(service.save_profile({{"nif", 5}}), InvalidValueError);
  EXPECT_THROW(service.save_profile(Json::array({1})), InvalidValueError);
}

TEST_F(IssuerProfile, SaveBuildsTheWholeRecordInOrder) {
  // The NIF loses its spaces and dash and is upper-cased, the e-mail is trimmed, the regime text
  // is cut to its key "07", and the unknown key "notes" is not stored.
  ASSERT_EQ(service.save_profile(form(
                " b-1234 5678 ",
                {{"email", " a@b.es "}, {"notes", "dropped"}, {"default_clave_regimen", "07 - Criterio de caja"}})),
            saved_ok());
  const Json p = stored();
  std::vector<std::string> keys;
  for (auto it = p.begin(); it != p.end(); ++it) keys.push_back(it.key());
  // The order of the keys is compared too, and it is not alphabetical, so the record must be built
  // in this sequence.
  EXPECT_EQ(keys,
            (std::vector<std::string>{"name", "nif", "address", "email", "phone", "postal_code", "town", "province",
                                      "person_type", "default_clave_regimen", "registered_at", "nif_locked"}));
  EXPECT_EQ(p["nif"], "B12345678");
  EXPECT_EQ(p["email"], "a@b.es");
  EXPECT_EQ(p["phone"], "");
  EXPECT_EQ(p["person_type"], "J");
  EXPECT_EQ(p["default_clave_regimen"], "07");
  EXPECT_EQ(p["nif_locked"], true);
  EXPECT_TRUE(parse_iso_datetime(p["registered_at"].get<std::string>()));
  EXPECT_TRUE(service.has_profile());

  auto issuer = *service.get_profile_as_issuer();
  EXPECT_EQ(issuer.nif, "B12345678");
  // The form has no country; it is filled in when the profile is turned into an issuer.
  EXPECT_EQ(issuer.country_code, "ESP");
  EXPECT_FALSE(issuer.is_manager);
}

TEST_F(IssuerProfile, PersonTypeDetectedOrKept) {
  // The first character decides, in either case: a leading B gives J, while X, K, a digit or an
  // empty NIF gives F.
  const std::pair<std::string, const char*> cases[] = {
      {"b12345678", "J"}, {"X1234567L", "F"}, {"12345678Z", "F"}, {"K1234567", "F"}, {"", "F"}};
  for (const auto& [nif, type] : cases) EXPECT_EQ(IssuerProfileService::detect_person_type(nif), type) << nif;
  // A person type given in the form wins over detection, which would give J for this NIF.
  ASSERT_EQ(service.save_profile(form("B12345678", {{"person_type", "F"}})), saved_ok());
  EXPECT_EQ(stored()["person_type"], "F");
}

TEST_F(IssuerProfile, EditableFieldsAndNifChange) {
  ASSERT_EQ(service.save_profile(form("12345678Z", {{"email", "a@b.es"}, {"default_clave_regimen", 5}})), saved_ok());
  EXPECT_EQ(stored()["default_clave_regimen"], "05");
  // Null empties a field, while a key left out keeps its value. The NIF is not editable here, so
  // "X" is ignored rather than refused.
  EXPECT_TRUE(service.update_editable_fields({{"name", " Eva "}, {"email", nullptr}, {"nif", "X"}}));
  EXPECT_EQ(stored()["name"], "Eva");
  EXPECT_EQ(stored()["email"], "");
  EXPECT_EQ(stored()["nif"], "12345678Z");
  EXPECT_EQ(stored()["default_clave_regimen"], "05");  // untouched without the key
  // 21 is not accepted as a regime key and falls back to "01", replacing the stored "05".
  EXPECT_TRUE(service.update_editable_fields({{"default_clave_regimen", "21"}}));
  EXPECT_EQ(stored()["default_clave_regimen"], "01");

  // Besides the number, the change detects the person type anew (F becomes J) and records the old
  // NIF and the time.
  ASSERT_EQ(service.change_nif("b-12345678"), saved_ok());
  EXPECT_EQ(stored()["nif"], "B12345678");
  EXPECT_EQ(stored()["previous_nif"], "12345678Z");
  EXPECT_EQ(stored()["person_type"], "J");
  EXPECT_TRUE(stored().contains("nif_changed_at"));

  ASSERT_EQ(service.save_profile(form("B12345678")), saved_ok());  // a save drops the change keys
  EXPECT_FALSE(stored().contains("previous_nif"));
  EXPECT_FALSE(stored().contains("nif_changed_at"));
}

TEST_F(IssuerProfile, ALockedNifWithInvoicesCannotBeReplaced) {
  ASSERT_EQ(service.save_profile(form("12345678Z")), saved_ok());
  ASSERT_EQ(service.save_profile(form("B12345678")), saved_ok());  // no invoices yet: free to change
  invoice_of("B12345678", Json::object());
  const Saved locked(IssuerProfileError::nif_locked,
                     "NIF cannot be changed: invoices have been issued under B12345678");
  // Saving the form and changing the NIF must refuse alike, or one would be a way round the other.
  EXPECT_EQ(service.save_profile(form("12345678Z")), locked);
  EXPECT_EQ(service.change_nif("12345678Z"), locked);
  EXPECT_EQ(stored()["nif"], "B12345678");
  EXPECT_EQ(service.save_profile(form("b-12345678", {{"name", "Otra"}})), saved_ok());  // same NIF: fine
  EXPECT_EQ(stored()["name"], "Otra");
}

TEST_F(IssuerProfile, LastInvoiceIssuer) {
  EXPECT_FALSE(service.get_last_invoice_issuer());
  invoice_of("B1", {{"issuer", {{"nif", "B1"}, {"name", "Uno"}}}});
  EXPECT_EQ(*service.get_last_invoice_issuer(), (Json{{"nif", "B1"}, {"name", "Uno"}}));
  invoice_of("B1", {{"invoice_type", "SEED"}});  // a newer hash seed has no issuer block
  EXPECT_FALSE(service.get_last_invoice_issuer());
  // Only the newest row is looked at: when it cannot be parsed the answer is empty, not the issuer
  // of an older row.
  invoice_of("B1", "not json");
  EXPECT_FALSE(service.get_last_invoice_issuer());
}

// The newest invoice's issuer record comes back as it was stored, whatever shape the
// version that wrote it gave the document; a document that names its issuer by flat keys
// only has no issuer record.
TEST_F(IssuerProfile, LastInvoiceIssuerOfEachStoredShape) {
  // The expected issuer is optional because no record and an empty record are different answers:
  // null gives the first, {} the second.
  const struct {
    const char* name;
    Json document;
    std::optional<Json> issuer;
  } cases[] = {
      {"nested record with keys the model lacks",
       {{"issuer", {{"nif", "B2"}, {"name", "Dos"}, {"old_key", 1}}}},
       Json{{"nif", "B2"}, {"name", "Dos"}, {"old_key", 1}}},
      {"values as stored, numbers kept",
       {{"issuer", {{"nif", 12345678}, {"name", nullptr}}}},
       Json{{"nif", 12345678}, {"name", nullptr}}},
      {"flat keys of an older version", {{"issuer_nif", "B3"}, {"issuer_name", "Tres"}}, std::nullopt},
      {"issuer stored as null", {{"issuer", nullptr}, {"issuer_nif", "B4"}}, std::nullopt},
      {"issuer stored as text", {{"issuer", "Cuatro"}}, Json("Cuatro")},
      {"empty issuer record", {{"issuer", Json::object()}}, Json::object()},
  };
  for (const auto& c : cases) {
    // Every row is newer than the last, so each case is the newest invoice without clearing the
    // table.
    invoice_of("B1", c.document);
    EXPECT_EQ(service.get_last_invoice_issuer(), c.issuer) << c.name;
  }
}

TEST_F(IssuerProfile, FiscalDefaults) {
  EXPECT_EQ(
      service.get_fiscal_settings(),
      (Json{
          {"activity_type", "business"}, {"irpf_rate", 15.0}, {"tax_regime", "autonomo"}, {"income_tax_rate", 20.0}}));
  // The settings show the default rate of 15, but the rate in force is 0 because the activity is
  // "business".
  EXPECT_EQ(service.get_irpf_rate(), 0.0);
  EXPECT_EQ(service.get_income_tax_rate(), 20.0);
  // Written past the service, so nothing normalises it. The missing tax regime is filled in on
  // reading, and "Professional" with a capital does not count as professional, so the rate of 7
  // stays without effect.
  ASSERT_TRUE(settings->set(IssuerProfileService::kFiscalKey, {{"activity_type", "Professional"}, {"irpf_rate", 7}}));
  EXPECT_EQ(service.get_fiscal_settings()["tax_regime"], "autonomo");
  EXPECT_EQ(service.get_irpf_rate(), 0.0);
}

TEST_F(IssuerProfile, FiscalSaveMergesAndLimits) {
  ASSERT_TRUE(service.save_fiscal_settings({{"tax_regime", "autonomo"}, {"income_tax_rate", 18.0}}));
  // Names only the activity half; the regime and the 18.0 of the save before must survive it.
  ASSERT_TRUE(service.save_fiscal_settings({{"activity_type", "professional"}, {"irpf_rate", 19}}));
  EXPECT_EQ(service.get_fiscal_settings(), (Json{{"activity_type", "professional"},
                                                 {"irpf_rate", 19.0},
                                                 {"tax_regime", "autonomo"},
                                                 {"income_tax_rate", 18.0}}));
  EXPECT_EQ(service.get_irpf_rate(), 19.0);

  // The cases run in order over one stored record, each starting from what the last one left.
  // Repeating "autonomo" keeps 18; moving to "sl" brings that regime's default of 25; 60 is cut to
  // 50 and -5 raised to 0; "abc" gives the default 25 again and "30" is read as a number. "SL" is
  // not recognised and ends as "autonomo" with 20, and a null form changes nothing.
  struct Case {
    Json data;
    const char* regime;
    double income;
  } cases[] = {
      {{{"tax_regime", "autonomo"}}, "autonomo", 18.0}, {{{"tax_regime", "sl"}}, "sl", 25.0},
      {{{"income_tax_rate", 60}}, "sl", 50.0},          {{{"income_tax_rate", -5}}, "sl", 0.0},
      {{{"income_tax_rate", "abc"}}, "sl", 25.0},       {{{"income_tax_rate", "30"}}, "sl", 30.0},
      {{{"tax_regime", "SL"}}, "autonomo", 20.0},       {Json(), "autonomo", 20.0},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(service.save_fiscal_settings(c.data)) << c.data;
    EXPECT_EQ(service.get_fiscal_settings()["tax_regime"], c.regime) << c.data;
    EXPECT_EQ(service.get_income_tax_rate(), c.income) << c.data;
  }
}

TEST_F(IssuerProfile, FiscalSaveWithARateThatIsNoNumberWritesNothing) {
  ASSERT_TRUE(service.save_fiscal_settings({{"irpf_rate", 7}}));
  // Unlike the income tax rate, which falls back to a default, an unreadable withholding rate
  // throws, and it does so before anything is written.
  EXPECT_THROW(service.save_fiscal_settings({{"irpf_rate", "siete"}}), InvalidValueError);
  EXPECT_EQ(service.get_fiscal_settings()["irpf_rate"], 7.0);
}

TEST_F(IssuerProfile, OverlappingSavesOfBothHalvesKeepBoth) {
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    // The index is captured by value, since the loop goes on changing it while the threads run.
    // Odd threads save the activity half and even ones the tax half.
    threads.emplace_back([this, i] {
      if (i % 2)
        service.save_fiscal_settings({{"activity_type", "professional"}, {"irpf_rate", 7}});
      else
        service.save_fiscal_settings({{"tax_regime", "sl"}, {"income_tax_rate", 30}});
    });
  }
  for (auto& t : threads) t.join();
  // Both halves live in one record, so a save that read it before another's write and stored it
  // afterwards would bring back the defaults of the other half.
  EXPECT_EQ(
      service.get_fiscal_settings(),
      (Json{{"activity_type", "professional"}, {"irpf_rate", 7.0}, {"tax_regime", "sl"}, {"income_tax_rate", 30.0}}));
}
