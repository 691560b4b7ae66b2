/*
 * Checks the event record and the periodic summary that can be turned into one: how they are
 * completed when built, written to JSON and read back. A missing generation time is filled from
 * the clock at construction or on reading, so those tests hold a FixedClock, while to_dict writes
 * what the record holds at that moment. Reading separates three kinds of input: missing or null
 * parts take defaults or stay absent, unreadable dates fall back with a log line, and nested
 * values of the wrong shape throw InvalidValueError.
 */
#include <gtest/gtest.h>

#include "model_test_support.h"
#include "models/evento.h"
#include "utils/errors.h"

using namespace nubelia;
using nubelia::test::FixedClock;
using nubelia::test::keys_of;
using nubelia::test::local;
using nubelia::test::LogCapture;
using nubelia::test::utc;

namespace {

// The last argument is in microseconds, so this stamp is written as
// 2026-03-15T08:01:02.000003+01:00. Such a small fraction shows up lost leading zeros or rounding
// to milliseconds.
const DateTime kStamp{local(2026, 3, 15, 8, 1, 2, 3), std::chrono::seconds(3600)};

SystemInfo sample_identity() {
  return SystemInfo{
      .producer_name = "P", .version = "1.0.0", .installation_number = "0000000000000001", .multi_ot = true};
}

// The detail mixes a text and a number, so a round trip also has to preserve the JSON types inside
// it.
RegistroEvento full_event() {
  return RegistroEvento({.event_type = "SIF_ARRANQUE_NO_VERIFACTU",
                         .event_detail = Json{{"version", "1.2.0"}, {"attempts", 2}},
                         .issuer_nif = "B12345678",
                         .hash_value = std::string(64, 'A'),
                         .previous_hash = std::string(64, 'B'),
                         .previous_event_id = "41",
                         .is_first_record = false,
                         .generation_timestamp = kStamp,
                         .system_info = sample_identity()});
}

// The reason differs from "periodic_6h", the value a missing key gets, so a reason dropped on the
// way would not go unnoticed.
RegistroResumenEventos full_summary() {
  return RegistroResumenEventos(
      {.issuer_nif = "B12345678",
       .period_start = DateTime{local(2026, 3, 15, 2, 0, 0), std::chrono::seconds(3600)},
       .period_end = DateTime{local(2026, 3, 15, 8, 0, 0, 250000), std::chrono::seconds(3600)},
       .event_counts = Json{{"SIF_ARRANQUE_NO_VERIFACTU", 1}, {"CAMBIO_CONFIG_OT", 3}},
       .reason = "shutdown",
       .hash_value = std::string(64, 'C'),
       .previous_hash = std::string(64, 'D'),
       .generation_timestamp = kStamp,
       .system_info = sample_identity()});
}

}  // namespace

TEST(EventTypesTest, TwelveCodesSummaryLast) {
  // This has to be an ASSERT: the lines below index the table, and with a shorter one they would
  // read out of range.
  ASSERT_EQ(kEventTypes.size(), 12u);
  EXPECT_EQ(kEventTypes.front(), "SIF_ARRANQUE_NO_VERIFACTU");
  EXPECT_EQ(kEventTypes[9], "FALLO_GENERACION_HUELLA_FIRMA");
  EXPECT_EQ(kEventTypes.back(), "RegistroResumenEventos");
}

TEST(RegistroEventoTest, BuiltFromRequiredFieldsIsCompleted) {
  FixedClock winter(utc(2025, 1, 15, 9, 30));
  // A null detail becomes an empty object, as does one left out. The stamp is given in Spanish
  // local time with its offset: 09:30 UTC in January becomes 10:30+01:00.
  RegistroEvento ev({.event_type = "SIF_APAGADO", .event_detail = nullptr, .issuer_nif = "B1", .hash_value = ""});
  EXPECT_EQ(ev.event_detail, Json::object());
  EXPECT_EQ(ev.previous_hash, "");
  EXPECT_EQ(ev.previous_event_id, "");
  EXPECT_FALSE(ev.is_first_record);
  EXPECT_EQ(ev.system_info, SystemInfo{});
  EXPECT_EQ(ev.to_dict()["generation_timestamp"], "2025-01-15T10:30:00+01:00");

  // The winter clock is still in scope, and the newer clock is the one that counts from here. In
  // July the offset is two hours, so 09:30 UTC becomes 11:30+02:00, and 500 microseconds are
  // written as .000500.
  FixedClock summer(utc(2025, 7, 15, 9, 30, 0, 500));
  RegistroEvento ev2({.event_type = "SIF_APAGADO", .issuer_nif = "B1"});
  EXPECT_EQ(ev2.to_dict()["generation_timestamp"], "2025-07-15T11:30:00.000500+02:00");

  // A stamp passed in is kept; the clock fills in just a missing one.
  RegistroEvento given({.event_type = "X", .generation_timestamp = kStamp});
  EXPECT_EQ(given.generation_timestamp, kStamp);
  EXPECT_EQ(given.to_dict()["generation_timestamp"], "2026-03-15T08:01:02.000003+01:00");
}

