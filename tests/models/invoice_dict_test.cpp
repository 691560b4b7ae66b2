/*
 * Checks the invoice's dictionary form: its keys and their order, the computed amounts, and what
 * from_dict makes of complete, partial and malformed input. full_invoice gives the sample and
 * expect_same_fields compares two invoices both as JSON and as typed fields. On reading, codes are
 * normalised to a known value or a default, unreadable dates fall back with a warning, and values
 * of an unusable type throw InvalidValueError. Defaults that depend on the present are tested
 * under a FixedClock. The last test covers the table of payment names and its agreement with the
 * translations.
 */
#include <gtest/gtest.h>

#include "config/settings.h"
#include "model_test_support.h"
#include "models/invoice.h"
#include "utils/errors.h"

using namespace nubelia;
using nubelia::test::FixedClock;
using nubelia::test::keys_of;
using nubelia::test::local;
using nubelia::test::LogCapture;
using nubelia::test::utc;

namespace {

// Many values differ from what a missing key would give, such as "R4" against "F1", payment "02"
// against "01" and "production" against "local_compliance", so a key that is not read back changes
// the result. The first item names no VAT rate and gets 21 percent; the second sets 4.
Invoice full_invoice() {
  return Invoice({
      .invoice_number = "000007",
      .invoice_series = "F1-2026",
      .issue_date = DateTime{local(2026, 3, 14)},
      .due_date = DateTime{local(2026, 4, 14, 0, 0, 0, 5)},
      .issuer = Issuer{{.name = "Acme SL",
                        .address = "Calle 1",
                        .nif = "B12345678",
                        .email = "a@acme.es",
                        .postal_code = "28001"},
                       "03"},
      .recipient = Recipient{{.name = "Ana", .address = "Plaza 2", .nif = "12345678Z", .country_code = "PRT"}},
      .items = {{.description = "Horas", .quantity = 1.5, .unit_price = 40.0},
                {.description = "Libro", .quantity = 2, .unit_price = 19.99, .vat_rate = 4.0, .regime_code = "02"}},
      .banking = BankingInfo{.bank_name = "Banco", .iban = "ES9121000418450200051332", .swift = "CAIXESBBXXX"},
      .invoice_type = "R4",
      .description = "Servicios",
      .generation_timestamp = DateTime{local(2026, 3, 14, 10, 22, 5, 123456), std::chrono::seconds(3600)},
      .timezone_offset = "01",
      .payment_type = "02",
      .original_invoice_series = "F1",
      .original_invoice_number = "000003",
      .rectification_reason = "Error",
      .logo_path = "/tmp/logo.png",
      .irpf_rate = 15.0,
      .recipient_type = kRecipientIndividual,
      .facturae_data = FacturaeData{.shipping_channel = "public", .oficina_contable = "L1"},
      .emitter_source = "tercero",
      .tercero_name = "Gestoría",
      .tercero_nif = "B87654321",
      .environment = "production",
      .clave_regimen = "05",
  });
}

// Comparing the dictionaries covers the keys that have no line of their own here. The typed
// comparisons add what JSON can hide, since amounts are rounded there and dates are plain text. A
// failure is reported at a line in this helper, not at the caller's.
void expect_same_fields(const Invoice& a, const Invoice& b) {
  EXPECT_EQ(static_cast<const InvoiceFields&>(a).invoice_number, b.invoice_number);
  EXPECT_EQ(a.to_dict(), b.to_dict());
  EXPECT_EQ(a.issue_date, b.issue_date);
  EXPECT_EQ(a.due_date, b.due_date);
  EXPECT_EQ(a.generation_timestamp, b.generation_timestamp);
  EXPECT_EQ(a.issuer, b.issuer);
  EXPECT_EQ(a.recipient, b.recipient);
  EXPECT_EQ(a.items, b.items);
  EXPECT_EQ(a.banking, b.banking);
  EXPECT_EQ(a.facturae_data, b.facturae_data);
  EXPECT_EQ(a.irpf_rate, b.irpf_rate);
  EXPECT_EQ(a.tercero_name, b.tercero_name);
  EXPECT_EQ(a.logo_path, b.logo_path);
}

}  // namespace

