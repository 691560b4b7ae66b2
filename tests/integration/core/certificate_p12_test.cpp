// PKCS#12 loading and PEM export against files made by the openssl command.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <filesystem>
#include <functional>

#include "services/signing/certificate_service.h"
#include "support/test_certificates.h"
#include "support/test_support.h"

using namespace nubelia;
using namespace nubelia::test;
namespace fs = std::filesystem;

namespace {

struct CertificateP12 : ::testing::Test {
  TempDir dir;
  TestPki pki{dir.path()};

  void SetUp() override {
    if (!which("openssl")) FAIL() << "the openssl command is needed to make PKCS#12 files";
  }

  IssuedCert person(const std::string& stem, const std::string& key_type = "ec") {
    CertSpec spec;
    spec.subject = {{"serialNumber", "IDCES-22222222J"}, {"GN", "ANA"}, {"SN", "PUIG"}, {"CN", "PUIG ANA - 22222222J"}};
    spec.key_type = key_type;
    return pki.issue(stem, spec);
  }

  unsigned mode_of(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
  }

  // The failure text of a call expected to throw E.
  template <typename E>
  std::string failure_of(const std::function<void()>& call) {
    try {
      call();
    } catch (const E& e) {
      return e.what();
    } catch (const std::exception& e) {
      return std::string("wrong kind: ") + e.what();
    }
    return "no failure";
  }
};

std::string openssl_pem_of_key(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (!key) return "unreadable";
  BIO* out = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(out, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(out, &data);
  std::string s(data, static_cast<size_t>(n));
  BIO_free(out);
  EVP_PKEY_free(key);
  return s;
}

}  // namespace

TEST_F(CertificateP12, ModernAndLegacyFilesLoad) {
  struct Case {
    const char* key_type;
    bool legacy;
    const char* password;
  } cases[] = {
      {"ec", false, "s3cret"}, {"ec", true, "s3cret"}, {"rsa", false, "contraseña"},
      {"rsa", true, "s3cret"}, {"ec", false, ""},      {"rsa", true, ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string name = "user" + std::to_string(n++);
    auto issued = person(name, c.key_type);
    auto p12 = pki.make_p12(issued, name + ".p12", c.password, c.legacy);
    CertificateService svc;
    CertificateInfo info;
    ASSERT_NO_THROW(info = svc.load_certificate(p12.string(), c.password)) << c.key_type << " legacy=" << c.legacy;
    EXPECT_TRUE(svc.is_loaded());
    EXPECT_EQ(info.subject_nif, "IDCES-22222222J");
    EXPECT_EQ(info.holder_name(), "ANA PUIG");
    EXPECT_EQ(info.issuer, "Nubelia Test CA");
    EXPECT_TRUE(info.is_valid);
    EXPECT_EQ(svc.get_certificate_info(), info);
    EXPECT_EQ(svc.get_credentials(), std::make_pair(p12.string(), std::string(c.password)));
    EXPECT_NE(svc.private_key(), nullptr);
    EXPECT_EQ(svc.get_pem_certificate(), issued.cert_pem);
  }
}

TEST_F(CertificateP12, FailedLoadsKeepTheEarlierCertificate) {
  auto good = pki.make_p12(person("good"), "good.p12", "pw");
  auto legacy = pki.make_p12(person("old"), "old.p12", "pw", true);
  auto key_only = pki.make_p12(person("nokey"), "keyonly.p12", "pw", false, P12Content::key_only);
  write_file(dir / "garbage.p12", "this is not a PKCS#12 file");

  CertificateService svc;
  ASSERT_NO_THROW(svc.load_certificate(good.string(), "pw"));
  auto before = svc.get_certificate_info();

  std::string missing = (dir / "missing.p12").string();
  EXPECT_EQ(failure_of<FileNotFoundError>([&] { svc.load_certificate(missing, "pw"); }),
            "Certificate file not found: " + missing);
  EXPECT_EQ(failure_of<InvalidValueError>([&] { svc.load_certificate(good.string(), "wrong"); }),
            "Incorrect certificate password");
  EXPECT_EQ(failure_of<InvalidValueError>([&] { svc.load_certificate(legacy.string(), "wrong"); }),
            "Incorrect certificate password");
  EXPECT_EQ(failure_of<InvalidValueError>([&] { svc.load_certificate(key_only.string(), "pw"); }),
            "Failed to load certificate: No certificate found in .p12 file");
  std::string garbage =
      failure_of<InvalidValueError>([&] { svc.load_certificate((dir / "garbage.p12").string(), "pw"); });
  EXPECT_EQ(garbage.rfind("Failed to load certificate: ", 0), 0u) << garbage;

  EXPECT_EQ(svc.get_certificate_info(), before);
  EXPECT_EQ(svc.get_credentials().first, good.string());
}

TEST_F(CertificateP12, ExpiredCertificateLoadsAsInvalid) {
  CertSpec spec;
  spec.not_before_offset = -10 * 86400;
  spec.not_after_offset = -86400;
  auto p12 = pki.make_p12(pki.issue("expired", spec), "expired.p12", "pw");
  CertificateService svc;
  EXPECT_FALSE(svc.load_certificate(p12.string(), "pw").is_valid);
}

TEST_F(CertificateP12, EmptyServiceAndCertificateWithoutKeyRefuseExports) {
  auto cert_only = pki.make_p12(person("certonly"), "certonly.p12", "pw", false, P12Content::cert_only);
  const std::string no_cert = "No certificate loaded. Call load_certificate() first.";
  fs::path combined = dir / "out_combined.pem";

  CertificateService empty;
  EXPECT_FALSE(empty.is_loaded());
  EXPECT_FALSE(empty.get_certificate_info().has_value());
  EXPECT_EQ(failure_of<InvalidValueError>([&] { empty.get_credentials(); }), no_cert);
  EXPECT_EQ(failure_of<InvalidValueError>([&] { empty.get_pem_certificate(); }), "No certificate loaded");

  CertificateService no_key;
  ASSERT_NO_THROW(no_key.load_certificate(cert_only.string(), "pw"));
  EXPECT_TRUE(no_key.is_loaded());
  EXPECT_EQ(no_key.private_key(), nullptr);
  EXPECT_NO_THROW(no_key.get_pem_certificate());

  for (CertificateService* svc : {&empty, &no_key}) {
    EXPECT_EQ(failure_of<InvalidValueError>([&] { svc->get_pem_private_key(); }), "No private key loaded");
    EXPECT_EQ(failure_of<InvalidValueError>([&] { svc->save_pem_files(dir.path().string()); }), no_cert);
    EXPECT_EQ(failure_of<InvalidValueError>([&] { svc->get_pem_for_requests(); }), no_cert);
    EXPECT_EQ(failure_of<InvalidValueError>([&] { svc->get_combined_pem(); }), no_cert);
    EXPECT_EQ(failure_of<InvalidValueError>([&] { svc->save_combined_pem(combined.string()); }), no_cert);
    EXPECT_FALSE(fs::exists(combined));
  }
}

TEST_F(CertificateP12, ClearForgetsEverything) {
  auto p12 = pki.make_p12(person("u"), "u.p12", "pw");
  CertificateService svc;
  svc.load_certificate(p12.string(), "pw");
  svc.clear();
  EXPECT_FALSE(svc.is_loaded());
  EXPECT_FALSE(svc.get_certificate_info().has_value());
  EXPECT_THROW(svc.get_credentials(), InvalidValueError);
  EXPECT_THROW(svc.get_pem_certificate(), InvalidValueError);
  EXPECT_THROW(svc.get_combined_pem(), InvalidValueError);
}

TEST_F(CertificateP12, PemFilesAreNamedAfterThePkcs12File) {
  fs::create_directory(dir / "certs");
  auto issued = person("named");
  auto plain = pki.make_p12(issued, "certs/empresa.p12", "pw");
  auto dotted = pki.make_p12(issued, "certs/empresa.2024.p12", "pw");

  CertificateService svc;
  svc.load_certificate(plain.string(), "pw");
  auto [cert_path, key_path] = svc.save_pem_files();
  EXPECT_EQ(cert_path, (dir / "certs" / "empresa_cert.pem").string());
  EXPECT_EQ(key_path, (dir / "certs" / "empresa_key.pem").string());
  EXPECT_EQ(read_file(cert_path), issued.cert_pem);
  EXPECT_EQ(mode_of(key_path), 0600u);

  svc.load_certificate(dotted.string(), "pw");
  EXPECT_EQ(svc.save_pem_files().first, (dir / "certs" / "empresa.2024_cert.pem").string());
  EXPECT_EQ(svc.save_combined_pem(), (dir / "certs" / "empresa.2024_combined.pem").string());
  EXPECT_EQ(mode_of(dir / "certs" / "empresa.2024_combined.pem"), 0600u);

  // A bare file name exports into the working folder.
  fs::path old = fs::current_path();
  fs::current_path(dir / "certs");
  svc.load_certificate("empresa.p12", "pw");
  auto bare = svc.save_pem_files();
  fs::current_path(old);
  EXPECT_EQ(bare.first, (fs::canonical(dir / "certs") / "empresa_cert.pem").string());
}

TEST_F(CertificateP12, SavingOverExistingFilesLeavesTheKeyOwnerOnly) {
  auto p12 = pki.make_p12(person("over"), "over.p12", "pw");
  fs::create_directory(dir / "out");
  write_file(dir / "out" / "over_cert.pem", "old");
  write_file(dir / "out" / "over_key.pem", "old");
  ::chmod((dir / "out" / "over_key.pem").c_str(), 0644);
  CertificateService svc;
  svc.load_certificate(p12.string(), "pw");
  auto [cert_path, key_path] = svc.save_pem_files((dir / "out").string());
  EXPECT_EQ(read_file(cert_path), svc.get_pem_certificate());
  EXPECT_EQ(read_file(key_path), svc.get_pem_private_key());
  EXPECT_EQ(mode_of(key_path), 0600u);
}

TEST_F(CertificateP12, TemporaryPemFoldersAreFreshAndPrivate) {
  auto p12 = pki.make_p12(person("tmp"), "tmp.p12", "pw");
  CertificateService svc;
  svc.load_certificate(p12.string(), "pw");
  auto first = svc.get_pem_for_requests();
  auto second = svc.get_pem_for_requests();
  fs::path f1 = fs::path(first.first).parent_path(), f2 = fs::path(second.first).parent_path();
  EXPECT_NE(f1, f2);
  for (const auto& [folder, pair] : {std::make_pair(f1, first), std::make_pair(f2, second)}) {
    EXPECT_EQ(folder.filename().string().rfind("nubelia_cert_", 0), 0u);
    EXPECT_EQ(fs::path(pair.first).filename(), "cert.pem");
    EXPECT_EQ(fs::path(pair.second).filename(), "key.pem");
    EXPECT_EQ(mode_of(folder), 0700u);
    EXPECT_EQ(mode_of(pair.second), 0600u);
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 2);
    fs::remove_all(folder);
  }
}

TEST_F(CertificateP12, KeyPemIsTheTraditionalFormAndCombinedReadsBack) {
  struct Case {
    const char* key_type;
    const char* header;
  } cases[] = {
      {"rsa", "-----BEGIN RSA PRIVATE KEY-----\n"},
      {"ec", "-----BEGIN EC PRIVATE KEY-----\n"},
  };
  for (const auto& c : cases) {
    auto issued = person(std::string("k") + c.key_type, c.key_type);
    auto p12 = pki.make_p12(issued, std::string("k") + c.key_type + ".p12", "pw");
    CertificateService svc;
    svc.load_certificate(p12.string(), "pw");
    std::string key = svc.get_pem_private_key();
    EXPECT_EQ(key.rfind(c.header, 0), 0u) << c.key_type;
    EXPECT_EQ(key.back(), '\n');
    EXPECT_EQ(openssl_pem_of_key(key), issued.key_pem) << "the same key";

    std::string combined = svc.get_combined_pem();
    EXPECT_EQ(combined, key + "\n" + svc.get_pem_certificate());
    EXPECT_EQ(combined.find("\n\n"), combined.rfind("\n\n"));  // exactly one empty line
    BIO* bio = BIO_new_mem_buf(combined.data(), static_cast<int>(combined.size()));
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);  // skips the key block
    BIO_free(bio);
    ASSERT_NE(cert, nullptr);
    EXPECT_EQ(X509_cmp(cert, svc.certificate().get()), 0);
    X509_free(cert);
  }
}

TEST_F(CertificateP12, KeyWithoutTraditionalFormCannotBeExported) {
  CertSpec spec;
  spec.key_type = "ed25519";
  auto p12 = pki.make_p12(pki.issue("ed", spec), "ed.p12", "pw");
  CertificateService svc;
  ASSERT_NO_THROW(svc.load_certificate(p12.string(), "pw"));
  EXPECT_THROW(svc.get_pem_private_key(), InvalidValueError);
  EXPECT_THROW(svc.get_pem_for_requests(), InvalidValueError);
}
