// Page methods of the backup card: get_backup_settings, save_backup_settings,
// set_backup_password, force_backup, open_backup_folder; and check_db_size_after_invoice.
#include "api/methods/backup_methods.h"

#include <algorithm>
#include <filesystem>
#include <optional>

#include "api/page_answers.h"
#include "api/page_values.h"
#include "config/secure_config.h"
#include "config/settings_keys.h"
#include "services/aeat/background_service.h"
#include "services/backup/backup_account_key.h"
#include "services/backup/backup_maker.h"
#include "services/backup/backup_schedule.h"
#include "services/backup/backup_state.h"
#include "services/maintenance/database_manager.h"
#include "utils/disk_space.h"
#include "utils/os_utils.h"

namespace nubelia::api {
namespace {

constexpr std::int64_t kDefaultIdleMinutes = 30;

// The stored record, or {} when the store answers nothing usable.
Json stored_backup_settings(const SecureConfig& config) {
  Json settings = config.get_backup_settings();
  return page_truthy(settings) ? settings : Json::object();
}

// A whole number of minutes; absent, null, zero, false or empty give the default (the
// text "0" is none of them: it converts to 0). A value that cannot be converted throws.
std::int64_t idle_minutes_of(const Json& settings) {
  const Json value = settings.is_object() ? settings.value("idle_minutes", Json()) : Json();
  if (!page_truthy(value)) return kDefaultIdleMinutes;
  return page_int(value);
}

bool enabled_of(const Json& settings) { return !settings.contains("enabled") || page_truthy(settings["enabled"]); }

Json get_backup_settings(const BackupContext& ctx) {
  const Json settings = stored_backup_settings(*ctx.config);
  Json custom;
  try {
    custom = ctx.config->get(settings::kBackupCustomPassword, Json());
  } catch (const std::exception&) {
    custom = Json();
  }
  const Json last = settings.value("last_backup", Json());
  // Why the last backup failed (a read-only folder, a full disk), so that the card does not
  // show backups as working while none is made.
  Json backup_error;
  if (ctx.schedule) backup_error = ctx.schedule->get_backup_status().value("last_error", Json());
  return Json{{"ok", true},
              {"enabled", enabled_of(settings)},
              {"idle_minutes", idle_minutes_of(settings)},
              {"has_custom_password", page_truthy(custom)},
              {"last_backup_at", page_truthy(last) ? last : Json()},
              {"backup_error", backup_error}};
}

Json save_backup_settings(const BackupContext& ctx, const Json& raw) {
  const Json settings = page_payload(raw);
  Json current = stored_backup_settings(*ctx.config);
  current["enabled"] = enabled_of(settings);
  std::int64_t minutes = kDefaultIdleMinutes;
  try {
    minutes = idle_minutes_of(settings);
  } catch (const std::exception&) {
    minutes = kDefaultIdleMinutes;
  }
  current["idle_minutes"] = std::max<std::int64_t>(1, minutes);
  if (!ctx.config->set_saved(settings::kBackupSettings, current)) return settings_not_saved(*ctx.config);
  return Json{{"ok", true}};
}

Json set_backup_password(const BackupContext& ctx, const Json& raw) {
  const std::string pw = page_text(raw);
  // The backups read the password at every backup, so the new one (or the account
  // key, once cleared) protects the very next backup.
  // A password kept only in memory would protect backups that no later run could open.
  if (!ctx.config->set_saved(settings::kBackupCustomPassword, pw.empty() ? Json() : Json(pw))) {
    return settings_not_saved(*ctx.config);
  }
  // An account key lost with a damaged settings file is replaced only now, by the user's
  // own step: the uploads need one, and the backups go under the password just set.
  if (!pw.empty() && ctx.backup_state && truth_value(ctx.config->get(settings::kBackupKeyLost, false))) {
    if (const auto key = ensure_backup_account_key(*ctx.config, true); key && !key->empty()) {
      ctx.backup_state->set_account_key(*key);
    }
  }
  return Json{{"ok", true}, {"has_custom_password", !pw.empty()}};
}

Json force_backup(const BackupContext& ctx) {
  if (!ctx.maker) return refusal("no_service");
  return forced_backup_answer(ctx.maker->force_backup(true));
}

Json open_backup_folder(const BackupContext& ctx) {
  // The folder the backups are written to; without backups, where they would be.
  const std::string path = ctx.backup_state ? ctx.backup_state->backup_dir() : ctx.bridge.folders().backups().string();
  std::filesystem::create_directories(path);
  return Json{{"ok", open_folder(*ctx.bridge.opener(), path)}, {"path", path}};
}

// The queue is drained on this thread before the split copies the file, so no pass writes
// it meanwhile and the split reports what the drain really did.
DatabaseManager::QueueDrain queue_drain(const std::shared_ptr<BackgroundService>& queue) {
  return [queue]() -> std::optional<std::pair<std::int64_t, std::int64_t>> {
    try {
      if (!queue) throw std::runtime_error("the submission queue is not available");
      const auto counts = queue->drain();
      if (!counts) return std::nullopt;
      return std::make_pair(counts->accepted, counts->failed);
    } catch (const std::exception& e) {
      log_failure("queue drain during split failed", e);
      return std::nullopt;
    }
  };
}

Json check_db_size_after_invoice(const BackupContext& ctx) {
  const auto mgr = ctx.files;
  if (!mgr) return refusal("no_manager");
  if (!mgr->needs_split()) {
    return Json{{"ok", true}, {"split_performed", false}, {"current_size_mb", mgr->get_db_size_mb()}};
  }
  const Json result = mgr->check_and_split_if_needed(queue_drain(ctx.queue), false);
  Json answer{{"ok", true}};
  if (result.is_object()) {
    for (auto it = result.begin(); it != result.end(); ++it) answer[it.key()] = it.value();
  }
  return to_jsonable(answer);
}

}  // namespace

std::optional<std::string> backup_reason(BackupRefusal code) {
  switch (code) {
    case BackupRefusal::key_unreadable: return kBackupKeyUnreadable;
    case BackupRefusal::no_space: return kNoSpace;
    case BackupRefusal::folder_unwritable: return kBackupFolderUnwritable;
    case BackupRefusal::failed:
    case BackupRefusal::no_account_key:
    case BackupRefusal::server_refused:
    case BackupRefusal::invalid_id: return std::nullopt;
  }
  return std::nullopt;
}

Json forced_backup_answer(const BackupResult& result) {
  if (!result.ok()) {
    Json answer{{"ok", false}, {"error", result.message().empty() ? "backup_failed" : result.message()}};
    if (const auto reason = backup_reason(result.code())) answer["reason"] = *reason;
    return answer;
  }
  const BackupMade& made = result.value();
  return Json{{"ok", true},
              {"size_bytes", made.size_bytes},
              {"uploaded", made.uploaded},
              {"filename", made.filename},
              {"upload_error", made.upload_error.empty() ? Json() : Json(made.upload_error)}};
}

void register_backup_methods(MethodRegistry& r, const BackupContext& ctx) {
  const Json none = Json::object();
  r.add("get_backup_settings", {}, none, [ctx](const Args&) { return get_backup_settings(ctx); });
  r.add("save_backup_settings", {loose("settings", Json())}, none,
        [ctx](const Args& a) { return save_backup_settings(ctx, a[0]); });
  r.add("set_backup_password", {loose("password", Json())}, none,
        [ctx](const Args& a) { return set_backup_password(ctx, a[0]); });
  r.add("force_backup", {}, none, [ctx](const Args&) { return force_backup(ctx); });
  r.add("open_backup_folder", {}, none, [ctx](const Args&) { return open_backup_folder(ctx); });
  r.add("check_db_size_after_invoice", {}, none, [ctx](const Args&) { return check_db_size_after_invoice(ctx); });
}

}  // namespace nubelia::api
