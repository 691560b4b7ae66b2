/*
 * Opens PKCS#12 files and hands out the certificate and private key inside, as shared OpenSSL
 * objects or as PEM text. open_certificate reads the file, asks the slot shared by its data set
 * for an already decrypted pair, decrypts if there is none, and publishes the result in loaded_;
 * load_certificate does the same but throws on failure. Getters and exports work on a copy of
 * loaded_ taken under mutex_, so a load or clear on another thread cannot change an export
 * halfway. The tax numbers read from the subject are what matches_issuer compares, after
 * normalize_nif, with the issuer's.
 */
#include "services/signing/certificate_service.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/provider.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <system_error>
#include <vector>

#include "utils/digest.h"
#include "utils/file_names.h"
#include "utils/text.h"
#include "utils/timezone.h"

namespace nubelia {
namespace fs = std::filesystem;

namespace {

constexpr const char* kNoCertificate = "No certificate loaded. Call load_certificate() first.";

// Tried in this order; each must end at the end of the text, so a prefix ending in a letter
// (the D of IDCED-) is never taken for the leading letter of a company NIF.
const std::array<std::regex, 5>& nif_end_patterns() {
  // Order matters: the last pattern, tried earlier, would take 12345678 out of B12345678 and lose
  // the leading letter.
  static const std::array<std::regex, 5> patterns = {
      std::regex(R"(\d{8}[A-Z]$)"), std::regex(R"([XYZ]\d{7}[A-Z]$)"), std::regex(R"([A-Z]\d{7}[A-Z]$)"),
      std::regex(R"([A-Z]\d{8}$)"), std::regex(R"(\d{7,8}[A-Z]?$)"),
  };
  return patterns;
}

// Drains OpenSSL's error queue into one text.
std::string openssl_errors() {
  std::string text;
  unsigned long code;
  char buf[256];
  // ERR_get_error removes the entry it returns and gives 0 once the queue is empty. With nothing
  // queued the result is an empty text, which some callers test for.
  while ((code = ERR_get_error()) != 0) {
    ERR_error_string_n(code, buf, sizeof buf);
    if (!text.empty()) text += "; ";
    text += buf;
  }
  return text;
}

// OpenSSL allocates the converted text, so it is copied and then released with OPENSSL_free. A
// negative length means the conversion failed, and the field is left empty.
std::string asn1_utf8(const ASN1_STRING* s) {
  unsigned char* out = nullptr;
  int n = ASN1_STRING_to_UTF8(&out, s);
  if (n < 0) return {};
  std::string text(reinterpret_cast<char*>(out), static_cast<size_t>(n));
  OPENSSL_free(out);
  return text;
}

std::string format_utc(const std::tm& tm) {
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

std::tm asn1_time_tm(const ASN1_TIME* t) {
  std::tm tm{};
  // A null or unreadable time throws. open_certificate turns that into a "damaged" answer and
  // keeps the earlier load.
  if (!t || ASN1_TIME_to_tm(t, &tm) != 1) throw std::runtime_error("Invalid certificate validity date");
  return tm;
}

std::string bio_text(BIO* bio) {
  char* data = nullptr;
  // data points into the BIO's own memory, so the text must be copied out before the caller frees
  // the BIO.
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(n));
}

std::string pem_of_certificate(X509* cert) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1)
    throw InvalidValueError("Failed to encode certificate: " + openssl_errors());
  return bio_text(bio.get());
}

