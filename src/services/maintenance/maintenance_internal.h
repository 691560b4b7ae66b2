#pragma once
// What the database manager's files share.
#include <memory>

#include <spdlog/logger.h>

namespace nubelia::maintenance_detail {

std::shared_ptr<spdlog::logger> logger();

}  // namespace nubelia::maintenance_detail
