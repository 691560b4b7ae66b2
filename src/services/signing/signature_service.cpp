/*
 * Signs a PDF with the configured PKCS#12 certificate by appending an update that holds a
 * signature field and a detached CMS. sign_pdf drives the work: it obtains the credentials,
 * refuses documents the PDF library should not parse, takes the decrypted key from KeptKey,
 * optionally plans a visible stamp, writes to a temporary file beside the target and renames it
 * into place. The CMS must fit a gap reserved before the document is written, so its size is
 * measured once when the key is decrypted. Copies of a signer share one KeptKey, whose mutex
 * guards the kept entry. Failures reach the caller as a SigningError with a text.
 */
#include "services/signing/signature_service.h"

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>
#include <podofo/podofo.h>

#include <cmath>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>

#include "services/signing/certificate_service.h"
#include "services/signing/pdf_shape_check.h"
#include "services/signing/pdf_signature_internal.h"
#include "utils/digest.h"
#include "utils/logging.h"

namespace nubelia {
namespace fs = std::filesystem;
using namespace PoDoFo;

namespace {

// A4 in PDF points (210 mm / 25.4 * 72 = 595.2756), used when a document's own page size cannot be
// read.
constexpr double kA4Width = 595.2756;
constexpr double kA4Height = 841.8898;
constexpr int kStampWidth = 180;
constexpr int kStampHeight = 60;
constexpr int kStampMargin = 20;
// Gap between stacked stamps of several signing parties.
constexpr int kStampGap = 10;
// Stays in the stamp text until the stamp is drawn; fill_stamp then puts the time in its place.
constexpr const char* kTimePlaceholder = "%(ts)s";

auto logger() { return get_logger("services.signature_service"); }

// Takes the newest entry of OpenSSL's per-thread error queue, or `fallback` when the queue is
// empty. The queue is cleared afterwards, so a later failure on this thread is not explained by an
// old error.
std::string openssl_error_text(const std::string& fallback) {
  unsigned long code = ERR_peek_last_error();
  std::string text = fallback;
  if (code) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    const char* reason = ERR_reason_error_string(code);
    // OpenSSL has no reason text for some codes; the formatted string in `buf` then stands in.
    text = reason ? reason : buf;
  }
  ERR_clear_error();
  return text;
}

struct X509StackFree {
  // pop_free releases the certificates as well as the stack; freeing the stack alone would leak
  // them.
  void operator()(STACK_OF(X509) * s) const { sk_X509_pop_free(s, X509_free); }
};

// What one signing needs of the PKCS#12 file.
struct KeyMaterial {
  std::unique_ptr<X509, decltype(&X509_free)> cert{nullptr, X509_free};
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key{nullptr, EVP_PKEY_free};
  // May stay null when the file holds no certificate beyond the signer's; CMS_sign takes null as
  // nothing to add.
  std::unique_ptr<STACK_OF(X509), X509StackFree> chain;
  // Room for the CMS in the document: its size depends on the key and the certificates,
  // not on the document, so it is found once, by a trial signature over nothing, with some
  // slack for the encoding of lengths.
  size_t reserved = 0;
};

// Declared ahead because decrypt_key_material makes its trial signature with it.
std::string cms_sign_detached(const KeyMaterial& km, const std::string& data);

KeyMaterial decrypt_key_material(const std::string& bytes, const std::string& password) {
  // Has to run before the parse below, which needs the legacy algorithms to decrypt old files.
  ensure_legacy_crypto();
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())),
                                                BIO_free);
  // Decodes only the outer structure, so a null here means the bytes are no PKCS#12 file. The
  // password first matters in PKCS12_parse.
  std::unique_ptr<PKCS12, decltype(&PKCS12_free)> p12(d2i_PKCS12_bio(bio.get(), nullptr), PKCS12_free);
  if (!p12) throw std::runtime_error(openssl_error_text("not a PKCS#12 file"));
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  // Must start as null: PKCS12_parse appends to a stack it is given and creates one only for a
  // null pointer.
  STACK_OF(X509)* chain = nullptr;
  if (!PKCS12_parse(p12.get(), password.c_str(), &key, &cert, &chain))
    throw std::runtime_error(openssl_error_text("the certificate file cannot be opened"));
  KeyMaterial km;
  // Ownership passes to `km` before the checks, so a throw below still frees whatever the file did
  // contain.
  km.cert.reset(cert);
  km.key.reset(key);
  km.chain.reset(chain);
  if (!km.cert) throw std::runtime_error("No certificate found in .p12 file");
  if (!km.key) throw std::runtime_error("the certificate file holds no private key");
  // Because the CMS is detached, the document adds only a fixed-size digest to it: a trial of 2100
  // bytes reserves 2612 for any document. The slack also covers ECDSA signatures, whose encoding
  // varies by a few bytes. A key that does not belong to the certificate fails here, before
  // anything is kept.
  km.reserved = cms_sign_detached(km, std::string()).size() + 512;
  return km;
}

}  // namespace

