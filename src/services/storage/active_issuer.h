#pragma once
// On whose behalf the application keeps its records right now. Declared here, below every
// service that asks, and answered by the issuer roster above them, so a service asks through
// what it can see and never runs code handed down to it.
#include <string>

namespace nubelia {

class ActiveIssuer {
 public:
  virtual ~ActiveIssuer() = default;
  // The active issuer's NIF; "" when none is active. Throws when the roster cannot be read.
  virtual std::string active_nif() = 0;
};

}  // namespace nubelia
