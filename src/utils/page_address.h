#pragma once
// Addresses of the page bundle's entries ("index.html", "login.html"): the local
// development server with --dev, otherwise the first existing file of the candidates.
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace nubelia {

// Raised when no candidate of the page bundle exists.
class BundleNotFound : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// True when any argument (the program path included) is exactly "--dev".
bool dev_mode_from_args(const std::vector<std::string>& args);

// "file://" + the absolute, normalised path, percent-encoded once as UTF-8 (letters,
// digits and _ . - ~ / : stay as they are).
std::string path_to_file_url(const std::filesystem::path& path);

// http://localhost:5173/<entry> in development mode, without an existence test; otherwise
// the file address of the first candidate that exists. Throws BundleNotFound naming the
// entry, saying that the page is a component built apart, and listing the candidates in
// the order tried, each place once.
std::string resolve_bundle_url(bool dev_mode, const std::string& entry,
                               const std::vector<std::filesystem::path>& candidates);

}  // namespace nubelia
