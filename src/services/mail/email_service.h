#pragma once
// Outgoing e-mail over the user's SMTP account (libcurl): STARTTLS on the submission port
// or TLS from the first byte, the server's certificate always verified, one connection per
// call. Answers carry the message the callers show to the user, and on a refusal its code.
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include "utils/json.h"
#include "utils/outcome.h"

namespace nubelia {

struct SmtpConfig {
  std::string host;
  int port = 0;
  std::string user;
  std::string password;  // secret: never logged nor put in a message
  bool use_tls = true;   // true: STARTTLS; false: implicit TLS (there is no plain mode)
  std::string from_email;
  std::string from_name;

  SmtpConfig() = default;
  SmtpConfig(std::string host, int port, std::string user, std::string password, bool use_tls = true,
             std::string from_email = {}, std::string from_name = {});

  // Missing keys take their defaults (port 587, use_tls true, empty texts). Throws
  // InvalidValueError when `port` is neither a number nor a text holding a whole number.
  static SmtpConfig from_dict(const Json& data);
  Json to_dict() const;
  bool is_valid() const;
  // Whether a text that goes into a message header (the sender's name and address, the
  // user that stands in for the address) holds a line break: such settings never send.
  bool header_has_line_break() const;
};

// Where the service trusts servers from and how long it waits; tests point the CA at their
// own authority.
struct SmtpTransportOptions {
  std::optional<std::string> ca_bundle;  // default: ca_bundle_path()
  std::chrono::seconds send_timeout{30};
  std::chrono::seconds test_timeout{10};
};

// The transport the application's mails take now: set where the services are put together
// (tests point the CA at their own authority), read at each sending.
class SmtpTransportSetting {
 public:
  void set(SmtpTransportOptions options) {
    std::lock_guard guard(mutex_);
    options_ = std::move(options);
  }
  SmtpTransportOptions get() const {
    std::lock_guard guard(mutex_);
    return options_;
  }

 private:
  mutable std::mutex mutex_;
  SmtpTransportOptions options_;
};

// Why a mail operation refused.
enum class EmailRefusal {
  incomplete_config,  // no host, port or user
  invalid_message,    // the recipient, the attachment or a header text, refused before connecting
  auth_failed,        // the server refused the login
  recipient_refused,  // the server refused the recipient
  smtp_error,         // the server refused at another step, or lets nobody log in
  failed,             // connection, TLS, time-out or any other failure
};
// The message for the user when done; the refusal with its code and text otherwise.
using EmailResult = Outcome<std::string, EmailRefusal>;

class EmailService {
 public:
  explicit EmailService(std::optional<SmtpConfig> config = std::nullopt, SmtpTransportOptions options = {});

  void set_config(std::optional<SmtpConfig> config);
  std::optional<SmtpConfig> config() const;

  // Connects, secures the channel and logs in; sends no mail.
  EmailResult test_connection() const;

  EmailResult send_invoice(const std::string& to_email, const std::string& recipient_name,
                           const std::string& invoice_number, const std::string& pdf_path,
                           const std::optional<std::string>& subject = std::nullopt,
                           const std::optional<std::string>& body = std::nullopt, const std::string& language = "es",
                           const std::optional<std::vector<std::string>>& extra_attachments = std::nullopt) const;

  // The From header text: "name <address>" or the address alone.
  std::string format_from_address() const;

 private:
  std::optional<SmtpConfig> config_;
  SmtpTransportOptions options_;
};

// Header helpers, exposed for their own tests.
// RFC 2047 encoded words (UTF-8, base64) when `text` is not plain ASCII; as is otherwise.
std::string encode_header_words(const std::string& text);
// The Content-Disposition value of an attachment: a quoted ASCII file name, or an RFC 2231
// UTF-8 parameter when the name is not ASCII.
std::string attachment_disposition(const std::string& file_name);

}  // namespace nubelia
