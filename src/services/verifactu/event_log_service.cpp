/*
 * Appends events to an issuer's hash chain while the local mode is on, and builds the start-up,
 * shutdown, summary and anomaly events on top of that. The public recording methods lead to
 * append_event, which reads the chain's tail, links and hashes the new record, saves it under
 * lock_ and then tells the page. A store failure there is itself recorded as an event and, when
 * that fails too, as a line in the fallback file. The anomaly checks write a launch event, verify
 * the chains and report the broken ones by an event and an alarm. Failures come back as outcomes,
 * so callers need to look at the result.
 */
#include "services/verifactu/event_log_service.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "config/secure_config.h"
#include "config/settings_keys.h"
#include "config/version.h"
#include "models/value_readers.h"
#include "services/storage/invoice_archives.h"
#include "services/storage/verified_chain_tails.h"
#include "services/verifactu/archive_chain_check.h"
#include "services/verifactu/chain_check_at_start.h"
#include "services/verifactu/invoice_chain_check.h"
#include "utils/json.h"
#include "utils/logging.h"
#include "utils/timezone.h"

namespace nubelia {
namespace {

auto logger() { return get_logger("services.event_log_service"); }

constexpr const char* kFailureType = "FALLO_GENERACION_HUELLA_FIRMA";
// reconcile_shutdown and period_start_for find summaries by this text, while the summaries are
// written under the type that to_event gives them, so the two must agree.
constexpr const char* kSummaryType = "RegistroResumenEventos";

EventOutcome skipped(EventWritten::Skip why) { return EventWritten{.skipped = why}; }
EventOutcome failed(const std::string& error) { return {EventFailure::failed, error}; }

// Text of white space alone gives an empty string. For " SIF_APAGADO\n" the first kept character
// is at 1 and the last at 11, so 11 characters are taken.
std::string trimmed(const std::string& s) {
  const auto first = s.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string::npos) return {};
  return s.substr(first, s.find_last_not_of(" \t\r\n\f\v") - first + 1);
}

}  // namespace

EventLogStores EventLogStores::of(const std::shared_ptr<const StorageService>& storage) {
  // A split leaves its archives beside the database file.
  return {share_store(storage, &StorageService::events), share_store(storage, &StorageService::uptime),
          share_store(storage, &StorageService::invoices), storage->database(),
          std::filesystem::path(storage->database().path()).parent_path()};
}

EventLogService::EventLogService(EventLogStores stores, std::shared_ptr<const EventXmlWriter> xml_service,
                                 PageEventSink emitter, SystemInfo system_info,
                                 std::shared_ptr<const SecureConfig> settings, std::filesystem::path fallback_file,
                                 std::shared_ptr<ActiveIssuer> active_issuer)
    : stores_(std::move(stores)),
      xml_(std::move(xml_service)),
      emitter_(std::move(emitter)),
      system_info_(std::move(system_info)),
      active_issuer_(std::move(active_issuer)),
      settings_(std::move(settings)),
      fallback_file_(std::move(fallback_file)) {}

void EventLogService::set_emitter(PageEventSink emitter) {
  // The sink has its own mutex, apart from lock_, so it can be replaced while an append is at work
  // in the store.
  std::lock_guard guard(emitter_mutex_);
  emitter_ = std::move(emitter);
}

// A missing settings store and a failing read both count as "not local mode": the recording
// methods then skip instead of failing.
bool EventLogService::local_mode_active() {
  try {
    if (!settings_) throw std::runtime_error("no settings store");
    return settings::is_local_mode(settings_->get(settings::kVerifactuMode, settings::kDefaultVerifactuMode));
  } catch (const std::exception& e) {
    logger()->debug("Could not read verifactu_mode: {}", e.what());
    return false;
  }
}

// No active issuer object, no active NIF and a failing lookup all give an empty string, which the
// callers take as "no active issuer".
std::string EventLogService::resolve_issuer_nif() {
  try {
    return active_issuer_ ? active_issuer_->active_nif() : std::string{};
  } catch (const std::exception& e) {
    logger()->debug("Could not resolve issuer NIF: {}", e.what());
    return {};
  }
}

