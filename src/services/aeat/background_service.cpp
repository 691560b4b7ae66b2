#include "services/aeat/background_service.h"

#include <algorithm>
#include <map>

#include "config/secure_config.h"
#include "config/settings_keys.h"
#include "config/verifactu_config.h"
#include "models/invoice.h"
#include "models/value_readers.h"
#include "models/verifactu.h"
#include "services/formats/xml_service.h"
#include "utils/hardware_fingerprint.h"
#include "utils/invariant.h"
#include "utils/json.h"
#include "utils/logging.h"
#include "utils/network_utils.h"
#include "utils/stop_wait.h"
#include "utils/timezone.h"

namespace nubelia {

namespace {

// This build's identity with the machine's installation number, for a queue built without one.
Json machine_identity() {
  return verifactu_settings(
      get_dynamic_installation_number([] { return HardwareFingerprint().get_installation_number(); }));
}

auto logger() { return get_logger("services.background_service"); }

bool accepted_word(const std::string& status) { return status == "Correcto" || status == "AceptadoConErrores"; }

using model_values::stored_text;

std::string local_text(std::chrono::system_clock::time_point t) {
  return to_iso(to_madrid(std::chrono::time_point_cast<Micros>(t)).local);
}

// Faults for a document AEAT's schema refuses (missing or malformed fields, too many
// records, text not in UTF-8, a missing registration block): the same document draws the
// same fault every time.
bool is_schema_fault(const std::string& code) {
  return code == "4102" || code == "4114" || code == "4119" || code == "4136";
}

// What AEAT's answer line means for the record: the state word, the stored status and the
// CSV.
struct RecordAnswer {
  std::string word;
  std::string stored;
  std::string csv;

  friend bool operator==(const RecordAnswer&, const RecordAnswer&) = default;
};

// An answer line read by AEAT's schema: the record's answer, or why the line says nothing
// about the record (it then stays pending).
struct LineReading {
  std::optional<RecordAnswer> answer;
  std::string unread;

