/*
 * Checks how a holder's identity is read from a certificate, how it is compared with an issuer's
 * NIF, and how certificate files are opened. The first tests work on plain strings and hand-filled
 * CertificateInfo records. The fixture tests issue certificates from a throwaway authority in a
 * temporary folder, then either parse them back from PEM or write them as PKCS#12 files and load
 * them through CertificateService. Validity is judged against a replaceable clock, which has to be
 * set before the certificate is read.
 */
#include <gtest/gtest.h>

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <ctime>
#include <memory>
#include <optional>

#include "services/signing/certificate_service.h"
#include "support/test_certificates.h"
#include "support/test_support.h"
#include "utils/errors.h"
#include "utils/timezone.h"

using namespace nubelia;
using nubelia::test::CertSpec;
using nubelia::test::TempDir;
using nubelia::test::TestPki;

// Spaces, hyphens and letter case do not matter, and the longest end part shaped like a number is
// kept: "B-1234567-8" gives B12345678. Input with no such end, like ABC, comes back whole.
TEST(NormalizeNif, CutsPrefixesDownToTheBareNumber) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"", ""},
      {"IDCES-22222222J", "22222222J"},
      {"IDCED-22222222J", "22222222J"},  // the D of the prefix is not a company letter
      {"VATES-B00000000", "B00000000"},
      {"TINES-X0000000T", "X0000000T"},
      {"  idces-22222222j  ", "22222222J"},
      {"987654321", "87654321"},  // the longest end part that fits: eight digits
      {"ABC", "ABC"},
      {"B-1234567-8", "B12345678"},
      {"   ", ""},
  };
  // The quotes make empty and all-blank inputs visible in a failure message.
  for (const auto& c : cases) EXPECT_EQ(normalize_nif(c.in), c.out) << "input '" << c.in << "'";
}

TEST(CertificateInfo, HolderNamePrefersGivenNameAndSurname) {
  CertificateInfo info;
  info.subject_cn = "NAME SURNAME - 22222222J";
  EXPECT_EQ(info.holder_name(), "NAME SURNAME - 22222222J");
  // A given name alone is enough to displace the common name, and no space is left over for the
  // missing surname.
  info.given_name = "Ana";
  EXPECT_EQ(info.holder_name(), "Ana");
  info.surname = "Pérez";
  EXPECT_EQ(info.holder_name(), "Ana Pérez");
  EXPECT_EQ(CertificateInfo{}.holder_name(), "");
}

TEST(CertificateInfo, MatchesIssuer) {
  // With a NIF missing on either side there is nothing to compare, and the result is a match.
  // Otherwise the holder's own NIF or the organisation's may match, after prefixes and case are
  // levelled: "22222222j" fits IDCES-22222222J.
  struct Case {
    const char* name;
    const char* subject_nif;
    const char* organization_id;
    const char* subject_cn;
    const char* issuer_nif;
    const char* issuer_name;
    bool ok;
    // The reason quotes the certificate's values with their prefixes. A missing NIF shows as a
    // dash, and the organisation part and the bracketed names appear only when there is something
    // to put in them.
    const char* reason;
  } cases[] = {
      {"empty issuer NIF", "IDCES-22222222J", "", "X", "", "", true, ""},
      {"certificate without NIF", "", "", "X", "B11111111", "", true, ""},
      {"personal certificate", "IDCES-22222222J", "", "", "22222222j", "", true, ""},
      {"representative speaks for the company", "IDCES-33333333P", "VATES-B00000000", "", "B00000000", "", true, ""},
      {"personal mismatch", "IDCES-22222222J", "", "NAME SURNAME", "B11111111", "Sample", false,
       "issuer NIF B11111111 (Sample) does not match certificate NIF IDCES-22222222J (NAME SURNAME)"},
      {"organisation mismatch", "", "VATES-B00000000", "", "B11111111", "", false,
       "issuer NIF B11111111 does not match certificate NIF \u2014 / org VATES-B00000000"},
  };
  for (const auto& c : cases) {
    CertificateInfo info;
    info.subject_nif = c.subject_nif;
    info.organization_id = c.organization_id;
    info.subject_cn = c.subject_cn;
    const auto matched = info.matches_issuer(c.issuer_nif, c.issuer_name);
    EXPECT_EQ(matched.ok(), c.ok) << c.name;
    // Compared for matches as well, where the message must be empty.
    EXPECT_EQ(matched.message(), c.reason) << c.name;
  }
}

