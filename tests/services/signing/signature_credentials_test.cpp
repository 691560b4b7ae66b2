/*
 * Checks how signing turns the answer of a credentials callable into either a usable path and
 * password or one exact message. The callable is handed to the service at construction and
 * consulted by sign_pdf, whose result carries the message on failure. The rows follow the order of
 * the checks: callable present, callable succeeds, path not empty, file exists, password not
 * empty.
 */
#include <gtest/gtest.h>

#include "services/signing/signature_service.h"
#include "support/test_support.h"

using namespace nubelia;
using namespace nubelia::test;

TEST(SignatureCredentials, RefusalsComeBeforeAnyFileIsLookedAt) {
  TempDir dir;
  // One byte is enough: these cases need the certificate file only to exist, not to be readable as
  // a certificate.
  write_file(dir / "cert.p12", "x");
  const std::string cert = (dir / "cert.p12").string();
  const std::string missing = (dir / "none.p12").string();
  struct Case {
    const char* name;
    SignatureService::CredentialsFn fn;
    std::string message;
  } cases[] = {
      {"no callable", nullptr, "No certificate credentials configured."},
      {"callable fails", []() -> std::pair<std::string, std::string> { throw std::runtime_error("store locked"); },
       "Failed to get certificate credentials: store locked"},
      {"empty path", [] { return std::make_pair(std::string(), std::string("pw")); },
       "No certificate configured. Please configure certificate in Settings."},
      {"missing file before empty password", [&] { return std::make_pair(missing, std::string()); },
       "Certificate file not found: " + missing},
      {"empty password", [&] { return std::make_pair(cert, std::string()); },
       "Certificate password not configured. Please enter password in Settings."},
  };
  for (auto& c : cases) {
    SignatureService service(nullptr, c.fn);
    // The PDF does not exist either: the certificate message wins.
    const auto ok_signed = service.sign_pdf((dir / "in.pdf").string(), (dir / "out.pdf").string());
    const bool ok = ok_signed.ok();
    const std::string message = ok ? ok_signed.value() : ok_signed.message();
    EXPECT_FALSE(ok) << c.name;
    EXPECT_EQ(message, c.message) << c.name;
    EXPECT_FALSE(std::filesystem::exists(dir / "out.pdf"));
  }
  // With usable credentials the third element, the error text, is empty.
  SignatureService usable(nullptr, [&] { return std::make_pair(cert, std::string("pw")); });
  EXPECT_EQ(usable.read_cert_credentials(), std::make_tuple(cert, std::string("pw"), std::string()));
}
