// The TLS stream over loopback: handshakes and peer checks, transfers, records, ends and races.
#include "ssl/socket_ssl.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <sys/socket.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/file_lx.h"
#include "common/file_test_util.h"
#include "network/socket_test_util.h"
#include "ssl/certificates_test_util.h"
#include "ssl/openssl_init.h"
#include "ssl/security_test_util.h"
#include "trace/formatter.h"

namespace Vardent::Ssl {
namespace {

using Network::Buffers;
using Network::MakeBuffers;
using Network::TcpSocket;
using Network::testing::Awaited;
using Network::testing::Outcome;
using testing::PemPair;
using testing::Security;
using testing::StartManager;
using testing::TestCertificates;

// Runs real TLS connections over loopback with both ends in one process, and checks the error
// codes, bytes and record sizes that come out. The fixture makes a context for each side,
// Handshake turns a TCP pair into two Sockets and keeps both outcomes, and Connected adds the
// check that both passed. Tests then start operations with Awaited completions and wait for them.
// Buffers and Awaited objects are locals, so an operation has to end before they go out of scope.
// Where an operation must stay pending, a test sleeps briefly and checks that it is not done.
constexpr Clock::time_point kNoDeadline = Clock::time_point::min();
constexpr uint64_t kMiB = 1 << 20;

std::string Pattern(uint64_t size, uint64_t seed) {
  std::string bytes(size, '\0');
  // Repeatable bytes that depend on offset and seed: seed 1 gives 0, 16, 32, 49 for the first
  // four, from 1, 132, 263 and 394 shifted right by three. Seeds 1 and 2 differ in one byte of
  // eight, so data of the wrong direction does not compare equal.
  for (uint64_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + seed) >> 3);
  return bytes;
}

std::string Sha256(const void* data, uint64_t size) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EXPECT_EQ(EVP_Digest(data, size, digest, &length, EVP_sha256(), nullptr), 1);
  // The 32 raw digest bytes, not hexadecimal. Comparing digests keeps the output of a failed check
  // on megabytes of data short.
  return std::string(reinterpret_cast<char*>(digest), length);
}

// A list over consecutive pieces of `bytes`, of the given sizes in turn,
// repeated until the bytes are covered.
std::shared_ptr<Buffers> Pieces(std::string& bytes, const std::vector<uint64_t>& sizes) {
  // With 25 bytes and sizes {10, 20} the pieces are 10 and 15, the last one cut to what is left.
  // `sizes` needs at least one nonzero entry, or the loop could not advance. The list refers to
  // `bytes`, which must stay in place until the transfer ends.
  auto list = std::make_shared<Network::BuffersImpl>();
  uint64_t offset = 0;
  for (size_t i = 0; offset < bytes.size(); ++i) {
    const uint64_t size = std::min<uint64_t>(sizes[i % sizes.size()], bytes.size() - offset);
    list->Append(ConstBuffer(bytes.data() + offset, size));
    offset += size;
  }
  return list;
}

// Own files and trusted pairs of one side; empty fields are left out.
struct Side {
  PemPair own;
  std::string trusted_certificate;
  std::string trusted_list;
};

class SslSocketTest : public Network::testing::SocketTest {
 protected:
  // The context of a started manager for `side`.
  Socket::ContextPtr ContextFor(const Side& side) {
    // The manager is also kept in managers_, so it lives until the fixture is destroyed and not
    // just until its context is returned.
    auto manager = std::make_shared<CertificatesManagerBase>();
    // Without a certificate the list of trusted pairs stays empty, and the side trusts no
    // authority at all.
    const std::string pairs = side.trusted_certificate.empty()
                                  ? std::string()
                                  : testing::Pair(side.trusted_certificate, side.trusted_list);
    StartManager(*manager, Security(side.own.certificate, side.own.key, pairs));
    managers_.push_back(manager);
    return manager->GetContext();
  }
  Side ServerSide() const { return {files_.server, files_.ca.certificate, files_.ca_crl_empty}; }
  // `own` may be a pair of empty names, for a client that presents no certificate, or the files of
  // a client the server must refuse; what the client trusts stays the same.
  Side ClientSide(const PemPair& own) const {
    return {own, files_.ca.certificate, files_.ca_crl_empty};
  }