// Five keys are computed, not stored fields: full_invoice_number, irpf_amount, subtotal, total_vat
// and total_amount. irpf_amount sits among the plain fields, apart from the other amounts, so a
// key added or moved must respect this exact sequence.
TEST(InvoiceDictTest, ThirtyOneKeysInStoredOrder) {
  Json d = full_invoice().to_dict();
  EXPECT_EQ(keys_of(d), (std::vector<std::string>{"invoice_number",
                                                  "invoice_series",
                                                  "full_invoice_number",
                                                  "issue_date",
                                                  "due_date",
                                                  "issuer",
                                                  "recipient",
                                                  "items",
                                                  "banking",
                                                  "invoice_type",
                                                  "record_type",
                                                  "description",
                                                  "generation_timestamp",
                                                  "timezone_offset",
                                                  "payment_type",
                                                  "original_invoice_series",
                                                  "original_invoice_number",
                                                  "rectification_reason",
                                                  "logo_path",
                                                  "irpf_rate",
                                                  "recipient_type",
                                                  "irpf_amount",
                                                  "facturae_data",
                                                  "emitter_source",
                                                  "tercero_name",
                                                  "tercero_nif",
                                                  "environment",
                                                  "clave_regimen",
                                                  "subtotal",
                                                  "total_vat",
                                                  "total_amount"}));
  // Series and number are joined by a hyphen; the series already contains one of its own.
  EXPECT_EQ(d["full_invoice_number"], "F1-2026-000007");
  EXPECT_EQ(d["issue_date"], "2026-03-14T00:00:00");
  EXPECT_EQ(d["due_date"], "2026-04-14T00:00:00.000005");
  EXPECT_EQ(d["generation_timestamp"], "2026-03-14T10:22:05.123456+01:00");
  // 1.5 x 40 + 2 x 19.99 = 99.98; VAT 12.6 + 1.5992; IRPF 14.997
  EXPECT_EQ(d["subtotal"], 99.98);
  // Amounts are written with two decimals. VAT of 14.1992 becomes 14.2 and the withheld 14.997
  // becomes 15.0. The total adds VAT and takes off the withholding: 99.98 + 14.1992 - 14.997 =
  // 99.1822, written as 99.18.
  EXPECT_EQ(d["total_vat"], 14.2);
  EXPECT_EQ(d["irpf_amount"], 15.0);
  EXPECT_EQ(d["total_amount"], 99.18);
  // The text is compared because a JSON integer 15 equals 15.0 as a number; the rate must stay a
  // floating-point value in the output.
  EXPECT_EQ(d["irpf_rate"].dump(), "15.0");
}

// Absence is written in several ways. A missing date, logo path or Facturae part is null, a
// cleared issuer is an empty object, and the recipient and banking data, which were not cleared,
// are written out with their empty defaults. With no items the amounts are 0.0, not null.
TEST(InvoiceDictTest, EmptyPartsAreWrittenAsTheyShouldBe) {
  Invoice inv({.invoice_number = "1"});
  inv.issuer.reset();
  Json d = inv.to_dict();
  EXPECT_EQ(d["due_date"], nullptr);
  EXPECT_EQ(d["facturae_data"], nullptr);
  EXPECT_EQ(d["logo_path"], nullptr);
  EXPECT_EQ(d["issuer"], Json::object());
  EXPECT_EQ(d["recipient"]["nif"], "");
  EXPECT_EQ(d["banking"], BankingInfo{}.to_dict());
  EXPECT_EQ(d["items"], Json::array());
  for (const char* k : {"subtotal", "total_vat", "irpf_amount", "total_amount"}) EXPECT_EQ(d[k], 0.0) << k;
}

TEST(InvoiceDictTest, RoundTripGivesEveryFieldBack) {
  Invoice inv = full_invoice();
  Invoice back = Invoice::from_dict(inv.to_dict());
  expect_same_fields(back, inv);
  // Also through the stored JSON text, with the store's extra keys beside it.
  Json stored = Json::parse(inv.to_dict().dump());
  stored["db_id"] = 12;
  stored["hash_value"] = "ABC";
  stored["previous_hash"] = "";
  stored["aeat_status"] = "Local";
  expect_same_fields(Invoice::from_dict(stored), inv);
}

