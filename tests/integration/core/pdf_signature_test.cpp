// PDF signing and verification, checked by our own verifier and by outside tools: pdfsig
// (poppler) and `openssl cms -verify` over the signed byte ranges.
#include <gtest/gtest.h>
#include <podofo/podofo.h>

#include <filesystem>
#include <regex>

#include "services/signing/certificate_service.h"
#include "services/signing/signature_service.h"
#include "support/sample_pdfs.h"
#include "support/test_certificates.h"
#include "support/test_support.h"

using namespace nubelia;
using namespace nubelia::test;
namespace fs = std::filesystem;

namespace {

// The n-th signature's ByteRange and CMS bytes, found in the file text directly (not with
// our own reader), in the order the signature dictionaries appear.
struct RawSignature {
  std::vector<long long> range;
  std::string der;
};
// A ByteRange [a b c d] names two signed stretches, and the gap between them holds the CMS as hex
// in angle brackets. With [0 1000 3000 500] the gap is bytes 1000 to 2999, so the hex starts at
// 1001 and is 3000 - 1000 - 2 = 1998 characters long. The first offset is taken to be 0, here and
// in openssl_agrees.
std::vector<RawSignature> raw_signatures(const std::string& pdf) {
  std::vector<RawSignature> out;
  std::regex br(R"(/ByteRange\s*\[\s*(\d+)\s+(\d+)\s+(\d+)\s+(\d+)\s*\])");
  for (auto it = std::sregex_iterator(pdf.begin(), pdf.end(), br); it != std::sregex_iterator(); ++it) {
    RawSignature s;
    for (int i = 1; i <= 4; ++i) s.range.push_back(std::stoll((*it)[i]));
    std::string hex = pdf.substr(s.range[1] + 1, s.range[2] - s.range[1] - 2);
    // Two hex digits make one byte. The whole gap is decoded, so any filler after the CMS
    // structure ends up in der as well; the DER length field tells a reader where the structure
    // stops.
    for (size_t i = 0; i + 1 < hex.size(); i += 2) s.der += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    out.push_back(s);
  }
  return out;
}

// `openssl cms -verify` of one signature over its byte ranges, chained to the test CA.
bool openssl_agrees(const TempDir& dir, const std::string& pdf, const RawSignature& sig, const fs::path& ca) {
  auto tool = which("openssl");
  if (!tool) {
    ADD_FAILURE() << "the openssl command is needed by this test and is missing";
    return false;
  }
  // The signed content is everything except the gap: the bytes before it joined to the bytes after
  // it. The signature is detached, so openssl has to be given this content separately.
  std::string covered = pdf.substr(0, sig.range[1]) + pdf.substr(sig.range[2], sig.range[3]);
  write_file(dir / "covered.bin", covered);
  write_file(dir / "sig.der", sig.der);
  // With -binary openssl does not convert line endings, which would change the digest of a PDF.
  // With -purpose any it does not insist on an S/MIME signer certificate, so the chain to the test
  // CA and the signature value decide the outcome.
  auto r =
      run_process({*tool, "cms", "-verify", "-binary", "-inform", "DER", "-in", (dir / "sig.der").string(), "-content",
                   (dir / "covered.bin").string(), "-CAfile", ca.string(), "-purpose", "any", "-out", "/dev/null"});
  return r.exit_code == 0 && r.err.find("Verification successful") != std::string::npos;
}

// Every test starts with a two-page unsigned contract.pdf, two PKCS#12 files from the same test
// CA, and Ana's credentials selected. The members are declared in dependency order: pki works
// inside dir, and service holds a pointer to certs, so both must be built before the object that
// uses them and destroyed after it.
struct PdfSigning : ::testing::Test {
  TempDir dir;
  TestPki pki{dir.path()};
  fs::path ana_p12, luis_p12;
  std::pair<std::string, std::string> credentials;
  CertificateService certs;
  // The lambda reads the credentials member when it is called, so a test changes the signer by
  // assigning credentials and keeps the same service.
  SignatureService service{&certs, [this] { return credentials; }};

  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so a missing tool is reported
    // once instead of as a string of signing errors.
    if (!which("openssl")) FAIL() << "the openssl command is needed to make PKCS#12 files";
    CertSpec ana;
    ana.subject = {{"serialNumber", "IDCES-22222222J"}, {"CN", "PUIG ANA - 22222222J"}};
    ana.key_type = "rsa";
    ana_p12 = pki.make_p12(pki.issue("ana", ana), "ana.p12", "clave-ana");
    CertSpec luis;
    // The percent sign matters because the stamp text is a template with a %(ts)s placeholder,
    // where a literal percent has to be doubled.
    luis.subject = {{"CN", "LUIS 100% FIRMANTE"}};
    luis.serial_hex = "02";
    luis_p12 = pki.make_p12(pki.issue("luis", luis), "luis.p12", "clave-luis");
    credentials = {ana_p12.string(), "clave-ana"};
    make_pdf(dir / "contract.pdf", 2);
  }

