#pragma once
// Bank details printed on an invoice or a quote so the customer can pay by transfer.
// Kept exactly as entered: IBAN and BIC are not validated here.
#include <optional>
#include <string>

#include "models/value_readers.h"

namespace nubelia {

struct BankingInfo {
  std::optional<std::string> bank_name;
  std::optional<std::string> iban;
  std::optional<std::string> swift;

  // Always the three keys; absent values as empty text, never null.
  Json to_dict() const;
  // Missing, null and empty values give absent fields. Throws InvalidValueError when `d`
  // is not a dictionary.
  static BankingInfo from_dict(const Json& d);

  friend bool operator==(const BankingInfo&, const BankingInfo&) = default;
};

}  // namespace nubelia