  // Both outcomes are kept because one end can pass while the other fails.
  struct TlsPair {
    std::shared_ptr<Socket> client;
    std::shared_ptr<Socket> server;
    Outcome connected;
    Outcome accepted;
  };
  // Both handshakes over one loopback connection, run at once.
  TlsPair Handshake(const Socket::ContextPtr& client_context,
                    const Socket::ContextPtr& server_context,
                    const std::function<void(TcpSocket&, TcpSocket&)>& prepare = nullptr) {
    auto [client_tcp, server_tcp] = Pair();
    // Runs while the streams are still plain TCP, so socket options are in force before the first
    // handshake byte.
    if (prepare) prepare(*client_tcp, *server_tcp);
    TlsPair pair{std::make_shared<Socket>(client_tcp, client_context),
                 std::make_shared<Socket>(server_tcp, server_context),
                 {},
                 {}};
    Awaited connected;
    Awaited accepted;
    // Neither call waits, so this thread can start both ends. Both outcomes are then collected
    // before returning, because the completions refer to the two local Awaited objects.
    pair.server->BeginAccept(accepted.Get());
    pair.client->BeginConnect(connected.Get());
    pair.connected = connected.Wait();
    pair.accepted = accepted.Wait();
    return pair;
  }
  // A pair whose handshakes passed.
  TlsPair Connected(const std::function<void(TcpSocket&, TcpSocket&)>& prepare = nullptr) {
    TlsPair pair =
        Handshake(ContextFor(ClientSide(files_.client)), ContextFor(ServerSide()), prepare);
    // EXPECT and not ASSERT: the ASSERT macros return without a value, which a function with a
    // result cannot do. A failed handshake is reported here and the test goes on with the pair.
    EXPECT_EQ(pair.connected.code, 0u) << pair.connected.text;
    EXPECT_EQ(pair.accepted.code, 0u) << pair.accepted.text;
    return pair;
  }

  TestCertificates files_;
  // Declared after files_, so the managers are destroyed before the certificate files they were
  // configured with.
  std::vector<std::shared_ptr<CertificatesManagerBase>> managers_;
};

bool Contains(const std::string& text, const std::string& part) {
  // An empty part is found at position 0, so a matrix case with "" accepts whatever text came.
  return text.find(part) != std::string::npos;
}

TEST_F(SslSocketTest, HandshakeMatrix) {
  // A client that speaks TLS 1.1 at most.
  Socket::ContextPtr old_client(SSL_CTX_new(TLS_method()), &SSL_CTX_free);
  // Higher security levels of OpenSSL can rule out TLS 1.1 on the client itself. Level 0 lets it
  // make the offer, so that the refusal comes from the server.
  SSL_CTX_set_security_level(old_client.get(), 0);
  SSL_CTX_set_min_proto_version(old_client.get(), TLS1_VERSION);
  SSL_CTX_set_max_proto_version(old_client.get(), TLS1_1_VERSION);
  // BeginConnect refuses a context that does not ask to verify, so this keeps that refusal out of
  // the version case.
  SSL_CTX_set_verify(old_client.get(), SSL_VERIFY_PEER, nullptr);

  struct Case {
    const char* name;
    Socket::ContextPtr client;
    Socket::ContextPtr server;
    uint32_t client_code;
    std::string client_text;  // a part of the client's outcome
    uint32_t server_code;
    std::string server_text;
  };
  const Side no_trust_server{files_.server, "", ""};
  // Code 0x9800D1 marks a failure that carries entries of the library's error queue; it shows on
  // both ends here. The other failures leave one end passing: a server without trusted pairs gets
  // no peer certificate, a client without them refuses alone, and the subject check runs after the
  // library's handshake has finished, so the client has already succeeded. An e-mail address alone
  // does not identify a client, an unstructured address does.
  const Case cases[] = {
      {"valid pair", ContextFor(ClientSide(files_.client)), ContextFor(ServerSide()), 0, "", 0, ""},
      {"no client certificate", ContextFor(ClientSide({"", ""})), ContextFor(ServerSide()),
       0x9800D1, "SSL_connect", 0x9800D1, "SSL_accept"},
      {"revoked client", ContextFor(ClientSide(files_.revoked)),
       ContextFor({files_.server, files_.ca.certificate, files_.ca_crl_revoking}), 0x9800D1,
       "SSL_connect", 0x9800D1, "certificate verify failed"},
      {"wrong authority", ContextFor(ClientSide(files_.other_client)), ContextFor(ServerSide()),
       0x9800D1, "SSL_connect", 0x9800D1, "certificate verify failed"},
      {"no trusted pairs on the server", ContextFor(ClientSide(files_.client)),
       ContextFor(no_trust_server), 0, "", 0x9800CA, "No peer certificate was presented"},
      {"no trusted pairs on the client", ContextFor({files_.client, "", ""}),
       ContextFor(ServerSide()), 0x9800CA, "SSL_connect", 0, ""},
      {"e-mail only subject", ContextFor(ClientSide(files_.email_only)), ContextFor(ServerSide()),
       0, "", 0x9800C8, "Wrong user data in peer certificate"},
      {"address only subject", ContextFor(ClientSide(files_.address_only)),
       ContextFor(ServerSide()), 0, "", 0, ""},
      {"TLS 1.1 client", old_client, ContextFor(ServerSide()), 0x9800D1, "SSL_connect", 0x9800D1,
       "unsupported protocol"},
  };
  // Each case uses a new connection, so a failure leaves nothing behind for the next one; the
  // trace adds the case name to failed checks.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TlsPair pair = Handshake(c.client, c.server);
    EXPECT_EQ(pair.connected.code, c.client_code) << pair.connected.text;
    EXPECT_TRUE(Contains(pair.connected.text, c.client_text)) << pair.connected.text;
    EXPECT_EQ(pair.accepted.code, c.server_code) << pair.accepted.text;
    EXPECT_TRUE(Contains(pair.accepted.text, c.server_text)) << pair.accepted.text;
    // A client whose check failed is of no more use; a server whose library
    // failed is marked so.
    if (c.server_code == 0x9800D1) {
      EXPECT_FALSE(pair.server->IsOpen());
    }
  }
}