// Decrypting the file takes milliseconds and every issued invoice signs its PDF, so the
// last file decrypted stays in memory as long as its signer, as the certificate service
// keeps its key. The file is read at every signing, and a changed file, path or password
// is decrypted afresh and replaces the entry. The key and certificates are only read once
// made, so signings on several threads (and copies of the signer) share them.
struct SignatureService::KeptKey {
  // Guards `identity` and `key`, which change together; it is not held while a file is read or
  // decrypted.
  std::mutex mutex;
  std::string identity;
  std::shared_ptr<const KeyMaterial> key;

  // Returns the kept key when path, bytes and password all match, else decrypts. Two threads that
  // miss together may both decrypt, and the later one's entry stays. Callers hold their own
  // shared_ptr, so replacing the entry does not free a key in use.
  std::shared_ptr<const KeyMaterial> read(const std::string& p12_path, const std::string& password) {
    const std::string bytes = certificate_file_bytes(p12_path);
    const std::string wanted = certificate_identity(p12_path, bytes, password);
    {
      std::lock_guard lock(mutex);
      if (key && identity == wanted) return key;
    }
    // A wrong password or damaged file throws here, which leaves the previous entry in place.
    auto km = std::make_shared<const KeyMaterial>(decrypt_key_material(bytes, password));
    std::lock_guard lock(mutex);
    identity = wanted;
    key = km;
    return km;
  }
};

namespace {

// Detached CMS SignedData over `data`: SHA-256, the signer's certificate and the further
// certificates of the file, the ESS signing-certificate-v2 attribute that PAdES asks for.
// RSA keys sign with PKCS#1 v1.5, OpenSSL's default.
std::string cms_sign_detached(const KeyMaterial& km, const std::string& data) {
  // The BIO reads `data` in place without copying it, so `data` must outlive it.
  std::unique_ptr<BIO, decltype(&BIO_free)> in(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())), BIO_free);
  // CMS_BINARY stops OpenSSL from converting line endings, which would change the digest of the
  // PDF bytes. CMS_PARTIAL leaves the structure open so that the signer can be added below with
  // its own digest and attributes.
  const unsigned flags = CMS_DETACHED | CMS_BINARY | CMS_PARTIAL | CMS_NOSMIMECAP;
  std::unique_ptr<CMS_ContentInfo, decltype(&CMS_ContentInfo_free)> cms(
      CMS_sign(nullptr, nullptr, km.chain.get(), nullptr, flags), CMS_ContentInfo_free);
  if (!cms) throw std::runtime_error(openssl_error_text("CMS signing failed"));
  // CMS_CADES is what adds the signing-certificate-v2 attribute. Nothing is signed yet: CMS_final
  // digests the data and then signs the attributes.
  if (!CMS_add1_signer(cms.get(), km.cert.get(), km.key.get(), EVP_sha256(), CMS_BINARY | CMS_NOSMIMECAP | CMS_CADES))
    throw std::runtime_error(openssl_error_text("CMS signing failed"));
  if (!CMS_final(cms.get(), in.get(), nullptr, CMS_DETACHED | CMS_BINARY))
    throw std::runtime_error(openssl_error_text("CMS signing failed"));
  // Null makes i2d_CMS_ContentInfo allocate the buffer itself, which is why it is released with
  // OPENSSL_free after the copy.
  unsigned char* der = nullptr;
  int len = i2d_CMS_ContentInfo(cms.get(), &der);
  if (len <= 0) throw std::runtime_error(openssl_error_text("CMS encoding failed"));
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(len));
  OPENSSL_free(der);
  return out;
}

// Gives "" when the certificate cannot be read, so a missing name does not stop the signing;
// sign_pdf then uses "User".
std::string common_name_of(X509* cert) {
  try {
    return CertificateService::extract_cert_info(cert).subject_cn;
  } catch (...) {
    log_swallowed(*logger(), "Reading the certificate's common name");
    return {};
  }
}

