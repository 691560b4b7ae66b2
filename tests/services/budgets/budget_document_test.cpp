// The quote document's HTML, its file names and its mail texts.
#include <gtest/gtest.h>

#include <filesystem>

#include "services/budgets/budget_document.h"
#include "support/test_support.h"

using namespace nubelia;
using namespace nubelia::test;

namespace {

// Renders quotes from one sample budget and looks for exact pieces of the resulting HTML, then
// checks the signed file's path and the mail texts. A test changes its own copy of the sample, so
// none depends on another. The renderer takes the budget, a language code and the issuer as JSON,
// which may be null or empty. No database or PDF renderer is involved, only the text that the
// functions return.
Budget sample_budget() {
  Budget b;
  b.budget_number = "0000007";
  b.series = "PRES-2026";
  b.issue_date = DateTime(LocalDateTime{date::local_days{date::year{2026} / 3 / 9}});
  b.customer_name = "Cliente <Uno> & \"Cía\"";
  b.customer_nif = "12345678Z";
  b.customer_address = "Avinguda del Port 3";
  // The markup characters show whether text is escaped, and the rate of 10.5 whether decimals
  // survive.
  b.items = {{"Tornillos & <tuercas>", 3, 10.0, 21.0}, {"Libro", 1, 100.0, 10.5}};
  return b;
}

// The piece must appear unbroken, so one that spans several cells also fixes their order and the
// markup between them.
bool has(const std::string& html, const std::string& piece) { return html.find(piece) != std::string::npos; }

}  // namespace

TEST(BudgetDocument, LanguageSelectsTheLabels) {
  // Codes are matched exactly: "ES" in capitals, an unknown code and an empty one all get the
  // English labels.
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"es", "PRESUPUESTO", "NO ES FACTURA"}, {"ca", "PRESSUPOST", "NO ÉS FACTURA"}, {"en", "QUOTE", "NOT AN INVOICE"},
      {"fr", "QUOTE", "NOT AN INVOICE"},      {"ES", "QUOTE", "NOT AN INVOICE"},     {"", "QUOTE", "NOT AN INVOICE"},
  };
  for (const auto& [language, title, notice] : cases) {
    SCOPED_TRACE(language);
    const std::string html = render_budget_html(sample_budget(), language, nullptr);
    EXPECT_TRUE(has(html, std::string("<h1>") + title + "</h1>"));
    EXPECT_TRUE(has(html, std::string("<div class=\"watermark\">") + notice + "</div>"));
  }
  EXPECT_TRUE(has(render_budget_html(sample_budget(), "es", nullptr), "<b>Nº:</b> PRES-2026-0000007"));
}

TEST(BudgetDocument, LinesTotalsAndRatesWithTheirDecimals) {
  Budget b = sample_budget();
  // The base is 3 x 10 + 100 = 130 and the VAT 6.30 + 10.50 = 16.80. IRPF takes 7.5 % of the base,
  // 9.75, so the total is 130 + 16.80 - 9.75 = 137.05.
  b.irpf_rate = 7.5;
  const std::string html = render_budget_html(b, "es", nullptr);
  // Amounts show two decimals, while quantities and rates drop needless zeros. The last cell
  // includes VAT: 30 x 1.21 = 36.30.
  EXPECT_TRUE(has(html,
                  "<td>Tornillos &amp; &lt;tuercas&gt;</td><td class=\"num\">3</td><td class=\"num\">10.00 €"
                  "</td><td class=\"num\">21 %</td><td class=\"num\">36.30 €</td>"));
  EXPECT_TRUE(has(html, "<td class=\"num\">10.5 %</td><td class=\"num\">110.50 €</td>"));
  EXPECT_TRUE(has(html, "Base imponible:</td><td class=\"num\">130.00 €"));
  EXPECT_TRUE(has(html, "Total IVA:</td><td class=\"num\">16.80 €"));
  EXPECT_TRUE(has(html, "IRPF (7.5 %):</td><td class=\"num\">-9.75 €"));
  EXPECT_TRUE(has(html, "TOTAL:</td><td class=\"num total\">137.05 €"));
  EXPECT_TRUE(has(html, "<b>Fecha:</b> 09/03/2026<br><b>Válido hasta:</b> —"));
  EXPECT_TRUE(has(html, "<b>Cliente &lt;Uno&gt; &amp; &quot;Cía&quot;</b><br>NIF: 12345678Z"));

  // At a rate of zero the whole IRPF row goes, not just its amount.
  b.irpf_rate = 0;
  EXPECT_FALSE(has(render_budget_html(b, "es", nullptr), "IRPF"));
}

