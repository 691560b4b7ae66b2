// The invoice register's page methods (list, detail, e-mail refusals, files, clipboard),
// the yearly record export and the event-log views, called through the dispatcher on a
// real SQLite file as the page calls them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <tuple>

#include "api/page_answers.h"
#include "bridge_fixture.h"
#include "config/data_folders.h"
#include "models/invoice.h"
#include "services/verifactu/zip_entries.h"
#include "support/log_capture.h"
#include "utils/os_utils.h"

namespace nubelia::test {
namespace {

namespace fs = std::filesystem;

// Each test stores its rows first, calls a page method by its name with JSON arguments, and
// compares the JSON answer, often down to the key order. Most invoice rows go in by plain SQL,
// which lets one table hold current, older and deliberately odd record shapes. The opener, the
// dialogs and the clipboard are replaced by test doubles, so a test sets what they answer and
// reads back what they were asked. After the answer, many tests also look at what the call left
// behind: events on an issuer's chain, files in the exports folder, log lines. The exports depend
// on order: an issuer must be active or named, and dialogs must be installed or a path given,
// before an archive is written.
constexpr const char* kIssuerA = "B12345674";
// The second issuer lets a test show that a filter, an export or an event touched one issuer and
// left the other alone.
constexpr const char* kIssuerB = "12345678Z";

// Clipboard double that keeps each copied text in order. With fail set it throws before storing,
// so texts holds the successful copies only, and the exception's message is what the page method
// has to turn into its answer.
class RecordingClipboard : public api::Clipboard {
 public:
  bool fail = false;
  std::vector<std::string> texts;
  void copy_text(const std::string& text) override {
    if (fail) throw std::runtime_error("clipboard owner vanished");
    texts.push_back(text);
  }
};

// Describes one row of the invoices table for add(). The tests fill it by position (data, hash,
// status, timestamp, environment), so a new field belongs at the end; one put in between would
// silently shift the values of the existing calls. pdf_path comes last and is set by name where a
// test needs it.
struct StoredRecord {
  Json data;
  // An empty hash is stored as null, as with status; the flat record in the whole-answer test uses
  // this to show that both hash fields then come out empty.
  std::string hash;
  std::string status;  // empty: stored as null
  std::string timestamp = "2025-01-01T10:00:00+01:00";
  std::string environment = "local";
  std::string pdf_path;
};

// Fixture for the whole suite: it adds a recording opener, optional dialogs and the helpers that
// seed issuers and invoices to the base fixture's API object and store.
class RegisterViewApi : public BridgePageTest {
 protected:
  // The base set-up has to run first because the opener is installed on the api_ object. From then
  // on a test reads opener_->opened to see what would have been opened, and sets opener_->answer
  // to false to play a failed opening.
  void SetUp() override {
    BridgePageTest::SetUp();
    api_->set_opener(opener_);
  }

  // Inserts the row directly, without the issuing path and its rules, and returns the row id that
  // the page methods take as db_id. Columns not named in the statement keep their table defaults;
  // a test that needs them updates the row afterwards.
  std::int64_t add(const StoredRecord& r) {
    auto db = store().database().connect();
    // The issuer column as the issuing path writes it beside the record.
    std::string issuer_nif;
    // The nested issuer object wins over the flat issuer_nif key. A record with neither, such as a
    // seed, gets an empty string in the column, not null.
    if (r.data.contains("issuer") && r.data["issuer"].is_object()) {
      issuer_nif = r.data["issuer"].value("nif", "");
    } else {
      issuer_nif = r.data.value("issuer_nif", "");
    }
    SQLite::Statement q(db,
                        "INSERT INTO invoices (invoice_data, hash_value, aeat_status, generation_timestamp, "
                        "environment, pdf_path, issuer_nif) VALUES (?, ?, ?, ?, ?, ?, ?)");
    q.bind(1, r.data.dump());
    // Binding an index without a value stores SQL null. That differs from an empty string: a null
    // status is shown as "pending" in the list and as empty text in the detail.
    if (r.hash.empty()) {
      q.bind(2);
    } else {
      q.bind(2, r.hash);
    }
    if (r.status.empty()) {
      q.bind(3);
    } else {
      q.bind(3, r.status);
    }
    q.bind(4, r.timestamp);
    q.bind(5, r.environment);
    q.bind(6, r.pdf_path);
    q.bind(7, issuer_nif);
    q.exec();
    // SQLite keeps the last inserted row id per connection, so it must be read from the same
    // connection that ran the insert, before that connection closes on return.
    return db.getLastInsertRowid();
  }
  // An invoice as the issuing path stores it (nested parties).
  static Json nested(const std::string& issuer, const std::string& number) {
    // The figures are chosen so that the two totals differ: base plus VAT is 100 + 21 = 121, which
    // the list shows, while the stored total_amount is 106, which the detail shows. The "stray"
    // text among the items is there to prove that an entry that is not an object is dropped.
    return Json{{"invoice_series", "F1"},
                {"invoice_number", number},
                {"full_invoice_number", "F1-" + number},
                {"issue_date", "2025-03-07T00:00:00"},
                {"issuer", {{"name", "Taller Ruiz"}, {"nif", issuer}}},
                {"recipient", {{"name", "Cliente Uno"}, {"nif", "00000000T"}, {"email", "uno@example.org"}}},
                {"subtotal", 100},
                {"total_vat", 21},
                {"total_amount", 106},
                {"items", Json::array({{{"description", "Horas"}, {"quantity", 2}, {"unit_price", 50}}, "stray"})}};
  }
  void add_issuer(const std::string& nif, const std::string& name) {
    IssuerData d;
    d.nif = nif;
    d.name = name;
    d.address = "Calle Sol 2";
    store().issuers().save_issuer(d);
  }
  // The assertion ends this helper only, not the test that called it. A failed activation
  // therefore marks the test as failed, but its later lines still run.
  void activate(const std::string& nif) { ASSERT_EQ(call("set_active_issuer", {nif})["ok"], true); }
  // One object plays both the window host and the file dialogs. Until a test calls this there is
  // no window, and an export without a path has nowhere to ask for one.
  void use_dialogs() {
    api_->set_window_host(dialogs_);
    api_->set_file_dialogs(dialogs_);
  }
  // Reads the store directly and not through the page methods, so it also works for an issuer that
  // is not the active one and can show that a chain stayed empty.
  std::vector<Json> events_of(const std::string& nif, const std::string& type) {
    std::vector<Json> out;
    for (const StoredEvent& e : store().events().get_events(nif, type)) out.push_back(e.to_dict());
    return out;
  }
  fs::path exports() const { return api_->folders().data("exports"); }

