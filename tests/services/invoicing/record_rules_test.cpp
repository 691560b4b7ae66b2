// The record check on invoices no page road builds as they stand (the roads' own reading
// stops them first), so the check holds whoever calls the issue.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <optional>

#include "models/invoice.h"
#include "services/invoicing/issuing_fixture.h"
#include "services/invoicing/record_rules.h"

namespace nubelia {
namespace {

// Checks invoices by changing a sound one and comparing the rule check_record() answers with,
// where RecordRule::none stands for acceptance. The first table judges the invoice by itself, the
// second adds what the context tells of the rectified invoice, and the third pins the wording of
// two refusals. All of them pass this fixed day, 10 March 2025, so no outcome depends on the
// clock.
const RecordContext kToday{date::year{2025} / 3 / 10};

// Every line at `rate`; as a rectifying invoice (lines negated) naming the rectified
// invoice (A-000007) of the date `rectified` when it is given.
void at_rate(Invoice& invoice, double rate, const char* type, std::optional<date::year_month_day> rectified) {
  invoice.invoice_type = type;
  for (InvoiceItem& item : invoice.items) {
    item.vat_rate = rate;
    // The sign is turned, not set to minus, so this must run once on lines with positive
    // quantities; a second call would make them positive again.
    if (type[0] == 'R') item.quantity = -item.quantity;
  }
  if (!rectified) return;
  // Set for an F type as well: the F1 row at 7.5 % carries 31-12-2024, when that rate was in
  // force, and must still be refused, so the date counts only for a rectifying invoice.
  invoice.original_invoice_date = DateTime(LocalDateTime{date::local_days{*rectified}});
  if (type[0] == 'R') {
    invoice.original_invoice_series = "A";
    invoice.original_invoice_number = "000007";
  }
}

TEST(RecordRules, InvoicesBuiltByOtherCallersAreCheckedAlike) {
  // Several rows sit on either side of a limit. At 7.5 % an R1 passes for an invoice of 31-12-2024
  // and is refused for one of 1-1-2025. For a CIF with the digits 1234567, the even places give
  // 2+4+6=12 and the odd ones, doubled and their digits summed, 2+6+1+5=14; 26 needs 4 to reach
  // 30, so B12345674 passes and B12345678 does not.
  const struct {
    const char* what;
    std::function<void(Invoice&)> change;
    RecordRule rule;
  } rows[] = {
      {"as built", [](Invoice&) {}, RecordRule::none},
      {"unknown type", [](Invoice& i) { i.invoice_type = "F4"; }, RecordRule::invalid_invoice_type},
      {"no number", [](Invoice& i) { i.invoice_number = " "; }, RecordRule::invoice_number_required},
      {"no lines", [](Invoice& i) { i.items.clear(); }, RecordRule::no_items},
      {"description with a carriage return", [](Invoice& i) { i.description = "Obra\r\nfinal"; },
       RecordRule::description_control_character},
      {"description with a line feed", [](Invoice& i) { i.description = "Obra\nfinal"; }, RecordRule::none},
      {"name with a C1 control (NEL)", [](Invoice& i) { i.recipient->name = "Ana\xC2\x85Ruiz"; },
       RecordRule::name_control_character},
      {"name with DEL", [](Invoice& i) { i.issuer->name = "Taller\x7F"; }, RecordRule::name_control_character},
      {"issuer NIF with a hyphen", [](Invoice& i) { i.issuer->nif = "B-12345674"; }, RecordRule::issuer_nif_invalid},
      // A CIF's check character: a digit after A, B, E, H; a letter after N, P, Q, R, S, W.
      {"issuer CIF with a wrong check digit", [](Invoice& i) { i.issuer->nif = "B12345678"; },
       RecordRule::issuer_nif_invalid},
      {"issuer CIF P with a wrong check letter", [](Invoice& i) { i.issuer->nif = "P2800000J"; },
       RecordRule::issuer_nif_invalid},
      {"issuer CIF Q with its check letter", [](Invoice& i) { i.issuer->nif = "Q2826000H"; }, RecordRule::none},
      {"issuer DNI", [](Invoice& i) { i.issuer->nif = "00000000T"; }, RecordRule::none},
      {"recipient CIF with a wrong check digit", [](Invoice& i) { i.recipient->nif = "B87654321"; },
       RecordRule::recipient_nif_invalid},
      {"recipient CIF", [](Invoice& i) { i.recipient->nif = "B87654323"; }, RecordRule::none},
      {"recipient NIE", [](Invoice& i) { i.recipient->nif = "X1234567L"; }, RecordRule::none},
      // An F2 names no recipient: a tax number it carries is not written.
      {"F2 with a recipient CIF of a wrong check digit",
       [](Invoice& i) {
         i.invoice_type = "F2";
         // The check digit should be 3. The same NIF is refused on the base invoice in a row
         // above; here the type alone lets it pass.
         i.recipient->nif = "B87654321";
       },
       RecordRule::none},
      // A rectifying invoice names the invoice it rectifies, by its number and date.
      {"R5 naming no invoice", [](Invoice& i) { at_rate(i, 21, "R5", std::nullopt); },
       RecordRule::rectified_invoice_required},
      {"R2 naming a number without its date",
       [](Invoice& i) {
         at_rate(i, 21, "R2", std::nullopt);
         // The number alone is not enough: at_rate() was given no date, so only this half of the
         // reference is there.
         i.original_invoice_number = "000007";
       },
       RecordRule::rectified_invoice_required},
      {"R3 naming a date without a number",
       [](Invoice& i) {
         at_rate(i, 21, "R3", date::year{2025} / 1 / 15);
         // Replaces the 000007 that at_rate() put there; a blank counts as no number.
         i.original_invoice_number = " ";
       },
       RecordRule::rectified_invoice_required},
      {"R4 naming its invoice", [](Invoice& i) { at_rate(i, 21, "R4", date::year{2025} / 1 / 15); }, RecordRule::none},
      {"recipient NIF in lower case", [](Invoice& i) { i.recipient->nif = "12345678z"; },
       RecordRule::recipient_nif_invalid},
      {"third party in capitals",
       [](Invoice& i) {
         i.emitter_source = " TERCERO ";
         i.tercero_name = "Gestoría";
         i.tercero_nif = "B76543214";
       },
       RecordRule::none},
      {"third party without a NIF",
       [](Invoice& i) {
         i.emitter_source = "tercero";
         i.tercero_name = "Gestoría";
       },
       RecordRule::tercero_required},
      {"a line that is no number", [](Invoice& i) { i.items[0].unit_price = std::nan(""); },
       RecordRule::amount_out_of_range},
      {"IRPF not a number", [](Invoice& i) { i.irpf_rate = std::nan(""); }, RecordRule::irpf_rate_invalid},
      {"two lines that fit, their breakdown group not",
       [](Invoice& i) {
         // Each line comes to 600,000,000,000 and fits. Both have the rate 0.0, so they fall into
         // one breakdown group of 1,200,000,000,000, and it is that sum which is refused.
         i.items = {{"a", 1, 6e11, 0.0}, {"b", 1, 6e11, 0.0}};
       },
       RecordRule::amount_out_of_range},
      // A rectifying line's rate is judged on the rectified invoice's date.
      {"R1 at 7.5 % of an invoice of 31-12-2024", [](Invoice& i) { at_rate(i, 7.5, "R1", date::year{2024} / 12 / 31); },
       RecordRule::none},
      {"R5 at 2 % of an invoice of 1-10-2024", [](Invoice& i) { at_rate(i, 2, "R5", date::year{2024} / 10 / 1); },
       RecordRule::none},
      {"R1 at 5 % of an invoice of 30-9-2024", [](Invoice& i) { at_rate(i, 5, "R1", date::year{2024} / 9 / 30); },
       RecordRule::none},
      {"R1 at 7.5 % of an invoice of 1-1-2025", [](Invoice& i) { at_rate(i, 7.5, "R1", date::year{2025} / 1 / 1); },
       RecordRule::vat_rate_not_allowed},
      // One that names no rectified invoice is refused before its rates are judged.
      {"R1 at 7.5 % naming no rectified invoice", [](Invoice& i) { at_rate(i, 7.5, "R1", std::nullopt); },
       RecordRule::rectified_invoice_required},
      {"F1 at 7.5 % carrying a rectified date", [](Invoice& i) { at_rate(i, 7.5, "F1", date::year{2024} / 12 / 31); },
       RecordRule::vat_rate_not_allowed},
      {"R1 at 12 % of an invoice of 31-12-2024", [](Invoice& i) { at_rate(i, 12, "R1", date::year{2024} / 12 / 31); },
       RecordRule::vat_rate_not_allowed},
      {"the issuer's own regime key", [](Invoice& i) { i.issuer->default_clave_regimen = "08"; },
       RecordRule::regime_key_not_allowed},
      {"a line's regime key, the issuer naming none",
       [](Invoice& i) {
         // Emptied so that the refusal can come only from the key of the second line.
         i.issuer->default_clave_regimen = "";
         i.items[1].regime_code = "2";
       },
       RecordRule::regime_key_not_allowed},
  };
  for (const auto& row : rows) {
    // Built anew for each row, since change() writes into it and a leftover would sway the next
    // row.
    Invoice invoice = test::issuing_invoice();
    row.change(invoice);
    const Outcome<void, RecordRule> checked = check_record(invoice, kToday);
    EXPECT_EQ(checked.code(), row.rule) << row.what << ": " << checked.message();
  }
}

TEST(RecordRules, ARectificationIsCheckedAgainstTheInvoiceItRectifies) {
  // R1 fits an F1, or an F2 that names a recipient. R5 passes here only for an F2; F1 and F3 are
  // refused with it even though they name a recipient.
  const struct {
    const char* type;
    const char* original;
    bool original_has_recipient;
    RecordRule rule;
  } rows[] = {
      {"R1", "F1", true, RecordRule::none},
      {"R1", "F2", true, RecordRule::none},
      {"R1", "F2", false, RecordRule::rectification_type_not_allowed},
      {"R5", "F2", false, RecordRule::none},
      {"R5", "F1", true, RecordRule::rectification_type_not_allowed},
      {"R5", "F3", true, RecordRule::rectification_type_not_allowed},
  };
  for (const auto& row : rows) {
    Invoice invoice = test::issuing_invoice();
    invoice.invoice_type = row.type;
    for (InvoiceItem& item : invoice.items) item.quantity = -item.quantity;
    // Number and date are both needed: without them the answer is rectified_invoice_required, and
    // the row would say nothing about the types.
    invoice.original_invoice_number = "000007";
    invoice.original_invoice_date = DateTime(LocalDateTime{date::local_days{date::year{2025} / 1 / 15}});
    // A copy for each row, so the shared context stays as it is. The original's type and recipient
    // are facts the caller supplies here, not fields of the invoice.
    RecordContext context = kToday;
    context.rectified_type = row.original;
    context.rectified_has_recipient = row.original_has_recipient;
    EXPECT_EQ(check_record(invoice, context).code(), row.rule) << row.type << " of " << row.original;
  }
}

// The refusals name the rates a line may carry.
TEST(RecordRules, RateRefusalsNameTheRatesAllowed) {
  // Whole messages are compared, so a change to the wording, to the periods of a rate or to the
  // rules named has to be made here too. The date in the first message is 7 March, not the
  // context's 10 March.
  const struct {
    const char* what;
    std::function<void(Invoice&)> change;
    const char* message;
  } rows[] = {
      {"a rate never in force", [](Invoice& i) { i.items[0].vat_rate = 12; },
       "TipoImpositivo of line 1: 12.00 % is not a VAT rate in force on 07-03-2025 (0, 4, 10 or 21; 5 from 1-7-2022 "
       "to 30-9-2024; 2 and 7.5 from 1-10-2024 to 31-12-2024) (AEAT rules 1124, 1194)"},
      {"regime key 11 below the general rate",
       [](Invoice& i) {
         // 10 % is a rate in force, so the refusal of the first row does not apply; key 11 rules
         // it out because the line is not at 21 %. The key is set on the invoice, yet the message
         // names the line.
         i.items[0].vat_rate = 10;
         i.clave_regimen = "11";
       },
       "ClaveRegimen 11 of line 1: this application records only operations taxed at a rate (S1), which this key "
       "does not allow at a rate other than 21 % (AEAT rules 15.6.1-15.6.9)"},
  };
  for (const auto& row : rows) {
    Invoice invoice = test::issuing_invoice();
    row.change(invoice);
    EXPECT_EQ(check_record(invoice, kToday).message(), row.message) << row.what;
  }
}

}  // namespace
}  // namespace nubelia