TEST(RegistroEventoTest, DictionaryRoundTrip) {
  RegistroEvento ev = full_event();
  Json d = ev.to_dict();
  EXPECT_EQ(keys_of(d),
            (std::vector<std::string>{"event_type", "event_detail", "issuer_nif", "hash_value", "previous_hash",
                                      "previous_event_id", "is_first_record", "generation_timestamp", "system_info"}));
  // Going through text and back shows that nothing depends on the in-memory JSON value, as when a
  // record is stored.
  RegistroEvento back = RegistroEvento::from_dict(Json::parse(d.dump()));
  EXPECT_EQ(back.to_dict(), d);
  EXPECT_EQ(back.generation_timestamp, kStamp);
  EXPECT_EQ(back.system_info, sample_identity());
  EXPECT_EQ(back.event_detail, ev.event_detail);

  // The dictionary is a copy: changing it leaves the record alone.
  d["event_detail"]["version"] = "9";
  EXPECT_EQ(ev.event_detail["version"], "1.2.0");
}

TEST(RegistroEventoTest, ReadingIncompleteDictionaries) {
  FixedClock clock(utc(2025, 1, 15, 9, 30));
  RegistroEvento empty = RegistroEvento::from_dict(Json::object());
  EXPECT_EQ(empty.event_type, "");
  EXPECT_EQ(empty.issuer_nif, "");
  EXPECT_EQ(empty.hash_value, "");
  EXPECT_EQ(empty.previous_hash, "");
  EXPECT_EQ(empty.previous_event_id, "");
  EXPECT_EQ(empty.event_detail, Json::object());
  EXPECT_FALSE(empty.is_first_record);
  EXPECT_EQ(empty.system_info, SystemInfo{});
  // The next line dereferences the stamp, so the test must stop here if it is absent.
  ASSERT_TRUE(empty.generation_timestamp);
  EXPECT_EQ(to_iso(*empty.generation_timestamp), "2025-01-15T10:30:00+01:00");

  for (const Json& identity : {Json(nullptr), Json::object()})
    EXPECT_EQ(RegistroEvento::from_dict(Json{{"system_info", identity}}).system_info, SystemInfo{});
  // An identity with some of its keys is accepted, unlike one with an unknown key, which makes the
  // read fail.
  EXPECT_EQ(RegistroEvento::from_dict(Json{{"system_info", {{"version", "9"}}}}).system_info->version, "9");
  EXPECT_EQ(RegistroEvento::from_dict(Json{{"event_detail", nullptr}}).event_detail, Json::object());
  // A list of pairs is accepted as a dictionary, so [["a", 1]] becomes {"a": 1}. It is parsed from
  // text because a nested brace list of that shape would already be turned into an object by the
  // Json constructor.
  EXPECT_EQ(RegistroEvento::from_dict(Json{{"event_detail", Json::parse(R"([["a", 1]])")}}).event_detail,
            (Json{{"a", 1}}));

  LogCapture log("models.invoice");
  RegistroEvento bad_stamp = RegistroEvento::from_dict(Json{{"generation_timestamp", "yesterday"}});
  EXPECT_EQ(to_iso(*bad_stamp.generation_timestamp), "2025-01-15T10:30:00+01:00");
  // The one line comes from the unreadable stamp. The other keys are missing as well, and filling
  // those in logs nothing.
  EXPECT_EQ(log.lines().size(), 1u);
}