  // Shared pointers, since the API object holds the same doubles: a change made here between two
  // calls takes effect on the next call.
  std::shared_ptr<RecordingOpener> opener_ = std::make_shared<RecordingOpener>();
  std::shared_ptr<ScriptedDialogs> dialogs_ = std::make_shared<ScriptedDialogs>();
};

// The invoice numbers of a list answer's rows, in their order.
std::vector<int> numbers(const Json& answer) {
  std::vector<int> out;
  // std::stoi throws on text that is not a number, so this helper suits only lists whose rows all
  // have numeric invoice numbers; a seed's empty number would end the test with an exception.
  for (const Json& row : answer["rows"]) out.push_back(std::stoi(row["number"].get<std::string>()));
  return out;
}

// The stream is a temporary that closes at the end of the statement, so the bytes are on disk when
// the function returns. The folder must exist already, as opening a file stream does not create
// it.
void write_bytes(const fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

}  // namespace

// ---- register list and detail -------------------------------------------------------------

TEST_F(RegisterViewApi, ListRowsReadBothStoredShapes) {
  EXPECT_EQ(call("get_invoice_list"), (Json{{"ok", true}, {"rows", Json::array()}}));
  // A 20-character hash, to show the cut: the list keeps the first 16 characters and adds an
  // ellipsis.
  const auto withheld = add({nested(kIssuerA, "7"), "ABCDEF0123456789FFFF", "Correcto", "2025-03-07T10:00:00+01:00"});
  // This record names its recipient twice on purpose. The list prefers the flat recipient_name
  // ("Plana") and the detail prefers the nested name ("Anidada"), so a change to either order of
  // preference shows up here.
  const auto flat = add({Json{{"invoice_number", "9"},
                              {"issue_date", "2025-03-08"},
                              {"recipient_name", "Plana"},
                              {"recipient", {{"name", "Anidada"}}},
                              {"issuer_nif", kIssuerB},
                              {"base_amount", 10},
                              {"vat_total", 2.1},
                              {"total", 12.1},
                              {"pdf_path", "/gone/F9.pdf"}},
                         "short", "", "2025-03-08T10:00:00+01:00"});
  // A seed has no invoice fields at all. It is still listed, with empty texts and a total of 0.0,
  // so the page gets the same keys for every row.
  const auto seed = add({Json{{"seed", true}}, "SEEDHASH", "imported", "2025-03-09T10:00:00+01:00"});
  const Json rows = call("get_invoice_list")["rows"];
  // Rows come newest first: the seed of 9 March, the flat record of 8 March, the nested one of 7
  // March. The ellipsis is added even to a hash shorter than 16 characters ("short" becomes
  // "short…"), and a null status reads "pending".
  const Json expected = Json::array({{{"db_id", seed},
                                      {"series", ""},
                                      {"number", ""},
                                      {"issue_date", ""},
                                      {"receiver", ""},
                                      {"total", 0.0},
                                      {"budget_label", ""},
                                      {"status", "imported"},
                                      {"hash_short", "SEEDHASH\u2026"},
                                      {"issuer_nif", ""},
                                      {"pdf_path", ""}},
                                     {{"db_id", flat},
                                      {"series", ""},
                                      {"number", "9"},
                                      {"issue_date", "2025-03-08"},
                                      {"receiver", "Plana"},
                                      {"total", 12.1},
                                      {"budget_label", ""},
                                      {"status", "pending"},
                                      {"hash_short", "short\u2026"},
                                      {"issuer_nif", kIssuerB},
                                      {"pdf_path", "/gone/F9.pdf"}},
                                     {{"db_id", withheld},
                                      {"series", "F1"},
                                      {"number", "7"},
                                      {"issue_date", "2025-03-07"},
                                      {"receiver", "Cliente Uno"},
                                      {"total", 121.0},
                                      {"budget_label", ""},
                                      {"status", "Correcto"},
                                      {"hash_short", "ABCDEF0123456789\u2026"},
                                      {"issuer_nif", kIssuerA},
                                      {"pdf_path", ""}}});
  EXPECT_EQ(rows, expected);
  // keys_of returns a vector, so this comparison covers the order of the keys as well as their
  // names.
  for (const Json& row : rows) EXPECT_EQ(keys_of(row), keys_of(expected[0]));

  const Json detail = call("get_invoice_detail", {withheld});
  // The detail reports the stored total of 106, where the list row of the same record has 121. It
  // also keeps the time part of the issue date, which the list cuts off.
  EXPECT_EQ(detail["total"], 106.0);
  EXPECT_EQ(detail["issue_date"], "2025-03-07T00:00:00");
  EXPECT_EQ(detail["recipient_email"], "uno@example.org");
  // The stray text is gone, whole numbers have become reals, and the absent vat_rate is filled in
  // as 0.0.
  EXPECT_EQ(detail["items"],
            Json::array({{{"description", "Horas"}, {"quantity", 2.0}, {"unit_price", 50.0}, {"vat_rate", 0.0}}}));
  // The id is passed as text here and as a number above; both forms find the record.
  const Json flat_detail = call("get_invoice_detail", {std::to_string(flat)});
  EXPECT_EQ(flat_detail["recipient_name"], "Anidada");  // the nested name wins in the detail
  EXPECT_EQ(flat_detail["issuer_nif"], kIssuerB);
  EXPECT_EQ(flat_detail["subtotal"], 10.0);
  EXPECT_EQ(flat_detail["total"], 12.1);
  EXPECT_EQ(flat_detail["aeat_status"], "");
  EXPECT_EQ(flat_detail["items"], Json::array());
  EXPECT_EQ(keys_of(detail), (std::vector<std::string>{"ok",
                                                       "series",
                                                       "number",
                                                       "invoice_type",
                                                       "issue_date",
                                                       "generation_timestamp",
                                                       "issuer_name",
                                                       "issuer_nif",
                                                       "recipient_name",
                                                       "recipient_nif",
                                                       "recipient_email",
                                                       "subtotal",
                                                       "vat_total",
                                                       "total",
                                                       "aeat_status",
                                                       "aeat_status_code",
                                                       "aeat_status_description",
                                                       "aeat_csv",
                                                       "aeat_response",
                                                       "aeat_submitted_at",
                                                       "hash_value",
                                                       "previous_hash",
                                                       "pdf_path",
                                                       "items"}));
}

// The list and the detail show the figures each record holds: the decimal figures of the
// invoice for a record made now, and whatever an older record holds, as stored; the list's
// base plus VAT is added in cents.
TEST_F(RegisterViewApi, ListAndDetailShowTheStoredFigures) {
  // Each case gives a record and the figures expected from it: the first three numbers are the
  // detail's, the fourth is the list's. The first three records come from Invoice itself, so its
  // rounding is tested along with the display; the last two are written by hand.
  const struct {
    const char* name;
    Json data;
    // Worked cases: 3 x 3.335 = 10.005 gives 10.01, VAT 2.10, total 12.11. For 9.50 the VAT of
    // 1.995 gives 2.00 and the 15% withheld, 1.425, gives 1.43, so the detail has 9.50 + 2.00 -
    // 1.43 = 10.07 and the list 11.50. For -25.50 the VAT of -5.355 goes away from zero to -5.36.
    // The older record keeps its 12.11 in the detail while the list adds 10.0 + 2.1 = 12.1.
    double subtotal, vat, total, list_total;
  } table[] = {
      {"3 x 3.335", Invoice({.invoice_number = "1", .items = {{"a", 3, 3.335, 21.0}}}).to_dict(), 10.01, 2.10, 12.11,
       12.11},
      {"9.50 with IRPF 15",
       Invoice({.invoice_number = "2", .items = {{"a", 1, 9.50, 21.0}}, .irpf_rate = 15}).to_dict(), 9.50, 2.00, 10.07,
       11.50},
      {"rectifying 25.50", Invoice({.invoice_number = "3", .items = {{"a", -1, 25.50, 21.0}}}).to_dict(), -25.50, -5.36,
       -30.86, -30.86},
      {"an older record as stored",
       Json{{"invoice_number", "4"}, {"subtotal", 10.0}, {"total_vat", 2.1}, {"total_amount", 12.11}}, 10.0, 2.1, 12.11,
       12.1},
      {"base and VAT that binary addition would not give in cents",
       Json{{"invoice_number", "5"}, {"subtotal", 0.1}, {"total_vat", 0.2}, {"total_amount", 0.3}}, 0.1, 0.2, 0.3, 0.3},
  };
  std::map<std::int64_t, double> list_totals;
  for (const auto& c : table) {
    const std::int64_t id = add({c.data, "H" + std::string(c.name), "Correcto"});
    list_totals[id] = c.list_total;
    const Json detail = call("get_invoice_detail", {id});
    // These compare doubles exactly, not within a tolerance. In binary 0.1 + 0.2 is slightly more
    // than 0.3, so the last case would fail in the list if the sum were not brought to cents.
    EXPECT_EQ(detail["subtotal"], c.subtotal) << c.name;
    EXPECT_EQ(detail["vat_total"], c.vat) << c.name;
    EXPECT_EQ(detail["total"], c.total) << c.name;
  }
  // The answer is held: a loop over a member of the temporary would read a freed tree.
  const Json list = call("get_invoice_list");
  // The size is checked first because the loop below only proves something about rows that are
  // there; an empty list would pass it unnoticed.
  ASSERT_EQ(list["rows"].size(), list_totals.size());
  for (const Json& row : list["rows"])
    EXPECT_EQ(row["total"], list_totals.at(row["db_id"].get<std::int64_t>())) << row.dump();
}

TEST_F(RegisterViewApi, ListCapsAtHundredAfterTheIssuerFilter) {
  // Issuer B's ten invoices are older than all 140 of issuer A: a cap taken before the
  // filter would hide them.
  for (int i = 0; i < 150; ++i) {
    char stamp[40];
    // Spreads the records one day apart over months of 28 days, so each date is valid and a higher
    // i is always later. For i = 149 the month is 1 + 5 = 6 and the day 1 + 9 = 10, giving
    // 2025-06-10.
    std::snprintf(stamp, sizeof stamp, "2025-%02d-%02dT10:00:00+01:00", 1 + i / 28, 1 + i % 28);
    // The invoice number is i itself, which lets the cases name the newest expected row by number.
    // Odd numbers go to production and even ones to local, 75 of each.
    add({nested(i < 10 ? kIssuerB : kIssuerA, std::to_string(i)), "H" + std::to_string(i), "Correcto", stamp,
         i % 2 ? "production" : "local"});
  }
  // The arguments are the environment and the issuer; null and empty text both mean no filter.
  // Issuer B in local has the even numbers 0 to 8, so five rows with 8 the newest. The last two
  // cases show that the issuer is matched exactly: lower case or a trailing space finds nothing.
  const struct {
    Json args;
    std::size_t rows;
    int newest;
  } cases[] = {
      {Json::array(), 100, 149},
      {Json::array({""}), 100, 149},
      {Json::array({nullptr, nullptr}), 100, 149},
      {Json::array({"production"}), 75, 149},
      {Json::array({nullptr, kIssuerB}), 10, 9},
      {Json::array({"local", kIssuerB}), 5, 8},
      {Json::array({nullptr, kIssuerA}), 100, 149},
      {Json::array({nullptr, "b12345674"}), 0, 0},
      {Json::array({nullptr, std::string(kIssuerA) + " "}), 0, 0},
  };
  for (const auto& c : cases) {
    const auto got = numbers(call("get_invoice_list", c.args));
    ASSERT_EQ(got.size(), c.rows) << c.args;
    // front() on an empty vector is undefined, so cases that expect no rows stop here, after their
    // size has been checked.
    if (got.empty()) continue;
    EXPECT_EQ(got.front(), c.newest) << c.args;
    // Sorted when read backwards means descending from the front, that is, newest first.
    EXPECT_TRUE(std::is_sorted(got.rbegin(), got.rend())) << c.args;
  }
}

// Under an issuer filter a row is listed when the record itself names that issuer (nested or
// in the flat key of older records), not merely its issuer column: a hash seed names its
// issuer in the column only.
TEST_F(RegisterViewApi, IssuerFilterListsTheRecordsThatNameTheIssuer) {
  // The listed flag says whether the row should appear under issuer A's filter; without a filter
  // all four must appear.
  const struct {
    const char* name;
    Json data;
    bool listed;
  } rows[] = {
      {"nested issuer", nested(kIssuerA, "1"), true},
      {"flat issuer key", Json{{"invoice_number", "2"}, {"issuer_nif", kIssuerA}}, true},
      {"hash seed", Json{{"is_seed", true}, {"original_invoice", "F1-0"}}, false},
      {"another issuer's record", nested(kIssuerB, "3"), false},
  };
  std::map<std::int64_t, std::string> names;
  std::set<std::int64_t> expected;
  for (const auto& r : rows) {
    const std::int64_t id = add({r.data, std::string("H-") + r.name, "Correcto"});
    auto db = store().database().connect();
    // Overwrites the column that add() derived from the record, so all four rows carry issuer A
    // there. The column can then no longer explain a difference between them; only what the record
    // itself says can.
    SQLite::Statement q(db, "UPDATE invoices SET issuer_nif = ? WHERE id = ?");
    q.bind(1, kIssuerA);
    q.bind(2, id);
    q.exec();
    names[id] = r.name;
    if (r.listed) expected.insert(id);
  }
  std::set<std::int64_t> listed, unfiltered;
  const Json filtered = call("get_invoice_list", Json::array({nullptr, kIssuerA}));
  for (const Json& row : filtered["rows"]) listed.insert(row["db_id"].get<std::int64_t>());
  const Json all = call("get_invoice_list");
  for (const Json& row : all["rows"]) unfiltered.insert(row["db_id"].get<std::int64_t>());
  // Compares by membership, one row at a time, so a failure names the kind of record that was
  // wrongly listed or left out.
  for (const auto& [id, name] : names) {
    EXPECT_EQ(listed.count(id), expected.count(id)) << name;
    EXPECT_EQ(unfiltered.count(id), 1u) << name;
  }
}

TEST_F(RegisterViewApi, ListPagesReachTheOlderRecords) {
  // 250 records of issuer A and, older than all of them, 120 of issuer B.
  for (int i = 0; i < 370; ++i) {
    char stamp[40];
    // One record per second keeps the order unambiguous: number 369 falls at 10:06:09, the latest
    // stamp of all.
    std::snprintf(stamp, sizeof stamp, "2025-01-01T10:%02d:%02d+01:00", i / 60, i % 60);
    add({nested(i < 120 ? kIssuerB : kIssuerA, std::to_string(i)), "H" + std::to_string(i), "Correcto", stamp});
  }
  // Pages hold 100 rows and count from 1. Without a filter, page 4 starts after 300 rows, leaving
  // 70 with 69 as the newest. Issuer A has numbers 120 to 369, so its page 3 starts at 169 and
  // holds 50. A page past the end is a normal answer with no rows, not an error.
  const struct {
    Json args;
    std::size_t rows;
    int newest;
    bool more;
  } cases[] = {
      {Json::array({nullptr, nullptr, 1}), 100, 369, true}, {Json::array({nullptr, nullptr, 4}), 70, 69, false},
      {Json::array({nullptr, nullptr, 5}), 0, 0, false},    {Json::array({nullptr, kIssuerB, 1}), 100, 119, true},
      {Json::array({nullptr, kIssuerB, 2}), 20, 19, false}, {Json::array({"local", kIssuerA, 3}), 50, 169, false},
  };
  for (const auto& c : cases) {
    const Json answer = call("get_invoice_list", c.args);
    const auto got = numbers(answer);
    ASSERT_EQ(got.size(), c.rows) << c.args;
    // The paging keys appear only when a page is asked for; the check after the loop covers the
    // answer without them.
    EXPECT_EQ(answer["page"], c.args[2]) << c.args;
    EXPECT_EQ(answer["page_size"], 100) << c.args;
    EXPECT_EQ(answer["has_more"], c.more) << c.args;
    if (got.empty()) continue;
    EXPECT_EQ(got.front(), c.newest) << c.args;
    EXPECT_TRUE(std::is_sorted(got.rbegin(), got.rend())) << c.args;
  }
  // Without a page the answer is the first page's rows alone, as before.
  const Json first = call("get_invoice_list");
  EXPECT_EQ(keys_of(first), (std::vector<std::string>{"ok", "rows"}));
  EXPECT_EQ(first["rows"], call("get_invoice_list", Json::array({nullptr, nullptr, 1}))["rows"]);
  // Zero and negative pages are refused with a reason; they are not turned into page 1.
  for (const Json& page : {Json(0), Json(-3)}) {
    EXPECT_EQ(call("get_invoice_list", Json::array({nullptr, nullptr, page})),
              (Json{{"ok", false}, {"reason", "invalid_page"}}));
  }
}

TEST_F(RegisterViewApi, BudgetLabelsNameTheSlot) {
  const auto initial = add({nested(kIssuerA, "1"), "H1", "Correcto"});
  const auto final_invoice = add({nested(kIssuerA, "2"), "H2", "Correcto"});
  const auto full = add({nested(kIssuerA, "3"), "H3", "Correcto"});
  auto db = store().database().connect();
  // Two budgets: number 7 has both an initial and a final invoice, number 8 only a final one. An
  // invoice in the final slot is labelled "final" when an initial one exists beside it and "full"
  // when it stands alone.
  for (const auto& [number, first, last] :
       {std::tuple<std::string, Json, Json>{"7", initial, final_invoice}, {"8", nullptr, full}}) {
    SQLite::Statement q(db,
                        "INSERT INTO budgets (budget_number, series, issue_date, items_json, subtotal, iva_total, "
                        "total_amount, initial_invoice_id, final_invoice_id) VALUES (?, 'P', '2025-01-01', '[]', 0, 0, "
                        "0, ?, ?)");
    q.bind(1, number);
    // Null must reach the column as SQL null, since the empty initial slot is what makes the label
    // "full".
    if (first.is_null()) {
      q.bind(2);
    } else {
      q.bind(2, first.get<std::int64_t>());
    }
    q.bind(3, last.get<std::int64_t>());
    q.exec();
  }
  std::map<std::int64_t, std::string> labels;
  const Json list = call("get_invoice_list");
  for (const Json& row : list["rows"]) labels[row["db_id"]] = row["budget_label"];
  EXPECT_EQ(labels, (std::map<std::int64_t, std::string>{
                        {initial, "P-7 (initial)"}, {final_invoice, "P-7 (final)"}, {full, "P-8 (full)"}}));
}

// The whole list row and detail answer of each stored shape, as the page receives them:
// every key in its order, text against null, whole numbers against reals.
TEST_F(RegisterViewApi, ListRowAndDetailAnswerAsThePageGetsThem) {
  // The predecessor in the chain: its hash is the one the next record gets as previous_hash. It
  // appears in the list too, so the cases below look up their rows by id and not by position.
  const auto first = add({nested(kIssuerA, "7"), "FIRSTHASH", "Correcto", "2025-03-07T10:00:00+01:00"});
  {
    auto db = store().database().connect();
    db.exec("UPDATE invoices SET full_invoice_number = 'F1-7', issue_date = '2025-03-07' WHERE id = " +
            std::to_string(first));
  }
  // Sets columns that add() leaves at their defaults. The assignments are pasted into the
  // statement as they stand, so they must be complete SQL with their own quotes.
  const auto set_columns = [&](std::int64_t id, const std::string& assignments) {
    auto db = store().database().connect();
    db.exec("UPDATE invoices SET " + assignments + " WHERE id = " + std::to_string(id));
  };
  const auto chained = add({nested(kIssuerA, "8"), "SECONDHASH", "Rechazado:1100", "2025-03-08T10:00:00+01:00"});
  set_columns(chained,
              "previous_hash = 'FIRSTHASH', aeat_csv = 'CSV9', aeat_response = '<r/>', "
              "aeat_submitted_at = '2025-03-08T11:00:00'");
  // A flat record with awkward types: a whole number as invoice number, a null series, VAT as
  // text, an item with a number as description and text as quantity. They come out as "12", "",
  // 2.1, "5" and 3.0. customer_name fills the receiver in the list, but the detail's
  // recipient_name stays empty.
  const auto flat = add({Json{{"invoice_number", 12},
                              {"invoice_series", nullptr},
                              {"issue_date", "2025-03-09T08:30:00"},
                              {"customer_name", "Cliente Plano"},
                              {"issuer_nif", kIssuerB},
                              {"issuer_name", "Plano SL"},
                              {"recipient_nif", "00000000T"},
                              {"base_amount", 10},
                              {"total_vat", "2.10"},
                              {"total_amount", 12.1},
                              {"items", Json::array({{{"description", 5}, {"quantity", "3"}, {"vat_rate", 21}}})}},
                         "", "", "2025-03-09T10:00:00+01:00"});
  // ID in a row text marks where the real row id goes, since it is known only at run time. The
  // detail's generation_timestamp is empty although the column has a value, so the answer must not
  // be read as showing that column.
  const struct {
    std::int64_t id;
    const char* row;
    const char* detail;
  } cases[] = {
      {chained,
       R"({"db_id":ID,"series":"F1","number":"8","issue_date":"2025-03-07","receiver":"Cliente Uno","total":121.0,)"
       R"("budget_label":"","status":"Rechazado:1100","hash_short":"SECONDHASH…","issuer_nif":"B12345674",)"
       R"("pdf_path":""})",
       R"({"ok":true,"series":"F1","number":"8","invoice_type":"","issue_date":"2025-03-07T00:00:00",)"
       R"("generation_timestamp":"","issuer_name":"Taller Ruiz","issuer_nif":"B12345674",)"
       R"("recipient_name":"Cliente Uno","recipient_nif":"00000000T","recipient_email":"uno@example.org",)"
       R"("subtotal":100.0,"vat_total":21.0,"total":106.0,"aeat_status":"Rechazado:1100","aeat_status_code":"1100",)"
       R"("aeat_status_description":"Valor o tipo incorrecto del campo.","aeat_csv":"CSV9","aeat_response":"<r/>",)"
       R"("aeat_submitted_at":"2025-03-08T11:00:00","hash_value":"SECONDHASH","previous_hash":"FIRSTHASH",)"
       R"("pdf_path":"","items":[{"description":"Horas","quantity":2.0,"unit_price":50.0,"vat_rate":0.0}]})"},
      {flat,
       R"({"db_id":ID,"series":"","number":"12","issue_date":"2025-03-09","receiver":"Cliente Plano","total":12.1,)"
       R"("budget_label":"","status":"pending","hash_short":"","issuer_nif":"12345678Z","pdf_path":""})",
       R"({"ok":true,"series":"","number":"12","invoice_type":"","issue_date":"2025-03-09T08:30:00",)"
       R"("generation_timestamp":"","issuer_name":"Plano SL","issuer_nif":"12345678Z","recipient_name":"",)"
       R"("recipient_nif":"00000000T","recipient_email":"","subtotal":10.0,"vat_total":2.1,"total":12.1,)"
       R"("aeat_status":"","aeat_status_code":"","aeat_status_description":"","aeat_csv":"","aeat_response":"",)"
       R"("aeat_submitted_at":"","hash_value":"","previous_hash":"","pdf_path":"",)"
       R"("items":[{"description":"5","quantity":3.0,"unit_price":0.0,"vat_rate":21.0}]})"},
  };
  const Json rows = call("get_invoice_list")["rows"];
  for (const auto& c : cases) {
    std::string row = c.row;
    // Replaces the first "ID" only. The search is case-sensitive, so the lower-case key db_id
    // before it does not match.
    row.replace(row.find("ID"), 2, std::to_string(c.id));
    const auto listed = std::find_if(rows.begin(), rows.end(), [&](const Json& r) { return r["db_id"] == c.id; });
    ASSERT_NE(listed, rows.end()) << c.id;
    // Compares the serialised text, because Json equality takes 121 and 121.0 as the same number
    // and would let a change of type through to the page.
    EXPECT_EQ(listed->dump(), row);
    EXPECT_EQ(call("get_invoice_detail", {c.id}).dump(), c.detail);
  }
}

TEST_F(RegisterViewApi, DetailSplitsTheStatusCode) {
  // The code is what follows the colon, trimmed: "Rechazado: 4102 " gives "4102", while
  // aeat_status keeps its spaces as stored. An unknown code is still returned, with an empty
  // description, and a status without a colon gives neither.
  const struct {
    const char* status;
    const char* code;
    const char* description;
  } cases[] = {
      {"Rechazado:1100", "1100", "Valor o tipo incorrecto del campo."},
      {"Rechazado: 4102 ", "4102", "El XML no cumple con el esquema. Falta información de campo obligatorio."},
      {"Rechazado:9999", "9999", ""},
      {"Correcto", "", ""},
      {"Local", "", ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A braced list is evaluated from left to right, so ++n in the first element has taken effect
    // before n is used for the hash.
    const auto id = add({nested(kIssuerA, std::to_string(++n)), "S" + std::to_string(n), c.status});
    const Json detail = call("get_invoice_detail", {id});
    EXPECT_EQ(detail["aeat_status"], c.status);
    EXPECT_EQ(detail["aeat_status_code"], c.code) << c.status;
    EXPECT_EQ(detail["aeat_status_description"], c.description) << c.status;
  }
}

TEST_F(RegisterViewApi, DetailAndListFailures) {
  // Must exist before the calls, as it collects what is logged while it is in place.
  LogCapture log("api.app_api");
  EXPECT_EQ(call("get_invoice_detail", {999}), (Json{{"ok", false}, {"error", "not_found"}}));
  // Text that is no number is reported as an error of its own, not as "not_found". The wording is
  // left open; only its presence is checked.
  const Json bad = call("get_invoice_detail", {"abc"});
  EXPECT_EQ(bad["ok"], false);
  EXPECT_FALSE(bad["error"].get<std::string>().empty());
  // One total that cannot be read as a number fails the whole list. The page then gets an empty
  // rows array beside the error, so code that walks the rows still works.
  add({Json{{"invoice_number", "1"}, {"total", "muchos"}}, "X1", "Correcto"});
  const Json list = call("get_invoice_list");
  EXPECT_EQ(keys_of(list), (std::vector<std::string>{"ok", "rows", "error"}));
  EXPECT_EQ(list["rows"], Json::array());
  const auto lines = log.lines();
  for (const char* expected : {"get_invoice_detail failed", "get_invoice_list failed"}) {
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
      return l.find(expected) != std::string::npos;
    })) << expected;
  }
}

