// One reading of a stored record's IRPF withholding on every road that adds it up: the
// dashboard, the quarterly report and its files, the register, profit and loss, and the
// record check, over records whose stored figure takes each shape the store may hold.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <SQLiteCpp/Statement.h>

#include "bridge_fixture.h"
#include "services/documents/recording_renderer.h"
#include "services/invoicing/issuing_fixture.h"
#include "services/reports/reports_service.h"
#include "support/test_support.h"

namespace nubelia::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kIssuerNif = "B12345674";

class IrpfReadingApi : public BridgeTest {
 protected:
  void SetUp() override {
    BridgeTest::SetUp();
    api_->set_window_host(dialogs_);
    api_->set_file_dialogs(dialogs_);
    ASSERT_EQ(call("save_issuer", Json::array({Json{{"nif", kIssuerNif}, {"name", "Taller Ruiz S.L."}}}).dump())["ok"],
              true);
    ASSERT_EQ(call("set_active_issuer", Json::array({kIssuerNif}).dump())["ok"], true);
    // Three invoices of 200.00 at 21 % VAT, each withholding 15 % (30.00), in March 2025.
    for (const char* number : {"000001", "000002", "000003"}) {
      Invoice invoice = issuing_invoice(kIssuerNif, number, "F1-2025");
      invoice.items = {{"Consultoría", 1, 200.0, 21.0}};
      invoice.irpf_rate = 15.0;
      auto issued = api_->invoices()->create_invoice(invoice, api_->system_identity());
      ASSERT_TRUE(issued.ok()) << issued.message();
      ids_.push_back(issued->invoice_id);
    }
  }
  std::shared_ptr<PdfRenderer> pdf_renderer() const override { return renderer_; }
  Json page(const std::string& method, const Json& args) { return call(method, args.dump()); }
  fs::path reports_folder() const { return fs::weakly_canonical(fs::path(api_->folders().data("reports"))); }

  // The second invoice's stored figure and its copy, as SQL values.
  void store_shape(const std::string& figure, const std::string& copy) {
    auto db = store().database().connect();
    db.exec("UPDATE invoices SET invoice_data = json_set(json_remove(invoice_data, '$.irpf_amount')" +
            (figure.empty() ? std::string() : ", '$.irpf_amount', " + figure) + "), irpf_withheld = " + copy +
            " WHERE id = " + std::to_string(ids_[1]));
  }

  // Each road's withholding of the quarter (or year) the three invoices are in, as text.
  std::vector<std::pair<std::string, std::string>> roads() {
    std::vector<std::pair<std::string, std::string>> out;
    const auto add = [&](const char* road, const Json& figure) {
      std::ostringstream text;
      text << (figure.is_number() ? std::to_string(figure.get<double>()) : figure.dump());
      out.emplace_back(road, text.str());
    };
    const Json dashboard = page("get_dashboard_stats", Json::array({2025, 3, 1}));
    add("dashboard, month", dashboard["irpf_month"]["irpf_total"]);
    add("dashboard, year", dashboard["irpf_year"]["irpf_total"]);
    const Json preview = page("get_quarterly_report_data", Json::array({2025, 1, kIssuerNif}));
    add("quarterly report", preview["totals"]["total_irpf"]);
    add("quarterly report, withheld", preview["irpf_summary"]["total_withheld"]);
    const ReportsService reports{
        {store().statistics(), store().spendings(), store().recurring_invoices(), store().recurring_spendings()}};
    add("register", reports.get_register_data(2025, nullptr, kIssuerNif)["annual_totals"]["total_irpf"]);
    add("year to date", reports.get_ytd_accumulated(2025, 1, kIssuerNif)["withholdings"]);
    // Profit and loss adds up the stored totals, which are the base and VAT less the IRPF.
    const Json loss = page("get_profit_and_loss", Json::array({2025, 3}));
    add("profit and loss",
        std::round((loss["income"]["base"].get<double>() + loss["income"]["output_vat"].get<double>() -
                    loss["income"]["total"].get<double>()) *
                   100) /
            100);
    // The report's CSV: its rows' withholdings, in the Spanish form.
    const std::string csv = (reports_folder() / "q1.csv").string();
    fs::remove(csv);
    EXPECT_EQ(page("export_report_csv", Json::array({2025, 1, kIssuerNif, csv}))["ok"], true);
    double in_rows = 0;
    std::istringstream lines(read_file(csv));
    for (std::string line; std::getline(lines, line);) {
      if (line.find("F1-2025-") == std::string::npos) continue;
      std::vector<std::string> cells;
      std::istringstream fields(line);
      for (std::string cell; std::getline(fields, cell, ';');) cells.push_back(cell);
      std::string withheld = cells.at(9);  // Retencion
      withheld.replace(withheld.find(','), 1, ".");
      in_rows += std::stod(withheld);
    }
    add("report CSV", std::round(in_rows * 100) / 100);
    // The report's PDF: the withholding of its invoices' totals row.
    const std::string pdf = (reports_folder() / "q1.pdf").string();
    fs::remove(pdf);
    EXPECT_EQ(page("generate_report_pdf", Json::array({2025, 1, kIssuerNif, pdf}))["ok"], true);
    std::smatch totals;
    const std::string html = renderer_->last_html;
    EXPECT_TRUE(
        std::regex_search(html, totals,
                          std::regex(R"(<tr class="totals">[\s\S]*?<td class="num">([^<]*)</td><td class="num">)"
                                     R"([^<]*</td></tr>)")));
    add("report PDF", totals.size() > 1 ? Json(totals[1].str()) : Json(nullptr));
    return out;
  }

  std::vector<std::int64_t> ids_;
  std::shared_ptr<ScriptedDialogs> dialogs_ = std::make_shared<ScriptedDialogs>();
  std::shared_ptr<RecordingRenderer> renderer_ = std::make_shared<RecordingRenderer>();
};

TEST_F(IrpfReadingApi, EveryRoadReadsOneWithholdingForEachStoredShape) {
  struct Case {
    const char* shape;
    std::string figure, copy;  // SQL values; an empty figure removes the member
    bool valid;                // what the check on demand answers
  } cases[] = {
      {"a number, its copy written", "30.0", "30.0", true},
      {"a number, its copy not written yet", "30.0", "NULL", true},
      {"numeric text", "'30.00'", "NULL", true},
      {"text that is no number", "'abc'", "NULL", false},
      {"missing", "", "NULL", true},
  };
  const std::string sum = std::to_string(90.0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shape);
    store_shape(c.figure, c.copy);
    for (const auto& [road, figure] : roads()) EXPECT_EQ(figure, road == "report PDF" ? "\"90,00\"" : sum) << road;
    const Json checked = page("verify_integrity_chains", Json::array());
    EXPECT_EQ(checked["facturacion"]["valid"], c.valid) << checked.dump();
  }
}

}  // namespace
}  // namespace nubelia::test