TEST_F(SslSocketTest, ServerKeepsTheClientsIdentity) {
  TlsPair pair = Connected();
  const Socket::PeerIdentity identity = pair.server->GetPeerIdentity();
  EXPECT_EQ(identity.common_name, "client");
  EXPECT_EQ(identity.unstructured_name, "");
  EXPECT_EQ(identity.serial, "66");  // 102
  // Only the server handshake fills the identity, so the client's stays empty although it has
  // verified the server.
  EXPECT_EQ(pair.client->GetPeerIdentity().common_name, "");

  // This subject has no common name; its unstructured address alone is enough to pass and is what
  // the server keeps.
  TlsPair address =
      Handshake(ContextFor(ClientSide(files_.address_only)), ContextFor(ServerSide()));
  EXPECT_EQ(address.server->GetPeerIdentity().unstructured_address, "10.0.0.7");
}

TEST_F(SslSocketTest, BuildingNeedsAContext) {
  auto [client, server] = Pair();
  try {
    // A Socket on the stack will do here, since the constructor throws before an operation could
    // need shared ownership.
    Socket socket(client, nullptr);
    ADD_FAILURE() << "built";
  } catch (const Error& error) {
    EXPECT_EQ(error.GetCode(), 0x9800C8u);
    EXPECT_EQ(ErrorToText(error).find("No context is given to socket!") != std::string::npos, true);
  }
}

TEST_F(SslSocketTest, BulkBothWaysAtOnceThroughSmallSocketBuffers) {
  // Small kernel buffers make the library ask to wait again and again: a
  // record leaves in pieces and arrives in pieces. The receive buffers hold
  // one whole record: smaller ones stall loopback TCP itself, which never
  // splits a segment the peer's buffer cannot take.
  TlsPair pair = Connected([](TcpSocket& client, TcpSocket& server) {
    // Both buffers of both ends are limited, so the two directions meet the same pressure.
    for (TcpSocket* socket : {&client, &server}) {
      socket->SetSendBufferSize(4096);
      socket->SetReceiveBufferSize(16384);
    }
  });
  const uint64_t size = Vardent::testing::SizedToBuild(64 * kMiB, 8 * kMiB);
  // The different seeds make the directions distinguishable, so bytes delivered to the wrong end
  // change the digest.
  std::string up = Pattern(size, 1);
  std::string down = Pattern(size, 2);
  std::string up_received(size, '\0');
  std::string down_received(size, '\0');
  // Sent as small, medium and record-sized pieces, received in others.
  const std::vector<uint64_t> sent_sizes = {100, 200, 300, 20000, 10000, 10000, 50, 16384, 7};
  // The 3-byte piece between two large ones makes records end inside pieces and pieces end inside
  // records, so the receiver has to carry on in the middle of both.
  const std::vector<uint64_t> received_sizes = {kMiB, 3, 40000};
  Awaited sent_up, sent_down, received_up, received_down;
  // From here each Socket has a receive and a send pending together on one SSL object, and either
  // may have to wait for the other's kind of readiness.
  pair.server->Receive(Pieces(up_received, received_sizes), received_up.Get(), kNoDeadline);
  pair.client->Receive(Pieces(down_received, received_sizes), received_down.Get(), kNoDeadline);
  auto up_list = Pieces(up, sent_sizes);
  auto down_list = Pieces(down, sent_sizes);
  pair.client->Send(up_list, sent_up.Get(), kNoDeadline);
  pair.server->Send(down_list, sent_down.Get(), kNoDeadline);
  for (Awaited* awaited : {&sent_up, &sent_down, &received_up, &received_down}) {
    const Outcome outcome = awaited->Wait();
    EXPECT_EQ(outcome.code, 0u) << outcome.text;
  }
  // A finished send has taken every piece off its list, so an empty list shows that nothing was
  // left unsent.
  EXPECT_EQ(up_list->Count(), 0u);
  EXPECT_EQ(Sha256(up_received.data(), size), Sha256(up.data(), size));
  EXPECT_EQ(Sha256(down_received.data(), size), Sha256(down.data(), size));
}

