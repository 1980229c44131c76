// The TLS switch, the own certificate and the trusted pairs, and the TLS context built from them.
#pragma once

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/locked.h"
#include "common/mutex.h"
#include "common/spinlock.h"

namespace Vardent {
namespace Xml {
class Section;
}

namespace Ssl {

// Reads the "Security" child of the service section:
//
//   <Security>
//     <SslOptions>                    optional
//       <CipherList>...</CipherList>  required within SslOptions
//       <UseCompression/>             by presence
//     </SslOptions>
//     <CertificatePath>own.pem</CertificatePath>
//     <PrivateKeyPath>own.key</PrivateKeyPath>  absent: CertificatePath
//     <CheckFilesReloadPeriod><Minutes>10</Minutes></CheckFilesReloadPeriod>
//     <CheckFiles>
//       <Pair><Certificate>ca.pem</Certificate><RevocationList>ca.crl</RevocationList></Pair>
//       ...
//     </CheckFiles>
//   </Security>
//
// Without "Security" TLS is off, but a context is still built at start.
// Contexts speak TLS 1.2 only, in both roles, without renegotiation. With at
// least one trusted pair loaded every peer must present a certificate that
// verifies against the pairs' certificates (depth 3) and that their
// revocation lists do not revoke; with none, nothing is verified.
//
// The own certificate and key are read once, at start; the pairs are re-read
// every reload period (every half period while one fails), each time into a
// fresh context. Connections keep the context they were made with.
class CertificatesManagerBase {
 public:
  using CertificatePtr = std::shared_ptr<X509>;
  using KeyPtr = std::shared_ptr<EVP_PKEY>;
  using RevocationListPtr = std::shared_ptr<X509_CRL>;
  using ContextPtr = std::shared_ptr<SSL_CTX>;
  // (certificate path, revocation-list path)
  using PairPaths = std::pair<std::string, std::string>;
  using CheckObjects = std::map<PairPaths, std::pair<CertificatePtr, RevocationListPtr>>;

  CertificatesManagerBase() = default;
  CertificatesManagerBase(const CertificatesManagerBase&) = delete;
  CertificatesManagerBase& operator=(const CertificatesManagerBase&) = delete;
  virtual ~CertificatesManagerBase() = default;

  // Whether "Security" configured TLS. Written only while configuring.
  bool IsEnabled() const { return enabled_; }
  // The current context; empty when the last trust store could not be built.
  // Callers keep it only while they make one connection.
  ContextPtr GetContext() const { return context_.Get(); }

  // Reads the settings above. Throws "No such tag name: %1%." for a missing
  // "CipherList", "Certificate" or "RevocationList", 0x9801FF for an empty
  // "Certificate" or "RevocationList" or a period without time tags.
  void LoadConfiguration(const Xml::Section& service_section);

  // Initialises the library, reads the own certificate and key (0x980323 on
  // failure) and runs the first reload; its context errors (0x9800C8) are
  // thrown too.
  void Start();

  // Re-reads the trusted pairs, builds a new context and puts it in place of
  // the current one. With a positive period it posts itself to the thread
  // pool again, after the period, or after half of it when a pair failed. A
  // context error is thrown before the swap and ends the chain of reloads.
  void Reload();

 protected:
  // The steps of Start and Reload; used only by them, which never overlap.
  void LoadFiles();
  // True when at least one pair is configured and every pair loaded. A pair
  // that fails is printed to the error console and keeps what its last
  // successful load gave.
  bool LoadCheckObjects();
  ContextPtr MakeContext() const;

 private:
  void LoadSslOptions(const Xml::Section& security);

  // Written only while configuring, before any other thread reads them.
  bool enabled_ = false;
  std::string certificate_path_;  // empty: no own certificate
  std::string key_path_;          // empty: no own key
  std::string cipher_list_;       // empty: the library's default
  bool use_compression_ = false;
  int64_t reload_period_ = 0;  // nanoseconds; 0 or less: loaded once

  // Used only by Start and the chain of reloads.
  CertificatePtr own_certificate_;
  KeyPtr own_key_;
  CheckObjects check_objects_;

  Mutex pairs_mutex_;
  std::vector<PairPaths> pairs_;  // guarded by pairs_mutex_; configuration order

  Locked<ContextPtr, Spin> context_;  // swapped by Reload, copied by GetContext
};

}  // namespace Ssl
}  // namespace Vardent
