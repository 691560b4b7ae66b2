#pragma once
// A throw-away certificate authority for tests: certificates with chosen subjects, dates
// and serials (built with OpenSSL), and PKCS#12 files made by the openssl command, with
// modern or legacy (RC2/3DES) protection.
#include <ctime>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace nubelia::test {

struct CertSpec {
  // Subject attributes in stored order: short name or dotted OID, then the UTF-8 value.
  std::vector<std::pair<std::string, std::string>> subject{{"CN", "Test Holder"}};
  std::string serial_hex = "01";
  // Validity, in seconds relative to now unless the absolute fields are set.
  long not_before_offset = -3600;
  long not_after_offset = 365L * 86400;
  std::time_t not_before_abs = 0;
  std::time_t not_after_abs = 0;
  std::string key_type = "ec";  // "ec" (P-256), "rsa" (2048) or "ed25519"
  bool server = false;          // adds subjectAltName localhost / 127.0.0.1 and serverAuth
};

struct IssuedCert {
  std::filesystem::path cert_path;  // PEM
  std::filesystem::path key_path;   // PEM (PKCS#8)
  std::string cert_pem;
  std::string key_pem;
};

enum class P12Content { both, cert_only, key_only };

class TestPki {
 public:
  // Creates a self-signed CA in `dir` with these subject attributes.
  explicit TestPki(std::filesystem::path dir,
                   std::vector<std::pair<std::string, std::string>> ca_subject = {{"CN", "Nubelia Test CA"}});
  const std::filesystem::path& ca_cert_path() const { return ca_.cert_path; }
  const IssuedCert& ca() const { return ca_; }

  // Signs a certificate with the CA; files are `stem`.crt and `stem`.key in the folder.
  IssuedCert issue(const std::string& stem, const CertSpec& spec) const;

  // Runs `openssl pkcs12 -export`; throws with openssl's output when it fails.
  std::filesystem::path make_p12(const IssuedCert& cert, const std::string& file_name, const std::string& password,
                                 bool legacy = false, P12Content content = P12Content::both) const;

 private:
  std::filesystem::path dir_;
  IssuedCert ca_;
};

}  // namespace nubelia::test
