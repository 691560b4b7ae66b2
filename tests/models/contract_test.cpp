/*
 * Checks how a contract passes between its record form and JSON, and which actions its status
 * allows. The round-trip tests write with to_dict, read with from_dict and compare whole records,
 * so a field lost on either side shows up. Reading tolerates a missing or unreadable status or
 * date, but refuses null in place of the object. Tests that compare a filled-in creation time hold
 * a FixedClock, or two readings of the present could differ.
 */
#include "models/contract.h"

#include <gtest/gtest.h>

#include "model_test_support.h"
#include "utils/errors.h"

using namespace nubelia;
using nubelia::test::FixedClock;
using nubelia::test::keys_of;
using nubelia::test::local;
using nubelia::test::utc;
using std::chrono::seconds;

namespace {

// The three dates cover the zone forms that the written text must tell apart: none, one hour ahead
// and exactly zero. final_pdf_path and completed_at stay absent, so null output can be checked
// too.
Contract outgoing() {
  return Contract{.id = 3,
                  .title = "Mantenimiento 2025",
                  .counterparty_name = "Cliente SL",
                  .counterparty_email = "firma@cliente.example",
                  .pdf_path = "/data/contracts/3.pdf",
                  .signed_pdf_path = "/data/contracts/3_signed.pdf",
                  .final_pdf_path = std::nullopt,
                  .status = ContractStatus::SENT,
                  .created_at = DateTime{local(2025, 3, 14, 9, 30, 5)},
                  .signed_at = DateTime{local(2025, 3, 14, 10, 0, 0, 250000), seconds(3600)},
                  .sent_at = DateTime{local(2025, 3, 15, 8), seconds(0)},
                  .notes = "Urgente"};
}

}  // namespace

// The flags are positional, in the order of the bool members. Each status opens exactly one of the
// five actions: draft signs, user_signed sends, sent completes, received counter-signs and
// fully_signed sends back.
TEST(ContractTest, StatusTableLabelsAndTests) {
  struct Case {
    ContractStatus status;
    const char* value;
    const char* label;
    bool sign, counter_sign, send, complete, send_back, incoming;
  } cases[] = {
      {ContractStatus::DRAFT, "draft", "Borrador", true, false, false, false, false, false},
      {ContractStatus::USER_SIGNED, "user_signed", "Firmado", false, false, true, false, false, false},
      {ContractStatus::SENT, "sent", "Enviado", false, false, false, true, false, false},
      {ContractStatus::RECEIVED, "received", "Recibido", false, true, false, false, false, true},
      {ContractStatus::FULLY_SIGNED, "fully_signed", "Completado", false, false, false, false, true, false},
  };
  for (const auto& c : cases) {
    Contract k{.status = c.status};
    EXPECT_EQ(contract_status_value(c.status), c.value);
    EXPECT_EQ(contract_status_from(Json(c.value)), c.status) << c.value;
    EXPECT_EQ(k.status_display(), c.label);
    EXPECT_EQ(k.can_sign(), c.sign) << c.value;
    EXPECT_EQ(k.can_counter_sign(), c.counter_sign) << c.value;
    EXPECT_EQ(k.can_send(), c.send) << c.value;
    EXPECT_EQ(k.can_complete(), c.complete) << c.value;
    EXPECT_EQ(k.can_send_back(), c.send_back) << c.value;
    EXPECT_EQ(k.is_incoming(), c.incoming) << c.value;
  }
}

// Matching is exact: neither case nor surrounding spaces are forgiven, so " sent" reads as DRAFT
// although "sent" is known. Values that are not text do the same, even an array holding a valid
// status.
TEST(ContractTest, UnknownStatusesAreDraft) {
  for (const Json& v : {Json("Received"), Json("RECEIVED"), Json("DRAFT"), Json("SENT"), Json("archived"),
                        Json(" sent"), Json(nullptr), Json(3), Json::array({"sent"})})
    EXPECT_EQ(Contract::from_dict(Json{{"status", v}}).status, ContractStatus::DRAFT) << v.dump();
  EXPECT_EQ(Contract::from_dict(Json::object()).status, ContractStatus::DRAFT);
}

TEST(ContractTest, DictionaryKeysInOrder) {
  Json d = outgoing().to_dict();
  EXPECT_EQ(keys_of(d), (std::vector<std::string>{"id", "title", "counterparty_name", "counterparty_email", "pdf_path",
                                                  "signed_pdf_path", "final_pdf_path", "status", "created_at",
                                                  "signed_at", "sent_at", "completed_at", "notes"}));
  EXPECT_EQ(d["status"], "sent");
  // A fraction is written with six digits when there is one and left out otherwise. A zero offset
  // becomes +00:00, not Z, and a date without a zone gets no suffix.
  EXPECT_EQ(d["created_at"], "2025-03-14T09:30:05");
  EXPECT_EQ(d["signed_at"], "2025-03-14T10:00:00.250000+01:00");
  EXPECT_EQ(d["sent_at"], "2025-03-15T08:00:00+00:00");
  EXPECT_TRUE(d["final_pdf_path"].is_null());
  EXPECT_TRUE(d["completed_at"].is_null());
}

