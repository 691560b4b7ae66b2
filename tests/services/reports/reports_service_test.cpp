// Report data over a real database file: the quarterly report and its breakdowns, the
// registers of issued and received invoices, and profit and loss with its projection.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "services/reports/report_export_service.h"
#include "services/reports/reports_service.h"
#include "services/storage/storage_fixture.h"
#include "services/storage/store_error.h"
#include "support/active_issuer_of.h"
#include "support/log_capture.h"
#include "utils/errors.h"

using namespace nubelia;
using namespace nubelia::test;

namespace {

// A null argument leaves its key out, so a test can tell a missing quantity or rate from one that
// is zero.
Json line(Json quantity, Json price, Json rate) {
  Json l = Json::object();
  if (!quantity.is_null()) l["quantity"] = quantity;
  if (!price.is_null()) l["unit_price"] = price;
  if (!rate.is_null()) l["vat_rate"] = rate;
  return l;
}

// The rate is Json because some tests pass a text or null where a number is expected.
Json invoice(const std::string& number, const std::string& nif, const std::string& name, Json items,
             Json irpf_rate = 0.0) {
  return {{"full_invoice_number", number},
          {"recipient", {{"name", name}, {"nif", nif}, {"address", ""}}},
          {"items", std::move(items)},
          {"irpf_rate", std::move(irpf_rate)}};
}

// The service reads through the same stores the tests write to, so a row added in a test is
// visible to the next report without further setup.
class ReportsTest : public StorageTest {
 protected:
  ReportsService reports{
      {store.statistics(), store.spendings(), store.recurring_invoices(), store.recurring_spendings()}};
  // Numbers the rows so that each has its own invoice number and hash.
  int serial = 0;

  // A stored invoice row of an issuer. Its document holds the figures of its lines, as
  // issuing stores them, unless it names its own; the row's amount columns are the
  // dashboard's and differ on purpose, so a report that read them would show.
  void add(const std::string& issuer, const std::string& date, Json data, const std::string& type = "F1",
           double stored_subtotal = 0, double stored_vat = 0) {
    ++serial;
    data["issue_date"] = date;
    data["invoice_type"] = type;
    try {
      // Figures a test has put in the document are left alone; the gaps alone are filled from the
      // lines. This is how a test makes the stored figures disagree with the lines.
      if (!data.contains("subtotal")) data["subtotal"] = ReportAmounts::invoice_subtotal(data);
      if (!data.contains("total_vat")) data["total_vat"] = ReportAmounts::invoice_vat(data);
      if (!data.contains("irpf_amount")) data["irpf_amount"] = ReportAmounts::invoice_irpf(data);
    } catch (const InvalidValueError&) {
      // Lines no report can read: the document holds no figures either.
    }
    // The row is written straight to the table, without going through the issuing of invoices.
    // That allows types, dates and amounts that issuing might not produce.
    insert_row({{"invoice_number", std::to_string(serial)},
                {"issue_date", date},
                {"invoice_type", type},
                {"issuer_nif", issuer},
                {"subtotal", stored_subtotal},
                {"total_vat", stored_vat},
                {"total_amount", stored_subtotal + stored_vat},
                {"hash_value", fake_hash("r" + std::to_string(serial))},
                {"environment", "production"},
                {"aeat_status", "pending"},
                {"invoice_data", data.dump()}});
  }

