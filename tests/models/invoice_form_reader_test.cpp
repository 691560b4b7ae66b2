// The invoice form read into the invoice: each refusal the reader gives, in the order the
// page relies on, and what each field of the form becomes in the invoice.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/invoice_form_payload.h"
#include "models/invoice_form_reader.h"
#include "utils/timezone.h"

namespace nubelia {
namespace {

using test::with;

// Gives each case its own form to change. Changes to a nested block merge into it: a case that
// sets only the issuer's nif still has the issuer's name.
Json form() { return test::invoice_form(); }

// The codes of the fields refused; empty when the form passed its checks.
std::vector<std::string> fields_refused(const Json& form) {
  // An empty list does not prove that the form was read, since malformed and unreadable refusals
  // carry no field codes either. A test that needs to tell them apart has to look at the kind.
  const auto read = read_invoice_form(form);
  return read.ok() ? std::vector<std::string>{} : read.code().fields;
}

// The three kinds are answered in a fixed order: malformed blocks first, then all missing or
// invalid fields together, and only then values that cannot be read. So an issuer given as text is
// malformed even though the items are null as well, and a missing issuer name hides an unreadable
// line.
TEST(InvoiceFormReader, EachRefusalWithItsKindFieldsAndText) {
  struct Case {
    const char* what;
    Json form;
    FormFault kind;
    // Compared as a list, so the order of the codes counts as well as their presence: issuer,
    // type, recipient, items, then series, number and date, as far as the cases combine them.
    std::vector<std::string> fields;
    std::string message;  // empty: not looked at
  } cases[] = {
      // Of the wrong kind where the checks look: refused at once, whatever else is missing.
      {"a form as text", "a form", FormFault::malformed, {}, "the invoice form must be an object"},
      {"a list", Json::array(), FormFault::malformed, {}, "the invoice form must be an object"},
      {"issuer as text",
       with(form(), {{"issuer", "Taller"}, {"items", nullptr}}),
       FormFault::malformed,
       {},
       "issuer must be an object, not \"Taller\""},
      {"issuer name a number",
       with(form(), {{"issuer", {{"name", 7}}}}),
       FormFault::malformed,
       {},
       "name must be text, not 7"},
      {"issuer nif a list",
       with(form(), {{"issuer", {{"nif", Json::array()}}}}),
       FormFault::malformed,
       {},
       "nif must be text, not []"},
      {"type a number",
       with(form(), {{"invoice_type", 1}}),
       FormFault::malformed,
       {},
       "invoice_type must be text, not 1"},
      {"recipient as a list of a standard invoice",
       with(form(), {{"recipient", Json::array({1})}}),
       FormFault::malformed,
       {},
       "recipient must be an object, not [1]"},
      {"recipient nif a number",
       with(form(), {{"recipient", {{"nif", 12345678}}}}),
       FormFault::malformed,
       {},
       "nif must be text, not 12345678"},
      // Fields missing or invalid, all of them in their fixed order.
      {"empty form",
       Json::object(),
       FormFault::invalid_fields,
       {"issuer_name_required", "issuer_nif_required", "recipient_name_required", "recipient_nif_required", "no_items",
        "invoice_number_required"},
       ""},
      {"wrong letters, unknown type",
       with(form(),
            {{"issuer", {{"nif", "12345678A"}}}, {"recipient", {{"nif", "87654321A"}}}, {"invoice_type", "F9"}}),
       FormFault::invalid_fields,
       {"invalid_issuer_nif", "invalid_invoice_type", "invalid_recipient_nif"},
       "invalid_issuer_nif, invalid_invoice_type, invalid_recipient_nif"},
      {"series and number not text",
       with(form(), {{"invoice_series", true}, {"invoice_number", 12}}),
       FormFault::invalid_fields,
       {"invalid_invoice_series", "invalid_invoice_number"},
       ""},
      {"number of blanks, a date naming no day",
       with(form(), {{"invoice_number", "  "}, {"invoice_date", "31/02/2025"}}),
       FormFault::invalid_fields,
       {"invoice_number_required", "invalid_invoice_date"},
       ""},
      // A missing field is the answer even where a value also cannot be read.
      {"no issuer name and an unreadable line",
       with(form(), {{"issuer", {{"name", ""}}}, {"items", Json::array({"one line"})}}),
       FormFault::invalid_fields,
       {"issuer_name_required"},
       ""},
      // The checks pass, a value cannot be read into the invoice.
      {"quantity with a thousands point",
       with(form(), {{"items", Json::array({{{"quantity", "1.000,50"}}})}}),
       FormFault::unreadable,
       {},
       "Invalid quantity: \"1.000,50\""},
      {"unit price null",
       with(form(), {{"items", Json::array({{{"unit_price", nullptr}}})}}),
       FormFault::unreadable,
       {},
       "Invalid unit_price: null"},
      {"line as text",
       with(form(), {{"items", Json::array({"one line"})}}),
       FormFault::unreadable,
       {},
       "an invoice line must be an object, not \"one line\""},
      {"lines as text",
       with(form(), {{"items", "one line"}}),
       FormFault::unreadable,
       {},
       "items must be a list, not \"one line\""},
      {"IRPF with a comma",
       with(form(), {{"irpf_rate", "7,5"}}),
       FormFault::unreadable,
       {},
       "Invalid irpf_rate: \"7,5\""},
      {"date a number",
       with(form(), {{"invoice_date", 20250307}}),
       FormFault::unreadable,
       {},
       "invoice_date must be text, not 20250307"},
      {"due date a number", with(form(), {{"due_date", 5}}), FormFault::unreadable, {}, "due_date must be text, not 5"},
      {"banking as text", with(form(), {{"banking", "ES91 2100"}}), FormFault::unreadable, {}, ""},
      // A simplified invoice's recipient is not checked, but it must still be a block.
      {"recipient as text of a simplified invoice",
       with(form(), {{"invoice_type", "F2"}, {"recipient", "Cliente"}}),
       FormFault::unreadable,
       {},
       "recipient must be an object, not \"Cliente\""},
  };
  for (const auto& c : cases) {
    // Adds the case's description to each failure inside this pass of the loop, as the checks
    // themselves do not name the row.
    SCOPED_TRACE(c.what);
    const auto read = read_invoice_form(c.form);
    // The code and the message below belong to a refusal. If a form is accepted against
    // expectation, the whole test stops here and later rows are not run.
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.code().kind, c.kind);
    EXPECT_EQ(read.code().fields, c.fields);
    if (!c.message.empty()) {
      EXPECT_EQ(read.message(), c.message);
    }
  }
}

// Follows one form with nearly every field set through the reader. The values are deliberately
// untidy, with stray blanks, lower case, decimal commas and both date forms, so each expectation
// below shows either a normalisation or a value kept as it came.
TEST(InvoiceFormReader, AFullFormIsReadIntoTheModel) {
  const Json full = with(
      form(),
      {{"invoice_type", " f1 "},
       {"invoice_date", "2025-03-07"},
       {"due_date", "07/04/2025"},
       {"issuer", {{"nif", " b-1234567 4 "}, {"email", "taller@example.test"}}},
       {"recipient", {{"phone", "600 000 000"}}},
       {"items", Json::array({{{"description", "Pieza"}, {"quantity", "2,5"}, {"unit_price", "10"}, {"vat_rate", 10}},
                              {{"description", "Horas"}, {"unit_price", 30}}})},
       {"banking", {{"iban", "ES9121000418450200051332"}}},
       {"payment_type", "04 Domiciliación"},
       {"logo_path", "/logos/taller.png"},
       {"irpf_rate", "15"},
       {"recipient_type", "individual"},
       {"emitter_source", "destinatario"},
       {"tercero_name", " Gestoría "},
       {"tercero_nif", "12345678z"},
       {"clave_regimen", "3 REBU"}});
  const auto read = read_invoice_form(full);
  ASSERT_TRUE(read.ok()) << read.message();
  const Invoice& i = read.value();
  EXPECT_EQ(i.invoice_type, "F1");
  // Series and number are not among the changes above, so they come from the base form and are
  // joined with a dash.
  EXPECT_EQ(i.full_invoice_number(), "A-0001");
  // A date without a time becomes local midnight. The issue date is written year first and the due
  // date day first, and both lead to the same kind of value.
  EXPECT_EQ(i.issue_date, DateTime(LocalDateTime{date::local_days{date::year{2025} / 3 / 7}}));
  EXPECT_EQ(i.due_date, DateTime(LocalDateTime{date::local_days{date::year{2025} / 4 / 7}}));
  // Both parties are optional in the model and are dereferenced from here on, so the test must
  // stop if one is absent.
  ASSERT_TRUE(i.issuer && i.recipient);
  // The changes touch only the issuer's nif and email, so the name and the postal code show that
  // the rest of the block survives.
  EXPECT_EQ(i.issuer->name, "Taller Ruiz S.L.");
  // Inner blanks and the dash go, and the letter is raised: " b-1234567 4 " becomes "B12345674".
  EXPECT_EQ(i.issuer->nif, "B12345674");
  EXPECT_EQ(i.issuer->email, std::optional<std::string>("taller@example.test"));
  EXPECT_EQ(i.issuer->postal_code, std::optional<std::string>("28001"));
  EXPECT_EQ(i.recipient->nif, "12345678Z");
  EXPECT_EQ(i.recipient->address, "Plaza Nueva 2");
  EXPECT_EQ(i.recipient->phone, std::optional<std::string>("600 000 000"));
  EXPECT_EQ(i.recipient->province, std::optional<std::string>("Sevilla"));
  ASSERT_EQ(i.items.size(), 2u);
  // Compares the whole line, including the regime and operation codes that the form does not give.
  // The quantity came as "2,5" and the price as the text "10", while the rate was already a
  // number.
  EXPECT_EQ(i.items[0], (InvoiceItem{.description = "Pieza", .quantity = 2.5, .unit_price = 10, .vat_rate = 10}));
  // Neither quantity nor rate was given for this line, so it shows the defaults of 1 and 21.
  EXPECT_EQ(i.items[1], (InvoiceItem{.description = "Horas", .quantity = 1, .unit_price = 30, .vat_rate = 21}));
  ASSERT_TRUE(i.banking);
  EXPECT_EQ(i.banking->iban, std::optional<std::string>("ES9121000418450200051332"));
  // Only the code in front of the label is kept.
  EXPECT_EQ(i.payment_type, "04");
  EXPECT_EQ(i.logo_path, std::optional<std::string>("/logos/taller.png"));
  EXPECT_EQ(i.irpf_rate, 15.0);
  EXPECT_EQ(i.recipient_type, std::optional<std::string>("individual"));
  EXPECT_EQ(i.emitter_source, "destinatario");
  // The name loses its outer blanks but keeps its case, whereas the tax number on the next line is
  // upper-cased.
  EXPECT_EQ(i.tercero_name, std::optional<std::string>("Gestoría"));
  EXPECT_EQ(i.tercero_nif, std::optional<std::string>("12345678Z"));
  // The leading number of "3 REBU" is taken and padded to two digits.
  EXPECT_EQ(i.clave_regimen, "03");
  EXPECT_FALSE(i.facturae_data);
}

TEST(InvoiceFormReader, ChecksLeaveOutTheRecipientOfASimplifiedInvoiceAndReadTaxNumbersLoosely) {
  // The type is normalised before the checks decide whether a recipient is needed, so " f2 "
  // already counts as simplified and a null recipient passes.
  EXPECT_EQ(fields_refused(with(form(), {{"invoice_type", " f2 "}, {"recipient", nullptr}})),
            std::vector<std::string>{});
  // The same tax number on a standard invoice is refused as invalid_recipient_nif.
  EXPECT_EQ(fields_refused(with(form(), {{"invoice_type", "F2"}, {"recipient", {{"nif", "12345678A"}}}})),
            std::vector<std::string>{});
  // Blanks, dash and case are removed before the control letter is checked: 12345678 modulo 23 is
  // 14, which stands for Z.
  EXPECT_EQ(fields_refused(with(form(), {{"recipient", {{"nif", " 12345678-z "}}}})), std::vector<std::string>{});
  for (const char* type : {"F1", "F3", "r1", "R5"})
    EXPECT_EQ(fields_refused(with(form(), {{"invoice_type", type}})), std::vector<std::string>{}) << type;
  // Lines are not looked into by the checks: a line that cannot be read is no missing field.
  EXPECT_EQ(read_invoice_form(with(form(), {{"items", Json::array({"nonsense"})}})).code().kind, FormFault::unreadable);
}

// ---- what the form gives the invoice ------------------------------------------------------

Invoice built(const Json& changes) {
  // Reads the base form with the given changes and hands back the invoice, for tests that expect
  // the reading to succeed.
  auto invoice = read_invoice_form(with(form(), changes));
  // EXPECT and not ASSERT, because ASSERT returns without a value and does not compile in a
  // function that returns one. The message is only built when the check fails.
  EXPECT_TRUE(invoice) << changes.dump() << ": " << invoice.message();
  // After a failure the caller still needs an invoice, so it gets an empty one and its own checks
  // go on.
  return invoice ? invoice.value() : Invoice(InvoiceFields{});
}

InvoiceItem line_of(const Json& line) { return built({{"items", Json::array({line})}}).items.at(0); }

// A key left out takes its default, which is not the same as a key given as null: a null unit
// price is refused as unreadable. Numbers may come as JSON numbers or as text with a point or a
// comma.
TEST(InvoiceFormBuild, LinesReadDecimalCommasAndDefaults) {
  const InvoiceItem empty = line_of(Json::object());
  EXPECT_EQ(empty.description, "");
  EXPECT_EQ(empty.quantity, 1);
  EXPECT_EQ(empty.unit_price, 0.0);
  EXPECT_EQ(empty.vat_rate, 21.0);
  EXPECT_EQ(empty.regime_code, "01");
  const std::pair<Json, double> quantities[] = {{"2,5", 2.5}, {"2.5", 2.5}, {"3", 3}, {"3,0", 3}, {3.0, 3}, {-1, -1}};
  for (const auto& [value, expected] : quantities)
    EXPECT_EQ(line_of({{"quantity", value}}).quantity, expected) << value;
  const InvoiceItem priced = line_of({{"unit_price", "12,50"}, {"vat_rate", "10"}, {"description", "Pieza"}});
  EXPECT_EQ(priced.unit_price, 12.5);
  EXPECT_EQ(priced.vat_rate, 10.0);
  EXPECT_EQ(priced.description, "Pieza");
}

// The codes are treated differently. A regime is cut to its number, padded to two digits and
// emptied outside 1 to 20, so 1 gives "01" but 0, "21" and "General" give "". A payment type is
// cut from its label but not padded, so "2" stays "2", and blanks give "01". An unknown emitter
// falls back to "normal".
TEST(InvoiceFormBuild, CodesAndTextsAreNormalised) {
  struct Case {
    Json changes;
    // Each row brings its own check, since the rows look at different fields of the invoice.
    std::function<void(const Invoice&)> check;
  } cases[] = {
      {{{"clave_regimen", 1}}, [](const Invoice& i) { EXPECT_EQ(i.clave_regimen, "01"); }},
      {{{"clave_regimen", "01 Régimen general"}}, [](const Invoice& i) { EXPECT_EQ(i.clave_regimen, "01"); }},
      {{{"clave_regimen", "20"}}, [](const Invoice& i) { EXPECT_EQ(i.clave_regimen, "20"); }},
      {{{"clave_regimen", 0}}, [](const Invoice& i) { EXPECT_EQ(i.clave_regimen, ""); }},
      {{{"clave_regimen", "21"}}, [](const Invoice& i) { EXPECT_EQ(i.clave_regimen, ""); }},
      {{{"clave_regimen", "General"}}, [](const Invoice& i) { EXPECT_EQ(i.clave_regimen, ""); }},
      {{{"payment_type", " 04 Domiciliación"}}, [](const Invoice& i) { EXPECT_EQ(i.payment_type, "04"); }},
      {{{"payment_type", "2"}}, [](const Invoice& i) { EXPECT_EQ(i.payment_type, "2"); }},
      {{{"payment_type", "   "}}, [](const Invoice& i) { EXPECT_EQ(i.payment_type, "01"); }},
      {{{"emitter_source", " Tercero "}}, [](const Invoice& i) { EXPECT_EQ(i.emitter_source, "tercero"); }},
      {{{"emitter_source", "gestoría"}}, [](const Invoice& i) { EXPECT_EQ(i.emitter_source, "normal"); }},
      {{{"tercero_nif", " b12345674 "}, {"tercero_name", "   "}},
       [](const Invoice& i) {
         EXPECT_EQ(i.tercero_nif, std::optional<std::string>("B12345674"));
         // A name of blanks counts as no name, not as an empty text.
         EXPECT_EQ(i.tercero_name, std::nullopt);
       }},
      // The type is trimmed as well as upper-cased: the checks and the record read one value.
      {{{"invoice_type", " r2 "}}, [](const Invoice& i) { EXPECT_EQ(i.invoice_type, "R2"); }},
      {{{"invoice_type", nullptr}}, [](const Invoice& i) { EXPECT_EQ(i.invoice_type, "F1"); }},
      {{{"facturae_data", "public"}}, [](const Invoice& i) { EXPECT_FALSE(i.facturae_data); }},
      {{{"facturae_data", {{"shipping_channel", "public"}}}},
       [](const Invoice& i) {
         // Returns from this lambda only, so the remaining rows still run. It protects the
         // dereferences below.
         ASSERT_TRUE(i.facturae_data);
         EXPECT_TRUE(i.facturae_data->is_public());
         // A field left out of the block reads as an empty text and not as absent, unlike the
         // bank's empty swift, which becomes nullopt.
         EXPECT_EQ(i.facturae_data->organo_gestor, std::optional<std::string>(""));
       }},
      {{{"irpf_rate", 7.5}}, [](const Invoice& i) { EXPECT_EQ(i.irpf_rate, 7.5); }},
      {{{"irpf_rate", " 7.5 "}}, [](const Invoice& i) { EXPECT_EQ(i.irpf_rate, 7.5); }},
      {{{"irpf_rate", ""}}, [](const Invoice& i) { EXPECT_EQ(i.irpf_rate, 0.0); }},
      {{{"recipient_type", ""}}, [](const Invoice& i) { EXPECT_EQ(i.recipient_type, std::optional<std::string>("")); }},
      {{{"recipient_type", nullptr}}, [](const Invoice& i) { EXPECT_EQ(i.recipient_type, std::nullopt); }},
      {{{"recipient_type", "individual"}}, [](const Invoice& i) { EXPECT_EQ(i.recipient_type, "individual"); }},
      {Json::object(), [](const Invoice& i) { EXPECT_EQ(i.recipient_type, "company"); }},
      {{{"banking", {{"iban", "ES9121000418450200051332"}, {"swift", ""}}}},
       [](const Invoice& i) {
         EXPECT_EQ(i.banking->iban, std::optional<std::string>("ES9121000418450200051332"));
         EXPECT_EQ(i.banking->swift, std::nullopt);
       }},
      {{{"issuer", {{"email", nullptr}, {"phone", "600"}}}, {"recipient", {{"postal_code", nullptr}}}},
       [](const Invoice& i) {
         EXPECT_EQ(i.issuer->email, std::nullopt);
         EXPECT_EQ(i.issuer->phone, std::optional<std::string>("600"));
         EXPECT_EQ(i.recipient->postal_code, std::nullopt);
         // Setting the postal code to null leaves the other fields of the recipient as the base
         // form has them.
         EXPECT_EQ(i.recipient->town, std::optional<std::string>("Sevilla"));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.changes.dump());
    c.check(built(c.changes));
  }
}

// The clock is fixed at a moment when UTC and Madrid disagree on the day, so a fallback that used
// the UTC date would give 6 March and fail.
TEST(InvoiceFormBuild, DatesReadThreeFormsAndFallBackToTodayInMadrid) {
  // Local midnight of the given day, the value expected for any date that the form states itself.
  const auto day = [](int y, unsigned m, unsigned d) {
    return DateTime(LocalDateTime{date::local_days{date::year{y} / date::month{m} / date::day{d}}});
  };
  // 23:30 UTC on 6 March is already 7 March in Madrid.
  set_clock_for_tests(
      [] { return SysTime{date::sys_days{date::year{2025} / 3 / 6}} + std::chrono::minutes(23 * 60 + 30); });
  // Madrid is one hour ahead of UTC in March before the change to summer time, so 23:30 becomes
  // 00:30. The fallback keeps this time of day, whereas a date from the form is set to midnight.
  const DateTime madrid_now(LocalDateTime{date::local_days{date::year{2025} / 3 / 7}} + std::chrono::minutes(30));
  struct Case {
    Json date;
    std::optional<DateTime> issue;  // nullopt: the form is refused, never dated today
  } cases[] = {
      {"07/03/2025", day(2025, 3, 7)},
      {" 7-3-2025 ", day(2025, 3, 7)},
      {"2025-03-07", day(2025, 3, 7)},
      {"31/04/2025", std::nullopt},
      {"mañana", std::nullopt},
      {nullptr, madrid_now},
      {"", madrid_now},
      {"   ", madrid_now},
  };
  for (const auto& c : cases) {
    // Calls the reader directly and not built(), which would report the refused dates as failures.
    const auto invoice = read_invoice_form(with(form(), {{"invoice_date", c.date}}));
    // Turns a refusal into nullopt so that both outcomes compare in one line.
    EXPECT_EQ(invoice ? std::optional<DateTime>(invoice->issue_date) : std::nullopt, c.issue) << c.date;
  }
  EXPECT_EQ(built({{"due_date", "30/04/2025"}}).due_date, day(2025, 4, 30));
  // A due date naming no day is dropped and the invoice still read, whereas the same text as the
  // invoice date refuses the form.
  EXPECT_EQ(built({{"due_date", "31/04/2025"}}).due_date, std::nullopt);
  // A missing due date stays empty and does not fall back to today.
  EXPECT_EQ(built({}).due_date, std::nullopt);
  // Puts an empty function in place of the fixed clock, so that it does not outlast this test. The
  // checks above are EXPECT, so a failed one does not skip this line.
  set_clock_for_tests({});
}

}  // namespace
}  // namespace nubelia
