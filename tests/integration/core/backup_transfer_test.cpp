// The backups against a real loopback HTTPS server (test CA, verification on):
// the multipart upload, the derived bearer credential, download, list and the statuses.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

#include "services/backup/backup_hooks.h"
#include "services/backup/backups.h"
#include "services/storage/storage_service.h"
#include "support/test_certificates.h"
#include "support/test_support.h"

using namespace nubelia;
using namespace nubelia::test;
namespace fs = std::filesystem;

namespace {

// Runs the backup code against an in-process TLS server and checks both ends: the result the
// caller gets and the request the server received. A test sets the next answer with reply(), calls
// the client built by make(), then reads seen() or requests(). The route handlers run on the
// server's threads, so the answer, the stored upload and the last request are shared under one
// mutex. The certificate names the loopback address, and each client is given the CA it should
// trust, which lets one test provoke a refused connection.
constexpr const char* kAccountKey = "0123456789abcdef0123456789abcdef";

// Describes the latest request. An upload resets every field, but the two GET routes overwrite
// only their own, so the file fields can still date from an earlier upload.
struct Seen {
  std::string authorization;
  std::string field_name;
  std::string filename;
  std::string content_type;
  std::string content;
  std::size_t files = 0;
  std::string path;
};

// A stand-in for the remote backup service; each route answers what the test sets.
class BackupServer {
 public:
  explicit BackupServer(const IssuedCert& cert) : server_(cert.cert_path.c_str(), cert.key_path.c_str()) {
    server_.Post("/v1/backup/upload", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      ++requests_;
      // Without this reset, an upload lacking the "file" part would appear to carry the previous
      // one's content.
      seen_ = Seen{};
      seen_.authorization = req.get_header_value("Authorization");
      seen_.files = req.files.size();
      if (req.has_file("file")) {
        const auto f = req.get_file_value("file");
        seen_.field_name = f.name;
        seen_.filename = f.filename;
        seen_.content_type = f.content_type;
        seen_.content = f.content;
        // Kept whatever status is about to be answered, so that a later download can return the
        // same bytes.
        stored_ = f.content;
      }
      res.status = status_;
      res.set_content(body_, "application/json");
    });
    server_.Get(R"(/v1/backup/download/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      ++requests_;
      seen_.authorization = req.get_header_value("Authorization");
      seen_.path = req.path;
      res.status = status_;
      // The uploaded bytes go out only with status 200; any other status sends the text given to
      // reply().
      res.set_content(status_ == 200 ? stored_ : body_, "application/octet-stream");
    });
    server_.Get("/v1/backup/list", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      ++requests_;
      seen_.authorization = req.get_header_value("Authorization");
      res.status = status_;
      res.set_content(body_, "application/json");
    });
    // Binding comes before the thread starts, so the port is known to url(). listen_after_bind
    // blocks, hence the thread, and the constructor returns only once the server is running.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ~BackupServer() {
    // stop() makes the listening call return so that join() can finish; destroying a thread that
    // is still joinable would end the process.
    server_.stop();
    thread_.join();
  }
  std::string url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/"; }
  // The answer applies to all three routes and stays in force until the next call.
  void reply(int status, std::string body) {
    std::lock_guard lock(mu_);
    status_ = status;
    body_ = std::move(body);
  }
  // Returns a copy made under the lock, so a test can inspect it while the server goes on running.
  Seen seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  int requests() const { return requests_; }

 private:
  httplib::SSLServer server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mu_;
  int status_ = 200;
  std::string body_;
  std::string stored_;
  Seen seen_;
  // Atomic because requests() reads it without the lock; the mutex is not mutable and could not be
  // taken in a const method.
  std::atomic<int> requests_{0};
};

// Members are built in declaration order and depend on it: the directory, then the PKI inside it,
// the certificate, and the server that loads it. Destruction runs backwards, so the server stops
// before the directory object goes.
class BackupTransferTest : public ::testing::Test {
 protected:
  TempDir dir;
  TestPki pki{dir / "pki"};
  // The lambda is called on the spot, since a member initialiser has no room for statements that
  // fill in the spec.
  IssuedCert server_cert = pki.issue("server", [] {
    CertSpec spec;
    // Has to agree with the host in url(), because the client verifies the certificate.
    spec.subject = {{"CN", "127.0.0.1"}};
    spec.server = true;
    return spec;
  }());
  BackupServer server{server_cert};
  std::string db_path = (dir / "data" / "invoices.db").string();
  StorageService store{db_path};

  Backups make(const fs::path& ca, bool uploads = true) {
    BackupHooks hooks;
    // The flag is captured by value, as the hook is called after make() has returned and its
    // parameter is gone.
    hooks.settings = test::backup_settings({}, [uploads] { return uploads; });
    hooks.ca_bundle = ca.string();
    return Backups::make(db_path, kAccountKey, server.url(), (dir / "backups").string(), hooks);
  }
};

}  // namespace

