#include <iostream>

#include "platform/platform_info.h"

int main() {
  std::cout << "Nubelia " << NUBELIA_VERSION << " (Qt WebEngine "
            << nubelia::platform::web_engine_version() << ")\n";
  return 0;
}
