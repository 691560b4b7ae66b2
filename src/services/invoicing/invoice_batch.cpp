// Batch issuing: the rows of an imported file, issued through the issuing step one after
// another in file order. Their numbers are drawn inside the chain append, so no other
// issuing can take the same number or link to the same tail in between.
#include "services/invoicing/invoice_batch.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <mutex>
#include <utility>

#include "models/form_values.h"
#include "models/value_readers.h"
#include "services/invoicing/batch_rows.h"
#include "services/invoicing/invoice_delivery.h"
#include "services/invoicing/invoice_issuing.h"
#include "utils/disk_space.h"
#include "utils/errors.h"
#include "utils/json.h"
#include "utils/logging.h"
#include "utils/task_slots.h"
#include "utils/text.h"
#include "utils/validators.h"

namespace nubelia {
namespace fs = std::filesystem;

namespace {

std::string current_year() { return std::to_string(madrid_year()); }

using model_values::stored_text;

// The invoice of one imported row: what the row states, completed by the batch, and
// addressed to `email` when it is not empty.
InvoiceFields row_fields(const BatchInvoiceRow& row, const std::string& label, const std::string& email,
                         const Issuer& issuer, const InvoiceBatchRequest& request) {
  InvoiceFields f = row.invoice;
  const std::string& series_override = request.series_override;
  if (!series_override.empty()) {
    const std::string prefix = to_upper_ascii(series_override.substr(0, series_override.find('-')));
    for (std::string_view type : kInvoiceTypes) {
      if (prefix == type) f.invoice_type = prefix;
    }
  }
  // The default series is the type's of the current year, whatever the issue date.
  f.invoice_series = strip(series_override).empty() ? f.invoice_type + "-" + current_year() : series_override;

  Recipient& recipient = f.recipient ? *f.recipient : f.recipient.emplace();
  // In its one stored form ("b-1234567 4" is B12345674), as the form takes it.
  recipient.nif = normalize_nif(recipient.nif);
  if (!email.empty()) recipient.email = email;

  f.irpf_rate = row.irpf_rate.value_or(request.irpf_rate);
  // Undated rows are dated today on the Spanish clock, the clock of their series' year.
  f.issue_date = row.issue_date.value_or(DateTime(now_madrid().local));
  f.issuer = issuer;
  f.banking = request.banking;
  f.description = "Import: " + label;
  f.logo_path = request.logo_path;
  return f;
}

}  // namespace

BatchResult InvoiceBatch::issue(const InvoiceBatchRequest& request, const SystemInfo& system_info, const Issuer& issuer,
                                const BatchProgressObserver& progress_callback) {
  using IssueOptions = InvoiceIssuing::IssueOptions;
  using IssueDraft = InvoiceIssuing::IssueDraft;
  const std::string& language = request.language;
  bool send_email = request.send_email;
  if (send_email) {
    try {
      send_email = issuing_.delivery().account().has_value();
    } catch (...) {
      log_swallowed(*get_logger("services.invoice_service"), "Reading the mail settings for the batch");
      send_email = false;
    }
  }

  // The rows are chained here, one after another in file order, so their numbers follow
  // the file; each row's files, PDF and signature are then made on a task of its own while
  // the next rows are chained, as many at a time as twice the renderer's pages (half of
  // them printing, half preparing or signing). A task done frees its slot whatever the
  // rows before it are doing, so one slow print holds up neither the chain nor the other
  // prints. Each task puts its answer at its row's place; the batch answers once every
  // task is done, so an invoice answered as issued has its files.
  struct Completion {
    std::size_t row = 0;
    std::string label;
    std::string email;
    std::string recipient_name;
    Json total;
    std::optional<Invoice> invoice;
    IssueDraft draft;
    explicit Completion(HeldNames& stems) : draft(stems) {}
  };
  std::mutex mail_mutex;  // one SMTP session at a time
  const IssueOptions options{language, true, false, true};
  const int total = static_cast<int>(request.rows.size());
  BatchResult batch;
  batch.results.resize(static_cast<std::size_t>(total));  // one result per row, in row order
  // The rows' places hold placeholders until their outcomes take them: nothing to read.
  for (const BatchRow& row : batch.results) row.outcome.discard();
  // Each row's outcome is counted in issued or failed as it is put in place: the counts are
  // the batch's reading of them, whether or not the caller walks the rows (marked so before
  // the answer leaves; a row that stops the batch leaves placeholders never answered).
  struct CountedRows {
    BatchResult& batch;
    ~CountedRows() {
      for (const BatchRow& row : batch.results) row.outcome.discard();
    }
  } counted{batch};
  const auto complete = [&](Completion& item) {
    const IssuedInvoice issued = issuing_.complete_issue(*item.invoice, options, item.draft);
    BatchInvoice done{item.invoice->full_invoice_number(), issued.pdf_path, item.total, false, {}};
    if (send_email && !item.email.empty()) {
      try {
        // The customer gets the signed local record; a submitting mode's file is AEAT's
        // envelope, no document of theirs.
        const std::string record_file = item.draft.local ? issued.xml_path : std::string();
        std::lock_guard guard(mail_mutex);
        const DeliveryResult mailed = issuing_.delivery().send(
            {item.email, item.recipient_name, done.invoice_number, done.pdf_path, record_file, language});
        done.email_sent = mailed && mailed->sent.ok();
        if (!done.email_sent) done.email_error = mailed ? mailed->sent.message() : mailed.message();
      } catch (const std::exception& e) {
        done.email_error = e.what();
      }
    } else if (send_email) {
      done.email_error = "no recipient email";
    }
    batch.results[item.row] = {item.label, std::move(done)};  // each task its own row
  };
  // A row's completion on a slot of the set.
  using Complete = decltype(complete);
  class CompletionPiece : public TaskSlots::Piece {
   public:
    CompletionPiece(const Complete& run_row, std::shared_ptr<Completion> item)
        : complete_(run_row), item_(std::move(item)) {}
    void run() override { complete_(*item_); }

   private:
    const Complete& complete_;
    std::shared_ptr<Completion> item_;
  };
  const auto refuse_row = [&](int position, const std::string& label, IssueFailure failure, std::string why) {
    ++batch.failed;
    batch.results[static_cast<std::size_t>(position - 1)] = {label, {failure, std::move(why)}};
  };
  const std::size_t pages = static_cast<std::size_t>(std::max(1, issuing_.document_service->renderer_pages()));
  // The rows' appends share one connection, closed (and its log emptied) once the rows are
  // chained; a store that cannot be opened has each row refused as a single issue would be.
  std::unique_ptr<ChainAppend::Session> session;
  try {
    // Refused or failed: each row tries on a connection of its own.
    if (auto opened = issuing_.stores.invoices->open_append_session(); opened) session = std::move(opened).value();
  } catch (const std::exception&) {
    session.reset();
  }
  TaskSlots completions(2 * pages);

  for (int position = 1; position <= total; ++position) {
    const BatchInvoiceRow& row = request.rows[static_cast<size_t>(position - 1)];
    if (!row.is_record) throw InvalidValueError("Row " + std::to_string(position) + " is not an invoice record");
    const std::string label = row.invoice_ref.value_or("INV-" + std::to_string(position));
    try {
      if (progress_callback) progress_callback(position, total, label);
      auto item = std::make_shared<Completion>(issuing_.stores.locks->invoice_file_stems);
      item->row = static_cast<std::size_t>(position - 1);
      item->label = label;
      item->total = row.total;
      item->email = row.recipient_email;
      const Recipient& recipient = row.invoice.recipient.value_or(Recipient{});
      if (item->email.empty()) item->email = issuing_.customer_email(recipient.nif);
      item->recipient_name = recipient.name;
      if (!row.unreadable.empty()) throw InvalidValueError(row.unreadable);
      item->invoice.emplace(row_fields(row, label, item->email, issuer, request));
      // A row names no invoice it rectifies, so it issues ordinary invoices only, as the
      // invoice file does: an R type (given, or taken from the series) would be a rectifying
      // record without FacturasRectificadas.
      if (const std::string& type = item->invoice->invoice_type; type != "F1" && type != "F2" && type != "F3") {
        refuse_row(position, label, {IssueFailure::record_rule, RecordRule::invalid_invoice_type},
                   "Invalid invoice_type: " + type + ". Must be F1, F2, or F3");
        continue;
      }
      if (Outcome<void, IssueFailure> chained =
              issuing_.chain_record(*item->invoice, system_info, options, item->draft, session.get());
          !chained) {
        refuse_row(position, label, chained.code(), chained.message());
        continue;
      }
      ++batch.issued;
      completions.run(std::make_unique<CompletionPiece>(complete, std::move(item)));
    } catch (const std::exception& e) {
      refuse_row(position, label, IssueFailure::creation_failed, e.what());
    }
  }
  session.reset();
  completions.wait();
  for (const BatchRow& row : batch.results) row.outcome.discard();
  return batch;
}

}  // namespace nubelia