// ---- e-mail refusals --------------------------------------------------------------------

TEST_F(RegisterViewApi, EmailRefusalsComeInOrder) {
  // The calls below pass one gate at a time, in this order: address, mail settings, record, PDF.
  // Each step uses input that would also fail at a later gate, so the reason returned shows which
  // check came first.
  const auto no_pdf = add({nested(kIssuerA, "1"), "E1", "Correcto"});
  const fs::path folder = fs::path(api_->folders().data()) / "a-folder.pdf";
  // A folder with a .pdf name exists on disk, so a test for mere existence would accept it; the
  // PDF has to be a regular file.
  fs::create_directories(folder);
  StoredRecord folder_record{nested(kIssuerA, "2"), "E2", "Correcto"};
  folder_record.pdf_path = folder.string();
  const auto folder_pdf = add(folder_record);
  // Takes both arguments as Json so that the same helper can send numbers, text and null.
  const auto reason = [&](Json id, Json to) { return call("send_invoice_email", {std::move(id), std::move(to)}); };

  // No record has id 999, so an answer of invalid_email also shows that the address is judged
  // before the record is looked up. The list covers blanks, no at sign, two of them, inner spaces,
  // and domains with an empty part or no dot.
  for (const char* bad : {"", "  ", "sin-arroba.example.org", "a@b", "a@@b.org", "a@b@c.org", "a b@c.org", "a@b .org",
                          "a@.org", "@b.org", "a@b."}) {
    EXPECT_EQ(reason(999, bad), api::refusal("invalid_email")) << bad;
  }
  EXPECT_EQ(reason(999, nullptr), api::refusal("invalid_email"));
  // No password: refused before the record is looked at.
  api_->secure_config()->set_smtp_config(Json{{"host", "127.0.0.1"}, {"port", 1}, {"user", "u@example.org"}});
  EXPECT_EQ(reason(999, "x@y.org"), api::refusal("smtp_not_configured"));
  api_->secure_config()->set_smtp_config(
      Json{{"host", "127.0.0.1"}, {"port", 1}, {"user", "u@example.org"}, {"password", "pw"}});
  // With a password set, the next gate is reached. The spaces around the address are trimmed,
  // otherwise this would still be invalid_email.
  EXPECT_EQ(reason(999, " x@y.org "), api::refusal("not_found"));
  // Nothing usable at the stored path (no file, a folder): the PDF cannot be made again from
  // these records, and the answer says why; a folder is never handed to the mailer.
  for (const auto id : {no_pdf, folder_pdf}) {
    const Json answer = reason(id, "x@y.org");
    EXPECT_EQ(answer["reason"], "pdf_not_found") << answer;
    // rfind with position 0 tests for a prefix: only the fixed start of the message is compared,
    // as the cause after it may vary.
    EXPECT_EQ(answer.value("error", std::string()).rfind("The PDF could not be made again: ", 0), 0u) << answer;
  }
  // An id that cannot be read as a number is reported with the reason "exception" and a text,
  // apart from the planned refusals.
  const Json bad_id = reason("abc", "x@y.org");
  EXPECT_EQ(keys_of(bad_id), (std::vector<std::string>{"ok", "reason", "error"}));
  EXPECT_EQ(bad_id["reason"], "exception");
  EXPECT_TRUE(page_->scripts().empty());  // no refusal reaches the page as an event
}

