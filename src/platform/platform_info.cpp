/*
 * Answers the web engine version from a compile-time macro; a library swapped later goes
 * unnoticed.
 */
#include "platform/platform_info.h"

#include <QtWebEngineCore/qtwebenginecoreversion.h>
#include <QWebEngineProfile>

namespace nubelia::platform {

std::string web_engine_version() { return QTWEBENGINECORE_VERSION_STR; }

}  // namespace nubelia::platform
