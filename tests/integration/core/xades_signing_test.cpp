// XAdES-BES signatures of records, made with a PKCS#12 file from a test CA and checked by
// the xmlsec1 command as an outside verifier and by our own verification.
#include <gtest/gtest.h>

#include <spdlog/sinks/ringbuffer_sink.h>

#include <algorithm>
#include <functional>
#include <regex>
#include <set>

#include "config/secure_config.h"
#include "services/formats/aeat_record_samples.h"
#include "services/formats/aeat_xml.h"
#include "services/formats/xades_signer.h"
#include "services/formats/xml_service.h"
#include "support/app_data_support.h"
#include "support/test_certificates.h"
#include "support/test_support.h"
#include "utils/logging.h"
#include "utils/timezone.h"

using namespace nubelia;
using namespace nubelia::test;
namespace fs = std::filesystem;

namespace {

// Several tests edit or search this text literally: one replaces ">ABC<", one inserts an Id after
// "<sum1:RegistroEvento ", and one expects the signature right after the newline that follows
// Huella. A change of spacing, of the quote entities or of the fingerprint here has to be carried
// into those tests.
const std::string kStandalone =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
    "<sum1:RegistroEvento xmlns:sum1=\"" +
    kNsSum1 +
    "\">\n"
    "  <sum1:IDVersion>1.0</sum1:IDVersion>\n"
    "  <sum1:DetalleEvento>{&quot;motivo&quot;: &quot;Año&quot;}</sum1:DetalleEvento>\n"
    "  <sum1:Huella>ABC</sum1:Huella>\n"
    "</sum1:RegistroEvento>\n";

// Each record gets its own fingerprint text from its index, so soap_with_records(2) holds ">H0<"
// and ">H1<" and a test can alter one record and leave the other intact.
std::string soap_with_records(int records) {
  std::string xml = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<soapenv:Envelope xmlns:soapenv=\"" + kNsSoapenv +
                    "\" xmlns:sum=\"" + kNsSum + "\" xmlns:sum1=\"" + kNsSum1 +
                    "\">\n  <soapenv:Header/>\n  <soapenv:Body>\n    <sum:RegFactuSistemaFacturacion>\n";
  for (int i = 0; i < records; ++i) {
    xml +=
        "      <sum:RegistroFactura>\n        <sum1:RegistroAlta>\n          <sum1:IDVersion>1.0</sum1:IDVersion>\n"
        "          <sum1:Huella>H" +
        std::to_string(i) +
        "</sum1:Huella>\n        </sum1:RegistroAlta>\n"
        "      </sum:RegistroFactura>\n";
  }
  xml += "    </sum:RegFactuSistemaFacturacion>\n  </soapenv:Body>\n</soapenv:Envelope>\n";
  return xml;
}

// The search resumes one character after each hit, so overlapping occurrences count too. Callers
// end tag names with a space to keep longer names out: "<ds:Signature " does not match
// "<ds:SignatureValue>".
int count(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Collects the first capture group of each match in document order, not the whole match, so the
// expression needs a group. The results are copies, which is why a caller may pass a temporary
// regex.
std::vector<std::string> all_matches(const std::string& text, const std::regex& re) {
  std::vector<std::string> out;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator(); ++it) {
    out.push_back((*it)[1]);
  }
  return out;
}

// Listens to the XML service's logger for as long as the object lives, then puts the logger back
// as it was. The buffer keeps the latest 64 lines. spdlog does not guard a logger's sink list, so
// nothing may log through this logger on another thread while a capture starts or ends.
struct LogCapture {
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
  std::shared_ptr<spdlog::logger> logger = get_logger("services.xml_service");
  // Members are initialised in order of declaration, so this reads the level after the logger is
  // fetched and before the constructor body lowers it.
  spdlog::level::level_enum old_level = logger->level();
  LogCapture() {
    // Level and message only, without a timestamp, so a line reads "warning|XAdES signing ..." and
    // can be compared by its start.
    sink->set_pattern("%l|%v");
    logger->sinks().push_back(sink);
    // With the level at debug, a test that expects no lines also rules out debug and info
    // messages, not just warnings.
    logger->set_level(spdlog::level::debug);
  }
  ~LogCapture() {
    auto& sinks = logger->sinks();
    // Removes only the sink added here, found by pointer; the logger's other sinks stay attached.
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink), sinks.end());
    logger->set_level(old_level);
  }
  std::vector<std::string> lines() { return sink->last_formatted(); }
};

