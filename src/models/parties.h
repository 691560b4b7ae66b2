#pragma once
// The two parties of an invoice: who issues it and who receives it. Plain values without
// checks; the issuer store and the bridge check tax numbers and names.
#include <optional>
#include <string>

#include "models/value_readers.h"

namespace nubelia {

// What both parties declare: who they are, where and how to reach them, and for a natural
// person the surnames.
struct PartyDetails {
  std::string name;
  std::string address;
  std::string nif;
  std::optional<std::string> email;
  std::optional<std::string> phone;
  std::optional<std::string> postal_code;
  std::optional<std::string> town;
  std::optional<std::string> province;
  std::optional<std::string> country_code = "ESP";
  std::optional<std::string> person_type;  // "F" natural person, "J" legal entity
  std::optional<std::string> first_surname;
  std::optional<std::string> second_surname;

  friend bool operator==(const PartyDetails&, const PartyDetails&) = default;
};

struct Recipient : PartyDetails {
  Json to_dict() const;
  // Throws InvalidValueError when `d` is not a dictionary.
  static Recipient from_dict(const Json& d);

  friend bool operator==(const Recipient&, const Recipient&) = default;
};

struct Issuer : PartyDetails {
  // VAT regime key used for invoices that name none.
  std::string default_clave_regimen = "01";
  // Issues invoices on behalf of third parties; the store keeps at most one such issuer.
  bool is_manager = false;

  Json to_dict() const;
  static Issuer from_dict(const Json& d);

  friend bool operator==(const Issuer&, const Issuer&) = default;
};

}  // namespace nubelia
