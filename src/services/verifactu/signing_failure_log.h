#pragma once
// Declared beside the event log that implements it, so issuing (above) can report to the
// log without the log depending on issuing.
#include <string>

#include "services/verifactu/event_written.h"

namespace nubelia {

// What issuing needs of the event log: a signing failure of a locally kept record.
// Implementations catch their own failures.
class SigningFailureLog {
 public:
  virtual ~SigningFailureLog() = default;
  virtual EventOutcome record_signing_failure(const std::string& context, const std::string& error) = 0;
};

}  // namespace nubelia
