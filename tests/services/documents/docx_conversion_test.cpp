// DOCX to PDF through Word or LibreOffice: a stand-in `libreoffice` script first on PATH
// (found before an installed LibreOffice) records its arguments and plays the outcomes; a
// registered Word converter goes first.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "services/documents/document_service.h"
#include "support/test_support.h"

using namespace nubelia;
using namespace nubelia::test;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Runs the DOCX conversion against a scripted program placed first on the search path. Set-up
// builds input, output and program folders in a temporary directory and changes PATH for the whole
// process; tear-down puts it back. Each test installs a script body, converts the same document,
// then checks the answer, the PDF and the arguments the script wrote down. The case without
// LibreOffice may run in a child process with another root, which sends its result back through a
// pipe. A scripted Word converter shows which of the two programs is tried first.
class DocxConversion : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = std::getenv("PATH");
    old_path_ = old ? old : "";
    fs::create_directories(dir / "bin");
    // The program folder comes first so that the script wins the search. The system folders stay
    // because the script itself calls tools such as basename and sleep.
    setenv("PATH", ((dir / "bin").string() + ":/usr/bin:/bin").c_str(), 1);
    fs::create_directories(dir / "in");
    fs::create_directories(dir / "out");
    write_file(docx(), "docx bytes");
  }
  void TearDown() override { setenv("PATH", old_path_.c_str(), 1); }

  // The stand-in: records its arguments, then runs `body` (with $outdir and $stem set).
  void stand_in(const std::string& body) {
    const auto script = dir / "bin" / "libreoffice";
    // Argument 5 is the output folder and argument 6 the document. The shell strips the shortest
    // suffix, so a.b.docx gives the stem a.b, and a body can write its PDF where the converter
    // looks for it. Each run overwrites args.txt, so the file describes the latest one.
    write_file(script, "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" > '" + (dir / "args.txt").string() +
                           "'\noutdir=\"$5\"\nbase=$(basename \"$6\")\nstem=\"${base%.*}\"\n" + body + "\n");
    // Without the execute permission the script could not be started as a program.
    fs::permissions(script, fs::perms::owner_all);
  }
  // The extra dot in the name shows that only the last extension is replaced: the produced file is
  // a.b.pdf, not a.pdf.
  std::string docx() const { return (dir / "in" / "a.b.docx").string(); }

  TempDir dir;
  std::string old_path_;
  DocumentService service;
};

// Plays Word: it writes a PDF that names its source, or throws when told to fail. The test keeps a
// shared pointer to it, so it can change the outcome between conversions.
class ScriptedWord : public WordConverter {
 public:
  explicit ScriptedWord(bool fails) : fail(fails) {}
  void convert(const std::string& docx_path, const std::string& pdf_path) override {
    // Counted before the throw, so failed attempts are included.
    ++calls;
    if (fail) throw std::runtime_error("Word is not running");
    write_file(pdf_path, "from word " + docx_path);
  }
  bool fail;
  int calls = 0;
};

// What the search and the conversion answer (search_here); search_in_empty_root asks the
// same in a child whose root is an empty folder, where no LibreOffice is installed: the
// search checks fixed install paths, which no search path can hide. Nothing when the child
// cannot change its root (that needs root).
struct Unfound {
  bool found;
  bool ok;
  std::string message;
};

// Takes both answers in the same process, so the search and the conversion see the same root and
// PATH.
Unfound search_here(const DocumentService& service, const std::string& docx, const std::string& pdf) {
  const bool found = find_libreoffice().has_value();
  const auto outcome = service.convert_docx_to_pdf(docx, pdf);
  return {found, outcome.ok(), outcome.message()};
}

