// The metadata-server client of mds_wire.h: catalogue, field reading, sockets.
#include "tools/mds_wire.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace Vardent::Tools {
namespace {

using F = Field;

// Ties a request id to its printable name and to the field kinds that follow the header of a
// successful response, in wire order. An empty layout means success is the header alone.
struct Entry {
  uint64_t id;
  const char* name;
  Layout response;
};

// The table is built on the first call and never changed, so pointers into it stay valid for later
// callers. A layout that disagrees with the server leaves the stream out of step: leftover field
// bytes would be read as the next response's header.
const std::vector<Entry>& Catalogue() {
  static const std::vector<Entry> entries = {
      {Id::kSetFragment, "SetFragment", {}},
      {Id::kMkDir, "MkDir", {}},
      {Id::kRmDir, "RmDir", {}},
      {Id::kDropFile, "DropFile", {}},
      {Id::kRenameFile, "RenameFile", {}},
      {Id::kRenameFileOverwrite, "RenameFileOverwrite", {}},
      {Id::kSwapFiles, "SwapFiles", {}},
      {Id::kCloneFile, "CloneFile", {}},
      {Id::kLockFile, "LockFile", {F::kU64}},
      {Id::kOldLockFile, "Deprecated::LockFile", {F::kU64}},
      {Id::kUnlockFile, "UnlockFile", {}},
      {Id::kExtendedOpenCreate, "ExtendedOpenCreate", {F::kU64, F::kFileInfo}},
      {Id::kOldExtendedOpenCreate, "Deprecated::ExtendedOpenCreate", {F::kU64, F::kOldFileInfo}},
      {Id::kSetNKQ, "SetNKQ", {}},
      {Id::kFetchServerList, "FetchServerList", {F::kU16, F::kStrings}},
      {Id::kUpdateChunkTable, "UpdateChunkTable", {}},
      {Id::kRestoreFragment, "RestoreFragment", {}},
      {Id::kAllocateChunkIDs, "AllocateChunkIDs", {F::kU64, F::kU32}},
      {Id::kGetFileInfo, "GetFileInfo", {F::kFileInfo}},
      {Id::kOldGetFileInfo, "Deprecated::GetFileInfo", {F::kOldFileInfo}},
      {Id::kGetFileXInfo, "GetFileXInfo", {F::kFileInfo, F::kString}},
      {Id::kGetFileInfoEx, "GetFileInfoEx", {F::kFileInfo, F::kU64}},
      {Id::kOldGetFileInfoEx,
       "Deprecated::GetFileInfoEx",
       {F::kU64, F::kU8, F::kU8, F::kU32, F::kU64}},
      {Id::kGetFileList, "GetFileList", {F::kNameSizes}},
      {Id::kGetFilesInfoList, "GetFilesInfoList", {F::kNameInfos}},
      {Id::kOldGetFilesInfoList, "Deprecated::GetFilesInfoList", {F::kNameOldInfos}},
      {Id::kGetFragmentInfo, "GetFragmentInfo", {F::kU64, F::kStrings}},
      {Id::kGetDirStatistics, "GetDirStatistics", {F::kDirStatistics}},
      {Id::kGetAllocationInfo, "GetAllocationInfo", {F::kU32, F::kU8, F::kU32s}},
      {Id::kGetLockInfo, "GetLockInfo", {F::kU8}},
      {Id::kGetMaster, "GetMaster", {F::kString}},
      {Id::kGetState, "GetState", {F::kU8}},
      {Id::kFlushDatabase, "FlushDatabase", {}},
      {Id::kInquireTransactions, "InquireTransactions", {F::kDigest, F::kU64}},
      {Id::kDownloadSnapshot, "DownloadSnapshot", {F::kFileRegion}},
      {Id::kDownloadSnapshotFrom, "DownloadSnapshotFrom", {F::kFileRegion}},
      {Id::kDropSnapshot, "DropSnapshot", {}},
  };
  return entries;
}

const Entry* Find(uint64_t id) {
  for (const Entry& entry : Catalogue())
    if (entry.id == id) return &entry;
  return nullptr;
}

// 8+8+8+4+1+1+1+8 bytes, which must match what FileInfo::Put writes and WireReader::Info reads.
// The older form drops `created` and `q`: 8+8+4+1+1+8 = 30.
constexpr size_t kFileInfoSize = 39;
constexpr size_t kOldFileInfoSize = 30;
constexpr size_t kDigestSize = 32;
constexpr size_t kDirStatisticsSize = 24;
// A 4-byte result code and an 8-byte invoke id.
constexpr size_t kResponseHeaderSize = 12;
// Bounds what a broken or hostile peer can make the reader allocate.
constexpr uint64_t kLargestField = uint64_t{1} << 34;
constexpr size_t kReadChunk = 64 * 1024;

[[noreturn]] void Fail(const std::string& what) { throw std::runtime_error(what); }

// Starts from the last byte, the most significant: 0x34 0x12 gives 0x12 first, then 0x1234. The
// cast to unsigned char keeps bytes of 0x80 and above from being sign-extended over the rest. At
// most 8 bytes fit; no bytes give 0.
uint64_t LittleEndian(std::string_view bytes) {
  uint64_t value = 0;
  for (size_t i = bytes.size(); i-- > 0;)
    value = (value << 8) | static_cast<unsigned char>(bytes[i]);
  return value;
}

// Empties the thread's OpenSSL error queue into the message, so that no old entry is left to
// colour a later failure. With nothing queued the text is `what` alone.
std::string OpenSslError(const std::string& what) {
  std::string text = what;
  for (unsigned long code = ERR_get_error(); code != 0; code = ERR_get_error()) {
    char line[256];
    ERR_error_string_n(code, line, sizeof(line));
    text += ": ";
    text += line;
  }
  return text;
}

}  // namespace

