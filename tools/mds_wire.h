// A client of the metadata server's short requests, written from the wire
// tables alone, for the end-to-end tests and the load tool.
//
// It shares no code with the server's request classes, so a fault that the
// server's writer and reader would share shows here as a mismatch.
//
// Request, client to server (little-endian):
//   uint64 request type id | uint64 invoke id | request fields
// Response, server to client:
//   uint32 result code | uint64 invoke id | response fields (code 0 only)
// Nothing frames either: the reader knows the fields from the request id.
//
// Field forms: integers of their exact width; string = uint32 length + bytes;
// vector = uint32 count + elements; map = uint32 count + (string, value)
// pairs; FileInfo 39 bytes (uint64 size, uint64 modified, uint64 created,
// uint32 fragment size, uint8 N, K, Q, uint64 physical size); the older
// FileInfo 30 bytes (no created, no Q); DirStatistics 24 bytes; digest 32
// bytes; file region = uint64 length + bytes.
#pragma once

#include <openssl/ssl.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "requests/wire_bytes_test_util.h"

namespace Vardent::Tools {

using Vardent::testing::WireBytes;

// Request type ids.
namespace Id {
// Namespace changes.
constexpr uint64_t kSetFragment = 0xb6eb714e6c127de8;
constexpr uint64_t kMkDir = 0xf0eae5eb89924f59;
constexpr uint64_t kRmDir = 0xaf74fbd29d5ac567;
constexpr uint64_t kDropFile = 0x240f885d2fe24a29;
constexpr uint64_t kRenameFile = 0x888de6b417f6252d;
constexpr uint64_t kRenameFileOverwrite = 0x52b5ef1356916d24;
constexpr uint64_t kSwapFiles = 0xdb6f286355c2484b;
constexpr uint64_t kCloneFile = 0xa6cb3e4ae41e4c1c;
constexpr uint64_t kLockFile = 0x3f6142ca45a93666;
constexpr uint64_t kUnlockFile = 0xa798cda317bc5c94;
constexpr uint64_t kExtendedOpenCreate = 0x99333204db5df62a;
constexpr uint64_t kSetNKQ = 0x7cff6b0c5e354293;
constexpr uint64_t kOldLockFile = 0xecdd5f377f874fd1;
constexpr uint64_t kOldExtendedOpenCreate = 0x4193624b829ee075;
// Queries and service requests.
constexpr uint64_t kFetchServerList = 0x93a4451c1eec1b88;
constexpr uint64_t kUpdateChunkTable = 0xb9a7cb42dd584a74;
constexpr uint64_t kRestoreFragment = 0x8e8b0e89bfe24323;
constexpr uint64_t kAllocateChunkIDs = 0xab6e2446f3d0d03b;
constexpr uint64_t kGetFileInfo = 0x86d782432ca241eb;
constexpr uint64_t kOldGetFileInfo = 0x1f73ab05640b389e;
constexpr uint64_t kGetFileXInfo = 0xb203ae7e1dc18be4;
constexpr uint64_t kGetFileInfoEx = 0xa5a7a167f97faeb0;
constexpr uint64_t kOldGetFileInfoEx = 0xbcb5f8eee09f5f4e;
constexpr uint64_t kGetFileList = 0x57683f3d7ba0cbaa;
constexpr uint64_t kGetFilesInfoList = 0xa9176f8f1db5bdd2;
constexpr uint64_t kOldGetFilesInfoList = 0x2e279d9e55f19293;
constexpr uint64_t kGetFragmentInfo = 0x757bdd0cbb374a5f;
constexpr uint64_t kGetDirStatistics = 0xb003fe548453ebe6;
constexpr uint64_t kGetAllocationInfo = 0x338705e817764108;
constexpr uint64_t kGetLockInfo = 0x33f63d6c9b6b45af;
constexpr uint64_t kGetMaster = 0xde969ba90149a51b;
constexpr uint64_t kGetState = 0xadc30112479fd242;
constexpr uint64_t kFlushDatabase = 0x67aea1d0b9719e43;
constexpr uint64_t kInquireTransactions = 0x1b6a9725d375e2e8;
constexpr uint64_t kDownloadSnapshot = 0x7da48ed71fa68742;
constexpr uint64_t kDownloadSnapshotFrom = 0xf10294e100d90941;
constexpr uint64_t kDropSnapshot = 0x35a677a1ed750593;
}  // namespace Id

// Lock levels.
constexpr uint8_t kLockReadOnly = 0;
constexpr uint8_t kLockReadWrite = 1;
constexpr uint8_t kLockExclusive = 2;
constexpr uint8_t kNoLock = 3;

// ExtendedOpenCreate flags.
constexpr uint8_t kCreate = 0x01;
constexpr uint8_t kTruncate = 0x02;
constexpr uint8_t kExclusive = 0x04;

// The field kinds of a response, enough to read one off the stream.
enum class Field {
  kU8,
  kU16,
  kU32,
  kU64,
  kString,
  kFileInfo,
  kOldFileInfo,
  kStrings,
  kU32s,
  kDigest,
  kDirStatistics,
  kNameSizes,
  kNameInfos,
  kNameOldInfos,
  kFileRegion,
};
using Layout = std::vector<Field>;

// The response fields of a request id; null for an id not in the catalogue.
const Layout* ResponseLayout(uint64_t id);
// Every id the server answers, changes first.
std::vector<uint64_t> CatalogueIds();
// The class name of an id, or its hex form.
std::string NameOf(uint64_t id);

struct FileInfo {
  uint64_t size = 0;
  uint64_t modified = 0;
  uint64_t created = 0;
  uint32_t fragmentSize = 0;
  uint8_t n = 0;
  uint8_t k = 0;
  uint8_t q = 0;
  uint64_t physical = 0;

