// After a database split in local mode every record but the chains' tails lies only in the
// archive. Through the page's calls the register still lists and shows those invoices
// (named by archive and row), and they are rectified and cancelled as live ones are: the
// new record goes into the live file's chain, the archive is never written, and a refusal
// leaves the live file and its chain as they were.
#include <gtest/gtest.h>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "api/invoice_form_payload.h"
#include "api/issuing_page_fixture.h"
#include "services/maintenance/database_manager.h"

namespace nubelia::api {
namespace {

namespace fs = std::filesystem;

constexpr const char* kIssuerNif = test::kIssuingNif;

Json form(const std::string& series, const std::string& number, const Json& changes = Json::object()) {
  return test::with(test::invoice_form(series, number), changes);
}

Json lines_at(double vat_rate) {
  return Json::array({{{"description", "Pieza"}, {"quantity", 1}, {"unit_price", 10}, {"vat_rate", vat_rate}}});
}

// What a refusal must leave as it was.
struct LiveState {
  std::int64_t invoices = 0;
  std::string tail;
  std::string archive_bytes;
  bool operator==(const LiveState&) const = default;
};

class ArchivedInvoicesApi : public test::IssuingPageTest {
 protected:
  std::int64_t issue(const Json& payload) {
    const Json answer = call("create_invoice", Json::array({payload}));
    EXPECT_EQ(answer.value("ok", false), true) << answer;
    return answer.value("invoice_id", std::int64_t{0});
  }

  fs::path archive() {
    std::vector<fs::path> found;
    for (const auto& e : fs::directory_iterator(fs::path(store().database().path()).parent_path())) {
      if (e.path().filename().string().starts_with(kArchivePrefix) && e.path().extension() == ".db")
        found.push_back(e.path());
    }
    EXPECT_EQ(found.size(), 1u);
    return found.empty() ? fs::path() : found.front();
  }

  LiveState live_state() {
    return {scalar("SELECT COUNT(*) FROM invoices"), store().invoices().get_last_invoice_hash(kIssuerNif).previous_hash,
            test::read_file(archive())};
  }

