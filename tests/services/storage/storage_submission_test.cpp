// The AEAT state of stored records: pending lists and count, answers written back, XML
// replaced, data corrected without touching the fingerprint, the accepted anchor.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <regex>

#include <SQLiteCpp/Exception.h>

#include "storage_fixture.h"
#include "support/log_capture.h"
#include "utils/json.h"
#include "utils/timezone.h"

using namespace nubelia;
using namespace nubelia::test;

namespace {

// Rows are given to the table column by column, so a test can combine any status, mode, timestamp
// and data, including states such as a record with no data at all, and then check what the
// submission store makes of them.
class StorageSubmission : public StorageTest {
 protected:
  // Several tests pin the clock to a fixed instant. Handing back an empty function ends that, so a
  // frozen time does not reach the next test.
  void TearDown() override { set_clock_for_tests({}); }

  // Returns the id of the new row. A null timestamp is passed on as a null column value. For the
  // data, null means the default invoice below, a string is stored exactly as given, so "" makes a
  // row without data, and anything else is stored as its JSON text.
  std::int64_t add(const std::string& label, const Json& status, const std::string& env,
                   const Json& timestamp = "2026-03-14T10:00:00+01:00", const std::string& nif = "B1",
                   const Json& data = {}) {
    // The timestamp inside the data is the word "json", unlike the column, so a test can tell
    // which of the two a result was read from.
    const Json stored = data.is_null() ? Json{{"invoice_number", label},
                                              {"recipient", {{"name", "Ana"}, {"nif", "X1"}}},
                                              {"generation_timestamp", "json"}}
                                       : data;
    // The fingerprint depends on the label alone, so a test can work out the expected value again
    // with fake_hash(label).
    return insert_row({{"invoice_number", label},
                       {"full_invoice_number", "F-" + label},
                       {"issue_date", "2026-03-14"},
                       {"issuer_nif", nif},
                       {"hash_value", fake_hash(label)},
                       {"previous_hash", ""},
                       {"generation_timestamp", timestamp},
                       {"environment", env},
                       {"aeat_status", status},
                       {"invoice_data", stored.is_string() ? stored.get<std::string>() : stored.dump()}});
  }

  // Takes the number from the parsed invoice data, not from a column, and keeps the order of the
  // rows, so comparing the result also checks the sorting.
  static std::vector<std::string> labels(const std::vector<StoredInvoiceRow>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.invoice().invoice_number);
    return out;
  }
};

}  // namespace

TEST_F(StorageSubmission, PendingListsFollowTheModeAndTheExactStatus) {
  add("p1", "pending", "production", "2026-03-14T10:00:00+01:00");
  add("p2", "pending", "production", "2026-03-14T11:00:00+01:00");
  add("p3", "pending", "production", "2026-03-10T11:00:00+01:00");  // chain order, not the time stamp
  add("p4", "pending", "production", nullptr);
  add("q1", "pending", "preproduction");
  add("l1", "Local", "local_compliance");
  add("c1", "Correcto", "production");
  // The status is compared with its case: this row appears in no list and is not in the count.
  add("u1", "PENDING", "production");
  // An empty mode is a mode of its own. Asking for "" gives just this row, while leaving the
  // argument out gives the rows of all modes.
  add("e1", "pending", "");
  add("nodata", "pending", "production", "2026-03-15T10:00:00+01:00", "B1", "");

  EXPECT_EQ(labels(store.submissions().get_pending_invoices("production")),
            (std::vector<std::string>{"p1", "p2", "p3", "p4"}));
  EXPECT_EQ(labels(store.submissions().get_pending_invoices("preproduction")), std::vector<std::string>{"q1"});
  EXPECT_EQ(labels(store.submissions().get_pending_invoices("")), std::vector<std::string>{"e1"});
  EXPECT_TRUE(store.submissions().get_pending_invoices("local_compliance").empty());
  // Six are p1 to p4, q1 and e1. The count below is one higher because it includes "nodata".
  EXPECT_EQ(labels(store.submissions().get_pending_invoices()).size(), 6u);  // every mode
  // The row without data is counted and listed with its XML, but is no invoice to submit.
  EXPECT_EQ(store.submissions().get_pending_count(), 7);

  const auto first = store.submissions().get_pending_invoices("production").front();
  EXPECT_EQ(first.id, 1);
  EXPECT_EQ(first.hash_value, fake_hash("p1"));
  EXPECT_EQ(first.aeat_status, "pending");
  EXPECT_EQ(first.aeat_csv, std::nullopt);
  EXPECT_EQ(first.invoice().recipient->name, "Ana");
}

