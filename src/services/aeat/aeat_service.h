#pragma once
// Client of AEAT's VERI*FACTU SOAP service: posts one finished SOAP document with the user's
// certificate as TLS client certificate, writes the whole exchange to the communication log
// (never the password), and reads AEAT's reply into a small map.
//
// Reply maps are JSON objects so that callers can ask for a key with a default, as they do
// for a reply that failed to parse (which holds only "error").
#include <chrono>
#include <cstddef>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
#include "services/formats/aeat_invoice_id.h"
#include "utils/json.h"
#include "utils/outcome.h"

namespace nubelia {

// Why a submission or a connection test did not go through.
enum class AeatRefusal {
  exchange_failed,  // nothing came back: certificate, connection, TLS, time-out, a log write
  http_status,      // a status other than the one expected
  rejected,         // a reply that does not accept the record and lists its errors
};

// What AEAT sent back to one submission.
struct AeatReply {
  long status_code = 0;
  std::string body;
  Json headers = Json::object();  // header name to value
  std::optional<Json> parsed;     // parse_response of the body, when the body is not empty
};

// The verdict on one submission, and AEAT's reply when one came: an HTTP error and a
// rejection come with the reply that said so, a failed exchange with none.
struct [[nodiscard]] AeatSubmission {
  Outcome<void, AeatRefusal> verdict;
  std::optional<AeatReply> reply;
};

// The connection test: done with the message for the user, or the refusal with its text.
using AeatConnectionTest = Outcome<std::string, AeatRefusal>;

// How the client reaches the service; the defaults are the real AEAT service.
struct AeatConnectionOptions {
  std::optional<std::string> endpoint;   // replaces the endpoint chosen by the flags (tests)
  std::optional<std::string> ca_bundle;  // PEM file of trusted roots; default: the application's bundle
  std::optional<std::string> log_file;   // default: none kept (the application names its data folder's)
  std::chrono::seconds connect_timeout{30};
  std::chrono::seconds read_timeout{30};  // for each wait for reply data
  // The whole exchange, from connecting to the reply's last byte: a server that keeps
  // sending a byte now and then never trips the wait above.
  std::chrono::seconds exchange_timeout{120};
  std::chrono::seconds test_timeout{10};  // connection test: connecting and each wait
  // A reply longer than this ends the exchange: AEAT's answer to 1,000 records is a few MB.
  std::size_t max_reply_bytes = std::size_t{16} << 20;
  // A stop requested here ends an exchange in progress at once (the application closing).
  std::stop_token cancel;
};

// How much of a text from the other side (a fault's text, a reply body) goes into an error
// text, the queue's status or the communication log.
inline constexpr std::size_t kAeatExcerptBytes = 4096;

// The text itself when it is no longer than `max_bytes`; else its first bytes up to a whole
// UTF-8 character within that bound, followed by how long the whole text was.
std::string aeat_excerpt(std::string_view text, std::size_t max_bytes = kAeatExcerptBytes);

// One RespuestaLinea of AEAT's reply as the queue stores it.
struct AeatAnswerLine {
  Json map;                          // as parse_batch_response gives the line
  std::optional<std::string> state;  // EstadoRegistro as AEAT wrote it; nullopt: none
  std::string xml;                   // the line alone, its namespaces declared on it
  // The invoice the line names, as AEAT wrote it: its one IDFactura with one of each of
  // the three fields. nullopt: the line names no invoice whole.
  std::optional<AeatInvoiceId> invoice;
};

// An invoice key in the form AEAT compares two in: the NIF in its stored form (trimmed,
// upper-cased, without hyphens and blanks), the number trimmed and the date trimmed, in
// the dd-mm-yyyy form the records write. Two keys name one invoice when these are equal.
AeatInvoiceId comparable_invoice_id(const AeatInvoiceId& id);

class AeatService {
 public:
  static constexpr const char* kEndpointProduction =
      "https://www1.agenciatributaria.gob.es/wlpl/TIKE-CONT/ws/SistemaFacturacion/VerifactuSOAP";
  static constexpr const char* kEndpointTesting =
      "https://prewww1.aeat.es/wlpl/TIKE-CONT/ws/SistemaFacturacion/VerifactuSOAP";
  static constexpr const char* kEndpointProductionSeal =
      "https://www10.agenciatributaria.gob.es/wlpl/TIKE-CONT/ws/SistemaFacturacion/VerifactuSOAP";
  static constexpr const char* kEndpointTestingSeal =
      "https://prewww10.aeat.es/wlpl/TIKE-CONT/ws/SistemaFacturacion/VerifactuSOAP";
  // The communication log's name in the data folder.
  static constexpr const char* kLogFileName = "aeat_communication.log";

