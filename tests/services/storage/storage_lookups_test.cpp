// Stored invoices read back: views with status, list, look-ups, export rows, removal.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <vector>

#include <SQLiteCpp/Transaction.h>

#include "storage_fixture.h"
#include "utils/errors.h"
#include "utils/json.h"
#include "utils/timezone.h"

using namespace nubelia;
using namespace nubelia::test;

namespace {

// Puts invoice rows straight into the table, so that a test can choose any column, including NULL,
// empty or broken data, and then reads them back through the store's invoice and submission
// methods. Rows are told apart by the id each insert returns, and chained through previous_hash,
// which names another row's hash_value. Some tests pin the clock or write through connections of
// their own; the fixture takes the pinned clock away afterwards, so that a fixed date doesn't
// carry over.
class StorageLookups : public StorageTest {
 protected:
  // Starts from a small F1 invoice and lets the entries of extra replace or add columns, then
  // returns the new row's id. A null in extra replaces a default too.
  std::int64_t invoice(const Json& extra) {
    // Static, so the number keeps rising across tests and calls and every default fingerprint
    // differs; rows that shared one would collide.
    static int n = 0;
    Json cols = {{"hash_value", fake_hash("inv" + std::to_string(++n))},
                 {"invoice_type", "F1"},
                 {"invoice_data", R"({"invoice_number": "1", "subtotal": 10.0})"}};
    for (auto it = extra.begin(); it != extra.end(); ++it) cols[it.key()] = it.value();
    return insert_row(cols);
  }
  void TearDown() override { set_clock_for_tests({}); }
};

}  // namespace

TEST_F(StorageLookups, InvoiceWithStatusCarriesTheRowAndThePreviousRecord) {
  const auto first = invoice(
      {{"hash_value", "P"}, {"previous_hash", nullptr}, {"full_invoice_number", "F-1"}, {"issue_date", "2026-03-07"}});
  const auto second = invoice({{"hash_value", "Q"},
                               {"previous_hash", "P"},
                               {"aeat_status", "Correcto"},
                               {"aeat_csv", "CSV1"},
                               {"pdf_path", "/x.pdf"}});
  auto a = store.invoices().get_invoice_with_status(first);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->row.id, first);
  // NULL in previous_hash and an unset pdf_path are handed out as empty text, while the CSV and
  // the submission time stay unset optionals.
  EXPECT_EQ(a->row.previous_hash, "");
  EXPECT_EQ(a->previous_invoice_number, "");
  EXPECT_EQ(a->previous_invoice_date, "");
  EXPECT_EQ(a->row.pdf_path, "");
  EXPECT_FALSE(a->row.aeat_csv);
  EXPECT_FALSE(a->row.aeat_submitted_at);
  EXPECT_EQ(a->row.written_document()["subtotal"], 10.0);

  auto b = store.invoices().get_invoice_by_id(second);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->row.written_document(), Json::parse(R"({"invoice_number": "1", "subtotal": 10.0})"));
  EXPECT_EQ(b->row.hash_value, "Q");
  EXPECT_EQ(b->row.previous_hash, "P");
  // Found by following previous_hash "P" to the first row; its stored date 2026-03-07 is shown day
  // first.
  EXPECT_EQ(b->previous_invoice_number, "F-1");
  EXPECT_EQ(b->previous_invoice_date, "07-03-2026");
  EXPECT_EQ(b->row.aeat_status, "Correcto");
  EXPECT_EQ(b->row.aeat_csv, "CSV1");
  EXPECT_EQ(b->row.pdf_path, "/x.pdf");

  EXPECT_FALSE(store.invoices().get_invoice_with_status(999));
  // The row exists, but without a document it is answered like an unknown id.
  const auto empty = invoice({{"invoice_data", ""}});
  EXPECT_FALSE(store.invoices().get_invoice_with_status(empty));
}

