/*
 * Checks how AEAT's XML replies become Json maps and typed values: one map for a single reply, one
 * for each line of a batch, and from these the fault text, error code and waiting time. Small
 * bodies are passed directly to the static parsers, so these tests need no connection. The rest
 * cover shortened texts, how values are shown in the log, which endpoint the two flags select, and
 * the log file, which is written in a temporary folder.
 */
#include <gtest/gtest.h>

#include <regex>

#include "services/aeat/aeat_service.h"
#include "support/test_support.h"
#include "utils/json.h"

using namespace nubelia;

namespace {

Json parse(const std::string& body) { return AeatService::parse_response(body); }

// Declares the prefix sum1 so that a body using it is well-formed; an element with another prefix
// has to bring its own declaration.
std::string wrap(const std::string& inner) { return "<Respuesta xmlns:sum1=\"urn:x\">" + inner + "</Respuesta>"; }

}  // namespace

// Elements are matched by their whole name without the prefix, so EstadoEnvio does not pass for
// Estado. With repeated elements the last code is kept but the first description. An empty element
// reads as null, while blanks around a text are kept. Incorrecto is turned into Rechazado and
// other states stay as sent.
TEST(AeatReplyParsing, ReadsElementsByLocalName) {
  struct Case {
    const char* name;
    std::string body;
    const char* key;
    Json value;
  } cases[] = {
      {"prefixed record state", wrap("<sum1:EstadoRegistro>Correcto</sum1:EstadoRegistro>"), "estado_registro",
       "Correcto"},
      {"no Estado element", wrap("<sum1:EstadoRegistro>Correcto</sum1:EstadoRegistro>"), "estado", nullptr},
      {"EstadoEnvio is not Estado", wrap("<EstadoEnvio>Correcto</EstadoEnvio>"), "estado", nullptr},
      {"Estado itself", wrap("<x:Estado xmlns:x=\"urn:y\">Correcto</x:Estado>"), "estado", "Correcto"},
      {"later code wins",
       wrap("<CodigoErrorRegistro>1100</CodigoErrorRegistro><CodigoErrorRegistro>1104</CodigoErrorRegistro>"),
       "codigo_error", "1104"},
      {"earlier description wins",
       wrap(
           "<DescripcionErrorRegistro>uno</DescripcionErrorRegistro><DescripcionErrorRegistro>dos</DescripcionErrorRegistro>"),
       "error_description", "uno"},
      {"empty description is null", wrap("<DescripcionErrorRegistro/>"), "error_description", nullptr},
      {"empty CSV is null", wrap("<CSV></CSV>"), "csv", nullptr},
      {"blanks are kept", wrap("<EstadoRegistro> Correcto </EstadoRegistro>"), "estado_registro", " Correcto "},
      {"AEAT's rejection reads as Rechazado", wrap("<EstadoRegistro>Incorrecto</EstadoRegistro>"), "estado_registro",
       "Rechazado"},
      {"accepted with errors unchanged", wrap("<EstadoRegistro>AceptadoConErrores</EstadoRegistro>"), "estado_registro",
       "AceptadoConErrores"},
      {"text before the first child only", wrap("<CSV>AB<b/>CD</CSV>"), "csv", "AB"},
      {"CDATA counts as text", wrap("<CSV><![CDATA[X-1]]></CSV>"), "csv", "X-1"},
  };
  for (const auto& c : cases) {
    Json r = parse(c.body);
    // Checked first because indexing a Json that can be changed adds a missing key as null, which
    // would let the cases that expect null pass without the key.
    ASSERT_TRUE(r.contains(c.key)) << c.name << ": " << r.dump();
    EXPECT_EQ(r[c.key], c.value) << c.name;
  }
  // Without the element the key is absent, whereas an empty element gives a null.
  EXPECT_FALSE(parse(wrap("<CSV>1</CSV>")).contains("error_description"));
}