TEST(InvoiceDictTest, FromEmptyDictionary) {
  FixedClock clock(utc(2025, 7, 1, 8, 0));
  Invoice inv = Invoice::from_dict(Json::object());
  EXPECT_EQ(inv.invoice_number, "");
  EXPECT_EQ(inv.invoice_series, "");
  // The clock stands at 08:00 UTC. Under it issue_date takes 08:00 without a zone, while
  // generation_timestamp below takes 10:00 with +02:00, and timezone_offset repeats those two
  // hours as "02".
  EXPECT_EQ(inv.issue_date, DateTime{local(2025, 7, 1, 8, 0)});
  EXPECT_EQ(inv.due_date, std::nullopt);
  // A missing issuer or recipient is built as if from an empty object, so the invoice does hold
  // one. An explicit null for the issuer is refused instead.
  EXPECT_EQ(inv.issuer, Issuer::from_dict(Json::object()));
  EXPECT_EQ(inv.recipient, Recipient::from_dict(Json::object()));
  EXPECT_EQ(inv.banking, BankingInfo{});
  EXPECT_TRUE(inv.items.empty());
  EXPECT_EQ(inv.invoice_type, "F1");
  EXPECT_EQ(inv.record_type, "S0");
  EXPECT_EQ(inv.description, "");
  EXPECT_EQ(inv.payment_type, "01");
  EXPECT_EQ(inv.irpf_rate, 0.0);
  EXPECT_EQ(inv.recipient_type, "company");
  EXPECT_EQ(inv.facturae_data, std::nullopt);
  EXPECT_EQ(inv.tercero_name, std::nullopt);
  EXPECT_EQ(inv.tercero_nif, std::nullopt);
  EXPECT_EQ(inv.emitter_source, "normal");
  EXPECT_EQ(inv.environment, "local_compliance");
  EXPECT_EQ(inv.clave_regimen, "");
  EXPECT_EQ(to_iso(*inv.generation_timestamp), "2025-07-01T10:00:00+02:00");
  EXPECT_EQ(inv.timezone_offset, "02");
}

// The recipient's kind is kept as the page sent it: null stays null, "" stays "", and only a
// missing key takes the default.
TEST(InvoiceDictTest, ARecipientTypeSentAsNullOrEmptyIsStoredThatWay) {
  // The empty object in the first row stands for the missing key. An optional is needed for the
  // kind because null and "" must remain two different values.
  const struct {
    Json stored;
    std::optional<std::string> kind;
    Json written;
  } rows[] = {
      {Json::object(), "company", "company"},
      {{{"recipient_type", nullptr}}, std::nullopt, nullptr},
      {{{"recipient_type", ""}}, "", ""},
      {{{"recipient_type", "individual"}}, "individual", "individual"},
  };
  for (const auto& row : rows) {
    const Invoice inv = Invoice::from_dict(row.stored);
    EXPECT_EQ(inv.recipient_type, row.kind) << row.stored.dump();
    EXPECT_EQ(inv.to_dict()["recipient_type"], row.written) << row.stored.dump();
  }
}

// Source and environment are trimmed and lowercased, then looked up, so " Tercero " matches but
// "terceros" falls back to "normal". clave_regimen takes an integer or a text of digits from 1 to
// 20 and gives two digits: " 7 " and "007" both become "07". 0 and 21 lie just outside and give
// "", as does 1.0, because a floating-point number is not accepted even when it is whole.
TEST(InvoiceDictTest, CodesAreNormalised) {
  struct Case {
    const char* key;
    Json value;
    const char* expected;
  } cases[] = {
      {"emitter_source", " Tercero ", "tercero"},
      {"emitter_source", "terceros", "normal"},
      {"emitter_source", nullptr, "normal"},
      {"emitter_source", "", "normal"},
      {"emitter_source", "DESTINATARIO", "destinatario"},
      {"environment", "Production", "production"},
      {"environment", "disabled", "local_compliance"},
      {"environment", " preproduction", "preproduction"},
      {"environment", nullptr, "local_compliance"},
      {"clave_regimen", "1", "01"},
      {"clave_regimen", 1, "01"},
      {"clave_regimen", " 7 ", "07"},
      {"clave_regimen", "007", "07"},
      {"clave_regimen", 20, "20"},
      {"clave_regimen", "0", ""},
      {"clave_regimen", "21", ""},
      {"clave_regimen", 1.0, ""},
      {"clave_regimen", "-1", ""},
      {"clave_regimen", "01 General", ""},
      {"clave_regimen", nullptr, ""},
      {"clave_regimen", "1 0", ""},
  };
  for (auto& c : cases) {
    Invoice inv = Invoice::from_dict(Json{{c.key, c.value}});
    // Each row sets one key, and this picks the field that belongs to it. The key is wrapped in
    // std::string so that its text is compared, not a pointer; a new key in the table needs its
    // own branch here, or it would be checked against clave_regimen.
    std::string got = std::string(c.key) == "emitter_source" ? inv.emitter_source
                      : std::string(c.key) == "environment"  ? inv.environment
                                                             : inv.clave_regimen;
    EXPECT_EQ(got, c.expected) << c.key << " = " << c.value.dump();
  }
}

