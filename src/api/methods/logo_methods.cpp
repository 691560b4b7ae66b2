// Logo page methods: pick an image, preview it as a data URL, remember its path in the
// setting "last_logo_path" (read as the logo of budgets, batches and recurring invoices).
#include <filesystem>
#include <typeinfo>

#include "api/file_dialogs.h"
#include "api/methods/logo_methods.h"
#include "api/page_answers.h"
#include "api/page_values.h"
#include "services/documents/document_html.h"
#include "utils/image_file.h"
#include "utils/logging.h"
#include "utils/text.h"

namespace nubelia::api {
namespace {

// A path argument: null counts as empty; text is trimmed; anything else is a failure.
std::string path_argument(const Json& value) {
  if (value.is_null()) return "";
  if (!value.is_string()) throw std::invalid_argument("the path must be text, got " + value.dump());
  return page_text(value);
}

Json pick_image_file(const LogoContext& ctx, const Json& /*dialog_title: the platform's own title is kept*/) {
  return pick_one_file(ctx.bridge, {"Image files (*.png;*.jpg;*.jpeg;*.gif;*.bmp)"});
}

Json get_saved_logo_path(const LogoContext& ctx) {
  auto stored = ctx.config->get("last_logo_path", "");
  std::string path;
  if (truth_value(stored)) {
    if (!stored.is_string()) throw std::runtime_error("the saved logo path is not a path: " + stored.dump());
    path = stored.get<std::string>();
  }
  std::error_code ec;
  bool exists = !path.empty() && std::filesystem::exists(path, ec);
  return Json{{"ok", true}, {"path", exists ? path : std::string()}, {"exists", exists}};
}

Json set_saved_logo_path(const LogoContext& ctx, const Json& path_arg) {
  auto path = path_argument(path_arg);
  // The choice must survive a restart: a value kept only in memory is reported, not hidden.
  if (!ctx.config->set("last_logo_path", path)) {
    auto why = ctx.config->get_last_error();
    throw std::runtime_error("the settings file could not be written" + (why.empty() ? "" : ": " + why));
  }
  return Json{{"ok", true}, {"path", path}};
}

Json get_logo_preview(const Json& path_arg) {
  try {
    auto path = path_argument(path_arg);
    if (path.empty()) return Json{{"ok", false}, {"reason", "empty_path"}};
    // A regular image file only, links followed, never blocking; its type from its bytes.
    const ImageFile image = read_image_file(path);
    switch (image.error) {
      case ImageFileError::none: break;
      case ImageFileError::empty_path: return Json{{"ok", false}, {"reason", "empty_path"}};
      case ImageFileError::not_found:
      case ImageFileError::not_a_regular_file: return Json{{"ok", false}, {"reason", "not_found"}};
      case ImageFileError::too_large: return Json{{"ok", false}, {"reason", "too_large"}, {"size_bytes", image.size}};
      case ImageFileError::not_an_image: return Json{{"ok", false}, {"reason", "not_an_image"}};
      case ImageFileError::unreadable: throw std::runtime_error("cannot read " + path + ": " + image.detail);
    }
    auto encoded =
        document_html::base64(reinterpret_cast<const unsigned char*>(image.bytes.data()), image.bytes.size());
    return Json{{"ok", true},
                {"data_url", "data:" + image.media_type + ";base64," + encoded},
                {"mime", image.media_type},
                {"size_bytes", image.size}};
  } catch (const std::exception& e) {
    bridge_log()->error("get_logo_preview failed for {}\n{}: {}", text_form(path_arg), typeid(e).name(), e.what());
    return Json{{"ok", false}, {"error", e.what()}};
  }
}

}  // namespace

void register_logo_methods(MethodRegistry& r, const LogoContext& ctx) {
  r.add({"pick_image_file", {text("dialog_title", "")}, [ctx](const Args& a) { return pick_image_file(ctx, a[0]); }});
  r.add("get_saved_logo_path", {}, Json{{"path", ""}, {"exists", false}},
        [ctx](const Args&) { return get_saved_logo_path(ctx); });
  r.add({"set_saved_logo_path", {loose("path")}, [ctx](const Args& a) { return set_saved_logo_path(ctx, a[0]); }});
  r.add({"get_logo_preview", {loose("path")}, [](const Args& a) { return get_logo_preview(a[0]); }});
}

}  // namespace nubelia::api
