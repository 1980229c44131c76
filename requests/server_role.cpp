// The wired role and the posted changes of it.
#include "requests/server_role.h"

#include <atomic>

#include "common/thread_pool.h"

namespace Vardent {

namespace {

// Keeps the server's one role behind an atomic pointer: the release store pairs with the acquire
// load, so a thread that gets the role also sees what was written to it before wiring.
std::atomic<ServerRole*> wired_role{nullptr};

void PostToRole(void (ServerRole::*change)()) {
  if (ThreadPool* const pool = ThreadPool::Instance()) {
    pool->Post([change] {
      // Looked up when the job runs, so a role unset since the post is skipped.
      if (ServerRole* const role = ServerRole::Get()) (role->*change)();
    });
  }
}

}  // namespace

ServerRole* ServerRole::Get() { return wired_role.load(std::memory_order_acquire); }

void ServerRole::Set(ServerRole* role) { wired_role.store(role, std::memory_order_release); }

RedundancyTraits::StateType CurrentRoleState() {
  const ServerRole* const role = ServerRole::Get();
  return role == nullptr ? RedundancyTraits::Initial : role->GetState();
}

void PostGoInitial() { PostToRole(&ServerRole::GoInitial); }

void PostDisableReplication() { PostToRole(&ServerRole::Disable); }

}  // namespace Vardent