  // Keeps the order of the listing, so comparing the result checks the sorting as well as the
  // selection.
  static std::vector<std::string> numbers(const Json& invoices) {
    std::vector<std::string> out;
    for (const auto& inv : invoices) out.push_back(inv["full_invoice_number"]);
    return out;
  }
};

// The base is 1000 + 10 - 100 = 910, the VAT 210 + 1 - 21 = 190 and the withholding 150 - 15 =
// 135, so the total is 910 + 190 - 135 = 965. The SEED row and the other issuer's invoice stay
// out. A-2 is dated on the last day with a time after it, and still belongs to the quarter.
TEST_F(ReportsTest, QuarterlyReportTotalsLinesOfTheQuarterAndTheYearSoFar) {
  add("A", "2024-02-10", invoice("A-1", "B1", "Uno", {line(2, 500, 21)}, 15));                  // 1000 / 210 / 150
  add("A", "2024-03-31T00:00:00", invoice("A-2", "B2", "Dos", {line(-1, 100, 21)}, 15), "R1");  // -100 / -21 / -15
  add("A", "2024-03-15", invoice("A-3", "B3", "Tres", {line(1, 10, 10)}), "F2");                // simplified
  add("A", "2024-04-01", invoice("A-4", "B1", "Uno", {line(1, 50, 21)}));
  add("B", "2024-03-01", invoice("B-1", "B9", "Otro", {line(1, 7, 21)}));
  add("A", "2024-01-05", invoice("S", "", "", {line(1, 1000, 21)}), "SEED");

  const Json q1 = reports.get_quarterly_report_data(2024, 1, {{"name", "Yo"}}, "A");
  EXPECT_EQ(q1["issuer"], Json({{"name", "Yo"}}));
  EXPECT_EQ(q1["period"],
            Json({{"year", 2024}, {"quarter", 1}, {"start_date", "2024-01-01"}, {"end_date", "2024-03-31"}}));
  // Ordered by date, not by insertion: A-3 of 15 March comes before A-2 of 31 March, which was
  // stored first.
  EXPECT_EQ(numbers(q1["invoices"]), (std::vector<std::string>{"A-1", "A-3", "A-2"}));
  EXPECT_EQ(q1["invoices"][0]["aeat_status"], "pending");
  EXPECT_EQ(
      q1["totals"],
      Json({{"count", 3}, {"subtotal", 910.0}, {"total_vat", 190.0}, {"total_irpf", 135.0}, {"total_amount", 965.0}}));
  EXPECT_EQ(q1["ytd_accumulated"], Json({{"income", 910.0}, {"withholdings", 135.0}}));
  const Json q2 = reports.get_quarterly_report_data(2024, 2, nullptr, "A");
  EXPECT_EQ(q2["issuer"], Json::object());
  // The accumulated figures run from January, so the second quarter adds its 50 to the 910 of the
  // first.
  EXPECT_EQ(q2["ytd_accumulated"], Json({{"income", 960.0}, {"withholdings", 135.0}}));

  // Quarter 5 is the first quarter under its own number; no NIF takes every issuer.
  const Json q5 = reports.get_quarterly_report_data(2024, 5, {{"name", "Yo"}});
  EXPECT_EQ(q5["period"]["quarter"], 5);
  EXPECT_EQ(q5["period"]["end_date"], "2024-03-31");
  EXPECT_EQ(numbers(q5["invoices"]), (std::vector<std::string>{"A-1", "B-1", "A-3", "A-2"}));
  // The other issuer's 7 comes on top of the 910.
  EXPECT_EQ(q5["ytd_accumulated"]["income"], 917.0);

  // An empty quarter has zero totals, but its accumulated income still shows the 960 of the
  // earlier ones.
  const Json empty = reports.get_quarterly_report_data(2024, 3, nullptr, "A");
  EXPECT_TRUE(empty["invoices"].empty());
  EXPECT_EQ(empty["totals"],
            Json({{"count", 0}, {"subtotal", 0.0}, {"total_vat", 0.0}, {"total_irpf", 0.0}, {"total_amount", 0.0}}));
  EXPECT_EQ(empty["ytd_accumulated"]["income"], 960.0);
  EXPECT_EQ(empty["irpf_summary"]["pct_with_irpf"], 0.0);
}

// The report and the register add up the figures each record holds (what AEAT holds of
// it); they never work an invoice's amounts out again from its lines.
TEST_F(ReportsTest, ReportsAddUpTheFiguresTheRecordsHold) {
  // The first two documents state figures that differ from, or could differ from, what their lines
  // give; the third states none, and `add` fills them in from its lines.
  struct Row {
    const char* date;
    Json data;
  } rows[] = {
      // One line of 9.50 at 21 %: the record says 1.99 of VAT, whatever the lines' rule gives.
      {"2024-01-10",
       [] {
         Json d = invoice("A-1", "B1", "Uno", {line(1, 9.5, 21)});
         d["subtotal"] = 9.5;
         d["total_vat"] = 1.99;
         d["irpf_amount"] = 0.0;
         return d;
       }()},
      {"2024-02-10",
       [] {
         Json d = invoice("A-2", "B2", "Dos", {line(1, 1000, 21)}, 15);
         d["subtotal"] = 1000.0;
         d["total_vat"] = 210.0;
         d["irpf_amount"] = 150.01;  // as stored, not 15 % of the base
         return d;
       }()},
      {"2024-03-10", invoice("A-3", "B3", "Tres", {line(2, 10, 10)})},  // its lines' figures: 20 / 2
  };
  for (const Row& r : rows) add("A", r.date, r.data);
  // The sums use the stored figures: 9.50 + 1000 + 20 = 1029.50 of base, 1.99 + 210 + 2 = 213.99
  // of VAT and 150.01 withheld, so the total is 1029.50 + 213.99 - 150.01 = 1093.48.
  const Json totals = {
      {"count", 3}, {"subtotal", 1029.5}, {"total_vat", 213.99}, {"total_irpf", 150.01}, {"total_amount", 1093.48}};
  const Json report = reports.get_quarterly_report_data(2024, 1, nullptr, "A");
  EXPECT_EQ(report["totals"], totals);
  EXPECT_EQ(report["ytd_accumulated"], Json({{"income", 1029.5}, {"withholdings", 150.01}}));
  EXPECT_EQ(report["irpf_summary"]["total_withheld"], 150.01);
  // The quarterly report and the annual register must agree to the cent over the same invoices, so
  // both are held to one expected value.
  EXPECT_EQ(reports.get_register_data(2024, nullptr, "A")["annual_totals"], totals);
  // The row prepared for printing follows the same rule: 9.50 + 1.99 = 11.49.
  const Json row = prepare_row(report["invoices"][0]);
  EXPECT_EQ(row["_vat_amount"], 1.99);
  EXPECT_EQ(row["_total"], 11.49);
}

// The report folded row by row gives the record the listing gives, its invoices handed
// over in the listing's order; the register read row by row gives the same annual totals
// and, written as CSV, the same bytes, even for a row whose month does not read (quarter 1,
// though it is read among October's).
TEST_F(ReportsTest, ReportsReadRowByRowEqualTheWholeListings) {
  // The rows are picked to strain both ways of reading: a credit note, a date with a time, a month
  // that does not read ("10x"), a name with quotes and a semicolon, an amount of 3 x 3.335 =
  // 10.005 that needs rounding, and another issuer's invoice.
  add("A", "2024-02-10", invoice("A-1", "B1", "Uno", {line(2, 500, 21)}, 15));
  add("A", "2024-03-31T00:00:00", invoice("A-2", "B2", "Dos", {line(-1, 100, 21)}, 15), "R1");
  add("A", "2024-05-15", invoice("A-3", "B3", "Tres", {line(1, 10, 10)}), "F2");
  add("A", "2024-10x-01", invoice("A-4", "B1", "Uno; \"S.L.\"", {line(1, 50, 21)}));
  add("A", "2024-11-30", invoice("A-5", "B4", "Cuatro", {line(3, 3.335, 21)}));
  add("B", "2024-03-01", invoice("B-1", "B9", "Otro", {line(1, 7, 21)}));
  for (int quarter : {1, 2, 4}) {
    SCOPED_TRACE(quarter);
    Json whole = reports.get_quarterly_report_data(2024, quarter, {{"name", "Yo"}}, "A");
    Json listed = Json::array();
    // Invoices are handed over one at a time and moved out; the returned record has everything
    // else.
    const Json folded = reports.get_quarterly_report_figures(2024, quarter, {{"name", "Yo"}}, "A",
                                                             [&](Json&& inv) { listed.push_back(std::move(inv)); });
    EXPECT_EQ(listed, whole["invoices"]);
    // Once the list is compared on its own, the rest of the two records has to be identical.
    whole.erase("invoices");
    EXPECT_EQ(folded, whole);
  }

  const Json book = reports.get_register_data(2024, nullptr, "A");
  const std::string whole_path = (dir / "whole.csv").string(), rows_path = (dir / "rows.csv").string();
  ReportExportService().export_register_csv(book, whole_path);
  std::vector<int> quarters;
  // The exporter is given a function that does the reading and calls back with each invoice. What
  // that reading returns is passed on to the exporter as well, and it is available once the last
  // invoice has been visited.
  ReportExportService().export_register_csv_from(
      [&](const std::function<void(int, const Json&)>& visit) {
        return reports.for_each_register_invoice(2024, "A", [&](int q, Json&& inv) {
          quarters.push_back(q);
          visit(q, inv);
        });
      },
      rows_path);
  // The invoices arrive by date, so A-4 comes with quarter 1 after an invoice of quarter 2. An
  // exporter that wrote rows as they arrive would put it after A-3, while the listing keeps it
  // with the first quarter.
  EXPECT_EQ(quarters, (std::vector<int>{1, 1, 2, 1, 4}));
  EXPECT_EQ(read_file(rows_path), read_file(whole_path));
  EXPECT_NE(read_file(rows_path).find("T1;A-4;"), std::string::npos);
  // Five rows of issuer A; the sixth belongs to B.
  EXPECT_EQ(reports.count_register_invoices(2024, "A"), 5);
  EXPECT_EQ(reports.count_register_invoices(2023, "A"), 0);
}

// A listed invoice is its stored document with the row's id, fingerprint and AEAT state
// set on it: a name the document already holds keeps its place and takes the row's value.
TEST_F(ReportsTest, ListedInvoicesAreTheDocumentWithTheRowFields) {
  // This row's document already has an id and a state of its own, and the row's state is null,
  // which is listed as "pending".
  insert_row({{"issue_date", "2024-02-01"},
              {"invoice_type", "F1"},
              {"issuer_nif", "A"},
              {"aeat_status", nullptr},
              {"invoice_data", R"({"db_id": "stored", "aeat_status": 5, "x": "y", "issue_date": "2024-02-01"})"}});
  // Here the document has none of the three names, so they are added after its own keys.
  insert_row({{"issue_date", "2024-02-02"},
              {"invoice_type", "F1"},
              {"issuer_nif", "A"},
              {"hash_value", "H2"},
              {"aeat_status", "Correcto"},
              {"invoice_data", R"({"issue_date": "2024-02-02"})"}});
  const Json q1 = reports.get_quarterly_report_data(2024, 1, nullptr, "A");
  const Json book = reports.get_register_data(2024, nullptr, "A");
  for (const Json& listed : {q1["invoices"], book["quarters"]["1"]["invoices"]}) {
    ASSERT_EQ(listed.size(), 2u);
    // The text is compared, not the values, because the place of the keys is part of the rule:
    // db_id and aeat_status stay where the document had them and hash_value goes last.
    EXPECT_EQ(listed[0].dump(),
              R"({"db_id":1,"aeat_status":"pending","x":"y","issue_date":"2024-02-01","hash_value":null})");
    EXPECT_EQ(listed[1].dump(), R"({"issue_date":"2024-02-02","db_id":2,"hash_value":"H2","aeat_status":"Correcto"})");
  }
}

// A stored row the report cannot read is left out of its figures, and the log names the
// row and why, one line each.
TEST_F(ReportsTest, RowsLeftOutAreLoggedWithTheirIdAndWhy) {
  // One readable invoice stands beside the broken ones, to show that they do not stop the report.
  add("A", "2024-02-10", invoice("A-1", "B1", "Uno", {line(1, 100, 21)}));
  struct Broken {
    const char* data;
    const char* why;
  };
  const std::vector<Broken> broken = {{"", "no stored invoice data"}, {"{not json", "is not JSON"}};
  std::vector<std::int64_t> ids;
  for (const auto& b : broken) {
    // The size of the list before the insertion gives each row a different number and hash.
    ids.push_back(insert_row({{"invoice_number", "x" + std::to_string(ids.size())},
                              {"issue_date", "2024-02-11"},
                              {"invoice_type", "F1"},
                              {"issuer_nif", "A"},
                              {"hash_value", fake_hash("broken" + std::to_string(ids.size()))},
                              {"environment", "production"},
                              {"invoice_data", b.data}}));
  }
  // Capturing starts after the rows are stored, so the lines it holds come from reading them.
  LogCapture log("services.storage_service");
  const Json q1 = reports.get_quarterly_report_data(2024, 1, nullptr, "A");
  EXPECT_EQ(numbers(q1["invoices"]), (std::vector<std::string>{"A-1"}));
  const auto lines = log.lines();
  // A line must start with the row's own id and contain the reason. Asking for exactly one match
  // catches both a silent loss and a repeated warning.
  for (std::size_t i = 0; i < broken.size(); ++i) {
    const std::string start = "warning - Invoice row " + std::to_string(ids[i]) + " left out of the report: ";
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [&](const std::string& l) {
                              return l.rfind(start, 0) == 0 && l.find(broken[i].why) != std::string::npos;
                            }),
              1)
        << broken[i].why;
  }
}