// A year-first date is turned round, with or without a "T" time, and its parts are padded:
// 2025-3-1 becomes 01-03-2025. Text that isn't a real day (30 February) or has something else
// behind the date is passed on untouched, and NULL becomes empty text.
TEST_F(StorageLookups, PreviousIssueDateIsHandedOutDayFirstWhenItReadsAsADate) {
  struct Case {
    Json stored;
    const char* shown;
  } cases[] = {
      {"2025-03-01", "01-03-2025"},
      {"2025-03-01T10:15:00", "01-03-2025"},
      {"2025-3-1", "01-03-2025"},
      {"01-03-2025", "01-03-2025"},
      {"2025-02-30", "2025-02-30"},
      {"2025-03-01 10:15:00", "2025-03-01 10:15:00"},
      {"2025-03-01x", "2025-03-01x"},
      {"2025/03/01", "2025/03/01"},
      {"", ""},
      {nullptr, ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A fingerprint of its own for each case, so the second invoice links to the row just stored
    // and not to one of an earlier case.
    const std::string prev = "PREV" + std::to_string(n++);
    invoice({{"hash_value", prev}, {"issue_date", c.stored}});
    const auto id = invoice({{"previous_hash", prev}});
    EXPECT_EQ(store.invoices().get_invoice_with_status(id)->previous_invoice_date, c.shown) << c.stored;
  }
  // A previous fingerprint that names no record.
  const auto orphan = invoice({{"previous_hash", "GONE"}});
  const auto r = *store.invoices().get_invoice_with_status(orphan);
  // The link is still shown as stored; only the number and date looked up through it are empty.
  EXPECT_EQ(r.row.previous_hash, "GONE");
  EXPECT_EQ(r.previous_invoice_number, "");
  EXPECT_EQ(r.previous_invoice_date, "");
}

TEST_F(StorageLookups, InvoicesByStatusMatchExactlyNewestFirst) {
  const auto older = invoice({{"aeat_status", "pending"}, {"generation_timestamp", "2026-01-01T10:00:00+01:00"}});
  const auto tie1 = invoice({{"aeat_status", "pending"}, {"generation_timestamp", "2026-02-01T10:00:00+01:00"}});
  // Same status and generation time as tie1: the higher id comes first, hence tie2, tie1, older.
  const auto tie2 = invoice({{"aeat_status", "pending"}, {"generation_timestamp", "2026-02-01T10:00:00+01:00"}});
  // None of these four may be listed: one has no data, one only begins with the status, one
  // differs in case and one has no status at all.
  invoice({{"aeat_status", "pending"}, {"invoice_data", nullptr}});
  invoice({{"aeat_status", "pending:x"}});
  invoice({{"aeat_status", "Pending"}});
  invoice({{"aeat_status", nullptr}});
  const auto list = store.submissions().get_invoices_by_status("pending");
  std::vector<std::int64_t> ids;
  for (const auto& r : list) ids.push_back(r.id);
  EXPECT_EQ(ids, (std::vector<std::int64_t>{tie2, tie1, older}));
  EXPECT_TRUE(list[0].previous_hash.empty());

  // Missing data is passed over, but data that isn't JSON makes the whole listing throw, even
  // though the other rows are readable.
  invoice({{"aeat_status", "pending"}, {"invoice_data", "[broken"}});
  EXPECT_THROW(store.submissions().get_invoices_by_status("pending"), nlohmann::json::parse_error);
}

// Every read of a stored row hands out the invoice the model's reader makes of its
// document, or that reader's refusal raised only where the invoice is asked for: the row is
// still listed, its document as stored.
TEST_F(StorageLookups, RowsCarryTheInvoiceTheModelReadsOrItsRefusal) {
  struct Case {
    const char* data;
    const char* number;  // nullptr: the reader refuses the document
  };
  // A series is joined to the number with a dash, as in "A-7", and a lone number stands by itself.
  // A text in subtotal doesn't stop the reader, while lines that are no list or a rate that is no
  // number do.
  const Case cases[] = {
      {R"({"invoice_number": "7", "invoice_series": "A", "items": [{"quantity": 2, "unit_price": 1.25}]})", "A-7"},
      {R"({"invoice_number": "8", "subtotal": "kept as stored"})", "8"},
      {"null", ""},                                              // an empty record
      {R"({"invoice_number": "9", "items": "none"})", nullptr},  // lines that are no list
      {R"({"invoice_number": "10", "irpf_rate": "abc"})", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data);
    const auto id = invoice({{"invoice_data", c.data}, {"aeat_status", "pending"}});
    const auto view = store.invoices().get_invoice_by_id(id);
    ASSERT_TRUE(view);
    const Json stored = Json::parse(c.data);
    // A stored "null" is handed out as an empty object, so callers can look up keys without a
    // check of their own.
    EXPECT_EQ(view->row.written_document(), stored.is_null() ? Json::object() : stored);
    auto listed = store.invoices().get_all_invoices(InvoiceStore::kEveryRow);
    // Rows of earlier cases are still in the table, so the full list is cut down to the row under
    // test.
    std::erase_if(listed, [id](const StoredInvoiceRow& r) { return r.id != id; });
    ASSERT_EQ(listed.size(), 1u);
    const auto pending = store.submissions().get_invoices_by_status("pending");
    ASSERT_EQ(pending.size(), 1u);
    // The single view, the full list and the list by status are separate ways to a row and must
    // agree on its invoice or on its refusal.
    const std::vector<const StoredInvoiceRow*> reads = {&view->row, &listed[0], &pending[0]};
    for (const StoredInvoiceRow* read : reads) {
      if (c.number) {
        ASSERT_NE(read->readable_invoice(), nullptr);
        EXPECT_EQ(read->invoice().full_invoice_number(), c.number);
        // Comparing addresses shows that both calls give the same object, not two equal ones built
        // from the document.
        EXPECT_EQ(&read->invoice(), read->readable_invoice());  // read once
      } else {
        // The same refusal has two forms: a null pointer for callers that can go on without the
        // invoice, an exception for those that need it.
        EXPECT_EQ(read->readable_invoice(), nullptr);
        EXPECT_THROW(static_cast<void>(read->invoice()), InvalidValueError);
      }
    }
    if (c.number && std::string(c.number) == "A-7") {
      // The document names no subtotal, so the value comes from its line: 2 x 1.25 = 2.5.
      EXPECT_EQ(view->row.invoice().subtotal(), 2.5);
    }
    // Takes the row out of "pending", so that the next case finds just its own row under that
    // status.
    store.submissions().update_aeat_status(id, "Correcto");
  }
  // A row built by hand holds no document. That is a misuse by the caller and raises a different
  // error from an unreadable document.
  EXPECT_THROW(static_cast<void>(StoredInvoiceRow().invoice()), std::logic_error);
}

TEST_F(StorageLookups, ListIsPagedAndFilteredByMode) {
  // The imported seed is itself stored as a row, so it takes a place in the lists below.
  store.numbering().import_hash_seed("S", fake_hash("seed"), "1", "01-01-2025");
  const auto prod = invoice({{"environment", "production"}, {"generation_timestamp", "2026-03-02"}});
  invoice({{"environment", "local_compliance"}, {"invoice_data", ""}, {"generation_timestamp", "2026-03-03"}});
  const auto local = invoice(
      {{"environment", "local_compliance"}, {"previous_hash", nullptr}, {"generation_timestamp", "2026-03-01"}});

  auto ids = [](const std::vector<StoredInvoiceRow>& list) {
    std::vector<std::int64_t> out;
    for (const auto& r : list) out.push_back(r.id);
    return out;
  };
  const auto all = store.invoices().get_all_invoices(100, 0, std::nullopt);
  ASSERT_EQ(all.size(), 3u);  // the row without data is left out
  // The last of the three is the local row of 1 March, whose previous_hash was stored as NULL.
  EXPECT_EQ(all[2].previous_hash, "");
  EXPECT_EQ(ids(store.invoices().get_all_invoices(100, 0, "production")), (std::vector<std::int64_t>{prod}));
  const auto locals = store.invoices().get_all_invoices(100, 0, "local_compliance");
  ASSERT_EQ(locals.size(), 2u);
  EXPECT_EQ(locals[0].written_document()["is_seed"], true);  // the seed's stamp is today's: newest
  EXPECT_EQ(locals[1].id, local);
  // The page of two rows holds one record: the limit counts rows before skipping.
  EXPECT_EQ(store.invoices().get_all_invoices(2, 1, "").size(), 1u);
}

TEST_F(StorageLookups, LookupsByHashAndNumber) {
  const auto with_series = invoice({{"hash_value", "H1"}, {"invoice_series", "F1-2026"}, {"invoice_number", "000001"}});
  invoice({{"hash_value", "H2"}, {"invoice_series", ""}, {"invoice_number", "000009"}});
  EXPECT_EQ(store.invoices().get_invoice_by_hash("H1")->written_document(),
            Json::parse(R"({"invoice_number": "1", "subtotal": 10.0})"));
  EXPECT_FALSE(store.invoices().get_invoice_by_hash("h1"));
  // Without a series, only an invoice whose series is empty can match. 000001 has one and isn't
  // found, while 000009 is. The number compared is the column's, as the document of both rows says
  // "1".
  EXPECT_FALSE(store.invoices().get_invoice_by_number("000001"));
  const auto found = store.invoices().get_invoice_by_number("000001", "F1-2026");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->id, with_series);
  EXPECT_TRUE(store.invoices().get_invoice_by_number("000009"));
}