// Text for the visible stamp only; the signature dictionary gets its own date from PdfDate.
// localtime_r fills a local struct, so threads do not share a buffer.
std::string local_time_text() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S %Z", &tm);
  return buf;
}

// Doubles percent signs so that fill_stamp restores user text unchanged: "10%" becomes "10%%" and
// then "10%" again. A reason that contains "%(ts)s" becomes "%%(ts)s" and is printed literally,
// not replaced by the time.
std::string escape_percent(const std::string& s) {
  std::string out;
  for (char c : s) {
    out += c;
    if (c == '%') out += '%';
  }
  return out;
}

// The stamp template with the signing time put in and "%%" turned back into "%".
std::string fill_stamp(const std::string& tmpl, const std::string& time_text) {
  // One pass from left to right, so the inserted time is not scanned again. A single "%" that
  // starts neither form is copied as it is.
  std::string out;
  const std::string ph = kTimePlaceholder;
  for (size_t i = 0; i < tmpl.size();) {
    if (tmpl.compare(i, ph.size(), ph) == 0) {
      out += time_text;
      i += ph.size();
    } else if (tmpl[i] == '%' && i + 1 < tmpl.size() && tmpl[i + 1] == '%') {
      out += '%';
      i += 2;
    } else {
      out += tmpl[i++];
    }
  }
  return out;
}

// The cast selects PdfString's UTF-8 constructor; a plain char pointer would be taken as
// PDFDocEncoding and garble accents.
PdfString pdf_text(const std::string& utf8) { return PdfString(reinterpret_cast<const pdf_utf8*>(utf8.c_str())); }

// Lies in the target's own folder so that the final rename stays on one file system. The random
// number keeps two signings of the same target apart, as in ".a.pdf.123.signing".
fs::path temporary_sibling(const fs::path& target) {
  std::random_device rd;
  return target.parent_path() / ("." + target.filename().string() + "." + std::to_string(rd()) + ".signing");
}

// Rects of the signature widgets already on a page.
std::vector<PdfRect> signature_boxes_on(PdfPage* page) {
  std::vector<PdfRect> boxes;
  for (int i = 0; i < page->GetNumAnnots(); ++i) {
    PdfAnnotation* annot = page->GetAnnotation(i);
    if (!annot || annot->GetType() != ePdfAnnotation_Widget) continue;
    // The type may be inherited from a parent field, so the widget's own dictionary is not enough.
    if (pdfsig::field_type(annot->GetObject()) != "Sig") continue;
    boxes.push_back(annot->GetRect());
  }
  return boxes;
}

// `box` holds left, bottom, right, top, while PdfRect holds a corner and a size. Rects without
// area, as invisible signatures have, never clash, and boxes that merely touch do not overlap.
bool overlaps(const std::array<int, 4>& box, const PdfRect& r) {
  const double left = r.GetLeft(), bottom = r.GetBottom();
  const double right = left + r.GetWidth(), top = bottom + r.GetHeight();
  if (r.GetWidth() <= 0 || r.GetHeight() <= 0) return false;
  return box[0] < right && left < box[2] && box[1] < top && bottom < box[3];
}

}  // namespace

// `certificate_service` may be null: sign_pdf uses it only to refresh that service's loaded
// certificate.
SignatureService::SignatureService(CertificateService* certificate_service, CredentialsFn get_cert_credentials,
                                   VisibleStampFn visible_stamp)
    : cert_service(certificate_service),
      get_credentials_(std::move(get_cert_credentials)),
      visible_stamp_(std::move(visible_stamp)),
      kept_key_(std::make_shared<KeptKey>()) {}

// Wraps fixed credentials in a callback, so both constructors lead to the same code in
// read_cert_credentials.
SignatureService::SignatureService(CertificateService* certificate_service,
                                   std::pair<std::string, std::string> credentials)
    : SignatureService(certificate_service, [credentials = std::move(credentials)] { return credentials; }) {}

// Without a callback, or when it throws a standard exception, the answer is no stamp. sign_pdf
// does not consult this; it takes the choice as an argument.
bool SignatureService::visible_signature() const {
  if (!visible_stamp_) return false;
  try {
    return visible_stamp_();
  } catch (const std::exception& e) {
    logger()->warn("Visible-signature setting unreadable, signing without a stamp: {}", e.what());
    return false;
  }
}

