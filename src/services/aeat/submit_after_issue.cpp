/*
 * Asks the queue for a pass when the mode submits, and turns the outcome, exceptions included,
 * into the value the caller reports.
 */
#include "services/aeat/submit_after_issue.h"

#include <stdexcept>

#include "config/settings_keys.h"
#include "services/aeat/background_service.h"

namespace nubelia {

SubmitAfterIssue submit_after_issue(const std::string& mode, BackgroundService* queue) {
  if (!settings::is_submitting_mode(mode)) return SubmitAfterIssue::left_queued;
  // Checked after the mode, so a null queue is accepted outside the submitting modes.
  if (!queue) throw std::runtime_error("no submission queue");
  bool started = false;
  try {
    started = queue->trigger_now();
  } catch (const std::exception&) {
    started = false;  // the invoice stays pending for a later pass
  }
  if (started) return SubmitAfterIssue::started;
  return queue->certificate_configured() ? SubmitAfterIssue::trigger_failed : SubmitAfterIssue::no_certificate;
}

}  // namespace nubelia
