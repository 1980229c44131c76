// The layout of every request class, checked byte for byte in both directions over loopback TCP.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/exception.h"
#include "common/file_lx.h"
#include "common/file_test_util.h"
#include "requests/catalogue_test_util.h"
#include "requests/fragment_ids.h"
#include "requests/mds_requests.h"
#include "requests/mds_transaction_requests.h"
#include "requests/old_layouts_test_util.h"
#include "requests/redundancy_requests.h"
#include "requests/ss_requests.h"
#include "requests/wire_bytes_test_util.h"

namespace Vardent {
namespace {

using testing::ChainTest;
using testing::RawPeer;
using testing::WireBytes;

// One request class: its id, what a client sends and what a server answers,
// as values and as the bytes that follow each header.
struct Row {
  // Labels the row's failures, and is the key under which FieldByteCountsOfTheRecords finds it.
  // Two rows of one class need different names, as GetChunksTable and GetChunksTable/empty have,
  // since a second emplace under the same key is ignored.
  std::string name;
  // Written out as a number in the rows, so that a changed id in a class fails the comparison in
  // ClientSide. OldLockFile and OldExtendedOpenCreate take kType instead, because they share the
  // id of the current class.
  uint64_t type;
  // A client-side object with the request values set.
  std::function<std::shared_ptr<ShortRequest>()> client;
  // A server-side object whose handler fills the response values, or fails
  // with TestFailure().
  std::function<std::shared_ptr<ShortRequest>(bool fail)> server;
  std::string request;   // fields after the 16-byte header
  std::string response;  // fields after the 12-byte header; "" when none
  // Checks the client object once its response was read and its handler ran.
  std::function<void(ShortRequest&)> checkClient = nullptr;
  // Whether the client object, answering with what it read, sends the same
  // bytes again.
  bool reanswers = true;
};

// The one failure both kinds of server object report: Answer passes it to the completion, Serve
// throws it. ServerFails builds it again to learn the code it expects, so each call must give the
// same code.
Error TestFailure() {
  return Error(0x980028, 1, Trace::Text("requests/test"), Trace::Text("Serve"),
               Trace::Text("File '%1%' not found"));
}

// A client object of class X, filled by `fill`.
template <class X>
std::function<std::shared_ptr<ShortRequest>()> Ask(std::function<void(X&)> fill = nullptr) {
  // The returned function builds a new object on every call, so no fields are left over from an
  // earlier use. Without `fill` the object keeps what its constructor set.
  return [fill] {
    auto request = std::make_shared<X>();
    if (fill) fill(*request);
    return std::shared_ptr<ShortRequest>(request);
  };
}

// A server object of a class without a ServerCallback (transactions, the
// storage-server requests): its handler fills the response through `fill`.
template <class X>
std::function<std::shared_ptr<ShortRequest>(bool)> Answer(std::function<void(X&)> fill = nullptr) {
  return [fill](bool fail) {
    auto request = std::make_shared<X>();
    // A raw pointer, because a shared_ptr captured by a handler that the object itself stores
    // would keep the object alive for good. The caller holds the request while the handler runs.
    X* self = request.get();  // the handler is taken out before it runs
    request->SetHandler(RequestHandler([self, fill, fail](RequestCompletion done) {
      if (fail) return done(TestFailure());
      if (fill) fill(*self);
      done(Success());
    }));
    return std::shared_ptr<ShortRequest>(request);
  };
}

// A server object built through X's server-side constructor.
template <class X>
std::function<std::shared_ptr<ShortRequest>(bool)> Serve(typename X::ServerCallback callback) {
  return [callback](bool fail) {
    // Callbacks differ in their parameters from class to class, so the failing one takes whatever
    // it is given. It throws where Answer calls done with the error; ServerFails expects the same
    // code from both, so an exception of the callback has to come out of the handler as its
    // result.
    typename X::ServerCallback failing = [](auto&&...) { throw TestFailure(); };
    return std::shared_ptr<ShortRequest>(std::make_shared<X>(fail ? failing : callback));
  };
}

// Distinct bytes in every element, so that a swapped or shifted element shows.
FileInfo SampleInfo(uint64_t seed) {
  // The seed is added to the 64-bit elements only, and the small seeds used here change just their
  // lowest byte: seed 2 gives a logical size of 0x010203040506070A. In a response with several
  // records the seeds tell which record landed where.
  FileInfo info;
  info.logicalSize = 0x0102030405060708 + seed;
  info.modificationTime = 0x1112131415161718 + seed;
  info.creationTime = 0x2122232425262728 + seed;
  info.fragmentSize = 0x31323334;
  info.n = 0x41;
  info.k = 0x42;
  info.q = 0x43;
  info.physicalSize = 0x5152535455565758 + seed;
  return info;
}

WireBytes& Info(WireBytes& bytes, const FileInfo& info) {
  // The elements follow each other without padding or a length: 8 + 8 + 8 + 4 + 1 + 1 + 1 + 8 = 39
  // bytes. Creation time is third, so a reader of the older record would go wrong from byte 16 on.
  return bytes.U64(info.logicalSize)
      .U64(info.modificationTime)
      .U64(info.creationTime)
      .U32(info.fragmentSize)
      .U8(info.n)
      .U8(info.k)
      .U8(info.q)
      .U64(info.physicalSize);
}

WireBytes& OlderInfo(WireBytes& bytes, const FileInfo& info) {
  // Without creation time and Q the record is 8 + 8 + 4 + 1 + 1 + 8 = 30 bytes, 9 fewer than the
  // current one.
  return bytes.U64(info.logicalSize)
      .U64(info.modificationTime)
      .U32(info.fragmentSize)
      .U8(info.n)
      .U8(info.k)
      .U64(info.physicalSize);
}

std::string InfoBytes(const FileInfo& info) {
  WireBytes bytes;
  return Info(bytes, info).Get();
}
std::string OlderInfoBytes(const FileInfo& info) {
  WireBytes bytes;
  return OlderInfo(bytes, info).Get();
}

MdsRequests::SnapshotDigest SampleDigest() {
  MdsRequests::SnapshotDigest digest;
  // Counts up from 0xA0, so the 32 bytes run from 0xA0 to 0xBF and none repeats; a digest shifted
  // by one byte no longer compares equal.
  for (size_t i = 0; i < digest.size(); ++i) digest[i] = static_cast<uint8_t>(0xA0 + i);
  return digest;
}
std::string DigestBytes() {
  const MdsRequests::SnapshotDigest digest = SampleDigest();
  return std::string(digest.begin(), digest.end());
}

std::vector<uint64_t> Ids(uint64_t count) {
  std::vector<uint64_t> ids;
  // Fragment numbers go up from 0x1000 while the chunk index runs from 0 to 15 and starts over:
  // for i = 17 the pair is fragment 0x1011 and index 1.
  for (uint64_t i = 0; i < count; ++i) ids.push_back(MakeChunkId(0x1000 + i, i % 16));
  return ids;
}

using testing::OldExtendedOpenCreate;
using testing::OldLockFile;

const char kPath[] = "dir/sub/file";

std::vector<Row> TransactionRows() {
  using namespace MdsRequests;
  // Except for SetNKQ, which has one, each request here begins with two 64-bit zeros: the index
  // and the time, which a plain request writes as 0. A string goes out as a 4-byte length and its
  // bytes, so "dir" takes 7.
  std::vector<Row> rows;
  rows.push_back({"SetFragment", 0xb6eb714e6c127de8, Ask<SetFragment>([](SetFragment& r) {
                    r.path = kPath;
                    r.lockId = 0x1011121314151617;
                    r.fragmentIndex = 0x21222324;
                    r.fragmentId = 0x3132333435363738;
                    r.oldFragmentId = 0x4142434445464748;
                    r.physicalSize = 0x51525354;
                    // Added modulo 2^64 this takes 0x1000 away: 0x3000 + 0xFFFFFFFFFFFFF000 gives
                    // 0x2000. The field is unsigned, so a negative change has to be sent in this
                    // form.
                    r.logicalSize = ~uint64_t{0xFFF};  // relative: minus 0x1000
                    r.relative = 1;
                    r.n = 6;
                    r.k = 4;
                    r.q = 5;
                    r.fragmentSize = 0x61626364;
                  }),
                  Answer<SetFragment>(),
                  WireBytes()
                      .U64(0)
                      .U64(0)
                      .Str(kPath)
                      .U64(0x1011121314151617)
                      .U32(0x21222324)
                      .U64(0x3132333435363738)
                      .U64(0x4142434445464748)
                      .U32(0x51525354)
                      .U64(~uint64_t{0xFFF})
                      .U8(1)
                      .U8(6)
                      .U8(4)
                      .U8(5)
                      .U32(0x61626364)
                      .Get(),
                  ""});
  rows.push_back({"MkDir", 0xf0eae5eb89924f59, Ask<MkDir>([](MkDir& r) { r.path = "dir/new"; }),
                  Answer<MkDir>(), WireBytes().U64(0).U64(0).Str("dir/new").Get(), ""});
  rows.push_back({"RmDir", 0xaf74fbd29d5ac567, Ask<RmDir>([](RmDir& r) { r.path = "dir/old"; }),
                  Answer<RmDir>(), WireBytes().U64(0).U64(0).Str("dir/old").Get(), ""});
  rows.push_back({"DropFile", 0x240f885d2fe24a29, Ask<DropFile>([](DropFile& r) {
                    r.path = kPath;
                    r.lockId = 0x0102030405060708;
                  }),
                  Answer<DropFile>(),
                  WireBytes().U64(0).U64(0).Str(kPath).U64(0x0102030405060708).Get(), ""});
  // Only the source's lock id is sent; RenameFileOverwrite below adds the target's as one more
  // 64-bit field at the end and has a type id of its own.
  rows.push_back({"RenameFile", 0x888de6b417f6252d, Ask<RenameFile>([](RenameFile& r) {
                    r.sourcePath = "a/from";
                    r.targetPath = "b/to";
                    r.sourceLockId = 0x77;
                  }),
                  Answer<RenameFile>(),
                  WireBytes().U64(0).U64(0).Str("a/from").Str("b/to").U64(0x77).Get(), ""});
  rows.push_back({"RenameFileOverwrite", 0x52b5ef1356916d24,
                  Ask<RenameFileOverwrite>([](RenameFileOverwrite& r) {
                    r.sourcePath = "a/from";
                    r.targetPath = "b/to";
                    r.sourceLockId = 0x77;
                    r.targetLockId = 0x88;
                  }),
                  Answer<RenameFileOverwrite>(),
                  WireBytes().U64(0).U64(0).Str("a/from").Str("b/to").U64(0x77).U64(0x88).Get(),
                  ""});
  rows.push_back({"SwapFiles", 0xdb6f286355c2484b, Ask<SwapFiles>([](SwapFiles& r) {
                    r.firstPath = "one";
                    r.secondPath = "two";
                    r.firstLockId = 0x11;
                    r.secondLockId = 0x22;
                  }),
                  Answer<SwapFiles>(),
                  WireBytes().U64(0).U64(0).Str("one").Str("two").U64(0x11).U64(0x22).Get(), ""});
  rows.push_back({"CloneFile", 0xa6cb3e4ae41e4c1c, Ask<CloneFile>([](CloneFile& r) {
                    r.sourcePath = "orig";
                    r.targetPath = "copy";
                  }),
                  Answer<CloneFile>(), WireBytes().U64(0).U64(0).Str("orig").Str("copy").Get(),
                  ""});
  // Lock id before lock type; the master answers the id it chose for 0.
  rows.push_back({"LockFile", 0x3f6142ca45a93666, Ask<LockFile>([](LockFile& r) {
                    r.path = kPath;
                    // The response is read into this same field, so on the client object it turns
                    // into 0xABCDEF0123456789, which is what the second half of ClientSide sends
                    // back.
                    r.lockId = 0;
                    r.lockType = 2;
                    r.unlockId = 0x99;
                  }),
                  Answer<LockFile>([](LockFile& r) { r.lockId = 0xABCDEF0123456789; }),
                  WireBytes().U64(0).U64(0).Str(kPath).U64(0).U8(2).U64(0x99).Get(),
                  WireBytes().U64(0xABCDEF0123456789).Get()});
  rows.push_back({"UnlockFile", 0xa798cda317bc5c94, Ask<UnlockFile>([](UnlockFile& r) {
                    r.path = kPath;
                    r.lockId = 0x5A;
                  }),
                  Answer<UnlockFile>(), WireBytes().U64(0).U64(0).Str(kPath).U64(0x5A).Get(), ""});
  // Lock type before lock id; N, K, Q and the fragment size are elements of
  // the FileInfo, which the response sends whole.
  rows.push_back({"ExtendedOpenCreate", 0x99333204db5df62a,
                  Ask<ExtendedOpenCreate>([](ExtendedOpenCreate& r) {
                    r.path = kPath;
                    r.flags = 0x03;
                    r.lockType = 1;
                    r.lockId = 0x1234;
                    r.unlockId = 0x5678;
                    // Just these four elements of the record travel in the request. The response
                    // replaces the whole record, which is why N on the client ends as 0x41 and not
                    // 6.
                    r.info.n = 6;
                    r.info.k = 4;
                    r.info.q = 5;
                    r.info.fragmentSize = 0x00400000;
                  }),
                  Answer<ExtendedOpenCreate>([](ExtendedOpenCreate& r) {
                    r.lockId = 0x4321;
                    r.info = SampleInfo(0);
                  }),
                  WireBytes()
                      .U64(0)
                      .U64(0)
                      .Str(kPath)
                      .U8(0x03)
                      .U8(1)
                      .U64(0x1234)
                      .U64(0x5678)
                      .U8(6)
                      .U8(4)
                      .U8(5)
                      .U32(0x00400000)
                      .Get(),
                  WireBytes().U64(0x4321).Raw(InfoBytes(SampleInfo(0))).Get()});
  // No time: 11 bytes of fields.
  rows.push_back({"SetNKQ", 0x7cff6b0c5e354293, Ask<SetNKQ>([](SetNKQ& r) {
                    r.n = 6;
                    r.k = 4;
                    r.q = 5;
                  }),
                  Answer<SetNKQ>(), WireBytes().U64(0).U8(6).U8(4).U8(5).Get(), ""});
  // The older layouts keep the current ids once read.
  rows.push_back({"OldLockFile", LockFile::kType, Ask<OldLockFile>([](OldLockFile& r) {
                    // Has no unlock id, the last field of the current layout. The type id is the
                    // same, so the id alone does not tell a server which of the two layouts
                    // follows.
                    r.path = kPath;
                    r.lockId = 0x31;
                    r.lockType = 1;
                  }),
                  Answer<OldLockFile>([](OldLockFile& r) { r.lockId = 0x32; }),
                  WireBytes().U64(0).U64(0).Str(kPath).U64(0x31).U8(1).Get(),
                  WireBytes().U64(0x32).Get()});
  rows.push_back({"OldExtendedOpenCreate", ExtendedOpenCreate::kType,
                  Ask<OldExtendedOpenCreate>([](OldExtendedOpenCreate& r) {
                    // Lock id and lock type change places against the current layout, and unlock
                    // id, Q and fragment size are absent: 1 + 8 + 1 + 1 + 1 = 12 bytes after the
                    // path in place of 25.
                    r.path = kPath;
                    r.flags = 0x01;
                    r.lockId = 0x41;
                    r.lockType = 2;
                    r.info.n = 3;
                    r.info.k = 2;
                  }),
                  Answer<OldExtendedOpenCreate>([](OldExtendedOpenCreate& r) {
                    r.lockId = 0x42;
                    r.info = SampleInfo(1);
                  }),
                  WireBytes().U64(0).U64(0).Str(kPath).U8(0x01).U64(0x41).U8(2).U8(3).U8(2).Get(),
                  WireBytes().U64(0x42).Raw(OlderInfoBytes(SampleInfo(1))).Get(),
                  // Read into the older record; answers are written from the
                  // current one.
                  [](ShortRequest& request) {
                    auto& old = static_cast<OldExtendedOpenCreate&>(request);
                    EXPECT_EQ(old.lockId, 0x42u);
                    EXPECT_EQ(old.older, Vardent::Deprecated::FileInfo(SampleInfo(1)));
                  },
                  false});
  return rows;
}

// The response's file region fills the client's file from offset 0.
Row DownloadRow(const std::string& name, const testing::TempDir& dir, const std::string& body) {
  using MdsRequests::DownloadSnapshot;
  // The row's name also names its files, so rows that share a directory need different names.
  const std::string path = dir / (name + ".download");
  auto snapshot = testing::MakeFile(dir / (name + ".snapshot"), body);
  auto download = testing::MakeFile(path, "");
  // Held by shared_ptr because the client's callback sets it and the check reads it after this
  // function has returned.
  auto downloaded = std::make_shared<bool>(false);
  return {name,
          0x7da48ed71fa68742,
          [download, downloaded] {
            // ClientSide later has this object answer as well, and what it sends must be the body
            // again, now out of the file it downloaded into.
            return std::shared_ptr<ShortRequest>(std::make_shared<DownloadSnapshot>(
                download, SampleDigest(), [downloaded] { *downloaded = true; }));
          },
          Serve<DownloadSnapshot>(
              [snapshot](std::shared_ptr<File>& file, const MdsRequests::SnapshotDigest& digest) {
                EXPECT_EQ(digest, SampleDigest());
                file = snapshot;
              }),
          DigestBytes(),
          WireBytes().U64(body.size()).Raw(body).Get(),
          [path, downloaded, body](ShortRequest&) {
            EXPECT_TRUE(*downloaded);
            EXPECT_EQ(testing::ReadFile(path), body);
          }};
}

// The response's file region fills the client's file from the offset it
// asked for, after the bytes it held.
Row DownloadFromRow(const std::string& name, const testing::TempDir& dir, const std::string& body,
                    uint64_t offset) {
  using MdsRequests::DownloadSnapshotFrom;
  const std::string path = dir / (name + ".download");
  auto snapshot = testing::MakeFile(dir / (name + ".snapshot"), body);
  // Starts with the part of the body before the offset. With offset 9 that is "snapshot ", and the
  // answer brings a length of 16 and the other 16 of the 25 bytes. The final check compares the
  // whole file, so a region written at the wrong offset shows.
  auto download = testing::MakeFile(path, body.substr(0, offset));
  auto downloaded = std::make_shared<bool>(false);
  return {name,
          0xf10294e100d90941,
          [download, downloaded, offset] {
            return std::shared_ptr<ShortRequest>(std::make_shared<DownloadSnapshotFrom>(
                download, SampleDigest(), offset, [downloaded] { *downloaded = true; }));
          },
          Serve<DownloadSnapshotFrom>([snapshot, offset](std::shared_ptr<File>& file,
                                                         const MdsRequests::SnapshotDigest& digest,
                                                         const uint64_t& asked) {
            EXPECT_EQ(digest, SampleDigest());
            EXPECT_EQ(asked, offset);
            // The whole snapshot is handed over; skipping the first `offset` bytes is left to the
            // request class, as the expected response, length included, covers only the rest.
            file = snapshot;
          }),
          WireBytes().Raw(DigestBytes()).U64(offset).Get(),
          WireBytes().U64(body.size() - offset).Raw(body.substr(offset)).Get(),
          [path, downloaded, body](ShortRequest&) {
            EXPECT_TRUE(*downloaded);
            EXPECT_EQ(testing::ReadFile(path), body);
          }};
}

std::vector<Row> QueryRows(const testing::TempDir& dir) {
  using namespace MdsRequests;
  // These requests carry no index or time: their fields start directly after the header. In the
  // server callbacks a const reference is a field read from the request, and a plain reference is
  // one the response will send.
  std::vector<Row> rows;
  rows.push_back({"FetchServerList", 0x93a4451c1eec1b88, Ask<FetchServerList>(),
                  Serve<FetchServerList>([](uint16_t& delay, std::vector<std::string>& servers) {
                    delay = 4464;
                    servers = {"10.0.0.1:7000", "10.0.0.2:7000"};
                  }),
                  "", WireBytes().U16(4464).Strings({"10.0.0.1:7000", "10.0.0.2:7000"}).Get()});
  // Equal keys in the multimap's order.
  rows.push_back(
      {"UpdateChunkTable", 0xb9a7cb42dd584a74, Ask<UpdateChunkTable>([](UpdateChunkTable& r) {
         // Inserted with "b:2" first, but written sorted: "a:1" twice, then "b:2". Entries of one
         // key keep the order they were inserted in, so 0x10 stays before 0x21.
         r.chunks = {{"b:2", 0x30}, {"a:1", 0x10}, {"a:1", 0x21}};
       }),
       Serve<UpdateChunkTable>([](const std::multimap<std::string, uint64_t>& chunks) {
         // Counting is enough here, because ServerSide has already compared the entries by sending
         // the request out again.
         EXPECT_EQ(chunks.size(), 3u);
       }),
       WireBytes().U32(3).Str("a:1").U64(0x10).Str("a:1").U64(0x21).Str("b:2").U64(0x30).Get(),
       ""});
  rows.push_back(
      {"RestoreFragment", 0x8e8b0e89bfe24323,
       Ask<RestoreFragment>([](RestoreFragment& r) { r.fragmentId = 0x0807060504030201; }),
       Serve<RestoreFragment>([](const uint64_t& id) { EXPECT_EQ(id, 0x0807060504030201u); }),
       WireBytes().U64(0x0807060504030201).Get(), ""});
  rows.push_back({"AllocateChunkIDs", 0xab6e2446f3d0d03b, Ask<AllocateChunkIDs>(),
                  Serve<AllocateChunkIDs>([](uint64_t& first, uint32_t& count) {
                    first = 0x1000000000000010;
                    count = 0x00010000;
                  }),
                  "", WireBytes().U64(0x1000000000000010).U32(0x00010000).Get()});
  rows.push_back({"GetFileInfo", 0x86d782432ca241eb,
                  Ask<GetFileInfo>([](GetFileInfo& r) { r.path = kPath; }),
                  Serve<GetFileInfo>([](const std::string& path, FileInfo& info) {
                    EXPECT_EQ(path, kPath);
                    info = SampleInfo(2);
                  }),
                  WireBytes().Str(kPath).Get(), InfoBytes(SampleInfo(2))});
  rows.push_back({"Deprecated::GetFileInfo", 0x1f73ab05640b389e,
                  Ask<MdsRequests::Deprecated::GetFileInfo>(
                      [](MdsRequests::Deprecated::GetFileInfo& r) { r.path = kPath; }),
                  Serve<MdsRequests::Deprecated::GetFileInfo>(
                      [](const std::string&, Vardent::Deprecated::FileInfo& info) {
                        // This request has a type id of its own, unlike the older lock and open
                        // layouts, so the id alone settles that the answer is the 30-byte record.
                        info = Vardent::Deprecated::FileInfo(SampleInfo(3));
                      }),
                  WireBytes().Str(kPath).Get(), OlderInfoBytes(SampleInfo(3))});
  rows.push_back(
      {"GetFileXInfo", 0xb203ae7e1dc18be4,
       Ask<GetFileXInfo>([](GetFileXInfo& r) { r.path = kPath; }),
       Serve<GetFileXInfo>([](const std::string&, FileInfo& info, std::string& text) {
         info = SampleInfo(4);
         text = ".type=Vardent.info.0\nfds.count=0\n";
       }),
       WireBytes().Str(kPath).Get(),
       WireBytes().Raw(InfoBytes(SampleInfo(4))).Str(".type=Vardent.info.0\nfds.count=0\n").Get()});
  rows.push_back({"GetFileInfoEx", 0xa5a7a167f97faeb0, Ask<GetFileInfoEx>([](GetFileInfoEx& r) {
                    r.path = kPath;
                    r.prefixLength = 8;
                  }),
                  Serve<GetFileInfoEx>([](const std::string&, const uint16_t& length,
                                          FileInfo& info, uint64_t& total) {
                    EXPECT_EQ(length, 8);
                    info = SampleInfo(5);
                    total = 0x7172737475767778;
                  }),
                  WireBytes().Str(kPath).U16(8).Get(),
                  WireBytes().Raw(InfoBytes(SampleInfo(5))).U64(0x7172737475767778).Get()});
  // Taken as (logical size, fragment size, N, K), answered as (logical size,
  // N, K, fragment size).
  rows.push_back(
      {"Deprecated::GetFileInfoEx", 0xbcb5f8eee09f5f4e,
       Ask<MdsRequests::Deprecated::GetFileInfoEx>([](MdsRequests::Deprecated::GetFileInfoEx& r) {
         r.path = kPath;
         r.prefixLength = 4;
       }),
       Serve<MdsRequests::Deprecated::GetFileInfoEx>([](const std::string&, const uint16_t& length,
                                                        uint64_t& logical, uint32_t& fragment,
                                                        uint8_t& n, uint8_t& k, uint64_t& total) {
         EXPECT_EQ(length, 4);
         logical = 0x0102030405060708;
         fragment = 0x11121314;
         n = 0x21;
         k = 0x22;
         total = 0x3132333435363738;
       }),
       WireBytes().Str(kPath).U16(4).Get(),
       WireBytes()
           .U64(0x0102030405060708)
           .U8(0x21)
           .U8(0x22)
           .U32(0x11121314)
           .U64(0x3132333435363738)
           .Get()});
  rows.push_back(
      {"GetFileList", 0x57683f3d7ba0cbaa,
       Ask<GetFileList>([](GetFileList& r) { r.prefix = "dir/"; }),
       Serve<GetFileList>([](const std::string&, EncodedNameList<uint64_t>& files) {
         // Appended in byte order, capitals before small letters and "ab" before "b", and expected
         // in that same order with the count of 4 in front.
         files.Append("B", 4);
         files.Append("a", 1);
         files.Append("ab", 3);
         files.Append("b", 2);
       }),
       WireBytes().Str("dir/").Get(),
       WireBytes().U32(4).Str("B").U64(4).Str("a").U64(1).Str("ab").U64(3).Str("b").U64(2).Get()});
  rows.push_back(
      {"GetFilesInfoList", 0xa9176f8f1db5bdd2,
       Ask<GetFilesInfoList>([](GetFilesInfoList& r) { r.prefix = "dir/"; }),
       Serve<GetFilesInfoList>([](const std::string&, std::map<std::string, FileInfo>& files) {
         // The map sorts by name, so alpha is sent first although zeta went in first. Each name is
         // tied to its seed, 7 for alpha, 8 for mid and 6 for zeta, and a record attached to the
         // wrong name shows in its lowest bytes.
         files.emplace("zeta", SampleInfo(6));
         files.emplace("alpha", SampleInfo(7));
         files.emplace("mid", SampleInfo(8));
       }),
       WireBytes().Str("dir/").Get(),
       WireBytes()
           .U32(3)
           .Str("alpha")
           .Raw(InfoBytes(SampleInfo(7)))
           .Str("mid")
           .Raw(InfoBytes(SampleInfo(8)))
           .Str("zeta")
           .Raw(InfoBytes(SampleInfo(6)))
           .Get()});
  rows.push_back(
      {"Deprecated::GetFilesInfoList", 0x2e279d9e55f19293,
       Ask<MdsRequests::Deprecated::GetFilesInfoList>(
           [](MdsRequests::Deprecated::GetFilesInfoList& r) { r.prefix = "dir/"; }),
       Serve<MdsRequests::Deprecated::GetFilesInfoList>(
           [](const std::string&, std::map<std::string, Vardent::Deprecated::FileInfo>& files) {
             files.emplace("y", Vardent::Deprecated::FileInfo(SampleInfo(9)));
             files.emplace("x", Vardent::Deprecated::FileInfo(SampleInfo(10)));
           }),
       WireBytes().Str("dir/").Get(),
       WireBytes()
           .U32(2)
           .Str("x")
           .Raw(OlderInfoBytes(SampleInfo(10)))
           .Str("y")
           .Raw(OlderInfoBytes(SampleInfo(9)))
           .Get()});
  rows.push_back(
      {"GetFragmentInfo", 0x757bdd0cbb374a5f, Ask<GetFragmentInfo>([](GetFragmentInfo& r) {
         r.path = kPath;
         r.fragmentIndex = 0x01020304;
       }),
       Serve<GetFragmentInfo>([](const std::string&, const uint32_t& index, uint64_t& id,
                                 std::vector<std::string>& holders) {
         EXPECT_EQ(index, 0x01020304u);
         id = 0x0A0B0C0D0E0F1011;
         // The empty string is sent like the others, so the third holder stays at its place in the
         // list.
         holders = {"10.0.0.1:7000", "", "10.0.0.3:7000"};
       }),
       WireBytes().Str(kPath).U32(0x01020304).Get(),
       WireBytes().U64(0x0A0B0C0D0E0F1011).Strings({"10.0.0.1:7000", "", "10.0.0.3:7000"}).Get()});
  rows.push_back(
      {"GetDirStatistics", 0xb003fe548453ebe6,
       Ask<GetDirStatistics>([](GetDirStatistics& r) { r.prefix = "dir"; }),
       Serve<GetDirStatistics>([](const std::string&, DirStatistics& statistics) {
         statistics = {0x0102030405060708, 0x1112131415161718, 0x2122232425262728};
       }),
       WireBytes().Str("dir").Get(),
       WireBytes().U64(0x0102030405060708).U64(0x1112131415161718).U64(0x2122232425262728).Get()});
  rows.push_back(
      {"GetAllocationInfo", 0x338705e817764108, Ask<GetAllocationInfo>([](GetAllocationInfo& r) {
         r.path = kPath;
         // 4 GiB, the first value that needs more than 32 bits: cut to 32 bits it would arrive as
         // 0.
         r.offset = 0x0000000100000000;
       }),
       Serve<GetAllocationInfo>([](const std::string&, const uint64_t& offset, uint32_t& fragment,
                                   uint8_t& k, std::vector<uint32_t>& sizes) {
         EXPECT_EQ(offset, 0x0000000100000000u);
         fragment = 0x00400000;
         k = 4;
         sizes = {0x00400000, 0, 0x00123456};
       }),
       WireBytes().Str(kPath).U64(0x0000000100000000).Get(),
       WireBytes().U32(0x00400000).U8(4).U32(3).U32(0x00400000).U32(0).U32(0x00123456).Get()});
  rows.push_back({"GetLockInfo", 0x33f63d6c9b6b45af, Ask<GetLockInfo>([](GetLockInfo& r) {
                    r.path = kPath;
                    r.lockId = 0x0102;
                  }),
                  Serve<GetLockInfo>([](const std::string&, const uint64_t& id, uint8_t& type) {
                    EXPECT_EQ(id, 0x0102u);
                    type = 2;
                  }),
                  WireBytes().Str(kPath).U64(0x0102).Get(), WireBytes().U8(2).Get()});
  rows.push_back({"GetMaster", 0xde969ba90149a51b, Ask<GetMaster>(),
                  Serve<GetMaster>([](std::string& master) { master = "10.0.0.9:7001"; }), "",
                  WireBytes().Str("10.0.0.9:7001").Get()});
  // The state goes out as one byte holding the enumerator's value, 4 for Solo here and 3 for Slave
  // in SendInfo below, so renumbering the enumeration would change what is sent.
  rows.push_back(
      {"GetState", 0xadc30112479fd242, Ask<GetState>(),
       Serve<GetState>([](RedundancyTraits::StateType& state) { state = RedundancyTraits::Solo; }),
       "", WireBytes().U8(4).Get()});
  // Nothing follows the header in either direction. The row still checks the type id, and that
  // neither side writes a stray byte after the header.
  rows.push_back({"FlushDatabase", 0x67aea1d0b9719e43, Ask<FlushDatabase>(),
                  Serve<FlushDatabase>([] {}), "", ""});
  // Shared by the client's callback, which fills it when ClientSide runs the handler, and the
  // check, which compares it afterwards. Both outlive this function inside the row, so a local
  // captured by reference would dangle.
  auto inquired = std::make_shared<std::pair<SnapshotDigest, uint64_t>>();
  rows.push_back(
      {"InquireTransactions", 0x1b6a9725d375e2e8,
       [inquired] {
         return std::shared_ptr<ShortRequest>(std::make_shared<InquireTransactions>(
             0x10, 0x20, "10.0.0.5:7001", [inquired](const SnapshotDigest& digest, uint64_t first) {
               *inquired = {digest, first};
             }));
       },
       Serve<InquireTransactions>([](const uint64_t& from, const uint64_t& to,
                                     const std::string& requester, SnapshotDigest& digest,
                                     uint64_t& first) {
         EXPECT_EQ(from, 0x10u);
         EXPECT_EQ(to, 0x20u);
         EXPECT_EQ(requester, "10.0.0.5:7001");
         digest = SampleDigest();
         first = 0x0F;
       }),
       WireBytes().U64(0x10).U64(0x20).Str("10.0.0.5:7001").Get(),
       WireBytes().Raw(DigestBytes()).U64(0x0F).Get(),
       [inquired](ShortRequest&) {
         EXPECT_EQ(inquired->first, SampleDigest());
         EXPECT_EQ(inquired->second, 0x0Fu);
       }});
  rows.push_back(
      {"SendInfo", 0x5c7d8833473243d5,
       [] {
         return std::shared_ptr<ShortRequest>(std::make_shared<RedundancyTraits::SendInfo>(
             RedundancyTraits::Info{RedundancyTraits::Slave, "10.0.0.1:7001", 0x0102030405060708,
                                    0x1112131415161718, 0x2122232425262728, "10.0.0.2:7001"}));
       },
       Serve<RedundancyTraits::SendInfo>([](const RedundancyTraits::Info& info) {
         EXPECT_EQ(info.state, RedundancyTraits::Slave);
         EXPECT_EQ(info.master, "10.0.0.1:7001");
         EXPECT_EQ(info.election_index, 0x0102030405060708u);
         EXPECT_EQ(info.time, 0x1112131415161718u);
         EXPECT_EQ(info.roundtrip, 0x2122232425262728u);
         EXPECT_EQ(info.host, "10.0.0.2:7001");
       }),
       WireBytes()
           .U8(3)
           .Str("10.0.0.1:7001")
           .U64(0x0102030405060708)
           .U64(0x1112131415161718)
           .U64(0x2122232425262728)
           .Str("10.0.0.2:7001")
           .Get(),
       ""});
  rows.push_back(DownloadRow("DownloadSnapshot", dir, "snapshot body: 0123456789"));
  // An empty snapshot is its 8 length bytes alone.
  rows.push_back(DownloadRow("DownloadSnapshot-empty", dir, ""));
  rows.push_back(DownloadFromRow("DownloadSnapshotFrom", dir, "snapshot body: 0123456789", 9));
  // From the end: the 8 length bytes alone.
  rows.push_back(DownloadFromRow("DownloadSnapshotFrom-end", dir, "snapshot body", 13));
  rows.push_back(
      {"DropSnapshot", 0x35a677a1ed750593,
       Ask<DropSnapshot>([](DropSnapshot& r) { r.digest = SampleDigest(); }),
       Serve<DropSnapshot>([](const SnapshotDigest& digest) { EXPECT_EQ(digest, SampleDigest()); }),
       DigestBytes(), ""});
  return rows;
}

std::vector<Row> StorageRows() {
  using namespace SsRequests;
  std::vector<Row> rows;
  // One vector serves both polling rows. Each check comes after the handler that filled it, so the
  // rows may share it as long as they run one after another.
  auto table = std::make_shared<std::vector<uint64_t>>();
  // The two numbers are the request's fields; the callback gets the response's. It stores the
  // lengths of the two lists, not their entries, whose values are compared when the client object
  // sends its answer again.
  auto poll = [table] {
    return std::shared_ptr<ShortRequest>(std::make_shared<GetChunksTable>(
        0x1122334455667788, 0x99,
        [table](NodeState state, std::vector<uint64_t>& added, std::vector<uint64_t>& removed,
                uint64_t remaining, uint32_t utilization, uint16_t movements,
                uint16_t restorations) {
          *table = {state,       added.size(), removed.size(), remaining,
                    utilization, movements,    restorations};
        }));
  };
  // Empty lists: 1 + 4 + 4 + 8 + 4 + 2 + 2 = 25 bytes of fields.
  rows.push_back({"GetChunksTable/empty", 0xb0feaa3c08568a92, poll,
                  Answer<GetChunksTable>([](GetChunksTable& r) {
                    r.state = kNodeUsable;
                    r.remaining = 0;
                    r.utilization = 10000;
                    r.movements = 0x0102;
                    r.restorations = 0x0304;
                  }),
                  WireBytes().U64(0x1122334455667788).U64(0x99).Get(),
                  WireBytes().U8(1).U32(0).U32(0).U64(0).U32(10000).U16(0x0102).U16(0x0304).Get(),
                  [table](ShortRequest&) {
                    EXPECT_EQ(*table, (std::vector<uint64_t>{1, 0, 0, 0, 10000, 0x0102, 0x0304}));
                  }});
  rows.push_back(
      {"GetChunksTable", 0xb0feaa3c08568a92, poll, Answer<GetChunksTable>([](GetChunksTable& r) {
         r.state = kNodeDecommissioning;
         // The lists have different lengths, so `added` and `removed` exchanged would show in the
         // counts. Each list is a 4-byte count and 8 bytes an entry: 1 + 28 + 12 + 8 + 4 + 2 + 2 =
         // 57 bytes of fields.
         r.added = {0x71, 0x72, 0x83};
         r.removed = {0x90};
         r.remaining = 0x0102030405060708;
         r.utilization = 0x11121314;
         r.movements = 7;
         r.restorations = 8;
       }),
       WireBytes().U64(0x1122334455667788).U64(0x99).Get(),
       WireBytes()
           .U8(4)
           .U64s(std::vector<uint64_t>{0x71, 0x72, 0x83})
           .U64s(std::vector<uint64_t>{0x90})
           .U64(0x0102030405060708)
           .U32(0x11121314)
           .U16(7)
           .U16(8)
           .Get(),
       [table](ShortRequest&) {
         EXPECT_EQ(*table, (std::vector<uint64_t>{4, 3, 1, 0x0102030405060708, 0x11121314, 7, 8}));
       }});
  // Chunk 1 of fragment 7 with K 2: 02, then 71 00 00 00 00 00 00 00.
  rows.push_back(
      {"RestoreChunk", 0x3ec7e232edcd4d4c,
       [] {
         // K is one byte, then comes the chunk id as 64 bits, lowest byte first. The expected
         // string below is given its length, 9, because it contains zero bytes and would otherwise
         // end at the first of them.
         return std::shared_ptr<ShortRequest>(std::make_shared<RestoreChunk>(
             2, MakeChunkId(7, 1), std::vector<std::string>{"10.0.0.1:7000", "", "10.0.0.3:7000"}));
       },
       Answer<RestoreChunk>(),
       WireBytes()
           .Raw(std::string("\x02\x71\x00\x00\x00\x00\x00\x00\x00", 9))
           .Strings({"10.0.0.1:7000", "", "10.0.0.3:7000"})
           .Get(),
       ""});
  rows.push_back(
      {"MoveChunks", 0x8e598092dcac418d,
       [] {
         return std::shared_ptr<ShortRequest>(
             std::make_shared<MoveChunks>("10.0.0.2:7000", std::vector<uint64_t>{0x1231, 0x4562}));
       },
       Answer<MoveChunks>(),
       WireBytes().Str("10.0.0.2:7000").U64s(std::vector<uint64_t>{0x1231, 0x4562}).Get(), ""});
  rows.push_back(
      {"DeleteChunks", 0xa51f635608f403ae,
       [] { return std::shared_ptr<ShortRequest>(std::make_shared<DeleteChunks>(Ids(1024))); },
       Answer<DeleteChunks>(), WireBytes().U64s(Ids(1024)).Get(), ""});
  return rows;
}

// Plays one end of a connection with raw bytes while the other end is a request object run by a
// task. The two flags of MakeRequestTask choose the step: <false, false> sends a request, <true,
// false> reads one, <true, true> sends the answer and <false, true> reads it. An object can be put
// through the steps of either side, which is how the tests make it write back what it has just
// read. Headers are built here; the fields come from the rows.
class CatalogueTest : public ChainTest {
 protected:
  // Client side: the request leaves as its bytes; the response's bytes read
  // into it leave again unchanged when it answers with them.
  void ClientSide(const Row& row) {
    SCOPED_TRACE(row.name + " client");
    RawPeer peer(RawPair());
    auto request = row.client();
    EXPECT_EQ(request->GetType(), row.type);
    request->SetInvokeId(kInvoke);
    ASSERT_EQ(Transfer(MakeRequestTask<false, false>(request), peer.stream), 0u);
    // 16 bytes of header, the type id and the invoke id, and then exactly the row's fields. Only
    // the expected length is read, so surplus bytes are caught by the NothingMore check that
    // follows.
    EXPECT_EQ(Read(peer, 16 + row.request.size()), RequestHeader(row.type) + row.request);
    EXPECT_TRUE(testing::NothingMore(peer.raw, 5));

    // Stands for the answer's header. In a connection the code and the invoke id are taken off the
    // stream before the response fields are read, so just the fields are written here.
    request->SetResult(0);
    Write(peer, row.response);
    ASSERT_EQ(Transfer(MakeRequestTask<false, true>(request), peer.stream), 0u);
    // A client object need not have a handler, while those built with a callback hand the response
    // over through it. checkClient looks at what that callback stored, so the handler has to run
    // first.
    if (request->HasHandler()) {
      EXPECT_EQ(testing::Handle(*request).GetCode(), 0u);
    }
    if (row.checkClient) row.checkClient(*request);
    if (!row.reanswers) return;

    // Now the client's object answers as a server would, with the invoke id it was given at the
    // start, which the 12-byte header has to repeat.
    ASSERT_EQ(Transfer(MakeRequestTask<true, true>(request), peer.stream), 0u);
    EXPECT_EQ(Read(peer, 12 + row.response.size()), ResponseHeader(0) + row.response);
    EXPECT_TRUE(testing::NothingMore(peer.raw, 5));
  }

