/*
 * Reads stored events for the event log's views and writes them out as a ZIP archive.
 * export_events fetches the rows once, walks them from oldest to newest, and in that one pass adds
 * the XML entries, builds the CSV text and counts the types. The CSV and the manifest are added
 * after the loop because they need its results. The small helpers build the entry names and widen
 * a bare end date to the whole day.
 */
#include "services/verifactu/event_export_service.h"

#include <cstdio>
#include <ctime>
#include <map>
#include <vector>

#include "models/value_readers.h"
#include "services/verifactu/export_archive.h"
#include "utils/json.h"

namespace nubelia {
namespace fs = std::filesystem;
namespace {

// A detail that is a JSON string goes into the CSV as its plain text, without the quotes and
// escapes that serialising it would add.
std::string detail_text(const StoredEvent& row) {
  if (row.event_detail.is_string()) return row.event_detail.get<std::string>();
  return storage_detail::event_json_text(row.event_detail);
}

// Pads to six digits, so 42 gives "000042" and the entries sort by name in chain order;
// kMaxEvents, 100000, still fits that width.
std::string padded_index(std::int64_t index) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%06lld", static_cast<long long>(index));
  return buf;
}

}  // namespace

std::string short_ts(const std::string& raw) {
  if (raw.empty()) return {};
  // Cuts a positive offset and then the fraction. A negative offset is not cut here:
  // "2025-03-14T10:22:05-03:00" becomes "20250314T1022050300" below, and the final cut to 15
  // characters leaves "20250314T102205".
  std::string text = raw.substr(0, raw.find('+'));
  text = text.substr(0, text.find('.'));
  std::string out;
  for (char c : text)
    if (c != '-' && c != ':') out += c;
  return out.substr(0, 15);
}

EventExportService::EventExportService(EventRowStore store) : events(std::move(store)) {}

std::vector<StoredEvent> EventExportService::rows(const std::string& issuer_nif, const std::string& event_type,
                                                  const std::string& date_from, const std::string& date_to,
                                                  std::int64_t limit) const {
  return events.get_events(issuer_nif, event_type, date_from, date_to, limit);
}

// Takes no limit, so the count can be higher than the number of rows that a limited call of rows()
// returns for the same filters.
std::int64_t EventExportService::count(const std::string& issuer_nif, const std::string& event_type,
                                       const std::string& date_from, const std::string& date_to) const {
  return events.count_events(issuer_nif, event_type, date_from, date_to);
}

std::optional<StoredEvent> EventExportService::row(std::int64_t id) const { return events.get_event(id); }

std::string EventExportService::through_end_of_day(const std::string& date_to) {
  // Tests the length and the two dashes, not the digits. "2025-03-14T24" sorts after every
  // "2025-03-14T23:59:59..." and before "2025-03-15".
  const bool bare_date = date_to.size() == 10 && date_to[4] == '-' && date_to[7] == '-';
  return bare_date ? date_to + "T24" : date_to;
}

Json EventExportService::export_events(const std::string& issuer_nif, const std::string& date_from,
                                       const std::string& date_to, const fs::path& dest_zip) const {
  if (dest_zip.has_parent_path()) fs::create_directories(dest_zip.parent_path());
  // Read before the ZipWriter is made, so a failing read throws before anything is written to
  // dest_zip. The limit keeps the newest events when there are more.
  const std::vector<StoredEvent> rows =
      events.get_events(issuer_nif, "", date_from, through_end_of_day(date_to), kMaxEvents);

  ZipWriter zip(dest_zip);
  // The UTF-8 byte order mark, by which spreadsheet programs recognise the encoding of the CSV.
  std::string csv = "\xEF\xBB\xBF";
  append_csv_record(csv, std::vector<std::string>(kCsvHeader.begin(), kCsvHeader.end()));
  Json per_type = Json::object();
  std::int64_t skipped_no_xml = 0;
  std::int64_t index = 0;
  write_all(zip, [&] {
    // Oldest first, so the entries number the chain in its own order.
    for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
      const StoredEvent& row = *it;
      // Counts events without XML as well, so the number in an entry name is the event's place in
      // the export: when the second of three has no XML, the entries are 000001 and 000003.
      ++index;
      std::string type = row.event_type;
      if (type.empty()) type = "UNKNOWN";
      per_type[type] = per_type.value(type, 0) + 1;
      const std::string& stamp = row.generation_timestamp;
      const std::string id = std::to_string(row.id);
      // For example "000042_SIF_APAGADO_20250314T102205".
      const std::string base = safe_filename(padded_index(index) + "_" + type + "_" + short_ts(stamp), "event_" + id);

      const std::string& xml = row.signed_xml;
      if (!xml.empty())
        zip.add("events/" + base + ".xml", xml);
      else
        ++skipped_no_xml;

      append_csv_record(csv, {id, row.issuer_nif, type, stamp, row.timezone_offset, row.hash_value, row.previous_hash,
                              row.is_first_record ? "S" : "N", detail_text(row)});
    }
    // The NIF comes from the page: only safe characters reach the entry name.
    zip.add("events_" + safe_filename(issuer_nif, "all") + ".csv", csv);

    // Puts the types in name order for the manifest, whatever order per_type holds them in.
    std::map<std::string, std::int64_t> sorted_types;
    for (const auto& [type, n] : per_type.items()) sorted_types[type] = n.get<std::int64_t>();
    std::string manifest = "Nubelia event-log export\n";
    manifest += "Generated:    " + local_time_text(std::time(nullptr)) + "\n";
    manifest += "Issuer NIF:   " + (issuer_nif.empty() ? std::string("(all)") : issuer_nif) + "\n";
    manifest += "Date from:    " + (date_from.empty() ? std::string("(open)") : date_from) + "\n";
    manifest += "Date to:      " + (date_to.empty() ? std::string("(open)") : date_to) + "\n";
    manifest += "Total:        " + std::to_string(rows.size()) + " events\n";
    manifest += "Per type:\n";
    for (const auto& [type, n] : sorted_types) manifest += "  " + type + ": " + std::to_string(n) + "\n";
    if (sorted_types.empty()) manifest += "  (none)\n";
    manifest += "Skipped (no signed_xml): " + std::to_string(skipped_no_xml) + "\n";
    // Added last, since the totals per type and the number skipped are known only after the loop.
    zip.add("manifest.txt", manifest);
  });

  // "events" counts the rows read, those without XML included, so the number of XML entries is
  // events minus skipped_no_xml.
  return Json{{"events", static_cast<std::int64_t>(rows.size())},
              {"per_type", per_type},
              {"skipped_no_xml", skipped_no_xml},
              {"issuer_nif", issuer_nif},
              {"date_from", date_from},
              {"date_to", date_to},
              {"path", dest_zip.string()}};
}

}  // namespace nubelia