// The certificates are made once and shared by all tests of the suite through static members, so a
// test must treat the files as read-only. The three PKCS#12 files have the same password: an RSA
// key alone, the same RSA key with the CA certificate added, and an elliptic-curve key.
struct XadesSigning : ::testing::Test {
  static inline std::unique_ptr<TempDir> dir;
  static inline std::unique_ptr<TestPki> pki;
  static inline fs::path p12;
  static inline fs::path p12_with_ca;
  static inline fs::path p12_ec;
  static inline const std::string password = "clave ñ 1";

  static void SetUpTestSuite() {
    // Without openssl the static pointers stay null and the paths empty; SetUp then fails each
    // test before its body can use them.
    if (!which("openssl")) return;
    dir = std::make_unique<TempDir>();
    pki = std::make_unique<TestPki>(dir->path());
    CertSpec spec;
    spec.subject = {{"serialNumber", "IDCES-22222222J"}, {"CN", "PUIG ANA - 22222222J"}};
    spec.key_type = "rsa";
    IssuedCert rsa = pki->issue("holder", spec);
    p12 = pki->make_p12(rsa, "holder.p12", password);
    // Bundles the CA certificate through -certfile, so that a test can check that only the
    // holder's certificate ends up in the signature.
    ProcessResult r = run_process({"openssl", "pkcs12", "-export", "-out", (dir->path() / "chain.p12").string(),
                                   "-passout", "pass:" + password, "-in", rsa.cert_path.string(), "-inkey",
                                   rsa.key_path.string(), "-certfile", pki->ca_cert_path().string()});
    if (r.exit_code != 0) throw std::runtime_error("openssl pkcs12 failed: " + r.err);
    p12_with_ca = dir->path() / "chain.p12";
    // The rest of the specification is kept, so this certificate has the same subject as the RSA
    // one and differs in key type and serial number.
    spec.key_type = "ec";
    spec.serial_hex = "02";
    p12_ec = pki->make_p12(pki->issue("ec", spec), "ec.p12", password);
  }
  static void TearDownTestSuite() {
    // The PKI was built on the folder's path, so it is released before the folder.
    pki.reset();
    dir.reset();
  }
  void SetUp() override {
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs against
    // missing certificates.
    if (!which("openssl")) FAIL() << "the openssl command is needed to make the test certificates";
  }

  // xmlsec1's verdict on the first signature of the document.
  ProcessResult xmlsec_verify(const std::string& xml) {
    // The ASSERT macros need a void function, so a missing tool is reported by an exception, which
    // GoogleTest turns into a failure of the calling test.
    if (!which("xmlsec1")) throw std::runtime_error("the xmlsec1 command is needed by this test and is missing");
    TempDir work;
    write_file(work / "signed.xml", xml);
    // Without a DTD or schema, xmlsec1 does not know that Id on SignedProperties is an identifier,
    // and the reference "#...-SignedProperties..." could not be resolved; --id-attr declares it.
    // The test CA is passed as the trusted root for the signer's certificate.
    std::vector<std::string> argv = {"xmlsec1",       "--verify",
                                     "--trusted-pem", pki->ca_cert_path().string(),
                                     "--id-attr:Id",  std::string(kNsXades) + ":SignedProperties"};
    argv.push_back((work / "signed.xml").string());
    return run_process(argv);
  }
};