// Returns path, password and error text; an empty error means success. The checks run in the order
// path, file, password, so the message names the first thing missing. The file is not opened here,
// so a wrong password shows up later.
std::tuple<std::string, std::string, std::string> SignatureService::read_cert_credentials() const {
  if (!get_credentials_) {
    logger()->warn("No get_credentials callback configured");
    return {"", "", "No certificate credentials configured."};
  }
  std::pair<std::string, std::string> creds;
  try {
    creds = get_credentials_();
  } catch (const std::exception& e) {
    logger()->error("Failed to get credentials: {}", e.what());
    return {"", "", std::string("Failed to get certificate credentials: ") + e.what()};
  }
  const auto& [path, password] = creds;
  logger()->debug("Got credentials - path: {}, password set: {}", path, password.empty() ? "False" : "True");
  if (path.empty()) return {"", "", "No certificate configured. Please configure certificate in Settings."};
  std::error_code ec;
  if (!fs::exists(path, ec)) return {"", "", "Certificate file not found: " + path};
  if (password.empty()) return {"", "", "Certificate password not configured. Please enter password in Settings."};
  return {path, password, ""};
}

// Returns the zero-based index of the last page with its width and height in points. Whatever
// cannot be read falls back to A4, and a document that does not load gives page 0.
std::tuple<int, double, double> SignatureService::get_last_page_size(const std::string& pdf_path) {
  pdfsig::quiet_podofo();
  try {
    PdfMemDocument doc;
    doc.Load(pdf_path.c_str());
    PdfObject* pages = pdfsig::resolve(doc, doc.GetCatalog()->GetDictionary().GetKey("Pages"));
    if (!pages || !pages->IsDictionary()) return {0, kA4Width, kA4Height};
    long long count = 0;
    if (PdfObject* c = pdfsig::resolve(doc, pages->GetDictionary().GetKey("Count")); c && c->IsNumber())
      count = c->GetNumber();
    if (count <= 0) count = 1;
    const int last = static_cast<int>(std::max<long long>(count - 1, 0));
    PdfObject* kids = pdfsig::resolve(doc, pages->GetDictionary().GetKey("Kids"));
    if (!kids || !kids->IsArray() || kids->GetArray().empty()) return {last, kA4Width, kA4Height};
    PdfObject* page = pdfsig::resolve(doc, &kids->GetArray().back());
    PdfObject* box =
        page && page->IsDictionary() ? pdfsig::resolve(doc, page->GetDictionary().GetKey("MediaBox")) : nullptr;
    // MediaBox is inheritable, so a page without one takes it from the page tree's root.
    if (!box) box = pdfsig::resolve(doc, pages->GetDictionary().GetKey("MediaBox"));
    if (!box || !box->IsArray() || box->GetArray().size() < 4) return {last, kA4Width, kA4Height};
    auto num = [&](size_t i) { return pdfsig::resolve(doc, &box->GetArray()[i])->GetReal(); };
    // Subtracts the corners because a box need not start at 0: [10 10 605 852] is 595 by 842.
    return {last, num(2) - num(0), num(3) - num(1)};
  } catch (...) {
    log_swallowed(*logger(), "Reading the last page's size");
    return {0, kA4Width, kA4Height};
  }
}

// Only plans the stamp: it picks the box on the last page and composes the text, while sign_pdf
// does the drawing.
std::pair<SignatureFieldSpec, SignatureStampStyle> SignatureService::build_visible_signature(
    const std::string& pdf_path, const std::string& sig_field_name, const std::string& signer_name,
    const std::string& reason) {
  auto [index, width, height] = get_last_page_size(pdf_path);
  (void)height;
  SignatureFieldSpec spec;
  spec.field_name = sig_field_name;
  spec.page_index = index;
  // Bottom right corner, as left, bottom, right, top. On A4 this is 395, 20, 575, 80.
  spec.box = {static_cast<int>(std::trunc(width - kStampWidth - kStampMargin)), kStampMargin,
              static_cast<int>(std::trunc(width - kStampMargin)), kStampMargin + kStampHeight};

  // Each further signing party gets a box of its own above the earlier stamps.
  try {
    PdfMemDocument doc;
    doc.Load(pdf_path.c_str());
    if (index < doc.GetPageCount()) {
      const auto taken = signature_boxes_on(doc.GetPage(index));
      const double top_limit = height - kStampMargin;
      auto candidate = spec.box;
      bool clash = true;
      // Moves up 70 points per clash: 20-80, then 90-150, and so on while the top stays within the
      // margin. On A4 that allows eleven positions, the last ending at 780. If all are taken, or
      // the page is too low for the first, the default box stays.
      while (clash && candidate[3] <= top_limit) {
        clash = false;
        for (const auto& r : taken)
          if (overlaps(candidate, r)) clash = true;
        if (clash) {
          candidate[1] += kStampHeight + kStampGap;
          candidate[3] += kStampHeight + kStampGap;
        }
      }
      if (!clash) spec.box = candidate;
    }
  } catch (...) {
    // Unreadable page tree: the default box.
    log_swallowed(*logger(), "Placing the stamp clear of earlier ones");
  }

  SignatureStampStyle style;
  style.stamp_text =
      "Firmado digitalmente\n" + escape_percent(signer_name) + "\n" + kTimePlaceholder + "\n" + escape_percent(reason);
  return {spec, style};
}

