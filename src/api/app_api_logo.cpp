// Logo page methods: pick an image, preview it as a data URL, remember its path in the
// setting "last_logo_path" (read as the logo of budgets, batches and recurring invoices).
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <typeinfo>

#include "api/app_api.h"
#include "api/page_answers.h"
#include "api/file_dialogs.h"
#include "api/page_values.h"
#include "services/documents/document_html.h"
#include "utils/logging.h"
#include "utils/text.h"

namespace nubelia::api {
namespace {

// Media types by file extension (letter case ignored). Only the "image/" ones pass the
// preview; the others are here so that a document is told apart from an unknown name.
const std::map<std::string, std::string>& media_types() {
  // Built once, on the first call. Keys are lower case with the leading dot, the form
  // media_type_of() looks up; a key written as ".PNG" would never be found.
  static const std::map<std::string, std::string> table = {
      {".png", "image/png"},          {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},        {".jpe", "image/jpeg"},
      {".gif", "image/gif"},          {".bmp", "image/bmp"},
      {".tif", "image/tiff"},         {".tiff", "image/tiff"},
      {".svg", "image/svg+xml"},      {".ico", "image/vnd.microsoft.icon"},
      {".heic", "image/heic"},        {".heif", "image/heif"},
      {".avif", "image/avif"},        {".ief", "image/ief"},
      {".ras", "image/x-cmu-raster"}, {".pnm", "image/x-portable-anymap"},
      {".pbm", "image/x-portable-bitmap"}, {".pgm", "image/x-portable-graymap"},
      {".ppm", "image/x-portable-pixmap"}, {".rgb", "image/x-rgb"},
      {".xbm", "image/x-xbitmap"},    {".xpm", "image/x-xpixmap"},
      {".xwd", "image/x-xwindowdump"},
      {".pdf", "application/pdf"},    {".txt", "text/plain"},
      {".html", "text/html"},         {".htm", "text/html"},
      {".css", "text/css"},           {".csv", "text/csv"},
      {".json", "application/json"},  {".xml", "text/xml"},
      {".zip", "application/zip"},    {".js", "text/javascript"},
  };
  return table;
}

// The name alone decides, by its last extension: "Logo.JPG" gives ".jpg" and then "image/jpeg". A
// name without an extension, or with one the table lacks, gives an empty string, which
// get_logo_preview() turns down like a non-image.
std::string media_type_of(const std::filesystem::path& path) {
  const auto ext = to_lower_ascii(path.extension().string());
  auto it = media_types().find(ext);
  return it == media_types().end() ? std::string() : it->second;
}

// Loads the whole file into memory, so get_logo_preview() calls it only after its size check. A
// file that cannot be opened throws, and the catch there turns that into an error answer.
std::string read_bytes(const std::filesystem::path& path) {
  // Binary mode keeps the bytes as stored; text mode on Windows would alter line ends and damage
  // the image.
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw std::runtime_error("cannot read " + path.string());
  return data;
}

// A path argument: null counts as empty; text is trimmed; anything else is a failure.
std::string path_argument(const Json& value) {
  if (value.is_null()) return "";
  if (!value.is_string()) throw std::invalid_argument("the path must be text, got " + value.dump());
  return page_text(value);
}

}  // namespace

// A dialog may answer one string or a list: ["a.png", "b.png"] gives "a.png". Null, an empty list
// or a first element that is not text gives an empty string, which callers here and in
// bridge_state.cpp read as a cancelled dialog.
std::string first_dialog_path(const Json& answer) {
  if (answer.is_string()) return answer.get<std::string>();
  if (answer.is_array() && !answer.empty() && answer.front().is_string()) return answer.front().get<std::string>();
  return "";
}

// Used by dialogs that do not override it. It throws rather than answering nothing, because
// ask_save_path() would take an empty answer for a cancel by the user.
Json FileDialogs::save_file_dialog(std::uint64_t, const std::vector<std::string>&, const std::string&,
                                   const std::string&) {
  throw std::runtime_error("save dialogs are not available");
}

void AppApi::set_file_dialogs(std::shared_ptr<FileDialogs> dialogs) { file_dialogs_ = std::move(dialogs); }

// Only answers the chosen path; storing it is a separate call to set_saved_logo_path(). A missing
// window and a cancel are ordinary answers with ok false, while missing dialogs throw.
Json AppApi::pick_image_file(const Json& /*dialog_title: the platform's own title is kept*/) {
  auto host = window_host_;
  auto windows = host ? host->open_windows() : std::vector<std::uint64_t>{};
  if (windows.empty()) return Json{{"ok", false}, {"error", "no window"}};
  if (!file_dialogs_) throw std::runtime_error("file dialogs are not available");
  // The filter is narrower than media_types(): an .svg is not offered here, yet get_logo_preview()
  // accepts the path of one.
  auto answer = file_dialogs_->open_file_dialog(windows.front(), {"Image files (*.png;*.jpg;*.jpeg;*.gif;*.bmp)"},
                                                false, "");
  auto path = first_dialog_path(answer);
  if (path.empty()) return Json{{"ok", false}, {"cancelled", true}};
  return Json{{"ok", true}, {"path", path}};
}

// Reports the stored path only while something exists there. When it is gone the answer is an
// empty path with exists false, but the setting itself is not changed, so the logo shows up again
// once the file is back.
Json AppApi::get_saved_logo_path() {
  auto stored = _secure_config->get("last_logo_path", "");
  std::string path;
  if (truth_value(stored)) {
    if (!stored.is_string()) throw std::runtime_error("the saved logo path is not a path: " + stored.dump());
    path = stored.get<std::string>();
  }
  std::error_code ec;
  // The error_code form makes a path that cannot be examined count as missing instead of throwing.
  bool exists = !path.empty() && std::filesystem::exists(path, ec);
  return Json{{"ok", true}, {"path", exists ? path : std::string()}, {"exists", exists}};
}

// Existence is not checked here; get_saved_logo_path() does that at each read. Null or empty text
// stores an empty path, which is how a logo is cleared.
Json AppApi::set_saved_logo_path(const Json& path_arg) {
  auto path = path_argument(path_arg);
  // The choice must survive a restart: a value kept only in memory is reported, not hidden.
  if (!_secure_config->set("last_logo_path", path)) {
    auto why = _secure_config->get_last_error();
    throw std::runtime_error("the settings file could not be written" + (why.empty() ? "" : ": " + why));
  }
  return Json{{"ok", true}, {"path", path}};
}

// Expected refusals come back with a reason and exceptions with an error, so the page gets an
// answer in both cases. The checks run from cheap to costly: the file is read and encoded only
// once its kind, size and type have passed.
Json AppApi::get_logo_preview(const Json& path_arg) {
  namespace fs = std::filesystem;
  try {
    // Inside the try, so an argument that is not text also becomes an error answer.
    auto path = path_argument(path_arg);
    if (path.empty()) return Json{{"ok", false}, {"reason", "empty_path"}};
    std::error_code ec;
    // A missing path, a folder and a path that cannot be examined all end here as not_found.
    if (!fs::is_regular_file(path, ec)) return Json{{"ok", false}, {"reason", "not_found"}};
    // The cap keeps the answer that crosses the bridge bounded.
    constexpr std::uintmax_t kMaxBytes = 5 * 1024 * 1024;
    // This form throws if the file vanishes after the check above; the catch below answers for it.
    auto size = fs::file_size(path);
    // The limit is 5,242,880 bytes and a file of exactly that size passes. Base64 adds about a
    // third, so the largest data URL has roughly 7 million characters.
    if (size > kMaxBytes) return Json{{"ok", false}, {"reason", "too_large"}, {"size_bytes", size}};
    auto mime = media_type_of(path);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test;
    // "application/pdf" and the empty type both fail it.
    if (mime.rfind("image/", 0) != 0) return Json{{"ok", false}, {"reason", "not_an_image"}};
    auto bytes = read_bytes(path);
    auto encoded = document_html::base64(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    return Json{{"ok", true}, {"data_url", "data:" + mime + ";base64," + encoded}, {"mime", mime}, {"size_bytes", size}};
  } catch (const std::exception& e) {
    bridge_log()->error("get_logo_preview failed for {}\n{}: {}", text_form(path_arg), typeid(e).name(), e.what());
    return Json{{"ok", false}, {"error", e.what()}};
  }
}

// The handlers capture this object, so the registry must not run them after it is destroyed.
void AppApi::register_logo_methods() {
  auto& r = registry_;
  r.add({"pick_image_file", {text("dialog_title", "")}, [this](const Args& a) { return pick_image_file(a[0]); }});
  r.add({"get_saved_logo_path", {}, [this](const Args&) { return get_saved_logo_path(); },
         true, Json{{"path", ""}, {"exists", false}}});
  r.add({"set_saved_logo_path", {loose("path")}, [this](const Args& a) { return set_saved_logo_path(a[0]); }});
  r.add({"get_logo_preview", {loose("path")}, [this](const Args& a) { return get_logo_preview(a[0]); }});
}

}  // namespace nubelia::api