std::string pem_of_key(EVP_PKEY* key) {
  // The null cipher and callback in the call below mean that the key is written unencrypted, which
  // is why files holding this text go through write_owner_only.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  // PKCS#1 for RSA, RFC 5915 for EC: the form older TLS stacks read.
  if (!bio || PEM_write_bio_PrivateKey_traditional(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    std::string why = openssl_errors();
    throw InvalidValueError("Private key of this type cannot be exported in PEM form" +
                            (why.empty() ? std::string() : ": " + why));
  }
  return bio_text(bio.get());
}

// Name without folder and extension; leading dots do not begin an extension.
std::string base_name(const std::string& path) {
  std::string name = fs::path(path).filename().string();
  auto dot = name.rfind('.');
  if (dot == std::string::npos) return name;
  // ".p12" stays ".p12", because its only dot is at the front, while "firm.2024.p12" becomes
  // "firm.2024".
  if (name.find_first_not_of('.') >= dot) return name;  // only dots before it
  return name.substr(0, dot);
}

fs::path export_folder(const std::string& p12_path) {
  fs::path folder = fs::path(p12_path).parent_path();
  // A bare file name has no parent folder, so the process's working directory is used.
  return folder.empty() ? fs::current_path() : folder;
}

void write_plain(const fs::path& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw std::system_error(errno, std::generic_category(), "Cannot write " + path.string());
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  // Closing flushes the buffered data, so the check after it also catches errors such as a full
  // disk that the write itself did not show.
  out.close();
  if (!out) throw std::system_error(errno, std::generic_category(), "Cannot write " + path.string());
}

// Files holding the private key are readable by their owner alone, also when they existed.
void write_owner_only(const fs::path& path, const std::string& data) {
  // The mode given here applies only when the file is created; one that already exists is emptied
  // but keeps its old permissions until fchmod below.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "Cannot write " + path.string());
  auto fail = [&](const char* what) {
    // close may overwrite errno, so the cause is saved first.
    int err = errno;
    ::close(fd);
    throw std::system_error(err, std::generic_category(), what + path.string());
  };
  // Done before the first byte is written, so the key is never in a file that still has wider
  // permissions.
  if (::fchmod(fd, 0600) != 0) fail("Cannot restrict ");
  size_t done = 0;
  // write may take fewer bytes than offered. If 1000 of 3000 are taken, the next round starts at
  // offset 1000 with 2000 left.
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      // The call was interrupted before it wrote anything, so the same bytes are offered again.
      if (errno == EINTR) continue;
      fail("Cannot write ");
    }
    done += static_cast<size_t>(n);
  }
  // Some file systems report a failed write only on close. The descriptor is not closed a second
  // time here, since its number may already belong to another file.
  if (::close(fd) != 0) throw std::system_error(errno, std::generic_category(), "Cannot write " + path.string());
}

}  // namespace

std::string certificate_identity(const std::string& path, const std::string& bytes, const std::string& password) {
  // The content's digest is part of the identity, so a file replaced under the same path is
  // decrypted afresh. The zero bytes keep path, digest and password from running into each other.
  std::string text = path;
  text += '\0';
  text += sha256_hex(bytes);
  text += '\0';
  text += password;
  std::string identity = sha256_hex(text);
  // The joined text contains the password, so its buffer is overwritten before the string is
  // freed.
  OPENSSL_cleanse(text.data(), text.size());
  return identity;
}

void ensure_legacy_crypto() {
  // The providers stay loaded for the process's life and are unloaded at exit, before
  // OpenSSL's own clean-up, which does not free the legacy provider's child context.
  struct Unload {
    void operator()(OSSL_PROVIDER* provider) const { OSSL_PROVIDER_unload(provider); }
  };
  using Provider = std::unique_ptr<OSSL_PROVIDER, Unload>;
  static std::once_flag once;
  static Provider default_provider;
  static Provider legacy_provider;
  std::call_once(once, [] {
    // Loading any provider explicitly switches off the implicit "default", so load both.
    default_provider.reset(OSSL_PROVIDER_load(nullptr, "default"));
    // PKCS#12 files encrypted with old ciphers such as RC2-40 need this provider. If it cannot be
    // loaded the pointer stays null and files with current ciphers still open.
    legacy_provider.reset(OSSL_PROVIDER_load(nullptr, "legacy"));
    // Errors from a failed provider load would otherwise turn up in the text of a later, unrelated
    // failure.
    ERR_clear_error();
  });
}

std::string normalize_nif(const std::string& raw) {
  if (raw.empty()) return {};
  auto first = raw.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string::npos) return {};
  auto last = raw.find_last_not_of(" \t\r\n\f\v");
  std::string text;
  for (char c : raw.substr(first, last - first + 1)) {
    // Inner blanks and hyphens go, so " 12345678-z " becomes "12345678Z" and "VATES-B12345678"
    // becomes "VATESB12345678", from which the fourth pattern takes B12345678.
    if (c == ' ' || c == '-') continue;
    text += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  for (const auto& pattern : nif_end_patterns()) {
    std::smatch m;
    if (std::regex_search(text, m, pattern)) return m.str(0);
  }
  // With no pattern matching, the cleaned text is returned whole, so two equal foreign numbers
  // still compare as equal.
  return text;
}