namespace {

struct CertificateIdentity : ::testing::Test {
  // Must stay ahead of pki, which is built from its path.
  TempDir dir;
  // Two common names let a test tell which of them is reported as the issuer.
  TestPki pki{dir.path(), {{"CN", "First Issuer CA"}, {"O", "Test"}, {"CN", "Second Issuer CA"}}};

  CertificateInfo info_of(const CertSpec& spec) {
    auto issued = pki.issue("c", spec);
    // The BIO reads the PEM text in place without copying it, so issued has to outlive the
    // parsing. The parsed certificate no longer needs the BIO, which can be freed before the
    // details are extracted.
    BIO* bio = BIO_new_mem_buf(issued.cert_pem.data(), static_cast<int>(issued.cert_pem.size()));
    std::unique_ptr<X509, decltype(&X509_free)> cert(PEM_read_bio_X509(bio, nullptr, nullptr, nullptr), X509_free);
    BIO_free(bio);
    return CertificateService::extract_cert_info(cert.get());
  }
  // The clock is shared by the whole process, so a time set by one test would otherwise carry over
  // into the next.
  void TearDown() override { set_clock_for_tests({}); }
};

}  // namespace

TEST_F(CertificateIdentity, NifFromTheCommonNameWhenNoSerialNumber) {
  struct Case {
    const char* cn;
    const char* nif;
  } cases[] = {
      {"NAME SURNAME - 22222222J", "22222222J"},
      {"ABC22222222J", "C22222222J"},  // a capital right before the digits belongs to the match
      {"NAME SURNAME - 22222222j", ""},
      {"NO NUMBER", ""},
  };
  // Unlike normalize_nif, this search minds the case: a number ending in a small j is not found,
  // and the NIF stays empty.
  for (const auto& c : cases) {
    CertSpec spec;
    spec.subject = {{"CN", c.cn}};
    EXPECT_EQ(info_of(spec).subject_nif, c.nif) << c.cn;
  }
}

TEST_F(CertificateIdentity, ReadsEveryAttributeAsStored) {
  CertSpec spec;
  // The common name appears twice, first and last, to show which one is taken. The organisation
  // identifier is given by its dotted OID.
  spec.subject = {{"CN", "OLD NAME"},
                  {"serialNumber", "IDCES-22222222J"},
                  {"O", "Empresa Ejemplo SL"},
                  {"2.5.4.97", "VATES-B00000000"},
                  {"GN", "María"},
                  {"SN", "Núñez"},
                  {"CN", "MARÍA NÚÑEZ"}};
  // Hex 0100 is 1 * 256 + 0, and the record holds it in decimal as "256".
  spec.serial_hex = "0100";
  CertificateInfo info = info_of(spec);
  EXPECT_EQ(info.subject_cn, "MARÍA NÚÑEZ");       // the later commonName wins
  EXPECT_EQ(info.subject_nif, "IDCES-22222222J");  // prefix kept in the record
  EXPECT_EQ(info.organization_name, "Empresa Ejemplo SL");
  EXPECT_EQ(info.organization_id, "VATES-B00000000");
  EXPECT_EQ(info.given_name, "María");
  EXPECT_EQ(info.surname, "Núñez");
  EXPECT_EQ(info.issuer, "First Issuer CA");  // the earlier commonName of the issuer
  EXPECT_EQ(info.serial_number, "256");
  EXPECT_EQ(info.holder_name(), "María Núñez");
}

TEST_F(CertificateIdentity, ValidityIsInclusiveAndWrittenInUtc) {
  CertSpec spec;
  spec.not_before_abs = 1767225600;  // 2026-01-01 00:00:00 UTC
  spec.not_after_abs = 1780271999;   // 2026-05-31 23:59:59 UTC
  // Freezes the clock at one instant. is_valid is worked out while the certificate is read, so
  // each new time needs another call to info_of.
  auto at = [](std::time_t t) { set_clock_for_tests([t] { return SysTime{std::chrono::seconds(t)}; }); };
  at(1780271999);
  CertificateInfo info = info_of(spec);
  EXPECT_EQ(info.valid_from, "2026-01-01 00:00:00");
  EXPECT_EQ(info.valid_to, "2026-05-31 23:59:59");
  EXPECT_TRUE(info.is_valid);  // notAfter itself still counts
  at(1767225600);
  EXPECT_TRUE(info_of(spec).is_valid);
  // One second past notAfter; the last check below sits one second before notBefore.
  at(1780272000);
  EXPECT_FALSE(info_of(spec).is_valid);
  at(1767225599);
  EXPECT_FALSE(info_of(spec).is_valid);
}