// Lines are grouped by the value of their rate, and the groups run from the highest rate to the
// lowest whatever their amounts. Three lines of 0.02 at 21 % give 0.06 x 0.21 = 0.0126, so 0.01;
// rounding each line's 0.0042 first would give 0.00.
TEST_F(ReportsTest, VatBreakdownSumsRoundedLinesByRate) {
  struct Case {
    const char* name;
    Json items;
    Json expected;
  } cases[] = {
      {"one key for 21, 21.0 and the text 21",
       {line(1, 100, 21), line(1, 10, 21.0), line(1, 1, "21")},
       Json::array({{{"vat_rate", 21.0}, {"tax_base", 111.0}, {"vat_amount", 23.31}}})},
      {"highest rate first",
       {line(1, 1, 0), line(1, 1, 10), line(1, 1, 4), line(1, 1, 21)},
       Json::array({{{"vat_rate", 21.0}, {"tax_base", 1.0}, {"vat_amount", 0.21}},
                    {{"vat_rate", 10.0}, {"tax_base", 1.0}, {"vat_amount", 0.1}},
                    {{"vat_rate", 4.0}, {"tax_base", 1.0}, {"vat_amount", 0.04}},
                    {{"vat_rate", 0.0}, {"tax_base", 1.0}, {"vat_amount", 0.0}}})},
      {"a rate's VAT rounds once, on the sum of its lines",
       {line(1, 0.02, 21), line(1, 0.02, 21), line(1, 0.02, 21)},
       Json::array({{{"vat_rate", 21.0}, {"tax_base", 0.06}, {"vat_amount", 0.01}}})},
      {"unreadable rate skipped, no quantity is 0, no rate is the 0 row",
       {line(1, 50, "21%"), line(nullptr, 5, 10), line(2, 3, nullptr)},
       Json::array({{{"vat_rate", 10.0}, {"tax_base", 0.0}, {"vat_amount", 0.0}},
                    {{"vat_rate", 0.0}, {"tax_base", 6.0}, {"vat_amount", 0.0}}})},
      {"a negative row keeps its place",
       {line(-2, 50, 10), line(1, 1, 4)},
       Json::array({{{"vat_rate", 10.0}, {"tax_base", -100.0}, {"vat_amount", -10.0}},
                    {{"vat_rate", 4.0}, {"tax_base", 1.0}, {"vat_amount", 0.04}}})},
  };
  // A line whose rate is the text "21%" drops out with its amount, while a line with no rate
  // counts under 0: 2 x 3 = 6. A missing quantity still opens the group for its rate, with zero
  // figures.
  for (const auto& c : cases) {
    const Json invoices = Json::array({invoice("X", "N", "n", c.items)});
    EXPECT_EQ(ReportsService::aggregate_vat_breakdown(invoices), c.expected) << c.name;
  }
  const Json tiny = Json::array({invoice("X", "N", "n", {line(1, 0.02, 21), line(1, 0.02, 21), line(1, 0.02, 21)})});
  // The invoice's own VAT follows the same rounding as the breakdown; otherwise the two would
  // differ by a cent on the same lines.
  EXPECT_EQ(ReportAmounts::invoice_vat(tiny[0]), 0.01);
  EXPECT_EQ(ReportsService::aggregate_vat_breakdown(Json::array()), Json::array());
}

