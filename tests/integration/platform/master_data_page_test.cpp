// A page sets up an issuer and its master data through the real web view: the answers it
// receives, the "issuer:changed" event pushed into it, and the rows left in the database file.
#include <gtest/gtest.h>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include "integration/platform/bridge_window.h"
#include "services/storage/storage_service.h"
#include "utils/json.h"
#include "utils/logging.h"

// Qt's `emit` keyword would hide EventEmitter::emit.
#undef emit

namespace nubelia::test {
namespace {

// The rows of `sql`, each an array of its columns' values (numbers as numbers: a whole
// price may be stored as an integer).
Json rows(const std::string& db_path, const std::string& sql) {
  SQLite::Database db(db_path, SQLite::OPEN_READONLY);
  SQLite::Statement q(db, sql);
  Json out = Json::array();
  while (q.executeStep()) {
    Json row = Json::array();
    for (int i = 0; i < q.getColumnCount(); ++i) {
      const auto c = q.getColumn(i);
      row.push_back(c.isNull()      ? Json(nullptr)
                    : c.isInteger() ? Json(c.getInt64())
                    : c.isFloat()   ? Json(c.getDouble())
                                    : Json(c.getString()));
    }
    out.push_back(row);
  }
  return out;
}

class MasterDataPage : public ::testing::Test {
 protected:
  void SetUp() override {
    set_log_to_stderr(false);
    page_.open("call_sequence_page.html");
  }
  void TearDown() override {
    page_.close();
    set_log_to_stderr(true);
  }
  ScopedAppDataDir data_;
  BridgeWindow page_;
};

TEST_F(MasterDataPage, NewIssuerSeriesCustomerAndProduct) {
  struct Step {
    Json call;
    Json answer;  // null: checked below
  };
  const std::vector<Step> steps = {
      {{"save_issuer",
        {{{"nif", " b-12345674 "},
          {"name", "Taller Ruiz S.L."},
          {"address", "Calle Mayor 1"},
          {"activity_type", "professional"},
          {"irpf_rate", "7"}}}},
       {{"ok", true}, {"id", 1}, {"nif", "B12345674"}}},
      {{"save_issuer", {{{"nif", "12345678A"}, {"name", "Letra mal"}}}}, {{"ok", false}, {"reason", "invalid_nif"}}},
      {{"set_active_issuer", {"X0000000T"}}, {{"ok", false}, {"reason", "unknown_nif"}}},
      {{"set_active_issuer", {"B12345674"}}, {{"ok", true}, {"nif", "B12345674"}}},
      {{"get_active_irpf_rate", Json::array()}, {{"ok", true}, {"irpf_rate", 7.0}}},
      {{"register_invoice_series", {" Taller "}}, {{"ok", true}, {"series", "Taller"}}},
      {{"get_invoice_series", Json::array()}, nullptr},
      {{"get_next_invoice_number", {"F1", 0, "Taller"}}, {{"ok", true}, {"series", "Taller"}, {"number", "000001"}}},
      {{"get_next_invoice_number", {"F1", 2031}}, {{"ok", true}, {"series", "F1-2031"}, {"number", "000001"}}},
      {{"get_next_invoice_number", Json::array()}, nullptr},
      {{"save_customer", {{{"name", "Cliente Uno"}, {"nif", "12345678-z"}, {"email", "uno@example.com"}}}},
       {{"ok", true}, {"id", 1}}},
      {{"save_customer", {{{"name", " "}}}}, {{"ok", false}, {"reason", "name_required"}}},
      {{"save_product", {{{"code", "P-1"}, {"name", "Revisión"}, {"price", "12,50"}, {"vat_rate", 10}}}},
       {{"ok", true}, {"id", 1}}},
      {{"save_product", {{{"name", "Sin código"}}}}, {{"ok", false}, {"reason", "code_required"}}},
      // A form left out is a call that does not fit the method: the page's call is rejected.
      {{"save_customer", Json::array()}, nullptr},
  };
  Json calls = Json::array();
  for (const auto& s : steps) calls.push_back(s.call);
  const Json answers = page_.run_calls(calls);
  ASSERT_TRUE(answers.is_array()) << "the page's calls never finished";
  ASSERT_EQ(answers.size(), steps.size());
  for (size_t i = 0; i < steps.size(); ++i) {
    if (!steps[i].answer.is_null()) {
      EXPECT_EQ(answers[i], steps[i].answer) << steps[i].call;
    }
  }
  EXPECT_EQ(answers[6]["series"], Json::array({"Taller"}));
  EXPECT_EQ(answers[9]["series"].get<std::string>().rfind("F1-", 0), 0u) << answers[9];
  EXPECT_EQ(answers[9]["number"], "000001");
  EXPECT_EQ(answers[14]["kind"], "TypeError");
  EXPECT_NE(answers[14]["rejected"].get<std::string>().find("missing required argument: 'payload'"), std::string::npos)
      << answers[14];

  // Only the switch that took place reaches the page, with the NIF as the page gave it.
  EXPECT_EQ(page_.events_on("issuer:changed"), Json::array({{{"nif", "B12345674"}}}));

  // What the page sees again through the list methods is what the database file holds.
  const Json lists = page_.run_calls(Json::array({{"get_issuer_options", Json::array()},
                                                  {"get_all_customers", Json::array()},
                                                  {"get_all_products", Json::array()}}));
  ASSERT_TRUE(lists.is_array());
  EXPECT_EQ(lists[0]["active_nif"], "B12345674");
  EXPECT_EQ(
      lists[0]["issuers"],
      Json::array({{{"nif", "B12345674"}, {"name", "Taller Ruiz S.L."}, {"label", "Taller Ruiz S.L. (B12345674)"}}}));
  ASSERT_EQ(lists[1]["rows"].size(), 1u);
  EXPECT_EQ(lists[1]["rows"][0]["nif"], "12345678Z");
  ASSERT_EQ(lists[2]["rows"].size(), 1u);
  EXPECT_EQ(lists[2]["rows"][0]["code"], "P-1");

  const std::string db = page_.bridge().storage()->database().path();
  EXPECT_EQ(rows(db, "SELECT nif, name, address, activity_type, irpf_rate FROM issuers"),
            Json::array({{"B12345674", "Taller Ruiz S.L.", "Calle Mayor 1", "professional", 7.0}}));
  EXPECT_EQ(rows(db, "SELECT series, issuer_nif FROM invoice_series_catalog"), Json::array({{"Taller", "B12345674"}}));
  EXPECT_EQ(rows(db, "SELECT nif, name, email FROM customers"),
            Json::array({{"12345678Z", "Cliente Uno", "uno@example.com"}}));
  EXPECT_EQ(rows(db, "SELECT code, name, price, vat_rate FROM products"),
            Json::array({{"P-1", "Revisión", 12.5, 10.0}}));
}

}  // namespace
}  // namespace nubelia::test
