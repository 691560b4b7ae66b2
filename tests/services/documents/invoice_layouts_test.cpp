// The HTML of the invoice layouts and the ticket.
#include <gtest/gtest.h>

#include <regex>

#include "config/secure_config.h"
#include "services/documents/document_service.h"
#include "services/documents/invoice_document_fixtures.h"
#include "support/app_data_support.h"
#include "utils/errors.h"
#include "utils/numbers.h"

using namespace nubelia;
using namespace nubelia::test;

namespace {

// The search resumes one character after each hit, so overlapping matches count too: "aa" occurs
// twice in "aaa".
int count_of(const std::string& text, const std::string& needle) {
  int n = 0;
  for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
  return n;
}

// Macros rather than functions, so a failure is reported at the line of the test and callers can
// append more context with <<. The html argument is evaluated once, which lets a generate call be
// passed in directly.
#define EXPECT_HAS(html, needle) EXPECT_NE((html).find(needle), std::string::npos) << "missing: " << (needle)
#define EXPECT_LACKS(html, needle) EXPECT_EQ((html).find(needle), std::string::npos) << "unexpected: " << (needle)

// Four lines at three rates, deliberately not sorted by rate. The two lines at 21 % must merge: 2
// x 250 + 100 = 600.00 of base and 126.00 of VAT.
const std::vector<InvoiceItem> kMixed = {
    {"Libro", 1, 100.0, 4.0}, {"Consultoría", 2, 250.0, 21.0}, {"Comida", 1, 50.0, 10.0}, {"Soporte", 1, 100.0, 21.0}};

// The order of the members matters: the data folder must exist before the store opens its file,
// and the store before the services that read it. GoogleTest builds a new fixture for each test,
// so a mode set in one test does not reach the next. No settings file is written, so tests start
// in local compliance.
struct Layouts : ::testing::Test {
  ScopedAppDataDir settings;
  // The data folder's one settings store, read by the documents at each call.
  std::shared_ptr<SecureConfig> store = std::make_shared<SecureConfig>("secure_config.json", nullptr);
  // Has no QR service, so its output shows each layout without a code. The second service differs
  // only in having one.
  DocumentService plain{nullptr, nullptr, DocumentSettings::of(store)};
  DocumentService with_qr{std::make_shared<QrService>(false, setting_reader(store, "verifactu_mode")), nullptr,
                          DocumentSettings::of(store)};
};

}  // namespace

TEST_F(Layouts, TemplateSwitch) {
  const auto inv = document_invoice();
  EXPECT_EQ(plain.generate_html(inv, "es", "modern"), plain.render_modern_html(inv, "es"));
  EXPECT_EQ(plain.generate_html(inv, "es", "elegant"), plain.render_elegant_html(inv, "es"));
  const auto def = plain.generate_html(inv, "es", "default");
  // An empty, wrongly cased or unknown name gives exactly the default page. The folder has no
  // settings file that could name another layout.
  for (const char* other : {"", "Modern", "fancy"}) EXPECT_EQ(plain.generate_html(inv, "es", other), def) << other;
}

TEST_F(Layouts, DefaultLayoutPrintsEveryField) {
  InvoiceFields f = document_invoice();
  f.banking = BankingInfo{"Banco Uno", "ES9121000418450200051332", "CAIXESBBXXX"};
  // Amounts are rounded only when printed. The price 19.999 shows as 20.00, and 3 x 19.999 =
  // 59.997 shows as 60.00.
  f.items = {{"Tornillos", 3, 19.999, 21.0}};
  const auto html = plain.generate_html(Invoice(f), "es");
  for (const char* needle : {"<title>Factura Ordinaria</title>", "NIF: B12345674", "Nombre y apellidos: Taller Ruiz",
                             "Dirección: Calle Mayor 1, Madrid", "Número: A-7", "Fecha de operación: 05/03/2025",
                             "Fecha de emisión: 05/03/2025", "NIF: 12345678Z", "Nombre y apellidos: Cliente Uno",
                             "<td>Tornillos</td>", ">21 %</td>", ">3.00</td>", ">20.00 €</td>", ">60.00 €</td>",
                             "Banco: Banco Uno", "IBAN: ES9121000418450200051332", "SWIFT/BIC: CAIXESBBXXX",
                             "con NIF B12345674", "@page { size: A4; margin: 1cm; }"})
    EXPECT_HAS(html, needle);
  // Without a QR service the default page has no picture at all.
  EXPECT_LACKS(html, "<img");
}