  // Returns every annotation on the last page as left, bottom, right, top, whatever its kind.
  // PoDoFo gives a width and height, so the right and top edges are sums: left 395 and width 180
  // give right 575.
  std::vector<std::array<double, 4>> signature_boxes(const fs::path& pdf) {
    PoDoFo::PdfMemDocument doc;
    doc.Load(pdf.c_str());
    PoDoFo::PdfPage* page = doc.GetPage(doc.GetPageCount() - 1);
    std::vector<std::array<double, 4>> boxes;
    for (int i = 0; i < page->GetNumAnnots(); ++i) {
      auto r = page->GetAnnotation(i)->GetRect();
      boxes.push_back({r.GetLeft(), r.GetBottom(), r.GetLeft() + r.GetWidth(), r.GetBottom() + r.GetHeight()});
    }
    return boxes;
  }
};

// Takes one contract through both parties and has pdfsig, openssl and the service's own verifier
// judge the result. The second signing takes the first one's output as its input, so the order of
// the steps is fixed.
TEST_F(PdfSigning, SignedAndCounterSignedDocumentsPassEveryCheck) {
  const auto once = dir / "out" / "signed.pdf";  // the folder does not exist yet
  const auto ok1_signed = service.sign_pdf((dir / "contract.pdf").string(), once.string(), "Firma de contrato",
                                           "Madrid", std::nullopt, true);
  const bool ok1 = ok1_signed.ok();
  const std::string msg1 = ok1 ? ok1_signed.value() : ok1_signed.message();
  ASSERT_TRUE(ok1) << msg1;
  EXPECT_EQ(msg1, "PDF firmado como primera parte: " + once.string());

  // The second party signs with another certificate through the same service.
  credentials = {luis_p12.string(), "clave-luis"};
  const auto twice = dir / "out" / "countersigned.pdf";
  const auto ok2_signed =
      service.sign_pdf(once.string(), twice.string(), "Contrafirma de contrato", "Spain", std::nullopt, true);
  const bool ok2 = ok2_signed.ok();
  const std::string msg2 = ok2 ? ok2_signed.value() : ok2_signed.message();
  ASSERT_TRUE(ok2) << msg2;
  EXPECT_EQ(msg2, "PDF firmado como segunda parte: " + twice.string());

  // The first revision is kept byte for byte.
  const std::string first = read_file(once), second = read_file(twice);
  // The first signature covers byte offsets in the file as it was then. Its bytes must stay an
  // exact prefix, with the second signature appended, or the first digest would no longer match.
  EXPECT_EQ(second.compare(0, first.size(), first), 0);

  // pdfsig: every signature valid; the last covers the whole file.
  auto blocks = pdfsig_blocks(twice);
  ASSERT_EQ(blocks.size(), 2u) << blocks[0];
  for (const auto& b : blocks) EXPECT_NE(b.find("Signature Validation: Signature is Valid."), std::string::npos) << b;
  EXPECT_NE(blocks[1].find("Total document signed"), std::string::npos) << blocks[1];
  EXPECT_NE(blocks[0].find("adbe.pkcs7.detached"), std::string::npos) << blocks[0];
  EXPECT_NE(blocks[0].find("SHA-256"), std::string::npos) << blocks[0];

  // openssl agrees over the same byte ranges.
  auto raw = raw_signatures(second);
  ASSERT_EQ(raw.size(), 2u);
  // Both signatures are checked against the text of the final file; the first still matches
  // because its offsets lie within the unchanged prefix.
  for (const auto& sig : raw) EXPECT_TRUE(openssl_agrees(dir, second, sig, pki.ca_cert_path()));

  // Our own verification.
  auto v = service.verify_signature(twice.string());
  EXPECT_EQ(v["valid"], true) << v.dump(2);
  ASSERT_EQ(v["signature_count"], 2);
  EXPECT_EQ(v["signatures"][0]["signer_name"], "PUIG ANA - 22222222J");
  EXPECT_EQ(v["signatures"][0]["reason"], "Firma de contrato");
  EXPECT_EQ(v["signatures"][0]["location"], "Madrid");
  EXPECT_EQ(v["signatures"][1]["signer_name"], "LUIS 100% FIRMANTE");  // the certificate of that signing
  // Accepts a PDF date: D: and fourteen digits, then optionally Z or an offset such as +01'00',
  // with or without the closing apostrophe.
  EXPECT_TRUE(std::regex_match(v["signatures"][1]["signed_at"].get<std::string>(),
                               std::regex(R"(D:\d{14}([+-]\d\d'\d\d'?|Z)?)")))
      << v["signatures"][1]["signed_at"];

  auto in = service.verify_integrity(twice.string());
  EXPECT_EQ(in["intact"], true) << in.dump(2);
  ASSERT_EQ(in["signature_count"], 2);
  EXPECT_EQ(in["signatures"][0]["field_name"], "Signature1");
  // The first signature stops covering the whole file as soon as the second is appended. Adding a
  // signature counts as form filling, so the document still passes as intact.
  EXPECT_EQ(in["signatures"][0]["covers_whole_document"], false);
  EXPECT_EQ(in["signatures"][0]["modification_level"], "form_filling");
  EXPECT_EQ(in["signatures"][0]["details"], "Signature valid, document has subsequent changes");
  EXPECT_EQ(in["signatures"][1]["field_name"], "Signature2");
  EXPECT_EQ(in["signatures"][1]["covers_whole_document"], true);
  EXPECT_EQ(in["signatures"][1]["modification_level"], "none");
  EXPECT_EQ(in["signatures"][1]["details"], "Signature valid, document not modified");
  // Two signatures are needed unless the caller names another number, so the file signed once
  // fails by default and passes when 1 is asked for.
  EXPECT_TRUE(service.is_fully_signed(twice.string()));
  EXPECT_FALSE(service.is_fully_signed(once.string()));
  EXPECT_TRUE(service.is_fully_signed(once.string(), 1));

  // The two stamps sit in boxes of their own on the last page.
  auto boxes = signature_boxes(twice);
  ASSERT_EQ(boxes.size(), 2u);
  // The page is 595 points wide. A right margin of 20 gives 575, and a stamp 180 wide and 60 high
  // then runs from 395 to 575 and from 20 to 80.
  EXPECT_EQ(boxes[0], (std::array<double, 4>{395, 20, 575, 80}));
  // Index 1 is the bottom edge and index 3 the top, so the second stamp must start at 80 or
  // higher, in the same column.
  EXPECT_GE(boxes[1][1], boxes[0][3]) << "the second stamp overprints the first";
  EXPECT_EQ(boxes[1][0], 395);
}