void EventLogService::emit_safe(const std::string& channel, const Json& payload) const {
  // The sink is copied under the mutex and called after it is released, so a slow sink does not
  // hold up set_emitter, and a sink that calls set_emitter itself does not lock up.
  PageEventSink sink;
  {
    std::lock_guard guard(emitter_mutex_);
    sink = emitter_;
  }
  if (!sink) return;
  // By now the event is saved, so a failing page is only logged and does not change the outcome of
  // the append.
  try {
    sink(channel, payload);
  } catch (const std::exception& e) {
    logger()->debug("EventLogService emit failed: {}", e.what());
  }
}

// The last place a failure can go besides the log, so it lets no standard exception out: its
// callers are already handling an error.
void EventLogService::fallback_log(const std::string& message) const {
  try {
    const std::filesystem::path& path = fallback_file_;
    // Binary mode keeps the "\n" line ends as they are on Windows too.
    std::ofstream out(path, std::ios::app | std::ios::binary);
    if (!out) throw std::runtime_error("cannot open " + path.string());
    out << "[" << to_iso(now_madrid()) << "] EventLogService fallback: " << message << "\n";
    // Closing flushes the buffer, so the test after it also catches a write that fails only then,
    // for instance on a full disk.
    out.close();
    if (!out) throw std::runtime_error("cannot write " + path.string());
  } catch (const std::exception& e) {
    logger()->error("EventLogService fallback log failed: {}", e.what());
  }
}

// The single way into the chain for this class. An empty issuer_nif means the active issuer.
// allow_when_failing marks the failure events themselves: they pass the gate below, and a failure
// to store them goes to the fallback file instead of causing another failure event.
EventOutcome EventLogService::append_event(const std::string& event_type, const Json& detail, bool allow_when_failing,
                                           const std::string& issuer_nif) {
  if (!local_mode_active()) return skipped(EventWritten::Skip::not_local_mode);

  Json announced;
  EventWritten written;
  {
    // Held from reading the tail to saving the record; otherwise two appends could read the same
    // tail and both link to it, which would fork the chain. record_failure_locked calls this
    // method again with the lock held, so lock_ must be a mutex that its owning thread can take
    // again.
    std::lock_guard guard(lock_);
    // Turns away ordinary appends that arrive from within the writing of a failure event; the flag
    // is set and cleared under lock_.
    if (writing_failure_event_ && !allow_when_failing) return {EventFailure::failure_event_pending, ""};
    const std::string nif = issuer_nif.empty() ? resolve_issuer_nif() : issuer_nif;
    if (nif.empty()) return {EventFailure::no_active_issuer, "no_active_issuer"};

    try {
      // An empty tail hash means the issuer has no event yet: the record is then marked as the
      // first and carries no previous id.
      const auto [tail_hash, tail_id] = stores_.events->get_last_event_hash(nif);
      RegistroEvento record({
          .event_type = event_type,
          .event_detail = detail.is_null() || detail.empty() ? Json::object() : detail,
          .issuer_nif = nif,
          .hash_value = "",
          .previous_hash = tail_hash,
          .previous_event_id = tail_id ? std::to_string(*tail_id) : std::string(),
          .is_first_record = tail_hash.empty(),
          .generation_timestamp = DateTime(now_madrid()),
          .system_info = system_info_,
      });
      // The hash is computed from the filled record and the tail's hash, so it can only be set
      // after construction, and it must be set before the XML writer and the store are handed the
      // record.
      record.hash_value = hash_.generate_event_hash(record, tail_hash);

      std::string signed_xml;
      // XML is optional: without a writer, or when it throws, the event is still saved with an
      // empty signed_xml, so the chain has no gap. The export counts such rows as skipped_no_xml.
      if (xml_) {
        try {
          signed_xml = xml_->event_xml(record);
        } catch (const std::exception& e) {
          logger()->warn("generate_event_xml failed for {}: {}", event_type, e.what());
          signed_xml.clear();
        }
      }
      const std::int64_t id = stores_.events->save_event(record, signed_xml);
      // Filled under the lock with the values just saved, and sent once this call's guard has been
      // released.
      announced = Json{{"id", id},
                       {"event_type", event_type},
                       {"issuer_nif", nif},
                       {"hash_value", record.hash_value},
                       {"is_first_record", record.is_first_record}};
      written = EventWritten{.id = id, .hash_value = record.hash_value, .issuer_nif = nif};
    } catch (const std::exception& e) {
      logger()->error("EventLogService._append_event failed for {}: {}", event_type, e.what());
      // This choice ends the recursion. An ordinary append that fails tries one failure event;
      // when that one fails as well, it comes here with allow_when_failing set and writes a line
      // to the fallback file.
      if (!allow_when_failing)
        record_failure_locked("append:" + event_type, e.what());
      else
        fallback_log("double-fault on " + event_type + ": " + e.what());
      return failed(e.what());
    }
  }
  // Outside the lock: the page may be slow, and appends must not wait for it.
  emit_safe("events:appended", announced);
  return written;
}

