// Replays and inquiries as requests of the client transport.
#include "metadata_server/redundancy/replication_transport.h"

#include <algorithm>
#include <deque>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "common/deferred_calls.h"
#include "common/thread_pool.h"
#include "connection_manager/client_connection_manager.h"
#include "connection_manager/dispatcher.h"
#include "connection_manager/request_pass.h"
#include "logging_lib/level.h"
#include "network/end_point.h"
#include "requests/mds_requests.h"

namespace Vardent {

namespace {

constexpr char kSourceFile[] = "metadata_server/redundancy/replication_transport";
// The kept end points: the group's servers, and whatever addresses
// inquiries named; beyond this many they are all dropped.
constexpr size_t kMaxKeptEndPoints = 64;
// The most replays a drain passes on to a slave's connection before their
// write is tried: as many as one gathered send of the connection carries.
constexpr size_t kMaxUnwritten = 512;

struct KeptEndPoints {
  std::mutex mutex;
  std::map<std::string, Network::EndPoint> by_host;  // guarded by mutex
};

// What inquiries name as the address the missing transactions go to.
struct InquiryAddress {
  std::mutex mutex;
  std::string own;  // guarded by mutex
};

InquiryAddress& GetInquiryAddress() {
  static InquiryAddress* const address = new InquiryAddress;  // outlives pool threads
  return *address;
}

KeptEndPoints& Kept() {
  static KeptEndPoints* const kept = new KeptEndPoints;  // outlives pool threads
  return *kept;
}

// Runs `request` towards `host`; without a running manager the completion
// gets the refusal, posted.
void Execute(const std::string& host, std::shared_ptr<BasicRequest> request,
             RequestCompletion completion) {
  ClientConnectionManagerImpl* const manager = ClientConnectionManagerImpl::GetRunning();
  if (manager == nullptr) {
    PostCompletion(completion, VARDENT_ERROR(0x980009, kSourceFile, 28, "Execute",
                                             "Connection manager stopped."));
    return;
  }
  manager->ExecuteClientRequest(PeerEndPoint(host), std::move(request), std::move(completion));
}

// Replays on their way to one slave. The master's queue hands them over
// in index order with its mutex held; one drainer at a time passes them to
// the connection manager in that order once the mutex is free, so the
// queue waits for no connection work, and the replays that queued
// meanwhile go to the slave's connection together. The state records go
// on a connection of their own (Lane::kControl): however many replays the
// slave leaves unanswered, it reads those.
struct Outbox {
  explicit Outbox(const std::string& peer) : host(peer) {}

  using Replay = std::pair<std::shared_ptr<BasicRequest>, RequestCompletion>;

