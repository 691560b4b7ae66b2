/*
 * Builds event records and event summaries and carries both to and from stored dictionaries. The
 * two constructors end in one shared completion step, so the readers can pass on absent values and
 * leave the filling to it. Text and dates are read first-hand from the dictionary, while the
 * nested detail, counts and identity go through helpers that can throw. A summary enters the event
 * chain through to_event, which packs its period, counts and reason into the detail of an ordinary
 * event.
 */
#include "models/evento.h"

#include "utils/errors.h"

namespace nubelia {
namespace {

using namespace model_values;

// An event's detail or a summary's counts as stored: an empty value is an empty
// dictionary; a dictionary, or a list of [key, value] pairs, is read entry by entry.
Json dictionary_value(const Json& d, const char* key) {
  const Json* v = find(d, key);
  if (!v || !truthy(*v)) return Json::object();
  if (v->is_object()) return *v;
  if (v->is_array()) {
    Json out = Json::object();
    for (const Json& pair : *v) {
      // Leaving the loop early is how a bad pair is reported: the result then holds fewer entries
      // than the list, and the size check after the loop fails.
      if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string()) break;
      out[pair[0].get<std::string>()] = pair[1];
    }
    // A repeated key also falls short. [["a",1],["a",2]] leaves one entry for two pairs, so it is
    // refused instead of letting the last value win.
    if (out.size() == v->size()) return out;
  }
  throw InvalidValueError(std::string("\"") + key + "\" must be a dictionary, not " + v->dump());
}

// The fields are public and may be set to null after construction, so the writers check again and
// do not count on complete().
Json object_or_empty(const Json& v) { return v.is_null() ? Json::object() : v; }

std::optional<DateTime> date_value(const Json& d, const char* key) {
  const Json* v = find(d, key);
  return v ? safe_parse_date(*v) : std::nullopt;
}

std::optional<SystemInfo> identity_value(const Json& d) {
  const Json* v = find(d, "system_info");
  // An empty identity such as {} counts as absent, and complete() then supplies the default one;
  // only a non-empty value is parsed.
  if (!v || !truthy(*v)) return std::nullopt;
  return system_info_from_fields(*v);
}

Json identity_dict(const std::optional<SystemInfo>& s) { return s ? s->to_dict() : Json::object(); }

// The completion both records run once they are built.
template <class Fields>
void complete(Fields& f, Json& dictionary) {
  // Only absent values are replaced, so a time stamp from the caller survives and a second run
  // would change nothing.
  if (!f.generation_timestamp) f.generation_timestamp = DateTime(now_madrid());
  if (!f.system_info) f.system_info = SystemInfo{};
  if (dictionary.is_null()) dictionary = Json::object();
}

}  // namespace

RegistroEvento::RegistroEvento(RegistroEventoFields fields) : RegistroEventoFields(std::move(fields)) {
  // The dictionary is passed separately because the two record types name that member differently.
  complete(*this, event_detail);
}

Json RegistroEvento::to_dict() const {
  Json d = Json::object();
  d["event_type"] = event_type;
  d["event_detail"] = object_or_empty(event_detail);
  d["issuer_nif"] = issuer_nif;
  d["hash_value"] = hash_value;
  d["previous_hash"] = previous_hash;
  d["previous_event_id"] = previous_event_id;
  d["is_first_record"] = is_first_record;
  d["generation_timestamp"] = iso_or_null(generation_timestamp);
  d["system_info"] = identity_dict(system_info);
  return d;
}

RegistroEvento RegistroEvento::from_dict(const Json& d) {
  require_object(d, "event record");
  // Any truthy value counts as the first-record mark, so a stored 1 works like true; a missing key
  // gives false.
  const Json* first = find(d, "is_first_record");
  // Designated initializers must follow the declaration order of the fields struct, so reordering
  // the fields there means reordering them here.
  return RegistroEvento({
      .event_type = text(d, "event_type"),
      .event_detail = dictionary_value(d, "event_detail"),
      .issuer_nif = text(d, "issuer_nif"),
      .hash_value = text(d, "hash_value"),
      .previous_hash = text(d, "previous_hash"),
      .previous_event_id = text(d, "previous_event_id"),
      .is_first_record = first && truthy(*first),
      .generation_timestamp = date_value(d, "generation_timestamp"),
      .system_info = identity_value(d),
  });
}

RegistroResumenEventos::RegistroResumenEventos(RegistroResumenEventosFields fields)
    : RegistroResumenEventosFields(std::move(fields)) {
  complete(*this, event_counts);
}

Json RegistroResumenEventos::to_dict() const {
  Json d = Json::object();
  d["issuer_nif"] = issuer_nif;
  d["period_start"] = iso_or_null(period_start);
  d["period_end"] = iso_or_null(period_end);
  d["event_counts"] = object_or_empty(event_counts);
  d["reason"] = text_or_null(reason);
  d["hash_value"] = hash_value;
  d["previous_hash"] = previous_hash;
  d["generation_timestamp"] = iso_or_null(generation_timestamp);
  d["system_info"] = identity_dict(system_info);
  return d;
}

RegistroResumenEventos RegistroResumenEventos::from_dict(const Json& d) {
  require_object(d, "event summary");
  return RegistroResumenEventos({
      .issuer_nif = text(d, "issuer_nif"),
      .period_start = date_value(d, "period_start"),
      .period_end = date_value(d, "period_end"),
      .event_counts = dictionary_value(d, "event_counts"),
      // A reason stored as null stays absent; only a missing key takes the default.
      .reason = find(d, "reason") ? opt_text(d, "reason") : std::optional<std::string>("periodic_6h"),
      .hash_value = text(d, "hash_value"),
      .previous_hash = text(d, "previous_hash"),
      .generation_timestamp = date_value(d, "generation_timestamp"),
      .system_info = identity_value(d),
  });
}

RegistroEvento RegistroResumenEventos::to_event() const {
  // All four keys are set even when a period bound or the reason is absent, so a reader of the
  // detail finds the same shape each time.
  Json detail = Json::object();
  detail["period_start"] = iso_or_null(period_start);
  detail["period_end"] = iso_or_null(period_end);
  detail["event_counts"] = object_or_empty(event_counts);
  detail["reason"] = text_or_null(reason);
  return RegistroEvento({
      .event_type = "RegistroResumenEventos",
      .event_detail = std::move(detail),
      .issuer_nif = issuer_nif,
      .hash_value = hash_value,
      .previous_hash = previous_hash,
      .previous_event_id = "",  // a summary carries no row id of its own
      .is_first_record = false,
      .generation_timestamp = generation_timestamp,
      .system_info = system_info,
  });
}

}  // namespace nubelia
