// DOCX to PDF: an installed Microsoft Word when the platform registered a converter for
// it, otherwise LibreOffice run headless as a child process (argument list, no shell).
#include <cstdlib>
#include <filesystem>

#include "services/documents/document_service.h"
#include "utils/atomic_file.h"
#include "utils/command_runner.h"
#include "utils/hardware_fingerprint.h"
#include "utils/logging.h"
#include "utils/os_utils.h"
#include "utils/text.h"

namespace nubelia {
namespace fs = std::filesystem;

namespace {

// Turns a DOCX file into a PDF, giving the registered Word converter the first try and falling
// back to a LibreOffice child process when there is none or it throws. The short conversion
// overload only supplies the default time limit; the long one does the work and asks
// find_libreoffice for a program path when it needs one. LibreOffice picks its own output name, so
// the result is moved to the requested path afterwards. Missing program, timeout and failed run
// come back as distinct ConversionError values with a message.
constexpr std::chrono::seconds kLibreofficeTimeout{30};

#ifdef _WIN32
// `where soffice`: the first line it prints.
std::optional<std::string> where_soffice() {
  try {
    // The tool is started by its full path under SystemRoot, so finding it does not itself depend
    // on the search path.
    const char* root = std::getenv("SystemRoot");
    const std::string where = std::string(root ? root : "C:\\Windows") + "\\System32\\where.exe";
    auto r = run_command({where, "soffice"}, std::chrono::hours(24));
    if (r.exit_status != 0) return std::nullopt;
    const std::string out = strip(r.output);
    return out.substr(0, out.find('\n'));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// An unset variable stays in the result as literal text, such as %ProgramFiles%\LibreOffice\..., a
// path that normally does not exist, so find_libreoffice just moves on to the next candidate.
std::string expand(const char* variable, const std::string& rest) {
  const char* value = std::getenv(variable);
  return (value ? std::string(value) : "%" + std::string(variable) + "%") + rest;
}
#endif

}  // namespace

std::optional<std::string> find_libreoffice() {
  // With an error code, exists reports an unreadable path as absent instead of throwing, so one
  // bad candidate does not stop the search.
  std::error_code ec;
#ifdef _WIN32
  const std::vector<std::string> candidates = {
      "C:\\Program Files\\LibreOffice\\program\\soffice.exe",
      "C:\\Program Files (x86)\\LibreOffice\\program\\soffice.exe",
      expand("ProgramFiles", "\\LibreOffice\\program\\soffice.exe"),
      expand("ProgramFiles(x86)", "\\LibreOffice\\program\\soffice.exe"),
  };
  // The search path wins over the fixed install folders, so a copy the user put on the path is
  // preferred.
  if (auto found = where_soffice()) return found;
  for (const auto& c : candidates)
    if (fs::exists(c, ec)) return c;
  return std::nullopt;
#else
  std::vector<std::string> candidates;
  if (platform_system_name() == "Darwin")
    candidates = {"/Applications/LibreOffice.app/Contents/MacOS/soffice", "/opt/homebrew/bin/soffice",
                  "/usr/local/bin/soffice"};
  // These are appended after any macOS paths, so order is preference: the first candidate that
  // resolves is returned.
  for (const char* c : {"libreoffice", "/usr/bin/libreoffice", "/snap/bin/libreoffice", "/usr/bin/soffice", "soffice"})
    candidates.emplace_back(c);
  for (const auto& c : candidates) {
    if (fs::path(c).is_absolute()) {
      if (fs::exists(c, ec)) return c;
      continue;  // `which` of a missing absolute path finds nothing either
    }
    // A bare command name: looked up on the search path as `which` does.
    const std::string found = find_program_on_path(c);
    // A search path entry may be relative; making the hit absolute keeps it valid if the working
    // directory changes later.
    if (!found.empty()) return fs::absolute(found, ec).string();
  }
  return std::nullopt;
#endif
}

Outcome<void, DocumentService::ConversionError> DocumentService::convert_docx_to_pdf(
    const std::string& docx_path, const std::string& pdf_path) const {
  return convert_docx_to_pdf(docx_path, pdf_path, kLibreofficeTimeout);
}

// The timeout limits only the LibreOffice run; the Word converter is called without one.
Outcome<void, DocumentService::ConversionError> DocumentService::convert_docx_to_pdf(
    const std::string& docx_path, const std::string& pdf_path, std::chrono::milliseconds timeout) const {
  const std::string system = platform_system_name();
  if (const auto& word = word_converter) {
    try {
      word->convert(docx_path, pdf_path);
      return {};
    } catch (const std::exception&) {
      // Word failed: LibreOffice gets its turn.
      log_swallowed(*get_logger("services.document_service"), "Conversion through Word");
    }
  }

  const auto soffice = find_libreoffice();
  if (!soffice) {
    if (system == "Windows")
      return {ConversionError::no_converter,
              "LibreOffice not found.\n\nPlease install LibreOffice from:\nhttps://www.libreoffice.org/download/\n\n"
              "Or install Microsoft Word so the document can be converted with it."};
    return {ConversionError::no_converter,
            "LibreOffice not found.\n\nPlease install LibreOffice:\n  Ubuntu/Debian: sudo apt-get install libreoffice\n"
            "  Fedora: sudo dnf install libreoffice\n  macOS: brew install libreoffice"};
  }

  try {
    const fs::path pdf(pdf_path);
    // A bare file name such as out.pdf has no parent, so the current directory serves as the
    // output folder.
    const fs::path out_dir = pdf.has_parent_path() ? pdf.parent_path() : fs::current_path();
    auto result = run_command({*soffice, "--headless", "--convert-to", "pdf", "--outdir", out_dir.string(), docx_path},
                              timeout, CommandOptions{true});
    if (result.exit_status != 0)
      return {ConversionError::failed, "LibreOffice conversion failed.\n\nError: " + result.error_output};
    // LibreOffice names its output after the input: /tmp/inv.docx with target /out/A-1.pdf
    // produces /out/inv.pdf. Exit status 0 alone is not taken as success; this file must also
    // exist.
    const fs::path produced = out_dir / (fs::path(docx_path).stem().string() + ".pdf");
    if (!fs::exists(produced))
      return {ConversionError::failed,
              "LibreOffice did not create the expected PDF file.\n\nExpected: " + produced.string()};
    std::error_code ec;
    // Compares the files themselves, not the spelling of their paths. A target that does not exist
    // yet counts as different, so the rename branch runs.
    if (!fs::equivalent(produced, pdf, ec)) {
      rename_into_place(produced, pdf);
    } else {
      sync_file(pdf);
      sync_folder(out_dir);
    }
    return {};
  } catch (const CommandTimeout&) {
    return {ConversionError::timed_out, "LibreOffice conversion timed out (30 seconds)."};
  } catch (const std::exception& e) {
    // Exceptions from the file system calls above also land here and become a failed result
    // instead of reaching the caller.
    return {ConversionError::failed, std::string("Error during conversion: ") + e.what()};
  }
}

}  // namespace nubelia
