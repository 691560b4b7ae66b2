// The AEAT submission queue against a loopback TLS AEAT peer that demands the client
// certificate: each record ends in the state AEAT's answer calls for, passes never
// overlap, and stop is bounded while a pass is in progress.
#include <gtest/gtest.h>
#include <httplib.h>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "models/invoice.h"
#include "services/aeat/background_service.h"
#include "services/backup/backups.h"
#include "services/formats/aeat_record_samples.h"
#include "services/formats/xml_service.h"
#include "services/invoicing/invoice_issuing.h"
#include "services/maintenance/database_manager.h"
#include "services/maintenance/database_transfer.h"
#include "services/storage/storage_fixture.h"
#include "services/storage/storage_records.h"
#include "services/verifactu/hash_service.h"
#include "services/verifactu/invoice_chain_check.h"
#include "support/log_capture.h"
#include "support/queue_observer_of.h"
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

// An answer line with the text of its element `tik:<field>` replaced by `value`.
std::string with_field(std::string line, const std::string& field, const std::string& value) {
  const std::string open = "<tik:" + field + ">";
  const size_t at = line.find(open);
  EXPECT_NE(at, std::string::npos) << field << " in " << line;
  if (at == std::string::npos) return line;
  const size_t start = at + open.size();
  line.replace(start, line.find('<', start) - start, value);
  return line;
}