// Expects the caller to hold lock_, which also guards writing_failure_event_.
void EventLogService::record_failure_locked(const std::string& context, const std::string& error) {
  // A failure met while a failure event is already being written goes straight to the file, as
  // another event would most likely meet the same failure.
  if (writing_failure_event_) {
    fallback_log("reentrant failure at " + context + ": " + error);
    return;
  }
  writing_failure_event_ = true;
  try {
    // A store failure of the failure event itself has gone to the fallback file.
    append_event(kFailureType, Json{{"context", context}, {"error", error}}, true).discard();
  } catch (...) {
    fallback_log("failure-event write threw at " + context + ": " + error);
  }
  // Reached on both paths, since the catch above lets nothing through. If the flag stayed set,
  // every later ordinary append would be refused as failure_event_pending.
  writing_failure_event_ = false;
}

// The empty NIF makes append_event look up the active issuer.
EventOutcome EventLogService::record_event(const std::string& event_type, const Json& detail) {
  return record_event_for({}, event_type, detail);
}

EventOutcome EventLogService::record_event_for(const std::string& issuer_nif, const std::string& event_type,
                                               const Json& detail) {
  // append_event handles store failures itself; this catches what is thrown outside its inner try,
  // so the caller gets an outcome in that case too.
  try {
    return append_event(event_type, detail, false, issuer_nif);
  } catch (const std::exception& e) {
    logger()->error("record_event failed for {}: {}", event_type, e.what());
    return failed(e.what());
  }
}

// Goes in with allow_when_failing set, so it passes the pending gate, and a store failure ends in
// the fallback file without a second failure event.
EventOutcome EventLogService::record_signing_failure(const std::string& context, const std::string& error) {
  try {
    return append_event(kFailureType, Json{{"context", context}, {"error", error}}, true);
  } catch (const std::exception& e) {
    logger()->error("record_signing_failure failed: {}", e.what());
    fallback_log("record_signing_failure threw at " + context + ": " + e.what());
    return failed(e.what());
  }
}

// Keeps two results apart: a broken chain is a successful outcome holding false, while a store
// that cannot be read is the failure `unreadable`.
Outcome<EventChainCheck, EventChainFailure> EventLogService::verify_chain(const std::string& issuer_nif) {
  try {
    return EventChainCheck{stores_.events->verify_event_chain(issuer_nif), issuer_nif};
  } catch (const std::exception& e) {
    logger()->error("verify_chain failed: {}", e.what());
    return {EventChainFailure::unreadable, e.what()};
  }
}

// ---- start-up, shutdown and summaries ---------------------------------------------------

EventOutcome EventLogService::on_app_startup() {
  // The reconciling must come first because it judges the newest event. Once the start event is
  // written, that would be the newest, and every start would look as if the last run had not been
  // closed. Its failure does not keep the start event from being written.
  try {
    reconcile_shutdown().discard();
  } catch (const std::exception& e) {
    logger()->error("reconcile_shutdown failed (non-fatal): {}", e.what());
  }
  return record_event("SIF_ARRANQUE_NO_VERIFACTU", Json{{"version", std::string(kAppVersion)}});
}

