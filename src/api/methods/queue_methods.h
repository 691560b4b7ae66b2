#pragma once
// The dashboard figures and the submission queue's switch, trigger and status.
#include <memory>

#include "api/method_registry.h"

namespace nubelia {
class BackgroundService;
class DashboardFigures;
}  // namespace nubelia

namespace nubelia::api {

struct QueueContext {
  std::shared_ptr<const DashboardFigures> figures;
  std::shared_ptr<BackgroundService> queue;  // its switch, status and the records waiting for it
};

void register_queue_methods(MethodRegistry& registry, const QueueContext& context);

// The answer of get_queue_status, also sent with each "queue:status" event. Never throws.
Json queue_status(const QueueContext& context);

}  // namespace nubelia::api