// ---- files, folders and clipboard -------------------------------------------------------

TEST_F(RegisterViewApi, InvoicePdfIsFoundByOneRule) {
  // The order of the search is the stored path, then Factura_ plus the number in the invoices
  // folder, then the plain number beside the data. Slashes and backslashes in a number become
  // underscores, so A/2025/7 leads to Factura_A_2025_7.pdf.
  const fs::path invoices = api_->folders().data("invoices");
  const fs::path data = api_->folders().data();
  const fs::path stored = invoices / "Factura_kept.pdf";
  write_bytes(stored, "%PDF stored");
  write_bytes(invoices / "Factura_A_2025_7.pdf", "%PDF rebuilt");
  write_bytes(data / "B-9.pdf", "%PDF beside");
  // A decoy: the Factura_ form counts only inside the invoices folder, so the case for C/8 must
  // not find this file.
  write_bytes(data / "Factura_C_8.pdf", "%PDF in the wrong folder");

  // Builds a record with a null hash, as the hash plays no part in finding the PDF.
  const auto with = [](Json fields, std::string pdf) {
    StoredRecord r{std::move(fields), "", "Correcto"};
    r.pdf_path = std::move(pdf);
    return r;
  };
  // The two failures differ. When a path was stored but nothing was found, the answer gives that
  // path with "missing_or_failed"; when there was no path either, it is plain "no_pdf". A number
  // that climbs with ../ ends as no_pdf, although the file it names may exist on the machine.
  const struct {
    const char* name;
    StoredRecord record;
    Json answer;
  } cases[] = {
      {"stored path wins", with({{"full_invoice_number", "A/2025/7"}}, " " + stored.string() + " "),
       Json{{"ok", true}, {"path", stored.string()}}},
      {"gone: rebuilt from the number", with({{"full_invoice_number", "A/2025/7"}}, (invoices / "moved.pdf").string()),
       Json{{"ok", true}, {"path", (invoices / "Factura_A_2025_7.pdf").string()}}},
      {"backslash as well", with({{"full_invoice_number", "A\\2025\\7"}}, ""),
       Json{{"ok", true}, {"path", (invoices / "Factura_A_2025_7.pdf").string()}}},
      {"invoice number alone, beside the data", with({{"invoice_number", "B-9"}}, ""),
       Json{{"ok", true}, {"path", (data / "B-9.pdf").string()}}},
      {"stored path and no file", with({{"full_invoice_number", "C/8"}}, "/gone/C8.pdf"),
       Json{{"ok", false}, {"reason", "missing_or_failed"}, {"path", "/gone/C8.pdf"}}},
      {"climbing numbers stay in the folder", with({{"full_invoice_number", "../../etc/passwd"}}, ""),
       api::refusal("no_pdf")},
      {"no number, no path", with({{"recipient_name", "X"}}, ""), api::refusal("no_pdf")},
  };
  for (const auto& c : cases) {
    // The opener is shared by all cases, so it is emptied first; the count below then belongs to
    // this case alone.
    opener_->opened.clear();
    const auto id = add(c.record);
    EXPECT_EQ(call("open_invoice_pdf", {id}), c.answer) << c.name;
    const bool opened = c.answer["ok"] == true;
    EXPECT_EQ(opener_->opened.size(), opened ? 1u : 0u) << c.name;
  }
  EXPECT_EQ(call("open_invoice_pdf", {12345}), api::refusal("not_found"));
  EXPECT_EQ(call("open_invoice_pdf", {"doce"})["ok"], false);

  // The file exists but the opener reports failure. The answer has the same reason as for a file
  // that is gone, with the path that was found, so the page can still show where the PDF is.
  opener_->answer = false;
  const auto found = add(with({{"full_invoice_number", "A/2025/7"}}, ""));
  EXPECT_EQ(
      call("open_invoice_pdf", {found}),
      (Json{{"ok", false}, {"reason", "missing_or_failed"}, {"path", (invoices / "Factura_A_2025_7.pdf").string()}}));
}

