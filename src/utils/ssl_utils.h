#pragma once
// TLS client contexts that verify servers against the CA bundle shipped with the
// application (falling back to the system's store), so HTTPS works on a clean machine.
// Verification of the chain and of the host name is always on.
#include <memory>
#include <optional>
#include <string>

#include <openssl/ssl.h>

namespace nubelia {

struct SslCtxDeleter {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
using SslContext = std::unique_ptr<SSL_CTX, SslCtxDeleter>;

// Relative to the resource base: where installers place the application's CA bundle.
inline constexpr const char* kShippedCaBundle = "certs/ca-bundle.pem";

// The PEM file of trusted roots every TLS client of the application uses (libcurl's
// CURLOPT_CAINFO, SMTP, the backup upload): the shipped bundle when present, else the
// system's bundle file; nullopt when neither exists.
std::optional<std::string> ca_bundle_path();

// A fresh client context trusting only `ca_file`. Throws std::runtime_error with
// OpenSSL's text when the file is missing, unreadable or holds no certificate.
SslContext make_ssl_context(const std::string& ca_file);

// A fresh client context over ca_bundle_path(); without any bundle it logs a warning and
// trusts OpenSSL's default store instead.
SslContext get_ssl_context();

// Sets SNI and the expected host name on a connection made from such a context; the
// handshake then fails unless the certificate names `host`. Returns false on error.
bool expect_host(SSL* ssl, const std::string& host);

}  // namespace nubelia