TEST_F(Layouts, NumberWithoutSeriesAndLabelsInEachLanguage) {
  InvoiceFields f = document_invoice();
  f.invoice_series = "";
  // The closing "<" is part of the check, and the number must follow the label directly. An empty
  // series must leave no dash in front of the 7.
  EXPECT_HAS(plain.generate_html(Invoice(f), "es"), "Número: 7<");
  const auto en = plain.generate_html(Invoice(f), "en");
  for (const char* needle : {"Number: 7<", "ISSUER", "Tax ID:", "Standard Invoice", "TAXES", "Payment method:"})
    EXPECT_HAS(en, needle);
  const auto ca = plain.generate_html(Invoice(f), "ca");
  for (const char* needle : {"EMISSOR", "Factura Ordinària", "IMPOSTOS", "Mètode de pagament:", "amb NIF"})
    EXPECT_HAS(ca, needle);
  // The A4 layouts reject a language they do not know, while the ticket accepts "fr" and falls
  // back to other labels, as the Ticket test shows.
  EXPECT_THROW(plain.generate_html(Invoice(f), "fr"), InvalidValueError);
  EXPECT_THROW(plain.generate_html(Invoice(f), "fr", "modern"), InvalidValueError);
}

TEST_F(Layouts, EveryValueIsEscaped) {
  // Each field below carries characters that HTML treats as markup. The values come from different
  // parts of the invoice, so a layout that forgets to escape one of them fails on that field
  // alone.
  InvoiceFields f = document_invoice({{"Tubos <3/4\"> & codos", 1, 10, 21}});
  f.issuer->name = "Ruiz & <Hijos>";
  f.recipient->name = "\"Cliente\" <script>";
  f.description = "Obra <b>";
  f.banking = BankingInfo{"B&B", std::nullopt, std::nullopt};
  // Bank details are printed only for some payment types. "04" is one of them, so the bank name
  // "B&B" does reach the page.
  f.payment_type = "04";
  const Invoice inv(f);
  for (const char* tpl : {"default", "modern", "elegant"}) {
    const auto html = plain.generate_html(inv, "es", tpl);
    EXPECT_HAS(html, "Ruiz &amp; &lt;Hijos&gt;") << tpl;
    EXPECT_HAS(html, "&quot;Cliente&quot; &lt;script&gt;") << tpl;
    EXPECT_HAS(html, "Tubos &lt;3/4&quot;&gt; &amp; codos") << tpl;
    EXPECT_HAS(html, "B&amp;B") << tpl;
    // The escaped form being present is not enough; the raw tag must not appear elsewhere on the
    // page either.
    EXPECT_LACKS(html, "<script>");
    EXPECT_LACKS(html, "<Hijos>");
  }
  // The free description is checked in the modern layout only.
  EXPECT_HAS(plain.generate_html(inv, "es", "modern"), "Obra &lt;b&gt;");
  const auto ticket = plain.generate_thermal_html(document_invoice({{"A & <B>", 1, 1, 21}}, "F2"));
  EXPECT_HAS(ticket, "A &amp; &lt;B&gt;");
}

