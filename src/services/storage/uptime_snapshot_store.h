#pragma once
// The event summaries' side table: uptime metered per issuer and summary snapshots.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "services/storage/database.h"
#include "services/storage/storage_records.h"

namespace nubelia {

class RegistroResumenEventos;

// An issuer's uptime row (kind "uptime_bookkeeping").
struct StoredUptime {
  std::int64_t id = 0;
  std::string issuer_nif;
  std::int64_t accumulated_seconds = 0;  // 0 for NULL
  std::string last_tick_iso;             // empty for NULL
  std::string created_at;                // empty for NULL
  bool operator==(const StoredUptime&) const = default;
};

class UptimeSnapshotStore {
 public:
  explicit UptimeSnapshotStore(Database db) : db_(std::move(db)) {}

  // ---- uptime bookkeeping and summary snapshots (storage_uptime.cpp) -----------------

  // The issuer's uptime row (the newest one when there are more), or nullopt before the
  // first tick.
  std::optional<StoredUptime> get_uptime_bookkeeping(const std::string& issuer_nif) const;
  // Updates the issuer's uptime row or creates it; fractions of a second are cut off.
  void upsert_uptime_bookkeeping(const std::string& issuer_nif, double accumulated_seconds,
                                 const std::string& last_tick_iso) const;
  // One snapshot row of kind "summary_<reason>"; returns its id.
  std::int64_t save_summary_snapshot(const RegistroResumenEventos& record) const;

 private:
  Database db_;
};

}  // namespace nubelia
