// The TLS stream.
#include "ssl/socket_ssl.h"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <limits>
#include <type_traits>

#include "network/multiplexer.h"

namespace Vardent::Ssl {

namespace {

// Runs TLS over the descriptor of an inner stream. Public operations bind a Try step to the socket
// and hand it to the multiplexer; a step returns true when finished, false to be run again once
// the descriptor is ready in the direction left in want_write, and throws on failure. Steps in
// both directions share one SSL object, so each holds mutex_ throughout its attempt. HandleResult
// turns library results into these three outcomes. Shutdown sends the close alert where it can,
// then closes the inner stream.
constexpr char kFile[] = "ssl/socket_ssl";
constexpr unsigned kSocketError = 0x9800C8;
constexpr unsigned kVerifyError = 0x9800CA;
// Kept apart from kZeroReturn so that a caller can tell a stream cut off without a close alert
// from one the peer ended with its alert.
constexpr unsigned kUnexpectedEnd = 0x9800C9;
constexpr unsigned kZeroReturn = 0x9800CF;
constexpr unsigned kNestedError = 0x9800D1;
constexpr unsigned kQueueEntry = 0x9800D3;
constexpr unsigned kShutdownReason = 0x980009;

// X509_NAME_get_text_by_NID's buffer; longer texts are cut to one less.
constexpr int kNameBufferSize = 2048;
// ERR_error_string_n's buffer.
constexpr size_t kErrorTextSize = 256;

// One library call moves at most this many bytes.
int CallLength(uint64_t length) { return static_cast<int>(std::min<uint64_t>(length, INT_MAX)); }

// Per thread, so an attempt never shares it; lives for one attempt's use.
thread_local char t_staging[Socket::kStagingSize];

}  // namespace

// The inner stream must not be null. It keeps the descriptor and serves the exception waits and
// the final close, while the library reads and writes that descriptor directly.
Socket::Socket(std::shared_ptr<Network::AsyncStream> inner, const ContextPtr& context)
    : inner_(std::move(inner)), ssl_(nullptr) {
  if (context == nullptr) {
    VARDENT_THROW(kSocketError, kFile, 46, "Socket", "No context is given to socket!");
  }
  ssl_ = SSL_new(context.get());
  if (ssl_ == nullptr) {
    ERR_clear_error();
    VARDENT_THROW(kSocketError, kFile, 51, "Socket", "SSL_new");
  }
  if (SSL_set_fd(ssl_, inner_->GetHandle()) < 1) {
    // The destructor does not run when a constructor throws, so the SSL object has to be released
    // here.
    SSL_free(ssl_);
    ERR_clear_error();
    VARDENT_THROW(kSocketError, kFile, 56, "Socket", "SSL_set_fd");
  }
}

// The inner stream is shut down before the SSL object goes. Its errors are swallowed because an
// exception leaving a destructor would end the process. No close alert is sent from here; that
// takes a call to Shutdown.
Socket::~Socket() {
  try {
    inner_->Shutdown(VARDENT_ERROR(kShutdownReason, kFile, 62, "~Socket", "Shutdown."));
  } catch (const Error&) {
  }
  MutexLocker lock(&mutex_);
  SSL_free(ssl_);
}

// kWrite is the operation's own direction and stays fixed; want_write is only the first readiness
// to wait for and may change with each attempt.
template <bool kWrite, class Step, class... Args>
void Socket::Start(Network::Completion&& completion, Clock::time_point deadline, bool want_write,
                   Step step, Args&&... args) {
  // The bound shared_from_this() keeps the socket alive while the operation is queued, so the
  // socket must be owned by a shared_ptr. Arguments are stored in the binding and reach the step
  // by reference, so progress made in one attempt is there for the next.
  auto bound = Network::Bind(step, shared_from_this(), std::forward<Args>(args)...);
  Network::OperationPtr operation =
      std::make_shared<Network::ParameterizedMutableOperation<kWrite, decltype(bound)>>(
          std::move(completion), deadline, std::move(bound), want_write);
  const int descriptor = GetHandle();
  Network::Multiplexer& multiplexer = *Network::Multiplexer::Instance();
  // While an exception wait is counted in the same direction, the operation goes straight to the
  // descriptor's unit. A negative descriptor has no unit to look up and takes the ordinary path.
  if (descriptor >= 0 && watches_[kWrite].load(std::memory_order_acquire) > 0) {
    multiplexer.UnitFor(descriptor).Add(descriptor, std::move(operation));
  } else {
    multiplexer.Add(descriptor, std::move(operation));
  }
}

void Socket::BeginConnect(Network::Completion&& completion) {
  // The client speaks first in a TLS handshake, so the first wait is for writing; the server side
  // in BeginAccept starts by reading. HandleResult then switches the direction as the handshake
  // goes back and forth.
  Start<true>(std::move(completion), MakeDeadline(Clock::time_point::min()), true,
              &Socket::TryConnect);
}

void Socket::BeginAccept(Network::Completion&& completion) {
  Start<false>(std::move(completion), MakeDeadline(Clock::time_point::min()), false,
               &Socket::TryAccept);
}

void Socket::Send(const std::shared_ptr<Network::Buffers>& buffers,
                  Network::Completion&& completion, const Clock::time_point& deadline) {
  Start<true>(std::move(completion), MakeDeadline(deadline), true, &Socket::TryWrite, buffers);
}

void Socket::Receive(const std::shared_ptr<Network::Buffers>& buffers,
                     Network::Completion&& completion, const Clock::time_point& deadline) {
  Start<false>(std::move(completion), MakeDeadline(deadline), false, &Socket::TryRead, buffers);
}

void Socket::ReceiveAtLeast(const std::shared_ptr<Network::Buffers>& buffers, uint64_t minimum,
                            Network::Completion&& completion, const Clock::time_point& deadline) {
  Start<false>(std::move(completion), MakeDeadline(deadline), false, &Socket::TryReadAtLeast,
               buffers, minimum);
}

void Socket::WaitExceptionOnRead(Network::Completion&& completion,
                                 const Clock::time_point& deadline) {
  inner_->WaitExceptionOnRead(CountWatch(false, std::move(completion)), deadline);
}

void Socket::WaitExceptionOnWrite(Network::Completion&& completion,
                                  const Clock::time_point& deadline) {
  inner_->WaitExceptionOnWrite(CountWatch(true, std::move(completion)), deadline);
}

// The count rises before the inner wait is registered and falls before the caller's completion
// runs, so an operation started from that completion no longer sees this watch. The captured self
// keeps the referenced counter alive.
Network::Completion Socket::CountWatch(bool write, Network::Completion&& completion) {
  std::atomic<int>& watches = watches_[write];
  watches.fetch_add(1, std::memory_order_acq_rel);
  return [self = shared_from_this(), &watches,
          completion = std::move(completion)](const Error& error) {
    watches.fetch_sub(1, std::memory_order_acq_rel);
    completion(error);
  };
}

void Socket::SendFile(const FileRegion& region, Network::Completion&& completion,
                      const Clock::time_point& deadline) {
  // The mapping object is shared with the operation and holds the position in the file, so a
  // repeated attempt goes on where the last one stopped.
  auto reader = std::make_shared<FileMemoryMapReader>(region);
  Start<true>(std::move(completion), MakeDeadline(deadline), true, &Socket::TrySendFile,
              std::move(reader));
}

void Socket::ReadFile(const FileRegion& region, Network::Completion&& completion,
                      const Clock::time_point& deadline) {
  auto writer = std::make_shared<FileMemoryMapWriter>(region);
  Start<false>(std::move(completion), MakeDeadline(deadline), false, &Socket::TryReadFile,
               std::move(writer));
}

void Socket::Shutdown(const Error& reason) {
  // The exchange lets just the first caller through; repeated or concurrent calls return without a
  // second alert or cancellation.
  if (open_.exchange(0, std::memory_order_acq_rel) == 0) return;
  const int descriptor = GetHandle();
  // Pending operations are cancelled before the alert is queued; in the other order the
  // cancellation could hit TryDisconnect as well.
  if (descriptor >= 0) Network::Multiplexer::Instance()->Cancel(descriptor, reason);
  bool alert_unsendable;
  {
    MutexLocker lock(&mutex_);
    // Before the handshake has finished the library refuses to send an alert.
    alert_unsendable = (SSL_get_shutdown(ssl_) & SSL_SENT_SHUTDOWN) != 0 || SSL_in_init(ssl_);
  }
  // SSL_SENT_SHUTDOWN is also set by HandleResult after a fatal error, so a broken stream skips
  // the alert and closes at once.
  if (alert_unsendable) {
    inner_->Shutdown(VARDENT_ERROR(kShutdownReason, kFile, 156, "Shutdown", "Shutdown."));
    return;
  }
  Start<true>([self = shared_from_this()](const Error& result) { self->OnDisconnected(result); },
              MakeDeadline(Clock::time_point::min()), true, &Socket::TryDisconnect);
}

bool Socket::IsOpen() {
  MutexLocker lock(&mutex_);
  // Reads the TLS state, not open_: the result turns false when an alert has been sent or
  // received, or when HandleResult has given up the stream.
  return SSL_get_shutdown(ssl_) == 0;
}

Socket::PeerIdentity Socket::GetPeerIdentity() {
  MutexLocker lock(&mutex_);
  return identity_;
}

// The inner stream is closed whether or not the alert went out. No caller waits for this result,
// so a failure is only printed.
void Socket::OnDisconnected(const Error& result) const {
  inner_->Shutdown(VARDENT_ERROR(kShutdownReason, kFile, 174, "OnDisconnected", "Shutdown."));
  if (result.GetCode() != 0) result.Print();
}

bool Socket::TryConnect(bool& want_write) {
  MutexLocker lock(&mutex_);
  // SSL_get_error consults the thread's error queue, so an entry left by earlier work would make a
  // harmless "try again" look like a fatal error. The other steps clear it for the same reason.
  ERR_clear_error();
  const int result = SSL_connect(ssl_);
  // Saved at once, since later calls, including those that build the error, may overwrite errno
  // before HandleResult needs it.
  const int error_number = errno;
  if (result == 1) {
    // Without verification any server would pass as a peer: refuse it.
    if (SSL_get_verify_mode(ssl_) == SSL_VERIFY_NONE || SSL_get_verify_result(ssl_) != X509_V_OK) {
      VARDENT_THROW(kVerifyError, kFile, 186, "TryConnect", "SSL_connect");
    }
    return true;
  }
  Error context = VARDENT_ERROR(kSocketError, kFile, 190, "TryConnect", "SSL_connect");
  return HandleResult(result, error_number, want_write, context);
}

bool Socket::TryAccept(bool& want_write) {
  MutexLocker lock(&mutex_);
  ERR_clear_error();
  const int result = SSL_accept(ssl_);
  const int error_number = errno;
  if (result != 1) {
    Error context = VARDENT_ERROR(kSocketError, kFile, 200, "TryAccept", "SSL_accept");
    return HandleResult(result, error_number, want_write, context);
  }
  CheckPeer();
  return true;
}

// Runs with mutex_ held by TryAccept, which also guards identity_ against GetPeerIdentity.
void Socket::CheckPeer() {
  if (SSL_get_verify_result(ssl_) != X509_V_OK) {
    VARDENT_THROW(kVerifyError, kFile, 209, "TryAccept", "certificate not valid");
  }
  std::unique_ptr<X509, decltype(&X509_free)> certificate(SSL_get1_peer_certificate(ssl_),
                                                          &X509_free);
  // The verify result is also X509_V_OK when the peer sent no certificate, so the check above does
  // not cover this case.
  if (certificate == nullptr) {
    VARDENT_THROW(kVerifyError, kFile, 214, "TryAccept", "No peer certificate was presented");
  }
  std::unique_ptr<BIGNUM, decltype(&BN_free)> serial(
      ASN1_INTEGER_to_BN(X509_get_serialNumber(certificate.get()), nullptr), &BN_free);
  // The serial is kept as hexadecimal text: 105 becomes "69". If a conversion fails, the field
  // stays as it was and the peer is not refused for it.
  if (serial != nullptr) {
    auto free_text = [](char* text) { OPENSSL_free(text); };
    std::unique_ptr<char, decltype(free_text)> hex(BN_bn2hex(serial.get()), free_text);
    if (hex != nullptr) identity_.serial = hex.get();
  }
  X509_NAME* const subject = X509_get_subject_name(certificate.get());
  const std::pair<int, std::string*> fields[] = {
      {NID_commonName, &identity_.common_name},
      {NID_pkcs9_unstructuredName, &identity_.unstructured_name},
      {NID_pkcs9_unstructuredAddress, &identity_.unstructured_address},
      {NID_pkcs9_emailAddress, &identity_.email},
  };
  char text[kNameBufferSize];
  for (const auto& [nid, field] : fields) {
    // -1 means the subject lacks the attribute, which leaves the field untouched.
    if (X509_NAME_get_text_by_NID(subject, nid, text, sizeof(text)) != -1) *field = text;
  }
  ERR_clear_error();
  // E-mail is recorded but does not count as an identity: a subject with only an unstructured
  // address passes, one with only an e-mail address is refused.
  if (identity_.common_name.empty() && identity_.unstructured_name.empty() &&
      identity_.unstructured_address.empty()) {
    VARDENT_THROW(kSocketError, kFile, 237, "TryAccept", "Wrong user data in peer certificate");
  }
}

bool Socket::TryWrite(bool& want_write, std::shared_ptr<Network::Buffers>& list) {
  Network::Buffers& buffers = *list;
  const uint64_t count = buffers.Count();
  if (count == 0) return true;
  uint64_t written = 0;  // by this attempt; cut from the list when it ends
  uint64_t index = 0;    // the next piece not taken into a chunk
  MutexLocker lock(&mutex_);
  while (index < count) {
    // Gather one chunk: small pieces are copied together, a piece that
    // cannot share the staging area goes out from the caller's memory.
    uint64_t staged = 0;
    const char* chunk = nullptr;
    uint64_t chunk_size = 0;
    while (index < count) {
      const Network::Piece& piece = buffers[index];
      const uint64_t room = kStagingSize - staged;
      // Example with a staging area of more than 300 bytes: pieces of 100 and 200 bytes are copied
      // and leave as one chunk of 300. A third piece longer than the area stops the gathering here
      // and then goes out by itself, uncopied.
      if (piece.iov_len > room) break;
      // Empty pieces are passed over, so a chunk is empty only at the end.
      if (piece.iov_len == 0) {
        ++index;
        continue;
      }
      if (staged > 0) {
        std::memcpy(t_staging + staged, piece.iov_base, piece.iov_len);
        staged += piece.iov_len;
        ++index;
        continue;
      }
      // The first piece is copied only if the next one fits behind it; otherwise copying would
      // save no library call.
      if (index + 1 < count && buffers[index + 1].iov_len <= room - piece.iov_len) {
        std::memcpy(t_staging, piece.iov_base, piece.iov_len);
        staged = piece.iov_len;
        ++index;
        continue;
      }
      chunk = static_cast<const char*>(piece.iov_base);
      chunk_size = piece.iov_len;
      ++index;
      break;
    }
    if (staged > 0) {
      chunk = t_staging;
      chunk_size = staged;
    } else if (chunk == nullptr && index < count) {
      // A piece longer than the staging area.
      const Network::Piece& piece = buffers[index++];
      chunk = static_cast<const char*>(piece.iov_base);
      chunk_size = piece.iov_len;
    }
    if (chunk_size == 0) break;  // only empty pieces were left

    while (chunk_size > 0) {
      ERR_clear_error();
      // A piece of 3,000,000,000 bytes is offered as 2,147,483,647 first; the loop then offers the
      // rest.
      const int result = SSL_write(ssl_, chunk, CallLength(chunk_size));
      const int error_number = errno;
      if (result > 0) {
        written += result;
        chunk += result;
        chunk_size -= result;
        continue;
      }
      // Must come before HandleResult, which may throw or ask for another attempt. That attempt
      // gathers from index 0 again and would send these bytes twice if they were still listed.
      // Cutting earlier would shift the pieces under index.
      if (written > 0) buffers.Cut(written);
      Error context = VARDENT_ERROR(kSocketError, kFile, 302, "TryWrite", "SSL_write");
      return HandleResult(result, error_number, want_write, context);
    }
  }
  if (written > 0) buffers.Cut(written);
  return true;
}

bool Socket::TryRead(bool& want_write, std::shared_ptr<Network::Buffers>& list) {
  // Never reached: the pieces fill first.
  uint64_t all = std::numeric_limits<uint64_t>::max();
  return ReadPieces(want_write, *list, all, false);
}

bool Socket::TryReadAtLeast(bool& want_write, std::shared_ptr<Network::Buffers>& list,
                            uint64_t& minimum) {
  return ReadPieces(want_write, *list, minimum, true);
}

// TryRead passes a limit that keeps the loop going until the pieces are full. For TryReadAtLeast,
// minimum is the operation's stored value and counts down across attempts.
bool Socket::ReadPieces(bool& want_write, Network::Buffers& buffers, uint64_t& minimum,
                        bool at_least) {
  MutexLocker lock(&mutex_);
  // Once the minimum is in, only what the library holds decrypted is taken:
  // a further read of the socket could fail a receive that has succeeded.
  while (minimum > 0 || SSL_pending(ssl_) > 0) {
    // The first piece with room; leading empty pieces go with the next cut.
    const uint64_t count = buffers.Count();
    uint64_t first = 0;
    while (first < count && buffers[first].iov_len == 0) ++first;
    // No room is left, or there was none to begin with: the receive is complete even if minimum
    // has not been reached.
    if (first == count) return true;
    const Network::Piece& piece = buffers[first];
    ERR_clear_error();
    const int result = SSL_read(ssl_, piece.iov_base, CallLength(piece.iov_len));
    const int error_number = errno;
    if (result <= 0) {
      Error context = at_least
                          ? VARDENT_ERROR(kSocketError, kFile, 338, "TryReadAtLeast", "SSL_read")
                          : VARDENT_ERROR(kSocketError, kFile, 339, "TryRead", "SSL_read");
      return HandleResult(result, error_number, want_write, context);
    }
    buffers.Cut(result);
    // With a minimum of 100, reads of 60 and 80 bytes leave 40 and then 0; the std::min keeps the
    // unsigned value from wrapping below zero.
    minimum -= std::min<uint64_t>(minimum, result);
  }
  return true;
}

bool Socket::TrySendFile(bool& want_write, std::shared_ptr<FileMemoryMapReader>& reader) {
  return TransferWindows(want_write, *reader);
}

bool Socket::TryReadFile(bool& want_write, std::shared_ptr<FileMemoryMapWriter>& writer) {
  return TransferWindows(want_write, *writer);
}

template <class Windows>
bool Socket::TransferWindows(bool& want_write, Windows& windows) {
  constexpr bool kSending = std::is_same_v<Windows, FileMemoryMapReader>;
  MutexLocker lock(&mutex_);
  windows.BeginTurn();
  while (!windows.IsDone()) {
    const auto window = windows.GetBuffer();
    const int length = CallLength(window.GetSize());
    ERR_clear_error();
    const int result = kSending ? SSL_write(ssl_, window.GetData(), length)
                                : SSL_read(ssl_, const_cast<void*>(window.GetData()), length);
    const int error_number = errno;
    if (result <= 0) {
      Error context = kSending ? VARDENT_ERROR(kSocketError, kFile, 368, "TrySendFile", "SSL_write")
                               : VARDENT_ERROR(kSocketError, kFile, 369, "TryReadFile", "SSL_read");
      return HandleResult(result, error_number, want_write, context);
    }
    windows.Advance(result);
    // A read yields only with nothing decrypted or buffered here: the
    // socket's readiness would never bring that on.
    if (!windows.IsDone() && windows.TurnTaken() && (kSending || !SSL_has_pending(ssl_))) {
      // Set explicitly, because an earlier attempt may have left the other direction here.
      want_write = kSending;
      return false;
    }
  }
  return true;
}

bool Socket::TryDisconnect(bool& want_write) {
  MutexLocker lock(&mutex_);
  ERR_clear_error();
  // 0: our alert is out and the peer's has not come; the close does not
  // wait for it.
  const int result = SSL_shutdown(ssl_);
  const int error_number = errno;
  // Both 0 and 1 count as done; only a negative result goes on to HandleResult, which may ask for
  // a retry.
  if (result >= 0) return true;
  Error context = VARDENT_ERROR(kSocketError, kFile, 385, "TryDisconnect", "SSL_shutdown");
  return HandleResult(result, error_number, want_write, context);
}

bool Socket::HandleResult(int result, int error_number, bool& want_write, Error& context) {
  // The direction comes from the library, not from the operation: a TLS write may have to wait for
  // incoming data, and a read for room to send.
  switch (SSL_get_error(ssl_, result)) {
    case SSL_ERROR_NONE:
      return true;
    case SSL_ERROR_WANT_READ:
      want_write = false;
      return false;
    case SSL_ERROR_WANT_WRITE:
      want_write = true;
      return false;
    case SSL_ERROR_ZERO_RETURN:
      // The peer closed properly, so this leaves before the flags below are set and Shutdown can
      // still answer with our own alert.
      VARDENT_THROW(kZeroReturn, kFile, 400, "HandleResult", "SSL zero return with error %1%.",
                    Error(context));
    case SSL_ERROR_SYSCALL: {
      const Error folded = ProcessErrorQueue(context);
      if (result == -1 && error_number != 0) {
        context = VARDENT_ERROR(kNestedError, kFile, 405, "HandleResult",
                                "System call failed with error: %1% and posix error: %2%.", folded,
                                VARDENT_POSIX_ERROR(error_number, kFile, 407, "HandleResult"));
      } else if (result == 0) {
        context = VARDENT_ERROR(kUnexpectedEnd, kFile, 409, "HandleResult",
                                "Unexpected end of encrypted stream with error %1%.", folded);
      } else {
        // -1 without errno is no finished receive: it fails with what the
        // queue held.
        context = folded;
      }
      break;
    }
    case SSL_ERROR_SSL: {
      // This library reports a TCP end without close alert as a protocol
      // error; it is the same unexpected end.
      const unsigned long first = ERR_peek_error();
      const bool unexpected_end = ERR_GET_LIB(first) == ERR_LIB_SSL &&
                                  ERR_GET_REASON(first) == SSL_R_UNEXPECTED_EOF_WHILE_READING;
      const Error folded = ProcessErrorQueue(context);
      if (unexpected_end) {
        context = VARDENT_ERROR(kUnexpectedEnd, kFile, 426, "HandleResult",
                                "Unexpected end of encrypted stream with error %1%.", folded);
      } else {
        context = folded;
      }
      break;
    }
    default:
      context = ProcessErrorQueue(context);
      break;
  }
  // After a fatal error the library allows no further calls on the connection, SSL_shutdown
  // included. Setting both flags makes IsOpen false and Shutdown skip the alert.
  SSL_set_shutdown(ssl_, SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN);
  throw Error(context);
}

// Takes the oldest entry and recurses for the rest, leaving the queue empty. With entries A and B
// and the error C, the result is C with sub error (A with sub error B); with an empty queue the
// error comes back unchanged.
Error Socket::ProcessErrorQueue(Error error) {
  const unsigned long code = ERR_get_error();
  if (code == 0) return error;
  char text[kErrorTextSize];
  ERR_error_string_n(code, text, sizeof(text));
  Error rest = ProcessErrorQueue(VARDENT_ERROR(kQueueEntry, kFile, 446, "ProcessErrorQueue",
                                               "OPENSSL error: 0x%x1% '%2%'.",
                                               static_cast<uint64_t>(code), std::string(text)));
  return VARDENT_ERROR(kNestedError, kFile, 449, "ProcessErrorQueue",
                       "SSL error '%1%' with sub error '%2%'.", error, rest);
}

}  // namespace Vardent::Ssl