// AEAT's side: one answer line for each record of a request, taken from the reply file
// named for its invoice number and naming the record's IDFactura as the request gives it
// (no line for a number without one), then changed by the line edit given for the number,
// if any; a file without lines (a fault) answers the whole request. The handler can be held at a gate to keep a pass in
// progress, stay silent past the client's time-out, or trickle: send its headers and then a
// blank now and then, never finishing its reply.
class AeatPeer {
 public:
  AeatPeer(const IssuedCert& server_cert, const fs::path& client_ca)
      : server_(server_cert.cert_path.c_str(), server_cert.key_path.c_str(), client_ca.c_str()) {
    server_.Post(kPath, [this](const httplib::Request& req, httplib::Response& res) {
      std::vector<std::string> numbers;
      std::vector<InvoiceKey> keys;
      std::chrono::milliseconds silence{0};
      {
        std::unique_lock lock(mu_);
        int now = ++inside_;
        max_inside_ = std::max(max_inside_, now);
        keys = keys_in(req.body);
        for (const auto& key : keys) numbers.push_back(key.number);
        for (const auto& number : numbers) ++requests_[number];
        batches_.push_back(numbers);
        bodies_.push_back(req.body);
        arrived_.notify_all();
        gate_cv_.wait(lock, [&] { return gate_open_; });
        --inside_;
        if (silent_requests_ > 0) {
          --silent_requests_;
          silence = std::chrono::milliseconds(2500);
        }
      }
      if (silence.count()) std::this_thread::sleep_for(silence);  // past the client's 1 s wait
      if (trickle_) {
        res.status = 200;
        res.set_chunked_content_provider("text/xml", [this](size_t, httplib::DataSink& sink) {
          if (stopping_) return false;
          std::this_thread::sleep_for(std::chrono::milliseconds(200));
          return sink.write(" ", 1);  // fails once the client has gone
        });
        return;
      }
      res.status = 200;
      res.set_content(answer(keys, res.status), "text/xml; charset=utf-8");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ~AeatPeer() {
    stopping_ = true;
    open_gate();
    server_.stop();
    thread_.join();
  }
  std::string url() const { return "https://127.0.0.1:" + std::to_string(port_) + kPath; }
  void reply(const std::string& number, const std::string& file, int status = 200) {
    reply_text(number, read_file(fixture("aeat_replies/" + file)), status);
  }
  // An answer of the test's own making, in the shape of the reply files.
  void reply_text(const std::string& number, std::string text, int status = 200) {
    std::lock_guard lock(mu_);
    replies_[number] = {std::move(text), status};
  }
  // The line answering `number` becomes what `edit` makes of it (nullptr: as it is).
  void edit_line(const std::string& number, std::string (*edit)(const std::string& line)) {
    std::lock_guard lock(mu_);
    edits_[number] = edit;
  }
  void trickle(bool on) { trickle_ = on; }
  void wait_for_batches(size_t n) {
    std::unique_lock lock(mu_);
    arrived_.wait(lock, [&] { return batches_.size() >= n; });
  }
  void stay_silent(int requests) {
    std::lock_guard lock(mu_);
    silent_requests_ = requests;
  }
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
  // The invoice numbers of each request, in the order they stood in it.
  std::vector<std::vector<std::string>> batches() {
    std::lock_guard lock(mu_);
    return batches_;
  }
  std::vector<std::string> bodies() {
    std::lock_guard lock(mu_);
    return bodies_;
  }
  int max_inside() {
    std::lock_guard lock(mu_);
    return max_inside_;
  }

 private:
  struct InvoiceKey {
    std::string issuer, number, date;
  };
  // The IDFactura of each RegistroAlta (its first fields of those names: the chain link's
  // come later).
  static std::vector<InvoiceKey> keys_in(const std::string& body) {
    std::vector<InvoiceKey> out;
    for (size_t at = body.find("<sum1:RegistroAlta>"); at != std::string::npos;
         at = body.find("<sum1:RegistroAlta>", at + 1)) {
      const auto text_of = [&](const std::string& tag) {
        const std::string open = "<sum1:" + tag + ">";
        size_t start = body.find(open, at);
        if (start == std::string::npos) return std::string();
        start += open.size();
        return body.substr(start, body.find('<', start) - start);
      };
      out.push_back({text_of("IDEmisorFactura"), text_of("NumSerieFactura"), text_of("FechaExpedicionFactura")});
    }
    return out;
  }

  std::string answer(const std::vector<InvoiceKey>& keys, int& status) {
    std::string head, tail, lines;
    for (const auto& key : keys) {
      const std::string& number = key.number;
      std::pair<std::string, int> named;
      std::string (*edit)(const std::string&) = nullptr;
      {
        std::lock_guard lock(mu_);
        auto it = replies_.find(number);
        if (it == replies_.end()) continue;
        named = it->second;
        if (auto e = edits_.find(number); e != edits_.end()) edit = e->second;
      }
      const std::string& text = named.first;
      const size_t first = text.find("<tikR:RespuestaLinea>");
      if (first == std::string::npos) {  // a fault answers the whole request
        status = named.second;
        return text;
      }
      const size_t last = text.rfind("</tikR:RespuestaLinea>") + std::string("</tikR:RespuestaLinea>").size();
      if (head.empty()) {
        head = text.substr(0, first);
        tail = text.substr(last);
      }
      std::string line = text.substr(first, last - first);
      line = with_field(line, "IDEmisorFactura", key.issuer);
      line = with_field(line, "NumSerieFactura", number);
      line = with_field(line, "FechaExpedicionFactura", key.date);
      lines += edit ? edit(line) : line;
    }
    if (head.empty()) {  // no record answered: the submission's envelope alone
      const std::string text = read_file(fixture("aeat_replies/accepted.xml"));
      head = text.substr(0, text.find("<tikR:RespuestaLinea>"));
      tail = text.substr(text.rfind("</tikR:RespuestaLinea>") + std::string("</tikR:RespuestaLinea>").size());
    }
    return head + lines + tail;
  }

  httplib::SSLServer server_;
  std::thread thread_;
  int port_ = 0;
  std::map<std::string, std::pair<std::string, int>> replies_;        // number: reply text, status
  std::map<std::string, std::string (*)(const std::string&)> edits_;  // number: line edit
  std::atomic<bool> trickle_{false}, stopping_{false};
  std::mutex mu_;
  std::condition_variable gate_cv_, arrived_;
  bool gate_open_ = true;
  int silent_requests_ = 0;
  int inside_ = 0, max_inside_ = 0;
  std::map<std::string, int> requests_;
  std::vector<std::vector<std::string>> batches_;
  std::vector<std::string> bodies_;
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
    env_.aeat.read_timeout = std::chrono::seconds(1);
    // The queue's clock: AEAT's waiting time passes when the test says so.
    set_clock_for_tests([this] {
      std::lock_guard lock(clock_mu_);
      return now_;
    });
  }
  // Moves the clock past the waiting time AEAT's answers give (60 s).
  void after_the_wait() { advance(std::chrono::seconds(61)); }
  void advance(std::chrono::seconds by) {
    std::lock_guard lock(clock_mu_);
    now_ += by;
  }
  void TearDown() override {
    set_clock_for_tests({});
    set_log_to_stderr(true);
  }

  std::int64_t add_record(const std::string& number, const std::string& type = "F1",
                          const std::string& environment = "preproduction",
                          const std::function<void(InvoiceFields&)>& edit = {}, const Json& extra = Json::object()) {
    InvoiceFields f = sample_fields();
    f.invoice_series = "F1-2026";
    f.invoice_number = number;
    f.invoice_type = type;
    f.environment = environment;
    if (edit) edit(f);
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
    q.bind(7, std::string(64 - number.size(), static_cast<char>('A' + (number.back() - '0'))) + number);
    q.bind(8, "2026-03-14T10:00:00+01:00");
    q.bind(9, environment);
    Json document = invoice.to_dict();
    document.update(extra);  // keys of an older version's document
    q.bind(10, document.dump());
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

  // Each request the stand-in received is one AEAT's schema takes.
  void expect_schema_valid(const std::vector<std::string>& bodies) {
    const auto schemas = aeat_schema_dir();
    NUBELIA_NEEDS(schemas, "the published AEAT schemas",
                  "put them in ../shared/schemas beside the checkout or name their folder in NUBELIA_SCHEMA_DIR");
    for (size_t i = 0; i < bodies.size(); ++i) {
      const fs::path file = dir_.path() / ("request" + std::to_string(i) + ".xml");
      write_file(file, bodies[i]);
      const ProcessResult lint = run_process({which("xmllint").value_or("xmllint"), "--noout", "--nonet", "--schema",
                                              (*schemas / "aeat" / "all.xsd").string(), file.string()});
      EXPECT_EQ(lint.exit_code, 0) << lint.err;
    }
  }

  std::unique_ptr<BackgroundService> make_queue() {
    auto svc = std::make_unique<BackgroundService>(
        QueueStores::of(store_), p12_, kP12Password, false, BackgroundService::kDefaultRetryInterval,
        queue_observer_of(
            [this](const std::string& s, const Json& details) {
              std::lock_guard lock(mu_);
              statuses_.push_back(s);
              EXPECT_TRUE(details.empty());
            },
            [this](std::int64_t id, const std::string& label, const std::string& status) {
              std::lock_guard lock(mu_);
              accepted_.push_back({std::to_string(id), label, status});
            }),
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
  std::mutex clock_mu_;
  SysTime now_ = system_now();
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
  // 000004 gets no line of its own in AEAT's answer.

  auto queue = make_queue();
  queue->process_pending_invoices();

  EXPECT_EQ(row(ok)[0], "Correcto");
  EXPECT_EQ(row(with_errors)[0], "AceptadoConErrores:2000");
  EXPECT_EQ(row(with_errors)[1], "A-YDSW8NLFLANWPM");  // one submission: AEAT's one CSV for it
  EXPECT_EQ(row(rejected)[0].get<std::string>().rfind("Rechazado", 0), 0u);
  // An answer without the record's status: still pending, sent again by the next pass.
  EXPECT_EQ(row(fault)[0], "pending");
  EXPECT_EQ(row(seed)[0], "pending");
  EXPECT_EQ(row(other_env)[0], "pending");
  EXPECT_EQ(queue->success_count(), 2);
  EXPECT_EQ(queue->error_count(), 2);
  EXPECT_EQ(statuses(), (std::vector<std::string>{"processing", "partial"}));
  ASSERT_EQ(accepted_.size(), 2u);
  EXPECT_EQ(accepted_[0][1] + " " + accepted_[0][2], "F1-2026-000001 Correcto");
  EXPECT_EQ(accepted_[1][1] + " " + accepted_[1][2], "F1-2026-000002 AceptadoConErrores");
  EXPECT_TRUE(queue->last_error().has_value());

  peer_->reply("F1-2026-000004", "accepted.xml");
  after_the_wait();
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
                                env_);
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
  BackgroundService queue(QueueStores::of(store_), other_p12, kP12Password, false,
                          BackgroundService::kDefaultRetryInterval,
                          queue_observer_of(
                              [&](const std::string&, const Json&) {
                                ++status_calls;
                                throw std::runtime_error("page gone");
                              },
                              [&](std::int64_t, const std::string&, const std::string&) {
                                ++accepted_calls;
                                throw std::runtime_error("mail failed");
                              }),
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

// An older document names its issuer under a flat key beside the issuer record: the queue
// groups and checks the record by that key.
TEST_F(SubmissionQueueTest, AnOlderDocumentsFlatIssuerKeyGroupsAndChecksItsRecord) {
  const auto first = add_record("000001");
  const auto flat = add_record("000002", "F1", "preproduction", {}, {{"issuer_nif", "12345678Z"}});
  const auto third = add_record("000003");
  for (const char* label : {"F1-2026-000001", "F1-2026-000002", "F1-2026-000003"}) peer_->reply(label, "accepted.xml");
  auto queue = make_queue();
  queue->process_pending_invoices();
  using Batches = std::vector<std::vector<std::string>>;
  EXPECT_EQ(peer_->batches(), (Batches{{"F1-2026-000001", "F1-2026-000003"}}));
  EXPECT_EQ(row(first)[0], "Correcto");
  EXPECT_EQ(row(third)[0], "Correcto");
  EXPECT_EQ(row(flat)[0], "pending");
  after_the_wait();
  queue->process_pending_invoices();
  EXPECT_EQ(peer_->batches(), (Batches{{"F1-2026-000001", "F1-2026-000003"}, {"F1-2026-000002"}}));

  // Under a certificate of the flat key's holder, the record of that key goes and the one
  // naming only its issuer record waits for the user.
  CertSpec other;
  other.subject = {{"serialNumber", "IDCES-12345678Z"}, {"CN", "OTRO TITULAR - 12345678Z"}};
  other.serial_hex = "13";
  queue->update_certificate(pki_->make_p12(pki_->issue("other", other), "other.p12", kP12Password).string(),
                            kP12Password);
  const auto named = add_record("000004", "F1", "preproduction", {}, {{"issuer_nif", "12345678Z"}});
  const auto plain = add_record("000005");
  peer_->reply("F1-2026-000004", "accepted.xml");
  peer_->reply("F1-2026-000005", "accepted.xml");
  after_the_wait();
  queue->process_pending_invoices();
  after_the_wait();
  queue->process_pending_invoices();
  EXPECT_EQ(peer_->batches().size(), 3u);
  EXPECT_EQ(peer_->batches().back(), std::vector<std::string>{"F1-2026-000004"});
  EXPECT_EQ(row(named)[0], "Correcto");
  EXPECT_EQ(row(plain)[0], "pending");
  ASSERT_TRUE(queue->last_error().has_value());
  EXPECT_EQ(queue->last_error()->rfind("Certificate mismatch (send manually to confirm): ", 0), 0u);
}

// A split drains the queue on its own thread first and reports what the drain did; what
// AEAT did not accept goes into the fresh file and is submitted from there.
TEST_F(SubmissionQueueTest, SplitDrainsTheQueueAndPendingRecordsGoOnAfterIt) {
  const auto accepted = add_record("000001");
  const auto unanswered = add_record("000002");
  peer_->reply("F1-2026-000001", "accepted.xml");  // 000002 gets no line in AEAT's answer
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
  after_the_wait();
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

namespace {

// One record and AEAT's answers to its first and its second submission (the second after
// AEAT's waiting time): what the record holds in the end, and what the user is told.
struct AnswerRow {
  const char* name;
  const char* first;  // reply file; empty: no answer within the client's wait
  int first_status;
  const char* second;  // reply file of the second submission; empty: the first file again
  const char* state;
  const char* csv;  // stored CSV, empty when the answer carries none
  int accepted_calls;
  const char* error_part;  // in last_error after the first pass; empty: none looked for
  int requests;
  bool new_fingerprint = false;  // the record is re-chained between the two submissions
};

class SubmissionAnswers : public SubmissionQueueTest, public ::testing::WithParamInterface<AnswerRow> {};

TEST_P(SubmissionAnswers, RecordEndsInTheStateAeatHoldsItIn) {
  const AnswerRow& r = GetParam();
  const auto id = add_record("000001");
  if (std::string(r.first).empty())
    peer_->stay_silent(1);
  else
    peer_->reply("F1-2026-000001", r.first, r.first_status);
  auto queue = make_queue();
  queue->process_pending_invoices();
  if (*r.error_part) {
    ASSERT_TRUE(queue->last_error().has_value());
    EXPECT_NE(queue->last_error()->find(r.error_part), std::string::npos) << *queue->last_error();
  }
  if (*r.second) peer_->reply("F1-2026-000001", r.second);
  if (r.new_fingerprint) {
    auto db = store_->database().connect();
    db.exec("UPDATE invoices SET hash_value = '" + std::string(64, 'F') + "' WHERE id = " + std::to_string(id));
  }
  after_the_wait();
  queue->process_pending_invoices();

  EXPECT_EQ(row(id)[0], r.state);
  EXPECT_EQ(row(id)[1], r.csv);
  EXPECT_EQ(static_cast<int>(accepted_.size()), r.accepted_calls);
  EXPECT_EQ(peer_->requests()["F1-2026-000001"], r.requests);
}

const AnswerRow kAnswerRows[] = {
    // The first answer went missing; AEAT holds the record and says so on the resend.
    {"LostReplyThenDuplicateOfAnAcceptedRecord", "", 200, "duplicate_correct.xml", "Correcto", "A-DUPL1CADOCSV01", 1,
     "Read timed out", 2},
    {"LostReplyThenDuplicateOfARecordAcceptedWithErrors", "", 200, "duplicate.xml", "AceptadoConErrores:2000", "", 1,
     "Read timed out", 2},
    // AEAT holds a record under this one's key that this one never was (a number issued
    // again after an older file came back): a refusal with AEAT's code.
    {"DuplicateOnTheFirstPostingIsARefusal", "duplicate_correct.xml", 200, "", "Rechazado:3000", "A-DUPL1CADOCSV01", 0,
     "", 1},
    {"DuplicateAcceptedWithErrorsOnTheFirstPostingIsARefusal", "duplicate.xml", 200, "", "Rechazado:3000", "", 0, "",
     1},
    {"DuplicateAfterTheRecordWasRechainedIsARefusal", "", 200, "duplicate_correct.xml", "Rechazado:3000",
     "A-DUPL1CADOCSV01", 0, "Read timed out", 2, true},
    {"DuplicateOfACancelledRecordKeepsItsRefusal", "duplicate_cancelled.xml", 200, "", "Rechazado:3000", "", 0, "", 1},
    // AEAT's schema refuses the document: sending it again changes nothing.
    {"SchemaFaultWaitsForTheUserWithTheReason", "soap_fault.xml", 500, "", "Rechazado:4102", "", 0,
     "HTTP 500: AEAT fault env:Client: Codigo[4102].El XML no cumple con el esquema", 1},
    {"OtherFaultIsRetriedWithItsReason", "soap_fault_unavailable.xml", 500, "accepted.xml", "Correcto",
     "A-YDSW8NLFLANWPM", 1, "Codigo[4134].Servicio no activo.", 2},
};

INSTANTIATE_TEST_SUITE_P(Replies, SubmissionAnswers, ::testing::ValuesIn(kAnswerRows),
                         [](const auto& row) { return std::string(row.param.name); });

// Records sent in one submission, each answered by the line the peer makes for it
// (accepted.xml's, naming the record's IDFactura) as the row edits it. A record is answered
// only by the lines that name it whole, as AEAT compares keys; a record that no line names,
// or whose lines disagree, stays pending with the reason, and the next pass settles it.
using LineEdit = std::string (*)(const std::string& line);
struct LineRow {
  const char* name;
  int records;                       // F1-2026-000001 onwards, in one submission
  std::array<LineEdit, 3> edit;      // of each record's line; nullptr: as AEAT writes it
  std::array<const char*, 3> state;  // each record's status after the first pass
  const char* error_part;            // in last_error; empty: every record answered
};

class SubmissionAnswerLines : public SubmissionQueueTest, public ::testing::WithParamInterface<LineRow> {};

TEST_P(SubmissionAnswerLines, ARecordIsAnsweredOnlyByTheLinesThatNameIt) {
  const LineRow& r = GetParam();
  LogCapture log("services.background_service");
  std::vector<std::int64_t> ids;
  std::vector<std::string> numbers;
  for (int i = 0; i < r.records; ++i) {
    const std::string number = "00000" + std::to_string(i + 1);
    ids.push_back(add_record(number));
    numbers.push_back("F1-2026-" + number);
    peer_->reply(numbers.back(), "accepted.xml");
    peer_->edit_line(numbers.back(), r.edit[static_cast<size_t>(i)]);
  }
  auto queue = make_queue();
  queue->process_pending_invoices();
  ASSERT_EQ(peer_->batches(), std::vector<std::vector<std::string>>{numbers});

  size_t accepted = 0;
  for (int i = 0; i < r.records; ++i) {
    SCOPED_TRACE(numbers[static_cast<size_t>(i)]);
    const std::string state = r.state[static_cast<size_t>(i)];
    const Json stored = row(ids[static_cast<size_t>(i)]);
    EXPECT_EQ(stored[0], state);
    if (state == "pending") {
      EXPECT_TRUE(stored[2].is_null()) << "nothing of the answer is kept for a record it does not answer";
      const auto lines = log.lines();
      EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
        return l.rfind("warning - ", 0) == 0 && l.find(numbers[static_cast<size_t>(i)]) != std::string::npos &&
               l.ends_with("; kept pending");
      })) << "the reason it stays pending is logged";
    }
    accepted += state == "Correcto" ? 1 : 0;
  }
  EXPECT_EQ(accepted_.size(), accepted);
  if (*r.error_part) {
    ASSERT_TRUE(queue->last_error().has_value());
    EXPECT_NE(queue->last_error()->find(r.error_part), std::string::npos) << *queue->last_error();
    EXPECT_EQ(statuses().back(), "partial");
  } else {
    EXPECT_FALSE(queue->last_error().has_value()) << *queue->last_error();
  }

  // AEAT's plain answer settles the records left pending; the others do not go again.
  for (const std::string& number : numbers) peer_->edit_line(number, nullptr);
  after_the_wait();
  queue->process_pending_invoices();
  for (size_t i = 0; i < ids.size(); ++i) {
    EXPECT_EQ(row(ids[i])[0], "Correcto") << numbers[i];
    EXPECT_EQ(peer_->requests()[numbers[i]], std::string(r.state[i]) == "pending" ? 2 : 1) << numbers[i];
  }
  EXPECT_FALSE(queue->last_error().has_value());
}

std::string another_issuer(const std::string& line) { return with_field(line, "IDEmisorFactura", "B99999999"); }
std::string another_date(const std::string& line) { return with_field(line, "FechaExpedicionFactura", "01-01-2020"); }
std::string iso_date(const std::string& line) { return with_field(line, "FechaExpedicionFactura", "2026-03-05"); }
// The key as AEAT compares it: blanks around each field, the NIF's letter in lower case.
std::string loosely_written(const std::string& line) {
  std::string out = with_field(line, "IDEmisorFactura", " b12345678 ");
  const std::string open = "<tik:NumSerieFactura>";
  const size_t at = out.find(open) + open.size();
  out.insert(out.find('<', at), "\n ");
  out.insert(at, " ");
  return with_field(out, "FechaExpedicionFactura", " 05-03-2026\n");
}
// Where the element `name` (prefixed) stands in a line: its start and its end.
std::pair<size_t, size_t> span_of(const std::string& line, const std::string& name) {
  const size_t from = line.find("<" + name + ">");
  const std::string close = "</" + name + ">";
  return {from, line.find(close) + close.size()};
}
std::string without(const std::string& line, const std::string& name) {
  const auto [from, to] = span_of(line, name);
  return line.substr(0, from) + line.substr(to);
}
std::string no_invoice(const std::string& line) { return without(line, "tikR:IDFactura"); }
std::string no_number(const std::string& line) { return without(line, "tik:NumSerieFactura"); }
// The record's state stated outside any line: the answer has no lines at all.
std::string state_alone(const std::string&) { return "<tikR:EstadoRegistro>Correcto</tikR:EstadoRegistro>"; }
std::string refused_1100(const std::string& line) {
  std::string out = line;
  const std::string state = "<tikR:EstadoRegistro>Correcto</tikR:EstadoRegistro>";
  out.replace(out.find(state), state.size(),
              "<tikR:EstadoRegistro>Incorrecto</tikR:EstadoRegistro><tikR:CodigoErrorRegistro>1100"
              "</tikR:CodigoErrorRegistro>");
  return out;
}
std::string accepted_then_refused(const std::string& line) { return line + refused_1100(line); }
std::string refused_then_accepted(const std::string& line) { return refused_1100(line) + line; }
std::string said_twice(const std::string& line) { return line + line; }
std::string twice_the_invoice(const std::string& line) {
  const auto [from, to] = span_of(line, "tikR:IDFactura");
  return line.substr(0, to) + line.substr(from, to - from) + line.substr(to);
}

const LineRow kLineRows[] = {
    {"AnotherIssuerThenAnotherDate",
     3,
     {another_issuer, another_date, nullptr},
     {"pending", "pending", "Correcto"},
     "AEAT answer without a line naming invoice F1-2026-000002 of B12345678 dated 05-03-2026"},
    {"LoneRecordLineOfAnotherIssuer",
     1,
     {another_issuer},
     {"pending"},
     "AEAT answer without a line naming invoice F1-2026-000001 of B12345678 dated 05-03-2026"},
    {"LoneRecordLineOfAnotherDate", 1, {another_date}, {"pending"}, "without a line naming invoice F1-2026-000001"},
    {"DateInAnotherForm", 1, {iso_date}, {"pending"}, "without a line naming invoice F1-2026-000001"},
    {"KeyWrittenLooselyNamesTheRecord", 1, {loosely_written}, {"Correcto"}, ""},
    {"LineNamingNothingInABatch",
     3,
     {nullptr, no_invoice, nullptr},
     {"Correcto", "pending", "Correcto"},
     "without a line naming invoice F1-2026-000002"},
    {"LoneRecordLineNamingNothing", 1, {no_invoice}, {"pending"}, "without a line naming invoice F1-2026-000001"},
    {"LoneRecordLineWithoutItsNumber", 1, {no_number}, {"pending"}, "without a line naming invoice F1-2026-000001"},
    {"LoneRecordLineNamingTwoInvoices",
     1,
     {twice_the_invoice},
     {"pending"},
     "without a line naming invoice F1-2026-000001"},
    {"LoneRecordAnswerWithoutLines", 1, {state_alone}, {"pending"}, "without a line naming invoice F1-2026-000001"},
    {"TwoLinesDisagree",
     3,
     {nullptr, accepted_then_refused, nullptr},
     {"Correcto", "pending", "Correcto"},
     "AEAT answer with 2 lines that disagree for invoice F1-2026-000002: Correcto, then Incorrecto 1100"},
    {"LoneRecordTwoLinesDisagreeTheOtherWayRound",
     1,
     {refused_then_accepted},
     {"pending"},
     "AEAT answer with 2 lines that disagree for invoice F1-2026-000001: Incorrecto 1100, then Correcto"},
    {"TwoLinesThatAgreeCountAsOne", 3, {nullptr, said_twice, nullptr}, {"Correcto", "Correcto", "Correcto"}, ""},
};

INSTANTIATE_TEST_SUITE_P(Lines, SubmissionAnswerLines, ::testing::ValuesIn(kLineRows),
                         [](const auto& row) { return std::string(row.param.name); });

// Pending records go oldest first in one request, each stored with its own answer line;
// the next submission keeps AEAT's waiting time, and the status says until when.
// A rectifying record stored before records named their rectified invoice's date still
// names that invoice when it is submitted: the date is read from the rectified invoice of
// the same issuer; a rectified invoice the store does not hold leaves the block out.
TEST_F(SubmissionQueueTest, AnOlderRectifyingRecordNamesTheInvoiceItRectifies) {
  const auto original = add_record("000001", "F1", "preproduction", [](InvoiceFields& f) {
    f.issue_date = DateTime(LocalDateTime{date::local_days{date::year{2026} / 2 / 27}});
  });
  const auto rectifying = add_record("000002", "R1", "preproduction", [](InvoiceFields& f) {
    f.original_invoice_series = "F1-2026";
    f.original_invoice_number = "000001";
  });
  const auto unknown = add_record("000003", "R1", "preproduction", [](InvoiceFields& f) {
    f.original_invoice_series = "F1-2026";
    f.original_invoice_number = "999999";
  });
  for (const char* n : {"000001", "000002", "000003"}) peer_->reply(std::string("F1-2026-") + n, "accepted.xml");
  auto queue = make_queue();
  queue->process_pending_invoices();
  for (const auto id : {original, rectifying, unknown}) EXPECT_EQ(row(id)[0], "Correcto");

  const auto bodies = peer_->bodies();
  ASSERT_EQ(bodies.size(), 1u);
  const std::string& body = bodies[0];
  const size_t second = body.find("<sum1:NumSerieFactura>F1-2026-000002<");
  const size_t third = body.find("<sum1:NumSerieFactura>F1-2026-000003<");
  ASSERT_NE(second, std::string::npos);
  ASSERT_NE(third, std::string::npos);
  const std::string second_record = body.substr(second, third - second);
  const size_t block = second_record.find("FacturasRectificadas>");
  ASSERT_NE(block, std::string::npos) << second_record;
  const std::string named = second_record.substr(block, second_record.find("FacturasRectificadas>", block + 1) - block);
  EXPECT_NE(named.find("F1-2026-000001"), std::string::npos) << named;
  EXPECT_NE(named.find("27-02-2026"), std::string::npos) << named;
  EXPECT_EQ(body.substr(third).find("FacturasRectificadas"), std::string::npos);
  expect_schema_valid(bodies);
}

TEST_F(SubmissionQueueTest, PendingRecordsGoInOneRequestInChainOrderAndWaitForAeat) {
  const auto first = add_record("000001");
  const auto second = add_record("000002");
  const auto third = add_record("000003");
  peer_->reply("F1-2026-000001", "accepted.xml");
  peer_->reply("F1-2026-000002", "rejected.xml");
  peer_->reply("F1-2026-000003", "accepted_with_errors.xml");
  auto queue = make_queue();
  queue->process_pending_invoices();

  using Batches = std::vector<std::vector<std::string>>;
  EXPECT_EQ(peer_->batches(), (Batches{{"F1-2026-000001", "F1-2026-000002", "F1-2026-000003"}}));
  EXPECT_EQ(row(first)[0], "Correcto");
  EXPECT_EQ(row(second)[0].get<std::string>().rfind("Rechazado", 0), 0u);
  EXPECT_EQ(row(third)[0], "AceptadoConErrores:2000");
  EXPECT_EQ(accepted_.size(), 2u);
  EXPECT_EQ(statuses().back(), "partial");
  EXPECT_FALSE(queue->get_status()["next_submission_time"].is_null());

  const auto fourth = add_record("000004");
  peer_->reply("F1-2026-000004", "accepted.xml");
  queue->process_pending_invoices();  // inside AEAT's waiting time
  EXPECT_EQ(peer_->batches().size(), 1u);
  EXPECT_EQ(row(fourth)[0], "pending");
  EXPECT_EQ(statuses().back(), "waiting");

  after_the_wait();
  EXPECT_TRUE(queue->get_status()["next_submission_time"].is_null());
  queue->process_pending_invoices();
  EXPECT_EQ(peer_->batches().back(), std::vector<std::string>{"F1-2026-000004"});
  EXPECT_EQ(row(fourth)[0], "Correcto");

  // Every request is one AEAT's schema takes.
  expect_schema_valid(peer_->bodies());
}

// A document AEAT's schema refuses for a batch: the records go one by one, so only the one
// at fault waits for the user.
TEST_F(SubmissionQueueTest, SchemaFaultOfABatchFindsTheRecordAtFault) {
  const auto bad = add_record("000001");
  const auto good = add_record("000002");
  peer_->reply("F1-2026-000001", "soap_fault.xml", 500);
  peer_->reply("F1-2026-000002", "accepted.xml");
  auto queue = make_queue();
  queue->process_pending_invoices();
  EXPECT_EQ(row(bad)[0], "pending");
  EXPECT_EQ(row(good)[0], "pending");
  for (int i = 0; i < 2; ++i) {
    after_the_wait();
    queue->process_pending_invoices();
  }
  using Batches = std::vector<std::vector<std::string>>;
  EXPECT_EQ(peer_->batches(), (Batches{{"F1-2026-000001", "F1-2026-000002"}, {"F1-2026-000001"}, {"F1-2026-000002"}}));
  EXPECT_EQ(row(bad)[0], "Rechazado:4102");
  EXPECT_EQ(row(good)[0], "Correcto");
}

// The record an AEAT request links each record to: the RegistroAnterior's number and
// fingerprint of the record numbered `number`; empty when it has none.
std::pair<std::string, std::string> link_of(const std::string& body, const std::string& number) {
  const size_t at = body.find("<sum1:NumSerieFactura>" + number + "<");
  if (at == std::string::npos) return {};
  const size_t block = body.find("<sum1:RegistroAnterior>", at);
  const size_t next = body.find("<sum1:RegistroAlta>", at);
  if (block == std::string::npos || (next != std::string::npos && next < block)) return {};
  const auto text_of = [&](const std::string& tag) {
    const std::string open = "<sum1:" + tag + ">";
    const size_t start = body.find(open, block) + open.size();
    return body.substr(start, body.find('<', start) - start);
  };
  return {text_of("NumSerieFactura"), text_of("Huella")};
}

// An issue as the issuing road makes it: the next number of series F1-2026 and the tail of
// the preproduction chain taken inside the append, the fingerprint over that tail. With
// `number`, that number instead (RefusedIssue duplicate_number when the issuer holds it).
struct RefusedIssue : std::runtime_error {
  RefusedIssue(AppendRefusal refusal, const std::string& message) : std::runtime_error(message), code(refusal) {}
  AppendRefusal code;
};
std::pair<std::int64_t, std::string> issue(StorageService& store, const std::string& number = {}) {
  InvoiceFields f = sample_fields();
  f.invoice_series = "F1-2026";
  f.invoice_number = number;
  Invoice invoice(f);
  std::string hash;
  const AppendStep<std::int64_t> id = test::append_record(
      store, invoice,
      [&](Invoice& drawn, const ChainTail& tail) {
        hash = HashService::digest_text(HashService::invoice_hash_text(drawn, tail.previous_hash));
        // The submission record issuing stores beside it, which the chain check reads back.
        const bool linked = !tail.previous_hash.empty() && tail.has_record;
        const VerifactuRecord record({drawn, hash, tail.previous_hash, linked ? tail.full_invoice_number : "",
                                      linked ? parse_date_to_ddmmyyyy(tail.issue_date) : "", drawn.generation_timestamp,
                                      SystemInfo{}});
        return ChainedRecordTexts{.hash_value = hash, .xml_content = XmlService().generate_invoice_xml(record).xml};
      },
      {.draw_number = number.empty(), .environment = "preproduction"});
  if (!id) throw RefusedIssue(id.code(), id.message());
  return {id.value(), hash};
}

// AEAT holds F1-2026-000001 to 000003 when the store is put back to its state after 000002
// (a backup restored, a saved copy imported). The next invoice takes 000004 and links to
// 000003, where AEAT's chain ends; 000003 is never issued again, and AEAT's answer is this
// record's own acceptance.
TEST_F(SubmissionQueueTest, AfterARestoreOrImportOfAnEarlierStoreTheNextRecordGoesOnWhereAeatsChainEnds) {
  struct Way {
    const char* name;
    // Keeps the store as it is now; answers how to put it back later.
    std::function<std::function<void()>(const fs::path& folder)> keep;
  };
  const Way ways[] = {
      {"restore",
       [this](const fs::path& folder) -> std::function<void()> {
         const Backups backups = Backups::make(store_->database().path(), "account-key", "https://127.0.0.1:9/",
                                               (folder / "backups").string());
         const BackupResult made = backups.maker->create_backup(false);
         EXPECT_TRUE(made.ok()) << made.message();
         const std::string backup = made.ok() ? made->local_path : std::string();
         return [backups, backup] {
           const RestoreResult restored = backups.restore->restore_backup(backup);
           ASSERT_TRUE(restored.ok()) << restored.message();
           EXPECT_FALSE(restored->carried_over.empty());
         };
       }},
      {"import",
       [this](const fs::path& folder) -> std::function<void()> {
         const fs::path copy = folder / "earlier.db";
         {
           SQLite::Database db(store_->database().path(), SQLite::OPEN_READONLY);
           db.exec("VACUUM INTO '" + copy.string() + "'");
         }
         const std::string live = store_->database().path();
         return [copy, live] {
           const DatabaseImport imported = import_database_file(copy.string(), live);
           ASSERT_EQ(imported.code, DatabaseImportCode::imported);
           EXPECT_FALSE(imported.carried.empty());
         };
       }},
  };
  for (const Way& way : ways) {
    SCOPED_TRACE(way.name);
    const fs::path folder = dir_.path() / way.name;
    fs::create_directories(folder);
    store_ = std::make_shared<StorageService>((folder / "invoices.db").string());
    auto queue = make_queue();
    const auto sent_before = peer_->requests();
    for (const char* n : {"000001", "000002", "000003", "000004"})
      peer_->reply(std::string("F1-2026-") + n, "accepted.xml");

    issue(*store_);
    issue(*store_);
    const std::function<void()> put_back = way.keep(folder);
    const auto [third, third_hash] = issue(*store_);
    after_the_wait();
    queue->process_pending_invoices();
    ASSERT_EQ(row(third)[0], "Correcto");
    // From now on AEAT answers a record under that number with the one it holds.
    peer_->reply("F1-2026-000003", "duplicate_correct.xml");

    put_back();
    try {
      issue(*store_, "000003");
      ADD_FAILURE() << "000003 issued again";
    } catch (const RefusedIssue& e) {
      EXPECT_EQ(e.code, AppendRefusal::duplicate_number) << e.what();
    }
    const auto [next, next_hash] = issue(*store_);
    SQLite::Database db(store_->database().path(), SQLite::OPEN_READONLY);
    SQLite::Statement q(db, "SELECT invoice_number, previous_hash FROM invoices WHERE id = ?");
    q.bind(1, next);
    ASSERT_TRUE(q.executeStep());
    EXPECT_EQ(q.getColumn(0).getString(), "000004");
    EXPECT_EQ(q.getColumn(1).getString(), third_hash);
    EXPECT_TRUE(store_->invoices().verify_hash_chain("B12345678"));
    // The full check (every fingerprint recomputed, the carried tail by its link) passes.
    const ChainCheckReport full = check_invoice_chains(store_->database(), "B12345678");
    EXPECT_TRUE(full.valid()) << full.faults.size() << " faults, first at row "
                              << (full.faults.empty() ? 0 : full.faults[0].row_id);

    after_the_wait();
    queue->process_pending_invoices();
    EXPECT_EQ(row(next)[0], "Correcto");
    const auto bodies = peer_->bodies();
    ASSERT_FALSE(bodies.empty());
    EXPECT_EQ(link_of(bodies.back(), "F1-2026-000004"), std::pair(std::string("F1-2026-000003"), third_hash));
    // Each number went to AEAT once: 000003 was never sent again.
    for (const std::string number : {"F1-2026-000003", "F1-2026-000004"}) {
      const auto before = sent_before.find(number);
      EXPECT_EQ(peer_->requests()[number] - (before == sent_before.end() ? 0 : before->second), 1) << number;
    }
    expect_schema_valid({bodies.back()});
  }
}

}  // namespace

namespace {

// accepted.xml with its record state and waiting time replaced.
std::string answer_with(const std::string& state, const std::string& wait = "60") {
  std::string text = read_file(fixture("aeat_replies/accepted.xml"));
  const auto replace = [&text](const std::string& from, const std::string& to) {
    const size_t at = text.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    text.replace(at, from.size(), to);
  };
  replace("<tikR:EstadoRegistro>Correcto</tikR:EstadoRegistro>",
          "<tikR:EstadoRegistro>" + state + "</tikR:EstadoRegistro>");
  replace("<tikR:TiempoEsperaEnvio>60</tikR:TiempoEsperaEnvio>",
          "<tikR:TiempoEsperaEnvio>" + wait + "</tikR:TiempoEsperaEnvio>");
  return text;
}

size_t count_of(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

std::uintmax_t size_with_log(const fs::path& db) {
  std::uintmax_t size = fs::file_size(db);
  if (fs::path wal = db.string() + "-wal"; fs::exists(wal)) size += fs::file_size(wal);
  return size;
}

}  // namespace

// Only the three states AEAT's schema names are a record's answer; any other text is no
// state: the record stays pending, the status says why, and the next pass sends it again.
TEST_F(SubmissionQueueTest, OnlyAeatsOwnStatesAnswerARecord) {
  struct Row {
    const char* state;
    const char* stored;      // after the first pass
    const char* error_part;  // in last_error when the record stays pending
  } rows[] = {
      {"Correcto", "Correcto", ""},
      {"AceptadoConErrores", "AceptadoConErrores", ""},
      {"Incorrecto", "Rechazado", ""},
      {"Pendiente", "pending", "record state AEAT does not have for F1-2026-000001: 'Pendiente'"},
      {"Correcto ", "pending", "'Correcto '"},
      {"correcto", "pending", "'correcto'"},
      {"Aceptado", "pending", "'Aceptado'"},
      {"Rechazado", "pending", "'Rechazado'"},
      {"", "pending", "AEAT answer without record status for F1-2026-000001"},
  };
  int round = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string("state '") + r.state + "'");
    store_ = std::make_shared<StorageService>((dir_.path() / ("states" + std::to_string(++round) + ".db")).string());
    const auto id = add_record("000001");
    peer_->reply_text("F1-2026-000001", answer_with(r.state));
    accepted_.clear();
    auto queue = make_queue();
    queue->process_pending_invoices();
    EXPECT_EQ(row(id)[0], r.stored);
    const bool accepted =
        std::string(r.stored).rfind("Correcto", 0) == 0 || std::string(r.stored) == "AceptadoConErrores";
    EXPECT_EQ(accepted_.size(), accepted ? 1u : 0u);
    if (*r.error_part) {
      EXPECT_TRUE(row(id)[2].is_null());
      const Json status = queue->get_status();
      ASSERT_TRUE(status["last_error"].is_string());
      EXPECT_NE(status["last_error"].get<std::string>().find(r.error_part), std::string::npos) << status["last_error"];
      EXPECT_EQ(status["pending_count"], 1);
      // It stays in the queue: AEAT's next answer settles it.
      peer_->reply("F1-2026-000001", "accepted.xml");
      after_the_wait();
      queue->process_pending_invoices();
      EXPECT_EQ(row(id)[0], "Correcto");
    }
  }
}

// Each record keeps its own line of AEAT's answer, not the whole answer to its batch.
TEST_F(SubmissionQueueTest, EachRecordStoresItsOwnLineOfABatchAnswer) {
  constexpr int kRecords = 200;
  std::vector<std::int64_t> ids;
  for (int i = 1; i <= kRecords; ++i) {
    char number[8];
    std::snprintf(number, sizeof number, "%06d", i);
    ids.push_back(add_record(number));
    peer_->reply(std::string("F1-2026-") + number, "accepted.xml");
  }
  const fs::path db = dir_.path() / "invoices.db";
  auto queue = make_queue();
  Database::release_file(db.string());
  const auto before = size_with_log(db);
  queue->process_pending_invoices();
  Database::release_file(db.string());
  const auto growth = size_with_log(db) - before;
  ASSERT_EQ(peer_->batches().size(), 1u);
  // A few KB a record, the pages its row takes beyond its line included (the whole answer
  // in every record made it 75 KB a record here).
  EXPECT_LE(growth, static_cast<std::uintmax_t>(kRecords) * 4096) << growth << " bytes for " << kRecords << " records";
  for (int i = 0; i < kRecords; ++i) {
    const Json stored = row(ids[static_cast<size_t>(i)]);
    ASSERT_EQ(stored[0], "Correcto");
    const std::string line = stored[2].get<std::string>();
    EXPECT_LE(line.size(), 2048u);
    char number[24];
    std::snprintf(number, sizeof number, "F1-2026-%06d<", i + 1);
    EXPECT_NE(line.find(number), std::string::npos) << line;
    EXPECT_EQ(count_of(line, "RespuestaLinea"), 2u) << line;  // its own opening and closing tag
    EXPECT_EQ(line.find("Cabecera"), std::string::npos);
    const auto again = AeatService::answer_lines(line);  // a line that reads on its own
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0].state, std::optional<std::string>("Correcto"));
  }
}

// TiempoEsperaEnvio is read by AEAT's schema: a value it does not allow waits AEAT's default
// of 60 seconds, neither none nor days.
TEST_F(SubmissionQueueTest, AeatsWaitingTimeIsReadByItsSchema) {
  struct Row {
    const char* wait;
    int seconds;
  } rows[] = {{"-5", 60},    {"abc", 60},    {"60.5", 60}, {" 60", 60}, {"1234567", 60},
              {"99999", 60}, {"999999", 60}, {"120", 120}, {"0", 0}};
  int n = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string("TiempoEsperaEnvio '") + r.wait + "'");
    char first[8], second[8];
    std::snprintf(first, sizeof first, "%06d", ++n);
    std::snprintf(second, sizeof second, "%06d", ++n);
    const auto a = add_record(first);
    peer_->reply_text(std::string("F1-2026-") + first, answer_with("Correcto", r.wait));
    auto queue = make_queue();
    queue->process_pending_invoices();
    EXPECT_EQ(row(a)[0], "Correcto");

