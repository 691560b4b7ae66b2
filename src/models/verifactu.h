#pragma once
// The identity of the invoicing system (AEAT "SistemaInformatico") and the chained record
// that joins one invoice to its place in the issuer's fingerprint chain.
#include <optional>
#include <string>

#include "models/invoice.h"
#include "models/value_readers.h"

namespace nubelia {

// The producer of the software as the build names it. The running system passes its
// configured identity anyway; these only fill identities read or built without one.
std::string build_producer_name();
std::string build_producer_nif();

struct SystemInfo {
  std::string producer_name = build_producer_name();
  std::string producer_nif = build_producer_nif();
  std::string system_name = "Nubelia";
  std::string system_id = "VI001";
  std::string version = "2.5.0-Win";
  std::string installation_number = "001";
  bool verifactu_only = true;           // TipoUsoPosibleSoloVerifactu
  bool other_use = false;               // carried only; no AEAT record writes it
  bool multi_ot = false;                // TipoUsoPosibleMultiOT
  bool indicador_multiples_ot = false;  // IndicadorMultiplesOT

  // The ten fields, in order.
  Json to_dict() const;

  friend bool operator==(const SystemInfo&, const SystemInfo&) = default;
};

// An identity read from a stored dictionary whose keys name its fields; fields without a
// key keep the class defaults. Throws InvalidValueError when `d` is not a dictionary or
// holds a key that names no field.
SystemInfo system_info_from_fields(const Json& d);

struct VerifactuRecordFields {
  Invoice invoice;
  std::string hash_value;  // this record's fingerprint (64 upper-case hex characters)
  std::string previous_hash;
  std::string previous_invoice_number;           // full number of the previous record's invoice
  std::string previous_invoice_date;             // "DD-MM-YYYY", as AEAT's chaining block writes it
  std::optional<DateTime> generation_timestamp;  // Madrid time when absent
  std::optional<SystemInfo> system_info;         // class defaults when absent
};

class VerifactuRecord : public VerifactuRecordFields {
 public:
  // Completes an absent time stamp (Madrid clock) and an absent identity (class defaults).
  explicit VerifactuRecord(VerifactuRecordFields fields);

  // Seven keys; the invoice as its own dictionary form.
  Json to_dict() const;
  // Throws InvalidValueError as the invoice reader does, and for a malformed identity.
  static VerifactuRecord from_dict(const Json& d);
};

}  // namespace nubelia
