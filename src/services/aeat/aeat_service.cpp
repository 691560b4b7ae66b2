#include "services/aeat/aeat_service.h"

#include <cxxabi.h>

#include <curl/curl.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/pem.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <typeinfo>
#include <vector>

#include "services/signing/certificate_service.h"
#include "utils/json.h"
#include "utils/ssl_utils.h"
#include "utils/text.h"
#include "utils/validators.h"

namespace nubelia {
namespace fs = std::filesystem;

namespace {

// Thrown for failures of the HTTPS exchange itself (set-up, TLS, connection, time-out).
class TransportError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// ---------- rendering of values in the log ----------

std::string quote(const std::string& text) {
  // As a reader of the log expects: single quotes unless the text holds one and no double.
  char q = (text.find('\'') != std::string::npos && text.find('"') == std::string::npos) ? '"' : '\'';
  std::string out(1, q);
  for (char c : text) {
    if (c == '\\' || c == q) out += '\\';
    out += c;
  }
  out += q;
  return out;
}

// ---------- XML replies ----------

void init_xml() {
  static std::once_flag once;
  std::call_once(once, [] { xmlInitParser(); });
}

using XmlDoc = std::unique_ptr<xmlDoc, decltype(&xmlFreeDoc)>;

// Replies come from the network: no DTD, no entity expansion, no network access.
XmlDoc parse_xml(const std::string& text) {
  init_xml();
  xmlResetLastError();
  xmlDocPtr doc = xmlReadMemory(text.data(), static_cast<int>(text.size()), nullptr, nullptr,
                                XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  if (!doc || !xmlDocGetRootElement(doc)) {
    std::string message = "Failed to parse XML";
    if (const xmlError* err = xmlGetLastError(); err && err->message) {
      message = err->message;
      while (!message.empty() && std::isspace(static_cast<unsigned char>(message.back()))) message.pop_back();
      message += " (line " + std::to_string(err->line) + ")";
    }
    if (doc) xmlFreeDoc(doc);
    throw std::runtime_error(message);
  }
  return XmlDoc(doc, xmlFreeDoc);
}

std::string local_name(const xmlNode* node) { return reinterpret_cast<const char*>(node->name); }

// Character data directly inside the element before its first child element; null when none.
Json element_text(const xmlNode* node) {
  std::string text;
  bool any = false;
  for (const xmlNode* child = node->children; child; child = child->next) {
    if (child->type == XML_ELEMENT_NODE) break;
    if ((child->type == XML_TEXT_NODE || child->type == XML_CDATA_SECTION_NODE) && child->content) {
      text += reinterpret_cast<const char*>(child->content);
      any = true;
    }
  }
  if (!any || text.empty()) return nullptr;
  return text;
}

// AEAT states a rejected record as "Incorrecto"; the system stores and reads "Rechazado".
Json record_state(const xmlNode* node) {
  Json value = element_text(node);
  if (value.is_string() && value.get<std::string>() == "Incorrecto") return "Rechazado";
  return value;
}

// Direct children, local name to text; a later equal name replaces the value.
Json children_map(const xmlNode* node) {
  Json map = Json::object();
  for (const xmlNode* child = node->children; child; child = child->next)
    if (child->type == XML_ELEMENT_NODE) map[local_name(child)] = element_text(child);
  return map;
}

// Depth-first, each element before its children. The visitor returns false to skip the
// element's subtree.
void visit(const xmlNode* node, const std::function<bool(const xmlNode*)>& fn) {
  for (; node; node = node->next) {
    if (node->type != XML_ELEMENT_NODE) continue;
    if (fn(node)) visit(node->children, fn);
  }
}

// ---------- HTTPS ----------

struct HttpsRequest {
  std::string method = "POST";
  std::string url;
  std::string body;
  std::vector<std::string> headers;
  // Client certificate: PEM texts in memory, or a PKCS#12 file's bytes with its password.
  std::string cert_pem;
  std::string key_pem;
  std::string p12_bytes;
  std::string p12_password;
  std::string ca_bundle;
  long connect_timeout = 30;
  long read_timeout = 30;
  long exchange_timeout = 120;  // the whole exchange
  std::size_t max_reply_bytes = std::size_t{16} << 20;
  std::stop_token cancel;
};

struct HttpsResponse {
  long status = 0;
  std::string reason;
  Json headers = Json::object();
  std::string body;
};

void init_curl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct BodySink {
  std::string* body;
  std::size_t limit;
  bool too_long = false;
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  if (sink->body->size() + size * count > sink->limit) {
    sink->too_long = true;
    return 0;  // ends the transfer
  }
  sink->body->append(data, size * count);
  return size * count;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* response = static_cast<HttpsResponse*>(user);
  std::string line(data, size * count);
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
  if (line.rfind("HTTP/", 0) == 0) {
    // A new status line (after an interim 1xx reply): only the final reply's headers count.
    response->headers = Json::object();
    auto sp1 = line.find(' ');
    auto sp2 = sp1 == std::string::npos ? std::string::npos : line.find(' ', sp1 + 1);
    response->reason = sp2 == std::string::npos ? std::string() : line.substr(sp2 + 1);
  } else if (auto colon = line.find(':'); colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    std::string value = line.substr(colon + 1);
    auto first = value.find_first_not_of(" \t");
    value = first == std::string::npos ? std::string() : value.substr(first);
    if (response->headers.contains(name))
      response->headers[name] = response->headers[name].get<std::string>() + ", " + value;
    else
      response->headers[name] = value;
  }
  return size * count;
}

struct IdleWatch {
  CURL* curl;
  std::chrono::seconds limit;
  std::chrono::steady_clock::time_point last = std::chrono::steady_clock::now();
  curl_off_t last_down = 0;
  curl_off_t last_up = 0;
  bool timed_out = false;
};

int on_progress(void* user, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up) {
  auto* w = static_cast<IdleWatch*>(user);
  auto now = std::chrono::steady_clock::now();
  curl_off_t connected_us = 0;
  curl_easy_getinfo(w->curl, CURLINFO_APPCONNECT_TIME_T, &connected_us);
  if (connected_us == 0 || down != w->last_down || up != w->last_up) {
    // Still connecting (its own time-out applies) or data moved: the wait starts again.
    w->last = now;
    w->last_down = down;
    w->last_up = up;
    return 0;
  }
  if (now - w->last >= w->limit) {
    w->timed_out = true;
    return 1;
  }
  return 0;
}

HttpsResponse https_exchange(const HttpsRequest& req) {
  init_curl();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) throw TransportError("Cannot create the HTTPS client");
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(nullptr, curl_slist_free_all);
  for (const auto& h : req.headers) {
    curl_slist* next = curl_slist_append(headers.get(), h.c_str());
    if (!next) throw TransportError("Cannot build the request headers");
    headers.release();
    headers.reset(next);
  }
  HttpsResponse response;
  char errbuf[CURL_ERROR_SIZE] = {0};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(c, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(c, CURLOPT_NOPROXY, "localhost,127.0.0.1,::1");
  // The server is always verified, chain and host name, against the given roots only.
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!req.ca_bundle.empty()) {
    curl_easy_setopt(c, CURLOPT_CAINFO, req.ca_bundle.c_str());
    curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
  }  // else the TLS library's default store, still verified
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, req.connect_timeout);
  // "Each wait for reply data": once connected, give up when nothing moves for that long.
  IdleWatch watch{c, std::chrono::seconds(req.read_timeout)};
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &watch);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  BodySink sink{&response.body, req.max_reply_bytes};
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &response);

  // The certificate and key go to the TLS layer in memory; nothing is written to disk.
  curl_blob cert_blob{}, key_blob{};
  if (!req.cert_pem.empty()) {
    cert_blob = {const_cast<char*>(req.cert_pem.data()), req.cert_pem.size(), CURL_BLOB_COPY};
    key_blob = {const_cast<char*>(req.key_pem.data()), req.key_pem.size(), CURL_BLOB_COPY};
    curl_easy_setopt(c, CURLOPT_SSLCERT_BLOB, &cert_blob);
    curl_easy_setopt(c, CURLOPT_SSLCERTTYPE, "PEM");
    curl_easy_setopt(c, CURLOPT_SSLKEY_BLOB, &key_blob);
    curl_easy_setopt(c, CURLOPT_SSLKEYTYPE, "PEM");
  } else if (!req.p12_bytes.empty()) {
    // The bytes were read with the certificate file's checks; the TLS layer never opens the path.
    cert_blob = {const_cast<char*>(req.p12_bytes.data()), req.p12_bytes.size(), CURL_BLOB_COPY};
    curl_easy_setopt(c, CURLOPT_SSLCERT_BLOB, &cert_blob);
    curl_easy_setopt(c, CURLOPT_SSLCERTTYPE, "P12");
    curl_easy_setopt(c, CURLOPT_KEYPASSWD, req.p12_password.c_str());
  }
  if (req.method == "POST") {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  } else {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  }
  // Driven step by step, so that the whole exchange has its deadline and a stop request
  // ends it within a tenth of a second, whatever the server sends meanwhile.
  std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)> multi(curl_multi_init(), curl_multi_cleanup);
  if (!multi || curl_multi_add_handle(multi.get(), c) != CURLM_OK)
    throw TransportError("Cannot start the HTTPS client");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(req.exchange_timeout);
  CURLcode rc = CURLE_OK;
  std::string ended;
  for (int running = 1;;) {
    if (curl_multi_perform(multi.get(), &running) != CURLM_OK) {
      ended = "The HTTPS client failed";
      break;
    }
    if (!running) {
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi.get(), &left))
        if (msg->msg == CURLMSG_DONE) rc = msg->data.result;
      break;
    }
    if (req.cancel.stop_requested()) {
      ended = "Cancelled: the application is closing";
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      ended = "Reply not complete within " + std::to_string(req.exchange_timeout) + " seconds";
      break;
    }
    curl_multi_poll(multi.get(), nullptr, 0, 100, nullptr);
  }
  curl_multi_remove_handle(multi.get(), c);
  if (!ended.empty()) throw TransportError(ended);
  if (sink.too_long)
    throw TransportError("Reply longer than " + std::to_string(req.max_reply_bytes) + " bytes; not read further");
  if (watch.timed_out)
    throw TransportError("Read timed out: no reply data for " + std::to_string(req.read_timeout) + " seconds");
  if (rc != CURLE_OK) throw TransportError(errbuf[0] ? errbuf : curl_easy_strerror(rc));
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
  return response;
}

