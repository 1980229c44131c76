// The connection manager module.
#include "ssl/universal_connection_manager.h"

#include <chrono>
#include <limits>
#include <sstream>
#include <string>

#include "common/xmlloader.h"
#include "network/tcp_socket.h"
#include "ssl/socket_ssl.h"
#include "ssl/universal_certificates_manager.h"
#include "xml/section.h"

namespace Vardent::Ssl {

namespace {

// Reported as the file of the port error thrown in LoadConfiguration. The KeyTable test compares
// this text, so it stays as it is even though it differs from the source path.
constexpr char kFile[] = "ssl/universal_connection_manager_ssl";
constexpr std::chrono::milliseconds kMinKeepConnectionTime{100};
constexpr std::chrono::minutes kMaxRequestTimeout{30};

// The certificates manager when it configured TLS, else null.
CertificatesManagerBase* TlsManager() {
  // Looked up again for each connection rather than kept, so the answer follows the certificates
  // manager's state at that moment.
  UniversalCertificatesManager* const manager = UniversalCertificatesManager::Instance();
  return manager != nullptr && manager->IsEnabled() ? manager : nullptr;
}

}  // namespace

UniversalConnectionManager::UniversalConnectionManager()
    : incoming_flow_(StatisticLib::MakeFlow("TLS_Incoming")),
      outgoing_flow_(StatisticLib::MakeFlow("TLS_Outgoing")) {}

UniversalConnectionManager::~UniversalConnectionManager() = default;

void UniversalConnectionManager::LoadConfiguration(const Xml::Section& section) {
  // Presence alone decides and the element's text is not read: a DisableIncomingTCPNoDelay holding
  // "no" still turns the option off.
  const bool incoming_no_delay = section.FindChild("DisableIncomingTCPNoDelay") == nullptr;
  const bool outgoing_no_delay = section.FindChild("DisableOutgoingTCPNoDelay") == nullptr;

  std::string listen_text;
  Xml::Parameter<std::string>("ListenInterface", &listen_text).Do(section);
  std::istringstream words(listen_text);
  std::string first_word;
  words >> first_word;
  const Network::EndPoint end_point(first_word);

  std::chrono::nanoseconds keep_connection_time{0};
  Xml::Parameter<std::chrono::nanoseconds>("KeepConnectionTime", &keep_connection_time,
                                           Xml::MinChecker(kMinKeepConnectionTime))
      .Do(section);
  std::chrono::nanoseconds request_timeout{0};
  Xml::Parameter<std::chrono::nanoseconds>("RequestTimeout", &request_timeout,
                                           Xml::MaxChecker(kMaxRequestTimeout))
      .Do(section);
  if (end_point.GetPort() == 0) {
    VARDENT_THROW(0x980094, kFile, 57, "LoadConfiguration", "Listening on random port");
  }

  // From here on settings take effect, some of them outside this object. Checks of the required
  // keys belong above this line, or a refused section would leave part of its values behind.
  listen_interfaces_.push_back(end_point);
  Network::TcpSocket::SetIncomingNoDelay(incoming_no_delay);
  Network::TcpSocket::SetOutgoingNoDelay(outgoing_no_delay);
  Network::AsyncStream::SetDefaultTimeout(request_timeout);
  keep_connection_time_ = keep_connection_time;
  SetKeepConnectionTime(keep_connection_time);
  // The reloadable keys go through the same code at startup and on reload, so both read them
  // alike.
  UpdateConfiguration(section);
}

void UniversalConnectionManager::UpdateConfiguration(const Xml::Section& section) {
  // Each key is looked up before it is loaded because absence is no error here: the setter is not
  // called and the earlier value stays.
  if (const std::shared_ptr<Xml::Section> answers = section.FindChild("MaxUnsentAnswerBytes")) {
    uint64_t value = 0;
    Xml::LoadParameter(value, *answers);
    SetMaxUnsentAnswerBytes(value);
  }
  if (const std::shared_ptr<Xml::Section> memory = section.FindChild("RequestMemoryLimit")) {
    uint64_t value = 0;
    Xml::LoadParameter(value, *memory);
    SetRequestMemoryLimit(value);
  }
  const std::shared_ptr<Xml::Section> limit = section.FindChild("MaxParallelRequests");
  // This return ends the method when the key is absent, so a further reloadable key has to be
  // handled above it.
  if (limit == nullptr) return;
  uint64_t value = 0;
  Xml::LoadParameter(value, *limit);
  // Zero becomes 2^64-1, whereas the two settings above receive their zero unchanged.
  SetMaxParallelRequests(value == 0 ? std::numeric_limits<uint64_t>::max() : value);
}

void UniversalConnectionManager::Start() {
  RegisterInstance();
  Listen();
}

void UniversalConnectionManager::OnIncomingConnection(
    const std::shared_ptr<Network::AsyncStream>& stream, const Error& error) {
  CertificatesManagerBase* const certificates = TlsManager();
  // A failed accept takes the plain path as well, so the base class handles the error with the
  // stream as it came and no handshake is tried.
  if (certificates == nullptr || error.GetCode() != 0) {
    ConnectionManagerImpl::OnIncomingConnection(stream, error);
    return;
  }
  try {
    std::shared_ptr<Socket> tls = std::make_shared<StatisticLib::CountedT<Socket>>(
        incoming_flow_, 1, stream, certificates->GetContext());
    // The callback holds tls, which keeps the socket alive during the handshake, but it holds this
    // as a bare pointer, so the manager has to outlive the handshake.
    tls->BeginAccept([this, tls](const Error& result) {
      ConnectionManagerImpl::OnIncomingConnection(tls, result);
    });
    // After the start, so that a stop that has already passed cancels it.
    TrackConnection(tls);
  } catch (const Error& failure) {
    // There is no usable TLS stream at this point, so the base class gets null and has to look at
    // the error first.
    ConnectionManagerImpl::OnIncomingConnection(nullptr, failure);
  }
}

std::shared_ptr<Network::AsyncStream> UniversalConnectionManager::Connect(
    const Network::EndPoint& end_point, const ConnectCallback& callback) {
  // The caller's callback is wrapped, so with TLS on it receives a different stream from the one
  // returned here, which is whatever the base class returns before any handshake.
  return ConnectionManagerImpl::Connect(
      end_point, [this, callback](const std::shared_ptr<Network::AsyncStream>& stream,
                                  const Error& error) { OnConnected(callback, stream, error); });
}

void UniversalConnectionManager::OnConnected(const ConnectCallback& callback,
                                             const std::shared_ptr<Network::AsyncStream>& stream,
                                             const Error& error) {
  CertificatesManagerBase* const certificates = TlsManager();
  // A failed connect hands the caller the unwrapped stream together with its error, so a stream
  // that is not null does not mean success.
  if (certificates == nullptr || error.GetCode() != 0) {
    callback(stream, error);
    return;
  }
  try {
    std::shared_ptr<Socket> tls = std::make_shared<StatisticLib::CountedT<Socket>>(
        outgoing_flow_, 1, stream, certificates->GetContext());
    // Unlike the accepting side this captures no manager: the copied callback and the socket are
    // all that the end of the handshake needs. A failed handshake passes the TLS stream along with
    // its error.
    tls->BeginConnect([callback, tls](const Error& result) { callback(tls, result); });
  } catch (const Error& failure) {
    callback(nullptr, failure);
  }
}

}  // namespace Vardent::Ssl