TEST_F(StorageLookups, ExportRowsYearsAndIssuers) {
  invoice({{"issuer_nif", "B1"},
           {"issuer_name", "Old name"},
           {"issue_date", "2025-12-31T00:00:00"},
           {"generation_timestamp", "2025-12-31T09:00:00+01:00"},
           {"total_amount", 121}});
  invoice({{"issuer_nif", "B1"},
           {"issuer_name", "New name"},
           {"issue_date", "2026-01-02"},
           {"generation_timestamp", "2026-01-02T09:00:00+01:00"},
           {"total_amount", 12.5}});
  // The year stands at the end here, so the row must not turn up in the export for 2025, which
  // expects a single row.
  invoice({{"issuer_nif", "B1"}, {"issue_date", "31-12-2025"}});  // not readable as a date
  invoice({{"issuer_nif", "B2"},
           {"issuer_name", nullptr},
           {"issue_date", "2024-06-01"},
           {"generation_timestamp", "2024-06-01T09:00:00+02:00"}});
  // A row without an issuer still counts in the years of the whole table (2023), but gives no
  // entry in the list of issuers.
  invoice({{"issuer_nif", ""}, {"issue_date", "2023-01-01"}});
  // Both B3 rows are seeds, one imported and one inserted by type. They aren't invoices, so B3 has
  // no years and no place among the issuers.
  store.numbering().import_hash_seed("S", fake_hash("s1"), "1", "2022-01-01", "B3");
  insert_row({{"issuer_nif", "B3"}, {"invoice_type", "SEED"}, {"issue_date", "2021-01-01"}, {"hash_value", "S2"}});

  // An empty issuer doesn't mean every issuer: nothing is exported, although B1 has an invoice in
  // 2025.
  EXPECT_TRUE(store.invoices().get_invoices_for_export(2025, "").empty());
  const auto rows = store.invoices().get_invoices_for_export(2025, "B1");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].issuer_name, "Old name");
  EXPECT_EQ(rows[0].issue_date, "2025-12-31T00:00:00");
  EXPECT_EQ(rows[0].total_amount, 121);
  // The amount keeps its stored number type, 121 and not 121.0, and an amount that was never
  // stored is null instead of 0.
  EXPECT_TRUE(rows[0].total_amount.is_number_integer());
  EXPECT_TRUE(rows[0].subtotal.is_null());
  EXPECT_EQ(rows[0].signed_xml, "");
  EXPECT_FALSE(rows[0].invoice_data.empty());

  EXPECT_EQ(store.invoices().get_years_with_invoices("B1"), (std::vector<int>{2026, 2025}));
  EXPECT_TRUE(store.invoices().get_years_with_invoices("B3").empty());
  EXPECT_EQ(store.invoices().get_years_with_invoices(), (std::vector<int>{2026, 2025, 2024, 2023}));

  using Pair = std::pair<std::string, std::string>;
  // One pair per issuer: B1 goes by the name on its 2026 record, not the one of 2025, and B2's
  // NULL name reads as empty text.
  EXPECT_EQ(store.invoices().get_issuers_with_invoices(), (std::vector<Pair>{{"B1", "New name"}, {"B2", ""}}));
}

