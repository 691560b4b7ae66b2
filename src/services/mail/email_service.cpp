/*
 * Sends invoices by SMTP through libcurl and tests the mail settings. Both calls copy the held
 * SmtpConfig, open a CurlHandle of their own and let set_connection fill in the URL, TLS, login
 * and timeouts. While curl runs, on_debug distils the protocol lines into a Transcript, which
 * read_body consults before it hands over any text. If curl fails, classify weighs its error code
 * against the Transcript, and the calling method turns the resulting Failure into its own refusal.
 * Input is checked before a connection is opened, since header and address texts go to curl as
 * plain lines.
 */
#include "services/mail/email_service.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include <curl/curl.h>
#include <openssl/evp.h>

#include "utils/errors.h"
#include "utils/json.h"
#include "utils/logging.h"
#include "utils/ssl_utils.h"
#include "utils/text.h"
#include "utils/validators.h"

namespace nubelia {
namespace fs = std::filesystem;

namespace {

auto logger() { return get_logger("services.email_service"); }

// curl_global_init must have run before a handle is made. The once_flag makes it run a single time
// for the process, even when several threads send their first mail together.
void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// A lone CR or a lone LF is enough, because either may be taken as the end of a header line.
bool has_line_break(const std::string& text) { return text.find_first_of("\r\n") != std::string::npos; }

bool is_ascii(const std::string& text) {
  // Read as unsigned char: where plain char is signed, bytes from 0x80 up would be negative and
  // pass the test as ASCII.
  for (unsigned char c : text)
    if (c >= 0x80) return false;
  return true;
}

std::string base64(std::string_view bytes) {
  // Four characters for each started group of three bytes: 45 bytes need 60 characters, 4 bytes
  // need 8. EVP_EncodeBlock also writes a closing NUL, which falls on the string's own terminator.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// Reads in binary mode so that PDF bytes arrive unchanged. Failure to open and failure while
// reading both throw, so a caller never gets half a file as if it were whole; an empty file gives
// an empty string.
std::string read_whole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream data;
  data << in.rdbuf();
  if (in.bad()) throw std::runtime_error("cannot read " + path.string());
  return data.str();
}

// Extension as the final component's text from its last dot, unless that dot is the first
// or the last character of the component.
std::string extension_of(const std::string& path) {
  std::string name = fs::path(path).filename().string();
  auto dot = name.rfind('.');
  // "a.tar.gz" gives ".gz", while ".pdf" and "a." give nothing, so a file called just ".pdf"
  // doesn't pass as a PDF.
  if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return {};
  return name.substr(dot);
}

// Touches A to Z alone and ignores the locale, so the bytes of UTF-8 characters stay intact.
std::string lower_ascii(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

// Display names with RFC 5322 specials are quoted so that a comma ("Pérez, Ana") cannot
// split the From header into two addresses.
std::string display_name_text(const std::string& name) {
  // A non-ASCII name needs no quoting, because base64 hides its commas and brackets from the
  // header's reader.
  if (!is_ascii(name)) return encode_header_words(name);
  if (name.find_first_of("()<>[]:;@\\,.\"") == std::string::npos) return name;
  std::string quoted = "\"";
  for (char c : name) {
    // Inside quotes only the quote and the backslash keep a meaning, so these two are escaped. The
    // name Perez, Ana becomes "Perez, Ana" with the quotes included.
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return quoted + "\"";
}

// What the SMTP exchange looked like, kept by the debug callback to tell failures apart.
// Credentials never enter it: only the verb of an AUTH command is kept.
struct Transcript {
  std::string partial;       // lines of a multi-line reply not yet complete
  // Zero means that no reply has been read yet, which classify takes as a failure before SMTP
  // began.
  int first_reply_code = 0;  // the greeting
  int last_reply_code = 0;
  std::string last_reply;    // "code text" of the last complete reply
  // classify takes the refused address from here, so it must still hold the RCPT command when the
  // reply to it arrives.
  std::string last_command;  // verb and argument, or "AUTH"
  bool auth_sent = false;
  bool auth_offered = false;  // an EHLO line announced AUTH
  bool quitting = false;      // QUIT sent: what follows says nothing about the failure
};

// Called by curl for each piece of traffic. Only the protocol lines received and sent are looked
// at; curl's own remarks and the message data have other types and pass by unused. One piece may
// hold several lines, hence the loop.
int on_debug(CURL*, curl_infotype type, char* data, size_t size, void* user) {
  auto* t = static_cast<Transcript*>(user);
  std::string text(data, size);
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || t->quitting) continue;
    if (type == CURLINFO_HEADER_IN) {
      // Reads the announced features from continued lines ("250-AUTH PLAIN LOGIN") as well as from
      // the last one ("250 AUTH PLAIN"): the text starts after the code and its separator.
      if (line.size() >= 4 && (line[3] == '-' || line[3] == ' ')) {
        std::string upper = to_upper_ascii(line.substr(4));
        // "AUTH" with at least one mechanism after it.
        if (upper.rfind("AUTH", 0) == 0 && upper.size() > 5 && (upper[4] == ' ' || upper[4] == '=') &&
            !strip(upper.substr(5)).empty())
          t->auth_offered = true;
      }
      // A space after the code, or nothing at all, marks the last line of a reply. "250-SIZE" is
      // therefore skipped here, and the codes and text kept are those of complete replies.
      if (line.size() >= 3 && (line.size() == 3 || line[3] == ' ')) {
        int code = std::atoi(line.substr(0, 3).c_str());
        if (t->first_reply_code == 0) t->first_reply_code = code;
        t->last_reply_code = code;
        t->last_reply = line;
      }
    } else if (type == CURLINFO_HEADER_OUT) {
      std::string upper = to_upper_ascii(line);
      if (upper == "QUIT") {
        t->quitting = true;
      } else if (upper.rfind("AUTH", 0) == 0) {
        t->auth_sent = true;
        // The argument is dropped because an AUTH line may carry the encoded user and password.
        // The bare verb also marks that a login exchange is under way, which the next branch needs
        // to recognise its follow-up lines.
        t->last_command = "AUTH";
      } else if (t->last_command == "AUTH" && upper.find(' ') == std::string::npos && upper != "QUIT") {
        // continuation of a SASL exchange: keep it out of the transcript
      } else {
        // Commands with an argument, such as MAIL FROM, contain a space and so end the login
        // state.
        t->last_command = line;
      }
    }
  }
  // curl requires zero from a debug callback.
  return 0;
}

enum class FailureKind { auth, greeting, recipient, smtp, other };

struct Failure {
  FailureKind kind;
  std::string text;
};

// Failures for which curl's own text explains more than the last SMTP reply, which may well have
// been a success.
bool is_network_or_tls(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CIPHER:
    case CURLE_READ_ERROR:
    case CURLE_OUT_OF_MEMORY:
    case CURLE_ABORTED_BY_CALLBACK: return true;
    default: return false;
  }
}

// The tests run from the most specific to the most general, and their order matters: one reply may
// fit several of them. Each uses the server's own words where these explain the failure, and
// curl's text otherwise.
Failure classify(CURLcode code, const Transcript& t, const std::string& error_buffer) {
  std::string system_text = error_buffer.empty() ? curl_easy_strerror(code) : error_buffer;
  // A server ready to talk greets with 220. Any other greeting, say 554, decides the matter
  // whatever code curl gave.
  if (t.first_reply_code != 0 && t.first_reply_code != 220)
    return {FailureKind::greeting, t.last_reply.empty() ? system_text : t.last_reply};
  // Credentials were sent and the server's last word was a refusal, such as 535. With a lower last
  // code the login error falls through to curl's text at the end.
  if (code == CURLE_LOGIN_DENIED && t.auth_sent && t.last_reply_code >= 400) return {FailureKind::auth, t.last_reply};
  // Here curl gave up before trying to log in. Whether AUTH was announced tells a server without
  // login from one whose mechanisms don't match ours.
  if (code == CURLE_LOGIN_DENIED && !t.auth_sent)
    return {FailureKind::smtp, t.auth_offered ? "the server offers no usable authentication mechanism"
                                              : "the server offers no authentication"};
  if (t.last_command.size() >= 8 && to_upper_ascii(t.last_command.substr(0, 8)) == "RCPT TO:" &&
      t.last_reply_code >= 400) {
    // Drops the eight characters of "RCPT TO:" and then the angle brackets. For "RCPT TO:<X>"
    // answered by "550 unknown user" the text is "X: 550 unknown user".
    std::string address = t.last_command.substr(8);
    if (address.size() >= 2 && address.front() == '<' && address.back() == '>')
      address = address.substr(1, address.size() - 2);
    return {FailureKind::recipient, address + ": " + t.last_reply};
  }
  if (is_network_or_tls(code)) return {FailureKind::other, system_text};
  // No greeting was ever read, so whatever went wrong wasn't an SMTP reply.
  if (t.first_reply_code == 0) return {FailureKind::other, system_text};
  // A reply was received and the exchange broke down at the SMTP level.
  if (t.last_reply_code >= 400 && code != CURLE_USE_SSL_FAILED && code != CURLE_LOGIN_DENIED)
    return {FailureKind::smtp, t.last_reply};
  // Reached when the last reply was no error or when TLS or login failed without a telling reply;
  // quoting the reply would mislead.
  return {FailureKind::smtp, system_text};
}

// Owns everything curl needs for one exchange, so that an early return or an exception in the
// middle of building a message still frees it all.
struct CurlHandle {
  CURL* curl = nullptr;
  curl_slist* recipients = nullptr;
  curl_slist* headers = nullptr;
  curl_mime* mime = nullptr;
  CurlHandle() {
    init_curl_once();
    curl = curl_easy_init();
    if (!curl) throw std::runtime_error("cannot create an SMTP client");
  }
  ~CurlHandle() {
    // Cleanup closes the connection with QUIT when it is still open.
    if (curl) curl_easy_cleanup(curl);
    // Freed after the easy handle, which refers to the message and the lists until it is cleaned
    // up.
    if (mime) curl_mime_free(mime);
    curl_slist_free_all(recipients);
    curl_slist_free_all(headers);
  }
  // A copy would free the same curl objects a second time.
  CurlHandle(const CurlHandle&) = delete;
  CurlHandle& operator=(const CurlHandle&) = delete;
};

// Sets what testing and sending share. It connects to nothing itself; the caller adds its own
// options and then runs the transfer.
void set_connection(CurlHandle& h, const SmtpConfig& config, const SmtpTransportOptions& options,
                    std::chrono::seconds timeout, Transcript& transcript, char* error_buffer) {
  CURL* c = h.curl;
  std::string url =
      std::string(config.use_tls ? "smtp://" : "smtps://") + config.host + ":" + std::to_string(config.port);
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
  // CURLUSESSL_ALL makes the upgrade compulsory: if the server doesn't offer STARTTLS, the
  // exchange fails before the password is sent rather than going on unencrypted.
  if (config.use_tls) curl_easy_setopt(c, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  // The value 2 asks that the certificate be made out to the host in the URL; the option above
  // checks only that its issuer is trusted.
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  // A bundle given in the options goes before the one found by ca_bundle_path. With neither, curl
  // keeps its built-in default.
  std::optional<std::string> ca = options.ca_bundle ? options.ca_bundle : ca_bundle_path();
  if (ca) curl_easy_setopt(c, CURLOPT_CAINFO, ca->c_str());
  curl_easy_setopt(c, CURLOPT_USERNAME, config.user.c_str());
  curl_easy_setopt(c, CURLOPT_PASSWORD, config.password.c_str());
  // Limits the login to these three mechanisms. A server that announces only others ends in the
  // "no usable authentication mechanism" case of classify.
  curl_easy_setopt(c, CURLOPT_LOGIN_OPTIONS, "AUTH=CRAM-MD5;AUTH=PLAIN;AUTH=LOGIN");
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, static_cast<long>(timeout.count()));
  curl_easy_setopt(c, CURLOPT_SERVER_RESPONSE_TIMEOUT, static_cast<long>(timeout.count()));
  // Every later read or write: a stall of `timeout` ends the exchange.
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  // Together with the limit of 1 byte per second above, this ends a transfer that stands still for
  // `timeout` seconds. A large attachment that keeps moving may take longer than that in all.
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(timeout.count()));
  // Keeps curl from using signals for its timeouts, which is unsuited to a program with several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_buffer);
  // Without verbose mode curl never calls the debug function, and the Transcript would stay empty.
  curl_easy_setopt(c, CURLOPT_VERBOSE, 1L);
  curl_easy_setopt(c, CURLOPT_DEBUGFUNCTION, on_debug);
  curl_easy_setopt(c, CURLOPT_DEBUGDATA, &transcript);
}

