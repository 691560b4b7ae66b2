/*
 * Builds the Json input for three report documents: the quarterly report, the register of issued
 * invoices and the register of received ones. The first two share one invoice list, so their
 * first-quarter figures have to agree. Totals and breakdowns are written as literals and not
 * computed here, so changing an invoice line means updating every figure that depends on it. Each
 * call returns a fresh value that a test can alter without affecting others.
 */
#pragma once
// Report data for the first quarter of 2025 as the reports service hands it to the report
// documents: three issued invoices (one of them with lines at 10 % and 21 %), a rectifying
// invoice in the second quarter, and two received invoices. The figures are worked out by
// hand so the documents can be checked against them.
#include "models/value_readers.h"

namespace nubelia::test {

// Line by line, A-0001 is 100 plus 21 VAT less 15 withheld, A-0002 is 300 plus 41 VAT, and A-0003
// is 1000 plus 210 less 150. The client name with <, > and & would break markup if a document did
// not escape it. A-0003 falls on the last day of the quarter.
inline Json report_invoices_q1() {
  return Json::parse(R"([
    {"full_invoice_number": "A-0001", "invoice_number": "0001", "issue_date": "2025-01-15",
     "invoice_type": "F1", "aeat_status": "Correcto",
     "recipient": {"name": "Cliente <Uno> & Cía", "nif": "A11111111"},
     "items": [{"quantity": 2, "unit_price": 50, "vat_rate": 21}], "irpf_rate": 15},
    {"full_invoice_number": "A-0002", "invoice_number": "0002", "issue_date": "2025-02-10",
     "invoice_type": "F1", "aeat_status": "pending",
     "recipient": {"name": "Beta Servicios SL", "nif": "B22222222"},
     "items": [{"quantity": 1, "unit_price": 200, "vat_rate": 10},
               {"quantity": 1, "unit_price": 100, "vat_rate": 21}], "irpf_rate": 0},
    {"full_invoice_number": "A-0003", "invoice_number": "0003", "issue_date": "2025-03-31",
     "invoice_type": "F1", "aeat_status": "Correcto",
     "recipient": {"name": "Cliente <Uno> & Cía", "nif": "A11111111"},
     "items": [{"quantity": 1, "unit_price": 1000, "vat_rate": 21}], "irpf_rate": 15}
  ])");
}

// Every block restates the same three invoices from another angle, so they must be kept in step.
inline Json quarterly_report_data() {
  Json d = Json::object();
  d["issuer"] = Json::parse(R"({"name": "Taller Ñandú & Hijos", "nif": "B12345678",
      "address": "Calle Mayor 1", "town": "Madrid", "province": "Madrid", "postal_code": "28013"})");
  d["period"] = Json::parse(R"({"year": 2025, "quarter": 1, "start_date": "2025-01-01", "end_date": "2025-03-31"})");
  d["invoices"] = report_invoices_q1();
  // The 21 % base joins lines from all three invoices, 100 + 100 + 1000 = 1200, and the 10 % base
  // is the 200 line of A-0002 alone.
  d["vat_breakdown"] = Json::parse(R"([{"vat_rate": 21.0, "tax_base": 1200.0, "vat_amount": 252.0},
                                       {"vat_rate": 10.0, "tax_base": 200.0, "vat_amount": 20.0}])");
  // Two of the three invoices carry withholding, which gives 66.7 %, and their bases 100 + 1000
  // give 1100, of which 15 % is 165.
  d["irpf_summary"] = Json::parse(R"({"total_base": 1100.0, "total_withheld": 165.0, "invoice_count": 2,
                                      "total_invoices": 3, "pct_with_irpf": 66.7})");
  // The first client appears on two invoices that are merged by tax number: 1100 + 231 - 165 =
  // 1166.
  d["client_breakdown"] = Json::parse(R"([
      {"nif": "A11111111", "name": "Cliente <Uno> & Cía", "count": 2, "tax_base": 1100.0, "vat_amount": 231.0,
       "irpf_amount": 165.0, "total": 1166.0},
      {"nif": "B22222222", "name": "Beta Servicios SL", "count": 1, "tax_base": 300.0, "vat_amount": 41.0,
       "irpf_amount": 0.0, "total": 341.0}])");
  // In the first quarter the year to date equals the quarter itself.
  d["ytd_accumulated"] = Json::parse(R"({"income": 1400.0, "withholdings": 165.0})");
  // The amount payable is 1400 + 272 - 165 = 1507.
  d["totals"] = Json::parse(R"({"count": 3, "subtotal": 1400.0, "total_vat": 272.0, "total_irpf": 165.0,
                                "total_amount": 1507.0})");
  return d;
}

