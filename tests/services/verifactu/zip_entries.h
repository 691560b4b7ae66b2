/*
 * Opens a finished archive, unpacks it into name and content pairs held in memory, and lets tests
 * look up names or contents there. The archive is closed before the pairs are returned, so lookups
 * need no open file.
 */
#pragma once
// Reading back an archive the exports wrote: entries in stored order with their contents.
#include <zip.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace nubelia::test {

using ZipEntries = std::vector<std::pair<std::string, std::string>>;

// Every entry must be deflated.
inline ZipEntries read_zip(const std::filesystem::path& path) {
  int err = 0;
  // The consistency check makes opening fail on an archive whose directory and entries disagree,
  // which then ends in the exception below.
  zip_t* z = zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &err);
  if (!z) throw std::runtime_error("cannot open zip, error " + std::to_string(err));
  ZipEntries out;
  for (zip_int64_t i = 0; i < zip_get_num_entries(z, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(z, i, 0, &st);
    EXPECT_EQ(st.comp_method, ZIP_CM_DEFLATE) << st.name;
    // st.size is the unpacked size, so the buffer holds the whole content.
    std::string content(st.size, '\0');
    zip_file_t* f = zip_fopen_index(z, i, 0);
    zip_fread(f, content.data(), st.size);
    zip_fclose(f);
    out.emplace_back(st.name, content);
  }
  zip_close(z);
  return out;
}

inline std::vector<std::string> names_of(const ZipEntries& entries) {
  std::vector<std::string> names;
  for (const auto& e : entries) names.push_back(e.first);
  return names;
}

inline std::string entry(const ZipEntries& entries, const std::string& name) {
  for (const auto& e : entries)
    if (e.first == name) return e.second;
  // Records a failure because the empty string returned next could pass for an entry that is
  // present but empty.
  ADD_FAILURE() << "no entry " << name;
  return {};
}

}  // namespace nubelia::test
