#pragma once
// The AEAT submission queue: finds the invoice records still pending at AEAT in the
// submitting modes and submits them, in passes of its own loop (every retry interval) or on
// demand. One pass runs at a time; a request that arrives during a pass makes the running
// pass go round once more instead of starting a second one.
//
// Records go in chain order, one issuer's at a time, up to 1000 in one submission. After
// each answer the queue keeps the waiting time AEAT gave (TiempoEsperaEnvio) before the
// next submission, unless a full batch of 1000 waits; a pass inside that time sends
// nothing and reports "waiting".
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "services/aeat/aeat_service.h"
#include "services/formats/xml_service.h"
#include "services/signing/certificate_service.h"
#include "services/storage/storage_service.h"
#include "utils/json.h"

namespace nubelia {

// The stored status text of an AEAT answer: "Correcto", "AceptadoConErrores[:code]",
// "Rechazado[:code]", another word unchanged, or "Unknown" when there is none.
std::string determine_aeat_status(const std::optional<std::string>& estado_registro,
                                  const std::string& codigo_error = {});

// One record of a submission as its answer is read: its row id, label, the IDFactura the
// request gave it, and whether it went out before with the fingerprint it carries now.
struct SentRecord {
  std::int64_t id = 0;
  std::string label;
  AeatInvoiceId invoice;
  bool sent_before = false;
};
// What AEAT's answer says of one record: its state word, or why it stays pending.
struct RecordReading {
  std::optional<std::string> word;  // "Correcto", "AceptadoConErrores" or "Rechazado"
  std::string unread;               // when there is no word
  bool other_record = false;        // a duplicate of a record this one never was
};
// AEAT's answer to one submission read record by record, in the order sent, with the
// answers to store: each record's own line of the answer, its status and CSV. A record is
// answered only by the lines whose IDFactura names it whole (issuer, number and date); one
// that no line names, or whose lines disagree, stays pending with the reason.
struct SubmissionAnswer {
  std::vector<RecordReading> records;
  std::vector<SubmissionStore::Answer> answers;
};
SubmissionAnswer read_submission_answer(const std::vector<SentRecord>& sent, const std::string& body,
                                        const std::string& reply_csv);

// What one drained pass did with the records it found pending.
struct DrainCounts {
  std::int64_t accepted = 0;
  std::int64_t failed = 0;
};

// One pending record as the queue submits it: its row id and its full invoice number.
struct QueuedRecord {
  std::int64_t id = 0;
  std::string label;
};

// Told what the queue does: its state as it changes and each invoice AEAT accepted (the
// application tells the page and mails the invoice). Declared here, answered above; a
// failure of either is logged and the queue goes on.
class QueueObserver {
 public:
  virtual ~QueueObserver() = default;
  virtual void status_changed(const std::string& status, const Json& details) = 0;
  virtual void invoice_accepted(std::int64_t invoice_id, const std::string& invoice_number,
                                const std::string& status) = 0;
};

class SecureConfig;

// What the queue reaches outside itself; every entry has a working default, tests replace
// them with loopback peers and driven clocks.
struct BackgroundEnvironment {
  std::function<bool()> is_online;         // default: is_online(3.0)
  std::function<std::string()> read_mode;  // default: the mode `settings` holds (see below)
  // The settings store whose verifactu_mode the queue reads at each pass when no read_mode
  // is given. None: always local compliance.
  std::shared_ptr<const SecureConfig> settings;
  std::function<std::int64_t()> issuer_count;  // default: rows of the issuers table
  AeatConnectionOptions aeat;                  // endpoint, CA bundle and log of the AEAT client
  // The loop's interruptible wait: returns false when `stop` was requested before `interval`
  // passed. Default: a condition-variable wait on the stop token.
  std::function<bool(std::stop_token, std::chrono::seconds interval)> wait;
  std::chrono::milliseconds stop_wait{5000};  // how long `stop` waits for the loop thread
  // The system's identity its records carry (verifactu_settings). Default: this build's,
  // with the installation number of the machine's fingerprint.
  Json identity = nullptr;
};

// The record stores the queue uses: the pending records and their AEAT state, the
// record read before a submission, and the issuer count of the system identity.
struct QueueStores {
  std::shared_ptr<const SubmissionStore> submissions;
  std::shared_ptr<const InvoiceStore> invoices;
  std::shared_ptr<const IssuerStore> issuers;

  static QueueStores of(const std::shared_ptr<const StorageService>& storage);
};

class BackgroundService {
 public:
  static constexpr int kDefaultRetryInterval = 300;