  friend bool operator==(const LineReading&, const LineReading&) = default;
};

// What a line says, as AEAT wrote it, for a text that sets lines side by side.
std::string line_said(const AeatAnswerLine& line) {
  std::string said = line.state ? aeat_excerpt(*line.state, 200) : std::string("no record state");
  if (const std::string code = stored_text(line.map, "codigo_error"); !code.empty())
    said += " " + aeat_excerpt(code, 32);
  return said;
}

// A CSV is a short code; a longer text is kept as an excerpt.
constexpr std::size_t kCsvBytes = 256;
// A line AEAT's schema allows stays within a few KB (its texts are bounded there).
constexpr std::size_t kLineBytes = 8192;

// `sent_before`: the record was posted before with the fingerprint it carries now.
LineReading read_line(const AeatAnswerLine& line, const std::string& reply_csv, bool sent_before,
                      const std::string& label) {
  if (!line.state || line.state->empty()) return {std::nullopt, "AEAT answer without record status for " + label};
  // AEAT's schema names three states; any other text (another word, other case, blanks
  // around it) is no state.
  const std::string& text = *line.state;
  if (text != "Correcto" && text != "AceptadoConErrores" && text != "Incorrecto")
    return {std::nullopt,
            "AEAT answer with a record state AEAT does not have for " + label + ": '" + aeat_excerpt(text, 200) + "'"};
  const std::string word = stored_text(line.map, "estado_registro");
  const std::string code = aeat_excerpt(stored_text(line.map, "codigo_error"), 32);
  std::string csv = stored_text(line.map, "csv");
  if (csv.empty()) csv = reply_csv;
  csv = aeat_excerpt(csv, kCsvBytes);
  // AEAT already holds a record under this one's key. It is this record, whose earlier
  // answer went missing, only when this record went out before with the same fingerprint;
  // otherwise (a number issued again after an older file came back) it is another record,
  // and this one is refused with AEAT's code.
  if (word == "Rechazado" && code == "3000" && sent_before && line.map.contains("registro_duplicado") &&
      line.map["registro_duplicado"].is_object()) {
    const Json& held = line.map["registro_duplicado"];
    const std::string state = stored_text(held, "EstadoRegistroDuplicado");
    if (state == "Correcta") return {RecordAnswer{"Correcto", "Correcto", csv}, {}};
    if (state == "AceptadaConErrores")
      return {RecordAnswer{"AceptadoConErrores",
                           determine_aeat_status("AceptadoConErrores",
                                                 aeat_excerpt(stored_text(held, "CodigoErrorRegistro"), 32)),
                           csv},
              {}};
  }
  return {RecordAnswer{word, determine_aeat_status(word, code), csv}, {}};
}

}  // namespace

std::string determine_aeat_status(const std::optional<std::string>& estado_registro, const std::string& codigo_error) {
  std::string status = estado_registro.value_or("");
  if (status == "Correcto") return status;
  if (status == "AceptadoConErrores" || status == "Rechazado")
    return codigo_error.empty() ? status : status + ":" + codigo_error;
  return status.empty() ? "Unknown" : status;
}

SubmissionAnswer read_submission_answer(const std::vector<SentRecord>& sent, const std::string& body,
                                        const std::string& reply_csv) {
  const std::vector<AeatAnswerLine> lines = AeatService::answer_lines(body);
  // The lines that name each invoice whole, in the answer's order. A line that names no
  // invoice, or another than those sent, answers no record.
  std::map<AeatInvoiceId, std::vector<const AeatAnswerLine*>> by_invoice;
  for (const AeatAnswerLine& line : lines)
    if (line.invoice) by_invoice[comparable_invoice_id(*line.invoice)].push_back(&line);
  SubmissionAnswer out;
  out.records.reserve(sent.size());
  for (const SentRecord& record : sent) {
    RecordReading& r = out.records.emplace_back();
    const auto found = by_invoice.find(comparable_invoice_id(record.invoice));
    if (found == by_invoice.end()) {
      r.unread = "AEAT answer without a line naming invoice " + record.label + " of " + record.invoice.issuer_nif +
                 " dated " + record.invoice.issue_date;
      continue;
    }
    const std::vector<const AeatAnswerLine*>& named = found->second;
    const AeatAnswerLine& line = *named.front();
    const LineReading reading = read_line(line, reply_csv, record.sent_before, record.label);
    // Lines that say the same count as one. Lines that disagree leave unsaid which state
    // AEAT holds the record in: none of them answers it.
    const bool agree = std::all_of(named.begin() + 1, named.end(), [&](const AeatAnswerLine* other) {
      return read_line(*other, reply_csv, record.sent_before, record.label) == reading;
    });
    if (!agree) {
      std::string said;
      for (const AeatAnswerLine* other : named) {
        if (said.size() > kAeatExcerptBytes) break;  // the status keeps an excerpt anyway
        said += (said.empty() ? "" : ", then ") + line_said(*other);
      }
      r.unread = aeat_excerpt("AEAT answer with " + std::to_string(named.size()) + " lines that disagree for invoice " +
                              record.label + ": " + said);
      continue;
    }
    if (!reading.answer) {
      r.unread = reading.unread;
      continue;
    }
    r.word = reading.answer->word;
    r.other_record =
        !record.sent_before && reading.answer->stored == "Rechazado:3000" && line.map.contains("registro_duplicado");
    out.answers.push_back({record.id, reading.answer->stored, reading.answer->csv, aeat_excerpt(line.xml, kLineBytes)});
  }
  return out;
}

// One loop thread's own flag, so that a thread left finishing a pass after `stop` ends by
// itself and never loops beside the thread of a later `start`.
struct BackgroundService::State {
  std::mutex m;
  std::condition_variable cv;
  bool ended = false;
};

QueueStores QueueStores::of(const std::shared_ptr<const StorageService>& storage) {
  return {share_store(storage, &StorageService::submissions), share_store(storage, &StorageService::invoices),
          share_store(storage, &StorageService::issuers)};
}

BackgroundService::BackgroundService(QueueStores stores, std::string cert_path, std::string cert_password,
                                     bool use_production, int retry_interval, std::shared_ptr<QueueObserver> observer,
                                     BackgroundEnvironment environment)
    : stores_(std::move(stores)),
      retry_interval_(retry_interval),
      observer_(std::move(observer)),
      env_(std::move(environment)),
      cert_path_(std::move(cert_path)),
      cert_password_(std::move(cert_password)) {
  use_production_ = use_production;
  if (!env_.is_online) env_.is_online = [] { return is_online(3.0); };
  if (!env_.read_mode) {
    env_.read_mode = [config = env_.settings] {
      return config ? settings::verifactu_mode(*config) : std::string(settings::kDefaultVerifactuMode);
    };
  }
  if (!env_.issuer_count) env_.issuer_count = [issuers = stores_.issuers] { return issuers->get_issuer_count(); };
  if (!env_.wait) env_.wait = wait_unless_stopped;
}

BackgroundService::~BackgroundService() {
  // The loop threads and one-shot passes use this object: stop them and wait for them.
  shutdown_.request_stop();
  loop_thread_.request_stop();
  for (auto& t : retired_loops_) t.request_stop();
  if (loop_thread_.joinable()) loop_thread_.join();
  for (auto& t : retired_loops_)
    if (t.joinable()) t.join();
  wait_for_passes();
}

std::string BackgroundService::cert_path() const {
  std::lock_guard lock(fields_mutex_);
  return cert_path_;
}

std::pair<std::string, std::string> BackgroundService::credentials() const {
  std::lock_guard lock(fields_mutex_);
  return {cert_path_, cert_password_};
}

bool BackgroundService::certificate_configured() const {
  auto [path, password] = credentials();
  return !path.empty() && !password.empty();
}

std::optional<std::string> BackgroundService::last_error() const {
  std::lock_guard lock(fields_mutex_);
  return last_error_;
}

void BackgroundService::set_last_error(std::optional<std::string> text) {
  // The status is read by every queue status request: a failure's text keeps an excerpt.
  if (text) text = aeat_excerpt(*text);
  std::lock_guard lock(fields_mutex_);
  last_error_ = std::move(text);
}

bool BackgroundService::start() {
  std::lock_guard lifecycle(lifecycle_mutex_);
  if (running_) return false;
  if (!certificate_configured()) {
    logger()->warn("Cannot start background service: certificate not configured");
    return false;
  }
  running_ = true;
  // Every start gets a thread with a stop token of its own. A thread of an earlier start
  // still finishing a pass keeps its stop request and ends after that pass.
  if (loop_thread_.joinable()) retired_loops_.push_back(std::move(loop_thread_));
  std::erase_if(retired_loops_, [](std::jthread& t) { return !t.joinable(); });
  auto state = std::make_shared<State>();
  loop_state_ = state;
  loop_thread_ = std::jthread([this, state](std::stop_token token) { run_loop(token, state); });
  logger()->info("Background service started");
  notify_status_change("started");
  return true;
}

void BackgroundService::stop() { stop_until(std::chrono::steady_clock::now() + env_.stop_wait); }

void BackgroundService::stop_until(std::chrono::steady_clock::time_point deadline) {
  std::shared_ptr<State> state;
  {
    std::lock_guard lifecycle(lifecycle_mutex_);
    if (!running_) return;
    loop_thread_.request_stop();
    running_ = false;
    state = loop_state_;
  }
  if (state) {
    // The wait is interrupted at once; a pass in progress may outlast this bound and then
    // finishes on its own.
    std::unique_lock lock(state->m);
    state->cv.wait_until(lock, deadline, [&] { return state->ended; });
  }
  logger()->info("Background service stopped");
  notify_status_change("stopped");
}

void BackgroundService::shutdown() {
  const auto deadline = std::chrono::steady_clock::now() + env_.stop_wait;
  stop_until(deadline);
  bool finished = false;
  {
    std::unique_lock lock(pass_mutex_);
    finished = pass_idle_.wait_until(lock, deadline, [&] { return !pass_active_; });
  }
  // Ends the waits of one-shot passes, and the exchange of a pass still in progress.
  shutdown_.request_stop();
  if (!finished) logger()->warn("Closing: the submission in progress was cut off; its records stay pending");
}

void BackgroundService::run_loop(std::stop_token token, std::shared_ptr<State> state) {
  while (!token.stop_requested()) {
    {
      std::lock_guard lock(fields_mutex_);
      next_run_time_ = std::chrono::system_clock::time_point(system_now().time_since_epoch()) +
                       std::chrono::seconds(retry_interval_);
    }
    if (!env_.wait(token, std::chrono::seconds(retry_interval_)) || token.stop_requested()) break;
    try {
      process_pending_invoices();
    } catch (const std::exception& e) {
      logger()->error("Error in background processing: {}", e.what());
      set_last_error(std::string(e.what()));
    }
  }
  std::lock_guard lock(state->m);
  state->ended = true;
  state->cv.notify_all();
}

bool BackgroundService::trigger_now() {
  if (shutdown_.stop_requested()) return false;  // the application is closing
  if (!certificate_configured()) {
    logger()->error("Cannot process: certificate not configured");
    return false;
  }
  if (!env_.is_online()) {
    logger()->warn("Cannot process: no internet connection");
    set_last_error(std::string("No internet connection"));
    notify_status_change("offline");
    return false;
  }
  {
    // Counted as a pass before the thread runs, so wait_for_passes (and the destructor)
    // never miss it.
    std::lock_guard lock(pass_mutex_);
    ++pending_one_shots_;
  }
  std::thread([this, token = shutdown_.get_token()] {
    try {
      // A page's "send now" keeps AEAT's waiting time too: the pass runs when it is over.
      if (const auto hold = submission_hold()) {
        const auto now = std::chrono::system_clock::time_point(system_now().time_since_epoch());
        const auto left = std::chrono::ceil<std::chrono::seconds>(*hold - now);
        if (wait_unless_stopped(token, left)) process_pending_invoices();
      } else {
        process_pending_invoices();
      }
    } catch (const std::exception& e) {
      logger()->error("Error in background processing: {}", e.what());
      set_last_error(std::string(e.what()));
    }
    std::lock_guard lock(pass_mutex_);
    --pending_one_shots_;
    pass_idle_.notify_all();
  }).detach();
  return true;
}

void BackgroundService::wait_for_passes() {
  std::unique_lock lock(pass_mutex_);
  pass_idle_.wait(lock, [&] { return !pass_active_ && pending_one_shots_ == 0; });
}

void BackgroundService::process_pending_invoices() {
  if (shutdown_.stop_requested()) return;  // the application is closing
  {
    std::lock_guard lock(pass_mutex_);
    if (pass_active_) {
      // A pass is running: it goes round once more when it ends, so records issued in
      // the meantime are not left for the next loop pass.
      pass_again_ = true;
      logger()->info("Queue pass already running; it will run once more");
      return;
    }
    pass_active_ = true;
  }
  for (;;) {
    try {
      one_pass();
    } catch (...) {
      std::lock_guard lock(pass_mutex_);
      pass_active_ = pass_again_ = false;
      pass_idle_.notify_all();
      throw;
    }
    std::lock_guard lock(pass_mutex_);
    if (!pass_again_ || shutdown_.stop_requested()) {
      pass_active_ = pass_again_ = false;
      pass_idle_.notify_all();
      return;
    }
    pass_again_ = false;
  }
}

std::optional<DrainCounts> BackgroundService::drain() {
  if (!certificate_configured()) {
    logger()->warn("Cannot drain the queue: certificate not configured");
    return std::nullopt;
  }
  {
    std::unique_lock lock(pass_mutex_);
    pass_idle_.wait(lock, [&] { return !pass_active_; });
    pass_active_ = true;
  }
  std::optional<DrainCounts> counts;
  std::exception_ptr failure;
  try {
    counts = one_pass();
  } catch (...) {
    failure = std::current_exception();
  }
  bool again = false;
  {
    std::lock_guard lock(pass_mutex_);
    again = pass_again_;
    pass_active_ = pass_again_ = false;
    pass_idle_.notify_all();
  }
  if (failure) std::rethrow_exception(failure);
  // A request that arrived during the drain still gets its pass.
  if (again) process_pending_invoices();
  return counts;
}

std::optional<DrainCounts> BackgroundService::one_pass() {
  {
    std::lock_guard lock(fields_mutex_);
    last_run_time_ = std::chrono::system_clock::time_point(system_now().time_since_epoch());
  }
  notify_status_change("processing");
  try {
    std::string mode = env_.read_mode();
    if (mode == settings::kLegacyDisabledMode) mode = "local_compliance";
    if (mode == "local_compliance") {
      logger()->info("Queue idle (local compliance mode)");
      notify_status_change("idle");
      return std::nullopt;
    }
    use_production_ = mode == "production";
    if (!env_.is_online()) {
      logger()->warn("Skipping processing: no internet connection");
      set_last_error(std::string("No internet connection"));
      notify_status_change("offline");
      return std::nullopt;
    }
    std::vector<StoredInvoiceRow> pending = stores_.submissions->get_pending_invoices(mode);
    if (pending.empty()) {
      logger()->info("No pending invoices to process");
      notify_status_change("idle");
      return DrainCounts{};
    }
    std::erase_if(pending, [](const StoredInvoiceRow& r) {
      const Invoice* invoice = r.readable_invoice();
      return invoice && invoice->invoice_type == "SEED";
    });
    if (pending.empty()) {
      logger()->info("No pending invoices to process (after filtering)");
      notify_status_change("idle");
      return DrainCounts{};
    }
    logger()->info("Processing {} pending invoices", pending.size());

    // One submission holds one issuer's records (AEAT's header names one issuer), in chain
    // order, so AEAT receives each record after the one it links to.
    std::vector<std::pair<std::string, std::vector<QueuedRecord>>> issuers;
    for (const StoredInvoiceRow& record : pending) {
      const Invoice* invoice = record.readable_invoice();
      const StoredAsWritten written = record.as_written();
      // Older documents name their issuer beside the issuer record, under a key the model
      // does not keep.
      std::string nif = written.issuer().flat_nif.text();
      if (nif.empty() && invoice && invoice->issuer) nif = invoice->issuer->nif;
      auto it = std::find_if(issuers.begin(), issuers.end(), [&](const auto& g) { return g.first == nif; });
      if (it == issuers.end()) it = issuers.insert(issuers.end(), {nif, {}});
      // A document the model cannot read is named as stored; its submission then fails
      // with the reader's refusal.
      it->second.push_back(
          {record.id, invoice ? invoice->full_invoice_number()
                              : join_invoice_number(written.invoice_series().text(), written.invoice_number().text())});
    }

    DrainCounts counts;
    std::optional<std::chrono::system_clock::time_point> held;
    for (const auto& [nif, records] : issuers) {
      for (std::size_t at = 0; at < records.size() && !held && !shutdown_.stop_requested();) {
        const std::size_t left = records.size() - at;
        // AEAT asks for its waiting time between submissions, unless a full batch waits.
        if (left < kMaxBatchRecords && (held = submission_hold())) break;
        const std::size_t size = std::min<std::size_t>({left, kMaxBatchRecords, batch_limit_.load()});
        std::vector<QueuedRecord> batch(records.begin() + static_cast<std::ptrdiff_t>(at),
                                        records.begin() + static_cast<std::ptrdiff_t>(at + size));
        at += size;
        const DrainCounts sent = submit_batch(batch);
        counts.accepted += sent.accepted;
        counts.failed += sent.failed;
      }
      if (held) break;
    }
    success_count_ += counts.accepted;
    error_count_ += counts.failed;
    if (counts.failed > 0) {
      notify_status_change("partial");
    } else if (held) {
      logger()->info("Next submission waits until {}", local_text(*held));
      notify_status_change("waiting");
    } else {
      set_last_error(std::nullopt);
      notify_status_change("completed");
    }
    return counts;
  } catch (const std::exception& e) {
    logger()->error("Error processing pending invoices: {}", e.what());
    set_last_error(std::string(e.what()));
    notify_status_change("error");
  }
  return std::nullopt;
}

std::optional<std::chrono::system_clock::time_point> BackgroundService::submission_hold() const {
  std::lock_guard lock(fields_mutex_);
  const auto now = std::chrono::system_clock::time_point(system_now().time_since_epoch());
  if (next_submission_ && *next_submission_ > now) return next_submission_;
  return std::nullopt;
}

std::size_t BackgroundService::pending_count() const { return stores_.submissions->get_pending_invoices().size(); }

Json BackgroundService::get_status() const {
  std::int64_t pending = stores_.submissions->get_pending_count();
  std::lock_guard lock(fields_mutex_);
  Json status = Json::object();
  status["is_running"] = running_.load();
  status["pending_count"] = pending;
  status["last_run_time"] = last_run_time_ ? Json(local_text(*last_run_time_)) : Json(nullptr);
  status["next_run_time"] = next_run_time_ ? Json(local_text(*next_run_time_)) : Json(nullptr);
  std::int64_t until = 0;
  if (running_ && next_run_time_) {
    auto now = std::chrono::system_clock::time_point(system_now().time_since_epoch());
    until = std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(*next_run_time_ - now).count());
  }
  status["time_until_next"] = until;
  status["success_count"] = success_count_.load();
  status["error_count"] = error_count_.load();
  status["last_error"] = last_error_ ? Json(*last_error_) : Json(nullptr);
  const auto now = std::chrono::system_clock::time_point(system_now().time_since_epoch());
  status["next_submission_time"] =
      next_submission_ && *next_submission_ > now ? Json(local_text(*next_submission_)) : Json(nullptr);
  return status;
}

