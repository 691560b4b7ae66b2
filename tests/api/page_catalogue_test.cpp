// The page methods of issuers and master data, of invoice issuing and of the books
// (expenses, payments, stock), as the page calls them: each name with its parameters in
// order, their types and their defaults, checked against what the bridge object registers.
// A row marked not built must not be registered yet: whoever builds the method marks it
// built here, so the table stays the full list.
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "api/method_registry.h"
#include "bridge_fixture.h"
#include "utils/json.h"

namespace nubelia::test {
namespace {

// An empty default_value means the parameter is required, while a JSON null held in it is a real
// default. The "filters" rows rely on this difference: a call may omit them and the method then
// receives null.
struct Param {
  std::string name;
  std::string type;  // as type_name() writes it
  std::optional<Json> default_value;
};

Param required(std::string name, std::string type) { return {std::move(name), std::move(type), std::nullopt}; }
Param defaulted(std::string name, std::string type, Json d) { return {std::move(name), std::move(type), std::move(d)}; }

// The order of params is part of the contract, because the page passes arguments by position. A
// row that leaves out built counts as built.
struct Method {
  std::string name;
  std::vector<Param> params;
  bool built = true;
};

constexpr bool kNotBuilt = false;

// The table is a function-local static, so it exists from the first call on and its address stays
// the same. The parameterised suite depends on both: it takes these addresses while the tests are
// being registered, before main runs them.
const std::vector<Method>& issuer_and_master_data_methods() {
  static const std::vector<Method> methods = {
      {"get_all_customers", {}},
      {"save_customer", {required("payload", "object")}},
      {"get_all_products", {}},
      {"get_all_bank_accounts", {}},
      {"save_bank_account", {required("payload", "object")}},
      {"delete_bank_account", {required("account_id", "integer")}},
      {"pick_image_file", {defaulted("dialog_title", "text", "")}},
      {"get_saved_logo_path", {}},
      {"set_saved_logo_path", {required("path", "text")}},
      {"get_logo_preview", {required("path", "text")}},
      {"get_next_invoice_number",
       {defaulted("invoice_type", "text", "F1"), defaulted("year", "integer", 0), defaulted("series", "text", "")}},
      {"get_invoice_series", {}},
      {"register_invoice_series", {required("name", "text")}},
      {"get_allowed_invoice_types", {}},
      {"get_clave_regimen_options", {}},
      {"get_shipping_channel_options", {}},
      {"get_emitter_source_options", {}},
      {"get_last_invoice_issuer", {}},
      {"delete_customer", {required("nif", "text")}},
      {"save_product", {required("payload", "object")}},
      {"delete_product", {required("code", "text")}},
      {"get_all_issuers", {}},
      {"get_issuers_from_invoices", {}},
      {"save_issuer", {required("payload", "object")}},
      {"delete_issuer", {required("nif", "text")}},
      {"get_manager_for_tercero", {}},
      {"get_issuer_profile", {}},
      {"save_issuer_profile", {required("payload", "object")}},
      {"get_fiscal_settings", {}},
      {"save_fiscal_settings", {required("payload", "object")}},
      {"get_active_irpf_rate", {}},
      {"should_prompt_issuer_registration", {}},
      {"create_invoice", {required("payload", "object")}},
  };
  return methods;
}

// A change to a row's order, type or default has to go together with the registration and with the
// page's calls. Order matters most where the types cannot help: import_hash_seed takes four texts,
// so two swapped arguments would pass the type check unnoticed.
const std::vector<Method>& invoice_issuing_methods() {
  static const std::vector<Method> methods = {
      {"generate_and_send_invoice", {required("payload", "object")}},
      {"create_rectificative", {required("original_invoice_id", "integer"), defaulted("rect_type", "text", "R1")}},
      {"parse_invoice_csv", {required("path", "text")}},
      {"batch_create_invoices",
       {required("rows", "array of objects"), defaulted("send_email", "boolean", false),
        defaulted("invoice_series", "text", "")}},
      {"import_invoice_csv",
       {required("path", "text"), defaulted("send_email", "boolean", false), defaulted("invoice_series", "text", "")}},
      {"pick_invoice_csv_file", {defaulted("dialog_title", "text", "")}},
      {"list_invoice_templates", {}},
      {"save_invoice_template", {required("name", "text"), required("payload", "object")}},
      {"load_invoice_template", {required("template_id", "integer")}},
      {"delete_invoice_template", {required("template_id", "integer")}},
      {"generate_invoice_xml", {required("invoice_id", "integer")}},
      {"save_invoice_xml", {required("invoice_id", "integer"), defaulted("dest_path", "text", "")}},
      {"cancel_invoice", {required("invoice_id", "integer")}},
      {"import_hash_seed",
       {required("series", "text"), required("previous_hash", "text"), required("previous_number", "text"),
        required("previous_date", "text")}},
      {"delete_invoice", {required("invoice_id", "integer")}},
      {"get_invoice_xml_folder", {}},
      {"reveal_path_in_os", {required("path", "text")}},
  };
  return methods;
}

// Optional filters and periods default to null here, which also lets a caller reach a later
// parameter without choosing the earlier ones: [null, null, true] asks get_profit_and_loss for the
// projection with year and month left as they would be by default.
const std::vector<Method>& bookkeeping_methods() {
  static const std::vector<Method> methods = {
      {"get_spendings", {defaulted("filters", "object or null", nullptr)}},
      {"save_spending", {required("payload", "object")}},
      {"delete_spending", {required("spending_id", "integer")}},
      {"import_spending_xml", {required("path", "text")}},
      {"pick_xml_file", {defaulted("dialog_title", "text", "")}},
      {"get_recurring_spendings", {}},
      {"save_recurring_spending", {required("payload", "object")}},
      {"delete_recurring_spending", {required("recurring_id", "integer")}},
      {"generate_due_recurring_spendings", {}},
      {"get_payment_ledger",
       {defaulted("filters", "object or null", nullptr), defaulted("page", "integer or null", nullptr)}},
      {"record_payment", {required("payload", "object")}},
      {"get_recurring_forecast", {}},
      {"get_profit_and_loss",
       {defaulted("year", "integer or null", nullptr), defaulted("month", "integer or null", nullptr),
        defaulted("include_projection", "boolean", false)}},
      {"get_stock_movements", {required("code", "text")}},
      {"adjust_stock", {required("code", "text"), required("delta", "integer"), defaulted("reason", "text", "")}},
  };
  return methods;
}

// Compared with the table's full size further down, so a row switched to not built makes that test
// fail as well.
size_t built_count(const std::vector<Method>& methods) {
  size_t n = 0;
  for (const auto& m : methods) n += m.built ? 1 : 0;
  return n;
}

// What differs between a table row and the registered method; "" when nothing does.
std::string difference(const Method& want, const api::MethodSpec& got) {
  // The counts are compared first, which keeps the indexing of got.params in the loop within
  // bounds. The function returns at the first difference, so a row with several shows them one run
  // at a time.
  if (got.params.size() != want.params.size()) {
    return "takes " + std::to_string(got.params.size()) + " parameters, not " + std::to_string(want.params.size());
  }
  for (size_t i = 0; i < want.params.size(); ++i) {
    const Param& w = want.params[i];
    const api::ParamSpec& g = got.params[i];
    const std::string where = "parameter " + std::to_string(i + 1) + " (" + w.name + "): ";
    if (g.name != w.name) return where + "registered as '" + g.name + "'";
    // A parameter of any kind is read by the method itself; a typed one must be the listed type.
    if (g.type != api::ParamType::Any && api::type_name(g) != w.type) {
      return where + "registered as " + api::type_name(g) + ", not " + w.type;
    }
    // Whether a default exists is settled before its value is looked at, so the comparison after
    // this never reads an empty optional. For a year listed with default 0 but registered as
    // required, the text is "has no default, not 0".
    if (g.default_value.has_value() != w.default_value.has_value()) {
      return where + (w.default_value ? "has no default, not " + w.default_value->dump()
                                      : "has the default " + g.default_value->dump() + ", not none");
    }
    if (w.default_value && *g.default_value != *w.default_value) {
      return where + "defaults to " + g.default_value->dump() + ", not " + w.default_value->dump();
    }
  }
  return {};
}

// Each family is passed as a pointer to its table, giving one test per family on a bridge object
// set up by BridgeTest.
class PageCatalogue : public BridgeTest, public ::testing::WithParamInterface<const std::vector<Method>*> {};

// Walks the table and looks each name up in the registry, not the other way round, so methods
// registered outside these families do not disturb it.
TEST_P(PageCatalogue, BuiltMethodsAreRegisteredAsListedAndTheOthersNotYet) {
  const auto& registry = api_->registry();
  for (const Method& m : *GetParam()) {
    SCOPED_TRACE(m.name);
    const api::MethodSpec* spec = registry.find(m.name);
    if (!m.built) {
      EXPECT_EQ(spec, nullptr) << m.name << " is registered now: mark its row built";
      continue;
    }
    // Records the failure and moves on, so one missing method does not hide the rows after it; the
    // continue also keeps the null spec from being dereferenced below.
    if (!spec) {
      ADD_FAILURE() << m.name << " is not registered";
      continue;
    }
    // Comparing with an empty text puts the description of the mismatch straight into the failure
    // message.
    EXPECT_EQ(difference(m, *spec), "");
  }
}

// The names follow the order of the Values list below, so a family added there needs its name here
// at the same position. GoogleTest accepts only letters, digits and underscores in them, and they
// must be unique.
std::string family_name(size_t index) {
  static const char* const kNames[] = {"IssuersAndMasterData", "InvoiceIssuing", "Bookkeeping"};
  return kNames[index];
}

INSTANTIATE_TEST_SUITE_P(Families, PageCatalogue,
                         ::testing::Values(&issuer_and_master_data_methods(), &invoice_issuing_methods(),
                                           &bookkeeping_methods()),
                         [](const auto& param) { return family_name(param.index); });

TEST(PageCatalogueTable, FamiliesAreCompleteAndBuilt) {
  // One set is shared by all three families, so a name repeated in another family is caught as
  // well as one repeated within its own.
  std::set<std::string> names;
  for (const auto* family : {&issuer_and_master_data_methods(), &invoice_issuing_methods(), &bookkeeping_methods()}) {
    for (const auto& m : *family) EXPECT_TRUE(names.insert(m.name).second) << m.name << " listed twice";
  }
  // The sizes are written out so that a row cannot disappear unnoticed. Adding a method means
  // raising both its family's size and its built count; a row added as not built raises only the
  // size and needs the two numbers to differ.
  EXPECT_EQ(issuer_and_master_data_methods().size(), 33u);
  EXPECT_EQ(invoice_issuing_methods().size(), 17u);
  EXPECT_EQ(built_count(issuer_and_master_data_methods()), 33u);
  EXPECT_EQ(built_count(invoice_issuing_methods()), 17u);
  EXPECT_EQ(bookkeeping_methods().size(), 15u);
  EXPECT_EQ(built_count(bookkeeping_methods()), 15u);
}

// The dispatcher fills the defaults of the table into a call that leaves them out, and
// rejects a call that leaves out a parameter without one.
using PageDefaults = BridgeTest;

TEST_F(PageDefaults, LeftOutParametersTakeTheirDefaultsOrRejectTheCall) {
  // Called with no arguments, so type "F1", year 0 and an empty series come from the registered
  // defaults.
  const Json next = call("get_next_invoice_number");
  EXPECT_EQ(next["ok"], true);
  // Searching backwards from position 0 can match only at the start, so this tests for the prefix
  // "F1-".
  EXPECT_EQ(next["series"].get<std::string>().rfind("F1-", 0), 0u) << next;
  // Each of these has one required parameter, so an empty argument list must be rejected as a
  // TypeError. An argument of the wrong type is a different case: it resolves with ok false and
  // the reason invalid_argument.
  for (const char* method : {"save_customer", "save_issuer", "delete_bank_account", "register_invoice_series",
                             "get_logo_preview", "set_saved_logo_path"}) {
    auto out = api_->call(method, Json::array());
    EXPECT_FALSE(out.resolved) << method;
    EXPECT_EQ(out.kind, "TypeError") << method;
  }
}

}  // namespace
}  // namespace nubelia::test
