#pragma once
// The data screen's work on the database as a whole: the data folder, the database and
// folder pickers, the import of another database file in place of the live one, the CSV
// export of invoices, products and customers, the repair of chain seeds without an issuer
// and the relaunch that an import asks for.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "api/bridge_state.h"
#include "api/method_registry.h"
#include "api/methods/core_methods.h"

namespace nubelia {
class ChainSeeds;
class DatabaseExporter;
class SecureConfig;
}  // namespace nubelia

namespace nubelia::api {

struct DatabaseContext {
  std::string database_path;                         // the live file an import replaces; never an export's target
  std::shared_ptr<const DatabaseExporter> exporter;  // the CSV export
  std::shared_ptr<const ChainSeeds> seeds;           // seeds without an issuer
  std::shared_ptr<SecureConfig> config;              // issuer_profile
  BridgeState& bridge;                               // windows, dialogs and the event log
  // The active issuer's NIF; "" when there is none or asking fails.
  std::function<std::string()> active_issuer_nif;
  AppLifecycle& lifecycle;  // shut down before the new instance starts
  // The new instance's command line: the program, then its arguments.
  std::function<std::vector<std::string>()> relaunch_command;
};

// This process's executable followed by its own arguments, the first (the program name)
// left out: what a new instance of the application is started with.
std::vector<std::string> own_command_line();

void register_database_methods(MethodRegistry& registry, const DatabaseContext& context);

}  // namespace nubelia::api