std::string CertificateInfo::holder_name() const {
  std::string name = given_name + " " + surname;
  // The joining blank is always there, so a missing part leaves it at one end to be trimmed. With
  // both parts empty nothing but the blank remains, and the common name is used.
  auto first = name.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string::npos) return subject_cn;
  auto last = name.find_last_not_of(" \t\r\n\f\v");
  return name.substr(first, last - first + 1);
}

Outcome<void, CertificateInfo::Mismatch> CertificateInfo::matches_issuer(const std::string& issuer_nif,
                                                                         const std::string& issuer_name) const {
  // An empty result means a match. It is also given when there is no issuer number to compare.
  if (issuer_nif.empty()) return {};
  std::string target = normalize_nif(issuer_nif);
  std::vector<std::string> candidates;
  if (!subject_nif.empty()) candidates.push_back(normalize_nif(subject_nif));
  if (!organization_id.empty()) candidates.push_back(normalize_nif(organization_id));
  // A certificate that names no tax number cannot be compared; AEAT will judge it.
  if (candidates.empty()) return {};
  // Either number is enough: a certificate can name a person in one field and the organization in
  // the other.
  if (std::find(candidates.begin(), candidates.end(), target) != candidates.end()) return {};

  std::string reason = "issuer NIF " + issuer_nif;
  if (!issuer_name.empty()) reason += " (" + issuer_name + ")";
  reason += " does not match certificate NIF ";
  // The message shows the numbers as written in the certificate, not their normalized form. The
  // dash stands in when only the organization's number is present.
  reason += subject_nif.empty() ? std::string("\u2014") : subject_nif;
  if (!organization_id.empty()) reason += " / org " + organization_id;
  if (!subject_cn.empty()) reason += " (" + subject_cn + ")";
  return {Mismatch::other_tax_number, reason};
}

CertificateInfo CertificateService::extract_cert_info(X509* cert) {
  CertificateInfo info;
  const X509_NAME* subject = X509_get_subject_name(cert);
  for (int i = 0; subject && i < X509_NAME_entry_count(subject); ++i) {
    const X509_NAME_ENTRY* entry = X509_NAME_get_entry(subject, i);
    int nid = OBJ_obj2nid(X509_NAME_ENTRY_get_object(entry));
    std::string* field = nullptr;
    switch (nid) {
      case NID_commonName: field = &info.subject_cn; break;
      case NID_serialNumber: field = &info.subject_nif; break;
      case NID_organizationName: field = &info.organization_name; break;
      case NID_givenName: field = &info.given_name; break;
      case NID_surname: field = &info.surname; break;
      case NID_organizationIdentifier: field = &info.organization_id; break;
      default: break;
    }
    // If the subject repeats an attribute, the last entry wins.
    if (field) *field = asn1_utf8(X509_NAME_ENTRY_get_data(entry));
  }
  // Falls back to a number inside the common name: "HOLDER 12345678Z" gives 12345678Z. The pattern
  // demands a closing letter, so a number with no letter right after its digits is not picked up.
  if (info.subject_nif.empty() && !info.subject_cn.empty()) {
    static const std::regex cn_nif(R"(([A-Z]?\d{7,8}[A-Z]))");
    std::smatch m;
    if (std::regex_search(info.subject_cn, m, cn_nif)) info.subject_nif = m.str(1);
  }
  const X509_NAME* issuer = X509_get_issuer_name(cert);
  // -1 starts the search at the first entry. A negative result means there is no common name, and
  // the issuer stays empty.
  int idx = issuer ? X509_NAME_get_index_by_NID(issuer, NID_commonName, -1) : -1;
  if (idx >= 0) info.issuer = asn1_utf8(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(issuer, idx)));

  std::tm not_before = asn1_time_tm(X509_get0_notBefore(cert));
  std::tm not_after = asn1_time_tm(X509_get0_notAfter(cert));
  // timegm may adjust the structure it is given, so it works on copies and the originals are
  // formatted as parsed. Unlike mktime it reads the fields as UTC, which is what ASN1_TIME_to_tm
  // delivers.
  std::tm nb_copy = not_before, na_copy = not_after;
  auto from = static_cast<long long>(timegm(&nb_copy));
  auto to = static_cast<long long>(timegm(&na_copy));
  auto now = std::chrono::duration_cast<std::chrono::seconds>(system_now().time_since_epoch()).count();
  // Both ends count as valid, to the second.
  info.is_valid = from <= now && now <= to;
  info.valid_from = format_utc(not_before);
  info.valid_to = format_utc(not_after);

  // Serial numbers can be longer than 64 bits, so the decimal text is made through a BIGNUM.
  // OpenSSL allocates that text, hence the OPENSSL_free after the copy.
  std::unique_ptr<BIGNUM, decltype(&BN_free)> bn(ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), nullptr), BN_free);
  if (!bn) throw std::runtime_error("Invalid certificate serial number: " + openssl_errors());
  char* dec = BN_bn2dec(bn.get());
  if (!dec) throw std::runtime_error("Invalid certificate serial number: " + openssl_errors());
  info.serial_number = dec;
  OPENSSL_free(dec);
  return info;
}

