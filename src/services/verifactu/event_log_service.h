#pragma once
// The event log of local-compliance mode: one signed hash chain of system events per
// issuer (start-up, shutdown, anomaly checks, exports, failures, summaries) in the store's
// eventos table. Every write goes through one append path under one re-entrant lock, so
// two appends never link to the same tail.
//
// Lock order: the issuing lock first, the event log's second; the event log takes no
// other lock while it holds its own. An append opens connections of its own, so nobody
// records an event from inside an open write transaction on the store.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "models/evento.h"
#include "services/storage/active_issuer.h"
#include "services/storage/storage_service.h"
#include "services/verifactu/event_summary_scheduler.h"
#include "services/verifactu/event_written.h"
#include "services/verifactu/event_xml_writer.h"
#include "services/verifactu/hash_service.h"
#include "services/verifactu/invoice_anomaly_log.h"
#include "services/verifactu/signing_failure_log.h"
#include "utils/json.h"
#include "utils/outcome.h"

namespace nubelia {

// Hands a page event on (channel, payload); the bridge binds it to the page emitter.
using PageEventSink = std::function<void(const std::string& channel, const Json& payload)>;

// The record stores the event log uses: its own chain, the summary snapshots, and the
// invoice chain it checks for anomalies.
struct EventLogStores {
  std::shared_ptr<const EventRowStore> events;
  std::shared_ptr<const UptimeSnapshotStore> uptime;
  std::shared_ptr<const InvoiceStore> invoices;
  // The file the invoice chain is read from for its full check.
  std::optional<Database> invoice_file;
  // Where a database split leaves its archives, whose records the check at start reads too
  // (none: no archive is checked).
  std::optional<std::filesystem::path> archive_folder;

  static EventLogStores of(const std::shared_ptr<const StorageService>& storage);
};

class SecureConfig;

// One issuer's chain as a check at start found it.
struct IssuerChainVerdict {
  std::string issuer_nif;
  bool valid = false;
  bool operator==(const IssuerChainVerdict&) const = default;
};

// An anomaly check of one chain ("facturacion" or "eventos"): skipped by a gate, or run on
// the active issuer's chain (on demand) or every issuer's (at start), found sound or not.
struct ChainCheck {
  enum class Skip { none, not_local_mode, no_active_issuer };
  Skip skipped = Skip::none;
  bool valid = false;      // at start: every issuer's chain is sound
  std::string issuer_nif;  // the active issuer (at start: empty when none is active)
  std::string chain;
  std::vector<IssuerChainVerdict> issuers;  // at start: each issuer checked, the active one first
  bool operator==(const ChainCheck&) const = default;
};
// A check that could not be run: its launch could not be recorded (the message says why).
enum class ChainCheckFailure { failed };
using ChainCheckOutcome = Outcome<ChainCheck, ChainCheckFailure>;

// The event chain of `issuer_nif` checked link by link (every issuer's, each on its own, for
// an empty NIF).
struct EventChainCheck {
  bool valid = false;
  std::string issuer_nif;
  bool operator==(const EventChainCheck&) const = default;
};
// The store could not be read (the message says why).
enum class EventChainFailure { unreadable };

class EventLogService : public SummaryEventLog, public SigningFailureLog, public InvoiceAnomalyLog {
 public:
  // `xml_service` may be empty (records are stored without XML), and so may `emitter`
  // (no page events until set_emitter). `system_info` is the identity every event carries.
  // `settings` holds verifactu_mode, read at each entry. `fallback_file` takes the lines no
  // record could hold ("aeat_communication.log" of the data folder).
  EventLogService(EventLogStores stores, std::shared_ptr<const EventXmlWriter> xml_service, PageEventSink emitter,
                  SystemInfo system_info, std::shared_ptr<const SecureConfig> settings,
                  std::filesystem::path fallback_file, std::shared_ptr<ActiveIssuer> active_issuer = {});

  // Binds (or unbinds) the page events; any thread.
  void set_emitter(PageEventSink emitter);

  // ---- gates and plumbing ---------------------------------------------------------------

  // verifactu_mode is "local_compliance" (or the legacy "disabled"), read afresh each call.
  bool local_mode_active() override;
  std::string resolve_issuer_nif() override;
  // Failures of the page hand-off are logged and dropped.
  void emit_safe(const std::string& channel, const Json& payload) const;
  // One line in the fallback file; never fails.
  void fallback_log(const std::string& message) const;

  // ---- the append path ------------------------------------------------------------------
  //
  // Outside local-compliance mode an append is skipped; while a failure event is being
  // written only that event may append. Nothing raises.

  // `issuer_nif` names the chain; empty: the active issuer's.
  EventOutcome append_event(const std::string& event_type, const Json& detail, bool allow_when_failing = false,
                            const std::string& issuer_nif = {});
  // Writes one "FALLO_GENERACION_HUELLA_FIRMA" event; only while the lock is held.
  void record_failure_locked(const std::string& context, const std::string& error);
  EventOutcome record_event(const std::string& event_type, const Json& detail = nullptr);
  // The same on the chain of `issuer_nif` (the active issuer's when empty): an export is
  // recorded on the chain of the issuer whose records left the system.
  EventOutcome record_event_for(const std::string& issuer_nif, const std::string& event_type, const Json& detail);
  EventOutcome record_signing_failure(const std::string& context, const std::string& error) override;
  // An empty NIF checks every issuer's chain, each on its own. Never throws.
  Outcome<EventChainCheck, EventChainFailure> verify_chain(const std::string& issuer_nif = "");

