// Test helper: certificate authorities, certificates, keys and revocation lists made at test time.
#pragma once

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/file_test_util.h"

namespace Vardent::Ssl::testing {

using KeyHolder = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using CertificateHolder = std::unique_ptr<X509, decltype(&X509_free)>;
using RevocationListHolder = std::unique_ptr<X509_CRL, decltype(&X509_CRL_free)>;

// Subject attributes, (NID, text), in order.
using Subject = std::vector<std::pair<int, std::string>>;

// A certificate file and the file of its private key.
struct PemPair {
  std::string certificate;
  std::string key;
};

// Every file lives in a fresh temporary directory, removed with the object.
// Keys are P-256; certificates are valid from an hour ago for a day.
//
//   ca, other_ca       two self-signed authorities (CN "Test CA", "Other CA")
//   server             CN "server", by ca
//   client             CN only, by ca
//   address_only       unstructured address only, by ca
//   email_only         e-mail address only, by ca
//   revoked            CN, by ca, listed in ca_crl_revoking
//   other_client       CN, by other_ca
//   ca_crl_empty       by ca, revokes nothing
//   ca_crl_revoking    by ca, revokes `revoked`
//   ca_crl_wrong_signer  names ca as issuer, signed with other_ca's key
//   other_ca_crl       by other_ca, revokes nothing
//   encrypted_key      server's key under kPassPhrase (AES-256-CBC)
//   combined           server's certificate followed by its key
//   not_pem            a file that holds no PEM block
class TestCertificates {
 public:
  static constexpr const char* kPassPhrase = "correct horse";
  static constexpr long kRevokedSerial = 105;

  TestCertificates()
      : ca_key_(NewKey()),
        ca_cert_(NewCertificate({{NID_commonName, "Test CA"}}, ca_key_.get(), nullptr, nullptr, 1,
                                true)),
        other_ca_key_(NewKey()),
        other_ca_cert_(NewCertificate({{NID_commonName, "Other CA"}}, other_ca_key_.get(), nullptr,
                                      nullptr, 2, true)) {
    ca.certificate = WriteCertificate("ca.pem", ca_cert_.get());
    ca.key = WriteKey("ca.key", ca_key_.get());
    other_ca.certificate = WriteCertificate("other_ca.pem", other_ca_cert_.get());
    other_ca.key = WriteKey("other_ca.key", other_ca_key_.get());

    KeyHolder server_key = NewKey();
    server = Issue("server", {{NID_commonName, "server"}}, server_key.get(), 101, false);
    client = Issue("client", {{NID_commonName, "client"}}, nullptr, 102, false);
    address_only =
        Issue("address", {{NID_pkcs9_unstructuredAddress, "10.0.0.7"}}, nullptr, 103, false);
    email_only =
        Issue("email", {{NID_pkcs9_emailAddress, "user@example.com"}}, nullptr, 104, false);
    revoked = Issue("revoked", {{NID_commonName, "revoked"}}, nullptr, kRevokedSerial, false);
    other_client = Issue("other_client", {{NID_commonName, "other"}}, nullptr, 106, true);

    ca_crl_empty = WriteRevocationList("ca_empty.crl", ca_cert_.get(), ca_key_.get(), {});
    ca_crl_revoking =
        WriteRevocationList("ca_revoking.crl", ca_cert_.get(), ca_key_.get(), {kRevokedSerial});
    ca_crl_wrong_signer =
        WriteRevocationList("ca_wrong_signer.crl", ca_cert_.get(), other_ca_key_.get(), {});
    other_ca_crl =
        WriteRevocationList("other_ca.crl", other_ca_cert_.get(), other_ca_key_.get(), {});

    encrypted_key = dir_ / "server_encrypted.key";
    WritePem(encrypted_key, [&](BIO* out) {
      return PEM_write_bio_PrivateKey(out, server_key.get(), EVP_aes_256_cbc(), nullptr, 0, nullptr,
                                      const_cast<char*>(kPassPhrase));
    });
    combined = dir_ / "server_combined.pem";
    WritePem(combined, [&](BIO* out) {
      return PEM_write_bio_X509(out, server_cert_.get()) == 1 &&
             PEM_write_bio_PrivateKey(out, server_key.get(), nullptr, nullptr, 0, nullptr,
                                      nullptr) == 1;
    });
    not_pem = dir_ / "not_pem.txt";
    WritePem(not_pem, [](BIO* out) { return BIO_puts(out, "no certificate here\n") > 0; });
  }
  TestCertificates(const TestCertificates&) = delete;
  TestCertificates& operator=(const TestCertificates&) = delete;

  // A path in the directory for files of the test's own.
  std::string PathOf(const std::string& name) const { return dir_ / name; }

  PemPair ca, other_ca;
  PemPair server, client, address_only, email_only, revoked, other_client;
  std::string ca_crl_empty, ca_crl_revoking, ca_crl_wrong_signer, other_ca_crl;
  std::string encrypted_key, combined, not_pem;

 private:
  static KeyHolder NewKey() {
    KeyHolder key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"), &EVP_PKEY_free);
    EXPECT_NE(key, nullptr);
    return key;
  }

