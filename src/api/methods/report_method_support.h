#pragma once
// What the report, register book, page file and update notice methods share: reading page
// values out of records, where a report's file goes, the answers of a
// written, cancelled or failed file, and the one check of a link the page asks to open.
#include <exception>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/methods/report_methods.h"
#include "api/page_answers.h"
#include "services/reports/reports_service.h"

namespace nubelia::api::report_support {

inline const std::vector<std::string> kPdfTypes = {"PDF files (*.pdf)", "All files (*.*)"};
inline const std::vector<std::string> kCsvTypes = {"CSV files (*.csv)", "All files (*.*)"};
inline const std::vector<std::string> kXlsxTypes = {"Excel files (*.xlsx)", "All files (*.*)"};

// Missing, null, empty text, zero, false, or an empty list or dictionary.
bool empty_value(const Json* value);
// The member as text (other values as their JSON text); empty when empty_value.
std::string text_of(const Json& record, const char* key);

// Where a report file goes. `path` empty with `refusal` empty: cancelled (or no window).
struct SaveTarget {
  std::string path;
  const char* refusal = nullptr;
};

// A path the page names is checked like every page-named destination: a save-dialog
// answer or inside the export folders, never a protected file.
SaveTarget resolve_save_path(const ReportContext& ctx, const std::string& dest_path, const std::string& default_name,
                             const std::vector<std::string>& file_types);

// The issuer's logo when its file exists; empty otherwise.
std::string resolve_logo_path(const Json& issuer);

Json written(const std::string& path);
Json cancelled();
Json failure(const std::exception& e);

// Runs a page method's body; a failure is logged as `log_text` and answered with `error`.
template <class Body>
Json answer_or_failure(const std::string& log_text, Body&& body) {
  try {
    return body();
  } catch (const std::exception& e) {
    log_failure(log_text.c_str(), e);
    return failure(e);
  }
}

// A count read from report data: missing, null or empty is 0.
std::int64_t count_of(const Json& record, const char* key);

// The one check of a link the page asks to open: no white space or control character
// anywhere (a newline or NUL after the host would reach the opener as part of the link),
// one of `schemes`, and an authority naming a host ("https:evil" and "http://" name none).
std::optional<Json> link_refusal(const std::string& url, std::initializer_list<std::string_view> schemes);

// Hands the link, unchanged, to the platform's opener (Qt desktop services in the
// application): never a shell.
Json open_link(const BridgeState& bridge, const std::string& url, const char* failed_message);

}  // namespace nubelia::api::report_support
