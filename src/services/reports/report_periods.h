#pragma once
// The tax reports' current period; the quarter arithmetic itself is in utils/quarters.h.
#include "utils/quarters.h"

namespace nubelia {

// The quarter of today on the machine's local clock (not Madrid's).
int get_current_quarter();

}  // namespace nubelia