  explicit AeatService(bool use_production = false, bool use_seal_cert = false, AeatConnectionOptions options = {});

  bool use_production;
  bool use_seal_cert;
  std::string log_file;

  // The URL posted to: the injected one, else the one the two flags choose.
  std::string endpoint() const;

  // Appends one entry (separator, local time, message). Failures reach the caller.
  void write_log(const std::string& message) const;

  // One HTTPS POST of `xml`: refused for a status other than 200 ("HTTP <status>: <reason>",
  // which wins over a rejection), for a reply that does not accept the record and lists
  // errors ("AEAT Errors: ..."), and for an exchange that failed (the failure's text). Throws
  // only when the communication log cannot be written before sending or while recording a
  // failure.
  AeatSubmission submit_invoice(const std::string& xml, const std::string& p12_path,
                                const std::string& p12_password) const;

  // Probes the AEAT test host with the certificate. Never throws.
  AeatConnectionTest test_connection(const std::string& p12_path, const std::string& p12_password) const;

  // The reply map of one submission's reply body. Success form: estado, estado_registro,
  // codigo_error, csv (text or null), errores (list of maps), plus error_description when the
  // reply has a DescripcionErrorRegistro and registro_duplicado when AEAT reports the record as
  // a duplicate, tiempo_espera_envio when it says how long to wait before the next
  // submission, and fault_code and fault_string for a SOAP fault. AEAT's record state
  // "Incorrecto" reads as "Rechazado", the state the rest of the system stores. Failure
  // form: {error}. Never throws.
  static Json parse_response(const std::string& xml_response);

  // One map per RespuestaLinea (invoice_number, estado_registro, csv, codigo_error,
  // error_description, plus registro_duplicado when AEAT holds the record already),
  // possibly ending in a {error} entry. Never throws.
  static Json parse_batch_response(const std::string& xml_response);

  // The lines of a reply, in document order, each with AEAT's own state word, its own XML
  // and the invoice it names. A reply without lines that states a record's state reads as
  // one line naming no invoice, whose XML is an excerpt of the reply. Empty for a reply that
  // is no XML or names no record state.
  static std::vector<AeatAnswerLine> answer_lines(const std::string& xml_response);

 private:
  // The injected CA bundle, else the application's; empty: the TLS library's default store.
  std::string trusted_roots() const;

  AeatConnectionOptions options_;
};

// The reason of a SOAP fault in a reply map ("AEAT fault <faultcode>: <faultstring>"), or
// nullopt when the reply is no fault.
std::optional<std::string> fault_text(const Json& parsed);
// The waiting time AEAT's answer asks for before the next submission (TiempoEsperaEnvio,
// up to four digits by AEAT's schema); any other value takes AEAT's default of 60 seconds.
// nullopt when the reply gives none (a fault).
std::optional<std::chrono::seconds> aeat_waiting_time(const Json& parsed);
inline constexpr std::chrono::seconds kAeatDefaultWait{60};
// AEAT's error code inside a fault's text ("Codigo[4102]. ..." gives "4102"), or nullopt.
std::optional<std::string> aeat_fault_code(const Json& parsed);

// Text form of values in log entries and error texts: texts bare at the top level and quoted
// inside maps and lists, True/False, None, {'k': v, ...}, [a, b].
std::string render_log_value(const Json& value, bool nested = false);

}  // namespace nubelia