// The output path is touched only by the final rename, so a failed signing leaves a file already
// there as it was. Missing credentials, a missing PDF and a refused PDF have codes of their own;
// whatever fails after that is reported as `failed`.
Outcome<std::string, SignatureService::SigningError> SignatureService::sign_pdf(
    const std::string& pdf_path, const std::string& output_path, const std::string& reason, const std::string& location,
    std::optional<int> as_party, bool visible_signature) {
  auto [cert_path, password, cred_error] = read_cert_credentials();
  if (!cred_error.empty()) return {SigningError::no_credentials, cred_error};
  std::error_code ec;
  if (!fs::is_regular_file(pdf_path, ec)) return {SigningError::pdf_not_found, "PDF file not found: " + pdf_path};
  // Checked again here and not only when the file came in: the library would overflow its
  // stack on a deeply nested document, and a stored file may have been replaced since.
  if (auto refusal = pdfsig::pdf_file_refusal(pdf_path)) return {SigningError::pdf_refused, *refusal};
  pdfsig::quiet_podofo();

  // Declared outside the try so the handlers can delete a half-written file; empty means there is
  // nothing to delete.
  fs::path temp;
  try {
    const fs::path out_path(output_path);
    if (out_path.has_parent_path()) fs::create_directories(out_path.parent_path());

    // This shared_ptr keeps `km` valid even if another thread replaces the kept key during the
    // signing.
    const std::shared_ptr<const KeyMaterial> key_material = kept_key_->read(cert_path, password);
    const KeyMaterial& km = *key_material;

    // The name comes from the certificate this very signing uses, so a certificate changed
    // in the settings is never signed under the previous holder's name.
    std::string signer_name = common_name_of(km.cert.get());
    if (signer_name.empty()) signer_name = "User";
    if (cert_service) {
      try {
        cert_service->load_certificate(cert_path, password);
      } catch (...) {
        // Only a display cache for its other users; the signature does not depend on it.
        log_swallowed(*logger(), "Refreshing the certificate cache");
      }
    }

    // Without an explicit party the next number is used: a document with one signature gets
    // "Signature2".
    const int party = as_party ? *as_party : get_signature_count(pdf_path) + 1;
    const std::string field_name = "Signature" + std::to_string(party);

    std::optional<std::pair<SignatureFieldSpec, SignatureStampStyle>> visible;
    if (visible_signature) visible = build_visible_signature(pdf_path, field_name, signer_name, reason);

    PdfMemDocument doc;
    // Loading for update lets WriteUpdate append the changes. A full rewrite would alter bytes
    // that earlier signatures cover and invalidate them.
    doc.Load(pdf_path.c_str(), true);
    // Stops, for example, a second signing as party 1 before anything is written.
    if (pdfsig::find_field(doc, field_name))
      throw std::runtime_error("the document already has a signature field named " + field_name);

    PdfAcroForm* form = doc.GetAcroForm(true, ePdfAcroFormDefaultAppearance_None);
    // 3 sets both flags of the PDF standard: signatures exist (1), and the file should only be
    // changed by appending (2).
    form->GetObject()->GetDictionary().AddKey("SigFlags", PdfObject(static_cast<pdf_int64>(3)));

    // An invisible signature still needs a widget on some page; it goes on the first.
    const int page_index = visible ? visible->first.page_index : 0;
    if (page_index < 0 || page_index >= doc.GetPageCount())
      throw std::runtime_error("the document has no page " + std::to_string(page_index + 1));
    PdfPage* page = doc.GetPage(page_index);

    PdfRect rect(0, 0, 0, 0);
    if (visible) {
      const auto& b = visible->first.box;
      // Converts corners to corner and size: 395, 20, 575, 80 becomes 395, 20, 180, 60.
      rect = PdfRect(b[0], b[1], b[2] - b[0], b[3] - b[1]);
    }
    PdfAnnotation* widget = page->CreateAnnotation(ePdfAnnotation_Widget, rect);
    widget->SetFlags(ePdfAnnotationFlags_Print | (visible ? 0 : ePdfAnnotationFlags_Hidden));
    PdfSignatureField field(widget, form, &doc);
    field.SetFieldName(pdf_text(field_name));
    field.SetSignatureReason(pdf_text(reason));
    field.SetSignatureLocation(pdf_text(location));
    field.SetSignatureDate(PdfDate());
    field.GetSignatureObject()->GetDictionary().AddKey("Name", pdf_text(signer_name));

    if (visible) {
      const std::string text = fill_stamp(visible->second.stamp_text, local_time_text());
      // The appearance has its own origin at 0,0, so the text is placed relative to the stamp and
      // not the page.
      PdfXObject appearance(PdfRect(0, 0, rect.GetWidth(), rect.GetHeight()), &doc);
      PdfPainter painter;
      painter.SetPage(&appearance);
      PdfFont* font =
          doc.CreateFont("Helvetica", false, false, false, PdfEncodingFactory::GlobalWinAnsiEncodingInstance(),
                         PdfFontCache::eFontCreationFlags_AutoSelectBase14, false);
      font->SetFontSize(8);
      painter.SetFont(font);
      std::istringstream lines(text);
      std::string line;
      // Baselines run down from the top: with a height of 60 the four lines sit at 48, 36, 24 and
      // 12.
      double y = rect.GetHeight() - 12;
      while (std::getline(lines, line)) {
        painter.DrawText(4, y, pdf_text(line));
        y -= 12;
      }
      // Completes the drawing, so it must come before the appearance is attached to the field.
      painter.FinishPage();
      field.SetAppearanceStream(&appearance);
    }

    const size_t reserved = km.reserved;

    // Set before the device creates the file, so a failure midway still removes it.
    temp = temporary_sibling(out_path);
    {
      PdfOutputDevice out_device(temp.c_str());
      PdfSignOutputDevice signer(&out_device);
      // Size and beacon must both be set before WriteUpdate: the beacon is the marker by which the
      // device finds the signature's place in the output, and the size is the gap left there.
      signer.SetSignatureSize(reserved);
      field.SetSignature(*signer.GetSignatureBeacon());
      // The temporary file starts empty, so the original bytes are copied first and the update
      // follows them.
      doc.WriteUpdate(&signer, true);
      if (!signer.HasSignaturePosition())
        throw std::runtime_error("no room for the signature was found in the written document");
      // Must precede the reading: the byte range is itself part of the signed bytes, so filling it
      // in afterwards would break the digest.
      signer.AdjustByteRange();
      signer.Seek(0);
      std::string covered;
      std::vector<char> buf(65536);
      // ReadForSignature leaves out the gap reserved for the signature, so `covered` is exactly
      // what the byte range declares.
      for (size_t n; (n = signer.ReadForSignature(buf.data(), buf.size())) > 0;) covered.append(buf.data(), n);
      const std::string cms = cms_sign_detached(km, covered);
      signer.SetSignature(PdfData(cms.data(), cms.size()));
      signer.Flush();
    }
    // The block above has closed the device by now, so the file is complete when it takes the
    // target's name.
    fs::rename(temp, out_path);
    // The temporary name no longer exists, so the handlers have nothing left to remove.
    temp.clear();
    return std::string("PDF firmado como ") + (party == 1 ? "primera" : "segunda") + " parte: " + output_path;
  } catch (const PdfError& e) {
    // PdfError does not derive from std::exception in this PoDoFo API, hence a handler of its own.
    // Removing with `ec` keeps a failed clean-up from throwing out of the handler.
    if (!temp.empty()) fs::remove(temp, ec);
    return {SigningError::failed, std::string("Error signing PDF: ") + PdfError::ErrorName(e.GetError())};
  } catch (const std::exception& e) {
    if (!temp.empty()) fs::remove(temp, ec);
    return {SigningError::failed, std::string("Error signing PDF: ") + e.what()};
  }
}

}  // namespace nubelia
