#pragma once
// A stored invoice's AEAT XML (generate, save, show its folder), revealing a file in the
// system's file manager and importing a chain seed.
#include <memory>

#include "api/bridge_state.h"
#include "api/method_registry.h"
#include "config/secure_config.h"
#include "models/verifactu.h"

namespace nubelia {
class ChainSeeds;
class StoredInvoiceActions;
}  // namespace nubelia

namespace nubelia::api {

struct XmlContext {
  std::shared_ptr<StoredInvoiceActions> actions;  // the stored invoices' XML and the mode
  std::shared_ptr<const ChainSeeds> seeds;
  std::string database_path;  // no XML is written over the database file
  std::shared_ptr<SecureConfig> config;
  const SystemInfo& system;
  const BridgeState& bridge;  // the save dialog and its answers
};

void register_invoice_xml_methods(MethodRegistry& registry, const XmlContext& context);

}  // namespace nubelia::api