// Plaintext sizes of the records a context's connections send.
class RecordSizes {
 public:
  // SSL_new copies the callback and its argument from the context, so this has to be built before
  // the connections it should see. It must also outlive them, since they keep its address.
  explicit RecordSizes(SSL_CTX* context) {
    SSL_CTX_set_msg_callback(context, &RecordSizes::OnMessage);
    SSL_CTX_set_msg_callback_arg(context, this);
  }
  // Returns the lengths gathered since the last call and forgets them. `overhead` is subtracted
  // from each length without a check, so it may not exceed the smallest; 0 gives the lengths as
  // they stand in the headers.
  std::vector<uint64_t> Take(uint64_t overhead) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<uint64_t> sizes;
    for (uint64_t length : lengths_) sizes.push_back(length - overhead);
    lengths_.clear();
    return sizes;
  }

 private:
  static void OnMessage(int write_p, int /*version*/, int content_type, const void* buffer,
                        size_t length, SSL* /*ssl*/, void* arg) {
    const auto* header = static_cast<const unsigned char*>(buffer);
    // The callback also reports received records and whole messages. Only headers of sent records
    // pass, and the length test covers the five bytes read below.
    if (write_p == 0 || content_type != SSL3_RT_HEADER || length < 5) return;
    if (header[0] != SSL3_RT_APPLICATION_DATA) return;
    auto* self = static_cast<RecordSizes*>(arg);
    // Sends can continue on an I/O thread while the test thread calls Take.
    std::lock_guard<std::mutex> lock(self->mutex_);
    // The last two header bytes hold the length, high byte first: 0x40 and 0x18 give 16384 + 24 =
    // 16408, which is 16384 bytes of plaintext when the overhead is 24.
    self->lengths_.push_back((uint64_t{header[3]} << 8) | header[4]);
  }

  std::mutex mutex_;
  std::vector<uint64_t> lengths_;  // guarded by mutex_
};

