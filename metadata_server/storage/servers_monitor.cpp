// The servers monitor: configuration, the datagram socket, sessions and ids,
// removal of records.
#include "metadata_server/storage/servers_monitor.h"

#include <sys/socket.h>

#include <algorithm>
#include <sstream>
#include <utility>

#include "common/buffer.h"
#include "common/buffer_serialization.h"
#include "common/execute_safely.h"
#include "common/process_limits.h"
#include "common/thread_pool.h"
#include "common/xmlloader.h"
#include "logging_lib/log_context.h"
#include "metadata_server/database/database.h"
#include "network/udp_socket.h"
#include "requests/server_role.h"

namespace Vardent {

namespace {

constexpr char kSourceFile[] = "metadata_server/servers_monitor";
constexpr int kIdShift = 20;  // ids start at the registration millisecond << 20
constexpr int64_t kNanosecondsPerMillisecond = 1'000'000;

}  // namespace

ServersMonitor::ServersMonitor()
    : servers_count_flow_("ServersCount"),
      minimum_ratio_flow_("MinimumUtilizationRatio"),
      maximum_ratio_flow_("MaximumUtilizationRatio"),
      average_ratio_flow_("AverageUtilizationRatio"),
      low_loaded_flow_("LowLoadedServers"),
      normal_loaded_flow_("NormalLoadedServers"),
      high_loaded_flow_("HighLoadedServers") {
  AddContext(std::make_shared<const LoggingLib::LogContext>(
      Trace::Text(VARDENT_STATIC_TEXT("ServersMonitor"))));
}

ServersMonitor::~ServersMonitor() = default;

// The end point is read only here, so a reload through UpdateConfiguration leaves the bind address
// as it was. If the update throws, the end point is not touched.
void ServersMonitor::LoadConfiguration(Xml::Section const& section) {
  UpdateConfiguration(section);
  std::string text;
  Xml::Parameter<std::string>("StorageRegistrationInterface", &text).Do(section);
  std::istringstream words(text);
  std::string first_word;
  words >> first_word;
  end_point_ = Network::EndPoint(first_word);
}

void ServersMonitor::UpdateConfiguration(Xml::Section const& section) {
  using std::chrono::nanoseconds;
  std::shared_ptr<Xml::Section> const balancer = section["DataBalancer"];
  nanoseconds latency{0};
  Xml::Parameter<nanoseconds>("Latency", &latency).Do(*balancer);
  latency_.Set(latency);
  // Outside [0, 1] the balancing limits leave the range of utilizations.
  double sensitivity = 0;
  Xml::Parameter<double>("Sensitivity", &sensitivity, [](double value) {
    return value >= 0 && value <= 1;
  }).Do(*balancer);
  uint32_t movements = 0;
  Xml::Parameter<uint32_t>("SimultaneousMovements", &movements).Do(*balancer);
  nanoseconds period{0};
  Xml::Parameter<nanoseconds>("ChunksTableUpdatePeriod", &period).Do(section);
  update_period_.Set(period);
  {
    // Both values change under one lock, so GetBalancerSettings cannot return a new sensitivity
    // with an old movement count.
    SpinLocker lock(&balancer_lock_);
    sensitivity_ = sensitivity;
    simultaneous_movements_ = movements;
  }
  Server::LoadConfiguration(section);
  uint64_t servers = 0;
  if (std::shared_ptr<Xml::Section> element = section.FindChild("MaxStorageServers")) {
    Xml::LoadParameter(servers, *element);
  }
  // An absent element leaves 0 here, so a reload that drops the setting returns to the derived
  // bound. The poll bound below works the same way.
  configured_servers_.store(servers);
  uint64_t polls = 0;
  if (std::shared_ptr<Xml::Section> element = section.FindChild("MaxChunksTablePolls")) {
    Xml::LoadParameter(polls, *element);
  }
  configured_polls_.store(polls);
}

// Until Start derives a value the fallback is the largest uint64, which means no bound.
uint64_t ServersMonitor::GetMaxServers() const {
  const uint64_t configured = configured_servers_.load();
  return configured != 0 ? configured : derived_servers_.load();
}

uint64_t ServersMonitor::GetMaxPolls() const {
  const uint64_t configured = configured_polls_.load();
  return configured != 0 ? configured : derived_polls_.load();
}

std::pair<double, uint32_t> ServersMonitor::GetBalancerSettings() const {
  SpinLocker lock(&balancer_lock_);
  return {sensitivity_, simultaneous_movements_};
}

void ServersMonitor::Start() {
  // Read here, after the limit was raised to MaxFiles.
  if (const uint64_t files = OpenFilesLimit(); files != 0) {
    // A limit of 1024 files gives 256 records and 64 polls. The minimum of 1 matters for very
    // small limits, where the division would give 0 and nothing could register or be polled.
    derived_servers_.store(std::max<uint64_t>(files / kDescriptorsPerServer, 1));
    derived_polls_.store(std::max<uint64_t>(files / kDescriptorsPerPoll, 1));
  }
  auto socket = std::make_shared<Network::UdpSocket>(end_point_.GetData()->sa_family);
  // Binding comes before the socket is published, so if it throws, socket_ stays empty and
  // started_ stays false.
  socket->Bind(end_point_);
  {
    MutexLocker lock(&socket_mutex_);
    socket_ = std::move(socket);
  }
  // Set before the first receive is armed, because polls test it and a datagram may lead to one at
  // once.
  started_.store(true);
  Receive();
}

void ServersMonitor::Stop() {
  started_.store(false);
  std::shared_ptr<Network::UdpSocket> socket;
  {
    MutexLocker lock(&socket_mutex_);
    // Taking the socket out makes a later Receive find none and end the loop. Shutdown then runs
    // with the mutex released, since the completion it causes goes on to Receive, which takes the
    // same mutex. A second Stop finds no socket and does nothing more.
    socket = std::move(socket_);
  }
  if (socket != nullptr) {
    socket->Shutdown(
        VARDENT_ERROR(0x980009, kSourceFile, __LINE__, "Stop", "Metadata server stopped."));
  }
}

void ServersMonitor::Receive() {
  MutexLocker lock(&socket_mutex_);
  if (socket_ == nullptr) return;
  // Armed while the mutex is held, so Stop cannot take the socket between the test and this call.
  // The buffer and the sender are shared members, so only one receive may be pending at a time.
  socket_->ReceiveFrom(MutableBuffer(datagram_.data(), datagram_.size()), &sender_,
                       [this](Error const& error) { OnDatagram(error); });
}

void ServersMonitor::OnDatagram(Error const& error) {
  if (error.GetCode() != 0) {
    VARDENT_LOG(*this, LoggingLib::Minor, "Error on receiving datagramm.", error);
  } else {
    uint64_t session = 0;
    ConstBuffer bytes(datagram_.data(), datagram_.size());
    bytes >> session;
    std::string const address = sender_.ToString();
    VARDENT_LOG(*this, LoggingLib::Info, "Received session id: 0x%x1% from %2%.", session, address);
    const ServerRole* const role = ServerRole::Get();
    // This test without the lock spares the other servers the database mutex; CheckSession repeats
    // it under the mutex, where the answer counts.
    if (role != nullptr && role->IsMain()) {
      // A failure here must not end the receive loop.
      ExecuteSafely([&] { CheckSession(address, session); });
    }
  }
  // Armed again only after the session and address have been read and handled, as the next
  // datagram overwrites both members. Errors come here too, so the loop goes on until Stop removes
  // the socket.
  Receive();
}

// Brings the records in line with one datagram. A server that sends 5 is registered under a new id
// and 5 is remembered, so repeats of 5 are ignored. Once it sends its id, the 5 is forgotten, the
// record is found by id at the same address, and nothing new is created.
void ServersMonitor::CheckSession(std::string const& address, uint64_t session) {
  Database* const database = Database::Instance();
  if (database == nullptr) return;
  Database::Lock const lock = database->GetLock();
  // Entering Initial or Disabled removes every record under this mutex: a
  // datagram that passed the unlocked test just before must not add one
  // after that.
  const ServerRole* const role = ServerRole::Get();
  if (role == nullptr || !role->IsMain()) return;
  // Tested before anything is changed, so a datagram from a backed-off address leaves sessions and
  // records alone.
  if (IsBackedOff(address)) return;

  if (auto known = sessions_.find(address); known != sessions_.end()) {
    if (known->second == session) {
      VARDENT_LOG(*this, LoggingLib::Raredump, "Ignore server %1% old session id: 0x%x2%.", address,
                  session);
      return;
    }
    VARDENT_LOG(*this, LoggingLib::Raredump, "Remove server %1% old session id: 0x%x2%.", address,
                known->second);
    sessions_.erase(known);
  }

  uint64_t current = session;
  bool created = false;
  auto same_id = servers_.find(session);
  if (same_id == servers_.end() || same_id->second->GetAddress() != address) {
    if (same_id != servers_.end()) {
      VARDENT_LOG(*this, LoggingLib::Warning,
                  "Remove session 0x%x1% because address changed from %2% to %3%.", session,
                  same_id->second->GetAddress(), address);
      // The old record goes before the bound is tested, so its place is free for the registration
      // at the new address. The iterator is invalid from here on.
      RemoveServer(same_id);
    }
    // A record of this address is replaced below, so only a new address
    // counts against the bound, and only its registration ends an episode
    // of refusals.
    if (addresses_.count(address) == 0) {
      if (servers_.size() >= GetMaxServers()) {
        RefuseRegistration();
        return;
      }
      EndRefusals();
    }
    // A session of 0 is not remembered, so a further datagram with 0 that gets this far creates
    // another record and replaces the previous one.
    if (session != 0) sessions_[address] = session;
    current = CreateServer(session, address);
    created = true;
    // Posted rather than called, because the database mutex is held here and the poll takes it
    // itself. The job carries the id, not a pointer, since the record may be gone when it runs.
    ThreadPool::Instance()->Post([this, id = current] { RequestChunksTable(id); });
    VARDENT_LOG(*this, LoggingLib::Raredump, "New server %1% registered with id: 0x%x2%.", address,
                current);
  }

  // The ids are collected first because RemoveServer erases entries of addresses_, which would
  // invalidate the iterator of a loop over them.
  std::vector<uint64_t> replaced;
  auto const [first, last] = addresses_.equal_range(address);
  for (auto entry = first; entry != last; ++entry) {
    if (entry->second != current) replaced.push_back(entry->second);
  }
  for (uint64_t id : replaced) {
    VARDENT_LOG(*this, LoggingLib::Warning,
                "Remove server address %1% session 0x%x2% beacuse replaced by session 0x%x3%.",
                address, id, current);
    RemoveServer(servers_.find(id));
  }
  // Removing the replaced record dropped the session just remembered for
  // this address; without it the next datagram of the same session would
  // register the server again, and so on with every datagram.
  if (created && session != 0) sessions_[address] = session;
}

void ServersMonitor::RefuseRegistration() {
  last_refusal_ = Clock::now();
  // Only the first refusal of an episode is logged; later ones are counted, so a flood of
  // datagrams gives one line.
  if (++refused_registrations_ == 1) {
    VARDENT_LOG(*this, LoggingLib::Warning,
                "Refusing storage server registrations: %1% servers are registered, the most "
                "allowed.",
                servers_.size());
  }
}

void ServersMonitor::EndRefusals() {
  // With refusals at 0 s and 0.5 s, a registration at 1.2 s comes only 0.7 s after the last one
  // and leaves the episode open; one at 1.6 s ends it and reports 2. Resetting the count lets the
  // next refusal log again.
  if (refused_registrations_ == 0 || Clock::now() - last_refusal_ < kRefusalEpisodeQuiet) return;
  VARDENT_LOG(*this, LoggingLib::Warning,
              "Registering storage servers again; %1% registrations were refused.",
              std::exchange(refused_registrations_, 0));
}

bool ServersMonitor::IsBackedOff(std::string const& address) {
  const Clock::time_point now = Clock::now();
  while (!back_off_order_.empty() && back_off_order_.front().first <= now) {
    auto const& [until, expired] = back_off_order_.front();
    // A renewed back-off has an entry of its own further on.
    if (auto found = backed_off_.find(expired);
        found != backed_off_.end() && found->second == until) {
      backed_off_.erase(found);
    }
    // Popped last, because `until` and `expired` refer into this entry.
    back_off_order_.pop_front();
  }
  return backed_off_.count(address) != 0;
}

void ServersMonitor::BackOff(std::string const& address) {
  // A period of 30 s gives a back-off of 30 s, while one of 100 ms is raised to the minimum of 1
  // s.
  const Clock::time_point until =
      Clock::now() + std::max<Clock::duration>(update_period_.Get(), kMinFailedPollBackOff);
  // As many back-offs as records at most: beyond that the oldest ends early.
  if (back_off_order_.size() >= GetMaxServers()) {
    // The bound is at least 1, whether configured or derived, so reaching it means the queue has a
    // front entry.
    auto const& [oldest, expired] = back_off_order_.front();
    if (auto found = backed_off_.find(expired);
        found != backed_off_.end() && found->second == oldest) {
      backed_off_.erase(found);
    }
    back_off_order_.pop_front();
  }
  // Overwriting the end time is what makes an earlier queue entry of this address stale; the
  // comparisons of end times rely on it.
  backed_off_[address] = until;
  back_off_order_.emplace_back(until, address);
}

uint64_t ServersMonitor::CreateServer(uint64_t session, std::string const& address) {
  for (;;) {
    // Built anew in each round, because a failed emplace may already have consumed the pointer.
    // The record keeps the datagram's session, not the id it is stored under, until its first
    // applied reply.
    auto server = std::make_unique<Server>(session, address);
    if (last_id_ == 0) {
      const int64_t milliseconds = clock_().time_since_epoch().count() / kNanosecondsPerMillisecond;
      // The shift leaves the low 20 bits zero: millisecond 5 gives 5242880, so the first id is
      // 5242881. Each later millisecond of start moves the beginning up by 1048576 ids.
      last_id_ = static_cast<uint64_t>(milliseconds) << kIdShift;
    }
    const uint64_t id = ++last_id_;
    if (servers_.emplace(id, std::move(server)).second) {
      addresses_.emplace(address, id);
      SetServersCount();
      return id;
    }
  }
}

Server* ServersMonitor::AddServer(std::string const& address, NodeState state) {
  const uint64_t id = CreateServer(0, address);
  Server* const server = servers_.at(id).get();
  // Stands in for a first reply: the record's session becomes its id, and it enters the given
  // state with no load and no work.
  server->Update(id, state, 0, 0, 0);
  return server;
}

void ServersMonitor::ResetIds() { last_id_ = 0; }

uint64_t ServersMonitor::GetRememberedSession(std::string const& address) const {
  auto const found = sessions_.find(address);
  // 0 can mean "none" because CheckSession stores only non-zero sessions.
  return found == sessions_.end() ? 0 : found->second;
}

// The steps run from what depends on the record to the record itself. Chunk locations and garbage
// entries refer to it by address, so they must be gone before it is destroyed.
void ServersMonitor::RemoveServer(Servers::iterator entry) {
  if (entry == servers_.end()) return;
  Server* const server = entry->second.get();
  if (Database* const database = Database::Instance()) {
    server->ReleaseChunks(
        [database, server](uint64_t chunk) { database->RemoveChunk(chunk, server); });
    database->ForgetServerGarbage(server);
  } else {
    server->ReleaseChunks([](uint64_t) {});
  }
  // Without this the server's next datagram with the same session would be ignored as an old one
  // and the server could not come back.
  sessions_.erase(server->GetAddress());
  auto const [first, last] = addresses_.equal_range(server->GetAddress());
  for (auto address = first; address != last; ++address) {
    // While a record is being replaced the address has two entries, so only the one with this id
    // may go. The erase invalidates the iterator, hence the break.
    if (address->second == entry->first) {
      addresses_.erase(address);
      break;
    }
  }
  // The poll queues may still hold the id; leaving this set is what marks it as no longer waiting.
  waiting_.erase(entry->first);
  // Destroys the record and invalidates `entry`, so every use of either has to come before it.
  servers_.erase(entry);
  SetServersCount();
}

// Takes the first record afresh each round, since a removal invalidates its iterator. Going
// through RemoveServer also clears each record's locations, session and queued poll.
void ServersMonitor::RemoveAllServers() {
  while (!servers_.empty()) RemoveServer(servers_.begin());
}

void ServersMonitor::SetServersCount() {
  servers_count_flow_.Set(static_cast<int64_t>(servers_.size()));
}

}  // namespace Vardent
