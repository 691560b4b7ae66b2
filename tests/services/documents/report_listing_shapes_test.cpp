// The quarterly report's invoice table and the issued register's rows over invoice listings
// of every shape older versions wrote: each text is held exactly, and so is the error a
// listing that cannot be shown gives.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "services/documents/report_pdf_service.h"
#include "utils/errors.h"

using namespace nubelia;

namespace {

// What a build gives: its text, or the kind and message of what it threw.
template <typename Build>
std::string outcome(Build&& build) {
  // Handlers are tried in order, so InvalidValueError needs its own handler ahead of the one for
  // std::exception, which would take any class derived from it and lose the kind. Something thrown
  // that matches neither handler leaves the function and fails the test itself instead of becoming
  // text to compare.
  try {
    // The callable runs here, inside the try, and its result becomes a std::string before the
    // function returns. That is why callers do the building within the lambda they pass: work done
    // outside it would throw past both handlers.
    return build();
  } catch (const InvalidValueError& e) {
    // The prefix is part of the expected texts. A listing whose items are null must give exactly
    // "InvalidValueError: The invoice items must be a list", and the quarterly document test tells
    // an error case from a shown one by this same prefix, so changing it here means changing it
    // there and in the cases.
    return std::string("InvalidValueError: ") + e.what();
  } catch (const std::exception& e) {
    // No expected text starts with "other: ", so a failure of a different kind, such as a JSON
    // type error, can never match a case by accident. The message still shows up in the failed
    // comparison.
    return std::string("other: ") + e.what();
  }
}

// The head has eight columns, and the expected rows are laid out to match: the totals row covers
// the first three with a colspan, then gives base, an empty cell under the rate, VAT, withholding
// and total. The string ends with the newline after the heading row, so what follows it starts
// exactly at the first invoice row. The quarterly document test puts it back in front of the
// expected rows.
const std::string kTableHead =
    "<table>\n<tr>\n    <th>N&ordm; Factura</th>\n    <th>Fecha</th>\n    <th>Cliente (NIF)</th>\n"
    "    <th class=\"num\">Base Imp.</th>\n    <th class=\"num\">IVA</th>\n    <th class=\"num\">Cuota IVA</th>\n"
    "    <th class=\"num\">Ret. IRPF</th>\n    <th class=\"num\">Total</th>\n</tr>\n";

// The invoices table of the quarterly report over the one listing, without its fixed head.
std::string table_rows(const Json& listing) {
  // Both the build and the cutting run inside outcome, so a listing that is refused comes back as
  // its error text and can be compared with the case like a normal table.
  return outcome([&] {
    // Json::array wraps the listing as one element whatever its kind. The listing [1, 2] therefore
    // becomes one invoice that is a list, which gives the dictionary error, and not two invoices
    // numbered 1 and 2. With a single invoice, the totals row must repeat that invoice's own
    // figures.
    std::string table = ReportPdfService::build_invoices_table(Json::array({listing}));
    // Searching backwards from position 0 can only match at the very start, so this is a prefix
    // test that does not scan the rest of the table. A changed head returns the whole table behind
    // a marker that no case expects, so the comparison fails and shows the new head instead of
    // cutting at a wrong offset.
    if (table.rfind(kTableHead, 0) != 0) return "head differs: " + table;
    // What remains is the invoice row, the totals row and the closing table tag without a newline
    // after it, which is how the expected texts end.
    return table.substr(kTableHead.size());
  });
}

// The rows the issued register shows for the listing, alone in the first quarter.
std::string register_rows(const Json& listing) {
  // The lambda captures the listing by reference, which holds because outcome calls it before
  // returning. The smallest register data is put together around the listing, and only the rows
  // between two markers of the page are kept, so the rest of the page can change without touching
  // the cases.
  return outcome([&] {
    // Starting from an explicit object states the kind of the value before keys are added to it.
    Json data = Json::object();
    // Pairs that each begin with a string turn a braced list into a JSON object. This gives an
    // object with the keys name and nif, not a list of two lists.
    data["issuer"] = {{"name", "Emisor"}, {"nif", "B12345678"}};
    // The year and the quarter come from this data and not from the listing. That lets a listing
    // with a missing, null or unreadable issue date still stand in the first quarter, with its
    // date cell empty or holding the raw text.
    data["year"] = 2025;
    // Quarters are keyed by the text "1", not by the number. The doubled braces matter at each
    // level: {{"count", 1}} is an object with one key, while {"count", 1} would be a list of two
    // values. The listing is wrapped as a single element here too, so a listing that is itself a
    // list stays one invoice.
    data["quarters"] = {{"1", {{"invoices", Json::array({listing})}, {"totals", {{"count", 1}}}}}};
    // Only counts are given as totals, for the quarter as for the year. The amounts of the listing
    // do not appear in them, and the slice taken below ends before the subtotals row, so what that
    // row shows is not compared.
    data["annual_totals"] = {{"count", 1}};
    // This is the call that throws for a refused listing. Control then leaves the lambda at once,
    // the marker search is skipped, and outcome returns the error text as the register's result.
    const std::string html = ReportPdfService().build_register_html(data, {});
    // The marker is the end of the quarter's heading row together with its newline, so the slice
    // begins at the first character of the first invoice row. It names quarter 1 and must agree
    // with the key used in the data above.
    const std::string open = "<strong>Trimestre 1</strong></td></tr>\n";
    // This is the position where the marker begins, not where it ends, which is why its length is
    // added again when the rows are cut out.
    const auto from = html.find(open);
    // The full opening tag is searched for, not just the class name, so a style rule that mentions
    // subtotals would not be taken for the row. The first such row closes the only quarter given.
    const auto to = html.find("<tr class=\"subtotals\">");
    // A missing marker must be caught before the arithmetic below: npos plus the marker's length
    // wraps round to a small offset, and the slice would come from the wrong part of the page.
    // Returning the whole page behind a text that no case expects makes the failure readable.
    if (from == std::string::npos || to == std::string::npos) return "rows not found: " + html;
    // The second argument is a length, so the start and the marker's size are both taken off the
    // end position. With the heading marker at 100, its 39 characters and the subtotals row at
    // 339, the slice starts at 139 and takes 200 characters.
    return html.substr(from + open.size(), to - from - open.size());
  });
}

// One listing with what the two reports must make of it. The cases fill the members by position,
// so a new member or a changed order affects every entry. There is no flag for an error case: a
// result that begins with "InvalidValueError: " is the only sign. The two results are kept apart
// because the reports can differ, even in whether they accept a listing.
struct ShapeCase {
  // Used only to label failures, so it can be reworded freely.
  const char* name;
  // JSON text, which the tests parse afresh. The quotes belong to it: "A-1" inside the raw string
  // is a JSON text value, and null there is a JSON null, not a null pointer. The pointer refers to
  // a string literal and stays valid for the whole run.
  const char* listing;
  // The fixed head is left out, and the closing table tag is included. Two units at 50 with 21%
  // VAT and 15% withholding give base 100,00, VAT 21,00, withholding 15,00 and total 100 + 21 - 15
  // = 106,00. An invoice with several rates keeps one row with the rates joined, such as "10% /
  // 21%".
  std::string table;      // the quarterly table's rows and totals
  // Nine cells to a row, with type and status at the end and neither withholding nor total. Lines
  // at different rates are split: 200 at 10% and 100 at 21% give one row with VAT 20,00 and
  // another with 21,00. A shown name holds at most thirty characters: the long name is cut to 27
  // plus three dots, while the one of exactly thirty stays whole although its accented letters
  // take more bytes in UTF-8.
  std::string registers;  // the register's rows
};

// Many cases come in pairs that tell a missing key from a null one. A missing type or status gives
// F1 or pending, a null one an empty cell. A missing full number falls back to the plain number
// 0002, but a null one leaves the cell empty although 0003 is there. Missing items count as no
// lines, while null items are an error. Replacing a lookup with one that treats missing and null
// alike would break these cases.
const std::vector<ShapeCase>& shape_cases() {
  // Built once, on the first call, and kept for the run. Stored figures win over the lines:
  // subtotal 90 and VAT 18.9 give a total of 108,90 though the lines come to 100. Figures that
  // cannot be read, such as "cien", an empty list or null, are worked out from the lines instead.
  // Numbers written as text, even with spaces around them, are accepted. Dates lose their time
  // without a zone shift, so 23:30 on 31 March stays 31/03/2025.
  static const std::vector<ShapeCase> cases =
      {
          {"full number and number",
           R"({"full_invoice_number": "A-0001", "invoice_number": "0001", "issue_date": "2025-01-15", "invoice_type": "F1", "aeat_status": "Correcto", "recipient": {"name": "Cliente <Uno> & Cía", "nif": "A11111111"}, "items": [{"quantity": 2, "unit_price": 50, "vat_rate": 21}], "irpf_rate": 15})",
           "<tr><td>A-0001</td><td>15/01/2025</td><td>Cliente &lt;Uno&gt; &amp; Cía (A11111111)</td><td class=\"num\">100,00</td><td class=\"num\">21%</td><td class=\"num\">21,00</td><td class=\"num\">15,00</td><td class=\"num\">106,00</td></tr>\n"
           "<tr class=\"totals\"><td colspan=\"3\"><strong>TOTALES</strong></td><td class=\"num\">100,00</td><td></td><td class=\"num\">21,00</td><td class=\"num\">15,00</td><td class=\"num\">106,00</td></tr>\n"
           "</table>",
           "<tr><td>A-0001</td><td>15/01/2025</td><td>A11111111</td><td>Cliente &lt;Uno&gt; &amp; Cía</td><td class=\"num\">100,00</td><td class=\"num\">21%</td><td class=\"num\">21,00</td><td>F1</td><td>Correcto</td></tr>\n"},
          {"no full number",
           R"({"invoice_number": "0002", "issue_date": "2025-02-10", "recipient": {"name": "Beta", "nif": "B22222222"}, "items": [{"quantity": 1, "unit_price": 100, "vat_rate": 21}]})",
           "<tr><td>0002</td><td>10/02/2025</td><td>Beta (B22222222)</td><td class=\"num\">100,00</td><td class=\"num\">21%</td><td class=\"num\">21,00</td><td class=\"num\">0,00</td><td class=\"num\">121,00</td></tr>\n"
           "<tr class=\"totals\"><td colspan=\"3\"><strong>TOTALES</strong></td><td class=\"num\">100,00</td><td></td><td class=\"num\">21,00</td><td class=\"num\">0,00</td><td class=\"num\">121,00</td></tr>\n"
           "</table>",
           "<tr><td>0002</td><td>10/02/2025</td><td>B22222222</td><td>Beta</td><td class=\"num\">100,00</td><td class=\"num\">21%</td><td class=\"num\">21,00</td><td>F1</td><td>pending</td></tr>\n"},
          {"full number null",
           R"({"full_invoice_number": null, "invoice_number": "0003", "issue_date": "2025-02-10", "items": []})",
           "<tr><td></td><td>10/02/2025</td><td> ()</td><td class=\"num\">0,00</td><td class=\"num\">0%</td><td class=\"num\">0,00</td><td class=\"num\">0,00</td><td class=\"num\">0,00</td></tr>\n"
           "<tr class=\"totals\"><td colspan=\"3\"><strong>TOTALES</strong></td><td class=\"num\">0,00</td><td></td><td class=\"num\">0,00</td><td class=\"num\">0,00</td><td class=\"num\">0,00</td></tr>\n"
           "</table>",
           "<tr><td></td><td>10/02/2025</td><td></td><td></td><td class=\"num\">0,00</td><td class=\"num\">0%</td><td class=\"num\">0,00</td><td>F1</td><td>pending</td></tr>\n"},
          {"full number a number, number missing",
           R"({"full_invoice_number": 7, "issue_date": "2025-02-10", "items": []})",
           "<tr><td>7</td><td>10/02/2025</td><td> ()</td><td class=\"num\">0,00</td><td class=\"num\">0%</td><td class=\"num\">0,00</td><td class=\"num\">0,00</td><td class=\"num\">0,00</td></tr>\n"
           "<tr class=\"totals\"><td colspan=\"3\"><strong>TOTALES</strong></td><td class=\"num\">0,00</td><td></td><td class=\"num\">0,00</td><td class=\"num\">0,00</td><td class=\"num\">0,00</td></tr>\n"
           "</table>",
           "<tr><td>7</td><td>10/02/2025</td><td></td><td></td><td class=\"num\">0,00</td><td class=\"num\">0%</td><td class=\"num\">0,00</td><td>F1</td><td>pending</td></tr>\n"},
          {"no numbers at all", R"({"issue_date": "2025-02-10", "items": []})",
           "<tr><td></td><td>10/02/2025</td><td> ()</td><td class=\"num\">0,00</td><td class=\"num\">0%</td><td class=\"num\">0,00</td><td class=\"num\">0,00</td><td class=\"num\">0,00</td></tr>\n"
           "<tr class=\"totals\"><td colspan=\"3\"><strong>TOTALES</strong></td><td class=\"num\">0,00</td><td></td><td class=\"num\">0,00</td><td class=\"num\">0,00</td><td class=\"num\">0,00</td></tr>\n"
           "</table>",
           "<tr><td></td><td>10/02/2025</td><td></td><td></td><td class=\"num\">0,00</td><td class=\"num\">0%</td><td class=\"num\">0,00</td><td>F1</td><td>pending</td></tr>\n"},
          {"number null, no full number", R"({"invoice_number": null, "items": []})",
           "<tr><td></td><td></td><td> ()</td><td class=\"num\">0,00</td><td class=\"num\">0%</td><td class=\"num\">0,00</td><td class=\"num\">0,00</td><td class=\"num\">0,00</td></tr>\n"
           "<tr class=\"totals\"><td colspan=\"3\"><strong>TOTALES</strong></td><td class=\"num\">0,00</td><td></td><td class=\"num\">0,00</td><td class=\"num\">0,00</td><td class=\"num\">0,00</td></tr>\n"
           "</table>",
           "<tr><td></td><td></td><td></td><td></td><td class=\"num\">0,00</td><td class=\"num\">0%</td><td class=\"num\">0,00</td><td>F1</td><td>pending</td></tr>\n"},
          {"issue date missing",
           R"({"full_invoice_number": "A-1", "items": [{"quantity": 1, "unit_price": 10, "vat_rate": 21}]})",
           "<tr><td>A-1</td><td></td><td> ()</td><td class=\"num\">10,00</td><td class=\"num\">21%</td><td class=\"num\">2,10</td><td class=\"num\">0,00</td><td class=\"num\">12,10</td></tr>\n"
           "<tr class=\"totals\"><td colspan=\"3\"><strong>TOTALES</strong></td><td class=\"num\">10,00</td><td></td><td class=\"num\">2,10</td><td class=\"num\">0,00</td><td class=\"num\">12,10</td></tr>\n"
           "</table>",
           "<tr><td>A-1</td><td></td><td></td><td></td><td class=\"num\">10,00</td><td class=\"num\">21%</td><td class=\"num\">2,10</td><td>F1</td><td>pending</td></tr>\n"},
          {"issue date null", R"({"full_invoice_number": "A-1", "issue_date": null, "items": []})",
           "<tr><td>A-1</td><td></td><td> ()</td><td class=\"num\">0,00</td><td class=\"num\">0%</td><td class=\"num\">0,00</td><td class=\"num\">0,00</td><td class=\"num\">0,00</td></tr>\n"
           "<tr class=\"totals\"><td colspan=\"3\"><strong>TOTALES</strong></td><td class=\"num\">0,00</td><td></td><td class=\"num\">0,00</td><td class=\"num\">0,00</td><td class=\"num\">0,00</td></tr>\n"
           "</table>",
           "<tr><td>A-1</td><td></td><td></td><td></td><td class=\"num\">0,00</td><td class=\"num\">0%</td><td class=\"num\">0,00</td><td>F1</td><td>pending</td></tr>\n"},
          {"issue date with time",
           R"({"full_invoice_number": "A-1", "issue_date": "2025-03-31T23:30:00", "items": []})",
           "<tr><td>A-1</td><td>31/03/2025</td><td> ()</td><td class=\"num\">0,00</td><td class=\"num\">0%</td><td class=\"num\">0,00</td><td class=\"num\">0,00</td><td class=\"num\">0,00</td></tr>\n"
           "<tr class=\"totals\"><td colspan=\"3\"><strong>TOTALES</strong></td><td class=\"num\">0,00</td><td></td><td class=\"num\">0,00</td><td class=\"num\">0,00</td><td class=\"num\">0,00</td></tr>\n"
           "</table>",
           "<tr><td>A-1</td><td>31/03/2025</td><td></td><td></td><td class=\"num\">0,00</td><td class=\"num\">0%</td><td class=\"num\">0,00</td><td>F1</td><td>pending</td></tr>\n"},
          {"issue date with time and offset",
           R"({"full_invoice_number": "A-1", "issue_date": "2025-03-31T23:30:00+00:00", "items": []})",
           "<tr><td>A-1</td><td>31/03/2025</td><td> ()</td><td class=\"num\">0,00</td><td class=\"num\">0%</td><td class=\"num\">0,00</td><td class=\"num\">0,00</td><td class=\"num\">0,00</td></tr>\n"
           "<tr class=\"totals\"><td colspan=\"3\"><strong>TOTALES</strong></td><td class=\"num\">0,00</td><td></td><td class=\"num\">0,00</td><td class=\"num\">0,00</td><td class=\"num\">0,00</td></tr>\n"
           "</table>",
           "<tr><td>A-1</td><td>31/03/2025</td><td></td><td></td><td class=\"num\">0,00</td><td class=\"num\">0%</td><td class=\"num\">0,00</td><td>F1</td><td>pending</td></tr>\n"},
          {"issue date not a date", R"({"full_invoice_number": "A-1", "issue_date": "mañana <pronto>", "items": []})",
           "<tr><td>A-1</td><td>mañana &lt;pronto&gt;</td><td> ()</td><td class=\"num\">0,00</td><td class=\"num\">0%</td><td class=\"num\">0,00</td><td class=\"num\">0,00</td><td class=\"num\">0,00</td></tr>\n"
           "<tr class=\"totals\"><td colspan=\"3\"><strong>TOTALES</strong></td><td class=\"num\">0,00</td><td></td><td class=\"num\">0,00</td><td class=\"num\">0,00</td><td class=\"num\">0,00</td></tr>\n"
           "</table>",
           "<tr><td>A-1</td><td>mañana &lt;pronto&gt;</td><td></td><td></td><td class=\"num\">0,00</td><td class=\"num\">0%</td><td class=\"num\">0,00</td><td>F1</td><td>pending</td></tr>\n"},
          {"issue date a number", R"({"full_invoice_number": "A-1", "issue_date": 20250115, "items": []})",
           "<tr><td>A-1</td><td>20250115</td><td> ()</td><td class=\"num\">0,00</td><td class=\"num\">0%</td><td class=\"num\">0,00</td><td class=\"num\">0,00</td><td class=\"num\">0,00</td></tr>\n"
           "<tr class=\"totals\"><td colspan=\"3\"><strong>TOTALES</strong></td><td class=\"num\">0,00</td><td></td><td class=\"num\">0,00</td><td class=\"num\">0,00</td><td class=\"num\">0,00</td></tr>\n"
           "</table>",
           "<tr><td>A-1</td><td>20250115</td><td></td><td></td><td class=\"num\">0,00</td><td class=\"num\">0%</td><td class=\"num\">0,00</td><td>F1</td><td>pending</td></tr>\n"},
          {"type and status missing", R"({"full_invoice_number": "A-1", "issue_date": "2025-01-15", "items": []})",
           "<tr><td>A-1</td><td>15/01/2025</td><td> ()</td><td class=\"num\">0,00</td><td class=\"num\">0%</td><td class=\"num\">0,00</td><td class=\"num\">0,00</td><td class=\"num\">0,00</td></tr>\n"
           "<tr class=\"totals\"><td colspan=\"3\"><strong>TOTALES</strong></td><td class=\"num\">0,00</td><td></td><td class=\"num\">0,00</td><td class=\"num\">0,00</td><td class=\"num\">0,00</td></tr>\n"
           "</table>",
           "<tr><td>A-1</td><td>15/01/2025</td><td></td><td></td><td class=\"num\">0,00</td><td class=\"num\">0%</td><td class=\"num\">0,00</td><td>F1</td><td>pending</td></tr>\n"},
          {"type and status null",
           R"({"full_invoice_number": "A-1", "invoice_type": null, "aeat_status": null, "items": []})",
           "<tr><td>A-1</td><td></td><td> ()</td><td class=\"num\">0,00</td><td class=\"num\">0%</td><td class=\"num\">0,00</td><td class=\"num\">0,00</td><td class=\"num\">0,00</td></tr>\n"
           "<tr class=\"totals\"><td colspan=\"3\"><strong>TOTALES</strong></td><td class=\"num\">0,00</td><td></td><td class=\"num\">0,00</td><td class=\"num\">0,00</td><td class=\"num\">0,00</td></tr>\n"
           "</table>",
           "<tr><td>A-1</td><td></td><td></td><td></td><td class=\"num\">0,00</td><td class=\"num\">0%</td><td class=\"num\">0,00</td><td></td><td></td></tr>\n"},
          {"type and status of other kinds",
           R"({"full_invoice_number": "A-1", "invoice_type": 1, "aeat_status": true, "items": []})",
           "<tr><td>A-1</td><td></td><td> ()</td><td class=\"num\">0,00</td><td class=\"num\">0%</td><td class=\"num\">0,00</td><td class=\"num\">0,00</td><td class=\"num\">0,00</td></tr>\n"
           "<tr class=\"totals\"><td colspan=\"3\"><strong>TOTALES</strong></td><td class=\"num\">0,00</td><td></td><td class=\"num\">0,00</td><td class=\"num\">0,00</td><td class=\"num\">0,00</td></tr>\n"
           "</table>",
           "<tr><td>A-1</td><td></td><td></td><td></td><td class=\"num\">0,00</td><td class=\"num\">0%</td><td class=\"num\">0,00</td><td>1</td><td>True</td></tr>\n"},
          {"type and status as text",
           R"({"full_invoice_number": "A-1", "invoice_type": "R1", "aeat_status": "Incorrecto <x>", "items": []})",
           "<tr><td>A-1</td><td></td><td> ()</td><td class=\"num\">0,00</td><td class=\"num\">0%</td><td class=\"num\">0,00</td><td class=\"num\">0,00</td><td class=\"num\">0,00</td></tr>\n"
           "<tr class=\"totals\"><td colspan=\"3\"><strong>TOTALES</strong></td><td class=\"num\">0,00</td><td></td><td class=\"num\">0,00</td><td class=\"num\">0,00</td><td class=\"num\">0,00</td></tr>\n"
           "</table>",
           "<tr><td>A-1</td><td></td><td></td><td></td><td class=\"num\">0,00</td><td class=\"num\">0%</td><td class=\"num\">0,00</td><td>R1</td><td>Incorrecto &lt;x&gt;</td></tr>\n"},
          {"items missing", R"({"full_invoice_number": "A-1", "issue_date": "2025-01-15"})",
           "<tr><td>A-1</td><td>15/01/2025</td><td> ()</td><td class=\"num\">0,00</td><td class=\"num\">0%</td><td class=\"num\">0,00</td><td class=\"num\">0,00</td><td class=\"num\">0,00</td></tr>\n"
           "<tr class=\"totals\"><td colspan=\"3\"><strong>TOTALES</strong></td><td class=\"num\">0,00</td><td></td><td class=\"num\">0,00</td><td class=\"num\">0,00</td><td class=\"num\">0,00</td></tr>\n"
           "</table>",
           "<tr><td>A-1</td><td>15/01/2025</td><td></td><td></td><td class=\"num\">0,00</td><td class=\"num\">0%</td><td class=\"num\">0,00</td><td>F1</td><td>pending</td></tr>\n"},
          {"items missing with figures",
           R"({"full_invoice_number": "A-1", "subtotal": 100, "total_vat": 21, "irpf_amount": 15})",
           "<tr><td>A-1</td><td></td><td> ()</td><td class=\"num\">100,00</td><td class=\"num\">0%</td><td class=\"num\">21,00</td><td class=\"num\">15,00</td><td class=\"num\">106,00</td></tr>\n"
           "<tr class=\"totals\"><td colspan=\"3\"><strong>TOTALES</strong></td><td class=\"num\">100,00</td><td></td><td class=\"num\">21,00</td><td class=\"num\">15,00</td><td class=\"num\">106,00</td></tr>\n"
           "</table>",
           "<tr><td>A-1</td><td></td><td></td><td></td><td class=\"num\">100,00</td><td class=\"num\">0%</td><td class=\"num\">21,00</td><td>F1</td><td>pending</td></tr>\n"},
          {"items null", R"({"full_invoice_number": "A-1", "items": null})",
           "InvalidValueError: The invoice items must be a list",
           "InvalidValueError: The invoice items must be a list"},
          {"items not a list", R"({"full_invoice_number": "A-1", "items": "two lines"})",
           "InvalidValueError: The invoice items must be a list",
           "InvalidValueError: The invoice items must be a list"},
          {"items a dictionary", R"({"full_invoice_number": "A-1", "items": {"quantity": 1}})",
           "InvalidValueError: The invoice items must be a list",
           "InvalidValueError: The invoice items must be a list"},
          {"line not a dictionary", R"({"full_invoice_number": "A-1", "items": ["one"]})",
           "InvalidValueError: An invoice line must be a dictionary",
           "InvalidValueError: An invoice line must be a dictionary"},
          {"second line not a dictionary",
           R"({"full_invoice_number": "A-1", "items": [{"quantity": 1, "unit_price": 10, "vat_rate": 21}, 5]})",
           "InvalidValueError: An invoice line must be a dictionary",
           "InvalidValueError: An invoice line must be a dictionary"},
          {"bad first rate before a line that is no dictionary",
           R"({"full_invoice_number": "A-1", "items": [{"quantity": 1, "unit_price": 10, "vat_rate": "abc"}, 5]})",
           "InvalidValueError: An invoice line must be a dictionary", "InvalidValueError: Invalid VAT rate: \"abc\""},
          {"line without rate", R"({"full_invoice_number": "A-1", "items": [{"quantity": 3, "unit_price": 10}]})",
           "<tr><td>A-1</td><td></td><td> ()</td><td class=\"num\">30,00</td><td class=\"num\">0%</td><td class=\"num\">0,00</td><td class=\"num\">0,00</td><td class=\"num\">30,00</td></tr>\n"
           "<tr class=\"totals\"><td colspan=\"3\"><strong>TOTALES</strong></td><td class=\"num\">30,00</td><td></td><td class=\"num\">0,00</td><td class=\"num\">0,00</td><td class=\"num\">30,00</td></tr>\n"
           "</table>",
           "<tr><td>A-1</td><td></td><td></td><td></td><td class=\"num\">30,00</td><td class=\"num\">0%</td><td class=\"num\">0,00</td><td>F1</td><td>pending</td></tr>\n"},
          {"line with rate null",
           R"({"full_invoice_number": "A-1", "items": [{"quantity": 3, "unit_price": 10, "vat_rate": null}]})",
           "InvalidValueError: Invalid VAT rate: null", "InvalidValueError: Invalid VAT rate: null"},
          {"line with rate as text",
           R"({"full_invoice_number": "A-1", "items": [{"quantity": 3, "unit_price": 10, "vat_rate": " 10.0 "}]})",
           "<tr><td>A-1</td><td></td><td> ()</td><td class=\"num\">30,00</td><td class=\"num\">10%</td><td class=\"num\">3,00</td><td class=\"num\">0,00</td><td class=\"num\">33,00</td></tr>\n"
           "<tr class=\"totals\"><td colspan=\"3\"><strong>TOTALES</strong></td><td class=\"num\">30,00</td><td></td><td class=\"num\">3,00</td><td class=\"num\">0,00</td><td class=\"num\">33,00</td></tr>\n"
           "</table>",
           "<tr><td>A-1</td><td></td><td></td><td></td><td class=\"num\">30,00</td><td class=\"num\">10%</td><td class=\"num\">3,00</td><td>F1</td><td>pending</td></tr>\n"},
          {"line with unreadable rate",
           R"({"full_invoice_number": "A-1", "items": [{"quantity": 3, "unit_price": 10, "vat_rate": "diez"}]})",
           "InvalidValueError: Invalid VAT rate: \"diez\"", "InvalidValueError: Invalid VAT rate: \"diez\""},
          {"second line without rate",
           R"({"full_invoice_number": "A-1", "items": [{"quantity": 1, "unit_price": 100, "vat_rate": 10}, {"quantity": 1, "unit_price": 50}]})",
           "<tr><td>A-1</td><td></td><td> ()</td><td class=\"num\">150,00</td><td class=\"num\">10% / 0%</td><td class=\"num\">10,00</td><td class=\"num\">0,00</td><td class=\"num\">160,00</td></tr>\n"
           "<tr class=\"totals\"><td colspan=\"3\"><strong>TOTALES</strong></td><td class=\"num\">150,00</td><td></td><td class=\"num\">10,00</td><td class=\"num\">0,00</td><td class=\"num\">160,00</td></tr>\n"
           "</table>",
           "<tr><td>A-1</td><td></td><td></td><td></td><td class=\"num\">100,00</td><td class=\"num\">10%</td><td class=\"num\">10,00</td><td>F1</td><td>pending</td></tr>\n"
           "<tr><td>A-1</td><td></td><td></td><td></td><td class=\"num\">50,00</td><td class=\"num\">0%</td><td class=\"num\">0,00</td><td>F1</td><td>pending</td></tr>\n"},
          {"lines at two rates",
           R"({"full_invoice_number": "A-1", "items": [{"quantity": 1, "unit_price": 200, "vat_rate": 10}, {"quantity": 1, "unit_price": 100, "vat_rate": 21}], "irpf_rate": 15})",
           "<tr><td>A-1</td><td></td><td> ()</td><td class=\"num\">300,00</td><td class=\"num\">10% / 21%</td><td class=\"num\">41,00</td><td class=\"num\">45,00</td><td class=\"num\">296,00</td></tr>\n"
           "<tr class=\"totals\"><td colspan=\"3\"><strong>TOTALES</strong></td><td class=\"num\">300,00</td><td></td><td class=\"num\">41,00</td><td class=\"num\">45,00</td><td class=\"num\">296,00</td></tr>\n"
           "</table>",
           "<tr><td>A-1</td><td></td><td></td><td></td><td class=\"num\">200,00</td><td class=\"num\">10%</td><td class=\"num\">20,00</td><td>F1</td><td>pending</td></tr>\n"
           "<tr><td>A-1</td><td></td><td></td><td></td><td class=\"num\">100,00</td><td class=\"num\">21%</td><td class=\"num\">21,00</td><td>F1</td><td>pending</td></tr>\n"},
          {"second line with unreadable rate",
           R"({"full_invoice_number": "A-1", "items": [{"quantity": 1, "unit_price": 200, "vat_rate": 10}, {"quantity": 1, "unit_price": 100, "vat_rate": "x"}]})",
           "<tr><td>A-1</td><td></td><td> ()</td><td class=\"num\">300,00</td><td class=\"num\">10%</td><td class=\"num\">20,00</td><td class=\"num\">0,00</td><td class=\"num\">320,00</td></tr>\n"
           "<tr class=\"totals\"><td colspan=\"3\"><strong>TOTALES</strong></td><td class=\"num\">300,00</td><td></td><td class=\"num\">20,00</td><td class=\"num\">0,00</td><td class=\"num\">320,00</td></tr>\n"
           "</table>",
           "<tr><td>A-1</td><td></td><td></td><td></td><td class=\"num\">300,00</td><td class=\"num\">10%</td><td class=\"num\">20,00</td><td>F1</td><td>pending</td></tr>\n"},
          {"figures as text",
           R"({"full_invoice_number": "A-1", "subtotal": "100.50", "total_vat": " 21.10 ", "irpf_amount": "15.08", "items": [{"quantity": "2", "unit_price": "50.25", "vat_rate": "21"}]})",
           "<tr><td>A-1</td><td></td><td> ()</td><td class=\"num\">100,50</td><td class=\"num\">21%</td><td class=\"num\">21,10</td><td class=\"num\">15,08</td><td class=\"num\">106,52</td></tr>\n"
           "<tr class=\"totals\"><td colspan=\"3\"><strong>TOTALES</strong></td><td class=\"num\">100,50</td><td></td><td class=\"num\">21,10</td><td class=\"num\">15,08</td><td class=\"num\">106,52</td></tr>\n"
           "</table>",
           "<tr><td>A-1</td><td></td><td></td><td></td><td class=\"num\">100,50</td><td class=\"num\">21%</td><td class=\"num\">21,10</td><td>F1</td><td>pending</td></tr>\n"},
          {"figures unreadable",
           R"({"full_invoice_number": "A-1", "subtotal": "cien", "total_vat": [], "irpf_amount": null, "irpf_rate": "15", "items": [{"quantity": 2, "unit_price": 50, "vat_rate": 21}]})",
           "<tr><td>A-1</td><td></td><td> ()</td><td class=\"num\">100,00</td><td class=\"num\">21%</td><td class=\"num\">21,00</td><td class=\"num\">15,00</td><td class=\"num\">106,00</td></tr>\n"
           "<tr class=\"totals\"><td colspan=\"3\"><strong>TOTALES</strong></td><td class=\"num\">100,00</td><td></td><td class=\"num\">21,00</td><td class=\"num\">15,00</td><td class=\"num\">106,00</td></tr>\n"
           "</table>",
           "<tr><td>A-1</td><td></td><td></td><td></td><td class=\"num\">100,00</td><td class=\"num\">21%</td><td class=\"num\">21,00</td><td>F1</td><td>pending</td></tr>\n"},
          {"figures differ from lines",
           R"({"full_invoice_number": "A-1", "subtotal": 90, "total_vat": 18.9, "irpf_amount": 0, "items": [{"quantity": 2, "unit_price": 50, "vat_rate": 21}]})",
           "<tr><td>A-1</td><td></td><td> ()</td><td class=\"num\">90,00</td><td class=\"num\">21%</td><td class=\"num\">18,90</td><td class=\"num\">0,00</td><td class=\"num\">108,90</td></tr>\n"
           "<tr class=\"totals\"><td colspan=\"3\"><strong>TOTALES</strong></td><td class=\"num\">90,00</td><td></td><td class=\"num\">18,90</td><td class=\"num\">0,00</td><td class=\"num\">108,90</td></tr>\n"
           "</table>",
           "<tr><td>A-1</td><td></td><td></td><td></td><td class=\"num\">90,00</td><td class=\"num\">21%</td><td class=\"num\">18,90</td><td>F1</td><td>pending</td></tr>\n"},
          {"quantity as unreadable text",
           R"({"full_invoice_number": "A-1", "items": [{"quantity": "dos", "unit_price": 50, "vat_rate": 21}]})",
           "<tr><td>A-1</td><td></td><td> ()</td><td class=\"num\">0,00</td><td class=\"num\">21%</td><td class=\"num\">0,00</td><td class=\"num\">0,00</td><td class=\"num\">0,00</td></tr>\n"
           "<tr class=\"totals\"><td colspan=\"3\"><strong>TOTALES</strong></td><td class=\"num\">0,00</td><td></td><td class=\"num\">0,00</td><td class=\"num\">0,00</td><td class=\"num\">0,00</td></tr>\n"
           "</table>",
           "<tr><td>A-1</td><td></td><td></td><td></td><td class=\"num\">0,00</td><td class=\"num\">21%</td><td class=\"num\">0,00</td><td>F1</td><td>pending</td></tr>\n"},
          {"flat recipient keys only",
           R"({"full_invoice_number": "A-1", "recipient_nif": "B22222222", "recipient_name": "Plano SL", "items": []})",
           "<tr><td>A-1</td><td></td><td> ()</td><td class=\"num\">0,00</td><td class=\"num\">0%</td><td class=\"num\">0,00</td><td class=\"num\">0,00</td><td class=\"num\">0,00</td></tr>\n"
           "<tr class=\"totals\"><td colspan=\"3\"><strong>TOTALES</strong></td><td class=\"num\">0,00</td><td></td><td class=\"num\">0,00</td><td class=\"num\">0,00</td><td class=\"num\">0,00</td></tr>\n"
           "</table>",
           "<tr><td>A-1</td><td></td><td></td><td></td><td class=\"num\">0,00</td><td class=\"num\">0%</td><td class=\"num\">0,00</td><td>F1</td><td>pending</td></tr>\n"},
          {"recipient record beside flat keys",
           R"({"full_invoice_number": "A-1", "recipient": {"nif": "A1", "name": "Registro"}, "recipient_nif": "B2", "recipient_name": "Plano", "items": []})",
           "<tr><td>A-1</td><td></td><td>Registro (A1)</td><td class=\"num\">0,00</td><td class=\"num\">0%</td><td class=\"num\">0,00</td><td class=\"num\">0,00</td><td class=\"num\">0,00</td></tr>\n"
           "<tr class=\"totals\"><td colspan=\"3\"><strong>TOTALES</strong></td><td class=\"num\">0,00</td><td></td><td class=\"num\">0,00</td><td class=\"num\">0,00</td><td class=\"num\">0,00</td></tr>\n"
           "</table>",
           "<tr><td>A-1</td><td></td><td>A1</td><td>Registro</td><td class=\"num\">0,00</td><td class=\"num\">0%</td><td class=\"num\">0,00</td><td>F1</td><td>pending</td></tr>\n"},
          {"recipient null", R"({"full_invoice_number": "A-1", "recipient": null, "items": []})",
           "<tr><td>A-1</td><td></td><td> ()</td><td class=\"num\">0,00</td><td class=\"num\">0%</td><td class=\"num\">0,00</td><td class=\"num\">0,00</td><td class=\"num\">0,00</td></tr>\n"
           "<tr class=\"totals\"><td colspan=\"3\"><strong>TOTALES</strong></td><td class=\"num\">0,00</td><td></td><td class=\"num\">0,00</td><td class=\"num\">0,00</td><td class=\"num\">0,00</td></tr>\n"
           "</table>",
           "<tr><td>A-1</td><td></td><td></td><td></td><td class=\"num\">0,00</td><td class=\"num\">0%</td><td class=\"num\">0,00</td><td>F1</td><td>pending</td></tr>\n"},
          {"recipient empty", R"({"full_invoice_number": "A-1", "recipient": {}, "items": []})",
           "<tr><td>A-1</td><td></td><td> ()</td><td class=\"num\">0,00</td><td class=\"num\">0%</td><td class=\"num\">0,00</td><td class=\"num\">0,00</td><td class=\"num\">0,00</td></tr>\n"
           "<tr class=\"totals\"><td colspan=\"3\"><strong>TOTALES</strong></td><td class=\"num\">0,00</td><td></td><td class=\"num\">0,00</td><td class=\"num\">0,00</td><td class=\"num\">0,00</td></tr>\n"
           "</table>",
           "<tr><td>A-1</td><td></td><td></td><td></td><td class=\"num\">0,00</td><td class=\"num\">0%</td><td class=\"num\">0,00</td><td>F1</td><td>pending</td></tr>\n"},
          {"recipient not a dictionary", R"({"full_invoice_number": "A-1", "recipient": "Ana", "items": []})",
           "InvalidValueError: 'recipient' must be a dictionary",
           "InvalidValueError: 'recipient' must be a dictionary"},
          {"recipient a list", R"({"full_invoice_number": "A-1", "recipient": ["Ana"], "items": "x"})",
           "InvalidValueError: 'recipient' must be a dictionary",
           "InvalidValueError: 'recipient' must be a dictionary"},
          {"recipient name null, nif a number",
           R"({"full_invoice_number": "A-1", "recipient": {"name": null, "nif": 12345678}, "items": []})",
           "<tr><td>A-1</td><td></td><td> (12345678)</td><td class=\"num\">0,00</td><td class=\"num\">0%</td><td class=\"num\">0,00</td><td class=\"num\">0,00</td><td class=\"num\">0,00</td></tr>\n"
           "<tr class=\"totals\"><td colspan=\"3\"><strong>TOTALES</strong></td><td class=\"num\">0,00</td><td></td><td class=\"num\">0,00</td><td class=\"num\">0,00</td><td class=\"num\">0,00</td></tr>\n"
           "</table>",
           "<tr><td>A-1</td><td></td><td>12345678</td><td></td><td class=\"num\">0,00</td><td class=\"num\">0%</td><td class=\"num\">0,00</td><td>F1</td><td>pending</td></tr>\n"},
          {"recipient name a number",
           R"({"full_invoice_number": "A-1", "recipient": {"name": 5, "nif": "A1"}, "items": []})",
           "<tr><td>A-1</td><td></td><td>5 (A1)</td><td class=\"num\">0,00</td><td class=\"num\">0%</td><td class=\"num\">0,00</td><td class=\"num\">0,00</td><td class=\"num\">0,00</td></tr>\n"
           "<tr class=\"totals\"><td colspan=\"3\"><strong>TOTALES</strong></td><td class=\"num\">0,00</td><td></td><td class=\"num\">0,00</td><td class=\"num\">0,00</td><td class=\"num\">0,00</td></tr>\n"
           "</table>",
           "InvalidValueError: 'name' must be text"},
          {"recipient name long",
           R"({"full_invoice_number": "A-1", "recipient": {"name": "Asesoría Fiscal López y Asociados SL", "nif": "A1"}, "items": []})",
           "<tr><td>A-1</td><td></td><td>Asesoría Fiscal López y Asociados SL (A1)</td><td class=\"num\">0,00</td><td class=\"num\">0%</td><td class=\"num\">0,00</td><td class=\"num\">0,00</td><td class=\"num\">0,00</td></tr>\n"
           "<tr class=\"totals\"><td colspan=\"3\"><strong>TOTALES</strong></td><td class=\"num\">0,00</td><td></td><td class=\"num\">0,00</td><td class=\"num\">0,00</td><td class=\"num\">0,00</td></tr>\n"
           "</table>",
           "<tr><td>A-1</td><td></td><td>A1</td><td>Asesoría Fiscal López y Aso...</td><td class=\"num\">0,00</td><td class=\"num\">0%</td><td class=\"num\">0,00</td><td>F1</td><td>pending</td></tr>\n"},
          {"recipient name of thirty characters",
           R"({"full_invoice_number": "A-1", "recipient": {"name": "ñandúes ñandúes ñandúes ñandúe", "nif": "A1"}, "items": []})",
           "<tr><td>A-1</td><td></td><td>ñandúes ñandúes ñandúes ñandúe (A1)</td><td class=\"num\">0,00</td><td class=\"num\">0%</td><td class=\"num\">0,00</td><td class=\"num\">0,00</td><td class=\"num\">0,00</td></tr>\n"
           "<tr class=\"totals\"><td colspan=\"3\"><strong>TOTALES</strong></td><td class=\"num\">0,00</td><td></td><td class=\"num\">0,00</td><td class=\"num\">0,00</td><td class=\"num\">0,00</td></tr>\n"
           "</table>",
           "<tr><td>A-1</td><td></td><td>A1</td><td>ñandúes ñandúes ñandúes ñandúe</td><td class=\"num\">0,00</td><td class=\"num\">0%</td><td class=\"num\">0,00</td><td>F1</td><td>pending</td></tr>\n"},
          {"listing not a dictionary", R"("A-1")", "InvalidValueError: An invoice must be a dictionary",
           "InvalidValueError: An invoice must be a dictionary"},
          {"listing a list", R"([1, 2])", "InvalidValueError: An invoice must be a dictionary",
           "InvalidValueError: An invoice must be a dictionary"},
          {"listing null", R"(null)", "InvalidValueError: An invoice must be a dictionary",
           "InvalidValueError: An invoice must be a dictionary"},
      };
  // The reference stays valid after the return because the list is static, and being const it
  // cannot be altered by one test before the other reads it.
  return cases;
}

// The expectations do not stop the test, so one run reports all the shapes that changed. Some
// cases also fix which error comes first: when the recipient is a list and the items are text,
// both reports must complain about the recipient, so moving a check can break a case even if the
// checks themselves stay the same.
TEST(ReportListingShapes, EachShapeGivesItsTextOrItsError) {
  // Cases do not depend on one another or on their order: the data around the listing is built
  // anew for each call.
  for (const auto& c : shape_cases()) {
    // The trace lasts until the end of this iteration and adds the case's name to failures raised
    // in it. Without it, a failed comparison would show two long texts and the same source line
    // for every shape.
    SCOPED_TRACE(c.name);
    // Parsing stays outside outcome on purpose: a typing mistake in a case's JSON then throws out
    // of the test, and is not turned into a text that looks like a result of the report.
    const Json listing = Json::parse(c.listing);
    // The comparison is of whole texts, so escaping and spacing count: the name "Cliente <Uno> &
    // Cía" must come out with its markup characters escaped, and an invoice without a recipient
    // still gives the cell " ()" with its leading space and empty brackets. Recipient details
    // given only as flat keys leave the cell just as empty.
    EXPECT_EQ(table_rows(listing), c.table);
    // The same listing can be shown by one report and refused by the other. A recipient name given
    // as the number 5 appears as "5 (A1)" in the table, but here gives "'name' must be text". With
    // a bad first rate ahead of a line that is no dictionary, the table names the line and the
    // register names the rate, because they meet the two problems in a different order.
    EXPECT_EQ(register_rows(listing), c.registers);
  }
}

// The quarterly document holds the invoices table as the section builds it.
TEST(ReportListingShapes, TheQuarterlyDocumentHoldsTheTable) {
  // The table's expected text is used again here, so the section built alone and the one inside
  // the full document cannot drift apart unnoticed. The register's text plays no part: a listing
  // that only the register refuses must still give a complete quarterly document.
  for (const auto& c : shape_cases()) {
    // The label matters more here, since a failed search prints the whole page and nothing in that
    // output names the shape.
    SCOPED_TRACE(c.name);
    // The other sections get fixed data: empty breakdowns, zero sums and a count of one, whatever
    // the listing's own amounts are. They need not agree with it, as only the invoices table is
    // looked for in the page. The object is parsed again in each iteration, so nothing carries
    // over from the case before.
    Json data = Json::parse(R"({
      "period": {"year": 2025, "quarter": 1, "start_date": "2025-01-01", "end_date": "2025-03-31"},
      "issuer": {"name": "Emisor", "nif": "B12345678"},
      "vat_breakdown": [], "client_breakdown": [],
      "irpf_summary": {"total_base": 0, "total_withheld": 0, "invoice_count": 0, "total_invoices": 1,
                       "pct_with_irpf": 0},
      "ytd_accumulated": {"income": 0, "withholdings": 0}, "totals": {"count": 1}})");
    // The listing is added after parsing, as the single element of a list, in the same way
    // table_rows wraps it. The expected totals row depends on this: a second invoice would change
    // the sums.
    data["invoices"] = Json::array({Json::parse(c.listing)});
    // Only the build runs inside outcome. For a shown listing the result is the full page, and for
    // a refused one it is just the error text, which the branch below relies on.
    const std::string html = outcome([&] { return ReportPdfService().build_quarterly_html(data, {}); });
    // An error case must give the error and nothing else: a refused invoice stops the whole
    // document, with no page that leaves the invoice out. Otherwise the head and the expected rows
    // are searched for as one joined text, so they must stand next to each other in the page,
    // unchanged, with other sections free to come before and after.
    if (c.table.rfind("InvalidValueError: ", 0) == 0)
      EXPECT_EQ(html, c.table);
    else
      EXPECT_NE(html.find(kTableHead + c.table), std::string::npos) << html;
  }
}

}  // namespace
