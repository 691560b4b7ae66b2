#pragma once
// The active issuer as a test answers it: a function of its own.
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "services/storage/active_issuer.h"

namespace nubelia::test {

inline std::shared_ptr<ActiveIssuer> active_issuer_of(std::function<std::string()> nif) {
  class Answered : public ActiveIssuer {
   public:
    explicit Answered(std::function<std::string()> nif) : nif_(std::move(nif)) {}
    std::string active_nif() override { return nif_(); }

   private:
    std::function<std::string()> nif_;
  };
  return std::make_shared<Answered>(std::move(nif));
}

}  // namespace nubelia::test
