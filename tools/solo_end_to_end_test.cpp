// The service executable alone (Solo) driven end to end over loopback with
// the independent client of mds_wire.h: the whole request catalogue with
// exact answers, crashes and restarts under pipelined load, and TLS.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/file_test_util.h"
#include "network/free_port_test_util.h"
#include "ssl/certificates_test_util.h"
#include "tools/mds_wire.h"
#include "tools/solo_server_test_util.h"

namespace Vardent::Tools {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using testing::kBlock;
using testing::kDisabled;
using testing::kIoTimeout;
using testing::kSolo;
using testing::SoloServer;

constexpr uint32_t kNotMain = 0x980097;
constexpr uint32_t kNotFound = 0x980028;
constexpr uint32_t kWrongIndexedChange = 0x98004D;
constexpr uint32_t kSnapshotInUse = 0x980034;
constexpr uint32_t kFailed = 0x980001;

uint64_t NowMicros() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
}

std::string Hex(uint64_t value) {
  char text[32];
  std::snprintf(text, sizeof(text), "%#llx", static_cast<unsigned long long>(value));
  return text;
}

// The one snapshot file of the folder and its digest.
std::pair<std::string, std::string> OnlySnapshot(const std::string& dir) {
  std::vector<fs::path> found;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("snapshot.", 0) == 0 && name.size() == 9 + 64) found.push_back(entry.path());
  }
  EXPECT_EQ(found.size(), 1u);
  if (found.empty()) return {};
  const std::string hex = found[0].filename().string().substr(9);
  std::string digest;
  for (size_t i = 0; i < hex.size(); i += 2)
    digest.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return {found[0].string(), digest};
}

