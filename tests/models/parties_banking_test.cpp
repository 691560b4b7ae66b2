/*
 * Pins the dictionary form of issuers, recipients, bank details and Facturae routing data: which
 * keys are written, in which order, and what reading them back gives. A record is built by hand or
 * with from_dict, written with to_dict, and compared either as exact dump text or as a key list,
 * so the order of the keys counts as much as their values. Many tests then feed the dictionary
 * back to from_dict. The round trip is not exact for each input, since some empty values are
 * normalised on reading and others are dropped on writing.
 */
#include <gtest/gtest.h>

#include "model_test_support.h"
#include "models/banking.h"
#include "models/facturae.h"
#include "models/parties.h"
#include "utils/errors.h"

using namespace nubelia;
using nubelia::test::keys_of;

// Email and phone are written as empty texts when not given, while the postal code, town, surnames
// and the like are left out. The country is left out too, because an unset one is "ESP".
TEST(PartiesTest, MinimalDictionaries) {
  Issuer issuer{{.name = "Acme SL", .address = "Calle 1", .nif = "B12345678"}};
  EXPECT_EQ(issuer.to_dict().dump(), R"({"name":"Acme SL","address":"Calle 1","nif":"B12345678","email":"","phone":"",)"
                                     R"("default_clave_regimen":"01","is_manager":false})");
  Recipient recipient{{.name = "Ana", .address = "Plaza 2", .nif = "12345678Z"}};
  EXPECT_EQ(keys_of(recipient.to_dict()), (std::vector<std::string>{"name", "address", "nif", "email", "phone"}));
}

// The country is "PRT" because "ESP" would not be written and its key would be missing from the
// list. The two keys that only an issuer has come after the shared ones.
TEST(PartiesTest, FullIssuerKeyOrderAndRoundTrip) {
  Issuer issuer{{.name = "Ana",
                 .address = "Plaza 2",
                 .nif = "12345678Z",
                 .email = "ana@example.com",
                 .phone = "600000000",
                 .postal_code = "28001",
                 .town = "Madrid",
                 .province = "Madrid",
                 .country_code = "PRT",
                 .person_type = "F",
                 .first_surname = "García",
                 .second_surname = "López"},
                "03",
                true};
  Json d = issuer.to_dict();
  EXPECT_EQ(keys_of(d), (std::vector<std::string>{"name", "address", "nif", "email", "phone", "postal_code", "town",
                                                  "province", "country_code", "person_type", "first_surname",
                                                  "second_surname", "default_clave_regimen", "is_manager"}));
  EXPECT_EQ(Issuer::from_dict(d), issuer);
}

// Only the exact text "ESP" is left out, and a missing key reads back as "ESP", so nothing is
// lost. An unset country therefore has to be written as null: if it were omitted it would come
// back as Spain. "esp" and "" are written as they stand.
TEST(PartiesTest, CountryCodeWrittenOnlyWhenNotSpain) {
  struct Case {
    std::optional<std::string> code;
    // Two levels of absence: no value here means the key must not be there, while Json(nullptr)
    // means the key is there and holds null.
    std::optional<Json> written;
  } cases[] = {
      {"ESP", std::nullopt}, {"PRT", Json("PRT")}, {"esp", Json("esp")}, {std::nullopt, Json(nullptr)}, {"", Json("")}};
  for (auto& c : cases) {
    Recipient r{{.name = "a", .address = "b", .nif = "c", .country_code = c.code}};
    Json d = r.to_dict();
    if (!c.written) {
      EXPECT_FALSE(d.contains("country_code"));
    } else {
      // Has to stop the test before the lookup below. On a non-const Json, operator[] inserts a
      // null for a missing key, so the row that expects null would pass even with the key absent.
      ASSERT_TRUE(d.contains("country_code"));
      EXPECT_EQ(d["country_code"], *c.written);
    }
    EXPECT_EQ(Recipient::from_dict(d).country_code, c.code);
  }
}

