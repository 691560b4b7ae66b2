// How fingerprint texts are assembled from records (the digest itself is tested apart).
#include <gtest/gtest.h>

#include "services/verifactu/hash_service.h"
#include "utils/errors.h"
#include "utils/text.h"

using namespace nubelia;
using namespace std::chrono;

namespace {

// Adds the time parts to local midnight of the given day, so at(2026, 1, 15, 10, 30) is
// 10:30:00.000 on 15 January. The result carries no offset of its own: a test that wants one
// passes it as the second argument of DateTime.
LocalDateTime at(int y, unsigned mo, unsigned d, int h = 0, int mi = 0, int s = 0, int ms = 0) {
  return LocalDateTime{date::local_days{date::year{y} / mo / d}.time_since_epoch() + hours(h) + minutes(mi) +
                       seconds(s) + milliseconds(ms)};
}

// 100.00 of base at 21 % unless lines are given.
Invoice invoice(const std::string& nif, const std::string& series, const std::string& number,
                std::vector<InvoiceItem> items = {InvoiceItem{
                    .description = "Servicio", .quantity = 1, .unit_price = 100.0}},
                DateTime generated = DateTime(at(2026, 1, 15, 10, 30), seconds(3600)), std::string offset = "01") {
  // The NIF is the one issuer field set, because the invoice text takes nothing else from the
  // issuer.
  Issuer issuer;
  issuer.nif = nif;
  return Invoice({.invoice_number = number,
                  .invoice_series = series,
                  .issue_date = DateTime(at(2026, 1, 15)),
                  .issuer = issuer,
                  .items = std::move(items),
                  .generation_timestamp = generated,
                  .timezone_offset = std::move(offset)});
}

// The default line gives 100.00 of base, 21.00 of VAT and 121.00 in total. Huella has no value in
// a first record, but its label and equals sign stay in the text, and leaving them out would
// change the digest.
const char* kFirst =
    "IDEmisorFactura=B12345678&NumSerieFactura=F1-2026-000001&FechaExpedicionFactura=15-01-2026&TipoFactura=F1"
    "&CuotaTotal=21.00&ImporteTotal=121.00&Huella=&FechaHoraHusoGenRegistro=2026-01-15T10:30:00+01:00";

}  // namespace

TEST(InvoiceFingerprintText, FirstRecordOfAChain) {
  auto inv = invoice("B12345678", "F1-2026", "000001");
  EXPECT_EQ(HashService::invoice_hash_text(inv, ""), kFirst);
  HashService hs;
  // Leaving out the previous fingerprint must give the same digest as passing an empty one, since
  // kFirst was matched above with "".
  EXPECT_EQ(hs.generate_invoice_hash(inv), HashService::digest_text(kFirst));
  EXPECT_EQ(hs.generate_invoice_hash(inv).size(), 64u);
}

