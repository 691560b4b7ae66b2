#pragma once
// Batch issuing from a CSV or XLSX file: pick the file, preview its invoices, issue them
// with "batch:progress" events, or read and issue in one call.
#include "api/method_registry.h"
#include "api/methods/issuing_methods.h"

namespace nubelia::api {

void register_batch_methods(MethodRegistry& registry, const IssuingContext& context);

// The preview of a batch file (parse_invoice_csv's answer).
Json parse_invoice_csv(const Json& path_arg);

// Reads a batch file and issues its invoices in one step (import_invoice_csv's answer).
Json import_invoice_csv(const IssuingContext& ctx, const Json& path, const Json& send_email,
                        const Json& invoice_series);

}  // namespace nubelia::api
