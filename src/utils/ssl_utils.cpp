/*
 * Builds OpenSSL client contexts that trust one chosen set of root certificates. ca_bundle_path
 * looks for a PEM file, get_ssl_context loads it through make_ssl_context, and both take their
 * protocol and verification settings from new_client_context. A context checks only the
 * certificate chain; the host name belongs to a connection, so expect_host must be called on each
 * SSL object before its handshake.
 */
#include "utils/ssl_utils.h"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include "utils/logging.h"
#include "utils/resource_utils.h"

namespace nubelia {
namespace fs = std::filesystem;
namespace {

// Reports the oldest entry of this thread's OpenSSL error queue, then empties the queue so that
// leftovers are not blamed on a later failure.
std::string openssl_error(const std::string& what) {
  unsigned long code = ERR_get_error();
  std::string text = what;
  if (code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    text += ": ";
    text += buf;
  }
  ERR_clear_error();
  return text;
}

bool is_file(const std::string& path) {
  std::error_code ec;
  return !path.empty() && fs::is_regular_file(path, ec);
}

SslContext new_client_context() {
  SslContext ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) throw std::runtime_error(openssl_error("cannot create TLS context"));
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  return ctx;
}

}  // namespace

std::optional<std::string> ca_bundle_path() {
  // The first existing file wins, so the environment variable counts only when no bundle was
  // shipped; a variable naming a missing file is passed over.
  std::string shipped = resource_path(kShippedCaBundle);
  if (is_file(shipped)) return shipped;
  const char* env_file = X509_get_default_cert_file_env();
  if (const char* from_env = std::getenv(env_file); from_env && is_file(from_env)) return std::string(from_env);
  for (const std::string& candidate :
       {std::string("/etc/ssl/certs/ca-certificates.crt"), std::string(X509_get_default_cert_file())}) {
    if (is_file(candidate)) return candidate;
  }
  return std::nullopt;
}

SslContext make_ssl_context(const std::string& ca_file) {
  SslContext ctx = new_client_context();
  if (SSL_CTX_load_verify_locations(ctx.get(), ca_file.c_str(), nullptr) != 1) {
    throw std::runtime_error(openssl_error("cannot load CA bundle " + ca_file));
  }
  return ctx;
}

SslContext get_ssl_context() {
  // A bundle that exists but cannot be loaded throws here; there is no fall-back to the default
  // store.
  if (auto bundle = ca_bundle_path()) return make_ssl_context(*bundle);
  get_logger("utils.ssl_utils")->warn("CA bundle not available; using the system default TLS context");
  SslContext ctx = new_client_context();
  if (SSL_CTX_set_default_verify_paths(ctx.get()) != 1) {
    throw std::runtime_error(openssl_error("cannot load the system certificate store"));
  }
  return ctx;
}

bool expect_host(SSL* ssl, const std::string& host) {
  if (!ssl || host.empty()) return false;
  // A certificate name with a wildcard inside a label, such as "w*.", does not match; a
  // whole-label "*." still does.
  SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  if (SSL_set1_host(ssl, host.c_str()) != 1) return false;
  // SNI only for names; an IP literal is matched by set1_host above.
  if (host.find_first_not_of("0123456789.") != std::string::npos && host.find(':') == std::string::npos) {
    // SSL_set_tlsext_host_name spelled out: the macro casts the name C-style.
    SSL_ctrl(ssl, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name, const_cast<char*>(host.c_str()));
  }
  return true;
}

}  // namespace nubelia