  const std::string host;
  std::mutex mutex;
  std::deque<Replay> queued;  // guarded by mutex
  // Touched only by the drainer while draining is set; keeps its room.
  std::vector<Replay> sending;
  // Guarded by mutex. While set, the outbox is kept (DropIdle), so the
  // drainer's task holds it by a plain pointer: a task of one pointer
  // costs no allocation, and a drain runs for every change.
  bool draining = false;
};

struct Outboxes {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<Outbox>> by_host;  // guarded by mutex
};

Outboxes& GetOutboxes() {
  static Outboxes* const outboxes = new Outboxes;  // outlives pool threads
  return *outboxes;
}

// Passes the queued replays to the connection manager, a batch at a time:
// what queued together, taken at once. With `lock_free` (a thread that holds
// no lock) their writes are tried here, together, when the drain ends, or
// once it has passed kMaxUnwritten on since the last write. Not only when
// it ends: a queue that keeps filling (a busy master's changes, a slave's
// inquiries) may never run dry, and what was passed on would never leave.
void Drain(Outbox* outbox, bool lock_free) {
  std::vector<Outbox::Replay>& taken = outbox->sending;
  std::optional<LockFreeSender> writes;
  size_t unwritten = 0;
  for (;;) {
    {
      std::lock_guard lock(outbox->mutex);
      if (outbox->queued.empty()) {
        outbox->draining = false;
        return;
      }
      std::move(outbox->queued.begin(), outbox->queued.end(), std::back_inserter(taken));
      outbox->queued.clear();
    }
    if (lock_free && !writes) writes.emplace();
    // One look-up of the manager and the address for what queued together.
    ClientConnectionManagerImpl* const manager = ClientConnectionManagerImpl::GetRunning();
    const Network::EndPoint end_point =
        manager == nullptr ? Network::EndPoint() : PeerEndPoint(outbox->host);
    for (auto& [request, completion] : taken) {
      if (manager == nullptr) {
        Execute(outbox->host, std::move(request), std::move(completion));
        continue;
      }
      manager->ExecuteClientRequest(end_point, std::move(request), std::move(completion));
    }
    unwritten += taken.size();
    taken.clear();
    if (unwritten >= kMaxUnwritten) {
      writes.reset();
      unwritten = 0;
    }
  }
}

void DrainLockFree(Outbox* outbox) { Drain(outbox, true); }

// Under the outboxes' mutex: forgets the outboxes with nothing to send. One
// that still sends is kept, so that a host never has two drainers and its
// drainer's pointer stays good.
void DropIdle(Outboxes& outboxes) {
  for (auto it = outboxes.by_host.begin(); it != outboxes.by_host.end();) {
    bool idle;
    {
      std::lock_guard lock(it->second->mutex);
      idle = !it->second->draining && it->second->queued.empty();
    }
    it = idle ? outboxes.by_host.erase(it) : std::next(it);
  }
}

}  // namespace

void SendToPeer(const std::string& host, std::shared_ptr<BasicRequest> request,
                RequestCompletion completion) {
  Outbox* outbox;
  {
    Outboxes& outboxes = GetOutboxes();
    std::lock_guard lock(outboxes.mutex);
    auto found = outboxes.by_host.find(host);
    if (found == outboxes.by_host.end()) {
      // Hosts beyond the bound are whatever inquiries named; a slave's own
      // outbox comes back at its next replay.
      if (outboxes.by_host.size() >= kMaxKeptEndPoints) DropIdle(outboxes);
      found = outboxes.by_host.emplace(host, std::make_shared<Outbox>(host)).first;
    }
    outbox = found->second.get();
    // Queued under the outboxes' mutex too: DropIdle cannot drop it
    // between the look-up and the push.
    std::lock_guard outbox_lock(outbox->mutex);
    outbox->queued.emplace_back(std::move(request), std::move(completion));
    if (outbox->draining) return;
    outbox->draining = true;
  }
  ThreadPool* const pool = ThreadPool::Instance();
  if (pool == nullptr) {
    Drain(outbox, false);
  } else if (DeferredCalls::Active()) {
    // At the end of the numbering worker's scope, with the queue mutex
    // free. While the worker's pass of requests holds more already read,
    // the replays wait for their changes and leave with them; otherwise
    // they leave at once, from this thread, before its journal write.
    DeferredCalls::Defer([outbox] {
      std::function<void()> drain = [outbox] { DrainLockFree(outbox); };
      if (!DeferToPassEnd(drain)) drain();
    });
  } else {
    pool->Post([outbox] { DrainLockFree(outbox); });
  }
}

Network::EndPoint PeerEndPoint(const std::string& host) {
  KeptEndPoints& kept = Kept();
  {
    std::lock_guard lock(kept.mutex);
    const auto found = kept.by_host.find(host);
    if (found != kept.by_host.end()) return found->second;
  }
  // Resolved outside the lock: a slow resolver must not hold up the others.
  Network::EndPoint end_point(host);
  if (end_point.Empty()) return end_point;
  std::lock_guard lock(kept.mutex);
  if (kept.by_host.size() >= kMaxKeptEndPoints) kept.by_host.clear();
  kept.by_host.emplace(host, end_point);
  return end_point;
}

void ForgetPeerEndPoints() {
  KeptEndPoints& kept = Kept();
  std::lock_guard lock(kept.mutex);
  kept.by_host.clear();
}

void SetInquiryAddress(const std::string& own_address) {
  InquiryAddress& address = GetInquiryAddress();
  std::lock_guard lock(address.mutex);
  address.own = own_address;
}

void InquireOfPeer(const std::string& host, uint64_t from, uint64_t to, InquiryAnswered answered,
                   RequestCompletion completion) {
  std::string own;
  {
    InquiryAddress& address = GetInquiryAddress();
    std::lock_guard lock(address.mutex);
    own = address.own;
  }
  Execute(host,
          std::make_shared<MdsRequests::InquireTransactions>(from, to, std::move(own),
                                                             std::move(answered)),
          std::move(completion));
}

}  // namespace Vardent
