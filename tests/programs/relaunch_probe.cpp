// Stands in for a relaunched application: appends "started" and its arguments as one line
// to the file named by NUBELIA_RELAUNCH_LOG, so a test can see when it ran and with what.
#include <cstdlib>
#include <fstream>

int main(int argc, char** argv) {
  const char* log = std::getenv("NUBELIA_RELAUNCH_LOG");
  if (!log || !*log) return 2;
  std::ofstream out(log, std::ios::app);
  out << "started";
  for (int i = 1; i < argc; ++i) out << ' ' << argv[i];
  out << '\n';
  return out ? 0 : 1;
}