// Forks because a change of root holds for the rest of a process's life and would spoil the later
// tests. An empty result means that no answer could be had, which is different from an answer that
// LibreOffice was not found.
std::optional<Unfound> search_in_empty_root(const fs::path& empty, const DocumentService& service,
                                            const std::string& docx, const std::string& pdf) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return std::nullopt;
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe_fds[0]);
    // Changing the root does not move the working folder, so the child also steps into the new
    // root. It leaves with _exit, which skips the exit handlers and the buffered output copied
    // from the parent.
    if (::chroot(empty.c_str()) != 0 || ::chdir("/") != 0) _exit(2);
    const Unfound here = search_here(service, docx, pdf);
    // Two flag characters followed by the message: 00 and then the text means not found and not
    // converted.
    const std::string out = std::string(here.found ? "1" : "0") + (here.ok ? "1" : "0") + here.message;
    // A write to a pipe may take fewer bytes than offered, so the loop continues from where the
    // last one stopped.
    for (std::size_t at = 0; at < out.size();) {
      const ssize_t n = ::write(pipe_fds[1], out.data() + at, out.size() - at);
      if (n <= 0) _exit(3);
      at += static_cast<std::size_t>(n);
    }
    _exit(0);
  }
  ::close(pipe_fds[1]);
  if (child < 0) {
    ::close(pipe_fds[0]);
    return std::nullopt;
  }
  std::string out;
  char buf[4096];
  // Reads until the end of the stream, which comes once the child has gone, because the parent has
  // closed its own write end. Reading before waiting matters: a child blocked on a full pipe would
  // never exit.
  for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  // Accepts the answer only from a child that ended normally with code 0 and sent at least the two
  // flags.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || out.size() < 2) return std::nullopt;
  return Unfound{out[0] == '1', out[1] == '1', out.substr(2)};
}

}  // namespace

// The program names its output after the document, a.b.pdf, while the caller asked for
// invoice.pdf. The older file there must be replaced, and the intermediate name must be gone.
TEST_F(DocxConversion, LibreOfficeRunsHeadlessAndTheFileTakesTheRequestedName) {
  stand_in("echo produced > \"$outdir/$stem.pdf\"");
  const auto pdf = dir / "out" / "invoice.pdf";
  write_file(pdf, "an older file");
  const auto ok_outcome = service.convert_docx_to_pdf(docx(), pdf.string());
  const bool ok = ok_outcome.ok();
  const std::string message = ok_outcome.message();
  EXPECT_TRUE(ok) << message;
  EXPECT_EQ(message, "");
  // Fixes the whole command line, one argument per line, with the program's full path first.
  EXPECT_EQ(read_file(dir / "args.txt"), (dir / "bin" / "libreoffice").string() +
                                             "\n--headless\n--convert-to\npdf\n--outdir\n" + (dir / "out").string() +
                                             "\n" + docx() + "\n");
  EXPECT_EQ(read_file(pdf), "produced\n");
  EXPECT_FALSE(fs::exists(dir / "out" / "a.b.pdf"));
  EXPECT_EQ(find_libreoffice(), (dir / "bin" / "libreoffice").string());
}

TEST_F(DocxConversion, FileProducedInPlaceStays) {
  stand_in("echo produced > \"$outdir/$stem.pdf\"");
  // Same base name in the output folder, and a bare name in the working folder.
  const auto ok_outcome = service.convert_docx_to_pdf(docx(), (dir / "out" / "a.b.pdf").string());
  const bool ok = ok_outcome.ok();
  const std::string message = ok_outcome.message();
  EXPECT_TRUE(ok) << message;
  EXPECT_EQ(read_file(dir / "out" / "a.b.pdf"), "produced\n");

  // The working folder belongs to the whole process, so it is restored before the results are
  // checked.
  const auto previous = fs::current_path();
  fs::current_path(dir / "out");
  const auto ok2_outcome = service.convert_docx_to_pdf(docx(), "a.b.pdf");
  const bool ok2 = ok2_outcome.ok();
  const std::string message2 = ok2_outcome.message();
  // A bare name that differs from the document's stem also has to be renamed within the working
  // folder.
  const auto ok3_outcome = service.convert_docx_to_pdf(docx(), "other.pdf");
  const bool ok3 = ok3_outcome.ok();
  const std::string message3 = ok3_outcome.message();
  fs::current_path(previous);
  EXPECT_TRUE(ok2) << message2;
  EXPECT_TRUE(ok3) << message3;
  EXPECT_TRUE(fs::exists(dir / "out" / "other.pdf"));
  // The recorded arguments are from the last run: a bare file name was turned into the full path
  // of the working folder for the output option.
  EXPECT_NE(read_file(dir / "args.txt").find("--outdir\n" + (dir / "out").string() + "\n"), std::string::npos);
}