// Mixed rates: every layout that shows the taxes prints each rate beside its own base and VAT.
TEST_F(Layouts, MixedRatesGetOneTaxRowPerRate) {
  const Invoice inv = document_invoice(kMixed);
  const auto def = plain.generate_html(inv, "es");
  EXPECT_HAS(def, "<tr><td>100.00 €</td><td>IVA (4 %)</td><td>4.00 €</td></tr>");
  EXPECT_HAS(def, "<tr><td>50.00 €</td><td>IVA (10 %)</td><td>5.00 €</td></tr>");
  EXPECT_HAS(def, "<tr><td>600.00 €</td><td>IVA (21 %)</td><td>126.00 €</td></tr>");
  // The input has a 21 % line before the 10 % one, so these two checks prove that the rows are
  // sorted by rate.
  EXPECT_LT(def.find("IVA (4 %)"), def.find("IVA (10 %)"));
  EXPECT_LT(def.find("IVA (10 %)"), def.find("IVA (21 %)"));

  const auto modern = plain.generate_html(inv, "es", "modern");
  EXPECT_HAS(modern, "<tr><td>4%</td><td class=\"num\">100.00 €</td><td class=\"num\">4.00 €</td></tr>");
  EXPECT_HAS(modern, "<tr><td>21%</td><td class=\"num\">600.00 €</td><td class=\"num\">126.00 €</td></tr>");
  EXPECT_LT(modern.find("<td>10%</td><td class=\"num\">50.00"), modern.find("<td>21%</td><td class=\"num\">600"));

  const auto elegant = plain.generate_html(inv, "es", "elegant");
  EXPECT_HAS(elegant, "IVA 10% (50.00 €)</td><td class=\"t-val\">5.00 €</td>");
  EXPECT_HAS(elegant, "IVA 21% (600.00 €)</td><td class=\"t-val\">126.00 €</td>");

  const auto ticket = plain.generate_thermal_html(document_invoice(kMixed, "F2"));
  // The ticket prints the rate and the VAT amount without the base.
  EXPECT_HAS(ticket, "IVA: (4%)</td><td class=\"value\">4.00 €");
  EXPECT_HAS(ticket, "IVA: (10%)</td><td class=\"value\">5.00 €");
  EXPECT_HAS(ticket, "IVA: (21%)</td><td class=\"value\">126.00 €");
}

// A rate of 10.5 must not be rounded to a whole percent. The default layout puts a space before
// the percent sign; the modern and elegant layouts and the ticket do not.
TEST_F(Layouts, FractionalRatesPrintAsTheyAre) {
  const Invoice inv = document_invoice({{"Servicio", 1, 100, 10.5}});
  EXPECT_HAS(plain.generate_html(inv, "es"), ">10.5 %</td>");
  EXPECT_HAS(plain.generate_html(inv, "es"), "IVA (10.5 %)");
  for (const char* tpl : {"modern", "elegant"}) EXPECT_HAS(plain.generate_html(inv, "es", tpl), ">10.5%</td>");
  EXPECT_HAS(plain.generate_thermal_html(document_invoice({{"Servicio", 1, 100, 10.5}}, "F2")), "IVA: (10.5%)");
}

// The ticket, like the A4 layouts, states the quantity sold: a fraction is not rounded to a
// whole unit.
TEST_F(Layouts, TicketPrintsFractionalQuantitiesWithTheirDecimals) {
  // Quantities print with only the decimals they need, so 3 becomes "3" and not "3.00". The
  // default layout differs: it prints two decimals, as ">3.00</td>" in its own test shows.
  const std::vector<std::pair<double, std::string>> cases = {{0.5, "0.5"}, {2.5, "2.5"}, {1.25, "1.25"}, {3, "3"}};
  for (const auto& [quantity, text] : cases) {
    const auto ticket = plain.generate_thermal_html(document_invoice({{"Horas", quantity, 40, 21}}, "F2"));
    EXPECT_HAS(ticket, "<td class=\"item-qty\">" + text + "</td>") << quantity;
    EXPECT_HAS(plain.generate_html(document_invoice({{"Horas", quantity, 40, 21}}), "es", "modern"),
               "<td class=\"num\">" + text + "</td>")
        << quantity;
  }
}

