// The issuer roster, the active issuer and the Manager, and the current-issuer provider,
// over the process-wide settings store and a database in a fresh data folder.
#include <gtest/gtest.h>

#include "config/secure_config.h"
#include "services/invoicing/current_issuer_provider.h"
#include "services/invoicing/issuer_repository.h"
#include "services/storage/storage_fixture.h"
#include "support/app_data_support.h"
#include "utils/json.h"

using namespace nubelia;
using namespace nubelia::test;

namespace {

// Valid tax numbers: two DNIs, a CIF shape and an NIE.
constexpr const char* kDni = "12345678Z";
constexpr const char* kDni2 = "87654321X";
constexpr const char* kCif = "B12345678";

// Sets up the roster over two places of storage: the issuer rows are in the database, while the
// pointer to the active issuer is in the settings. Tests act through the repository or the
// provider, and go to the store directly to create states those two would not leave behind, such
// as a pointer to a deleted row. The folder is declared first because the store's path needs it.
class IssuerRoster : public ::testing::Test {
 protected:
  ScopedAppDataDir app;
  std::shared_ptr<StorageService> store =
      std::make_shared<StorageService>((app.folder() / "invoices.db").string());  // the repository's file
  std::shared_ptr<SecureConfig> settings = std::make_shared<SecureConfig>();
  // Shares the fixture's settings object, so a test can read the active pointer where the
  // repository keeps it.
  std::shared_ptr<IssuerRepository> repo =
      std::make_shared<IssuerRepository>(share_store(store, &StorageService::issuers), settings);

  // A provider over the roster and the records of its file.
  std::shared_ptr<CurrentIssuerProvider> provider() const {
    return std::make_shared<CurrentIssuerProvider>(repo, share_store(store, &StorageService::invoices));
  }

  // A valid issuer for the given NIF; keys in extra replace the defaults or add to them.
  static Json issuer(const std::string& nif, Json extra = Json::object()) {
    Json d = {{"nif", nif}, {"name", "Nombre " + nif}, {"address", "Calle 1"}};
    for (auto it = extra.begin(); it != extra.end(); ++it) d[it.key()] = it.value();
    return d;
  }
  // The expected result is the empty one, meaning success. A failed ASSERT leaves only this
  // helper, so the test goes on after reporting it.
  void add(const std::string& nif, Json extra = Json::object()) {
    ASSERT_EQ(repo->add(issuer(nif, std::move(extra))), RepositoryResult()) << nif;
  }
  // The time is given by the caller because it decides which record is newest. The hash joins NIF,
  // series and number, which keeps it distinct between different invoices.
  void store_invoice_of(const std::string& nif, const std::string& series, const std::string& number,
                        const std::string& generated) {
    auto db = store->database().connect();
    SQLite::Statement q(db,
                        "INSERT INTO invoices (invoice_series, invoice_number, full_invoice_number, issuer_nif, "
                        "hash_value, generation_timestamp) VALUES (?, ?, ?, ?, ?, ?)");
    q.bind(1, series);
    q.bind(2, number);
    q.bind(3, series + "-" + number);
    q.bind(4, nif);
    q.bind(5, nif + series + number);
    q.bind(6, generated);
    q.exec();
  }
  // The NIF must be registered and in its stored form, since the result of get is dereferenced
  // unchecked.
  Json field(const std::string& nif, const char* key) { return repo->get(nif)->to_dict()[key]; }
};

}  // namespace

