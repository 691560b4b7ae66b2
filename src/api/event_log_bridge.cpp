/*
 * Turns the event log service's typed outcomes into the JSON the page reads, and passes the
 * service's page events on to an emitter. Each bridge call runs one service method and hands its
 * outcome to chain_check_answer or event_answer. Both test for failure first, as the outcome's
 * value is read only after success.
 */
#include "api/event_log_bridge.h"

#include <stdexcept>
#include <string>

#include "api/event_emitter.h"
#include "api/serializers.h"
#include "services/verifactu/event_log_service.h"

namespace nubelia::api {

// A failed check has no value to read the chain from, so `chain` supplies the name there; a
// completed check reports the chain named in its own result.
Json chain_check_answer(const ChainCheckOutcome& checked, const std::string& chain) {
  if (!checked) return Json{{"ok", false}, {"error", checked.message()}, {"chain", chain}};
  // There is no default: a Skip value added without a case here would leave the switch and be
  // answered as a completed check.
  switch (checked->skipped) {
    case ChainCheck::Skip::not_local_mode: return Json{{"ok", true}, {"skipped", "not_local_mode"}};
    case ChainCheck::Skip::no_active_issuer: return Json{{"ok", true}, {"skipped", "no_active_issuer"}};
    case ChainCheck::Skip::none: break;
  }
  Json answer{{"ok", true}, {"valid", checked->valid}, {"issuer_nif", checked->issuer_nif}, {"chain", checked->chain}};
  // The key is left out, not sent as an empty list, when the check gives no issuer list.
  if (!checked->issuers.empty()) {
    Json issuers = Json::array();
    for (const IssuerChainVerdict& issuer : checked->issuers)
      issuers.push_back(Json{{"issuer_nif", issuer.issuer_nif}, {"valid", issuer.valid}});
    answer["issuers"] = std::move(issuers);
  }
  return answer;
}

namespace {
// These texts are what the page receives under "skipped". The empty text for none is not reached
// from event_answer, which tests for none before calling.
const char* skip_name(EventWritten::Skip skip) {
  switch (skip) {
    case EventWritten::Skip::not_local_mode: return "not_local_mode";
    case EventWritten::Skip::no_active_issuer: return "no_active_issuer";
    case EventWritten::Skip::no_prior_events: return "no_prior_events";
    case EventWritten::Skip::clean_shutdown: return "clean_shutdown";
    case EventWritten::Skip::none: break;
  }
  return "";
}
}  // namespace

Json event_answer(const EventOutcome& written) {
  if (!written) {
    // This one failure is reported under "skipped" with ok false and without an error text, so a
    // reader must not take "skipped" alone to mean ok true.
    if (written.code() == EventFailure::failure_event_pending)
      return Json{{"ok", false}, {"skipped", "writing_failure_event"}};
    return Json{{"ok", false}, {"error", written.message()}};
  }
  // A skipped append carries only the reason; id, hash and issuer are given just for an event that
  // was written.
  Json answer = written->skipped != EventWritten::Skip::none
                    ? Json{{"ok", true}, {"skipped", skip_name(written->skipped)}}
                    : Json{{"ok", true},
                           {"id", written->id},
                           {"hash_value", written->hash_value},
                           {"issuer_nif", written->issuer_nif}};
  // Added to whichever answer was built above, skipped or written, since the summary is tested on
  // its own.
  if (const auto& summary = written->summary) {
    answer["reason"] = summary->reason;
    answer["period_start"] = to_iso(summary->period_start);
    answer["period_end"] = to_iso(summary->period_end);
    answer["event_counts"] = summary->event_counts;
  }
  return answer;
}

// Refusing a null service here lets every other method use service_ without a check.
EventLogBridge::EventLogBridge(std::shared_ptr<EventLogService> service) : service_(std::move(service)) {
  if (!service_) throw std::invalid_argument("EventLogBridge needs an event log service");
}

void EventLogBridge::set_emitter(std::shared_ptr<EventEmitter> emitter) {
  // An empty function replaces the handler. Otherwise the lambda below owns a share of the
  // emitter, which stays alive as long as that function does.
  if (!emitter) {
    service_->set_emitter({});
    return;
  }
  // The emitter logs and drops its own failures.
  service_->set_emitter(
      [emitter](const std::string& channel, const Json& payload) { emitter->emit(channel, to_jsonable(payload)); });
}

Json EventLogBridge::on_app_startup() { return event_answer(service_->on_app_startup()); }
Json EventLogBridge::on_app_shutdown() { return event_answer(service_->on_app_shutdown()); }
Json EventLogBridge::run_facturacion_anomaly_check() {
  return chain_check_answer(service_->run_facturacion_anomaly_check(), "facturacion");
}
Json EventLogBridge::run_facturacion_anomaly_check_at_start() {
  return chain_check_answer(service_->run_facturacion_anomaly_check_at_start(), "facturacion");
}
Json EventLogBridge::run_eventos_anomaly_check() {
  return chain_check_answer(service_->run_eventos_anomaly_check(), "eventos");
}
Json EventLogBridge::run_eventos_anomaly_check_at_start() {
  return chain_check_answer(service_->run_eventos_anomaly_check_at_start(), "eventos");
}
Json EventLogBridge::record_event(const std::string& event_type, const Json& detail) {
  return event_answer(service_->record_event(event_type, detail));
}

}  // namespace nubelia::api