std::string pkcs8_pem(EVP_PKEY* key) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
    throw std::runtime_error("Cannot hand the private key to the TLS layer");
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  std::string pem(data, static_cast<size_t>(n));
  OPENSSL_cleanse(data, static_cast<size_t>(n));
  return pem;
}

// Certificate and key of a PKCS#12 file as PEM texts, read with the certificate service
// (which also reads files protected with the old algorithms).
struct PemPair {
  std::string cert;
  std::string key;
  ~PemPair() {
    if (!key.empty()) OPENSSL_cleanse(key.data(), key.size());
  }
};

void load_pem_pair(const std::string& p12_path, const std::string& password, PemPair& out) {
  CertificateService certs;
  certs.load_certificate(p12_path, password);
  if (!certs.private_key()) throw InvalidValueError("The certificate file holds no private key");
  out.cert = certs.get_pem_certificate();
  out.key = pkcs8_pem(certs.private_key().get());
}

std::string local_time_text() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

std::string failure_trace(const std::exception& e) {
  int status = 0;
  const char* mangled = typeid(e).name();
  std::unique_ptr<char, decltype(&std::free)> name(abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
  return std::string(status == 0 && name ? name.get() : mangled) + ": " + e.what();
}

bool is_nonempty_text(const Json& v) { return v.is_string() && !v.get<std::string>().empty(); }

std::string text_or_na(const Json& map, const char* key) {
  if (!map.contains(key) || map[key].is_null()) return "N/A";
  return render_log_value(map[key]);
}

}  // namespace

