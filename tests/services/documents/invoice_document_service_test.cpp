// The invoice document service: layout choice, the mark rule, the HTML copy and the PDF.
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

#include "config/secure_config.h"
#include "services/documents/document_service.h"
#include "services/documents/invoice_document_fixtures.h"
#include "services/documents/pdf_renderer.h"
#include "services/documents/recording_renderer.h"
#include "support/app_data_support.h"
#include "utils/errors.h"

using namespace nubelia;
using namespace nubelia::test;
namespace fs = std::filesystem;

namespace {
// The data folder's settings store as the file holds them now, read the way the issuing
// service reads its own.
DocumentSettings settings_file() {
  return DocumentSettings::of(std::make_shared<const SecureConfig>("secure_config.json", nullptr));
}
}  // namespace

// The setting must match a layout name exactly, including case. A missing file, broken JSON, a
// value of another type or an unknown name falls back to "default" instead of raising an error.
TEST(InvoiceDocumentSettings, TemplateComesFromTheSettingsFile) {
  struct Case {
    const char* settings;  // nullptr: no file
    const char* expected;
  } cases[] = {
      {nullptr, "default"},
      {R"({"invoice_template": "modern"})", "modern"},
      {R"({"invoice_template": "elegant"})", "elegant"},
      {R"({"invoice_template": "Modern"})", "default"},
      {R"({"invoice_template": ""})", "default"},
      {R"({"invoice_template": "classic"})", "default"},
      {R"({"invoice_template": false})", "default"},
      {"{ not json", "default"},
  };
  for (const auto& c : cases) {
    // Each row gets its own data folder, so the nullptr row really runs without a settings file
    // and no row sees the file of the one before.
    ScopedAppDataDir dir;
    if (c.settings) write_file(dir.settings_file(), c.settings);
    EXPECT_EQ(DocumentService(nullptr, nullptr, settings_file()).resolve_template(), c.expected)
        << (c.settings ? c.settings : "<no file>");
  }
}

// Having no settings file counts as local compliance and hides the mark. Any other stored value in
// the table shows it, even "disabled" or the number 7, which is not a string.
TEST(InvoiceDocumentSettings, VerifactuMarkHiddenOnlyInLocalCompliance) {
  struct Case {
    const char* settings;
    bool expected;
  } cases[] = {
      {nullptr, false},
      {R"({"verifactu_mode": "local_compliance"})", false},
      {R"({"verifactu_mode": "production"})", true},
      {R"({"verifactu_mode": "preproduction"})", true},
      {R"({"verifactu_mode": "disabled"})", true},
      {R"({"verifactu_mode": 7})", true},
  };
  for (const auto& c : cases) {
    ScopedAppDataDir dir;
    if (c.settings) write_file(dir.settings_file(), c.settings);
    EXPECT_EQ(DocumentService(nullptr, nullptr, settings_file()).verifactu_label_enabled(), c.expected)
        << (c.settings ? c.settings : "<no file>");
  }
}

// The match is case-sensitive and looks at the end of the file name only. "A-7.PDF" and the bare
// name ".pdf" do not count as having the extension, so ".html" is appended to them.
TEST(InvoiceDocumentPaths, HtmlCopyReplacesOnlyTheFinalExtension) {
  struct Case {
    const char* pdf;
    const char* html;
  } cases[] = {
      {"/data/invoices/A-7.pdf", "/data/invoices/A-7.html"},
      {"/data/old.pdf.files/A-7.pdf", "/data/old.pdf.files/A-7.html"},
      {"/data/A.pdf-7.pdf", "/data/A.pdf-7.html"},
      {"/data/A-7", "/data/A-7.html"},
      {"/data/A-7.PDF", "/data/A-7.PDF.html"},
      {"/data/.pdf", "/data/.pdf.html"},
  };
  for (const auto& c : cases) EXPECT_EQ(DocumentService::html_copy_path(c.pdf), c.html) << c.pdf;
}

