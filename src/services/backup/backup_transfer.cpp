// The client of the remote backup service: upload, download and list over HTTPS with the
// server verified against the CA bundle (always on) and the derived bearer credential.
// Files travel exactly as they lie on disk, encrypted.
#include "services/backup/backup_transfer.h"

#include <curl/curl.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <utility>

#include "services/backup/backup_account_key.h"
#include "services/backup/backup_internal.h"
#include "utils/atomic_file.h"
#include "utils/ssl_utils.h"

namespace nubelia {
namespace fs = std::filesystem;
using backup_detail::logger;

namespace {

// Talks to the remote backup service through one blocking HTTPS request function that upload,
// download and list share. Each operation builds its URL from the shared state, derives the bearer
// credential afresh and turns the HTTP status into a result or a BackupRefusal. Failures below
// that level travel as exceptions and are caught in the public operations, so callers get a
// refusal with text. Nothing is kept between requests, so each one opens its own connection.
constexpr long kTransferTimeout = 120;
constexpr long kListTimeout = 30;

// Means that no HTTP answer was obtained; an answer with an error status is returned as an
// HttpReply instead.
class TransportError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct HttpReply {
  long status = 0;
  std::string body;
};

// The bytes sent: `data`, or the file at `file` when it is set (read as it is sent).
struct Upload {
  std::string_view data;
  std::string filename;
  fs::path file;
};

// curl may call this many times for one body, so it appends. Returning anything but the full byte
// count would make curl abort the transfer.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

// One request. Throws TransportError with curl's text when no answer came.
HttpReply https_request(const std::string& url, const std::string& credential, long timeout_s,
                        const std::string& ca_bundle, const Upload* upload) {
  // Global initialisation has to happen once, before the first easy handle; call_once keeps that
  // true when several threads make their first request together.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) throw TransportError("could not start the HTTP client");
  CURL* c = curl.get();
  // curl keeps only the pointer to this list, so it must live until the request has been
  // performed.
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(
      curl_slist_append(nullptr, ("Authorization: Bearer " + credential).c_str()), curl_slist_free_all);
  // Declared after the handle, so it is freed before the handle it was created from.
  std::unique_ptr<curl_mime, decltype(&curl_mime_free)> form(nullptr, curl_mime_free);
  // Zeroed so that an empty first character tells that curl wrote no detail; the generic text for
  // the code is then used.
  char errbuf[CURL_ERROR_SIZE] = {0};
  HttpReply reply;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  // Keeps curl from using signals for its time-outs, which would be unsafe in a program with
  // several threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // Requests to the local machine go direct even when the environment names a proxy.
  curl_easy_setopt(c, CURLOPT_NOPROXY, "localhost,127.0.0.1,::1");
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!ca_bundle.empty()) {
    curl_easy_setopt(c, CURLOPT_CAINFO, ca_bundle.c_str());
    // Clears any built-in certificate directory, so that the given bundle alone decides which
    // roots are accepted.
    curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
  }
  // The time-out bounds the connection and every wait for data, not the whole transfer.
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, timeout_s);
  // Under 1 byte per second for timeout_s seconds ends the transfer. With 120, an upload that
  // keeps moving may take an hour, while one that stalls ends after about two minutes.
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, timeout_s);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &reply.body);
  if (upload) {
    form.reset(curl_mime_init(c));
    curl_mimepart* part = curl_mime_addpart(form.get());
    curl_mime_name(part, "file");
    if (!upload->file.empty()) {
      if (curl_mime_filedata(part, upload->file.c_str()) != CURLE_OK)
        throw TransportError("cannot read " + upload->file.string());
    } else {
      // The explicit size lets the data hold zero bytes, as encrypted content may.
      curl_mime_data(part, upload->data.data(), upload->data.size());
    }
    // After the file: its own name would stand in the form otherwise.
    curl_mime_filename(part, upload->filename.c_str());
    curl_mime_type(part, "application/octet-stream");
    curl_easy_setopt(c, CURLOPT_MIMEPOST, form.get());
  }
  const CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) throw TransportError(errbuf[0] ? errbuf : curl_easy_strerror(rc));
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &reply.status);
  return reply;
}

// Percent-encodes the id so that it stays one segment of the URL: "a b" becomes "a%20b", and a "?"
// cannot start a query.
std::string path_segment(const std::string& text) {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  char* escaped = curl_easy_escape(curl.get(), text.data(), static_cast<int>(text.size()));
  if (!escaped) throw TransportError("could not encode the backup id");
  std::string out(escaped);
  curl_free(escaped);
  return out;
}