// Each Error becomes a map from its direct children to their text. Detalle holds only another
// element, so its value is null, and Campo inside it is not lifted up. The empty Error still takes
// its place in the list as an empty map. The code and description are also read into the top-level
// keys.
TEST(AeatReplyParsing, ErrorBlocksTakeTheirDirectChildren) {
  Json r = parse(wrap(
      "<Error><CodigoErrorRegistro>1189</CodigoErrorRegistro><DescripcionErrorRegistro>d</DescripcionErrorRegistro>"
      "<Detalle><Campo>x</Campo></Detalle></Error><Error/>"));
  ASSERT_EQ(r["errores"].size(), 2u);
  EXPECT_EQ(r["errores"][0],
            (Json{{"CodigoErrorRegistro", "1189"}, {"DescripcionErrorRegistro", "d"}, {"Detalle", nullptr}}));
  EXPECT_EQ(r["errores"][1], Json::object());
  EXPECT_EQ(r["codigo_error"], "1189");
  EXPECT_EQ(r["error_description"], "d");
  EXPECT_FALSE(r.contains("Campo"));
}

// The code inside RegistroDuplicado comes later in the document, and since the later code wins
// elsewhere, it would replace 3000 with 2000 if it were not kept apart in its own map.
TEST(AeatReplyParsing, DuplicateKeepsTheRecordsOwnCode) {
  Json r =
      parse(wrap("<EstadoRegistro>Incorrecto</EstadoRegistro><CodigoErrorRegistro>3000</CodigoErrorRegistro>"
                 "<DescripcionErrorRegistro>Registro de facturación duplicado.</DescripcionErrorRegistro>"
                 "<RegistroDuplicado><IdPeticionRegistroDuplicado>1</IdPeticionRegistroDuplicado>"
                 "<EstadoRegistroDuplicado>AceptadaConErrores</EstadoRegistroDuplicado>"
                 "<CodigoErrorRegistro>2000</CodigoErrorRegistro></RegistroDuplicado>"));
  EXPECT_EQ(r["estado_registro"], "Rechazado");
  EXPECT_EQ(r["codigo_error"], "3000");
  EXPECT_EQ(r["registro_duplicado"]["EstadoRegistroDuplicado"], "AceptadaConErrores");
  EXPECT_EQ(r["registro_duplicado"]["CodigoErrorRegistro"], "2000");
}

// An empty body, plain text and badly nested tags do not throw: each gives a map with a single
// error text, so a caller can recognise the failure by that key.
TEST(AeatReplyParsing, UnreadableBodiesGiveTheFailureForm) {
  for (const std::string& body : {std::string(), std::string("Internal error, try later"), std::string("<a><b></a>")}) {
    Json r = parse(body);
    EXPECT_EQ(r.size(), 1u) << body;
    EXPECT_TRUE(r.contains("error") && r["error"].is_string()) << body;
  }
}

// The usual keys are present with null or an empty list, so a fault can't be mistaken for an
// accepted record, and the two fault keys are added to them.
TEST(AeatReplyParsing, SoapFaultHasNoState) {
  Json r = parse(
      "<env:Envelope xmlns:env=\"http://schemas.xmlsoap.org/soap/envelope/\"><env:Body><env:Fault>"
      "<faultcode>env:Server</faultcode><faultstring>boom</faultstring></env:Fault></env:Body></env:Envelope>");
  EXPECT_EQ(r, (Json{{"estado", nullptr},
                     {"estado_registro", nullptr},
                     {"codigo_error", nullptr},
                     {"csv", nullptr},
                     {"errores", Json::array()},
                     {"fault_code", "env:Server"},
                     {"fault_string", "boom"}}));
  EXPECT_EQ(fault_text(r), std::optional<std::string>("AEAT fault env:Server: boom"));
  // The fault's text has no bracketed code, so there is none to report, even though the fault
  // itself was read.
  EXPECT_FALSE(aeat_fault_code(r).has_value());
}

