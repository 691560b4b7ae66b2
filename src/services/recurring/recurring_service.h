#pragma once
// Recurring invoice templates: keeping them, listing the due ones, and issuing each due
// occurrence through the normal issuing road (numbered, chained, with its documents).
//
// An occurrence is issued at most once: runs take one process-wide lock, and the template
// moves on and its history row is written in the very transaction that stores the issued
// invoice, only while the template still holds the date the run read. A failure before the
// commit stores neither; after it, both are stored.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "models/verifactu.h"
#include "services/recurring/recurring_records.h"
#include "services/storage/storage_service.h"

namespace nubelia {

class InvoiceService;

// Held by every generation run of recurring invoices and spendings, whoever starts it (the
// page or a scheduler): one run at a time.
std::mutex& recurring_generation_lock();

// A VAT rate given as a number or as text with a decimal point or comma ("10,5" is 10.5);
// nullopt for anything else (letters, a list), which is never taken as 21.
std::optional<double> read_vat_rate(const Json& value);

// Periods a late run did not generate: the template, the date it was due since and how
// many further dates of its schedule fell before the run's day.
Json missed_entry(const RecurringTemplate& recurring, Day today);

// The outcome of generating one occurrence.
struct GenerationOutcome {
  bool success = false;
  std::string message;
  std::optional<std::int64_t> id;  // the issued invoice or the stored spending
};

// The outcome of one run: counts, one line per failed template ("<name>: <message>"),
// and the missed periods of the templates generated late (missed_entry).
struct GenerationRun {
  int generated = 0;
  int failed = 0;
  std::vector<std::string> errors;
  Json missed = Json::array();
};

// Counts one generated or failed template into `run`; a generated one adds its missed
// periods (logged under `logger_name` when they cannot be counted).
void count_outcome(GenerationRun& run, const RecurringTemplate& recurring, const GenerationOutcome& outcome, Day today,
                   const char* logger_name);

// The stores recurring invoices use.
struct RecurringInvoiceStores {
  std::shared_ptr<const RecurringInvoiceStore> templates;
  std::shared_ptr<const CustomerStore> customers;
  std::shared_ptr<const NumberingStore> numbering;

  static RecurringInvoiceStores of(const std::shared_ptr<const StorageService>& storage);
};

class RecurringService {
 public:
  // Without stores: those of the application's database file, opened on first use.
  explicit RecurringService(RecurringInvoiceStores stores = {});

  // The new row id; a template starts without a last generation date.
  std::int64_t create_recurring(const RecurringInvoice& recurring);
  // Rewrites every field; false without writing when the record has no id (or 0).
  bool update_recurring(const RecurringInvoice& recurring);
  // Inactive, history kept.
  bool cancel_recurring(std::int64_t recurring_id);
  std::vector<RecurringInvoice> get_all_recurring();
  std::optional<RecurringInvoice> get_recurring(std::int64_t recurring_id);
  // Active templates due on or before the day (Madrid's today when none), earliest first.
  std::vector<RecurringInvoice> get_due_for_generation(std::optional<Day> check_date = std::nullopt);
  // Madrid's now when no base is given.
  static LocalDateTime calculate_next_date(const RecurringInvoice& recurring,
                                           std::optional<LocalDateTime> from_date = std::nullopt);
  static Day calculate_next_date(const RecurringInvoice& recurring, Day from_date);

  // Issues one occurrence dated `today` (Madrid's when none) and moves the template on
  // one period from that day. Never throws.
  GenerationOutcome generate_invoice(const RecurringInvoice& recurring, InvoiceService& invoice_service,
                                     const SystemInfo& system_info, const std::string& language = "es",
                                     std::optional<Day> today = std::nullopt);
  // Every due template, one after another, under recurring_generation_lock(). Throws only
  // when the due list cannot be read.
  GenerationRun generate_all_due(InvoiceService& invoice_service, const SystemInfo& system_info,
                                 const std::string& language = "es", std::optional<Day> today = std::nullopt);
  std::vector<Json> get_history(std::int64_t recurring_id);

 private:
  const RecurringInvoiceStores& stores();
  std::mutex stores_mutex_;
  RecurringInvoiceStores stores_;
};

}  // namespace nubelia