RegularFile read_certificate_file(const std::string& path) { return read_regular_file(path, kMaxCertificateFileBytes); }

namespace {

Outcome<std::string, CertificateLoadError> read_certificate_bytes(const std::string& path) {
  RegularFile file = read_certificate_file(path);
  // An empty path is answered like a missing file; the other errors come back as unreadable with
  // their reason.
  if (file.error == RegularFileError::not_found || file.error == RegularFileError::empty_path)
    return {CertificateLoadError::not_found, "Certificate file not found: " + path};
  if (!file.ok()) {
    std::string why = regular_file_error_text(file.error);
    // The detail is added only when it says something other than the general text.
    if (file.detail != why) why += " (" + file.detail + ")";
    return {CertificateLoadError::unreadable, "Failed to load certificate: " + why};
  }
  return std::move(file.bytes);
}

// The exceptions the throwing forms have always answered with.
[[noreturn]] void throw_refusal(CertificateLoadError code, const std::string& message) {
  // A missing file has its own exception type; the other codes share InvalidValueError and differ
  // only in their message.
  if (code == CertificateLoadError::not_found) throw FileNotFoundError(message);
  throw InvalidValueError(message);
}

}  // namespace

std::optional<DecryptedCertificateSlot::Entry> DecryptedCertificateSlot::find(const std::string& identity) const {
  std::lock_guard lock(mutex_);
  // Returns a copy of the entry, whose shared pointers keep certificate and key alive even if keep
  // replaces the entry meanwhile.
  if (entry_ && entry_->identity == identity) return entry_;
  return std::nullopt;
}

void DecryptedCertificateSlot::keep(Entry entry) {
  std::lock_guard lock(mutex_);
  // There is room for one entry, so switching back and forth between two files decrypts at each
  // switch.
  entry_ = std::move(entry);
}

std::shared_ptr<DecryptedCertificateSlot> DecryptedCertificateSlot::of_data_set(const std::string& database_path) {
  // One slot per file, however its path is written.
  const std::string key = process_name_of_file(database_path);
  // Never destroyed: a signer on another thread may still ask while the process exits.
  static auto* registry_mutex = new std::mutex;
  static auto* registry = new std::map<std::string, std::weak_ptr<DecryptedCertificateSlot>>;
  std::lock_guard guard(*registry_mutex);
  // The registry holds weak pointers, so decrypted keys go away with the last user of the slot. A
  // new name gets an empty pointer here, and lock then gives null just as for an expired slot.
  std::weak_ptr<DecryptedCertificateSlot>& held = (*registry)[key];
  std::shared_ptr<DecryptedCertificateSlot> slot = held.lock();
  if (!slot) {
    // Created while the registry is still locked, so two threads asking for the same file receive
    // the same slot.
    slot = std::make_shared<DecryptedCertificateSlot>();
    held = slot;
  }
  return slot;
}

std::string certificate_file_bytes(const std::string& path) {
  auto bytes = read_certificate_bytes(path);
  if (!bytes) throw_refusal(bytes.code(), bytes.message());
  return std::move(bytes).value();
}