// An invoice without lines still gets one tax row, at 21 % with zero amounts, so the totals block
// is never left without a tax line.
TEST_F(Layouts, EmptyInvoice) {
  const Invoice inv = document_invoice({});
  const auto def = plain.generate_html(inv, "es");
  EXPECT_HAS(def, "<tbody></tbody>");
  EXPECT_HAS(def, "<tr><td>0.00 €</td><td>IVA (21 %)</td><td>0.00 €</td></tr>");
  EXPECT_HAS(plain.generate_html(inv, "es", "modern"), "<td class=\"g-val\">0.00 €</td>");
  const auto ticket = plain.generate_thermal_html(document_invoice({}, "F2"));
  EXPECT_HAS(ticket, "IVA: (21%)</td><td class=\"value\">0.00 €");
}

// On a base of 1000.00 the VAT adds 210.00 and the 15 % withholding takes off 150.00, which leaves
// 1060.00.
TEST_F(Layouts, IrpfRowNoteAndTotal) {
  InvoiceFields f = document_invoice({{"Diseño", 1, 1000, 21}});
  f.irpf_rate = 15;
  const Invoice inv(f);
  const auto def = plain.generate_html(inv, "es");
  EXPECT_HAS(def, "Retención IRPF: (15%)</td><td style=\"text-align: right; color: #cc0000;\">-150.00 €</td>");
  EXPECT_HAS(def, "TOTAL:</td><td style=\"text-align: right;\">1060.00 €</td>");
  EXPECT_HAS(def, "Sujeto a retención del IRPF del 15.0% según art. 101 Ley 35/2006");
  EXPECT_HAS(plain.generate_html(inv, "es", "modern"), "Retención IRPF (15%)</td><td class=\"t-val neg\">-150.00 €");
  EXPECT_HAS(plain.generate_html(inv, "en", "elegant"),
             "IRPF Withholding (15%)</td><td class=\"t-val\" style=\"color:#c0392b;\">-150.00 €");

  // A fractional rate shows differently in the two places: "14%" in the totals row and "14.5%" in
  // the legal note.
  f.irpf_rate = 14.5;
  EXPECT_HAS(plain.generate_html(Invoice(f), "es"), "Retención IRPF: (14%)");
  EXPECT_HAS(plain.generate_html(Invoice(f), "es"), "del 14.5% según");
  // A rate of zero removes both the row and the note, so the word must be gone from the whole
  // page.
  f.irpf_rate = 0;
  for (const char* tpl : {"default", "modern", "elegant"})
    EXPECT_LACKS(plain.generate_html(Invoice(f), "es", tpl), "IRPF");
}

// A rectifying invoice with a negative base: the withholding is printed with one sign, as
// the amount it changes the total by, so the column still adds up.
TEST_F(Layouts, NegativeWithholdingHasASingleSign) {
  // The base is -1000.00 and the VAT -210.00. The withholding is 15 % of the base, -150.00, and
  // taking it off adds 150.00, so the total is -1060.00.
  InvoiceFields f = document_invoice({{"Abono", 1, -1000, 21}}, "R1");
  f.irpf_rate = 15;
  const Invoice inv(f);
  for (const char* tpl : {"default", "modern", "elegant"}) {
    const auto html = plain.generate_html(inv, "es", tpl);
    // Placing a minus sign in front of an amount that is already negative would print "--150.00".
    EXPECT_LACKS(html, "--1");
    EXPECT_HAS(html, ">150.00 €</td>") << tpl;
    EXPECT_HAS(html, "-1060.00 €") << tpl;
  }
}

// Asking generate_html for an "F2" invoice still gives the A4 page, but the recipient's data is
// replaced. The NIF is blank and the name becomes "Consumidor Final", even in Catalan.
TEST_F(Layouts, SimplifiedInvoiceMasksTheRecipient) {
  const auto html = plain.generate_html(document_invoice({{"x", 1, 1, 21}}, "F2"), "ca");
  EXPECT_HAS(html, "NIF: </div>");
  EXPECT_HAS(html, "Consumidor Final");
  EXPECT_HAS(html, "(Identificació opcional per a factures simplificades &lt; 400€)");
  // Simplified invoices get this short privacy sentence instead of the long text checked in the
  // next test.
  EXPECT_HAS(html, "Les seves dades seran tractades confidencialment");
  EXPECT_LACKS(html, "Cliente Uno");
  // The masking already happens in the prepared context, not in the layouts.
  const auto ctx = plain.prepare_context(document_invoice({{"x", 1, 1, 21}}, "F2"), "ca");
  EXPECT_EQ(ctx.recipient_nif, "");
  EXPECT_EQ(ctx.recipient_name, "Consumidor Final");
}

