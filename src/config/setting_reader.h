#pragma once
// One setting read at each call from the settings store the composition root owns: a
// service sees a change on its next call without opening a store of its own.
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "config/secure_config.h"
#include "utils/json.h"

namespace nubelia {

// The setting's value now; may throw when the store cannot be read.
using SettingReader = std::function<Json()>;

// Reads `key` from `settings` (which the reader keeps alive), `fallback` when unset; no
// reader without a store.
inline SettingReader setting_reader(std::shared_ptr<const SecureConfig> settings, std::string key,
                                    Json fallback = nullptr) {
  if (!settings) return {};
  return [settings = std::move(settings), key = std::move(key), fallback = std::move(fallback)] {
    return settings->get(key, fallback);
  };
}

}  // namespace nubelia
