/*
 * Signs XML with XAdES signatures using the key and certificate of a PKCS#12 file, and verifies
 * such signatures. Signing parses the text, builds the signature inside a detached copy of the
 * element, digests the referenced parts, and signs the canonical SignedInfo last, because it
 * contains those digests. One profile signs the document's root with two references; the other
 * signs every RegistroAlta with three and puts the signed copies back in place. Verification
 * recomputes the same canonical forms and digests from the finished text. The entry points turn
 * exceptions into results: unsigned text with a reason, or a failed check with an error.
 */
#include "services/formats/xades_signer.h"

#include <libxml/c14n.h>
#include <libxml/xmlsave.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/rand.h>

#include <cstdio>
#include <stdexcept>
#include <vector>

#include "config/secure_config.h"
#include "services/formats/aeat_xml.h"
#include "services/signing/certificate_service.h"
#include "utils/logging.h"
#include "utils/timezone.h"

namespace nubelia {
namespace {

// The one word in front of "Signature", "Reference" and "Certificate" in every Id we write.
constexpr const char* kIdWord = "Nubelia";
constexpr const char* kPayloadDescription = "Default XAdES payload description";

// Looked up at each call by the service name under which signing messages are logged.
std::shared_ptr<spdlog::logger> logger() { return get_logger("services.xml_service"); }

const xmlChar* xml_chars(const char* s) { return reinterpret_cast<const xmlChar*>(s); }
const xmlChar* xml_chars(const std::string& s) { return xml_chars(s.c_str()); }

// Reports the oldest queued error and drops the rest, so that a later failure is not described
// with leftovers of this one.
std::string openssl_error_text() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

// The size is four characters for every three bytes begun: a 32-byte digest gives 44.
// EVP_EncodeBlock also writes a closing zero byte, which lands on the string's own terminator.
std::string base64(const unsigned char* data, size_t size) {
  std::string out(4 * ((size + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(size));
  out.resize(static_cast<size_t>(n));
  return out;
}
std::string base64(const std::string& data) {
  return base64(reinterpret_cast<const unsigned char*>(data.data()), data.size());
}

// White space is removed first, because certificates are written in lines of 64 characters. What
// remains must be a multiple of four long, or it throws.
std::string unbase64(const std::string& text) {
  std::string clean;
  for (char c : text) {
    if (c != '\n' && c != '\r' && c != ' ' && c != '\t') clean += c;
  }
  if (clean.size() % 4 != 0) throw std::runtime_error("bad base64 text");
  std::string out(clean.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(clean.data()), static_cast<int>(clean.size()));
  if (n < 0) throw std::runtime_error("bad base64 text");
  // EVP_DecodeBlock counts padding as zero bytes, so these must be cut off by hand: 44 characters
  // ending in one equals sign decode to 33 bytes, of which 32 are kept.
  size_t pad = 0;
  if (!clean.empty() && clean.back() == '=') ++pad;
  if (clean.size() > 1 && clean[clean.size() - 2] == '=') ++pad;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

// Returns the 32 raw bytes, not hexadecimal text; callers wrap it in base64 for DigestValue.
std::string sha256(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 failed: " + openssl_error_text());
  }
  return std::string(reinterpret_cast<char*>(md), len);
}

// With a null output pointer i2d_X509 allocates the buffer itself, and it has to be released with
// OPENSSL_free.
std::string cert_der(X509* cert) {
  unsigned char* der = nullptr;
  int n = i2d_X509(cert, &der);
  if (n <= 0) throw std::runtime_error("Certificate cannot be encoded: " + openssl_error_text());
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  return out;
}

// Base64 of the DER form in lines of 64 characters, each ending in a line feed.
std::string pem_body(const std::string& der) {
  std::string flat = base64(der);
  std::string out;
  for (size_t i = 0; i < flat.size(); i += 64) {
    out += flat.substr(i, 64);
    out += '\n';
  }
  return out;
}

// Writes the number as XML signatures expect it: big-endian, without leading zero bytes, in
// base64. The common exponent 65537 is the bytes 01 00 01 and gives AQAB.
std::string bn_param(EVP_PKEY* key, const char* name) {
  BIGNUM* bn = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &bn) != 1) throw std::runtime_error("RSA key has no " + std::string(name));
  std::vector<unsigned char> bytes(static_cast<size_t>(BN_num_bytes(bn)));
  BN_bn2bin(bn, bytes.data());
  BN_free(bn);
  return base64(bytes.data(), bytes.size());
}

// ---- canonicalisation -------------------------------------------------------------------

struct OutputBuffer {
  // Owned by this object and closed with it, so text() must copy the content out before the object
  // goes.
  xmlOutputBufferPtr buf = xmlAllocOutputBuffer(nullptr);
  ~OutputBuffer() { xmlOutputBufferClose(buf); }
  std::string text() const {
    return std::string(reinterpret_cast<const char*>(xmlOutputBufferGetContent(buf)), xmlOutputBufferGetSize(buf));
  }
};

// Called by libxml2 for each node to ask whether it belongs to the output; climbs the parents
// until it meets the apex or runs out. Attributes are covered because their parent is their
// element.
int in_subtree(void* apex, xmlNodePtr node, xmlNodePtr parent) {
  // A namespace declaration is passed in as a node but is really an xmlNs, which has no parent
  // link, so the climb starts from the element libxml2 names as its parent.
  xmlNodePtr n = (node == nullptr || node->type == XML_NAMESPACE_DECL) ? parent : node;
  for (; n != nullptr; n = n->parent) {
    if (n == static_cast<xmlNodePtr>(apex)) return 1;
  }
  return 0;
}

// Canonical form of `node` and its descendants where they stand in their document.
std::string c14n_subtree(xmlNodePtr node, bool exclusive) {
  // The null list means no prefixes get inclusive treatment, and the 0 leaves comments out of the
  // canonical form.
  OutputBuffer out;
  int mode = exclusive ? XML_C14N_EXCLUSIVE_1_0 : XML_C14N_1_0;
  if (xmlC14NExecute(node->doc, in_subtree, node, mode, nullptr, 0, out.buf) < 0) {
    throw std::runtime_error("XML canonicalisation failed");
  }
  return out.text();
}

// A document of its own holding a copy of `element` with every namespace in scope at its
// place declared on it: what printing the element alone and reading it back gives.
XmlDocPtr detached_copy(xmlNodePtr element) {
  XmlDocPtr tmp(xmlNewDoc(xml_chars("1.0")));
  xmlNodePtr copy = xmlDocCopyNode(element, tmp.get(), 1);
  if (copy == nullptr) throw std::runtime_error("XML element cannot be copied");
  xmlDocSetRootElement(tmp.get(), copy);
  // The list covers declarations made on ancestors, which the copy would otherwise lose. A prefix
  // already declared on the copy is skipped, as it has the nearer meaning.
  if (xmlNsPtr* list = xmlGetNsList(element->doc, element)) {
    for (xmlNsPtr* ns = list; *ns != nullptr; ++ns) {
      bool declared = false;
      for (xmlNsPtr d = copy->nsDef; d != nullptr; d = d->next) {
        if (xmlStrEqual(d->prefix, (*ns)->prefix)) declared = true;
      }
      if (!declared) xmlNewNs(copy, (*ns)->href, (*ns)->prefix);
    }
    xmlFree(list);
  }
  xmlChar* text = nullptr;
  int size = 0;
  xmlDocDumpMemoryEnc(tmp.get(), &text, &size, "UTF-8");
  std::string serialised(reinterpret_cast<char*>(text), static_cast<size_t>(size));
  xmlFree(text);
  return parse_xml_text(serialised);
}

// For detached documents, where the root is the element to be digested.
std::string c14n_root(xmlDocPtr doc) { return c14n_subtree(xmlDocGetRootElement(doc), true); }

// Serialises a whole document: declaration, then the tree exactly as held.
std::string serialise(xmlDocPtr doc) {
  xmlChar* text = nullptr;
  int size = 0;
  xmlDocDumpMemoryEnc(doc, &text, &size, "UTF-8");
  if (text == nullptr) throw std::runtime_error("XML document cannot be written");
  std::string out(reinterpret_cast<char*>(text), static_cast<size_t>(size));
  xmlFree(text);
  return out;
}

// Adds an attribute without looking for one of the same name, so a second call would write it
// twice. Hence the has_attr tests before each Id is set.
void set_attr(xmlNodePtr node, const char* name, const std::string& value) {
  xmlNewProp(node, xml_chars(name), xml_chars(value));
}

// An absent attribute and an empty one both give an empty text; has_attr tells them apart.
std::string attr(xmlNodePtr node, const char* name) {
  xmlChar* v = xmlGetNoNsProp(node, xml_chars(name));
  std::string out = v ? reinterpret_cast<const char*>(v) : "";
  xmlFree(v);
  return out;
}

bool has_attr(xmlNodePtr node, const char* name) { return xmlHasNsProp(node, xml_chars(name), nullptr) != nullptr; }

// Works only below a Signature element, because that is where the ds prefix is declared.
xmlNodePtr ds_element(xmlNodePtr parent, const char* name, const char* algorithm = nullptr) {
  xmlNodePtr node = append_element(parent, "ds", name);
  if (algorithm) set_attr(node, "Algorithm", algorithm);
  return node;
}

// Cut to whole seconds because formatting would otherwise print the fraction. The offset is fixed
// text, so the time given must be UTC.
std::string utc_signing_time() {
  auto secs = std::chrono::floor<std::chrono::seconds>(system_now());
  return date::format("%Y-%m-%dT%H:%M:%S+00:00", secs);
}

struct LoadedKey {
  std::shared_ptr<EVP_PKEY> key;
  std::shared_ptr<X509> cert;
};

// Selects what is signed and how: the root with references to the document and the signed
// properties, or each RegistroAlta with a further reference to KeyInfo.
enum class SignProfile { root_two_refs, registro_alta_three_refs };

// Hands back the caller's text unchanged, together with the reason.
SignedXml unsigned_result(const std::string& xml, std::string why) { return SignedXml{xml, false, std::move(why)}; }

// Common path of both entry points. The result is all or nothing: if the third of five records
// fails, the exception leads to the original text being returned, not to a document with two
// signed records.
SignedXml sign_with(const std::string& xml, const std::string& p12_path, const std::string& p12_password,
                    SignProfile profile, const std::shared_ptr<DecryptedCertificateSlot>& kept) {
  if (p12_path.empty() || p12_password.empty()) {
    return unsigned_result(xml, "No signing certificate is configured");
  }
  try {
    CertificateService certificates(kept);
    certificates.load_certificate(p12_path, p12_password);
    LoadedKey loaded{certificates.private_key(), certificates.certificate()};
    if (!loaded.key || !loaded.cert) {
      const std::string why = "XAdES signing skipped — PKCS12 missing key or cert";
      logger()->warn(why);
      return unsigned_result(xml, why);
    }
    XmlDocPtr doc = parse_xml_text(xml);
    xmlNodePtr root = xmlDocGetRootElement(doc.get());
    if (profile == SignProfile::root_two_refs) {
      auto signer = build_local_mode_signer(loaded.key, loaded.cert);
      // The signer works on a copy of the root, so the document it returns is the whole result and
      // the parsed one is simply dropped.
      std::shared_ptr<xmlDoc> signed_doc = signer->sign(root);
      return SignedXml{serialise(signed_doc.get()), true, {}};
    }
    // All targets are gathered before the first is signed, so that replacing nodes does not
    // disturb the walk.
    std::vector<xmlNodePtr> targets;
    std::vector<xmlNodePtr> pending = child_elements(root);
    while (!pending.empty()) {  // document order, depth first
      xmlNodePtr node = pending.front();
      pending.erase(pending.begin());
      if (is_element(node, kNsSum1Text, "RegistroAlta")) targets.push_back(node);
      auto kids = child_elements(node);
      // Children go to the front of the list, ahead of the node's later siblings, which gives
      // document order.
      pending.insert(pending.begin(), kids.begin(), kids.end());
    }
    if (targets.empty()) {
      const std::string why = "XAdES signing skipped — no RegistroAlta found";
      logger()->warn(why);
      return unsigned_result(xml, why);
    }
    // One signer serves all records, since it remembers the tokens it has given out and so keeps
    // the Ids distinct across the document.
    XadesSigner signer(loaded.key, loaded.cert);
    for (xmlNodePtr target : targets) {
      std::shared_ptr<xmlDoc> signed_doc = signer.sign(target);
      // The signed record lives in a document of its own that is freed at the end of this round,
      // so a copy belonging to the target document is needed.
      xmlNodePtr replacement = xmlDocCopyNode(xmlDocGetRootElement(signed_doc.get()), doc.get(), 1);
      if (replacement == nullptr) throw std::runtime_error("signed record cannot be put back");
      // Replacing only unlinks the old record; it still has to be freed. It must stay attached
      // until it is signed, because the namespaces in scope are read from its ancestors.
      xmlReplaceNode(target, replacement);
      xmlFreeNode(target);
    }
    return SignedXml{serialise(doc.get()), true, {}};
  } catch (const std::exception& e) {
    logger()->warn("XAdES signing failed (returning unsigned XML): {}", e.what());
    return unsigned_result(xml, std::string("XAdES signing failed: ") + e.what());
  }
}

}  // namespace

// ---- signer ------------------------------------------------------------------------------

XadesSigner::XadesSigner(std::shared_ptr<EVP_PKEY> key, std::shared_ptr<X509> cert)
    : key_(std::move(key)), cert_(std::move(cert)) {}

// Gives eight hexadecimal digits from four random bytes, for example 0AFF001C, and draws again if
// this signer has already used them. The ninth character of the buffer holds the closing zero.
std::string XadesSigner::token() {
  for (;;) {
    unsigned char bytes[4];
    if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("No secure random bytes available");
    char text[9];
    std::snprintf(text, sizeof text, "%02X%02X%02X%02X", bytes[0], bytes[1], bytes[2], bytes[3]);
    if (tokens_.insert(text).second) return text;
  }
}

// Returns a new document with the signed copy and leaves the element itself untouched. The order
// of steps matters: whatever a reference digests must be finished before that reference is added,
// and SignedInfo must be complete before it is signed.
std::shared_ptr<xmlDoc> XadesSigner::sign(xmlNodePtr element) {
  // The algorithm named in SignedInfo and the RSAKeyValue below only fit an RSA key.
  if (EVP_PKEY_get_base_id(key_.get()) != EVP_PKEY_RSA) {
    throw std::runtime_error("the certificate's key is not an RSA key");
  }
  XmlDocPtr signing = detached_copy(element);
  // A second copy that never receives the signature. Its digest is therefore what a verifier gets
  // after the enveloped transform has removed the signature.
  XmlDocPtr digest_copy = detached_copy(element);
  xmlNodePtr root = xmlDocGetRootElement(signing.get());

  xmlNodePtr signature = xmlNewDocNode(signing.get(), nullptr, xml_chars("Signature"), nullptr);
  xmlAddChild(root, signature);
  // The prefixes are declared on the signature itself, so every element appended below it can find
  // them.
  xmlSetNs(signature, xmlNewNs(signature, xml_chars(kNsDs), xml_chars("ds")));
  xmlNewNs(signature, xml_chars(kNsXades), xml_chars("xades"));

  xmlNodePtr signed_info = ds_element(signature, "SignedInfo");
  ds_element(signed_info, "CanonicalizationMethod", kAlgExcC14n);
  ds_element(signed_info, "SignatureMethod", kAlgRsaSha256);
  xmlNodePtr reference = ds_element(signed_info, "Reference");
  // An element with an Id is referenced by it; otherwise the empty URI stands for the document
  // that holds the signature. Id wins over ID when both are present.
  std::string uri;
  if (has_attr(element, "Id"))
    uri = "#" + attr(element, "Id");
  else if (has_attr(element, "ID"))
    uri = "#" + attr(element, "ID");
  set_attr(reference, "URI", uri);
  xmlNodePtr transforms = ds_element(reference, "Transforms");
  ds_element(transforms, "Transform", kAlgEnveloped);
  ds_element(transforms, "Transform", kAlgExcC14n);
  ds_element(reference, "DigestMethod", kAlgSha256);
  append_text_element(reference, "ds", "DigestValue", base64(sha256(c14n_root(digest_copy.get()))));

  // Created empty now to hold its place between SignedInfo and KeyInfo; its content can only be
  // computed at the end.
  xmlNodePtr signature_value = ds_element(signature, "SignatureValue");
  xmlNodePtr key_info = ds_element(signature, "KeyInfo");
  xmlNodePtr rsa = ds_element(ds_element(key_info, "KeyValue"), "RSAKeyValue");
  append_text_element(rsa, "ds", "Modulus", bn_param(key_.get(), OSSL_PKEY_PARAM_RSA_N));
  append_text_element(rsa, "ds", "Exponent", bn_param(key_.get(), OSSL_PKEY_PARAM_RSA_E));
  append_text_element(ds_element(key_info, "X509Data"), "ds", "X509Certificate", pem_body(cert_der(cert_.get())));

  // Runs after KeyInfo is filled, because one profile digests it here. It adds the remaining
  // references, so nothing may change SignedInfo after this call.
  build_xades_ds_object(signature, signed_info, key_info);

  // Canonicalised where it stands inside the signature, as verify_one will read it again.
  const std::string canonical = c14n_subtree(signed_info, true);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  size_t size = 0;
  // The first EVP_DigestSign call, with no output buffer, only asks for the largest possible size;
  // the one below makes the signature and sets the real size. A 2048-bit key gives 256 bytes, or
  // 344 base64 characters.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key_.get()) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &size, reinterpret_cast<const unsigned char*>(canonical.data()),
                     canonical.size()) != 1) {
    throw std::runtime_error("RSA signing failed: " + openssl_error_text());
  }
  std::vector<unsigned char> sig(size);
  if (EVP_DigestSign(ctx.get(), sig.data(), &size, reinterpret_cast<const unsigned char*>(canonical.data()),
                     canonical.size()) != 1) {
    throw std::runtime_error("RSA signing failed: " + openssl_error_text());
  }
  const std::string value = base64(sig.data(), size);
  xmlNodeAddContentLen(signature_value, xml_chars(value), static_cast<int>(value.size()));
  return std::shared_ptr<xmlDoc>(signing.release(), xmlFreeDoc);
}

