/*
 * Runs the OpenSSL and libcurl global set-up once per process; std::call_once makes concurrent
 * first callers wait until it finishes.
 */
#include "platform/net/TlsLibraries.h"

#include <curl/curl.h>
#include <openssl/crypto.h>
#include <openssl/ssl.h>

#include <mutex>

namespace kv::net {

void initializeTlsLibraries() {
  static std::once_flag once;
  std::call_once(once, [] {
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    curl_global_init(CURL_GLOBAL_DEFAULT);
  });
}

}  // namespace kv::net