EventOutcome EventLogService::reconcile_shutdown() {
  if (!local_mode_active()) return skipped(EventWritten::Skip::not_local_mode);
  const std::string nif = resolve_issuer_nif();
  if (nif.empty()) return skipped(EventWritten::Skip::no_active_issuer);
  std::optional<StoredEvent> newest;
  try {
    newest = stores_.events->get_last_event_row(nif);
  } catch (const std::exception& e) {
    logger()->error("reconcile_shutdown: get_last_event_row failed: {}", e.what());
    return failed(e.what());
  }
  // A first run has nothing to reconcile.
  if (!newest) return skipped(EventWritten::Skip::no_prior_events);
  const std::string type = trimmed(newest->event_type);
  // An orderly end leaves a summary followed by SIF_APAGADO; either of them as the newest event
  // counts as a clean shutdown. If the newest is, say, SIF_ARRANQUE_NO_VERIFACTU, the last run
  // ended without them and a summary with the reason "cierre_no_registrado" is appended.
  if (type == "SIF_APAGADO" || type == kSummaryType) return skipped(EventWritten::Skip::clean_shutdown);
  return build_and_append_summary(nif, "cierre_no_registrado");
}

// The summary goes first so that SIF_APAGADO closes the run as its newest event. The shutdown
// event is therefore not in this summary's counts but falls into the next period.
EventOutcome EventLogService::on_app_shutdown() {
  try {
    generate_shutdown_summary().discard();
  } catch (const std::exception& e) {
    logger()->error("generate_shutdown_summary failed (non-fatal): {}", e.what());
  }
  return record_event("SIF_APAGADO");
}

EventOutcome EventLogService::generate_shutdown_summary() { return generate_periodic_summary("shutdown"); }

EventOutcome EventLogService::generate_periodic_summary(const std::string& reason) {
  if (!local_mode_active()) return skipped(EventWritten::Skip::not_local_mode);
  const std::string nif = resolve_issuer_nif();
  if (nif.empty()) return skipped(EventWritten::Skip::no_active_issuer);
  return build_and_append_summary(nif, reason);
}

// Finds where the next summary's period begins: at the period_end of the newest summary that has a
// readable one, else at the oldest event read, else at `fallback`. It looks through the newest 500
// events.
DateTime EventLogService::period_start_for(const std::string& issuer_nif, const DateTime& fallback) {
  std::vector<StoredEvent> rows;
  try {
    rows = stores_.events->get_events(issuer_nif, "", "", "", 500);
  } catch (const std::exception& e) {
    logger()->debug("Could not read events for the period start: {}", e.what());
    return fallback;
  }
  if (rows.empty()) return fallback;
  for (const StoredEvent& row : rows) {
    if (row.event_type != kSummaryType) continue;
    const Json& detail = row.event_detail;
    // A detail that is no object or has no period_end gives a null value. When no date can be read
    // from it, the loop goes on to the next older summary.
    const Json end = detail.is_object() && detail.contains("period_end") ? detail["period_end"] : Json();
    if (auto parsed = safe_parse_date(end)) return *parsed;
  }
  // The rows come newest first, so the last one is the oldest; the test for empty rows above makes
  // back() valid.
  return safe_parse_date(Json(rows.back().generation_timestamp)).value_or(fallback);
}