TEST_F(Layouts, LongDataProtectionTextCarriesTheIssuer) {
  InvoiceFields f = document_invoice();
  // One-letter values keep the expected sentence readable and show where each lands: the name
  // first, then the NIF, and the address at the end.
  f.issuer->name = "A";
  f.issuer->nif = "B";
  f.issuer->address = "C";
  const auto ctx = plain.prepare_context(Invoice(f), "en");
  EXPECT_EQ(ctx.gdpr,
            "In accordance with Regulation (EU) 2016/679 (GDPR) and Organic Law 3/2018 (LOPDGDD), we inform you that "
            "the personal data included in this invoice will be processed by the data controller, A, with Tax ID B, "
            "for the purpose of managing the commercial relationship and derived tax obligations. Data will be "
            "retained for legally established periods and will not be shared with third parties except where legally "
            "required. You may exercise your rights of access, rectification, erasure, restriction, portability and "
            "objection by writing to C or the data protection officer contact.");
}

// The same fields are edited step by step, so each stage keeps what the earlier ones set. "F3"
// prints the reference block, and the "R" types print the rectification block.
TEST_F(Layouts, ReferenceAndRectificationBlocks) {
  InvoiceFields f = document_invoice({{"x", 1, 1, 21}}, "F3");
  f.original_invoice_series = "T";
  f.original_invoice_number = "15";
  auto html = plain.generate_html(Invoice(f), "es");
  EXPECT_HAS(html, "<!-- Reference Block (F3 Substitutive) -->");
  EXPECT_HAS(html, "REFERENCIA / SUSTITUCIÓN");
  EXPECT_HAS(html, "Esta factura sustituye a la factura simplificada nº T-15</div>");
  // As with the invoice's own number, an empty series drops the dash and leaves only "15".
  f.original_invoice_series = "";
  EXPECT_HAS(plain.generate_html(Invoice(f), "es"), "simplificada nº 15</div>");

  f.invoice_type = "R2";
  f.original_invoice_series = "R";
  f.original_invoice_number = "7";
  html = plain.generate_html(Invoice(f), "en");
  EXPECT_HAS(html, "<!-- Rectification Block (R2) -->");
  EXPECT_HAS(html, "<strong>Rectified Invoice:</strong> R-7</div>");
  EXPECT_HAS(html, "<strong>Cause:</strong> Art. 80.3 LIVA - Creditors bankruptcy");
  EXPECT_HAS(plain.generate_html(Invoice(f), "es", "modern"),
             "<div class=\"rectifies\">Rectifica a la factura R-7</div>");
  EXPECT_HAS(plain.generate_html(Invoice(f), "ca", "elegant"),
             "<div class=\"rectifies\">Rectifica la factura R-7</div>");
  EXPECT_HAS(plain.generate_html(Invoice(f), "en", "modern"), "CORRECTIVE INVOICE");

  // An unknown "R" type still prints the rectification block, with a generic title and an empty
  // cause.
  f.invoice_type = "R9";
  html = plain.generate_html(Invoice(f), "es");
  EXPECT_HAS(html, "<title>Factura</title>");
  EXPECT_HAS(html, "<strong>Causa:</strong> </div>");
  // With neither series nor number of the original invoice, the line that names it is left out
  // instead of being printed empty.
  f.original_invoice_series = "";
  f.original_invoice_number = "";
  f.invoice_type = "R1";
  EXPECT_LACKS(plain.generate_html(Invoice(f), "es", "modern"), "class=\"rectifies\"");
}

