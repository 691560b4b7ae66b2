#include "services/documents/pdf_renderer.h"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <random>
#include <system_error>

#include "utils/atomic_file.h"
#include "utils/errors.h"

namespace nubelia {
namespace fs = std::filesystem;

namespace {
// A name beside the target that no other conversion picks: the process id would not do
// across threads, so a counter and a random part go in.
fs::path temporary_sibling(const fs::path& target) {
  static std::atomic<unsigned> counter{0};
  thread_local std::mt19937 rng{std::random_device{}()};
  auto name =
      "." + target.filename().string() + "." + std::to_string(counter++) + "." + std::to_string(rng()) + ".part";
  return target.parent_path() / name;
}
}  // namespace

void generate_pdf_from_html(const std::shared_ptr<PdfRenderer>& renderer, const std::string& html,
                            const std::string& output_path, const PdfFinish* finish) {
  if (!renderer) throw UserError("The PDF renderer is not available");
  generate_pdf_from_html(*renderer, html, output_path, finish);
}

void generate_pdf_from_html(PdfRenderer& renderer, const std::string& html, const std::string& output_path,
                            const PdfFinish* finish) {
  const fs::path target(output_path);
  const fs::path temp = temporary_sibling(target);
  std::ofstream out(temp, std::ios::binary | std::ios::trunc);
  if (!out) throw UserError("Cannot write the PDF file: " + output_path);

  PdfRenderStatus status;
  try {
    status = renderer.render(html, out, "utf-8");
    out.close();
  } catch (...) {
    out.close();
    std::error_code ec;
    fs::remove(temp, ec);
    throw;
  }
  std::error_code ec;
  if (status.err > 0) {
    fs::remove(temp, ec);
    throw UserError("PDF generation failed with " + std::to_string(status.err) + " errors");
  }
  if (out.fail()) {
    fs::remove(temp, ec);
    throw UserError("Cannot write the PDF file: " + output_path);
  }
  // Synced before and after its rename: a power cut never leaves an empty file under the
  // final name while the store holds the invoice it belongs to.
  try {
    if (finish) {
      finish->finish(temp, target);
    } else {
      rename_into_place(temp, target);
    }
  } catch (const std::exception& e) {
    fs::remove(temp, ec);
    throw UserError("Cannot write the PDF file: " + output_path + ": " + e.what());
  }
  fs::remove(temp, ec);
}

}  // namespace nubelia