void add_attachment(curl_mime* mime, const std::string& content_type, const std::string& bytes,
                    const std::string& file_name) {
  curl_mimepart* part = curl_mime_addpart(mime);
  // curl copies the bytes here, so the caller may pass a temporary.
  curl_mime_data(part, bytes.data(), bytes.size());
  curl_mime_type(part, content_type.c_str());
  curl_mime_encoder(part, "base64");
  curl_slist* headers =
      curl_slist_append(nullptr, ("Content-Disposition: " + attachment_disposition(file_name)).c_str());
  // The final 1 gives the list to the part, which frees it along with the message; it must not be
  // freed here as well.
  curl_mime_headers(part, headers, 1);
}

}  // namespace

// --- SmtpConfig ---

SmtpConfig::SmtpConfig(std::string smtp_host, int smtp_port, std::string smtp_user, std::string smtp_password,
                       bool starttls, std::string sender_email, std::string sender_name)
    : host(std::move(smtp_host)),
      port(smtp_port),
      user(std::move(smtp_user)),
      password(std::move(smtp_password)),
      use_tls(starttls),
      from_email(std::move(sender_email)),
      from_name(std::move(sender_name)) {}

// Reads settings leniently: missing texts become empty and are left for is_valid to reject. A port
// that can't be read as a number is the exception and throws InvalidValueError.
SmtpConfig SmtpConfig::from_dict(const Json& data) {
  SmtpConfig c;
  // Numbers and other values that aren't strings are taken in their JSON form, so a password
  // stored as the number 1234 still reads as "1234".
  auto text = [&](const char* key) -> std::string {
    if (!data.is_object() || !data.contains(key)) return {};
    const Json& v = data.at(key);
    return v.is_string() ? v.get<std::string>() : (v.is_null() ? std::string() : v.dump());
  };
  c.host = text("host");
  c.user = text("user");
  c.password = text("password");
  c.from_email = text("from_email");
  c.from_name = text("from_name");
  c.use_tls = true;
  if (data.is_object() && data.contains("use_tls")) {
    const Json& v = data.at("use_tls");
    // Zero, null and the empty string turn it off. Any other string turns it on, whatever it says.
    c.use_tls = v.is_boolean() ? v.get<bool>()
                               : (v.is_number() ? v.get<double>() != 0
                                                : !v.is_null() && !(v.is_string() && v.get<std::string>().empty()));
  }
  // Holds only when the key is missing; a port that is present but null throws below.
  c.port = 587;
  if (data.is_object() && data.contains("port")) {
    const Json& v = data.at("port");
    // true gives 1 and false gives 0, and is_valid then rejects the 0.
    if (v.is_boolean()) {
      c.port = v.get<bool>() ? 1 : 0;
    } else if (v.is_number_integer()) {
      c.port = static_cast<int>(v.get<long long>());
    } else if (v.is_number()) {
      double d = v.get<double>();
      if (!std::isfinite(d)) throw InvalidValueError("SMTP port is not a whole number");
      // Fractions are cut off, not rounded: 587.9 gives 587.
      c.port = static_cast<int>(std::trunc(d));
    } else if (v.is_string()) {
      std::string s = strip(v.get<std::string>());
      size_t start = (!s.empty() && (s[0] == '+' || s[0] == '-')) ? 1 : 0;
      // Accepts an optional sign and one to nine digits, so " 587 " gives 587 while "587.0" and ""
      // throw. Nine digits at most always fit an int, which keeps std::stoi from overflowing.
      if (s.size() == start || s.size() - start > 9 || s.find_first_not_of("0123456789", start) != std::string::npos)
        throw InvalidValueError("SMTP port is not a whole number: " + v.get<std::string>());
      c.port = std::stoi(s);
    } else {
      throw InvalidValueError("SMTP port is not a whole number");
    }
  }
  return c;
}