  // Server side: the request's bytes read into the class leave again
  // unchanged; its handler's answer leaves as the response's bytes.
  void ServerSide(const Row& row) {
    SCOPED_TRACE(row.name + " server");
    RawPeer peer(RawPair());
    auto request = row.server(false);
    // No type id in front: it is read earlier, to choose the class, and the task expects the
    // invoke id as its first 8 bytes.
    Write(peer, WireBytes().U64(kInvoke).Get() + row.request);
    ASSERT_EQ(Transfer(MakeRequestTask<true, false>(request), peer.stream), 0u);
    EXPECT_EQ(request->GetInvokeId(), kInvoke);
    // Sent out before the handler runs, because a handler may change fields of the request:
    // LockFile's turns lock id 0 into 0xABCDEF0123456789, and the bytes would no longer match.
    ASSERT_EQ(Transfer(MakeRequestTask<false, false>(request), peer.stream), 0u);
    EXPECT_EQ(Read(peer, 16 + row.request.size()), RequestHeader(row.type) + row.request);

    // Handle returns the handler's outcome; set as the result, it becomes the code in the answer's
    // header.
    request->SetResultFrom(testing::Handle(*request));
    ASSERT_EQ(request->GetResult(), 0);
    ASSERT_EQ(Transfer(MakeRequestTask<true, true>(request), peer.stream), 0u);
    EXPECT_EQ(Read(peer, 12 + row.response.size()), ResponseHeader(0) + row.response);
    EXPECT_TRUE(testing::NothingMore(peer.raw, 5));
  }

