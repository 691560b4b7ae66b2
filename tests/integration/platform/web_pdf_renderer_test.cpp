/*
 * Converts HTML documents to PDF through the real web renderer and judges the files with poppler's
 * command line tools, not with the renderer's own word. Most tests follow one path: document()
 * wraps a body in a page, generate_pdf_from_html writes the file below the test's own folder, and
 * pdf_info and pdf_text read it back. The threaded tests need the GUI thread to keep processing
 * events, because it serves the conversions that the other threads wait for. The last test works
 * on the renderer shared by the whole process and closes it, so nothing after it in the same
 * process can convert through that one.
 */
#include <gtest/gtest.h>

#include <QEventLoop>
#include <QTimer>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <regex>
#include <sstream>
#include <thread>

#include "integration/platform/pdf_checks.h"
#include "integration/platform/qt_test_app.h"
#include "platform/web_pdf_renderer.h"
#include "services/documents/document_service.h"
#include "support/test_support.h"
#include "utils/errors.h"

using namespace nubelia;
using namespace nubelia::test;

namespace {

// A missing tool is recorded as a failure, but the bare name is still returned: the function
// returns a value, so a fatal ASSERT cannot be used here, and the caller goes on to fail with the
// process's own error as well.
std::string require_tool(const std::string& name) {
  auto path = which(name);
  if (!path) ADD_FAILURE() << name << " (poppler-utils) is needed by this test and is missing";
  return path.value_or(name);
}

// The zeros stay when pdfinfo's output lacks the line looked for, so a failed reading shows up as
// 0 pages or a size of 0 in the comparisons. Sizes are in points, 72 to the inch.
struct PdfInfo {
  int pages = 0;
  double width = 0, height = 0;
};

PdfInfo pdf_info(const std::filesystem::path& pdf) {
  auto r = run_process({require_tool("pdfinfo"), pdf.string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  PdfInfo info;
  std::smatch m;
  if (std::regex_search(r.out, m, std::regex(R"(Pages:\s+(\d+))"))) info.pages = std::stoi(m[1]);
  if (std::regex_search(r.out, m, std::regex(R"(Page size:\s+([\d.]+) x ([\d.]+) pts)"))) {
    info.width = std::stod(m[1]);
    info.height = std::stod(m[2]);
  }
  return info;
}

// The final "-" sends the text to standard output, so no .txt file appears beside the PDF. With
// -layout the cells of a table row stay on one line, separated by spaces.
std::string pdf_text(const std::filesystem::path& pdf) {
  auto r = run_process({require_tool("pdftotext"), "-layout", pdf.string(), "-"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return r.out;
}

// The rule and the body go in as they are, so callers escape their own HTML (&amp;amp; for an
// ampersand). An empty page_rule leaves the page size to the renderer, which the tests expect to
// be A4 portrait.
std::string document(const std::string& page_rule, const std::string& body) {
  return "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><style>" + page_rule +
         " body{font-family: Helvetica, Arial, sans-serif; font-size: 11pt}"
         " .mono{font-family: 'Courier New', Courier, monospace}"
         " table{border-collapse: collapse} td{border:1px solid #333; background:#eef}"
         "</style></head><body>" +
         body + "</body></html>";
}

// A 2 x 2 red PNG.
const char* kPngDataUri =
    "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAIAAAACCAIAAAD91JpzAAAAFklEQVR4nGP8z8DAwMDAxMDAwMDAAAANHQEDasKb6QAAAABJRU5ErkJggg==";

// GoogleTest builds a new fixture object for each test, so each has its own dir_ and file names
// need to be unique only within one test.
class WebPdfRendererTest : public WebRendererSuite {
 protected:
  TempDir dir_;
};

TEST_F(WebPdfRendererTest, HonoursThePageSizeOfTheDocument) {
  struct Case {
    const char* name;
    const char* rule;
    // The expected sizes are millimetres turned into points: 80 mm / 25.4 * 72 = 226.77 and 297 mm
    // / 25.4 * 72 = 841.89. The checks allow one point either way for rounding to whole units.
    double width, height;  // points
  } cases[] = {
      {"a4", "@page { size: A4; margin: 15mm 12mm 15mm 12mm; }", 595.28, 841.89},
      {"a4_portrait", "@page { size: A4 portrait; margin: 10mm; }", 595.28, 841.89},
      {"a4_landscape", "@page { size: A4 landscape; margin: 10mm; }", 841.89, 595.28},
      {"ticket", "@page { size: 80mm 297mm; margin: 3mm; }", 226.77, 841.89},
      {"no_page_rule", "", 595.28, 841.89},
  };
  for (const auto& c : cases) {
    auto pdf = dir_ / (std::string(c.name) + ".pdf");
    generate_pdf_from_html(*renderer_,
                           document(c.rule, std::string("<h1>Factura ") + c.name + "</h1><p>Importe: 1210.00 €</p>"),
                           pdf.string());
    auto info = pdf_info(pdf);
    EXPECT_EQ(info.pages, 1) << c.name;
    EXPECT_NEAR(info.width, c.width, 1.0) << c.name;
    EXPECT_NEAR(info.height, c.height, 1.0) << c.name;
    auto text = pdf_text(pdf);
    EXPECT_NE(text.find(std::string("Factura ") + c.name), std::string::npos) << text;
    EXPECT_NE(text.find("1210.00 €"), std::string::npos) << text;
  }
}

TEST_F(WebPdfRendererTest, TextFontsTablesAndInlineImages) {
  auto pdf = dir_ / "content.pdf";
  // The body mixes what can go wrong separately: accented letters and a long dash, an escaped
  // ampersand that must print as a plain one, a monospace class, a symbol given by its code point,
  // and an image carried inside the document.
  const std::string body = std::string("<p>Cliente: Ñandú &amp; Cía, S.L. — NIF B12345678</p>") +
                           "<p class=\"mono\">IBAN ES91 2100 0418 4502 0005 1332</p>"
                           "<p>&#x26A0; Aviso</p>"
                           "<table><tr><td>Base</td><td>100.00 €</td></tr></table>"
                           "<img src=\"" +
                           kPngDataUri + "\" width=\"40\" height=\"40\">";
  generate_pdf_from_html(*renderer_, document("@page { size: A4; margin: 10mm; }", body), pdf.string());
  auto text = pdf_text(pdf);
  for (const char* expected :
       {"Ñandú & Cía, S.L. — NIF B12345678", "IBAN ES91 2100 0418 4502 0005 1332", "⚠ Aviso", "100.00 €"})
    EXPECT_NE(text.find(expected), std::string::npos) << expected << "\n" << text;

  // The style sheet asks for Helvetica and Courier, yet the PDF must embed the Liberation families
  // that stand in for them, and DejaVu for the warning sign. The test therefore depends on the
  // fonts installed on the machine.
  auto fonts = run_process({require_tool("pdffonts"), pdf.string()});
  EXPECT_NE(fonts.out.find("LiberationSans"), std::string::npos) << fonts.out;
  EXPECT_NE(fonts.out.find("LiberationMono"), std::string::npos) << fonts.out;
  EXPECT_NE(fonts.out.find("DejaVu"), std::string::npos) << "no glyph source for U+26A0\n" << fonts.out;

  // The heading of the -list table does not contain the word "image"; it appears only in the type
  // column of a row, so finding it means that at least one picture was embedded.
  auto images = run_process({require_tool("pdfimages"), "-list", pdf.string()});
  EXPECT_NE(images.out.find("image"), std::string::npos) << "the data: image is missing\n" << images.out;
}

TEST_F(WebPdfRendererTest, LongDocumentSpansPages) {
  std::string rows;
  for (int i = 1; i <= 250; ++i) rows += "<tr><td>Línea " + std::to_string(i) + "</td><td>10.00 €</td></tr>";
  auto pdf = dir_ / "long.pdf";
  generate_pdf_from_html(*renderer_, document("@page { size: A4; margin: 15mm; }", "<table>" + rows + "</table>"),
                         pdf.string());
  auto info = pdf_info(pdf);
  EXPECT_GT(info.pages, 3);
  auto text = pdf_text(pdf);
  // The space after the 1 matters: without it "Línea 10" or "Línea 100" would satisfy the search
  // even if the first row were lost.
  EXPECT_NE(text.find("Línea 1 "), std::string::npos);
  EXPECT_NE(text.find("Línea 250"), std::string::npos);
}

TEST_F(WebPdfRendererTest, LargeDocumentBeyondTheInlineLimit) {
  // Over 2 MB of HTML (a long register) still converts.
  std::string rows;
  // Each comment takes 4 + 200 + 3 = 207 bytes, so 12,000 of them make about 2.48 MB while
  // printing nothing. The paragraph comes last, so its text in the PDF shows that the document
  // arrived up to its end.
  const std::string filler(200, 'x');
  for (int i = 0; i < 12000; ++i) rows += "<!--" + filler + "-->";
  rows += "<p>Registro completo</p>";
  auto pdf = dir_ / "large.pdf";
  generate_pdf_from_html(*renderer_, document("@page { size: A4; }", rows), pdf.string());
  EXPECT_NE(pdf_text(pdf).find("Registro completo"), std::string::npos);
}

TEST_F(WebPdfRendererTest, FetchesNothingFromTheNetworkOrTheDisk) {
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int port = free_port();
  addr.sin_port = htons(static_cast<uint16_t>(port));
  int one = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Nobody calls accept: the kernel completes a connection by itself and keeps it in the queue,
  // where poll reports the listener as readable. A request made during the conversion therefore
  // leaves a trace that can be read afterwards.
  ASSERT_EQ(listen(listener, 8), 0);

  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  write_file(dir_ / "outside.css", "body { background: red }");
  const std::string body = "<link rel=\"stylesheet\" href=\"" + base +
                           "/style.css\">"
                           "<link rel=\"stylesheet\" href=\"file://" +
                           (dir_ / "outside.css").string() +
                           "\">"
                           "<img src=\"" +
                           base + "/logo.png\"><p>Sin recursos externos</p>";
  auto pdf = dir_ / "offline.pdf";
  generate_pdf_from_html(*renderer_, document("@page { size: A4; }", body), pdf.string());
  EXPECT_NE(pdf_text(pdf).find("Sin recursos externos"), std::string::npos);

  pollfd pfd{listener, POLLIN, 0};
  // With a timeout of 0, poll answers at once, and 0 means that no connection is waiting. It has
  // to come after the conversion has returned, or it would look too early.
  EXPECT_EQ(poll(&pfd, 1, 0), 0) << "the renderer connected to " << base;
  close(listener);
}

TEST_F(WebPdfRendererTest, CallsFromOtherThreadsAreServedWhileTheGuiThreadRendersToo) {
  constexpr int kThreads = 3;
  std::atomic<int> finished{0};
  // Each thread writes only the element with its own index and the main thread reads them after
  // the joins, so no lock is needed. The vector must not change size while the threads run.
  std::vector<std::string> failures(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // i is captured by value because the loop goes on changing it; the rest is captured by
    // reference and outlives the threads, which are joined below.
    threads.emplace_back([&, i] {
      // An exception leaving a thread's function would end the whole program through
      // std::terminate, so its text is kept for the main thread to report.
      try {
        generate_pdf_from_html(*renderer_,
                               document("@page { size: A4; }", "<p>Documento de hilo " + std::to_string(i) + "</p>"),
                               (dir_ / ("thread" + std::to_string(i) + ".pdf")).string());
      } catch (const std::exception& e) {
        failures[i] = e.what();
      }
      // Counted after a failure too; otherwise the loop that waits for all the threads would never
      // end.
      ++finished;
    });
  }
  // The GUI thread renders one of its own meanwhile, then keeps serving the queue.
  generate_pdf_from_html(*renderer_, document("@page { size: A4; }", "<p>Documento principal</p>"),
                         (dir_ / "main.pdf").string());
  while (finished < kThreads) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
  // Joining comes only once all have finished: a join blocks the GUI thread, and a conversion
  // still waiting to be served by it would then wait forever.
  for (auto& t : threads) t.join();

  for (int i = 0; i < kThreads; ++i) {
    EXPECT_EQ(failures[i], "") << i;
    EXPECT_NE(pdf_text(dir_ / ("thread" + std::to_string(i) + ".pdf")).find("Documento de hilo " + std::to_string(i)),
              std::string::npos);
  }
  EXPECT_NE(pdf_text(dir_ / "main.pdf").find("Documento principal"), std::string::npos);
}

TEST_F(WebPdfRendererTest, MoreDocumentsThanPagesEachComeOutWithTheirOwnTextAndPages) {
  // Short and long documents, some beyond the inline limit, all in flight at once: each
  // page of the pool must print the document it was given, never a neighbour's.
  constexpr int kDocuments = 8;
  std::atomic<int> finished{0};
  std::vector<std::string> failures(kDocuments);
  std::vector<std::thread> threads;
  // The searches below rely on no text being part of another. That holds for the single digits 0
  // to 7; from ten documents on, the text of 1 would also be found in that of 10.
  const auto text_of = [](int i) { return "Documento concurrente " + std::to_string(i); };
  // The page counts run 1, 2, 3, 1, 2, 3, 1, 2, so neighbours differ in length and a swapped
  // document shows in its page count as well.
  const auto pages_of = [](int i) { return 1 + i % 3; };
  for (int i = 0; i < kDocuments; ++i) {
    threads.emplace_back([&, i] {
      std::string body;
      for (int p = 0; p < pages_of(i); ++p) body += "<p style=\"page-break-after: always\">" + text_of(i) + "</p>";
      // This picks documents 3 and 7, so large and small ones are in flight together.
      if (i % 4 == 3) body += "<!--" + std::string(1'600'000, 'x') + "-->";  // spooled to a file
      try {
        generate_pdf_from_html(*renderer_, document("@page { size: A4; }", body),
                               (dir_ / ("pool" + std::to_string(i) + ".pdf")).string());
      } catch (const std::exception& e) {
        failures[i] = e.what();
      }
      ++finished;
    });
  }
  while (finished < kDocuments) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
  for (auto& t : threads) t.join();

  for (int i = 0; i < kDocuments; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(failures[i], "");
    const auto pdf = dir_ / ("pool" + std::to_string(i) + ".pdf");
    const std::string text = pdf_text(pdf);
    EXPECT_NE(text.find(text_of(i)), std::string::npos);
    for (int j = 0; j < kDocuments; ++j) {
      if (j == i) continue;
      EXPECT_EQ(text.find(text_of(j)), std::string::npos) << j;
    }
    EXPECT_EQ(pdf_info(pdf).pages, pages_of(i));
  }
  EXPECT_LE(renderer_->open_pages(), platform::WebPdfRenderer::max_pages());
}

TEST_F(WebPdfRendererTest, ReplacesAnExistingFileAndRefusesAMissingFolder) {
  auto pdf = dir_ / "again.pdf";
  write_file(pdf, "old content");
  generate_pdf_from_html(*renderer_, document("", "<p>Nueva versión</p>"), pdf.string());
  // rfind from position 0 can match only at the very start, which makes it a "begins with" test:
  // the old content must be gone, not merely followed by a PDF.
  EXPECT_EQ(read_file(pdf).rfind("%PDF-", 0), 0u);

  auto missing = dir_ / "no_such_folder" / "x.pdf";
  // The folder is not created on the caller's behalf: the conversion throws, and the check below
  // confirms that the parent is still absent.
  EXPECT_THROW(generate_pdf_from_html(*renderer_, document("", "<p>x</p>"), missing.string()), UserError);
  EXPECT_FALSE(std::filesystem::exists(missing.parent_path()));
  // Nothing else is left in the folder: no temporary file.
  int entries = 0;
  for (auto& e : std::filesystem::directory_iterator(dir_.path())) (void)e, ++entries;
  EXPECT_EQ(entries, 1);
}

// The application's renderer is one per process; the document services convert through it
// until the shell closes it, and are refused at once afterwards.
TEST(ProcessPdfRenderer, DocumentServicesConvertThroughItUntilItIsClosed) {
  // This test has no fixture, so it asks for the Qt application itself, before the renderer is
  // first requested.
  qt_test_app();
  TempDir dir;
  const auto renderer = platform::process_pdf_renderer();
  EXPECT_EQ(platform::process_pdf_renderer(), renderer);  // one per process
  const DocumentService documents(nullptr, renderer);
  auto pdf = dir / "installed.pdf";
  documents.generate_pdf_from_html(document("@page { size: 80mm 297mm; margin: 3mm; }", "<p>Ticket</p>"), pdf.string());
  const auto info = pdf_info(pdf);
  EXPECT_EQ(info.pages, 1);
  EXPECT_NEAR(info.width, 226.77, 1.0);
  EXPECT_NE(pdf_text(pdf).find("Ticket"), std::string::npos);
  // The closed renderer is the same object for the whole process, so a later test that needs it
  // open would fail. The refused conversion must also leave no file behind.
  renderer->close();
  EXPECT_THROW(documents.generate_pdf_from_html(document("", "<p>x</p>"), (dir / "late.pdf").string()), UserError);
  EXPECT_FALSE(std::filesystem::exists(dir / "late.pdf"));
}

}  // namespace