std::string render_log_value(const Json& value, bool nested) {
  switch (value.type()) {
    case Json::value_t::null: return "None";
    case Json::value_t::boolean: return value.get<bool>() ? "True" : "False";
    case Json::value_t::string: return nested ? quote(value.get<std::string>()) : value.get<std::string>();
    case Json::value_t::object: {
      std::string out = "{";
      bool first = true;
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (!first) out += ", ";
        first = false;
        out += quote(it.key()) + ": " + render_log_value(it.value(), true);
      }
      return out + "}";
    }
    case Json::value_t::array: {
      std::string out = "[";
      for (size_t i = 0; i < value.size(); ++i) {
        if (i) out += ", ";
        out += render_log_value(value[i], true);
      }
      return out + "]";
    }
    default: return value.dump();
  }
}

AeatService::AeatService(bool production, bool seal_cert, AeatConnectionOptions options)
    : use_production(production),
      use_seal_cert(seal_cert),
      log_file(options.log_file.value_or(std::string())),
      options_(std::move(options)) {}

std::string AeatService::trusted_roots() const {
  if (options_.ca_bundle) return *options_.ca_bundle;
  return ca_bundle_path().value_or(std::string());
}

std::string AeatService::endpoint() const {
  if (options_.endpoint) return *options_.endpoint;
  if (use_production) return use_seal_cert ? kEndpointProductionSeal : kEndpointProduction;
  return use_seal_cert ? kEndpointTestingSeal : kEndpointTesting;
}

