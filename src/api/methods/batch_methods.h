#pragma once
// Batch issuing from a CSV or XLSX file: pick the file, preview its invoices, issue them
// with "batch:progress" events, or read and issue in one call.
#include <cstdint>
#include <optional>
#include <string>

#include "api/method_registry.h"
#include "api/methods/issuing_methods.h"

namespace nubelia::api {

void register_batch_methods(MethodRegistry& registry, const IssuingContext& context);

// Sends a page event; best effort: a failed emission changes nothing in the run.
void emit_quietly(const BridgeState& bridge, const char* channel, const Json& payload);

// The checks of a CSV or XLSX file the page names for an import, in this order: "no_path",
// "file_not_picked" (not an open-dialog answer nor in the import folder), "file_not_found",
// then the import ceilings, "file_too_large" or "too_many_rows" with a `message` that names
// the ceiling. nullopt when the file may be read; `rows` then holds its data rows (0 when
// the reader failed: the import itself reports that).
std::optional<Json> tabular_import_refusal(const IssuingContext& ctx, const std::string& path,
                                           std::uint64_t* rows = nullptr);

// The preview of a batch file (parse_invoice_csv's answer). `refused_rows`, when given,
// receives how many of the file's rows the reader refused (0 when it was not read).
Json parse_invoice_csv(const IssuingContext& ctx, const Json& path_arg, std::int64_t* refused_rows = nullptr);

// Reads a batch file and issues its invoices in one step (import_invoice_csv's answer);
// `refused_rows` as for parse_invoice_csv.
Json import_invoice_csv(const IssuingContext& ctx, const Json& path, const Json& send_email, const Json& invoice_series,
                        std::int64_t* refused_rows = nullptr);

}  // namespace nubelia::api