TEST_F(Layouts, QrCodeAndVerifactuMark) {
  const Invoice inv = document_invoice();
  for (const char* tpl : {"default", "modern", "elegant"}) {
    EXPECT_LACKS(plain.generate_html(inv, "es", tpl), "data:image/png;base64,");
    EXPECT_LACKS(plain.generate_html(inv, "es", tpl), "VERI*FACTU");
    const auto local = with_qr.generate_html(inv, "es", tpl);
    // The code must appear exactly once, and in the default local mode it comes without the mark.
    EXPECT_EQ(count_of(local, "data:image/png;base64,iVBOR"), 1) << tpl;
    EXPECT_LACKS(local, "VERI*FACTU");
    // AEAT's caption right above the code; no caption without a code.
    EXPECT_HAS(local,
               "<div class=\"qr-title\">QR tributario:</div><img class=\"qr-code\" src=\"data:image/png;base64,");
    EXPECT_LACKS(plain.generate_html(inv, "es", tpl), "QR tributario:");
  }
  EXPECT_HAS(with_qr.generate_thermal_html(document_invoice({{"x", 1, 1, 21}}, "F2")),
             "<div class=\"qr-title\">QR tributario:</div><img class=\"qr-code\"");
  // The legend and the claim that the invoice can be checked at AEAT belong to the submitting
  // modes only: a locally kept (NO VERI*FACTU) invoice prints neither.
  struct Mark {
    const char* layout;  // "ticket" for the thermal ticket
    const char* language;
    std::vector<std::string> submitting;  // printed in production, none of them in local mode
  };
  const std::vector<Mark> marks = {
      {"default", "es", {"<div class=\"qr-label\">VERI*FACTU</div>"}},
      {"modern",
       "es",
       {"<div class=\"qr-label\">VERI*FACTU</div><div class=\"qr-sub\">Sistema verificable AEAT</div>", "verificable"}},
      {"elegant",
       "en",
       {"<br><span class=\"qr-cap\">AEAT-verifiable</span><br><span class=\"qr-vf\">VERI*FACTU</span>", "verifiable"}},
      {"ticket",
       "es",
       {"<div class=\"qr-label\">VERI*FACTU</div><div class=\"small\">Factura verificable en "
        "sede.agenciatributaria.gob.es</div>",
        "verificable"}},
  };
  const Invoice ticket = document_invoice({{"x", 1, 1, 21}}, "F2");
  // Renders again at each call, so the page reflects the mode set just before.
  const auto html_of = [&](const Mark& m) -> std::string {
    if (std::string(m.layout) == "ticket") return with_qr.generate_thermal_html(ticket);
    return with_qr.generate_html(inv, m.language, m.layout);
  };
  for (const char* mode : {"local_compliance", "production", "preproduction"}) {
    // The mode changes in the live store while the service stays the same, which shows that the
    // setting is read at each call and not fixed at construction. If set() failed, the checks
    // below would test the wrong mode, hence the ASSERT.
    ASSERT_TRUE(store->set("verifactu_mode", mode));
    const bool submitting = std::string(mode) != "local_compliance";
    for (const auto& m : marks) {
      const auto html = html_of(m);
      EXPECT_HAS(html, "QR tributario:") << m.layout << " " << mode;
      EXPECT_EQ(count_of(html, "VERI*FACTU"), submitting ? 1 : 0) << m.layout << " " << mode;
      // Each text must be present in the submitting modes and absent locally. The short stems such
      // as "verificable" also catch a reworded claim that the full markup would miss.
      for (const auto& text : m.submitting)
        EXPECT_EQ(html.find(text) != std::string::npos, submitting) << m.layout << " " << mode << ": " << text;
    }
  }
}