TEST(ContractTest, FromEmptyDictionary) {
  FixedClock clock(utc(2025, 6, 1, 8, 15, 30, 123));
  Contract c = Contract::from_dict(Json::object());
  // Missing texts become empty strings, whereas texts sent as null stay absent. The whole record
  // is compared, so fields not named here must keep their defaults.
  EXPECT_EQ(c, (Contract{.title = "",
                         .counterparty_name = "",
                         .counterparty_email = "",
                         .pdf_path = "",
                         .status = ContractStatus::DRAFT,
                         .created_at = DateTime::local_now()}));
  EXPECT_FALSE(c.created_at->has_zone());
  EXPECT_THROW(Contract::from_dict(Json(nullptr)), InvalidValueError);
}

TEST(ContractTest, NullTextsStayAbsent) {
  Contract c = Contract::from_dict(Json{{"title", nullptr}, {"pdf_path", nullptr}, {"notes", nullptr}});
  EXPECT_EQ(c.title, std::nullopt);
  EXPECT_EQ(c.pdf_path, std::nullopt);
  EXPECT_TRUE(c.to_dict()["title"].is_null());
}

TEST(ContractTest, DateTimesRead) {
  FixedClock clock(utc(2025, 6, 1, 8, 15, 30));
  const std::optional<DateTime> now = DateTime::local_now();
  struct Case {
    Json value;
    std::optional<DateTime> expected;  // for signed_at; created_at takes now where absent
  } cases[] = {
      {"2025-03-14 09:30:05", DateTime{local(2025, 3, 14, 9, 30, 5)}},
      {"2025-03-14", DateTime{local(2025, 3, 14)}},
      {"2025-03-14T09:30", DateTime{local(2025, 3, 14, 9, 30)}},
      {"2025-03-14T09:30:05.5+01:00", DateTime{local(2025, 3, 14, 9, 30, 5, 500000), seconds(3600)}},
      {"2025-03-14T09:30:05Z", DateTime{local(2025, 3, 14, 9, 30, 5), seconds(0)}},
      {"", std::nullopt},
      {"14/03/2025", std::nullopt},
      {"ayer", std::nullopt},
      {20250314, std::nullopt},
      {nullptr, std::nullopt},
      {Json::array({"2025-03-14"}), std::nullopt},
  };
  // One value goes into four keys that share a reading rule but not a fallback. For "ayer", three
  // dates stay absent while created_at becomes now; "2025-03-14" gives midnight without a zone in
  // all four.
  for (const auto& c : cases) {
    Contract k = Contract::from_dict(
        Json{{"created_at", c.value}, {"signed_at", c.value}, {"sent_at", c.value}, {"completed_at", c.value}});
    EXPECT_EQ(k.signed_at, c.expected) << c.value.dump();
    EXPECT_EQ(k.sent_at, c.expected) << c.value.dump();
    EXPECT_EQ(k.completed_at, c.expected) << c.value.dump();
    EXPECT_EQ(k.created_at, c.expected ? c.expected : now) << c.value.dump();
  }
}

TEST(ContractTest, RoundTrip) {
  // The creation time lies in the hour that central European clocks repeat that night, so its
  // offset is needed to tell which 02:30 is meant.
  Contract incoming{.id = 9,
                    .title = "NDA",
                    .counterparty_name = "Proveedor SA",
                    .counterparty_email = "legal@proveedor.example",
                    .pdf_path = "/data/contracts/9.pdf",
                    .status = ContractStatus::FULLY_SIGNED,
                    .created_at = DateTime{local(2025, 10, 26, 2, 30), seconds(7200)},
                    .completed_at = DateTime{local(2025, 10, 27, 12, 0, 0, 1)}};
  // Each contract here needs a created_at: without one, reading would put in the current time and
  // the comparison would fail.
  for (const Contract& c : {outgoing(), incoming,
                            Contract{.status = ContractStatus::RECEIVED, .created_at = DateTime{local(2024, 2, 29)}}}) {
    Json d = c.to_dict();
    EXPECT_EQ(Contract::from_dict(d), c) << d.dump();
    EXPECT_EQ(Contract::from_dict(d).to_dict(), d);
  }
}

// Writing does not invent a time but reading does, so a contract saved without one comes back with
// the time of the read.
TEST(ContractTest, AbsentCreationTimeIsWrittenNullAndReadAsNow) {
  FixedClock clock(utc(2025, 6, 1, 8, 15, 30));
  Json d = Contract{.title = "x"}.to_dict();
  EXPECT_TRUE(d["created_at"].is_null());
  EXPECT_EQ(Contract::from_dict(d).created_at, DateTime::local_now());
}