  // Self-signed when `issuer` is null.
  static CertificateHolder NewCertificate(const Subject& subject, EVP_PKEY* key, X509* issuer,
                                          EVP_PKEY* issuer_key, long serial, bool authority) {
    CertificateHolder cert(X509_new(), &X509_free);
    X509_set_version(cert.get(), X509_VERSION_3);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* const name = X509_get_subject_name(cert.get());
    for (const auto& [nid, text] : subject) {
      EXPECT_EQ(X509_NAME_add_entry_by_NID(name, nid, MBSTRING_ASC,
                                           reinterpret_cast<const unsigned char*>(text.c_str()), -1,
                                           -1, 0),
                1);
    }
    X509_set_issuer_name(cert.get(), issuer != nullptr ? X509_get_subject_name(issuer) : name);
    if (authority) {
      AddExtension(cert.get(), issuer, NID_basic_constraints, "critical,CA:TRUE");
      AddExtension(cert.get(), issuer, NID_key_usage, "critical,keyCertSign,cRLSign");
    }
    EXPECT_GT(X509_sign(cert.get(), issuer_key != nullptr ? issuer_key : key, EVP_sha256()), 0);
    return cert;
  }

  static void AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer != nullptr ? issuer : cert, cert, nullptr, nullptr, 0);
    X509_EXTENSION* const extension =
        X509V3_EXT_conf_nid(nullptr, &context, nid, const_cast<char*>(value));
    ASSERT_NE(extension, nullptr);
    X509_add_ext(cert, extension, -1);
    X509_EXTENSION_free(extension);
  }

  // A leaf made and written as "<name>.pem" and "<name>.key"; `key` null
  // makes a fresh one. `by_other` issues it by other_ca instead of ca.
  PemPair Issue(const std::string& name, const Subject& subject, EVP_PKEY* key, long serial,
                bool by_other) {
    KeyHolder fresh(nullptr, &EVP_PKEY_free);
    if (key == nullptr) {
      fresh = NewKey();
      key = fresh.get();
    }
    CertificateHolder cert =
        NewCertificate(subject, key, by_other ? other_ca_cert_.get() : ca_cert_.get(),
                       by_other ? other_ca_key_.get() : ca_key_.get(), serial, false);
    PemPair pair{WriteCertificate(name + ".pem", cert.get()), WriteKey(name + ".key", key)};
    if (name == "server") server_cert_ = std::move(cert);
    return pair;
  }

  std::string WriteRevocationList(const std::string& name, X509* issuer, EVP_PKEY* signer,
                                  const std::vector<long>& revoked_serials) {
    RevocationListHolder list(X509_CRL_new(), &X509_CRL_free);
    X509_CRL_set_version(list.get(), 1);  // v2
    X509_CRL_set_issuer_name(list.get(), X509_get_subject_name(issuer));
    const time_t now = time(nullptr);
    std::unique_ptr<ASN1_TIME, decltype(&ASN1_TIME_free)> last(
        ASN1_TIME_adj(nullptr, now, 0, -3600), &ASN1_TIME_free);
    std::unique_ptr<ASN1_TIME, decltype(&ASN1_TIME_free)> next(ASN1_TIME_adj(nullptr, now, 1, 0),
                                                               &ASN1_TIME_free);
    X509_CRL_set1_lastUpdate(list.get(), last.get());
    X509_CRL_set1_nextUpdate(list.get(), next.get());
    for (long serial : revoked_serials) {
      X509_REVOKED* const entry = X509_REVOKED_new();
      std::unique_ptr<ASN1_INTEGER, decltype(&ASN1_INTEGER_free)> number(ASN1_INTEGER_new(),
                                                                         &ASN1_INTEGER_free);
      ASN1_INTEGER_set(number.get(), serial);
      X509_REVOKED_set_serialNumber(entry, number.get());
      X509_REVOKED_set_revocationDate(entry, last.get());
      X509_CRL_add0_revoked(list.get(), entry);
    }
    X509_CRL_sort(list.get());
    EXPECT_GT(X509_CRL_sign(list.get(), signer, EVP_sha256()), 0);
    const std::string path = dir_ / name;
    WritePem(path, [&](BIO* out) { return PEM_write_bio_X509_CRL(out, list.get()) == 1; });
    return path;
  }

  std::string WriteCertificate(const std::string& name, X509* cert) {
    const std::string path = dir_ / name;
    WritePem(path, [&](BIO* out) { return PEM_write_bio_X509(out, cert) == 1; });
    return path;
  }

  std::string WriteKey(const std::string& name, EVP_PKEY* key) {
    const std::string path = dir_ / name;
    WritePem(path, [&](BIO* out) {
      return PEM_write_bio_PrivateKey(out, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    });
    return path;
  }

  template <class Write>
  static void WritePem(const std::string& path, Write write) {
    std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new_file(path.c_str(), "w"), &BIO_free);
    ASSERT_NE(out, nullptr) << path;
    EXPECT_TRUE(write(out.get())) << path;
  }

  Vardent::testing::TempDir dir_;
  KeyHolder ca_key_;
  CertificateHolder ca_cert_;
  KeyHolder other_ca_key_;
  CertificateHolder other_ca_cert_;
  CertificateHolder server_cert_{nullptr, &X509_free};
};

}  // namespace Vardent::Ssl::testing