// An issue date stored with an offset belongs to the year it names, not to the UTC year.
TEST_F(StorageLookups, ExportYearFollowsTheDatePartOfTheIssueDate) {
  // The first two cases fall in the other year once converted: 00:30 at +01:00 is 23:30 UTC on 31
  // December 2025, and 23:30 at -02:00 is 01:30 UTC on 1 January 2026.
  struct Case {
    const char* issue_date;
    int year;
  } cases[] = {
      {"2026-01-01T00:30:00+01:00", 2026},
      {"2025-12-31T23:30:00-02:00", 2025},
      {"2026-01-01T00:00:00", 2026},
      {"2025-12-31", 2025},
  };
  for (const auto& c : cases) {
    // Each case has a database of its own, so the years found come from one row. The directory is
    // declared before the service and therefore outlives it, as the file is in use until the
    // service is gone.
    TempDir other;
    StorageService s((other / "invoices.db").string());
    auto db = s.database().connect();
    // No invoice_data is written, and the row is exported all the same; unlike the list, the
    // export doesn't leave it out.
    SQLite::Statement q(db,
                        "INSERT INTO invoices (issuer_nif, invoice_type, issue_date, hash_value) VALUES (?, ?, ?, ?)");
    q.bind(1, "B1");
    q.bind(2, "F1");
    q.bind(3, c.issue_date);
    q.bind(4, fake_hash(c.issue_date));
    q.exec();
    EXPECT_EQ(s.invoices().get_invoices_for_export(c.year, "B1").size(), 1u) << c.issue_date;
    EXPECT_TRUE(s.invoices().get_invoices_for_export(c.year == 2025 ? 2026 : 2025, "B1").empty()) << c.issue_date;
    EXPECT_EQ(s.invoices().get_years_with_invoices("B1"), std::vector<int>{c.year}) << c.issue_date;
  }
}