Outcome<CertificateInfo, CertificateLoadError> CertificateService::open_certificate(const std::string& p12_path,
                                                                                    const std::string& password) {
  auto read = read_certificate_bytes(p12_path);
  // Returned before the try block, so a read failure keeps its own code and is not reported as a
  // damaged certificate.
  if (!read) return {read.code(), read.message()};
  const std::string bytes = std::move(read).value();
  try {
    // The same file with the same password gives the same key: decrypted once per data set.
    const std::string identity = certificate_identity(p12_path, bytes, password);
    // Without a slot there is no lookup and the file is decrypted on each call.
    if (auto cached = kept_ ? kept_->find(identity) : std::nullopt) {
      // Read again: the validity depends on the day.
      CertificateInfo info = extract_cert_info(cached->certificate.get());
      // The lock is taken only now, after reading and parsing, so other threads are not held up by
      // that work.
      std::lock_guard lock(mutex_);
      loaded_ = Loaded{p12_path, password, cached->certificate, cached->private_key, info};
      return info;
    }

    // Must come before the parsing below, which looks up its ciphers in the loaded providers.
    ensure_legacy_crypto();
    // Leftover errors on this thread would be mixed into the messages below and could make another
    // failure look like a wrong password.
    ERR_clear_error();
    // d2i_PKCS12 moves the pointer it is given, so it gets one of its own.
    const unsigned char* p = reinterpret_cast<const unsigned char*>(bytes.data());
    std::unique_ptr<PKCS12, decltype(&PKCS12_free)> p12(d2i_PKCS12(nullptr, &p, static_cast<long>(bytes.size())),
                                                        PKCS12_free);
    if (!p12) throw std::runtime_error("Could not deserialize PKCS12 data: " + openssl_errors());
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    STACK_OF(X509)* extra = nullptr;
    // An empty password is passed as null, for which OpenSSL checks the file both with no password
    // and with an empty one.
    if (PKCS12_parse(p12.get(), password.empty() ? nullptr : password.c_str(), &key, &cert, &extra) != 1) {
      std::string why = openssl_errors();
      throw std::runtime_error(why.empty() ? "Could not deserialize PKCS12 data" : why);
    }
    // Without a key, OpenSSL files every certificate among the extra ones; a file holding
    // only the user's certificate still counts as holding a certificate.
    if (!cert && !key && extra && sk_X509_num(extra) > 0) cert = sk_X509_shift(extra);
    // Frees the remaining extra certificates. One shifted out above is no longer on the stack and
    // so survives; a null stack is accepted.
    sk_X509_pop_free(extra, X509_free);
    // Takes ownership before the check below, so the key is also freed when there is no
    // certificate. It may hold null, as a file without a key is accepted here.
    PKeyPtr key_ptr(key, EVP_PKEY_free);
    if (!cert) throw std::runtime_error("No certificate found in .p12 file");
    X509Ptr cert_ptr(cert, X509_free);

    // The identity is read before anything is replaced, so a failure keeps the earlier load.
    CertificateInfo info = extract_cert_info(cert);
    if (kept_) kept_->keep({identity, cert_ptr, key_ptr});
    std::lock_guard lock(mutex_);
    loaded_ = Loaded{p12_path, password, cert_ptr, key_ptr, info};
    return info;
  } catch (const std::exception& e) {
    std::string text = e.what();
    std::string low = to_lower_ascii(text);
    // OpenSSL's own text is all that tells a wrong password from a damaged file.
    if (low.find("mac verify failure") != std::string::npos || low.find("password") != std::string::npos)
      return {CertificateLoadError::wrong_password, "Incorrect certificate password"};
    return {CertificateLoadError::damaged, "Failed to load certificate: " + text};
  }
}

CertificateInfo CertificateService::load_certificate(const std::string& p12_path, const std::string& password) {
  auto loaded = open_certificate(p12_path, password);
  if (!loaded) throw_refusal(loaded.code(), loaded.message());
  return std::move(loaded).value();
}

std::optional<CertificateService::Loaded> CertificateService::snapshot() const {
  // The copy shares certificate and key with loaded_, so both stay alive for the caller after a
  // clear or a new load.
  std::lock_guard lock(mutex_);
  return loaded_;
}

std::pair<std::string, std::string> CertificateService::get_credentials() const {
  auto s = snapshot();
  // Only path and certificate are required; a load without a private key passes.
  if (!s || s->p12_path.empty() || !s->certificate) throw InvalidValueError(kNoCertificate);
  return {s->p12_path, s->p12_password};
}

std::optional<CertificateInfo> CertificateService::get_certificate_info() const {
  auto s = snapshot();
  if (!s) return std::nullopt;
  // These are the details as read at load time; is_valid is not worked out again here.
  return s->cert_info;
}