// Covers a program that fails with an error text, one that reports success but writes nothing, and
// one that runs past its limit. In none of them may a file appear under the requested name.
TEST_F(DocxConversion, FailureMessages) {
  const auto pdf = (dir / "out" / "r.pdf").string();
  struct Case {
    const char* body;
    std::string expected;
  } cases[] = {
      {"echo 'source file could not be loaded' >&2\nexit 3",
       "LibreOffice conversion failed.\n\nError: source file could not be loaded\n"},
      {"exit 0",
       "LibreOffice did not create the expected PDF file.\n\nExpected: " + (dir / "out" / "a.b.pdf").string()},
      {"exec sleep 30", "LibreOffice conversion timed out (30 seconds)."},
  };
  for (const auto& c : cases) {
    stand_in(c.body);
    // The short limit makes the sleeping script run out of time quickly. Its exec replaces the
    // shell with sleep, so there is one process and not a shell with a child.
    const auto ok_outcome = service.convert_docx_to_pdf(docx(), pdf, 500ms);
    const bool ok = ok_outcome.ok();
    const std::string message = ok_outcome.message();
    EXPECT_FALSE(ok) << c.body;
    EXPECT_EQ(message, c.expected);
    EXPECT_FALSE(fs::exists(pdf));
  }
  // An output folder that does not exist: LibreOffice writes nothing there.
  stand_in("echo produced > \"$outdir/$stem.pdf\" || exit 1");
  // The redirection fails in a missing folder and the script exits with 1, so this is a failed run
  // and not a missing file.
  const auto ok_outcome = service.convert_docx_to_pdf(docx(), (dir / "none" / "r.pdf").string());
  const bool ok = ok_outcome.ok();
  const std::string message = ok_outcome.message();
  EXPECT_FALSE(ok);
  // Compares just the start, because the rest is the shell's own wording.
  EXPECT_EQ(message.rfind("LibreOffice conversion failed.\n\nError: ", 0), 0u) << message;
}

TEST_F(DocxConversion, NotFound) {
  setenv("PATH", (dir / "bin").string().c_str(), 1);  // empty folder: no stand-in
  const std::string expected =
      "LibreOffice not found.\n\nPlease install LibreOffice:\n  Ubuntu/Debian: sudo apt-get install libreoffice\n"
      "  Fedora: sudo dnf install libreoffice\n  macOS: brew install libreoffice";
  const auto pdf = dir / "out" / "r.pdf";
  // These are fixed places outside the test's PATH, so emptying PATH is not enough on a machine
  // that has LibreOffice in one of them.
  bool installed = false;
  for (const char* p : {"/usr/bin/libreoffice", "/snap/bin/libreoffice", "/usr/bin/soffice"})
    installed = installed || fs::exists(p);
  fs::create_directories(dir / "empty-root");
  // Uses the child with an empty root only when an installed copy would be found; otherwise the
  // question is asked directly in this process.
  const auto answer = installed ? search_in_empty_root(dir / "empty-root", service, docx(), pdf.string())
                                : std::optional(search_here(service, docx(), pdf.string()));
  // No answer means that the child could not be set up, so the test is skipped and not failed.
  if (!answer) GTEST_SKIP() << "LibreOffice is installed and a root without it needs root";
  EXPECT_FALSE(answer->found);
  EXPECT_FALSE(answer->ok);
  EXPECT_EQ(answer->message, expected);
  EXPECT_FALSE(fs::exists(pdf));
}

// The two programs write different text, so the content of the PDF tells which one produced it.
TEST_F(DocxConversion, WordGoesFirst) {
  stand_in("echo libreoffice > \"$outdir/$stem.pdf\"");
  auto word = std::make_shared<ScriptedWord>(false);
  service.word_converter = word;
  const auto pdf = dir / "out" / "w.pdf";
  const auto ok_outcome = service.convert_docx_to_pdf(docx(), pdf.string());
  const bool ok = ok_outcome.ok();
  const std::string message = ok_outcome.message();
  EXPECT_TRUE(ok);
  EXPECT_EQ(read_file(pdf), "from word " + docx());
  EXPECT_FALSE(fs::exists(dir / "args.txt"));  // LibreOffice never ran

  // A failing Word hands over to LibreOffice without a word about it.
  word->fail = true;
  const auto ok2_outcome = service.convert_docx_to_pdf(docx(), pdf.string());
  const bool ok2 = ok2_outcome.ok();
  const std::string message2 = ok2_outcome.message();
  EXPECT_TRUE(ok2) << message2;
  // The file now holds the script's text, so the second run replaced the PDF that Word had
  // written.
  EXPECT_EQ(read_file(pdf), "libreoffice\n");
  // Word was tried in both runs: its failure in the second did not keep it from being asked first.
  EXPECT_EQ(word->calls, 2);
}