// Writes the keys that from_dict reads. The password is included as plain text, so the result
// needs the same care as the password itself.
Json SmtpConfig::to_dict() const {
  Json d = Json::object();
  d["host"] = host;
  d["port"] = port;
  d["user"] = user;
  d["password"] = password;
  d["use_tls"] = use_tls;
  d["from_email"] = from_email;
  d["from_name"] = from_name;
  return d;
}

// from_email may be missing, since the user name then serves as the sender. The port is only
// tested for not being zero.
bool SmtpConfig::is_valid() const { return !host.empty() && port != 0 && !user.empty() && !password.empty(); }

// The user is tested too because it becomes the From address when from_email is empty.
bool SmtpConfig::header_has_line_break() const {
  return has_line_break(from_name) || has_line_break(from_email) || has_line_break(user);
}

// --- header helpers ---

std::string encode_header_words(const std::string& text) {
  // ASCII text goes back untouched, line breaks included, so callers must have refused those
  // beforehand.
  if (is_ascii(text)) return text;
  // Each encoded word stays within 75 characters: at most 45 bytes of UTF-8 per word, cut
  // between characters.
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    size_t end = i;
    while (end < text.size()) {
      size_t len = 1;
      unsigned char c = static_cast<unsigned char>(text[end]);
      // The first byte of a UTF-8 character tells its length: from 0xF0 four bytes, from 0xE0
      // three, from 0xC0 two.
      if (c >= 0xF0)
        len = 4;
      else if (c >= 0xE0)
        len = 3;
      else if (c >= 0xC0)
        len = 2;
      // 45 bytes become 60 characters of base64, and the 12 around them make 72. Thirty two-byte
      // letters are cut after 22, at 44 bytes, because the next would reach 46; the second word
      // takes the other 8.
      if (end + len - i > 45) break;
      end += len;
    }
    if (end == i) end = std::min(text.size(), i + 1);
    // Folds the header: the space after the line break marks a continuation, and mail readers drop
    // such a gap between two encoded words.
    if (!out.empty()) out += "\r\n ";
    out += "=?UTF-8?B?" + base64(std::string_view(text).substr(i, end - i)) + "?=";
    i = end;
  }
  return out;
}