  // A failing handler is answered by the 12-byte header alone.
  void ServerFails(const Row& row) {
    SCOPED_TRACE(row.name + " failing");
    RawPeer peer(RawPair());
    auto request = row.server(true);
    Write(peer, WireBytes().U64(kInvoke).Get() + row.request);
    ASSERT_EQ(Transfer(MakeRequestTask<true, false>(request), peer.stream), 0u);
    request->SetResultFrom(testing::Handle(*request));
    const uint32_t code = TestFailure().GetCode();
    EXPECT_EQ(request->GetResult(), static_cast<int32_t>(code));
    ASSERT_EQ(Transfer(MakeRequestTask<true, true>(request), peer.stream), 0u);
    // Any response field sent after a failure code would be taken for the start of the next answer
    // by a reader that stops at 12 bytes.
    EXPECT_EQ(Read(peer, 12), ResponseHeader(code));
    EXPECT_TRUE(testing::NothingMore(peer.raw, 5));
  }

  void RunRows(const std::vector<Row>& rows) {
    // A failed ASSERT returns from the helper it is in and not from this loop, so the later rows
    // still run and are reported under their own names.
    for (const Row& row : rows) {
      ClientSide(row);
      ServerSide(row);
      // With no response fields a successful answer is the bare header too, so there are no fields
      // whose absence could be checked.
      if (!row.response.empty()) ServerFails(row);
    }
  }