// An invoice counts when its rate reads as a number above zero, so the text "15" does and -5, "x"
// and null do not. One of three is 33.3 % and two of three 66.7 %.
TEST_F(ReportsTest, IrpfSummaryCountsInvoicesThatWithhold) {
  struct Case {
    std::vector<Json> rates;
    int count;
    double withheld, pct;
  } cases[] = {
      {{15, 0, 0}, 1, 15.0, 33.3},
      {{15, "15", -5}, 2, 30.0, 66.7},
      {{"x", nullptr, 0}, 0, 0.0, 0.0},
      {{}, 0, 0.0, 0.0},
  };
  for (const auto& c : cases) {
    Json invoices = Json::array();
    // Each invoice has a base of 100, so at 15 % each one that counts withholds 15.
    for (const auto& rate : c.rates) invoices.push_back(invoice("X", "N", "n", {line(1, 100, 21)}, rate));
    const Json s = ReportsService::aggregate_irpf_summary(invoices);
    EXPECT_EQ(s["invoice_count"], c.count);
    EXPECT_EQ(s["total_invoices"], c.rates.size());
    EXPECT_EQ(s["total_withheld"], c.withheld);
    // The base takes in the invoices that withhold, not all of those in the period.
    EXPECT_EQ(s["total_base"], 100.0 * c.count);
    EXPECT_EQ(s["pct_with_irpf"], c.pct);
  }
}

// Tax numbers are compared exactly as stored: "b1", "B1" and "B1 " are three clients. The two B1
// invoices add up to 20 + (100 + 21 - 15) = 126. A client keeps the name seen first, so "Renamed"
// does not show.
TEST_F(ReportsTest, ClientBreakdownGroupsByTheStoredTaxNumber) {
  Json no_nif = invoice("X", "", "", {line(1, 5, 0)});
  // Without a tax number or name the client is listed as N/A and Desconocido. The later invoice
  // does have a name, but the number decides the group, so it joins this one.
  no_nif["recipient"].erase("nif");
  no_nif["recipient"].erase("name");
  Json no_nif_again = no_nif;
  no_nif_again["recipient"]["name"] = "Later";
  const Json invoices = Json::array({
      invoice("1", "b1", "Small", {line(1, 10, 0)}),
      invoice("2", "B1", "First name kept", {line(1, 20, 0)}),
      invoice("3", "B1 ", "Trailing blank", {line(1, 20, 0)}),
      invoice("4", "B1", "Renamed", {line(1, 100, 21)}, 15),
      invoice("5", "NEG", "Credit", {line(-1, 30, 0)}),
      no_nif,
      no_nif_again,
      invoice("8", "EMPTY", "No lines", Json::array()),
  });
  const Json rows = ReportsService::aggregate_client_breakdown(invoices);
  std::vector<std::string> order;
  for (const auto& r : rows) order.push_back(r["nif"].get<std::string>() + "/" + r["name"].get<std::string>());
  // The totals run down 126, 20, 10, 10, 0 and -30: a client without lines still has a row, and a
  // credit note puts its client last.
  EXPECT_EQ(order, (std::vector<std::string>{"B1/First name kept", "B1 /Trailing blank", "b1/Small", "N/A/Desconocido",
                                             "EMPTY/No lines", "NEG/Credit"}));
  EXPECT_EQ(rows[0], Json({{"nif", "B1"},
                           {"name", "First name kept"},
                           {"count", 2},
                           {"tax_base", 120.0},
                           {"vat_amount", 21.0},
                           {"irpf_amount", 15.0},
                           {"total", 126.0}}));
  EXPECT_EQ(rows[1]["total"], 20.0);
  EXPECT_EQ(rows[3]["count"], 2);  // ties with b1 at 10.00 and follows it: b1 came first
  EXPECT_EQ(rows[4]["count"], 1);
  EXPECT_EQ(rows[5]["total"], -30.0);
}

// Clients are told apart by the stored value of the tax number, kind included: the number 7
// and the text "7" are two clients, and a text that is not UTF-8 fails the breakdown.
TEST_F(ReportsTest, ClientBreakdownTellsTaxNumbersApartByKind) {
  Json as_number = invoice("1", "", "Number", {line(1, 10, 0)});
  // The number replaces the text the helper stored, so that the two clients differ in kind and not
  // in how they print.
  as_number["recipient"]["nif"] = 7;
  Json as_number_again = as_number;
  as_number_again["recipient"]["name"] = "Number again";
  // The number 7 has two invoices of 10 and the text "7" one of 20. The equal totals leave the
  // order to the first appearance.
  const Json rows = ReportsService::aggregate_client_breakdown(
      Json::array({as_number, invoice("2", "7", "Text", {line(1, 20, 0)}), as_number_again}));
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["nif"], 7);  // 20.00 each: the first to appear comes first
  EXPECT_EQ(rows[0]["name"], "Number");
  EXPECT_EQ(rows[0]["count"], 2);
  EXPECT_EQ(rows[1]["nif"], "7");
  EXPECT_EQ(rows[1]["count"], 1);

  // The byte 0xFF cannot occur in UTF-8, and the JSON library throws this error when it has to
  // write such a text out. The breakdown lets it through instead of dropping the client.
  const Json broken = Json::array({invoice("3", "B\xff", "Broken", {line(1, 1, 0)})});
  EXPECT_THROW(ReportsService::aggregate_client_breakdown(broken), nlohmann::json::type_error);
}

