#pragma once
// One PDF contract going through the signing workflow with one counterparty. The record
// only answers which workflow step its status allows; the contract service moves it on.
#include <optional>
#include <string>

#include "models/value_readers.h"

namespace nubelia {

// Outgoing: DRAFT -> USER_SIGNED -> SENT -> FULLY_SIGNED. Incoming: RECEIVED -> FULLY_SIGNED.
enum class ContractStatus { DRAFT, USER_SIGNED, SENT, RECEIVED, FULLY_SIGNED };

// The stored text of a status: "draft", "user_signed", "sent", "received", "fully_signed".
std::string contract_status_value(ContractStatus status);
// The status whose stored text is exactly `value`; anything else (other letter case, a
// member's name, null, a number) is DRAFT.
ContractStatus contract_status_from(const Json& value);

struct Contract {
  std::optional<long long> id;
  // Texts read from a stored row may be null; they are kept absent, not emptied.
  std::optional<std::string> title;
  std::optional<std::string> counterparty_name;
  std::optional<std::string> counterparty_email;  // where the contract is sent
  std::optional<std::string> pdf_path;            // the original, as copied into the contracts folder
  std::optional<std::string> signed_pdf_path;     // carries the first signature
  std::optional<std::string> final_pdf_path;      // signed by both parties
  ContractStatus status = ContractStatus::DRAFT;
  std::optional<DateTime> created_at;
  std::optional<DateTime> signed_at;
  std::optional<DateTime> sent_at;
  std::optional<DateTime> completed_at;
  std::optional<std::string> notes;

  // Spanish label shown on the page and quoted in the service's refusals.
  std::string status_display() const;
  bool can_sign() const { return status == ContractStatus::DRAFT; }
  bool can_counter_sign() const { return status == ContractStatus::RECEIVED; }
  bool can_send() const { return status == ContractStatus::USER_SIGNED; }
  bool can_complete() const { return status == ContractStatus::SENT; }
  bool can_send_back() const { return status == ContractStatus::FULLY_SIGNED; }
  bool is_incoming() const { return status == ContractStatus::RECEIVED; }

  // The thirteen fields in order; the status as its stored text, date-times as ISO text.
  Json to_dict() const;
  // Never fails on values: an unknown status is DRAFT, an unreadable date-time is absent
  // (creation time: the current local time). Throws InvalidValueError only when `d` is not
  // a dictionary.
  static Contract from_dict(const Json& d);

  friend bool operator==(const Contract&, const Contract&) = default;
};

}  // namespace nubelia