  BackgroundService(QueueStores stores, std::string cert_path = {}, std::string cert_password = {},
                    bool use_production = false, int retry_interval = kDefaultRetryInterval,
                    std::shared_ptr<QueueObserver> observer = {}, BackgroundEnvironment environment = {});
  ~BackgroundService();
  BackgroundService(const BackgroundService&) = delete;
  BackgroundService& operator=(const BackgroundService&) = delete;

  bool start();
  void stop();
  // The application closing: the loop stops, and a pass in progress has until the loop's
  // stop wait ends to finish; then its exchange with AEAT is cut off and its records stay
  // pending. No pass starts after it.
  void shutdown();
  bool trigger_now();
  Json get_status() const;
  // How many stored records of any mode wait to be submitted. Store failures are thrown.
  std::size_t pending_count() const;
  void update_certificate(const std::string& cert_path, const std::string& cert_password);

  bool is_running() const { return running_.load(); }
  std::optional<std::string> last_error() const;
  std::int64_t success_count() const { return success_count_.load(); }
  std::int64_t error_count() const { return error_count_.load(); }
  bool use_production() const { return use_production_.load(); }
  std::string cert_path() const;
  // Whether the queue holds both a certificate path and a password.
  bool certificate_configured() const;

  void notify_status_change(const std::string& status, const Json& details = Json::object());
  std::optional<CertificateInfo> get_cert_info();
  // One pass, on the calling thread. When a pass is already running elsewhere it returns at
  // once and that pass runs once more when it ends, so passes never overlap.
  void process_pending_invoices();
  // One record in a submission of its own, whatever AEAT's waiting time; whether AEAT
  // accepted it (also when AEAT answers that it holds the record as accepted already).
  bool submit_single_invoice(std::int64_t invoice_id, const std::string& invoice_number);

  // Waits until no pass runs and none is due to run again (tests, shutdown of one-shot work).
  void wait_for_passes();
  // One pass on the calling thread that waits for a pass in progress to end first, so every
  // record pending when it is called has been tried when it returns (work that replaces the
  // database file). Its counts, or nullopt when the pass could not submit: no certificate,
  // local mode, offline, or the pending records could not be read.
  std::optional<DrainCounts> drain();

 private:
  struct State;
  void run_loop(std::stop_token token, std::shared_ptr<State> state);
  // stop(), waiting for the loop thread until `deadline` at most.
  void stop_until(std::chrono::steady_clock::time_point deadline);
  std::optional<DrainCounts> one_pass();
  // The registration record of one queued record, or nullopt when it is gone or the
  // certificate does not represent its issuer (logged, and noted in last_error).
  // Gives an older rectifying record the issue date of the invoice it rectifies.
  void name_rectified_invoice_date(Invoice& invoice) const;
  std::optional<VerifactuRecord> submission_record(const QueuedRecord& queued);
  // One submission of up to 1000 records of one issuer, in the order given; each record
  // stored with its own line of AEAT's answer.
  DrainCounts submit_batch(const std::vector<QueuedRecord>& queued);
  // The time AEAT's answer asks to wait before the next submission starts now.
  void hold_submissions(const AeatReply& reply);
  // When the next submission may go, while that time has not come.
  std::optional<std::chrono::system_clock::time_point> submission_hold() const;
  void set_last_error(std::optional<std::string> text);
  std::pair<std::string, std::string> credentials() const;

  QueueStores stores_;
  int retry_interval_;
  std::shared_ptr<QueueObserver> observer_;
  BackgroundEnvironment env_;

  mutable std::mutex fields_mutex_;  // held only around the plain fields below
  std::string cert_path_;
  std::string cert_password_;  // memory only; never logged or returned
  std::optional<std::string> last_error_;
  std::optional<std::chrono::system_clock::time_point> last_run_time_;
  std::optional<std::chrono::system_clock::time_point> next_run_time_;
  std::shared_ptr<const CertificateInfo> cert_info_;
  std::optional<std::chrono::system_clock::time_point> next_submission_;  // AEAT's waiting time

  std::atomic<bool> running_{false};
  std::atomic<bool> use_production_{false};
  std::atomic<std::int64_t> success_count_{0};
  std::atomic<std::int64_t> error_count_{0};
  // Records per submission: one by one after AEAT refused a batch's document, until a
  // record is answered again.
  std::atomic<std::size_t> batch_limit_{kMaxBatchRecords};
  std::stop_source shutdown_;  // ends the waits of one-shot passes

  std::mutex lifecycle_mutex_;  // start/stop
  std::shared_ptr<State> loop_state_;
  std::jthread loop_thread_;
  std::vector<std::jthread> retired_loops_;  // stopped loops still finishing a pass

  std::mutex pass_mutex_;  // guards the two flags below
  std::condition_variable pass_idle_;
  bool pass_active_ = false;
  bool pass_again_ = false;
  int pending_one_shots_ = 0;  // one-shot threads not yet finished
};

}  // namespace nubelia
