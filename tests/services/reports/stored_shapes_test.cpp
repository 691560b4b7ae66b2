// The report answers over stored documents of every shape the versions wrote: figures as
// numbers, as text, missing or unreadable, rates that do not read, the recipient as a
// record or by flat keys only, issue dates with a time. Each answer is held to its exact
// JSON text, so a change in how a figure, a client or a date is read shows here.
#include <gtest/gtest.h>

#include <functional>

#include "services/reports/report_export_service.h"
#include "services/reports/reports_service.h"
#include "services/storage/storage_fixture.h"
#include "utils/errors.h"

using namespace nubelia;
using namespace nubelia::test;

namespace {

// The documents, by issue date: the first quarter, one row of the second, one of the fourth.
const char* const kDocuments[][2] = {
    {"2024-01-10",
     R"({"full_invoice_number":"N-1","recipient":{"nif":"B1","name":"Uno"},"items":[{"description":"a","quantity":2,"unit_price":50,"vat_rate":21}],"subtotal":100,"total_vat":21,"irpf_amount":15,"irpf_rate":15,"invoice_type":"F1"})"},
    {"2024-02-01",
     R"({"full_invoice_number":"N-2","recipient":{"nif":"B2","name":"Dos"},"items":[{"quantity":1,"unit_price":12.5,"vat_rate":28}],"subtotal":"12.50","total_vat":" 3.5 ","irpf_amount":"0","irpf_rate":"7"})"},
    {"2024-02-15",
     R"({"full_invoice_number":"N-3","recipient":{"nif":"B1","name":"Uno otra vez"},"items":[{"quantity":"2","unit_price":"10.5","vat_rate":21},{"quantity":1,"unit_price":4,"vat_rate":"10"}],"irpf_rate":"15"})"},
    {"2024-03-01",
     R"({"full_invoice_number":"N-4","recipient":{"nif":"B3"},"items":[{"quantity":1,"unit_price":40,"vat_rate":4}],"subtotal":"abc","total_vat":"n/a","irpf_amount":[],"irpf_rate":"x"})"},
    {"2024-03-05",
     R"({"invoice_number":"5","recipient":{"name":"Sin NIF"},"items":[{"quantity":1,"unit_price":100,"vat_rate":"x"},{"quantity":1,"unit_price":50,"vat_rate":10},{"quantity":"q","unit_price":9,"vat_rate":21}],"invoice_type":"F2"})"},
    {"2024-03-20",
     R"({"full_invoice_number":"N-6","recipient_name":"Plano","recipient_nif":"B6","items":[{"quantity":1,"unit_price":30,"vat_rate":21}],"subtotal":30,"total_vat":6.3,"irpf_amount":0})"},
    {"2024-03-31T10:11:12",
     R"({"full_invoice_number":"N-7","recipient":{"nif":7,"name":"Numero"},"items":[{"quantity":3,"unit_price":"1.10","vat_rate":0}],"irpf_rate":" 1.5 "})"},
    {"2024-05-02",
     R"({"full_invoice_number":"N-8","recipient":{"nif":"B1","name":"Uno"},"items":[{"quantity":1,"unit_price":200,"vat_rate":21}],"irpf_rate":15,"invoice_type":"R1"})"},
    {"2024-13-01",
     R"({"full_invoice_number":"N-9","recipient":{"nif":"B9","name":"Mes"},"items":[],"subtotal":1,"total_vat":0,"irpf_amount":0})"},
};

// Gives every test in this class a fresh set of nine stored invoices for issuer A. The documents
// differ in shape while the row columns around them stay plain, so a changed answer points to how
// a document is read. The expected texts hold ids, hashes and sums taken from the whole set:
// adding, removing or reordering an entry in kDocuments shifts them, and most of the expected
// strings then have to be worked out again.
class StoredShapesTest : public StorageTest {
 protected:
  // The service is built before SetUp inserts a single row, so the tests rely on it reading the
  // rows when a report is asked for, not when it is constructed.
  ReportsService reports{
      {store.statistics(), store.spendings(), store.recurring_invoices(), store.recurring_spendings()}};

  void SetUp() override {
    // The serial is raised before use, so it runs from 1 to 9 and matches the db_id seen in the
    // answers: document N-3 is row 3. It also feeds the invoice number and the hash seed, which
    // ties each expected hash to the position of its document in the table.
    int serial = 0;
    for (const auto& [date, document] : kDocuments) {
      ++serial;
      Json data = Json::parse(document);
      // Keeps the date inside the document equal to the row's date column, time part included. The
      // key is added after parsing, so it comes behind the document's own keys, and the expected
      // listings show it there, just ahead of db_id, hash_value and aeat_status. Setting it
      // earlier or writing it into the literals would change the order of the keys and so the
      // compared text.
      data["issue_date"] = date;
      // The amount columns hold the same decoy figures in every row: 999, 99 and 1098 match no
      // document and turn up in no expected answer, so a report that took its sums from the
      // columns would fail at once. The type column is F1 throughout, while the CSV expects F2 for
      // row 5 and R1 for row 8, as their documents say. The status is the opposite case: no
      // document carries one, and the lone Correcto of row 2 has to come through from the column.
      insert_row({{"invoice_number", std::to_string(serial)},
                  {"issue_date", date},
                  {"invoice_type", "F1"},
                  {"issuer_nif", "A"},
                  {"subtotal", 999.0},
                  {"total_vat", 99.0},
                  {"total_amount", 1098.0},
                  {"hash_value", fake_hash("s" + std::to_string(serial))},
                  {"environment", "production"},
                  {"aeat_status", serial == 2 ? "Correcto" : "pending"},
                  {"invoice_data", data.dump()}});
    }
  }

