// The AEAT submission queue against a loopback TLS AEAT peer that demands the client
// certificate: each record ends in the state AEAT's answer calls for, passes never
// overlap, and stop is bounded while a pass is in progress.
#include <gtest/gtest.h>
#include <httplib.h>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "models/invoice.h"
#include "services/aeat/background_service.h"
#include "services/formats/aeat_record_samples.h"
#include "services/maintenance/database_manager.h"
#include "support/test_certificates.h"
#include "support/test_support.h"
#include "utils/json.h"
#include "utils/logging.h"
#include "utils/timezone.h"

using namespace nubelia;
using namespace nubelia::test;
namespace fs = std::filesystem;

namespace {

constexpr const char* kPath = "/wlpl/TIKE-CONT/ws/SistemaFacturacion/VerifactuSOAP";
constexpr const char* kP12Password = "Queue-Cert-Pw";

// AEAT's side: the reply for each invoice number found in the request; the handler can be
// held at a gate to keep a pass in progress.
class AeatPeer {
 public:
  AeatPeer(const IssuedCert& server_cert, const fs::path& client_ca)
      : server_(server_cert.cert_path.c_str(), server_cert.key_path.c_str(), client_ca.c_str()) {
    server_.Post(kPath, [this](const httplib::Request& req, httplib::Response& res) {
      std::string number;
      {
        std::unique_lock lock(mu_);
        int now = ++inside_;
        max_inside_ = std::max(max_inside_, now);
        auto start = req.body.find("<sum1:NumSerieFactura>");
        if (start != std::string::npos) {
          start += std::string("<sum1:NumSerieFactura>").size();
          number = req.body.substr(start, req.body.find('<', start) - start);
        }
        ++requests_[number];
        arrived_.notify_all();
        gate_cv_.wait(lock, [&] { return gate_open_; });
        --inside_;
      }
      auto it = replies_.find(number);
      res.status = 200;
      res.set_content(it == replies_.end() ? std::string() : read_file(fixture("aeat_replies/" + it->second)),
                      "text/xml; charset=utf-8");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ~AeatPeer() {
    open_gate();
    server_.stop();
    thread_.join();
  }
  std::string url() const { return "https://127.0.0.1:" + std::to_string(port_) + kPath; }
  void reply(const std::string& number, const std::string& file) { replies_[number] = file; }
  void close_gate() {
    std::lock_guard lock(mu_);
    gate_open_ = false;
  }
  void open_gate() {
    std::lock_guard lock(mu_);
    gate_open_ = true;
    gate_cv_.notify_all();
  }
  void wait_for_request() {
    std::unique_lock lock(mu_);
    arrived_.wait(lock, [&] { return inside_ > 0; });
  }
  std::map<std::string, int> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  int max_inside() {
    std::lock_guard lock(mu_);
    return max_inside_;
  }

 private:
  httplib::SSLServer server_;
  std::thread thread_;
  int port_ = 0;
  std::map<std::string, std::string> replies_;
  std::mutex mu_;
  std::condition_variable gate_cv_, arrived_;
  bool gate_open_ = true;
  int inside_ = 0, max_inside_ = 0;
  std::map<std::string, int> requests_;
};

// The loop's clock, driven by the test: each tick lets one wait end.
class Ticker {
 public:
  bool wait(std::stop_token token, std::chrono::seconds) {
    std::unique_lock lock(m_);
    waits_.push_back(std::this_thread::get_id());
    entered_.notify_all();
    if (!cv_.wait(lock, token, [&] { return ticks_ > 0; })) return false;
    --ticks_;
    return true;
  }
  void tick() {
    std::lock_guard lock(m_);
    ++ticks_;
    cv_.notify_all();
  }
  void wait_for_waits(size_t n) {
    std::unique_lock lock(m_);
    entered_.wait(lock, [&] { return waits_.size() >= n; });
  }
  std::vector<std::thread::id> waits() {
    std::lock_guard lock(m_);
    return waits_;
  }

 private:
  std::mutex m_;
  std::condition_variable_any cv_, entered_;
  int ticks_ = 0;
  std::vector<std::thread::id> waits_;
};

class SubmissionQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    set_log_to_stderr(false);
    ASSERT_TRUE(which("openssl")) << "the openssl command is needed";
    pki_ = std::make_unique<TestPki>(dir_.path() / "pki");
    CertSpec server;
    server.subject = {{"CN", "localhost"}};
    server.server = true;
    server.serial_hex = "10";
    auto server_cert = pki_->issue("aeat-server", server);
    CertSpec client;
    client.subject = {{"CN", "Titular Pruebas"}};
    client.serial_hex = "11";
    auto client_cert = pki_->issue("client", client);
    p12_ = pki_->make_p12(client_cert, "client.p12", kP12Password).string();
    peer_ = std::make_unique<AeatPeer>(server_cert, pki_->ca_cert_path());
    store_ = std::make_shared<StorageService>((dir_.path() / "invoices.db").string());
    env_.is_online = [] { return true; };
    env_.read_mode = [this] { return mode_; };
    env_.issuer_count = [] { return std::int64_t{1}; };
    env_.aeat.endpoint = peer_->url();
    env_.aeat.ca_bundle = pki_->ca_cert_path().string();
    env_.aeat.log_file = (dir_.path() / "aeat_communication.log").string();
    env_.wait = [this](std::stop_token t, std::chrono::seconds s) { return ticker_.wait(t, s); };
  }
  void TearDown() override {
    set_clock_for_tests({});
    set_log_to_stderr(true);
  }

  std::int64_t add_record(const std::string& number, const std::string& type = "F1",
                          const std::string& environment = "preproduction") {
    InvoiceFields f = sample_fields();
    f.invoice_series = "F1-2026";
    f.invoice_number = number;
    f.invoice_type = type;
    f.environment = environment;
    Invoice invoice(f);
    auto db = store_->database().connect();
    SQLite::Statement q(db,
                        "INSERT INTO invoices (invoice_series, invoice_number, full_invoice_number, issue_date, "
                        "invoice_type, issuer_nif, hash_value, previous_hash, generation_timestamp, environment, "
                        "aeat_status, invoice_data) VALUES (?, ?, ?, ?, ?, ?, ?, '', ?, ?, 'pending', ?)");
    q.bind(1, f.invoice_series);
    q.bind(2, number);
    q.bind(3, invoice.full_invoice_number());
    q.bind(4, "2026-03-14");
    q.bind(5, type);
    q.bind(6, "B12345678");
    q.bind(7, std::string(64, static_cast<char>('A' + (number.back() - '0'))));
    q.bind(8, "2026-03-14T10:00:00+01:00");
    q.bind(9, environment);
    q.bind(10, invoice.to_dict().dump());
    q.exec();
    return db.getLastInsertRowid();
  }

  Json row(std::int64_t id) {
    auto db = store_->database().connect();
    SQLite::Statement q(db, "SELECT aeat_status, aeat_csv, aeat_response FROM invoices WHERE id = ?");
    q.bind(1, id);
    EXPECT_TRUE(q.executeStep());
    Json out;
    for (int i = 0; i < 3; ++i)
      out.push_back(q.getColumn(i).isNull() ? Json(nullptr) : Json(q.getColumn(i).getString()));
    return out;
  }

  std::unique_ptr<BackgroundService> make_queue() {
    auto svc = std::make_unique<BackgroundService>(
        QueueStores::of(store_), p12_, kP12Password, false, BackgroundService::kDefaultRetryInterval,
        [this](const std::string& s, const Json& details) {
          std::lock_guard lock(mu_);
          statuses_.push_back(s);
          EXPECT_TRUE(details.empty());
        },
        [this](std::int64_t id, const std::string& label, const std::string& status) {
          std::lock_guard lock(mu_);
          accepted_.push_back({std::to_string(id), label, status});
        },
        env_);
    return svc;
  }

  std::vector<std::string> statuses() {
    std::lock_guard lock(mu_);
    return statuses_;
  }

  TempDir dir_;
  std::unique_ptr<TestPki> pki_;
  std::string p12_;
  std::unique_ptr<AeatPeer> peer_;
  std::shared_ptr<StorageService> store_;
  BackgroundEnvironment env_;
  Ticker ticker_;
  std::string mode_ = "preproduction";
  std::mutex mu_;
  std::vector<std::string> statuses_;
  std::vector<std::vector<std::string>> accepted_;
};

TEST_F(SubmissionQueueTest, EachRecordEndsInTheStateOfItsAnswer) {
  auto ok = add_record("000001");
  auto with_errors = add_record("000002");
  auto rejected = add_record("000003");
  auto fault = add_record("000004");
  auto seed = add_record("000005", "SEED");
  auto other_env = add_record("000006", "F1", "production");
  peer_->reply("F1-2026-000001", "accepted.xml");
  peer_->reply("F1-2026-000002", "accepted_with_errors.xml");
  peer_->reply("F1-2026-000003", "rejected.xml");
  peer_->reply("F1-2026-000004", "soap_fault.xml");

  auto queue = make_queue();
  queue->process_pending_invoices();

  EXPECT_EQ(row(ok)[0], "Correcto");
  EXPECT_EQ(row(with_errors)[0], "AceptadoConErrores:2000");
  EXPECT_EQ(row(with_errors)[1], "A-7DKQ2M9XZB4PLR");
  EXPECT_EQ(row(rejected)[0].get<std::string>().rfind("Rechazado", 0), 0u);
  // HTTP 200 without a record status: still pending, sent again by the next pass.
  EXPECT_EQ(row(fault)[0], "pending");
  EXPECT_EQ(row(seed)[0], "pending");
  EXPECT_EQ(row(other_env)[0], "pending");
  EXPECT_EQ(queue->success_count(), 2);
  EXPECT_EQ(queue->error_count(), 2);
  EXPECT_EQ(statuses(), (std::vector<std::string>{"processing", "partial"}));
  ASSERT_EQ(accepted_.size(), 2u);
  EXPECT_EQ(accepted_[0][1] + " " + accepted_[0][2], "F1-2026-000002 AceptadoConErrores");
  EXPECT_EQ(accepted_[1][1] + " " + accepted_[1][2], "F1-2026-000001 Correcto");
  EXPECT_TRUE(queue->last_error().has_value());

  peer_->reply("F1-2026-000004", "accepted.xml");
  queue->process_pending_invoices();
  EXPECT_EQ(row(fault)[0], "Correcto");
  EXPECT_EQ(peer_->requests()["F1-2026-000001"], 1);
  EXPECT_EQ(peer_->requests()["F1-2026-000004"], 2);
  EXPECT_EQ(peer_->requests().count("F1-2026-000005"), 0u);
  EXPECT_FALSE(queue->last_error().has_value());
  EXPECT_EQ(statuses().back(), "completed");
  auto status = queue->get_status();
  EXPECT_EQ(status["pending_count"], 2);  // the seed and the other environment's record
  EXPECT_EQ(status["success_count"], 3);
}

TEST_F(SubmissionQueueTest, ServerDownLeavesRecordsPending) {
  auto id = add_record("000001");
  env_.aeat.endpoint = "https://127.0.0.1:" + std::to_string(free_port()) + kPath;
  auto queue = make_queue();
  queue->process_pending_invoices();
  EXPECT_EQ(row(id)[0], "pending");
  EXPECT_TRUE(row(id)[2].is_null());
  EXPECT_EQ(queue->error_count(), 1);
  ASSERT_TRUE(queue->last_error().has_value());
  EXPECT_EQ(statuses(), (std::vector<std::string>{"processing", "partial"}));
}

TEST_F(SubmissionQueueTest, ModesAndMissingCertificate) {
  add_record("000001");
  for (std::string mode : {"local_compliance", "disabled"}) {
    mode_ = mode;
    auto queue = make_queue();
    ASSERT_TRUE(queue->trigger_now());
    queue->wait_for_passes();
    EXPECT_EQ(peer_->requests().size(), 0u);
  }
  EXPECT_EQ(statuses(), (std::vector<std::string>{"processing", "idle", "processing", "idle"}));

  BackgroundService no_password(QueueStores::of(store_), p12_, "", false, BackgroundService::kDefaultRetryInterval, {},
                                {}, env_);
  EXPECT_FALSE(no_password.start());
  EXPECT_FALSE(no_password.trigger_now());
  no_password.stop();
  EXPECT_FALSE(no_password.is_running());

  env_.is_online = [] { return false; };
  auto offline = make_queue();
  EXPECT_FALSE(offline->trigger_now());
  EXPECT_EQ(offline->last_error(), std::optional<std::string>("No internet connection"));
  EXPECT_EQ(statuses().back(), "offline");
}

TEST_F(SubmissionQueueTest, PassesFromManyThreadsNeverOverlap) {
  for (const char* n : {"000001", "000002", "000003"}) {
    add_record(n);
    peer_->reply(std::string("F1-2026-") + n, "accepted.xml");
  }
  auto queue = make_queue();
  peer_->close_gate();
  std::thread first([&] { queue->process_pending_invoices(); });
  peer_->wait_for_request();  // a pass is inside its first submission
  std::vector<std::thread> others;
  for (int i = 0; i < 6; ++i) others.emplace_back([&] { queue->process_pending_invoices(); });
  for (auto& t : others) t.join();  // they return at once: the running pass takes their request
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(queue->trigger_now());
  peer_->open_gate();
  first.join();
  queue->wait_for_passes();

  EXPECT_EQ(peer_->max_inside(), 1);
  for (const auto& [number, count] : peer_->requests()) EXPECT_EQ(count, 1) << number;
  EXPECT_EQ(peer_->requests().size(), 3u);
  EXPECT_EQ(queue->success_count(), 3);
  EXPECT_EQ(queue->error_count(), 0);
}

TEST_F(SubmissionQueueTest, StopDuringAPassIsBoundedAndRestartKeepsOneLoop) {
  add_record("000001");
  peer_->reply("F1-2026-000001", "accepted.xml");
  env_.stop_wait = std::chrono::milliseconds(100);
  const SysTime fixed = system_now();
  set_clock_for_tests([fixed] { return fixed; });
  auto queue = make_queue();
  ASSERT_TRUE(queue->start());
  EXPECT_FALSE(queue->start());
  ticker_.wait_for_waits(1);
  EXPECT_EQ(queue->get_status()["time_until_next"].get<int>(), BackgroundService::kDefaultRetryInterval);

  peer_->close_gate();
  ticker_.tick();
  peer_->wait_for_request();
  queue->stop();  // returns although the pass is held inside its submission
  EXPECT_FALSE(queue->is_running());
  EXPECT_EQ(queue->get_status()["time_until_next"], 0);
  ASSERT_TRUE(queue->start());  // a fresh loop while the old one still finishes its pass
  ticker_.wait_for_waits(2);
  peer_->open_gate();
  queue->wait_for_passes();
  queue->stop();
  queue.reset();

  auto waits = ticker_.waits();
  ASSERT_EQ(waits.size(), 2u);  // the old loop ended after its pass instead of waiting again
  EXPECT_NE(waits[0], waits[1]);
  EXPECT_EQ(statuses(),
            (std::vector<std::string>{"started", "processing", "stopped", "started", "completed", "stopped"}));
}

}  // namespace

namespace {

TEST_F(SubmissionQueueTest, IssuerGuardThrowingCallbacksAndCertificateChange) {
  auto id = add_record("000001");
  peer_->reply("F1-2026-000001", "accepted.xml");
  CertSpec other;
  other.subject = {{"serialNumber", "IDCES-12345678Z"}, {"CN", "OTRO TITULAR - 12345678Z"}};
  other.serial_hex = "12";
  auto other_p12 = pki_->make_p12(pki_->issue("other", other), "other.p12", kP12Password).string();

  int status_calls = 0, accepted_calls = 0;
  BackgroundService queue(
      QueueStores::of(store_), other_p12, kP12Password, false, BackgroundService::kDefaultRetryInterval,
      [&](const std::string&, const Json&) {
        ++status_calls;
        throw std::runtime_error("page gone");
      },
      [&](std::int64_t, const std::string&, const std::string&) {
        ++accepted_calls;
        throw std::runtime_error("mail failed");
      },
      env_);
  queue.process_pending_invoices();
  EXPECT_EQ(row(id)[0], "pending");
  EXPECT_TRUE(peer_->requests().empty());
  ASSERT_TRUE(queue.last_error().has_value());
  EXPECT_EQ(queue.last_error()->rfind("Certificate mismatch (send manually to confirm): ", 0), 0u);

  queue.update_certificate(p12_, kP12Password);
  EXPECT_FALSE(queue.last_error().has_value());
  queue.process_pending_invoices();
  EXPECT_EQ(row(id)[0], "Correcto");
  EXPECT_EQ(queue.success_count(), 1);
  EXPECT_EQ(accepted_calls, 1);
  EXPECT_EQ(status_calls, 4);  // processing, partial, processing, completed: none stopped a pass
}

}  // namespace

// A split drains the queue on its own thread first and reports what the drain did; what
// AEAT did not accept goes into the fresh file and is submitted from there.
TEST_F(SubmissionQueueTest, SplitDrainsTheQueueAndPendingRecordsGoOnAfterIt) {
  const auto accepted = add_record("000001");
  const auto unanswered = add_record("000002");
  peer_->reply("F1-2026-000001", "accepted.xml");
  peer_->reply("F1-2026-000002", "soap_fault.xml");
  auto queue = make_queue();
  const DatabaseManager::QueueDrain drain = [&]() -> std::optional<std::pair<std::int64_t, std::int64_t>> {
    auto counts = queue->drain();
    if (!counts) return std::nullopt;
    return std::pair{counts->accepted, counts->failed};
  };

  mode_ = "local_compliance";  // nothing can be submitted: no drain to report
  EXPECT_FALSE(queue->drain().has_value());
  mode_ = "preproduction";

  DatabaseManager manager(store_->database().path());
  const Json result = manager.check_and_split_if_needed(drain, true);
  ASSERT_TRUE(result["split_performed"].get<bool>()) << result.dump();
  EXPECT_TRUE(result["pending_processed"].get<bool>());
  EXPECT_EQ(result["pending_success"], 1);
  EXPECT_EQ(result["pending_errors"], 1);
  EXPECT_EQ(peer_->requests()["F1-2026-000002"], 1);

  EXPECT_EQ(row(unanswered)[0], "pending");
  peer_->reply("F1-2026-000002", "accepted.xml");
  queue->process_pending_invoices();
  EXPECT_EQ(row(unanswered)[0], "Correcto");
  EXPECT_EQ(peer_->requests()["F1-2026-000001"], 1);
  EXPECT_EQ(peer_->requests()["F1-2026-000002"], 2);
  {
    SQLite::Database archive(result["archive_path"].get<std::string>(), SQLite::OPEN_READONLY);
    SQLite::Statement q(archive, "SELECT aeat_status FROM invoices WHERE id = ?");
    q.bind(1, accepted);
    ASSERT_TRUE(q.executeStep());
    EXPECT_EQ(q.getColumn(0).getString(), "Correcto");
  }
}
