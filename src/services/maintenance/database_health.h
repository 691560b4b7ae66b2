#pragma once
// The live database file's soundness as the application asks for it: SQLite's check of the
// file, and what the last check found, kept for the rest of the process.
#include <optional>
#include <string>

#include "services/storage/file_health.h"

namespace nubelia {

class DatabaseHealth {
 public:
  // `path`: the live database file; empty when the store has none (nothing is ever found).
  explicit DatabaseHealth(std::string path) : path_(std::move(path)) {}

  const std::string& path() const { return path_; }

  // SQLite's check of the file: nullopt when sound, else the problems it names, which are
  // then noted for the rest of the process (issuing refuses until the file is replaced).
  // Throws StoreError when the file cannot be opened or read at all.
  std::optional<std::string> check_and_note() const;
  // What a check found for the file now at the path; nullopt when nothing was noted or a
  // file was put in its place since.
  std::optional<std::string> noted_damage() const;

 private:
  std::string path_;
};

}  // namespace nubelia
