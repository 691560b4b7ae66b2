#pragma once
// AEAT submission state of the stored records, and the pending chain's rewrite.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "services/storage/database.h"
#include "services/storage/invoice_rows.h"
#include "services/storage/storage_records.h"

namespace nubelia {

class SubmissionStore {
 public:
  explicit SubmissionStore(Database db) : db_(std::move(db)) {}

  // ---- AEAT submission state (storage_submission.cpp) --------------------------------

  // Stores AEAT's answer; the submission time is the local clock's, cleared for "pending".
  bool update_aeat_status(std::int64_t invoice_id, const std::string& status,
                          const std::optional<std::string>& csv = std::nullopt,
                          const std::optional<std::string>& response = std::nullopt) const;
  // AEAT's answer to one record of a submission, as store_answers keeps it.
  struct Answer {
    std::int64_t invoice_id = 0;
    std::string status;
    std::string csv;
    std::string response;  // the record's own line of the answer
  };
  // The answers of one submission, stored together in one transaction, each as
  // update_aeat_status stores it.
  void store_answers(const std::vector<Answer>& answers) const;
  // One record about to be posted: its row id and the fingerprint it goes out with.
  struct Attempt {
    std::int64_t invoice_id = 0;
    std::string hash_value;
  };
  // What the note found of one record: whether it is still stored (a record deleted since
  // the queue read it must not go out), and whether it was posted before with the same
  // fingerprint.
  struct AttemptNoted {
    bool stored = false;
    bool sent_before = false;
    bool operator==(const AttemptNoted&) const = default;
  };
  // Notes that these records are being posted to AEAT, before they are, and tells for each
  // what it found. One transaction, under the write lock a deletion takes, so a record
  // noted here is not deleted before its answer is read; a record that is not stored reads
  // as not stored and never posted.
  std::vector<AttemptNoted> note_attempts(const std::vector<Attempt>& attempts) const;
  // Shallow merge of `updates` into the stored data (null entries ignored); the
  // fingerprint columns are never touched.
  bool update_invoice_data(std::int64_t invoice_id, const Json& updates) const;
  // Records with that AEAT status, newest first, with their id, fingerprint, AEAT status
  // and CSV; rows without data are left out. Data that is not JSON throws nlohmann's parse
  // error, JSON that is no record its type error.
  std::vector<StoredInvoiceRow> get_invoices_by_status(const std::string& status) const;
  // Pending records of one mode (of all modes without one), in chain order (oldest first),
  // the same columns read.
  std::vector<StoredInvoiceRow> get_pending_invoices(
      const std::optional<std::string>& environment = std::nullopt) const;
  // The issuer's newest record AEAT accepted ("Correcto"), the anchor of a re-chaining.
  std::optional<ChainedInvoiceRow> get_last_accepted_invoice(const std::string& issuer_nif = {}) const;
  std::int64_t get_pending_count() const;
  // Catch database failures: one line on standard output, then false.
  bool update_invoice_xml(std::int64_t invoice_id, const std::string& xml_content) const;
  // The row's stored submission XML (empty when it has none); nullopt when there is no row.
  std::optional<std::string> get_invoice_xml(std::int64_t invoice_id) const;
  // A pending record's full number and stored XML, oldest first; an empty column is absent.
  struct PendingXml {
    std::int64_t id = 0;
    std::optional<std::string> full_invoice_number;
    std::optional<std::string> xml_content;
  };
  std::vector<PendingXml> get_pending_invoices_with_xml() const;
  bool update_invoice_status(std::int64_t invoice_id, const std::string& status, const std::string& csv = {},
                             const std::string& response = {}) const;

  // ---- pending chain and hash rewrite (storage_rewrite.cpp) --------------------------

  // The issuer's pending records (all issuers' for an empty NIF), oldest first, with
  // their chain columns and stored XML.
  std::vector<ChainedInvoiceRow> get_pending_invoice_chain(const std::string& issuer_nif = {}) const;
  // A record chained anew: its time stamp, fingerprint and the previous one (empty: a
  // chain start). An id of 0 names no record and is skipped.
  struct ChainStamp {
    std::int64_t id = 0;
    std::string generation_timestamp;
    std::string hash_value;
    std::string previous_hash;
  };
  // The stamps, all stored in one transaction, pending records only. False (and nothing
  // stored) on a database failure; InvalidValueError (nothing stored) for a stamp without
  // a time stamp or fingerprint.
  bool bulk_update_invoice_hashes(const std::vector<ChainStamp>& updates) const;

 private:
  Database db_;
};

}  // namespace nubelia