// AEAT's code inside a fault's text, and the waiting time an answer gives.
TEST(AeatReplyParsing, FaultCodeAndWaitingTime) {
  struct Case {
    const char* fault_string;
    std::optional<std::string> code;
  } cases[] = {
      {"Codigo[4102].El XML no cumple con el esquema.", "4102"},
      {"Codigo[].vacío", std::nullopt},
      {"Codigo[41a2].x", std::nullopt},
      {"Codigo[4102", std::nullopt},
      {"sin código", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(aeat_fault_code(Json{{"fault_string", c.fault_string}}), c.code) << c.fault_string;
  // The map keeps the waiting time as text, just as it came; aeat_waiting_time is what turns it
  // into seconds.
  EXPECT_EQ(parse(wrap("<TiempoEsperaEnvio>60</TiempoEsperaEnvio>"))["tiempo_espera_envio"], "60");
  EXPECT_FALSE(parse(wrap("<CSV>1</CSV>")).contains("tiempo_espera_envio"));
  EXPECT_FALSE(fault_text(parse(wrap("<CSV>1</CSV>"))).has_value());
}

TEST(AeatReplyParsing, EntitiesAreNeverExpandedOrFetched) {
  test::TempDir dir;
  // The file really exists, so a parser that followed the external entity would bring its text
  // into the map and be caught. The inner entity tests expansion without any file.
  test::write_file(dir / "secret.txt", "SECRET");
  std::string body = "<!DOCTYPE r [<!ENTITY inner \"EXPANDED\"><!ENTITY outer SYSTEM \"file://" +
                     (dir / "secret.txt").string() + "\">]><r><CSV>&inner;</CSV><Estado>&outer;</Estado></r>";
  Json r = parse(body);
  EXPECT_EQ(r.dump().find("EXPANDED"), std::string::npos) << r.dump();
  EXPECT_EQ(r.dump().find("SECRET"), std::string::npos) << r.dump();
}

// The CSV of the whole reply is not copied into the lines, so both have their own value or null.
// The number is found although it sits one level down, inside IDFactura.
TEST(AeatBatchReplyParsing, OneMapPerLine) {
  Json lines = AeatService::parse_batch_response(wrap(
      "<CSV>GLOBAL</CSV>"
      "<RespuestaLinea><IDFactura><NumSerieFactura>A-1</NumSerieFactura></IDFactura>"
      "<EstadoRegistro>Correcto</EstadoRegistro></RespuestaLinea>"
      "<RespuestaLinea><IDFactura><NumSerieFactura>A-2</NumSerieFactura></IDFactura>"
      "<EstadoRegistro>Incorrecto</EstadoRegistro><CodigoErrorRegistro>1104</CodigoErrorRegistro>"
      "<DescripcionErrorRegistro>uno</DescripcionErrorRegistro><DescripcionErrorRegistro>dos</DescripcionErrorRegistro>"
      "</RespuestaLinea>"));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], (Json{{"invoice_number", "A-1"},
                            {"estado_registro", "Correcto"},
                            {"csv", nullptr},
                            {"codigo_error", nullptr},
                            {"error_description", nullptr}}));
  EXPECT_EQ(lines[1]["invoice_number"], "A-2");
  EXPECT_EQ(lines[1]["estado_registro"], "Rechazado");
  EXPECT_EQ(lines[1]["codigo_error"], "1104");
  EXPECT_EQ(lines[1]["error_description"], "dos");  // within a line the later one stays
}