// The folder follows the stored PDF when there is one. An unknown id is not refused here: it falls
// back to the invoices folder. open_invoices_folder opens the data folder itself.
TEST_F(RegisterViewApi, FoldersOpenWhereThePdfIs) {
  const fs::path invoices = api_->folders().data("invoices");
  const fs::path elsewhere = fs::path(api_->folders().data()) / "otra";
  fs::create_directories(elsewhere);
  write_bytes(elsewhere / "F.pdf", "%PDF");
  StoredRecord r{nested(kIssuerA, "1"), "", "Correcto"};
  r.pdf_path = (elsewhere / "F.pdf").string();
  const auto id = add(r);
  EXPECT_EQ(call("open_invoice_folder", {id}), (Json{{"ok", true}, {"path", elsewhere.string()}}));
  EXPECT_EQ(call("open_invoice_folder", {4242}), (Json{{"ok", true}, {"path", invoices.string()}}));
  EXPECT_EQ(call("open_invoices_folder"), (Json{{"ok", true}, {"path", api_->folders().data()}}));
  opener_->answer = false;
  EXPECT_EQ(call("open_invoices_folder")["ok"], false);
  // The opener was asked four times, once for each call above; the refused one counts too, since
  // it records the attempt.
  EXPECT_EQ(opener_->opened.size(), 4u);
}

