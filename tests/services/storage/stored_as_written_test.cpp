// The readers of a stored document as it was written, over the shapes the versions stored.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "services/storage/stored_as_written.h"
#include "utils/errors.h"
#include "utils/json.h"

using namespace nubelia;

namespace {

TEST(StoredAsWritten, EachValueReadsAsStoredAsShownAndAsAnAmount) {
  const struct {
    const char* name;
    Json document;  // {"invoice_number": value}, or without the key
    bool present;
    std::string text, shown, string;
    std::optional<double> amount;  // nullopt: not set
  } cases[] = {
      {"missing", Json::object(), false, "", "", "", std::nullopt},
      {"null", {{"invoice_number", nullptr}}, true, "", "", "", std::nullopt},
      {"text", {{"invoice_number", " 0007 "}}, true, " 0007 ", " 0007 ", " 0007 ", 7.0},
      {"empty text", {{"invoice_number", ""}}, true, "", "", "", std::nullopt},
      {"whole number", {{"invoice_number", 42}}, true, "42", "42", "", 42.0},
      {"zero counts as not set", {{"invoice_number", 0}}, true, "0", "", "", std::nullopt},
      {"real number keeps its point", {{"invoice_number", 5.0}}, true, "5.0", "5.0", "", 5.0},
      {"true", {{"invoice_number", true}}, true, "true", "True", "", 1.0},
      {"false", {{"invoice_number", false}}, true, "false", "", "", std::nullopt},
  };
  for (const auto& c : cases) {
    const WrittenValue value = StoredAsWritten(c.document).invoice_number();
    EXPECT_EQ(value.present(), c.present) << c.name;
    EXPECT_EQ(value.json(), c.present ? c.document["invoice_number"] : Json()) << c.name;
    EXPECT_EQ(value.text(), c.text) << c.name;
    EXPECT_EQ(value.shown(), c.shown) << c.name;
    EXPECT_EQ(value.string(), c.string) << c.name;
    EXPECT_EQ(value.set_amount(), c.amount) << c.name;
  }
  // A set value that is no number fails the amount, naming its key.
  for (const Json& bad : {Json("diez"), Json("1,5"), Json::array({1})}) {
    const Json document = {{"subtotal", bad}};
    try {
      static_cast<void>(StoredAsWritten(document).subtotal().set_amount());
      ADD_FAILURE() << bad;
    } catch (const InvalidValueError& e) {
      EXPECT_NE(std::string(e.what()).find("subtotal"), std::string::npos) << e.what();
    }
  }
}

TEST(StoredAsWritten, PartiesOfEitherShape) {
  const struct {
    const char* name;
    Json document;
    std::string shown_nif, shown_name, record_nif;  // record_nif: the record's text, as it is
  } cases[] = {
      {"record", {{"issuer", {{"nif", "B1"}, {"name", "Uno"}}}}, "B1", "Uno", "B1"},
      {"flat keys", {{"issuer_nif", "B2"}, {"issuer_name", "Dos"}}, "B2", "Dos", ""},
      {"record wins over flat keys", {{"issuer", {{"nif", "B3"}}}, {"issuer_nif", "X"}}, "B3", "", "B3"},
      {"empty record value: the flat key", {{"issuer", {{"nif", ""}}}, {"issuer_nif", "B4"}}, "B4", "", ""},
      {"record that is no dictionary", {{"issuer", "Cinco"}, {"issuer_nif", "B5"}}, "B5", "", ""},
      {"number in the record", {{"issuer", {{"nif", 123}}}}, "123", "", ""},
      {"nothing", Json::object(), "", "", ""},
  };
  for (const auto& c : cases) {
    const WrittenParty issuer = StoredAsWritten(c.document).issuer();
    EXPECT_EQ(issuer.shown_nif(), c.shown_nif) << c.name;
    EXPECT_EQ(issuer.shown_name(), c.shown_name) << c.name;
    EXPECT_EQ(issuer.nif.string(), c.record_nif) << c.name;
  }
  const Json flat = {{"recipient_name", "Plano"}, {"recipient_email", "p@example.org"}, {"recipient_nif", 7}};
  const WrittenParty recipient = StoredAsWritten(flat).recipient();
  EXPECT_EQ(recipient.shown_email(), "p@example.org");
  EXPECT_EQ(recipient.flat_nif.text(), "7");
  EXPECT_FALSE(recipient.record.present());
}

TEST(StoredAsWritten, LinesAreTheDictionariesOfAList) {
  const Json document = {
      {"items", Json::array({Json{{"description", "Hora"}, {"quantity", "2"}}, Json("no line"), Json::object()})}};
  const auto lines = StoredAsWritten(document).lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].description.shown(), "Hora");
  EXPECT_EQ(lines[0].quantity.set_amount(), 2.0);
  EXPECT_FALSE(lines[1].unit_price.present());
  for (const Json& items : {Json("text"), Json::object(), Json()}) {
    EXPECT_TRUE(StoredAsWritten(Json{{"items", items}}).lines().empty()) << items;
  }
  EXPECT_TRUE(StoredAsWritten(Json::array()).lines().empty());  // no document: nothing in it
}

}  // namespace