// Plain names are sent quoted, others in the percent-encoded filename* form that names its
// character set.
std::string attachment_disposition(const std::string& file_name) {
  if (is_ascii(file_name)) {
    std::string quoted;
    for (char c : file_name) {
      if (c == '"' || c == '\\') quoted += '\\';
      quoted += c;
    }
    return "attachment; filename=\"" + quoted + "\"";
  }
  static const char* hex = "0123456789ABCDEF";
  std::string encoded;
  for (unsigned char c : file_name) {
    // The characters that may stand as they are. The rest, spaces and quotes among them, is
    // written byte by byte: "é" is the two bytes C3 A9 and becomes "%C3%A9".
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
                 c == '_' || c == '~' || c == '!' || c == '$' || c == '&' || c == '+' || c == '^' || c == '`' ||
                 c == '|';
    if (plain) {
      encoded += static_cast<char>(c);
    } else {
      encoded += '%';
      encoded += hex[c >> 4];
      encoded += hex[c & 0xF];
    }
  }
  return "attachment; filename*=UTF-8''" + encoded;
}

// --- EmailService ---

EmailService::EmailService(std::optional<SmtpConfig> config, SmtpTransportOptions options)
    : config_(std::move(config)), options_(std::move(options)) {}

// A call already running keeps the copy it took at its start; the new settings count from the next
// call.
void EmailService::set_config(std::optional<SmtpConfig> config) { config_ = std::move(config); }