void AeatService::write_log(const std::string& message) const {
  if (log_file.empty()) return;  // no communication log was asked for
  fs::path path(log_file);
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::app);
  if (!out) throw std::runtime_error("Cannot open the AEAT communication log: " + log_file);
  out << "\n" << std::string(80, '=') << "\n[" << local_time_text() << "] " << message << "\n";
  out.close();
  if (!out) throw std::runtime_error("Cannot write the AEAT communication log: " + log_file);
}

AeatSubmission AeatService::submit_invoice(const std::string& xml, const std::string& p12_path,
                                           const std::string& p12_password) const {
  write_log(std::string("AEAT SUBMISSION START - Environment: ") + (use_production ? "PRODUCTION" : "PREPRODUCTION"));
  write_log("Endpoint: " + endpoint());
  write_log("Certificate: " + p12_path);
  write_log("REQUEST XML:\n" + xml);
  try {
    Json request_headers = {{"Content-Type", "text/xml; charset=utf-8"}, {"SOAPAction", ""}};
    write_log("Request Headers: " + render_log_value(request_headers));
    write_log("Sending request...");

    PemPair pem;
    load_pem_pair(p12_path, p12_password, pem);
    HttpsRequest req;
    req.url = endpoint();
    req.body = xml;
    // "SOAPAction;" sends the header with an empty value; "Expect:" stops a 100-continue wait.
    req.headers = {"Content-Type: text/xml; charset=utf-8", "SOAPAction;", "Expect:"};
    req.cert_pem = pem.cert;
    req.key_pem = pem.key;
    req.ca_bundle = trusted_roots();
    req.connect_timeout = static_cast<long>(options_.connect_timeout.count());
    req.read_timeout = static_cast<long>(options_.read_timeout.count());
    req.exchange_timeout = static_cast<long>(options_.exchange_timeout.count());
    req.max_reply_bytes = options_.max_reply_bytes;
    req.cancel = options_.cancel;
    HttpsResponse resp = https_exchange(req);
    OPENSSL_cleanse(req.key_pem.data(), req.key_pem.size());

    // The entries are made first and written after, in their order: whether the body is
    // logged whole depends on what it turns out to be.
    std::vector<std::string> entries = {"TRANSPORT RESPONSE:", "  HTTP Status Code: " + std::to_string(resp.status),
                                        "  HTTP Reason: " + aeat_excerpt(resp.reason),
                                        "  Response Headers: " + aeat_excerpt(render_log_value(resp.headers))};
    const std::size_t body_entry = entries.size();
    entries.emplace_back();

    AeatReply reply{.status_code = resp.status, .body = resp.body, .headers = resp.headers, .parsed = std::nullopt};
    // Done unless a step below refuses; a refusal replaces it (discarding it first: it was no
    // answer anyone was owed).
    Outcome<void, AeatRefusal> verdict;
    bool whole_body = false;
    if (!resp.body.empty()) {
      const Json& parsed = reply.parsed.emplace(parse_response(resp.body));
      entries.push_back("PARSED RESPONSE:");
      entries.push_back("  Estado: " + aeat_excerpt(text_or_na(parsed, "estado")));
      entries.push_back("  CSV: " + aeat_excerpt(text_or_na(parsed, "csv")));
      bool has_errors = parsed.contains("errores") && parsed["errores"].is_array() && !parsed["errores"].empty();
      if (has_errors) entries.push_back("  ERRORS: " + aeat_excerpt(render_log_value(parsed["errores"])));

      // AEAT's own word on the record decides when it gave one; a reply may carry a CSV
      // for the submission while rejecting the record.
      Json state = parsed.contains("estado_registro") ? parsed["estado_registro"] : Json();
      bool stated = state.is_string();
      bool accepted = stated ? (state == "Correcto" || state == "AceptadoConErrores")
                             : ((parsed.contains("estado") && parsed["estado"] == "Correcto") ||
                                (parsed.contains("csv") && is_nonempty_text(parsed["csv"])));
      if (accepted) {
        entries.push_back("RESULT: Invoice ACCEPTED by AEAT");
      } else if (has_errors) {
        entries.push_back("RESULT: Invoice REJECTED by AEAT");
        verdict.discard();
        verdict = {AeatRefusal::rejected, aeat_excerpt("AEAT Errors: " + render_log_value(parsed["errores"]))};
      } else if (stated) {
        entries.push_back("RESULT: Invoice REJECTED by AEAT");
      }
      // An answer is kept whole; a fault, a refusal or a body that is no XML by an excerpt.
      whole_body = verdict && !parsed.contains("error") && !fault_text(parsed);
    }
    if (resp.status != 200) {
      // AEAT's own reason, when the reply is a fault, says more than the status line.
      const std::optional<std::string> fault = reply.parsed ? fault_text(*reply.parsed) : std::nullopt;
      verdict.discard();
      verdict = {AeatRefusal::http_status,
                 aeat_excerpt("HTTP " + std::to_string(resp.status) + ": " + fault.value_or(resp.reason))};
      entries.push_back("RESULT: HTTP ERROR - " + verdict.message());
      whole_body = false;
    }
    entries[body_entry] = "RESPONSE BODY:\n" + (whole_body ? resp.body : aeat_excerpt(resp.body));
    for (const std::string& entry : entries) write_log(entry);
    write_log(std::string("AEAT SUBMISSION END - Success: ") + (verdict ? "True" : "False"));
    return {std::move(verdict), std::move(reply)};
  } catch (const std::exception& e) {
    write_log(std::string("EXCEPTION: ") + e.what());
    write_log("TRACEBACK:\n" + failure_trace(e));
    write_log("AEAT SUBMISSION END - Failed with exception");
    return {{AeatRefusal::exchange_failed, e.what()}, std::nullopt};
  }
}