// Takes the period, counts its events by type, saves a snapshot and appends the summary to the
// chain as an event. Without period_end the period runs up to now.
EventOutcome EventLogService::build_and_append_summary(const std::string& issuer_nif, const std::string& reason,
                                                       const std::optional<DateTime>& period_end) {
  // Fixed once, because it is both the upper bound and the fallback for the start: with no earlier
  // events to go by, start equals end.
  const DateTime end = period_end ? *period_end : DateTime(now_madrid());
  const DateTime start = period_start_for(issuer_nif, end);

  std::vector<StoredEvent> rows;
  try {
    // The former summary's own event is stamped after its period_end was taken, so it counts here.
    // After a clean shutdown and a new start, the next shutdown summary finds one
    // RegistroResumenEventos, one SIF_APAGADO and one SIF_ARRANQUE_NO_VERIFACTU, besides what the
    // run itself recorded.
    rows = stores_.events->get_events(issuer_nif, "", to_iso(start), to_iso(end), 10000);
  } catch (const std::exception& e) {
    logger()->error("get_events failed during summary build: {}", e.what());
    return failed(e.what());
  }
  // Types in the order first met, newest first; rows without a type are not counted.
  Json counts = Json::object();
  for (const StoredEvent& row : rows) {
    const std::string& type = row.event_type;
    if (type.empty()) continue;
    counts[type] = counts.value(type, 0) + 1;
  }

  // The hashes and the time stamp stay empty: append_event builds its own record from this
  // summary's type and detail, and it is that record which is stamped and linked into the chain.
  RegistroResumenEventos summary({.issuer_nif = issuer_nif,
                                  .period_start = start,
                                  .period_end = end,
                                  .event_counts = counts,
                                  .reason = reason,
                                  .hash_value = "",
                                  .previous_hash = "",
                                  .generation_timestamp = std::nullopt,
                                  .system_info = system_info_});
  // The snapshot stands apart from the chain: when it cannot be saved the event is still appended,
  // and when the append is turned away the snapshot stays.
  try {
    stores_.uptime->save_summary_snapshot(summary);
  } catch (const std::exception& e) {
    logger()->error("save_summary_snapshot failed (non-fatal): {}", e.what());
  }

  const RegistroEvento event = summary.to_event();
  EventOutcome result = append_event(event.event_type, event.event_detail);
  // A gate met inside the append still carries the period it would have covered.
  if (result) result->summary = SummaryWritten{reason, start, end, counts};
  return result;
}

// ---- anomaly checks ---------------------------------------------------------------------

ChainCheckOutcome EventLogService::run_facturacion_anomaly_check() { return run_invoice_chain_check(); }

namespace {

// A broken store may hold a fault in every record: the start logs how many and the first
// ones, the check on demand every one.
constexpr std::size_t kFaultsLoggedAtStart = 20;

// `chain` names the chain in the log ("invoice chain of <NIF>", with the archive when it is
// one's); `records` is how many of its records were read.
void log_invoice_chain_report(const std::string& chain, const std::vector<ChainFault>& faults, std::int64_t records,
                              bool at_start, bool whole) {
  if (faults.empty()) {
    logger()->info("{}: {} records, no fault", chain, records);
    return;
  }
  // With 35 faults the start logs 20 and says that the first 20 follow, while the check on demand
  // logs all 35 and adds no such note.
  const std::size_t shown = at_start ? std::min(faults.size(), kFaultsLoggedAtStart) : faults.size();
  std::string more;
  if (shown < faults.size())
    more = ", the first " + std::to_string(shown) + " follow; the check on demand lists them all";
  logger()->error("{}: {} faults in {} records{}{}", chain, faults.size(), records,
                  whole ? "" : " issued since the last sound check", more);
  for (std::size_t i = 0; i < shown; ++i)
    logger()->error("{}: {} fault at row {}", chain, to_string(faults[i].kind), faults[i].row_id);
}

std::string invoice_chain_of(const std::string& issuer_nif) { return "invoice chain of " + issuer_nif; }

// The issuer's part of a check of every issuer's chains: its faults, and its records read.
std::pair<std::vector<ChainFault>, std::int64_t> part_of(const ChainCheckReport& report,
                                                         const std::string& issuer_nif) {
  std::vector<ChainFault> faults;
  for (const ChainFault& fault : report.faults)
    if (fault.issuer_nif == issuer_nif) faults.push_back(fault);
  // Stays 0 when the report holds no end for this issuer.
  std::int64_t records = 0;
  for (const ChainEnd& end : report.ends)
    if (end.issuer_nif == issuer_nif) records = end.records;
  return {std::move(faults), records};
}

}  // namespace

