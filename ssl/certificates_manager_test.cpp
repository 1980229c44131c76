// The certificates manager: its settings, own files, trusted pairs, contexts and reloads.
#include "ssl/certificates_manager.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/console_test_util.h"
#include "common/error_values_test_util.h"
#include "common/file_test_util.h"
#include "common/thread_pool.h"
#include "common/wait_test_util.h"
#include "logging_lib/xml_test_util.h"
#include "ssl/certificates_test_util.h"
#include "ssl/openssl_init.h"
#include "ssl/security_test_util.h"
#include "ssl/universal_certificates_manager.h"
#include "trace/formatter.h"
#include "xml/section.h"

namespace Vardent::Ssl {
namespace {

using testing::Element;
using testing::Pair;
using testing::Security;
using testing::ServiceSection;
using testing::StartManager;
using testing::TestCertificates;
using Vardent::testing::ErrorOf;

// The manager with its steps open to the tests.
class TestManager : public CertificatesManagerBase {
 public:
  using CertificatesManagerBase::LoadCheckObjects;
};

// Error-console lines as the message, then the texts of its Error values.
class ConsoleLines : public Vardent::testing::StderrLines {
 public:
  // The message is kept as its template, with %1% and the like unfilled, and the text of each
  // Error value follows after " | ". Tests can therefore compare the start of a line with the
  // template and search the rest for the cause.
  ConsoleLines()
      : StderrLines([](const Trace::Text& message, const Trace::Params& params) {
          std::string line = message.Get();
          Vardent::testing::ErrorValueCollector values;
          // Calling the parameters feeds them to the collector, which gathers the Error values.
          params(values);
          for (const Error& error : values.errors) line += " | " + ErrorToText(error);
          return line;
        }) {}
};

// Two TLS connections of two contexts joined in memory.
class MemoryConnection {
 public:
  // Each SSL object gets one end of a BIO pair, so what one side writes the other can read without
  // sockets or threads. SSL_new takes its own reference to the context, which is why callers may
  // pass the raw pointer of a temporary shared_ptr.
  MemoryConnection(SSL_CTX* client_context, SSL_CTX* server_context)
      : client_(SSL_new(client_context)), server_(SSL_new(server_context)) {
    BIO* client_end = nullptr;
    BIO* server_end = nullptr;
    // A size of 0 asks for the default buffer in each direction.
    BIO_new_bio_pair(&client_end, 0, &server_end, 0);
    // With the same BIO for reading and writing, SSL_set_bio takes over a single reference, and
    // SSL_free later releases it.
    SSL_set_bio(client_, client_end, client_end);
    SSL_set_bio(server_, server_end, server_end);
    // The contexts come from TLS_method, which fits both roles, so each side must be told its role
    // before SSL_do_handshake.
    SSL_set_connect_state(client_);
    SSL_set_accept_state(server_);
  }
  ~MemoryConnection() {
    SSL_free(client_);
    SSL_free(server_);
    // A refused handshake leaves entries in this thread's error queue, which would disturb later
    // checks of ERR_peek_error.
    ERR_clear_error();
  }
  MemoryConnection(const MemoryConnection&) = delete;
  MemoryConnection& operator=(const MemoryConnection&) = delete;

  // Whether both sides finished the handshake.
  bool Handshake() {
    // Both sides run on one thread, so each call goes as far as it can and then reports that it
    // wants more data. In a full TLS 1.2 handshake the client sends its hello and the server
    // answers in round 0, the client sends its keys and the server finishes in round 1, and the
    // client finishes in round 2, where the server's repeated call returns 1 again. The limit of
    // 50 ends a handshake that makes no progress.
    for (int round = 0; round < 50; ++round) {
      const int client = SSL_do_handshake(client_);
      const int server = SSL_do_handshake(server_);
      if (client == 1 && server == 1) return true;
      // After a refusal the connection stays open for questions, so ServerVerifyResult can still
      // tell the reason.
      if (Failed(client_, client) || Failed(server_, server)) return false;
    }
    return false;
  }

