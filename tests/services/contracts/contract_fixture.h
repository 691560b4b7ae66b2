#pragma once
// A contract service over a real SQLite file in a temporary data folder, signing with a
// throw-away certificate, and real PDFs to upload.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "services/contracts/contract_service.h"
#include "services/signing/certificate_service.h"
#include "services/signing/signature_service.h"
#include "services/storage/storage_service.h"
#include "support/app_data_support.h"
#include "support/sample_pdfs.h"
#include "support/test_certificates.h"
#include "support/test_support.h"

namespace nubelia::test {

// A new contract's outcome as (the contract when stored, the text for the user either way).
inline std::pair<std::optional<Contract>, std::string> new_contract(const ContractCreated& created) {
  if (!created) return {std::nullopt, created.message()};
  return {created->contract, created->message};
}

class ContractFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(which("openssl")) << "the openssl command is needed to make PKCS#12 files";
    pki_ = std::make_unique<TestPki>(work_.path() / "pki");
    CertSpec user;
    user.subject = {{"CN", "USUARIA FIRMANTE"}};
    user.key_type = "rsa";
    user_p12_ = pki_->make_p12(pki_->issue("user", user), "user.p12", "clave-user");
    CertSpec other;
    other.subject = {{"CN", "CONTRAPARTE FIRMANTE"}};
    other.serial_hex = "02";
    other_p12_ = pki_->make_p12(pki_->issue("other", other), "other.p12", "clave-other");
    credentials_ = {user_p12_.string(), "clave-user"};
    storage_ = std::make_unique<StorageService>((work_.path() / "invoices.db").string());
    service_ = std::make_unique<ContractService>(storage_->contracts(), app_.folders().data("contracts"), signature_);
  }

  // A real PDF in the work folder (outside the contracts folder).
  std::filesystem::path pdf(const std::string& name, const std::string& text = "Contrato, pagina ") {
    auto path = work_.path() / name;
    make_pdf(path, 1, 595.2756, 841.8898, text);
    return path;
  }

  // The PDF signed by the counterparty, as one that arrives by mail.
  std::filesystem::path signed_by_counterparty(const std::string& name) {
    auto unsigned_pdf = pdf("unsigned-" + name);
    auto out = work_.path() / name;
    auto saved = std::exchange(credentials_, std::make_pair(other_p12_.string(), std::string("clave-other")));
    const auto signed_pdf = signature_.sign_pdf(unsigned_pdf.string(), out.string());
    credentials_ = saved;
    EXPECT_TRUE(signed_pdf.ok()) << signed_pdf.message();
    return out;
  }

  size_t files_in_contracts_folder() const {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(service_->contracts_dir())) ++n;
    return n;
  }

  ScopedAppDataDir app_;
  TempDir work_;
  std::unique_ptr<TestPki> pki_;
  std::filesystem::path user_p12_, other_p12_;
  std::pair<std::string, std::string> credentials_;
  CertificateService certs_;
  SignatureService signature_{&certs_, [this] { return credentials_; }};
  std::unique_ptr<StorageService> storage_;
  std::unique_ptr<ContractService> service_;
};

}  // namespace nubelia::test