// Fills the Object with the signed properties: time, certificate digest and the format of the
// signed data. The signature must already have its Id and its Object, since the Target and the Id
// of SignedProperties are built from them.
void XadesSigner::append_qualifying_properties(xmlNodePtr signature, xmlNodePtr signed_info) {
  xmlNodePtr object = nullptr;
  for (xmlNodePtr c : child_elements(signature)) {
    if (is_element(c, kNsDs, "Object")) object = c;
  }
  if (object == nullptr) throw std::logic_error("Object must be appended first");
  const std::string signature_id = attr(signature, "Id");
  xmlNodePtr qualifying = append_element(object, "xades", "QualifyingProperties");
  set_attr(qualifying, "Target", "#" + signature_id);
  // Kept in a member so that the caller can reference it next. It points into the document being
  // signed and is replaced with each signature.
  signed_properties_ = append_element(qualifying, "xades", "SignedProperties");
  set_attr(signed_properties_, "Id", signature_id + "-SignedProperties" + token());
  xmlNodePtr ssp = append_element(signed_properties_, "xades", "SignedSignatureProperties");
  append_text_element(ssp, "xades", "SigningTime", utc_signing_time());
  xmlNodePtr cert_digest = append_element(
      append_element(append_element(ssp, "xades", "SigningCertificateV2"), "xades", "Cert"), "xades", "CertDigest");
  ds_element(cert_digest, "DigestMethod", kAlgSha256);
  // Digest of the certificate's DER form, which ties the signature to this one certificate;
  // verify_one compares it with the certificate in KeyInfo.
  append_text_element(cert_digest, "ds", "DigestValue", base64(sha256(cert_der(cert_.get()))));

  xmlNodePtr sdop = append_element(signed_properties_, "xades", "SignedDataObjectProperties");
  // The first Reference is the one for the signed data, as sign() adds it before any other.
  xmlNodePtr document_ref = nullptr;
  for (xmlNodePtr c : child_elements(signed_info)) {
    if (xmlStrEqual(c->name, xml_chars("Reference"))) {
      document_ref = c;
      break;
    }
  }
  // The Id is needed as the aim of ObjectReference below. Setting it changes SignedInfo, which is
  // still unsigned at this point.
  if (!has_attr(document_ref, "Id")) set_attr(document_ref, "Id", std::string(kIdWord) + "Reference" + token());
  xmlNodePtr format = append_element(sdop, "xades", "DataObjectFormat");
  set_attr(format, "ObjectReference", "#" + attr(document_ref, "Id"));
  append_text_element(format, "xades", "Description", kPayloadDescription);
  append_text_element(format, "xades", "MimeType", "text/xml");
}

