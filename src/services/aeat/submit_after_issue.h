#pragma once
// The submission pass asked for right after an invoice is issued and sent ("issue and
// send"): in the submitting modes the queue runs a pass at once; in local compliance the
// invoice simply waits in the queue.
#include <string>

namespace nubelia {

class BackgroundService;

enum class SubmitAfterIssue {
  left_queued,  // not a submitting mode: nothing attempted
  started,
  trigger_failed,  // the pass could not start; the invoice stays pending for a later one
  no_certificate,  // as trigger_failed, and the queue has no certificate to submit with
};

// `mode` is the VERI*FACTU mode in force. Throws when a submitting mode has no queue.
SubmitAfterIssue submit_after_issue(const std::string& mode, BackgroundService* queue);

}  // namespace nubelia