  static uint32_t Transfer(const std::shared_ptr<RootTask>& task,
                           const std::shared_ptr<AsyncStream>& stream) {
    // Runs one task on the stream and gives its error code; 0 is success. The tests go step by
    // step, so bytes have to be written to the peer before the task that reads them is run.
    return Run(task, stream).code;
  }
  static std::string Read(RawPeer& peer, size_t size) { return testing::ReadRaw(peer.raw, size); }
  static void Write(RawPeer& peer, const std::string& bytes) { testing::WriteRaw(peer.raw, bytes); }

  // The value needs all 64 bits: cut to 32 bits it would be 0xABC, which the header comparisons
  // would notice.
  static constexpr uint64_t kInvoke = 0x8000000000000ABC;
  static std::string RequestHeader(uint64_t type) {
    return WireBytes().U64(type).U64(kInvoke).Get();
  }
  static std::string ResponseHeader(uint32_t code) {
    // The type id is not repeated, so the invoke id is what ties an answer to its request.
    return WireBytes().U32(code).U64(kInvoke).Get();
  }

  // Each test gets a fixture of its own and so a new directory, which lets QueryRows make files of
  // the same names in two tests.
  testing::TempDir dir_;
};

TEST_F(CatalogueTest, NamespaceChanges) { RunRows(TransactionRows()); }

TEST_F(CatalogueTest, QueriesAndServiceRequests) { RunRows(QueryRows(dir_)); }

TEST_F(CatalogueTest, StorageServerRequests) { RunRows(StorageRows()); }

TEST_F(CatalogueTest, FieldByteCountsOfTheRecords) {
  std::map<std::string, Row> rows;
  // The key is copied before the Row is moved from, as a pair builds its first member first. The
  // other order could leave an empty name as the key.
  for (Row& row : TransactionRows()) rows.emplace(row.name, std::move(row));
  for (Row& row : QueryRows(dir_)) rows.emplace(row.name, std::move(row));
  for (Row& row : StorageRows()) rows.emplace(row.name, std::move(row));
  // These plain numbers do not depend on how the rows build their strings, so a field left out of
  // both a class and its row still shows. SetNKQ is 8 + 1 + 1 + 1.
  EXPECT_EQ(rows.at("SetNKQ").request.size(), 11u);
  EXPECT_EQ(rows.at("GetFileInfo").response.size(), 39u);
  EXPECT_EQ(rows.at("Deprecated::GetFileInfo").response.size(), 30u);
  EXPECT_EQ(rows.at("GetDirStatistics").response.size(), 24u);
  EXPECT_EQ(rows.at("GetChunksTable/empty").response.size(), 25u);
  EXPECT_EQ(rows.at("DownloadSnapshot-empty").response.size(), 8u);
  EXPECT_EQ(rows.at("DownloadSnapshotFrom").request.size(), 40u);
  EXPECT_EQ(rows.at("DownloadSnapshotFrom-end").response.size(), 8u);
  EXPECT_EQ(rows.at("DeleteChunks").request.size(), 4u + 1024 * 8);
}

// A plain request writes index 0 and time 0 and drops those it reads: only a
// transaction keeps them.
TEST_F(CatalogueTest, PlainRequestDropsTheIndexAndTimeItReads) {
  RawPeer peer(RawPair());
  auto request = std::make_shared<MdsRequests::MkDir>();
  // Index 9 and time 10 have to be read even though they are dropped: left in the stream they
  // would be taken for the path's length.
  Write(peer, WireBytes().U64(kInvoke).U64(9).U64(10).Str("dir").Get());
  ASSERT_EQ(Transfer(MakeRequestTask<true, false>(request), peer.stream), 0u);
  EXPECT_EQ(request->path, "dir");
  ASSERT_EQ(Transfer(MakeRequestTask<false, false>(request), peer.stream), 0u);
  EXPECT_EQ(Read(peer, 16 + 16 + 7),
            RequestHeader(MdsRequests::MkDir::kType) + WireBytes().U64(0).U64(0).Str("dir").Get());
}

TEST_F(CatalogueTest, PlainRequestsFromEightThreadsWriteIndexAndTimeZero) {
  constexpr int kThreads = 8;
  constexpr int kRequests = 40;
  std::vector<std::unique_ptr<RawPeer>> peers;
  // All peers exist before the first thread starts, and each thread uses only its own, so the
  // vector does not change while it is shared.
  for (int i = 0; i < kThreads; ++i) peers.push_back(std::make_unique<RawPeer>(RawPair()));
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&peers, i] {
      RawPeer& peer = *peers[i];
      for (int j = 0; j < kRequests; ++j) {
        auto request = std::make_shared<MdsRequests::SetFragment>();
        request->path = "p";
        // What a read would have left: asked for again, both are 0.
        request->IndexRef() = i + 1;
        request->TimeRef() = j + 1;
        EXPECT_EQ(Transfer(MakeRequestTask<false, false>(request), peer.stream), 0u);
        // Header, index and time, the path "p" as 4 + 1 bytes, and SetFragment's other fields: 8 +
        // 4 + 8 + 8 + 4 + 8 + 1 + 1 + 1 + 1 + 4 = 48. Reading the full length makes the next round
        // start at its own header.
        const std::string bytes = Read(peer, 16 + 16 + 5 + 48);
        // Offset 16 skips the header; the 16 zero bytes are index and time. The threads write at
        // the same time, so a value shared between requests and changed by one of them could turn
        // up in another's bytes.
        EXPECT_EQ(bytes.substr(16, 16), std::string(16, '\0'));
      }
    });
  }
  // The threads hold a reference to `peers`, so they have to end before it goes out of scope.
  for (std::thread& thread : threads) thread.join();
}

