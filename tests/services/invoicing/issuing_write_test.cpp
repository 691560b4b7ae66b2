// Issuing's write as the issue sees it: each step of the append (its turn, the damage check,
// the number, the duplicate and date checks, the tail, the insert, the writes that belong
// with the record, the production binding, the commit) answered once per issue, refusals
// leaving nothing behind, and a batch that keeps one connection over its rows.
#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include <SQLiteCpp/Statement.h>

#include "models/value_readers.h"
#include "services/invoicing/batch_rows.h"
#include "services/invoicing/issuing_fixture.h"
#include "services/storage/file_health.h"
#include "support/test_support.h"
#include "utils/json.h"

using namespace nubelia;
using namespace nubelia::test;
namespace fs = std::filesystem;

namespace {

// Issues invoices through the fixture's service into a store made new for each case, and turns
// each outcome into one line of text for a case table to compare. issue() makes the call and
// linked_line() reads the stored row back, naming the earlier record whose hash it carries. Those
// links rest on the hashes noted so far, so issues must run in order and fresh() must come first
// in a case.
constexpr const char* kNif = "B12345674";

struct IssuingWriteTest : IssuingTest {
  // What the record's own step does.
  enum class Step { none, counted, failing };
  struct Issue {
    const char* mode;
    const char* number;  // empty: drawn inside the append
    int day;             // of March 2025
    Step step = Step::none;
  };

  int steps_run = 0;
  // Position n is what an answer calls #n+1. A refused issue adds nothing, so the count runs over
  // stored records: when the second of three issues is refused, the third still links to #1.
  std::vector<std::string> hashes;  // of the issues of the case that were stored, in order

  // The issue's answer as one line: the stored number, its PDF's file name and the issue it
  // links to ("#n", "-" for none), or the refusal's reason and text.
  std::string issue(const Issue& i) {
    set_setting("verifactu_mode", i.mode);
    Invoice invoice = issuing_invoice(kNif, i.number, "F1-2025");
    invoice.issue_date = DateTime(LocalDateTime{date::local_days{date::year{2025} / 3 / i.day}});
    RecordStep step;
    if (i.step == Step::counted) step = [this](const RecordTransaction&) { ++steps_run; };
    if (i.step == Step::failing) step = [](const RecordTransaction&) { throw std::runtime_error("link refused"); };
    // An empty number takes the call that draws one itself; a given number goes in as it stands,
    // which is how a case brings about a duplicate.
    const IssueResult r = std::string(i.number).empty()
                              ? service->create_numbered_invoice(invoice, issuing_system(), "es", step)
                              : service->create_invoice(invoice, issuing_system(), "es", true, false, step);
    if (!r) return std::string(issue_refusal_reason(r.code())) + ": " + r.message();
    return linked_line(r->invoice_id, fs::path(r->pdf_path).filename().string());
  }

  // The stored number, `file` and the stored issue the row links to.
  std::string linked_line(std::int64_t id, const std::string& file) {
    // The lookup comes before this record's own hash is added, so a record can link only to an
    // earlier one. A previous hash that matches none gives "-", the answer for the first record of
    // a chain; a link to something unknown reads the same and fails a case that expects #1.
    const std::string previous = column(id, "previous_hash").get<std::string>();
    std::string link = "-";
    for (std::size_t n = 0; n < hashes.size(); ++n) {
      if (hashes[n] == previous) link = "#" + std::to_string(n + 1);
    }
    hashes.push_back(column(id, "hash_value").get<std::string>());
    return column(id, "full_invoice_number").get<std::string>() + " " + file + " " + link;
  }

  Json commitment_until() const {
    return model_values::text_or_null(store->issuers().get_issuer_commitment(kNif).commitment_until);
  }

  // A fresh store and service for each case.
  void fresh(const std::string& name) {
    // The name must be new within the test's folder, or the case would open the database of an
    // earlier one. The service is built only after store and out point to the new case.
    store = std::make_shared<StorageService>((app.folder() / (name + ".db")).string());
    out = app.folder() / ("out-" + name);
    service = issuing_service(renderer);
    steps_run = 0;
    hashes.clear();
  }
};

// The text in brackets is the reason handed to note_database_damage() in both tests; change one
// and the other must follow.
const std::string kDamaged =
    "database_damaged: Error creating invoice: The database file is damaged (page 7 is broken). "
    "Restore the newest backup (Backups, Restore) or import a sound copy of the database; until then no invoice "
    "can be issued.";

}  // namespace