// An empty object is a valid party with blank required fields and the defaults, but null and an
// array are refused. Payment and Spending differ here: they take null as an empty dictionary.
TEST(PartiesTest, FromEmptyDictionary) {
  Issuer i = Issuer::from_dict(Json::object());
  EXPECT_EQ(i, (Issuer{{.name = "", .address = "", .nif = ""}}));
  EXPECT_EQ(i.country_code, "ESP");
  EXPECT_EQ(i.default_clave_regimen, "01");
  EXPECT_FALSE(i.is_manager);
  EXPECT_EQ(Recipient::from_dict(Json::object()), (Recipient{{.name = "", .address = "", .nif = ""}}));
  EXPECT_THROW(Issuer::from_dict(Json(nullptr)), InvalidValueError);
  EXPECT_THROW(Recipient::from_dict(Json::array()), InvalidValueError);
}

// A key is turned to text, trimmed and padded to two characters: 7 gives "07" and " 3 " gives
// "03", while "1A" and "001" are long enough to stay. Blanks pass as a given value and are trimmed
// to "", so the record holds "" where an empty text gives "01"; the writer then puts "01" for that
// empty key.
TEST(PartiesTest, IssuerRegimeKey) {
  struct Case {
    Json value;
    const char* expected;
    const char* written;
  } cases[] = {{"1", "01", "01"},  {" 3 ", "03", "03"}, {7, "07", "07"},       {nullptr, "01", "01"}, {"", "01", "01"},
               {"12", "12", "12"}, {"1A", "1A", "1A"},  {"001", "001", "001"}, {"   ", "", "01"}};
  for (auto& c : cases) {
    Issuer i = Issuer::from_dict(Json{{"default_clave_regimen", c.value}});
    EXPECT_EQ(i.default_clave_regimen, c.expected) << c.value.dump();
    EXPECT_EQ(i.to_dict()["default_clave_regimen"], c.written) << c.value.dump();
  }
}

// The flag follows the emptiness of the value, not its meaning: "0" and "false" are non-empty
// texts and so count as true, while 0, "" and null are false.
TEST(PartiesTest, ManagerFlagIsTruthiness) {
  struct Case {
    Json value;
    bool expected;
  } cases[] = {{1, true}, {0, false}, {"0", true}, {"false", true}, {"", false}, {nullptr, false}, {true, true}};
  for (auto& c : cases) EXPECT_EQ(Issuer::from_dict(Json{{"is_manager", c.value}}).is_manager, c.expected);
}

// The fields treat empty input differently. An empty email or a phone of 0 becomes no value at
// once, but an empty postal code survives reading and is lost only on writing, so it comes back
// from the dictionary as no value.
TEST(PartiesTest, EmptyContactAndAddressParts) {
  Recipient r = Recipient::from_dict(Json{{"email", ""}, {"phone", 0}, {"postal_code", ""}, {"town", nullptr}});
  EXPECT_EQ(r.email, std::nullopt);
  EXPECT_EQ(r.phone, std::nullopt);
  EXPECT_EQ(r.postal_code, "");  // kept in the record...
  EXPECT_EQ(r.town, std::nullopt);
  Json d = r.to_dict();
  EXPECT_EQ(d["email"], "");
  EXPECT_FALSE(d.contains("postal_code"));  // ...but left out of the dictionary
  EXPECT_EQ(Recipient::from_dict(d).postal_code, std::nullopt);
}

// A default record writes empty texts, which read back as the default record. A single blank is
// not empty and is kept untrimmed, and the unknown key "x" is ignored, which leaves three keys.
TEST(BankingInfoTest, DictionaryAndReader) {
  Json empty = BankingInfo{}.to_dict();
  EXPECT_EQ(empty.dump(), R"({"bank_name":"","iban":"","swift":""})");
  EXPECT_EQ(BankingInfo::from_dict(empty), BankingInfo{});
  BankingInfo b = BankingInfo::from_dict(Json{{"iban", " "}, {"swift", nullptr}, {"bank_name", "Banco"}, {"x", 1}});
  EXPECT_EQ(b, (BankingInfo{.bank_name = "Banco", .iban = " ", .swift = std::nullopt}));
  EXPECT_EQ(b.to_dict().size(), 3u);
  EXPECT_THROW(BankingInfo::from_dict(Json("x")), InvalidValueError);
}