std::optional<SmtpConfig> EmailService::config() const { return config_; }

namespace {

std::string from_address(const SmtpConfig& config) {
  // The same fallback as for the envelope sender in send_invoice; the two must change together, or
  // the From header and the envelope would name different senders.
  const std::string& address = config.from_email.empty() ? config.user : config.from_email;
  if (config.from_name.empty()) return address;
  return display_name_text(config.from_name) + " <" + address + ">";
}

}  // namespace

std::string EmailService::format_from_address() const { return config_ ? from_address(*config_) : std::string(); }

// Runs the exchange as far as the login with the same connection settings as a real send, so a
// success here speaks for the host, the TLS setup and the credentials together.
EmailResult EmailService::test_connection() const {
  std::optional<SmtpConfig> config = config_;  // the record held when the call starts
  if (!config || !config->is_valid()) return {EmailRefusal::incomplete_config, "SMTP configuration is incomplete"};
  try {
    CurlHandle h;
    Transcript transcript;
    char error_buffer[CURL_ERROR_SIZE] = {0};
    set_connection(h, *config, options_, options_.test_timeout, transcript, error_buffer);
    // Connect, greet, STARTTLS, log in, then stop: no mail transaction.
    curl_easy_setopt(h.curl, CURLOPT_CONNECT_ONLY, 1L);
    CURLcode code = curl_easy_perform(h.curl);
    // curl also reports success when the server asked for no login. The credentials were then
    // never tried, so this counts as a failure, just as send_invoice refuses such a server.
    if (code == CURLE_OK && !transcript.auth_sent)
      return {EmailRefusal::smtp_error, "SMTP error: the server offers no authentication"};
    if (code == CURLE_OK) return std::string("Connection successful");
    Failure f = classify(code, transcript, error_buffer);
    // No RCPT is sent in a test, so the recipient case only completes the switch and shares the
    // SMTP answer.
    switch (f.kind) {
      case FailureKind::auth: return {EmailRefusal::auth_failed, "Authentication failed: " + f.text};
      case FailureKind::greeting: return {EmailRefusal::smtp_error, "Connection failed: " + f.text};
      case FailureKind::recipient:
      case FailureKind::smtp: return {EmailRefusal::smtp_error, "SMTP error: " + f.text};
      case FailureKind::other: break;
    }
    return {EmailRefusal::failed, "Error: " + f.text};
  } catch (const std::exception& e) {
    return {EmailRefusal::failed, std::string("Error: ") + e.what()};
  }
}