TEST_F(IssuingWriteTest, EachIssueAnswersItsWriteAndARefusalLeavesNothingBehind) {
  using S = Step;
  enum class Before { nothing, damage_noted, stem_on_disk };
  struct Case {
    const char* what;
    Before before;
    std::vector<Issue> issues;
    std::vector<std::string> answers;  // one per issue
    int rows;
    Json until;
    int steps;
  };
  // Answers after a refusal show what it left behind. In the date case 000002 dated 6 March is
  // refused, then a drawn number dated 7 March gets 000002: the number is still free, and a date
  // equal to the last one is accepted. In the last case the production record gets 000001 and no
  // link although a test record came before it, and the second test record links to #1, not #2, so
  // the two chains stay apart.
  const Case cases[] = {
      {"two numbered issues link",
       Before::nothing,
       {{"local_compliance", "000001", 7}, {"local_compliance", "000002", 8}},
       {"F1-2025-000001 Factura_F1-2025-000001.pdf -", "F1-2025-000002 Factura_F1-2025-000002.pdf #1"},
       2,
       nullptr,
       0},
      {"drawn numbers follow the series",
       Before::nothing,
       {{"local_compliance", "", 7}, {"local_compliance", "", 7}},
       {"F1-2025-000001 Factura_F1-2025-000001.pdf -", "F1-2025-000002 Factura_F1-2025-000002.pdf #1"},
       2,
       nullptr,
       0},
      {"a number the issuer holds",
       Before::nothing,
       {{"local_compliance", "000001", 7}, {"local_compliance", "000001", 8}, {"local_compliance", "000002", 8}},
       {"F1-2025-000001 Factura_F1-2025-000001.pdf -",
        "duplicate_number: Error creating invoice: The issuer B12345674 already holds the invoice number "
        "F1-2025-000001 in the series F1-2025",
        "F1-2025-000002 Factura_F1-2025-000002.pdf #1"},
       2,
       nullptr,
       0},
      {"dated before the invoice before it",
       Before::nothing,
       {{"local_compliance", "000001", 7}, {"local_compliance", "000002", 6}, {"local_compliance", "", 7}},
       {"F1-2025-000001 Factura_F1-2025-000001.pdf -",
        "invoice_date_before_previous: FechaExpedicionFactura 06-03-2025 is before 07-03-2025, the date of "
        "F1-2025-000001, issued before it in the series F1-2025: a series is numbered in date order, so the invoice "
        "needs that date or a later one",
        "F1-2025-000002 Factura_F1-2025-000002.pdf #1"},
       2,
       nullptr,
       0},
      {"a damaged file",
       Before::damage_noted,
       {{"local_compliance", "000001", 7}, {"production", "", 7}},
       {kDamaged, kDamaged},
       0,
       nullptr,
       0},
      {"a file of the stem already on disk",
       Before::stem_on_disk,
       {{"local_compliance", "000001", 7}},
       {"F1-2025-000001 Factura_F1-2025-000001_2.pdf -"},
       1,
       nullptr,
       0},
      {"the record's own step is stored with it",
       Before::nothing,
       {{"production", "", 7, S::counted}, {"production", "", 8, S::counted}},
       {"F1-2025-000001 Factura_F1-2025-000001.pdf -", "F1-2025-000002 Factura_F1-2025-000002.pdf #1"},
       2,
       "2025-12-31",
       2},
      {"a failing step stores neither the record, its number nor the binding",
       Before::nothing,
       {{"production", "", 7, S::failing}, {"local_compliance", "", 7}},
       {"creation_failed: Error creating invoice: link refused", "F1-2025-000001 Factura_F1-2025-000001.pdf -"},
       1,
       nullptr,
       0},
      {"a refused production issue binds nothing",
       Before::nothing,
       {{"local_compliance", "000001", 7}, {"production", "000001", 7}},
       {"F1-2025-000001 Factura_F1-2025-000001.pdf -",
        "duplicate_number: Error creating invoice: The issuer B12345674 already holds the invoice number "
        "F1-2025-000001 in the series F1-2025"},
       1,
       nullptr,
       0},
      {"test records number apart from the real ones",
       Before::nothing,
       {{"preproduction", "", 7}, {"production", "", 8}, {"preproduction", "", 8}},
       {"F1-2025-000001 Factura_F1-2025-000001.pdf -", "F1-2025-000001 Factura_F1-2025-000001_2.pdf -",
        "F1-2025-000002 Factura_F1-2025-000002.pdf #1"},
       3,
       "2025-12-31",
       0},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fresh("case" + std::to_string(++n));
    // Done after fresh(), since the note is made against the path of this case's database, and
    // before the first issue, which must already be refused.
    if (c.before == Before::damage_noted) note_database_damage(store->database().path(), "page 7 is broken");
    // An HTML page is enough to take the stem: the PDF then gets _2 while the invoice number stays
    // 000001.
    if (c.before == Before::stem_on_disk) write_file(out / "Factura_F1-2025-000001.html", "an older page");
    std::vector<std::string> answers;
    for (const Issue& i : c.issues) answers.push_back(issue(i));
    EXPECT_EQ(answers, c.answers);
    EXPECT_EQ(count_rows(), c.rows);
    EXPECT_EQ(commitment_until(), c.until);
    EXPECT_EQ(steps_run, c.steps);
    // Must hold after refusals too, and in the damaged case with no rows at all: a refusal may not
    // break the links between the records around it.
    EXPECT_TRUE(store->invoices().verify_hash_chain(kNif));
  }
}