  // The year's listings as the register hands them over, in its order.
  Json register_listings() const {
    // Collects eight listings, not nine. The document dated 2024-13-01 belongs to no quarter: as
    // text it sorts after 2024-12-31, and neither the register nor the year-to-date figures
    // include it.
    Json out = Json::array();
    // The callback is handed each listing as an rvalue and moves it into the array, which avoids a
    // copy. The quarter number is ignored here, and so are the totals the call returns; the row by
    // row case below checks both.
    reports.for_each_register_invoice(2024, "A", [&](int, Json&& inv) { out.push_back(std::move(inv)); });
    return out;
  }
};

// An answer, or the text of the error it throws.
std::string answer_of(const std::function<Json()>& answer) {
  // Both the call and the dump sit inside the try, so an answer counts as given only once its text
  // exists. Only InvalidValueError becomes text; another exception type leaves this function and
  // fails the running test, so an unexpected kind of failure can't pass for an expected message.
  try {
    // Dumps without indentation, which gives the compact one-line form the expected strings use.
    // Number forms are part of the comparison: a stored 100 prints as 100, while a figure computed
    // by the service prints as 100.0.
    return answer().dump();
  } catch (const InvalidValueError& e) {
    // The prefix keeps an error apart from a real answer, since no JSON text starts with the word
    // error. The message wording is compared too, so rewording an exception changes the expected
    // strings.
    return std::string("error: ") + e.what();
  }
}

TEST_F(StoredShapesTest, StoredReportAnswersKeepTheirText) {
  struct Case {
    const char* name;
    // Holds the call rather than its result, so that it runs inside answer_of in the loop below
    // and a thrown error is recorded for that case alone. Were the answers computed while the
    // table is built, one error would end the test before any comparison.
    std::function<Json()> answer;
    const char* expected;
  };
  // A stored figure is used when it reads as a number, text such as " 3.5 " included; otherwise it
  // is worked out from the lines. N-3 stores none: 2 x 10.5 + 1 x 4 gives 25, VAT is 4.41 + 0.40 =
  // 4.81, withholding is 15% of 25 = 3.75, and the total is 25 + 4.81 - 3.75 = 26.06. N-4 stores
  // unreadable ones and falls back the same way to 40 and 1.60, with nothing withheld because its
  // rate does not read either.
  const std::vector<Case> cases =
      {
          {"quarter 1 data",
           [&] {
             // The VAT breakdown is built from the lines and ordered by falling rate. A line whose
             // rate does not read counts in the totals but joins no rate group: the groups add up
             // to 260.8 against a subtotal of 360.8, and the gap is the 100 line of invoice 5. Its
             // line with quantity "q" counts as 0. N-7, dated 2024-03-31T10:11:12, belongs to this
             // quarter although its text sorts after the end date 2024-03-31, so the end must take
             // in the whole day.
             return reports.get_quarterly_report_data(2024, 1, {{"name", "Yo"}}, "A");
           },
           R"({"issuer":{"name":"Yo"},"period":{"year":2024,"quarter":1,"start_date":"2024-01-01","end_date":"2024-03-31"},"invoices":[{"full_invoice_number":"N-1","recipient":{"nif":"B1","name":"Uno"},"items":[{"description":"a","quantity":2,"unit_price":50,"vat_rate":21}],"subtotal":100,"total_vat":21,"irpf_amount":15,"irpf_rate":15,"invoice_type":"F1","issue_date":"2024-01-10","db_id":1,"hash_value":"E8BC163C82EEE18733288C7D4AC636DB3A6DEB013EF2D37B68322BE20EDC45CC","aeat_status":"pending"},{"full_invoice_number":"N-2","recipient":{"nif":"B2","name":"Dos"},"items":[{"quantity":1,"unit_price":12.5,"vat_rate":28}],"subtotal":"12.50","total_vat":" 3.5 ","irpf_amount":"0","irpf_rate":"7","issue_date":"2024-02-01","db_id":2,"hash_value":"AD328846AA18B32A335816374511CAC1063C704B8C57999E51DA9F908290A7A4","aeat_status":"Correcto"},{"full_invoice_number":"N-3","recipient":{"nif":"B1","name":"Uno otra vez"},"items":[{"quantity":"2","unit_price":"10.5","vat_rate":21},{"quantity":1,"unit_price":4,"vat_rate":"10"}],"irpf_rate":"15","issue_date":"2024-02-15","db_id":3,"hash_value":"41242B9FAE56FAD4E6E77DFE33CB18D1C3FC583F988CF25EF9F2D9BE0D440BBB","aeat_status":"pending"},{"full_invoice_number":"N-4","recipient":{"nif":"B3"},"items":[{"quantity":1,"unit_price":40,"vat_rate":4}],"subtotal":"abc","total_vat":"n/a","irpf_amount":[],"irpf_rate":"x","issue_date":"2024-03-01","db_id":4,"hash_value":"5B840157E7E86AEF3B3FD0FC24F3ADD34D3E7F210370D429475ED1BCD3E7FCA2","aeat_status":"pending"},{"invoice_number":"5","recipient":{"name":"Sin NIF"},"items":[{"quantity":1,"unit_price":100,"vat_rate":"x"},{"quantity":1,"unit_price":50,"vat_rate":10},{"quantity":"q","unit_price":9,"vat_rate":21}],"invoice_type":"F2","issue_date":"2024-03-05","db_id":5,"hash_value":"3B96FC064FA874A80A132BDA60BEBF54EFBC780A358FDCAE4FBBD7E12B66B630","aeat_status":"pending"},{"full_invoice_number":"N-6","recipient_name":"Plano","recipient_nif":"B6","items":[{"quantity":1,"unit_price":30,"vat_rate":21}],"subtotal":30,"total_vat":6.3,"irpf_amount":0,"issue_date":"2024-03-20","db_id":6,"hash_value":"71E7690959239CA065841EBA3EBB281072BAA78BA0BB31079B9ACB4A009A9FE3","aeat_status":"pending"},{"full_invoice_number":"N-7","recipient":{"nif":7,"name":"Numero"},"items":[{"quantity":3,"unit_price":"1.10","vat_rate":0}],"irpf_rate":" 1.5 ","issue_date":"2024-03-31T10:11:12","db_id":7,"hash_value":"13D28FED9BECBE6637EF6B017FBEFEF73B2B907E25EB00396F7C2675623E87F6","aeat_status":"pending"}],"vat_breakdown":[{"vat_rate":28.0,"tax_base":12.5,"vat_amount":3.5},{"vat_rate":21.0,"tax_base":151.0,"vat_amount":31.71},{"vat_rate":10.0,"tax_base":54.0,"vat_amount":5.4},{"vat_rate":4.0,"tax_base":40.0,"vat_amount":1.6},{"vat_rate":0.0,"tax_base":3.3,"vat_amount":0.0}],"irpf_summary":{"total_base":140.8,"total_withheld":18.8,"invoice_count":4,"total_invoices":7,"pct_with_irpf":57.1},"client_breakdown":[{"nif":"N/A","name":"Sin NIF","count":2,"tax_base":180.0,"vat_amount":11.3,"irpf_amount":0.0,"total":191.3},{"nif":"B1","name":"Uno","count":2,"tax_base":125.0,"vat_amount":25.81,"irpf_amount":18.75,"total":132.06},{"nif":"B3","name":"Desconocido","count":1,"tax_base":40.0,"vat_amount":1.6,"irpf_amount":0.0,"total":41.6},{"nif":"B2","name":"Dos","count":1,"tax_base":12.5,"vat_amount":3.5,"irpf_amount":0.0,"total":16.0},{"nif":7,"name":"Numero","count":1,"tax_base":3.3,"vat_amount":0.0,"irpf_amount":0.05,"total":3.25}],"ytd_accumulated":{"income":360.8,"withholdings":18.8},"totals":{"count":7,"subtotal":360.8,"total_vat":42.21,"total_irpf":18.8,"total_amount":384.21}})"},
          {"quarter 2 data", [&] { return reports.get_quarterly_report_data(2024, 2, nullptr, "A"); }, R"({"issuer":{},"period":{"year":2024,"quarter":2,"start_date":"2024-04-01","end_date":"2024-06-30"},"invoices":[{"full_invoice_number":"N-8","recipient":{"nif":"B1","name":"Uno"},"items":[{"quantity":1,"unit_price":200,"vat_rate":21}],"irpf_rate":15,"invoice_type":"R1","issue_date":"2024-05-02","db_id":8,"hash_value":"1CB7637B6957AC5D6F6CDEC745554AFD3CD1537BB6E7A8E74D41C2EA58B89E97","aeat_status":"pending"}],"vat_breakdown":[{"vat_rate":21.0,"tax_base":200.0,"vat_amount":42.0}],"irpf_summary":{"total_base":200.0,"total_withheld":30.0,"invoice_count":1,"total_invoices":1,"pct_with_irpf":100.0},"client_breakdown":[{"nif":"B1","name":"Uno","count":1,"tax_base":200.0,"vat_amount":42.0,"irpf_amount":30.0,"total":212.0}],"ytd_accumulated":{"income":560.8,"withholdings":48.8},"totals":{"count":1,"subtotal":200.0,"total_vat":42.0,"total_irpf":30.0,"total_amount":212.0}})"},
          {"quarter 1 figures and visits",
           [&] {
             // Must exist before the call below, which fills it through the callback. It records
             // which invoices were handed over and in what order; the expected ids 1 to 7 are the
             // first quarter's rows by issue date.
             Json visited = Json::array();
             // The figures are the same as in the quarter 1 data case, but the answer has no
             // invoices key because the listings go to the callback instead. The withholding
             // summary counts an invoice by its rate, not by the amount withheld: N-1, N-2, N-3
             // and N-7 have a readable rate above 0, so the base is 100 + 12.5 + 25 + 3.3 = 140.8
             // and the share is 4 of 7, or 57.1%. N-2 counts although it withheld 0.
             Json figures = reports.get_quarterly_report_figures(2024, 1, nullptr, "A",
                                                                 [&](Json&& inv) { visited.push_back(inv["db_id"]); });
             // Built only after the call has returned, when visited is complete. Putting both into
             // one object lets a single text comparison cover the figures and the visits.
             return Json{{"figures", std::move(figures)}, {"visited", std::move(visited)}};
           },
           R"({"figures":{"issuer":{},"period":{"year":2024,"quarter":1,"start_date":"2024-01-01","end_date":"2024-03-31"},"vat_breakdown":[{"vat_rate":28.0,"tax_base":12.5,"vat_amount":3.5},{"vat_rate":21.0,"tax_base":151.0,"vat_amount":31.71},{"vat_rate":10.0,"tax_base":54.0,"vat_amount":5.4},{"vat_rate":4.0,"tax_base":40.0,"vat_amount":1.6},{"vat_rate":0.0,"tax_base":3.3,"vat_amount":0.0}],"irpf_summary":{"total_base":140.8,"total_withheld":18.8,"invoice_count":4,"total_invoices":7,"pct_with_irpf":57.1},"client_breakdown":[{"nif":"N/A","name":"Sin NIF","count":2,"tax_base":180.0,"vat_amount":11.3,"irpf_amount":0.0,"total":191.3},{"nif":"B1","name":"Uno","count":2,"tax_base":125.0,"vat_amount":25.81,"irpf_amount":18.75,"total":132.06},{"nif":"B3","name":"Desconocido","count":1,"tax_base":40.0,"vat_amount":1.6,"irpf_amount":0.0,"total":41.6},{"nif":"B2","name":"Dos","count":1,"tax_base":12.5,"vat_amount":3.5,"irpf_amount":0.0,"total":16.0},{"nif":7,"name":"Numero","count":1,"tax_base":3.3,"vat_amount":0.0,"irpf_amount":0.05,"total":3.25}],"ytd_accumulated":{"income":360.8,"withholdings":18.8},"totals":{"count":7,"subtotal":360.8,"total_vat":42.21,"total_irpf":18.8,"total_amount":384.21}},"visited":[1,2,3,4,5,6,7]})"},
          {"year to date, quarter 1", [&] { return reports.get_ytd_accumulated(2024, 1, "A"); },
           R"({"income":360.8,"withholdings":18.8})"},
          {"year to date, quarter 2", [&] { return reports.get_ytd_accumulated(2024, 2, "A"); },
           R"({"income":560.8,"withholdings":48.8})"},
          {"year to date, quarter 4", [&] { return reports.get_ytd_accumulated(2024, 4, "A"); },
           R"({"income":560.8,"withholdings":48.8})"},
          {"register data", [&] { return reports.get_register_data(2024, {{"name", "Yo"}}, "A"); }, R"({"issuer":{"name":"Yo"},"year":2024,"quarters":{"1":{"invoices":[{"full_invoice_number":"N-1","recipient":{"nif":"B1","name":"Uno"},"items":[{"description":"a","quantity":2,"unit_price":50,"vat_rate":21}],"subtotal":100,"total_vat":21,"irpf_amount":15,"irpf_rate":15,"invoice_type":"F1","issue_date":"2024-01-10","db_id":1,"hash_value":"E8BC163C82EEE18733288C7D4AC636DB3A6DEB013EF2D37B68322BE20EDC45CC","aeat_status":"pending"},{"full_invoice_number":"N-2","recipient":{"nif":"B2","name":"Dos"},"items":[{"quantity":1,"unit_price":12.5,"vat_rate":28}],"subtotal":"12.50","total_vat":" 3.5 ","irpf_amount":"0","irpf_rate":"7","issue_date":"2024-02-01","db_id":2,"hash_value":"AD328846AA18B32A335816374511CAC1063C704B8C57999E51DA9F908290A7A4","aeat_status":"Correcto"},{"full_invoice_number":"N-3","recipient":{"nif":"B1","name":"Uno otra vez"},"items":[{"quantity":"2","unit_price":"10.5","vat_rate":21},{"quantity":1,"unit_price":4,"vat_rate":"10"}],"irpf_rate":"15","issue_date":"2024-02-15","db_id":3,"hash_value":"41242B9FAE56FAD4E6E77DFE33CB18D1C3FC583F988CF25EF9F2D9BE0D440BBB","aeat_status":"pending"},{"full_invoice_number":"N-4","recipient":{"nif":"B3"},"items":[{"quantity":1,"unit_price":40,"vat_rate":4}],"subtotal":"abc","total_vat":"n/a","irpf_amount":[],"irpf_rate":"x","issue_date":"2024-03-01","db_id":4,"hash_value":"5B840157E7E86AEF3B3FD0FC24F3ADD34D3E7F210370D429475ED1BCD3E7FCA2","aeat_status":"pending"},{"invoice_number":"5","recipient":{"name":"Sin NIF"},"items":[{"quantity":1,"unit_price":100,"vat_rate":"x"},{"quantity":1,"unit_price":50,"vat_rate":10},{"quantity":"q","unit_price":9,"vat_rate":21}],"invoice_type":"F2","issue_date":"2024-03-05","db_id":5,"hash_value":"3B96FC064FA874A80A132BDA60BEBF54EFBC780A358FDCAE4FBBD7E12B66B630","aeat_status":"pending"},{"full_invoice_number":"N-6","recipient_name":"Plano","recipient_nif":"B6","items":[{"quantity":1,"unit_price":30,"vat_rate":21}],"subtotal":30,"total_vat":6.3,"irpf_amount":0,"issue_date":"2024-03-20","db_id":6,"hash_value":"71E7690959239CA065841EBA3EBB281072BAA78BA0BB31079B9ACB4A009A9FE3","aeat_status":"pending"},{"full_invoice_number":"N-7","recipient":{"nif":7,"name":"Numero"},"items":[{"quantity":3,"unit_price":"1.10","vat_rate":0}],"irpf_rate":" 1.5 ","issue_date":"2024-03-31T10:11:12","db_id":7,"hash_value":"13D28FED9BECBE6637EF6B017FBEFEF73B2B907E25EB00396F7C2675623E87F6","aeat_status":"pending"}],"totals":{"count":7,"subtotal":360.8,"total_vat":42.21,"total_irpf":18.8,"total_amount":384.21}},"2":{"invoices":[{"full_invoice_number":"N-8","recipient":{"nif":"B1","name":"Uno"},"items":[{"quantity":1,"unit_price":200,"vat_rate":21}],"irpf_rate":15,"invoice_type":"R1","issue_date":"2024-05-02","db_id":8,"hash_value":"1CB7637B6957AC5D6F6CDEC745554AFD3CD1537BB6E7A8E74D41C2EA58B89E97","aeat_status":"pending"}],"totals":{"count":1,"subtotal":200.0,"total_vat":42.0,"total_irpf":30.0,"total_amount":212.0}},"3":{"invoices":[],"totals":{"count":0,"subtotal":0.0,"total_vat":0.0,"total_irpf":0.0,"total_amount":0.0}},"4":{"invoices":[],"totals":{"count":0,"subtotal":0.0,"total_vat":0.0,"total_irpf":0.0,"total_amount":0.0}}},"annual_totals":{"count":8,"subtotal":560.8,"total_vat":84.21,"total_irpf":48.8,"total_amount":596.21},"total_invoices":8})"},
          {"register row by row",
           [&] {
             // Collects a pair of quarter and db_id for each row. This fixes both the grouping and
             // the order, with the seven rows of quarter 1 ahead of row 8 in quarter 2; quarters 3
             // and 4 hand over nothing.
             Json quarters = Json::array();
             // The totals come back as the return value once the rows have been visited, and they
             // must equal the annual_totals of the register data case: 560.8 + 84.21 - 48.8 =
             // 596.21.
             Json totals = reports.for_each_register_invoice(2024, "A", [&](int q, Json&& inv) {
               quarters.push_back({q, inv["db_id"]});
             });
             return Json{{"totals", std::move(totals)}, {"quarters", std::move(quarters)}};
           },
           R"({"totals":{"count":8,"subtotal":560.8,"total_vat":84.21,"total_irpf":48.8,"total_amount":596.21},"quarters":[[1,1],[1,2],[1,3],[1,4],[1,5],[1,6],[1,7],[2,8]]})"},
          {"vat breakdown of the listings",
           [&] { return ReportsService::aggregate_vat_breakdown(register_listings()); },
           R"([{"vat_rate":28.0,"tax_base":12.5,"vat_amount":3.5},{"vat_rate":21.0,"tax_base":351.0,"vat_amount":73.71},{"vat_rate":10.0,"tax_base":54.0,"vat_amount":5.4},{"vat_rate":4.0,"tax_base":40.0,"vat_amount":1.6},{"vat_rate":0.0,"tax_base":3.3,"vat_amount":0.0}])"},
          {"irpf summary of the listings", [&] { return ReportsService::aggregate_irpf_summary(register_listings()); },
           R"({"total_base":340.8,"total_withheld":48.8,"invoice_count":5,"total_invoices":8,"pct_with_irpf":62.5})"},
          {"client breakdown of the listings",
           [&] { return ReportsService::aggregate_client_breakdown(register_listings()); },
           R"([{"nif":"B1","name":"Uno","count":3,"tax_base":325.0,"vat_amount":67.81,"irpf_amount":48.75,"total":344.06},{"nif":"N/A","name":"Sin NIF","count":2,"tax_base":180.0,"vat_amount":11.3,"irpf_amount":0.0,"total":191.3},{"nif":"B3","name":"Desconocido","count":1,"tax_base":40.0,"vat_amount":1.6,"irpf_amount":0.0,"total":41.6},{"nif":"B2","name":"Dos","count":1,"tax_base":12.5,"vat_amount":3.5,"irpf_amount":0.0,"total":16.0},{"nif":7,"name":"Numero","count":1,"tax_base":3.3,"vat_amount":0.0,"irpf_amount":0.05,"total":3.25}])"},
          {"totals of the listings", [&] { return ReportsService::compute_totals(register_listings()); },
           R"({"count":8,"subtotal":560.8,"total_vat":84.21,"total_irpf":48.8,"total_amount":596.21})"},
          {"export rows of the listings",
           [&] {
             // An export row is flat and shows one VAT rate, that of the invoice's first line: N-3
             // has lines at 21 and 10 and shows 21.0, while its VAT amount of 4.81 covers both.
             // Invoice 5 starts with a line whose rate does not read and shows an empty text.
             // Dates become day/month/year without the time, the numeric tax number 7 becomes
             // text, and a missing full_invoice_number is filled from invoice_number.
             Json rows = Json::array();
             // The array returned by register_listings lives until the loop ends because the range
             // binds to it directly. Calling a member that returns a reference into that temporary
             // would not keep it alive in the same way under older C++ standards.
             for (const Json& inv : register_listings()) rows.push_back(prepare_row(inv));
             return rows;
           },
           R"([{"full_invoice_number":"N-1","issue_date":"10/01/2024","_recipient_nif":"B1","_recipient_name":"Uno","_description":"a","_subtotal":100.0,"_vat_rate":21.0,"_vat_amount":21.0,"irpf_rate":15.0,"_irpf_amount":15.0,"_total":106.0,"aeat_status":"pending"},{"full_invoice_number":"N-2","issue_date":"01/02/2024","_recipient_nif":"B2","_recipient_name":"Dos","_description":"","_subtotal":12.5,"_vat_rate":28.0,"_vat_amount":3.5,"irpf_rate":7.0,"_irpf_amount":0.0,"_total":16.0,"aeat_status":"Correcto"},{"full_invoice_number":"N-3","issue_date":"15/02/2024","_recipient_nif":"B1","_recipient_name":"Uno otra vez","_description":"","_subtotal":25.0,"_vat_rate":21.0,"_vat_amount":4.81,"irpf_rate":15.0,"_irpf_amount":3.75,"_total":26.06,"aeat_status":"pending"},{"full_invoice_number":"N-4","issue_date":"01/03/2024","_recipient_nif":"B3","_recipient_name":"","_description":"","_subtotal":40.0,"_vat_rate":4.0,"_vat_amount":1.6,"irpf_rate":0.0,"_irpf_amount":0.0,"_total":41.6,"aeat_status":"pending"},{"full_invoice_number":"5","issue_date":"05/03/2024","_recipient_nif":"","_recipient_name":"Sin NIF","_description":"","_subtotal":150.0,"_vat_rate":"","_vat_amount":5.0,"irpf_rate":0.0,"_irpf_amount":0.0,"_total":155.0,"aeat_status":"pending"},{"full_invoice_number":"N-6","issue_date":"20/03/2024","_recipient_nif":"","_recipient_name":"","_description":"","_subtotal":30.0,"_vat_rate":21.0,"_vat_amount":6.3,"irpf_rate":0.0,"_irpf_amount":0.0,"_total":36.3,"aeat_status":"pending"},{"full_invoice_number":"N-7","issue_date":"31/03/2024","_recipient_nif":"7","_recipient_name":"Numero","_description":"","_subtotal":3.3,"_vat_rate":0.0,"_vat_amount":0.0,"irpf_rate":1.5,"_irpf_amount":0.05,"_total":3.25,"aeat_status":"pending"},{"full_invoice_number":"N-8","issue_date":"02/05/2024","_recipient_nif":"B1","_recipient_name":"Uno","_description":"","_subtotal":200.0,"_vat_rate":21.0,"_vat_amount":42.0,"irpf_rate":15.0,"_irpf_amount":30.0,"_total":212.0,"aeat_status":"pending"}])"},
      };
  // EXPECT_EQ lets the loop go on after a mismatch, so one run reports every case that changed,
  // each under its name. In client breakdowns, clients are ordered by falling tax base and keep
  // the name first seen: B1 stays Uno although N-3 says Uno otra vez. In the first quarter it
  // follows N/A with 125 against 180; over the year it leads with 325.
  for (const Case& c : cases) EXPECT_EQ(answer_of(c.answer), c.expected) << c.name;
}

// Takes the same documents through the register and the exporter to the file on disk, so it covers
// what the JSON cases can't: separators, decimal commas, line ends and the closing total row.
TEST_F(StoredShapesTest, StoredRegisterCsvKeepsItsBytes) {
  const std::string csv_path = (dir / "register.csv").string();
  // No issuer is passed, and none appears in the file. The exporter gets the whole register, so
  // its rows carry T1 or T2 from the quarter they were grouped under, and the empty quarters 3 and
  // 4 add no row.
  ReportExportService().export_register_csv(reports.get_register_data(2024, nullptr, "A"), csv_path);
  // Compares the file as bytes, from the UTF-8 byte order mark to the last CRLF, so read_file has
  // to hand back line ends untouched. A hex escape takes in as many hex digits as follow it; the T
  // of Trimestre is not one and ends \xBF. A header starting with a letter from A to F would need
  // the literal split after the mark. Invoice 5 leaves its VAT rate field empty, as its first
  // line's rate does not read.
  EXPECT_EQ(
      read_file(csv_path),
      "\xEF\xBB\xBFTrimestre;NumFactura;FechaEmision;NIFCliente;NombreCliente;BaseImponible;TipoIVA;CuotaIVA;TipoFactura;EstadoVerifactu\r\n"
      "T1;N-1;10/01/2024;B1;Uno;100,00;21,00;21,00;F1;pending\r\n"
      "T1;N-2;01/02/2024;B2;Dos;12,50;28,00;3,50;F1;Correcto\r\n"
      "T1;N-3;15/02/2024;B1;Uno otra vez;25,00;21,00;4,81;F1;pending\r\n"
      "T1;N-4;01/03/2024;B3;;40,00;4,00;1,60;F1;pending\r\n"
      "T1;5;05/03/2024;;Sin NIF;150,00;;5,00;F2;pending\r\n"
      "T1;N-6;20/03/2024;;;30,00;21,00;6,30;F1;pending\r\n"
      "T1;N-7;31/03/2024;7;Numero;3,30;0,00;0,00;F1;pending\r\n"
      "T2;N-8;02/05/2024;B1;Uno;200,00;21,00;42,00;R1;pending\r\n"
      "TOTAL ANUAL;8 facturas;;;;560,80;;84,21;;\r\n");
}

// Lists the page sends: shapes a stored row cannot take (a line or recipient of the wrong
// kind), each answer of the four functions and the export row over a one-invoice list.
TEST(PageSentShapes, AggregatesKeepTheirAnswersAndErrors) {
  // The invoice is JSON text and need not be an object, which lets a case send a bare 5. No store
  // is involved, so this test uses plain TEST and calls the static aggregates directly.
  struct Case {
    const char* name;
    const char* invoice;
    const char* expected;  // the five answers, one a line
  };
  // The pairs show what each function reads. With all three figures stored, a line that is no
  // dictionary stops only the VAT breakdown and the export row, which look into the lines; leave
  // two figures out and all five fail, since the lines are needed to fill them. A null recipient
  // is an error for the client breakdown but blank for the export row. A missing tax number groups
  // under N/A, while a null one stays null. A missing rate reads 0 and forms a group, unlike the
  // unreadable rate above.
  const std::vector<Case> cases = {
      {"not a dictionary", R"(5)",
       "error: An invoice must be a dictionary\n"
       "error: An invoice must be a dictionary\n"
       "error: An invoice must be a dictionary\n"
       "error: An invoice must be a dictionary\n"
       "error: An invoice must be a dictionary\n"},
      {"items not a list", R"({"items":{"a":1},"subtotal":1,"total_vat":1,"irpf_amount":1})",
       "error: The invoice items must be a list\n"
       "error: The invoice items must be a list\n"
       "error: The invoice items must be a list\n"
       "error: The invoice items must be a list\n"
       "error: items must be a list\n"},
      {"a line that is no dictionary, figures stored",
       R"({"recipient":{"nif":"B1"},"items":[5],"subtotal":1,"total_vat":1,"irpf_amount":1})",
       "error: An invoice line must be a dictionary\n"
       "{\"total_base\":0.0,\"total_withheld\":0.0,\"invoice_count\":0,\"total_invoices\":1,\"pct_with_irpf\":0.0}\n"
       "[{\"nif\":\"B1\",\"name\":\"Desconocido\",\"count\":1,\"tax_base\":1.0,\"vat_amount\":1.0,\"irpf_amount\":1.0,\"total\":1.0}]\n"
       "{\"count\":1,\"subtotal\":1.0,\"total_vat\":1.0,\"total_irpf\":1.0,\"total_amount\":1.0}\n"
       "error: An invoice line must be a dictionary\n"},
      {"a line that is no dictionary, figures missing", R"({"recipient":{"nif":"B1"},"items":[5],"subtotal":1})",
       "error: An invoice line must be a dictionary\n"
       "error: An invoice line must be a dictionary\n"
       "error: An invoice line must be a dictionary\n"
       "error: An invoice line must be a dictionary\n"
       "error: An invoice line must be a dictionary\n"},
      {"recipient not a dictionary", R"({"recipient":"B1","items":[],"subtotal":1,"total_vat":1,"irpf_amount":1})",
       "[]\n"
       "{\"total_base\":0.0,\"total_withheld\":0.0,\"invoice_count\":0,\"total_invoices\":1,\"pct_with_irpf\":0.0}\n"
       "error: An invoice recipient must be a dictionary\n"
       "{\"count\":1,\"subtotal\":1.0,\"total_vat\":1.0,\"total_irpf\":1.0,\"total_amount\":1.0}\n"
       "error: recipient must be a dictionary\n"},
      {"recipient null", R"({"recipient":null,"items":[],"subtotal":1,"total_vat":1,"irpf_amount":1})",
       "[]\n"
       "{\"total_base\":0.0,\"total_withheld\":0.0,\"invoice_count\":0,\"total_invoices\":1,\"pct_with_irpf\":0.0}\n"
       "error: An invoice recipient must be a dictionary\n"
       "{\"count\":1,\"subtotal\":1.0,\"total_vat\":1.0,\"total_irpf\":1.0,\"total_amount\":1.0}\n"
       "{\"full_invoice_number\":\"\",\"issue_date\":\"\",\"_recipient_nif\":\"\",\"_recipient_name\":\"\",\"_description\":\"\",\"_subtotal\":1.0,\"_vat_rate\":0.0,\"_vat_amount\":1.0,\"irpf_rate\":0.0,\"_irpf_amount\":1.0,\"_total\":1.0,\"aeat_status\":\"pending\"}\n"},
      {"tax number a list", R"({"recipient":{"nif":[1]},"items":[],"subtotal":1,"total_vat":1,"irpf_amount":1})",
       "[]\n"
       "{\"total_base\":0.0,\"total_withheld\":0.0,\"invoice_count\":0,\"total_invoices\":1,\"pct_with_irpf\":0.0}\n"
       "error: A recipient tax number must be a single value\n"
       "{\"count\":1,\"subtotal\":1.0,\"total_vat\":1.0,\"total_irpf\":1.0,\"total_amount\":1.0}\n"
       "{\"full_invoice_number\":\"\",\"issue_date\":\"\",\"_recipient_nif\":\"[1]\",\"_recipient_name\":\"\",\"_description\":\"\",\"_subtotal\":1.0,\"_vat_rate\":0.0,\"_vat_amount\":1.0,\"irpf_rate\":0.0,\"_irpf_amount\":1.0,\"_total\":1.0,\"aeat_status\":\"pending\"}\n"},
      {"tax number null, name null",
       R"({"recipient":{"nif":null,"name":null},"items":[{"quantity":1,"unit_price":10,"vat_rate":21}]})",
       "[{\"vat_rate\":21.0,\"tax_base\":10.0,\"vat_amount\":2.1}]\n"
       "{\"total_base\":0.0,\"total_withheld\":0.0,\"invoice_count\":0,\"total_invoices\":1,\"pct_with_irpf\":0.0}\n"
       "[{\"nif\":null,\"name\":null,\"count\":1,\"tax_base\":10.0,\"vat_amount\":2.1,\"irpf_amount\":0.0,\"total\":12.1}]\n"
       "{\"count\":1,\"subtotal\":10.0,\"total_vat\":2.1,\"total_irpf\":0.0,\"total_amount\":12.1}\n"
       "{\"full_invoice_number\":\"\",\"issue_date\":\"\",\"_recipient_nif\":\"\",\"_recipient_name\":\"\",\"_description\":\"\",\"_subtotal\":10.0,\"_vat_rate\":21.0,\"_vat_amount\":2.1,\"irpf_rate\":0.0,\"_irpf_amount\":0.0,\"_total\":12.1,\"aeat_status\":\"pending\"}\n"},
      {"figures null, irpf rate null",
       R"({"recipient":{"nif":"B1"},"items":[{"quantity":1,"unit_price":10,"vat_rate":21}],"subtotal":null,"total_vat":null,"irpf_amount":null,"irpf_rate":null})",
       "[{\"vat_rate\":21.0,\"tax_base\":10.0,\"vat_amount\":2.1}]\n"
       "{\"total_base\":0.0,\"total_withheld\":0.0,\"invoice_count\":0,\"total_invoices\":1,\"pct_with_irpf\":0.0}\n"
       "[{\"nif\":\"B1\",\"name\":\"Desconocido\",\"count\":1,\"tax_base\":10.0,\"vat_amount\":2.1,\"irpf_amount\":0.0,\"total\":12.1}]\n"
       "{\"count\":1,\"subtotal\":10.0,\"total_vat\":2.1,\"total_irpf\":0.0,\"total_amount\":12.1}\n"
       "{\"full_invoice_number\":\"\",\"issue_date\":\"\",\"_recipient_nif\":\"B1\",\"_recipient_name\":\"\",\"_description\":\"\",\"_subtotal\":10.0,\"_vat_rate\":21.0,\"_vat_amount\":2.1,\"irpf_rate\":0.0,\"_irpf_amount\":0.0,\"_total\":12.1,\"aeat_status\":\"pending\"}\n"},
      {"a missing quantity, price or rate reads 0",
       R"({"items":[{"unit_price":10,"vat_rate":21},{"quantity":2},{"quantity":1,"unit_price":5}],"irpf_rate":"10"})",
       "[{\"vat_rate\":21.0,\"tax_base\":0.0,\"vat_amount\":0.0},{\"vat_rate\":0.0,\"tax_base\":5.0,\"vat_amount\":0.0}]\n"
       "{\"total_base\":5.0,\"total_withheld\":0.5,\"invoice_count\":1,\"total_invoices\":1,\"pct_with_irpf\":100.0}\n"
       "[{\"nif\":\"N/A\",\"name\":\"Desconocido\",\"count\":1,\"tax_base\":5.0,\"vat_amount\":0.0,\"irpf_amount\":0.5,\"total\":4.5}]\n"
       "{\"count\":1,\"subtotal\":5.0,\"total_vat\":0.0,\"total_irpf\":0.5,\"total_amount\":4.5}\n"
       "{\"full_invoice_number\":\"\",\"issue_date\":\"\",\"_recipient_nif\":\"\",\"_recipient_name\":\"\",\"_description\":\"\",\"_subtotal\":5.0,\"_vat_rate\":21.0,\"_vat_amount\":0.0,\"irpf_rate\":10.0,\"_irpf_amount\":0.5,\"_total\":4.5,\"aeat_status\":\"pending\"}\n"},
  };
  for (const Case& c : cases) {
    // Parsed outside answer_of, so a malformed case text fails the test as an exception instead of
    // being recorded as an answer. The explicit array keeps the invoice as the single element of a
    // list, whatever its own kind.
    const Json invoices = Json::array({Json::parse(c.invoice)});
    std::string got;
    // The order here must match the order of the lines in expected: VAT breakdown, withholding
    // summary, client breakdown, totals. The braces need one common type, so another function can
    // join only if it has the same signature. Each call is wrapped on its own, so an error from
    // one still leaves the others their line.
    for (const auto& answer : {ReportsService::aggregate_vat_breakdown, ReportsService::aggregate_irpf_summary,
                               ReportsService::aggregate_client_breakdown, ReportsService::compute_totals})
      got += answer_of([&] { return answer(invoices); }) + "\n";
    // Takes the bare invoice rather than the list and adds the fifth line. Its messages may differ
    // from those of the aggregates for the same fault, such as "items must be a list" against "The
    // invoice items must be a list", and both wordings are held.
    got += answer_of([&] { return prepare_row(invoices[0]); }) + "\n";
    // Compares the five lines at once, so a failure shows which of the functions moved and which
    // kept their answer. In the last case, lines of 0 x 10, 2 x 0 and 1 x 5 give a base of 5, 10%
    // withheld is 0.5, and the total is 4.5 in the client breakdown, the totals and the export row
    // alike.
    EXPECT_EQ(got, c.expected) << c.name;
  }
}

}  // namespace
