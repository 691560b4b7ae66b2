#pragma once
// The contract page methods: the list and one contract, the customer list of the
// new-contract form, picking a PDF, creating and importing contracts, the signing
// workflow's steps, verification and the contracts folder.
#include <memory>
#include <string>

#include "api/bridge_state.h"
#include "api/method_registry.h"
#include "models/contract.h"

namespace nubelia {
class ContractService;
class PartyRecords;
}  // namespace nubelia

namespace nubelia::api {

struct ContractContext {
  std::shared_ptr<ContractService> contracts;   // empty when it could not be built
  std::shared_ptr<const PartyRecords> parties;  // the new-contract form's customer list
  std::string database_path;                    // no import reads the database file
  BridgeState& bridge;                          // window list and dialogs
};

void register_contract_methods(MethodRegistry& registry, const ContractContext& context);

// The page's record of a contract: its dictionary form, the Spanish status label and the
// workflow flags.
Json contract_record(const Contract& contract);

}  // namespace nubelia::api
