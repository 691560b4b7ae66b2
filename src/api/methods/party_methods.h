#pragma once
// The issuers and their master data: profile and fiscal settings, the roster and the active
// issuer, series and numbers, customers, products and saved bank accounts.
#include <memory>

#include "api/bridge_state.h"
#include "api/method_registry.h"

namespace nubelia {
class CurrentIssuerProvider;
class IssuerRepository;
class IssuerProfileService;
class PartyRecords;
class SecureConfig;
}  // namespace nubelia

namespace nubelia::api {

struct PartyContext {
  std::shared_ptr<CurrentIssuerProvider> active_issuer;
  std::shared_ptr<IssuerRepository> roster;  // the guarded delete
  std::shared_ptr<IssuerProfileService> profiles;
  // Every read and write of the roster, customers, products, accounts, series and numbers.
  std::shared_ptr<const PartyRecords> records;
  const BridgeState& bridge;  // the emitter and the event log
  // The mode the next issue takes its number in (test records are numbered apart).
  std::shared_ptr<const SecureConfig> settings;
};

void register_party_methods(MethodRegistry& registry, const PartyContext& context);

}  // namespace nubelia::api