ChainCheckOutcome EventLogService::run_invoice_chain_check() {
  // The check on demand, for the active issuer alone; the lambda's answer decides whether the
  // chain is reported as broken.
  return run_anomaly_check("facturacion", "LANZA_DETECCION_ANOMALIA_FACTURACION", "DETECCION_ANOMALIA_FACTURACION",
                           [this](const std::string& nif) {
                             // Without the file at hand, the links alone.
                             if (!stores_.invoice_file) return stores_.invoices->verify_hash_chain(nif);
                             const ChainCheckReport report = check_invoice_chain_whole(*stores_.invoice_file, nif);
                             log_invoice_chain_report(invoice_chain_of(nif), report.faults, report.records, false,
                                                      true);
                             return report.valid();
                           });
}

// Runs in three steps: the newest records of each issuer, every chain whole, then the archives.
// `broken` may be called more than once for the same issuer, so the caller has to drop the
// repeats.
void EventLogService::check_invoice_chains_at_start(const std::vector<std::string>& issuers,
                                                    const std::function<void(const std::string&)>& broken) {
  if (!stores_.invoice_file) {
    // Without the file at hand, the links alone.
    for (const std::string& nif : issuers)
      if (!stores_.invoices->verify_hash_chain(nif)) broken(nif);
    return;
  }
  const Database& file = *stores_.invoice_file;
  // First what each issuer issued since its last sound check, so that a fault there is on
  // record before every chain has been read.
  std::set<std::string> found;
  for (const std::string& nif : issuers) {
    if (auto newest = check_newest_invoice_records(file, nif)) {
      log_invoice_chain_report(invoice_chain_of(nif), newest->faults, newest->records, true, false);
      // Keeps the second step from logging and reporting this issuer again.
      found.insert(nif);
      broken(nif);
    }
  }
  // Then every chain whole, in one read of the file.
  const ChainCheckReport whole = check_invoice_chain_whole(file, "");
  // Joins the issuers asked for with those the check came upon, so a chain missing from the list
  // is logged too.
  std::set<std::string> named(issuers.begin(), issuers.end());
  for (const ChainEnd& end : whole.ends) named.insert(end.issuer_nif);
  for (const std::string& nif : named) {
    if (nif.empty() || found.count(nif)) continue;
    const auto [faults, records] = part_of(whole, nif);
    log_invoice_chain_report(invoice_chain_of(nif), faults, records, true, true);
    if (!faults.empty()) broken(nif);
  }
  // Then the records the split left in its archives.
  if (!stores_.archive_folder) return;
  const ArchivesCheck archives = check_invoice_archives(*stores_.archive_folder, file);
  if (archives.archives == 0) return;
  // Grouped so that the faults of one issuer in one archive are logged together as one chain.
  std::map<std::pair<std::string, std::string>, std::vector<ChainFault>> by_chain;  // (archive, issuer)
  for (const ArchiveFault& fault : archives.faults)
    by_chain[{fault.archive, fault.fault.issuer_nif}].push_back(fault.fault);
  if (by_chain.empty())
    logger()->info("archived invoice chains: {} records in {} archives, no fault", archives.records, archives.archives);
  for (const auto& [where, faults] : by_chain) {
    log_invoice_chain_report(invoice_chain_of(where.second) + " in " + where.first, faults,
                             static_cast<std::int64_t>(faults.size()), true, true);
    if (!where.second.empty()) broken(where.second);
  }
}

// Gathers the issuers from the invoice records, the kept tails and the archives, then has them all
// checked. Repeated NIFs do no harm here, since run_every_issuer_check drops them.
ChainCheckOutcome EventLogService::run_facturacion_anomaly_check_at_start() {
  std::vector<std::string> with_records;
  try {
    if (stores_.invoice_file) {
      auto db = stores_.invoice_file->connect();
      with_records = record_issuers(db);
      // An issuer whose stored records have all been removed may be known only by its kept tail,
      // and it is through that tail that the removal is found.
      for (const VerifiedChainTail& tail : read_verified_chain_tails(*stores_.invoice_file))
        with_records.push_back(tail.issuer_nif);
    }
    if (stores_.archive_folder) {
      const std::vector<std::string> archived = archive_issuers(*stores_.archive_folder);
      with_records.insert(with_records.end(), archived.begin(), archived.end());
    }
  } catch (const std::exception& e) {
    // The check itself then meets the same failure and reports it.
    logger()->error("the issuers of the invoice chains could not be read: {}", e.what());
  }
  return run_every_issuer_check(
      "facturacion", "LANZA_DETECCION_ANOMALIA_FACTURACION", "DETECCION_ANOMALIA_FACTURACION", std::move(with_records),
      [this](const std::vector<std::string>& issuers, const std::function<void(const std::string&)>& broken) {
        check_invoice_chains_at_start(issuers, broken);
      });
}