TEST_F(StorageLookups, PurgeRemovesRecordsInsertedBeforeTheCutoffDate) {
  // Four years before 10 May 2026 is 10 May 2022. The clock says 15:00, but the cutoff is a date:
  // a row from midnight of that day is kept, and one from a second earlier goes.
  set_clock_for_tests([] { return SysTime{date::sys_days{date::year{2026} / 5 / 10}} + std::chrono::hours(15); });
  const auto day_before = invoice({{"created_at", "2022-05-09 23:59:59"}, {"aeat_status", "Correcto"}});
  const auto on_cutoff = invoice({{"created_at", "2022-05-10 00:00:00"}});
  const auto late_on_cutoff = invoice({{"created_at", "2022-05-10 23:59:59"}});
  EXPECT_EQ(store.invoices().purge_invoices_older_than(4), 1);
  EXPECT_EQ(column(day_before, "id"), "<no row>");
  EXPECT_EQ(column(on_cutoff, "id"), on_cutoff);
  EXPECT_EQ(column(late_on_cutoff, "id"), late_on_cutoff);
  // The answer is the number of rows removed, so a second run finds nothing left.
  EXPECT_EQ(store.invoices().purge_invoices_older_than(4), 0);

  const auto today = invoice({{"created_at", "2026-05-10 08:00:00"}});
  // Zero years puts the cutoff at today: the two rows of 2022 go, and the one from 08:00 this
  // morning stays.
  EXPECT_EQ(store.invoices().purge_invoices_older_than(0), 2);
  EXPECT_EQ(column(today, "id"), today);

  // 29 February back to a year without it: the 28th.
  set_clock_for_tests([] { return SysTime{date::sys_days{date::year{2028} / 2 / 29}}; });
  // One year back from 29 February 2028 is taken as 28 February 2027, so the row of the 27th is
  // removed and the one of the 28th is kept.
  const auto before = invoice({{"created_at", "2027-02-27 12:00:00"}});
  const auto after = invoice({{"created_at", "2027-02-28 12:00:00"}});
  EXPECT_EQ(store.invoices().purge_invoices_older_than(1), 2);  // with the record of 2026
  EXPECT_EQ(column(before, "id"), "<no row>");
  EXPECT_EQ(column(after, "id"), after);
}

