// The event log's standalone records: the event record and the event summary.
#include <gtest/gtest.h>

#include <chrono>

#include "models/model_test_support.h"
#include "services/formats/aeat_record_samples.h"
#include "services/formats/xml_service.h"
#include "services/verifactu/hash_service.h"
#include "support/app_data_support.h"
#include "support/test_support.h"
#include "utils/errors.h"

using namespace nubelia;
using namespace nubelia::test;
using std::chrono::hours;
using std::chrono::minutes;

namespace {

bool has(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

// The text between the first <sum1:name> and its end tag ("" when absent).
std::string element_text(const std::string& xml, const std::string& name) {
  // The closing bracket belongs to the search, so a longer element name with the same beginning
  // does not match. A self-closed element also gives "", just like an absent one; tests that must
  // tell them apart search the whole text with has().
  const std::string open = "<sum1:" + name + ">";
  size_t from = xml.find(open);
  if (from == std::string::npos) return {};
  from += open.size();
  return xml.substr(from, xml.find("</sum1:" + name + ">", from) - from);
}

// A date-time with a fixed offset of one hour, so the expected text does not depend on the zone of
// the machine.
DateTime winter_time() { return DateTime(ZonedDateTime{at(2026, 3, 5, 10, 15, 30), hours{1}}); }

// The two fingerprints use different letters, so a test can tell whether the record's own value or
// the previous one was printed. With a previous fingerprint set, the record counts as a later one
// in the chain unless a test changes that.
RegistroEventoFields event_fields() {
  RegistroEventoFields f;
  f.event_type = "EXPORTACION_REGISTROS_FACTURACION";
  f.event_detail = Json::object();
  f.issuer_nif = "B12345678";
  f.hash_value = std::string(64, 'E');
  f.previous_hash = std::string(64, 'D');
  f.generation_timestamp = winter_time();
  f.system_info = sample_system();
  return f;
}

// The period covers the six hours from 04:15 to 10:15, in line with the reason. The counts start
// as an empty map, which prints an empty summary element.
RegistroResumenEventosFields summary_fields() {
  RegistroResumenEventosFields f;
  f.issuer_nif = "B12345678";
  f.period_start = DateTime(ZonedDateTime{at(2026, 3, 5, 4, 15), hours{1}});
  f.period_end = DateTime(ZonedDateTime{at(2026, 3, 5, 10, 15), hours{1}});
  f.event_counts = Json::object();
  f.reason = "periodic_6h";
  f.hash_value = std::string(64, 'F');
  f.previous_hash = std::string(64, 'E');
  f.generation_timestamp = winter_time();
  f.system_info = sample_system();
  return f;
}

// The false asks for no signature, so the result depends on the fields alone. Building the record
// and printing it happen in one call, so a test expecting an exception accepts it from either
// step.
std::string event_xml(RegistroEventoFields f) {
  return XmlService().generate_event_xml(RegistroEvento(std::move(f)), false).xml;
}
std::string summary_xml(RegistroResumenEventosFields f) {
  return XmlService().generate_summary_xml(RegistroResumenEventos(std::move(f)), false).xml;
}

// The detail has keys out of order, quotation marks, an accent, a whole number and a decimal one,
// so the stored file fixes how each is written along with the full layout.
TEST(XmlEventGolden, ChainedEventRecord) {
  RegistroEventoFields f = event_fields();
  f.event_detail = Json::parse(R"({"periodo": {"hasta": "2026-03-31", "desde": "2026-03-01"},
                                   "fichero": "Exportación \"marzo\".xlsx", "registros": 12, "total": 1210.0})");
  EXPECT_EQ(event_xml(f), read_file(fixture("aeat_xml/event_record.xml")));
}

// The period start has 250 microseconds and one count is 3.0, so the stored file covers the
// fraction of a second and the whole-number form next to the sorting of the event types.
TEST(XmlEventGolden, EventSummary) {
  RegistroResumenEventosFields f = summary_fields();
  f.period_start = DateTime(ZonedDateTime{at(2026, 3, 5, 4, 15) + std::chrono::microseconds{250}, hours{1}});
  f.event_counts = Json::parse(R"({"SIF_APAGADO": 1, "RegistroResumenEventos": 2, "RESTAURACION_COPIA": 3.0,
                                   "CAMBIO_CONFIG_OT": 4})");
  EXPECT_EQ(summary_xml(f), read_file(fixture("aeat_xml/event_summary.xml")));
}