TEST_F(StorageSubmission, AnswerTransitionsStampAndClearTheSubmissionTime) {
  const auto id = add("a", "pending", "production");
  // The extra 250 microseconds show that a fraction is written with six digits: 09:00:00 becomes
  // 09:00:00.000250.
  set_clock_for_tests([] {
    return SysTime{date::sys_days{date::year{2026} / 3 / 14} + std::chrono::hours{9} + std::chrono::microseconds{250}};
  });

  // The steps run in order on the same row, so each starts from what the one before left. The
  // second therefore proves that going back to "pending" clears a stamp and a CSV that were really
  // there, and the third that the row can be answered again.
  struct Step {
    std::string status;
    std::optional<std::string> csv;
    Json submitted;
    bool listed;
  } steps[] = {
      {"Correcto", "CSV123", "2026-03-14T09:00:00.000250", false},
      {"pending", std::nullopt, nullptr, true},
      {"Rechazado:1100", "", "2026-03-14T09:00:00.000250", false},
      {"AceptadoConErrores:2000", "C", "2026-03-14T09:00:00.000250", false},  // an answer is overwritten
  };
  for (const auto& s : steps) {
    EXPECT_TRUE(store.submissions().update_aeat_status(id, s.status, s.csv, "<r/>")) << s.status;
    EXPECT_EQ(column(id, "aeat_status"), s.status);
    // A missing CSV is stored as NULL, but an empty one stays an empty string; the two must not be
    // mixed up.
    EXPECT_EQ(column(id, "aeat_csv"), s.csv ? Json(*s.csv) : Json());
    EXPECT_EQ(column(id, "aeat_response"), "<r/>");
    EXPECT_EQ(column(id, "aeat_submitted_at"), s.submitted) << s.status;
    EXPECT_EQ(store.submissions().get_pending_count(), s.listed ? 1 : 0) << s.status;
  }
  // Whole seconds drop the fraction.
  set_clock_for_tests([] { return SysTime{date::sys_days{date::year{2026} / 7 / 1}}; });
  // Called without a CSV, this must wipe the "C" left by the last step instead of keeping it.
  EXPECT_TRUE(store.submissions().update_aeat_status(id, "Correcto"));
  EXPECT_EQ(column(id, "aeat_submitted_at"), "2026-07-01T00:00:00");
  EXPECT_EQ(column(id, "aeat_csv"), nullptr);

  EXPECT_FALSE(store.submissions().update_aeat_status(999, "Correcto"));
  // The unknown id has added no row: the one accepted record is still the row updated above.
  EXPECT_EQ(count("SELECT COUNT(*) FROM invoices WHERE aeat_status = 'Correcto'"), 1);
}

// The answers of one submission go in together; each record keeps its own.
TEST_F(StorageSubmission, AnswersOfOneSubmissionAreStoredTogether) {
  const auto a = add("a", "pending", "production");
  const auto b = add("b", "pending", "production");
  set_clock_for_tests([] { return SysTime{date::sys_days{date::year{2026} / 3 / 14} + std::chrono::hours{9}}; });
  store.submissions().store_answers({{a, "Correcto", "CSV-A", "<l>a</l>"}, {b, "Rechazado:1104", "", "<l>b</l>"}});
  EXPECT_EQ(column(a, "aeat_status"), "Correcto");
  EXPECT_EQ(column(a, "aeat_csv"), "CSV-A");
  EXPECT_EQ(column(a, "aeat_response"), "<l>a</l>");
  EXPECT_EQ(column(b, "aeat_status"), "Rechazado:1104");
  EXPECT_EQ(column(b, "aeat_response"), "<l>b</l>");
  EXPECT_EQ(column(b, "aeat_submitted_at"), "2026-03-14T09:00:00");
  EXPECT_EQ(store.submissions().get_pending_count(), 0);
  // An empty batch must pass without an exception, which would fail the test here.
  store.submissions().store_answers({});
}

// A posting is noted with the fingerprint it carries: the same record with the same
// fingerprint reads as posted before, another fingerprint (the record re-chained) or
// another record under a reused id does not; a record deleted since the queue read it
// reads as not stored, so it does not go out.
TEST_F(StorageSubmission, AttemptsAreNotedWithTheirFingerprint) {
  const auto a = add("a", "pending", "production");
  const auto b = add("b", "pending", "production");
  using Noted = SubmissionStore::AttemptNoted;
  // The first flag says that the row exists, the second that this same fingerprint was already
  // noted for it.
  const Noted fresh{true, false};
  const Noted again{true, true};
  // The steps share one store and depend on their order. Only the latest fingerprint of a row is
  // kept: b goes from "b" to "b2" and back, and the return to "b" counts as new because "b2" had
  // replaced it. An empty fingerprint never counts as posted before, even when it is given twice
  // in one call.
  struct Step {
    const char* name;
    std::vector<SubmissionStore::Attempt> attempts;
    std::vector<Noted> noted;
  } steps[] = {
      {"first postings", {{a, fake_hash("a")}, {b, fake_hash("b")}}, {fresh, fresh}},
      {"posted again", {{a, fake_hash("a")}}, {again}},
      {"a new fingerprint", {{b, fake_hash("b2")}}, {fresh}},
      {"the new one again", {{b, fake_hash("b2")}}, {again}},
      {"the old one is no longer noted", {{b, fake_hash("b")}}, {fresh}},
      {"no row", {{999, fake_hash("z")}}, {Noted{false, false}}},
      {"no fingerprint", {{a, ""}, {a, ""}}, {fresh, fresh}},
  };
  for (const auto& step : steps) EXPECT_EQ(store.submissions().note_attempts(step.attempts), step.noted) << step.name;
  // The last step that touched b noted its first fingerprint again, so that is what the column
  // holds.
  EXPECT_EQ(column(b, "aeat_attempt_hash"), fake_hash("b"));
}

