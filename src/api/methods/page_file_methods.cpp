// Page methods of page files and links: read_file_base64, save_text_file,
// open_external_url.
#include "api/methods/report_methods.h"

#include <filesystem>

#include "api/methods/report_method_support.h"
#include "api/page_paths.h"
#include "api/page_values.h"
#include "services/documents/document_html.h"
#include "utils/atomic_file.h"
#include "utils/errors.h"
#include "utils/text.h"

namespace nubelia::api {
namespace {

namespace fs = std::filesystem;
using namespace report_support;

// Base64 writes 4 characters for each 3 bytes, so a file of exactly 5242880 bytes becomes 6990508
// characters. That size still passes, as read_file_base64 refuses what is above the cap.
constexpr std::uint64_t kReadCap = 5242880;  // 5 MiB: the answer stays about 7 MB of text

// Judged by the file name alone; the bytes are not looked at.
std::string media_type(const fs::path& path) {
  static const std::pair<const char*, const char*> types[] = {
      {".pdf", "application/pdf"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".svg", "image/svg+xml"},
      {".webp", "image/webp"},
      {".txt", "text/plain"},
      {".csv", "text/csv"},
      {".html", "text/html"},
      {".htm", "text/html"},
      {".json", "application/json"},
      {".xml", "application/xml"},
      {".zip", "application/zip"},
      {".docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {".xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
  };
  // Lower case first, so "SCAN.PDF" matches ".pdf". Just the last extension counts:
  // "backup.tar.gz" gives ".gz", which is not in the table and falls through to the general type,
  // as does a name without an extension.
  const std::string extension = to_lower_ascii(path.extension().string());
  for (const auto& [ext, type] : types) {
    if (extension == ext) return type;
  }
  return "application/octet-stream";
}

Json read_file_base64(const ReportContext& ctx, const Json& path) {
  // Tested before the conversion to text below, which would throw on any other JSON type.
  if (!path.is_string()) return refusal("not_allowed");
  const PageSource source = open_page_source(
      path.get<std::string>(), page_source_rules(ctx.bridge.folders(), ctx.database_path, ctx.config.get()));
  // A missing file is told apart; every other reason for refusal is answered with the same
  // "not_allowed".
  if (!source) return refusal(source.refusal == SourceRefusal::not_found ? "not_found" : "not_allowed");
  // The size is compared before read_all, so a file above the cap is not loaded into memory just
  // to be refused.
  if (source.size > kReadCap) return Json{{"ok", false}, {"reason", "too_large"}, {"size", source.size}};
  const std::string bytes = source.read_all();
  return Json{{"ok", true},
              {"mime", media_type(source.path)},
              {"data", document_html::base64(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size())},
              {"size", bytes.size()}};
}

Json save_text_file(const ReportContext& ctx, const Json& content, const Json& default_filename) {
  if (!content.is_string()) throw InvalidValueError("content must be text, got " + content.dump());
  std::string name = page_text(default_filename);
  // The dialog needs a name to propose, so a blank one is replaced.
  if (name.empty()) name = "export.txt";
  const SaveDialogChoice choice = ask_save_path(ctx.bridge, {"Text files (*.txt)", "All files (*.*)"}, name, "");
  // Tested before the empty path, so that a missing window is not answered as a cancelled dialog.
  if (choice.no_window) return Json{{"ok", false}, {"error", "no window"}};
  if (choice.path.empty()) return cancelled();
  // Even a path the user picked is never the database or the settings file.
  const PageDestination dest = page_destination(ctx.bridge.folders(), ctx.database_path, ctx.config.get(),
                                                ctx.bridge.save_dialog_answers(), choice.path);
  if (!dest) return refusal(dest.reason());
  // The content goes to the temporary path handed to the lambda, not to dest.path. The answer
  // names the path write_page_export returns, so keep using that result.
  const fs::path file = write_page_export(dest.path, [&](const fs::path& temporary) {
    write_file_atomically(temporary, content.get<std::string>(), 0644);
  });
  return written(file.string());
}

Json open_external_url(const ReportContext& ctx, const Json& url_value) {
  const std::string url = url_value.is_string() ? url_value.get<std::string>() : std::string();
  // Null goes on as the empty text and is left to link_refusal; a number, list or object stops
  // here.
  if (!url_value.is_string() && !url_value.is_null()) return Json{{"ok", false}, {"error", "invalid url"}};
  // The scheme check must stay ahead of open_link, which hands the link to the system.
  if (auto refused = link_refusal(url, {"http", "https"})) return *refused;
  return open_link(ctx.bridge, url, "webbrowser.open failed");
}

}  // namespace

void register_page_file_methods(MethodRegistry& r, const ReportContext& ctx) {
  const Json none = Json::object();
  // The lambda holds its own copy of the context, since it runs long after this function has
  // returned.
  r.add("read_file_base64", {loose("path")}, none, [ctx](const Args& a) {
    return answer_or_failure("read_file_base64 failed", [&] { return read_file_base64(ctx, a[0]); });
  });
  r.add("save_text_file", {loose("content"), loose("default_filename", "")}, none, [ctx](const Args& a) {
    return answer_or_failure("save_text_file failed", [&] { return save_text_file(ctx, a[0], a[1]); });
  });
  r.add("open_external_url", {loose("url")}, none, [ctx](const Args& a) { return open_external_url(ctx, a[0]); });
}

}  // namespace nubelia::api