// The groups keep the order in which the rates first appear, here 21 and then 10; sorting by rate
// is seen only in the printed pages. The first and third lines share a rate: 10 + 30 = 40.00 of
// base and 8.40 of VAT.
TEST_F(Layouts, RenderContextGroupsAndPayment) {
  const auto ctx =
      plain.prepare_context(document_invoice({{"a", 1, 10, 21}, {"b", 1, 20, 10}, {"c", 1, 30, 21.0}}), "es");
  ASSERT_EQ(ctx.vat_groups.size(), 2u);
  EXPECT_EQ(ctx.vat_groups[0].first, 21.0);
  EXPECT_DOUBLE_EQ(ctx.vat_groups[0].second.first, 40.0);
  EXPECT_DOUBLE_EQ(ctx.vat_groups[0].second.second, 8.4);
  EXPECT_EQ(ctx.vat_groups[1].first, 10.0);

  // Bank details show only when the payment type is "01" or "04" and at least one bank field is
  // filled. An unknown type such as "99" borrows the bank transfer label but keeps the bank
  // details hidden.
  struct Case {
    const char* payment;
    std::optional<BankingInfo> bank;
    const char* label;
    bool show_bank;
  } cases[] = {
      {"04", BankingInfo{"Banco", std::nullopt, std::nullopt}, "Domiciliado", true},
      {"01", BankingInfo{std::nullopt, "ES91", std::nullopt}, "Transferencia Bancaria", true},
      {"02", BankingInfo{"Banco", "ES91", "BIC"}, "Efectivo", false},
      {"01", BankingInfo{}, "Transferencia Bancaria", false},
      {"99", BankingInfo{"Banco", "ES91", "BIC"}, "Transferencia Bancaria", false},
      {"05", std::nullopt, "Plataforma Online", false},
  };
  for (const auto& c : cases) {
    InvoiceFields f = document_invoice();
    f.payment_type = c.payment;
    f.banking = c.bank;
    const auto got = plain.prepare_context(Invoice(f), "es");
    EXPECT_EQ(got.payment_label, c.label) << c.payment;
    EXPECT_EQ(got.show_bank, c.show_bank) << c.payment;
  }
  EXPECT_EQ(plain.prepare_context(document_invoice({}, "R2"), "es").invoice_type_text,
            "Factura Rectificativa Concurso de Acreedores (R2)");
  // An unknown invoice type gives the English word "Invoice", even when Catalan is requested.
  EXPECT_EQ(plain.prepare_context(document_invoice({}, "X9"), "ca").invoice_type_text, "Invoice");
}

TEST_F(Layouts, CardLayoutDetails) {
  InvoiceFields f = document_invoice({{"uno", 2, 5, 21}, {"dos", 1000000, 1, 21}, {"tres", 1, 1, 21}});
  // Only the IBAN is filled, so the missing name and SWIFT code show up as dashes in the elegant
  // layout below.
  f.banking = BankingInfo{std::nullopt, "ES9121000418450200051332", std::nullopt};
  f.issuer->phone = "600 000 000";
  const Invoice inv(f);
  const auto modern = plain.generate_html(inv, "es", "modern");
  EXPECT_HAS(modern, "<td class=\"desc\">uno</td><td class=\"num\">2</td>");
  EXPECT_HAS(modern, "<td class=\"num\">1000000</td>");  // the units sold, never "1e+06"
  EXPECT_HAS(modern, "Concepto:</strong> Venta de productos/servicios");
  EXPECT_HAS(plain.generate_html(inv, "en", "modern"), "Subject:</strong> Sale of goods/services");
  EXPECT_HAS(modern, "<div class=\"party-line\">600 000 000</div>");
  // The modern layout does not use this row shading.
  EXPECT_EQ(count_of(modern, "style=\"background-color:#f7f8fa;\""), 0);

  const auto elegant = plain.generate_html(inv, "es", "elegant");
  EXPECT_EQ(count_of(elegant, "<tr style=\"background-color:#f7f8fa;\"><td class=\"desc\">dos"), 1);
  // The elegant layout shades every second row. With three lines only the middle one, "dos", is
  // shaded.
  EXPECT_EQ(count_of(elegant, "style=\"background-color:#f7f8fa;\""), 1);
  EXPECT_HAS(elegant,
             "<div class=\"pay-line\">Banco: —</div><div class=\"pay-line\">IBAN: ES9121000418450200051332"
             "</div><div class=\"pay-line\">SWIFT/BIC: —</div>");
  EXPECT_EQ(count_of(elegant, "class=\"p-line\">600 000 000"), 1);
  EXPECT_EQ(count_of(elegant, "05/03/2025"), 2);
  EXPECT_HAS(elegant, "<span class=\"k\">Nº FACTURA</span><br><span class=\"v\">A-7</span>");

  // Payment in cash hides the bank lines although the bank data is still set; the payment method
  // itself stays.
  f.payment_type = "02";
  EXPECT_LACKS(plain.generate_html(Invoice(f), "es", "elegant"), "<div class=\"pay-line\">");
  EXPECT_HAS(plain.generate_html(Invoice(f), "es", "elegant"), "<div class=\"pay-method\">Efectivo</div>");
}