// Stands in for the replay to a slave: the held request in the current
// layout of its class, under that class's id, whatever class read it.
class CurrentLayout : public ShortRequest {
 public:
  explicit CurrentLayout(std::shared_ptr<MdsRequests::ExtendedOpenCreate> held)
      : held_(std::move(held)) {}
  uint64_t GetType() override { return held_->GetType(); }
  void VisitParameters(RequestTaskBase& task) override {
    // The qualified name switches off virtual dispatch. For a held OldExtendedOpenCreate a plain
    // call would reach the older class's own layout, and the replay would go out in the old form.
    held_->MdsRequests::ExtendedOpenCreate::VisitParameters(task);
  }

 private:
  std::shared_ptr<MdsRequests::ExtendedOpenCreate> held_;
};

TEST_F(CatalogueTest, OlderExtendedOpenCreateIsAnsweredOldAndGoesOnInTheCurrentLayout) {
  RawPeer peer(RawPair());
  auto request = std::make_shared<OldExtendedOpenCreate>();
  OldExtendedOpenCreate* self = request.get();
  request->SetHandler(RequestHandler([self](RequestCompletion done) {
    // What the older layout lacks, filled as the deprecated transaction does;
    // then the database's answer.
    self->info.q = self->info.n;
    self->info.fragmentSize = 0;
    // Replaces the 0x41 that was read. Answer and replay both carry 0x42, since the replay is
    // built from the object as the handler left it.
    self->lockId = 0x42;
    self->info.logicalSize = 0x10;
    self->info.creationTime = 0x20;  // not in the older record
    done(Success());
  }));
  Write(peer,
        WireBytes().U64(kInvoke).U64(0).U64(0).Str(kPath).U8(1).U64(0x41).U8(2).U8(3).U8(2).Get());
  ASSERT_EQ(Transfer(MakeRequestTask<true, false>(request), peer.stream), 0u);
  EXPECT_EQ(request->GetType(), MdsRequests::ExtendedOpenCreate::kType);
  request->SetResultFrom(testing::Handle(*request));
  ASSERT_EQ(Transfer(MakeRequestTask<true, true>(request), peer.stream), 0u);
  // 8 bytes of lock id and the 30-byte older record. N and K come from the request; modification
  // time and physical size are still 0. The creation time 0x20 must not appear, or the answer
  // would be 8 bytes longer.
  EXPECT_EQ(
      Read(peer, 12 + 8 + 30),
      ResponseHeader(0) + WireBytes().U64(0x42).U64(0x10).U64(0).U32(0).U8(3).U8(2).U64(0).Get());

  // Shares the object and does not copy it, so it sends the fields as they stand after the
  // handler. The wrapper is a request of its own and needs its own invoke id set.
  auto replay = std::make_shared<CurrentLayout>(request);
  replay->SetInvokeId(kInvoke);
  ASSERT_EQ(Transfer(MakeRequestTask<false, false>(replay), peer.stream), 0u);
  // Against the bytes read above, lock type 2 now comes before the lock id, and an unlock id of 0,
  // Q 3 and fragment size 0 have joined: 1 + 1 + 8 + 8 + 1 + 1 + 1 + 4 = 25 bytes after the path.
  const std::string fields = WireBytes()
                                 .U64(0)
                                 .U64(0)
                                 .Str(kPath)
                                 .U8(1)
                                 .U8(2)
                                 .U64(0x42)
                                 .U64(0)
                                 .U8(3)
                                 .U8(2)
                                 .U8(3)
                                 .U32(0)
                                 .Get();
  EXPECT_EQ(Read(peer, 16 + fields.size()), RequestHeader(0x99333204db5df62a) + fields);
  EXPECT_TRUE(testing::NothingMore(peer.raw, 5));
}