TEST_F(PdfSigning, OneChangedByteFailsEveryCheck) {
  const auto signed_pdf = dir / "signed.pdf";
  ASSERT_TRUE(service.sign_pdf((dir / "contract.pdf").string(), signed_pdf.string()).ok());
  std::string bytes = read_file(signed_pdf);
  // One digit of the document's creation date, inside the signed range.
  const auto pos = bytes.find("/CreationDate");
  ASSERT_NE(pos, std::string::npos);
  const auto digit = bytes.find_first_of("0123456789", pos);
  // One digit replaces another, so the file keeps its length and the ByteRange offsets still point
  // at the right places. The checks therefore fail on the digest and not on a broken structure.
  bytes[digit] = bytes[digit] == '1' ? '2' : '1';
  const auto tampered = dir / "tampered.pdf";
  write_file(tampered, bytes);

  auto blocks = pdfsig_blocks(tampered);
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0].find("Signature is Valid."), std::string::npos) << blocks[0];
  EXPECT_FALSE(openssl_agrees(dir, bytes, raw_signatures(bytes).at(0), pki.ca_cert_path()));

  auto in = service.verify_integrity(tampered.string());
  EXPECT_EQ(in["intact"], false);
  EXPECT_EQ(in["signatures"][0]["intact"], false);
  EXPECT_EQ(in["signatures"][0]["details"], "Signature INVALID - document has been tampered with");
  auto v = service.verify_signature(tampered.string());
  EXPECT_EQ(v["valid"], false);
  EXPECT_EQ(v["signatures"][0]["valid"], false);
}

