// Fingerprint texts to fingerprints, and the value forms that go into the texts.
// Kept apart from the tests that assemble texts from records, so a wrong digest and a
// wrong text each show up on their own.
#include <gtest/gtest.h>

#include "services/verifactu/hash_service.h"
#include "utils/errors.h"

#include <cmath>

using namespace nubelia;

// Pins the hashing service to fixed results at each stage: finished text to digest, field values
// to joined text, and single amounts, dates and timestamps to their text forms. The digest cases
// bypass the joining and formatting steps, so a mistake there cannot hide a wrong digest. In the
// chained case the Huella value is the digest expected from the first case, which is how one
// record depends on the one before it.
TEST(FingerprintDigest, TextToHashTable) {
  struct Case {
    const char* what;
    // Hashed byte for byte, so spacing, field order and encoding all count. A \x escape swallows
    // every hex digit after it; in the series with Ñ the hyphen after \x91 ends the escape,
    // whereas a digit there would change the literal.
    const char* text;
    // Upper-case hex, 64 digits; the comparison is case-sensitive.
    const char* hash;
  } cases[] = {
      // AEAT's published examples (first record of a chain, and the record after it).
      {"AEAT first record",
       "IDEmisorFactura=89890001K&NumSerieFactura=12345678/G33&FechaExpedicionFactura=01-01-2024&TipoFactura=F1"
       "&CuotaTotal=12.35&ImporteTotal=123.45&Huella=&FechaHoraHusoGenRegistro=2024-01-01T19:20:30+01:00",
       "3C464DAF61ACB827C65FDA19F352A4E3BDC2C640E9E9FC4CC058073F38F12F60"},
      {"AEAT chained record",
       "IDEmisorFactura=89890001K&NumSerieFactura=12345679/G34&FechaExpedicionFactura=01-01-2024&TipoFactura=F1"
       "&CuotaTotal=12.35&ImporteTotal=123.45&Huella=3C464DAF61ACB827C65FDA19F352A4E3BDC2C640E9E9FC4CC058073F38F12F60"
       "&FechaHoraHusoGenRegistro=2024-01-01T19:20:35+01:00",
       "F7B94CFD8924EDFF273501B01EE5153E4CE8F259766F88CF6ACB8935802A2B97"},
      {"first invoice of an issuer",
       "IDEmisorFactura=B12345678&NumSerieFactura=F1-2026-000001&FechaExpedicionFactura=15-01-2026&TipoFactura=F1"
       "&CuotaTotal=21.00&ImporteTotal=121.00&Huella=&FechaHoraHusoGenRegistro=2026-01-15T10:30:00+01:00",
       "9E148A667270ECBEED809BA443F7550B30721C1D7993E8705DA85D5CC69ABA34"},
      {"series with Ñ (two UTF-8 bytes), negative amounts, summer time",
       "IDEmisorFactura=B12345678&NumSerieFactura=F\xC3\x91-2026-000002&FechaExpedicionFactura=16-01-2026"
       "&TipoFactura=R1&CuotaTotal=-21.00&ImporteTotal=-121.00"
       "&Huella=3C464DAF61ACB827C65FDA19F352A4E3BDC2C640E9E9FC4CC058073F38F12F60"
       "&FechaHoraHusoGenRegistro=2026-07-16T09:00:00+02:00",
       "0B218383CCFF6CC84166258EF514103992FD447D73B5B469E08C94D2BDE7E03F"},
      {"first event record",
       "IDProductorSistema=B99999999&IDSistemaInformatico=01&VersionSistemaInformatico=1.0.0"
       "&NumeroInstalacionSistema=1472538583578916&NIFObligadoEmision=B12345678"
       "&TipoEvento=SIF_ARRANQUE_NO_VERIFACTU&Huella=&FechaHoraHusoGenRegistro=2026-01-15T10:30:00+01:00",
       "1C58C18ECAD028861B0803EA36E0589DF802AD45A2A505C329526B8C916AC791"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HashService::digest_text(c.text), c.hash) << c.what;
  }
}

