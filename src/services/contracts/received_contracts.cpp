// Contracts that arrive already signed by the counterparty: imported as "received" and
// counter-signed by the user as the second party.
#include "services/contracts/contract_service.h"

#include "services/contracts/contract_files.h"
#include "services/signing/signature_service.h"

namespace nubelia {
namespace fs = std::filesystem;
using namespace contract_files;

// Only the copying and storing sit in the try block; an exception from the signature check reaches
// the caller.
ContractCreated ContractService::import_received_contract(const std::string& title,
                                                          const std::string& counterparty_name,
                                                          const std::string& counterparty_email,
                                                          const std::string& pdf_source_path,
                                                          const std::optional<std::string>& notes) {
  // The e-mail address may be empty: a received contract need not be mailed back.
  if (auto intake = check_intake(title, counterparty_name, nullptr, pdf_source_path); !intake)
    return {intake.code(), intake.message()};
  // Signatures are counted, not judged: a broken one still shows the counterparty signed.
  const auto verification = signature_.verify_signature(pdf_source_path);
  // A result without "signature_count", or with one that is not an integer, counts as zero, so the
  // import is refused rather than assumed to be signed.
  const auto count_it = verification.find("signature_count");
  const long long count =
      count_it != verification.end() && count_it->is_number_integer() ? count_it->get<long long>() : 0;
  if (count == 0)
    return {ContractRefusal::no_signatures, "The received PDF has no digital signatures. Use 'New Contract' instead."};
  try {
    // RECEIVED makes store_new record the copy as the signed PDF too, which is where
    // counter_sign_contract looks first.
    Contract c = store_new(title, counterparty_name, counterparty_email, pdf_source_path, notes, "_received",
                           ContractStatus::RECEIVED);
    return NewContract{std::move(c), "Contract imported with " + std::to_string(count) + " existing signature(s)"};
  } catch (const std::exception& e) {
    return {ContractRefusal::failed, std::string("Error importing contract: ") + e.what()};
  }
}

ContractResult ContractService::counter_sign_contract(long long contract_id) {
  const auto row = storage_.get_contract(contract_id);
  if (!row) return {ContractRefusal::not_found, "Contract not found"};
  const Contract& c = *row;
  if (!c.can_counter_sign())
    return {ContractRefusal::wrong_status,
            "Contract cannot be counter-signed in current status: " + c.status_display()};
  // The second signature must go on the file that carries the first, so the signed path wins; the
  // plain path serves rows that have no signed one.
  const std::string source =
      c.signed_pdf_path && !c.signed_pdf_path->empty() ? *c.signed_pdf_path : c.pdf_path.value_or("");
  std::error_code ec;
  // The empty test comes first because an empty path names no file; the message then ends after
  // the colon.
  if (source.empty() || !fs::exists(source, ec)) {
    return {ContractRefusal::pdf_missing, "Contract PDF not found: " + source};
  }
  // The stem comes from `pdf_path` even when the source is the signed file, as that name holds the
  // "_received" marker: "20250314_101500_Lease_received.pdf" leads to
  // "20250314_101500_Lease_countersigned_20250316_120000.pdf".
  auto signed_path =
      sign_into(source, derived_stem(c.pdf_path.value_or(""), "_received", "_countersigned_" + file_stamp()),
                "Contrafirma de contrato");
  if (!signed_path) return {signed_path.code(), signed_path.message()};
  // Goes straight to "fully_signed", since the counterparty signed before the import. The new file
  // is recorded as the final PDF, the one that mail() prefers for a send-back.
  storage_.update_contract_status(contract_id, "fully_signed", {.final_pdf_path = signed_path->string()});
  return std::string("Contract counter-signed successfully");
}

}  // namespace nubelia