// The quarters differ on purpose: one with invoices, one with a negative invoice, one present but
// empty and one with no key at all. Quarter keys are text, not numbers.
inline Json issued_register_data() {
  Json d = Json::object();
  d["issuer"] = Json::parse(R"({"name": "Taller Ñandú & Hijos", "nif": "B12345678"})");
  d["year"] = 2025;
  Json q = Json::object();
  q["1"] = {{"invoices", report_invoices_q1()},
            {"totals", Json::parse(R"({"count": 3, "subtotal": 1400.0, "total_vat": 272.0, "total_irpf": 165.0,
                                        "total_amount": 1507.0})")}};
  // This invoice has no irpf_rate, aeat_status or invoice_number, so a reader has to cope without
  // them. Its negative quantity gives -100 and -21 VAT.
  q["2"] = {{"invoices", Json::parse(R"([{"full_invoice_number": "R-0001", "issue_date": "2025-05-05",
             "invoice_type": "R1", "recipient": {"name": "Beta Servicios SL", "nif": "B22222222"},
             "items": [{"quantity": -1, "unit_price": 100, "vat_rate": 21}]}])")},
            {"totals", Json::parse(R"({"count": 1, "subtotal": -100.0, "total_vat": -21.0, "total_irpf": 0.0,
                                        "total_amount": -121.0})")}};
  // Here totals is an empty object, so the amounts inside it cannot be assumed to exist.
  q["3"] = {{"invoices", Json::array()}, {"totals", Json::object()}};
  d["quarters"] = q;  // the fourth quarter is absent
  // First quarter plus the rectifying invoice: 1400 - 100 = 1300, 272 - 21 = 251 and 1507 - 121 =
  // 1386.
  d["annual_totals"] = Json::parse(R"({"count": 4, "subtotal": 1300.0, "total_vat": 251.0, "total_irpf": 165.0,
                                       "total_amount": 1386.0})");
  d["total_invoices"] = 4;
  return d;
}

// Differs in shape from the issued register: the business is under recipient, the entries are
// under spendings, and each entry carries its amounts directly instead of lines.
inline Json received_register_data() {
  Json d = Json::object();
  d["recipient"] = Json::parse(R"({"name": "Taller Ñandú & Hijos", "nif": "B12345678"})");
  d["year"] = 2025;
  Json q = Json::object();
  // The March entry comes before the January one, so the list is not in date order. The second
  // entry gives base and vat_rate as text, and its total is 200 + 42 - 30 = 212.
  q["1"] = {{"spendings", Json::parse(R"([
      {"id": 2, "supplier_nif": "B33333333", "supplier_name": "Papelería Central", "invoice_number": "P-77",
       "issue_date": "2025-03-20", "base": 100.0, "vat_rate": 21.0, "vat_amount": 21.0, "irpf_amount": 0.0,
       "total": 121.0},
      {"id": 1, "supplier_nif": "B44444444", "supplier_name": "Asesoría Fiscal López y Asociados SL",
       "invoice_number": "2025/15", "issue_date": "2025-01-05", "base": "200.00", "vat_rate": "21",
       "vat_amount": 42.0, "irpf_amount": 30.0, "total": 212.0}])")},
            {"totals", Json::parse(R"({"count": 2, "subtotal": 300.0, "total_vat": 63.0, "deductible_vat": 63.0,
                                        "total_irpf": 30.0, "total_amount": 333.0})")}};
  d["quarters"] = q;
  // Equal to the first quarter, the only one present.
  d["annual_totals"] = Json::parse(R"({"count": 2, "subtotal": 300.0, "total_vat": 63.0, "deductible_vat": 63.0,
                                       "total_irpf": 30.0, "total_amount": 333.0})");
  d["total_spendings"] = 2;
  return d;
}

}  // namespace nubelia::test