// An empty result leaves CAINFO unset in https_request, so curl's own default roots apply;
// verification stays on either way.
std::string ca_bundle_for(const std::string& configured) {
  if (!configured.empty()) return configured;
  return ca_bundle_path().value_or("");
}

}  // namespace

BackupTransfer::BackupTransfer(std::shared_ptr<const BackupState> state) : state_(std::move(state)) {}

// Read at each call, so a key replaced through set_account_key is used by the next request.
std::string BackupTransfer::bearer() const {
  const std::string key = state_->account_key();
  return key.empty() ? std::string() : backup_server_credential(key);
}

UploadResult BackupTransfer::upload_backup(std::string_view data, const std::string& filename) const {
  return send_upload(data, {}, filename);
}

UploadResult BackupTransfer::upload_backup_file(const fs::path& file, const std::string& filename) const {
  return send_upload({}, file, filename);
}

// An empty `file` selects `data`. Both are only referred to, not copied, until the request ends,
// so the caller must keep them valid and the file in place during the call.
UploadResult BackupTransfer::send_upload(std::string_view data, const fs::path& file,
                                         const std::string& filename) const {
  const Upload upload{data, filename, file};
  const std::string url = state_->server_url() + "/v1/backup/upload";
  logger()->info("Uploading backup to: {}", url);
  if (bearer().empty()) {
    // Without the account key there is no credential to present.
    return {BackupRefusal::no_account_key, "No backup account key: the backup stays on this machine"};
  }
  try {
    const HttpReply reply =
        https_request(url, bearer(), kTransferTimeout, ca_bundle_for(state_->hooks().ca_bundle), &upload);
    logger()->info("Upload response: {}", reply.status);
    // Only 200 counts as success; a 201 or 204 is reported as server_refused too, with the body in
    // the text.
    if (reply.status != 200) {
      const std::string error = "Server returned " + std::to_string(reply.status) + ": " + reply.body;
      logger()->error("Upload failed: {}", error);
      return {BackupRefusal::server_refused, error};
    }
    // Throws when the body is not JSON, so a 200 carrying an HTML page ends as failed and not as
    // an upload.
    const Json answer = Json::parse(reply.body);
    if (!answer.is_object()) throw std::runtime_error("the answer is not a JSON object");
    logger()->info("Upload successful: {}", answer.dump());
    return BackupUploaded{.backup_id = answer.contains("backup_id") ? answer["backup_id"] : Json(nullptr),
                          .message = answer.contains("message") ? answer["message"] : Json(nullptr)};
  } catch (const std::exception& e) {
    logger()->error("Upload request failed: {}", e.what());
    return {BackupRefusal::failed, std::string("Upload failed: ") + e.what()};
  }
}

DownloadResult BackupTransfer::download_backup(const std::string& backup_id) const {
  // The file must land in the backup folder, whatever the id says.
  if (backup_id.empty() || backup_id.find_first_of("/\\") != std::string::npos || backup_id == "." ||
      backup_id == "..") {
    return {BackupRefusal::invalid_id, "Invalid backup id: " + backup_id};
  }
  try {
    const std::string url = state_->server_url() + "/v1/backup/download/" + path_segment(backup_id);
    const HttpReply reply =
        https_request(url, bearer(), kTransferTimeout, ca_bundle_for(state_->hooks().ca_bundle), nullptr);
    if (reply.status != 200) return {BackupRefusal::server_refused, "Download failed: " + std::to_string(reply.status)};
    const fs::path target = fs::path(state_->backup_dir()) / ("downloaded_" + backup_id + ".nbk");
    // The whole body is already in memory here. Writing it atomically means a failure part-way
    // leaves no half-written backup under the final name; 0600 keeps it readable by its owner
    // only.
    write_file_atomically(target, reply.body, 0600);
    return BackupDownloaded{.local_path = target.string(), .size_bytes = reply.body.size()};
  } catch (const std::exception& e) {
    return {BackupRefusal::failed, e.what()};
  }
}

ServerBackupsResult BackupTransfer::list_server_backups() const {
  try {
    const HttpReply reply = https_request(state_->server_url() + "/v1/backup/list", bearer(), kListTimeout,
                                          ca_bundle_for(state_->hooks().ca_bundle), nullptr);
    if (reply.status != 200) return {BackupRefusal::server_refused, "Server returned " + std::to_string(reply.status)};
    const Json answer = Json::parse(reply.body);
    // An answer without "backups" counts as an empty list, not as a failure.
    Json backups = answer.is_object() && answer.contains("backups") ? answer["backups"] : Json::array();
    return backups;
  } catch (const std::exception& e) {
    return {BackupRefusal::failed, e.what()};
  }
}

}  // namespace nubelia