AeatConnectionTest AeatService::test_connection(const std::string& p12_path, const std::string& p12_password) const {
  HttpsRequest req;
  req.method = "GET";
  req.url = options_.endpoint ? *options_.endpoint : kEndpointTesting;
  req.ca_bundle = trusted_roots();
  req.connect_timeout = req.read_timeout = static_cast<long>(options_.test_timeout.count());
  // The whole probe: connecting, then its reply, each within the test's wait.
  req.exchange_timeout = 2 * req.read_timeout;
  req.max_reply_bytes = options_.max_reply_bytes;
  req.cancel = options_.cancel;
  auto judge = [](long status, const char* ok_message) -> AeatConnectionTest {
    if (status == 200 || status == 400 || status == 405 || status == 500) return std::string(ok_message);
    return {AeatRefusal::http_status, "Unexpected status code: " + std::to_string(status)};
  };

  std::string first_failure;
  try {
    ensure_legacy_crypto();  // the TLS layer decodes the file itself; old files need this too
    req.p12_bytes = certificate_file_bytes(p12_path);
    req.p12_password = p12_password;
    return judge(https_exchange(req).status, "Connection successful");
  } catch (const std::exception& e) {
    first_failure = e.what();
  }
  std::string low = to_lower_ascii(first_failure);
  if (low.find("unsupported") == std::string::npos && low.find("legacy") == std::string::npos)
    return {AeatRefusal::exchange_failed, first_failure};

  // Second route: the certificate service reads the file and the TLS layer gets PEM texts
  // in memory, so no key file is ever left on disk.
  try {
    PemPair pem;
    load_pem_pair(p12_path, p12_password, pem);
    req.p12_bytes.clear();
    req.p12_password.clear();
    req.cert_pem = pem.cert;
    req.key_pem = pem.key;
    long status = https_exchange(req).status;
    OPENSSL_cleanse(req.key_pem.data(), req.key_pem.size());
    return judge(status, "Connection successful (PEM fallback)");
  } catch (const std::exception& e) {
    return {AeatRefusal::exchange_failed, "PKCS12: " + first_failure + "\nPEM: " + e.what()};
  }
}