TEST(InvoiceDictTest, TolerantAndStrictKeys) {
  // These inputs are odd but readable. An empty third-party name and an empty Facturae object both
  // count as absent, and a rate given as text is converted.
  Invoice inv = Invoice::from_dict(Json{{"tercero_name", ""},
                                        {"tercero_nif", nullptr},
                                        {"irpf_rate", "15"},
                                        {"facturae_data", Json::object()},
                                        {"invoice_series", nullptr}});
  EXPECT_EQ(inv.tercero_name, std::nullopt);
  EXPECT_EQ(inv.tercero_nif, std::nullopt);
  EXPECT_EQ(inv.irpf_rate, 15.0);
  EXPECT_EQ(inv.facturae_data, std::nullopt);
  // Neither series nor number is present, so the joined number must be empty, without a stray
  // hyphen.
  EXPECT_EQ(inv.full_invoice_number(), "");

  // Malformed values the records cannot stand for make the reading fail.
  const Json bad[] = {
      {{"irpf_rate", "15,5"}},       {{"irpf_rate", nullptr}},
      {{"issuer", nullptr}},         {{"recipient", "x"}},
      {{"banking", Json::array()}},  {{"items", nullptr}},
      {{"items", Json::array({1})}}, {{"facturae_data", "public"}},
      {{"emitter_source", 5}},       {{"environment", Json::array({1})}},
  };
  // Null is not treated alike across keys: it is refused for the rate, issuer and items, yet gives
  // the default for emitter_source and environment, which refuse values such as 5 or an array. A
  // decimal comma is not understood, so "15,5" fails where "15" is read.
  for (const auto& d : bad) EXPECT_THROW(Invoice::from_dict(d), InvalidValueError) << d.dump();
  // The top level must be an object too; an empty array does not pass for an empty one.
  EXPECT_THROW(Invoice::from_dict(Json::array()), InvalidValueError);
}

// The third date is well formed but 30 February does not exist, so the calendar is checked as well
// as the pattern. Two of the fields take the current time and due_date becomes absent, since an
// invoice can do without one.
TEST(InvoiceDictTest, UnreadableDatesFallBackWithAWarning) {
  FixedClock clock(utc(2025, 1, 10, 12, 0));
  LogCapture log("models.invoice");
  Invoice inv = Invoice::from_dict(
      Json{{"issue_date", "14/03/2025"}, {"due_date", "nope"}, {"generation_timestamp", "2025-02-30T10:00:00"}});
  EXPECT_EQ(inv.issue_date, DateTime{local(2025, 1, 10, 12, 0)});
  EXPECT_EQ(inv.due_date, std::nullopt);
  EXPECT_EQ(to_iso(*inv.generation_timestamp), "2025-01-10T13:00:00+01:00");
  // One line per bad date; the missing keys add none.
  EXPECT_EQ(log.lines().size(), 3u);
}

// No clock is fixed here, because a stored stamp must come back unchanged whatever the present
// time is.
TEST(InvoiceDictTest, StoredGenerationStampAndOffsetAreKept) {
  Invoice inv =
      Invoice::from_dict(Json{{"generation_timestamp", "2025-07-01T10:00:00+02:00"}, {"timezone_offset", "02"}});
  EXPECT_EQ(to_iso(*inv.generation_timestamp), "2025-07-01T10:00:00+02:00");
  EXPECT_EQ(inv.timezone_offset, "02");
}

// Every payment code is named in every language, as the translation table names it.
TEST(InvoiceDictTest, PaymentTypesNameEachCodeInEachLanguage) {
  EXPECT_EQ(keys_of(payment_types()), (std::vector<std::string>{"01", "02", "03", "04", "05"}));
  for (const auto& [code, names] : payment_types().items()) {
    // Adds the payment code to the failure messages in this pass, as the checks below do not name
    // it.
    SCOPED_TRACE(code);
    EXPECT_EQ(keys_of(names), (std::vector<std::string>{"es", "en", "ca"}));
    for (const auto& [language, name] : names.items()) EXPECT_FALSE(name.get<std::string>().empty()) << language;
  }
  EXPECT_EQ(payment_types()["03"]["ca"], "Targeta de Crèdit");
  // Ties the table to the translations: the name for code "02" must be the very text that
  // translate returns for payment_cash, so the two cannot drift apart for that entry.
  EXPECT_EQ(payment_types()["02"]["ca"], translate("ca", "payment_cash"));
}