TEST_F(IssuerRoster, AddRefusesWithTheExactMessagesInOrder) {
  // The NIF is reported first even when the name is empty as well. The message quotes the
  // normalised number: "x-1234567 k" comes back as X1234567K.
  struct Case {
    Json data;
    RepositoryResult result;
  } cases[] = {
      {Json::object(), {IssuerRepositoryError::nif_required, "NIF is required"}},
      {{{"nif", " - - "}}, {IssuerRepositoryError::nif_required, "NIF is required"}},
      {{{"nif", "12345678a"}, {"name", ""}}, {IssuerRepositoryError::invalid_nif, "Invalid NIF checksum: 12345678A"}},
      {{{"nif", "x-1234567 k"}}, {IssuerRepositoryError::invalid_nif, "Invalid NIF checksum: X1234567K"}},
      {{{"nif", kDni}, {"name", "   "}, {"address", "Calle"}},
       {IssuerRepositoryError::name_required, "Name is required"}},
      {{{"nif", kDni}, {"name", "Ana"}}, {IssuerRepositoryError::address_required, "Address is required"}},
  };
  for (const auto& c : cases) EXPECT_EQ(repo->add(c.data), c.result) << c.data;
  EXPECT_TRUE(repo->list_issuers().empty());
  // A refused add must not set the active pointer either.
  EXPECT_EQ(repo->get_active_nif(), "");
}

TEST_F(IssuerRoster, AddStoresTheNormalFormAndNormalisedFields) {
  // The row is keyed by the normal form, so " 1234-5678 z " is found as 12345678Z. "Professional"
  // is not an exact match and becomes "business", the text "7.5" becomes a number, and "3 - Algo"
  // is cut to 3 and padded to "03".
  add(" 1234-5678 z ", {{"name", "  Ana  "},
                        {"email", nullptr},
                        {"phone", " 600 "},
                        {"activity_type", "Professional"},
                        {"irpf_rate", "7.5"},
                        {"default_clave_regimen", "3 - Algo"}});
  auto r = *repo->get(kDni);
  EXPECT_EQ(r.name, "Ana");
  EXPECT_EQ(r.email, "");
  EXPECT_EQ(r.phone, "600");
  EXPECT_EQ(r.activity_type, "business");
  EXPECT_EQ(r.irpf_rate, 7.5);
  EXPECT_EQ(r.default_clave_regimen, "03");
  // Lookups do not normalise; only the stored form finds the row.
  EXPECT_FALSE(repo->get("1234-5678Z"));
}

TEST_F(IssuerRoster, IrpfRateInputs) {
  // Null stands for a form without the key. Text that is not wholly a number gives 15, including
  // "7,5" with a comma, but a given 0 is kept as 0 and not taken for missing.
  const std::pair<Json, double> cases[] = {{Json(), 15.0},   {"7,5", 15.0}, {"abc", 15.0}, {"", 15.0},
                                           {" 19.5 ", 19.5}, {0, 0.0},      {7, 7.0},      {"1e1", 10.0}};
  for (const auto& [given, stored] : cases) {
    Json data = issuer(kDni);
    if (!given.is_null()) data["irpf_rate"] = given;
    // Adding the same NIF again rewrites its row, so the cases need no clean-up between them.
    ASSERT_TRUE(repo->add(data).ok());
    EXPECT_EQ(field(kDni, "irpf_rate"), stored) << given;
  }
}

TEST_F(IssuerRoster, RegimeKeyNormalisation) {
  // Whole numbers from 1 to 20 are kept and padded to two digits, so "007" and 7 end alike as
  // "07", and text after the number's " - " is dropped. The rest falls back to "01": 0 and 21 are
  // out of range, and the fraction "3.5", the boolean and the floating 4.0 are not whole-number
  // input.
  const std::pair<Json, const char*> cases[] = {{Json(), "01"},
                                                {"", "01"},
                                                {"0", "01"},
                                                {"21", "01"},
                                                {"3.5", "01"},
                                                {"-2", "01"},
                                                {"A1", "01"},
                                                {true, "01"},
                                                {"3", "03"},
                                                {3, "03"},
                                                {"007", "07"},
                                                {"20", "20"},
                                                {"07 - Criterio de caja", "07"},
                                                {"   ", "01"},
                                                {4.0, "01"}};
  for (const auto& [raw, key] : cases) EXPECT_EQ(IssuerRepository::normalise_clave_regimen(raw), key) << raw;
}