// The dates sit on the edges of the quarters: the last second of 31 March is still the first
// quarter and midnight of 1 April already the second. The year's base is 100 + 10 - 100 + 1 = 11,
// without the 2025 invoice, the other issuer's or the SEED row.
TEST_F(ReportsTest, IssuedRegisterGroupsTheYearByQuarter) {
  add("A", "2024-01-01", invoice("1", "B1", "a", {line(1, 100, 21)}));
  add("A", "2024-03-31T23:59:59", invoice("2", "B1", "a", {line(1, 10, 21)}), "F2");
  add("A", "2024-04-01T00:00:00", invoice("3", "B1", "a", {line(-1, 100, 21)}, 15), "R1");
  add("A", "2024-12-31", invoice("4", "B1", "a", {line(1, 1, 21)}));
  add("A", "2025-01-01", invoice("5", "B1", "a", {line(1, 1, 21)}));
  add("B", "2024-06-01", invoice("6", "B1", "a", {line(1, 1000, 21)}));
  add("A", "2024-06-01", invoice("7", "B1", "a", {line(1, 1, 21)}), "SEED");

  const Json book = reports.get_register_data(2024, nullptr, "A");
  EXPECT_EQ(book["issuer"], Json::object());
  EXPECT_EQ(book["total_invoices"], 4);
  EXPECT_EQ(numbers(book["quarters"]["1"]["invoices"]), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(numbers(book["quarters"]["2"]["invoices"]), (std::vector<std::string>{"3"}));
  EXPECT_TRUE(book["quarters"]["3"]["invoices"].empty());
  EXPECT_EQ(numbers(book["quarters"]["4"]["invoices"]), (std::vector<std::string>{"4"}));
  // A credit note turns all the signs round, the withholding too: -100 - 21 + 15 = -106.
  EXPECT_EQ(
      book["quarters"]["2"]["totals"],
      Json(
          {{"count", 1}, {"subtotal", -100.0}, {"total_vat", -21.0}, {"total_irpf", -15.0}, {"total_amount", -106.0}}));
  EXPECT_EQ(book["annual_totals"]["subtotal"], 11.0);
  // Without a NIF the other issuer's invoice joins the four; the issuer record passed in does not
  // filter.
  EXPECT_EQ(reports.get_register_data(2024, {{"nif", "X"}})["total_invoices"], 5);

  // Issue dates without a readable month go to the first quarter.
  for (const Json& date : {Json(), Json(""), Json("2024"), Json("2024-xx-01"), Json("2024-13-01"), Json(5)})
    EXPECT_EQ(quarter_of_issue_date(date), 1) << date.dump();
  // Blanks around the month are tolerated, unlike other text in it.
  EXPECT_EQ(quarter_of_issue_date("2024- 11 -01"), 4);
}

// Deductible VAT is 21 x 50 % = 10.50 for P1, the full 2.10 for P2, which states no percentage,
// and 0 for P3: 12.60 in all. The base is 100 + 10 + 5 = 115 and the VAT 21 + 2.10 + 1.05 = 24.15.
// P4 is dated the next year and stays out.
TEST_F(ReportsTest, ReceivedRegisterSumsStoredAmountsAndDeductibleVat) {
  const auto& spendings = store.spendings();
  (void)spendings.save_spending(Spending::from_dict({{"invoice_number", "P1"},
                                                     {"issue_date", "2024-02-01"},
                                                     {"base", 100.0},
                                                     {"vat_amount", 21.0},
                                                     {"vat_deductible_pct", 50.0},
                                                     {"total", 121.0}}));
  (void)spendings.save_spending(Spending::from_dict({{"invoice_number", "P2"},
                                                     {"issue_date", "2024-02-01"},
                                                     {"base", 10.0},
                                                     {"vat_amount", 2.1},
                                                     {"irpf_amount", 1.5},
                                                     {"total", 10.6}}));
  (void)spendings.save_spending(Spending::from_dict({{"invoice_number", "P3"},
                                                     {"issue_date", "2024-11-30"},
                                                     {"base", 5.0},
                                                     {"vat_amount", 1.05},
                                                     {"vat_deductible_pct", 0.0},
                                                     {"total", 6.05}}));
  (void)spendings.save_spending(
      Spending::from_dict({{"invoice_number", "P4"}, {"issue_date", "2025-01-01"}, {"base", 1.0}}));

  // The record passed in is the receiver of the invoices, so it comes back under `recipient` and
  // not `issuer`.
  const Json book = reports.get_received_register_data(2024, {{"nif", "Me"}});
  EXPECT_EQ(book["recipient"], Json({{"nif", "Me"}}));
  EXPECT_EQ(book["total_spendings"], 3);
  ASSERT_EQ(book["quarters"]["1"]["spendings"].size(), 2u);
  EXPECT_EQ(book["quarters"]["1"]["spendings"][0]["invoice_number"], "P2");  // same day: higher id first
  EXPECT_EQ(book["annual_totals"], Json({{"count", 3},
                                         {"subtotal", 115.0},
                                         {"total_vat", 24.15},
                                         {"deductible_vat", 12.6},
                                         {"total_irpf", 1.5},
                                         {"total_amount", 137.65}}));

  // A null percentage means the whole VAT is deductible. A stored deductible amount wins over the
  // one worked out: "7" gives 7, not 21. A base of " 12.5 " is read despite the blanks, but "12,5"
  // with a comma counts as 0.
  struct Case {
    Json spending;
    double deductible, subtotal;
  } cases[] = {
      {{{"vat_amount", 21.0}, {"vat_deductible_pct", 50}}, 10.5, 0.0},
      {{{"vat_amount", 21.0}, {"vat_deductible_pct", nullptr}}, 21.0, 0.0},
      {{{"vat_amount", 21.0}, {"vat_deductible_pct", ""}}, 0.0, 0.0},
      {{{"vat_amount", "21.0"}, {"deductible_vat_amount", "7"}, {"base", "12,5"}}, 7.0, 0.0},
      {{{"base", " 12.5 "}}, 0.0, 12.5},
  };
  for (const auto& c : cases) {
    const Json t = ReportsService::compute_spending_totals(Json::array({c.spending}));
    EXPECT_EQ(t["deductible_vat"], c.deductible) << c.spending.dump();
    EXPECT_EQ(t["subtotal"], c.subtotal) << c.spending.dump();
  }
}

// These figures come from the amount columns of the rows, not from the documents: the first
// document has a line of 1, yet the row's 600 is what counts. No issuer is asked for, so A and B
// add up to 900 of income.
TEST_F(ReportsTest, ProfitAndLossFromStoredRowsAndExpenses) {
  add("A", "2024-05-10", invoice("1", "B1", "a", {line(1, 1, 21)}), "F1", 600.0, 126.0);
  add("B", "2024-05-20", invoice("2", "B1", "a", {}), "F1", 300.0, 63.0);
  add("A", "2024-06-01", invoice("3", "B1", "a", {}), "F1", 1000.0, 210.0);
  (void)store.spendings().save_spending(
      Spending::from_dict({{"issue_date", "2024-05-31"}, {"base", 300.0}, {"vat_amount", 63.0}, {"total", 363.0}}));

  // With spending of 300 the benefit is 900 - 300 = 600, and the net VAT is 189 - 63 = 126. The
  // default tax rate of 20 % takes 120 and leaves 480.
  const Json may = reports.get_profit_and_loss(2024, 5);
  EXPECT_EQ(may["month"], 5);
  EXPECT_EQ(may["income"], Json({{"count", 2}, {"base", 900.0}, {"output_vat", 189.0}, {"total", 1089.0}}));
  EXPECT_EQ(may["spending"]["input_vat_deductible"], 63.0);
  EXPECT_EQ(may["benefit_before_tax"], 600.0);
  EXPECT_EQ(may["net_vat"], 126.0);
  EXPECT_EQ(may["income_tax_estimate"], 120.0);
  EXPECT_EQ(may["benefit_after_tax"], 480.0);
  // The projection appears when it is asked for; a missing key tells a reader that none was made.
  EXPECT_FALSE(may.contains("projection"));

  // A rate may come as text; one that does not read, or is negative, counts as 0. The rate is
  // shown with two decimals but used in full: 600 x 12.125 % = 72.75, whereas 12.13 % would give
  // 72.78.
  struct RateCase {
    Json rate;
    double used, estimate;
  } rates[] = {{"25", 25.0, 150.0}, {"abc", 0.0, 0.0}, {-5, 0.0, 0.0}, {12.125, 12.13, 72.75}};
  for (const auto& c : rates) {
    const Json r = reports.get_profit_and_loss(2024, 5, c.rate);
    EXPECT_EQ(r["income_tax_rate"], c.used) << c.rate.dump();
    EXPECT_EQ(r["income_tax_estimate"], c.estimate) << c.rate.dump();
  }

  // Without a month the whole year is taken and `month` is null. A year with no rows gives zeros,
  // not an error.
  const Json loss = reports.get_profit_and_loss(2023);
  EXPECT_TRUE(loss["month"].is_null());
  EXPECT_EQ(loss["benefit_after_tax"], 0.0);
  EXPECT_EQ(loss["income"]["count"], 0);
  (void)store.spendings().save_spending(Spending::from_dict({{"issue_date", "2023-03-01"}, {"base", 50.0}}));
  const Json lossy = reports.get_profit_and_loss(2023);
  EXPECT_EQ(lossy["benefit_before_tax"], -50.0);
  // A loss pays no tax, so the estimate is 0 and not -10, and the benefit after tax stays at -50.
  EXPECT_EQ(lossy["income_tax_estimate"], 0.0);
  EXPECT_EQ(lossy["benefit_after_tax"], -50.0);

  // The last day has to follow the calendar: 29 February in a leap year, and December must not run
  // into the next year.
  EXPECT_EQ(ReportsService::period_bounds(2024, 2),
            std::make_pair(std::string("2024-02-01"), std::string("2024-02-29")));
  EXPECT_EQ(ReportsService::period_bounds(2024, 12),
            std::make_pair(std::string("2024-12-01"), std::string("2024-12-31")));
  EXPECT_EQ(ReportsService::period_bounds(2024, std::nullopt),
            std::make_pair(std::string("2024-01-01"), std::string("2024-12-31")));
  // A month out of range is refused rather than carried over into January.
  EXPECT_THROW(reports.get_profit_and_loss(2024, 13), InvalidValueError);
}

// A template's amount is multiplied by the number of its dates that fall inside the range, both
// ends included. The stepping starts at its next generation date, so dates before the range are
// walked over but not counted.
TEST_F(ReportsTest, ProjectionCountsOccurrencesNotGeneratedYet) {
  // `invoice` decides which of the two stores takes the template, and with that whether it counts
  // as income or as spending.
  struct Template {
    bool invoice;
    Json row;
  };
  struct Case {
    const char* name;
    std::vector<Template> templates;
    std::string first, last;
    // Every seven days from 1 March gives the 1st, 8th, 15th, 22nd and 29th, so 5. The daily
    // template spends 100 of its 400 steps on the days before 1 January, which leaves 300 and not
    // the 366 days of the year. Two units of 50 each quarter make 400.
    Json expected;
  } cases[] = {
      {"monthly on day 31 over a leap year",
       {{true,
         {{"schedule_type", "monthly"},
          {"day_of_month", 31},
          {"next_generation_date", "2024-01-31"},
          {"template_data", {{"amount", 10}}}}}},
       "2024-01-01",
       "2024-12-31",
       {{"income_base", 120.0}, {"spending_base", 0.0}, {"income_count", 12}, {"spending_count", 0}}},
      {"quarterly with lines",
       {{true,
         {{"schedule_type", "quarterly"},
          {"day_of_month", 15},
          {"next_generation_date", "2024-01-15"},
          {"template_data", {{"items", Json::array({{{"quantity", 2}, {"unit_price", 50}}})}}}}}},
       "2024-01-01",
       "2024-12-31",
       {{"income_base", 400.0}, {"spending_base", 0.0}, {"income_count", 4}, {"spending_count", 0}}},
      {"custom seven days in March",
       {{true,
         {{"schedule_type", "custom"},
          {"custom_days", 7},
          {"next_generation_date", "2024-03-01"},
          {"template_data", {{"amount", 1}}}}}},
       "2024-03-01",
       "2024-03-31",
       {{"income_base", 5.0}, {"spending_base", 0.0}, {"income_count", 5}, {"spending_count", 0}}},
      {"daily from 100 days before: 400 steps at most",
       {{true,
         {{"schedule_type", "custom"},
          {"custom_days", 1},
          {"next_generation_date", "2023-09-23"},
          {"template_data", {{"amount", 1}}}}}},
       "2024-01-01",
       "2024-12-31",
       {{"income_base", 300.0}, {"spending_base", 0.0}, {"income_count", 300}, {"spending_count", 0}}},
      {"page template by amount, inactive and later ones ignored",
       {{true,
         {{"schedule_type", "monthly"},
          {"day_of_month", 1},
          {"next_generation_date", "2024-03-01"},
          {"template_data", {{"description", "x"}, {"amount", 250}, {"vat_rate", 21}}}}},
        {true,
         {{"schedule_type", "monthly"},
          {"next_generation_date", "2024-03-01"},
          {"is_active", false},
          {"template_data", {{"amount", 999}}}}},
        {true,
         {{"schedule_type", "monthly"}, {"next_generation_date", "2024-06-01"}, {"template_data", {{"amount", 999}}}}}},
       "2024-03-01",
       "2024-05-31",
       {{"income_base", 750.0}, {"spending_base", 0.0}, {"income_count", 3}, {"spending_count", 0}}},
      {"negative step counts the next date only; spending base not a number counts 0",
       {{true,
         {{"schedule_type", "custom"},
          {"custom_days", -3},
          {"next_generation_date", "2024-02-01"},
          {"template_data", {{"amount", 5}}}}},
        {false,
         {{"schedule_type", "monthly"}, {"next_generation_date", "2024-01-10"}, {"template_data", {{"base", "n/a"}}}}},
        {false,
         {{"schedule_type", "yearly"}, {"next_generation_date", "2023-07-01"}, {"template_data", {{"base", "40.5"}}}}}},
       "2024-01-01",
       "2024-12-31",
       {{"income_base", 5.0}, {"spending_base", 40.5}, {"income_count", 1}, {"spending_count", 13}}},
  };
  // In the last case the spendings count 13: twelve monthly dates whose base does not read and
  // adds 0, and one yearly date, 1 July 2024, that adds 40.50. The yearly date of 2023 lies before
  // the range.
  for (const auto& c : cases) {
    // A new database per case keeps the templates of one from adding to the next. The folder is
    // declared first so that it is destroyed after the store that works in it.
    TempDir folder;
    StorageService own{(folder / "invoices.db").string()};
    ReportsService service{{own.statistics(), own.spendings(), own.recurring_invoices(), own.recurring_spendings()}};
    int n = 0;
    for (const auto& t : c.templates) {
      const Json& row = t.row;
      // Keys a case leaves out get defaults here: day 1, active, and no custom step. The counter
      // gives each template its own name.
      RecurringTemplateRecord record{.name = "t" + std::to_string(++n),
                                     .schedule_type = row.at("schedule_type"),
                                     .custom_days = row.value("custom_days", Json()),
                                     .day_of_month = row.value("day_of_month", Json(1)),
                                     .next_generation_date = row.at("next_generation_date"),
                                     .is_active = model_values::truthy(row.value("is_active", Json(true))),
                                     .template_data = row.value("template_data", Json::object())};
      if (t.invoice) {
        record.party_nif = "B1";
        own.recurring_invoices().save_recurring_invoice(record);
      } else {
        own.recurring_spendings().save_recurring_spending(record);
      }
    }
    EXPECT_EQ(service.project_recurring(c.first, c.last), c.expected) << c.name;
  }
  // A bound that is not a real date gives an empty projection instead of an exception.
  EXPECT_EQ(reports.project_recurring("2024-13-01", "2024-12-31")["income_count"], 0);
}

// The actual result stays apart from the expected one: 1000 less 20 % is 800, and the projection
// does not change it. With the templates the benefit is 1000 + 500 - 2000 = -500, and as a loss it
// pays no tax.
TEST_F(ReportsTest, ProjectionJoinsTheBenefit) {
  add("A", "2024-03-10", invoice("1", "B1", "a", {}), "F1", 1000.0, 0.0);
  store.recurring_invoices().save_recurring_invoice(
      {.name = "r", .party_nif = "B1", .next_generation_date = "2024-03-20", .template_data = {{"amount", 500}}});
  store.recurring_spendings().save_recurring_spending(
      {.name = "s", .next_generation_date = "2024-03-05", .template_data = {{"base", 2000}}});
  const Json r = reports.get_profit_and_loss(2024, 3, 20.0, true);
  EXPECT_EQ(r["benefit_after_tax"], 800.0);
  EXPECT_EQ(r["projection"], Json({{"income_base", 500.0},
                                   {"spending_base", 2000.0},
                                   {"income_count", 1},
                                   {"spending_count", 1},
                                   {"benefit_before_tax", -500.0},
                                   {"benefit_after_tax", -500.0}}));
}

// The issuer a report is for: the NIF asked for, else the active issuer, else the oldest
// stored one; a NIF nothing is stored under is kept with an empty name.
TEST_F(ReportsTest, AReportIsForTheIssuerAskedForElseTheActiveElseTheOldest) {
  const auto save = [this](const std::string& nif, const std::string& name) {
    IssuerData d;
    d.nif = nif;
    d.name = name;
    store.issuers().save_issuer(d);
  };
  // The fixture's own service has no issuer store, so this test builds a set of stores that
  // includes one.
  const ReportStores stores{store.statistics(), store.spendings(), store.recurring_invoices(),
                            store.recurring_spendings(), &store.issuers()};
  // Returns a provider that gives back the NIF. It captures the pointer, not a copy of the text,
  // which works because the cases pass string literals.
  const auto active = [](const char* nif) { return [nif] { return std::string(nif); }; };
  // Stands for a provider that fails; the report must then fall back to the oldest issuer and not
  // pass the exception on.
  const auto no_active = []() -> std::string { throw std::runtime_error("no active issuer"); };
  const struct {
    const char* name;
    bool stored;  // B1 and B2 saved, B1 first
    std::function<std::string()> active;
    const char* asked;
    Json issuer;  // the nif and name of the issuer chosen; {} for none
  } cases[] = {
      {"asked", true, active("B1"), "B2", {{"nif", "B2"}, {"name", "Dos"}}},
      {"asked, none stored under it", true, active("B1"), "X9", {{"nif", "X9"}, {"name", ""}}},
      {"the active one", true, active("B2"), "", {{"nif", "B2"}, {"name", "Dos"}}},
      {"no active one", true, active(""), "", {{"nif", "B1"}, {"name", "Uno"}}},
      {"an active one that fails", true, no_active, "", {{"nif", "B1"}, {"name", "Uno"}}},
      {"no provider", true, nullptr, "", {{"nif", "B1"}, {"name", "Uno"}}},
      {"nothing stored", false, active(""), "", Json::object()},
      {"nothing stored, asked", false, nullptr, "B7", {{"nif", "B7"}, {"name", ""}}},
  };
  // The cases share one database, and their order matters: the first saves both issuers, the next
  // ones find them there, and the cases without issuers come last and delete them.
  for (const auto& c : cases) {
    if (c.stored && store.issuers().get_all_issuers().empty()) {
      // B1 goes in first, which makes it the oldest, the one chosen when there is no active
      // issuer.
      save("B1", "Uno");
      save("B2", "Dos");
    }
    if (!c.stored) {
      for (const auto& issuer : store.issuers().get_all_issuers()) store.issuers().delete_issuer(issuer.nif);
    }
    // An empty function becomes a null provider, so a service with no provider at all is covered
    // as well.
    const ReportsService service(stores, c.active ? test::active_issuer_of(c.active) : nullptr);
    const Json chosen = service.report_issuer(c.asked);
    // A stored issuer has more fields than the two compared, and with no issuer the record has
    // neither; copying the keys that exist lets one expected value cover both.
    Json named = Json::object();
    for (const char* key : {"nif", "name"})
      if (chosen.contains(key)) named[key] = chosen[key];
    EXPECT_EQ(named, c.issuer) << c.name;
    // The full report must choose the same issuer. A preview is used because the quarter has no
    // invoices, and a file of it would be refused.
    const auto report = service.quarterly_report({2024, 1, c.asked}, QuarterUse::preview);
    ASSERT_TRUE(report.ok()) << c.name;
    EXPECT_EQ(report->nif, c.issuer.value("nif", "")) << c.name;
    EXPECT_EQ(report->data["issuer"], chosen) << c.name;
  }
}

// A preview shows an empty quarter; a file of one is refused, and one with an invoice of
// the issuer is not, whichever issuer's invoices the quarter also holds.
TEST_F(ReportsTest, AFileOfAQuarterWithoutInvoicesIsRefused) {
  // Issuer A has one invoice, in the first quarter. The request for issuer Z shows that another
  // issuer's invoice in the same quarter does not save it from being refused.
  add("A", "2024-02-10", invoice("A-1", "B1", "Uno", {line(1, 100, 21)}));
  const struct {
    QuarterRequest request;
    QuarterUse use;
    bool refused;
    std::int64_t count;  // the report's count when it is not refused
  } cases[] = {
      {{2024, 1, "A"}, QuarterUse::document, false, 1},   {{2024, 1, "A"}, QuarterUse::spreadsheet, false, 1},
      {{2024, 1, "A"}, QuarterUse::preview, false, 1},    {{2024, 2, "A"}, QuarterUse::preview, false, 0},
      {{2024, 2, "A"}, QuarterUse::document, true, 0},    {{2024, 2, "A"}, QuarterUse::spreadsheet, true, 0},
      {{2024, 1, "Z"}, QuarterUse::spreadsheet, true, 0},
  };
  for (const auto& c : cases) {
    const auto report = reports.quarterly_report(c.request, c.use);
    const std::string row = std::to_string(c.request.quarter) + c.request.issuer_nif;
    // The check ends the test on a mismatch, since the lines below read the report and that is
    // valid only when it was made.
    ASSERT_EQ(report.ok(), !c.refused) << row;
    // A refusal is a returned code and not an exception, so the caller can tell the user that
    // there is nothing to export.
    if (c.refused) {
      EXPECT_EQ(report.code(), ReportRefusal::no_data) << row;
      continue;
    }
    EXPECT_EQ(report->data["totals"]["count"], c.count) << row;
    // Only the printed document carries the list; the spreadsheets read it again.
    EXPECT_EQ(report->data.contains("invoices"), c.use == QuarterUse::document) << row;
    std::vector<std::string> listed;
    // The second reading takes the report itself as its request, so it covers the same quarter and
    // issuer. It hands over the invoices one by one and returns the figures worked out on the way.
    const Json again = reports.for_each_quarter_invoice(
        report.value(), [&listed](Json&& inv) { listed.push_back(inv["full_invoice_number"]); });
    // Builds as many copies of "A-1" as the report counts, so an empty quarter expects an empty
    // list.
    EXPECT_EQ(listed, std::vector<std::string>(static_cast<std::size_t>(c.count), "A-1")) << row;
    // Both readings must agree, or a spreadsheet would carry rows that do not add up to its
    // totals.
    EXPECT_EQ(again["totals"], report->data["totals"]) << row;
  }
}

// Zeros would look like a year without activity, so a failed read has to reach the caller as
// StoreError from each of the five reports.
TEST_F(ReportsTest, BrokenDatabaseIsAnErrorNotZeroFigures) {
  TempDir other;
  const auto folder = other / "gone";
  // The store is opened while its folder exists and the folder is removed afterwards, so the
  // failure comes from the reports and not from the constructor.
  std::filesystem::create_directories(folder);
  StorageService broken{(folder / "invoices.db").string()};
  ReportsService service{
      {broken.statistics(), broken.spendings(), broken.recurring_invoices(), broken.recurring_spendings()}};
  std::filesystem::remove_all(folder);
  EXPECT_THROW(service.get_quarterly_report_data(2024, 1), StoreError);
  EXPECT_THROW(service.get_register_data(2024), StoreError);
  EXPECT_THROW(service.get_received_register_data(2024), StoreError);
  EXPECT_THROW(service.get_profit_and_loss(2024), StoreError);
  EXPECT_THROW(service.project_recurring("2024-01-01", "2024-12-31"), StoreError);
}

}  // namespace
