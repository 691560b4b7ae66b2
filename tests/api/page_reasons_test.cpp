// The page is built apart and words every refusal reason itself, so the page contract's
// table of reasons (docs/page-contract.md) must hold each code a page method can answer. The codes are read from the
// sources (the bridge and the services whose refusals it passes on) in the forms they are
// written: refusal("x"), {"reason", "x"}, ["reason"] = "x", a choice of reason texts on a
// line about the reason, and the texts a *_reason function returns.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "support/test_support.h"

namespace nubelia::test {
namespace {

namespace fs = std::filesystem;

// tests/fixtures/<name> lies two folders below the checkout.
fs::path source_root() { return fixture("x").parent_path().parent_path().parent_path(); }

std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Each code with the first file that writes it.
std::map<std::string, std::string> codes_in_sources() {
  static const std::regex written(
      R"re([Rr]efusal\(\s*"([a-z][a-z0-9_]*)"|\{"reason",\s*"([a-z][a-z0-9_]*)"\}|\["reason"\]\s*=\s*"([a-z][a-z0-9_]*)")re");
  static const std::regex chosen(R"re([?:]\s*"([a-z][a-z0-9_]*)")re");
  static const std::regex reason_function(R"re(^\S.*\b[a-z_]*reason\s*\()re");
  static const std::regex returned(R"re(return\s+"([a-z][a-z0-9_]*)"\s*;)re");
  std::map<std::string, std::string> codes;
  for (const char* folder : {"src/api", "src/services"}) {
    for (const auto& entry : fs::recursive_directory_iterator(source_root() / folder)) {
      if (entry.path().extension() != ".cpp" && entry.path().extension() != ".h") continue;
      const std::string where = fs::relative(entry.path(), source_root()).string();
      std::istringstream lines(file_text(entry.path()));
      bool in_reason_function = false;
      for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line[0] != ' ' && line[0] != '}')
          in_reason_function = std::regex_search(line, reason_function);
        auto note = [&](const std::string& code) { codes.emplace(code, where); };
        for (std::sregex_iterator it(line.begin(), line.end(), written), end; it != end; ++it) {
          for (size_t group = 1; group <= 3; ++group) {
            if ((*it)[group].matched) note((*it)[group].str());
          }
        }
        if (line.find("reason") != std::string::npos) {
          for (std::sregex_iterator it(line.begin(), line.end(), chosen), end; it != end; ++it) note((*it)[1].str());
        }
        if (in_reason_function) {
          for (std::sregex_iterator it(line.begin(), line.end(), returned), end; it != end; ++it) note((*it)[1].str());
        }
      }
    }
  }
  return codes;
}

// The codes of the page contract's reasons table: the first cell of each row under its
// heading.
std::set<std::string> codes_in_readme() {
  std::istringstream lines(file_text(source_root() / "docs" / "page-contract.md"));
  static const std::regex row(R"re(^\| `([^`]+)` \|)re");
  std::set<std::string> codes;
  bool in_table = false;
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("#", 0) == 0) in_table = line == "## Refusal reasons";
    std::smatch m;
    if (in_table && std::regex_search(line, m, row)) codes.insert(m[1].str());
  }
  return codes;
}

TEST(PageReasons, EveryReasonCodeOfTheSourcesIsInTheReadmeTable) {
  const auto documented = codes_in_readme();
  ASSERT_GT(documented.size(), 50u) << "the page contract's reasons table was not found";
  const auto written = codes_in_sources();
  // The reading of the sources must see the codes in each of their forms.
  for (const char* known : {"not_found", "duplicate_number", "address_required", "kept_rows_over_limit",
                            "invalid_argument", "trigger_failed", "invalid_utf8"}) {
    EXPECT_TRUE(written.count(known)) << known << " was not read from the sources";
  }
  for (const auto& [code, where] : written) {
    EXPECT_TRUE(documented.count(code)) << "reason \"" << code << "\" (" << where
                                        << ") is missing from the reasons table of docs/page-contract.md";
  }
}

}  // namespace
}  // namespace nubelia::test
