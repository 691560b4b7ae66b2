/*
 * Carries a contract through its life: an upload is checked, copied into the contracts folder and
 * stored as a row, later signed, completed or deleted. Each step that changes a stored contract
 * reads its row afresh, tests the status and the files it needs, writes the new PDF and only then
 * updates the row, so that a row does not point at a file still to be written. Files enter the
 * folder through copy_in or a TempFile, and their names derive from the first copy's name. The
 * mail service is the one member replaced after construction, hence its mutex.
 */
#include "services/contracts/contract_service.h"

#include "services/contracts/contract_files.h"
#include "services/signing/signature_service.h"
#include "utils/json.h"
#include "utils/logging.h"
#include "utils/text.h"

namespace nubelia {
namespace fs = std::filesystem;
using namespace contract_files;

namespace {

std::shared_ptr<spdlog::logger> logger() { return get_logger("services.contracts"); }

// A null or empty path counts as absent, and so does one whose lookup fails, because the error
// goes into `ec` instead of being thrown.
bool file_exists(const std::optional<std::string>& path) {
  std::error_code ec;
  return path && !path->empty() && fs::exists(*path, ec);
}

// Returns a folder that exists or throws. An error while preparing the given folder is logged and
// leads to the fallback.
fs::path contracts_folder(const fs::path& given) {
  try {
    fs::path folder = given;
    std::error_code ec;
    fs::create_directories(folder, ec);  // a folder that cannot be made takes the fallback below
    // Decides by the result and not by `ec`: the path may exist as a plain file, which is no use
    // as a folder.
    if (fs::is_directory(folder)) return folder;
    logger()->warn("Contracts folder {} unavailable; using {}", folder.string(),
                   ContractService::kFallbackContractsDir);
  } catch (const std::exception& e) {
    logger()->warn("Data folder unavailable ({}); using {}", e.what(), ContractService::kFallbackContractsDir);
  }
  // Outside the try block on purpose: with no folder left to turn to, a failure here has to leave
  // the constructor as an exception.
  fs::path fallback = ContractService::kFallbackContractsDir;
  fs::create_directories(fallback);
  return fallback;
}

}  // namespace

ContractService::ContractService(ContractStore storage, const std::filesystem::path& folder,
                                 SignatureService& signature, std::shared_ptr<EmailService> email)
    : storage_(std::move(storage)),
      signature_(signature),
      contracts_dir_(contracts_folder(folder)),
      email_(std::move(email)) {}

void ContractService::set_email(std::shared_ptr<EmailService> email) {
  std::lock_guard lock(email_mutex_);
  email_ = std::move(email);
}

// Returns a copy of the pointer made under the lock, so the lock is not held while mail is being
// sent and a swap need not wait for it.
std::shared_ptr<EmailService> ContractService::email() const {
  std::lock_guard lock(email_mutex_);
  return email_;
}

bool ContractService::visual_signature_enabled() const { return signature_.visible_signature(); }

// Copies the file first and saves the row second, since the row needs the copy's final path.
// Exceptions pass through to create and import, which turn them into a `failed` refusal.
Contract ContractService::store_new(const std::string& title, const std::string& counterparty_name,
                                    const std::string& counterparty_email, const std::string& pdf_source_path,
                                    const std::optional<std::string>& notes, const char* kind, ContractStatus status) {
  const std::string prefix = file_stamp() + "_" + safe_title(title);
  // The attempt number goes before `kind`, not at the end. With the title Lease, attempt 1 gives
  // "20250314_101500_Lease_original.pdf" and attempt 2 "20250314_101500_Lease_2_original.pdf", so
  // derived_stem still finds the marker and the signed file becomes
  // "20250314_101500_Lease_2_signed.pdf".
  const fs::path copy = copy_in(pdf_source_path, contracts_dir_, [&](int attempt) {
    return prefix + (attempt == 1 ? "" : "_" + std::to_string(attempt)) + kind + ".pdf";
  });
  Contract row;
  row.title = strip_unicode(title);
  row.counterparty_name = strip_unicode(counterparty_name);
  row.counterparty_email = strip_unicode(counterparty_email);
  row.pdf_path = copy.string();
  // A received PDF is original and signed version at once, so both columns name the same copy;
  // counter-signing and verification then find it as the signed file.
  if (status == ContractStatus::RECEIVED) row.signed_pdf_path = copy.string();
  row.status = status;
  row.notes = notes;
  const auto id = storage_.save_contract(row);
  // Read back so that the caller gets the row as the store holds it, not the one assembled here.
  auto stored = storage_.get_contract(id);
  if (!stored) throw std::runtime_error("the new contract row cannot be read back");
  return *std::move(stored);
}

// Blank means empty after strip_unicode, the same treatment store_new gives these fields, so what
// passes here is not stored empty. A null `required_email` skips the address check. The PDF itself
// is examined last, after the cheaper tests.
Outcome<void, ContractRefusal> ContractService::check_intake(const std::string& title,
                                                             const std::string& counterparty_name,
                                                             const std::string* required_email,
                                                             const std::string& pdf_source_path) {
  std::error_code ec;
  if (!fs::exists(pdf_source_path, ec)) return {ContractRefusal::pdf_missing, "PDF file not found: " + pdf_source_path};
  if (strip_unicode(title).empty()) return {ContractRefusal::incomplete, "Contract title is required"};
  if (strip_unicode(counterparty_name).empty()) return {ContractRefusal::incomplete, "Counterparty name is required"};
  if (required_email && strip_unicode(*required_email).empty())
    return {ContractRefusal::incomplete, "Counterparty email is required"};
  if (auto refusal = pdf_refusal(pdf_source_path)) return {ContractRefusal::pdf_refused, *refusal};
  return {};
}

ContractCreated ContractService::create_contract(const std::string& title, const std::string& counterparty_name,
                                                 const std::string& counterparty_email,
                                                 const std::string& pdf_source_path,
                                                 const std::optional<std::string>& notes) {
  if (auto intake = check_intake(title, counterparty_name, &counterparty_email, pdf_source_path); !intake)
    return {intake.code(), intake.message()};
  try {
    Contract c = store_new(title, counterparty_name, counterparty_email, pdf_source_path, notes, "_original",
                           ContractStatus::DRAFT);
    return NewContract{std::move(c), "Contract created successfully"};
  } catch (const std::exception& e) {
    return {ContractRefusal::failed, std::string("Error creating contract: ") + e.what()};
  }
}

// Signs into a temporary file and publishes it only on success. If signing is refused or throws,
// `temp` goes out of scope and removes the partial file, so no half-signed PDF gets a contract
// name.
Outcome<fs::path, ContractRefusal> ContractService::sign_into(const std::string& source, const std::string& stem,
                                                              const std::string& reason) {
  TempFile temp(contracts_dir_);
  auto signed_pdf =
      signature_.sign_pdf(source, temp.path().string(), reason, "Spain", std::nullopt, visual_signature_enabled());
  if (!signed_pdf) return {ContractRefusal::signing_failed, signed_pdf.message()};
  return temp.publish(contracts_dir_, numbered(stem));
}

ContractResult ContractService::sign_contract(long long contract_id) {
  const auto row = storage_.get_contract(contract_id);
  if (!row) return {ContractRefusal::not_found, "Contract not found"};
  const Contract& c = *row;
  if (!c.can_sign()) {
    return {ContractRefusal::wrong_status, "Contract cannot be signed in current status: " + c.status_display()};
  }
  // A missing path becomes an empty string, which file_exists reports as absent, so that row is
  // refused here as well.
  const std::string original = c.pdf_path.value_or("");
  if (!file_exists(original)) return {ContractRefusal::pdf_missing, "Original PDF not found: " + original};
  // The original's name already starts with a time stamp, so only the marker changes:
  // "..._Lease_original.pdf" leads to "..._Lease_signed.pdf", or "..._Lease_signed_2.pdf" if that
  // name is taken.
  auto signed_path = sign_into(original, derived_stem(original, "_original", "_signed"), "Firma de contrato");
  if (!signed_path) return {signed_path.code(), signed_path.message()};
  storage_.update_contract_status(contract_id, "user_signed", {.signed_pdf_path = signed_path->string()});
  return std::string("Contract signed successfully");
}

ContractResult ContractService::mark_completed(long long contract_id, const std::string& final_pdf_path) {
  const auto row = storage_.get_contract(contract_id);
  if (!row) return {ContractRefusal::not_found, "Contract not found"};
  const Contract& c = *row;
  if (!c.can_complete()) {
    return {ContractRefusal::wrong_status, "Contract cannot be completed in current status: " + c.status_display()};
  }
  std::error_code ec;
  // The returned PDF is checked before the copy, so a missing or unreadable file leaves folder and
  // row as they were.
  if (!fs::exists(final_pdf_path, ec)) return {ContractRefusal::pdf_missing, "Final PDF not found: " + final_pdf_path};
  if (auto refusal = pdf_refusal(final_pdf_path)) return {ContractRefusal::pdf_refused, *refusal};
  try {
    // The name builds on the original's, not on that of the file handed in:
    // "20250314_101500_Lease_original.pdf" gives the stem
    // "20250314_101500_Lease_final_20250402_093000". The contract's files thus sort together
    // whatever the counterparty called theirs.
    const std::string stem = derived_stem(c.pdf_path.value_or(""), "_original", "_final_" + file_stamp());
    const fs::path copy = copy_in(final_pdf_path, contracts_dir_, numbered(stem));
    storage_.update_contract_status(contract_id, "fully_signed", {.final_pdf_path = copy.string()});
    return std::string("Contract marked as completed");
  } catch (const std::exception& e) {
    return {ContractRefusal::failed, std::string("Error completing contract: ") + e.what()};
  }
}

std::optional<Contract> ContractService::get_contract(long long contract_id) const {
  return storage_.get_contract(contract_id);
}

std::vector<Contract> ContractService::get_all_contracts() const { return storage_.get_all_contracts(); }

std::vector<Contract> ContractService::get_contracts_by_status(ContractStatus status) const {
  // The store filters by the status text, so the enum value is converted first.
  return storage_.get_contracts_by_status(contract_status_value(status));
}

ContractResult ContractService::delete_contract(long long contract_id) {
  const auto row = storage_.get_contract(contract_id);
  if (!row) return {ContractRefusal::not_found, "Contract not found"};
  const Contract& c = *row;
  if (c.status != ContractStatus::DRAFT) return {ContractRefusal::wrong_status, "Only draft contracts can be deleted"};
  try {
    // Files go before the row. If a removal throws, the row stays and still names them, and a
    // second call skips those already gone because file_exists is then false.
    for (const auto& path : {c.pdf_path, c.signed_pdf_path, c.final_pdf_path}) {
      if (!file_exists(path)) continue;
      if (!written_here(*path, contracts_dir_)) {
        // A row may name a file elsewhere (edited, or from another version); only the
        // folder's own files go.
        logger()->warn("Contract {}: {} is not a file of the contracts folder; left in place", contract_id, *path);
        continue;
      }
      fs::remove(*path);
    }
    storage_.delete_contract(contract_id);
    return std::string("Contract deleted");
  } catch (const std::exception& e) {
    return {ContractRefusal::failed, std::string("Error deleting contract: ") + e.what()};
  }
}

Json ContractService::verify_contract_signatures(long long contract_id) const {
  const auto row = storage_.get_contract(contract_id);
  if (!row) return {{"error", "Contract not found"}};
  const Contract& c = *row;
  // Starts as an object so that a contract without files on disk answers {} and not null.
  Json out = Json::object();
  if (file_exists(c.signed_pdf_path)) out["signed"] = signature_.verify_signature(*c.signed_pdf_path);
  if (file_exists(c.final_pdf_path)) out["final"] = signature_.verify_signature(*c.final_pdf_path);
  return out;
}

}  // namespace nubelia