TEST_F(XadesSigning, StandaloneSignatureVerifiesWithXmlsecAndOurOwnCheck) {
  SignedXml signed_xml = sign_xades_root_standalone(kStandalone, p12.string(), password);
  ASSERT_TRUE(signed_xml.is_signed) << signed_xml.error;
  EXPECT_TRUE(signed_xml.error.empty());

  ProcessResult outside = xmlsec_verify(signed_xml.xml);
  EXPECT_EQ(outside.exit_code, 0) << outside.err << outside.out;
  SignatureCheck ours = verify_xades_signatures(signed_xml.xml);
  EXPECT_TRUE(ours.valid) << ours.error;
  EXPECT_EQ(ours.signatures, 1);
}

TEST_F(XadesSigning, ChangedRecordFailsBothVerifiers) {
  SignedXml signed_xml = sign_xades_root_standalone(kStandalone, p12.string(), password);
  ASSERT_TRUE(signed_xml.is_signed) << signed_xml.error;
  std::string tampered = signed_xml.xml;
  // The replacement has the same length and leaves the XML well-formed, so what fails is the
  // digest and not the parsing; the error text is checked for that below.
  tampered.replace(tampered.find(">ABC<"), 5, ">ABD<");

  EXPECT_NE(xmlsec_verify(tampered).exit_code, 0);
  SignatureCheck ours = verify_xades_signatures(tampered);
  EXPECT_FALSE(ours.valid);
  EXPECT_NE(ours.error.find("digest mismatch"), std::string::npos) << ours.error;

  // A changed signing time breaks the SignedProperties digest.
  std::string retimed =
      std::regex_replace(signed_xml.xml, std::regex("<xades:SigningTime>\\d{4}"), "<xades:SigningTime>1999");
  EXPECT_NE(xmlsec_verify(retimed).exit_code, 0);
  EXPECT_FALSE(verify_xades_signatures(retimed).valid);
}

TEST_F(XadesSigning, StandaloneFormHasTwoReferencesAndTheFixedProperties) {
  // Pins the clock at 09:00 UTC on 5 March 2026, which must appear below as SigningTime
  // 2026-03-05T09:00:00+00:00.
  set_clock_for_tests([] { return SysTime{date::sys_days{date::year{2026} / 3 / 5} + std::chrono::hours{9}}; });
  SignedXml signed_xml = sign_xades_root_standalone(kStandalone, p12_with_ca.string(), password);
  // The override is cleared before the first ASSERT, because a failed ASSERT leaves the test at
  // once and the fixed time would carry over into later tests.
  set_clock_for_tests({});
  ASSERT_TRUE(signed_xml.is_signed) << signed_xml.error;
  const std::string& xml = signed_xml.xml;

  EXPECT_EQ(count(xml, "<ds:Reference "), 2);
  // Total over both references; the trailing space keeps the enclosing "<ds:Transforms>" tags out
  // of the count.
  EXPECT_EQ(count(xml, "<ds:Transform "), 3);
  EXPECT_NE(xml.find("<ds:Reference URI=\"\" Id=\"NubeliaReference"), std::string::npos);
  EXPECT_NE(xml.find("Type=\"http://uri.etsi.org/01903#SignedProperties\""), std::string::npos);
  EXPECT_NE(xml.find("<ds:KeyInfo>"), std::string::npos) << "KeyInfo carries no Id in this form";
  EXPECT_EQ(count(xml, "<ds:X509Certificate>"), 1) << "the CA in the file is left out";
  EXPECT_EQ(count(xml, "<xades:Cert>"), 1);
  EXPECT_NE(xml.find("<xades:SigningTime>2026-03-05T09:00:00+00:00</xades:SigningTime>"), std::string::npos);
  EXPECT_NE(xml.find("<ds:Exponent>AQAB</ds:Exponent>"), std::string::npos);
  EXPECT_NE(xml.find("<xades:Description>Default XAdES payload description</xades:Description>"
                     "<xades:MimeType>text/xml</xades:MimeType>"),
            std::string::npos);
  EXPECT_EQ(count(xml, "IssuerSerial"), 0);
  EXPECT_NE(xml.find("<ds:Signature xmlns:ds=\"http://www.w3.org/2000/09/xmldsig#\" "
                     "xmlns:xades=\"http://uri.etsi.org/01903/v1.3.2#\" Id=\"NubeliaSignature"),
            std::string::npos);

  // Ids: Signature, SignedProperties (signature Id + "-SignedProperties" + token), Reference.
  std::smatch m;
  ASSERT_TRUE(std::regex_search(xml, m, std::regex("Id=\"(NubeliaSignature[0-9A-F]{8})\"")));
  // Copied out because the next search into m overwrites its groups.
  const std::string sig_id = m[1];
  EXPECT_TRUE(std::regex_search(xml, std::regex("Target=\"#" + sig_id + "\"")));
  ASSERT_TRUE(std::regex_search(
      xml, m, std::regex("<xades:SignedProperties Id=\"(" + sig_id + "-SignedProperties[0-9A-F]{8})\"")));
  EXPECT_NE(xml.find("URI=\"#" + std::string(m[1]) + "\""), std::string::npos);
  ASSERT_TRUE(std::regex_search(xml, m, std::regex("Id=\"(NubeliaReference[0-9A-F]{8})\"")));
  // The data object format must name the Id of the document's reference, which ties the MIME type
  // and description to the signed content.
  EXPECT_NE(xml.find("ObjectReference=\"#" + std::string(m[1]) + "\""), std::string::npos);

  // The input's indentation stays; the signature sits right before the root's end tag.
  EXPECT_EQ(xml.find("<?xml"), 0u);
  EXPECT_NE(xml.find("  <sum1:IDVersion>1.0</sum1:IDVersion>\n  <sum1:DetalleEvento>"), std::string::npos);
  // The newline is the input's own whitespace before the root's end tag: the signature is appended
  // after it, and the end tag follows with nothing in between.
  EXPECT_NE(xml.find("<sum1:Huella>ABC</sum1:Huella>\n<ds:Signature "), std::string::npos);
  EXPECT_NE(xml.find("</ds:Signature></sum1:RegistroEvento>"), std::string::npos);
  // Quotes in text come out as plain characters; the record reads back the same.
  EXPECT_NE(xml.find("{\"motivo\": \"Año\"}"), std::string::npos);
}

