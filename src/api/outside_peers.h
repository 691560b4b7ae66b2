#pragma once
// What the application reaches beyond this machine on its own initiative, named once at the
// composition root: the network probe and the backup server used when the settings name
// none. The application keeps the defaults; tests name loopback stand-ins, so that nothing
// they run leaves the machine.
#include <functional>
#include <string>

namespace nubelia::api {

struct OutsidePeers {
  // Whether the network is up. Empty: the probe of utils/network_utils (3 s).
  std::function<bool()> is_online;
  // The backup server when the settings hold no `backup_server_url`. Empty: the
  // application's own server (settings::kDefaultBackupServerUrl).
  std::string default_backup_server;

  // Nothing leaves the machine: the probe always answers offline (so the submission queue
  // never reaches AEAT's hosts) and uploads go to a closed port on loopback. For tests,
  // benchmarks and the fuzzer.
  static OutsidePeers loopback() {
    return {[] { return false; }, "https://127.0.0.1:9"};
  }
};

}  // namespace nubelia::api
