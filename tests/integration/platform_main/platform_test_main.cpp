// The platform test program ends as the application does: the web engine's threads are
// still alive after the last test (the one QApplication is never deleted), and tearing down
// static objects under them can crash the process after every test has passed. Once the
// results are written, the process ends without that teardown.
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include <gtest/gtest.h>

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  const int result = RUN_ALL_TESTS();
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  std::_Exit(result);
}
