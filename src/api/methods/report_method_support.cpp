/*
 * Gives the report page methods tolerant reads of record values, one way to settle where a file is
 * saved, ready-made answers and a check on links. A destination from the page or from the save
 * dialog passes the same path rules, and ends as a path, a refusal or, when cancelled, neither. A
 * link must go through link_refusal before open_link, which hands it on without looking at it.
 * Nothing is kept between calls: what the functions need comes from the context, the bridge or the
 * record passed in.
 */
#include "api/methods/report_method_support.h"

#include <algorithm>
#include <cctype>
#include <filesystem>

#include "api/page_paths.h"
#include "api/page_values.h"
#include "config/data_folders.h"
#include "models/value_readers.h"
#include "utils/os_utils.h"
#include "utils/text.h"

namespace nubelia::api::report_support {
namespace {

namespace fs = std::filesystem;

// The scheme and authority of a URL by the generic syntax (RFC 3986); nullopt when it
// cannot be parsed.
struct UrlParts {
  std::string scheme;  // lower case; empty when there is none
  std::string authority;
};

// Splits without judging: "https:evil" gives the scheme https and an empty authority, which
// link_refusal then answers as a missing host.
std::optional<UrlParts> parse_url(const std::string& url) {
  UrlParts parts;
  std::string_view rest = url;
  const auto colon = url.find(':');
  // A scheme starts with a letter, and only the text before the first colon can be one. When
  // another character such as "/" stands there, the scheme stays empty and the whole text is kept
  // as the rest.
  if (colon != std::string::npos && colon > 0 && std::isalpha(static_cast<unsigned char>(url[0]))) {
    const bool scheme_chars = std::all_of(url.begin(), url.begin() + static_cast<std::ptrdiff_t>(colon), [](char c) {
      return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
    });
    if (scheme_chars) {
      parts.scheme = to_lower_ascii(url.substr(0, colon));
      rest.remove_prefix(colon + 1);
    }
  }
  if (rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
    // The authority ends at the first slash, question mark or hash, or at the end of the text when
    // there is none.
    parts.authority = std::string(rest.substr(0, rest.find_first_of("/?#")));
    const bool open = parts.authority.find('[') != std::string::npos;
    const bool close = parts.authority.find(']') != std::string::npos;
    if (open != close) return std::nullopt;  // a bracketed IPv6 host cut short
  }
  return parts;
}

Json unsupported_scheme(const std::string& scheme) {
  return Json{{"ok", false}, {"error", "unsupported scheme: '" + scheme + "'"}};
}

// The longest link opened; far above any real address, short of what an opener chokes on.
constexpr std::size_t kMaxLinkLength = 8192;

}  // namespace

bool empty_value(const Json* value) {
  return value == nullptr || value->is_null() || (value->is_string() && value->get<std::string>().empty()) ||
         (value->is_number() && value->get<double>() == 0) || (value->is_boolean() && !value->get<bool>()) ||
         ((value->is_object() || value->is_array()) && value->empty());
}

// The number 12 gives "12" and a list its JSON text, but the number 0 gives empty text, since
// empty_value counts it as unset.
std::string text_of(const Json& record, const char* key) {
  const Json* value = model_values::find(record, key);
  if (empty_value(value)) return {};
  return value->is_string() ? value->get<std::string>() : value->dump();
}

SaveTarget resolve_save_path(const ReportContext& ctx, const std::string& dest_path, const std::string& default_name,
                             const std::vector<std::string>& file_types) {
  std::string chosen = dest_path;
  if (chosen.empty()) {
    try {
      chosen = ask_save_path(ctx.bridge, file_types, default_name, ctx.bridge.folders().data("reports")).path;
    } catch (const std::exception& e) {
      log_failure("save dialog failed", e);
      chosen.clear();
    }
    // A cancelled dialog and a failed one both end here as an empty SaveTarget; only the failure
    // leaves a log line.
    if (chosen.empty()) return {};
  }
  const PageDestination dest = page_destination(ctx.bridge.folders(), ctx.database_path, ctx.config.get(),
                                                ctx.bridge.save_dialog_answers(), chosen);
  if (!dest) {
    bridge_log()->warn("report destination {} refused: {}", chosen, dest.reason());
    // The pointer leaves this function while dest does not, so reason() has to return text that
    // outlives dest.
    return {{}, dest.reason()};
  }
  return {dest.path.string(), nullptr};
}

std::string resolve_logo_path(const Json& issuer) {
  try {
    const std::string logo = strip(text_of(issuer, "logo_path"));
    std::error_code ec;
    if (!logo.empty() && fs::exists(logo, ec)) return logo;
  } catch (const std::exception&) {
    // A logo is optional: the document is made without one.
  }
  return {};
}

Json written(const std::string& path) { return Json{{"ok", true}, {"path", path}}; }
Json cancelled() { return Json{{"ok", false}, {"cancelled", true}}; }
Json failure(const std::exception& e) { return Json{{"ok", false}, {"error", e.what()}}; }

std::int64_t count_of(const Json& record, const char* key) {
  const Json* value = model_values::find(record, key);
  // Narrower than empty_value: false or an empty list is not taken as 0 but passed to page_int.
  if (value == nullptr || value->is_null() || (value->is_string() && value->get<std::string>().empty())) return 0;
  return page_int(*value);
}

std::optional<Json> link_refusal(const std::string& url, std::initializer_list<std::string_view> schemes) {
  const auto invalid = Json{{"ok", false}, {"error", "invalid url"}};
  // Checked first, so the scan below never runs over more than kMaxLinkLength bytes.
  if (url.size() > kMaxLinkLength) return invalid;
  for (const char c : url) {
    // The cast matters where char is signed: the bytes of a non-ASCII letter would be negative
    // there and be refused as control characters.
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte == 0x7f) return invalid;
  }
  const auto parts = parse_url(url);
  if (!parts) return invalid;
  // parse_url lowers the scheme, so the allowed ones must be given in lower case.
  if (std::find(schemes.begin(), schemes.end(), parts->scheme) == schemes.end())
    return unsupported_scheme(parts->scheme);
  // The host is what is left of the authority without "user@" and ":port".
  std::string_view host = parts->authority;
  // The last "@" counts, so "a@b@host:80" leaves "host:80", and the next step "host".
  if (const auto at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
  // A bracketed host keeps its colons: "[::1]:80" stays whole, while ":80" becomes empty and is
  // refused.
  if (!host.empty() && host.front() != '[') host = host.substr(0, host.find(':'));
  if (host.empty() || host == "[]") return Json{{"ok", false}, {"error", "missing host"}};
  return std::nullopt;
}

Json open_link(const BridgeState& bridge, const std::string& url, const char* failed_message) {
  return answer_or_failure(failed_message, [&] {
    // Thrown so that an opener reporting failure is logged and answered in the same way as one
    // that throws.
    if (!bridge.opener()->open_url(url)) throw std::runtime_error("the system could not open the link");
    return Json{{"ok", true}};
  });
}

}  // namespace nubelia::api::report_support
