/*
 * Builds a ZIP archive through a libzip handle that is open from construction until close() or
 * destruction. Each add() hands libzip a private copy of the content, and nothing is written to
 * disk before close(). Entries must therefore all be added before close(), which leaves the handle
 * null.
 */
#include "utils/zip_writer.h"

#include <zip.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <stdexcept>

namespace nubelia {

ZipWriter::ZipWriter(const std::filesystem::path& path) {
  int err = 0;
  zip_ = zip_open(path.string().c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (!zip_) {
    zip_error_t e;
    zip_error_init_with_code(&e, err);
    std::string text = zip_error_strerror(&e);
    zip_error_fini(&e);
    throw std::runtime_error("Cannot create " + path.string() + ": " + text);
  }
}

ZipWriter::~ZipWriter() {
  // The handle is null after close(), so only an archive that was never closed is discarded.
  if (zip_) zip_discard(zip_);
}

void ZipWriter::add(const std::string& name, const std::string& content) {
  // libzip reads the bytes on close and frees its own copy then.
  void* copy = content.empty() ? nullptr : std::malloc(content.size());
  if (!content.empty() && !copy) throw std::runtime_error("Cannot add " + name + ": out of memory");
  if (copy) std::memcpy(copy, content.data(), content.size());
  // The last argument lets libzip free the copy, but only once the source exists; until then it
  // must be freed here.
  zip_source_t* src = zip_source_buffer(zip_, copy, content.size(), 1);
  if (!src) {
    std::free(copy);
    throw std::runtime_error("Cannot add " + name + ": " + zip_strerror(zip_));
  }
  // Without an overwrite flag a name already in the archive is an error, so a duplicate entry
  // throws. On failure the source, and the copy with it, still belongs to this method.
  zip_int64_t index = zip_file_add(zip_, name.c_str(), src, ZIP_FL_ENC_UTF_8);
  if (index < 0) {
    zip_source_free(src);
    throw std::runtime_error("Cannot add " + name + ": " + zip_strerror(zip_));
  }
  zip_set_file_compression(zip_, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 0);
  zip_file_set_mtime(zip_, static_cast<zip_uint64_t>(index), std::time(nullptr), 0);
}

void ZipWriter::close() {
  if (zip_close(zip_) != 0) {
    // A failed zip_close leaves the handle open, and the message lives in it, so the text is taken
    // before the discard.
    std::string text = zip_strerror(zip_);
    zip_discard(zip_);
    zip_ = nullptr;
    throw std::runtime_error("Cannot write the archive: " + text);
  }
  zip_ = nullptr;
}

}  // namespace nubelia
