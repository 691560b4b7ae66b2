#pragma once
// What the database manager's files share.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <spdlog/logger.h>

namespace nubelia::maintenance_detail {

std::shared_ptr<spdlog::logger> logger();

// Removes each archive name in `folder` that names the live file itself: what a split that
// died between taking its archive's name and renaming the fresh file into place leaves.
// Answers the removed paths. For the holder of the data folder's lock.
std::vector<std::filesystem::path> remove_archive_names_of_live_file(const std::filesystem::path& live,
                                                                     const std::filesystem::path& folder);

}  // namespace nubelia::maintenance_detail
