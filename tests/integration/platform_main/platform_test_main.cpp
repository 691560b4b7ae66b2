// The platform test program ends as the application does: the web engine's threads are
// still alive after the last test (the one QApplication is never deleted), and tearing down
// static objects under them can crash the process after every test has passed. Once the
// results are written, the process ends without that teardown.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>

#include <gtest/gtest.h>
#include <sys/stat.h>

int main(int argc, char** argv) {
  // Qt keeps what it remembers (the file dialogs' recent folders in QtProject.conf, the web
  // engine's caches) below the user's configuration, cache and runtime folders: the tests
  // give it a folder of their own, removed at the end, so the user's files are never touched.
  std::string own = (std::filesystem::temp_directory_path() / "nubelia-qt-XXXXXX").string();
  const bool private_home = mkdtemp(own.data()) != nullptr;
  if (private_home) {
    setenv("XDG_CONFIG_HOME", (own + "/config").c_str(), 1);
    setenv("XDG_CACHE_HOME", (own + "/cache").c_str(), 1);
    // Without a session's runtime folder Qt would make /tmp/runtime-<user> and leave it.
    const std::string runtime = own + "/runtime";
    if (mkdir(runtime.c_str(), 0700) == 0) setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  }
  ::testing::InitGoogleTest(&argc, argv);
  const int result = RUN_ALL_TESTS();
  if (private_home) {
    std::error_code ec;
    std::filesystem::remove_all(own, ec);
  }
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  std::_Exit(result);
}