bool CertificateService::is_loaded() const {
  std::lock_guard lock(mutex_);
  // Looks at the certificate alone, so require_pair can still refuse when this answers true.
  return loaded_ && loaded_->certificate;
}

X509Ptr CertificateService::certificate() const {
  auto s = snapshot();
  return s ? s->certificate : nullptr;
}

PKeyPtr CertificateService::private_key() const {
  auto s = snapshot();
  return s ? s->private_key : nullptr;
}

std::string CertificateService::get_pem_certificate() const {
  auto s = snapshot();
  if (!s || !s->certificate) throw InvalidValueError("No certificate loaded");
  return pem_of_certificate(s->certificate.get());
}

std::string CertificateService::get_pem_private_key() const {
  auto s = snapshot();
  // Also thrown when a certificate is loaded but its file held no key.
  if (!s || !s->private_key) throw InvalidValueError("No private key loaded");
  return pem_of_key(s->private_key.get());
}

void CertificateService::clear() {
  std::lock_guard lock(mutex_);
  // Only this service forgets the pair. An entry in the shared slot stays, so loading the same
  // file with the same password again need not decrypt it.
  loaded_.reset();
}

CertificateService::Loaded CertificateService::require_pair() const {
  auto s = snapshot();
  // The common guard of the exports that need both halves; a certificate without a key is refused
  // as well.
  if (!s || !s->certificate || !s->private_key) throw InvalidValueError(kNoCertificate);
  return *s;
}

std::pair<std::string, std::string> CertificateService::save_pem_files(
    const std::optional<std::string>& output_dir) const {
  Loaded s = require_pair();
  // Both texts are made before the first write, so a key that cannot be exported leaves no file
  // behind.
  std::string cert_pem = pem_of_certificate(s.certificate.get());
  std::string key_pem = pem_of_key(s.private_key.get());
  fs::path folder = output_dir ? fs::path(*output_dir) : export_folder(s.p12_path);
  std::string base = base_name(s.p12_path);
  fs::path cert_path = folder / (base + "_cert.pem");
  fs::path key_path = folder / (base + "_key.pem");
  // For firm.p12 this writes firm_cert.pem with ordinary permissions, as a certificate is public,
  // and then firm_key.pem for the owner alone.
  write_plain(cert_path, cert_pem);
  write_owner_only(key_path, key_pem);
  return {cert_path.string(), key_path.string()};
}

std::pair<std::string, std::string> CertificateService::get_pem_for_requests() const {
  Loaded s = require_pair();
  std::string cert_pem = pem_of_certificate(s.certificate.get());
  std::string key_pem = pem_of_key(s.private_key.get());
  // Each call makes a new folder, which is left in place on success; removing it with both files
  // falls to the caller.
  std::string templ = (fs::temp_directory_path() / "nubelia_cert_XXXXXX").string();
  // mkdtemp replaces the six X characters in place, so it needs a writable buffer that ends in a
  // zero byte.
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  if (!::mkdtemp(buf.data()))  // mkdtemp makes the folder owner-only (0700)
    throw std::system_error(errno, std::generic_category(), "Cannot create temporary folder");
  fs::path folder(buf.data());
  try {
    write_owner_only(folder / "cert.pem", cert_pem);
    write_owner_only(folder / "key.pem", key_pem);
  } catch (...) {
    // This form of remove_all reports errors without throwing, so a failed clean-up does not hide
    // the original exception.
    std::error_code ec;
    fs::remove_all(folder, ec);
    throw;
  }
  return {(folder / "cert.pem").string(), (folder / "key.pem").string()};
}

std::string CertificateService::get_combined_pem() const {
  Loaded s = require_pair();
  // The key comes first. PEM text already ends in a line break, so the added one leaves an empty
  // line between the two blocks.
  return pem_of_key(s.private_key.get()) + "\n" + pem_of_certificate(s.certificate.get());
}

std::string CertificateService::save_combined_pem(const std::optional<std::string>& output_path) const {
  std::string combined = get_combined_pem();  // the guard comes before any path is touched
  std::string target;
  if (output_path) {
    target = *output_path;
  } else {
    auto s = snapshot();
    std::string p12 = s ? s->p12_path : std::string();
    target = (export_folder(p12) / (base_name(p12) + "_combined.pem")).string();
  }
  // The combined text includes the private key, so it gets the same permissions as a key file.
  write_owner_only(target, combined);
  return target;
}

}  // namespace nubelia