TEST_F(StorageSubmission, StatusUpdateWithDatabaseStampAndItsFailureLine) {
  const auto id = add("a", "pending", "production");
  EXPECT_TRUE(store.submissions().update_invoice_status(id, "Correcto", "CSV"));
  // This stamp has a space between date and time and no fraction, unlike the "T" form that
  // update_aeat_status writes. The clock is not pinned here, so only the shape can be checked.
  EXPECT_TRUE(std::regex_match(column(id, "aeat_submitted_at").get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)")));
  // With no response given, the column reads as an empty string and not as NULL.
  EXPECT_EQ(column(id, "aeat_response"), "");
  EXPECT_FALSE(store.submissions().update_invoice_status(999, "Correcto"));

  TempDir other;
  StorageService broken{(other / "gone" / "invoices.db").string()};
  // The folder goes only after the service has been built, so construction succeeds and the later
  // calls are the ones that fail to open the file.
  std::filesystem::remove_all(other / "gone");
  {
    test::LogCapture capture("services.storage_service");
    // These two methods log a failure and return false, the same result as for an unknown id. A
    // caller cannot tell the two cases apart from the result; only the log line does.
    EXPECT_FALSE(broken.submissions().update_invoice_status(1, "Correcto"));
    EXPECT_FALSE(broken.submissions().update_invoice_xml(1, "<x/>"));
    EXPECT_EQ(capture.lines(),
              (std::vector<std::string>{"error - Error updating invoice status: unable to open database file",
                                        "error - Error updating invoice XML: unable to open database file"}));
  }
  // These two calls throw instead, with the io code, so a database that cannot be opened is not
  // mistaken for zero pending records or an unknown id.
  for (const auto& call :
       std::vector<std::function<void()>>{[&] { (void)broken.submissions().get_pending_count(); },
                                          [&] { (void)broken.submissions().update_aeat_status(1, "Correcto"); }}) {
    try {
      call();
      ADD_FAILURE() << "a call on a file that cannot be opened succeeded";
    } catch (const StoreError& e) {
      EXPECT_EQ(e.code(), StoreErrorCode::io) << e.what();
    }
  }
}

TEST_F(StorageSubmission, XmlIsReplacedWhateverTheStatusAndListedForPendingRows) {
  const auto local = add("l", "Local", "local_compliance");
  const auto p1 = add("p1", "pending", "production");
  // No timestamp, no data and another mode: the row must still be listed with its XML, since this
  // list asks only for the pending status.
  const auto p2 = add("p2", "pending", "preproduction", nullptr, "B2", "");
  EXPECT_TRUE(store.submissions().update_invoice_xml(local, "<local/>"));
  EXPECT_TRUE(store.submissions().update_invoice_xml(p1, "<p1/>"));
  EXPECT_FALSE(store.submissions().update_invoice_xml(999, "<x/>"));
  EXPECT_EQ(column(local, "xml_content"), "<local/>");

  const auto rows = store.submissions().get_pending_invoices_with_xml();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].id, p1);
  EXPECT_EQ(rows[0].full_invoice_number, "F-p1");
  EXPECT_EQ(rows[0].xml_content, "<p1/>");
  EXPECT_EQ(rows[1].id, p2);
  EXPECT_EQ(rows[1].full_invoice_number, "F-p2");
  // XML that was never written comes back as no value, not as an empty string.
  EXPECT_EQ(rows[1].xml_content, std::nullopt);
}