TEST_F(SslSocketTest, SmallPiecesShareRecordsAndLargeOnesGoStraight) {
  const Socket::ContextPtr client_context = ContextFor(ClientSide(files_.client));
  RecordSizes records(client_context.get());
  TlsPair pair = Handshake(client_context, ContextFor(ServerSide()));
  ASSERT_EQ(pair.connected.code, 0u);

  // Sends one list and receives it whole on the other side.
  auto transfer = [&](const std::vector<uint64_t>& sizes) {
    std::vector<std::string> pieces;
    std::string all;
    for (uint64_t size : sizes) {
      pieces.push_back(Pattern(size, size));
      all += pieces.back();
    }
    // The list is filled only after all strings are in the vector. A growing vector moves its
    // strings, and short ones keep their bytes inside the object, so earlier pointers would
    // dangle.
    auto list = std::make_shared<Network::BuffersImpl>();
    for (const std::string& piece : pieces) list->Append(ConstBuffer(piece.data(), piece.size()));
    std::string received(all.size(), '\0');
    Awaited sent, got;
    pair.server->Receive(MakeBuffers(MutableBuffer(received.data(), received.size())), got.Get(),
                         kNoDeadline);
    pair.client->Send(list, sent.Get(), kNoDeadline);
    EXPECT_EQ(sent.Wait().code, 0u);
    EXPECT_EQ(got.Wait().code, 0u);
    EXPECT_EQ(received, all);
  };
  // The cipher's bytes per record, from one record of one byte.
  transfer({1});
  const std::vector<uint64_t> one = records.Take(0);
  ASSERT_EQ(one.size(), 1u);
  // The single record carried one byte, so the rest of its length is what the cipher adds: 25 on
  // the wire would give 24.
  const uint64_t overhead = one[0] - 1;

  struct Case {
    const char* name;
    std::vector<uint64_t> pieces;
    std::vector<uint64_t> records;
  };
  // Small pieces join while they fit in 16384: 100 + 200 + 300 make 600, and 16000 + 384 fill a
  // record so that 5 starts the next. Two of 10000 would need 20000, and the second is not split
  // to fill up the first. A piece of 20000 is sent by itself as 16384 + 3616, so small neighbours
  // before and after it get records of their own. Empty pieces add no record.
  const Case cases[] = {
      {"small pieces together", {100, 200, 300}, {600}},
      {"one piece over a record", {20000}, {16384, 3616}},
      {"two that cannot share", {10000, 10000}, {10000, 10000}},
      {"small, large, small", {100, 20000, 50}, {100, 16384, 3616, 50}},
      {"ending in an empty piece", {100, 0}, {100}},
      {"an empty piece before a large one", {0, 20000}, {16384, 3616}},
      {"records filled exactly", {16000, 384, 5}, {16384, 5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    transfer(c.pieces);
    // The callback runs inside the library's write, so once the send has completed all of its
    // records are in the list.
    EXPECT_EQ(records.Take(overhead), c.records);
  }
  // Lists without bytes finish at once without a record.
  for (const std::vector<uint64_t>& sizes :
       {std::vector<uint64_t>{}, std::vector<uint64_t>{0}, std::vector<uint64_t>{0, 0}}) {
    // The views have a null address and no length; the list without views is passed on with a
    // count of 0.
    std::vector<ConstBuffer> views(sizes.size(), ConstBuffer(nullptr, 0));
    Awaited sent;
    pair.client->Send(MakeBuffers(views.data(), views.size()), sent.Get(), kNoDeadline);
    EXPECT_EQ(sent.Wait().code, 0u);
  }
  EXPECT_EQ(records.Take(overhead), std::vector<uint64_t>{});
}

// On a slow disk every attempt yields after a window. Read at another
// offset than the records were cut at, a window often leaves part of a
// record decrypted and not yet taken, which no readiness would bring on.
TEST_F(SslSocketTest, FileRegionsCrossWhole) {
  struct Case {
    const char* name;
    uint64_t size;
    bool slow;
    uint64_t read_at;  // in the target; the source sends from 100
  };
  const Case cases[] = {{"fast disk", 3 * kMiB + 12345, false, 100},
                        {"slow disk", 300 * 1024 + 12345, true, 50}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Vardent::testing::TempDir dir;
    const std::string bytes = Pattern(c.size, 7);
    // Everything after the first 100 bytes of the source: 319545 - 100 = 319445 in the slow case.
    const uint64_t length = c.size - 100;
    std::shared_ptr<File> source =
        std::make_shared<LinuxFile>(dir / "source", O_RDWR | O_CREAT | O_TRUNC);
    source->Write(0, ConstBuffer(bytes.data(), bytes.size()));
    std::shared_ptr<File> target =
        std::make_shared<LinuxFile>(dir / "target", O_RDWR | O_CREAT | O_TRUNC);
    // The region for reading names only an offset, so the target is grown beforehand to end
    // exactly where the data will: 50 + 319445 = 319495 bytes in the slow case.
    target->Truncate(c.read_at + length);
    // Wrapped after the files are prepared, so only the transfer goes through the slow versions.
    if (c.slow) {
      source = std::make_shared<Network::testing::SlowWindowsFile>(source);
      target = std::make_shared<Network::testing::SlowWindowsFile>(target);
    }
    TlsPair pair = Connected();
    Awaited sent, got;
    pair.server->ReadFile(FileRegion(target, c.read_at), got.Get(), kNoDeadline);
    pair.client->SendFile(FileRegion(source, 100), sent.Get(), kNoDeadline);
    EXPECT_EQ(sent.Wait().code, 0u);
    EXPECT_EQ(got.Wait().code, 0u);
    const std::string written = Vardent::testing::ReadFile(dir / "target");
    // Compared from read_at on; the bytes before it are not part of the transfer.
    EXPECT_EQ(Sha256(written.data() + c.read_at, length), Sha256(bytes.data() + 100, length));
  }
}

TEST_F(SslSocketTest, ReceiveWaitsUntilItsListIsFull) {
  TlsPair pair = Connected();
  std::string received(100, '\0');
  Awaited got;
  pair.server->Receive(MakeBuffers(MutableBuffer(received.data(), received.size())), got.Get(),
                       kNoDeadline);
  std::string half = Pattern(50, 1);
  Awaited first;
  pair.client->Send(MakeBuffers(ConstBuffer(half.data(), half.size())), first.Get(), kNoDeadline);
  EXPECT_EQ(first.Wait().code, 0u);
  // The completed send only shows that the bytes were handed over, not that the server has read
  // them. The pause gives a receive that ends too early the time to show itself.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(got.Done());
  Awaited second;
  pair.client->Send(MakeBuffers(ConstBuffer(half.data(), half.size())), second.Get(), kNoDeadline);
  EXPECT_EQ(second.Wait().code, 0u);
  EXPECT_EQ(got.Wait().code, 0u);
  // The second half has to land behind the first, so the pending receive must have kept its place
  // in the buffer between the two records.
  EXPECT_EQ(received, half + half);
}

TEST_F(SslSocketTest, ReceiveAtLeastTakesTheRestOfWhatArrived) {
  TlsPair pair = Connected();
  const std::string sent = Pattern(100, 3);
  Awaited done;
  pair.client->Send(MakeBuffers(ConstBuffer(sent.data(), sent.size())), done.Get(), kNoDeadline);
  EXPECT_EQ(done.Wait().code, 0u);
  std::string room(1000, '\0');
  auto list = MakeBuffers(MutableBuffer(room.data(), room.size()));
  Awaited got;
  pair.server->ReceiveAtLeast(list, 10, got.Get(), kNoDeadline);
  EXPECT_EQ(got.Wait().code, 0u);
  // The minimum was 10, yet all 100 bytes of the record were taken: the one piece left in the list
  // now covers the remaining 1000 - 100 = 900 bytes.
  ASSERT_EQ(list->Count(), 1u);
  EXPECT_EQ((*list)[0].iov_len, 900u);
  EXPECT_EQ(room.substr(0, 100), sent);

  // Fewer bytes than the minimum leave it waiting.
  auto rest = MakeBuffers(MutableBuffer(room.data(), room.size()));
  Awaited waiting;
  // The first 10 bytes stay below the minimum of 20, the next 10 reach it exactly, and 1000 - 20 =
  // 980 bytes of room remain.
  pair.server->ReceiveAtLeast(rest, 20, waiting.Get(), kNoDeadline);
  Awaited part;
  pair.client->Send(MakeBuffers(ConstBuffer(sent.data(), 10)), part.Get(), kNoDeadline);
  EXPECT_EQ(part.Wait().code, 0u);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(waiting.Done());
  Awaited more;
  pair.client->Send(MakeBuffers(ConstBuffer(sent.data(), 10)), more.Get(), kNoDeadline);
  EXPECT_EQ(more.Wait().code, 0u);
  EXPECT_EQ(waiting.Wait().code, 0u);
  EXPECT_EQ((*rest)[0].iov_len, 980u);
}

TEST_F(SslSocketTest, CloseAlertEndsThePeersReceive) {
  TlsPair pair = Connected();
  char byte;
  Awaited got;
  pair.server->Receive(MakeBuffers(MutableBuffer(&byte, 1)), got.Get(), kNoDeadline);
  pair.client->Shutdown(Network::testing::TestError());
  const Outcome outcome = got.Wait();
  // An end announced by the close alert has a code of its own, different from the 0x9800C9 of a
  // TCP end without one.
  EXPECT_EQ(outcome.code, 0x9800CFu) << outcome.text;
  EXPECT_TRUE(Contains(outcome.text, "SSL_read")) << outcome.text;
  // Receiving the alert closes the server's stream and sending it closes the client's, so neither
  // end is open although only one called Shutdown.
  EXPECT_FALSE(pair.server->IsOpen());
  EXPECT_FALSE(pair.client->IsOpen());
}

TEST_F(SslSocketTest, TcpEndWithoutAlertIsAnUnexpectedEnd) {
  TlsPair pair = Connected();
  char byte;
  Awaited got;
  pair.server->Receive(MakeBuffers(MutableBuffer(&byte, 1)), got.Get(), kNoDeadline);
  // The peer's TCP side ends without its TLS close.
  ASSERT_EQ(shutdown(pair.client->GetHandle(), SHUT_WR), 0);
  const Outcome outcome = got.Wait();
  EXPECT_EQ(outcome.code, 0x9800C9u) << outcome.text;
  EXPECT_FALSE(pair.server->IsOpen());
  // No alert goes out any more: the TCP side shuts at once, so the peer
  // reads its end.
  pair.server->Shutdown(Network::testing::TestError());
  // What arrives first is the alert of the server's failure.
  char end[64];
  // Starts at 1 only to enter the loop. The raw descriptor is read past the SSL object, so an
  // alert arrives as plain record bytes; ten reads bound the loop, and the check after it tells a
  // real end (0) from an error (-1).
  ssize_t read = 1;
  for (int reads = 0; reads < 10 && read > 0; ++reads) {
    read = recv(pair.client->GetHandle(), end, sizeof(end), 0);
  }
  EXPECT_EQ(read, 0);
}

TEST_F(SslSocketTest, ShutdownActsOnceAndEndsPendingOperations) {
  TlsPair pair = Connected();
  char byte;
  Awaited got, watched;
  // One operation waits for each direction, so the checks below show that Shutdown ends both.
  pair.server->Receive(MakeBuffers(MutableBuffer(&byte, 1)), got.Get(), kNoDeadline);
  pair.server->WaitExceptionOnWrite(watched.Get(), kNoDeadline);
  // The two reasons differ, so the codes received show which call acted: both operations must
  // carry 0x980777 and neither the second code.
  pair.server->Shutdown(Network::testing::TestError(0x980777));
  pair.server->Shutdown(Network::testing::TestError(0x980778));
  EXPECT_EQ(got.Wait().code, 0x980777u);
  EXPECT_EQ(watched.Wait().code, 0x980777u);
  // The close alert reached the peer.
  Awaited peer;
  pair.client->Receive(MakeBuffers(MutableBuffer(&byte, 1)), peer.Get(), kNoDeadline);
  EXPECT_EQ(peer.Wait().code, 0x9800CFu);
}

TEST_F(SslSocketTest, SendDisplacesAWatchWithSuccess) {
  TlsPair pair = Connected();
  Awaited watched, sent;
  pair.client->WaitExceptionOnWrite(watched.Get(), kNoDeadline);
  std::string text = "after the watch";
  // These 15 bytes could leave in the first attempt, without reaching the queue where the watch
  // waits. The count in watches_ sends the operation there, which ends the watch with code 0.
  pair.client->Send(MakeBuffers(ConstBuffer(text.data(), text.size())), sent.Get(), kNoDeadline);
  EXPECT_EQ(watched.Wait().code, 0u);
  EXPECT_EQ(sent.Wait().code, 0u);
  std::string received(text.size(), '\0');
  Awaited got;
  pair.server->Receive(MakeBuffers(MutableBuffer(received.data(), received.size())), got.Get(),
                       kNoDeadline);
  EXPECT_EQ(got.Wait().code, 0u);
  EXPECT_EQ(received, text);
}

TEST_F(SslSocketTest, StaleErrorQueueDoesNotFailAWaitingReceive) {
  TlsPair pair = Connected();
  // What a failing certificate pair may leave on a pool thread.
  ERR_raise(ERR_LIB_SSL, SSL_R_BAD_LENGTH);
  char byte;
  Awaited got;
  // The first attempt runs on this thread, whose error queue holds the entry raised above.
  // SSL_get_error consults that queue, so without clearing it beforehand an ordinary wait for data
  // would be reported as a library failure.
  pair.server->Receive(MakeBuffers(MutableBuffer(&byte, 1)), got.Get(), kNoDeadline);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(got.Done());
  const char sent = 'x';
  Awaited done;
  pair.client->Send(MakeBuffers(ConstBuffer(&sent, 1)), done.Get(), kNoDeadline);
  EXPECT_EQ(done.Wait().code, 0u);
  EXPECT_EQ(got.Wait().code, 0u);
  EXPECT_EQ(byte, 'x');
  // Leaves the queue of the test thread empty for the tests that follow.
  ERR_clear_error();
}

TEST_F(SslSocketTest, ErrorQueueFoldsOldestFirst) {
  InitOpenSsl();  // the error texts
  ERR_clear_error();
  const Error context = VARDENT_ERROR(0x9800C8, "test", 1, "Test", "SSL_read");
  // With an empty queue the context comes back unwrapped, so both texts are equal.
  EXPECT_EQ(ErrorToText(Socket::ProcessErrorQueue(context)), ErrorToText(context));

  ERR_raise(ERR_LIB_SSL, SSL_R_BAD_LENGTH);
  ERR_raise(ERR_LIB_SSL, SSL_R_UNEXPECTED_EOF_WHILE_READING);
  const Error folded = Socket::ProcessErrorQueue(context);
  // Folding must also drain the queue, or the entries would be counted against a later call on
  // this thread.
  EXPECT_EQ(ERR_peek_error(), 0u);
  EXPECT_EQ(folded.GetCode(), 0x9800D1u);
  const std::string text = ErrorToText(folded);
  // E, then (P, Q) nested once more, each entry in queue order.
  const size_t outer = text.find("SSL error '");
  const size_t read = text.find("SSL_read");
  // Searched from just behind the first match, which would otherwise be found again.
  const size_t inner = text.find("SSL error '", outer + 1);
  const size_t first = text.find("bad length");
  const size_t second = text.find("unexpected eof while reading");
  ASSERT_NE(inner, std::string::npos) << text;
  EXPECT_LT(outer, read) << text;
  EXPECT_LT(read, inner) << text;
  EXPECT_LT(inner, first) << text;
  EXPECT_LT(first, second) << text;
  // npos is the largest size_t, so the comparison above would also pass if the second text were
  // missing.
  EXPECT_NE(second, std::string::npos) << text;
  EXPECT_TRUE(Contains(text, "OPENSSL error: 0x")) << text;
}

TEST_F(SslSocketTest, HandshakeWithASilentPeerTimesOut) {
  // BeginAccept works out its deadline from this value when it is called, so it has to be set
  // first.
  Network::AsyncStream::SetDefaultTimeout(std::chrono::milliseconds(200));
  // `client` stays in scope and so stays connected without sending anything. Were it closed, the
  // handshake would meet the end of the stream and not the deadline.
  auto [client, server] = Pair();
  auto tls = std::make_shared<Socket>(server, ContextFor(ServerSide()));
  Awaited accepted;
  tls->BeginAccept(accepted.Get());
  EXPECT_EQ(accepted.Wait().code, 0x980192u);
}

TEST_F(SslSocketTest, ShutdownRacingTransfersEndsEachOnce) {
  // Bounded: each round races one Shutdown against a send and a receive of
  // both sides; every completion must come exactly once.
  for (int round = 0; round < 20; ++round) {
    TlsPair pair = Connected();
    // 256 KiB in each direction makes it likely that the shutdown falls into the middle of a
    // transfer. Both sends only read `data`, so they can share it.
    std::string data = Pattern(256 * 1024, round);
    std::string sink(data.size(), '\0');
    std::string back(data.size(), '\0');
    Awaited sent, got, sent_back, got_back;
    pair.server->Receive(MakeBuffers(MutableBuffer(sink.data(), sink.size())), got.Get(),
                         kNoDeadline);
    pair.client->Receive(MakeBuffers(MutableBuffer(back.data(), back.size())), got_back.Get(),
                         kNoDeadline);
    // Captures the pair by reference, so the thread is joined before the round ends.
    std::thread closer([&] { pair.client->Shutdown(Network::testing::TestError()); });
    pair.client->Send(MakeBuffers(ConstBuffer(data.data(), data.size())), sent.Get(), kNoDeadline);
    pair.server->Send(MakeBuffers(ConstBuffer(data.data(), data.size())), sent_back.Get(),
                      kNoDeadline);
    closer.join();
    // Ends what may still be pending on the server, whose operations have no deadline to end them.
    pair.server->Shutdown(Network::testing::TestError());
    for (Awaited* awaited : {&sent, &got, &sent_back, &got_back}) {
      // The race decides whether an operation succeeds or fails, so both are accepted; only the
      // value ~0u fails the check.
      EXPECT_NE(awaited->Wait().code, ~0u);
    }
  }
}

}  // namespace
}  // namespace Vardent::Ssl