TEST_F(BackupTransferTest, UploadSendsTheFileAsItIsWithACredentialThatCannotDecryptIt) {
  server.reply(200, R"({"backup_id": "b-42", "message": "stored"})");
  const auto backups = make(pki.ca_cert_path());
  const BackupResult made = backups.maker->create_backup(true);
  ASSERT_TRUE(made.ok()) << made.message();
  const Json result = made->to_dict();
  EXPECT_TRUE(result["uploaded"].get<bool>());
  EXPECT_TRUE(result["upload_error"].is_null());
  EXPECT_EQ(result["backup_id"], "b-42");

  const Seen seen = server.seen();
  EXPECT_EQ(seen.files, 1u);
  EXPECT_EQ(seen.field_name, "file");
  EXPECT_EQ(seen.filename, result["filename"]);
  EXPECT_EQ(seen.content_type, "application/octet-stream");
  // Comparing with the file on disk shows that the upload sends the encrypted backup byte for
  // byte.
  const std::string on_disk = read_file(result["local_path"].get<std::string>());
  EXPECT_EQ(seen.content, on_disk);
  // The server holds a credential derived from the key, never the key, and it does not
  // open the file.
  const std::string credential = backup_server_credential(kAccountKey);
  EXPECT_EQ(seen.authorization, "Bearer " + credential);
  EXPECT_EQ(seen.authorization.find(kAccountKey), std::string::npos);
  EXPECT_THROW(decrypt_backup_bytes(seen.content, credential), BackupError);
  EXPECT_NO_THROW(decrypt_backup_bytes(seen.content, kAccountKey));

  // Download: the same bytes, into the backup folder, under "downloaded_<id>.nbk".
  const DownloadResult fetched = backups.transfer->download_backup("b 42");
  ASSERT_TRUE(fetched.ok()) << fetched.message();
  // The id contains a space on purpose: the server sees it intact after decoding the URL, and the
  // local file name keeps it too.
  EXPECT_EQ(server.seen().path, "/v1/backup/download/b 42");
  EXPECT_EQ(fetched->local_path, (dir / "backups" / "downloaded_b 42.nbk").string());
  EXPECT_EQ(read_file(fetched->local_path), on_disk);
  EXPECT_EQ(fetched->size_bytes, on_disk.size());
}

TEST_F(BackupTransferTest, StatusTable) {
  const auto backups = make(pki.ca_cert_path());
  const std::string data = "encrypted bytes";
  struct Row {
    int status;
    std::string body;
    // The whole result is compared. On success a key missing from the answer becomes null:
    // {"backup_id": 7} gives id 7 and a null message.
    UploadResult upload;
  };
  // 201 is a refusal although it is a 2xx status. An empty body leaves the message ending in a
  // colon and a space.
  const Row rows[] = {
      {200, R"({"backup_id": 7})", BackupUploaded{.backup_id = 7, .message = nullptr}},
      {200, R"({"message": "ok"})", BackupUploaded{.backup_id = nullptr, .message = "ok"}},
      {201, "created", {BackupRefusal::server_refused, "Server returned 201: created"}},
      {401, "no", {BackupRefusal::server_refused, "Server returned 401: no"}},
      {500, "", {BackupRefusal::server_refused, "Server returned 500: "}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.status);
    server.reply(row.status, row.body);
    EXPECT_EQ(backups.transfer->upload_backup(data, "nubelia_backup_20250314_093015.nbk"), row.upload);
  }
  server.reply(200, "not json");
  const UploadResult bad = backups.transfer->upload_backup(data, "x.nbk");
  EXPECT_FALSE(bad.ok());
  // rfind with position 0 is a starts-with test. Only the prefix is fixed; the detail after it is
  // left open.
  EXPECT_EQ(bad.message().rfind("Upload failed: ", 0), 0u);

  server.reply(404, "gone");
  // Unlike an upload refusal, the message carries the status but not the body, here "gone".
  EXPECT_EQ(backups.transfer->download_backup("nope"),
            DownloadResult(BackupRefusal::server_refused, "Download failed: 404"));
  EXPECT_FALSE(fs::exists(dir / "backups" / "downloaded_nope.nbk"));

  server.reply(200, R"({"backups": [{"id": 1}, {"id": 2}]})");
  EXPECT_EQ(backups.transfer->list_server_backups(), ServerBackupsResult(Json::parse(R"([{"id": 1}, {"id": 2}])")));
  server.reply(200, R"({"count": 0})");
  // An answer without a "backups" key counts as a successful empty list, not as an error.
  EXPECT_EQ(backups.transfer->list_server_backups(), ServerBackupsResult(Json::array()));
  server.reply(403, "");
  EXPECT_EQ(backups.transfer->list_server_backups(),
            ServerBackupsResult(BackupRefusal::server_refused, "Server returned 403"));
  // The last request was a list call, so this checks the credential on that route.
  EXPECT_EQ(server.seen().authorization, "Bearer " + backup_server_credential(kAccountKey));

  // An id with a path separator is refused before any request.
  const int before = server.requests();
  for (const char* id : {"../escape", "a/b", "a\\b"}) {
    EXPECT_EQ(backups.transfer->download_backup(id).code(), BackupRefusal::invalid_id) << id;
  }
  EXPECT_EQ(server.requests(), before);
}

TEST_F(BackupTransferTest, UnknownServerCertificateIsRefusedAndUploadOffSendsNothing) {
  // A second CA that did not issue the server's certificate; the server itself is unchanged.
  TestPki other(dir / "other");
  auto untrusting = make(other.ca_cert_path());
  const UploadResult refused = untrusting.transfer->upload_backup("bytes", "x.nbk");
  EXPECT_FALSE(refused.ok());
  EXPECT_EQ(refused.message().rfind("Upload failed: ", 0), 0u);
  EXPECT_FALSE(untrusting.transfer->list_server_backups().ok());
  // The counter rises only inside route handlers, so zero shows that the connection was refused
  // before any request, and with it the credential, got through.
  EXPECT_EQ(server.requests(), 0);

  auto local_only = make(pki.ca_cert_path(), false);
  // The argument is the same as in the upload test, so it is the settings hook that keeps the
  // backup local.
  const BackupResult local = local_only.maker->create_backup(true);
  ASSERT_TRUE(local.ok());
  // With uploads off the key is absent altogether, not present with a null value.
  EXPECT_FALSE(local->to_dict().contains("backup_id"));
  EXPECT_EQ(server.requests(), 0);
}