// Null means an unknown id, while a known request without response fields gives a pointer to an
// empty layout. Callers must keep the two apart.
const Layout* ResponseLayout(uint64_t id) {
  const Entry* entry = Find(id);
  return entry == nullptr ? nullptr : &entry->response;
}

std::vector<uint64_t> CatalogueIds() {
  std::vector<uint64_t> ids;
  for (const Entry& entry : Catalogue()) ids.push_back(entry.id);
  return ids;
}

std::string NameOf(uint64_t id) {
  if (const Entry* entry = Find(id)) return entry->name;
  char text[32];
  std::snprintf(text, sizeof(text), "0x%llx", static_cast<unsigned long long>(id));
  return text;
}

// The order here is the wire order and has to change together with WireReader::Info.
void FileInfo::Put(WireBytes& out) const {
  out.U64(size).U64(modified).U64(created).U32(fragmentSize).U8(n).U8(k).U8(q).U64(physical);
}

void FileInfo::PutOld(WireBytes& out) const {
  out.U64(size).U64(modified).U32(fragmentSize).U8(n).U8(k).U64(physical);
}

uint64_t WireReader::Int(int width) { return LittleEndian(Raw(static_cast<size_t>(width))); }

std::string WireReader::Raw(size_t size) {
  // Subtracting from the size, rather than adding to `at_`, cannot overflow because `at_` never
  // passes the end. A huge length is thus refused before anything is copied, and the position
  // stays put.
  if (bytes_.size() - at_ < size) Fail("response fields ran short");
  std::string out(bytes_.substr(at_, size));
  at_ += size;
  return out;
}

// U32 moves past the length before Raw takes the bytes, so a string cut short throws with its
// length already consumed.
std::string WireReader::Str() { return Raw(U32()); }

FileInfo WireReader::Info() {
  FileInfo info;
  info.size = U64();
  info.modified = U64();
  info.created = U64();
  info.fragmentSize = U32();
  info.n = U8();
  info.k = U8();
  info.q = U8();
  info.physical = U64();
  return info;
}

