// The queries and service requests the metadata server answers at once, without a transaction.
//
// Each class lists at its head its request fields, then after "->" its
// response fields, in wire order, in the field encoding of the request core.
// Its ServerCallback takes the request fields read-only and the response
// fields to fill, in that order unless the class says otherwise; the
// server-side constructor keeps a copy in callback_ and installs a handler
// that calls it on the object's own fields, reaching both through `this`
// (small enough for std::function to hold without an allocation per
// request): an Error it throws becomes the result code.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/file.h"
#include "connection_manager/encoded_name_list.h"
#include "connection_manager/request.h"
#include "requests/file_info.h"
#include "requests/reported_states.h"

namespace Vardent::MdsRequests {

// The SHA-256 digest that names a snapshot.
using SnapshotDigest = std::array<uint8_t, 32>;

// -> delay (uint16, the chunk-table polling period in seconds, cut to 16
// bits), servers (vector of string).
class FetchServerList : public BasicRequestT<0x93a4451c1eec1b88> {
 public:
  using ServerCallback = std::function<void(uint16_t&, std::vector<std::string>&)>;

  FetchServerList() = default;
  explicit FetchServerList(const ServerCallback& callback);
  void VisitResponse(RequestTaskBase& task) override;

  uint16_t delay = 0;
  std::vector<std::string> servers;

 private:
  ServerCallback callback_;  // set on the server side only
};

// chunks (multimap of storage-server address to chunk id) -> nothing.
class UpdateChunkTable : public BasicRequestT<0xb9a7cb42dd584a74> {
 public:
  using ServerCallback = std::function<void(const std::multimap<std::string, uint64_t>&)>;

  UpdateChunkTable() = default;
  explicit UpdateChunkTable(const ServerCallback& callback);
  void VisitParameters(RequestTaskBase& task) override;

  std::multimap<std::string, uint64_t> chunks;

 private:
  ServerCallback callback_;  // set on the server side only
};

// fragmentId -> nothing.
class RestoreFragment : public BasicRequestT<0x8e8b0e89bfe24323> {
 public:
  using ServerCallback = std::function<void(const uint64_t&)>;

  RestoreFragment() = default;
  explicit RestoreFragment(const ServerCallback& callback);
  void VisitParameters(RequestTaskBase& task) override;

  uint64_t fragmentId = 0;

 private:
  ServerCallback callback_;  // set on the server side only
};

// -> firstChunkId, count (uint32).
class AllocateChunkIDs : public BasicRequestT<0xab6e2446f3d0d03b> {
 public:
  using ServerCallback = std::function<void(uint64_t&, uint32_t&)>;

  AllocateChunkIDs() = default;
  explicit AllocateChunkIDs(const ServerCallback& callback);
  void VisitResponse(RequestTaskBase& task) override;

  uint64_t firstChunkId = 0;
  uint32_t count = 0;

 private:
  ServerCallback callback_;  // set on the server side only
};

// path -> info (39 bytes).
class GetFileInfo : public BasicRequestT<0x86d782432ca241eb> {
 public:
  using ServerCallback = std::function<void(const std::string&, FileInfo&)>;

  GetFileInfo() = default;
  explicit GetFileInfo(const ServerCallback& callback);
  void VisitParameters(RequestTaskBase& task) override;
  void VisitResponse(RequestTaskBase& task) override;

  std::string path;
  FileInfo info;

 private:
  ServerCallback callback_;  // set on the server side only
};

// path -> info, lockText (string: ".type=Vardent.info.0", "fds.count=n" and
// two lines per lock, each line ending with "\n").
class GetFileXInfo : public BasicRequestT<0xb203ae7e1dc18be4> {
 public:
  using ServerCallback = std::function<void(const std::string&, FileInfo&, std::string&)>;

  GetFileXInfo() = default;
  explicit GetFileXInfo(const ServerCallback& callback);
  void VisitParameters(RequestTaskBase& task) override;
  void VisitResponse(RequestTaskBase& task) override;

  std::string path;
  FileInfo info;
  std::string lockText;