void BackgroundService::update_certificate(const std::string& cert_path, const std::string& cert_password) {
  std::lock_guard lock(fields_mutex_);
  cert_path_ = cert_path;
  cert_password_ = cert_password;
  cert_info_.reset();
  last_error_.reset();
}

void BackgroundService::notify_status_change(const std::string& status, const Json& details) {
  if (!observer_) return;
  try {
    observer_->status_changed(status, details.is_null() ? Json::object() : details);
  } catch (const std::exception& e) {
    logger()->error("Error in status change callback: {}", e.what());
  } catch (...) {
    logger()->error("Error in status change callback: unknown failure");
  }
}

std::optional<CertificateInfo> BackgroundService::get_cert_info() {
  {
    std::lock_guard lock(fields_mutex_);
    if (cert_info_) return *cert_info_;
  }
  auto [path, password] = credentials();
  if (path.empty() || password.empty()) return std::nullopt;
  try {
    CertificateService certificates;
    auto info = std::make_shared<const CertificateInfo>(certificates.load_certificate(path, password));
    std::lock_guard lock(fields_mutex_);
    // A certificate replaced while this one loaded must not be cached under the new pair.
    if (cert_path_ == path && cert_password_ == password) cert_info_ = info;
    return *info;
  } catch (const std::exception& e) {
    logger()->warn("Could not load certificate for issuer match check: {}", e.what());
    return std::nullopt;
  }
}

