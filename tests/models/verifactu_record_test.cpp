/*
 * Checks the system identity and the invoice record in their JSON dictionary form: defaults, key
 * order, reading back, and what partial or wrong input turns into. Objects are built from named
 * fields, written with to_dict and read again with from_dict or system_info_from_fields, then
 * compared as wholes. Where a record fills in the current time itself, a FixedClock must be in
 * place first, so that the stamp can be compared as text.
 */
#include <gtest/gtest.h>

#include "model_test_support.h"
#include "models/verifactu.h"
#include "utils/errors.h"

using namespace nubelia;
using nubelia::test::FixedClock;
using nubelia::test::local;
using nubelia::test::LogCapture;
using nubelia::test::utc;

// The keys are compared as a sequence, and not an alphabetical one, so moving a field in the
// dictionary fails here just as dropping one does.
TEST(SystemInfoTest, DefaultsAndDictionary) {
  SystemInfo s;
  EXPECT_EQ(s.system_name, "Nubelia");
  EXPECT_EQ(s.system_id, "VI001");
  EXPECT_EQ(s.version, "2.5.0-Win");
  EXPECT_EQ(s.installation_number, "001");
  EXPECT_TRUE(s.verifactu_only);
  EXPECT_FALSE(s.other_use || s.multi_ot || s.indicador_multiples_ot);
  Json d = s.to_dict();
  EXPECT_EQ(nubelia::test::keys_of(d),
            (std::vector<std::string>{"producer_name", "producer_nif", "system_name", "system_id", "version",
                                      "installation_number", "verifactu_only", "other_use", "multi_ot",
                                      "indicador_multiples_ot"}));
}

// A key left out keeps its default, so a lone version equals a default identity with that one
// field changed. An unknown key, or a value that is no object, is refused instead of being
// ignored.
TEST(SystemInfoTest, ReadFromFieldNames) {
  SystemInfo only_version = system_info_from_fields(Json{{"version", "1.0.0"}});
  SystemInfo expected;
  expected.version = "1.0.0";
  EXPECT_EQ(only_version, expected);
  // The flags and the texts whose defaults are checked above get other values here, so a field
  // lost on the way would come back as its default and break the equality.
  SystemInfo full{.producer_name = "P",
                  .producer_nif = "B1",
                  .system_name = "S",
                  .system_id = "ID",
                  .version = "3",
                  .installation_number = "0000000000000042",
                  .verifactu_only = false,
                  .other_use = true,
                  .multi_ot = true,
                  .indicador_multiples_ot = true};
  EXPECT_EQ(system_info_from_fields(full.to_dict()), full);
  EXPECT_THROW(system_info_from_fields(Json{{"version", "1"}, {"colour", "red"}}), InvalidValueError);
  EXPECT_THROW(system_info_from_fields(Json("x")), InvalidValueError);
}

TEST(VerifactuRecordTest, BuiltFromInvoiceAndFingerprintIsCompleted) {
  // The clock is set in UTC while the stamp is written in local time with its offset: 09:30
  // becomes 10:30+01:00 in January, and 11:30+02:00 in July further down.
  FixedClock clock(utc(2025, 1, 15, 9, 30));
  VerifactuRecord rec({.invoice = Invoice({.invoice_number = "1"}), .hash_value = "AB"});
  EXPECT_EQ(rec.previous_hash, "");
  EXPECT_EQ(rec.previous_invoice_number, "");
  EXPECT_EQ(rec.previous_invoice_date, "");
  EXPECT_EQ(rec.system_info, SystemInfo{});
  EXPECT_EQ(rec.to_dict()["generation_timestamp"], "2025-01-15T10:30:00+01:00");
  FixedClock summer(utc(2025, 7, 15, 9, 30));
  VerifactuRecord rec2({.invoice = Invoice({.invoice_number = "1"}), .hash_value = "AB"});
  EXPECT_EQ(rec2.to_dict()["generation_timestamp"], "2025-07-15T11:30:00+02:00");
}