 private:
  ServerCallback callback_;  // set on the server side only
};

// path, prefixLength (uint16) -> info, prefixTotal.
class GetFileInfoEx : public BasicRequestT<0xa5a7a167f97faeb0> {
 public:
  using ServerCallback =
      std::function<void(const std::string&, const uint16_t&, FileInfo&, uint64_t&)>;

  GetFileInfoEx() = default;
  explicit GetFileInfoEx(const ServerCallback& callback);
  void VisitParameters(RequestTaskBase& task) override;
  void VisitResponse(RequestTaskBase& task) override;

  std::string path;
  uint16_t prefixLength = 0;
  FileInfo info;
  uint64_t prefixTotal = 0;

 private:
  ServerCallback callback_;  // set on the server side only
};

// prefix -> files (map of the rest of each name to its logical size).
// A server-side object answers from `listing`, filled by its callback in
// ascending name order; a client reads into `files`.
class GetFileList : public BasicRequestT<0x57683f3d7ba0cbaa> {
 public:
  using ServerCallback = std::function<void(const std::string&, EncodedNameList<uint64_t>&)>;

  GetFileList() = default;
  explicit GetFileList(const ServerCallback& callback);
  void VisitParameters(RequestTaskBase& task) override;
  void VisitResponse(RequestTaskBase& task) override;

  std::string prefix;
  std::map<std::string, uint64_t> files;
  EncodedNameList<uint64_t> listing;

 private:
  bool answers_from_listing_ = false;
  ServerCallback callback_;  // set on the server side only
};

// prefix -> files (map of the rest of each name to its information).
class GetFilesInfoList : public BasicRequestT<0xa9176f8f1db5bdd2> {
 public:
  using ServerCallback = std::function<void(const std::string&, std::map<std::string, FileInfo>&)>;

  GetFilesInfoList() = default;
  explicit GetFilesInfoList(const ServerCallback& callback);
  void VisitParameters(RequestTaskBase& task) override;
  void VisitResponse(RequestTaskBase& task) override;

  std::string prefix;
  std::map<std::string, FileInfo> files;

 private:
  ServerCallback callback_;  // set on the server side only
};

// path, fragmentIndex (uint32) -> fragmentId, holders (vector of string: the
// address holding each chunk, "" where none, trailing "" left out).
class GetFragmentInfo : public BasicRequestT<0x757bdd0cbb374a5f> {
 public:
  using ServerCallback = std::function<void(const std::string&, const uint32_t&, uint64_t&,
                                            std::vector<std::string>&)>;

  GetFragmentInfo() = default;
  explicit GetFragmentInfo(const ServerCallback& callback);
  void VisitParameters(RequestTaskBase& task) override;
  void VisitResponse(RequestTaskBase& task) override;

  std::string path;
  uint32_t fragmentIndex = 0;
  uint64_t fragmentId = 0;
  std::vector<std::string> holders;

 private:
  ServerCallback callback_;  // set on the server side only
};

// prefix -> statistics (24 bytes).
class GetDirStatistics : public BasicRequestT<0xb003fe548453ebe6> {
 public:
  using ServerCallback = std::function<void(const std::string&, DirStatistics&)>;

  GetDirStatistics() = default;
  explicit GetDirStatistics(const ServerCallback& callback);
  void VisitParameters(RequestTaskBase& task) override;
  void VisitResponse(RequestTaskBase& task) override;

  std::string prefix;
  DirStatistics statistics;

 private:
  ServerCallback callback_;  // set on the server side only
};

// path, offset -> fragmentSize (uint32), k (uint8), fragmentSizes (vector of
// uint32, the stored size of each fragment from the one holding offset).
class GetAllocationInfo : public BasicRequestT<0x338705e817764108> {
 public:
  using ServerCallback = std::function<void(const std::string&, const uint64_t&, uint32_t&,
                                            uint8_t&, std::vector<uint32_t>&)>;

  GetAllocationInfo() = default;
  explicit GetAllocationInfo(const ServerCallback& callback);
  void VisitParameters(RequestTaskBase& task) override;
  void VisitResponse(RequestTaskBase& task) override;