// The three-reference form. KeyInfo receives its Id before its digest is taken, because the
// attribute is part of the digested form.
void XadesSigner::build_xades_ds_object(xmlNodePtr signature, xmlNodePtr signed_info, xmlNodePtr key_info) {
  ds_element(signature, "Object");
  if (!has_attr(signature, "Id")) set_attr(signature, "Id", std::string(kIdWord) + "Signature" + token());
  if (!has_attr(key_info, "Id")) set_attr(key_info, "Id", std::string(kIdWord) + "Certificate" + token());
  append_qualifying_properties(signature, signed_info);
  add_reference_to_signed_info(signed_info, signed_properties_, "#" + attr(signed_properties_, "Id"),
                               kTypeSignedProperties);
  add_reference_to_signed_info(signed_info, key_info, "#" + attr(key_info, "Id"), "");
}

// The digest is the exclusive canonical form where the element stands; the Transform says
// so, since a reference without one is read with inclusive canonicalisation.
void XadesSigner::add_reference_to_signed_info(xmlNodePtr signed_info, xmlNodePtr target, const std::string& uri,
                                               const std::string& type) {
  xmlNodePtr reference = ds_element(signed_info, "Reference");
  set_attr(reference, "URI", uri);
  if (!type.empty()) set_attr(reference, "Type", type);
  ds_element(ds_element(reference, "Transforms"), "Transform", kAlgExcC14n);
  ds_element(reference, "DigestMethod", kAlgSha256);
  append_text_element(reference, "ds", "DigestValue", base64(sha256(c14n_subtree(target, true))));
}