// The whole catalogue on a fresh Solo server, each request with its result
// code and exact answer, in one order that builds on what came before.
void WalkThroughCatalogue(SoloServer& server, const TlsClient* tls) {
  Connection client(server.Port(), kIoTimeout, tls);
  std::set<uint64_t> seen;
  auto call = [&](uint64_t id, const std::string& fields, uint32_t code,
                  const std::string& answer = "") {
    SCOPED_TRACE(NameOf(id));
    seen.insert(id);
    const Response response = client.Call(id, fields);
    EXPECT_EQ(response.code, code) << Hex(response.code);
    EXPECT_EQ(response.fields, answer);
    return response;
  };
  const std::string path = "w/a";

  call(Id::kGetState, "", 0, WireBytes().U8(kSolo).Get());
  call(Id::kGetMaster, "", kNotMain);

  // Two blocks F and F + B, F seeded from the clock in seconds.
  const uint64_t before = static_cast<uint64_t>(std::time(nullptr)) - 1;
  Response block = client.Call(Id::kAllocateChunkIDs, "");
  ASSERT_EQ(block.code, 0u);
  WireReader first(block.fields);
  const uint64_t f = first.U64();
  EXPECT_EQ(first.U32(), kBlock);
  EXPECT_GE(f >> 28, before - 60);  // seeded when the server started
  EXPECT_LE(f >> 28, static_cast<uint64_t>(std::time(nullptr)));
  call(Id::kAllocateChunkIDs, "", 0, WireBytes().U64(f + kBlock).U32(kBlock).Get());
  seen.insert(Id::kAllocateChunkIDs);

  // No storage server registered; the delay is ChunksTableUpdatePeriod, 1 s.
  call(Id::kFetchServerList, "", 0, WireBytes().U16(1).U32(0).Get());
  call(Id::kUpdateChunkTable, WireBytes().U32(0).Get(), 0);

  // A file with a rw_normal lock.
  call(Id::kMkDir, Fields::MkDir("w"), 0);
  const uint64_t t0 = NowMicros();
  Response created =
      client.Call(Id::kExtendedOpenCreate,
                  Fields::ExtendedOpenCreate(path, kCreate, kLockReadWrite, 0, 0, 3, 2, 2, 131072));
  seen.insert(Id::kExtendedOpenCreate);
  ASSERT_EQ(created.code, 0u);
  WireReader createdReader(created.fields);
  const uint64_t lock = createdReader.U64();
  FileInfo info = createdReader.Info();
  EXPECT_NE(lock, 0u);
  EXPECT_GE(info.created, t0);
  EXPECT_LE(info.created, NowMicros());
  EXPECT_EQ(info, (FileInfo{0, info.created, info.created, 131072, 3, 2, 2, 0}));
  auto infoBytes = [](const FileInfo& value) {
    WireBytes out;
    value.Put(out);
    return out;
  };
  auto oldInfoBytes = [](const FileInfo& value) {
    WireBytes out;
    value.PutOld(out);
    return out;
  };

  call(Id::kGetFileInfo, Fields::Path(path), 0, infoBytes(info).Get());
  call(Id::kGetFileInfo, Fields::Path("w/none"), kNotFound);
  call(Id::kGetLockInfo, Fields::PathAndLock(path, lock), 0, WireBytes().U8(kLockReadWrite).Get());
  call(Id::kGetLockInfo, Fields::PathAndLock(path, lock + 1), 0x980411);

  // One fragment: its time becomes the modification time.
  call(Id::kSetFragment,
       Fields::SetFragment(path, lock, 0, 0x1000, 0, 196608, 131072, 0, 3, 2, 2, 131072), 0);
  Response after = client.Call(Id::kGetFileInfo, Fields::Path(path));
  ASSERT_EQ(after.code, 0u);
  info.modified = WireReader(after.fields).Info().modified;
  EXPECT_GE(info.modified, info.created);
  info.size = 131072;
  info.physical = 196608;
  EXPECT_EQ(after.fields, infoBytes(info).Get());

  call(Id::kOldGetFileInfo, Fields::Path(path), 0, oldInfoBytes(info).Get());
  call(Id::kGetFileXInfo, Fields::Path(path), 0,
       infoBytes(info)
           .Str(".type=Vardent.info.0\nfds.count=1\nfds.l.0.id=" + Hex(lock) +
                "\nfds.l.0.mode=rw_normal\n")
           .Get());
  call(Id::kGetFileInfoEx, WireBytes().Str(path).U16(0).Get(), 0x98002C);
  call(Id::kGetFileInfoEx, WireBytes().Str(path).U16(2).Get(), 0,
       infoBytes(info).U64(196608).Get());
  call(Id::kOldGetFileInfoEx, WireBytes().Str(path).U16(2).Get(), 0,
       WireBytes().U64(131072).U8(3).U8(2).U32(131072).U64(196608).Get());
  call(Id::kGetFileList, Fields::Path("w/"), 0, WireBytes().U32(1).Str("a").U64(131072).Get());
  call(Id::kGetFilesInfoList, Fields::Path("w/"), 0,
       WireBytes().U32(1).Str("a").Append(infoBytes(info)).Get());
  call(Id::kOldGetFilesInfoList, Fields::Path("w/"), 0,
       WireBytes().U32(1).Str("a").Append(oldInfoBytes(info)).Get());
  call(Id::kGetFragmentInfo, WireBytes().Str(path).U32(0).Get(), 0,
       WireBytes().U64(0x1000).U32(0).Get());
  call(Id::kGetFragmentInfo, WireBytes().Str(path).U32(1).Get(), 0x98002B);
  call(Id::kGetDirStatistics, Fields::Path("w/"), 0,
       WireBytes().U64(131072).U64(196608).U64(1).Get());
  call(Id::kGetAllocationInfo, WireBytes().Str(path).U64(0).Get(), 0,
       WireBytes().U32(131072).U8(2).U32(1).U32(196608).Get());
  call(Id::kRestoreFragment, WireBytes().U64(0x1000).Get(), 0);

  // Locks on names that exist only through them, in both layouts; the
  // server assigns the ids.
  auto lockId = [&](uint64_t id, const std::string& fields) {
    SCOPED_TRACE(NameOf(id));
    seen.insert(id);
    const Response response = client.Call(id, fields);
    EXPECT_EQ(response.code, 0u) << Hex(response.code);
    EXPECT_EQ(response.fields.size(), 8u);
    return response.fields.size() == 8 ? WireReader(response.fields).U64() : 0;
  };
  const uint64_t l = lockId(Id::kLockFile, Fields::LockFile("w/l", 0, kLockExclusive, 0));
  const uint64_t m = lockId(Id::kOldLockFile,
                            WireBytes().U64(0).U64(0).Str("w/m").U64(0).U8(kLockExclusive).Get());
  EXPECT_NE(l, 0u);
  EXPECT_NE(m, 0u);
  EXPECT_NE(l, m);
  call(Id::kGetLockInfo, Fields::PathAndLock("w/m", m), 0, WireBytes().U8(kLockExclusive).Get());
  call(Id::kGetFileInfo, Fields::Path("w/l"), 0,
       infoBytes(FileInfo{0, ~0ull, ~0ull, 0xFFFFFFFF, 0, 0, 0, 0}).Get());
  call(Id::kUnlockFile, WireBytes().U64(0).U64(0).Str("w/l").U64(l).Get(), 0);
  call(Id::kUnlockFile, WireBytes().U64(0).U64(0).Str("w/m").U64(m).Get(), 0);
  call(Id::kGetLockInfo, Fields::PathAndLock("w/l", l), kNotFound);

  // The older create: no Q (taken as N) and no fragment size on the wire.
  const uint64_t t1 = NowMicros();
  Response old = client.Call(
      Id::kOldExtendedOpenCreate,
      WireBytes().U64(0).U64(0).Str("w/o").U8(kCreate).U64(0).U8(kNoLock).U8(3).U8(2).Get());
  seen.insert(Id::kOldExtendedOpenCreate);
  ASSERT_EQ(old.code, 0u);
  WireReader oldReader(old.fields);
  const uint64_t oldLock = oldReader.U64();
  const uint64_t oldTime = WireReader(old.fields.substr(16)).U64();
  EXPECT_GE(oldTime, t1);
  FileInfo oldInfo{0, oldTime, oldTime, 0, 3, 2, 3, 0};
  EXPECT_EQ(old.fields, WireBytes().U64(oldLock).Append(oldInfoBytes(oldInfo)).Get());
  call(Id::kGetFileInfo, Fields::Path("w/o"), 0, infoBytes(oldInfo).Get());

  // Moves: w/a -> w/b, clone to w/c, swap w/c and w/o, overwrite w/o by w/c, drop w/o.
  call(Id::kRenameFile, Fields::RenameFile(path, "w/b", lock), 0);
  call(Id::kCloneFile, WireBytes().U64(0).U64(0).Str("w/b").Str("w/c").Get(), 0);
  call(Id::kSwapFiles, WireBytes().U64(0).U64(0).Str("w/c").Str("w/o").U64(0).U64(0).Get(), 0);
  call(Id::kRenameFileOverwrite,
       WireBytes().U64(0).U64(0).Str("w/c").Str("w/o").U64(0).U64(0).Get(), 0);
  call(Id::kDropFile, Fields::DropFile("w/o", 0), 0);
  call(Id::kRmDir, WireBytes().U64(0).U64(0).Str("w").Get(), 0x9800A0);
  call(Id::kSetNKQ, WireBytes().U64(0).U8(3).U8(2).U8(3).Get(), 0);
  Response listed = client.Call(Id::kGetFilesInfoList, Fields::Path("w/"));
  ASSERT_EQ(listed.code, 0u);
  const std::map<std::string, FileInfo> names = WireReader(listed.fields).NameInfos();
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(names.begin()->first, "b");
  EXPECT_EQ(names.begin()->second.q, 3);  // SetNKQ raised Q of every K 2 file
  EXPECT_EQ(names.begin()->second.size, 131072u);

  // A change that carries an index is a replay, which only a slave takes.
  call(Id::kMkDir, WireBytes().U64(5).U64(0).Str("w/x").Get(), kWrongIndexedChange);
  call(Id::kInquireTransactions, WireBytes().U64(0).U64(100).Str("127.0.0.1:1").Get(), kNotMain);

  // The live snapshot: downloadable whole, not droppable.
  const auto [snapshot, digest] = OnlySnapshot(server.Dir().Path());
  call(Id::kDownloadSnapshot, digest, 0,
       WireBytes().U64(fs::file_size(snapshot)).Raw(Vardent::testing::ReadFile(snapshot)).Get());
  // From an offset: the rest alone, and beyond the end a failure.
  const std::string whole = Vardent::testing::ReadFile(snapshot);
  call(Id::kDownloadSnapshotFrom, WireBytes().Raw(digest).U64(3).Get(), 0,
       WireBytes().U64(whole.size() - 3).Raw(whole.substr(3)).Get());
  call(Id::kDownloadSnapshotFrom, WireBytes().Raw(digest).U64(whole.size() + 1).Get(), kFailed);
  call(Id::kDropSnapshot, digest, kSnapshotInUse);
  call(Id::kFlushDatabase, "", 0);

  // Every id of the catalogue was asked.
  for (uint64_t id : CatalogueIds()) EXPECT_TRUE(seen.count(id)) << NameOf(id);

  // An unknown id is never answered, and what follows it is never read.
  client.SendRaw(WireBytes().U64(0x0123456789abcdef).U64(99).Get());
  client.Send(Id::kGetState, "");
  EXPECT_EQ(client.TryReceive(), std::nullopt);
}