  std::string path;
  uint64_t offset = 0;
  uint32_t fragmentSize = 0;
  uint8_t k = 0;
  std::vector<uint32_t> fragmentSizes;

 private:
  ServerCallback callback_;  // set on the server side only
};

// path, lockId -> lockType (uint8, a LockLevel).
class GetLockInfo : public BasicRequestT<0x33f63d6c9b6b45af> {
 public:
  using ServerCallback = std::function<void(const std::string&, const uint64_t&, uint8_t&)>;

  GetLockInfo() = default;
  explicit GetLockInfo(const ServerCallback& callback);
  void VisitParameters(RequestTaskBase& task) override;
  void VisitResponse(RequestTaskBase& task) override;

  std::string path;
  uint64_t lockId = 0;
  uint8_t lockType = 0;

 private:
  ServerCallback callback_;  // set on the server side only
};

// -> master (string, the master metadata server's address).
class GetMaster : public BasicRequestT<0xde969ba90149a51b> {
 public:
  using ServerCallback = std::function<void(std::string&)>;

  GetMaster() = default;
  explicit GetMaster(const ServerCallback& callback);
  void VisitResponse(RequestTaskBase& task) override;

  std::string master;

 private:
  ServerCallback callback_;  // set on the server side only
};

// -> state (one byte, the redundancy state).
class GetState : public BasicRequestT<0xadc30112479fd242> {
 public:
  using ServerCallback = std::function<void(RedundancyTraits::StateType&)>;

  GetState() = default;
  explicit GetState(const ServerCallback& callback);
  void VisitResponse(RequestTaskBase& task) override;

  RedundancyTraits::StateType state{};

 private:
  ServerCallback callback_;  // set on the server side only
};

// Nothing either way.
class FlushDatabase : public BasicRequestT<0x67aea1d0b9719e43> {
 public:
  using ServerCallback = std::function<void()>;

  FlushDatabase() = default;
  explicit FlushDatabase(const ServerCallback& callback);
};

// fromIndex, toIndex (exclusive), requester (string, the address that gets
// the transactions as replays) -> digest (32 bytes, the state the current
// journal starts from), firstIndex (the current journal's first index).
class InquireTransactions : public BasicRequestT<0x1b6a9725d375e2e8> {
 public:
  using ServerCallback = std::function<void(const uint64_t&, const uint64_t&, const std::string&,
                                            SnapshotDigest&, uint64_t&)>;
  // Client side: called with the response values once they have been read.
  using ResponseCallback = std::function<void(const SnapshotDigest&, uint64_t)>;

  InquireTransactions() = default;
  explicit InquireTransactions(const ServerCallback& callback);
  InquireTransactions(uint64_t from, uint64_t to, std::string requester, ResponseCallback callback);
  void VisitParameters(RequestTaskBase& task) override;
  void VisitResponse(RequestTaskBase& task) override;

  uint64_t fromIndex = 0;
  uint64_t toIndex = 0;
  std::string requester;
  SnapshotDigest digest{};
  uint64_t firstIndex = 0;

 private:
  ServerCallback callback_;  // set on the server side only
};

// digest -> the snapshot file named by it, as a file region from offset 0
// (uint64 length, then the bytes). The ServerCallback takes the file to send
// first, then the digest.
class DownloadSnapshot : public BasicRequestT<0x7da48ed71fa68742> {
 public:
  using ServerCallback = std::function<void(std::shared_ptr<File>&, const SnapshotDigest&)>;

  DownloadSnapshot() = default;
  explicit DownloadSnapshot(const ServerCallback& callback);
  // Client side: the response fills `file` from offset 0; `completion` runs
  // once the whole region has arrived.
  DownloadSnapshot(std::shared_ptr<File> file, const SnapshotDigest& digest,
                   std::function<void()> completion);
  void VisitParameters(RequestTaskBase& task) override;
  void VisitResponse(RequestTaskBase& task) override;

  SnapshotDigest digest{};
  std::shared_ptr<File> file;