TEST_F(XadesSigning, SigningTwiceGivesNewIdsAndTheSameDocumentDigest) {
  SignedXml first = sign_xades_root_standalone(kStandalone, p12.string(), password);
  SignedXml second = sign_xades_root_standalone(kStandalone, p12.string(), password);
  ASSERT_TRUE(first.is_signed && second.is_signed);
  const std::regex id("Id=\"([^\"]+)\"");
  const std::regex digest("<ds:DigestValue>([^<]+)</ds:DigestValue>");
  EXPECT_NE(all_matches(first.xml, id), all_matches(second.xml, id));
  // Only the first digest is compared, the one over the document. The digest over SignedProperties
  // covers an Id that is new for each signature, so it differs between runs.
  EXPECT_EQ(all_matches(first.xml, digest).front(), all_matches(second.xml, digest).front());
}

TEST_F(XadesSigning, RootIdBecomesTheReferenceUri) {
  std::string with_id = kStandalone;
  // 21 is the length of "<sum1:RegistroEvento " with its space, so the start tag gains an Id
  // attribute and the namespace declaration follows it untouched.
  with_id.replace(with_id.find("<sum1:RegistroEvento "), 21, "<sum1:RegistroEvento Id=\"rec-1\" ");
  SignedXml signed_xml = sign_xades_root_standalone(with_id, p12.string(), password);
  ASSERT_TRUE(signed_xml.is_signed) << signed_xml.error;
  EXPECT_NE(signed_xml.xml.find("<ds:Reference URI=\"#rec-1\""), std::string::npos);
  EXPECT_TRUE(verify_xades_signatures(signed_xml.xml).valid);
}