Json AeatService::parse_response(const std::string& xml_response) {
  try {
    XmlDoc doc = parse_xml(xml_response);
    Json result = {{"estado", nullptr},
                   {"estado_registro", nullptr},
                   {"codigo_error", nullptr},
                   {"csv", nullptr},
                   {"errores", Json::array()}};
    visit(xmlDocGetRootElement(doc.get()), [&](const xmlNode* node) {
      std::string name = local_name(node);
      if (name == "Estado") {
        result["estado"] = element_text(node);
      } else if (name == "EstadoRegistro") {
        result["estado_registro"] = record_state(node);
      } else if (name == "CodigoErrorRegistro") {
        result["codigo_error"] = element_text(node);
      } else if (name == "CSV") {
        result["csv"] = element_text(node);
      } else if (name == "Error") {
        result["errores"].push_back(children_map(node));
      } else if (name == "DescripcionErrorRegistro") {
        if (!result.contains("error_description")) result["error_description"] = element_text(node);
      } else if (name == "RegistroDuplicado") {
        // What AEAT holds for the earlier record: its code must not pass for this record's.
        result["registro_duplicado"] = children_map(node);
        return false;
      } else if (name == "TiempoEsperaEnvio") {
        result["tiempo_espera_envio"] = element_text(node);
      } else if (name == "Fault") {
        // SOAP 1.1 fault: AEAT puts its own code into the text ("Codigo[4102].El XML ...").
        Json fault = children_map(node);
        result["fault_code"] = fault.contains("faultcode") ? fault["faultcode"] : Json();
        result["fault_string"] = fault.contains("faultstring") ? fault["faultstring"] : Json();
        return false;
      }
      return true;
    });
    return result;
  } catch (const std::exception& e) {
    return Json{{"error", e.what()}};
  }
}