// Without any RespuestaLinea, a reply that has an EstadoRegistro counts as one line with no
// invoice number. One with only EstadoEnvio gives an empty list.
TEST(AeatBatchReplyParsing, FallsBackToTheSingleReply) {
  Json one = AeatService::parse_batch_response(wrap("<EstadoRegistro>Correcto</EstadoRegistro><CSV>C</CSV>"));
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0], (Json{{"invoice_number", nullptr},
                          {"estado_registro", "Correcto"},
                          {"csv", "C"},
                          {"codigo_error", nullptr},
                          {"error_description", nullptr}}));
  EXPECT_TRUE(AeatService::parse_batch_response(wrap("<EstadoEnvio>Correcto</EstadoEnvio>")).empty());
  // An unreadable body gives one map with an error, not an empty list, so it can be told from a
  // reply that simply has no lines.
  Json bad = AeatService::parse_batch_response("not xml");
  ASSERT_EQ(bad.size(), 1u);
  EXPECT_TRUE(bad[0].contains("error"));
}

// Values inside a map or list are written in Python's style: None, True and single quotes,
// changing to double quotes when the text has an apostrophe. A text on its own is written without
// quotes.
TEST(AeatLogRendering, ReadsLikeTheLogExpects) {
  EXPECT_EQ(render_log_value(Json{{"Content-Type", "text/xml; charset=utf-8"}, {"SOAPAction", ""}}),
            "{'Content-Type': 'text/xml; charset=utf-8', 'SOAPAction': ''}");
  EXPECT_EQ(render_log_value(Json::array({Json{{"a", nullptr}, {"b", true}, {"c", 7}}, "it's"})),
            "[{'a': None, 'b': True, 'c': 7}, \"it's\"]");
  EXPECT_EQ(render_log_value(Json("plain")), "plain");
}

TEST(AeatService, EndpointFollowsTheFlags) {
  test::TempDir dir;
  AeatConnectionOptions opts;
  opts.log_file = (dir / "log.txt").string();
  struct Case {
    bool production, seal;
    const char* endpoint;
  } cases[] = {
      {false, false, AeatService::kEndpointTesting},
      {false, true, AeatService::kEndpointTestingSeal},
      {true, false, AeatService::kEndpointProduction},
      {true, true, AeatService::kEndpointProductionSeal},
  };
  for (const auto& c : cases) EXPECT_EQ(AeatService(c.production, c.seal, opts).endpoint(), c.endpoint);
  // With no arguments the service uses the testing endpoint, so production has to be asked for.
  EXPECT_EQ(AeatService().endpoint(), AeatService::kEndpointTesting);
  std::set<std::string> hosts;
  for (const auto& c : cases) {
    std::string url = c.endpoint;
    EXPECT_EQ(url.rfind("https://", 0), 0u);
    EXPECT_TRUE(url.ends_with("/wlpl/TIKE-CONT/ws/SistemaFacturacion/VerifactuSOAP"));
    hosts.insert(url.substr(8, url.find('/', 8) - 8));
  }
  EXPECT_EQ(hosts.size(), 4u);
}

TEST(AeatService, LogEntriesEachCarryASeparator) {
  test::TempDir dir;
  AeatConnectionOptions opts;
  // The folder sub does not exist yet, so the first write has to create it.
  opts.log_file = (dir / "sub" / "aeat_communication.log").string();
  AeatService svc(false, false, opts);
  EXPECT_FALSE(std::filesystem::exists(opts.log_file.value())) << "construction touches no file";
  svc.write_log("first");
  svc.write_log("second\nline two");
  std::string sep(80, '=');
  // Each entry is an empty line, a rule of 80 equals signs, then the time in brackets and the
  // text, with line breaks in the text kept. regex_match has to cover the whole file, so anything
  // before, between or after the two entries fails.
  std::regex shape("\n" + sep + "\n\\[\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\] first\n" + "\n" + sep +
                   "\n\\[\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\] second\nline two\n");
  std::string text = test::read_file(*opts.log_file);
  EXPECT_TRUE(std::regex_match(text, shape)) << text;
}

