#pragma once
// The signing workflow of PDF contracts with one counterparty. Outgoing: a draft upload is
// signed by the user, mailed, and completed with the PDF the counterparty returns.
// Incoming: a PDF the counterparty already signed is imported and counter-signed. Every
// file lives in the contracts folder; rows go through the contract store.
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "models/contract.h"
#include "services/storage/contract_store.h"
#include "utils/json.h"
#include "utils/outcome.h"

namespace nubelia {

class SignatureService;
class EmailService;

// Why a contract step was refused; refusals are answers, not errors.
enum class ContractRefusal {
  not_found,
  wrong_status,    // the step does not apply in the contract's current status
  pdf_missing,     // a file the step reads is not there
  pdf_refused,     // the file is not a readable PDF
  incomplete,      // a required field of a new contract is blank
  no_signatures,   // a received contract carries no signature
  signing_failed,  // the signature service could not sign
  no_mailer,       // no mail service configured
  send_failed,     // the mail service refused or failed
  failed,          // any other failure; the text says what
};
// The message for the user when done; the refusal with its code and text otherwise.
using ContractResult = Outcome<std::string, ContractRefusal>;
// A contract stored from an upload, with the message for the user.
struct NewContract {
  Contract contract;
  std::string message;
};
using ContractCreated = Outcome<NewContract, ContractRefusal>;

class ContractService {
 public:
  // Used only when the data folder cannot be resolved: relative to the working folder.
  static constexpr const char* kFallbackContractsDir = "data/contracts";

  // Creates the contracts folder `folder` ("contracts" of the data folders, else the
  // fallback); throws when even the fallback cannot be created. `email` may be null (no SMTP).
  ContractService(ContractStore storage, const std::filesystem::path& folder, SignatureService& signature,
                  std::shared_ptr<EmailService> email = nullptr);

  SignatureService& signature() const { return signature_; }
  const std::filesystem::path& contracts_dir() const { return contracts_dir_; }
  // The mail service may be swapped at any time when the SMTP settings change; each
  // operation reads it when it runs.
  void set_email(std::shared_ptr<EmailService> email);
  std::shared_ptr<EmailService> email() const;

  // The signer's visible-stamp setting, read at every signing so a change applies at once.
  bool visual_signature_enabled() const;

  ContractCreated create_contract(const std::string& title, const std::string& counterparty_name,
                                  const std::string& counterparty_email, const std::string& pdf_source_path,
                                  const std::optional<std::string>& notes = std::nullopt);
  // Errors of the store or the signature service reach the caller.
  ContractResult sign_contract(long long contract_id);
  ContractResult mark_completed(long long contract_id, const std::string& final_pdf_path);
  ContractResult delete_contract(long long contract_id);

  std::optional<Contract> get_contract(long long contract_id) const;
  std::vector<Contract> get_all_contracts() const;  // newest first
  std::vector<Contract> get_contracts_by_status(ContractStatus status) const;
  // {"signed": ..., "final": ...} for the files that exist, or {"error": "Contract not found"}.
  Json verify_contract_signatures(long long contract_id) const;

  // Mailing. A mail that went out is answered as sent even when recording it fails.
  ContractResult send_contract(long long contract_id, const std::optional<std::string>& email_subject = std::nullopt,
                               const std::optional<std::string>& email_body = std::nullopt);
  ContractResult send_back_contract(long long contract_id,
                                    const std::optional<std::string>& email_subject = std::nullopt,
                                    const std::optional<std::string>& email_body = std::nullopt);

  // Contracts that arrive signed by the counterparty.
  ContractCreated import_received_contract(const std::string& title, const std::string& counterparty_name,
                                           const std::string& counterparty_email, const std::string& pdf_source_path,
                                           const std::optional<std::string>& notes = std::nullopt);
  ContractResult counter_sign_contract(long long contract_id);

 private:
  // Signs `source` as the next party into a new file of the folder named by `stem`: the
  // path written, or the signature service's refusal.
  Outcome<std::filesystem::path, ContractRefusal> sign_into(const std::string& source, const std::string& stem,
                                                            const std::string& reason);
  // The first reason to refuse an upload: missing file, blank title, name or (when
  // required) e-mail, or a file that is not a readable PDF.
  static Outcome<void, ContractRefusal> check_intake(const std::string& title, const std::string& counterparty_name,
                                                     const std::string* required_email,
                                                     const std::string& pdf_source_path);
  // Copies a new upload in and stores its row; the guarded part of create and import.
  Contract store_new(const std::string& title, const std::string& counterparty_name,
                     const std::string& counterparty_email, const std::string& pdf_source_path,
                     const std::optional<std::string>& notes, const char* kind, ContractStatus status);
  ContractResult mail(long long contract_id, bool send_back, const std::optional<std::string>& email_subject,
                      const std::optional<std::string>& email_body);

  ContractStore storage_;
  SignatureService& signature_;
  std::filesystem::path contracts_dir_;
  mutable std::mutex email_mutex_;
  std::shared_ptr<EmailService> email_;
};

}  // namespace nubelia
