// Reading the "Security" settings and the PEM files, and building the TLS context.
#include "ssl/certificates_manager.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <chrono>

#include "common/console.h"
#include "common/exception.h"
#include "common/scope_guard.h"
#include "common/thread_pool.h"
#include "common/xmlloader.h"
#include "ssl/openssl_init.h"
#include "xml/section.h"

namespace Vardent::Ssl {

namespace {

// Turns the security settings into a TLS context and renews it. LoadConfiguration has to run
// first, because Start reads the own certificate and key from the paths it stored and then runs
// the first Reload. A reload refreshes check_objects_ from the trusted pairs, builds a context
// from them and the own files, publishes it in context_ and, with a positive period and a pool,
// posts itself again. Bad own files and errors in the basic context setup are thrown, while a bad
// pair is printed and makes LoadCheckObjects return false.
constexpr const char kFile[] = "ssl/certificates_manager";
constexpr unsigned kFilesError = 0x980323;
constexpr unsigned kContextError = 0x9800C8;
// Peer chains longer than this do not verify.
constexpr int kVerifyDepth = 3;
// Partial writes let SSL_write report progress before the whole buffer is out, a moving buffer
// lets a retried write come from another address, and released buffers save memory on idle
// connections.
constexpr long kContextMode =
    SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_RELEASE_BUFFERS;
// 0x1 | 0x2 | 0x10 = 0x13; the test masks the mode with the same number.
static_assert(kContextMode == 0x13);

using BioPtr = std::unique_ptr<BIO, decltype(&BIO_free)>;

// The file for reading, or null when it cannot be opened.
BioPtr OpenFile(const std::string& path) {
  BioPtr file(BIO_new(BIO_s_file()), &BIO_free);
  // Dropping the BIO here folds both failures, allocation and opening, into the one null that
  // callers test for.
  if (file != nullptr && BIO_read_filename(file.get(), path.c_str()) <= 0) file.reset();
  return file;
}

// Keeps the library from asking for a pass phrase on the console, where the
// service, with every signal blocked, could not even be interrupted: an
// encrypted key simply does not load.
int RefusePassPhrase(char* /*buffer*/, int /*size*/, int /*writing*/, void* /*data*/) { return -1; }

}  // namespace

void CertificatesManagerBase::LoadConfiguration(const Xml::Section& service_section) {
  const std::shared_ptr<Xml::Section> security = service_section.FindChild("Security");
  if (security == nullptr) return;
  LoadSslOptions(*security);

  const std::shared_ptr<Xml::Section> certificate = security->FindChild("CertificatePath");
  certificate_path_ = certificate != nullptr ? certificate->GetText() : std::string();
  const std::shared_ptr<Xml::Section> key = security->FindChild("PrivateKeyPath");
  // One PEM file may hold both.
  key_path_ = key != nullptr ? key->GetText() : certificate_path_;

  // Cleared first so that an absent tag means a single load. Ten minutes are stored as
  // 600,000,000,000 nanoseconds.
  reload_period_ = 0;
  if (const std::shared_ptr<Xml::Section> period = security->FindChild("CheckFilesReloadPeriod")) {
    std::chrono::nanoseconds value{0};
    Xml::Get(*period, value);
    reload_period_ = value.count();
  }

  std::vector<PairPaths> pairs;
  if (const std::shared_ptr<Xml::Section> check = security->FindChild("CheckFiles")) {
    check->ForEachChild([&pairs](const Xml::Section& child) {
      // Children with other names are skipped silently, so a CheckFiles section without a Pair
      // yields an empty list.
      if (child.GetName() != "Pair") return;
      PairPaths paths;
      Xml::Parameter<std::string>("Certificate", &paths.first, Xml::CheckNonEmpty<std::string>())
          .Do(child);
      Xml::Parameter<std::string>("RevocationList", &paths.second,
                                  Xml::CheckNonEmpty<std::string>())
          .Do(child);
      pairs.push_back(std::move(paths));
    });
  }
  // Parsing is finished by now, so a pair that throws leaves pairs_ as it was and the lock covers
  // just the move.
  MutexLocker lock(&pairs_mutex_);
  pairs_ = std::move(pairs);
}

void CertificatesManagerBase::LoadSslOptions(const Xml::Section& security) {
  // Set before the early return: a Security section without SslOptions still switches TLS on.
  enabled_ = true;
  const std::shared_ptr<Xml::Section> options = security.FindChild("SslOptions");
  if (options == nullptr) return;
  Xml::Parameter<std::string>("CipherList", &cipher_list_).Do(*options);
  use_compression_ = options->FindChild("UseCompression") != nullptr;
}

void CertificatesManagerBase::Start() {
  // Comes before Reload because MakeContext installs the own certificate and key. If it throws, no
  // context has been published and GetContext stays empty.
  LoadFiles();
  Reload();
}

void CertificatesManagerBase::LoadFiles() {
  InitOpenSsl();
  // A failed read leaves entries in this thread's error queue, which would
  // later be taken for the failure of an unrelated TLS call.
  ScopeGuard clear_errors(&ERR_clear_error);

  CertificatePtr certificate(nullptr, &X509_free);
  if (!certificate_path_.empty()) {
    const BioPtr file = OpenFile(certificate_path_);
    if (file == nullptr) {
      VARDENT_THROW(kFilesError, kFile, 105, "LoadFiles", "Bad own x509 file '%1%'",
                    certificate_path_);
    }
    // Resetting a shared_ptr replaces its deleter too, so X509_free has to be named again.
    certificate.reset(PEM_read_bio_X509(file.get(), nullptr, nullptr, nullptr), &X509_free);
    if (certificate == nullptr) {
      VARDENT_THROW(kFilesError, kFile, 110, "LoadFiles", "Can't read own certificate!");
    }
  }

  KeyPtr key(nullptr, &EVP_PKEY_free);
  if (!key_path_.empty()) {
    const BioPtr file = OpenFile(key_path_);
    if (file == nullptr) {
      VARDENT_THROW(kFilesError, kFile, 118, "LoadFiles", "Bad own key file '%1%.'", key_path_);
    }
    // The callback's -1 makes an encrypted key come back as null, which ends in the same error as
    // an unreadable one.
    key.reset(PEM_read_bio_PrivateKey(file.get(), nullptr, &RefusePassPhrase, nullptr),
              &EVP_PKEY_free);
    if (key == nullptr) {
      VARDENT_THROW(kFilesError, kFile, 123, "LoadFiles", "Can't read own private key!");
    }
  }

  // Can be checked only with both present. With just one of them loaded, MakeContext installs
  // neither.
  if (certificate != nullptr && key != nullptr &&
      X509_check_private_key(certificate.get(), key.get()) == 0) {
    VARDENT_THROW(kFilesError, kFile, 129, "LoadFiles", "Bad own certificate file!");
  }
  // Assigned after the last check, so a throw above leaves the members unchanged.
  own_certificate_ = std::move(certificate);
  own_key_ = std::move(key);
}

bool CertificatesManagerBase::LoadCheckObjects() {
  std::vector<PairPaths> pairs;
  {
    // The list is copied so that the slow file reads below run without the mutex.
    MutexLocker lock(&pairs_mutex_);
    pairs = pairs_;
  }
  // See LoadFiles.
  ScopeGuard clear_errors(&ERR_clear_error);

  CheckObjects loaded;
  bool some_failed = false;
  for (const PairPaths& paths : pairs) {
    // Caught per pair, so one bad pair does not keep the following ones from loading.
    try {
      const BioPtr certificate_file = OpenFile(paths.first);
      if (certificate_file == nullptr) {
        VARDENT_THROW(kFilesError, kFile, 150, "LoadCheckObjects", "Bad certificate file '%1%'.",
                      paths.first);
      }
      // Takes a "TRUSTED CERTIFICATE" block as well as a plain one.
      CertificatePtr certificate(
          PEM_read_bio_X509_AUX(certificate_file.get(), nullptr, nullptr, nullptr), &X509_free);
      const BioPtr list_file = OpenFile(paths.second);
      if (list_file == nullptr) {
        VARDENT_THROW(kFilesError, kFile, 158, "LoadCheckObjects",
                      "Bad revocation list file '%1%'.", paths.second);
      }
      RevocationListPtr list(PEM_read_bio_X509_CRL(list_file.get(), nullptr, nullptr, nullptr),
                             &X509_CRL_free);
      // The list must be signed by the pair's own certificate.
      const std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> public_key(
          certificate != nullptr ? X509_get_pubkey(certificate.get()) : nullptr, &EVP_PKEY_free);
      // A certificate that did not parse shows up here as a null public_key. X509_CRL_verify
      // returns 0 for a wrong signature and a negative value on error, hence the comparison with
      // 1.
      if (list == nullptr || public_key == nullptr ||
          X509_CRL_verify(list.get(), public_key.get()) != 1) {
        VARDENT_THROW(kFilesError, kFile, 168, "LoadCheckObjects",
                      "Bad certificate '%1%' and revocation list '%2%' files pair.", paths.first,
                      paths.second);
      }
      // The map is keyed by both paths, so a pair configured twice is read twice but stored once.
      loaded.emplace(paths, std::make_pair(std::move(certificate), std::move(list)));
    } catch (const Error& error) {
      PrintToStderr(Trace::Text(VARDENT_STATIC_TEXT(
                        "Error %3% on loading certificate '%1%' and revocation list '%2%'.")),
                    Trace::MakeParams(paths.first, paths.second, error));
      some_failed = true;
    }
  }

  // Either no pair is configured or none loaded; what earlier loads gave stays in use.
  if (loaded.empty()) return false;
  // After the swap, loaded holds the previous objects. If A and B were loaded before and only A
  // loads now, check_objects_ becomes {new A}, and the merge below adds old B but not old A, whose
  // key is already taken.
  check_objects_.swap(loaded);
  if (!some_failed) return true;
  // A pair that failed this time keeps what it loaded before.
  check_objects_.merge(loaded);
  return false;
}

CertificatesManagerBase::ContextPtr CertificatesManagerBase::MakeContext() const {
  // See LoadFiles.
  ScopeGuard clear_errors(&ERR_clear_error);

  ContextPtr context(SSL_CTX_new(TLS_method()), &SSL_CTX_free);
  if (context == nullptr) {
    VARDENT_THROW(kContextError, kFile, 195, "MakeContext", "Can't create SSL context.");
  }
  // One protocol version for both roles.
  if (SSL_CTX_set_min_proto_version(context.get(), TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(context.get(), TLS1_2_VERSION) != 1) {
    VARDENT_THROW(kContextError, kFile, 200, "MakeContext", "SSL_CTX_set_proto_version");
  }
  // The certificate goes in first, so that OpenSSL can match the key against it. The context takes
  // its own references to both.
  if (own_certificate_ != nullptr && own_key_ != nullptr) {
    if (SSL_CTX_use_certificate(context.get(), own_certificate_.get()) != 1) {
      VARDENT_THROW(kContextError, kFile, 204, "MakeContext", "SSL_CTX_use_certificate");
    }
    if (SSL_CTX_use_PrivateKey(context.get(), own_key_.get()) != 1) {
      VARDENT_THROW(kContextError, kFile, 207, "MakeContext", "SSL_CTX_use_PrivateKey");
    }
  }
  SSL_CTX_set_mode(context.get(), kContextMode);
  // The setting for a context without trusted pairs; the block below replaces it when there are
  // some.
  SSL_CTX_set_verify(context.get(), SSL_VERIFY_NONE, nullptr);
  // OpenSSL reports failure when the list selects no cipher at all. An empty setting keeps the
  // library's default.
  if (!cipher_list_.empty() && SSL_CTX_set_cipher_list(context.get(), cipher_list_.c_str()) != 1) {
    VARDENT_THROW(kContextError, kFile, 213, "MakeContext", "SSL_CTX_set_cipher_list");
  }
  SSL_CTX_set_options(context.get(), SSL_OP_NO_RENEGOTIATION);
  if (!use_compression_) SSL_CTX_set_options(context.get(), SSL_OP_NO_COMPRESSION);

  if (check_objects_.empty()) return context;
  // Errors from here on are caught below, while those thrown above reach the caller of Start or
  // Reload.
  try {
    SSL_CTX_set_session_cache_mode(context.get(), SSL_SESS_CACHE_OFF);
    SSL_CTX_set_verify_depth(context.get(), kVerifyDepth);
    // The second flag matters in the server role: without it a client that sends no certificate
    // would be accepted.
    SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    // The store belongs to the context and must not be freed here.
    X509_STORE* const store = SSL_CTX_get_cert_store(context.get());
    if (store == nullptr) {
      VARDENT_THROW(kContextError, kFile, 225, "MakeContext", "SSL_CTX_get_cert_store");
    }
    for (const auto& [paths, objects] : check_objects_) {
      // The store takes its own reference, so a later reload can replace check_objects_ while
      // connections still use this context.
      if (X509_STORE_add_cert(store, objects.first.get()) != 1) {
        VARDENT_THROW(kContextError, kFile, 229, "MakeContext",
                      "Function: X509_STORE_add_cert. Path: '%1%'", paths.first);
      }
      if (X509_STORE_add_crl(store, objects.second.get()) != 1) {
        VARDENT_THROW(kContextError, kFile, 233, "MakeContext",
                      "Function: X509_STORE_add_crl. Path: '%1%'", paths.second);
      }
    }
    // The peer's certificate must be covered by a revocation list.
    X509_STORE_set_flags(store, X509_V_FLAG_CRL_CHECK);
  } catch (const Error& error) {
    PrintToStderr(Trace::Text(VARDENT_STATIC_TEXT("Error on creating SSL context: '%1%'.")), error);
    // An empty pointer rather than the half-built context. Reload publishes it, so GetContext
    // returns null until a later reload succeeds.
    return ContextPtr();
  }
  return context;
}

void CertificatesManagerBase::Reload() {
  // Must precede MakeContext, which reads the check_objects_ updated here.
  const bool all_loaded = LoadCheckObjects();
  context_.Set(MakeContext());

  if (reload_period_ <= 0) return;
  // Outside the service (no pool) a manager reloads only when asked.
  ExecutionPool* const pool = ThreadPool::Instance();
  if (pool == nullptr) return;
  // Missing or broken trusted files are retried twice as often.
  const int64_t delay = all_loaded ? reload_period_ : reload_period_ / 2;
  // The delay starts when this reload has finished, so the time spent loading adds to the
  // interval. A period of 300 ms gives 300 after full success and 150 otherwise. The task keeps
  // this, so the manager must outlive the pool's use of it.
  pool->PostAfter(std::chrono::nanoseconds(delay), [this] { Reload(); });
}

}  // namespace Vardent::Ssl
