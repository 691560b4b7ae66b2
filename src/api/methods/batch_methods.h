#pragma once
// Batch issuing from a CSV or XLSX file: pick the file, preview its invoices, issue them
// with "batch:progress" events, or read and issue in one call.
#include <cstdint>
#include <memory>
#include <string>

#include "api/bridge_state.h"
#include "api/method_registry.h"
#include "config/secure_config.h"
#include "models/verifactu.h"
#include "services/invoicing/file_imports.h"

namespace nubelia::api {

// What the batch and import families work with: the file operations, the settings that
// name the import folder, the system that issues, and the page (language, events, dialogs).
struct FileImportContext {
  std::shared_ptr<const FileImports> imports;
  std::shared_ptr<const SecureConfig> config;
  const SystemInfo& system;
  const BridgeState& bridge;
};

void register_batch_methods(MethodRegistry& registry, const FileImportContext& context);

// Sends a page event; best effort: a failed emission changes nothing in the run.
void emit_quietly(const BridgeState& bridge, const char* channel, const Json& payload);

// The answer of a file refused by the import: its reason, the ceiling's text under
// `message`, the reader's lines under `errors`. `after_reading`: the refusal of a file
// whose invoices were read, where a missing issuer or a failed issuing also lists them
// (the failure's text under `error`).
Json file_refusal_answer(const FileRefusal& refused, const std::string& message, bool after_reading);

// The "batch:progress" event of each row a batch reaches, from (0, count, "") on.
BatchProgressObserver batch_progress_events(const BridgeState& bridge);

// The events of a batch of `count` invoices once it is issued: the last progress and the
// invoices created.
void announce_batch_done(const BridgeState& bridge, std::int64_t count, std::int64_t issued);

}  // namespace nubelia::api
