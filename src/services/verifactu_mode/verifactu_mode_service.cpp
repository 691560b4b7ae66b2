// The VERI*FACTU mode and the production commitment.
#include "services/verifactu_mode/verifactu_mode_service.h"

#include <mutex>
#include <stdexcept>
#include <typeinfo>
#include <vector>

#include "config/secure_config.h"
#include "config/settings_keys.h"
#include "services/aeat/background_service.h"
#include "services/storage/data_set_locks.h"
#include "services/storage/issuer_store.h"
#include "utils/formatters.h"
#include "utils/logging.h"
#include "utils/timezone.h"

namespace nubelia {
namespace {

constexpr const char* kProduction = "production";

auto& mode_log() {
  static auto logger = get_logger("services.verifactu_mode");
  return logger;
}

void log_failure(const char* what, const std::exception& e) {
  mode_log()->error("{}\n{}: {}", what, typeid(e).name(), e.what());
}

std::string stored_text(const Json& value) { return value.is_string() ? value.get<std::string>() : value.dump(); }

// The stored mode, the legacy "disabled" read as local compliance.
std::string current_mode(const SecureConfig& config) {
  std::string mode = stored_text(config.get(settings::kVerifactuMode, settings::kDefaultVerifactuMode));
  return mode == settings::kLegacyDisabledMode ? settings::kDefaultVerifactuMode : mode;
}

// Today's date in UTC as days since the epoch.
std::int64_t utc_today() { return date::floor<date::days>(system_now()).time_since_epoch().count(); }

ModeChange refused(ModeChangeCode code, std::string until = {}) {
  ModeChange out;
  out.code = code;
  out.commitment_until = std::move(until);
  return out;
}

}  // namespace

VerifactuModeService::VerifactuModeService(std::shared_ptr<SecureConfig> config,
                                           std::shared_ptr<const IssuerStore> issuers,
                                           std::shared_ptr<DataSetLocks> locks,
                                           std::shared_ptr<BackgroundService> queue,
                                           std::function<std::string()> active_issuer_nif)
    : config_(std::move(config)),
      issuers_(std::move(issuers)),
      locks_(std::move(locks)),
      queue_(std::move(queue)),
      active_issuer_nif_(std::move(active_issuer_nif)) {
  if (!locks_) throw std::invalid_argument("mode changes need the locks of their data set");
}

// Keeps the submission queue running in the submitting modes and stopped in local
// compliance. It never sets the queue's certificate; without one nothing starts.
void VerifactuModeService::sync_queue_to_mode(const std::string& mode) {
  try {
    if (!queue_) return;
    if (mode == settings::kDefaultVerifactuMode) {
      if (queue_->is_running()) queue_->stop();
    } else if (!queue_->is_running() && queue_->certificate_configured()) {
      queue_->start();
    }
  } catch (const std::exception& e) {
    log_failure("_sync_background_to_mode failed", e);
  }
}

// Writes the mode; on a failed write the value held in memory stays what was stored, so no
// reader sees a mode the settings file does not hold.
bool VerifactuModeService::write_mode(const std::string& mode) {
  if (config_->set_saved(settings::kVerifactuMode, mode)) return true;
  mode_log()->error("verifactu_mode write failed: {}", config_->get_last_error());
  return false;
}

// Mode changes, the commitment they check or write and the queue they start or stop form
// one step: two overlapping changes could otherwise clear a binding another one just made.
// The lock is the data set's, as the settings file and the issuers' rows are.
ModeView VerifactuModeService::current() {
  std::lock_guard guard(locks_->mode_change);
  ModeView out;
  out.mode = config_->get(settings::kVerifactuMode, settings::kDefaultVerifactuMode);
  if (out.mode == settings::kLegacyDisabledMode) {
    out.mode = settings::kDefaultVerifactuMode;
    // Every later reader sees the resolved value; a failed rewrite changes nothing here.
    config_->set(settings::kVerifactuMode, out.mode);
  }
  out.active_issuer_nif = active_issuer_nif_();
  if (!out.active_issuer_nif.empty()) {
    try {
      out.active_issuer_committed = issuers_->get_issuer_commitment(out.active_issuer_nif).commitment == kProduction;
    } catch (const std::exception&) {
      log_swallowed(*mode_log(), "Reading the active issuer's commitment");
    }
  }
  return out;
}

// Whether production may be left; the refusal when it may not. The commitment is a legal
// one: whatever cannot be read keeps the mode where it is.
std::optional<ModeChange> VerifactuModeService::exit_refusal(const std::string& nif) {
  if (nif.empty()) {
    // Without an active issuer no binding could be ended: leaving would drop every one.
    std::vector<std::string> bound;
    try {
      bound = issuers_->production_bound_nifs();
    } catch (const std::exception& e) {
      log_failure("production_bound_nifs failed", e);
      return refused(ModeChangeCode::commitment_unreadable);
    }
    if (!bound.empty()) return refused(ModeChangeCode::no_active_issuer);
    return std::nullopt;
  }
  IssuerCommitment record;
  try {
    record = issuers_->get_issuer_commitment(nif);
  } catch (const std::exception& e) {
    log_failure("get_issuer_commitment failed", e);
    return refused(ModeChangeCode::commitment_unreadable);
  }
  const std::string until_text = record.commitment_until.value_or("");
  if (!until_text.empty()) {
    const auto end = parse_date(until_text, "%Y-%m-%d");
    if (!end) return refused(ModeChangeCode::commitment_unreadable, until_text);
    if (date::floor<date::days>(*end).time_since_epoch().count() >= utc_today()) {
      return refused(ModeChangeCode::commitment_active, until_text);
    }
  }
  try {
    if (record.commitment == kProduction) {
      issuers_->log_verifactu_lifecycle(nif, "ended", "user reverted from production");
    }
    issuers_->clear_issuer_commitment(nif);
  } catch (const std::exception& e) {
    log_failure("clear_issuer_commitment failed", e);
  }
  return std::nullopt;
}

ModeChange VerifactuModeService::change(const std::string& target) {
  bool known = false;
  for (auto mode : settings::kVerifactuModes) known = known || mode == target;
  if (!known) return refused(ModeChangeCode::invalid_mode);

  std::lock_guard guard(locks_->mode_change);
  ModeChange out;
  out.mode = target;
  out.current_mode = current_mode(*config_);
  if (target == out.current_mode) {
    out.code = ModeChangeCode::unchanged;
    return out;
  }
  out.nif = active_issuer_nif_();
  if (target == kProduction) {
    out.code = ModeChangeCode::requires_commitment_confirmation;
    return out;
  }
  if (out.current_mode == kProduction) {
    if (auto refusal = exit_refusal(out.nif)) return *refusal;
  }
  if (!write_mode(target)) return refused(ModeChangeCode::mode_write_failed);
  sync_queue_to_mode(target);
  out.code = ModeChangeCode::changed;
  return out;
}

ModeChange VerifactuModeService::confirm_production() {
  std::lock_guard guard(locks_->mode_change);
  ModeChange out;
  out.mode = kProduction;
  out.nif = active_issuer_nif_();
  if (!out.nif.empty()) {
    try {
      issuers_->confirm_production_commitment(out.nif);
    } catch (const std::exception& e) {
      log_failure("set_issuer_commitment failed", e);
      return refused(ModeChangeCode::commitment_write_failed);
    }
  }
  if (!write_mode(kProduction)) return refused(ModeChangeCode::mode_write_failed);
  sync_queue_to_mode(kProduction);
  out.code = ModeChangeCode::changed;
  return out;
}

}  // namespace nubelia