TEST_F(XadesSigning, EveryRegistroAltaGetsItsOwnThreeReferenceSignature) {
  SignedXml signed_xml = embed_xmldsig_in_registro_alta(soap_with_records(2), p12.string(), password);
  ASSERT_TRUE(signed_xml.is_signed) << signed_xml.error;
  const std::string& xml = signed_xml.xml;
  EXPECT_EQ(count(xml, "<ds:Signature "), 2);
  // Two records with three references each: the record, the signed properties and KeyInfo.
  EXPECT_EQ(count(xml, "<ds:Reference "), 6);
  EXPECT_EQ(count(xml, "</ds:Signature></sum1:RegistroAlta>"), 2) << "each signature is its record's last child";
  EXPECT_TRUE(std::regex_search(xml, std::regex("<ds:KeyInfo Id=\"NubeliaCertificate[0-9A-F]{8}\">")));
  std::vector<std::string> ids = all_matches(xml, std::regex(" Id=\"([^\"]+)\""));
  // Four Ids per signature, on Signature, SignedProperties, KeyInfo and the record's Reference,
  // times two records; the input has none of its own.
  EXPECT_EQ(ids.size(), 8u);
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), ids.size()) << "all Ids differ";
  // The third reference points at KeyInfo.
  std::smatch m;
  ASSERT_TRUE(std::regex_search(xml, m, std::regex("<ds:KeyInfo Id=\"([^\"]+)\"")));
  EXPECT_NE(xml.find("<ds:Reference URI=\"#" + std::string(m[1]) + "\">"), std::string::npos);
  // The envelope itself is not signed.
  EXPECT_EQ(xml.find("<ds:Signature"), xml.find("<ds:Signature", xml.find("<sum1:RegistroAlta")));

  SignatureCheck ours = verify_xades_signatures(xml);
  EXPECT_TRUE(ours.valid) << ours.error;
  EXPECT_EQ(ours.signatures, 2);

  std::string tampered = xml;
  // Changes the second record only. The first signature still matches its record, yet the result
  // must be invalid: one bad signature fails the whole document.
  tampered.replace(tampered.find(">H1<"), 4, ">H9<");
  EXPECT_FALSE(verify_xades_signatures(tampered).valid);
}

// One row of the table below. embed picks the entry point: true signs the RegistroAlta elements
// inside the document, false signs the root.
struct Unsigned {
  const char* name;
  std::function<std::string()> path;
  std::string password;
  std::string input;
  bool embed;
  const char* log;  // expected warning prefix; nullptr: no log line at all
};

