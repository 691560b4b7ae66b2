#pragma once
// AEAT's rules for a registration record, checked on the invoice that is about to be
// chained. A record is signed and chained before AEAT sees it (in local mode only at an
// inspection), so a record AEAT would refuse is refused here, before anything is written.
// Every road that issues (the form, rectifications, cancellations, the batch, budget
// conversions, recurring generation) passes this one check.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <date/date.h>

#include "models/record_limits.h"
#include "utils/outcome.h"

namespace nubelia {

class Invoice;

enum class RecordRule {
  none,
  invalid_invoice_type,            // TipoFactura outside F1, F2, F3, R1..R5
  rectified_invoice_required,      // R1..R5 name the invoice they rectify (its number and date)
  invoice_number_required,         // NumSerieFactura needs a number
  invoice_number_characters,       // AEAT 1130: printable ASCII, none of " ' < > =
  invoice_number_blank_edge,       // a blank at either end: AEAT's fingerprint trims it
  invoice_number_too_long,         // NumSerieFactura: 60 characters
  name_too_long,                   // NombreRazon, NombreRazonEmisor: 120 characters
  name_control_character,          // a control character in a name
  description_too_long,            // DescripcionOperacion: 500 characters
  description_control_character,   // a control character other than a line break or tab
  issuer_nif_invalid,              // the issuer's NIF fails its check character (a CIF's too)
  recipient_required,              // AEAT 1189: F1, F3, R1..R4 name their recipient
  recipient_nif_invalid,           // the recipient's NIF fails its check character (a CIF's too)
  no_items,                        // Desglose needs at least one line
  amount_out_of_range,             // 12 whole digits and 2 decimals
  irpf_rate_invalid,               // outside 0..100
  vat_rate_not_allowed,            // AEAT 1124, 1194: the rates in force on the date
  regime_key_not_allowed,          // AEAT 15.6: keys that forbid a taxed S1 breakdown
  invoice_date_in_future,          // AEAT 1112: not after the day of generation
  invoice_date_too_early,          // AEAT 3.1.3.1: not before 28-10-2024
  invoice_date_before_previous,    // a series runs in date order (checked by the chain append)
  simplified_over_limit,           // AEAT 15.8: F2 at most 3,000 euros
  rectification_type_not_allowed,  // R5 only for a simplified invoice without recipient
  tercero_required,                // AEAT 1186: a third party needs its name and NIF
  tercero_nif_invalid,             // AEAT 1188: its NIF valid
  tercero_is_issuer,               // AEAT 1109: and not the issuer's
};

// What the check knows beyond the record: the day the record is generated (Madrid) and,
// for a rectifying invoice, the invoice it rectifies.
struct RecordContext {
  date::year_month_day today;
  std::optional<std::string> rectified_type;  // the original's TipoFactura
  bool rectified_has_recipient = true;        // the original names a recipient with a NIF
};

// AEAT's length limits, in characters as the schema counts them (a party's name: see
// record_limits.h).
inline constexpr std::size_t kMaxDescriptionLength = 500;

// Ok, or the first rule the record breaks with a message naming the field and AEAT's rule.
Outcome<void, RecordRule> check_record(const Invoice& invoice, const RecordContext& context);

// The page's reason for a broken rule (snake_case); "creation_failed" for none.
const char* record_rule_reason(RecordRule rule);

// Checks that serve the saving of what later enters a record, so a party or a product
// that could never be issued is refused when it is saved.
// A party name: at most 120 characters, no control characters.
Outcome<void, RecordRule> check_party_name(std::string_view field, std::string_view name);

}  // namespace nubelia