  // The register's rows by full number, across every page. A split's seed rows stay
  // listed as before, beside the archived invoices they stand for.
  std::map<std::string, std::vector<Json>> listed() {
    std::map<std::string, std::vector<Json>> out;
    for (int page = 1;; ++page) {
      const Json answer = call("get_invoice_list", Json::array({nullptr, nullptr, page}));
      EXPECT_EQ(answer["ok"], true) << answer;
      for (const Json& row : answer["rows"])
        out[row["series"].get<std::string>() + "-" + row["number"].get<std::string>()].push_back(row);
      if (!answer.value("has_more", false)) break;
    }
    return out;
  }
  // The one row of that number the archive gives; null when there is none or more.
  static Json archived_row(const std::vector<Json>& rows) {
    Json found;
    int n = 0;
    for (const Json& row : rows) {
      if (row.contains("archive")) {
        found = row;
        ++n;
      }
    }
    return n == 1 ? found : Json();
  }
};

TEST_F(ArchivedInvoicesApi, TheRegisterReachesArchivedInvoicesAndRectifiesThemIntoTheLiveChain) {
  issue(form("A", "000001"));
  issue(form("A", "000002"));
  issue(form("A", "000003", {{"invoice_date", "10/03/2025"}}));
  issue(form("D24", "000001", {{"invoice_date", "31/12/2024"}, {"items", lines_at(7.5)}}));
  const std::int64_t a2 = scalar("SELECT id FROM invoices WHERE invoice_series = 'A' AND invoice_number = '000002'");
  const Json cancelled = call("cancel_invoice", Json::array({a2}));
  ASSERT_EQ(cancelled["ok"], true) << cancelled;
  const std::string r1 = cancelled["rectificative_number"];

  const Json split = api_->database_manager()->check_and_split_if_needed({}, true);
  ASSERT_EQ(split.value("split_performed", false), true) << split;
  const std::string name = archive().filename().string();
  // Local mode: nothing waits for AEAT, so only seeds stay in the live file.
  ASSERT_EQ(scalar("SELECT COUNT(*) FROM invoices WHERE invoice_type != 'SEED'"), 0);

  // The list shows every issued invoice once, the archived ones named by archive and row.
  std::map<std::string, std::vector<Json>> rows = listed();
  std::map<std::string, std::string> ids;
  for (const std::string& number :
       {std::string("A-000001"), std::string("A-000002"), std::string("A-000003"), std::string("D24-000001"), r1}) {
    const Json row = archived_row(rows[number]);
    ASSERT_FALSE(row.is_null()) << number;
    EXPECT_EQ(row["archive"], name) << row;
    ids[number] = row["db_id"].get<std::string>();
    EXPECT_TRUE(ids[number].starts_with(name + ":")) << row;
    const Json detail = call("get_invoice_detail", Json::array({row["db_id"]}));
    EXPECT_EQ(detail["ok"], true) << detail;
    EXPECT_EQ(detail["series"].get<std::string>() + "-" + detail["number"].get<std::string>(), number);
    EXPECT_EQ(detail["archive"], name);
  }
  ids["R1"] = ids[r1];

  struct Row {
    const char* what;
    const char* method;
    std::string invoice;        // the id the page sends
    const char* type;           // create_rectificative's type
    const char* reason;         // nullptr: issued
    const char* operation_day;  // FechaOperacion of the record issued
  } cases[] = {
      {"R2 of an archived F1", "create_rectificative", ids["A-000001"], "R2", nullptr, "07-03-2025"},
      {"cancelling it once more", "cancel_invoice", ids["A-000001"], nullptr, "already_cancelled", nullptr},
      {"cancelling an archived 7.5 % invoice of 31-12-2024", "cancel_invoice", ids["D24-000001"], nullptr, nullptr,
       "31-12-2024"},
      {"cancelling an archived invoice its archive holds the cancellation of", "cancel_invoice", ids["A-000002"],
       nullptr, "already_cancelled", nullptr},
      {"rectifying an archived rectifying invoice", "create_rectificative", ids["R1"], "R1", "already_rectified",
       nullptr},
      {"an R5 of an archived F1", "create_rectificative", ids["A-000003"], "R5", "rectification_type_not_allowed",
       nullptr},
      {"a row the archive lacks", "cancel_invoice", name + ":99999", nullptr, "not_found", nullptr},
      {"an archive that is not there", "create_rectificative", "invoices_archive_19990101_000000.db:1", "R1",
       "not_found", nullptr},
      {"a path in place of an archive name", "cancel_invoice", "../" + name + ":1", nullptr, "invalid_id", nullptr},
      {"the live file named as an archive", "cancel_invoice", "invoices.db:1", nullptr, "invalid_id", nullptr},
  };
  for (const Row& c : cases) {
    SCOPED_TRACE(c.what);
    const LiveState before = live_state();
    Json args = Json::array({c.invoice});
    if (c.type) args.push_back(c.type);
    const Json answer = call(c.method, args);
    if (c.reason) {
      EXPECT_EQ(answer["ok"], false) << answer;
      EXPECT_EQ(answer.value("reason", ""), c.reason) << answer;
      EXPECT_EQ(live_state(), before) << "nothing chained or stored, the archive as it was";
    } else {
      ASSERT_EQ(answer["ok"], true) << answer;
      const std::int64_t issued = scalar("SELECT MAX(id) FROM invoices");
      EXPECT_EQ(scalar("SELECT COUNT(*) FROM invoices"), before.invoices + 1);
      EXPECT_EQ(store().invoices().get_invoice_by_id(issued)->row.previous_hash, before.tail)
          << "linked to the live chain's tail";
      EXPECT_EQ(test::read_file(archive()), before.archive_bytes) << "the archive is never written";
      expect_schema_valid(issued, c.what);
      expect_operation_date(issued, c.operation_day);
      if (std::string(c.method) == "cancel_invoice") {
        EXPECT_EQ(answer["rectificative_id"], issued) << answer;
      }
    }
    EXPECT_TRUE(store().invoices().verify_hash_chain(kIssuerNif));
  }

  // Live invoices keep their numeric ids and answers; the archived rows follow them.
  // Dated as the series' newest invoice: a series runs in date order.
  Json latest = form("A", "000004");
  latest["invoice_date"] = "10/03/2025";
  const std::int64_t live = issue(latest);
  const Json page = call("get_invoice_list", Json::array({nullptr, nullptr, 1}));
  ASSERT_FALSE(page["rows"].empty());
  EXPECT_EQ(page["rows"][0]["db_id"], live);
  EXPECT_FALSE(page["rows"][0].contains("archive"));
  const Json detail = call("get_invoice_detail", Json::array({live}));
  EXPECT_EQ(detail["number"], "000004");
  EXPECT_FALSE(detail.contains("archive"));
  const Json cancel_live = call("cancel_invoice", Json::array({live}));
  ASSERT_EQ(cancel_live["ok"], true) << cancel_live;
  EXPECT_TRUE(cancel_live["rectificative_id"].is_number_integer());
  EXPECT_EQ(call("get_invoice_detail", Json::array({name + ":99999"}))["error"], "not_found");
  EXPECT_TRUE(store().invoices().verify_hash_chain(kIssuerNif));
}

// A row a split carried whole (still waiting for AEAT) is listed once, under its live id.
TEST_F(ArchivedInvoicesApi, ARowCarriedIntoTheLiveFileIsListedOnceUnderItsLiveId) {
  issue(form("A", "000001"));
  issue(form("A", "000002"));
  // As a submitting mode leaves them: AEAT accepted the first, the second waits for its answer.
  store().database().connect().exec(
      "UPDATE invoices SET environment = 'production', aeat_status = CASE invoice_number WHEN '000001' THEN "
      "'Correcto' ELSE 'pending' END");
  const Json split = api_->database_manager()->check_and_split_if_needed({}, true);
  ASSERT_EQ(split.value("split_performed", false), true) << split;
  std::map<std::string, std::vector<Json>> rows = listed();
  ASSERT_EQ(rows["A-000002"].size(), 1u) << Json(rows["A-000002"]);
  EXPECT_TRUE(rows["A-000002"][0]["db_id"].is_number_integer()) << rows["A-000002"][0];
  const Json first = archived_row(rows["A-000001"]);
  ASSERT_FALSE(first.is_null()) << Json(rows["A-000001"]);
  EXPECT_TRUE(first["db_id"].is_string()) << first;
}

// Two splits and more rows than a page: every invoice is listed once, the live file's first,
// then the newer archive's, then the older one's, page after page until `has_more` ends.
TEST_F(ArchivedInvoicesApi, PagesRunOnThroughEveryArchiveOnce) {
  const auto batch = [&](int rows) {
    Json list = Json::array();
    for (int i = 0; i < rows; ++i) {
      list.push_back({{"recipient_nif", "12345678Z"}, {"recipient_name", "Cliente Uno"}, {"items", lines_at(21)}});
    }
    const Json answer = call("batch_create_invoices", Json::array({list, false}));
    ASSERT_EQ(answer.value("failed", -1), 0) << answer;
  };
  batch(130);
  ASSERT_EQ(api_->database_manager()->check_and_split_if_needed({}, true).value("split_performed", false), true);
  batch(60);
  ASSERT_EQ(api_->database_manager()->check_and_split_if_needed({}, true).value("split_performed", false), true);
  batch(3);

  std::vector<std::string> order;  // the numbers as listed, invoices only
  std::map<std::string, int> seen;
  int pages = 0;
  for (int page = 1; page <= 10; ++page) {
    const Json answer = call("get_invoice_list", Json::array({nullptr, nullptr, page}));
    ASSERT_EQ(answer["ok"], true) << answer;
    ++pages;
    EXPECT_LE(answer["rows"].size(), 100u);
    for (const Json& row : answer["rows"]) {
      if (row["status"] == "imported") continue;  // a split's seed
      const std::string number = row["number"].get<std::string>();
      order.push_back(number);
      ++seen[number];
    }
    if (!answer["has_more"].get<bool>()) break;
  }
  EXPECT_EQ(pages, 2);
  ASSERT_EQ(seen.size(), 193u);
  for (const auto& [number, times] : seen) EXPECT_EQ(times, 1) << number << " listed " << times << " times";
  // Newest first across the files: the numbers of the one series fall all the way.
  for (std::size_t i = 1; i < order.size(); ++i) EXPECT_GT(order[i - 1], order[i]) << i;
}

}  // namespace
}  // namespace nubelia::api