TEST_F(RegisterViewApi, ClipboardTakesTheTextForm) {
  // No clipboard has been set yet, so the method answers with a reason the page can act on as well
  // as an error text.
  EXPECT_EQ(keys_of(call("copy_to_clipboard", {"x"})), (std::vector<std::string>{"ok", "reason", "error"}));
  EXPECT_EQ(call("copy_to_clipboard", {"x"})["reason"], "no_clipboard_tool");
  auto clipboard = std::make_shared<RecordingClipboard>();
  api_->set_clipboard(clipboard);
  // A number is copied in its text form, and the accented text below must arrive unchanged.
  EXPECT_EQ(call("copy_to_clipboard", {42}), (Json{{"ok", true}}));
  EXPECT_EQ(call("copy_to_clipboard", {"Factura ñ €"}), (Json{{"ok", true}}));
  EXPECT_EQ(clipboard->texts, (std::vector<std::string>{"42", "Factura ñ €"}));
  clipboard->fail = true;
  // An exception from the clipboard itself gives its message as the error and no reason, unlike
  // the case without a clipboard.
  EXPECT_EQ(call("copy_to_clipboard", {"x"}), (Json{{"ok", false}, {"error", "clipboard owner vanished"}}));
}

// ---- yearly record export ---------------------------------------------------------------

