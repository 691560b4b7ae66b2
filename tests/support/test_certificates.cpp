/*
 * Builds X.509 certificates and keys in memory with OpenSSL, writes them as PEM files and bundles
 * them into PKCS#12 through the openssl command. The constructor makes the self-signed root with
 * the same routine that later makes the leaf certificates; whether a CA certificate and key are
 * passed in decides who signs. The root is kept as PEM text and parsed again for each leaf, so no
 * OpenSSL object outlives a call. Failed checks on OpenSSL calls surface as exceptions that carry
 * the library's own error text.
 */
#include "support/test_certificates.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>

#include "support/test_support.h"

namespace nubelia::test {
namespace fs = std::filesystem;

namespace {

// The free function is a template argument, so the deleter holds no state and a
// default-constructed one already knows how to release its object.
template <typename T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using PKey = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Deleter<X509, X509_free>>;

void check(bool ok, const char* what) {
  if (!ok) {
    char buf[256] = {0};
    // ERR_get_error takes the oldest entry off OpenSSL's error queue, which is usually the closest
    // to the cause.
    ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
    throw std::runtime_error(std::string("test PKI: ") + what + ": " + buf);
  }
}

// Any type other than "rsa" and "ed25519" gives a P-256 key, a misspelt one included.
PKey make_key(const std::string& type) {
  EVP_PKEY* key = nullptr;
  if (type == "rsa")
    key = EVP_RSA_gen(2048);
  else if (type == "ed25519")
    key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  else
    key = EVP_EC_gen("P-256");
  check(key != nullptr, "key generation");
  return PKey(key);
}

void fill_name(X509_NAME* name, const std::vector<std::pair<std::string, std::string>>& attrs) {
  for (const auto& [field, value] : attrs) {
    ASN1_OBJECT* obj = OBJ_txt2obj(field.c_str(), 0);
    check(obj != nullptr, "attribute name");
    // The length -1 means the value ends at its first NUL; the position -1 with set 0 appends it
    // as a separate RDN, which keeps the order of the list.
    int ok = X509_NAME_add_entry_by_OBJ(name, obj, MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(value.c_str()),
                                        -1, -1, 0);
    ASN1_OBJECT_free(obj);
    check(ok == 1, "subject attribute");
  }
}

void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  // The context hands both certificates to the extension parser, for values that are derived from
  // the issuer or the subject.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(ext != nullptr, "extension");
  // X509_add_ext stores a copy, so the extension made here still has to be freed.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

std::string pem_cert(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  // The data pointer refers to the BIO's own buffer, so the text must be copied before BIO_free.
  std::string s(data, static_cast<size_t>(n));
  BIO_free(bio);
  return s;
}

std::string pem_key(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string s(data, static_cast<size_t>(n));
  BIO_free(bio);
  return s;
}

// A non-zero absolute time wins and the offset is then ignored; 0 means "not set", so the epoch
// itself cannot be asked for this way. An offset of -3600 gives one hour ago.
void set_time(ASN1_TIME* t, std::time_t abs, long offset) {
  if (abs)
    check(ASN1_TIME_set(t, abs) != nullptr, "validity");
  else
    check(X509_gmtime_adj(t, offset) != nullptr, "validity");
}

// Null CA arguments make the certificate its own issuer, signed with its own new key. The
// signature covers the fields, so it comes after all of them are set.
IssuedCert build(const fs::path& dir, const std::string& stem, const CertSpec& spec, X509* ca_cert, EVP_PKEY* ca_key,
                 bool is_ca) {
  PKey key = make_key(spec.key_type);
  Cert cert(X509_new());
  // The version field counts from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  BIGNUM* bn = nullptr;
  check(BN_hex2bn(&bn, spec.serial_hex.c_str()) > 0, "serial");
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  set_time(X509_getm_notBefore(cert.get()), spec.not_before_abs, spec.not_before_offset);
  set_time(X509_getm_notAfter(cert.get()), spec.not_after_abs, spec.not_after_offset);
  X509_set_pubkey(cert.get(), key.get());
  fill_name(X509_get_subject_name(cert.get()), spec.subject);
  X509* issuer = ca_cert ? ca_cert : cert.get();
  // The subject must be filled in before this line, because a self-signed certificate copies its
  // issuer name from itself.
  X509_set_issuer_name(cert.get(), X509_get_subject_name(issuer));
  if (is_ca) {
    add_ext(cert.get(), issuer, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(cert.get(), issuer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add_ext(cert.get(), issuer, NID_basic_constraints, "CA:FALSE");
    if (spec.server) {
      add_ext(cert.get(), issuer, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
      add_ext(cert.get(), issuer, NID_ext_key_usage, "serverAuth");
    } else {
      add_ext(cert.get(), issuer, NID_ext_key_usage, "clientAuth");
    }
  }
  EVP_PKEY* signer = ca_key ? ca_key : key.get();
  // Ed25519 takes no separate digest and X509_sign expects null for it. The signer's key decides,
  // not the new one: an "ed25519" leaf under the P-256 root is signed with SHA-256.
  const EVP_MD* md = EVP_PKEY_get_id(signer) == EVP_PKEY_ED25519 ? nullptr : EVP_sha256();
  check(X509_sign(cert.get(), signer, md) > 0, "signing");

  IssuedCert out;
  out.cert_pem = pem_cert(cert.get());
  out.key_pem = pem_key(key.get());
  out.cert_path = dir / (stem + ".crt");
  out.key_path = dir / (stem + ".key");
  write_file(out.cert_path, out.cert_pem);
  write_file(out.key_path, out.key_pem);
  return out;
}

PKey read_key(const std::string& pem) {
  // The BIO reads straight from the string without copying it, so the string has to stay alive
  // until BIO_free.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  check(key != nullptr, "CA key");
  return PKey(key);
}

Cert read_cert(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  check(cert != nullptr, "CA certificate");
  return Cert(cert);
}

}  // namespace

TestPki::TestPki(fs::path dir, std::vector<std::pair<std::string, std::string>> ca_subject) : dir_(std::move(dir)) {
  fs::create_directories(dir_);
  CertSpec spec;
  spec.subject = std::move(ca_subject);
  // Ten years of 365 days, so the root outlasts leaves issued with the default of one year.
  spec.not_after_offset = 3650L * 86400;
  ca_ = build(dir_, "ca", spec, nullptr, nullptr, true);
}

IssuedCert TestPki::issue(const std::string& stem, const CertSpec& spec) const {
  Cert ca_cert = read_cert(ca_.cert_pem);
  PKey ca_key = read_key(ca_.key_pem);
  return build(dir_, stem, spec, ca_cert.get(), ca_key.get(), false);
}

fs::path TestPki::make_p12(const IssuedCert& cert, const std::string& file_name, const std::string& password,
                           bool legacy, P12Content content) const {
  if (!which("openssl")) throw std::runtime_error("the openssl command is needed by this test and is missing");
  fs::path out = dir_ / file_name;
  std::vector<std::string> argv = {"openssl",    "pkcs12",   "-export",         "-out",
                                   out.string(), "-passout", "pass:" + password};
  // Each half is left out twice, by not naming its file and by a flag: cert_only gives "-in x.crt
  // -nokeys", key_only gives "-inkey x.key -nocerts". The PEM files on disk are read, not the text
  // held in the struct.
  if (content != P12Content::key_only) argv.insert(argv.end(), {"-in", cert.cert_path.string()});
  if (content != P12Content::cert_only) argv.insert(argv.end(), {"-inkey", cert.key_path.string()});
  if (content == P12Content::cert_only) argv.push_back("-nokeys");
  if (content == P12Content::key_only) argv.push_back("-nocerts");
  if (legacy) argv.push_back("-legacy");
  ProcessResult r = run_process(argv);
  // A time-out ends here too, since it leaves the exit code at -1.
  if (r.exit_code != 0) throw std::runtime_error("openssl pkcs12 failed: " + r.err + r.out);
  return out;
}

}  // namespace nubelia::test