// Draws text on the first page after signing and saves it as an incremental update. The signed
// bytes are untouched, so the signature stays intact, and the change shows only in the
// modification level.
TEST_F(PdfSigning, LaterContentChangeIsReportedButKeepsTheSignatureSound) {
  const auto signed_pdf = dir / "signed.pdf";
  ASSERT_TRUE(service.sign_pdf((dir / "contract.pdf").string(), signed_pdf.string()).ok());
  {
    PoDoFo::PdfMemDocument doc;
    // The second argument loads the document for update, which PoDoFo requires before WriteUpdate
    // can append to it.
    doc.Load(signed_pdf.c_str(), true);
    PoDoFo::PdfPainter painter;
    painter.SetPage(doc.GetPage(0));
    // Helvetica is one of the base 14 PDF fonts and is not embedded here, so no font file has to
    // be found.
    painter.SetFont(doc.CreateFont("Helvetica", false, false, false,
                                   PoDoFo::PdfEncodingFactory::GlobalWinAnsiEncodingInstance(),
                                   PoDoFo::PdfFontCache::eFontCreationFlags_AutoSelectBase14, false));
    painter.DrawText(56, 600, PoDoFo::PdfString("Clausula anadida"));
    painter.FinishPage();
    doc.WriteUpdate((dir / "changed.pdf").c_str());
  }
  auto in = service.verify_integrity((dir / "changed.pdf").string());
  EXPECT_EQ(in["intact"], true) << in.dump(2);
  // Drawn page content goes beyond form filling, which is what the level was after a second
  // signature.
  EXPECT_EQ(in["signatures"][0]["modification_level"], "other");
  EXPECT_EQ(in["signatures"][0]["covers_whole_document"], false);
  EXPECT_EQ(in["signatures"][0]["details"], "Signature valid, document has subsequent changes");
}

// Without a party the number is one more than the signatures present, and a given party is used as
// it is. The message says "primera" for party 1 and "segunda" for the higher numbers tried here,
// so party 5 gives field Signature5 and still "segunda".
TEST_F(PdfSigning, PartyAndFieldFollowTheSignaturesPresent) {
  const auto in = (dir / "contract.pdf").string();
  struct Case {
    std::optional<int> party;
    const char* field;
    const char* word;
  } cases[] = {{std::nullopt, "Signature1", "primera"}, {2, "Signature2", "segunda"}, {5, "Signature5", "segunda"}};
  for (const auto& c : cases) {
    const auto out = dir / (std::string(c.field) + ".pdf");
    const auto ok_signed = service.sign_pdf(in, out.string(), "Firma", "Spain", c.party);
    const bool ok = ok_signed.ok();
    const std::string msg = ok ? ok_signed.value() : ok_signed.message();
    ASSERT_TRUE(ok) << msg;
    EXPECT_NE(msg.find(std::string(c.word) + " parte: "), std::string::npos) << msg;
    auto integrity = service.verify_integrity(out.string());
    EXPECT_EQ(integrity["signatures"][0]["field_name"], c.field);
  }
  // Signing a document twice with no party given numbers the parties on.
  const auto two = dir / "two.pdf", three = dir / "three.pdf";
  // Signature1.pdf was written by the first case of the loop above. Signing it again gives two.pdf
  // two signatures and three.pdf three.
  ASSERT_TRUE(service.sign_pdf((dir / "Signature1.pdf").string(), two.string()).ok());
  const auto ok3_signed = service.sign_pdf(two.string(), three.string());
  const bool ok3 = ok3_signed.ok();
  const std::string msg3 = ok3 ? ok3_signed.value() : ok3_signed.message();
  ASSERT_TRUE(ok3) << msg3;
  EXPECT_NE(msg3.find("segunda"), std::string::npos);
  EXPECT_EQ(service.verify_integrity(three.string())["signatures"][2]["field_name"], "Signature3");
  EXPECT_EQ(service.get_signature_count(three.string()), 3);

  // A field that is already signed is refused and nothing is written.
  const auto ok4_signed = service.sign_pdf(two.string(), (dir / "again.pdf").string(), "x", "y", 1);
  const bool ok4 = ok4_signed.ok();
  const std::string msg4 = ok4 ? ok4_signed.value() : ok4_signed.message();
  EXPECT_FALSE(ok4);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(msg4.rfind("Error signing PDF: ", 0), 0u) << msg4;
  EXPECT_FALSE(fs::exists(dir / "again.pdf"));
}