TEST_F(RegisterViewApi, YearlyExportResolvesIssuerAndDestination) {
  add_issuer(kIssuerA, "Taller Ruiz");
  add_issuer(kIssuerB, "Ana Pérez");
  // Two issuers are stored, but none is active and none is named, and the export does not choose
  // one by itself.
  EXPECT_EQ(call("export_aeat_records", {2025}), api::refusal("no_issuer"));
  activate(kIssuerB);
  EXPECT_EQ(call("export_aeat_records", {2025}), (Json{{"ok", false}, {"error", "no window"}}));
  use_dialogs();
  // An empty array is how the scripted dialog reports that the user chose nothing. It is answered
  // as cancelled, not as an error.
  dialogs_->answer = Json::array();
  // The third argument overrides the active issuer and is trimmed first, as the suggested file
  // name shows: it carries issuer A although B is active.
  EXPECT_EQ(call("export_aeat_records", {2025, "", " B12345674 "}), (Json{{"ok", false}, {"cancelled", true}}));
  EXPECT_EQ(dialogs_->asked_name, "Nubelia_AEAT_2025_B12345674.zip");
  EXPECT_EQ(dialogs_->asked_types, (std::vector<std::string>{"ZIP archive (*.zip)", "All files (*.*)"}));
  EXPECT_EQ(call("export_aeat_records", {"dosmil"})["ok"], false);

  const fs::path chosen = exports() / "chosen.zip";
  // Only the first path of the dialog's answer is used. The year below is sent as text with spaces
  // and comes back in the event as the number 2025.
  dialogs_->answer = Json::array({chosen.string(), "/ignored.zip"});
  const Json done = call("export_aeat_records", {" 2025 ", "", kIssuerA});
  EXPECT_EQ(done, (Json{{"ok", true},
                        {"path", chosen.string()},
                        {"invoices", 0},
                        {"per_trimester", {{"q1", 0}, {"q2", 0}, {"q3", 0}, {"q4", 0}}}}));
  // A year without invoices still gives a readable archive.
  EXPECT_NO_THROW(read_zip(chosen));
  // Recorded on the exported issuer's chain, not on the active one's.
  EXPECT_TRUE(events_of(kIssuerB, "EXPORTACION_REGISTROS_FACTURACION").empty());
  const auto recorded = events_of(kIssuerA, "EXPORTACION_REGISTROS_FACTURACION");
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0]["event_detail"],
            (Json{{"year", 2025}, {"issuer_nif", kIssuerA}, {"path", chosen.string()}, {"invoices", 0}}));

  // The same name again gets a counter; the first archive stays.
  const fs::path named = exports() / "chosen.zip";
  // Taken before the second export, so that the comparison below can show the first archive was
  // not written over.
  const auto first_size = fs::file_size(named);
  EXPECT_EQ(call("export_aeat_records", {2025, named.string(), kIssuerA})["path"],
            (exports() / "chosen_2.zip").string());
  EXPECT_EQ(fs::file_size(named), first_size);
  // Anything in the exports folder that is not a .zip would be a working file the export failed to
  // remove.
  for (const auto& entry : fs::directory_iterator(exports())) {
    EXPECT_EQ(entry.path().extension(), ".zip") << "left behind: " << entry.path();
  }
}

