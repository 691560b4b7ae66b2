#pragma once
// Signatures on PDF documents: PAdES signing (detached CMS made with OpenSSL from the
// user's PKCS#12 file, added as an incremental update through PoDoFo) and the check of
// the signatures a PDF carries.
#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include <nlohmann/json.hpp>
#include "utils/json.h"
#include "utils/outcome.h"

namespace nubelia {

class CertificateService;

// A visible stamp: the new field's name, the page (from 0) and its box in PDF points,
// origin at the bottom left (x1, y1, x2, y2).
struct SignatureFieldSpec {
  std::string field_name;
  int page_index = 0;
  std::array<int, 4> box{};
};

// The stamp's text; "%(ts)s" stands for the signing time, "%%" for one percent sign.
struct SignatureStampStyle {
  std::string stamp_text;
};

class SignatureService {
 public:
  using CredentialsFn = std::function<std::pair<std::string, std::string>()>;
  // Reads the pdf_visual_signature setting at each signing, so that a change applies at
  // the next one.
  using VisibleStampFn = std::function<bool()>;

  explicit SignatureService(CertificateService* certificate_service = nullptr,
                            CredentialsFn get_cert_credentials = nullptr, VisibleStampFn visible_stamp = nullptr);
  // The same with the certificate's path and password as values, for a caller that read
  // them already; no visible stamp unless sign_pdf asks for one.
  SignatureService(CertificateService* certificate_service, std::pair<std::string, std::string> credentials);

  // Whether signed documents carry the visible stamp: false without a reader, and (logged)
  // when the setting cannot be read.
  bool visible_signature() const;

  // Why a PDF was not signed.
  enum class SigningError {
    no_credentials,  // no usable certificate file and password
    pdf_not_found,
    pdf_refused,  // not a PDF this signer may open
    failed,       // the document or the signature could not be made
  };
  // Signs `pdf_path` into `output_path` as party `as_party` (default: one more than the
  // signatures already present). Never throws; answers the message for the user ("PDF
  // firmado como primera parte: ..."), or the refusal with its text.
  Outcome<std::string, SigningError> sign_pdf(const std::string& pdf_path, const std::string& output_path,
                                              const std::string& reason = "Firma digital de contrato",
                                              const std::string& location = "Spain",
                                              std::optional<int> as_party = std::nullopt,
                                              bool visible_signature = false);

  // (path, password, error): the error is empty when the first two are usable.
  std::tuple<std::string, std::string, std::string> read_cert_credentials() const;

  // (index of the last page, its width, its height) in points; A4 when unreadable.
  static std::tuple<int, double, double> get_last_page_size(const std::string& pdf_path);

  // The field description and stamp for a visible signature on the last page. The box
  // sits 20 points from the right and bottom edges; a box already taken by an earlier
  // visible signature on that page pushes the new one upwards, so stamps never overprint.
  static std::pair<SignatureFieldSpec, SignatureStampStyle> build_visible_signature(const std::string& pdf_path,
                                                                                    const std::string& sig_field_name,
                                                                                    const std::string& signer_name,
                                                                                    const std::string& reason);

  // Verification: none of these throws; every outcome is an answer.
  Json verify_signature(const std::string& pdf_path) const;
  bool is_signed(const std::string& pdf_path) const;
  int get_signature_count(const std::string& pdf_path) const;
  bool is_fully_signed(const std::string& pdf_path, int required_signatures = 2) const;
  Json verify_integrity(const std::string& pdf_path) const;

  CertificateService* cert_service = nullptr;

 private:
  struct KeptKey;
  CredentialsFn get_credentials_;
  VisibleStampFn visible_stamp_;
  std::shared_ptr<KeptKey> kept_key_;
};

}  // namespace nubelia
