/*
 * Holds the identity of the invoicing system and the record that ties an invoice to the one before
 * it, and converts both to and from dictionaries. Reading ends in the VerifactuRecord constructor,
 * which completes a missing time stamp or identity, so built and read records get the same
 * treatment. Each to_dict and its reader must agree on the key names. The hashes are only carried:
 * nothing here computes or compares them.
 */
#include "models/verifactu.h"

#include "utils/errors.h"

#ifndef NUBELIA_PRODUCER_NAME
// The guard lets the build define its own value, which must expand to something a std::string can
// be made from, such as a quoted literal.
#define NUBELIA_PRODUCER_NAME ""
#endif
#ifndef NUBELIA_PRODUCER_NIF
#define NUBELIA_PRODUCER_NIF ""
#endif

namespace nubelia {
namespace {

using namespace model_values;

}  // namespace

std::string build_producer_name() { return NUBELIA_PRODUCER_NAME; }
std::string build_producer_nif() { return NUBELIA_PRODUCER_NIF; }

Json SystemInfo::to_dict() const {
  Json d = Json::object();
  d["producer_name"] = producer_name;
  d["producer_nif"] = producer_nif;
  d["system_name"] = system_name;
  d["system_id"] = system_id;
  d["version"] = version;
  d["installation_number"] = installation_number;
  d["verifactu_only"] = verifactu_only;
  d["other_use"] = other_use;
  d["multi_ot"] = multi_ot;
  d["indicador_multiples_ot"] = indicador_multiples_ot;
  return d;
}

// Starts from the class defaults and overwrites only the fields whose keys are present. A null
// text therefore becomes empty rather than the default, and a number is stored in its printed
// form.
SystemInfo system_info_from_fields(const Json& d) {
  require_object(d, "system identity");
  SystemInfo s;
  for (const auto& [key, value] : d.items()) {
    // A key matches at most one of the two pointers, and a key matching neither throws. A field
    // added to to_dict must be added here too, or identities written by to_dict could no longer be
    // read.
    std::string* text_field = key == "producer_name"         ? &s.producer_name
                              : key == "producer_nif"        ? &s.producer_nif
                              : key == "system_name"         ? &s.system_name
                              : key == "system_id"           ? &s.system_id
                              : key == "version"             ? &s.version
                              : key == "installation_number" ? &s.installation_number
                                                             : nullptr;
    bool* flag = key == "verifactu_only"           ? &s.verifactu_only
                 : key == "other_use"              ? &s.other_use
                 : key == "multi_ot"               ? &s.multi_ot
                 : key == "indicador_multiples_ot" ? &s.indicador_multiples_ot
                                                   : nullptr;
    if (text_field)
      *text_field = value.is_null() ? std::string() : printed(value);
    else if (flag)
      *flag = truthy(value);
    else
      throw InvalidValueError("Unknown system identity field: " + key);
  }
  return s;
}

VerifactuRecord::VerifactuRecord(VerifactuRecordFields fields) : VerifactuRecordFields(std::move(fields)) {
  // The base has already taken over the fields, so these names mean the record's own members and
  // not the moved-from parameter. The clock is read at construction: a dictionary without a usable
  // time stamp gets a new time on each reading.
  if (!generation_timestamp) generation_timestamp = DateTime(now_madrid());
  if (!system_info) system_info = SystemInfo{};
}

Json VerifactuRecord::to_dict() const {
  Json d = Json::object();
  d["invoice"] = invoice.to_dict();
  d["hash_value"] = hash_value;
  d["previous_hash"] = previous_hash;
  d["previous_invoice_number"] = previous_invoice_number;
  d["previous_invoice_date"] = previous_invoice_date;
  d["generation_timestamp"] = iso_or_null(generation_timestamp);
  // The member is public and can be cleared after construction. The empty object written then is
  // read back by from_dict as an absent identity.
  d["system_info"] = system_info ? system_info->to_dict() : Json::object();
  return d;
}

VerifactuRecord VerifactuRecord::from_dict(const Json& d) {
  require_object(d, "invoice record");
  const Json* inv = find(d, "invoice");
  const Json* ts = find(d, "generation_timestamp");
  const Json* sys = find(d, "system_info");
  std::optional<SystemInfo> identity;
  // Null or {} leaves the identity to the constructor's defaults, while a non-empty value that is
  // no dictionary, such as "x", goes on to the reader and throws.
  if (sys && truthy(*sys)) identity = system_info_from_fields(*sys);
  return VerifactuRecord({
      .invoice = Invoice::from_dict(inv ? *inv : Json::object()),
      .hash_value = text(d, "hash_value"),
      .previous_hash = text(d, "previous_hash"),
      .previous_invoice_number = text(d, "previous_invoice_number"),
      .previous_invoice_date = text(d, "previous_invoice_date"),
      .generation_timestamp = ts ? safe_parse_date(*ts) : std::nullopt,
      .system_info = identity,
  });
}

}  // namespace nubelia