// The contract for callers: when signing is impossible, the text comes back byte for byte,
// is_signed is false and error is filled. An empty path or password means no certificate was given
// and is not logged; each other case logs exactly one warning.
TEST_F(XadesSigning, UnsignableInputComesBackUnchangedAndSaysWhy) {
  // The last three rows show what counts as a record to sign: a RegistroAlta below the root and in
  // the sum1 namespace. The same name as the root, or in "urn:other", is skipped.
  const std::vector<Unsigned> cases = {
      {"empty password", [] { return p12.string(); }, "", kStandalone, false, nullptr},
      {"empty path", [] { return std::string(); }, password, kStandalone, false, nullptr},
      {"wrong password", [] { return p12.string(); }, "wrong", kStandalone, false,
       "XAdES signing failed (returning unsigned XML): "},
      {"missing file", [] { return (dir->path() / "none.p12").string(); }, password, kStandalone, false,
       "XAdES signing failed (returning unsigned XML): "},
      {"elliptic-curve key", [] { return p12_ec.string(); }, password, kStandalone, false,
       "XAdES signing failed (returning unsigned XML): "},
      {"not well-formed", [] { return p12.string(); }, password, "<a><b></a>", false,
       "XAdES signing failed (returning unsigned XML): "},
      {"no RegistroAlta", [] { return p12.string(); }, password, kStandalone, true,
       "XAdES signing skipped — no RegistroAlta found"},
      {"RegistroAlta only as root", [] { return p12.string(); }, password,
       "<sum1:RegistroAlta xmlns:sum1=\"" + kNsSum1 + "\"><sum1:Huella/></sum1:RegistroAlta>", true,
       "XAdES signing skipped — no RegistroAlta found"},
      {"RegistroAlta of another namespace", [] { return p12.string(); }, password,
       "<r xmlns:x=\"urn:other\"><x:RegistroAlta/></r>", true, "XAdES signing skipped — no RegistroAlta found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Created anew for each case, so lines of an earlier case cannot be counted, and the logger is
    // restored even when an ASSERT leaves the loop.
    LogCapture logs;
    SignedXml result = c.embed ? embed_xmldsig_in_registro_alta(c.input, c.path(), c.password)
                               : sign_xades_root_standalone(c.input, c.path(), c.password);
    EXPECT_EQ(result.xml, c.input);
    EXPECT_FALSE(result.is_signed);
    EXPECT_FALSE(result.error.empty());
    auto lines = logs.lines();
    if (c.log == nullptr) {
      EXPECT_TRUE(lines.empty());
    } else {
      // Fatal, because the next line reads lines[0].
      ASSERT_EQ(lines.size(), 1u);
      // rfind with position 0 matches only at the start of the line, which leaves the reason after
      // the prefix free to vary.
      EXPECT_EQ(lines[0].rfind(std::string("warning|") + c.log, 0), 0u) << lines[0];
    }
  }
}

RegistroEvento sample_event() {
  RegistroEventoFields f;
  f.event_type = "FALLO_GENERACION_HUELLA_FIRMA";
  // The quotes inside the value and the "ñ" put JSON escaping, XML escaping and UTF-8 to the test
  // at once when the detail is read back.
  f.event_detail = Json{{"contexto", "firma \"local\""}, {"error", "Contraseña incorrecta"}};
  f.issuer_nif = "B12345678";
  // The filler fingerprints contain no "0", so overwriting a first character with "0" in the
  // tampering check always changes the record.
  f.hash_value = std::string(64, 'E');
  f.previous_hash = std::string(64, 'D');
  f.generation_timestamp = DateTime(ZonedDateTime{at(2026, 7, 1, 9, 5, 7), std::chrono::hours{2}});
  f.system_info = sample_system();
  return RegistroEvento(std::move(f));
}

RegistroResumenEventos sample_summary() {
  RegistroResumenEventosFields f;
  f.issuer_nif = "B12345678";
  f.period_start = DateTime(ZonedDateTime{at(2026, 7, 1, 3, 5), std::chrono::hours{2}});
  f.period_end = DateTime(ZonedDateTime{at(2026, 7, 1, 9, 5), std::chrono::hours{2}});
  f.event_counts = Json{{"SIF_ARRANQUE_NO_VERIFACTU", 1}, {"CAMBIO_CONFIG_OT", 2}};
  f.reason = "shutdown";
  f.hash_value = std::string(64, 'F');
  f.system_info = sample_system();
  return RegistroResumenEventos(std::move(f));
}

// The text of the first element of that local name, as a parser reads it.
std::string read_back(const std::string& xml, const char* local_name) {
  XmlDocPtr doc = parse_xml_text(xml);
  // A std::function, so that the lambda can call itself by name. It searches depth first and looks
  // only at descendants, so the root element itself is never matched.
  std::function<std::string(xmlNodePtr)> find = [&](xmlNodePtr node) -> std::string {
    for (xmlNodePtr c : child_elements(node)) {
      if (is_element(c, kNsSum1, local_name)) return node_text(c);
      // An empty result means "not found here" and the search moves on to the next sibling, so a
      // nested match without text is passed over; callers cannot tell an empty element from a
      // missing one.
      if (std::string found = find(c); !found.empty()) return found;
    }
    return {};
  };
  return find(xmlDocGetRootElement(doc.get()));
}

TEST_F(XadesSigning, EventAndSummaryRecordsAreSignedOnTheirRoot) {
  // Built without settings, so the only certificate is the one passed with each call.
  XmlService service;
  const SignCredentials credentials{p12.string(), password};
  const std::vector<std::pair<std::string, std::string>> documents = {
      {service.generate_event_xml(sample_event(), false).xml,
       service.generate_event_xml(sample_event(), true, credentials).xml},
      {service.generate_summary_xml(sample_summary(), false).xml,
       service.generate_summary_xml(sample_summary(), true, credentials).xml},
  };
  for (const auto& [plain, signed_text] : documents) {
    SCOPED_TRACE(plain.substr(0, plain.find(" xmlns")));
    ASSERT_NE(plain, signed_text);
    EXPECT_EQ(count(signed_text, "<ds:Signature "), 1);
    EXPECT_EQ(count(signed_text, "<ds:Reference "), 2);
    EXPECT_TRUE(std::regex_search(signed_text, std::regex("</ds:Signature></sum1:Registro(Evento|ResumenEventos)>")));
    ProcessResult outside = xmlsec_verify(signed_text);
    EXPECT_EQ(outside.exit_code, 0) << outside.err << outside.out;
    SignatureCheck ours = verify_xades_signatures(signed_text);
    EXPECT_TRUE(ours.valid) << ours.error;

    // The fingerprint in the record cannot be changed unnoticed.
    std::string tampered = signed_text;
    // 13 is the length of "<sum1:Huella>", so this overwrites the first character of the
    // fingerprint and keeps the length.
    tampered.replace(tampered.find("<sum1:Huella>") + 13, 1, "0");
    EXPECT_NE(xmlsec_verify(tampered).exit_code, 0);
    EXPECT_FALSE(verify_xades_signatures(tampered).valid);
  }

  // Quotes of the detail are escaped by the printer and plain in the signed text; both read
  // back as the same JSON.
  const auto& [plain, signed_text] = documents.front();
  // The text after JSON escaping: the inner quotes keep their backslash, while the XML layer must
  // add or lose nothing.
  const std::string json = "{\"contexto\": \"firma \\\"local\\\"\", \"error\": \"Contraseña incorrecta\"}";
  EXPECT_NE(plain.find("{&quot;contexto&quot;: "), std::string::npos);
  EXPECT_NE(signed_text.find(json), std::string::npos);
  EXPECT_EQ(read_back(plain, "DetalleEvento"), json);
  EXPECT_EQ(read_back(signed_text, "DetalleEvento"), json);
}

TEST_F(XadesSigning, EventRecordsUseTheGivenCertificateElseTheConfiguredOne) {
  // Declared first, so the data folder is in place before the settings are built and outlives both
  // them and the service.
  ScopedAppDataDir app;
  auto settings = std::make_shared<SecureConfig>();
  // The elliptic-curve file is configured on purpose: the call with explicit credentials can
  // succeed only if those take precedence over the settings.
  ASSERT_TRUE(settings->set_certificate_path(p12_ec.string()));
  ASSERT_TRUE(settings->set_certificate_password(password));
  XmlService service(settings);
  EXPECT_TRUE(service.generate_event_xml(sample_event(), true, SignCredentials{p12.string(), password}).is_signed);
  // The configured certificate has a key that cannot make these signatures: said, not hidden.
  SignedXml configured = service.generate_event_xml(sample_event());
  EXPECT_FALSE(configured.is_signed);
  EXPECT_NE(configured.error.find("XAdES signing failed"), std::string::npos) << configured.error;
  // A failed signature still yields the complete record, equal to the one generated with signing
  // turned off.
  EXPECT_EQ(configured.xml, service.generate_event_xml(sample_event(), false).xml);

  // A certificate configured while the application runs signs the next record.
  ASSERT_TRUE(settings->set_certificate_path(p12.string()));
  SignedXml event = service.generate_event_xml(sample_event());
  ASSERT_TRUE(event.is_signed) << event.error;
  EXPECT_TRUE(verify_xades_signatures(event.xml).valid);
  EXPECT_TRUE(service.generate_summary_xml(sample_summary()).is_signed);
}

}  // namespace