ChainCheckOutcome EventLogService::run_eventos_anomaly_check() {
  return run_anomaly_check("eventos", "LANZA_DETECCION_ANOMALIA_EVENTOS", "DETECCION_ANOMALIA_EVENTOS",
                           [this](const std::string& nif) { return stores_.events->verify_event_chain(nif); });
}

ChainCheckOutcome EventLogService::run_eventos_anomaly_check_at_start() {
  std::vector<std::string> with_records;
  try {
    // The event chains are read from the same database file as the invoices. Without it the list
    // stays empty and the active issuer alone is checked.
    if (stores_.invoice_file) {
      auto db = stores_.invoice_file->connect();
      with_records = event_chain_issuers(db);
    }
  } catch (const std::exception& e) {
    logger()->error("the issuers of the event chains could not be read: {}", e.what());
  }
  return run_every_issuer_check(
      "eventos", "LANZA_DETECCION_ANOMALIA_EVENTOS", "DETECCION_ANOMALIA_EVENTOS", std::move(with_records),
      [this](const std::vector<std::string>& issuers, const std::function<void(const std::string&)>& broken) {
        for (const std::string& nif : issuers) {
          // Starts as false, so a check that throws counts as broken for this issuer alone and the
          // loop goes on to the next one.
          bool valid = false;
          try {
            valid = stores_.events->verify_event_chain(nif);
          } catch (const std::exception& e) {
            logger()->error("verify raised during eventos anomaly check of {}: {}", nif, e.what());
          }
          if (!valid) broken(nif);
        }
      });
}

// The outcome of the event is discarded on purpose: the alarm goes to the page even when the event
// could not be stored.
void EventLogService::report_broken_chain(const std::string& issuer_nif, const std::string& chain,
                                          const std::string& detected_type) {
  record_event_for(issuer_nif, detected_type, Json{{"issuer_nif", issuer_nif}, {"chain", chain}}).discard();
  emit_safe("alarm:integrity",
            Json{{"chain", chain}, {"issuer_nif", issuer_nif}, {"detected_at", to_iso(now_madrid())}});
}

void EventLogService::report_invoice_anomaly(const std::string& issuer_nif) {
  // The mode is tested here because emit_safe does not test it: without this the alarm would go
  // out even with the local mode off.
  if (!local_mode_active() || issuer_nif.empty()) return;
  try {
    report_broken_chain(issuer_nif, "facturacion", "DETECCION_ANOMALIA_FACTURACION");
  } catch (const std::exception& e) {
    logger()->error("the anomaly of the invoice chain of {} was not recorded: {}", issuer_nif, e.what());
  }
}