  // Whether `text` crosses from `from` to the other side intact.
  bool Carries(bool from_client, const std::string& text) {
    SSL* const writer = from_client ? client_ : server_;
    SSL* const reader = from_client ? server_ : client_;
    // Nobody drains the pair during the write, so the text has to fit its buffer.
    if (SSL_write(writer, text.data(), static_cast<int>(text.size())) !=
        static_cast<int>(text.size())) {
      return false;
    }
    std::string received(text.size(), '\0');
    // A single SSL_read returns data from one record at most, which is enough for the short texts
    // used here.
    return SSL_read(reader, received.data(), static_cast<int>(received.size())) ==
               static_cast<int>(text.size()) &&
           received == text;
  }

  // Reads X509_V_OK also when the peer sent no certificate, since nothing was verified; a passing
  // result alone does not prove that a peer was checked.
  long ServerVerifyResult() const { return SSL_get_verify_result(server_); }
  // The pointer is borrowed and stays valid as long as this connection does.
  SSL_CTX* ServerContext() const { return SSL_get_SSL_CTX(server_); }

 private:
  // Wanting to read or write is the normal pause while the other side has yet to act, so it does
  // not count as a failure.
  static bool Failed(SSL* ssl, int result) {
    if (result == 1) return false;
    const int error = SSL_get_error(ssl, result);
    return error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE;
  }

  // Owned raw pointers, released in the destructor; hence the deleted copy operations.
  SSL* client_;
  SSL* server_;
};

// GoogleTest builds a new fixture for each test, so a list rewritten by one test does not reach
// another through files_.
class CertificatesManagerTest : public ::testing::Test {
 protected:
  // Starts `manager` as a server that trusts the test authority through a
  // copy of its empty revocation list, which ReplaceTrustedList rewrites.
  void StartServer(CertificatesManagerBase& manager) {
    // Without an overwrite option copy_file throws when the target exists, so a test can call
    // StartServer once.
    std::filesystem::copy_file(files_.ca_crl_empty, TrustedList());
    StartManager(manager, Security(files_.server.certificate, files_.server.key,
                                   Pair(files_.ca.certificate, TrustedList())));
  }
  void ReplaceTrustedList(const std::string& source) {
    // The path stays the same and just the contents change, so the running manager finds the new
    // list under the same pair of paths.
    std::filesystem::copy_file(source, TrustedList(),
                               std::filesystem::copy_options::overwrite_existing);
  }
  std::string TrustedList() const { return files_.PathOf("trusted.crl"); }