TEST_F(StorageLookups, OnlyTheNewestRecordOfItsChainCanBeDeleted) {
  // The chains: a2 follows a1 under B1, b1 stands alone under B2, and the record without issuer
  // follows a2.
  const auto a1 = insert_record("B1", fake_hash("a1"), "", "F1-2026", "000001");
  const auto b1 = insert_record("B2", fake_hash("b1"), "", "F1-2026", "000002");
  const auto a2 = insert_record("B1", fake_hash("a2"), fake_hash("a1"), "F1-2026", "000003");
  // A record without issuer links to the whole table's tail.
  const auto loose = insert_record("", fake_hash("x"), fake_hash("a2"), "F1-2026", "000004");

  // a2 is B1's newest, but the record without issuer is chained to it.
  for (auto id : {a1, a2}) {
    // a1 is held by a2 and a2 by the record without issuer. What counts is whether another row
    // links to the record, not only whether it is its issuer's newest.
    EXPECT_THROW(store.invoices().delete_invoice_by_id(id), NotChainTailError) << id;
    EXPECT_EQ(column(id, "id"), id);
  }
  EXPECT_TRUE(store.invoices().delete_invoice_by_id(loose));
  // B2's only record is its chain's newest; nothing links to it.
  EXPECT_TRUE(store.invoices().delete_invoice_by_id(b1));
  // The order matters: a2 became free when the record chained to it went, and a1 becomes free only
  // once a2 is gone.
  EXPECT_TRUE(store.invoices().delete_invoice_by_id(a2));
  EXPECT_TRUE(store.invoices().delete_invoice_by_id(a1));
  EXPECT_EQ(count("SELECT COUNT(*) FROM invoices"), 0);
}

TEST_F(StorageLookups, RectifyingInvoiceOfARowIsFoundByTheSeriesAndNumberItNames) {
  const auto original = insert_record("B1", fake_hash("o"), "", "F1-2026", "000001");
  const auto other = insert_record("B1", fake_hash("p"), fake_hash("o"), "F1-2026", "000002");
  EXPECT_EQ(store.invoices().get_rectifying_invoice_of(original), std::nullopt);

  // Stores a correction under a series and number of its own, such as R5-2026 and 3. The invoice
  // it corrects is named only inside the document, by original series and number.
  auto rectifying = [&](const std::string& nif, const std::string& type, const std::string& number, int n) {
    Json data = {{"invoice_series", type + "-2026"},
                 {"invoice_number", std::to_string(n)},
                 {"original_invoice_series", "F1-2026"},
                 {"original_invoice_number", number}};
    return insert_row({{"invoice_series", type + "-2026"},
                       {"invoice_number", std::to_string(n)},
                       {"invoice_type", type},
                       {"issuer_nif", nif},
                       {"hash_value", fake_hash("r" + std::to_string(n))},
                       {"invoice_data", data.dump()}});
  };
  rectifying("B2", "R1", "000001", 1);  // another issuer's
  rectifying("B1", "F1", "000001", 2);  // not a rectifying type
  // Type and issuer fit, so this row is a candidate until its data is read. Unreadable data must
  // be passed over and not make the search throw.
  insert_row({{"invoice_type", "R1"}, {"issuer_nif", "B1"}, {"invoice_data", "not json"}});
  EXPECT_EQ(store.invoices().get_rectifying_invoice_of(original), std::nullopt);

  const auto r5 = rectifying("B1", "R5", "000001", 3);
  EXPECT_EQ(store.invoices().get_rectifying_invoice_of(original), r5);
  // This one shares issuer and series with the original, but no correction names its number
  // 000002.
  EXPECT_EQ(store.invoices().get_rectifying_invoice_of(other), std::nullopt);
  EXPECT_EQ(store.invoices().get_rectifying_invoice_of(999), std::nullopt);
}

