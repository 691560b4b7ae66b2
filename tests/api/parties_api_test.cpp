// Page methods of issuers, the profile, option lists, series, customers, products, bank
// accounts and the logo, called through the dispatcher with JSON in and out.
#include <filesystem>
#include <fstream>
#include <mutex>

#include <SQLiteCpp/Statement.h>

#include <gtest/gtest.h>

#include "api/api_test_support.h"
#include "api/app_api.h"
#include "api/bridge_fixture.h"
#include "api/serializers.h"
#include "config/data_folders.h"
#include "config/secure_config.h"
#include "models/value_readers.h"
#include "services/storage/storage_service.h"
#include "support/log_capture.h"
#include "support/test_support.h"
#include "utils/logging.h"
#include "utils/timezone.h"

namespace nubelia::api {
namespace {

using test::RecordingPage;

constexpr const char* kDni = "12345678Z";
constexpr const char* kCif = "B12345678";

class PartiesApi : public test::BridgePageTest {
 protected:
  static Json refused(const char* reason) { return Json{{"ok", false}, {"reason", reason}}; }
  void invoice_of(const std::string& nif, const std::string& name, const std::string& when,
                  const std::string& type = "F1") {
    auto db = store().database().connect();
    SQLite::Statement q(db,
                        "INSERT INTO invoices (issuer_nif, issuer_name, invoice_type, hash_value, "
                        "generation_timestamp, invoice_series, invoice_number) VALUES (?, ?, ?, ?, ?, 'S', '1')");
    q.bind(1, nif);
    q.bind(2, name);
    q.bind(3, type);
    q.bind(4, nif + when);
    q.bind(5, when);
    q.exec();
  }
};

}  // namespace

TEST_F(PartiesApi, EveryMethodIsRegistered) {
  for (const char* name : {"should_prompt_issuer_registration",
                           "get_active_irpf_rate",
                           "get_fiscal_settings",
                           "save_fiscal_settings",
                           "get_issuer_profile",
                           "save_issuer_profile",
                           "get_last_invoice_issuer",
                           "get_emitter_source_options",
                           "get_shipping_channel_options",
                           "get_clave_regimen_options",
                           "get_allowed_invoice_types",
                           "get_all_issuers",
                           "get_issuers_from_invoices",
                           "save_issuer",
                           "delete_issuer",
                           "get_manager_for_tercero",
                           "get_issuer_options",
                           "set_active_issuer",
                           "get_next_invoice_number",
                           "get_invoice_series",
                           "register_invoice_series",
                           "get_all_customers",
                           "save_customer",
                           "delete_customer",
                           "get_all_products",
                           "save_product",
                           "delete_product",
                           "get_all_bank_accounts",
                           "save_bank_account",
                           "delete_bank_account",
                           "get_logo_preview",
                           "get_saved_logo_path",
                           "set_saved_logo_path"}) {
    EXPECT_TRUE(api_->registry().find(name)) << name;
  }
}

TEST_F(PartiesApi, FixedAnswers) {
  EXPECT_EQ(call("should_prompt_issuer_registration"),
            (Json{{"ok", true}, {"prompt", false}, {"reason", "not_required"}}));
  EXPECT_EQ(call("get_fiscal_settings"), (Json{{"ok", true}, {"settings", nullptr}}));
  EXPECT_EQ(call("save_fiscal_settings", {{{"irpf_rate", 7}}})["ok"], false);
  EXPECT_TRUE(api_->secure_config()->get("fiscal_settings").is_null());
}

TEST_F(PartiesApi, SaveIssuerAnswers) {
  struct Case {
    Json payload;
    Json answer;  // null: a failure answer
  } cases[] = {
      {nullptr, refused("nif_required")},
      {{{"nif", 5}}, nullptr},
      {{{"nif", "12345678A"}}, refused("invalid_nif")},
      {{{"nif", kDni}, {"name", "   "}}, refused("name_required")},
      {{{"nif", kDni}, {"name", "Ana"}, {"irpf_rate", "siete"}}, nullptr},
      {{{"nif", kDni}, {"name", "Ana"}, {"default_clave_regimen", 7}}, nullptr},
  };
  for (const auto& c : cases) {
    const Json out = call("save_issuer", Json::array({c.payload}));
    if (c.answer.is_null()) {
      EXPECT_EQ(out["ok"], false) << c.payload;
      EXPECT_TRUE(out.contains("error")) << c.payload;
    } else {
      EXPECT_EQ(out, c.answer) << c.payload;
    }
  }
  EXPECT_TRUE(store().issuers().get_all_issuers().empty());
}

TEST_F(PartiesApi, SaveIssuerStoresTheNormalFormAndFieldRules) {
  const Json out = call("save_issuer", {{{"nif", " 1234-5678z "},
                                         {"name", " Ana "},
                                         {"irpf_rate", 0},
                                         {"activity_type", "  "},
                                         {"is_manager", "false"},
                                         {"default_clave_regimen", " 7"}}});
  EXPECT_EQ(out["ok"], true);
  EXPECT_EQ(out["nif"], kDni);
  auto r = *store().issuers().get_issuer(kDni);
  EXPECT_EQ(r.id, out["id"]);
  EXPECT_EQ(r.name, "Ana");
  EXPECT_EQ(r.irpf_rate, 15.0);
  EXPECT_EQ(r.activity_type, "business");  // stored empty, read with the table's default
  EXPECT_EQ(r.is_manager, true);
  EXPECT_EQ(r.default_clave_regimen, "07");

  EXPECT_EQ(call("save_issuer", {{{"nif", kDni}, {"name", "Ana"}, {"irpf_rate", "7"}}})["id"], out["id"]);
  EXPECT_EQ(store().issuers().get_issuer(kDni)->irpf_rate, 7.0);
  EXPECT_EQ(store().issuers().get_issuer(kDni)->is_manager, false);
  EXPECT_EQ(store().issuers().get_issuer(kDni)->activity_type, "business");
}

// Rows as an older file or another writer may hold them: nulls, an integer rate in the real
// column, a rate that is no number, a lone-digit regime key. The page gets every key in its
// place, texts for null texts, the rate as a real (or the stored text), booleans for the flag.
TEST_F(PartiesApi, IssuerRowsReachThePageAsStored) {
  {
    auto db = store().database().connect();
    db.exec(
        "INSERT INTO issuers (nif, name, address, email, phone, postal_code, town, province, notes, activity_type, "
        "irpf_rate, default_clave_regimen, is_manager, created_at) VALUES "
        "('B1', 'Uno', NULL, 'a@b.es', NULL, '28001', NULL, NULL, NULL, NULL, 7, NULL, 1, '2026-01-02 10:00:00'), "
        "('B2', 'Dos', 'Calle 1', '', '600', '', 'Madrid', 'Madrid', 'nota', 'professional', 'n/a', '', 0, "
        "'2026-01-03 10:00:00'), "
        "('B3', 'Tres', '', '', '', '', '', '', '', 'business', NULL, '7', 0, NULL)");
  }
  const std::string b1 =
      R"j({"id": 1, "nif": "B1", "name": "Uno", "address": "", "email": "a@b.es", "phone": "", "postal_code": "28001", )j"
      R"j("town": "", "province": "", "notes": "", "activity_type": "business", "irpf_rate": 7.0, )j"
      R"j("default_clave_regimen": "01", "is_manager": true, "created_at": "2026-01-02 10:00:00"})j";
  const std::string b2 =
      R"j({"id": 2, "nif": "B2", "name": "Dos", "address": "Calle 1", "email": "", "phone": "600", "postal_code": "", )j"
      R"j("town": "Madrid", "province": "Madrid", "notes": "nota", "activity_type": "professional", "irpf_rate": "n/a", )j"
      R"j("default_clave_regimen": "01", "is_manager": false, "created_at": "2026-01-03 10:00:00"})j";
  const std::string b3 =
      R"j({"id": 3, "nif": "B3", "name": "Tres", "address": "", "email": "", "phone": "", "postal_code": "", )j"
      R"j("town": "", "province": "", "notes": "", "activity_type": "business", "irpf_rate": 15.0, )j"
      R"j("default_clave_regimen": "7", "is_manager": false, "created_at": ""})j";
  ASSERT_EQ(call("set_active_issuer", {"B2"})["ok"], true);
  const struct {
    const char* method;
    std::string answer;
  } cases[] = {
      {"get_all_issuers", R"j({"ok": true, "rows": [)j" + b3 + ", " + b1 + ", " + b2 + "]}"},
      {"get_issuer_profile", R"j({"ok": true, "configured": true, "profile": )j" + b2 + "}"},
      {"get_manager_for_tercero", R"j({"ok": true, "name": "Uno", "nif": "B1"})j"},
      {"get_issuer_options",
       R"j({"ok": true, "multi_emitter": true, "active_nif": "B2", "issuers": [)j"
       R"j({"nif": "B3", "name": "Tres", "label": "Tres (B3)"}, {"nif": "B1", "name": "Uno", "label": "Uno (B1)"}, )j"
       R"j({"nif": "B2", "name": "Dos", "label": "Dos (B2)"}]})j"},
      {"get_active_irpf_rate", R"j({"ok": true, "irpf_rate": 15.0})j"},
  };
  for (const auto& c : cases) EXPECT_EQ(page_json(call(c.method)), c.answer) << c.method;
}

TEST_F(PartiesApi, ManagerForTerceroIsTheOldestFlagged) {
  EXPECT_EQ(call("get_manager_for_tercero"), refused("not_configured"));
  call("save_issuer", {{{"nif", kDni}, {"name", "Uno"}, {"is_manager", true}}});
  call("save_issuer", {{{"nif", kCif}, {"name", "Dos"}, {"is_manager", true}}});
  EXPECT_EQ(call("get_manager_for_tercero"), (Json{{"ok", true}, {"name", "Uno"}, {"nif", kDni}}));
}

TEST_F(PartiesApi, DeleteIssuerKeepsTheRepositoryRules) {
  EXPECT_EQ(call("delete_issuer", {"  "}), refused("nif_required"));
  EXPECT_EQ(call("delete_issuer", {kCif}), refused("not_found"));
  call("save_issuer", {{{"nif", kDni}, {"name", "Uno"}}});
  call("save_issuer", {{{"nif", kCif}, {"name", "Dos"}}});
  ASSERT_EQ(call("set_active_issuer", {kDni})["ok"], true);
  EXPECT_EQ(call("delete_issuer", {kDni}), refused("active_issuer"));
  invoice_of(kCif, "Dos", "2026-01-01T10:00:00+01:00");
  EXPECT_EQ(call("delete_issuer", {"b12345678"}), refused("has_invoices"));
  EXPECT_EQ(store().issuers().get_issuer_count(), 2);
}

TEST_F(PartiesApi, IssuersFromInvoicesListOnlyWhatTheRosterLacks) {
  invoice_of(kCif, "Viejo", "2026-01-01T10:00:00+01:00");
  invoice_of(kCif, " Nuevo ", "2026-02-01T10:00:00+01:00");
  invoice_of(kDni, "Uno", "2026-03-01T10:00:00+01:00");
  invoice_of("X9", "Semilla", "2026-04-01T10:00:00+01:00", "SEED");
  call("save_issuer", {{{"nif", kDni}, {"name", "Uno"}}});
  EXPECT_EQ(call("get_issuers_from_invoices"), (Json{{"ok", true}, {"rows", {{{"nif", kCif}, {"name", "Nuevo"}}}}}));
}

TEST_F(PartiesApi, IssuerOptionsAndActiveSwitch) {
  EXPECT_EQ(call("get_issuer_options"),
            (Json{{"ok", true}, {"multi_emitter", true}, {"active_nif", ""}, {"issuers", Json::array()}}));
  invoice_of(kCif, "Dos", "2026-01-01T10:00:00+01:00");
  EXPECT_EQ(call("get_issuer_options")["issuers"],
            (Json{{{"nif", kCif}, {"name", "Dos"}, {"label", "Dos (" + std::string(kCif) + ")"}}}));

  call("save_issuer", {{{"nif", kDni}, {"name", ""}}});  // refused: no name
  call("save_issuer", {{{"nif", kDni}, {"name", "Uno"}}});
  EXPECT_EQ(call("get_issuer_options")["issuers"].size(), 1u);
  EXPECT_EQ(call("set_active_issuer", {"12345678z"}), refused("unknown_nif"));
  EXPECT_EQ(call("set_active_issuer", {nullptr}), refused("unknown_nif"));
  EXPECT_TRUE(page_->scripts().empty());
  EXPECT_EQ(call("set_active_issuer", {" 12345678Z "}), (Json{{"ok", true}, {"nif", " 12345678Z "}}));
  EXPECT_EQ(call("get_issuer_options")["active_nif"], kDni);
  ASSERT_EQ(page_->scripts().size(), 1u);
  EXPECT_NE(page_->scripts()[0].find("issuer:changed"), std::string::npos) << page_->scripts()[0];
  EXPECT_NE(page_->scripts()[0].find("\" 12345678Z \""), std::string::npos) << page_->scripts()[0];
}

TEST_F(PartiesApi, ProfileThroughTheActiveIssuer) {
  EXPECT_EQ(call("get_issuer_profile"), (Json{{"ok", true}, {"configured", false}, {"profile", nullptr}}));
  EXPECT_EQ(call("get_active_irpf_rate"), (Json{{"ok", true}, {"irpf_rate", 0.0}}));
  call("save_issuer", {{{"nif", kDni}, {"name", "Uno"}, {"activity_type", "professional"}, {"irpf_rate", 7}}});
  call("set_active_issuer", {kDni});
  const Json profile = call("get_issuer_profile");
  EXPECT_EQ(profile["configured"], true);
  EXPECT_EQ(profile["profile"]["nif"], kDni);
  EXPECT_EQ(call("get_active_irpf_rate")["irpf_rate"], 7.0);
  EXPECT_EQ(call("get_last_invoice_issuer"), (Json{{"ok", true}, {"issuer", nullptr}}));
}

TEST_F(PartiesApi, SaveIssuerProfileReasons) {
  const std::pair<Json, Json> cases[] = {
      {nullptr, {{"ok", false}, {"reason", "nif_required"}, {"message", "NIF is required"}}},
      {{{"nif", "12345678a"}},
       {{"ok", false}, {"reason", "invalid_nif"}, {"message", "Invalid NIF checksum: 12345678a"}}},
      {{{"nif", kDni}}, {{"ok", false}, {"reason", "name_required"}, {"message", "Name is required"}}},
      {{{"nif", kDni}, {"name", "Ana"}},
       {{"ok", false}, {"reason", "address_required"}, {"message", "Address is required"}}},
      {{{"nif", "b-12345678"}, {"name", "Ana"}, {"address", "Calle"}}, {{"ok", true}}},
  };
  for (const auto& [payload, answer] : cases) EXPECT_EQ(call("save_issuer_profile", {payload}), answer) << payload;
  EXPECT_EQ(api_->secure_config()->get("issuer_profile")["nif"], kCif);
  EXPECT_EQ(call("save_issuer_profile", {{{"nif", true}}})["ok"], false);
  // A refusal without a reason of its own answers save_failed, with the service's text.
  invoice_of(kCif, "Ana", "2026-01-01T10:00:00+01:00");
  EXPECT_EQ(call("save_issuer_profile", {{{"nif", kDni}, {"name", "Ana"}, {"address", "Calle"}}}),
            (Json{{"ok", false},
                  {"reason", "save_failed"},
                  {"message", "NIF cannot be changed: invoices have been issued under B12345678"}}));
}

TEST_F(PartiesApi, SeriesAndNumbers) {
  const std::string year = std::to_string(madrid_year());
  EXPECT_EQ(call("get_next_invoice_number"), (Json{{"ok", true}, {"series", "F1-" + year}, {"number", "000001"}}));
  EXPECT_EQ(call("get_next_invoice_number", {" r1 "})["series"], "R1-" + year);
  EXPECT_EQ(call("get_next_invoice_number", {"F1", "2031"})["series"], "F1-2031");
  EXPECT_EQ(call("get_next_invoice_number", {"F1", 0, " Tienda "})["series"], "Tienda");
  EXPECT_EQ(call("get_next_invoice_number", {"F1", "abc"})["ok"], false);

  EXPECT_EQ(call("register_invoice_series", {"  "}), refused("empty"));
  EXPECT_EQ(call("register_invoice_series", {" Taller "}), (Json{{"ok", true}, {"series", "Taller"}}));
  EXPECT_EQ(call("register_invoice_series", {"Taller"}), (Json{{"ok", true}, {"series", "Taller"}}));
  EXPECT_EQ(call("get_invoice_series"), (Json{{"ok", true}, {"series", {"Taller"}}, {"default", "F1-" + year}}));
}

// At 23:30 UTC on 31 December the machine (TZ=UTC) is still in the old year while Madrid
// has entered the new one: the page's default series and the store's proposal agree on
// Madrid's year.
TEST_F(PartiesApi, TheDefaultSeriesNamesMadridsYearAtNewYear) {
  set_clock_for_tests(
      [] { return SysTime{date::sys_days{date::year{2026} / 12 / 31}} + std::chrono::minutes(23 * 60 + 30); });
  const Json series = call("get_invoice_series");
  const Json next = call("get_next_invoice_number");
  set_clock_for_tests({});
  EXPECT_EQ(series["default"], "F1-2027");
  EXPECT_EQ(next["series"], "F1-2027");
}

TEST_F(PartiesApi, Customers) {
  EXPECT_EQ(call("get_all_customers"), (Json{{"ok", true}, {"rows", Json::array()}}));
  EXPECT_EQ(call("save_customer", {{{"name", " "}, {"nif", "bad"}}}), refused("name_required"));
  EXPECT_EQ(call("save_customer", {{{"name", "Ana"}, {"nif", "12345678A"}}}), refused("invalid_nif"));
  EXPECT_EQ(call("save_customer", {{{"name", "Ana"}, {"nif", 7}}})["ok"], false);
  const Json saved = call("save_customer", {{{"name", "Ana"}, {"nif", "1234-5678z"}, {"phone", "600"}}});
  ASSERT_EQ(saved["ok"], true);
  EXPECT_EQ(store().customers().get_customer(kDni)->phone, "600");
  EXPECT_EQ(call("save_customer", {{{"name", "Ana"}, {"nif", kDni}}})["id"], saved["id"]);
  EXPECT_EQ(store().customers().get_customer(kDni)->phone, "");
  EXPECT_EQ(call("save_customer", {{{"name", "Sin NIF"}}})["ok"], true);
  EXPECT_EQ(call("save_customer", {{{"name", "Otro sin NIF"}}})["ok"], false);  // would overwrite the first
  EXPECT_EQ(store().customers().get_customer("")->name, "Sin NIF");
  EXPECT_EQ(call("delete_customer", {"  "}), refused("nif_required"));
  EXPECT_EQ(call("delete_customer", {"12345678z"}), refused("not_found"));
  EXPECT_EQ(call("delete_customer", {kDni}), (Json{{"ok", true}}));
}

TEST_F(PartiesApi, ProductReadingRules) {
  struct Case {
    Json payload;
    Json answer_ok;  // true, or the refusal reason, or null for a failure
    Json price, vat, quantity;
  } cases[] = {
      {{{"code", "P"}, {"name", "p"}, {"price", "12,50"}, {"vat_rate", "10,5"}, {"stock_quantity", "7,9"}},
       true,
       12.5,
       10.5,
       7},
      {{{"code", "P"}, {"name", "p"}}, true, 0, 21.0, 7},  // stock figures kept when left out
      {{{"code", "P"}, {"name", "p"}, {"price", "1,234"}, {"vat_rate", "abc"}, {"stock_quantity", "-2,5"}},
       true,
       1.234,
       21.0,
       -2},
      {{{"code", "P"}, {"name", "p"}, {"price", 1}, {"stock_quantity", nullptr}}, true, 1, 21.0, 0},
      {{{"code", "P"}, {"name", "p"}, {"price", "1.234,5"}}, "price_invalid", nullptr, nullptr, nullptr},
      {{{"code", "P"}, {"name", "p"}, {"price", nullptr}}, "price_invalid", nullptr, nullptr, nullptr},
      {{{"code", "P"}, {"name", "p"}, {"price", 1}, {"stock_quantity", 1e30}}, nullptr, nullptr, nullptr, nullptr},
      {{{"code", 5}, {"name", "p"}}, nullptr, nullptr, nullptr, nullptr},
      {{{"code", 0}, {"name", "p"}}, "code_required", nullptr, nullptr, nullptr},
      {{{"code", "P"}}, "name_required", nullptr, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    const Json out = call("save_product", Json::array({c.payload}));
    if (c.answer_ok == true) {
      ASSERT_EQ(out["ok"], true) << c.payload << out;
      const Json p = call("get_all_products")["rows"][0];
      EXPECT_EQ(p["price"], c.price) << c.payload;
      EXPECT_EQ(p["vat_rate"], c.vat) << c.payload;
      EXPECT_EQ(p["stock_quantity"], c.quantity) << c.payload;
    } else if (c.answer_ok.is_string()) {
      EXPECT_EQ(out, refused(c.answer_ok.get<std::string>().c_str())) << c.payload;
    } else {
      EXPECT_EQ(out["ok"], false) << c.payload;
      EXPECT_TRUE(out.contains("error")) << c.payload;
    }
  }
}

TEST_F(PartiesApi, ProductStockFlagAndDelete) {
  call("save_product", {{{"code", "P"}, {"name", "p"}, {"stock_enabled", "0"}, {"low_stock_threshold", 3}}});
  EXPECT_EQ(store().products().get_product("P")->stock_enabled, 1);
  call("save_product", {{{"code", "P"}, {"name", "p"}, {"notes", "n"}}});
  EXPECT_EQ(store().products().get_product("P")->stock_enabled, 1);
  EXPECT_EQ(store().products().get_product("P")->low_stock_threshold, 3);
  call("save_product", {{{"code", "P"}, {"name", "p"}, {"stock_enabled", false}}});
  EXPECT_EQ(store().products().get_product("P")->stock_enabled, 0);
  EXPECT_EQ(call("get_all_products")["rows"].size(), 1u);
  EXPECT_EQ(call("delete_product", {0}), refused("code_required"));
  EXPECT_EQ(call("delete_product", {"P"}), (Json{{"ok", true}}));
  EXPECT_EQ(call("delete_product", {"P"}), refused("not_found"));
}

TEST_F(PartiesApi, BankAccounts) {
  EXPECT_EQ(call("get_all_bank_accounts"), (Json{{"ok", true}, {"rows", Json::array()}}));
  EXPECT_EQ(call("save_bank_account", {{{"iban", "  "}}}), refused("iban_required"));
  const Json a = call("save_bank_account", {{{"iban", " es00 1234 "}, {"label", "Main"}, {"issuer_nif", kDni}}});
  ASSERT_EQ(a["ok"], true);
  EXPECT_EQ(call("save_bank_account", {{{"iban", "es00 1234"}, {"issuer_nif", kDni}}})["id"], a["id"]);
  EXPECT_NE(call("save_bank_account", {{{"iban", "es00 1234"}, {"issuer_nif", kCif}}})["id"], a["id"]);
  const auto rows = call("get_all_bank_accounts")["rows"];
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["iban"], "es00 1234");
  EXPECT_EQ(rows[0]["label"], "");
  // Ids are JSON whole numbers only: a text or a fraction names no account.
  for (const Json& id : {Json(nullptr), Json("1.5"), Json(std::to_string(a["id"].get<std::int64_t>())),
                         Json(a["id"].get<double>() + 0.7)}) {
    EXPECT_EQ(call("delete_bank_account", Json::array({id})), refused("invalid_id")) << id;
  }
  EXPECT_EQ(call("delete_bank_account", Json::array({a["id"]})), (Json{{"ok", true}}));
  EXPECT_EQ(call("delete_bank_account", Json::array({a["id"]})), refused("not_found"));
}

// ---- the event-log entry of an issuer change -----------------------------------------------

TEST_F(PartiesApi, IssuerChangesAreRecordedInTheEventLogOnlyWhenSaved) {
  auto log = std::make_shared<test::RecordingEventLog>();
  api_->attach_event_log(log, nullptr);
  struct Case {
    const char* method;
    Json payload;
    Json detail;  // null: a refusal, nothing recorded
  } cases[] = {
      {"save_issuer",
       {{"nif", " 12345678z "}, {"name", " Ana "}},
       {{"path", "save_issuer"}, {"nif", kDni}, {"name", "Ana"}}},
      {"save_issuer", {{"nif", kDni}, {"name", " "}}, nullptr},
      // The profile keeps the hyphens and blanks inside the NIF it records.
      {"save_issuer_profile",
       {{"nif", " b-12345678 "}, {"name", "Ana"}, {"address", "Calle"}},
       {{"path", "save_issuer_profile"}, {"nif", "B-12345678"}}},
      {"save_issuer_profile", {{"nif", kDni}, {"name", "Ana"}}, nullptr},
  };
  for (const auto& c : cases) {
    const auto before = log->recorded().size();
    const Json out = call(c.method, Json::array({c.payload}));
    const auto recorded = log->recorded();
    if (c.detail.is_null()) {
      EXPECT_EQ(out["ok"], false) << c.payload;
      EXPECT_EQ(recorded.size(), before) << c.payload;
    } else {
      EXPECT_EQ(out["ok"], true) << c.payload;
      ASSERT_EQ(recorded.size(), before + 1) << c.payload;
      EXPECT_EQ(recorded.back().first, "CAMBIO_CONFIG_OT");
      EXPECT_EQ(recorded.back().second, c.detail);
    }
  }
}

TEST_F(PartiesApi, AFailingEventLogEntryLeavesTheAnswerAsItWas) {
  auto log = std::make_shared<test::RecordingEventLog>();
  log->fail_record = true;
  api_->attach_event_log(log, nullptr);
  test::LogCapture capture("api.app_api");
  EXPECT_EQ(call("save_issuer", {{{"nif", kDni}, {"name", "Ana"}}})["ok"], true);
  EXPECT_EQ(call("save_issuer_profile", {{{"nif", kDni}, {"name", "Ana"}, {"address", "Calle"}}}),
            (Json{{"ok", true}}));
  EXPECT_EQ(store().issuers().get_all_issuers().size(), 1u);
  int failures = 0;
  for (const auto& line : capture.lines())
    if (line.rfind("error - CAMBIO_CONFIG_OT log failed", 0) == 0) ++failures;
  EXPECT_EQ(failures, 2);
}

// The bridge's own event log writes the entry to the active issuer's chain in local mode.
TEST_F(PartiesApi, TheRealEventLogChainsTheIssuerChange) {
  api_->secure_config()->set("verifactu_mode", "local_compliance");
  call("save_issuer", {{{"nif", kDni}, {"name", "Ana"}}});
  ASSERT_EQ(call("set_active_issuer", {kDni})["ok"], true);
  call("save_issuer", {{{"nif", kDni}, {"name", "Ana Sur"}}});
  std::vector<Json> changes;
  for (const auto& row : store().events().get_events(kDni, "CAMBIO_CONFIG_OT", "", "", 100))
    changes.push_back(row.to_dict());
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_NE(changes[0].dump().find("Ana Sur"), std::string::npos) << changes[0].dump();
  EXPECT_TRUE(store().events().verify_event_chain(kDni));
}

// What the lists of customers, products and saved accounts show, to the byte: key order,
// null against the empty text, a whole figure against a real one. Rows written by older
// versions (nulls, a price kept as text) are shown as they are stored.
TEST_F(PartiesApi, MasterDataListsShowEachRowAsStored) {
  call("save_customer", {{{"name", "Ana"}, {"nif", kDni}, {"email", "a@b.es"}, {"notes", "n"}}});
  call("save_product", {{{"code", "P1"}, {"name", "Entero"}, {"price", 10}, {"vat_rate", 21}}});
  call("save_product", {{{"code", "P2"}, {"name", "Real"}, {"price", "12,5"}, {"stock_quantity", 4}}});
  call("save_bank_account", {{{"iban", "ES00 1"}, {"label", "Main"}, {"bank_name", "B"}, {"issuer_nif", kCif}}});
  {
    auto db = store().database().connect();
    db.exec("INSERT INTO customers (nif, name) VALUES ('B87654321', 'Viejo')");
    db.exec(
        "INSERT INTO products (code, name, price, vat_rate, notes, stock_enabled, stock_quantity, "
        "low_stock_threshold) VALUES ('P3', 'Texto', 'n/a', NULL, NULL, NULL, NULL, NULL)");
    db.exec(
        "INSERT INTO saved_bank_accounts (label, bank_name, iban, swift, issuer_nif, issuer_name) "
        "VALUES ('Old', NULL, 'ES00 2', NULL, NULL, NULL)");
  }
  struct Case {
    const char* method;
    const char* rows;
  } cases[] = {
      {"get_all_customers",
       R"([{"id":1,"nif":"12345678Z","name":"Ana","address":"","email":"a@b.es","phone":"","notes":"n"},)"
       R"({"id":2,"nif":"B87654321","name":"Viejo","address":"","email":"","phone":"","notes":""}])"},
      {"get_all_products",
       R"([{"id":1,"code":"P1","name":"Entero","price":10,"vat_rate":21,"notes":"","stock_enabled":0,)"
       R"("stock_quantity":0,"low_stock_threshold":0},)"
       R"({"id":2,"code":"P2","name":"Real","price":12.5,"vat_rate":21,"notes":"","stock_enabled":0,)"
       R"("stock_quantity":4,"low_stock_threshold":0},)"
       R"({"id":3,"code":"P3","name":"Texto","price":"n/a","vat_rate":null,"notes":"","stock_enabled":0,)"
       R"("stock_quantity":0,"low_stock_threshold":0}])"},
      {"get_all_bank_accounts",
       R"([{"id":2,"label":"Old","bank_name":null,"iban":"ES00 2","swift":null,"issuer_nif":"","issuer_name":""},)"
       R"({"id":1,"label":"Main","bank_name":"B","iban":"ES00 1","swift":"","issuer_nif":"B12345678",)"
       R"("issuer_name":""}])"},
  };
  for (const auto& c : cases) {
    const Json out = call(c.method);
    EXPECT_EQ(out["ok"], true) << c.method;
    EXPECT_EQ(out["rows"].dump(), c.rows) << c.method;
  }
}

// A form with several faults gets the answer of the first, to the byte; a field of the
// wrong kind that is read before any fault is a failure naming the field.
TEST_F(PartiesApi, AFormWithSeveralFaultsIsAnsweredForTheFirst) {
  const std::string long_name(121, 'n');
  struct Case {
    const char* method;
    Json form;
    const char* answer;
  } cases[] = {
      {"save_issuer", {{"name", long_name}, {"nif", "12345678A"}}, R"({"ok":false,"reason":"invalid_nif"})"},
      {"save_issuer",
       {{"name", long_name}, {"nif", kDni}, {"email", 5}},
       R"({"ok":false,"reason":"name_too_long","message":"name has 121 characters; AEAT's schema allows at most 120"})"},
      {"save_issuer",
       {{"name", "Ana"}, {"nif", kDni}, {"email", 5}},
       R"({"ok":false,"error":"'email': expected text, got a number: 5"})"},
      {"save_customer", {{"name", ""}, {"nif", "bad"}, {"email", 5}}, R"({"ok":false,"reason":"name_required"})"},
      {"save_customer",
       {{"name", "A\tB"}, {"nif", "bad"}},
       R"({"ok":false,"reason":"name_control_character","message":"name holds a control character (a line break, )"
       R"(a tab or another), which a record cannot carry"})"},
      {"save_customer", {{"name", "Ana"}, {"nif", "bad"}, {"email", 5}}, R"({"ok":false,"reason":"invalid_nif"})"},
      {"save_product", {{"name", ""}, {"price", "x"}}, R"({"ok":false,"reason":"code_required"})"},
      {"save_product",
       {{"code", "P"}, {"name", "p"}, {"price", "x"}, {"stock_quantity", 1e30}},
       R"({"ok":false,"reason":"price_invalid"})"},
      {"save_product",
       {{"code", "P"}, {"name", "p"}, {"price", 1e13}},
       R"({"ok":false,"reason":"amount_out_of_range"})"},
      {"save_bank_account", {{"iban", ""}, {"label", 5}}, R"({"ok":false,"reason":"iban_required"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(call(c.method, Json::array({c.form})).dump(), c.answer) << c.method << c.form;
}

}  // namespace nubelia::api