// The two-reference form: KeyInfo gets neither an Id nor a reference, which is why the parameter
// has no name.
void LocalModeXadesSigner::build_xades_ds_object(xmlNodePtr signature, xmlNodePtr signed_info, xmlNodePtr) {
  ds_element(signature, "Object");
  if (!has_attr(signature, "Id")) set_attr(signature, "Id", std::string(kIdWord) + "Signature" + token());
  append_qualifying_properties(signature, signed_info);
  add_reference_to_signed_info(signed_info, signed_properties_, "#" + attr(signed_properties_, "Id"),
                               kTypeSignedProperties);
}

// Differs from the base class in digesting a detached copy of the target. The copy declares every
// namespace in scope, but exclusive canonicalisation writes only those in use, so the extra
// declarations do not show.
void LocalModeXadesSigner::add_reference_to_signed_info(xmlNodePtr signed_info, xmlNodePtr target,
                                                        const std::string& uri, const std::string& type) {
  xmlNodePtr reference = ds_element(signed_info, "Reference");
  set_attr(reference, "URI", uri);
  if (!type.empty()) set_attr(reference, "Type", type);
  ds_element(ds_element(reference, "Transforms"), "Transform", kAlgExcC14n);
  ds_element(reference, "DigestMethod", kAlgSha256);
  XmlDocPtr detached = detached_copy(target);
  append_text_element(reference, "ds", "DigestValue", base64(sha256(c14n_root(detached.get()))));
}

