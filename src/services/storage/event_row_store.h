#pragma once
// The rows of the event log's chain (table eventos).
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "services/storage/database.h"
#include "services/storage/storage_records.h"

namespace nubelia {

class RegistroEvento;

// One row of the chain as stored: the texts empty for NULL, the two maps decoded (an empty
// map when the column does not decode).
struct StoredEvent {
  std::int64_t id = 0;
  std::string issuer_nif;
  std::string event_type;
  Json event_detail = Json::object();
  std::string hash_value;
  std::string previous_hash;
  std::string previous_event_id;
  bool is_first_record = false;
  std::string generation_timestamp;
  std::string timezone_offset;
  Json system_info = Json::object();
  std::string signed_xml;
  std::string created_at;

  // The thirteen columns under their names, in table order: the form the pages show.
  Json to_dict() const;
};

class EventRowStore {
 public:
  explicit EventRowStore(Database db) : db_(std::move(db)) {}

  // ---- event chain rows (storage_events.cpp) -----------------------------------------
  //
  // The event log's chain per issuer in the table eventos. The store computes no
  // fingerprint and takes no lock: the event log serialises tail read and append.

  // The tail's fingerprint and row id (of all issuers for an empty NIF); ("", nullopt)
  // when there is none. The tail is the row appended last.
  EventChainTail get_last_event_hash(const std::string& issuer_nif = {}) const;
  // Stores one row as the record holds it; returns its id. Fails (nothing stored) for a
  // fingerprint already in the table or a detail JSON cannot hold.
  std::int64_t save_event(const RegistroEvento& record, const std::string& signed_xml = {}) const;
  // Newest first by time stamp text; empty filters are left out, the dates compare as text
  // and include both bounds. A limit that is not positive means 500.
  std::vector<StoredEvent> get_events(const std::string& issuer_nif = {}, const std::string& event_type = {},
                                      const std::string& date_from = {}, const std::string& date_to = {},
                                      std::int64_t limit = 500) const;
  std::int64_t count_events(const std::string& issuer_nif = {}, const std::string& event_type = {},
                            const std::string& date_from = {}, const std::string& date_to = {}) const;
  // The row with that id, whatever its age; nullopt when there is none.
  std::optional<StoredEvent> get_event(std::int64_t id) const;
  // The row appended last (of all issuers for an empty NIF).
  std::optional<StoredEvent> get_last_event_row(const std::string& issuer_nif = {}) const;
  // Whether every link holds; with an empty NIF each issuer's chain is checked on its own.
  bool verify_event_chain(const std::string& issuer_nif = {}) const;

 private:
  Database db_;
};

}  // namespace nubelia