TEST_F(PdfSigning, RefusalsWriteNothing) {
  const auto in = (dir / "contract.pdf").string();
  const auto out = dir / "never.pdf";
  // The password is wrong, so the PKCS#12 file cannot be opened and signing fails before there is
  // a result to write.
  credentials = {ana_p12.string(), "wrong"};
  const auto ok_signed = service.sign_pdf(in, out.string());
  const bool ok = ok_signed.ok();
  const std::string msg = ok ? ok_signed.value() : ok_signed.message();
  EXPECT_FALSE(ok);
  EXPECT_EQ(msg.rfind("Error signing PDF: ", 0), 0u) << msg;
  EXPECT_FALSE(fs::exists(out));

  credentials = {ana_p12.string(), "clave-ana"};
  const auto missing = service.sign_pdf((dir / "missing.pdf").string(), out.string());
  EXPECT_FALSE(missing.ok());
  // A missing input has its own error code, and its message lacks the "Error signing PDF: " prefix
  // that the other refusals carry.
  EXPECT_EQ(missing.code(), SignatureService::SigningError::pdf_not_found);
  EXPECT_EQ(missing.message(), "PDF file not found: " + (dir / "missing.pdf").string());
  write_file(dir / "text.pdf", "not a pdf at all");
  const auto ok2_signed = service.sign_pdf((dir / "text.pdf").string(), out.string());
  const bool ok2 = ok2_signed.ok();
  const std::string msg2 = ok2 ? ok2_signed.value() : ok2_signed.message();
  EXPECT_FALSE(ok2);
  EXPECT_EQ(msg2.rfind("Error signing PDF: ", 0), 0u) << msg2;
  EXPECT_FALSE(fs::exists(out));

  // An earlier document at the output path survives a failed signing.
  write_file(out, "earlier");
  credentials = {ana_p12.string(), "wrong"};
  EXPECT_FALSE(service.sign_pdf(in, out.string()).ok());
  EXPECT_EQ(read_file(out), "earlier");
}

// The box is placed from the width of the last page, 200 points in from the right edge to 20
// points in, and cut to whole points. For a width of 841.8898 the edges are 641.8898 and 821.8898,
// which become 641 and 821; rounding would give 642 and 822.
TEST_F(PdfSigning, StampBoxFollowsTheLastPageWidth) {
  struct Case {
    double width, height;
    std::array<int, 4> box;
  } cases[] = {
      {595.2756, 841.8898, {395, 20, 575, 80}},
      {612, 792, {412, 20, 592, 80}},
      {841.8898, 595.2756, {641, 20, 821, 80}},
  };
  for (const auto& c : cases) {
    const auto pdf = dir / ("w" + std::to_string(static_cast<int>(c.width)) + ".pdf");
    make_pdf(pdf, 3, c.width, c.height);
    auto [index, width, height] = SignatureService::get_last_page_size(pdf.string());
    // Page indexes start at 0, so the last of three pages is 2.
    EXPECT_EQ(index, 2);
    EXPECT_NEAR(width, c.width, 0.01);
    EXPECT_NEAR(height, c.height, 0.01);
    auto [spec, style] = SignatureService::build_visible_signature(pdf.string(), "Signature1", "ANA", "Pago 100%");
    EXPECT_EQ(spec.page_index, 2);
    EXPECT_EQ(spec.box, c.box);
    // The percent sign of the reason is doubled while %(ts)s stays single, because it is the
    // placeholder for the signing time.
    EXPECT_EQ(style.stamp_text, "Firmado digitalmente\nANA\n%(ts)s\nPago 100%%");
  }
  // A file that cannot be read gives page 0 and the A4 size in points instead of an error.
  auto [index, width, height] = SignatureService::get_last_page_size((dir / "nothing.pdf").string());
  EXPECT_EQ(index, 0);
  EXPECT_DOUBLE_EQ(width, 595.2756);
  EXPECT_DOUBLE_EQ(height, 841.8898);
}