TEST(BudgetDocument, IssuerBlockAndFooterParagraphs) {
  Budget b = sample_budget();
  b.valid_until = DateTime(LocalDateTime{date::local_days{date::year{2026} / 4 / 30}});
  // Only the IBAN is filled in; the absent and the empty value must not leave lines of their own
  // in the paragraph.
  b.banking = BankingInfo{std::nullopt, "ES9121000418450200051332", ""};
  b.payment_terms = "50 % al inicio\n50 % al final";
  b.notes = "Línea uno\nLínea dos";
  const std::string html =
      render_budget_html(b, "en", {{"name", "Taller & Co"}, {"nif", "B12345674"}, {"address", nullptr}});
  EXPECT_TRUE(has(html, "<b>Valid until:</b> 30/04/2026"));
  EXPECT_TRUE(has(html, "<b>From</b><br><b>Taller &amp; Co</b><br>NIF: B12345674<br></div>"));
  EXPECT_TRUE(has(html, "<p><b>Bank details:</b><br>IBAN: ES9121000418450200051332</p>"));
  EXPECT_TRUE(has(html, "<p><b>Payment terms:</b><br>50 % al inicio<br>50 % al final</p>"));
  // Line breaks in the notes stay as they are, while those in the payment terms become br tags.
  EXPECT_TRUE(has(html, "<p><b>Notes:</b> Línea uno\nLínea dos</p>"));

  const std::string bare = render_budget_html(sample_budget(), "en", Json::object());
  EXPECT_TRUE(has(bare, "<b>From</b><br></div>"));
  EXPECT_FALSE(has(bare, "class=\"logo\""));
  EXPECT_FALSE(has(bare, "Bank details"));
  // A logo path that names nothing leaves the logo out.
  EXPECT_FALSE(has(render_budget_html(sample_budget(), "en", {{"logo_path", "/nonexistent/logo.png"}}), "<img"));
}

TEST(BudgetDocument, SignedPathReplacesTheFinalExtensionOnly) {
  // Only the ending of the file name counts: ".pdf" inside a folder name or earlier in the name
  // stays. Capitals are recognised and replaced by lower case, and a name without an extension
  // gets the suffix appended.
  const std::pair<const char*, const char*> cases[] = {
      {"/d/budgets/presupuesto_1.pdf", "/d/budgets/presupuesto_1_signed.pdf"},
      {"/d/x.pdf.files/presupuesto_a.pdf.pdf", "/d/x.pdf.files/presupuesto_a.pdf_signed.pdf"},
      {"/d/PRESUPUESTO.PDF", "/d/PRESUPUESTO_signed.pdf"},
      {"/d/presupuesto", "/d/presupuesto_signed.pdf"},
  };
  for (const auto& [pdf, expected] : cases) EXPECT_EQ(signed_pdf_path_of(pdf), expected);
}

TEST(BudgetDocument, MailTextsByLanguage) {
  // An unknown language falls back to Spanish here, unlike the document's labels, which fall back
  // to English.
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"es", "Presupuesto 0000007", "Estimado/a Ana,\n\nAdjunto encontrará el presupuesto 0000007.\n\nUn saludo."},
      {"en", "Quote 0000007", "Dear Ana,\n\nPlease find attached quote 0000007.\n\nBest regards."},
      {"ca", "Pressupost 0000007", "Benvolgut/da Ana,\n\nAdjunt trobareu el pressupost 0000007.\n\nSalutacions."},
      {"fr", "Presupuesto 0000007", "Estimado/a Ana,\n\nAdjunto encontrará el presupuesto 0000007.\n\nUn saludo."},
  };
  for (const auto& [language, subject, body] : cases) {
    const BudgetMailTexts texts = budget_mail_texts(language, "0000007", "Ana");
    EXPECT_EQ(texts.subject, subject);
    EXPECT_EQ(texts.body, body);
  }
}
