#pragma once
// The transfer to and from the remote backup service: upload, download and list over HTTPS,
// with the server verified against the CA bundle and the credential derived from the
// account key. Files travel exactly as they lie on disk, encrypted.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "services/backup/backup_state.h"
#include "utils/json.h"
#include "utils/outcome.h"

namespace nubelia {

// The remote service's answer to an upload; either member null when it gave none.
struct BackupUploaded {
  Json backup_id;
  Json message;
  bool operator==(const BackupUploaded&) const = default;
};

struct BackupDownloaded {
  std::string local_path;
  std::uint64_t size_bytes = 0;
  bool operator==(const BackupDownloaded&) const = default;
};

using UploadResult = Outcome<BackupUploaded, BackupRefusal>;
using DownloadResult = Outcome<BackupDownloaded, BackupRefusal>;
// The remote service's list of backups (a JSON array, as it sent it).
using ServerBackupsResult = Outcome<Json, BackupRefusal>;

class BackupTransfer {
 public:
  // The service's address, the account key, the trusted roots and the backup folder (where
  // downloads land) are the state's.
  explicit BackupTransfer(std::shared_ptr<const BackupState> state);

  UploadResult upload_backup(std::string_view data, const std::string& filename) const;
  // The same of the backup file at `file`, read as it is sent, whatever its size.
  UploadResult upload_backup_file(const std::filesystem::path& file, const std::string& filename) const;
  // Into the backup folder as "downloaded_<id>.nbk".
  DownloadResult download_backup(const std::string& backup_id) const;
  ServerBackupsResult list_server_backups() const;

 private:
  // One upload of `data`, or of the file at `file` when it is set.
  UploadResult send_upload(std::string_view data, const std::filesystem::path& file, const std::string& filename) const;
  // The credential of the account key in force; empty without one.
  std::string bearer() const;

  const std::shared_ptr<const BackupState> state_;
};

}  // namespace nubelia