TEST_F(Layouts, Ticket) {
  // Descriptions of up to 30 characters print whole, and longer ones are cut to 30 and get "...".
  // The two lengths, 30 and 31, sit on either side of that limit. The price column shows the line
  // amount, 3 x 2 = 6.00.
  InvoiceFields f = document_invoice({{std::string(30, 'x'), 3, 2, 21}, {std::string(31, 'y'), 1, 1.5, 21}}, "F2");
  f.irpf_rate = 15;
  f.items.push_back({"Añadir ñandú €€€€€€€€€€€€€€€€€€€€€€€€€€", 1, 1, 21});
  auto html = plain.generate_thermal_html(Invoice(f), "es");
  EXPECT_HAS(html, ">" + std::string(30, 'x') + "</td><td class=\"item-qty\">3</td><td class=\"item-price\">6.00</td>");
  EXPECT_HAS(html, ">" + std::string(30, 'y') + "...</td>");
  std::string euros;
  // The cut counts characters and not bytes. "Añadir ñandú " has 13 characters, so 17 euro signs
  // fit before the limit of 30. Counting bytes would cut much earlier and could split a character
  // in UTF-8.
  for (int i = 0; i < 17; ++i) euros += "€";
  EXPECT_HAS(html, ">Añadir ñandú " + euros + "...</td>");
  EXPECT_HAS(html, "Nº: A-7</td>");
  EXPECT_HAS(html, "Fecha: 05/03/2025 09:30");
  // The withholding is set on this invoice, but the ticket never mentions it.
  EXPECT_LACKS(html, "IRPF");
  // The expected total comes from the invoice itself with the same two-decimal format, so the
  // check does not depend on a rounded figure written by hand.
  EXPECT_HAS(html, "TOTAL:</td><td class=\"value\">" + format_2f(Invoice(f).total_amount()) + " €");

  f.invoice_series = "";
  html = plain.generate_thermal_html(Invoice(f), "es");
  EXPECT_HAS(html, "Nº: 7</td>");
  EXPECT_LACKS(html, "Nº: -7");

  // An unknown language does not throw here. The title and the closing words turn English, while
  // the column headings mix Spanish "Concepto" and "Importe" with "Qty".
  html = plain.generate_thermal_html(Invoice(f), "fr");
  for (const char* needle : {"SIMPLIFIED TICKET", "No: 7", "Date:", ">Concepto<", ">Importe<", ">Qty<", "Thank you"})
    EXPECT_HAS(html, needle);
  EXPECT_HAS(plain.generate_thermal_html(Invoice(f), "ca"), "Núm.: 7");
  // Without a QR code the second double rule is followed by the footer.
  EXPECT_HAS(html, "<div class=\"double-separator\"></div>\n<div class=\"footer\">");
  // The fixture is still in local mode, so the code and its caption appear without the mark or the
  // claim that the invoice can be verified.
  const auto with = with_qr.generate_thermal_html(Invoice(f), "es");
  EXPECT_HAS(with, "QR tributario:");
  EXPECT_LACKS(with, "verificable");
  EXPECT_LACKS(with, "VERI*FACTU");
}
