/*
 * Places contract PDFs in a folder under names that are still free, and judges PDF files by
 * content and by name. A file is first completed under a temporary name, then linked to the first
 * free name that a NameFor function proposes; copy_in runs that whole path for an existing file.
 */
#include "services/contracts/contract_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <regex>
#include <system_error>

#include "services/signing/pdf_shape_check.h"
#include "services/signing/pdf_signature_internal.h"
#include "utils/text.h"
#include "utils/timezone.h"

namespace nubelia::contract_files {
namespace fs = std::filesystem;

namespace {

constexpr size_t kSafeTitleLength = 50;

// Reads errno, so call it directly after the system call that failed.
std::system_error io_error(const std::string& what, const fs::path& path) {
  return std::system_error(errno, std::generic_category(), what + " " + path.string());
}

}  // namespace

std::string file_stamp() { return local_now_text("%Y%m%d_%H%M%S"); }

std::string safe_title(std::string_view title) {
  // Filtering comes before stripping because a dropped character can leave a space at the edge: "/
  // Lease" becomes " Lease" and then "Lease".
  return utf8_prefix(strip_unicode(keep_alnum(title, "- _")), kSafeTitleLength);
}

std::string derived_stem(const std::string& stored_path, std::string_view marker, std::string_view replacement) {
  std::string stem = fs::path(stored_path).stem().string();
  // An empty marker is found at every position without moving forward, so the loop below would not
  // end.
  if (marker.empty()) return stem;
  std::string out;
  size_t from = 0;
  // The search runs over the original stem, so a replacement that contains the marker is not
  // replaced again. With marker "_a" and replacement "_b", "x_a.pdf" gives "x_b".
  for (size_t at; (at = stem.find(marker, from)) != std::string::npos; from = at + marker.size())
    out.append(stem, from, at - from).append(replacement);
  return out.append(stem, from, std::string::npos);
}

// Attempts count from 1: stem "x" gives "x.pdf", then "x_2.pdf".
NameFor numbered(std::string stem) {
  return [stem = std::move(stem)](int attempt) {
    return attempt == 1 ? stem + ".pdf" : stem + "_" + std::to_string(attempt) + ".pdf";
  };
}

// Closed at once, as the content is written through the path. The folder must be on the same file
// system as the one published to, since a hard link cannot cross over.
TempFile::TempFile(const fs::path& folder) : file_(folder, ".contract-") { file_.close(); }

fs::path TempFile::publish(const fs::path& folder, const NameFor& name_for) {
  // Synced before it gets its name and the folder after, so a power cut never leaves an
  // empty file under a name the contract records.
  sync_file(file_.path());
  // A hard link is made only where no file has the name, so two contracts created in the
  // same second never share (or replace) one file.
  for (int attempt = 1;; ++attempt) {
    const fs::path target = folder / name_for(attempt);
    std::error_code ec;
    fs::create_hard_link(file_.path(), target, ec);
    if (!ec) {
      try {
        // The content stays reachable through the new link. If this step or the folder sync fails,
        // the new name is taken back before the error goes on.
        fs::remove(file_.path());
        sync_folder(folder);
      } catch (...) {
        fs::remove(target, ec);
        throw;
      }
      file_.keep();
      return target;
    }
    // Only a taken name is worth another attempt; other errors end the loop. So name_for must give
    // a different name for each number.
    if (ec != std::errc::file_exists) throw fs::filesystem_error("cannot store the file", target, ec);
  }
}

fs::path copy_in(const fs::path& source, const fs::path& folder, const NameFor& name_for) {
  TempFile temp(folder);
  // The temporary file already exists, so the copy has to overwrite it.
  fs::copy_file(source, temp.path(), fs::copy_options::overwrite_existing);
  struct stat st {};
  if (::stat(source.c_str(), &st) != 0) throw io_error("cannot read the times of", source);
  // The mask keeps the permission bits and drops the file type, which st_mode also holds.
  if (::chmod(temp.path().c_str(), st.st_mode & 07777) != 0)
    throw io_error("cannot set the permissions of", temp.path());
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  // Set after the copy, because writing the content renews the modification time.
  if (::utimensat(AT_FDCWD, temp.path().c_str(), times, 0) != 0) throw io_error("cannot set the times of", temp.path());
  return temp.publish(folder, name_for);
}

std::optional<std::string> pdf_refusal(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return "The file is not a PDF: " + path.string();
  std::ifstream in(path, std::ios::binary);
  char head[5] = {};
  // A file shorter than five bytes fails the read and is refused as well.
  if (!in.read(head, sizeof head) || std::string_view(head, sizeof head) != "%PDF-")
    return "The file is not a PDF: " + path.string();
  // Before the library parses it: its parser recurses into nested objects.
  if (auto refusal = pdfsig::pdf_file_refusal(path)) return refusal;
  pdfsig::quiet_podofo();
  try {
    PoDoFo::PdfMemDocument doc;
    doc.Load(path.c_str());
    if (doc.GetPageCount() < 1) return "The PDF has no pages: " + path.string();
  } catch (const PoDoFo::PdfError&) {
    return "The PDF is damaged and cannot be read: " + path.string();
  } catch (const std::exception&) {
    return "The PDF is damaged and cannot be read: " + path.string();
  }
  return std::nullopt;
}

bool written_here(const fs::path& path, const fs::path& folder) {
  // Matches names that begin with a file_stamp: eight digits, six digits, then the rest.
  static const std::regex own_name(R"(\d{8}_\d{6}_.*\.pdf)");
  std::error_code ec;
  const fs::path parent = fs::weakly_canonical(path.parent_path(), ec);
  if (ec) return false;
  const fs::path home = fs::weakly_canonical(folder, ec);
  if (ec || parent != home) return false;
  // A link is refused even when its name fits, as its content may lie in another folder.
  return std::regex_match(path.filename().string(), own_name) && !fs::is_symlink(path, ec);
}

}  // namespace nubelia::contract_files