// A missing channel means "private", but an explicit null stays unset. is_public() compares the
// exact text, so neither a capital letter nor a leading blank counts as public.
TEST(FacturaeDataTest, DictionaryAndReader) {
  FacturaeData def = FacturaeData::from_dict(Json::object());
  EXPECT_EQ(def, FacturaeData{});
  EXPECT_EQ(def.to_dict().dump(),
            R"({"shipping_channel":"private","oficina_contable":"","organo_gestor":"","unidad_tramitadora":""})");
  FacturaeData null_channel = FacturaeData::from_dict(Json{{"shipping_channel", nullptr}});
  EXPECT_EQ(null_channel.shipping_channel, std::nullopt);
  EXPECT_FALSE(null_channel.is_public());
  EXPECT_FALSE(FacturaeData::from_dict(Json{{"shipping_channel", "Public"}}).is_public());
  EXPECT_FALSE(FacturaeData::from_dict(Json{{"shipping_channel", " public"}}).is_public());
  FacturaeData pub{
      .shipping_channel = "public", .oficina_contable = "L01", .organo_gestor = "L02", .unidad_tramitadora = "L03"};
  EXPECT_TRUE(pub.is_public());
  Json d = pub.to_dict();
  // A key the reader does not know must not change the record or make it fail.
  d["extra"] = 1;
  EXPECT_EQ(FacturaeData::from_dict(d), pub);
  EXPECT_THROW(FacturaeData::from_dict(Json::array()), InvalidValueError);
}

// The bytes a stored document and the page hold of each party, every field given and none.
TEST(PartiesTest, DictionaryBytesOfBothParties) {
  Issuer issuer;
  Recipient recipient;
  // Generic because Issuer and Recipient are distinct types that share these fields; the same
  // values in both let the expected text below be shared.
  const auto fill = [](auto& p) {
    p.name = "Ana";
    p.address = "Plaza 2";
    p.nif = "12345678Z";
    p.email = "ana@example.com";
    p.phone = "600000000";
    p.postal_code = "28001";
    p.town = "Madrid";
    p.province = "Madrid";
    p.country_code = "PRT";
    p.person_type = "F";
    p.first_surname = "García";
    p.second_surname = "López";
  };
  fill(issuer);
  fill(recipient);
  issuer.default_clave_regimen = "03";
  issuer.is_manager = true;
  // Left without its closing brace so that the issuer rows can add their two keys and the
  // recipient rows just the brace. The accented letters are expected as plain UTF-8, since dump()
  // does not escape them by default.
  const std::string details =
      R"({"name":"Ana","address":"Plaza 2","nif":"12345678Z","email":"ana@example.com","phone":"600000000",)"
      R"("postal_code":"28001","town":"Madrid","province":"Madrid","country_code":"PRT","person_type":"F",)"
      R"("first_surname":"García","second_surname":"López")";
  // The "read back" rows go through write, read and write again and expect the same bytes, so
  // storing a party repeatedly does not alter its text.
  const struct {
    const char* what;
    Json dict;
    std::string bytes;
  } rows[] = {
      {"issuer", issuer.to_dict(), details + R"(,"default_clave_regimen":"03","is_manager":true})"},
      {"recipient", recipient.to_dict(), details + "}"},
      {"empty issuer", Issuer{}.to_dict(),
       R"({"name":"","address":"","nif":"","email":"","phone":"","default_clave_regimen":"01","is_manager":false})"},
      {"empty recipient", Recipient{}.to_dict(), R"({"name":"","address":"","nif":"","email":"","phone":""})"},
      {"issuer read back", Issuer::from_dict(issuer.to_dict()).to_dict(),
       details + R"(,"default_clave_regimen":"03","is_manager":true})"},
      {"recipient read back", Recipient::from_dict(recipient.to_dict()).to_dict(), details + "}"},
  };
  for (const auto& row : rows) EXPECT_EQ(row.dict.dump(), row.bytes) << row.what;
}
