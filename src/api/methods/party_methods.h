#pragma once
// The issuers and their master data: profile and fiscal settings, the roster and the active
// issuer, series and numbers, customers, products and saved bank accounts.
#include <memory>

#include "api/bridge_state.h"
#include "api/method_registry.h"

namespace nubelia {
class BankAccountStore;
class CustomerStore;
class InvoiceStore;
class IssuerStore;
class NumberingStore;
class ProductStore;
class CurrentIssuerProvider;
class IssuerRepository;
class IssuerProfileService;
class PartyRecords;
}  // namespace nubelia

namespace nubelia::api {

struct PartyContext {
  std::shared_ptr<const IssuerStore> issuers;
  std::shared_ptr<const InvoiceStore> invoices;     // the issuers found on invoices
  std::shared_ptr<const NumberingStore> numbering;  // series and next numbers
  std::shared_ptr<const CustomerStore> customers;
  std::shared_ptr<const ProductStore> products;
  std::shared_ptr<const BankAccountStore> bank_accounts;
  std::shared_ptr<CurrentIssuerProvider> active_issuer;
  std::shared_ptr<IssuerRepository> roster;  // the guarded delete
  std::shared_ptr<IssuerProfileService> profiles;
  std::shared_ptr<const PartyRecords> records;  // every write of the roster, customers, products, accounts and series
  const BridgeState& bridge;                    // the emitter and the event log
};

void register_party_methods(MethodRegistry& registry, const PartyContext& context);

}  // namespace nubelia::api
