// The event log's chain rows: append, tail, listings and the link check.
//
// The tail, the newest row and the link check follow the order of appending (the row id):
// that is what each append linked to. Madrid time stamp texts repeat their order in the
// autumn hour, and a clock set back would sort a new event before older ones, so taking
// the tail by time stamp could link two events to one predecessor. Listings for the page
// and the period filters go by time stamp text.
#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>

#include <optional>
#include <string>

#include "models/evento.h"
#include "services/storage/event_row_store.h"
#include "services/storage/store_error.h"
#include "utils/json.h"
#include "utils/json_text.h"

namespace nubelia {
namespace {

using storage_detail::column_text;
using storage_detail::event_json_text;

constexpr const char* kEventColumns =
    "id, issuer_nif, event_type, event_detail, hash_value, previous_hash, previous_event_id, is_first_record, "
    "generation_timestamp, timezone_offset, system_info, signed_xml, created_at";

// A stored map column: its decoded JSON, or an empty map when it holds nothing readable.
Json decoded_map(const SQLite::Column& column) {
  if (!column.isText()) return Json::object();
  const std::string text = column.getString();
  Json value = Json::parse(text, nullptr, false);
  return value.is_discarded() ? Json::object() : value;
}

StoredEvent event_row(SQLite::Statement& q) {
  return {.id = q.getColumn(0).getInt64(),
          .issuer_nif = column_text(q.getColumn(1)),
          .event_type = column_text(q.getColumn(2)),
          .event_detail = decoded_map(q.getColumn(3)),
          .hash_value = column_text(q.getColumn(4)),
          .previous_hash = column_text(q.getColumn(5)),
          .previous_event_id = column_text(q.getColumn(6)),
          .is_first_record = !q.getColumn(7).isNull() && q.getColumn(7).getInt64() != 0,
          .generation_timestamp = column_text(q.getColumn(8)),
          .timezone_offset = column_text(q.getColumn(9)),
          .system_info = decoded_map(q.getColumn(10)),
          .signed_xml = column_text(q.getColumn(11)),
          .created_at = column_text(q.getColumn(12))};
}

// The issuer's (every issuer's, for an empty NIF) row appended last, with `columns`.
SQLite::Statement newest_event(SQLite::Database& db, const std::string& columns, const std::string& issuer_nif) {
  SQLite::Statement q(db, "SELECT " + columns + " FROM eventos " +
                              (issuer_nif.empty() ? std::string() : "WHERE issuer_nif = ? ") +
                              "ORDER BY id DESC LIMIT 1");
  if (!issuer_nif.empty()) q.bind(1, issuer_nif);
  return q;
}

// The WHERE part of the listing and the count, and the values it binds in order.
struct EventFilter {
  std::string where;
  std::vector<std::string> values;

  EventFilter(const std::string& issuer_nif, const std::string& event_type, const std::string& date_from,
              const std::string& date_to) {
    const std::pair<const char*, const std::string*> conditions[] = {
        {"issuer_nif = ?", &issuer_nif},
        {"event_type = ?", &event_type},
        {"generation_timestamp >= ?", &date_from},
        {"generation_timestamp <= ?", &date_to},
    };
    for (const auto& [condition, value] : conditions) {
      if (value->empty()) continue;
      where += where.empty() ? " WHERE " : " AND ";
      where += condition;
      values.push_back(*value);
    }
  }

