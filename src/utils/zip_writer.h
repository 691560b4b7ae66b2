#pragma once
// Writing a ZIP archive (export bundles, office documents) through libzip.
#include <filesystem>
#include <string>

struct zip;

namespace nubelia {

// The archive being written. Entries are copied into libzip and written out on close();
// an archive never closed is discarded, leaving no file behind.
class ZipWriter {
 public:
  // Throws std::runtime_error when the file cannot be created.
  explicit ZipWriter(const std::filesystem::path& path);
  ~ZipWriter();
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;

  // A deflated entry; throws std::runtime_error.
  void add(const std::string& name, const std::string& content);
  // Writes the archive; throws std::runtime_error.
  void close();

 private:
  struct zip* zip_ = nullptr;
};

}  // namespace nubelia