std::optional<std::string> fault_text(const Json& parsed) {
  auto text = [&](const char* key) {
    auto it = parsed.find(key);
    return it != parsed.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  const std::string code = text("fault_code"), message = text("fault_string");
  if (code.empty() && message.empty()) return std::nullopt;
  if (code.empty()) return aeat_excerpt("AEAT fault: " + message);
  return aeat_excerpt("AEAT fault " + code + ": " + message);
}

std::optional<std::string> aeat_fault_code(const Json& parsed) {
  auto it = parsed.find("fault_string");
  if (it == parsed.end() || !it->is_string()) return std::nullopt;
  const std::string& text = it->get_ref<const std::string&>();
  const auto open = text.find("Codigo[");
  if (open == std::string::npos) return std::nullopt;
  const auto start = open + 7;
  const auto close = text.find(']', start);
  if (close == std::string::npos || close == start) return std::nullopt;
  const std::string code = text.substr(start, close - start);
  if (code.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  return code;
}

namespace {

// The line map of one RespuestaLinea; the last element of a name wins. `state`, when
// given, gets EstadoRegistro's text as AEAT wrote it.
Json read_answer_line(const xmlNode* line_node, std::optional<std::string>* state = nullptr) {
  Json line = {{"invoice_number", nullptr},
               {"estado_registro", nullptr},
               {"csv", nullptr},
               {"codigo_error", nullptr},
               {"error_description", nullptr}};
  auto read = [&](const xmlNode* n) {
    std::string name = local_name(n);
    if (name == "NumSerieFactura") {
      line["invoice_number"] = element_text(n);
    } else if (name == "EstadoRegistro") {
      line["estado_registro"] = record_state(n);
      if (state) {
        const Json text = element_text(n);
        *state = text.is_string() ? std::optional<std::string>(text.get<std::string>()) : std::nullopt;
      }
    } else if (name == "CSV") {
      line["csv"] = element_text(n);
    } else if (name == "CodigoErrorRegistro") {
      line["codigo_error"] = element_text(n);
    } else if (name == "DescripcionErrorRegistro") {
      line["error_description"] = element_text(n);
    } else if (name == "RegistroDuplicado") {
      line["registro_duplicado"] = children_map(n);
      return false;
    }
    return true;
  };
  read(line_node);
  visit(line_node->children, read);
  return line;
}

// The invoice a RespuestaLinea names: its one IDFactura child holding one of each of the
// three fields (AEAT's schema has exactly that); nullopt for any other shape.
std::optional<AeatInvoiceId> line_invoice(const xmlNode* line_node) {
  const xmlNode* id = nullptr;
  for (const xmlNode* child = line_node->children; child; child = child->next) {
    if (child->type != XML_ELEMENT_NODE || local_name(child) != "IDFactura") continue;
    if (id) return std::nullopt;  // two blocks: which one the line answers is not said
    id = child;
  }
  if (!id) return std::nullopt;
  std::optional<std::string> nif, number, date;
  for (const xmlNode* child = id->children; child; child = child->next) {
    if (child->type != XML_ELEMENT_NODE) continue;
    const std::string name = local_name(child);
    std::optional<std::string>* field = name == "IDEmisorFactura"          ? &nif
                                        : name == "NumSerieFactura"        ? &number
                                        : name == "FechaExpedicionFactura" ? &date
                                                                           : nullptr;
    if (!field) continue;
    if (*field) return std::nullopt;  // a field twice names no one invoice
    const Json text = element_text(child);
    *field = text.is_string() ? text.get<std::string>() : std::string();
  }
  if (!nif || !number || !date) return std::nullopt;
  return AeatInvoiceId{*nif, *number, *date};
}

// The element alone as XML text, with the namespaces it uses declared on it.
std::string element_xml(const xmlNode* node) {
  XmlDoc copy(xmlNewDoc(reinterpret_cast<const xmlChar*>("1.0")), xmlFreeDoc);
  if (!copy) throw std::runtime_error("Cannot copy an answer line");
  xmlNodePtr root = xmlDocCopyNode(const_cast<xmlNode*>(node), copy.get(), 1);
  if (!root) throw std::runtime_error("Cannot copy an answer line");
  xmlDocSetRootElement(copy.get(), root);
  std::unique_ptr<xmlBuffer, decltype(&xmlBufferFree)> buffer(xmlBufferCreate(), xmlBufferFree);
  if (!buffer || xmlNodeDump(buffer.get(), copy.get(), root, 0, 0) < 0)
    throw std::runtime_error("Cannot write an answer line");
  return std::string(reinterpret_cast<const char*>(xmlBufferContent(buffer.get())),
                     static_cast<std::size_t>(xmlBufferLength(buffer.get())));
}

}  // namespace

Json AeatService::parse_batch_response(const std::string& xml_response) {
  Json lines = Json::array();
  try {
    XmlDoc doc = parse_xml(xml_response);
    visit(xmlDocGetRootElement(doc.get()), [&](const xmlNode* node) {
      if (local_name(node) != "RespuestaLinea") return true;
      lines.push_back(read_answer_line(node));
      return true;
    });
    if (lines.empty()) {
      Json single = parse_response(xml_response);
      if (single.contains("estado_registro") && is_nonempty_text(single["estado_registro"])) {
        lines.push_back(
            Json{{"invoice_number", nullptr},
                 {"estado_registro", single["estado_registro"]},
                 {"csv", single["csv"]},
                 {"codigo_error", single["codigo_error"]},
                 {"error_description", single.contains("error_description") ? single["error_description"] : Json()}});
      }
    }
  } catch (const std::exception& e) {
    lines.push_back(Json{{"error", e.what()}});
  }
  return lines;
}

std::vector<AeatAnswerLine> AeatService::answer_lines(const std::string& xml_response) {
  std::vector<AeatAnswerLine> lines;
  try {
    XmlDoc doc = parse_xml(xml_response);
    const xmlNode* root = xmlDocGetRootElement(doc.get());
    visit(root, [&](const xmlNode* node) {
      if (local_name(node) != "RespuestaLinea") return true;
      AeatAnswerLine& line = lines.emplace_back();
      line.map = read_answer_line(node, &line.state);
      line.xml = element_xml(node);
      line.invoice = line_invoice(node);
      return true;
    });
    if (lines.empty()) {
      // A reply that states a record's state outside any line: the whole reply is its line.
      AeatAnswerLine line;
      line.map = read_answer_line(root, &line.state);
      if (line.state) {
        line.xml = aeat_excerpt(xml_response);
        lines.push_back(std::move(line));
      }
    }
  } catch (const std::exception&) {
    lines.clear();  // no XML: no line
  }
  return lines;
}

AeatInvoiceId comparable_invoice_id(const AeatInvoiceId& id) {
  // The explicit view picks the stored form of validators.h, not the certificate reader's.
  return {normalize_nif(std::string_view(id.issuer_nif)), strip(id.number), strip(id.issue_date)};
}

std::string aeat_excerpt(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  std::size_t cut = max_bytes;
  // Never inside a character: step back over continuation bytes to a character's start.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return std::string(text.substr(0, cut)) + " [... " + std::to_string(text.size()) + " bytes in all]";
}

std::optional<std::chrono::seconds> aeat_waiting_time(const Json& parsed) {
  auto it = parsed.find("tiempo_espera_envio");
  if (it == parsed.end()) return std::nullopt;
  const std::string text = it->is_string() ? it->get<std::string>() : std::string();
  // One to four ASCII digits; an empty element, blanks, signs, decimals, longer numbers and
  // other digits than ASCII's are no value the schema gives.
  if (text.empty() || text.size() > 4 || text.find_first_not_of("0123456789") != std::string::npos)
    return kAeatDefaultWait;
  return std::chrono::seconds(std::stoi(text));
}

}  // namespace nubelia
