#pragma once
// Event-log export for inspection: an issuer's event chain (or every issuer's) as one ZIP
// with each event's signed XML exactly as stored, a CSV table of the events and a manifest.
// It only reads the store; recording the export as an event is the caller's part. The
// event log's views read their rows here too.
#include <array>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "services/storage/event_row_store.h"
#include "utils/json.h"

namespace nubelia {

class EventExportService {
 public:
  static constexpr std::array<const char*, 9> kCsvHeader = {
      "ID",   "NIF Emisor",    "Tipo Evento",     "Fecha Generacion", "Offset",
      "Hash", "Hash Anterior", "Primer Registro", "Detalle (JSON)"};
  // The most events one archive holds (the newest ones).
  static constexpr std::int64_t kMaxEvents = 100000;

  explicit EventExportService(EventRowStore events);

  // Stamps are stored as "YYYY-MM-DDTHH:MM:SS...", so a bare end date compared as text would
  // stop at the day's first instant; a user who names a day means the whole of it. Other
  // bounds come back as given.
  static std::string through_end_of_day(const std::string& date_to);

  // Writes the archive at dest_zip (replacing a file there, creating missing folders).
  // An empty NIF exports every issuer; empty bounds leave that side open (bounds compare
  // as text with the stored time stamps, both included; a bare end date takes in its whole
  // day). The manifest and the answer name the bounds as the user gave them. Returns {events, per_type,
  // skipped_no_xml, issuer_nif, date_from, date_to, path}. Every failure is thrown; a
  // failure while writing leaves the entries written so far.
  Json export_events(const std::string& issuer_nif, const std::string& date_from, const std::string& date_to,
                     const std::filesystem::path& dest_zip) const;

  // The rows of the views, as EventRowStore hands them out: newest first with empty filters
  // left out, their count, and one row by id (none when no row has it).
  std::vector<StoredEvent> rows(const std::string& issuer_nif, const std::string& event_type,
                                const std::string& date_from, const std::string& date_to, std::int64_t limit) const;
  std::int64_t count(const std::string& issuer_nif, const std::string& event_type, const std::string& date_from,
                     const std::string& date_to) const;
  std::optional<StoredEvent> row(std::int64_t id) const;

  EventRowStore events;
};

// The time-stamp slug of an entry name: "2025-03-14T10:22:05.123456+01:00" gives
// "20250314T102205".
std::string short_ts(const std::string& raw);

}  // namespace nubelia