// TiempoEsperaEnvio read by AEAT's schema (up to four digits); anything else is AEAT's
// default, so a hostile value neither sends at once nor holds the queue for days.
TEST(AeatReplyParsing, WaitingTimeReadByTheSchema) {
  // One to four ASCII digits are taken as they are, leading zeros included, so "0120" is 120 and
  // "0" stays 0. A sign, a blank, a decimal point, a fifth digit, other scripts' digits or an
  // empty element give 60. Only a missing element gives no value at all.
  struct Case {
    const char* element;  // nullptr: no element at all
    std::optional<long> seconds;
  } cases[] = {
      {"60", 60},
      {"0", 0},
      {"0120", 120},
      {"9999", 9999},
      {"-5", 60},
      {"abc", 60},
      {"60.5", 60},
      {" 60", 60},
      {"60 ", 60},
      {"+60", 60},
      {"1234567", 60},
      {"99999", 60},
      {"999999", 60},
      {"", 60},
      {"\xd9\xa6\xd9\xa0", 60},  // Arabic-Indic "60"
      {nullptr, std::nullopt},
  };
  for (const auto& c : cases) {
    const std::string body = c.element ? wrap(std::string("<TiempoEsperaEnvio>") + c.element + "</TiempoEsperaEnvio>")
                                       : wrap("<CSV>1</CSV>");
    const auto wait = aeat_waiting_time(parse(body));
    // Stops the test on a mismatch, since the count below is read only when both sides have a
    // value.
    ASSERT_EQ(wait.has_value(), c.seconds.has_value()) << (c.element ? c.element : "none");
    if (wait) {
      EXPECT_EQ(wait->count(), *c.seconds) << c.element;
    }
  }
}

// The bound counts bytes and a text of exactly that length is returned whole. In the ñ cases the
// letter takes bytes 3 and 4: a bound of 3 steps back to "ab", while 4 lets it in. The number in
// the note is the length of the full text, 6, not of what was cut.
TEST(AeatReplyParsing, ExcerptsKeepWholeCharactersAndSayHowLongTheTextWas) {
  struct Case {
    std::string text;
    std::size_t bound;
    std::string expected;
  } cases[] = {
      {"short", 10, "short"},
      {"exactly10!", 10, "exactly10!"},
      {"abcdefghijkl", 4, "abcd [... 12 bytes in all]"},
      {"ab\xc3\xb1"
       "cd",
       3, "ab [... 6 bytes in all]"},  // the ñ is not cut in two
      {"ab\xc3\xb1"
       "cd",
       4, "ab\xc3\xb1 [... 6 bytes in all]"},
  };
  for (const auto& c : cases) EXPECT_EQ(aeat_excerpt(c.text, c.bound), c.expected) << c.text;
  // A fault of 1,048,576 letters must still give a short text that ends with the length note. The
  // 64 bytes of room are for what surrounds the excerpt, the words with the fault code in front
  // and the note behind.
  const std::string fault = wrap("<Fault><faultcode>env:Server</faultcode><faultstring>" + std::string(1 << 20, 'x') +
                                 "</faultstring></Fault>");
  const auto text = fault_text(parse(fault));
  ASSERT_TRUE(text.has_value());
  EXPECT_LE(text->size(), kAeatExcerptBytes + 64);
  EXPECT_TRUE(text->ends_with("bytes in all]")) << text->substr(text->size() - 40);
}