TEST_F(IssuerRoster, FirstIssuerBecomesActiveAndLaterOnesLeaveThePointer) {
  add(kDni);
  EXPECT_EQ(repo->get_active_nif(), kDni);
  // The pointer is a plain NIF in the settings, not a mark on the issuer's row.
  EXPECT_EQ(settings->get(IssuerRepository::kActiveKey), kDni);
  add(kCif);
  EXPECT_EQ(repo->get_active_nif(), kDni);
  EXPECT_EQ(repo->get_active()->nif, kDni);
}

TEST_F(IssuerRoster, AddOfARegisteredNifRewritesTheRowAndClearsItsManagerFlag) {
  add(kDni, {{"email", "a@b.es"}, {"is_manager", true}});
  EXPECT_EQ(field(kDni, "is_manager"), true);
  const Json created = field(kDni, "created_at");
  // Adding again replaces the row instead of merging: the e-mail and the Manager flag, absent from
  // this form, are reset. Only the creation time is carried over.
  add(kDni, {{"name", "Otro"}});
  EXPECT_EQ(field(kDni, "name"), "Otro");
  EXPECT_EQ(field(kDni, "email"), "");
  EXPECT_EQ(field(kDni, "is_manager"), false);
  EXPECT_EQ(field(kDni, "created_at"), created);
  EXPECT_EQ(repo->list_issuers().size(), 1u);
}

TEST_F(IssuerRoster, AddWithManagerWishMovesTheFlag) {
  add(kDni, {{"is_manager", "yes"}});
  // The number 1 counts as a wish as well as true does. At most one issuer is Manager, so granting
  // it here takes it from the first.
  add(kCif, {{"is_manager", 1}});
  EXPECT_EQ(field(kDni, "is_manager"), false);
  EXPECT_EQ(repo->get_manager()->nif, kCif);
}

TEST_F(IssuerRoster, UpdateMergesKeepsTheNifAndNeverDropsTheManager) {
  add(kDni, {{"phone", "600"}, {"is_manager", true}});
  add(kCif);
  EXPECT_EQ(repo->update("Z", {{"name", "x"}}), RepositoryResult(IssuerRepositoryError::not_found, "Issuer not found"));
  // A key that is present but empty is refused, whereas a key left out keeps the stored value.
  EXPECT_EQ(repo->update(kDni, {{"name", ""}}),
            RepositoryResult(IssuerRepositoryError::name_required, "Name is required"));
  EXPECT_EQ(repo->update(kDni, {{"address", nullptr}}),
            RepositoryResult(IssuerRepositoryError::address_required, "Address is required"));

  // The new NIF and the false flag are ignored without an error. Clearing the flag this way would
  // leave the roster with no Manager.
  EXPECT_EQ(repo->update(kDni, {{"email", "n@b.es"}, {"nif", kDni2}, {"is_manager", false}}), RepositoryResult());
  EXPECT_EQ(field(kDni, "email"), "n@b.es");
  EXPECT_EQ(field(kDni, "phone"), "600");
  EXPECT_EQ(field(kDni, "is_manager"), true);
  EXPECT_FALSE(repo->get(kDni2));

  // The flag leaves an issuer by being given to another one, in the same update.
  EXPECT_TRUE(repo->update(kCif, {{"is_manager", true}}).ok());
  EXPECT_EQ(field(kDni, "is_manager"), false);
  EXPECT_EQ(field(kCif, "is_manager"), true);
}

