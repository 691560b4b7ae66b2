#pragma once
// Records of the event log that local-compliance mode keeps beside the invoice chain: the
// event codes, one chained event of an issuer, and the summary of an issuer's events over
// a period (itself appended to the chain as an event).
#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "models/value_readers.h"
#include "models/verifactu.h"

namespace nubelia {

// The event codes, in the order the page offers them in its filter. The last one is the
// type under which a summary is chained.
inline constexpr std::array<std::string_view, 12> kEventTypes = {
    "SIF_ARRANQUE_NO_VERIFACTU",
    "SIF_APAGADO",
    "LANZA_DETECCION_ANOMALIA_FACTURACION",
    "DETECCION_ANOMALIA_FACTURACION",
    "LANZA_DETECCION_ANOMALIA_EVENTOS",
    "DETECCION_ANOMALIA_EVENTOS",
    "RESTAURACION_COPIA",
    "EXPORTACION_REGISTROS_FACTURACION",
    "EXPORTACION_REGISTROS_EVENTOS",
    "FALLO_GENERACION_HUELLA_FIRMA",
    "CAMBIO_CONFIG_OT",
    "RegistroResumenEventos",
};

// The fields of an event record, for construction by name. Text fields hold empty text
// when a stored value is null. The record never checks `event_type` against kEventTypes.
struct RegistroEventoFields {
  std::string event_type;
  Json event_detail = Json::object();  // null is completed to an empty dictionary
  std::string issuer_nif;
  std::string hash_value;  // empty until the event log assigns the fingerprint
  std::string previous_hash;
  std::string previous_event_id;  // id of the issuer's previous row in `eventos`, as text
  bool is_first_record = false;
  std::optional<DateTime> generation_timestamp;  // Madrid time when absent
  std::optional<SystemInfo> system_info;         // class defaults when absent
};

class RegistroEvento : public RegistroEventoFields {
 public:
  // Completes an absent time stamp, identity and detail. Nothing else is checked.
  explicit RegistroEvento(RegistroEventoFields fields);

  // Nine keys, in field order.
  Json to_dict() const;
  // Missing keys take their defaults; an unusable time stamp gives the time of reading.
  // Throws InvalidValueError for a malformed identity or a detail that is no dictionary.
  static RegistroEvento from_dict(const Json& d);
};

struct RegistroResumenEventosFields {
  std::string issuer_nif;
  std::optional<DateTime> period_start;
  std::optional<DateTime> period_end;
  Json event_counts = Json::object();  // event type -> count; null is completed to {}
  // "periodic_6h", "shutdown" or "cierre_no_registrado"; absent only when read as null.
  std::optional<std::string> reason = "periodic_6h";
  std::string hash_value;
  std::string previous_hash;
  std::optional<DateTime> generation_timestamp;  // Madrid time when absent
  std::optional<SystemInfo> system_info;         // class defaults when absent
};

class RegistroResumenEventos : public RegistroResumenEventosFields {
 public:
  explicit RegistroResumenEventos(RegistroResumenEventosFields fields);

  // Nine keys, in field order.
  Json to_dict() const;
  // Like the event reader; unreadable period bounds stay absent.
  static RegistroResumenEventos from_dict(const Json& d);

  // The summary as a chained event of type "RegistroResumenEventos". Its detail holds
  // "period_start", "period_end", "event_counts" and "reason"; the event log reads
  // "period_end" back from it to start the next period.
  RegistroEvento to_event() const;
};

}  // namespace nubelia