    const auto b = add_record(second);
    peer_->reply(std::string("F1-2026-") + second, "accepted.xml");
    if (r.seconds > 0) {
      advance(std::chrono::seconds(r.seconds - 1));
      queue->process_pending_invoices();
      EXPECT_EQ(row(b)[0], "pending");
      EXPECT_EQ(statuses().back(), "waiting");
      advance(std::chrono::seconds(2));
    }
    queue->process_pending_invoices();
    EXPECT_EQ(row(b)[0], "Correcto");
    after_the_wait();
  }
}

// A server that sends a byte now and then never finishes its reply: the exchange has a
// deadline as a whole, and the record stays pending with the reason.
TEST_F(SubmissionQueueTest, TrickledReplyIsCutOffAtTheExchangeDeadline) {
  const auto id = add_record("000001");
  peer_->trickle(true);
  env_.aeat.exchange_timeout = std::chrono::seconds(2);
  auto queue = make_queue();
  queue->process_pending_invoices();
  EXPECT_EQ(row(id)[0], "pending");
  ASSERT_TRUE(queue->last_error().has_value());
  EXPECT_NE(queue->last_error()->find("Reply not complete within 2 seconds"), std::string::npos)
      << *queue->last_error();
  EXPECT_EQ(statuses().back(), "partial");
}

