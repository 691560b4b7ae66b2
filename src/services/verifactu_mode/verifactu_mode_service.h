#pragma once
// The VERI*FACTU mode and the active issuer's production commitment: reading the mode,
// changing it, and confirming production. Production is entered only by confirming the
// commitment, and cannot be left while the commitment runs or cannot be read.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "utils/json.h"

namespace nubelia {

class SecureConfig;
class IssuerStore;
class BackgroundService;
struct DataSetLocks;

// The mode as the settings screen shows it.
struct ModeView {
  Json mode;  // the stored mode, the legacy "disabled" read as local compliance
  std::string active_issuer_nif;
  bool active_issuer_committed = false;
};

enum class ModeChangeCode {
  changed,
  unchanged,
  invalid_mode,
  // Production is entered only through confirm_production.
  requires_commitment_confirmation,
  commitment_unreadable,
  // Production cannot be left without an active issuer while some issuer is bound.
  no_active_issuer,
  commitment_active,
  mode_write_failed,
  commitment_write_failed,
};

struct ModeChange {
  ModeChangeCode code = ModeChangeCode::changed;
  std::string mode;              // the mode asked for (the one in force when changed)
  std::string current_mode;      // the mode before the change
  std::string nif;               // the active issuer's NIF; "" when none
  std::string commitment_until;  // the stored end of the commitment when it refused the change
};

class VerifactuModeService {
 public:
  // `queue` may be null; `active_issuer_nif` answers "" when there is none. `locks` are the
  // data set's (std::invalid_argument without them): every change on it, from any bridge
  // of this process, takes their mode_change lock.
  VerifactuModeService(std::shared_ptr<SecureConfig> config, std::shared_ptr<const IssuerStore> issuers,
                       std::shared_ptr<DataSetLocks> locks, std::shared_ptr<BackgroundService> queue,
                       std::function<std::string()> active_issuer_nif);

  // Rewrites a stored legacy "disabled" as local compliance, so every later reader sees it.
  ModeView current();
  // Any mode but production; leaving production ends the active issuer's commitment once
  // it has run out. The queue runs in the submitting modes and stops in local compliance.
  ModeChange change(const std::string& target);
  // Production, binding the active issuer (when there is one).
  ModeChange confirm_production();

 private:
  std::optional<ModeChange> exit_refusal(const std::string& nif);
  bool write_mode(const std::string& mode);
  void sync_queue_to_mode(const std::string& mode);

  std::shared_ptr<SecureConfig> config_;
  std::shared_ptr<const IssuerStore> issuers_;
  std::shared_ptr<DataSetLocks> locks_;
  std::shared_ptr<BackgroundService> queue_;
  std::function<std::string()> active_issuer_nif_;
};

}  // namespace nubelia
