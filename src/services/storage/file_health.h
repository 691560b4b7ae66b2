#pragma once
// The live database file's own soundness: SQLite's check of the file, run at start-up, and
// what it found, kept for the rest of the process. Issuing asks before it writes, so a
// damaged file refuses each issue at once with the reason instead of failing inside it.
#include <optional>
#include <string>

namespace nubelia {

// How to get back to a sound file, for the page and the log.
inline constexpr const char* kDamagedFileWayBack =
    "Restore the newest backup (Backups, Restore) or import a sound copy of the database; until then no invoice "
    "can be issued.";

// SQLite's own check of the file at `path` (structure, records, and that the indexes hold
// what their tables hold): nullopt when it is sound, else the problems it names, joined by
// "; " and cut to a few. Throws StoreError when the file cannot be opened or read at all.
std::optional<std::string> check_database_file(const std::string& path);

// Notes that the file now at `path` is damaged; `detail` names how.
void note_database_damage(const std::string& path, const std::string& detail);

// What was noted for the file at `path`, while the same file is there: a file put in its
// place (a restore, an import) starts sound.
std::optional<std::string> database_damage(const std::string& path);

}  // namespace nubelia