// Closing while a pass waits on such a server: the queue gets the loop's stop wait, then the
// exchange is cut off and the record stays pending for the next start.
TEST_F(SubmissionQueueTest, ClosingCutsOffAPassInProgress) {
  const auto id = add_record("000001");
  peer_->trickle(true);
  env_.aeat.exchange_timeout = std::chrono::seconds(120);
  env_.aeat.read_timeout = std::chrono::seconds(30);
  env_.stop_wait = std::chrono::milliseconds(300);
  auto queue = make_queue();
  ASSERT_TRUE(queue->start());
  ticker_.wait_for_waits(1);
  ticker_.tick();
  peer_->wait_for_batches(1);
  const auto t0 = std::chrono::steady_clock::now();
  queue->shutdown();
  EXPECT_FALSE(queue->trigger_now());  // nothing starts once closing
  queue.reset();                       // the pass has ended: nothing uses the queue after it
  const auto closing = std::chrono::steady_clock::now() - t0;
  EXPECT_LT(closing, std::chrono::seconds(20)) << "the trickle would have held it for 120 s";
  EXPECT_EQ(row(id)[0], "pending");
  const auto reported = statuses();
  EXPECT_EQ(reported.front(), "started");
  EXPECT_NE(std::find(reported.begin(), reported.end(), "stopped"), reported.end());
  const std::string log = read_file(*env_.aeat.log_file);
  EXPECT_NE(log.find("Cancelled: the application is closing"), std::string::npos);
}