TEST_F(IssuerRoster, DeleteGuards) {
  add(kDni);
  add(kCif);
  add(kDni2);
  // An imported hash seed counts as an invoice of its issuer, so kCif cannot be deleted although
  // nothing was issued under it.
  store->numbering().import_hash_seed("S", fake_hash("seed"), "S-1", "01-01-2026", kCif, "c");
  store_invoice_of(kDni, "F", "1", "2026-01-01T10:00:00+01:00");
  // Invoices are tested first, so the active issuer with invoices gets that reason.
  EXPECT_EQ(repo->delete_issuer(kDni),
            RepositoryResult(IssuerRepositoryError::has_invoices, "issuers_delete_has_invoices"));
  EXPECT_EQ(repo->delete_issuer(kCif),
            RepositoryResult(IssuerRepositoryError::has_invoices, "issuers_delete_has_invoices"));
  EXPECT_EQ(repo->delete_issuer("Z"), RepositoryResult(IssuerRepositoryError::not_found, "Issuer not found"));
  // Neither active nor with invoices, so this one can go.
  EXPECT_EQ(repo->delete_issuer(kDni2), RepositoryResult());

  add(kDni2);
  // With no invoices in the way, being active is now the reason that shows.
  ASSERT_TRUE(repo->set_active(kDni2));
  EXPECT_EQ(repo->delete_issuer(kDni2),
            RepositoryResult(IssuerRepositoryError::active_issuer, "issuers_delete_active_blocked"));
  EXPECT_TRUE(repo->get(kDni2));
}

TEST_F(IssuerRoster, ActivePointerMovesOnlyToRegisteredExactNifs) {
  EXPECT_FALSE(repo->get_active());
  EXPECT_FALSE(repo->set_active(kDni));
  add(kDni);
  add(kCif);
  // The text must equal the stored NIF; lower case or a leading space is not forgiven.
  EXPECT_FALSE(repo->set_active("b12345678"));
  EXPECT_FALSE(repo->set_active(" B12345678"));
  EXPECT_EQ(repo->get_active_nif(), kDni);
  EXPECT_TRUE(repo->set_active(kCif));
  // Choosing the issuer that is already active succeeds too.
  EXPECT_TRUE(repo->set_active(kCif));
  EXPECT_EQ(repo->get_active_nif(), kCif);

  // A pointer to a row removed by other means: no active issuer, and add leaves it.
  store->issuers().delete_issuer(kCif);
  EXPECT_FALSE(repo->get_active());
  add(kDni2);
  // The pointer still names the deleted kCif. It is not empty, so the add does not treat kDni2 as
  // the first issuer.
  EXPECT_EQ(repo->get_active_nif(), kCif);
}

TEST_F(IssuerRoster, ManagerElection) {
  // An empty roster has nobody to elect.
  EXPECT_EQ(repo->default_elect_manager_if_none(), std::nullopt);
  add(kDni);
  add(kCif);
  EXPECT_FALSE(repo->set_manager("Z"));
  // The certificate's issuer, typed loosely, wins over the active one.
  EXPECT_EQ(repo->default_elect_manager_if_none(" b12345678 "), kCif);
  // With a Manager present nothing changes.
  EXPECT_EQ(repo->default_elect_manager_if_none(kDni), kCif);
  store->issuers().save_issuer({.nif = kCif, .name = "c", .address = "a"});  // flag cleared by other means
  EXPECT_EQ(repo->default_elect_manager_if_none("00000000T"), kDni);         // unknown certificate: the active one
}

// ---- current-issuer provider -------------------------------------------------------------

TEST_F(IssuerRoster, ProviderWithNoIssuers) {
  auto p = provider();
  EXPECT_TRUE(p->list_issuers().empty());
  EXPECT_FALSE(p->get_profile());
  EXPECT_EQ(p->get_active_nif(), "");
  // Zero, not the default 15: with no active issuer there is no activity to withhold for.
  EXPECT_EQ(p->get_irpf_rate(), 0.0);
  EXPECT_EQ(p->get_last_series_info(), Json::object());
  EXPECT_FALSE(p->set_active(kDni));
}

