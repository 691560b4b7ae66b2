#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <vector>

#include "services/contracts/contract_files.h"
#include "services/documents/pdf_renderer.h"
#include "support/io_faults.h"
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
  std::string seen_encoding;
  PdfRenderStatus render(const std::string& html, std::ostream& dest, const std::string& encoding) override {
    seen_encoding = encoding;
    dest << "%PDF-1.4 " << html;
    if (throws) throw std::runtime_error("renderer crashed");
    return {errors, errors ? "scripted" : ""};
  }
};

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
  EXPECT_EQ(entries_in(dir.path()), 1);
}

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
    EXPECT_STREQ(e.what(), "renderer crashed");
  }
  EXPECT_EQ(entries_in(dir.path()), 0);
}

TEST(PdfConversion, MissingFolderFailsBeforeTheRendererRuns) {
  TempDir dir;
  ScriptedRenderer renderer;
  renderer.seen_encoding = "untouched";
  EXPECT_THROW(generate_pdf_from_html(renderer, "<p>x</p>", (dir / "nope" / "x.pdf").string()), UserError);
  EXPECT_EQ(renderer.seen_encoding, "untouched");
  EXPECT_FALSE(fs::exists(dir / "nope"));
}

TEST(PdfConversion, WithoutARendererNothingIsTouched) {
  TempDir dir;
  EXPECT_THROW(generate_pdf_from_html(std::shared_ptr<PdfRenderer>(), "<p>x</p>", (dir / "x.pdf").string()), UserError);
  EXPECT_EQ(entries_in(dir.path()), 0);

  auto renderer = std::make_shared<ScriptedRenderer>();
  generate_pdf_from_html(std::shared_ptr<PdfRenderer>(renderer), "<p>y</p>", (dir / "y.pdf").string());
  EXPECT_EQ(read_file(dir / "y.pdf"), "%PDF-1.4 <p>y</p>");
}

// Every road a PDF takes to its name on disk: the content is synced before the name points
// at it and the folder after (as the record XML is written), and a sync that fails (EIO)
// leaves no file under the name: the conversion of invoices, quotes and reports, and the
// copy that enters the contracts folder.
TEST(PdfDurability, EveryPdfIsSyncedBeforeItsNameAndAFailedSyncLeavesNone) {
  struct Road {
    const char* what;
    std::function<fs::path(const fs::path& folder)> write;  // the file it made
  };
  TempDir source_dir;
  write_file(source_dir / "signed.pdf", "%PDF-1.4 received");
  const std::vector<Road> roads = {
      {"conversion",
       [](const fs::path& folder) {
         ScriptedRenderer renderer;
         generate_pdf_from_html(renderer, "<p>x</p>", (folder / "a.pdf").string());
         return folder / "a.pdf";
       }},
      {"contract copy",
       [&](const fs::path& folder) {
         return contract_files::copy_in(source_dir / "signed.pdf", folder, contract_files::numbered("copia"));
       }},
  };
  for (const auto& road : roads) {
    SCOPED_TRACE(road.what);
    TempDir dir;
    const fs::path folder = fs::canonical(dir.path());
    {
      IoFaults faults;
      const fs::path made = road.write(folder);
      EXPECT_FALSE(read_file(made).empty());
      const std::vector<IoEvent> events = faults.events();
      const auto file_synced = std::find_if(events.begin(), events.end(), [&](const IoEvent& e) {
        return e.kind == IoEvent::sync && fs::path(e.path).parent_path() == folder;
      });
      ASSERT_NE(file_synced, events.end()) << "the content reaches the disk";
      // Its name comes after that sync (a rename is recorded; a hard link is not), and the
      // folder's sync after the name.
      EXPECT_TRUE(std::none_of(events.begin(), file_synced,
                               [&](const IoEvent& e) { return e.kind == IoEvent::rename && e.to == made.string(); }));
      EXPECT_TRUE(std::any_of(file_synced, events.end(),
                              [&](const IoEvent& e) { return e.kind == IoEvent::sync && e.path == folder.string(); }));
      fs::remove(made);
    }
    IoFaults faults;
    faults.fail_sync([&](const std::string& p) { return fs::path(p).parent_path() == folder; });
    EXPECT_ANY_THROW(road.write(folder));
    EXPECT_GT(faults.failures(), 0);
    EXPECT_EQ(entries_in(folder), 0) << "nothing under a final name, no work file left";
  }
}

}  // namespace