std::map<std::string, uint64_t> WireReader::NameSizes() {
  std::map<std::string, uint64_t> out;
  for (uint32_t count = U32(); count > 0; --count) {
    // The name needs a statement of its own: in an assignment the right side is evaluated first,
    // so `out[Str()] = U64()` would read the value before the name. A repeated name keeps its last
    // value.
    std::string name = Str();
    out[name] = U64();
  }
  return out;
}

std::map<std::string, FileInfo> WireReader::NameInfos() {
  std::map<std::string, FileInfo> out;
  for (uint32_t count = U32(); count > 0; --count) {
    std::string name = Str();
    out[name] = Info();
  }
  return out;
}

namespace Fields {

std::string MkDir(std::string_view path) { return WireBytes().U64(0).U64(0).Str(path).Get(); }

std::string DropFile(std::string_view path, uint64_t lockId) {
  return WireBytes().U64(0).U64(0).Str(path).U64(lockId).Get();
}

std::string RenameFile(std::string_view from, std::string_view to, uint64_t lockId) {
  return WireBytes().U64(0).U64(0).Str(from).Str(to).U64(lockId).Get();
}

// Neighbouring parameters share types and convert silently, so swapped arguments compile and only
// show on the wire. The lock type goes before the lock id here, whereas LockFile puts it after.
std::string ExtendedOpenCreate(std::string_view path, uint8_t flags, uint8_t lockType,
                               uint64_t lockId, uint64_t unlockId, uint8_t n, uint8_t k, uint8_t q,
                               uint32_t fragmentSize) {
  return WireBytes()
      .U64(0)
      .U64(0)
      .Str(path)
      .U8(flags)
      .U8(lockType)
      .U64(lockId)
      .U64(unlockId)
      .U8(n)
      .U8(k)
      .U8(q)
      .U32(fragmentSize)
      .Get();
}

std::string SetFragment(std::string_view path, uint64_t lockId, uint32_t index, uint64_t fragment,
                        uint64_t oldFragment, uint32_t physical, uint64_t size, uint8_t relative,
                        uint8_t n, uint8_t k, uint8_t q, uint32_t fragmentSize) {
  return WireBytes()
      .U64(0)
      .U64(0)
      .Str(path)
      .U64(lockId)
      .U32(index)
      .U64(fragment)
      .U64(oldFragment)
      .U32(physical)
      .U64(size)
      .U8(relative)
      .U8(n)
      .U8(k)
      .U8(q)
      .U32(fragmentSize)
      .Get();
}

std::string LockFile(std::string_view path, uint64_t lockId, uint8_t type, uint64_t unlockId) {
  return WireBytes().U64(0).U64(0).Str(path).U64(lockId).U8(type).U64(unlockId).Get();
}

// No index and time go in front here or in PathAndLock, unlike the builders above.
std::string Path(std::string_view path) { return WireBytes().Str(path).Get(); }

std::string PathAndLock(std::string_view path, uint64_t lockId) {
  return WireBytes().Str(path).U64(lockId).Get();
}

}  // namespace Fields

Connection::Connection(uint16_t port, std::chrono::milliseconds timeout, const TlsClient* tls)
    : Connection("127.0.0.1", port, timeout, tls) {}

