#pragma once
// The event log service as the bridge object sees it: page events go through the bound
// emitter, everything else is the service's own answer.
#include <memory>

#include "api/bridge_event_log.h"
#include "services/verifactu/event_log_service.h"

namespace nubelia::api {

// A chain check as the page reads it: {ok, valid, issuer_nif, chain}, and at start `issuers`
// ([{issuer_nif, valid}], each issuer checked, the active one first); {ok: true, skipped}
// for a gate; {ok: false, error, chain} for a check that could not be run on `chain`.
Json chain_check_answer(const ChainCheckOutcome& checked, const std::string& chain);

// An append as the bridge answers it: {ok, id, hash_value, issuer_nif}; {ok: true, skipped}
// for a gate; {ok: false, skipped: "writing_failure_event"}; {ok: false, error}. A summary
// adds reason, period_start, period_end and event_counts.
Json event_answer(const EventOutcome& written);

class EventLogBridge : public BridgeEventLog {
 public:
  explicit EventLogBridge(std::shared_ptr<EventLogService> service);

  // An empty emitter unbinds the page events.
  void set_emitter(std::shared_ptr<EventEmitter> emitter) override;
  Json on_app_startup() override;
  Json on_app_shutdown() override;
  Json run_facturacion_anomaly_check() override;
  Json run_facturacion_anomaly_check_at_start() override;
  Json run_eventos_anomaly_check() override;
  Json run_eventos_anomaly_check_at_start() override;
  Json record_event(const std::string& event_type, const Json& detail) override;

  const std::shared_ptr<EventLogService>& service() const { return service_; }

 private:
  std::shared_ptr<EventLogService> service_;
};

}  // namespace nubelia::api