// Each line of a reply with AEAT's own word and its own XML, which reads on its own.
TEST(AeatBatchReplyParsing, AnswerLinesCarryTheirOwnXmlAndAeatsWord) {
  // Both prefixes are declared only on the root, so a line cut out of the reply can be parsed
  // alone only if its XML carries the declarations it needs.
  const std::string body =
      "<r:Respuesta xmlns:r=\"urn:r\" xmlns:t=\"urn:t\"><r:CSV>GLOBAL</r:CSV>"
      "<r:RespuestaLinea><r:IDFactura><t:NumSerieFactura>A-1</t:NumSerieFactura></r:IDFactura>"
      "<r:EstadoRegistro>Incorrecto</r:EstadoRegistro><r:CodigoErrorRegistro>1104</r:CodigoErrorRegistro>"
      "</r:RespuestaLinea>"
      "<r:RespuestaLinea><r:IDFactura><t:NumSerieFactura>A-2</t:NumSerieFactura></r:IDFactura>"
      "<r:EstadoRegistro>Correcto </r:EstadoRegistro></r:RespuestaLinea></r:Respuesta>";
  const auto lines = AeatService::answer_lines(body);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].map, AeatService::parse_batch_response(body)[0]);
  // The state keeps AEAT's own word, here Incorrecto and a trailing blank in the second line,
  // while the map shows the first one as Rechazado. Code that needs the exact answer has to read
  // the state, not the map.
  EXPECT_EQ(lines[0].state, std::optional<std::string>("Incorrecto"));
  EXPECT_EQ(lines[1].state, std::optional<std::string>("Correcto "));
  for (const auto& line : lines) {
    EXPECT_EQ(line.xml.find("GLOBAL"), std::string::npos) << line.xml;
    // Parsing the cut-out line again must give one line with the same map, which shows that
    // nothing the map needs was left behind in the rest of the reply.
    const auto again = AeatService::answer_lines(line.xml);  // well-formed on its own
    ASSERT_EQ(again.size(), 1u) << line.xml;
    EXPECT_EQ(again[0].map, line.map);
  }
  EXPECT_NE(lines[0].xml.find("A-1"), std::string::npos);
  EXPECT_EQ(lines[0].xml.find("A-2"), std::string::npos);

  // Unlike parse_batch_response, this gives no lines at all for an unreadable body, so a caller
  // can't learn of the failure from the result alone.
  EXPECT_TRUE(AeatService::answer_lines("not xml").empty());
  EXPECT_TRUE(AeatService::answer_lines(wrap("<EstadoEnvio>Correcto</EstadoEnvio>")).empty());
  const auto lone = AeatService::answer_lines(wrap("<EstadoRegistro>Correcto</EstadoRegistro>"));
  ASSERT_EQ(lone.size(), 1u);
  EXPECT_TRUE(lone[0].map["invoice_number"].is_null());
  EXPECT_FALSE(lone[0].invoice.has_value()) << "a state outside any line names no invoice";
  for (const auto& line : lines) EXPECT_FALSE(line.invoice.has_value()) << "a number alone names no invoice";
}

// The invoice a line names is its IDFactura's three fields as AEAT wrote them; the queue
// compares them in the form AEAT does.
TEST(AeatBatchReplyParsing, AnswerLinesNameTheirInvoiceWhole) {
  const auto lines = AeatService::answer_lines(
      wrap("<RespuestaLinea><IDFactura><IDEmisorFactura> b-12345678 </IDEmisorFactura>"
           "<NumSerieFactura> A-1\n</NumSerieFactura><FechaExpedicionFactura>05-03-2026 </FechaExpedicionFactura>"
           "</IDFactura><EstadoRegistro>Correcto</EstadoRegistro></RespuestaLinea>"));
  // The invoice is set here because IDFactura has its issuer, number and date; the lines in the
  // test above have just the number and leave it empty.
  ASSERT_EQ(lines.size(), 1u);
  ASSERT_TRUE(lines[0].invoice.has_value());
  EXPECT_EQ(*lines[0].invoice, (AeatInvoiceId{" b-12345678 ", " A-1\n", "05-03-2026 "}));
  // For comparing, the outer blanks and the line break go from all three fields. The issuer also
  // loses its hyphen and is put in capitals, so " b-12345678 " becomes "B12345678". The number
  // keeps its hyphen and its case, so "a-1" and "A-1" remain two different invoices.
  EXPECT_EQ(comparable_invoice_id(*lines[0].invoice), (AeatInvoiceId{"B12345678", "A-1", "05-03-2026"}));
  EXPECT_NE(comparable_invoice_id({"B12345678", "a-1", "05-03-2026"}), comparable_invoice_id(*lines[0].invoice))
      << "the number's case is its own";
}