// Each row changes one thing about an ordinary invoice and names the piece of text that must
// result. The pieces carry their neighbouring labels or separators where a longer value could
// otherwise match by accident.
TEST(InvoiceFingerprintText, Variations) {
  struct Case {
    const char* what;
    Invoice inv;
    std::string previous;
    std::string expected_text;
  };
  // The time stamp says 08:00 at offset zero while the record's own offset text is "01". The
  // expected 08:00:00+01:00 shows that the two are joined as they stand, with no shift to 09:00.
  auto summer_utc = DateTime(at(2026, 7, 1, 8, 0, 0), seconds(0));
  Invoice with_irpf = invoice("B12345678", "F1-2026", "000002");
  // A 15 % retention on 100.00 would bring the amount payable down to 106.00, yet ImporteTotal has
  // to stay at 100.00 + 21.00 = 121.00.
  with_irpf.irpf_rate = 15.0;
  // A quantity of -1 at 100.00 gives a base of -100.00 and VAT of -21.00, hence the total of
  // -121.00.
  Invoice rect = invoice("B12345678", "R1-2026", "000001",
                         {InvoiceItem{.description = "Abono", .quantity = -1, .unit_price = 100.0}});
  rect.invoice_type = "R1";
  // With an empty series the number must stand alone as 7, not as -7 with a leftover separator.
  Invoice late_issue = invoice("B12345678", "", "7");
  late_issue.issue_date = DateTime(at(2026, 1, 15, 23, 59, 59));
  Invoice no_lines = invoice("B12345678", "F1", "1", {});
  // At 59.999 seconds, rounding would carry into 10:31:00. The expected text stays at 10:30:59, so
  // the fraction has to be cut off.
  Invoice fraction = invoice("B12345678", "F1", "1", {}, DateTime(at(2026, 1, 15, 10, 30, 59, 999), seconds(3600)));
  // The double nearest to 2.675 lies slightly below it, so rounding the binary value directly
  // would give 2.67. The expected 2.68 needs the amount to be rounded from its decimal form. A
  // zero VAT rate keeps the tax out of the sum.
  Invoice half = invoice("B12345678", "F1", "1",
                         {InvoiceItem{.description = "x", .quantity = 1, .unit_price = 2.675, .vat_rate = 0.0}});

  std::vector<Case> cases = {
      {"blanks around NIF and number are trimmed, inner ones kept", invoice("  B12345678 ", " F1 2026", "000001 "), "",
       "IDEmisorFactura=B12345678&NumSerieFactura=F1 2026-000001&"},
      {"previous fingerprint as given, not trimmed", invoice("B12345678", "F1-2026", "000001"), " ABC ",
       "&Huella= ABC &FechaHoraHusoGenRegistro="},
      {"series with N tilde kept as UTF-8", invoice("B12345678", "F\xC3\x91", "1"), "", "NumSerieFactura=F\xC3\x91-1&"},
      {"IRPF is not subtracted from the AEAT total", with_irpf, "", "&CuotaTotal=21.00&ImporteTotal=121.00&"},
      {"rectifying invoice keeps its signs", rect, "", "&TipoFactura=R1&CuotaTotal=-21.00&ImporteTotal=-121.00&"},
      {"issue date at 23:59 keeps its day; number alone without series", late_issue, "",
       "NumSerieFactura=7&FechaExpedicionFactura=15-01-2026&"},
      {"no lines: zero amounts", no_lines, "", "&CuotaTotal=0.00&ImporteTotal=0.00&"},
      {"fractions of a second dropped", fraction, "", "FechaHoraHusoGenRegistro=2026-01-15T10:30:59+01:00"},
      {"UTC digits kept with the record's offset text", invoice("B12345678", "F1", "1", {}, summer_utc, "01"), "",
       "FechaHoraHusoGenRegistro=2026-07-01T08:00:00+01:00"},
      {"2.675 is read as written and rounds up", half, "", "&CuotaTotal=0.00&ImporteTotal=2.68&"},
  };
  // The text is checked first and then used as the reference for the digest, so the second check
  // ties generate_invoice_hash to the same text and the same previous fingerprint.
  for (const auto& c : cases) {
    auto text = HashService::invoice_hash_text(c.inv, c.previous);
    EXPECT_NE(text.find(c.expected_text), std::string::npos) << c.what << "\n" << text;
    EXPECT_EQ(HashService().generate_invoice_hash(c.inv, c.previous), HashService::digest_text(text)) << c.what;
  }
}

// The second record carries the first one's fingerprint in Huella, so a change in an earlier
// record shows in the later ones. The last check confirms that the same invoice gets another
// digest when the link is left empty.
TEST(InvoiceFingerprintText, ChainsOnThePreviousFingerprint) {
  HashService hs;
  auto first = hs.generate_invoice_hash(invoice("B12345678", "F1-2026", "000001"));
  auto second_inv = invoice("B12345678", "F1-2026", "000002");
  auto second = hs.generate_invoice_hash(second_inv, first);
  EXPECT_NE(HashService::invoice_hash_text(second_inv, first).find("&Huella=" + first + "&"), std::string::npos);
  EXPECT_NE(second, hs.generate_invoice_hash(second_inv, ""));
}

TEST(InvoiceFingerprintText, Verify) {
  HashService hs;
  auto inv = invoice("B12345678", "F1-2026", "000001");
  auto fp = hs.generate_invoice_hash(inv, "");
  std::string lower = fp;
  // The cast to unsigned char is needed because std::tolower is undefined for negative values
  // other than EOF, and plain char may be signed.
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_TRUE(hs.verify_hash(inv, "", fp));
  // Letter case is ignored in the comparison, but a trailing blank is not trimmed away, and a
  // different previous fingerprint makes the check fail.
  EXPECT_TRUE(hs.verify_hash(inv, "", lower));
  EXPECT_FALSE(hs.verify_hash(inv, "", fp + " "));
  EXPECT_FALSE(hs.verify_hash(inv, "X", fp));
  // A missing fingerprint is an error for invoices, not a mismatch. verify_event_hash answers
  // false in the same situation.
  EXPECT_THROW(hs.verify_hash(inv, "", std::nullopt), InvalidValueError);
}

// An invoice without a generation time stamp cannot be fingerprinted. Events differ: theirs leaves
// the last field of the text empty.
TEST(InvoiceFingerprintText, MissingTimeStampFails) {
  auto inv = invoice("B12345678", "F1-2026", "000001");
  inv.generation_timestamp.reset();
  EXPECT_THROW(HashService().generate_invoice_hash(inv), InvalidValueError);
}

