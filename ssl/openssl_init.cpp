// Once-only initialisation of the TLS library.
#include "ssl/openssl_init.h"

#include <openssl/ssl.h>
#include <pthread.h>

#include <system_error>

namespace Vardent::Ssl {

namespace {

pthread_once_t g_once = PTHREAD_ONCE_INIT;

void SetUpOnce() {
  // A failure here (out of memory) is not reported: the next context build
  // fails with "Can't create SSL context." instead.
  OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
}

}  // namespace

void InitOpenSsl() {
  if (const int result = pthread_once(&g_once, &SetUpOnce); result != 0) {
    throw std::system_error(result, std::generic_category(), "pthread_once");
  }
}

}  // namespace Vardent::Ssl