  int bind(SQLite::Statement& q) const {
    int i = 1;
    for (const auto& v : values) q.bind(i++, v);
    return i;
  }
};

}  // namespace

std::string storage_detail::event_json_text(const Json& map) {
  return dump_json(map.is_null() ? Json::object() : map, -1, JsonForm{.ensure_ascii = false});
}

EventChainTail storage_detail::read_event_tail(SQLite::Database& db, const std::string& issuer_nif) {
  SQLite::Statement q = newest_event(db, "hash_value, id", issuer_nif);
  if (!q.executeStep()) return {};
  return {column_text(q.getColumn(0)), q.getColumn(1).getInt64()};
}

EventChainTail EventRowStore::get_last_event_hash(const std::string& issuer_nif) const try {
  auto db = db_.connect();
  return storage_detail::read_event_tail(db, issuer_nif);
} catch (const SQLite::Exception& e) {
  throw StoreError(e);
}

std::int64_t EventRowStore::save_event(const RegistroEvento& record, const std::string& signed_xml) const try {
  // Everything is encoded before the file is opened: a value JSON cannot hold stores nothing.
  std::string stamp, offset;
  if (record.generation_timestamp) {
    stamp = to_iso(*record.generation_timestamp);
    offset = madrid_offset_string(*record.generation_timestamp);
  }
  const std::string detail = event_json_text(record.event_detail);
  const std::string identity = event_json_text(record.system_info ? record.system_info->to_dict() : Json::object());

  auto db = db_.connect();
  SQLite::Statement q(db,
                      "INSERT INTO eventos (issuer_nif, event_type, event_detail, hash_value, previous_hash, "
                      "previous_event_id, is_first_record, generation_timestamp, timezone_offset, system_info, "
                      "signed_xml) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
  q.bind(1, record.issuer_nif);
  q.bind(2, record.event_type);
  q.bind(3, detail);
  q.bind(4, record.hash_value);
  q.bind(5, record.previous_hash);
  q.bind(6, record.previous_event_id);
  q.bind(7, record.is_first_record ? 1 : 0);
  q.bind(8, stamp);
  q.bind(9, offset);
  q.bind(10, identity);
  q.bind(11, signed_xml);
  q.exec();
  return db.getLastInsertRowid();
} catch (const SQLite::Exception& e) {
  throw StoreError(e);
}

Json StoredEvent::to_dict() const {
  Json row = Json::object();
  row["id"] = id;
  row["issuer_nif"] = issuer_nif;
  row["event_type"] = event_type;
  row["event_detail"] = event_detail;
  row["hash_value"] = hash_value;
  row["previous_hash"] = previous_hash;
  row["previous_event_id"] = previous_event_id;
  row["is_first_record"] = is_first_record;
  row["generation_timestamp"] = generation_timestamp;
  row["timezone_offset"] = timezone_offset;
  row["system_info"] = system_info;
  row["signed_xml"] = signed_xml;
  row["created_at"] = created_at;
  return row;
}

std::vector<StoredEvent> EventRowStore::get_events(const std::string& issuer_nif, const std::string& event_type,
                                                   const std::string& date_from, const std::string& date_to,
                                                   std::int64_t limit) const try {
  const EventFilter filter(issuer_nif, event_type, date_from, date_to);
  auto db = db_.connect();
  SQLite::Statement q(db, std::string("SELECT ") + kEventColumns + " FROM eventos" + filter.where +
                              " ORDER BY generation_timestamp DESC, id DESC LIMIT ?");
  q.bind(filter.bind(q), static_cast<std::int64_t>(limit > 0 ? limit : 500));
  std::vector<StoredEvent> rows;
  while (q.executeStep()) rows.push_back(event_row(q));
  return rows;
} catch (const SQLite::Exception& e) {
  throw StoreError(e);
}

std::int64_t EventRowStore::count_events(const std::string& issuer_nif, const std::string& event_type,
                                         const std::string& date_from, const std::string& date_to) const try {
  const EventFilter filter(issuer_nif, event_type, date_from, date_to);
  auto db = db_.connect();
  SQLite::Statement q(db, "SELECT COUNT(*) FROM eventos" + filter.where);
  filter.bind(q);
  if (!q.executeStep() || q.getColumn(0).isNull()) return 0;
  return q.getColumn(0).getInt64();
} catch (const SQLite::Exception& e) {
  throw StoreError(e);
}

std::optional<StoredEvent> EventRowStore::get_event(std::int64_t id) const try {
  auto db = db_.connect();
  SQLite::Statement q(db, std::string("SELECT ") + kEventColumns + " FROM eventos WHERE id = ?");
  q.bind(1, id);
  if (!q.executeStep()) return std::nullopt;
  return event_row(q);
} catch (const SQLite::Exception& e) {
  throw StoreError(e);
}

std::optional<StoredEvent> EventRowStore::get_last_event_row(const std::string& issuer_nif) const try {
  auto db = db_.connect();
  SQLite::Statement q = newest_event(db, kEventColumns, issuer_nif);
  if (!q.executeStep()) return std::nullopt;
  return event_row(q);
} catch (const SQLite::Exception& e) {
  throw StoreError(e);
}

bool EventRowStore::verify_event_chain(const std::string& issuer_nif) const try {
  auto db = db_.connect();
  // Every issuer has a chain of its own, so without a NIF each one is followed apart. A
  // chain starts with an unlinked event, or, after a split, with the event carried over
  // from the archive as it was (noted among the chain starts).
  std::string sql =
      "SELECT e.issuer_nif, e.hash_value, e.previous_hash, s.hash_value IS NOT NULL FROM eventos e "
      "LEFT JOIN event_chain_starts s ON s.issuer_nif = e.issuer_nif AND s.hash_value = e.hash_value ";
  if (!issuer_nif.empty()) sql += "WHERE e.issuer_nif = ? ";
  sql += "ORDER BY e.issuer_nif, e.id";
  SQLite::Statement q(db, sql);
  if (!issuer_nif.empty()) q.bind(1, issuer_nif);

  std::optional<std::string> chain;  // issuer of the rows read so far
  std::string previous;
  while (q.executeStep()) {
    std::string issuer = column_text(q.getColumn(0));
    const std::string link = column_text(q.getColumn(2));
    const bool carried_start = q.getColumn(3).getInt() != 0;
    if (chain != issuer ? !link.empty() && !carried_start : link != previous) return false;
    chain = std::move(issuer);
    previous = column_text(q.getColumn(1));
  }
  return true;
} catch (const SQLite::Exception& e) {
  throw StoreError(e);
}

}  // namespace nubelia