  bool operator==(const FileInfo&) const = default;
  void Put(WireBytes& out) const;
  // The older 30-byte form.
  void PutOld(WireBytes& out) const;
};

// Reads fields off bytes already received; throws std::runtime_error when
// they run short.
class WireReader {
 public:
  explicit WireReader(std::string_view bytes) : bytes_(bytes) {}

  uint8_t U8() { return static_cast<uint8_t>(Int(1)); }
  uint16_t U16() { return static_cast<uint16_t>(Int(2)); }
  uint32_t U32() { return static_cast<uint32_t>(Int(4)); }
  uint64_t U64() { return Int(8); }
  std::string Str();
  std::string Raw(size_t size);
  FileInfo Info();
  std::map<std::string, uint64_t> NameSizes();
  std::map<std::string, FileInfo> NameInfos();
  bool AtEnd() const { return at_ == bytes_.size(); }

 private:
  uint64_t Int(int width);

  std::string_view bytes_;
  size_t at_ = 0;
};

// Request fields of the requests the tools send most, each beginning with
// the index and time 0 of a client where it has them.
namespace Fields {
std::string MkDir(std::string_view path);
std::string DropFile(std::string_view path, uint64_t lockId);
std::string RenameFile(std::string_view from, std::string_view to, uint64_t lockId);
std::string ExtendedOpenCreate(std::string_view path, uint8_t flags, uint8_t lockType,
                               uint64_t lockId, uint64_t unlockId, uint8_t n, uint8_t k, uint8_t q,
                               uint32_t fragmentSize);
std::string SetFragment(std::string_view path, uint64_t lockId, uint32_t index, uint64_t fragment,
                        uint64_t oldFragment, uint32_t physical, uint64_t size, uint8_t relative,
                        uint8_t n, uint8_t k, uint8_t q, uint32_t fragmentSize);
std::string LockFile(std::string_view path, uint64_t lockId, uint8_t type, uint64_t unlockId);
std::string Path(std::string_view path);
std::string PathAndLock(std::string_view path, uint64_t lockId);
}  // namespace Fields

struct Response {
  uint64_t invoke = 0;
  uint32_t code = 0;
  std::string fields;  // as received, empty unless code is 0
};

// TLS settings of a client: the authority that must have signed the
// server's certificate, and the own certificate and key (both may be empty).
struct TlsClient {
  std::string authority;
  std::string certificate;
  std::string key;
};

// One connection over loopback, plain TCP or TLS, on blocking sockets whose
// every read and write gives up after `timeout`. Any number of requests may
// be in flight; responses are matched to them by invoke id. Failures throw
// std::runtime_error. The first connection makes the process ignore SIGPIPE.
class Connection {
 public:
  // To 127.0.0.1.
  Connection(uint16_t port, std::chrono::milliseconds timeout, const TlsClient* tls = nullptr);
  // To the numeric IPv4 address `host`.
  Connection(const std::string& host, uint16_t port, std::chrono::milliseconds timeout,
             const TlsClient* tls = nullptr);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Sends one request and returns its invoke id.
  uint64_t Send(uint64_t id, std::string_view fields);
  // Sends bytes as they stand; `Expect` makes a response readable.
  void SendRaw(std::string_view bytes);
  // Between the two, sends are gathered and go out in one write, as a
  // pipelining client writes the requests it has ready.
  void HoldSends() { holding_ = true; }
  void FlushSends();
  // Whether received bytes wait unread, so that a receive may not block.
  bool Buffered() const { return buffer_.size() > buffer_at_; }
  void Expect(uint64_t invoke, uint64_t id);
  // The next response; nullopt when the server closed the connection
  // before a byte of it arrived.
  std::optional<Response> TryReceive();
  Response Receive();
  // One request and its response, nothing else in flight.
  Response Call(uint64_t id, std::string_view fields);

  size_t InFlight() const { return pending_.size(); }

 private:
  // Exactly `size` bytes appended to `out`; false on a clean close before
  // the first byte when `closeable`.
  bool Pull(size_t size, std::string& out, bool closeable = false);
  void ReadField(Field field, std::string& out);
  void Write(std::string_view bytes);

  int socket_ = -1;
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context_{nullptr, &SSL_CTX_free};
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl_{nullptr, &SSL_free};
  std::string buffer_;  // received, not yet consumed from buffer_at_
  size_t buffer_at_ = 0;
  bool holding_ = false;
  std::string held_;  // sends gathered while holding_
  uint64_t next_invoke_ = 1;
  std::unordered_map<uint64_t, uint64_t> pending_;  // invoke id -> request id
};

// A plain loopback socket of a hostile client: it writes what the server
// takes without waiting and reads only to see whether it was closed.
class RawClient {
 public:
  explicit RawClient(uint16_t port);
  ~RawClient();
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool Connected() const { return connected_; }
  // Sends more of `bytes` (the same bytes at every call), as much as the
  // socket takes now; false once the server has closed the connection.
  bool Push(const std::string& bytes);
  // Whether the server closed the connection, waiting up to `wait`; bytes
  // that arrive meanwhile are kept.
  bool Closed(std::chrono::milliseconds wait);
  // What the server sent, as far as Closed has read.
  const std::string& Received() const { return received_; }

 private:
  const int socket_;
  bool connected_ = false;
  size_t sent_ = 0;
  std::string received_;
};

}  // namespace Vardent::Tools