TEST(SoloEndToEnd, AnswersTheWholeCatalogue) {
  SoloServer server;
  server.Start();
  WalkThroughCatalogue(server, nullptr);
  EXPECT_EQ(server.Terminate(), 0);
}

TEST(SoloEndToEnd, AnswersOverTlsAndRefusesUntrustedClients) {
  Ssl::testing::TestCertificates certificates;
  SoloServer server(testing::Security(certificates));
  const TlsClient trusted{certificates.ca.certificate, certificates.client.certificate,
                          certificates.client.key};
  server.Start(&trusted);
  WalkThroughCatalogue(server, &trusted);

  const TlsClient untrusted{certificates.ca.certificate, certificates.other_client.certificate,
                            certificates.other_client.key};
  const TlsClient anonymous{certificates.ca.certificate, "", ""};
  for (const TlsClient* client : {&untrusted, &anonymous}) {
    bool answered = false;
    try {
      Connection connection(server.Port(), kIoTimeout, client);
      answered = connection.Call(Id::kGetState, "").code == 0;
    } catch (const std::runtime_error&) {
    }
    EXPECT_FALSE(answered);
  }
  // Nor does plain TCP get through.
  bool answered = false;
  try {
    Connection plain(server.Port(), milliseconds(2000));
    answered = plain.Call(Id::kGetState, "").code == 0;
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(answered);
  EXPECT_EQ(server.Terminate(), 0);
}

// Clients that keep trying to connect while the server starts, each sending
// its requests the moment it is connected: every request is answered, as
// none is read before the handlers of every module are in place.
TEST(SoloEndToEnd, RequestsSentWhileTheServerStartsAreAllAnswered) {
  constexpr int kClients = 4;
  // Short, so that a client connects as soon as the server listens, well
  // before it has finished starting.
  constexpr auto kRetryPause = std::chrono::microseconds(100);
  SoloServer server;
  server.Launch();
  std::vector<std::string> failures(kClients);
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      try {
        const auto until = std::chrono::steady_clock::now() + testing::kPatience;
        std::unique_ptr<Connection> connection;
        while (connection == nullptr) {
          try {
            connection = std::make_unique<Connection>(server.Port(), kIoTimeout);
          } catch (const std::runtime_error&) {
            if (std::chrono::steady_clock::now() > until) throw;
            std::this_thread::sleep_for(kRetryPause);
          }
        }
        // Both in the first write: the last handler to be registered, and a
        // change.
        connection->HoldSends();
        const uint64_t state = connection->Send(Id::kGetState, "");
        const uint64_t made =
            connection->Send(Id::kMkDir, Fields::MkDir("early" + std::to_string(i)));
        connection->FlushSends();
        for (int answers = 0; answers < 2; ++answers) {
          const Response response = connection->Receive();
          if (response.invoke == state && response.fields != std::string(1, char(kSolo)))
            failures[i] = "GetState answered code " + Hex(response.code) + ", not Solo";
          if (response.invoke == made && response.code != 0)
            failures[i] = "MkDir answered " + Hex(response.code);
        }
      } catch (const std::runtime_error& error) {
        failures[i] = error.what();
      }
    });
  }
  for (std::thread& client : clients) client.join();
  for (int i = 0; i < kClients; ++i) EXPECT_EQ(failures[i], "") << "client " << i;
  EXPECT_EQ(server.Terminate(), 0);
  EXPECT_EQ(server.Out().find("Acceptor for request not found"), std::string::npos) << server.Out();
}