// Pages of the list over rows that tie on their generation time, lack one or hold no data:
// each page (first, deep, last, past the end, whole or by mode or issuer) lists the rows it
// always has, whichever end of the list the store reads it from.
TEST_F(StorageLookups, ListPagesKeepTheirRowsOnTiesGapsAndFilters) {
  // The 23 rows get the ids 1 to 23, which the expected pages rely on. The generation day is 10 +
  // i % 7, so three or four rows share each day; multiples of 3 are production and multiples of 4
  // belong to the second issuer.
  for (int i = 1; i <= 23; ++i) {
    Json row = {{"environment", i % 3 ? "local_compliance" : "production"},
                {"issuer_nif", i % 4 ? "B12345674" : "A11111111"},
                {"generation_timestamp", "2026-03-" + std::to_string(10 + i % 7)}};
    // A row without a generation time sorts behind all the others, so 5 closes the full list.
    if (i == 5) row["generation_timestamp"] = nullptr;
    // These rows keep their place in the count but aren't shown. The page from offset 14 covers 2,
    // 22, 15, 8 and 1, and lists four of them.
    if (i == 8 || i == 17) row["invoice_data"] = "";
    invoice(row);
  }
  const auto ids = [](const std::vector<StoredInvoiceRow>& list) {
    std::string out;
    for (const auto& r : list) out += (out.empty() ? "" : " ") + std::to_string(r.id);
    return out;
  };
  // No mode and an empty issuer mean no filter. With a filter, the offset counts the matching rows
  // only: production rows of B12345674 run 6, 18, 3, 9, so skipping two gives 3 and 9.
  const struct {
    const char* name;
    int limit, offset;
    std::optional<std::string> environment;
    std::string issuer;
    const char* rows;
  } pages[] = {
      {"first page", 5, 0, std::nullopt, "", "20 13 6 19 12"},
      {"a deep page", 5, 10, std::nullopt, "", "3 23 16 9 2"},
      {"past the middle", 5, 14, std::nullopt, "", "2 22 15 1"},
      {"the last page", 5, 20, std::nullopt, "", "14 7 5"},
      {"a page ending on the last row", 3, 20, std::nullopt, "", "14 7 5"},
      {"past the end", 5, 25, std::nullopt, "", ""},
      {"one row, the oldest", 1, 22, std::nullopt, "", "5"},
      {"every row from a place", InvoiceStore::kEveryRow, 18, std::nullopt, "", "1 21 14 7 5"},
      {"a mode, deep", 4, 4, "local_compliance", "", "4 10 23"},
      {"an issuer, last", 4, 16, std::nullopt, "B12345674", "7 5"},
      {"a mode and an issuer", 2, 2, "production", "B12345674", "3 9"},
  };
  for (const auto& page : pages) {
    EXPECT_EQ(ids(store.invoices().get_all_invoices(page.limit, page.offset, page.environment, page.issuer)), page.rows)
        << page.name;
  }
}