TEST(InvoiceDocumentPdf, WritesTheHtmlCopyAndThePdf) {
  ScopedAppDataDir settings;
  write_file(settings.settings_file(), R"({"invoice_template": "modern"})");
  TempDir dir;
  // The folder name contains ".pdf" too. Replacing the first match in the path would send the HTML
  // copy to a folder that does not exist.
  fs::create_directories(dir / "x.pdf.d");
  auto renderer = std::make_shared<RecordingRenderer>();
  DocumentService service(nullptr, renderer, settings_file());

  const auto pdf = dir / "x.pdf.d" / "A-7.pdf";
  service.generate_invoice_pdf(document_invoice(), pdf.string(), "en");
  EXPECT_EQ(read_file(pdf), "%PDF-1.4 fake");
  const auto html = read_file(dir / "x.pdf.d" / "A-7.html");
  EXPECT_EQ(html, renderer->last_html);
  EXPECT_EQ(renderer->last_encoding, "utf-8");
  EXPECT_NE(html.find("<div class=\"title\">INVOICE</div>"), std::string::npos) << "modern layout from settings";

  // A template given by the caller wins; an unknown one renders the default layout.
  service.generate_invoice_pdf(document_invoice(), pdf.string(), "es", "fancy");
  // The settings still say "modern" here, so this also shows that an unknown name from the caller
  // does not fall back to the configured layout.
  EXPECT_NE(renderer->last_html.find("<!-- Issuer Section -->"), std::string::npos);
}

// Both the setting and the caller's argument ask for another layout, yet the invoice type "F2"
// decides.
TEST(InvoiceDocumentPdf, SimplifiedInvoicesPrintTheTicketWhateverTheTemplate) {
  ScopedAppDataDir settings;
  write_file(settings.settings_file(), R"({"invoice_template": "modern"})");
  TempDir dir;
  auto renderer = std::make_shared<RecordingRenderer>();
  DocumentService(nullptr, renderer, settings_file())
      .generate_invoice_pdf(document_invoice({{"Café", 2, 1.5, 10}}, "F2"), (dir / "T-1.pdf").string(), "es",
                            "elegant");
  EXPECT_NE(renderer->last_html.find("<title>TICKET SIMPLIFICADO</title>"), std::string::npos);
  EXPECT_NE(renderer->last_html.find("size: 80mm 297mm"), std::string::npos);
}

TEST(InvoiceDocumentPdf, FailedConversionKeepsTheHtmlCopyAndNoBrokenPdf) {
  ScopedAppDataDir settings;
  TempDir dir;
  const auto pdf = dir / "A-7.pdf";
  // An earlier PDF already sits under the final name, so the test can tell whether a failed
  // conversion touches it.
  write_file(pdf, "previous good PDF");
  // The renderer is set to report 3 errors, the number expected in the exception text below.
  auto renderer = std::make_shared<RecordingRenderer>(3);
  try {
    DocumentService(nullptr, renderer).generate_invoice_pdf(document_invoice(), pdf.string());
    FAIL() << "expected a failure";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "PDF generation failed with 3 errors");
  }
  EXPECT_EQ(read_file(dir / "A-7.html"), renderer->last_html);
  EXPECT_EQ(read_file(pdf), "previous good PDF") << "the final name never holds a half-written PDF";
  // Exactly two entries may remain, A-7.html and the earlier A-7.pdf; a leftover work file would
  // make it three.
  int files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++files;
  EXPECT_EQ(files, 2) << "no temporary file is left behind";
}

// The parent folder does not exist, so writing the HTML copy fails. Zero renderer calls prove that
// the copy is written first.
TEST(InvoiceDocumentPdf, UnwritableHtmlCopyStopsBeforeThePdf) {
  ScopedAppDataDir settings;
  TempDir dir;
  auto renderer = std::make_shared<RecordingRenderer>();
  EXPECT_ANY_THROW(DocumentService(nullptr, renderer)
                       .generate_invoice_pdf(document_invoice(), (dir / "missing" / "A-7.pdf").string()));
  EXPECT_EQ(renderer->calls, 0);
}

// The missing renderer only matters once the HTML copy is on disk, so the call throws but still
// leaves A-7.html behind.
TEST(InvoiceDocumentPdf, NoRendererFailsBeforeThePdf) {
  ScopedAppDataDir settings;
  TempDir dir;
  EXPECT_ANY_THROW(
      DocumentService(nullptr, nullptr).generate_invoice_pdf(document_invoice(), (dir / "A-7.pdf").string()));
  EXPECT_FALSE(fs::exists(dir / "A-7.pdf"));
  EXPECT_TRUE(fs::exists(dir / "A-7.html"));
}
