#pragma once
// What the bridge object uses of the event log: the start-up and shutdown entries, the two
// chain checks, and the emitter through which the log pushes its own page events. The
// event log service provides it; the bridge object holds it as `event_log_service`.
#include <memory>
#include <string>

#include "api/event_emitter.h"
#include "api/serializers.h"

namespace nubelia::api {

class BridgeEventLog {
 public:
  virtual ~BridgeEventLog() = default;
  // The emitter for "events:appended" and "alarm:integrity"; empty until the shell binds one.
  virtual void set_emitter(std::shared_ptr<EventEmitter> emitter) = 0;
  virtual Json on_app_startup() = 0;
  // Writes a summary and a shutdown event at every call: the caller runs it once.
  virtual Json on_app_shutdown() = 0;
  virtual Json run_facturacion_anomaly_check() = 0;
  // The check at start: every issuer's chain and the split's archives, what changed since
  // the last sound check first; a log without that distinction checks the whole chain.
  virtual Json run_facturacion_anomaly_check_at_start() { return run_facturacion_anomaly_check(); }
  virtual Json run_eventos_anomaly_check() = 0;
  // The event chains' check at start: every issuer's; a log without that distinction checks
  // the active issuer's.
  virtual Json run_eventos_anomaly_check_at_start() { return run_eventos_anomaly_check(); }
  // Appends one event of the active issuer (only in local-compliance mode); answers a
  // record with `ok` and does not raise.
  virtual Json record_event(const std::string& event_type, const Json& detail) = 0;
};

}  // namespace nubelia::api
