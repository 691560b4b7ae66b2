#pragma once
// What an append to the event log answers: the event on its chain (a summary also with its
// period and counts), the gate that kept it off, or why it could not be written. Declared
// on its own so issuing and the summary scheduler read it without the log itself.
#include <cstdint>
#include <optional>
#include <string>

#include "models/value_readers.h"
#include "utils/json.h"
#include "utils/outcome.h"

namespace nubelia {

// The period a summary event covers and what it counted.
struct SummaryWritten {
  std::string reason;
  DateTime period_start;
  DateTime period_end;
  Json event_counts = Json::object();  // event type -> count, in the order first met
  bool operator==(const SummaryWritten&) const = default;
};

// One event written (or a gate that wrote nothing): its row, fingerprint and chain.
struct EventWritten {
  enum class Skip { none, not_local_mode, no_active_issuer, no_prior_events, clean_shutdown };
  Skip skipped = Skip::none;
  std::int64_t id = 0;
  std::string hash_value;
  std::string issuer_nif;
  std::optional<SummaryWritten> summary;  // only for a summary
  bool operator==(const EventWritten&) const = default;
};

// Why nothing was written: no issuer names the chain; a failure event is being written and
// only it may append; the store failed (the message holds its error).
enum class EventFailure { failed, no_active_issuer, failure_event_pending };

using EventOutcome = Outcome<EventWritten, EventFailure>;

}  // namespace nubelia
