/*
 * Checks that turning HTML into a PDF file either succeeds completely or leaves the folder as it
 * was. A scripted renderer takes the place of the real one and writes known bytes, reports errors
 * or throws, while generate_pdf_from_html decides what happens to the target file. Each test works
 * in its own temporary folder and then looks at the file contents, the error raised and the number
 * of entries left. That count is what reveals a forgotten temporary file.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "services/documents/pdf_renderer.h"
#include "support/durable_roads.h"
#include "support/test_support.h"
#include "utils/errors.h"

using namespace nubelia;
using namespace nubelia::test;
namespace fs = std::filesystem;

namespace {

// Writes fixed bytes and reports a fixed error count, or throws.
class ScriptedRenderer : public PdfRenderer {
 public:
  int errors = 0;
  bool throws = false;
  // Doubles as proof that render ran, since a call overwrites whatever a test stored here.
  std::string seen_encoding;
  PdfRenderStatus render(const std::string& html, std::ostream& dest, const std::string& encoding) override {
    seen_encoding = encoding;
    // Bytes go out before the throw, so a crash leaves partial output that the conversion has to
    // clean up.
    dest << "%PDF-1.4 " << html;
    if (throws) throw std::runtime_error("renderer crashed");
    return {errors, errors ? "scripted" : ""};
  }
};

// Counts direct entries of the folder, including files with names a test would not expect.
int entries_in(const fs::path& dir) {
  int n = 0;
  for (auto& e : fs::directory_iterator(dir)) (void)e, ++n;
  return n;
}

TEST(PdfConversion, WritesTheRendererOutputAndReplacesAnExistingFile) {
  TempDir dir;
  ScriptedRenderer renderer;
  write_file(dir / "a.pdf", "older document");
  generate_pdf_from_html(renderer, "<p>x</p>", (dir / "a.pdf").string());
  EXPECT_EQ(read_file(dir / "a.pdf"), "%PDF-1.4 <p>x</p>");
  EXPECT_EQ(renderer.seen_encoding, "utf-8");
  // One entry means the old file was replaced and no temporary file stayed beside it.
  EXPECT_EQ(entries_in(dir.path()), 1);
}

// Each case converts twice, once to a new name and once over an existing PDF. The new name must
// not appear and the existing PDF must keep its bytes, so a conversion must not write straight
// into its target.
TEST(PdfConversion, ReportedErrorsFailAndLeaveNoBrokenFile) {
  struct Case {
    int errors;
    const char* message;
  } cases[] = {
      {3, "PDF generation failed with 3 errors"},
      {1, "PDF generation failed with 1 errors"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    ScriptedRenderer renderer;
    renderer.errors = c.errors;
    write_file(dir / "kept.pdf", "earlier good PDF");
    try {
      generate_pdf_from_html(renderer, "<p>x</p>", (dir / "new.pdf").string());
      // Records a failure without throwing, so it does not end up in the catch below.
      ADD_FAILURE() << "no error";
    } catch (const UserError& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
    try {
      generate_pdf_from_html(renderer, "<p>x</p>", (dir / "kept.pdf").string());
      ADD_FAILURE() << "no error";
    } catch (const UserError&) {
    }
    EXPECT_FALSE(fs::exists(dir / "new.pdf"));
    EXPECT_EQ(read_file(dir / "kept.pdf"), "earlier good PDF");
    EXPECT_EQ(entries_in(dir.path()), 1) << "a temporary file was left behind";
  }
}

TEST(PdfConversion, RendererExceptionReachesTheCallerUnchanged) {
  TempDir dir;
  ScriptedRenderer renderer;
  renderer.throws = true;
  try {
    generate_pdf_from_html(renderer, "<p>x</p>", (dir / "x.pdf").string());
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    // The text must be the renderer's own, so wrapping the exception in another message would fail
    // here.
    EXPECT_STREQ(e.what(), "renderer crashed");
  }
  EXPECT_EQ(entries_in(dir.path()), 0);
}

TEST(PdfConversion, MissingFolderFailsBeforeTheRendererRuns) {
  TempDir dir;
  ScriptedRenderer renderer;
  // A marker that render would replace with the encoding; finding it intact shows the folder was
  // checked first.
  renderer.seen_encoding = "untouched";
  EXPECT_THROW(generate_pdf_from_html(renderer, "<p>x</p>", (dir / "nope" / "x.pdf").string()), UserError);
  EXPECT_EQ(renderer.seen_encoding, "untouched");
  EXPECT_FALSE(fs::exists(dir / "nope"));
}

TEST(PdfConversion, WithoutARendererNothingIsTouched) {
  TempDir dir;
  // This overload takes a shared pointer, and a null one is reported as a UserError before any
  // file is created.
  EXPECT_THROW(generate_pdf_from_html(std::shared_ptr<PdfRenderer>(), "<p>x</p>", (dir / "x.pdf").string()), UserError);
  EXPECT_EQ(entries_in(dir.path()), 0);

  auto renderer = std::make_shared<ScriptedRenderer>();
  generate_pdf_from_html(std::shared_ptr<PdfRenderer>(renderer), "<p>y</p>", (dir / "y.pdf").string());
  EXPECT_EQ(read_file(dir / "y.pdf"), "%PDF-1.4 <p>y</p>");
}

// A converted PDF (of an invoice, a quote or a report) is synced before its name points at
// it and the folder after, and a sync that fails leaves no file under the name (the copy
// that enters the contracts folder is checked alike by the contracts' tests).
TEST(PdfDurability, EveryPdfIsSyncedBeforeItsNameAndAFailedSyncLeavesNone) {
  // Each entry pairs a label with a function that produces a file in the given folder and returns
  // its final path.
  expect_durable_roads({
      {"conversion",
       [](const fs::path& folder) {
         ScriptedRenderer renderer;
         generate_pdf_from_html(renderer, "<p>x</p>", (folder / "a.pdf").string());
         return folder / "a.pdf";
       }},
  });
}

}  // namespace