TEST(FingerprintDigest, JoinsEightPairsWithAmpersands) {
  // Covers two empty values and one containing the separators themselves. Empty values keep their
  // name and equals sign, and x=y&z goes in unescaped, so the joined text cannot be reliably split
  // back into fields.
  std::array<std::string, 8> values = {"A", "", "x=y&z", "D", "E", "F", "", "H"};
  EXPECT_EQ(HashService::join_pairs(kInvoiceHashFields, values),
            "IDEmisorFactura=A&NumSerieFactura=&FechaExpedicionFactura=x=y&z&TipoFactura=D&CuotaTotal=E"
            "&ImporteTotal=F&Huella=&FechaHoraHusoGenRegistro=H");
  // The empty braces give eight empty strings, and all eight names still appear.
  EXPECT_EQ(HashService::join_pairs(kEventHashFields, {}),
            "IDProductorSistema=&IDSistemaInformatico=&VersionSistemaInformatico=&NumeroInstalacionSistema="
            "&NIFObligadoEmision=&TipoEvento=&Huella=&FechaHoraHusoGenRegistro=");
}

TEST(FingerprintValues, AmountText) {
  // 0.125 is an exact binary tie and must give 0.13, where rounding half to even would give 0.12.
  // 2.675 is stored slightly below its decimal value, so rounding the raw binary would give 2.67
  // instead of 2.68. A small negative keeps its sign as -0.00, and 1e21 is written out without an
  // exponent.
  struct Case {
    double amount;
    const char* text;
  } cases[] = {
      {121, "121.00"},
      {123.1, "123.10"},
      {0.125, "0.13"},
      {0.375, "0.38"},
      {2.675, "2.68"},
      {1.995, "2.00"},
      {-121, "-121.00"},
      {-21.004, "-21.00"},
      {-0.001, "-0.00"},
      {0.0, "0.00"},
      {1234567.891, "1234567.89"},
      {1e21, "1000000000000000000000.00"},
  };
  for (const auto& c : cases) EXPECT_EQ(HashService::format_amount(c.amount), c.text) << c.amount;
  // NaN and infinity have no amount text, so they must throw rather than reach a fingerprint.
  EXPECT_THROW(HashService::format_amount(std::nan("")), InvalidValueError);
  EXPECT_THROW(HashService::format_amount(INFINITY), InvalidValueError);
}

TEST(FingerprintValues, DateText) {
  using namespace std::chrono;
  // One minute before midnight, so any shift to a later zone would turn the 5th into the 6th.
  auto late = LocalDateTime{date::local_days{date::year{2026} / 1 / 5}.time_since_epoch() + hours(23) + minutes(59)};
  EXPECT_EQ(HashService::format_date(late), "05-01-2026");
  // A plain calendar date is accepted too, and a three-digit year is padded to four digits.
  EXPECT_EQ(HashService::format_date(date::year{987} / 12 / 31), "31-12-0987");
}

TEST(FingerprintValues, TimestampText) {
  using namespace std::chrono;
  // The 999 milliseconds show that fractions are cut, not rounded: rounding would give 10:31:00.
  auto local = LocalDateTime{date::local_days{date::year{2026} / 1 / 15}.time_since_epoch() + hours(10) + minutes(30) +
                             seconds(59) + milliseconds(999)};
  EXPECT_EQ(HashService::format_timestamp(local, "01"), "2026-01-15T10:30:59+01:00");
  // A value held in UTC keeps its digits whatever offset text goes with it.
  ZonedDateTime utc{local, seconds(0)};
  // The offset text is a label, not a conversion: 10:30:59 at offset zero comes out as
  // 10:30:59+02:00, not 12:30:59. Callers must pass a time already in the zone they name.
  EXPECT_EQ(HashService::format_timestamp(utc, "02"), "2026-01-15T10:30:59+02:00");
}
