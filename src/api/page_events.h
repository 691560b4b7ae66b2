#pragma once
// The page-event channels and the payloads every emitting site sends. Members are built in
// the order the page reads them.
#include <cstdint>
#include <optional>
#include <string>

#include "api/serializers.h"

namespace nubelia::api::events {

inline constexpr const char* kInvoiceCreated = "invoice:created";
inline constexpr const char* kBatchProgress = "batch:progress";
inline constexpr const char* kImportProgress = "import:progress";
inline constexpr const char* kInvoiceAccepted = "invoice:accepted";
inline constexpr const char* kInvoiceEmailed = "invoice:emailed";
inline constexpr const char* kIssuerChanged = "issuer:changed";
inline constexpr const char* kLanguageChanged = "language:changed";
inline constexpr const char* kThemeChanged = "theme:changed";
inline constexpr const char* kQueueStatus = "queue:status";
inline constexpr const char* kDbSplitStart = "db:split:start";
inline constexpr const char* kDbSplitDone = "db:split:done";
inline constexpr const char* kBackupComplete = "backup:complete";
inline constexpr const char* kEventsAppended = "events:appended";
inline constexpr const char* kAlarmIntegrity = "alarm:integrity";
inline constexpr const char* kAlertsActive = "alerts:active";
inline constexpr const char* kDbDamaged = "db:damaged";

// One issued invoice; `invoice_id` null when the row was not found after storing.
Json invoice_created(std::optional<std::int64_t> invoice_id, const std::string& invoice_number,
                     const std::string& issuer_nif);
Json invoice_created_batch(std::int64_t generated);
// The first and last events carry an empty reference; the last one adds "done".
Json batch_progress(std::int64_t current, std::int64_t total, const std::string& invoice_ref, bool done = false);
// A products, customers or banks import: rows read so far of `total`; the last adds "done".
Json import_progress(const std::string& kind, std::int64_t current, std::int64_t total, bool done = false);
// An import of a database file: the step it is at ("copying", "checking", "checking_copy",
// "replacing") with the chosen file's pages done of its `total`; the last adds "done".
Json database_import_progress(const std::string& step, std::int64_t current, std::int64_t total, bool done = false);
// Reference of a batch row: its "invoice_ref" (null or empty gives ""), else "INV-<position>".
std::string batch_row_ref(const Json& row, std::int64_t position);
Json invoice_accepted(std::int64_t invoice_id, const std::string& invoice_number, const std::string& status);
Json invoice_emailed(bool ok, const std::string& invoice_number, const std::string& to_email, const std::string& error);
Json issuer_changed(const std::string& nif);
Json language_changed(const std::string& lang);
Json theme_changed(const std::string& theme);
// "status", "details" (converted by the caller), then the queue snapshot's members.
Json queue_status(const std::string& status, const Json& details, const Json& snapshot);
Json db_split_start(double current_size_mb);
Json events_appended(std::int64_t id, const std::string& event_type, const std::string& issuer_nif,
                     const std::string& hash_value, bool is_first_record);
Json alarm_integrity(const std::string& chain, const std::string& issuer_nif, const std::string& detected_at);
// The active quarterly alerts of the issuer (records as get_quarterly_alerts answers them).
Json alerts_active(const std::string& issuer_nif, const Json& alerts);
// The database file failed SQLite's check: "reason" "database_damaged", "detail" (what the
// check named) and "message" (the way back).
Json database_damaged(const std::string& detail);

}  // namespace nubelia::api::events