// A fault of a megabyte: the status and the communication log keep an excerpt of it.
TEST_F(SubmissionQueueTest, LongFaultTextsAreKeptAsExcerpts) {
  const auto id = add_record("000001");
  const std::string fault =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><env:Envelope xmlns:env=\"http://schemas.xmlsoap.org/soap/envelope/\">"
      "<env:Body><env:Fault><faultcode>env:Server</faultcode><faultstring>Codigo[4134]." +
      std::string(1 << 20, 'x') + "</faultstring></env:Fault></env:Body></env:Envelope>";
  peer_->reply_text("F1-2026-000001", fault, 500);
  auto queue = make_queue();
  const fs::path log = *env_.aeat.log_file;
  for (int attempt = 0; attempt < 2; ++attempt) {
    const auto before = fs::exists(log) ? fs::file_size(log) : 0;
    queue->process_pending_invoices();
    const auto logged = fs::file_size(log) - before;
    EXPECT_LT(logged, 64u * 1024) << "the request itself is logged whole, the fault by an excerpt";
    after_the_wait();
  }
  EXPECT_EQ(row(id)[0], "pending");
  const Json status = queue->get_status();
  ASSERT_TRUE(status["last_error"].is_string());
  const std::string text = status["last_error"].get<std::string>();
  EXPECT_LE(text.size(), kAeatExcerptBytes + 64);
  EXPECT_EQ(text.rfind("HTTP 500: AEAT fault env:Server: Codigo[4134].xxx", 0), 0u) << text.substr(0, 80);
  EXPECT_NE(text.find("bytes in all]"), std::string::npos);
}

