#pragma once
// HTML and CSS to PDF. The core only knows this interface; the platform layer supplies the
// implementation (a hidden web view) and the composition root hands it to the services that
// print.
#include <filesystem>
#include <memory>
#include <ostream>
#include <string>

namespace nubelia {

// What one conversion reports: the number of errors met (0 means success) and, when there
// were any, a short text for the log.
struct PdfRenderStatus {
  int err = 0;
  std::string message;
};

class PdfRenderer {
 public:
  virtual ~PdfRenderer() = default;
  // Lays out `html` (a complete, self-contained document in `encoding`) and writes the PDF
  // into `dest`, an open binary stream. CSS @page sizes and margins are honoured; without
  // an @page rule the pages are A4 portrait. May be called from any thread.
  virtual PdfRenderStatus render(const std::string& html, std::ostream& dest, const std::string& encoding) = 0;
  // How many documents it lays out at the same time; callers with many documents keep
  // that many going.
  virtual int pages() const { return 1; }
};

// Converts `html` into the PDF at `output_path`. The PDF is written to a temporary file in
// the same folder and renamed into place only when the renderer reported no error, so a
// failed conversion never leaves a broken PDF under the final name; the file is synced
// before the rename and its folder after it.
// Throws UserError: no renderer (an empty pointer), a folder that does not exist, a write
// failure, or "PDF generation failed with N errors". Errors thrown by the renderer pass unchanged.
// `finish`, when given, puts the complete, unsynced rendered file in the target's place
// instead (a caller that signs the PDF first).
class PdfFinish {
 public:
  virtual ~PdfFinish() = default;
  // Must sync what it renames in and the folder after, and may leave the rendered file
  // behind (it is removed).
  virtual void finish(const std::filesystem::path& rendered, const std::filesystem::path& target) const = 0;
};
void generate_pdf_from_html(const std::shared_ptr<PdfRenderer>& renderer, const std::string& html,
                            const std::string& output_path, const PdfFinish* finish = nullptr);
void generate_pdf_from_html(PdfRenderer& renderer, const std::string& html, const std::string& output_path,
                            const PdfFinish* finish = nullptr);

}  // namespace nubelia