TEST_F(CertificateIdentity, AKeyIsDecryptedOnceAndAnotherFileOrPasswordIsNeverServedFromMemory) {
  const auto first = pki.make_p12(pki.issue("first", {}), "cert.p12", "uno");
  // Two callers on one data set, its database path spelt two ways.
  const auto slot = DecryptedCertificateSlot::of_data_set((dir.path() / "invoices.db").string());
  CertificateService a(slot), b(DecryptedCertificateSlot::of_data_set((dir.path() / "." / "invoices.db").string()));
  a.load_certificate(first.string(), "uno");
  b.load_certificate(first.string(), "uno");
  EXPECT_EQ(a.private_key(), b.private_key());  // the same decrypted key, not a second decryption
  // Another data set, or a caller keeping nothing, decrypts the file for itself.
  CertificateService elsewhere(DecryptedCertificateSlot::of_data_set((dir.path() / "other" / "invoices.db").string()));
  CertificateService alone;
  elsewhere.load_certificate(first.string(), "uno");
  alone.load_certificate(first.string(), "uno");
  // All of these services loaded the same file with the same password, so the comparison is about
  // which key object each one holds, not about the key's value.
  EXPECT_NE(elsewhere.private_key(), a.private_key());
  EXPECT_NE(alone.private_key(), a.private_key());

  struct Case {
    const char* name;
    const char* password;
    bool replace_file;
    bool loads;
  } cases[] = {
      {"wrong password", "dos", false, false},
      {"another certificate at the same path", "uno", true, true},
  };
  // The order matters: the wrong password is tried while cert.p12 is still the file that was
  // decrypted, and only then is the file replaced.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CertSpec spec;
    spec.subject = {{"CN", "Second Holder"}};
    // Path and password stay the same and only the content changes, so a memory keyed on those two
    // alone would return the first holder.
    if (c.replace_file) pki.make_p12(pki.issue("second", spec), "cert.p12", "uno");
    CertificateService other(slot);
    if (!c.loads) {
      // The slot has already served this file for "uno", and that must not let "dos" through.
      EXPECT_THROW(other.load_certificate(first.string(), c.password), InvalidValueError);
      continue;
    }
    const CertificateInfo info = other.load_certificate(first.string(), c.password);
    EXPECT_EQ(info.subject_cn, "Second Holder");
    // The service a still holds the first key after the file under it has changed.
    EXPECT_NE(other.private_key(), a.private_key());
  }
}

// A refused load says why by its code, with the text the throwing form has always carried;
// the page tells a wrong password by the code, never by the text.
TEST_F(CertificateIdentity, RefusedLoadsCarryTheirCode) {
  const auto good = pki.make_p12(pki.issue("good", {}), "good.p12", "uno");
  // A damaged file whose name holds the word the page once looked for in the text.
  const auto damaged = dir.path() / "password.p12";
  test::write_file(damaged, "not a PKCS#12 file");
  struct Case {
    std::filesystem::path path;
    const char* password;
    // No value means the load is expected to succeed.
    std::optional<CertificateLoadError> code;
    // Only the beginning is fixed. An unreadable path and a damaged file share the same beginning,
    // so the code alone tells them apart.
    const char* text_start;
  } cases[] = {
      {good, "uno", std::nullopt, ""},
      {good, "dos", CertificateLoadError::wrong_password, "Incorrect certificate password"},
      {dir.path() / "gone.p12", "uno", CertificateLoadError::not_found, "Certificate file not found: "},
      {dir.path(), "uno", CertificateLoadError::unreadable, "Failed to load certificate: "},
      {damaged, "uno", CertificateLoadError::damaged, "Failed to load certificate: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string() + " / " + c.password);
    // A new service for each case, so that is_loaded cannot be left true by the successful load
    // before it.
    CertificateService service;
    const auto loaded = service.open_certificate(c.path.string(), c.password);
    EXPECT_EQ(loaded.ok(), !c.code);
    EXPECT_EQ(service.is_loaded(), !c.code);
    if (!c.code) continue;
    EXPECT_EQ(loaded.code(), *c.code);
    // Searching backwards from position 0 can match only at the very start, which makes this a
    // prefix test.
    EXPECT_EQ(loaded.message().rfind(c.text_start, 0), 0u) << loaded.message();
    // The throwing form is tried on the same input: a missing file has its own exception type, and
    // the other refusals share InvalidValueError.
    if (*c.code == CertificateLoadError::not_found) {
      EXPECT_THROW(service.load_certificate(c.path.string(), c.password), FileNotFoundError);
    } else {
      EXPECT_THROW(service.load_certificate(c.path.string(), c.password), InvalidValueError);
    }
  }
}
