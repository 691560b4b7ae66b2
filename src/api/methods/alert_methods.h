#pragma once
// The quarterly alerts as the page shows them: the active alerts of the active issuer, the
// dismissal of one, and the start-up announcement of those active.
#include <functional>
#include <memory>
#include <string>

#include "api/method_registry.h"

namespace nubelia {
class QuarterlyAlertService;
}  // namespace nubelia

namespace nubelia::api {

class EventEmitter;

struct AlertContext {
  std::shared_ptr<QuarterlyAlertService> alerts;  // empty when it could not be built
  std::function<std::string()> active_nif;        // "" when no issuer is active
};

// get_quarterly_alerts, dismiss_quarterly_alert.
void register_alert_methods(MethodRegistry& registry, const AlertContext& context);

// {issuer_nif, alerts, failures}: the enabled, undismissed alerts of today for the active
// issuer, each {alert_id, kind, severity, deadline, params}, and the checks that could not
// run. Errors of the clock or of the issuer roster reach the caller.
Json active_alerts(const AlertContext& context);

// Sends "alerts:active" with {issuer_nif, alerts} when any alert is active; nothing else.
void announce_active_alerts(const AlertContext& context, const EventEmitter& emitter);

}  // namespace nubelia::api
