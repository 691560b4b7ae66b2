#pragma once
// A small tmpfs mounted on a folder for the life of the object: a real disk that fills up
// or turns read-only on demand, for fault tests. Mounting needs root (or CAP_SYS_ADMIN);
// where it is refused, mounted() is false and the tests skip.
#include <cstdint>
#include <filesystem>
#include <string>

namespace nubelia::test {

class SmallDisk {
 public:
  SmallDisk(std::filesystem::path folder, std::uintmax_t bytes);
  ~SmallDisk();
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  bool mounted() const { return mounted_; }
  // Why the mount was refused.
  const std::string& why_not() const { return why_not_; }
  const std::filesystem::path& folder() const { return folder_; }

  // Takes every free byte with a filler file.
  void fill();
  // Gives the filler's bytes back.
  void drain();
  // Remounts read-only, or writable again. A disk with a file open for writing refuses to
  // turn read-only: the remount is tried again for a few seconds, the time an application
  // takes to close the files it keeps open while in use (its idle database connections).
  void set_read_only(bool read_only);

 private:
  std::filesystem::path folder_;
  std::filesystem::path filler_;
  std::uintmax_t bytes_;
  bool mounted_ = false;
  std::string why_not_;
};

}  // namespace nubelia::test