// The flag follows the value's truth, not its meaning: a non-empty text such as "no" counts as
// true, while zero, empty text, null and an empty array count as false.
TEST(RegistroEventoTest, FirstRecordFlagIsReadByTruth) {
  struct Case {
    Json value;
    bool expected;
  };
  const std::vector<Case> cases = {
      {true, true}, {1, true},   {"no", true},     {Json::array({1}), true}, {false, false},
      {0, false},   {"", false}, {nullptr, false}, {Json::array(), false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(RegistroEvento::from_dict(Json{{"is_first_record", c.value}}).is_first_record, c.expected)
        << c.value.dump();
}

// An array is not wrong in itself as event_detail, but its elements must be pairs, so [1, 2]
// fails. An identity is refused both when it is not an object and when it has a key that the type
// does not know.
TEST(RegistroEventoTest, MalformedNestedValuesFail) {
  const std::vector<Json> bad = {
      Json{{"system_info", "x"}}, Json{{"system_info", {{"bogus", 1}}}},         Json{{"event_detail", "text"}},
      Json{{"event_detail", 5}},  Json{{"event_detail", Json::parse("[1, 2]")}},
  };
  for (const auto& d : bad) EXPECT_THROW(RegistroEvento::from_dict(d), InvalidValueError) << d.dump();
  EXPECT_THROW(RegistroResumenEventos::from_dict(Json{{"event_counts", "3"}}), InvalidValueError);
}

// Defaults are not applied again on writing. The two cleared fields also differ in form: the stamp
// becomes null, the identity an empty object.
TEST(RegistroEventoTest, FieldsClearedAfterConstructionStayClear) {
  RegistroEvento ev = full_event();
  ev.generation_timestamp.reset();
  ev.system_info.reset();
  Json d = ev.to_dict();
  EXPECT_TRUE(d["generation_timestamp"].is_null());
  EXPECT_EQ(d["system_info"], Json::object());
}

TEST(RegistroResumenEventosTest, DictionaryRoundTrip) {
  RegistroResumenEventos s = full_summary();
  Json d = s.to_dict();
  EXPECT_EQ(keys_of(d),
            (std::vector<std::string>{"issuer_nif", "period_start", "period_end", "event_counts", "reason",
                                      "hash_value", "previous_hash", "generation_timestamp", "system_info"}));
  EXPECT_EQ(d["period_end"], "2026-03-15T08:00:00.250000+01:00");
  RegistroResumenEventos back = RegistroResumenEventos::from_dict(Json::parse(d.dump()));
  EXPECT_EQ(back.to_dict(), d);
  EXPECT_EQ(back.period_start, s.period_start);
  EXPECT_EQ(back.period_end, s.period_end);
  EXPECT_EQ(back.system_info, sample_identity());
}

// The period bounds stay absent when missing, since no sensible time could be made up for them,
// whereas the generation time comes from the clock. For the reason, a missing key gives
// "periodic_6h" but an explicit null is kept.
TEST(RegistroResumenEventosTest, ReadingIncompleteDictionaries) {
  FixedClock clock(utc(2025, 7, 1, 10, 0));
  RegistroResumenEventos empty = RegistroResumenEventos::from_dict(Json::object());
  EXPECT_EQ(empty.reason, "periodic_6h");
  EXPECT_FALSE(empty.period_start);
  EXPECT_FALSE(empty.period_end);
  EXPECT_EQ(empty.event_counts, Json::object());
  EXPECT_EQ(to_iso(*empty.generation_timestamp), "2025-07-01T12:00:00+02:00");
  Json d = empty.to_dict();
  EXPECT_TRUE(d["period_start"].is_null());
  EXPECT_TRUE(d["period_end"].is_null());

  RegistroResumenEventos null_reason = RegistroResumenEventos::from_dict(Json{{"reason", nullptr}});
  EXPECT_FALSE(null_reason.reason);
  EXPECT_TRUE(null_reason.to_dict()["reason"].is_null());

  LogCapture log("models.invoice");
  RegistroResumenEventos bad = RegistroResumenEventos::from_dict(Json{{"period_start", "13/13/2025"}});
  EXPECT_FALSE(bad.period_start);
  EXPECT_EQ(log.lines().size(), 1u);
}

TEST(RegistroResumenEventosTest, ToEventCarriesChainFieldsAndDetail) {
  RegistroResumenEventos s = full_summary();
  // With an empty previous hash the event still has is_first_record false, so the conversion does
  // not derive that flag from the hash.
  s.previous_hash = "";
  RegistroEvento ev = s.to_event();
  EXPECT_EQ(ev.event_type, "RegistroResumenEventos");
  EXPECT_FALSE(ev.is_first_record);
  EXPECT_EQ(ev.previous_event_id, "");
  EXPECT_EQ(ev.issuer_nif, s.issuer_nif);
  EXPECT_EQ(ev.hash_value, s.hash_value);
  EXPECT_EQ(ev.generation_timestamp, s.generation_timestamp);
  EXPECT_EQ(ev.system_info, s.system_info);
  // What the event has no field of its own for goes into the detail, with the dates as ISO text.
  EXPECT_EQ(keys_of(ev.event_detail),
            (std::vector<std::string>{"period_start", "period_end", "event_counts", "reason"}));
  EXPECT_EQ(ev.event_detail["period_end"], "2026-03-15T08:00:00.250000+01:00");
  EXPECT_EQ(ev.event_detail["reason"], "shutdown");

  // Later changes to the summary's counts do not reach the event.
  s.event_counts["SIF_APAGADO"] = 1;
  EXPECT_FALSE(ev.event_detail["event_counts"].contains("SIF_APAGADO"));
  EXPECT_EQ(ev.event_detail["event_counts"]["CAMBIO_CONFIG_OT"], 3);
}