// The frame for the checks at start: it settles the list of issuers, writes a launch event for
// each, runs `verify` over them all and collects which ones it called broken.
ChainCheckOutcome EventLogService::run_every_issuer_check(const std::string& chain, const std::string& lanza_type,
                                                          const std::string& detected_type,
                                                          std::vector<std::string> with_records,
                                                          const IssuerChecks& verify) {
  if (!local_mode_active()) return ChainCheck{.skipped = ChainCheck::Skip::not_local_mode};
  const std::string active = resolve_issuer_nif();
  // Gives a fixed order with the active issuer first: for the active issuer B and the records of
  // C, A, B and A, the list becomes B, A, C.
  std::sort(with_records.begin(), with_records.end());
  std::vector<std::string> issuers;
  if (!active.empty()) issuers.push_back(active);
  for (std::string& nif : with_records) {
    if (nif.empty() || std::find(issuers.begin(), issuers.end(), nif) != issuers.end()) continue;
    issuers.push_back(std::move(nif));
  }
  if (issuers.empty()) return ChainCheck{.skipped = ChainCheck::Skip::no_active_issuer};
  try {
    // Written before the check, so each launch is on record even when the check fails.
    for (const std::string& nif : issuers)
      record_event_for(nif, lanza_type, Json{{"issuer_nif", nif}, {"chain", chain}}).discard();
    std::set<std::string> found;
    const auto broken = [&](const std::string& nif) {
      // Ignores an issuer that is not on the list and reports each one once: insert gives false
      // for a NIF already found.
      if (std::find(issuers.begin(), issuers.end(), nif) == issuers.end() || !found.insert(nif).second) return;
      report_broken_chain(nif, chain, detected_type);
    };
    try {
      verify(issuers, broken);
    } catch (const std::exception& e) {
      logger()->error("verify raised during {} anomaly check: {}", chain, e.what());
      // A check that throws proves no chain sound, so every issuer not reported yet is reported as
      // broken.
      for (const std::string& nif : issuers) broken(nif);
    }
    // `valid` speaks for all the issuers together, while issuer_nif names the active one and may
    // be empty; the result of each issuer is in the list filled next.
    ChainCheck out{.valid = found.empty(), .issuer_nif = active, .chain = chain};
    for (const std::string& nif : issuers) out.issuers.push_back({nif, !found.count(nif)});
    return out;
  } catch (const std::exception& e) {
    logger()->error("anomaly check failed for chain={}: {}", chain, e.what());
    return {ChainCheckFailure::failed, e.what()};
  }
}

// The frame for the checks on demand, like run_every_issuer_check but for the active issuer alone
// and with a yes-or-no `verify`.
ChainCheckOutcome EventLogService::run_anomaly_check(const std::string& chain, const std::string& lanza_type,
                                                     const std::string& detected_type,
                                                     const std::function<bool(const std::string&)>& verify) {
  if (!local_mode_active()) return ChainCheck{.skipped = ChainCheck::Skip::not_local_mode};
  const std::string nif = resolve_issuer_nif();
  if (nif.empty()) return ChainCheck{.skipped = ChainCheck::Skip::no_active_issuer};
  try {
    const Json detail{{"issuer_nif", nif}, {"chain", chain}};
    // Written before the check, so the launch is on record even when the check fails.
    record_event(lanza_type, detail).discard();
    // A check that throws counts as a broken chain, so it is reported and not passed over. The
    // outer catch is for failures of the recording around it.
    bool valid = false;
    try {
      valid = verify(nif);
    } catch (const std::exception& e) {
      logger()->error("verify raised during {} anomaly check: {}", chain, e.what());
      valid = false;
    }
    if (!valid) report_broken_chain(nif, chain, detected_type);
    return ChainCheck{.valid = valid, .issuer_nif = nif, .chain = chain};
  } catch (const std::exception& e) {
    logger()->error("anomaly check failed for chain={}: {}", chain, e.what());
    return {ChainCheckFailure::failed, e.what()};
  }
}

// ---- the scheduler's uptime row -----------------------------------------------------------

std::optional<UptimeBookkeeping> StorageUptimeStore::get_uptime_bookkeeping(const std::string& issuer_nif) {
  const std::optional<StoredUptime> row = store_.get_uptime_bookkeeping(issuer_nif);
  // No row means no tick yet, which is passed on as "none" and not as zero seconds.
  if (!row) return std::nullopt;
  return UptimeBookkeeping{row->accumulated_seconds, row->last_tick_iso};
}

void StorageUptimeStore::upsert_uptime_bookkeeping(const std::string& issuer_nif, std::int64_t accumulated_seconds,
                                                   const std::string& last_tick_iso) {
  // The store takes a double and cuts off fractions. Whole seconds are exact in a double up to
  // 2^53, so the count comes through unchanged.
  store_.upsert_uptime_bookkeeping(issuer_nif, static_cast<double>(accumulated_seconds), last_tick_iso);
}

}  // namespace nubelia