std::unique_ptr<XadesSigner> build_local_mode_signer(std::shared_ptr<EVP_PKEY> key, std::shared_ptr<X509> cert) {
  return std::make_unique<LocalModeXadesSigner>(std::move(key), std::move(cert));
}

// ---- entry points --------------------------------------------------------------------------

std::optional<SignCredentials> signing_credentials_in(const SecureConfig& settings) {
  try {
    std::string path = settings.get_certificate_path();
    std::string password = settings.get_certificate_password();
    if (path.empty() || password.empty()) return std::nullopt;
    return SignCredentials{path, password};
  } catch (const std::exception& e) {
    logger()->debug("Could not resolve signing credentials: {}", e.what());
    return std::nullopt;
  }
}

SignedXml sign_xades_root_standalone(const std::string& xml_string, const std::string& p12_path,
                                     const std::string& p12_password,
                                     const std::shared_ptr<DecryptedCertificateSlot>& kept) {
  return sign_with(xml_string, p12_path, p12_password, SignProfile::root_two_refs, kept);
}

SignedXml embed_xmldsig_in_registro_alta(const std::string& xml_string, const std::string& p12_path,
                                         const std::string& p12_password,
                                         const std::shared_ptr<DecryptedCertificateSlot>& kept) {
  return sign_with(xml_string, p12_path, p12_password, SignProfile::registro_alta_three_refs, kept);
}