// A batch keeps one connection over its rows: a row refused at a step of its append leaves
// the next rows to be issued on it; a damaged file refuses every row.
TEST_F(IssuingWriteTest, ARefusedRowOfABatchLeavesTheNextRowsToIssue) {
  const auto row = [](const char* date) {
    return Json{{"recipient_name", "Cliente"},
                {"recipient_nif", "12345678Z"},
                {"issue_date", date},
                {"items", {{{"description", "Hora"}, {"quantity", 2}, {"unit_price", 40}, {"vat_rate", 21}}}}};
  };
  struct Case {
    const char* what;
    bool damaged;
    std::vector<std::string> answers;
  };
  // Traced for the first case: 7 March gets 000001, 1 March is refused as earlier than it, and 8
  // March gets 000002 linked to #1, so the refused row used up no number.
  const Case cases[] = {
      {"a row dated before the one before it",
       false,
       {"F1-2025-000001 Factura_F1-2025-000001.pdf -",
        "invoice_date_before_previous: FechaExpedicionFactura 01-03-2025 is before 07-03-2025, the date of "
        "F1-2025-000001, issued before it in the series F1-2025: a series is numbered in date order, so the invoice "
        "needs that date or a later one",
        "F1-2025-000002 Factura_F1-2025-000002.pdf #1"}},
      {"a damaged file", true, {kDamaged, kDamaged, kDamaged}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fresh("batch" + std::to_string(++n));
    if (c.damaged) note_database_damage(store->database().path(), "page 7 is broken");
    Issuer issuer;
    issuer.name = "Taller Ruiz S.L.";
    issuer.nif = kNif;
    // The override puts the three rows in one series. Dates are compared within a series, so the
    // refusal of the second row depends on it.
    const BatchResult b = InvoiceBatch(*service).issue(
        {.rows = read_batch_rows(Json::array({row("07/03/2025"), row("01/03/2025"), row("08/03/2025")})),
         .series_override = "F1-2025"},
        issuing_system(), issuer, nullptr);
    std::vector<std::string> answers;
    for (const BatchRow& r : b.results) {
      if (!r.outcome) {
        answers.push_back(std::string(issue_refusal_reason(r.outcome.code())) + ": " + r.outcome.message());
        continue;
      }
      // A connection of its own, opened once the batch has returned, reads only what was
      // committed. It is declared before the statement, which must be gone before the connection
      // closes.
      auto db = store->database().connect();
      SQLite::Statement q(db, "SELECT id FROM invoices WHERE full_invoice_number = ?");
      q.bind(1, r.outcome->invoice_number);
      // The id can be read only after executeStep() has found a row. Results are taken in order,
      // so although the whole batch is stored by now, a record is matched only against the rows
      // before it.
      answers.push_back(q.executeStep()
                            ? linked_line(q.getColumn(0).getInt64(), fs::path(r.outcome->pdf_path).filename().string())
                            : r.outcome->invoice_number + " not stored");
    }
    EXPECT_EQ(answers, c.answers);
    EXPECT_TRUE(store->invoices().verify_hash_chain(kNif));
  }
}