// A record links back when it has a previous fingerprint and is not flagged as first; otherwise it
// declares itself first. Summaries have no flag in these cases, so the fingerprint alone decides
// for them.
TEST(XmlEventRecord, ChainBlock) {
  const std::string previous(64, 'D');
  struct Case {
    const char* name;
    bool first;
    std::string previous_hash;
    bool summary;
    std::string block;  // content of Encadenamiento, indentation removed
  };
  const std::string first = "<sum1:PrimerRegistro>S</sum1:PrimerRegistro>";
  const std::string linked =
      "<sum1:RegistroAnterior><sum1:Huella>" + previous + "</sum1:Huella></sum1:RegistroAnterior>";
  // The third case is the one where the two inputs disagree: the flag wins and the fingerprint is
  // left out.
  const std::vector<Case> cases = {
      {"first event of the issuer", true, "", false, first},
      {"no flag, no previous fingerprint", false, "", false, first},
      {"flag set beside a previous fingerprint", true, previous, false, first},
      {"later event", false, previous, false, linked},
      {"first summary", false, "", true, first},
      {"later summary", false, previous, true, linked},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string xml;
    if (c.summary) {
      RegistroResumenEventosFields f = summary_fields();
      f.previous_hash = c.previous_hash;
      xml = summary_xml(f);
    } else {
      RegistroEventoFields f = event_fields();
      f.previous_hash = c.previous_hash;
      f.is_first_record = c.first;
      xml = event_xml(f);
    }
    std::string block = element_text(xml, "Encadenamiento");
    // Spaces and line breaks can go without harm because the expected blocks contain none of their
    // own.
    std::erase_if(block, [](char ch) { return ch == ' ' || ch == '\n'; });
    EXPECT_EQ(block, c.block);
    // The record's own fingerprint is made of other letters, so finding this one anywhere outside
    // the link means it leaked into another element. For the flagged case it must be missing from
    // the whole document.
    EXPECT_EQ(has(xml, previous), c.block == linked) << "the previous fingerprint appears only in the link";
  }
}