std::string Sha256(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // Hashes let the 8 MiB test report a mismatch as two 32-byte values and not as two whole bodies.
  // EVP_Digest returns 1 on success and sets the length, 32 for SHA-256.
  EXPECT_EQ(EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr), 1);
  return std::string(reinterpret_cast<char*>(digest), length);
}

TEST_F(CatalogueTest, SnapshotOfEightMebibytesArrivesIdentical) {
  std::string body(8 << 20, '\0');
  // A fixed seed gives the same body on every run. Random contents make a block that is lost,
  // doubled or moved change the hash, which a body of equal bytes would not.
  std::mt19937_64 random(24);
  // 8 MiB is 8388608 bytes, 1048576 steps of 8, so the last copy ends exactly at the end of the
  // body. Another size would have to stay a multiple of 8.
  for (size_t i = 0; i < body.size(); i += 8) {
    const uint64_t value = random();
    std::memcpy(body.data() + i, &value, 8);
  }
  auto snapshot = testing::MakeFile(dir_ / "snapshot", body);
  auto download = testing::MakeFile(dir_ / "download", "");
  // Both sides are request objects in this test, so the steps that raw bytes stand for elsewhere
  // are carried out by tasks on two streams.
  auto [client_socket, server_socket] = Pair();
  auto client_stream = std::make_shared<BufferedStream>(client_socket);
  auto server_stream = std::make_shared<BufferedStream>(server_socket);

  bool downloaded = false;
  auto client = std::make_shared<MdsRequests::DownloadSnapshot>(
      download, SampleDigest(), [&downloaded] { downloaded = true; });
  client->SetInvokeId(kInvoke);
  ASSERT_EQ(Transfer(MakeRequestTask<false, false>(client), client_stream), 0u);

  // The server: the type id as the connection manager reads it, then the
  // request and the answer.
  uint64_t type = 0;
  // The task for reading a request starts at the invoke id, so the type has to be taken off the
  // stream first. The tie fills `type` when the task runs, not when Read is called.
  auto read_type = std::make_shared<testing::TestRoot>();
  auto type_tie = std::make_shared<ReceiveTieTask>();
  type_tie->Read(type);
  read_type->AddTask(type_tie);
  ASSERT_EQ(Transfer(read_type, server_stream), 0u);
  EXPECT_EQ(type, MdsRequests::DownloadSnapshot::kType);
  auto server = std::make_shared<MdsRequests::DownloadSnapshot>(
      [snapshot](std::shared_ptr<File>& file, const MdsRequests::SnapshotDigest&) {
        file = snapshot;
      });
  ASSERT_EQ(Transfer(MakeRequestTask<true, false>(server), server_stream), 0u);
  server->SetResultFrom(testing::Handle(*server));
  Network::testing::Awaited answered;
  // Started and not waited for. The body may be larger than what the socket buffers take in, so
  // the answer may finish only while the client reads; waiting here could hang the test.
  // `answered` is waited for after the client has read its part.
  MakeRequestTask<true, true>(server)->BeginExecute(server_stream, answered.Get());

  // The client: the header as its dispatcher reads it, then the region.
  uint32_t code = ~0u;
  uint64_t invoke = 0;
  auto read_header = std::make_shared<testing::TestRoot>();
  auto header_tie = std::make_shared<ReceiveTieTask>();
  // The order is that of the answer's header, code before invoke id; the two reads take 12 bytes
  // and leave the stream at the length of the region.
  header_tie->Read(code);
  header_tie->Read(invoke);
  read_header->AddTask(header_tie);
  ASSERT_EQ(Transfer(read_header, client_stream), 0u);
  EXPECT_EQ(code, 0u);
  EXPECT_EQ(invoke, kInvoke);
  client->SetResult(static_cast<int32_t>(code));
  ASSERT_EQ(Transfer(MakeRequestTask<false, true>(client), client_stream), 0u);
  EXPECT_EQ(testing::Handle(*client).GetCode(), 0u);
  EXPECT_TRUE(downloaded);
  // By now the client has read the whole region, so the server's task can end; the wait also keeps
  // `answered` alive until its completion has run.
  EXPECT_EQ(answered.Wait().code, 0u);

  const std::string received = testing::ReadFile(dir_ / "download");
  EXPECT_EQ(received.size(), body.size());
  EXPECT_EQ(Sha256(received), Sha256(body));
}

TEST_F(CatalogueTest, SnapshotHandlerWithoutFileIsAnsweredWithAFailure) {
  RawPeer peer(RawPair());
  // The callback returns normally but leaves the file unset, so it reports no error and gives
  // nothing to send.
  auto server = std::make_shared<MdsRequests::DownloadSnapshot>(
      [](std::shared_ptr<File>&, const MdsRequests::SnapshotDigest&) {});
  Write(peer, WireBytes().U64(kInvoke).Raw(DigestBytes()).Get());
  ASSERT_EQ(Transfer(MakeRequestTask<true, false>(server), peer.stream), 0u);
  server->SetResultFrom(testing::Handle(*server));
  // The task itself succeeds: the failure travels inside the answer, as code 0x980001 with no
  // fields after the header, and is not an error of the transfer.
  EXPECT_EQ(Transfer(MakeRequestTask<true, true>(server), peer.stream), 0u);
  EXPECT_EQ(Read(peer, 12), ResponseHeader(0x980001));
  EXPECT_TRUE(testing::NothingMore(peer.raw, 5));
}

}  // namespace
}  // namespace Vardent
