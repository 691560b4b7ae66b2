#pragma once
// One answer for a full disk, whichever layer noticed it: a system call (ENOSPC, EDQUOT), a
// std::filesystem copy, or SQLite (SQLITE_FULL). Every answer that writes files (split,
// backup, export, import, issue) tells the user the same thing and names the folder.
#include <cstdint>
#include <exception>
#include <filesystem>
#include <string>
#include <system_error>

namespace nubelia {

// The reason code that goes with the message in page answers.
inline constexpr const char* kNoSpace = "no_space";

// "No space left on the disk holding <folder>"
std::string no_space_message(const std::filesystem::path& folder);

// Whether the error code says the disk (or the user's quota) is full.
bool is_no_space(const std::error_code& ec);

// Whether `e` failed for want of space in `folder`: a no-space code from any layer, or an
// input/output error (a system call's EIO, SQLite's "disk I/O error") while the folder's
// disk has less than `needed_bytes` (at least 1 MiB) free, which is how SQLite and some
// file systems report a full disk.
bool is_no_space(const std::exception& e, const std::filesystem::path& folder, std::uintmax_t needed_bytes = 0);

// Whether the disk holding `folder` (or its nearest existing parent) has less than
// `needed_bytes`, and at least less than 1 MiB, free.
bool low_on_space(const std::filesystem::path& folder, std::uintmax_t needed_bytes = 0);

// The text to answer for `e`: the no-space message when it is one, else e.what().
std::string failure_text(const std::exception& e, const std::filesystem::path& folder, std::uintmax_t needed_bytes = 0);

}  // namespace nubelia
