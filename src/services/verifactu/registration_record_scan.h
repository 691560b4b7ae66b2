#pragma once
// A read of a stored AEAT registration record (RegistroAlta, bare or inside its submission
// envelope, signed or not) for the chain check: the texts its fingerprint covers, taken
// from the record itself as AEAT would take them, without building a document.
#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace nubelia {

struct RegistrationRecordScan {
  // The eight fingerprint values in the fingerprint's order (see kInvoiceHashFields), with
  // the issuer's tax number and the invoice number trimmed as the fingerprint trims them.
  std::array<std::string, 8> fingerprint_values;
  std::string stated_fingerprint;  // the record's own Huella
};

// The record's texts; absent when the text holds no RegistroAlta, or one that lacks one of
// them or holds a value that is not plain text.
std::optional<RegistrationRecordScan> scan_registration_record(std::string_view xml);

}  // namespace nubelia
