#pragma once
// The order a budget's statuses follow; a step never goes back to a lower one.
#include <string_view>

namespace nubelia {

// draft (and any unknown text) 0, sent 1, approved 2, initial_sent 3 (deposit invoiced),
// final_sent and converted 4 (fully invoiced).
inline int budget_status_rank(std::string_view status) {
  if (status == "sent") return 1;
  if (status == "approved") return 2;
  if (status == "initial_sent") return 3;
  if (status == "final_sent" || status == "converted") return 4;
  return 0;
}

}  // namespace nubelia
