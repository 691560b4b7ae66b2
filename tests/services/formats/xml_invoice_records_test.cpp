// Invoice registration records and the documents that carry them.
#include <gtest/gtest.h>

#include <spdlog/sinks/ringbuffer_sink.h>

#include <algorithm>
#include <thread>

#include "services/formats/aeat_record_samples.h"
#include "services/formats/xml_service.h"
#include "services/verifactu/hash_service.h"
#include "support/test_support.h"
#include "utils/errors.h"
#include "utils/logging.h"

using namespace nubelia;
using namespace nubelia::test;

namespace {

// Moves on one character after each match; this returns 0 when the text does not occur.
int count(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

bool has(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

// The RegistroAlta element of a printed document, its indentation removed.
std::string registro_alta(const std::string& xml) {
  // Copying starts after the end of the opening tag, so the namespace declaration that the local
  // form puts there does not make two equal records differ. The text must contain a RegistroAlta;
  // with several, the first one is returned.
  size_t from = xml.find("<sum1:RegistroAlta");
  // 20 is the length of the end tag, which is kept in the result.
  size_t to = xml.find("</sum1:RegistroAlta>") + 20;
  std::string out;
  bool line_start = true;
  for (size_t i = xml.find('>', from) + 1; i < to; ++i) {
    // The flag stays set while leading spaces are skipped and clears at the first other character,
    // so spaces inside a text such as "Diseño web" survive.
    if (line_start && xml[i] == ' ') continue;
    line_start = xml[i] == '\n';
    out += xml[i];
  }
  return out;
}

// Uses the default arguments, which give the SOAP envelope with no signature.
std::string soap(const VerifactuRecord& record) { return XmlService().generate_invoice_xml(record).xml; }

// Collects what the XML service logs while an object of this type is alive. The constructor adds a
// sink to the shared logger and the destructor takes that same sink out again, so later tests do
// not write into it. The buffer keeps the last 16 messages.
struct LogCapture {
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(16);
  std::shared_ptr<spdlog::logger> logger = get_logger("services.xml_service");
  LogCapture() {
    // Each captured line is the level, a bar and the message, followed by a line break, which
    // expected texts have to include.
    sink->set_pattern("%l|%v");
    logger->sinks().push_back(sink);
  }
  ~LogCapture() {
    auto& s = logger->sinks();
    // Matches by pointer, so the logger's other sinks stay in place.
    s.erase(std::remove(s.begin(), s.end(), sink), s.end());
  }
};

// The bases are 3 x 100 and 2 x 12.50 at 21 %, 50 at 10 %, and 80 at 21 % under key 03. The same
// rate under two keys must not be confused, which is what the last line is for.
TEST(XmlInvoiceGolden, RegistrationWithSeveralTaxGroups) {
  InvoiceFields f = sample_fields();
  // 21 % and 10 % under one key, then 21 % again, then 21 % under another key.
  f.items = {line(3, 100, 21), line(1, 50, 10), line(2, 12.5, 21), line(1, 80, 21, "03")};
  // An issuer default would win over the line's own key, and the 03 on the last line would then
  // have no effect.
  f.issuer->default_clave_regimen = "";
  std::string xml = soap(sample_record(f, std::string(64, 'B'), "2026-000041", "04-03-2026"));
  EXPECT_EQ(xml, read_file(fixture("aeat_xml/registration_tax_groups.xml")));
}

// Brings the rarer inputs together: a negative quantity, a recipient without a tax number, an
// empty description and a summer offset.
TEST(XmlInvoiceGolden, RectifyingInvoiceAsSignedLocalRecordForm) {
  InvoiceFields f = sample_fields();
  f.invoice_type = "R1";
  f.invoice_series = "R2026";
  f.invoice_number = "000003";
  f.items = {line(-1, 100, 21)};
  f.recipient->nif = "";
  f.description = "";
  f.generation_timestamp = DateTime(ZonedDateTime{at(2026, 7, 15, 10, 0), std::chrono::hours{2}});
  f.timezone_offset = "02";
  // The last argument selects the local form, where the record itself is the root element; the
  // second argument, which chooses the envelope, then no longer matters. The third is false, so no
  // signature is added.
  std::string xml = XmlService().generate_invoice_xml(sample_record(f), true, false, std::nullopt, true).xml;
  EXPECT_EQ(xml, read_file(fixture("aeat_xml/rectifying_local_record.xml")));
}

// The source has spaces and a capital letter and the tax number is in lower case, so the stored
// file also fixes how untidy third-party input is written.
TEST(XmlInvoiceGolden, ThirdPartyIssuanceInTheBareRequest) {
  InvoiceFields f = sample_fields();
  f.emitter_source = " Tercero ";
  f.tercero_name = " Gestoría Pérez ";
  f.tercero_nif = "b11111111";
  std::string xml = XmlService().generate_invoice_xml(sample_record(f), false).xml;
  EXPECT_EQ(xml, read_file(fixture("aeat_xml/third_party_issuance.xml")));
}

// F2 and R5 have no recipient block even though the sample invoice has a recipient. R1 to R5 are
// marked as rectifying with I. Types are compared with their case kept, so "f1" gets neither.
TEST(XmlInvoiceRecord, RecipientBlockAndRectificationFollowTheInvoiceType) {
  struct Case {
    const char* type;
    bool recipients;
    bool rectifying;
  };
  const Case cases[] = {{"F1", true, false}, {"F2", false, false}, {"F3", true, false},
                        {"R1", true, true},  {"R2", true, true},   {"R3", true, true},
                        {"R4", true, true},  {"R5", false, true},  {"f1", false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    InvoiceFields f = sample_fields();
    f.invoice_type = c.type;
    std::string xml = soap(sample_record(f));
    EXPECT_EQ(has(xml, "<sum1:Destinatarios>"), c.recipients);
    EXPECT_EQ(has(xml, "<sum1:TipoRectificativa>I</sum1:TipoRectificativa>"), c.rectifying);
    // This format never writes the element for the types tried here, not even for F2; the
    // single-namespace format further down does.
    EXPECT_FALSE(has(xml, "FacturaSimplificadaArt7273"));
  }
}

// A rectifying record states the day its rates were judged on (the rectified invoice's)
// when that is not its own issue date, in the schema's place, outside the fingerprint.
TEST(XmlInvoiceRecord, OperationDateOfARectifyingRecord) {
  struct Case {
    const char* what;
    const char* type;
    std::optional<LocalDateTime> rectified;
    const char* stated;  // the FechaOperacion text; nullptr: none
  };
  const Case cases[] = {
      {"R1 of an invoice of 31-12-2024", "R1", at(2024, 12, 31, 18), "31-12-2024"},
      {"R5 of an invoice of 4-3-2026", "R5", at(2026, 3, 4), "04-03-2026"},
      {"R1 of an invoice of the same day", "R1", at(2026, 3, 5, 9, 30), nullptr},
      {"R1 naming no rectified date", "R1", std::nullopt, nullptr},
      {"F1 carrying a rectified date", "F1", at(2024, 12, 31), nullptr},
  };
  // The fingerprint text of the untouched sample, as the reference for the check at the end of the
  // loop.
  const std::string plain = HashService::invoice_hash_text(sample_record().invoice, "");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    InvoiceFields f = sample_fields();
    f.invoice_type = c.type;
    f.original_invoice_series = "2024";
    f.original_invoice_number = "000007";
    // When no date is given the series and number of the rectified invoice are still set, so that
    // case tests the missing date alone.
    if (c.rectified) f.original_invoice_date = DateTime(*c.rectified);
    const VerifactuRecord record = sample_record(f);
    // The date has to appear both in what is sent and in the local form, so each case is checked
    // against the two.
    for (const std::string& xml :
         {soap(record), XmlService().generate_invoice_xml(record, false, false, std::nullopt, true).xml}) {
      const std::string alta = registro_alta(xml);
      // An exact count also catches a date written twice, and 0 covers the same-day, undated and
      // F1 cases. The same-day case has another hour, so days are compared, not times.
      EXPECT_EQ(count(alta, "<sum1:FechaOperacion>"), c.stated ? 1 : 0);
      if (!c.stated) continue;
      const size_t stated = alta.find(std::string("<sum1:FechaOperacion>") + c.stated + "</sum1:FechaOperacion>");
      ASSERT_NE(stated, std::string::npos);
      // These three comparisons pin the element's place: after the rectification type and the list
      // of rectified invoices, before the description.
      EXPECT_LT(alta.find("<sum1:TipoRectificativa>"), stated);
      EXPECT_LT(alta.find("</sum1:FacturasRectificadas>"), stated);
      EXPECT_LT(stated, alta.find("<sum1:DescripcionOperacion>"));
    }
    // Only the type is fingerprinted of all this.
    f.invoice_type = "F1";
    // The rectified series, number and date are still in the fields at this point, so an equal
    // text shows that none of them reaches the fingerprint.
    EXPECT_EQ(HashService::invoice_hash_text(sample_record(f).invoice, ""), plain);
  }
}

// The envelope drops the whole block when the recipient has no tax number, while the local form
// keeps it without a NIF. An empty name then prints as an empty element.
TEST(XmlInvoiceRecord, RecipientWithoutTaxNumberIsLeftOutOfWhatGoesToAeat) {
  InvoiceFields f = sample_fields();
  f.recipient->nif = "";
  f.recipient->name = "";
  VerifactuRecord record = sample_record(f);
  EXPECT_FALSE(has(soap(record), "Destinatarios"));
  std::string local = XmlService().generate_invoice_xml(record, false, false, std::nullopt, true).xml;
  EXPECT_TRUE(has(local, "<sum1:IDDestinatario>\n      <sum1:NombreRazon/>\n    </sum1:IDDestinatario>"));
}

// The first key that is not blank wins, in the order invoice, issuer default, line; with none of
// them the result is 01. Surrounding spaces are removed and a single digit gets a leading zero, so
// " 3 " becomes 03. Letters and longer keys pass unchanged.
TEST(XmlInvoiceRecord, RegimeKeyPrecedence) {
  struct Case {
    const char* name;
    std::string invoice_key;
    std::optional<std::string> issuer_default;  // nullopt: invoice without issuer
    std::optional<std::string> line_code;       // nullopt: no line
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"invoice key padded", " 3 ", "01", "05", "03"},
      {"invoice key single digit", "7", "01", "05", "07"},
      {"invoice key two digits", "12", "01", "05", "12"},
      {"issuer default wins over line", "", "05", "09", "05"},
      {"line when no default", "", "", "9", "09"},
      {"blank invoice key skipped", "   ", "", "04", "04"},
      {"nothing at all", "", std::nullopt, std::nullopt, "01"},
      {"letters kept", "A", "", "", "A"},
      {"long key kept", "123", "", "", "123"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InvoiceFields f = sample_fields();
    f.clave_regimen = c.invoice_key;
    Invoice invoice(f);
    // The issuer is changed on the built invoice so that one table can cover an issuer with a key,
    // one with a blank key and no issuer at all.
    if (c.issuer_default)
      invoice.issuer->default_clave_regimen = *c.issuer_default;
    else
      invoice.issuer.reset();
    // The item is built in each case, but its address is passed only when the case has a line
    // code; otherwise a null pointer stands for "no line".
    InvoiceItem item = line(1, 1, 21, c.line_code.value_or(""));
    EXPECT_EQ(XmlService::resolve_clave_regimen(invoice, c.line_code ? &item : nullptr), c.expected);
  }
}

// The source is compared without regard to case. A third party adds the T flag and a block with
// its name and tax number. A recipient adds the D flag alone, even when third-party data is filled
// in, and other values add nothing.
TEST(XmlInvoiceRecord, IssuanceSourceFlags) {
  struct Case {
    const char* source;
    std::optional<std::string> name, nif;
    std::string expected;  // the text between DescripcionOperacion and Destinatarios
  };
  const std::string desc = "<sum1:DescripcionOperacion>Diseño web</sum1:DescripcionOperacion>\n";
  const std::vector<Case> cases = {
      {"TERCERO", "Gestor", "X1234567L",
       "<sum1:EmitidaPorTerceroODestinatario>T</sum1:EmitidaPorTerceroODestinatario>\n<sum1:Tercero>\n"
       "<sum1:NombreRazon>Gestor</sum1:NombreRazon>\n<sum1:NIF>X1234567L</sum1:NIF>\n</sum1:Tercero>\n"},
      {"destinatario", "Gestor", "X1234567L",
       "<sum1:EmitidaPorTerceroODestinatario>D</sum1:EmitidaPorTerceroODestinatario>\n"},
      {"otro", "Gestor", "X1234567L", ""},
      {"normal", std::nullopt, std::nullopt, ""},
      {"", std::nullopt, std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    InvoiceFields f = sample_fields();
    f.emitter_source = c.source;
    f.tercero_name = c.name;
    f.tercero_nif = c.nif;
    std::string ra = registro_alta(soap(sample_record(f)));
    // The expected text is held between the description and the recipients, so for the empty cases
    // the two must be direct neighbours and a stray element would fail the test.
    EXPECT_TRUE(has(ra, desc + c.expected + "<sum1:Destinatarios>")) << ra;
  }
}

// A third party needs a name that is not blank and a tax number different from the issuer's. The
// comparison ignores case and outer spaces, so " b12345678 " equals B12345678; the message shows
// the number trimmed but in its own case. With a blank issuer number there is no clash.
TEST(XmlInvoiceRecord, IncompleteOrSelfNamingThirdPartyIsRefused) {
  const std::string k1186 =
      "emitter_source='tercero' requires both tercero_name and tercero_nif. AEAT error 1186 would reject a "
      "Tercero block missing either field.";
  struct Case {
    std::optional<std::string> name, nif;
    std::string issuer_nif;
    std::string error;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"  ", "X1234567L", "B12345678", k1186},
      {"Gestor", std::nullopt, "B12345678", k1186},
      {"Gestor", " b12345678 ", "B12345678",
       "AEAT error 1188: Tercero.NIF must differ from ObligadoEmision.NIF (both are b12345678)."},
      {"Gestor", "B12345678", "", ""},
  };
  for (const Case& c : cases) {
    InvoiceFields f = sample_fields();
    f.emitter_source = "tercero";
    f.tercero_name = c.name;
    f.tercero_nif = c.nif;
    f.issuer->nif = c.issuer_nif;
    VerifactuRecord record = sample_record(f);
    if (c.error.empty()) {
      EXPECT_TRUE(
          has(XmlService().generate_invoice_xml(record, true, false, std::nullopt, true).xml, "<sum1:Tercero>"));
      continue;
    }
    // The rule holds for the local form as well as for the envelope, so a faulty record is not
    // kept locally either.
    for (bool local : {false, true}) {
      try {
        XmlService().generate_invoice_xml(record, true, false, std::nullopt, local);
        // Records the failure without leaving the loop, so the other form and the remaining cases
        // are still checked.
        ADD_FAILURE() << "accepted: " << c.error;
      } catch (const InvalidValueError& e) {
        EXPECT_EQ(e.what(), c.error);
      }
    }
  }
}

// With no previous fingerprint the record declares itself first. With one, the link needs the
// previous invoice's number and date beside the fingerprint.
TEST(XmlInvoiceRecord, ChainLinkNeedsThePreviousNumberAndDate) {
  const std::string prev(64, 'C');
  EXPECT_TRUE(has(soap(sample_record(sample_fields())), "<sum1:PrimerRegistro>S</sum1:PrimerRegistro>"));
  std::string linked = registro_alta(soap(sample_record(sample_fields(), prev, "2026-000041", "04-03-2026")));
  EXPECT_TRUE(has(linked,
                  "<sum1:RegistroAnterior>\n<sum1:IDEmisorFactura>B12345678</sum1:IDEmisorFactura>\n"
                  "<sum1:NumSerieFactura>2026-000041</sum1:NumSerieFactura>\n"
                  "<sum1:FechaExpedicionFactura>04-03-2026</sum1:FechaExpedicionFactura>\n"
                  "<sum1:Huella>" +
                      prev + "</sum1:Huella>\n</sum1:RegistroAnterior>"));
  // The first-record mark and the link exclude each other.
  EXPECT_FALSE(has(linked, "PrimerRegistro"));

  // A fingerprint without its number or date would silently restart the chain: refused.
  for (auto [number, date] : {std::pair{"", "04-03-2026"}, std::pair{"2026-000041", ""}}) {
    VerifactuRecord broken = sample_record(sample_fields(), prev, number, date);
    XmlService xml;
    // The same broken record goes through the four ways to print it: envelope, local form, batch
    // and cancellation. Each has to refuse it, since any one of them could otherwise break the
    // chain.
    EXPECT_THROW(xml.generate_invoice_xml(broken), InvalidValueError);
    EXPECT_THROW(xml.generate_invoice_xml(broken, false, false, std::nullopt, true), InvalidValueError);
    EXPECT_THROW(xml.generate_batch_invoice_xml({broken}), InvalidValueError);
    EXPECT_THROW(xml.generate_cancellation_xml(broken), InvalidValueError);
  }
}

TEST(XmlInvoiceRecord, TimeStampKeepsTheInvoicesOwnOffset) {
  for (const char* offset : {"01", "02"}) {
    InvoiceFields f = sample_fields();
    // The stamp has an offset of two hours while the invoice field says 01 or 02. The printed
    // offset must follow the field, the clock digits stay at 09:05:07, and the 250 microseconds
    // are dropped.
    f.generation_timestamp =
        DateTime(ZonedDateTime{at(2026, 7, 1, 9, 5, 7) + std::chrono::microseconds{250}, std::chrono::hours{2}});
    f.timezone_offset = offset;
    EXPECT_TRUE(has(soap(sample_record(f)), std::string("<sum1:FechaHoraHusoGenRegistro>2026-07-01T09:05:07+") +
                                                offset + ":00</sum1:FechaHoraHusoGenRegistro>"));
  }
}

// An invoice without lines is still printed, with an empty breakdown and totals of 0.00. An empty
// description is replaced by a fixed text.
TEST(XmlInvoiceRecord, EmptyInvoiceAndTextForms) {
  InvoiceFields f = sample_fields();
  f.items = {};
  f.description = "";
  std::string xml = soap(sample_record(f));
  EXPECT_TRUE(has(xml, "<sum1:Desglose/>"));
  EXPECT_TRUE(has(xml, "<sum1:CuotaTotal>0.00</sum1:CuotaTotal>"));
  EXPECT_TRUE(has(xml, "<sum1:ImporteTotal>0.00</sum1:ImporteTotal>"));
  EXPECT_TRUE(has(xml, "<sum1:DescripcionOperacion>Prestación de servicios</sum1:DescripcionOperacion>"));

  // Rates print with two decimals; amounts round half away from zero as written.
  f.items = {line(1, 0.125, 4), line(1, 1.005, 0)};
  xml = soap(sample_record(f));
  EXPECT_TRUE(has(xml, "<sum1:TipoImpositivo>4.00</sum1:TipoImpositivo>"));
  EXPECT_TRUE(has(xml,
                  "<sum1:TipoImpositivo>0.00</sum1:TipoImpositivo>\n"
                  "              <sum1:BaseImponibleOimporteNoSujeto>1.01</sum1:BaseImponibleOimporteNoSujeto>"));
  EXPECT_TRUE(has(xml, "<sum1:BaseImponibleOimporteNoSujeto>0.13</sum1:BaseImponibleOimporteNoSujeto>"));
  // The totals are the fingerprint's own texts.
  Invoice invoice(f);
  // The total is formatted by the same function as the fingerprint uses, so a difference in
  // rounding between the two would show here.
  EXPECT_TRUE(has(xml, "<sum1:ImporteTotal>" + HashService::format_amount(invoice.total_amount_verifactu()) +
                           "</sum1:ImporteTotal>"));
}

TEST(XmlInvoiceRecord, FingerprintAndRecordCarryTheSameTexts) {
  InvoiceFields f = sample_fields();
  // Chosen to strain rounding: 3 x 0.125 = 0.375, 1.005, -2 x 3.335 = -6.67, and 7 x 0.1, which is
  // not exactly 0.7 in binary. One line also has its own regime key and a negative amount.
  f.items = {line(3, 0.125, 21), line(1, 1.005, 10), line(-2, 3.335, 21, "03"), line(7, 0.1, 4)};
  VerifactuRecord record = sample_record(f);
  std::string xml = soap(record);
  std::string text = HashService::invoice_hash_text(record.invoice, "");
  for (const char* name : kInvoiceHashFields) {
    if (std::string(name) == "Huella") continue;  // the previous fingerprint, not this record's own
    // The fingerprint text is a chain of name=value parts joined by &. Each value is cut out and
    // must appear unchanged in the element of the same name. For the last part no & follows, and
    // the text runs to its end.
    size_t at = text.find(std::string(name) + "=");
    ASSERT_NE(at, std::string::npos) << name;
    size_t from = at + std::string(name).size() + 1;
    std::string value = text.substr(from, text.find('&', from) - from);
    EXPECT_TRUE(has(xml, "<sum1:" + std::string(name) + ">" + value + "</sum1:" + name + ">")) << name << "=" << value;
  }
}

// The envelope is the default, a false second argument leaves the request without it, and the
// local flag prints the record alone. They may differ in wrapping and in one usage flag, but not
// in the rest of the record.
TEST(XmlInvoiceDocument, ThreeModesShareOneRecord) {
  VerifactuRecord record = sample_record();
  XmlService xml;
  std::string envelope = xml.generate_invoice_xml(record).xml;
  std::string bare = xml.generate_invoice_xml(record, false).xml;
  std::string local = xml.generate_invoice_xml(record, true, false, std::nullopt, true).xml;

  EXPECT_TRUE(has(envelope, "<soapenv:Envelope xmlns:soapenv=\"" + kNsSoapenv + "\" xmlns:sum=\"" + kNsSum +
                                "\" xmlns:sum1=\"" + kNsSum1 + "\">\n  <soapenv:Header/>\n  <soapenv:Body>\n"));
  // Counting the declarations shows that each namespace is declared once at the root and not
  // repeated on inner elements. The local form needs one alone.
  EXPECT_EQ(count(envelope, "xmlns:"), 3);
  EXPECT_TRUE(has(bare, "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<sum:RegFactuSistemaFacturacion xmlns:sum=\""));
  EXPECT_FALSE(has(bare, "soapenv"));
  EXPECT_TRUE(has(local, "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<sum1:RegistroAlta xmlns:sum1=\"" + kNsSum1 +
                             "\">\n  <sum1:IDVersion>"));
  EXPECT_EQ(count(local, "xmlns:"), 1);
  EXPECT_FALSE(has(local, "Cabecera"));

  // Same record in all three, but for the usage flag that local mode forces to "N".
  std::string soap_record = registro_alta(envelope);
  EXPECT_EQ(soap_record, registro_alta(bare));
  std::string local_record = registro_alta(local);
  EXPECT_NE(soap_record, local_record);
  const std::string flag = "<sum1:TipoUsoPosibleSoloVerifactu>";
  // Turning the S of the envelope's record into N has to make the two texts equal, which proves
  // that the flag is the single difference. The replacement covers the tag plus that one letter.
  soap_record.replace(soap_record.find(flag + "S"), flag.size() + 1, flag + "N");
  EXPECT_EQ(soap_record, local_record);
}

// The first call gives credentials for a file that does not exist but does not ask for a
// signature, so they must cause neither an error nor a log line.
TEST(XmlInvoiceDocument, UnsignedUnlessAskedAndSaysWhenItCouldNotSign) {
  LogCapture logs;
  XmlService xml;
  SignedXml plain = xml.generate_invoice_xml(sample_record(), true, false, SignCredentials{"/nonexistent.p12", "x"});
  EXPECT_FALSE(plain.is_signed);
  EXPECT_TRUE(plain.error.empty());
  EXPECT_TRUE(logs.sink->last_formatted().empty());

  // The test data folder holds no settings, so no certificate is configured.
  SignedXml asked = xml.generate_invoice_xml(sample_record(), false, true, std::nullopt, true);
  // Asking without a configured certificate still returns the document, and the caller learns of
  // the missing signature from these two fields.
  EXPECT_FALSE(asked.is_signed);
  EXPECT_FALSE(asked.error.empty());
  EXPECT_FALSE(has(asked.xml, "Signature"));
  auto lines = logs.sink->last_formatted();
  // Asserted before the element is read, so an empty capture ends the test instead of reading past
  // the list.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            "warning|Signed XML requested but no certificate is configured — returning unsigned canonical XML.\n");
}

// Six threads build the document 50 times each, which would bring out state shared between service
// objects as differing text.
TEST(XmlInvoiceDocument, ConcurrentCallsBuildTheSameText) {
  VerifactuRecord record = sample_record();
  const std::string expected = soap(record);
  std::vector<std::string> results(6);
  {
    // The inner scope ends before the results are read: destroying the jthread objects joins them,
    // so the comparison sees finished strings.
    std::vector<std::jthread> threads;
    for (size_t i = 0; i < results.size(); ++i) {
      // The index is captured by value because the loop variable moves on while the thread runs.
      // Each thread writes its own slot, and the list is not resized meanwhile.
      threads.emplace_back([&, i] {
        for (int k = 0; k < 50; ++k) results[i] = XmlService().generate_invoice_xml(record).xml;
      });
    }
  }
  for (const std::string& r : results) EXPECT_EQ(r, expected);
}

TEST(XmlBatch, SizeLimitsAndOrder) {
  XmlService xml;
  try {
    xml.generate_batch_invoice_xml({});
    ADD_FAILURE();
  } catch (const InvalidValueError& e) {
    EXPECT_STREQ(e.what(), "At least one record is required");
  }
  VerifactuRecord record = sample_record();
  // One more than the limit; removing one record below leaves exactly 1000, so both sides of the
  // boundary are tested.
  std::vector<VerifactuRecord> many(1001, record);
  try {
    xml.generate_batch_invoice_xml(many);
    ADD_FAILURE();
  } catch (const InvalidValueError& e) {
    EXPECT_STREQ(e.what(), "Maximum 1000 invoices per batch submission");
  }
  many.pop_back();
  std::string batch = xml.generate_batch_invoice_xml(many);
  EXPECT_EQ(count(batch, "<sum:RegistroFactura>"), 1000);
  // The header is written once for the whole batch, not once per record.
  EXPECT_EQ(count(batch, "<sum:Cabecera>"), 1);

  // A batch of one must be the same text as a single submission.
  EXPECT_EQ(xml.generate_batch_invoice_xml({record}), xml.generate_invoice_xml(record).xml);
}

// The header comes from the first record, while issuer, chain link and system data belong to each
// record. Two records that differ in all of these would show any value carried over from one to
// the other.
TEST(XmlBatch, EachRecordKeepsItsOwnIssuerChainAndSystem) {
  InvoiceFields other = sample_fields();
  other.issuer->nif = "B22222222";
  other.issuer->name = "Otra S.L.";
  other.invoice_number = "000007";
  VerifactuRecord second = sample_record(other, std::string(64, 'D'), "2026-000006", "01-03-2026");
  second.system_info->version = "9.9";
  // This flag is printed as S when true and N when false, so the two records must differ in it.
  second.system_info->verifactu_only = false;
  std::string batch = XmlService().generate_batch_invoice_xml({sample_record(), second});
  size_t header = batch.find("<sum:Cabecera>");
  // Looks at the 200 characters from the header's start, so the name is found in the header and
  // not in a later record.
  EXPECT_TRUE(has(batch.substr(header, 200), "Estudio Nube S.L."));
  size_t first = batch.find("<sum1:RegistroAlta>");
  size_t next = batch.find("<sum1:RegistroAlta>", first + 1);
  // The first piece stops where the second record starts and the second runs to the end of the
  // document, so a value found in a piece cannot come from the record before it.
  std::string one = batch.substr(first, next - first), two = batch.substr(next);
  EXPECT_TRUE(has(one, "<sum1:PrimerRegistro>S</sum1:PrimerRegistro>"));
  EXPECT_TRUE(has(one, "<sum1:Version>1.0.0</sum1:Version>"));
  EXPECT_TRUE(has(one, "<sum1:TipoUsoPosibleSoloVerifactu>S<"));
  EXPECT_TRUE(has(two, "<sum1:IDEmisorFactura>B22222222</sum1:IDEmisorFactura>"));
  EXPECT_TRUE(has(two, "<sum1:NombreRazonEmisor>Otra S.L.</sum1:NombreRazonEmisor>"));
  EXPECT_TRUE(has(two, "<sum1:NumSerieFactura>2026-000006</sum1:NumSerieFactura>"));
  EXPECT_TRUE(has(two, "<sum1:Version>9.9</sum1:Version>"));
  EXPECT_TRUE(has(two, "<sum1:TipoUsoPosibleSoloVerifactu>N<"));
}

TEST(XmlCancellation, RecordInTheRegistrationRequest) {
  InvoiceFields f = sample_fields();
  // Without a series the cancelled number is 000042 alone, with no prefix or dash.
  f.invoice_series = "";
  f.timezone_offset = "02";  // kept even though 5 March is winter time
  VerifactuRecord record = sample_record(f);
  // A missing own fingerprint does not stop the cancellation; it prints as an empty Huella
  // element.
  record.hash_value = "";
  std::string xml = XmlService().generate_cancellation_xml(record);
  // The cancellation envelope goes straight to the body, unlike the registration envelope, which
  // has an empty SOAP header.
  EXPECT_FALSE(has(xml, "Header"));
  EXPECT_TRUE(has(xml, "<soapenv:Envelope xmlns:soapenv=\"" + kNsSoapenv + "\" xmlns:sum=\"" + kNsSum +
                           "\" xmlns:sum1=\"" + kNsSum1 +
                           "\">\n  <soapenv:Body>\n    <sum:RegFactuSistemaFacturacion>"));
  EXPECT_TRUE(has(xml,
                  "<sum1:RegistroAnulacion>\n"
                  "          <sum1:IDVersion>1.0</sum1:IDVersion>\n"
                  "          <sum1:IDFactura>\n"
                  "            <sum1:IDEmisorFacturaAnulada>B12345678</sum1:IDEmisorFacturaAnulada>\n"
                  "            <sum1:NumSerieFacturaAnulada>000042</sum1:NumSerieFacturaAnulada>\n"
                  "            <sum1:FechaExpedicionFacturaAnulada>05-03-2026</sum1:FechaExpedicionFacturaAnulada>\n"
                  "          </sum1:IDFactura>\n"
                  "          <sum1:Encadenamiento>\n"
                  "            <sum1:PrimerRegistro>S</sum1:PrimerRegistro>\n"
                  "          </sum1:Encadenamiento>\n"
                  "          <sum1:SistemaInformatico>\n"));
  // The end of the record fixes the usage flags, the stamp with the invoice's own offset, and then
  // the fingerprint type and value as the last elements.
  EXPECT_TRUE(has(xml,
                  "<sum1:TipoUsoPosibleSoloVerifactu>S</sum1:TipoUsoPosibleSoloVerifactu>\n"
                  "            <sum1:TipoUsoPosibleMultiOT>N</sum1:TipoUsoPosibleMultiOT>\n"
                  "            <sum1:IndicadorMultiplesOT>N</sum1:IndicadorMultiplesOT>\n"
                  "          </sum1:SistemaInformatico>\n"
                  "          <sum1:FechaHoraHusoGenRegistro>2026-03-05T10:15:00+02:00</sum1:FechaHoraHusoGenRegistro>\n"
                  "          <sum1:TipoHuella>01</sum1:TipoHuella>\n"
                  "          <sum1:Huella/>\n"
                  "        </sum1:RegistroAnulacion>"));
}

TEST(XmlSimpleFormat, SingleNamespaceVariant) {
  XmlService xml;
  InvoiceFields f = sample_fields();
  f.invoice_type = "F2";
  f.description = "";
  // Just the previous fingerprint is given, with no number or date. This format accepts that,
  // whereas the main one refuses it.
  std::string doc = xml.generate_simple_format_xml(sample_record(f, std::string(64, 'E')));
  EXPECT_TRUE(has(doc, "<soapenv:Envelope xmlns:soapenv=\"" + kNsSoapenv + "\" xmlns:sf=\"" + kNsSf + "\">\n"));
  // The constant is also used to build the expected text above, so a changed value would pass
  // there unseen; here its content is pinned.
  EXPECT_EQ(kNsSf,
            "https://www2.agenciatributaria.gob.es/static_files/common/internet/dep/aplicaciones/es/aeat/"
            "tike/cont/ws/SistemaFacturacion.xsd");
  EXPECT_TRUE(has(doc, "<sf:Cabecera>\n        <sf:IDVersion>1.0</sf:IDVersion>\n        <sf:ObligadoEmision>"));
  // The replacement for an empty description differs from the main format's, and F2 adds the
  // simplified-invoice mark between the description and the breakdown.
  EXPECT_TRUE(has(doc,
                  "<sf:DescripcionOperacion>Servicios profesionales</sf:DescripcionOperacion>\n"
                  "          <sf:FacturaSimplificadaArt7273>S</sf:FacturaSimplificadaArt7273>\n"
                  "          <sf:Desglose>"));
  // The link in this format has the issuer and the fingerprint but no invoice number or date.
  EXPECT_TRUE(has(doc,
                  "<sf:RegistroAnterior>\n              <sf:IDEmisorFactura>B12345678</sf:IDEmisorFactura>\n"
                  "              <sf:Huella>" +
                      std::string(64, 'E') + "</sf:Huella>"));
  EXPECT_FALSE(has(doc, "sum1"));

  f.invoice_type = "R1";
  // A false second argument leaves out the envelope, as in the main format. An R1 invoice keeps
  // its recipients here but gets no rectification type.
  std::string bare = xml.generate_simple_format_xml(sample_record(f), false);
  EXPECT_TRUE(has(bare, "<sf:RegFactuSistemaFacturacion xmlns:sf=\"" + kNsSf + "\">\n"));
  EXPECT_FALSE(has(bare, "TipoRectificativa"));
  EXPECT_TRUE(has(bare, "<sf:Destinatarios>"));
  EXPECT_TRUE(has(bare, "<sf:PrimerRegistro>S</sf:PrimerRegistro>"));
}

}  // namespace