// ---- verification --------------------------------------------------------------------------

namespace {

// Looks at direct children only and returns the first match, or null.
xmlNodePtr ds_child(xmlNodePtr parent, const char* name) {
  for (xmlNodePtr c : child_elements(parent)) {
    if (is_element(c, kNsDs, name)) return c;
  }
  return nullptr;
}

// Lets the lookups be nested in one expression: a missing part ends the check with a message
// naming it.
xmlNodePtr require(xmlNodePtr node, const std::string& what) {
  if (node == nullptr) throw std::runtime_error("signature has no " + what);
  return node;
}

// Gathers signatures in document order. It does not search inside a signature it has found.
void collect(xmlNodePtr node, std::vector<xmlNodePtr>& signatures) {
  for (xmlNodePtr c : child_elements(node)) {
    if (is_element(c, kNsDs, "Signature"))
      signatures.push_back(c);
    else
      collect(c, signatures);
  }
}

// Compares the attributes by hand, because libxml2 registers an Id for lookup only when a DTD
// declares it as one.
xmlNodePtr find_by_id(xmlNodePtr node, const std::string& id) {
  if (attr(node, "Id") == id) return node;
  for (xmlNodePtr c : child_elements(node)) {
    if (xmlNodePtr hit = find_by_id(c, id)) return hit;
  }
  return nullptr;
}

// Gives the bytes a reference's digest is taken over. Without an exclusive transform the inclusive
// canonical form is used; a transform other than the three known ones is refused.
std::string reference_octets(xmlNodePtr reference, xmlNodePtr signature) {
  const std::string uri = attr(reference, "URI");
  bool enveloped = false;
  bool exclusive = false;
  if (xmlNodePtr transforms = ds_child(reference, "Transforms")) {
    for (xmlNodePtr t : child_elements(transforms)) {
      const std::string alg = attr(t, "Algorithm");
      if (alg == kAlgEnveloped)
        enveloped = true;
      else if (alg == kAlgExcC14n)
        exclusive = true;
      else if (alg != kAlgC14n)
        throw std::runtime_error("unsupported transform " + alg);
    }
  }
  xmlNodePtr target = nullptr;
  if (uri.empty()) {
    target = signature->parent;  // the record that holds the signature
  } else if (uri[0] == '#') {
    target = find_by_id(xmlDocGetRootElement(signature->doc), uri.substr(1));
  } else {
    throw std::runtime_error("unsupported reference " + uri);
  }
  if (target == nullptr || target->type != XML_ELEMENT_NODE) {
    throw std::runtime_error("reference target not found: '" + uri + "'");
  }
  if (!enveloped) return c14n_subtree(target, exclusive);
  // Read without the signature that holds this reference.
  bool holds_signature = false;
  for (xmlNodePtr n = signature; n != nullptr; n = n->parent) holds_signature |= (n == target);
  // The signature lies outside the target, so there is nothing to take out.
  if (!holds_signature) return c14n_subtree(target, exclusive);
  // The signature is removed from a copy, since the document is still needed whole for the other
  // references and signatures.
  XmlDocPtr copy = detached_copy(target);
  xmlNodePtr root = xmlDocGetRootElement(copy.get());
  std::vector<xmlNodePtr> found;
  collect(root, found);
  const std::string own_id = attr(signature, "Id");
  for (xmlNodePtr s : found) {
    // Pointers into the original mean nothing in the copy, so the signature is recognised by its
    // Id. Others in the same element stay, as they are part of what was signed.
    if (attr(s, "Id") == own_id) {
      xmlUnlinkNode(s);
      xmlFreeNode(s);
      break;
    }
  }
  return c14n_subtree(root, exclusive);
}

// Returns quietly when the signature holds and throws at the first thing that does not. It tests
// the algorithms, each reference's digest, the signature value and, last, the certificate digest.
void verify_one(xmlNodePtr signature) {
  xmlNodePtr signed_info = require(ds_child(signature, "SignedInfo"), "SignedInfo");
  if (attr(require(ds_child(signed_info, "CanonicalizationMethod"), "CanonicalizationMethod"), "Algorithm") !=
          kAlgExcC14n ||
      attr(require(ds_child(signed_info, "SignatureMethod"), "SignatureMethod"), "Algorithm") != kAlgRsaSha256) {
    throw std::runtime_error("unexpected signature algorithms");
  }
  int references = 0;
  for (xmlNodePtr reference : child_elements(signed_info)) {
    if (!is_element(reference, kNsDs, "Reference")) continue;
    ++references;
    if (attr(require(ds_child(reference, "DigestMethod"), "DigestMethod"), "Algorithm") != kAlgSha256) {
      throw std::runtime_error("unexpected digest algorithm");
    }
    const std::string expected = node_text(require(ds_child(reference, "DigestValue"), "DigestValue"));
    // Compares base64 texts, so the stored digest must be written without line breaks or spaces.
    if (base64(sha256(reference_octets(reference, signature))) != expected) {
      throw std::runtime_error("digest mismatch for reference '" + attr(reference, "URI") + "'");
    }
  }
  if (references == 0) throw std::runtime_error("signature has no references");

  xmlNodePtr key_info = require(ds_child(signature, "KeyInfo"), "KeyInfo");
  xmlNodePtr x509_data = require(ds_child(key_info, "X509Data"), "X509Data");
  const std::string der = unbase64(node_text(require(ds_child(x509_data, "X509Certificate"), "X509Certificate")));
  // d2i_X509 moves the pointer it is given, so it gets one of its own.
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  std::unique_ptr<X509, decltype(&X509_free)> cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())), X509_free);
  if (!cert) throw std::runtime_error("certificate in KeyInfo cannot be read");
  // Borrowed from the certificate, so it is not freed here and must not be used after it.
  EVP_PKEY* public_key = X509_get0_pubkey(cert.get());

  const std::string canonical = c14n_subtree(signed_info, true);
  const std::string value = unbase64(node_text(require(ds_child(signature, "SignatureValue"), "SignatureValue")));
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // Only 1 means success: 0 is a signature that does not match and negative values are errors, so
  // all of them are refused alike.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, public_key) != 1 ||
      EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(value.data()), value.size(),
                       reinterpret_cast<const unsigned char*>(canonical.data()), canonical.size()) != 1) {
    // A failed verification leaves entries in OpenSSL's error queue that would turn up in a later
    // message.
    ERR_clear_error();
    throw std::runtime_error("signature value does not match SignedInfo");
  }

  // The signing-certificate property must name the certificate that verified.
  bool certificate_named = false;
  // Walks the whole signature, in no particular order, because a single matching CertDigest is
  // enough.
  std::vector<xmlNodePtr> pending{signature};
  while (!pending.empty()) {
    xmlNodePtr n = pending.back();
    pending.pop_back();
    if (is_element(n, kNsXades, "CertDigest")) {
      if (node_text(require(ds_child(n, "DigestValue"), "CertDigest value")) == base64(sha256(der))) {
        certificate_named = true;
      }
    }
    for (xmlNodePtr c : child_elements(n)) pending.push_back(c);
  }
  if (!certificate_named) throw std::runtime_error("signing certificate digest does not match");
}

}  // namespace

// Valid only if the document holds at least one signature and all of them pass. The count tells
// how many passed before the first failure: with three signatures and the second one bad it is 1.
SignatureCheck verify_xades_signatures(const std::string& xml) {
  SignatureCheck check;
  try {
    XmlDocPtr doc = parse_xml_text(xml);
    std::vector<xmlNodePtr> signatures;
    collect(xmlDocGetRootElement(doc.get()), signatures);
    if (signatures.empty()) throw std::runtime_error("document holds no signature");
    for (xmlNodePtr s : signatures) {
      verify_one(s);
      ++check.signatures;
    }
    check.valid = true;
  } catch (const std::exception& e) {
    check.valid = false;
    check.error = e.what();
  }
  return check;
}

}  // namespace nubelia