  TestCertificates files_;
};

TEST(OpenSslInitTest, RunsOnceForConcurrentAndLaterCallers) {
  // Four threads may enter the initialisation together; the call after the joins covers the case
  // where it is already done.
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back(&InitOpenSsl);
  for (std::thread& thread : threads) thread.join();
  InitOpenSsl();
  // Creating a context shows that the library is usable after the repeated calls.
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context(SSL_CTX_new(TLS_method()),
                                                            &SSL_CTX_free);
  EXPECT_NE(context, nullptr);
}

TEST(CertificatesManagerConfigTest, RefusesIncompleteSettings) {
  struct Case {
    const char* name;
    std::string security;
    uint32_t code;
    const char* message;
  };
  // A named string, because the last case keeps a pointer into it through c_str().
  const std::string duration =
      "Invalid duration period '%1%' specified in section %2%. Use "
      "Seconds/Milliseconds/... tags.";
  // A missing tag gives 0x98001B, while a tag that is present with an unusable value gives
  // 0x9801FF.
  const Case cases[] = {
      {"options without cipher list", "<SslOptions><UseCompression/></SslOptions>", 0x98001B,
       "No such tag name: %1%."},
      {"pair without certificate",
       "<CheckFiles><Pair><RevocationList>a.crl</RevocationList></Pair></CheckFiles>", 0x98001B,
       "No such tag name: %1%."},
      {"pair without list",
       "<CheckFiles><Pair><Certificate>a.pem</Certificate></Pair></CheckFiles>", 0x98001B,
       "No such tag name: %1%."},
      {"empty certificate", "<CheckFiles>" + Pair("", "a.crl") + "</CheckFiles>", 0x9801FF,
       "The check parameter %1% ended with error."},
      {"empty list", "<CheckFiles>" + Pair("a.pem", "") + "</CheckFiles>", 0x9801FF,
       "The check parameter %1% ended with error."},
      {"period without units", "<CheckFilesReloadPeriod>10</CheckFilesReloadPeriod>", 0x9801FF,
       duration.c_str()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CertificatesManagerBase manager;
    // The settings are parsed but Start is not called, so a.pem and a.crl need not exist.
    const Error error = ErrorOf(
        [&] { manager.LoadConfiguration(*ServiceSection(Element("Security", c.security))); });
    EXPECT_EQ(error.GetCode(), c.code);
    EXPECT_STREQ(error.GetMessage().Get(), c.message);
  }
}

TEST_F(CertificatesManagerTest, WithoutSecurityTlsIsOffButAContextIsBuilt) {
  CertificatesManagerBase manager;
  // The empty content holds no Security section, so LoadConfiguration returns before it sets
  // anything.
  StartManager(manager, "");
  EXPECT_FALSE(manager.IsEnabled());
  ASSERT_NE(manager.GetContext(), nullptr);
  EXPECT_EQ(SSL_CTX_get_verify_mode(manager.GetContext().get()), SSL_VERIFY_NONE);
  // No certificate path was configured, so LoadFiles left the own certificate null and MakeContext
  // skipped it.
  EXPECT_EQ(SSL_CTX_get0_certificate(manager.GetContext().get()), nullptr);
}

TEST_F(CertificatesManagerTest, ContextSpeaksTlsTwelveOnlyWithTheOwnCertificate) {
  CertificatesManagerBase manager;
  StartManager(manager, Security(files_.server.certificate, files_.server.key, ""));
  EXPECT_TRUE(manager.IsEnabled());
  // The temporary shared_ptr is gone after this line; the manager's own copy keeps the context
  // alive.
  SSL_CTX* const context = manager.GetContext().get();
  ASSERT_NE(context, nullptr);
  EXPECT_NE(SSL_CTX_get0_certificate(context), nullptr);
  EXPECT_EQ(SSL_CTX_get_min_proto_version(context), TLS1_2_VERSION);
  EXPECT_EQ(SSL_CTX_get_max_proto_version(context), TLS1_2_VERSION);
  // Masked, because the library may set mode bits of its own by default.
  EXPECT_EQ(SSL_CTX_get_mode(context) & 0x13, 0x13);
  EXPECT_NE(SSL_CTX_get_options(context) & SSL_OP_NO_RENEGOTIATION, 0u);
  EXPECT_NE(SSL_CTX_get_options(context) & SSL_OP_NO_COMPRESSION, 0u);
}

TEST_F(CertificatesManagerTest, OneFileMayHoldCertificateAndKey) {
  CertificatesManagerBase manager;
  // The empty key argument makes the manager take the key from the certificate's file.
  StartManager(manager, Security(files_.combined, "", ""));
  EXPECT_NE(SSL_CTX_get0_certificate(manager.GetContext().get()), nullptr);
}

TEST_F(CertificatesManagerTest, RefusesBadOwnFiles) {
  struct Case {
    const char* name;
    std::string certificate;
    std::string key;
    uint32_t code;
    const char* message;
  };
  const std::string missing = files_.PathOf("missing.pem");
  // The cases follow the order of the checks in LoadFiles: open and parse the certificate, open
  // and parse the key, then match the two.
  const Case cases[] = {
      {"missing certificate", missing, files_.server.key, 0x980323, "Bad own x509 file '%1%'"},
      {"not a certificate", files_.not_pem, files_.server.key, 0x980323,
       "Can't read own certificate!"},
      {"missing key", files_.server.certificate, missing, 0x980323, "Bad own key file '%1%.'"},
      // The key path defaults to the certificate's file, which holds none.
      {"certificate file only", files_.server.certificate, "", 0x980323,
       "Can't read own private key!"},
      {"foreign key", files_.server.certificate, files_.client.key, 0x980323,
       "Bad own certificate file!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CertificatesManagerBase manager;
    const Error error = ErrorOf([&] { StartManager(manager, Security(c.certificate, c.key, "")); });
    EXPECT_EQ(error.GetCode(), c.code);
    EXPECT_STREQ(error.GetMessage().Get(), c.message);
    // The own files are read before the first reload, so no context was ever published.
    EXPECT_EQ(manager.GetContext(), nullptr);
    // The scope guard in LoadFiles empties the error queue when an exception leaves the function,
    // too.
    EXPECT_EQ(ERR_peek_error(), 0u);
  }
}

TEST_F(CertificatesManagerTest, RefusesACipherListThatSelectsNothing) {
  CertificatesManagerBase manager;
  // The own files are good, so the error comes from MakeContext, from the part before its try
  // block, and passes through Reload and Start to the caller.
  const Error error = ErrorOf([&] {
    StartManager(manager,
                 Security(files_.server.certificate, files_.server.key, "",
                          "<SslOptions><CipherList>NO-SUCH-CIPHER</CipherList></SslOptions>"));
  });
  EXPECT_EQ(error.GetCode(), 0x9800C8u);
  EXPECT_STREQ(error.GetMessage().Get(), "SSL_CTX_set_cipher_list");
}

// An encrypted key is refused without asking: in a child without a
// controlling terminal the library's own prompt would read the pass phrase
// from standard input, which holds it here.
TEST_F(CertificatesManagerTest, EncryptedKeyFailsWithoutPrompting) {
  int input[2];
  ASSERT_EQ(pipe(input), 0);
  const std::string answer = std::string(TestCertificates::kPassPhrase) + "\n";
  // The short text fits into the pipe's buffer, so the write completes although nobody reads yet.
  ASSERT_EQ(write(input[1], answer.data(), answer.size()), static_cast<ssize_t>(answer.size()));
  // Closed before the fork so that no process holds the write end; a reader gets the answer and
  // then end of file instead of waiting.
  close(input[1]);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // If something does wait for input, the signal ends the child after ten seconds, and the
    // WIFEXITED check in the parent fails.
    alarm(10);
    // A new session has no controlling terminal, so a prompt cannot reach the one the tests were
    // started from.
    setsid();
    dup2(input[0], STDIN_FILENO);
    CertificatesManagerBase manager;
    try {
      StartManager(manager, Security(files_.server.certificate, files_.encrypted_key, ""));
    } catch (const Error& error) {
      // Exit code 0 means the expected refusal, 2 another error, and 1 below no error. _exit ends
      // the child without running the exit handlers and buffer flushes inherited from the parent.
      _exit(std::string(error.GetMessage().Get()) == "Can't read own private key!" ? 0 : 2);
    }
    _exit(1);  // the key was decrypted
  }
  close(input[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // Separates a child killed by a signal from one that exited, and prints the raw status.
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(CertificatesManagerTest, PrintsFailingPairsAndVerifiesOnlyWithLoadedOnes) {
  struct Case {
    const char* name;
    std::string pairs;
    std::vector<std::string> lines;  // parts of the console lines, in order
    bool verifies;
  };
  const std::string missing = files_.PathOf("missing");
  // Files that open but do not parse, and a list signed by someone else, share the message about
  // the pair, because LoadCheckObjects tests them in one condition. The last case passes silently:
  // the second copy finds its key in the map and is not stored again.
  const Case cases[] = {
      {"no pair element", "<Other/>", {}, false},
      {"missing certificate", Pair(missing, files_.ca_crl_empty), {"Bad certificate file"}, false},
      {"missing list", Pair(files_.ca.certificate, missing), {"Bad revocation list file"}, false},
      {"not a certificate", Pair(files_.not_pem, files_.ca_crl_empty), {"files pair"}, false},
      {"not a list", Pair(files_.ca.certificate, files_.not_pem), {"files pair"}, false},
      {"list of another signer",
       Pair(files_.ca.certificate, files_.ca_crl_wrong_signer),
       {"files pair"},
       false},
      {"good pair", Pair(files_.ca.certificate, files_.ca_crl_empty), {}, true},
      {"good pair beside a bad one",
       Pair(files_.ca.certificate, files_.ca_crl_wrong_signer) +
           Pair(files_.other_ca.certificate, files_.other_ca_crl),
       {"files pair"},
       true},
      {"pair given twice",
       Pair(files_.ca.certificate, files_.ca_crl_empty) +
           Pair(files_.ca.certificate, files_.ca_crl_empty),
       {},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Created before the manager starts, because the first load already prints its failures.
    ConsoleLines console;
    CertificatesManagerBase manager;
    StartManager(manager, Security(files_.server.certificate, files_.server.key, c.pairs));
    const std::vector<std::string> lines = console.Lines();
    // Stops the test on a mismatch, which keeps the index below within c.lines.
    ASSERT_EQ(lines.size(), c.lines.size());
    for (size_t i = 0; i < lines.size(); ++i) {
      // rfind with position 0 can match only at the start, so this is a prefix test against the
      // unfilled template.
      EXPECT_EQ(
          lines[i].rfind("Error %3% on loading certificate '%1%' and revocation list '%2%'.", 0),
          0u)
          << lines[i];
      EXPECT_NE(lines[i].find(c.lines[i]), std::string::npos) << lines[i];
    }
    ASSERT_NE(manager.GetContext(), nullptr);
    // One loaded pair is enough to demand a certificate from peers, even beside a failing one;
    // with none loaded the mode stays at no verification.
    EXPECT_EQ(SSL_CTX_get_verify_mode(manager.GetContext().get()),
              c.verifies ? SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT : SSL_VERIFY_NONE);
    // A failed read leaves nothing behind for a later TLS call to trip over.
    EXPECT_EQ(ERR_peek_error(), 0u);
  }
}

// The client side of the handshakes: a manager with the given own files that
// trusts the test authority.
class Client {
 public:
  // The pair makes the client verify the server as well, so a handshake passes only if both
  // directions do. Empty paths in own give a client without a certificate.
  Client(const TestCertificates& files, const testing::PemPair& own) {
    StartManager(manager_, Security(own.certificate, own.key,
                                    Pair(files.ca.certificate, files.ca_crl_empty)));
  }
  // Borrowed from the manager, so it is valid while this Client exists and does not reload.
  SSL_CTX* Context() const { return manager_.GetContext().get(); }

 private:
  CertificatesManagerBase manager_;
};

TEST_F(CertificatesManagerTest, LoadedPairsDecideWhichPeersPass) {
  CertificatesManagerBase server;
  StartManager(server, Security(files_.server.certificate, files_.server.key,
                                Pair(files_.ca.certificate, files_.ca_crl_revoking)));
  struct Case {
    const char* name;
    testing::PemPair own;
    bool passes;
    long verify_result;
  };
  // The revoked client has the right issuer but is on the server's list, and the other client's
  // issuer is not in the store. Without a certificate nothing is verified, so the result stays
  // X509_V_OK although the handshake is refused for the missing certificate.
  const Case cases[] = {
      {"valid", files_.client, true, X509_V_OK},
      {"revoked", files_.revoked, false, X509_V_ERR_CERT_REVOKED},
      {"other authority", files_.other_client, false, X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY},
      {"no certificate", {"", ""}, false, X509_V_OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // This side trusts the authority through the empty list; the revoking list is loaded in the
    // server alone.
    Client client(files_, c.own);
    MemoryConnection connection(client.Context(), server.GetContext().get());
    EXPECT_EQ(connection.Handshake(), c.passes);
    EXPECT_EQ(connection.ServerVerifyResult(), c.verify_result);
  }
}

TEST_F(CertificatesManagerTest, FailingPairKeepsItsLastObjects) {
  TestManager manager;
  StartServer(manager);
  // The file still opens and parses, but its signature does not match the pair's certificate.
  ReplaceTrustedList(files_.ca_crl_wrong_signer);
  ConsoleLines console;
  // The only pair fails, so the map of new objects is empty and check_objects_ is left alone.
  EXPECT_FALSE(manager.LoadCheckObjects());
  EXPECT_EQ(console.Lines().size(), 1u);
  // Fails on the same pair again, then builds a new context from the objects that StartServer
  // loaded. The console lines were counted before this call, which adds another.
  manager.Reload();
  // The pair still trusts what its last good load gave.
  Client client(files_, files_.client);
  MemoryConnection connection(client.Context(), manager.GetContext().get());
  // Had the failed pair been dropped, this would pass for want of verification; the client's own
  // check of the server holds in both cases.
  EXPECT_TRUE(connection.Handshake());
}

TEST_F(CertificatesManagerTest, ReloadSwapsTheContextAndConnectionsKeepTheirs) {
  CertificatesManagerBase server;
  StartServer(server);
  // Passes at first because the server's list is still empty.
  Client client(files_, files_.revoked);
  auto old_connection =
      std::make_unique<MemoryConnection>(client.Context(), server.GetContext().get());
  ASSERT_TRUE(old_connection->Handshake());
  // The old connection holds a reference to this context, so its address cannot be reused and the
  // comparison after the reload is meaningful.
  SSL_CTX* const old_context = server.GetContext().get();

  ReplaceTrustedList(files_.ca_crl_revoking);
  server.Reload();
  EXPECT_NE(server.GetContext().get(), old_context);
  // The old connection still holds, and works with, the context it was made from.
  EXPECT_EQ(old_connection->ServerContext(), old_context);
  // Data is sent both ways after the swap, to show that the connection works and not merely that
  // it kept its pointer.
  EXPECT_TRUE(old_connection->Carries(true, "request"));
  EXPECT_TRUE(old_connection->Carries(false, "response"));

  // The same client as before; the difference is the server's new context with the revoking list.
  MemoryConnection new_connection(client.Context(), server.GetContext().get());
  EXPECT_FALSE(new_connection.Handshake());
  EXPECT_EQ(new_connection.ServerVerifyResult(), X509_V_ERR_CERT_REVOKED);
}

// The times of the context swaps that a started manager makes on the pool
// within `span`, measured from its start; no more once `enough` holds for them.
using Swaps = std::vector<std::chrono::milliseconds>;
// Watches the published context by polling and notes when its address changes. The default for
// enough never holds, so such a call lasts the whole span, which is what a test for the absence of
// swaps needs.
Swaps SwapTimes(
    const std::string& content, std::chrono::milliseconds span,
    const std::function<bool(const Swaps&)>& enough = [](const Swaps&) { return false; }) {
  ThreadPool pool;
  // The pool must be running before manager.Start(), whose first reload posts the next one to the
  // pool's instance.
  pool.Start();
  UniversalCertificatesManager manager;
  manager.LoadConfiguration(*ServiceSection(content));
  // Taken before Start, so the time spent on the first load can only make the measured swaps
  // later, not earlier.
  const auto start = std::chrono::steady_clock::now();
  manager.Start();
  // Holding the last context seen keeps its address from being reused.
  CertificatesManagerBase::ContextPtr last = manager.GetContext();
  std::vector<std::chrono::milliseconds> swaps;
  while (std::chrono::steady_clock::now() - start < span && !enough(swaps)) {
    CertificatesManagerBase::ContextPtr current = manager.GetContext();
    // Two swaps between polls are seen as one, which may lower the count but does not move a swap
    // to an earlier time.
    if (current != last) {
      swaps.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::steady_clock::now() - start));
      last = std::move(current);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Stopped while the manager still exists: it is declared after the pool and destroyed first, and
  // the posted reloads use it.
  pool.Stop();
  return swaps;
}

TEST_F(CertificatesManagerTest, ReloadsEveryPeriodAndEveryHalfPeriodWhileAPairFails) {
  using std::chrono::milliseconds;
  const std::string good = Pair(files_.ca.certificate, files_.ca_crl_empty);
  // The same certificate with another list is a separate pair, because the key holds both paths.
  // Configured beside the good pair, it fails on each reload while the good one loads.
  const std::string bad = Pair(files_.ca.certificate, files_.ca_crl_wrong_signer);
  const std::string period =
      "<CheckFilesReloadPeriod><Milliseconds>300</Milliseconds></CheckFilesReloadPeriod>";
  ConsoleLines console;  // keeps the failing pair's lines off the test output
  struct Case {
    const char* name;
    std::string content;
    milliseconds interval;  // 0: no reload
  };
  // One failing pair halves the period, 300 / 2 = 150 ms. An absent period and a period of zero
  // both stop Reload before it posts anything.
  const Case cases[] = {
      {"all pairs load", Security("", "", good, period), milliseconds(300)},
      {"one pair fails", Security("", "", good + bad, period), milliseconds(150)},
      {"no period", Security("", "", good + bad), milliseconds(0)},
      {"zero period",
       Security("", "", good,
                "<CheckFilesReloadPeriod><Seconds>0</Seconds></CheckFilesReloadPeriod>"),
       milliseconds(0)},
  };
  // Load only delays a swap, so the times from the start are lower bounds;
  // a gap shorter than a whole period tells half periods from whole ones,
  // and load may stretch many gaps before one comes.
  constexpr size_t kSwaps = 6;
  constexpr milliseconds kPeriod{300};
  auto shortest_gap = [](const Swaps& swaps) {
    milliseconds shortest = milliseconds::max();
    // Fewer than two swaps have no gap, so the result stays at the maximum and does not count as
    // shorter than a period.
    for (size_t k = 1; k < swaps.size(); ++k)
      shortest = std::min(shortest, swaps[k] - swaps[k - 1]);
    return shortest;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.interval == milliseconds(0)) {
      // One second spans more than three periods of 300 ms, long enough for an unwanted reload to
      // show.
      EXPECT_TRUE(SwapTimes(c.content, milliseconds(1000)).empty());
      continue;
    }
    // Ends as soon as there are six swaps and, in the half-period case, one gap below 300 ms as
    // well; the wait bound limits a run where that does not happen.
    const Swaps swaps = SwapTimes(c.content, Vardent::testing::kWaitBound, [&](const Swaps& swaps) {
      return swaps.size() >= kSwaps && (c.interval == kPeriod || shortest_gap(swaps) < kPeriod);
    });
    ASSERT_GE(swaps.size(), kSwaps);
    for (size_t k = 0; k < swaps.size(); ++k) {
      // Swap k comes after k + 1 delays. At 150 ms the six bounds are 148, 298, 448, 598, 748 and
      // 898 ms, and at 300 ms the last one is 1798.
      EXPECT_GE(swaps[k], static_cast<int>(k + 1) * c.interval - milliseconds(2));  // polling
    }
    if (c.interval < kPeriod) {
      // The lower bounds alone would also accept reloads at whole periods, so this is the check
      // that proves the halving.
      EXPECT_LT(shortest_gap(swaps), kPeriod);
    }
  }
}

}  // namespace
}  // namespace Vardent::Ssl