// Both verifiers report a problem through the same error text, with a false verdict and no
// signature_count key. The table holds only paths, so text.pdf may be written after it, as long as
// that is before the loop.
TEST_F(PdfSigning, VerificationAnswersForUnsignedAndUnreadableFiles) {
  struct Case {
    std::string path;
    std::string error_start;
  } cases[] = {
      {(dir / "missing.pdf").string(), "File not found"},
      {"", "File not found"},
      {(dir / "contract.pdf").string(), "No signatures found"},
      {(dir / "text.pdf").string(), "cannot read the PDF"},
  };
  write_file(dir / "text.pdf", "plain text, not a PDF");
  for (const auto& c : cases) {
    auto v = service.verify_signature(c.path);
    EXPECT_EQ(v["valid"], false);
    EXPECT_TRUE(v["signatures"].empty());
    EXPECT_FALSE(v.contains("signature_count"));
    EXPECT_EQ(v["error"].get<std::string>().rfind(c.error_start, 0), 0u) << v.dump();
    auto in = service.verify_integrity(c.path);
    EXPECT_EQ(in["intact"], false);
    EXPECT_EQ(in["error"], v["error"]);
    EXPECT_EQ(service.get_signature_count(c.path), 0);
    EXPECT_FALSE(service.is_signed(c.path));
    EXPECT_FALSE(service.is_fully_signed(c.path));
    // Zero required signatures are met by any path in the table, even a missing file.
    EXPECT_TRUE(service.is_fully_signed(c.path, 0));
  }
}

}  // namespace

namespace {

// Each case issues its own certificate, signs the same contract with it and verifies the output
// with the service and pdfsig. The expired one has a validity window from -7200 to -60 relative to
// now, so it has already ended when the signing starts.
TEST_F(PdfSigning, CertificateTrustAndFileProtectionDoNotChangeTheAnswers) {
  // Expired, no key usage at all, an old RC2/3DES-protected file, an EC key: each signs
  // and each signature is judged on its digest and value alone.
  struct Case {
    const char* stem;
    long not_after;
    bool legacy;
    const char* key;
  } cases[] = {{"expired", -60, false, "rsa"}, {"legacy", 86400, true, "rsa"}, {"ec", 86400, false, "ec"}};
  int serial = 10;
  for (const auto& c : cases) {
    CertSpec spec;
    spec.subject = {{"CN", std::string("TITULAR ") + c.stem}};
    // Counting from 10 gives each certificate of the shared CA its own serial number: "10", "11"
    // and "12" also differ when read as hex.
    spec.serial_hex = std::to_string(serial++);
    spec.not_before_offset = -7200;
    spec.not_after_offset = c.not_after;
    spec.key_type = c.key;
    auto p12 = pki.make_p12(pki.issue(c.stem, spec), std::string(c.stem) + ".p12", "pw", c.legacy);
    credentials = {p12.string(), "pw"};
    const auto out = dir / (std::string(c.stem) + ".pdf");
    const auto ok_signed = service.sign_pdf((dir / "contract.pdf").string(), out.string());
    const bool ok = ok_signed.ok();
    const std::string msg = ok ? ok_signed.value() : ok_signed.message();
    ASSERT_TRUE(ok) << c.stem << ": " << msg;
    auto v = service.verify_signature(out.string());
    EXPECT_EQ(v["valid"], true) << c.stem << v.dump(2);
    EXPECT_EQ(v["signatures"][0]["signer_name"], std::string("TITULAR ") + c.stem);
    auto blocks = pdfsig_blocks(out);
    EXPECT_NE(blocks[0].find("Signature is Valid."), std::string::npos) << c.stem << blocks[0];
  }
}

}  // namespace
