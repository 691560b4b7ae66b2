// The quick read of stored invoice fields must read exactly what the full reader reads, or
// give up: the chain check trusts its values only as far as they agree with the full read.
#include "services/verifactu/stored_invoice_scan.h"

#include <gtest/gtest.h>

#include <cstring>
#include <regex>

#include "models/invoice.h"
#include "utils/json_text.h"

using namespace nubelia;

namespace {

Invoice sample(const std::string& type, double irpf_rate, std::vector<InvoiceItem> items) {
  InvoiceFields f;
  f.invoice_series = type + "-2025";
  f.invoice_number = "000007";
  f.invoice_type = type;
  f.issue_date = DateTime(LocalDateTime{date::local_days{date::year{2025} / 3 / 7}});
  // 36000123456 microseconds are 10:00:00.123456, so the comparison also covers a time stamp with
  // a fraction and an offset of one hour.
  f.generation_timestamp =
      DateTime(LocalDateTime{date::local_days{date::year{2025} / 3 / 7}} + std::chrono::microseconds(36000123456),
               std::chrono::hours(1));
  f.issuer = Issuer{};
  // The quick read has to step over this escape without giving up, because the name is not among
  // the values it returns. An escape inside invoice_type does make it give up, as the next test
  // shows.
  f.issuer->name = "Taller Ruíz, S.L.";  // written with an escape
  // The leading blank must come back from both readers alike, so trimming in one of them would
  // show.
  f.issuer->nif = " B12345674";
  f.items = std::move(items);
  f.irpf_rate = irpf_rate;
  return Invoice(f);
}

// Compares the stored bytes because == treats 0.0 and -0.0 as equal and would let a lost sign
// pass.
bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

}  // namespace

TEST(StoredInvoiceScan, ReadsWhatTheFullReaderReads) {
  // The lines use amounts such as 3 x 0.1 and 7 x 0.1 that doubles cannot hold exactly, so the
  // quick sums must follow the full reader's arithmetic to give the same text. The last record has
  // no lines at all.
  const Invoice cases[] = {
      sample("F1", 0, {{"Consultoría", 2, 100.0, 21.0}, {"Material", 1.5, 10.0, 10.0}}),
      sample("F2", 0, {{"Ticket", 3, 0.1, 21.0}, {"Ticket", 7, 0.1, 21.0}}),
      // A cancelling record: negative lines, IRPF, an exempt line whose VAT is -0.
      sample("R1", 15, {{"Horas", -1.5, 33.33, 21.0}, {"Exento", -1, 50.0, 0.0}}),
      sample("F1", 7, {}),
  };
  for (const Invoice& invoice : cases) {
    // Both readers get the very same text, written by the model itself, so any difference comes
    // from the reading.
    const std::string text = dump_json(invoice.to_dict());
    SCOPED_TRACE(text);
    const Invoice full = Invoice::from_dict(Json::parse(text));
    const auto quick = scan_stored_invoice(text);
    // Stops here on an empty result, since the checks below dereference it.
    ASSERT_TRUE(quick);
    EXPECT_FALSE(quick->seed);
    EXPECT_EQ(quick->invoice_series, full.invoice_series);
    EXPECT_EQ(quick->invoice_number, full.invoice_number);
    EXPECT_EQ(quick->invoice_type, full.invoice_type);
    EXPECT_EQ(quick->issuer_nif, full.issuer->nif);
    EXPECT_EQ(quick->timezone_offset, full.timezone_offset);
    // The quick read returns dates as text, so the full reader's values are put into ISO form
    // before comparing.
    EXPECT_EQ(quick->issue_date, to_iso(full.issue_date));
    EXPECT_EQ(quick->generation_timestamp, to_iso(*full.generation_timestamp));
    EXPECT_EQ(quick->subtotal.text(), full.figures().subtotal.text());
    EXPECT_EQ(quick->total_vat.text(), full.figures().total_vat.text());
    EXPECT_TRUE(same_bits(quick->irpf_rate, full.irpf_rate));
  }
}

TEST(StoredInvoiceScan, GivesUpOnWhatTheFullReaderReadsItsOwnWay) {
  const std::string plain = dump_json(sample("F1", 0, {{"Servicio", 2, 100.0, 21.0}}).to_dict());
  // The unedited text must be accepted, otherwise the refusals below would prove nothing about the
  // edits.
  ASSERT_TRUE(scan_stored_invoice(plain));
  // Changes the first match and reports a pattern that matched nothing. Without that check, a
  // change in how records are written would leave a case testing the plain text.
  auto edit = [&](const std::string& pattern, const std::string& by) {
    const std::string out = std::regex_replace(plain, std::regex(pattern), by, std::regex_constants::format_first_only);
    EXPECT_NE(out, plain) << pattern;
    return out;
  };
  // Some of these texts are valid JSON that the quick read declines, such as a repeated key or an
  // integer of 2^64, one above the largest unsigned 64-bit value. Others are not JSON at all, such
  // as 02 or a cut record. All get the same empty answer.
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"a line's number as text", edit(R"("quantity": 2)", R"("quantity": "2")")},
      {"a repeated key", edit(R"(\{"invoice_number")", R"({"invoice_type": "F2", "invoice_number")")},
      {"a repeated line key", edit(R"("quantity": 2)", R"("quantity": 2, "quantity": 3)")},
      {"an escape in a value read", edit(R"("invoice_type": "F1")", R"("invoice_type": "F\u0031")")},
      {"an escaped key", edit(R"("invoice_type")", R"("invoice\u005ftype")")},
      {"an issuer that is not an object", edit(R"("issuer": \{)", R"("issuer": null, "x": {)")},
      {"a recipient that is null", edit(R"("recipient": \{[^}]*\})", R"("recipient": null)")},
      {"lines that are not a list", edit(R"("items": \[)", R"("items": {"a": [)") + "}"},
      {"public-administration data", edit(R"("facturae_data": null)", R"("facturae_data": {"dir3": "x"})")},
      {"a seed mark", edit(R"(^\{)", R"({"is_seed": true, )")},
      {"an IRPF rate that is null", edit(R"("irpf_rate": 0\.0)", R"("irpf_rate": null)")},
      {"an integer beyond 64 bits", edit(R"("quantity": 2)", R"("quantity": 18446744073709551616)")},
      {"a character beyond ASCII", edit(R"(Servicio)", "Servici\xc3\xb3")},
      {"a missing issue date", edit(R"("issue_date": "[^"]*", )", "")},
      {"a number the grammar refuses", edit(R"("quantity": 2)", R"("quantity": 02)")},
      {"a control character", edit(R"(Servicio)", "Servi\tcio")},
      {"text after the record", plain + " {}"},
      {"a cut text", plain.substr(0, plain.size() - 1)},
      {"the empty record", "{}"},
      {"a list", "[" + plain + "]"},
      {"nothing", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(scan_stored_invoice(c.text));
  }
}