TEST(VerifactuRecordTest, DictionaryRoundTrip) {
  SystemInfo identity{.producer_name = "P",
                      .version = "1.0.0",
                      .installation_number = "0000000000000001",
                      .verifactu_only = false,
                      .multi_ot = true};
  // The stamp brings its own offset of 3600 seconds, so nothing is filled in from the current time
  // and no FixedClock is needed.
  VerifactuRecord rec({.invoice = Invoice({.invoice_number = "000002",
                                           .invoice_series = "A",
                                           .items = {{.description = "x", .quantity = 1, .unit_price = 10}}}),
                       .hash_value = std::string(64, 'F'),
                       .previous_hash = std::string(64, 'E'),
                       .previous_invoice_number = "A-000001",
                       .previous_invoice_date = "14-03-2026",
                       .generation_timestamp = DateTime{local(2026, 3, 15, 8, 1, 2, 3), std::chrono::seconds(3600)},
                       .system_info = identity});
  Json d = rec.to_dict();
  EXPECT_EQ(nubelia::test::keys_of(d),
            (std::vector<std::string>{"invoice", "hash_value", "previous_hash", "previous_invoice_number",
                                      "previous_invoice_date", "generation_timestamp", "system_info"}));
  // Going through text, not only through the Json object, shows that the written form alone is
  // enough to rebuild the record.
  VerifactuRecord back = VerifactuRecord::from_dict(Json::parse(d.dump()));
  EXPECT_EQ(back.to_dict(), d);
  EXPECT_EQ(back.generation_timestamp, rec.generation_timestamp);
  EXPECT_EQ(back.system_info, identity);
  EXPECT_EQ(back.invoice.items, rec.invoice.items);
}

// No key is required: texts become empty, the identity takes its defaults and the stamp becomes
// the current time.
TEST(VerifactuRecordTest, ReadingIncompleteDictionaries) {
  FixedClock clock(utc(2025, 1, 15, 9, 30));
  VerifactuRecord empty = VerifactuRecord::from_dict(Json::object());
  EXPECT_EQ(empty.invoice.invoice_number, "");
  EXPECT_EQ(empty.hash_value, "");
  EXPECT_EQ(empty.system_info, SystemInfo{});
  EXPECT_EQ(to_iso(*empty.generation_timestamp), "2025-01-15T10:30:00+01:00");

  // A missing, empty or null identity gives the defaults, but one with an unknown key or of
  // another type makes the whole record fail.
  EXPECT_EQ(VerifactuRecord::from_dict(Json{{"system_info", Json::object()}}).system_info, SystemInfo{});
  EXPECT_EQ(VerifactuRecord::from_dict(Json{{"system_info", nullptr}}).system_info, SystemInfo{});
  EXPECT_EQ(VerifactuRecord::from_dict(Json{{"system_info", {{"version", "9"}}}}).system_info->version, "9");
  EXPECT_THROW(VerifactuRecord::from_dict(Json{{"system_info", {{"bogus", 1}}}}), InvalidValueError);
  EXPECT_THROW(VerifactuRecord::from_dict(Json{{"system_info", "x"}}), InvalidValueError);

  LogCapture log("models.invoice");
  // An unreadable stamp does not make the record fail: the current time takes its place and one
  // log line tells of it.
  VerifactuRecord bad_stamp = VerifactuRecord::from_dict(Json{{"generation_timestamp", "yesterday"}});
  EXPECT_EQ(to_iso(*bad_stamp.generation_timestamp), "2025-01-15T10:30:00+01:00");
  EXPECT_EQ(log.lines().size(), 1u);

  // A stamp without zone stays without zone.
  VerifactuRecord plain = VerifactuRecord::from_dict(Json{{"generation_timestamp", "2025-01-15T10:30:00"}});
  EXPECT_FALSE(plain.generation_timestamp->has_zone());
}