// The detail is written as JSON text inside an XML element, so it is escaped twice over: first by
// the JSON rules, then by the XML ones, which turn each quotation mark into &quot;. Keys are
// sorted inside nested maps and inside maps held by arrays, while array elements keep their order.
TEST(XmlEventRecord, DetailIsSortedOneLineJson) {
  struct Case {
    const char* name;
    Json detail;
    std::string printed;  // DetalleEvento as printed
  };
  // A null detail prints like an empty map. Sorting goes by character code, so B (66) comes before
  // a (97). A decimal number keeps its form: 3.0 does not shrink to 3.
  const std::vector<Case> cases = {
      {"empty map", Json::object(), "{}"},
      {"null", Json(), "{}"},
      {"nested maps sorted at every depth", Json::parse(R"({"b": {"z": 1, "a": [2, {"y": 0, "x": null}]}, "a": true})"),
       "{&quot;a&quot;: true, &quot;b&quot;: {&quot;a&quot;: [2, {&quot;x&quot;: null, &quot;y&quot;: 0}], &quot;z&quot;: 1}}"},
      {"upper case before lower case", Json::parse(R"({"b": 1, "B": 2, "a": 3})"),
       "{&quot;B&quot;: 2, &quot;a&quot;: 3, &quot;b&quot;: 1}"},
      {"accented letters as letters", Json::parse(R"({"motivo": "Cañón: fallo de firma"})"),
       "{&quot;motivo&quot;: &quot;Cañón: fallo de firma&quot;}"},
      {"numbers", Json::parse(R"({"n": 3, "x": 3.0, "y": 0.1})"),
       "{&quot;n&quot;: 3, &quot;x&quot;: 3.0, &quot;y&quot;: 0.1}"},
      {"markup characters", Json::parse(R"({"t": "<a & b>"})"), "{&quot;t&quot;: &quot;&lt;a &amp; b&gt;&quot;}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RegistroEventoFields f = event_fields();
    f.event_detail = c.detail;
    EXPECT_EQ(element_text(event_xml(f), "DetalleEvento"), c.printed);
  }
}

// The printed stamp must equal the one in the fingerprint text, or the fingerprint could not be
// recomputed from the document. The clock digits are kept as given and never converted. An offset
// of two hours prints as +02:00 even in January; the other offsets tried here (none, one hour,
// five and a half) print as +01:00. Without a zone the date decides between Madrid's winter and
// summer offsets.
TEST(XmlEventRecord, TimeStampIsTheOneTheFingerprintCovers) {
  struct Case {
    const char* name;
    DateTime generated;
    std::string expected;
  };
  // The UTC case shows that digits are not shifted: 07:00 in July stays 07:00:00 and just gains
  // +01:00. The 999999 microseconds must be cut, since rounding would turn second 07 into 08.
  const std::vector<Case> cases = {
      {"Madrid winter", DateTime(ZonedDateTime{at(2026, 1, 10, 8, 0, 5), hours{1}}), "2026-01-10T08:00:05+01:00"},
      {"Madrid summer", DateTime(ZonedDateTime{at(2026, 7, 1, 9, 5, 7), hours{2}}), "2026-07-01T09:05:07+02:00"},
      {"microseconds dropped",
       DateTime(ZonedDateTime{at(2026, 7, 1, 9, 5, 7) + std::chrono::microseconds{999999}, hours{2}}),
       "2026-07-01T09:05:07+02:00"},
      {"no zone, summer date read as Madrid", DateTime(at(2026, 8, 15, 23, 59, 59)), "2026-08-15T23:59:59+02:00"},
      {"no zone, winter date read as Madrid", DateTime(at(2026, 12, 1, 0, 0, 0)), "2026-12-01T00:00:00+01:00"},
      {"UTC keeps its digits", DateTime(ZonedDateTime{at(2026, 7, 1, 7, 0), hours{0}}), "2026-07-01T07:00:00+01:00"},
      {"two hours elsewhere in winter", DateTime(ZonedDateTime{at(2026, 1, 1, 12, 0), hours{2}}),
       "2026-01-01T12:00:00+02:00"},
      {"half-hour zone", DateTime(ZonedDateTime{at(2026, 7, 1, 12, 0), hours{5} + minutes{30}}),
       "2026-07-01T12:00:00+01:00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RegistroEventoFields ef = event_fields();
    ef.generation_timestamp = c.generated;
    // The record is kept in a variable because the fingerprint text below is built from the same
    // object that was printed.
    RegistroEvento event(ef);
    const std::string xml = XmlService().generate_event_xml(event, false).xml;
    EXPECT_EQ(element_text(xml, "FechaHoraHusoGenRegistro"), c.expected);
    const std::string hash_text = HashService::event_hash_text(event.system_info, event.issuer_nif, event.event_type,
                                                               event.previous_hash, event.generation_timestamp);
    // The stamp is the last field of the fingerprint text, so checking the end also rules out
    // anything after it, such as a fraction of a second.
    EXPECT_TRUE(hash_text.ends_with("&FechaHoraHusoGenRegistro=" + c.expected)) << hash_text;

    // Summaries go through another generator but have to print the same stamp for the same input.
    RegistroResumenEventosFields sf = summary_fields();
    sf.generation_timestamp = c.generated;
    EXPECT_EQ(element_text(summary_xml(sf), "FechaHoraHusoGenRegistro"), c.expected);
  }
}

TEST(XmlEventRecord, NoGenerationTimeStampNoDocument) {
  RegistroEvento event(event_fields());
  // The stamp is removed from the finished record, so it is the generator that meets the gap,
  // whatever the constructor does with an unset field.
  event.generation_timestamp.reset();
  EXPECT_THROW(XmlService().generate_event_xml(event, false), InvalidValueError);
  RegistroResumenEventos summary(summary_fields());
  summary.generation_timestamp.reset();
  EXPECT_THROW(XmlService().generate_summary_xml(summary, false), InvalidValueError);
}

// Without system information the identity falls back to the values of a default SystemInfo, read
// here from the type itself so the test follows a change of defaults. The usage flags are left out
// instead of being given invented values.
TEST(XmlEventRecord, AbsentIdentityWritesTheDefaultsWithoutUsageFlags) {
  RegistroEvento event(event_fields());
  event.system_info.reset();
  const std::string xml = XmlService().generate_event_xml(event, false).xml;
  const SystemInfo defaults;
  EXPECT_EQ(element_text(xml, "IdSistemaInformatico"), defaults.system_id);
  EXPECT_EQ(element_text(xml, "NumeroInstalacion"), defaults.installation_number);
  // The name is a shared beginning, so this rules out both the SoloVerifactu and the MultiOT flag.
  EXPECT_FALSE(has(xml, "TipoUsoPosible"));
  EXPECT_FALSE(has(xml, "IndicadorMultiplesOT"));
}

// Character 1 is not allowed in XML 1.0, even as a reference. Byte C3 opens a two-byte UTF-8
// sequence that never ends. Both must stop the document from being made, not be dropped or
// replaced.
TEST(XmlEventRecord, UnwritableValuesAreRefused) {
  RegistroEventoFields control = event_fields();
  control.issuer_nif = "B1234\x01";
  EXPECT_THROW(event_xml(control), InvalidValueError);
  RegistroEventoFields bad_utf8 = event_fields();
  bad_utf8.event_detail = Json{{"t", "\xC3"}};
  EXPECT_THROW(event_xml(bad_utf8), InvalidValueError);
}

// Unlike the generation stamp, the period limits keep their microseconds and are written with the
// offset they have, or with none when no zone is known.
TEST(XmlEventSummary, PeriodsAndReason) {
  RegistroResumenEventosFields f = summary_fields();
  f.period_start = DateTime(at(2026, 3, 5, 4, 15) + std::chrono::microseconds{120});
  f.period_end = DateTime(ZonedDateTime{at(2026, 7, 5, 10, 15), hours{2}});
  f.reason = "cierre_no_registrado";
  std::string xml = summary_xml(f);
  // The fraction has six digits with leading zeros: 120 microseconds become .000120. The period
  // end has no fraction and prints none.
  EXPECT_EQ(element_text(xml, "PeriodoInicio"), "2026-03-05T04:15:00.000120");
  EXPECT_EQ(element_text(xml, "PeriodoFin"), "2026-07-05T10:15:00+02:00");
  EXPECT_EQ(element_text(xml, "Motivo"), "cierre_no_registrado");

  f.period_start.reset();
  f.period_end.reset();
  f.reason.reset();
  xml = summary_xml(f);
  // Missing limits leave no element at all, whereas a missing reason still leaves an empty Motivo.
  // The search word covers both PeriodoInicio and PeriodoFin.
  EXPECT_FALSE(has(xml, "Periodo"));
  EXPECT_TRUE(has(xml, "  <sum1:Motivo/>\n  <sum1:ResumenEventos/>\n"));
}

// The counts arrive as JSON, so a value can be a whole number, a decimal or digits in text. Each
// is brought to a plain whole number, and the event types are put in order.
TEST(XmlEventSummary, Counts) {
  struct Case {
    const char* name;
    Json counts;
    std::string block;  // content of ResumenEventos, indentation removed
  };
  const auto conteo = [](const std::string& type, const std::string& n) {
    return "<sum1:Conteo><sum1:TipoEvento>" + type + "</sum1:TipoEvento><sum1:Cantidad>" + n +
           "</sum1:Cantidad></sum1:Conteo>";
  };
  // Upper-case E (69) sorts before lower-case e (101), so RESTAURACION_COPIA precedes
  // RegistroResumenEventos. Cutting -0.5 gives 0 without a minus sign. The large value is the
  // greatest unsigned 64-bit number; a signed integer or a double on the way would spoil its
  // digits.
  const std::vector<Case> cases = {
      {"code-point order", Json::parse(R"({"SIF_APAGADO": 1, "RegistroResumenEventos": 2, "RESTAURACION_COPIA": 3})"),
       conteo("RESTAURACION_COPIA", "3") + conteo("RegistroResumenEventos", "2") + conteo("SIF_APAGADO", "1")},
      {"fractional counts cut toward zero", Json::parse(R"({"A": 3.0, "B": 2.9, "C": -0.5})"),
       conteo("A", "3") + conteo("B", "2") + conteo("C", "0")},
      {"text of digits", Json::parse(R"({"A": " 07 ", "B": "+5"})"), conteo("A", "7") + conteo("B", "5")},
      {"large whole number", Json::parse(R"({"A": 18446744073709551615})"), conteo("A", "18446744073709551615")},
      {"zero", Json::parse(R"({"A": 0})"), conteo("A", "0")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RegistroResumenEventosFields f = summary_fields();
    f.event_counts = c.counts;
    std::string block = element_text(summary_xml(f), "ResumenEventos");
    std::erase_if(block, [](char ch) { return ch == ' ' || ch == '\n'; });
    EXPECT_EQ(block, c.block);
  }

  // An empty map and null give the same self-closed element, directly followed by the chain block.
  for (Json empty : {Json::object(), Json()}) {
    RegistroResumenEventosFields f = summary_fields();
    f.event_counts = empty;
    EXPECT_TRUE(has(summary_xml(f), "\n  <sum1:ResumenEventos/>\n  <sum1:Encadenamiento>\n"));
  }
}

// Text has to be whole digits: "3.5" is refused although the number 2.9 is accepted and cut. Null,
// lists, empty text and a number as large as 1e300 are refused too, and so is a list in place of
// the map itself.
TEST(XmlEventSummary, CountsThatAreNotWholeNumbersAreRefused) {
  for (const char* counts : {R"({"A": "tres"})", R"({"A": "3.5"})", R"({"A": null})", R"({"A": [1]})",
                             R"({"A": 1e300})", R"({"A": ""})", R"([1, 2])"}) {
    SCOPED_TRACE(counts);
    RegistroResumenEventosFields f = summary_fields();
    f.event_counts = Json::parse(counts);
    EXPECT_THROW(summary_xml(f), InvalidValueError);
  }
}

// Asking for a signature with no certificate configured is not an exception: the caller gets the
// unsigned document, is_signed false and a filled error. Callers therefore have to look at
// is_signed.
TEST(XmlEventSigning, UnsignedUnlessAskedAndSaysWhenNoCertificateIsConfigured) {
  ScopedAppDataDir no_settings;
  auto xml_logger = get_logger("services.xml_service");
  const auto old_level = xml_logger->level();
  // The message for events is logged at debug level, so the logger is lowered to that level first
  // or the capture would stay empty. The old level is put back at the end because the logger is
  // shared by name.
  xml_logger->set_level(spdlog::level::debug);
  XmlService xml;
  RegistroEvento event(event_fields());
  RegistroResumenEventos summary(summary_fields());
  {
    LogCapture logs("services.xml_service");
    // Not asked: given credentials are not even looked at.
    SignedXml plain = xml.generate_event_xml(event, false, SignCredentials{"/nonexistent.p12", "x"});
    EXPECT_FALSE(plain.is_signed);
    EXPECT_TRUE(plain.error.empty());
    EXPECT_TRUE(logs.lines().empty());
  }
  {
    LogCapture logs("services.xml_service");
    // Leaving out the second argument asks for a signature.
    SignedXml asked = xml.generate_event_xml(event);
    EXPECT_FALSE(asked.is_signed);
    EXPECT_FALSE(asked.error.empty());
    // The unsigned fallback must be the same text as a plain request gives. This extra call asks
    // for no signature, so it adds nothing to the single log line expected next.
    EXPECT_EQ(asked.xml, xml.generate_event_xml(event, false).xml);
    EXPECT_EQ(logs.lines(), std::vector<std::string>{"debug - Event XML requested signed but no certificate is "
                                                     "configured — returning unsigned canonical XML."});
  }
  {
    LogCapture logs("services.xml_service");
    SignedXml asked = xml.generate_summary_xml(summary);
    EXPECT_FALSE(asked.is_signed);
    EXPECT_FALSE(asked.error.empty());
    EXPECT_EQ(asked.xml, xml.generate_summary_xml(summary, false).xml);
    // A summary reports the missing certificate through the error field alone, without a log line.
    EXPECT_TRUE(logs.lines().empty());
  }
  xml_logger->set_level(old_level);
}

}  // namespace