TEST_F(IssuerRoster, ProviderFollowsTheActiveIssuerAcrossSwitches) {
  add(kDni);
  auto p = provider();
  EXPECT_EQ(p->get_active_nif(), kDni);
  EXPECT_EQ(p->list_issuers().size(), 1u);
  add(kCif);
  EXPECT_TRUE(repo->set_active(kCif));  // a switch made elsewhere is seen at once
  EXPECT_EQ(p->get_active_nif(), kCif);
  EXPECT_EQ(p->get_profile()->nif, kCif);
  // The provider passes on the exact match of the roster: a leading space makes the switch fail
  // and leaves kCif active.
  EXPECT_FALSE(p->set_active(" " + std::string(kDni)));
  EXPECT_TRUE(p->set_active(kDni));
  EXPECT_EQ(repo->get_active_nif(), kDni);

  auto fresh = provider();  // a second provider over the same roster answers alike
  EXPECT_EQ(fresh->get_active_nif(), p->get_active_nif());

  store->issuers().delete_issuer(kDni);  // pointer without a row: as with no active issuer
  // The provider hides the dangling pointer, although the repository would still return it.
  EXPECT_EQ(p->get_active_nif(), "");
  EXPECT_EQ(p->get_last_series_info(), Json::object());
  EXPECT_EQ(p->list_issuers().size(), 1u);
}

TEST_F(IssuerRoster, ProviderIrpfRule) {
  // A rate applies only to the exact activity "professional". There a null or unreadable rate
  // counts as 15, while a stored 0 stays 0.
  struct Case {
    const char* activity;
    Json rate;
    double expected;
  } cases[] = {{"business", 15.0, 0.0},     {"professional", 7.0, 7.0},      {"professional", 0.0, 0.0},
               {"Professional", 7.0, 0.0},  {"professional", nullptr, 15.0}, {"professional", "abc", 15.0},
               {"professional", "9.5", 9.5}};
  add(kDni);
  auto p = provider();
  for (const auto& c : cases) {
    // Written straight to the row because add would normalise these values first: "Professional"
    // would become "business" and "abc" would become 15.
    auto db = store->database().connect();
    SQLite::Statement q(db, "UPDATE issuers SET activity_type = ?, irpf_rate = ? WHERE nif = ?");
    q.bind(1, c.activity);
    // Binding with no value stores NULL.
    if (c.rate.is_null())
      q.bind(2);
    else if (c.rate.is_string())
      q.bind(2, c.rate.get<std::string>());
    else
      q.bind(2, c.rate.get<double>());
    q.bind(3, kDni);
    q.exec();
    EXPECT_EQ(p->get_irpf_rate(), c.expected) << c.activity << " " << c.rate;
  }
}

TEST_F(IssuerRoster, ProviderLastSeriesIsTheNewestRecordOfTheActiveIssuer) {
  add(kDni);
  add(kCif);
  auto p = provider();
  EXPECT_EQ(p->get_last_series_info(), Json::object());
  store_invoice_of(kDni, "A", "000009", "2026-03-01T10:00:00+01:00");
  store_invoice_of(kDni, "B", "000001", "2026-03-02T10:00:00+01:00");
  // Much later than the others but of another issuer, so it must not become the answer while kDni
  // is active.
  store_invoice_of(kCif, "C", "000001", "2026-12-01T10:00:00+01:00");
  // The last number is the full invoice number, series included, and not the bare "000001".
  EXPECT_EQ(p->get_last_series_info(), (Json{{"series", "B"}, {"last_number", "B-000001"}}));
  store_invoice_of(kDni, "D", "000002", "2026-03-02T10:00:00+01:00");  // same time: higher id wins
  EXPECT_EQ(p->get_last_series_info(), (Json{{"series", "D"}, {"last_number", "D-000002"}}));
  {
    auto db = store->database().connect();
    db.exec("UPDATE invoices SET invoice_series = NULL WHERE invoice_series = 'D'");
  }
  // A missing series reads as empty text, and the row still counts as the newest; its full number
  // is a column of its own and remains.
  EXPECT_EQ(p->get_last_series_info(), (Json{{"series", ""}, {"last_number", "D-000002"}}));
}
