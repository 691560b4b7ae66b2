#pragma once
// Enveloped XAdES-BES signatures (RSA-SHA256, exclusive canonicalisation, SigningTime and
// SigningCertificateV2) of the records kept on disk, made with the user's PKCS#12 file.
//
// Signing is best-effort: it never throws, and a record that cannot be signed comes back
// unchanged. The result says so, so that callers store the truth and can record the
// failure instead of passing an unsigned record off as signed.
#include <libxml/tree.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>

namespace nubelia {

inline constexpr const char* kNsDs = "http://www.w3.org/2000/09/xmldsig#";
inline constexpr const char* kNsXades = "http://uri.etsi.org/01903/v1.3.2#";
inline constexpr const char* kAlgExcC14n = "http://www.w3.org/2001/10/xml-exc-c14n#";
inline constexpr const char* kAlgC14n = "http://www.w3.org/TR/2001/REC-xml-c14n-20010315";
inline constexpr const char* kAlgRsaSha256 = "http://www.w3.org/2001/04/xmldsig-more#rsa-sha256";
inline constexpr const char* kAlgSha256 = "http://www.w3.org/2001/04/xmlenc#sha256";
inline constexpr const char* kAlgEnveloped = "http://www.w3.org/2000/09/xmldsig#enveloped-signature";
inline constexpr const char* kTypeSignedProperties = "http://uri.etsi.org/01903#SignedProperties";

// (PKCS#12 path, password).
using SignCredentials = std::pair<std::string, std::string>;

// What a signing call produced.
struct SignedXml {
  std::string xml;  // the signed text, or the input unchanged
  bool is_signed = false;
  std::string error;  // why it is not signed; empty when signed
};

class SecureConfig;

// Certificate path and password saved in `settings` when both are set. Never throws.
std::optional<SignCredentials> signing_credentials_in(const SecureConfig& settings);

class DecryptedCertificateSlot;

// One signature on the document's root, referencing the document and SignedProperties. The
// key is looked for and kept in `kept` when given (certificate_service.h).
SignedXml sign_xades_root_standalone(const std::string& xml_string, const std::string& p12_path,
                                     const std::string& p12_password,
                                     const std::shared_ptr<DecryptedCertificateSlot>& kept = nullptr);

// One signature inside every RegistroAlta of the document (not the root), referencing the
// record, SignedProperties and KeyInfo.
SignedXml embed_xmldsig_in_registro_alta(const std::string& xml_string, const std::string& p12_path,
                                         const std::string& p12_password,
                                         const std::shared_ptr<DecryptedCertificateSlot>& kept = nullptr);

// Signs one element at a time. The base class writes the three-reference form; the local
// record signer overrides two steps for the two-reference form.
class XadesSigner {
 public:
  XadesSigner(std::shared_ptr<EVP_PKEY> key, std::shared_ptr<X509> cert);
  virtual ~XadesSigner() = default;

  // A new document holding a copy of `element` with its Signature as last child. The
  // element itself is not touched. Throws on any failure.
  std::shared_ptr<xmlDoc> sign(xmlNodePtr element);

 protected:
  // Builds Object with the qualifying properties and adds the references that cover them.
  virtual void build_xades_ds_object(xmlNodePtr signature, xmlNodePtr signed_info, xmlNodePtr key_info);
  // Appends a Reference to `target` (with `type` when not empty) and its digest.
  virtual void add_reference_to_signed_info(xmlNodePtr signed_info, xmlNodePtr target, const std::string& uri,
                                            const std::string& type);

  // 8 upper-case hex digits from a secure random source, never repeated by this signer.
  std::string token();
  void append_qualifying_properties(xmlNodePtr signature, xmlNodePtr signed_info);

  xmlNodePtr signed_properties_ = nullptr;

 private:
  std::shared_ptr<EVP_PKEY> key_;
  std::shared_ptr<X509> cert_;
  std::set<std::string> tokens_;
};

// The two-reference signer of the standalone records: no KeyInfo reference, and the
// SignedProperties digest taken over a detached copy.
class LocalModeXadesSigner : public XadesSigner {
 public:
  using XadesSigner::XadesSigner;

 protected:
  void build_xades_ds_object(xmlNodePtr signature, xmlNodePtr signed_info, xmlNodePtr key_info) override;
  void add_reference_to_signed_info(xmlNodePtr signed_info, xmlNodePtr target, const std::string& uri,
                                    const std::string& type) override;
};

// A signer of the two-reference form for the given key and certificate.
std::unique_ptr<XadesSigner> build_local_mode_signer(std::shared_ptr<EVP_PKEY> key, std::shared_ptr<X509> cert);

// Our own check of every signature in a document: each reference digest (an empty URI
// covers the element that holds the signature, without it), the RSA-SHA256 signature value
// against the certificate in KeyInfo, and the signing-certificate digest.
struct SignatureCheck {
  bool valid = false;
  int signatures = 0;  // how many were checked
  std::string error;   // first failure
};
SignatureCheck verify_xades_signatures(const std::string& xml);

}  // namespace nubelia