// AEAT's reply to a sending is lost (the stand-in answers past the client's wait): AEAT may
// hold the record, so its deletion is refused; once AEAT's answer refuses it, the record
// may be deleted.
TEST_F(SubmissionQueueTest, ARecordWhoseReplyWasLostIsNotDeleted) {
  const auto id = add_record("000001");
  peer_->reply("F1-2026-000001", "accepted.xml");
  peer_->stay_silent(1);
  auto queue = make_queue();
  queue->process_pending_invoices();
  EXPECT_EQ(peer_->requests()["F1-2026-000001"], 1);
  EXPECT_EQ(row(id)[0], "pending");
  EXPECT_THROW(store_->invoices().delete_invoice_by_id(id), AwaitingAeatAnswerError);
  EXPECT_EQ(row(id)[0], "pending");

  peer_->reply("F1-2026-000001", "rejected.xml");
  after_the_wait();
  queue->process_pending_invoices();
  ASSERT_EQ(row(id)[0].get<std::string>().rfind("Rechazado", 0), 0u) << row(id).dump();
  EXPECT_TRUE(store_->invoices().delete_invoice_by_id(id));
}

// A record deleted after the pass read it and before its sending was noted does not go out
// with the others: the pass sends nothing, and the next one sends what is still pending.
TEST_F(SubmissionQueueTest, ARecordDeletedBeforeItsSendingIsNotedDoesNotGoOut) {
  const auto kept = add_record("000001");
  const auto deleted = add_record("000002");
  peer_->reply("F1-2026-000001", "accepted.xml");
  peer_->reply("F1-2026-000002", "accepted.xml");
  // The queue reads each record's system identity after it has read that record: once both
  // are read, the deletion is made there, as a page call made at that moment would be.
  int calls = 0;
  env_.issuer_count = [&] {
    if (++calls == 2) {
      EXPECT_TRUE(store_->invoices().delete_invoice_by_id(deleted));
    }
    return std::int64_t{1};
  };
  auto queue = make_queue();
  queue->process_pending_invoices();
  EXPECT_EQ(peer_->requests()["F1-2026-000002"], 0) << "a deleted record was sent";
  EXPECT_EQ(peer_->requests()["F1-2026-000001"], 0);
  EXPECT_EQ(row(kept)[0], "pending");

  after_the_wait();
  queue->process_pending_invoices();
  EXPECT_EQ(peer_->requests()["F1-2026-000001"], 1);
  EXPECT_EQ(peer_->requests()["F1-2026-000002"], 0);
  EXPECT_EQ(row(kept)[0], "Correcto");
}