Connection::Connection(const std::string& host, uint16_t port, std::chrono::milliseconds timeout,
                       const TlsClient* tls) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  // Accepts dotted IPv4 only, with no name lookup, so "localhost" is refused. This runs before the
  // socket exists, so a throw has nothing to release.
  if (inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1) {
    Fail("not a numeric IPv4 address: " + host);
  }
  // TLS writes to a peer that hung up would raise SIGPIPE (the library writes
  // without MSG_NOSIGNAL); the failed write reports it instead.
  static const bool kIgnoringBrokenPipes = signal(SIGPIPE, SIG_IGN) != SIG_ERR;
  (void)kIgnoringBrokenPipes;
  socket_ = socket(AF_INET, SOCK_STREAM, 0);
  if (socket_ < 0) Fail(std::string("socket: ") + std::strerror(errno));
  // Splits milliseconds into seconds and microseconds: 2500 becomes 2 s and 500000 us. A timeout
  // of 0 means no limit to the socket. The limits are set before connecting, so they also cover
  // the TLS handshake's reads and writes.
  timeval limit{};
  limit.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  limit.tv_usec = static_cast<suseconds_t>(timeout.count() % 1000 * 1000);
  setsockopt(socket_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
  setsockopt(socket_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
  // Small requests go out at once instead of waiting for earlier data to be acknowledged, which
  // would distort measured latencies.
  const int one = 1;
  setsockopt(socket_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  if (connect(socket_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    // The reason is copied first because close may change errno.
    const std::string reason = std::strerror(errno);
    close(socket_);
    Fail("connect to " + host + ":" + std::to_string(port) + ": " + reason);
  }
  // A null `ssl_` is what makes Write and Pull use the bare socket.
  if (tls == nullptr) return;

  context_.reset(SSL_CTX_new(TLS_client_method()));
  if (!context_) Fail(OpenSslError("SSL_CTX_new"));
  // The verify mode is changed only when an authority file is given; otherwise it stays as the
  // context was created.
  if (!tls->authority.empty()) {
    if (SSL_CTX_load_verify_locations(context_.get(), tls->authority.c_str(), nullptr) != 1)
      Fail(OpenSslError("loading " + tls->authority));
    SSL_CTX_set_verify(context_.get(), SSL_VERIFY_PEER, nullptr);
  }
  // The certificate is loaded before the key so that the key can be checked against it. A failure
  // of either is reported under the certificate's path.
  if (!tls->certificate.empty() &&
      (SSL_CTX_use_certificate_chain_file(context_.get(), tls->certificate.c_str()) != 1 ||
       SSL_CTX_use_PrivateKey_file(context_.get(), tls->key.c_str(), SSL_FILETYPE_PEM) != 1))
    Fail(OpenSslError("loading " + tls->certificate));
  ssl_.reset(SSL_new(context_.get()));
  if (!ssl_ || SSL_set_fd(ssl_.get(), socket_) != 1) Fail(OpenSslError("SSL_new"));
  if (SSL_connect(ssl_.get()) != 1) Fail(OpenSslError("TLS handshake"));
}

// The TLS object goes before the descriptor it uses. SSL_set_fd does not hand over ownership, so
// the socket is closed here.
Connection::~Connection() {
  ssl_.reset();
  if (socket_ >= 0) close(socket_);
}

// Loops because one send may take only part of the bytes. Empty input never reaches the socket or
// SSL_write, which makes flushing with nothing held harmless.
void Connection::Write(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t sent;
    if (ssl_) {
      sent = SSL_write(ssl_.get(), bytes.data(), static_cast<int>(bytes.size()));
      if (sent <= 0) Fail(OpenSslError("TLS write"));
    } else {
      sent = ::send(socket_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (sent < 0) {
        if (errno == EINTR) continue;
        Fail(std::string("send: ") + std::strerror(errno));
      }
    }
    bytes.remove_prefix(static_cast<size_t>(sent));
  }
}

// Serves from `buffer_` and reads more only when it is short. Asked for 12 bytes with 5 buffered,
// a read of 100 leaves 93 for later calls. A size of 0 succeeds without reading, as for an empty
// string. `out` is untouched until all `size` bytes are there.
bool Connection::Pull(size_t size, std::string& out, bool closeable) {
  while (buffer_.size() - buffer_at_ < size) {
    // Consumed bytes are dropped only when a read is due, so small fields already buffered cost no
    // shifting and the buffer does not grow with the connection's life.
    if (buffer_at_ > 0) {
      buffer_.erase(0, buffer_at_);
      buffer_at_ = 0;
    }
    char chunk[kReadChunk];
    ssize_t got;
    if (ssl_) {
      got = SSL_read(ssl_.get(), chunk, sizeof(chunk));
      if (got <= 0) {
        // An orderly TLS close, a dropped or reset socket and an end without a TLS close all
        // become 0, to share the plain socket's closing path below. Peeking leaves the error
        // queued for the message in the other branch.
        const int reason = SSL_get_error(ssl_.get(), static_cast<int>(got));
        if (reason == SSL_ERROR_ZERO_RETURN ||
            (reason == SSL_ERROR_SYSCALL && (errno == 0 || errno == ECONNRESET)) ||
            (reason == SSL_ERROR_SSL &&
             ERR_GET_REASON(ERR_peek_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING))
          got = 0;
        else
          Fail(OpenSslError("TLS read"));
      }
    } else {
      got = ::recv(socket_, chunk, sizeof(chunk), 0);
      // A peer that closes with our bytes unread resets the connection.
      if (got < 0 && errno == ECONNRESET) got = 0;
      if (got < 0) {
        if (errno == EINTR) continue;
        Fail(errno == EAGAIN || errno == EWOULDBLOCK
                 ? std::string("read timed out")
                 : std::string("recv: ") + std::strerror(errno));
      }
    }
    if (got == 0) {
      // The peeked end-of-stream error may still be queued and would mislead a later
      // SSL_get_error.
      ERR_clear_error();
      // Only a close on a response boundary is clean. After 5 of a header's 12 bytes it throws,
      // even when `closeable`.
      if (closeable && buffer_.size() == buffer_at_) return false;
      Fail("connection closed in the middle of a response");
    }
    buffer_.append(chunk, static_cast<size_t>(got));
  }
  out.append(buffer_, buffer_at_, size);
  buffer_at_ += size;
  return true;
}

// Appends the field exactly as received, length prefixes included, so that a WireReader can parse
// the result again.
void Connection::ReadField(Field field, std::string& out) {
  // Reads a length prefix, keeps it in `out` and returns its value, decoded from where it was
  // appended. A 4-byte prefix cannot reach the limit of 2^34, so the check bites only on the
  // 8-byte length of a file region.
  auto count = [&](size_t width) {
    const size_t at = out.size();
    Pull(width, out);
    const uint64_t value = LittleEndian(std::string_view(out).substr(at));
    if (value > kLargestField) Fail("implausible length in a response");
    return value;
  };
  switch (field) {
    case F::kU8:
      return void(Pull(1, out));
    case F::kU16:
      return void(Pull(2, out));
    case F::kU32:
      return void(Pull(4, out));
    case F::kU64:
      return void(Pull(8, out));
    case F::kString:
      return void(Pull(count(4), out));
    case F::kFileInfo:
      return void(Pull(kFileInfoSize, out));
    case F::kOldFileInfo:
      return void(Pull(kOldFileInfoSize, out));
    case F::kStrings:
      for (uint64_t n = count(4); n > 0; --n) ReadField(F::kString, out);
      return;
    case F::kU32s:
      // The product is 64-bit, so even the largest 4-byte count does not wrap.
      return void(Pull(count(4) * 4, out));
    case F::kDigest:
      return void(Pull(kDigestSize, out));
    case F::kDirStatistics:
      return void(Pull(kDirStatisticsSize, out));
    case F::kNameSizes:
    case F::kNameInfos:
    case F::kNameOldInfos: {
      const size_t value = field == F::kNameSizes   ? 8
                           : field == F::kNameInfos ? kFileInfoSize
                                                    : kOldFileInfoSize;
      // Pairs are pulled one by one, so a false count uses memory only as bytes really arrive.
      for (uint64_t n = count(4); n > 0; --n) {
        ReadField(F::kString, out);
        Pull(value, out);
      }
      return;
    }
    case F::kFileRegion:
      return void(Pull(count(8), out));
  }
}

// The request is registered before it is written, so held requests already count in InFlight.
uint64_t Connection::Send(uint64_t id, std::string_view fields) {
  const uint64_t invoke = next_invoke_++;
  Expect(invoke, id);
  SendRaw(WireBytes().U64(id).U64(invoke).Raw(fields).Get());
  return invoke;
}

void Connection::SendRaw(std::string_view bytes) {
  if (holding_) {
    held_.append(bytes);
  } else {
    Write(bytes);
  }
}

// Flush before receiving: a response to a request still in `held_` cannot come, and the read would
// wait until its timeout.
void Connection::FlushSends() {
  holding_ = false;
  Write(held_);
  held_.clear();
}

// The id recorded here later picks the response layout. Invoke ids chosen for SendRaw share the
// number space of Send, which counts up from 1, so an overlap with one still in flight throws.
void Connection::Expect(uint64_t invoke, uint64_t id) {
  if (!pending_.emplace(invoke, id).second) Fail("invoke id already in flight");
}

std::optional<Response> Connection::TryReceive() {
  std::string header;
  if (!Pull(kResponseHeaderSize, header, true)) return std::nullopt;
  Response response;
  response.code = static_cast<uint32_t>(LittleEndian(std::string_view(header).substr(0, 4)));
  response.invoke = LittleEndian(std::string_view(header).substr(4));
  // Matching by invoke id lets responses come in any order. The entry is erased once matched, so a
  // second answer to the same request throws.
  const auto found = pending_.find(response.invoke);
  if (found == pending_.end()) Fail("response to no request in flight");
  const uint64_t id = found->second;
  pending_.erase(found);
  // A failure carries no fields, so the next byte belongs to the next header. A success for an id
  // outside the catalogue has no known length, and reading cannot go on past it.
  if (response.code == 0) {
    const Layout* layout = ResponseLayout(id);
    if (layout == nullptr) Fail("a success answers an unknown request " + NameOf(id));
    for (Field field : *layout) ReadField(field, response.fields);
  }
  return response;
}

Response Connection::Receive() {
  std::optional<Response> response = TryReceive();
  if (!response) Fail("connection closed");
  return *std::move(response);
}

// Takes whichever response comes next. With others in flight an earlier answer may arrive first;
// it is then consumed and lost as this throws.
Response Connection::Call(uint64_t id, std::string_view fields) {
  const uint64_t invoke = Send(id, fields);
  Response response = Receive();
  if (response.invoke != invoke) Fail("answer to another request");
  return response;
}

RawClient::RawClient(uint16_t port) : socket_(socket(AF_INET, SOCK_STREAM, 0)) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  connected_ = connect(socket_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
}

RawClient::~RawClient() { close(socket_); }

// `sent_` carries over between calls: if 60000 of 100000 bytes were taken, the next call resumes
// at 60000. A full socket buffer returns true. Once everything is sent the socket is not touched
// again, so a later close shows only through Closed.
bool RawClient::Push(const std::string& bytes) {
  while (sent_ < bytes.size()) {
    const ssize_t n =
        send(socket_, bytes.data() + sent_, bytes.size() - sent_, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
    sent_ += static_cast<size_t>(n);
  }
  return true;
}

// Makes a single read. Arriving bytes give false even if a close follows them, so call again to
// see it; a timeout also gives false. A `wait` of 0 removes the limit and can block.
bool RawClient::Closed(std::chrono::milliseconds wait) {
  timeval timeout{static_cast<time_t>(wait.count() / 1000),
                  static_cast<suseconds_t>(wait.count() % 1000 * 1000)};
  setsockopt(socket_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  char bytes[4096];
  const ssize_t n = recv(socket_, bytes, sizeof(bytes), 0);
  if (n > 0) received_.append(bytes, static_cast<size_t>(n));
  // An error other than a timeout, such as a reset, counts as closed.
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

}  // namespace Vardent::Tools