bool BackgroundService::submit_single_invoice(std::int64_t invoice_id, const std::string& label) {
  return submit_batch({{invoice_id, label}}).accepted == 1;
}

void BackgroundService::name_rectified_invoice_date(Invoice& invoice) const {
  // A rectifying record stored before the records named their rectified invoice's date:
  // the date is read from that invoice, when the store holds it under the same issuer, so
  // that its submission names the invoice it rectifies. The date is no hashed field.
  if (!invoice.invoice_type.starts_with("R") || invoice.original_invoice_date ||
      invoice.original_invoice_number.empty() || !invoice.issuer)
    return;
  try {
    const auto original =
        stores_.invoices->get_invoice_by_number(invoice.original_invoice_number, invoice.original_invoice_series);
    if (!original) return;
    const Invoice& rectified = original->invoice();
    if (rectified.issuer && rectified.issuer->nif == invoice.issuer->nif)
      invoice.original_invoice_date = rectified.issue_date;
  } catch (const std::exception&) {
    log_swallowed(*logger(), "Reading the rectified invoice's date");
  }
}

std::optional<VerifactuRecord> BackgroundService::submission_record(const QueuedRecord& queued) {
  const std::string& label = queued.label;
  const std::optional<StoredInvoiceView> view = stores_.invoices->get_invoice_with_status(queued.id);
  if (!view) {
    logger()->error("Invoice {} not found in database", label);
    return std::nullopt;
  }
  const StoredAsWritten written = view->row.as_written();
  Invoice invoice = view->row.invoice();
  name_rectified_invoice_date(invoice);

  std::optional<CertificateInfo> cert = get_cert_info();
  bool self_billed = invoice.emitter_source == "destinatario";
  std::string nif = (self_billed ? written.recipient() : written.issuer()).flat_nif.text();
  std::string name;
  if (self_billed) {
    if (invoice.recipient) {
      if (nif.empty()) nif = invoice.recipient->nif;
      name = invoice.recipient->name;
    }
  } else {
    if (invoice.issuer) {
      if (nif.empty()) nif = invoice.issuer->nif;
      name = invoice.issuer->name;
    }
  }
  if (cert && !nif.empty()) {
    const auto matched = cert->matches_issuer(nif, name);
    if (!matched) {
      logger()->warn("Skipping invoice {} in background: cert/issuer mismatch — send manually to confirm. {}", label,
                     matched.message());
      set_last_error("Certificate mismatch (send manually to confirm): " + matched.message());
      return std::nullopt;
    }
  }

  SystemInfo system;
  const Json config = env_.identity.is_null() ? machine_identity() : env_.identity;
  auto config_text = [&](const char* key, const std::string& fallback) {
    return config.contains(key) && config[key].is_string() ? config[key].get<std::string>() : fallback;
  };
  system.producer_name = config_text("producer_name", system.producer_name);
  system.producer_nif = config_text("producer_nif", system.producer_nif);
  system.system_name = config_text("system_name", system.system_name);
  system.system_id = config_text("system_id", system.system_id);
  system.version = config_text("version", system.version);
  system.installation_number = config_text("installation_number", system.installation_number);
  // A failed issuer count reads as one issuer.
  std::int64_t issuers = 1;
  try {
    issuers = env_.issuer_count();
  } catch (const std::exception&) {
    issuers = 1;
  }
  const SystemUsageFlags flags = get_system_usage_flags(issuers);
  system.verifactu_only = flags.verifactu_only;
  system.other_use = flags.other_use;
  system.multi_ot = flags.multi_ot;
  system.indicador_multiples_ot = flags.indicador_multiples_ot;

  // The record goes out with the fingerprint and time stamp it entered the chain with.
  return VerifactuRecord(VerifactuRecordFields{
      .invoice = invoice,
      .hash_value = view->row.hash_value.value_or(""),
      .previous_hash = view->row.previous_hash,
      .previous_invoice_number = view->previous_invoice_number,
      .previous_invoice_date = view->previous_invoice_date,
      .generation_timestamp = invoice.generation_timestamp,
      .system_info = system,
  });
}

