#pragma once
// The issuer a flow uses when the page names none.
#include <optional>

#include "config/secure_config.h"
#include "models/invoice.h"
#include "utils/json.h"

namespace nubelia {

class IssuerStore;

// The registered profile, else the active stored issuer, else the oldest stored one.
// nullopt when none, or on any failure.
std::optional<Json> resolve_default_issuer(const SecureConfig& config, const IssuerStore& issuers);
std::optional<Issuer> resolve_default_issuer_object(const SecureConfig& config, const IssuerStore& issuers);

}  // namespace nubelia