  // ---- start-up, shutdown and summaries ---------------------------------------------------

  // Closes an unclean previous run with a "cierre_no_registrado" summary, then records
  // "SIF_ARRANQUE_NO_VERIFACTU" and returns that result.
  EventOutcome on_app_startup();
  // Without an issuer, or after a clean end (or none at all), nothing is written.
  EventOutcome reconcile_shutdown();
  // A "shutdown" summary, then "SIF_APAGADO" (its result is returned).
  EventOutcome on_app_shutdown();
  EventOutcome generate_shutdown_summary();
  EventOutcome generate_periodic_summary(const std::string& reason = "periodic_6h") override;
  // Counts the issuer's events since the previous summary's end, stores the snapshot and
  // appends the summary as a chained event. The period ends now when no end is given.
  EventOutcome build_and_append_summary(const std::string& issuer_nif, const std::string& reason,
                                        const std::optional<DateTime>& period_end = std::nullopt);
  // Where the issuer's next summary period starts: the newest earlier summary's end, else
  // the oldest of the newest 500 events, else `fallback`. Never fails.
  DateTime period_start_for(const std::string& issuer_nif, const DateTime& fallback);

  // ---- anomaly checks ---------------------------------------------------------------------

  // A broken chain leaves a detection event and raises the page event "alarm:integrity";
  // a verifier that throws finds the chain broken. Both invoice chain checks are whole; the
  // one on demand checks the active issuer's chain and logs every fault. The checks at start
  // cover every issuer's chain (the active one's, and those of every issuer whose records
  // the store or its archives hold, whether or not one is active), each with its launch and
  // detection events on that issuer's own event chain and its own alarm; the invoice check
  // at start first reads each issuer's records issued since the last sound check
  // (chain_check_at_start.h), then every chain whole, then the split's archives
  // (archive_chain_check.h), and logs a summary with the first faults. Never throws.
  ChainCheckOutcome run_facturacion_anomaly_check();
  ChainCheckOutcome run_facturacion_anomaly_check_at_start();
  ChainCheckOutcome run_eventos_anomaly_check();
  ChainCheckOutcome run_eventos_anomaly_check_at_start();
  // The detection event of the invoice chain on the issuer's event chain, and its alarm:
  // a record found forged outside a check (an archived record about to be rectified).
  void report_invoice_anomaly(const std::string& issuer_nif) override;
  ChainCheckOutcome run_anomaly_check(const std::string& chain, const std::string& lanza_type,
                                      const std::string& detected_type,
                                      const std::function<bool(const std::string& issuer_nif)>& verify);

  const SystemInfo& system_info() const { return system_info_; }

 private:
  ChainCheckOutcome run_invoice_chain_check();
  // Finds broken chains among `issuers`, telling each as it is found (a record naming no
  // issuer is passed over).
  using IssuerChecks = std::function<void(const std::vector<std::string>& issuers,
                                          const std::function<void(const std::string& issuer_nif)>& broken)>;
  // The check at start of one kind of chain over every issuer: the active issuer first,
  // then the issuers of `with_records`; skipped when there are none.
  ChainCheckOutcome run_every_issuer_check(const std::string& chain, const std::string& lanza_type,
                                           const std::string& detected_type, std::vector<std::string> with_records,
                                           const IssuerChecks& verify);
  // The detection event and the alarm of one broken chain.
  void report_broken_chain(const std::string& issuer_nif, const std::string& chain, const std::string& detected_type);
  // The invoice chains at start, every issuer's, and the archives'.
  void check_invoice_chains_at_start(const std::vector<std::string>& issuers,
                                     const std::function<void(const std::string&)>& broken);

  EventLogStores stores_;
  HashService hash_;
  std::shared_ptr<const EventXmlWriter> xml_;
  mutable std::mutex emitter_mutex_;  // guards emitter_ only; never held while emitting
  PageEventSink emitter_;
  SystemInfo system_info_;
  std::shared_ptr<ActiveIssuer> active_issuer_;
  std::shared_ptr<const SecureConfig> settings_;
  std::filesystem::path fallback_file_;
  std::recursive_mutex lock_;
  bool writing_failure_event_ = false;  // only touched under lock_
};

// The scheduler's uptime row kept in the store.
class StorageUptimeStore : public UptimeStore {
 public:
  explicit StorageUptimeStore(UptimeSnapshotStore store) : store_(std::move(store)) {}
  std::optional<UptimeBookkeeping> get_uptime_bookkeeping(const std::string& issuer_nif) override;
  void upsert_uptime_bookkeeping(const std::string& issuer_nif, std::int64_t accumulated_seconds,
                                 const std::string& last_tick_iso) override;

 private:
  UptimeSnapshotStore store_;
};

}  // namespace nubelia
