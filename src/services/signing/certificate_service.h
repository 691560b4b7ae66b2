#pragma once
// The user's PKCS#12 certificate: loading (old RC2/3DES files included), the holder's
// identity, the issuer check of the submission queue, and PEM copies for TLS clients.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "utils/errors.h"
#include "utils/outcome.h"
#include "utils/regular_file.h"

// OpenSSL's own names for its types.
typedef struct x509_st X509;          // NOLINT(readability-identifier-naming)
typedef struct evp_pkey_st EVP_PKEY;  // NOLINT(readability-identifier-naming)

namespace nubelia {

// Identity read from a certificate when it was loaded (a snapshot: is_valid is not recomputed).
struct CertificateInfo {
  std::string subject_cn;
  std::string subject_nif;    // serialNumber as stored (prefix included), else the NIF in the CN
  std::string issuer;         // first commonName of the issuer's name
  std::string serial_number;  // decimal
  std::string valid_from;     // UTC, "%Y-%m-%d %H:%M:%S"
  std::string valid_to;
  bool is_valid = false;
  std::string organization_name;
  std::string organization_id;  // 2.5.4.97 as stored, e.g. VATES-B00000000
  std::string given_name;
  std::string surname;

  // Given name and surname, else the common name.
  std::string holder_name() const;

  // Whether this certificate may file records for the issuer with that NIF; when not, a
  // readable reason for the user and the log.
  enum class Mismatch { other_tax_number };
  Outcome<void, Mismatch> matches_issuer(const std::string& issuer_nif, const std::string& issuer_name = "") const;

  friend bool operator==(const CertificateInfo&, const CertificateInfo&) = default;
};

// The bare tax number of a certificate attribute or an issuer NIF, upper-cased, without the
// identifier prefix a certificate authority puts in front of it (IDCES-, VATES-, IDCED-...).
std::string normalize_nif(const std::string& raw);

// Makes old PKCS#12 files readable: loads OpenSSL's "legacy" provider beside "default" in
// the process-wide library context (once). Safe to call from any thread.
void ensure_legacy_crypto();

// The largest certificate file read: a PKCS#12 file holds a key and a few certificates, a
// few kilobytes.
inline constexpr std::uintmax_t kMaxCertificateFileBytes = 1024 * 1024;

// The certificate file at `path`, read only when it is a regular file within the cap (see
// utils/regular_file.h): a device, FIFO or folder put there is refused, never read.
RegularFile read_certificate_file(const std::string& path);

// The bytes of the certificate file at `path`. Throws FileNotFoundError when nothing is
// there and InvalidValueError ("Failed to load certificate: ...") when it is not a regular
// file within the cap or cannot be read.
std::string certificate_file_bytes(const std::string& path);

// Why a certificate file was not loaded.
enum class CertificateLoadError {
  not_found,       // nothing at the path
  unreadable,      // not a regular file within the cap, or it cannot be read
  wrong_password,  // the file does not open with the password given
  damaged,         // not a PKCS#12 file, or one without a certificate
};

using X509Ptr = std::shared_ptr<X509>;
using PKeyPtr = std::shared_ptr<EVP_PKEY>;

// What a decrypted certificate is kept under: a digest of the path, the file's bytes and the
// password (never the password itself), so a changed file, path or password is decrypted afresh.
std::string certificate_identity(const std::string& path, const std::string& bytes, const std::string& password);

// The certificate last decrypted for one data set, kept while the application runs: every
// issue signs its record and its PDF, and decrypting a PKCS#12 file takes milliseconds. One
// entry only: a file, path or password other than the kept one replaces it, so a change of
// the certificate settings drops the old key at the next load. Safe from any thread.
class DecryptedCertificateSlot {
 public:
  struct Entry {
    std::string identity;  // certificate_identity of what was decrypted; never the password
    X509Ptr certificate;
    PKeyPtr private_key;
  };
  std::optional<Entry> find(const std::string& identity) const;
  void keep(Entry entry);

  // The slot every caller on the data set whose database file is at `database_path` shares
  // (however the path is spelt); it lives while one of them holds it.
  static std::shared_ptr<DecryptedCertificateSlot> of_data_set(const std::string& database_path);

 private:
  mutable std::mutex mutex_;
  std::optional<Entry> entry_;
};

class CertificateService {
 public:
  // `kept`: where a decrypted certificate is looked for and kept; without it every load
  // decrypts the file.
  explicit CertificateService(std::shared_ptr<DecryptedCertificateSlot> kept = nullptr) : kept_(std::move(kept)) {}
  CertificateService(const CertificateService&) = delete;
  CertificateService& operator=(const CertificateService&) = delete;

  // Reads the file and replaces what was loaded. Throws FileNotFoundError when nothing is at
  // the path and InvalidValueError ("Incorrect certificate password", "Failed to load
  // certificate: ...") otherwise; a failed load leaves the service as it was.
  CertificateInfo load_certificate(const std::string& p12_path, const std::string& password);
  // The same, answering a refusal by its code with the same text instead of throwing it.
  Outcome<CertificateInfo, CertificateLoadError> open_certificate(const std::string& p12_path,
                                                                  const std::string& password);

  // Identity of a certificate; touches no member.
  static CertificateInfo extract_cert_info(X509* cert);

  // (path, password) for clients that take a PKCS#12 file.
  std::pair<std::string, std::string> get_credentials() const;
  std::optional<CertificateInfo> get_certificate_info() const;
  bool is_loaded() const;

  // Shared handles of the loaded certificate and key (null when absent), for signers.
  X509Ptr certificate() const;
  PKeyPtr private_key() const;

  // PEM export. The key is the traditional per-algorithm form, unencrypted; every file that
  // holds it is written owner-only.
  std::string get_pem_certificate() const;
  std::string get_pem_private_key() const;
  void clear();
  std::pair<std::string, std::string> save_pem_files(const std::optional<std::string>& output_dir = std::nullopt) const;
  // A new owner-only "nubelia_cert_*" folder in the temporary folder holding cert.pem and
  // key.pem; the caller removes the folder when its exchange is over.
  std::pair<std::string, std::string> get_pem_for_requests() const;
  std::string get_combined_pem() const;
  std::string save_combined_pem(const std::optional<std::string>& output_path = std::nullopt) const;

 private:
  struct Loaded {
    std::string p12_path;
    std::string p12_password;
    X509Ptr certificate;
    PKeyPtr private_key;
    CertificateInfo cert_info;
  };
  // A consistent copy of what is loaded (nullopt when empty).
  std::optional<Loaded> snapshot() const;
  // Certificate and key, or the "No certificate loaded..." failure.
  Loaded require_pair() const;

  // Guards the one long-lived instance that two page calls may reach at once.
  std::shared_ptr<DecryptedCertificateSlot> kept_;
  mutable std::mutex mutex_;
  std::optional<Loaded> loaded_;
};

}  // namespace nubelia