// The row count the table keeps (which places the list's pages near its oldest end) follows
// every way rows come and go: inserts, the rows INSERT OR REPLACE and REPLACE put out, a
// rolled-back write, deletes, the purge, another program's writes and a whole-table delete;
// after each write, the list's last page is the one OFFSET reads.
TEST_F(StorageLookups, TheKeptRowCountFollowsEveryWriteOfTheRows) {
  // Fixes the purge's cutoff at 10 May 2022, so the rows dated 2019 in that step are old enough
  // whatever the real date.
  set_clock_for_tests([] { return SysTime{date::sys_days{date::year{2026} / 5 / 10}}; });
  const auto add = [&](const std::string& hash, const char* generated) {
    return invoice({{"hash_value", hash}, {"generation_timestamp", generated}});
  };
  // Runs SQL on a connection that closes at the end of the statement, past the store's own insert
  // and delete methods.
  const auto write = [&](const std::string& sql) { store.database().connect().exec(sql); };
  // The steps build on each other and must run in this order. A replacement takes one row out and
  // puts one in, so the count stays at 6 through both of them.
  const struct {
    const char* name;
    std::function<void()> write;
    std::int64_t rows;
  } steps[] = {
      {"rows inserted",
       [&] {
         for (int i = 1; i <= 6; ++i) add("K" + std::to_string(i), i == 3 ? "2026-03-01" : "2026-03-02");
       },
       6},
      {"a row put out by INSERT OR REPLACE of its id",
       [&] { write("INSERT OR REPLACE INTO invoices (id, hash_value, invoice_data) VALUES (2, 'K2b', '{}')"); }, 6},
      {"a row put out by REPLACE of its fingerprint",
       [&] { write("REPLACE INTO invoices (hash_value, invoice_data) VALUES ('K4', '{}')"); }, 6},
      {"a write rolled back",
       [&] {
         auto db = store.database().connect();
         // Never committed, so the insert is undone when tx is destroyed. tx is declared after db
         // and goes first, while the connection is still open.
         SQLite::Transaction tx(db);
         db.exec("INSERT INTO invoices (hash_value, invoice_data) VALUES ('K7', '{}')");
       },
       6},
      {"a record deleted", [&] { EXPECT_TRUE(store.invoices().delete_invoice("K5")); }, 5},
      {"old rows purged",
       [&] {
         // K1 and K3 are still there under these names; K2, K4 and K5 were replaced or deleted by
         // the steps before. Two of five rows go, which leaves three.
         write("UPDATE invoices SET created_at = '2019-01-01 00:00:00' WHERE hash_value IN ('K1', 'K3')");
         EXPECT_EQ(store.invoices().purge_invoices_older_than(4), 2);
       },
       3},
      {"rows written and deleted by another program",
       [&] {
         // Opened directly on the file and not through the store, so the count has to follow
         // writes the store knows nothing of. Two rows in and one out make 3 into 4.
         SQLite::Database other(path, SQLite::OPEN_READWRITE);
         other.exec("INSERT INTO invoices (hash_value, invoice_data) VALUES ('K8', '{}'), ('K9', '{}')");
         other.exec("DELETE FROM invoices WHERE hash_value = 'K8'");
       },
       4},
      {"every row deleted", [&] { write("DELETE FROM invoices"); }, 0},
      {"rows again", [&] { add("K10", "2026-03-03"); }, 1},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    step.write();
    // The real count, the kept count and the count the list reports must agree after each step, so
    // a drift shows at the write that caused it.
    EXPECT_EQ(count("SELECT COUNT(*) FROM invoices"), step.rows);
    EXPECT_EQ(count("SELECT total FROM invoice_row_count"), step.rows);
    EXPECT_EQ(store.invoices().count_listed_invoices(std::nullopt, ""), step.rows);
    std::vector<std::int64_t> by_offset;
    {
      auto db = store.database().connect();
      SQLite::Statement q(db, "SELECT id FROM invoices ORDER BY generation_timestamp DESC, id DESC LIMIT 2 OFFSET ?");
      // Skips all but the last two rows: with 6 rows the offset is 4. It never falls below 1, so
      // with one row or none both pages are empty.
      q.bind(1, std::max<std::int64_t>(1, step.rows - 2));
      while (q.executeStep()) by_offset.push_back(q.getColumn(0).getInt64());
    }
    std::vector<std::int64_t> listed;
    // The same limit and offset through the store. All rows in this test hold data, so none is
    // left out and the ids can be compared one to one.
    for (const auto& row :
         store.invoices().get_all_invoices(2, static_cast<int>(std::max<std::int64_t>(1, step.rows - 2))))
      listed.push_back(row.id);
    EXPECT_EQ(listed, by_offset);
  }
}