// A disk rated against thresholds it cannot reach takes the server out of
// service; without the section nothing is measured.
TEST(SoloEndToEnd, ASlowDiskDisablesTheServer) {
  const std::string unreachable =
      "<DisksDiagnostics><ControlPeriod><Milliseconds>50</Milliseconds></ControlPeriod>"
      "<ControlPeriodsCount>1</ControlPeriodsCount><RatingThreshold>1000000</RatingThreshold>"
      "<MetaOperationThreshold>1000000000</MetaOperationThreshold>"
      "<RWRateThreshold>1000000000</RWRateThreshold></DisksDiagnostics>";
  for (const bool diagnosed : {true, false}) {
    SCOPED_TRACE(diagnosed);
    SoloServer server(diagnosed ? unreachable : "");
    // The rating may fall due while the start's snapshot is written.
    server.Start(nullptr, diagnosed ? kDisabled : kSolo);
    Connection client(server.Port(), kIoTimeout);
    // Journal writes keep the disk busy until the rating falls due; without
    // the section, a second of them changes nothing.
    uint32_t refused = 0;
    const auto until =
        std::chrono::steady_clock::now() + (diagnosed ? testing::kPatience : milliseconds(1000));
    for (int i = 0; refused == 0 && std::chrono::steady_clock::now() < until; ++i)
      refused = client.Call(Id::kMkDir, Fields::MkDir("d" + std::to_string(i))).code;
    EXPECT_EQ(refused, diagnosed ? kNotMain : 0u);
    if (diagnosed) {
      EXPECT_TRUE(server.WaitLog("Low disk performance."));
      EXPECT_TRUE(server.WaitLog("State changed to DISABLED."));
    } else {
      EXPECT_EQ(server.Out().find("DISABLED"), std::string::npos);
    }
    EXPECT_EQ(client.Call(Id::kGetState, "").fields,
              std::string(1, char(diagnosed ? kDisabled : kSolo)));
    EXPECT_EQ(server.Terminate(), 0);
  }
}

}  // namespace
}  // namespace Vardent::Tools
