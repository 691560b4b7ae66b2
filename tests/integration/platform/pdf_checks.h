#pragma once
// Outside checks of rendered PDFs shared by the platform tests, and a suite fixture that
// keeps one web-view renderer for all its tests.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <regex>
#include <string>

#include "integration/platform/qt_test_app.h"
#include "platform/web_pdf_renderer.h"
#include "services/documents/pdf_renderer.h"
#include "support/test_support.h"

namespace nubelia::test {

// The full path of a checking program; a missing one fails the test, naming its package.
inline std::string tool(const std::string& name, const char* package) {
  auto path = which(name);
  if (!path) ADD_FAILURE() << name << " (" << package << ") is needed by this test and is missing";
  return path.value_or(name);
}

// Page count and size (points) from pdfinfo, and the text from pdftotext.
struct PdfFacts {
  int pages = 0;
  double width = 0, height = 0;
  std::string text;
};

inline PdfFacts facts(const std::filesystem::path& pdf) {
  PdfFacts f;
  auto info = run_process({tool("pdfinfo", "poppler-utils"), pdf.string()});
  EXPECT_EQ(info.exit_code, 0) << info.err;
  std::smatch m;
  if (std::regex_search(info.out, m, std::regex(R"(Pages:\s+(\d+))"))) f.pages = std::stoi(m[1]);
  if (std::regex_search(info.out, m, std::regex(R"(Page size:\s+([\d.]+) x ([\d.]+) pts)"))) {
    f.width = std::stod(m[1]);
    f.height = std::stod(m[2]);
  }
  auto text = run_process({tool("pdftotext", "poppler-utils"), "-raw", pdf.string(), "-"});
  EXPECT_EQ(text.exit_code, 0) << text.err;
  f.text = text.out;
  return f;
}

// The text with runs of white space made single blanks, so table cells read as a line.
inline std::string flat(const std::string& text) {
  std::string out;
  for (char c : text) {
    const bool space = c == ' ' || c == '\n' || c == '\t';
    if (space && (out.empty() || out.back() == ' ')) continue;
    out += space ? ' ' : c;
  }
  return out;
}

// The QR code on page 1, decoded from a 200 dpi picture of the page.
inline std::string decoded_qr(const std::filesystem::path& pdf) {
  const auto prefix = pdf.parent_path() / (pdf.stem().string() + "-page");
  auto r = run_process({tool("pdftoppm", "poppler-utils"), "-r", "200", "-f", "1", "-l", "1", "-png", "-singlefile",
                        pdf.string(), prefix.string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  auto z = run_process(
      {tool("zbarimg", "zbar-tools"), "--raw", "-q", "-Sdisable", "-Sqrcode.enable", prefix.string() + ".png"});
  std::string out = z.out;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

class WebRendererSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    qt_test_app();
    renderer_ = new platform::WebPdfRenderer();
  }
  static void TearDownTestSuite() {
    delete renderer_;
    renderer_ = nullptr;
  }
  static inline platform::WebPdfRenderer* renderer_ = nullptr;
};

// The same, with the renderer handed to the document services the tests build.
class DocumentRendererSuite : public WebRendererSuite {
 protected:
  // The suite's renderer, shared without ownership: the suite deletes it.
  static std::shared_ptr<PdfRenderer> document_renderer() {
    return std::shared_ptr<PdfRenderer>(renderer_, [](PdfRenderer*) {});
  }
};

}  // namespace nubelia::test