TEST(EventFingerprintText, FromItsParts) {
  SystemInfo info;
  info.producer_nif = " B99999999 ";
  info.system_id = "01";
  info.version = "1.0.0";
  info.installation_number = "1472538583578916";
  // The producer NIF is trimmed and the half second is dropped. No offset is passed with this time
  // stamp, so the +01:00 has to be worked out from the January date.
  auto text = HashService::event_hash_text(info, "B12345678", "SIF_ARRANQUE_NO_VERIFACTU", "",
                                           DateTime(at(2026, 1, 15, 10, 30, 0, 500)));
  EXPECT_EQ(text,
            "IDProductorSistema=B99999999&IDSistemaInformatico=01&VersionSistemaInformatico=1.0.0"
            "&NumeroInstalacionSistema=1472538583578916&NIFObligadoEmision=B12345678"
            "&TipoEvento=SIF_ARRANQUE_NO_VERIFACTU&Huella=&FechaHoraHusoGenRegistro=2026-01-15T10:30:00+01:00");
  // Absent parts leave their labels behind with empty values, so the text keeps its shape and
  // field order whatever is known about the event.
  EXPECT_EQ(HashService::event_hash_text(std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt),
            "IDProductorSistema=&IDSistemaInformatico=&VersionSistemaInformatico=&NumeroInstalacionSistema="
            "&NIFObligadoEmision=&TipoEvento=&Huella=&FechaHoraHusoGenRegistro=");
  // Here the previous fingerprint is trimmed as well, whereas the invoice text keeps " ABC " with
  // its blanks.
  auto trimmed = HashService::event_hash_text(std::nullopt, " B1 ", " X ", " ABC ", std::nullopt);
  EXPECT_NE(trimmed.find("&NIFObligadoEmision=B1&TipoEvento=X&Huella=ABC&"), std::string::npos) << trimmed;
}

TEST(EventFingerprintText, OffsetComesFromTheTimeStamp) {
  // Without an explicit offset the calendar date decides: +02:00 in July and +01:00 in January. An
  // explicit 7200 seconds is written as +02:00, but an explicit zero is written as +01:00, even in
  // July.
  struct Case {
    DateTime ts;
    const char* ending;
  } cases[] = {
      {DateTime(at(2026, 7, 1, 12)), "2026-07-01T12:00:00+02:00"},
      {DateTime(at(2026, 1, 1, 12)), "2026-01-01T12:00:00+01:00"},
      {DateTime(at(2026, 10, 25, 2, 30)), "2026-10-25T02:30:00+02:00"},         // repeated hour: summer reading
      {DateTime(at(2026, 3, 29, 2, 30)), "2026-03-29T02:30:00+01:00"},          // missing hour: winter
      {DateTime(at(2026, 7, 1, 12), seconds(0)), "2026-07-01T12:00:00+01:00"},  // UTC keeps its digits
      {DateTime(at(2026, 7, 1, 12), seconds(7200)), "2026-07-01T12:00:00+02:00"},
  };
  for (const auto& c : cases) {
    auto text = HashService::event_hash_text(std::nullopt, "B1", "T", "", c.ts);
    // The time stamp is the last field, so matching the end of the text also shows that nothing
    // follows the offset.
    EXPECT_TRUE(text.ends_with(std::string("&FechaHoraHusoGenRegistro=") + c.ending)) << text;
  }
}

namespace {

// The event fields the fingerprint reads, shaped as the event record holds them.
struct EventShape {
  std::string event_type;
  std::string issuer_nif;
  // May be empty, and then the field keeps its label with no value, as the bare event below shows.
  std::optional<DateTime> generation_timestamp;
  std::optional<SystemInfo> system_info;
};

}  // namespace

TEST(EventFingerprint, GenerateAndVerify) {
  HashService hs;
  SystemInfo info;
  info.producer_nif = "B99999999";
  info.system_id = "01";
  info.version = "1.0.0";
  info.installation_number = "1472538583578916";
  EventShape ev{"SIF_ARRANQUE_NO_VERIFACTU", "B12345678", DateTime(at(2026, 1, 15, 10, 30)), info};
  auto fp = hs.generate_event_hash(ev);
  // A literal digest holds down the text and the digest algorithm together. Comparisons against
  // digest_text would still pass if both sides changed in the same way.
  EXPECT_EQ(fp, "1C58C18ECAD028861B0803EA36E0589DF802AD45A2A505C329526B8C916AC791");
  EXPECT_EQ(hs.generate_event_hash(ev, std::nullopt), fp);  // no previous: the first record

  std::string lower = fp;
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_TRUE(hs.verify_event_hash(ev, "", lower));
  EXPECT_FALSE(hs.verify_event_hash(ev, "", fp + " "));
  // An empty or absent fingerprint counts as a mismatch and raises no error.
  EXPECT_FALSE(hs.verify_event_hash(ev, "", ""));
  EXPECT_FALSE(hs.verify_event_hash(ev, "", std::nullopt));

  // The values follow the field order of EventShape. With no time stamp and no system data, the
  // type and the previous fingerprint are all that fills the text.
  EventShape bare{"X", "", std::nullopt, std::nullopt};
  EXPECT_EQ(hs.generate_event_hash(bare, "P"),
            HashService::digest_text("IDProductorSistema=&IDSistemaInformatico=&VersionSistemaInformatico="
                                     "&NumeroInstalacionSistema=&NIFObligadoEmision=&TipoEvento=X&Huella=P"
                                     "&FechaHoraHusoGenRegistro="));
}