TEST_F(RegisterViewApi, ExportDestinationsAreChecked) {
  add_issuer(kIssuerA, "Taller Ruiz");
  activate(kIssuerA);
  const fs::path outside = fs::temp_directory_path() / "nubelia-export-outside.zip";
  // Both exports must give the same refusal for the same path. The path is the second argument of
  // the yearly export and the fourth of the event-log export.
  const struct {
    std::string path;
    const char* reason;
  } cases[] = {
      {(exports() / "no-such-folder" / "x.zip").string(), "folder_not_found"},
      {outside.string(), "destination_not_allowed"},
      {"relative.zip", "unresolvable_path"},
      {exports().string(), "not_a_regular_file"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(call("export_aeat_records", {2025, c.path}), api::refusal(c.reason)) << c.path;
    EXPECT_EQ(call("export_event_log", {"", "", "", c.path}), api::refusal(c.reason)) << c.path;
  }
  // A refusal leaves nothing on disk: neither the file outside the allowed folders nor the folder
  // that did not exist. Nor does it record an export event.
  EXPECT_FALSE(fs::exists(outside));
  EXPECT_FALSE(fs::exists(exports() / "no-such-folder"));
  EXPECT_TRUE(events_of(kIssuerA, "EXPORTACION_REGISTROS_FACTURACION").empty());
}

TEST_F(RegisterViewApi, YearlyExportOutsideLocalModeRecordsNothing) {
  add_issuer(kIssuerA, "Taller Ruiz");
  activate(kIssuerA);
  // Set before the export, because the mode decides whether an event is recorded. The archive
  // itself is written in this mode as well.
  api_->secure_config()->set("verifactu_mode", "preproduction");
  const fs::path dest = exports() / "pre.zip";
  EXPECT_EQ(call("export_aeat_records", {2025, dest.string()})["ok"], true);
  EXPECT_TRUE(fs::exists(dest));
  // Counts the events of all issuers, so this also shows that activating the issuer recorded none.
  EXPECT_EQ(store().events().count_events(), 0);
}

// ---- event log views --------------------------------------------------------------------

TEST_F(RegisterViewApi, EventLogListsFiltersAndDetails) {
  add_issuer(kIssuerA, "Taller Ruiz");
  add_issuer(kIssuerB, "Ana Pérez");
  activate(kIssuerA);
  auto log = api_->event_log();
  // record_event takes no issuer; the event goes to whichever one is active at that moment. The
  // three here belong to issuer A and the one after the switch to issuer B.
  for (int i = 0; i < 3; ++i) log->record_event("CAMBIO_CONFIG_OT", Json{{"n", i}});
  activate(kIssuerB);
  log->record_event("SIF_APAGADO", nullptr);
  const auto total = store().events().count_events();
  // Three events plus one: activating an issuer adds nothing to the count.
  ASSERT_EQ(total, 4);

  const Json all = call("get_event_log");
  EXPECT_EQ(all["total"], 4);
  ASSERT_EQ(all["events"].size(), 4u);
  EXPECT_EQ(all["events"][0]["issuer_nif"], kIssuerB);
  for (const Json& row : all["events"]) EXPECT_FALSE(row.contains("signed_xml"));

  // The day is taken from a stored event and not from the clock, so it agrees with the time zone
  // the stamps are written in.
  const std::string today = all["events"][0]["generation_timestamp"].get<std::string>().substr(0, 10);
  // The arguments are issuer, type, first day, last day and limit; texts are trimmed and empty
  // ones do not filter. The total counts all matches whatever the limit: with limit 2 there are
  // two rows and a total of 3. Zero, a negative number and null all return the four events.
  const struct {
    Json args;
    std::size_t rows;
    int total;
  } cases[] = {
      {Json::array({kIssuerA}), 3, 3},
      {Json::array({"", "SIF_APAGADO"}), 1, 1},
      {Json::array({" ", " CAMBIO_CONFIG_OT ", "", "", 2}), 2, 3},
      {Json::array({"", "", "", "", 0}), 4, 4},
      {Json::array({"", "", "", "", -3}), 4, 4},
      {Json::array({"", "", "", "", nullptr}), 4, 4},
      // A bare end date takes in the whole of that day.
      {Json::array({"", "", today, today}), 4, 4},
      {Json::array({"", "", "", "2000-01-01"}), 0, 0},
  };
  for (const auto& c : cases) {
    const Json answer = call("get_event_log", c.args);
    EXPECT_EQ(answer["events"].size(), c.rows) << c.args;
    EXPECT_EQ(answer["total"], c.total) << c.args;
  }
  // The error text is taken from a second, identical call, so the wording is not fixed here; what
  // is fixed is that events and total are still present, empty and zero.
  EXPECT_EQ(call("get_event_log", {"", "", "", "", "many"}),
            (Json{{"ok", false},
                  {"error", call("get_event_log", {"", "", "", "", "many"})["error"]},
                  {"events", Json::array()},
                  {"total", 0}}));

  // Events come newest first, so index 1 is the last one recorded for issuer A, the one with n =
  // 2.
  const auto id = all["events"][1]["id"].get<std::int64_t>();
  const Json detail = call("get_event_detail", {" " + std::to_string(id) + " "});
  EXPECT_EQ(detail["ok"], true);
  EXPECT_EQ(detail["event"]["id"], id);
  EXPECT_TRUE(detail["event"].contains("signed_xml"));
  // Both forms key by key: the detail has the thirteen columns, the list all but the signed XML.
  std::vector<std::string> columns = {"id",
                                      "issuer_nif",
                                      "event_type",
                                      "event_detail",
                                      "hash_value",
                                      "previous_hash",
                                      "previous_event_id",
                                      "is_first_record",
                                      "generation_timestamp",
                                      "timezone_offset",
                                      "system_info",
                                      "signed_xml",
                                      "created_at"};
  EXPECT_EQ(keys_of(detail["event"]), columns);
  EXPECT_EQ(detail["event"]["event_detail"].dump(), R"({"n":2})");
  EXPECT_TRUE(detail["event"]["is_first_record"].is_boolean());
  EXPECT_TRUE(detail["event"]["system_info"].is_object());
  // Index 11 is signed_xml. Inserting or moving a column above means changing this index too.
  columns.erase(columns.begin() + 11);
  EXPECT_EQ(keys_of(all["events"][1]), columns);
  EXPECT_EQ(call("get_event_detail", {99999}), api::refusal("not_found"));
  EXPECT_EQ(call("get_event_detail", {"siete"}), (Json{{"ok", false}, {"error", "invalid_event_id"}}));

  const Json types = call("get_event_types");
  ASSERT_EQ(types["event_types"].size(), 12u);
  EXPECT_EQ(types["event_types"][0], "SIF_ARRANQUE_NO_VERIFACTU");
  EXPECT_EQ(types["event_types"][11], "RegistroResumenEventos");

  EXPECT_EQ(call("verify_event_chain_api", {" B12345674 "}),
            (Json{{"ok", true}, {"valid", true}, {"issuer_nif", kIssuerA}}));
  // An issuer without events has nothing that could break the chain, so the check answers valid.
  EXPECT_EQ(call("verify_event_chain_api", {"X0000000T"})["valid"], true);
  EXPECT_EQ(store().events().count_events(), total);  // the check itself records nothing

  // From here on the log views answer as skipped. The list still carries its empty events and zero
  // total, so the page can draw it without a special case.
  api_->secure_config()->set("verifactu_mode", "production");
  const Json skipped = Json{{"ok", true}, {"skipped", "not_local_mode"}};
  EXPECT_EQ(call("get_event_log"),
            (Json{{"ok", true}, {"skipped", "not_local_mode"}, {"events", Json::array()}, {"total", 0}}));
  EXPECT_EQ(call("get_event_detail", {id}), skipped);
  // The id is checked before the mode: bad text gives invalid_event_id here too, not skipped.
  EXPECT_EQ(call("get_event_detail", {"siete"}), (Json{{"ok", false}, {"error", "invalid_event_id"}}));
  EXPECT_EQ(call("export_event_log"), skipped);
  // The list of types and the chain check do not depend on the mode.
  EXPECT_EQ(call("get_event_types")["event_types"].size(), 12u);
  EXPECT_EQ(call("verify_event_chain_api")["valid"], true);
}

TEST_F(RegisterViewApi, EventLogExportGoesOnTheExportedChain) {
  add_issuer(kIssuerA, "Taller Ruiz");
  add_issuer(kIssuerB, "Ana Pérez");
  EXPECT_EQ(call("export_event_log"), api::refusal("no_issuer"));
  activate(kIssuerA);
  api_->event_log()->record_event("CAMBIO_CONFIG_OT", Json{{"n", 1}});
  // Without a window this export answers cancelled, whereas the yearly export reports the error
  // "no window".
  EXPECT_EQ(call("export_event_log"), (Json{{"ok", false}, {"cancelled", true}}));  // no window
  use_dialogs();
  dialogs_->answer = nullptr;
  EXPECT_EQ(call("export_event_log"), (Json{{"ok", false}, {"cancelled", true}}));
  EXPECT_EQ(dialogs_->asked_name, "Nubelia_eventlog_B12345674.zip");
  EXPECT_EQ(fs::path(dialogs_->asked_directory), fs::path(api_->folders().data("reports")));
  // A dialog that fails is treated like one the user closed: both come back as cancelled, and no
  // error reaches the page.
  dialogs_->fail = true;
  EXPECT_EQ(call("export_event_log"), (Json{{"ok", false}, {"cancelled", true}}));

  // Issuer B is made active while issuer A is exported, so the event shows which chain the export
  // writes to.
  activate(kIssuerB);
  const fs::path dest = exports() / "eventos.zip";
  const Json done = call("export_event_log", {" 2000-01-01 ", "", kIssuerA, dest.string()});
  // The spaces around the first day do not stop it from matching, yet the answer and the event
  // repeat the date as it was given. The count is 1 because the export's own event is recorded
  // after the events were gathered.
  EXPECT_EQ(done, (Json{{"ok", true},
                        {"path", dest.string()},
                        {"events", 1},
                        {"per_type", {{"CAMBIO_CONFIG_OT", 1}}},
                        {"skipped_no_xml", 0},
                        {"issuer_nif", kIssuerA},
                        {"date_from", " 2000-01-01 "},
                        {"date_to", ""}}));
  const auto names = names_of(read_zip(dest));
  EXPECT_FALSE(names.empty());
  EXPECT_TRUE(events_of(kIssuerB, "EXPORTACION_REGISTROS_EVENTOS").empty());
  const auto recorded = events_of(kIssuerA, "EXPORTACION_REGISTROS_EVENTOS");
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0]["event_detail"], (Json{{"issuer_nif", kIssuerA},
                                               {"path", dest.string()},
                                               {"events", 1},
                                               {"date_from", " 2000-01-01 "},
                                               {"date_to", ""}}));
  // The second export to the same name gets a counter and, like the first, adds an event to issuer
  // A's chain.
  EXPECT_EQ(call("export_event_log", {"", "", kIssuerA, dest.string()})["path"],
            (exports() / "eventos_2.zip").string());
  // A bare end date takes in its whole day: the events stamped today are in a range ending today.
  const std::string today = recorded[0]["generation_timestamp"].get<std::string>().substr(0, 10);
  const Json same_day = call("export_event_log", {today, today, kIssuerA, (exports() / "hoy.zip").string()});
  ASSERT_TRUE(same_day["ok"].get<bool>()) << same_day.dump();
  // At least two, because the export events recorded above now belong to the range beside the
  // configuration event.
  EXPECT_GE(same_day["events"].get<int>(), 2) << same_day.dump();
  // The inspector's manifest and the answer name the day the user gave, not the bound the
  // store compares with.
  EXPECT_EQ(same_day["date_to"], today);
  const std::string manifest = entry(read_zip(exports() / "hoy.zip"), "manifest.txt");
  // The manifest is compared with its exact spacing after the label and the line end, so a date
  // with a time added to it would not match.
  EXPECT_NE(manifest.find("Date to:      " + today + "\n"), std::string::npos) << manifest;
  EXPECT_EQ(manifest.find("T24"), std::string::npos) << manifest;
}

}  // namespace nubelia::test