namespace {

// The body is handed over through a callback so that, when the server logged nobody in
// (it announced no authentication), the transfer is broken off before any message data.
struct BodySource {
  std::string data;
  size_t offset = 0;
  const Transcript* transcript = nullptr;
  bool refused_unauthenticated = false;
};

// Hands curl the next piece of the text. The returned count moves the offset on, and 0 once
// everything is read tells curl that the part is complete.
size_t read_body(char* buffer, size_t size, size_t count, void* user) {
  auto* src = static_cast<BodySource*>(user);
  // By the time the body is asked for, a login would have been seen by on_debug. The flag tells
  // send_invoice why the transfer stopped, as curl itself reports only an abort.
  if (!src->transcript->auth_sent) {
    src->refused_unauthenticated = true;
    return CURL_READFUNC_ABORT;
  }
  size_t n = std::min(size * count, src->data.size() - src->offset);
  std::copy_n(src->data.data() + src->offset, n, buffer);
  src->offset += n;
  return n;
}

// Lets curl go back in the text if it has to read it again. Only positions counted from the start
// are supported; the end itself is allowed and leaves nothing to read.
int seek_body(void* user, curl_off_t offset, int origin) {
  auto* src = static_cast<BodySource*>(user);
  if (origin != SEEK_SET || offset < 0 || static_cast<size_t>(offset) > src->data.size()) return CURL_SEEKFUNC_FAIL;
  src->offset = static_cast<size_t>(offset);
  return CURL_SEEKFUNC_OK;
}

}  // namespace

