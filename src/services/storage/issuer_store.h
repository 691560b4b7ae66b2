#pragma once
// The issuer roster and each issuer's binding to production with its lifecycle log.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "models/master_data.h"
#include "services/storage/database.h"
#include "services/storage/storage_records.h"

namespace nubelia {

class RecordTransaction;

// An issuer of the roster as its row holds it: the saved fields with the row's id and
// creation time (empty for NULL). A null text reads as "", a null activity as "business",
// an empty or null regime key as "01" and a null rate as 15.0. A rate the column holds as a
// text no number can be read from is kept in `unread_rate` (the figure then reads 15.0),
// so the lists show it as it is stored.
struct StoredIssuer : RosterIssuer {
  std::int64_t id = 0;
  std::optional<std::string> unread_rate;
  std::string created_at;

  // id, nif, name, address, email, phone, postal_code, town, province, notes, activity_type,
  // irpf_rate, default_clave_regimen, is_manager, created_at: the form the pages and the
  // reports show.
  Json to_dict() const;

  friend bool operator==(const StoredIssuer&, const StoredIssuer&) = default;
};

// An issuer's binding to production as its row holds it; each part absent for NULL, and all
// absent when there is no row.
struct IssuerCommitment {
  std::optional<std::string> commitment;
  std::optional<std::string> commitment_until;
  std::optional<std::string> ended_at;

  friend bool operator==(const IssuerCommitment&, const IssuerCommitment&) = default;
};

// One entry of the production lifecycle log.
struct LifecycleEntry {
  std::int64_t id = 0;
  std::string issuer_nif;
  std::string action;
  std::string timestamp;
  std::optional<std::string> reason;  // absent for NULL

  friend bool operator==(const LifecycleEntry&, const LifecycleEntry&) = default;
};

class IssuerStore {
 public:
  explicit IssuerStore(Database db) : db_(std::move(db)) {}

  // ---- issuers (storage_issuers.cpp) -------------------------------------------------
  //
  // NIFs are matched exactly as passed; callers store them in normalize_nif form.

  // Upsert by NIF; the row id after the call. Keeps id, created_at and the commitment.
  std::int64_t save_issuer(const IssuerData& issuer) const;
  std::vector<StoredIssuer> get_all_issuers() const;  // oldest first
  std::optional<StoredIssuer> get_issuer(const std::string& nif) const;
  // Makes this issuer the only Manager, in one transaction; false for an unknown NIF.
  bool set_issuer_manager(const std::string& nif) const;
  std::optional<StoredIssuer> get_manager_issuer() const;  // the lowest id carrying the flag
  std::int64_t get_issuer_count() const;
  std::int64_t count_invoices_by_issuer(const std::string& nif) const;
  bool delete_issuer(const std::string& nif) const;

  // ---- issuer binding to production (storage_commitment.cpp) -------------------------

  // All parts absent for an empty or unknown NIF.
  IssuerCommitment get_issuer_commitment(const std::string& nif) const;
  // A row that has to be created takes `issuer_name` (the issuer of the invoice that binds
  // it), so the roster never gains a nameless issuer.
  void set_issuer_commitment(const std::string& nif, const std::optional<std::string>& commitment,
                             const std::optional<std::string>& commitment_until = std::nullopt,
                             const std::string& issuer_name = {}) const;
  // The user's confirmation of production: the issuer bound ("production"), a row created
  // when missing. An end date that has not passed (UTC day) or is not a readable date is
  // kept, so confirming again can never shorten a commitment; otherwise the new binding
  // starts open (null end date) and the next production invoice sets its end.
  void confirm_production_commitment(const std::string& nif) const;
  // The NIFs whose commitment is "production" now.
  std::vector<std::string> production_bound_nifs() const;
  // Ends the binding: commitment emptied, `ended_at` (UTC now when empty) stamped, the end
  // date kept. Creates no row.
  void clear_issuer_commitment(const std::string& nif, const std::optional<std::string>& ended_at = std::nullopt) const;
  // Returns the new row id; 0 (nothing written) for an empty NIF or action.
  std::int64_t log_verifactu_lifecycle(const std::string& issuer_nif, const std::string& action,
                                       const std::string& reason = {}) const;
  // Whether the issuer's binding has an end date (NULL or no row: none), as the record's
  // transaction sees it.
  bool has_commitment_end(const RecordTransaction& tx, const std::string& nif) const;
  // Binds the issuer to production until `until` and logs the start, in the record's own
  // transaction: both or neither. A row that has to be created takes the issuer's name.
  struct ProductionBinding {
    std::string nif;
    std::string issuer_name;
    std::string until;
    std::string reason;  // the lifecycle log's reason for the start
  };
  void bind_to_production(const RecordTransaction& tx, const ProductionBinding& binding) const;
  // Newest first; every issuer's for "".
  std::vector<LifecycleEntry> list_verifactu_lifecycle(const std::string& issuer_nif = {}) const;

 private:
  Database db_;
};

}  // namespace nubelia
