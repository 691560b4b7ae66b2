/*
 * Checks the option lists the bridge offers and that their codes have labels in the translation
 * tables. The first test dispatches on a registry holding the option methods alone; the others go
 * through the shared bridge fixture, because they also touch the settings and the translations.
 */
#include "api/methods/option_methods.h"
#include "bridge_fixture.h"
#include "utils/json.h"

namespace nubelia::test {
namespace {

using OptionLists = BridgeTest;

// The family alone: it needs no service, so a registry of its methods is all it takes.
TEST(OptionFamily, AnswersTheFixedCodes) {
  api::MethodRegistry registry;
  api::register_option_methods(registry);
  auto call = [&](const char* method) { return api::dispatch(registry, method, Json::array()).result; };
  struct Case {
    const char* method;
    const char* answer;
  };
  const Case cases[] = {
      {"get_emitter_source_options", R"({"ok":true,"allowed":["normal","tercero","destinatario"],"default":"normal"})"},
      {"get_shipping_channel_options", R"({"ok":true,"allowed":["private","public"],"default":"private"})"},
      {"get_allowed_invoice_types", R"({"ok":true,"types":["F1","F2","F3","R1","R2","R3","R4","R5"]})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(call(c.method), Json::parse(c.answer)) << c.method;  // order of members included
    // Two further calls are compared with each other, so an answer that changes from call to call
    // would show up.
    EXPECT_EQ(call(c.method), call(c.method)) << c.method;
  }
}

TEST_F(OptionLists, RegimeKeysRunFrom01To20WhateverTheIssuer) {
  api_->secure_config()->set("active_issuer_nif", "B12345674");
  auto answer = call("get_clave_regimen_options");
  EXPECT_EQ(keys_of(answer), (std::vector<std::string>{"ok", "codes", "default"}));
  ASSERT_EQ(answer["codes"].size(), 20u);
  for (size_t i = 0; i < 20; ++i) {
    auto code = answer["codes"][i].get<std::string>();
    EXPECT_EQ(code.size(), 2u);
    // Index 0 expects 1 and index 19 expects 20. stoi drops the leading zero, so the length check
    // above is what tells "01" from "1".
    EXPECT_EQ(std::stoi(code), static_cast<int>(i) + 1);
  }
  EXPECT_EQ(answer["default"], "01");
}

TEST_F(OptionLists, EveryLabelKeyIsTranslated) {
  for (const char* lang : {"es", "en", "ca"}) {
    auto table = call("get_translations", std::string("[\"") + lang + "\"]");
    std::vector<std::string> keys = {"emitter_source_normal", "emitter_source_tercero", "emitter_source_destinatario",
                                     "shipping_private", "shipping_public"};
    // Held for the loop: iterating a member of the temporary answer would read freed memory.
    const Json options = call("get_clave_regimen_options");
    // Code "01" gives the key clave_regimen_01_label, so a code added to the list is checked
    // without touching this test. The five keys above are written by hand and must be extended by
    // hand.
    for (const auto& code : options.at("codes")) keys.push_back("clave_regimen_" + code.get<std::string>() + "_label");
    for (const auto& key : keys) EXPECT_TRUE(table.contains(key)) << lang << ": " << key;
  }
}

}  // namespace
}  // namespace nubelia::test