 private:
  ServerCallback callback_;  // set on the server side only
};

// digest (32 bytes), offset (uint64, little-endian) -> the snapshot file
// named by the digest, as a file region from that offset (uint64 length,
// little-endian, then the bytes from there to the end): a download that
// broke off resumes after the bytes it kept. A server that predates it
// closes the connection unanswered. The ServerCallback takes the file to
// send first, then the digest and the offset, which must not lie beyond
// the file's end.
class DownloadSnapshotFrom : public BasicRequestT<0xf10294e100d90941> {
 public:
  using ServerCallback =
      std::function<void(std::shared_ptr<File>&, const SnapshotDigest&, const uint64_t&)>;

  DownloadSnapshotFrom() = default;
  explicit DownloadSnapshotFrom(const ServerCallback& callback);
  // Client side: the response fills `file` from `offset`, which must not lie
  // beyond its size; `completion` runs once the whole region has arrived.
  DownloadSnapshotFrom(std::shared_ptr<File> file, const SnapshotDigest& digest, uint64_t offset,
                       std::function<void()> completion);
  void VisitParameters(RequestTaskBase& task) override;
  void VisitResponse(RequestTaskBase& task) override;

  SnapshotDigest digest{};
  uint64_t offset = 0;
  std::shared_ptr<File> file;

 private:
  ServerCallback callback_;  // set on the server side only
};

// digest -> nothing.
class DropSnapshot : public BasicRequestT<0x35a677a1ed750593> {
 public:
  using ServerCallback = std::function<void(const SnapshotDigest&)>;

  DropSnapshot() = default;
  explicit DropSnapshot(const ServerCallback& callback);
  void VisitParameters(RequestTaskBase& task) override;

  SnapshotDigest digest{};

 private:
  ServerCallback callback_;  // set on the server side only
};

// The older reply layouts, under ids of their own.
namespace Deprecated {

// path -> info (30 bytes: no creation time, no Q).
class GetFileInfo : public BasicRequestT<0x1f73ab05640b389e> {
 public:
  using ServerCallback = std::function<void(const std::string&, Vardent::Deprecated::FileInfo&)>;

  GetFileInfo() = default;
  explicit GetFileInfo(const ServerCallback& callback);
  void VisitParameters(RequestTaskBase& task) override;
  void VisitResponse(RequestTaskBase& task) override;

  std::string path;
  Vardent::Deprecated::FileInfo info;

 private:
  ServerCallback callback_;  // set on the server side only
};

// path, prefixLength (uint16) -> logicalSize, n, k, fragmentSize (uint32),
// prefixTotal. The ServerCallback takes (path, prefixLength, logicalSize,
// fragmentSize, n, k, prefixTotal).
class GetFileInfoEx : public BasicRequestT<0xbcb5f8eee09f5f4e> {
 public:
  using ServerCallback = std::function<void(const std::string&, const uint16_t&, uint64_t&,
                                            uint32_t&, uint8_t&, uint8_t&, uint64_t&)>;

  GetFileInfoEx() = default;
  explicit GetFileInfoEx(const ServerCallback& callback);
  void VisitParameters(RequestTaskBase& task) override;
  void VisitResponse(RequestTaskBase& task) override;

  std::string path;
  uint16_t prefixLength = 0;
  uint64_t logicalSize = 0;
  uint8_t n = 0;
  uint8_t k = 0;
  uint32_t fragmentSize = 0;
  uint64_t prefixTotal = 0;

 private:
  ServerCallback callback_;  // set on the server side only
};

// prefix -> files (map of the rest of each name to its older information).
class GetFilesInfoList : public BasicRequestT<0x2e279d9e55f19293> {
 public:
  using ServerCallback = std::function<void(const std::string&,
                                            std::map<std::string, Vardent::Deprecated::FileInfo>&)>;

  GetFilesInfoList() = default;
  explicit GetFilesInfoList(const ServerCallback& callback);
  void VisitParameters(RequestTaskBase& task) override;
  void VisitResponse(RequestTaskBase& task) override;

  std::string prefix;
  std::map<std::string, Vardent::Deprecated::FileInfo> files;

 private:
  ServerCallback callback_;  // set on the server side only
};

}  // namespace Deprecated

}  // namespace Vardent::MdsRequests
