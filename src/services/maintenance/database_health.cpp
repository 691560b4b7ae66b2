/*
 * Checks the database file and notes any problems under its path for later queries.
 */
#include "services/maintenance/database_health.h"

namespace nubelia {

// A sound result skips the noting call, so nothing is cleared here.
std::optional<std::string> DatabaseHealth::check_and_note() const {
  auto problems = check_database_file(path_);
  if (problems) note_database_damage(path_, *problems);
  return problems;
}

std::optional<std::string> DatabaseHealth::noted_damage() const {
  if (path_.empty()) return std::nullopt;
  return database_damage(path_);
}

}  // namespace nubelia
