// The exchange of state records: the start with peers, the send passes, the
// records received and the expiry of silent peers.
#include <algorithm>
#include <limits>
#include <memory>
#include <utility>

#include "common/thread_pool.h"
#include "connection_manager/client_connection_manager.h"
#include "logging_lib/level.h"
#include "metadata_server/redundancy/redundancy.h"
#include "metadata_server/redundancy/replication_transport.h"
#include "metadata_server/transactions_journal/transactions_journal.h"
#include "network/end_point.h"
#include "ssl/universal_connection_manager.h"

namespace Vardent {

namespace {

constexpr char kSourceFile[] = "metadata_server/redundancy/redundancy_exchange";

// The default sender: a SendInfo request through the running connection
// manager, on the peer's control connection, whose outcome is only logged.
// Never behind replays: a slave writing a snapshot holds those unanswered
// for seconds and reads their connection no further meanwhile.
void SendThroughTransport(const std::string& address, const RedundancyTraits::Info& info) {
  ClientConnectionManagerImpl* const manager = ClientConnectionManagerImpl::GetRunning();
  if (manager == nullptr) {
    VARDENT_THROW(0x980009, kSourceFile, 33, "SendInternal", "Connection manager stopped.");
  }
  manager->ExecuteClientRequest(
      PeerEndPoint(address), std::make_shared<RedundancyTraits::SendInfo>(info),
      [](const Error& result) {
        if (result.GetCode() == 0) return;
        if (Redundancy* const redundancy = Redundancy::Instance()) {
          VARDENT_LOG(*redundancy, LoggingLib::Minor, "SendInfo request failed with error {%1%}",
                      result);
        }
      },
      Lane::kControl);
}

// A received time stamp as a signed time; one beyond the range is later
// than any time this server has sent.
int64_t AsTime(uint64_t value) {
  return value > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
             ? std::numeric_limits<int64_t>::max()
             : static_cast<int64_t>(value);
}

}  // namespace

void Redundancy::SetInfoSender(InfoSender sender) {
  MutexLocker lock(&mutex_);
  sender_ = std::move(sender);
}

void Redundancy::StartWithPeers() {
  const Clock::time_point now = clock_();
  deadline_ = now + initial_state_timeout_;
  // N servers, own included; a quorum of N / 2 + 1 needs N / 2 others.
  required_slaves_.store(std::max<uint64_t>(1, (configured_.size() + 1) / 2));
  if (!sender_) sender_ = &SendThroughTransport;
  ThreadPool* const pool = ThreadPool::Instance();
  if (pool != nullptr) {
    pool->PostAfter(std::min(reset_state_timeout_, initial_state_timeout_),
                    [this] { CheckLoop(); });
  }
  if (Ssl::UniversalConnectionManager* const manager =
          Ssl::UniversalConnectionManager::Instance()) {
    manager->AddSimpleAcceptor<RedundancyTraits::SendInfo>(
        [this](const RedundancyTraits::Info& info) { Receive(info); });
    SetInquiryAddress(own_.host);
    // Only the group's servers know this one by its listen address.
    std::set<Network::EndPoint> peers;
    for (const std::string& address : configured_) peers.insert(PeerEndPoint(address));
    manager->SetSourceBoundPeers(std::move(peers));
  }
  // The first pass now, the next after SendPeriod.
  SendInternal();
  if (pool != nullptr) pool->PostAfter(send_period_.Get(), [this] { SendLoop(); });
  VARDENT_LOG(*this, LoggingLib::Raredump, "MDS redundancy started.");
}

void Redundancy::SendNow() {
  MutexLocker lock(&mutex_);
  SendInternal();
}

void Redundancy::SendLoop() {
  {
    MutexLocker lock(&mutex_);
    // After Stop there is nothing more to send.
    if (!sending_enabled_) return;
    SendInternal();
    CheckJoinWait();
  }
  if (ThreadPool* const pool = ThreadPool::Instance()) {
    pool->PostAfter(send_period_.Get(), [this] { SendLoop(); });
  }
}

void Redundancy::SendInternal() {
  if (!sending_enabled_) return;
  try {
    // A record never says Slave of a master whose replays it cannot take.
    CheckReplays();
    own_.election_index = ElectionIndex();
    own_.time = static_cast<uint64_t>(clock_().time_since_epoch().count());
    for (const std::string& address : configured_) {
      const auto heard = heard_times_.find(address);
      own_.roundtrip = heard == heard_times_.end() ? 0 : heard->second;
      const RedundancyTraits::Info info = own_;
      sender_(address, info);
      VARDENT_LOG(*this, LoggingLib::Info,
                  "Sent info to %1%. State: %2%. Master: %3%. Transaction: #%x4%. Time: %5%. "
                  "Roundtrip: %6%.",
                  address, StateName(info.state), info.master, info.election_index, info.time,
                  info.roundtrip);
    }
  } catch (const Error& error) {
    VARDENT_LOG(*this, LoggingLib::Minor, "Error on sending info: %1%.", error);
  }
}

void Redundancy::Receive(const RedundancyTraits::Info& info) {
  MutexLocker lock(&mutex_);
  try {
    VARDENT_LOG(*this, LoggingLib::Info,
                "Received info from %1%. State: %2%. Master: %3%. Transaction: #%x4%. Time: %5%. "
                "Roundtrip: %6%.",
                info.host, StateName(info.state), info.master, info.election_index, info.time,
                info.roundtrip);
    const int64_t now = clock_().time_since_epoch().count();
    if (configured_.count(info.host) == 0) {
      VARDENT_LOG(*this, LoggingLib::Warning, "Peer %1% not found in MDS list.", info.host);
      return;
    }
    if (info.state > RedundancyTraits::Disabled) {
      VARDENT_LOG(*this, LoggingLib::Warning, "Redundancy info from %1% carries unknown state %2%.",
                  info.host, static_cast<unsigned>(info.state));
      return;
    }
    // Echoed even when the record is too late: each side echoing only the
    // other's last accepted stamp, after a stall of either longer than
    // RoundtripTimeout neither would accept a record again.
    heard_times_[info.host] = info.time;
    if (info.roundtrip != 0) {
      // An echo of a time stamp never sent (later than now) is as stale as
      // an old one; the sum saturates instead of wrapping round.
      const int64_t sent = AsTime(info.roundtrip);
      const int64_t deadline = AddSaturated(sent, roundtrip_timeout_.count());
      if (sent > now || now >= deadline) {
        VARDENT_LOG(*this, LoggingLib::Warning,
                    "Redundancy info from %1% is received too late. Deadline: %2%. Now: %3%.",
                    info.host, deadline, now);
        return;
      }
    }
    const uint64_t previous = peers_.size() + 1;
    peers_.remove_if([&info](const PeerInfo& peer) { return peer.host == info.host; });
    PeerInfo entry;
    static_cast<RedundancyTraits::Info&>(entry) = info;
    entry.received = now;
    peers_.push_front(std::move(entry));
    CheckState(previous);
  } catch (const Error& error) {
    VARDENT_LOG(*this, LoggingLib::Minor, "{%1%} while handling received info", error);
  }
}

Clock::time_point Redundancy::CheckTimeouts() {
  MutexLocker lock(&mutex_);
  return CheckServersTimeout();
}

Clock::time_point Redundancy::CheckServersTimeout() {
  const Clock::time_point now = clock_();
  try {
    VARDENT_LOG(*this, LoggingLib::Info, "CheckServersTimeout");
    const uint64_t previous = peers_.size() + 1;
    Clock::time_point earliest = now;
    for (auto peer = peers_.begin(); peer != peers_.end();) {
      const Clock::time_point received{Clock::duration(peer->received)};
      if (now > received + reset_state_timeout_) {
        // A dropped peer is sent no echo, as one never heard from.
        heard_times_.erase(peer->host);
        peer = peers_.erase(peer);
        continue;
      }
      earliest = std::min(earliest, received);
      ++peer;
    }
    const bool has_deadline = deadline_ != Clock::time_point{};
    if (has_deadline && now >= deadline_) {
      deadline_ = Clock::time_point{};
      CheckState(previous);
    } else if (peers_.size() + 1 != previous) {
      CheckState(previous);
    }
    Clock::time_point next = earliest + reset_state_timeout_;
    if (deadline_ != Clock::time_point{} && deadline_ < next) next = deadline_;
    return next;
  } catch (const Error& error) {
    VARDENT_LOG(*this, LoggingLib::Major, "error in CheckServersTimeout: {%1%}", error);
    return now + reset_state_timeout_;
  }
}

void Redundancy::CheckLoop() {
  Clock::time_point next;
  {
    MutexLocker lock(&mutex_);
    if (!sending_enabled_) return;
    next = CheckServersTimeout();
  }
  if (ThreadPool* const pool = ThreadPool::Instance()) pool->PostAt(next, [this] { CheckLoop(); });
}

bool Redundancy::IsPeerAddress(const std::string& address) {
  MutexLocker lock(&mutex_);
  return configured_hosts_.count(address) != 0;
}

void Redundancy::NoteConfiguredHosts() {
  configured_hosts_.clear();
  for (const std::string& server : configured_)
    configured_hosts_.insert(Network::ExtractHost(server));
}

std::vector<PeerInfo> Redundancy::GetPeers() {
  MutexLocker lock(&mutex_);
  std::vector<PeerInfo> peers(peers_.begin(), peers_.end());
  PeerInfo own = own_;
  own.state = GetState();
  peers.push_back(std::move(own));
  return peers;
}

uint64_t Redundancy::ElectionIndex() {
  TransactionsJournal* const journal = TransactionsJournal::Instance();
  return journal == nullptr ? 0 : journal->GetElectionIndex();
}

}  // namespace Vardent
