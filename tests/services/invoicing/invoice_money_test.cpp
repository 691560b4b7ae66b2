// The figures of an issued invoice are the same wherever they appear: the stored row and
// document, the local AEAT record, its fingerprint, the printed document and the reports'
// reading of the stored invoice; and its rectification carries the opposite figures.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "issuing_fixture.h"
#include "services/documents/report_figures.h"
#include "services/verifactu/hash_service.h"
#include "utils/numbers.h"

using namespace nubelia;
using namespace nubelia::test;

namespace {

// Reads the bytes as they are. A file that cannot be opened gives an empty text, so the checks on
// it fail instead of throwing.
std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The expected figures are texts with two decimals, so they are compared as printed and not as
// doubles that are only nearly equal.
struct MoneyCase {
  const char* name;
  std::vector<InvoiceItem> items;
  double irpf;
  const char* base;
  const char* vat;
  const char* irpf_amount;
  const char* total;            // base + VAT - IRPF
  const char* total_verifactu;  // base + VAT
};

// Halves round up, once per figure. 3 x 3.335 is 10.005, so the base is 10.01, and 21% of it gives
// 2.10. 3 x 0.005 is 0.015 and gives 0.02; rounding the price first would give 0.03. With the
// negative line, VAT is taken on the whole base: 21% of 30.50 is 6.405, so 6.41, where rounding
// each line would give 6.40.
const MoneyCase kCases[] = {
    {"3 x 3.335", {{"a", 3, 3.335, 21.0}}, 0, "10.01", "2.10", "0.00", "12.11", "12.11"},
    {"1.005", {{"a", 1, 1.005, 21.0}}, 0, "1.01", "0.21", "0.00", "1.22", "1.22"},
    {"0.015", {{"a", 1, 0.015, 21.0}}, 0, "0.02", "0.00", "0.00", "0.02", "0.02"},
    {"3 x 0.005", {{"a", 3, 0.005, 21.0}}, 0, "0.02", "0.00", "0.00", "0.02", "0.02"},
    {"9.50", {{"a", 1, 9.50, 21.0}}, 0, "9.50", "2.00", "0.00", "11.50", "11.50"},
    {"25.50", {{"a", 1, 25.50, 21.0}}, 0, "25.50", "5.36", "0.00", "30.86", "30.86"},
    {"10.125 with IRPF 15", {{"a", 1, 10.125, 21.0}}, 15, "10.13", "2.13", "1.52", "10.74", "12.26"},
    {"a negative line", {{"a", 2, 20.0, 21.0}, {"b", -1, 9.50, 21.0}}, 0, "30.50", "6.41", "0.00", "36.91", "36.91"},
};

// Turns "12.11" into "-12.11" and "-2.00" into "2.00". Zero stays as it is, since a figure is
// never expected as "-0.00".
std::string negated(const char* text) {
  const std::string t(text);
  if (t == "0.00") return t;
  return t[0] == '-' ? t.substr(1) : "-" + t;
}

}  // namespace

TEST_F(IssuingTest, FiguresAgreeOnTheRecordItsFingerprintTheDocumentAndTheReports) {
  int number = 0;
  for (const MoneyCase& c : kCases) {
    SCOPED_TRACE(c.name);
    // Adding to 100000 gives six digits without padding, from 100001 on.
    Invoice invoice = issuing_invoice("B12345674", std::to_string(100000 + ++number));
    invoice.items = c.items;
    invoice.irpf_rate = c.irpf;
    // Read before issuing, because afterwards the last hash is this invoice's own. From the second
    // case on it belongs to the previous case's rectification.
    const std::string previous = service->get_last_invoice_hash("B12345674");
    IssueResult r = service->create_invoice(invoice, issuing_system());
    ASSERT_TRUE(r.ok()) << r.message();

    // The local AEAT record.
    const std::string record = read_text(r->xml_path);
    // The closing ">" and "<" pin the whole value, so 10.01 cannot match inside 110.01 or 10.015.
    EXPECT_TRUE(has(record, std::string("BaseImponibleOimporteNoSujeto>") + c.base + "<")) << record;
    EXPECT_TRUE(has(record, std::string("CuotaRepercutida>") + c.vat + "<")) << record;
    EXPECT_TRUE(has(record, std::string("CuotaTotal>") + c.vat + "<")) << record;
    // The record's total leaves IRPF out: with 15% it is 10.13 + 2.13 = 12.26, while the invoice's
    // total is 10.74.
    EXPECT_TRUE(has(record, std::string("ImporteTotal>") + c.total_verifactu + "<")) << record;

    // The fingerprint covers those very texts.
    EXPECT_EQ(r->hash_value,
              HashService::digest_text(HashService::invoice_hash_text(invoice, previous, c.vat, c.total_verifactu)));

    // The stored row and document.
    EXPECT_EQ(format_2f(column(r->invoice_id, "subtotal").get<double>()), c.base);
    EXPECT_EQ(format_2f(column(r->invoice_id, "total_vat").get<double>()), c.vat);
    EXPECT_EQ(format_2f(column(r->invoice_id, "total_amount").get<double>()), c.total);
    const Json document = store->invoices().get_invoice_by_id(r->invoice_id)->row.written_document();
    EXPECT_EQ(format_2f(document["irpf_amount"].get<double>()), c.irpf_amount);
    EXPECT_EQ(format_2f(document["total_amount"].get<double>()), c.total);

    // The printed document.
    const std::string euro = " \xe2\x82\xac";
    // The renderer keeps only its last HTML, so it is checked before the rectification is issued.
    EXPECT_TRUE(has(renderer->last_html, c.base + euro)) << renderer->last_html;
    EXPECT_TRUE(has(renderer->last_html, c.vat + euro));
    EXPECT_TRUE(has(renderer->last_html, c.total + euro));

    // The reports read the stored figures.
    EXPECT_EQ(format_2f(ReportAmounts::invoice_subtotal(document)), c.base);
    EXPECT_EQ(format_2f(ReportAmounts::invoice_vat(document)), c.vat);
    EXPECT_EQ(format_2f(ReportAmounts::invoice_irpf(document)), c.irpf_amount);

    // The rectification carries the opposite of every figure, a negative line's included.
    const RectifyResult rect = rectifying().rectify(r->invoice_id, "R1", issuing_system());
    ASSERT_TRUE(rect) << c.name;
    // The full number is split at its last dash, because a series can contain one: F1-2025-000001
    // is series F1-2025 and number 000001.
    const auto stored =
        store->invoices().get_invoice_by_number(rect->invoice_number.substr(rect->invoice_number.rfind('-') + 1),
                                                rect->invoice_number.substr(0, rect->invoice_number.rfind('-')));
    ASSERT_TRUE(stored);
    // The invoice is rebuilt from the stored document, so its figures show what a later reader
    // would get; the stored total is compared on its own at the end.
    const Invoice rectifying = Invoice::from_dict(stored->written_document());
    const InvoiceFigures f = rectifying.figures();
    EXPECT_EQ(f.subtotal.text(), negated(c.base));
    EXPECT_EQ(f.total_vat.text(), negated(c.vat));
    EXPECT_EQ(f.irpf.text(), negated(c.irpf_amount));
    EXPECT_EQ(f.total.text(), negated(c.total));
    EXPECT_EQ(format_2f(stored->written_document()["total_amount"].get<double>()), negated(c.total));
  }
  // The chain must hold with the rectifications standing between the invoices.
  EXPECT_TRUE(service->verify_chain_integrity("B12345674"));
}