DrainCounts BackgroundService::submit_batch(const std::vector<QueuedRecord>& queued) {
  DrainCounts counts;
  std::vector<VerifactuRecord> records;
  std::vector<QueuedRecord> sent_records;
  std::vector<AeatInvoiceId> invoices;  // IDFactura as the request writes it
  for (const QueuedRecord& q : queued) {
    try {
      if (std::optional<VerifactuRecord> record = submission_record(q)) {
        invoices.push_back(aeat_invoice_id(record->invoice));
        records.push_back(std::move(*record));
        sent_records.push_back(q);
        continue;
      }
    } catch (const std::exception& e) {
      logger()->error("Error submitting invoice {}: {}", q.label, e.what());
      set_last_error(std::string(e.what()));
    }
    ++counts.failed;
  }
  if (records.empty()) return counts;
  const std::string what =
      sent_records.size() == 1 ? sent_records.front().label : std::to_string(sent_records.size()) + " invoices";
  try {
    const std::string xml = XmlService().generate_batch_invoice_xml(records);
    if (shutdown_.stop_requested()) {  // closing: nothing more goes out, nothing is noted
      counts.failed += static_cast<std::int64_t>(sent_records.size());
      return counts;
    }
    // Each posting is noted first, so that an answer that AEAT holds the record already can
    // be told from one about another record under the same key.
    std::vector<SubmissionStore::Attempt> attempts;
    attempts.reserve(records.size());
    for (std::size_t i = 0; i < records.size(); ++i) attempts.push_back({sent_records[i].id, records[i].hash_value});
    const std::vector<SubmissionStore::AttemptNoted> noted = stores_.submissions->note_attempts(attempts);
    // A record deleted since this pass read it does not go out: the batch was built with it,
    // so the pass sends nothing and the next one reads what is still pending.
    if (std::any_of(noted.begin(), noted.end(), [](const auto& n) { return !n.stored; })) {
      logger()->warn("A record of {} was deleted before it was sent; the others go at the next pass", what);
      counts.failed += static_cast<std::int64_t>(sent_records.size());
      return counts;
    }

    auto [path, password] = credentials();
    AeatConnectionOptions options = env_.aeat;
    options.cancel = shutdown_.get_token();
    AeatService client(use_production_.load(), false, options);
    const AeatSubmission sent = client.submit_invoice(xml, path, password);
    if (sent.reply) hold_submissions(*sent.reply);
    const Json parsed = !sent.reply          ? Json::object()
                        : sent.reply->parsed ? *sent.reply->parsed
                                             : AeatService::parse_response(sent.reply->body);

    // A fault AEAT gives for a document its schema refuses: sending it again changes nothing.
    if (const std::optional<std::string> code = aeat_fault_code(parsed); code && is_schema_fault(*code)) {
      const std::string reason = !sent.verdict ? sent.verdict.message() : fault_text(parsed).value_or(std::string());
      if (sent_records.size() == 1) {
        logger()->error("AEAT refused the document of {}: {}", what, reason);
        stores_.submissions->update_aeat_status(sent_records.front().id, "Rechazado:" + *code, std::string(),
                                                aeat_excerpt(sent.reply->body));
        batch_limit_ = kMaxBatchRecords;
      } else {
        // One record of the batch is at fault: they go one by one to find it.
        logger()->error("AEAT refused the document of {}: {}; sending them one by one", what, reason);
        batch_limit_ = 1;
      }
      set_last_error(reason);
      counts.failed += static_cast<std::int64_t>(sent_records.size());
      return counts;
    }
    if (!sent.verdict) {
      logger()->error("AEAT submission failed for {}: {}", what, sent.verdict.message());
      set_last_error(sent.verdict.message());
      counts.failed += static_cast<std::int64_t>(sent_records.size());
      return counts;
    }
    NUBELIA_ASSERT(sent.reply, "a submission that went through carries AEAT's reply");
    std::vector<SentRecord> sent_list;
    sent_list.reserve(sent_records.size());
    for (std::size_t i = 0; i < sent_records.size(); ++i)
      sent_list.push_back({sent_records[i].id, sent_records[i].label, invoices[i], noted[i].sent_before});
    const SubmissionAnswer read = read_submission_answer(sent_list, sent.reply->body, stored_text(parsed, "csv"));
    std::vector<std::pair<const QueuedRecord*, std::string>> accepted;
    for (std::size_t i = 0; i < sent_records.size(); ++i) {
      const QueuedRecord& q = sent_records[i];
      const RecordReading& reading = read.records[i];
      if (!reading.word) {
        // An answer without a state AEAT has (a fault, a body we cannot read, a word of
        // its own) says nothing about the record: it stays pending and goes again.
        logger()->warn("{}; kept pending", reading.unread);
        set_last_error(reading.unread);
        ++counts.failed;
        continue;
      }
      logger()->info("Invoice {}: {}", q.label, *reading.word);
      if (reading.other_record)
        logger()->warn(
            "AEAT holds another record under the key of invoice {}, which never went out before with "
            "its fingerprint: it is stored as refused",
            q.label);
      if (accepted_word(*reading.word))
        accepted.emplace_back(&q, *reading.word);
      else
        ++counts.failed;
    }
    const std::vector<SubmissionStore::Answer>& answers = read.answers;
    if (!answers.empty()) batch_limit_ = kMaxBatchRecords;
    // The answers of one submission are stored together, before anyone is told of them.
    stores_.submissions->store_answers(answers);
    for (const auto& [q, word] : accepted) {
      ++counts.accepted;
      if (!observer_) continue;
      try {
        observer_->invoice_accepted(q->id, q->label, word);
      } catch (const std::exception& e) {
        logger()->error("Error in on_invoice_accepted callback: {}", e.what());
      }
    }
  } catch (const std::exception& e) {
    logger()->error("Error submitting invoice {}: {}", what, e.what());
    set_last_error(std::string(e.what()));
    // Every record not accepted by now counts as failed.
    counts.failed = static_cast<std::int64_t>(queued.size()) - counts.accepted;
  }
  return counts;
}

void BackgroundService::hold_submissions(const AeatReply& reply) {
  const Json parsed = reply.parsed ? *reply.parsed : AeatService::parse_response(reply.body);
  const std::optional<std::chrono::seconds> wait = aeat_waiting_time(parsed);
  if (!wait) return;
  std::lock_guard lock(fields_mutex_);
  next_submission_ = std::chrono::system_clock::time_point(system_now().time_since_epoch()) + *wait;
}

}  // namespace nubelia