// Checks the settings, recipient, PDF and header texts first, then builds the message and sends
// it. A refusal by these checks therefore means that no connection was made.
EmailResult EmailService::send_invoice(const std::string& to_email, const std::string& recipient_name,
                                       const std::string& invoice_number, const std::string& pdf_path,
                                       const std::optional<std::string>& subject,
                                       const std::optional<std::string>& body, const std::string& language,
                                       const std::optional<std::vector<std::string>>& extra_attachments) const {
  std::optional<SmtpConfig> config = config_;  // the record held when the call starts
  if (!config || !config->is_valid()) return {EmailRefusal::incomplete_config, "SMTP configuration is incomplete"};
  if (to_email.empty()) return {EmailRefusal::invalid_message, "Recipient email is required"};
  // One plain address only: anything else could add recipients or headers.
  if (has_line_break(to_email) || !validate_email(to_email) || strip(to_email) != to_email)
    return {EmailRefusal::invalid_message, "Invalid recipient email address"};

  if (pdf_path.empty()) return {EmailRefusal::invalid_message, "PDF path is required (empty value provided)"};
  fs::path pdf(pdf_path);
  fs::file_status status = fs::status(pdf);  // throws on errors other than absence
  if (!fs::exists(status)) return {EmailRefusal::invalid_message, "PDF file not found: " + pdf_path};
  if (!fs::is_regular_file(status)) return {EmailRefusal::invalid_message, "PDF path is not a file: " + pdf_path};
  std::string ext = extension_of(pdf_path);
  // Compared in lower case so that "A.PDF" passes, while the message shows the extension as given.
  if (lower_ascii(ext) != ".pdf")
    return {EmailRefusal::invalid_message,
            "Attachment must be a .pdf file (got: " + (ext.empty() ? std::string("no extension") : ext) + ")"};
  if (fs::file_size(pdf) == 0) return {EmailRefusal::invalid_message, "PDF file is empty (0 bytes): " + pdf_path};

  bool spanish_or_catalan = language == "es" || language == "ca";
  // A given subject is used even when empty; the default is built only when there is none. Spanish
  // and Catalan share the word "Factura", and other languages get English.
  std::string subject_text = subject ? *subject : (spanish_or_catalan ? "Factura " : "Invoice ") + invoice_number;
  std::string body_text;
  if (body) {
    body_text = *body;
  } else if (language == "es") {
    body_text =
        "Estimado/a " + recipient_name + ",\n\nAdjuntamos la factura " + invoice_number + ".\n\nSaludos cordiales.";
  } else if (language == "ca") {
    body_text = "Benvolgut/da " + recipient_name + ",\n\nUs adjuntem la factura " + invoice_number +
                ".\n\nSalutacions cordials.";
  } else {
    body_text = "Dear " + recipient_name + ",\n\nPlease find attached invoice " + invoice_number + ".\n\nBest regards.";
  }

  const std::string envelope_from = config->from_email.empty() ? config->user : config->from_email;
  // Must come before the headers are built, because encode_header_words lets ASCII line breaks
  // through and one of them would start a new header.
  if (has_line_break(subject_text) || config->header_has_line_break())
    return {EmailRefusal::invalid_message, "Header text must not contain line breaks"};
  std::string pdf_name = pdf.filename().string();
  if (has_line_break(pdf_name))
    return {EmailRefusal::invalid_message, "Attachment file name must not contain line breaks"};

  try {
    CurlHandle h;
    Transcript transcript;
    char error_buffer[CURL_ERROR_SIZE] = {0};
    set_connection(h, *config, options_, options_.send_timeout, transcript, error_buffer);

    // Held by `h` from the start, so a PDF that can't be read later on doesn't leak the message.
    h.mime = curl_mime_init(h.curl);
    BodySource source{body_text, 0, &transcript, false};
    curl_mimepart* text = curl_mime_addpart(h.mime);
    // The length is announced in advance and the text fetched through read_body during the
    // transfer, which is what allows the stop before any text leaves.
    curl_mime_data_cb(text, static_cast<curl_off_t>(body_text.size()), read_body, seek_body, nullptr, &source);
    curl_mime_type(text, "text/plain; charset=utf-8");
    curl_mime_encoder(text, "base64");
    // A read error here leaves the try block and fails the whole call: an invoice mail without its
    // invoice isn't sent.
    add_attachment(h.mime, "application/pdf", read_whole(pdf), pdf_name);

    if (extra_attachments) {
      for (const std::string& entry : *extra_attachments) {
        if (entry.empty()) continue;
        // Extra files are optional, unlike the PDF: one that can't be read is logged and left out,
        // and the mail still goes.
        try {
          std::error_code ec;
          // The form with an error code doesn't throw, so a missing file or a denied path is
          // simply skipped.
          if (!fs::is_regular_file(entry, ec)) {
            logger()->debug("Skipping extra attachment, not a file: {}", entry);
            continue;
          }
          std::string name = fs::path(entry).filename().string();
          if (has_line_break(name)) throw std::runtime_error("file name contains a line break");
          std::string entry_ext = lower_ascii(extension_of(entry));
          std::string type = entry_ext == ".xml"   ? "application/xml"
                             : entry_ext == ".pdf" ? "application/pdf"
                                                   : "application/octet-stream";
          add_attachment(h.mime, type, read_whole(entry), name);
        } catch (const std::exception& e) {
          logger()->warn("Failed to attach {}: {}", entry, e.what());
        }
      }
    }

    h.headers = curl_slist_append(h.headers, ("From: " + from_address(*config)).c_str());
    h.headers = curl_slist_append(h.headers, ("To: " + to_email).c_str());
    // An empty subject still goes out as an empty Subject header.
    std::string subject_header = "Subject: " + encode_header_words(subject_text);
    h.headers = curl_slist_append(h.headers, subject_header.c_str());
    h.recipients = curl_slist_append(h.recipients, ("<" + to_email + ">").c_str());
    curl_easy_setopt(h.curl, CURLOPT_MAIL_FROM, ("<" + envelope_from + ">").c_str());
    // curl keeps pointers to this list, the headers and the message instead of copying them, so
    // `h` holds them until the transfer is over.
    curl_easy_setopt(h.curl, CURLOPT_MAIL_RCPT, h.recipients);
    curl_easy_setopt(h.curl, CURLOPT_HTTPHEADER, h.headers);
    curl_easy_setopt(h.curl, CURLOPT_MIMEPOST, h.mime);

    CURLcode code = curl_easy_perform(h.curl);
    // Tested before the code, since classify would see only an aborted transfer and miss the real
    // reason.
    if (source.refused_unauthenticated)
      return {EmailRefusal::smtp_error, "SMTP error: the server offers no authentication"};
    if (code == CURLE_OK) return "Email sent to " + to_email;
    Failure f = classify(code, transcript, error_buffer);
    // Unlike the connection test, a refused recipient has its own answer here, so the caller can
    // tell a wrong address from a server problem.
    switch (f.kind) {
      case FailureKind::auth: return {EmailRefusal::auth_failed, "Authentication failed: " + f.text};
      case FailureKind::recipient: return {EmailRefusal::recipient_refused, "Recipient refused: " + f.text};
      case FailureKind::greeting:
      case FailureKind::smtp: return {EmailRefusal::smtp_error, "SMTP error: " + f.text};
      case FailureKind::other: break;
    }
    return {EmailRefusal::failed, "Error sending email: " + f.text};
  } catch (const std::exception& e) {
    return {EmailRefusal::failed, std::string("Error sending email: ") + e.what()};
  }
}

}  // namespace nubelia