TEST_F(StorageSubmission, DataCorrectionMergesTopLevelKeysAndKeepsTheFingerprint) {
  const auto id = add("a", "pending", "production");
  const auto before_hash = column(id, "hash_value");
  // The two recipient keys also have columns of their own, "extra" lives only in the data, and the
  // null "notes" must leave no key behind.
  const Json updates = {{"recipient_nif", "Y2"}, {"recipient_name", "Eva"}, {"notes", nullptr}, {"extra", 5}};
  EXPECT_TRUE(store.submissions().update_invoice_data(id, updates));

  const auto data = Json::parse(column(id, "invoice_data").get<std::string>());
  // The flat recipient keys do not reach into the nested object, which keeps "X1" while the top
  // level and the column say "Y2".
  EXPECT_EQ(data["recipient"], (Json{{"name", "Ana"}, {"nif", "X1"}}));  // shallow merge
  EXPECT_EQ(data["recipient_nif"], "Y2");
  EXPECT_EQ(data["extra"], 5);
  EXPECT_FALSE(data.contains("notes"));
  EXPECT_EQ(column(id, "recipient_nif"), "Y2");
  EXPECT_EQ(column(id, "recipient_name"), "Eva");
  // The fingerprint is not worked out again from the corrected data, and the record stays pending.
  EXPECT_EQ(column(id, "hash_value"), before_hash);
  EXPECT_EQ(column(id, "aeat_status"), "pending");

  // No value for a column leaves it alone; an empty correction rewrites the same data.
  EXPECT_TRUE(store.submissions().update_invoice_data(id, {{"recipient_nif", nullptr}}));
  EXPECT_EQ(column(id, "recipient_nif"), "Y2");
  // The raw text is compared, so writing the same data again must also keep the key order and
  // spacing.
  const auto stored = column(id, "invoice_data");
  EXPECT_TRUE(store.submissions().update_invoice_data(id, Json::object()));
  EXPECT_EQ(column(id, "invoice_data"), stored);

  EXPECT_FALSE(store.submissions().update_invoice_data(999, updates));
  // A row without data is corrected as if it held an empty object, so the result is just the new
  // key.
  const auto empty = add("e", "pending", "production", nullptr, "B1", "");
  EXPECT_TRUE(store.submissions().update_invoice_data(empty, {{"k", "v"}}));
  EXPECT_EQ(column(empty, "invoice_data"), R"({"k": "v"})");
}

TEST_F(StorageSubmission, LastAcceptedRecordIsTheAnchor) {
  // With no accepted record there is no anchor, and the result is empty.
  EXPECT_FALSE(store.submissions().get_last_accepted_invoice("B1"));
  const auto old = add("old", "Correcto", "production");
  const auto tie_low = add("t1", "Correcto", "preproduction");
  const auto tie_high = add("t2", "Correcto", "production");
  add("err", "AceptadoConErrores:2000", "production");
  add("other", "Correcto", "production", "2026-03-14T10:00:00+01:00", "B2");
  // The creation times are set by hand so that the order does not depend on how fast the rows were
  // added.
  auto db = store.database().connect();
  db.exec("UPDATE invoices SET created_at = '2026-01-01 00:00:00' WHERE invoice_number = 'old'");
  // Both rows get the same time, so the higher id has to decide, and t2 wins over t1.
  db.exec("UPDATE invoices SET created_at = '2026-02-01 00:00:00' WHERE invoice_number IN ('t1', 't2')");
  // The newest time goes to the two rows that must not win for B1: "err" because its status is not
  // exactly "Correcto", "other" because it belongs to B2.
  db.exec("UPDATE invoices SET created_at = '2026-09-01 00:00:00' WHERE invoice_number IN ('err', 'other')");
  // NULL in these columns must still give usable values: an empty previous fingerprint and the
  // offset "01".
  db.exec("UPDATE invoices SET previous_hash = NULL, timezone_offset = NULL WHERE invoice_number = 't2'");

  auto anchor = store.submissions().get_last_accepted_invoice("B1");
  ASSERT_TRUE(anchor);
  EXPECT_EQ(anchor->row.id, tie_high);
  EXPECT_EQ(anchor->row.previous_hash, "");
  EXPECT_EQ(anchor->timezone_offset, "01");
  EXPECT_EQ(anchor->generation_timestamp, "2026-03-14T10:00:00+01:00");  // the column wins
  EXPECT_EQ(anchor->full_invoice_number, "F-t2");
  EXPECT_EQ(anchor->issue_date, "2026-03-14");
  // Without an issuer the search covers all of them, so the B2 row with its later time is found.
  EXPECT_EQ(store.submissions().get_last_accepted_invoice()->row.invoice().invoice_number, "other");

  // The newest accepted row without data hides older ones.
  db.exec("UPDATE invoices SET invoice_data = '' WHERE id = " + std::to_string(tie_high));
  // t1 has the same time and still has its data, yet it is not used instead: the row is chosen
  // first and its data looked at afterwards.
  EXPECT_FALSE(store.submissions().get_last_accepted_invoice("B1"));
  (void)old;
  (void)tie_low;
}
